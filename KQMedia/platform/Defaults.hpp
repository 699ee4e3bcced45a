#pragma once
// The user's defaults store: one JSON document per program under
// $XDG_CONFIG_HOME/tavo-raw/. Every write takes an exclusive file lock, reads
// the current document, changes one key and renames a synced copy into place,
// so two processes writing at once lose no key. A document that does not parse
// is moved aside (never overwritten) and the program carries on with defaults.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kq {

class Defaults {
public:
    using Json = nlohmann::ordered_json;

    explicit Defaults(std::filesystem::path file);

    // The running program's store ("app.json" or "kqconv.json", chosen at start-up).
    static Defaults& standard();
    static void setStandardFileName(std::string name);

    const std::filesystem::path& file() const { return file_; }

    // Each getter gives none when the key is absent or holds another type.
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    std::optional<int64_t> integer(std::string_view key) const;  // integral numbers only
    std::optional<std::string> text(std::string_view key) const;
    std::optional<Json> data(std::string_view key) const;         // any stored value

    void setBoolean(std::string_view key, bool value);
    void setNumber(std::string_view key, double value);  // non-finite numbers are refused
    void setInteger(std::string_view key, int64_t value);
    void setText(std::string_view key, std::string_view value);
    void setData(std::string_view key, Json value);
    void remove(std::string_view key);
    // Reads the key's value (none when absent) and stores what change returns
    // (none removes the key), all under the store's locks: updates made at the
    // same time by other threads or processes are never lost.
    void update(std::string_view key, const std::function<std::optional<Json>(std::optional<Json>)>& change);

    // Where the damaged documents this store found were kept, oldest first;
    // each is handed out once.
    std::vector<std::filesystem::path> takeSetAside();

private:
    std::optional<Json> value(std::string_view key) const;
    const Json& load() const;  // under mutex_

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable Json cache_;
    mutable std::vector<std::filesystem::path> setAside_;
    mutable struct Stamp {
        uint64_t device = 0, inode = 0, size = 0;
        int64_t modified = -1;
        bool operator==(const Stamp&) const = default;
    } cacheStamp_;
};

} // namespace kq
