/*
 * Serves typed settings from a cached JSON object and writes changes back one key at a time. The
 * getters go through value, which calls load; load stats the file and parses it again only when
 * its stamp differs from the cached one. The setters go through update, which takes mutex_ against
 * other threads and then a FileLock against other processes, in that order. Getters take only the
 * mutex: writes arrive by rename, so a reader finds either the old document or the new one, whole.
 */
#include "platform/Defaults.hpp"

#include "container/KQError.hpp"
#include "loc/KQDebug.hpp"
#include "platform/Files.hpp"
#include "platform/System.hpp"

#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <iostream>
#include <sstream>
#include <utility>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kq {
namespace fs = std::filesystem;

namespace {
// Guards both standardName and the map of stores inside standard().
std::mutex standardMutex;
std::string standardName = "app.json";

// Holds an exclusive lock on "<file>.lock" for the life of the object.
class FileLock {
public:
    // The lock sits on a side file because update replaces the store by rename: a lock on the
    // store itself would stay with the old inode, and the next process could lock the new one
    // without waiting.
    explicit FileLock(const fs::path& file) {
        fs::path lock = file;
        lock += ".lock";
        fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) throw KQError::io("não foi possível bloquear " + file.filename().string());
        while (::flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR) throw KQError::io("não foi possível bloquear " + file.filename().string());
    }
    ~FileLock() { ::close(fd_); }  // closing releases the lock

private:
    int fd_ = -1;
};

std::string timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm {};
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
    return text;
}
} // namespace

Defaults::Defaults(fs::path file) : file_(std::move(file)) {}

Defaults& Defaults::standard() {
    // Stores are kept for the life of the process: callers may hold references,
    // and tests move the configuration folder between cases.
    static std::map<fs::path, std::unique_ptr<Defaults>> stores;
    std::lock_guard lock(standardMutex);
    fs::path file = platform::configHome() / "tavo-raw" / standardName;
    // A path seen for the first time gets a null slot here, which the next line fills.
    auto& store = stores[file];
    if (!store) store = std::make_unique<Defaults>(file);
    return *store;
}

// Takes effect at the next call of standard(); references handed out earlier keep their old file.
void Defaults::setStandardFileName(std::string name) {
    std::lock_guard lock(standardMutex);
    standardName = std::move(name);
}

// The result refers to cache_, so it may be used only while mutex_ is held; value and update copy
// what they need from it.
const Defaults::Json& Defaults::load() const {
    struct stat st {};
    if (::stat(file_.c_str(), &st) != 0) {
        cache_ = Json::object();
        cacheStamp_ = {};
        return cache_;
    }
    // The inode counts because each write renames a new file into place, which can change neither
    // size nor time. A time of 5 s and 7 ns becomes 5000000007.
    Stamp stamp{uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    if (stamp == cacheStamp_) return cache_;

    std::ifstream in(file_, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    // With false as the last argument a syntax error gives a discarded value instead of an
    // exception. An empty file ends up there too.
    Json parsed = Json::parse(content.str(), nullptr, false);
    if (!in || parsed.is_discarded() || !parsed.is_object()) {
        // Keep the user's file for inspection; carry on with defaults.
        fs::path aside = file_;
        aside += ".bad-" + timestamp();
        std::error_code ec;
        fs::rename(file_, aside, ec);
        const std::string line = "defaults: " + file_.string() + " is not a JSON object; kept as " +
                                 aside.filename().string() + ", starting with defaults";
        KQDebug::log(line);
        std::cerr << "Tavo RAW: " << line << '\n';
        if (!ec) setAside_.push_back(aside);
        cache_ = Json::object();
        cacheStamp_ = {};
        return cache_;
    }
    cache_ = std::move(parsed);
    cacheStamp_ = stamp;
    return cache_;
}

std::optional<Defaults::Json> Defaults::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const Json& doc = load();
    auto it = doc.find(key);
    if (it == doc.end()) return std::nullopt;
    return *it;
}

std::optional<bool> Defaults::boolean(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<double> Defaults::number(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<int64_t> Defaults::integer(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->is_number()) return std::nullopt;
    if (v->is_number_integer()) return v->get<int64_t>();
    double d = v->get<double>();
    // 3.0 gives 3, 3.5 gives none, and NaN fails the first test. Up to 9.0e15, which is below
    // 2^53, a double holds whole numbers exactly, so the cast cannot overflow.
    if (std::trunc(d) != d || std::abs(d) > 9.0e15) return std::nullopt;
    return int64_t(d);
}

std::optional<std::string> Defaults::text(std::string_view key) const {
    auto v = value(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<Defaults::Json> Defaults::data(std::string_view key) const { return value(key); }

namespace {
// Turns a fixed value into the callback update expects, ignoring the old value; nullopt makes
// update erase the key.
auto replaceWith(std::optional<Defaults::Json> value) {
    return [value = std::move(value)](const std::optional<Defaults::Json>&) { return value; };
}
} // namespace

void Defaults::setBoolean(std::string_view key, bool v) { update(key, replaceWith(Json(v))); }
void Defaults::setNumber(std::string_view key, double v) {
    // JSON has no form for NaN or infinity; the library would write null, and number would then
    // give none.
    if (!std::isfinite(v)) throw KQError::invalid(std::string(key) + ": número não finito");
    update(key, replaceWith(Json(v)));
}
void Defaults::setInteger(std::string_view key, int64_t v) { update(key, replaceWith(Json(v))); }
void Defaults::setText(std::string_view key, std::string_view v) { update(key, replaceWith(Json(std::string(v)))); }
void Defaults::setData(std::string_view key, Json v) { update(key, replaceWith(std::move(v))); }
void Defaults::remove(std::string_view key) { update(key, replaceWith(std::nullopt)); }

std::vector<fs::path> Defaults::takeSetAside() {
    std::lock_guard lock(mutex_);
    return std::exchange(setAside_, {});
}

// The callback runs with mutex_ held, so it must not call back into the same store: the mutex is
// not recursive and the thread would wait for itself.
void Defaults::update(std::string_view key, const std::function<std::optional<Json>(std::optional<Json>)>& change) {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    // The folder has to exist before FileLock can create its lock file in it.
    fs::create_directories(file_.parent_path(), ec);
    FileLock fileLock(file_);
    // A copy, so that cache_ stays as it was if the callback or the write throws.
    Json doc = load();
    const std::string name(key);
    auto it = doc.find(name);
    std::optional<Json> v = change(it == doc.end() ? std::nullopt : std::optional<Json>(*it));
    if (v) doc[name] = std::move(*v);
    else doc.erase(name);
    files::writeAtomically(file_, doc.dump(2) + "\n");
    cacheStamp_ = {};  // the next read sees the renamed file
}

} // namespace kq
