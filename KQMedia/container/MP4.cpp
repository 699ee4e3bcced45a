#include "container/MP4.hpp"

#include "container/KQError.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <numeric>
#include <sys/stat.h>
#include <unistd.h>

namespace kq {

MP4Reader::MP4Reader(std::filesystem::path url)
    // Non-blocking so that a named pipe dropped as a clip cannot hang the open.
    : MP4Reader(::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), url, true) {}

MP4Reader::MP4Reader(int fd, std::filesystem::path url)
    : MP4Reader(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0), std::move(url), true) {}

MP4Reader::MP4Reader(int owned, std::filesystem::path url, bool) : url_(std::move(url)), fd_(owned) {
    if (fd_ < 0)
        throw KQError::io("não foi possível abrir " + fileName() + ": " + std::strerror(errno));
    struct stat st {};
    const char* problem = nullptr;
    if (::fstat(fd_, &st) != 0) problem = std::strerror(errno);
    else if (S_ISDIR(st.st_mode)) problem = std::strerror(EISDIR);
    else if (!S_ISREG(st.st_mode)) problem = "não é um ficheiro normal";
    if (problem) {
        ::close(fd_);
        fd_ = -1;
        throw KQError::io("não foi possível abrir " + fileName() + ": " + problem);
    }
    fileSize_ = uint64_t(st.st_size);
}

MP4Reader::~MP4Reader() {
    if (fd_ >= 0) ::close(fd_);
}

std::string MP4Reader::fileName() const { return url_.filename().string(); }

Bytes MP4Reader::read(uint64_t at, uint64_t count) const {
    Bytes out;
    read(at, count, out);
    return out;
}

void MP4Reader::read(uint64_t at, uint64_t count, Bytes& out) const {
    auto shortRead = [&] {
        return KQError::io("leitura curta em " + std::to_string(at) + " (" + std::to_string(count) +
                           " bytes) em " + fileName());
    };
    // Sizes come from the file itself: never allocate for bytes the file cannot hold.
    // The size is taken again before refusing, for a file that grew since opening.
    auto beyond = [&](uint64_t size) { return at > size || count > size - at; };
    if (beyond(fileSize_)) {
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || beyond(uint64_t(st.st_size))) throw shortRead();
    }
    out.resize(count);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd_, out.data() + done, count - done, off_t(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw KQError::io("leitura falhou em " + fileName() + ": " + std::strerror(errno));
        if (n == 0) throw shortRead();
        done += size_t(n);
    }
}

void MP4Reader::walk(uint64_t from, uint64_t to, const BoxVisitor& visit) const {
    const BoxReader readHead = [this](uint64_t at, std::span<uint8_t> into) {
        const Bytes b = read(at, into.size());
        std::copy(b.begin(), b.end(), into.begin());
    };
    walkBoxes(readHead, from, to, BoxRules{.isoSizes = true, .cutOverrun = true}, 0, visit);
}

std::vector<Atom> MP4Reader::atoms(uint64_t from, uint64_t to) const {
    std::vector<Atom> list;
    walk(from, to, [&](const Atom& a) {
        list.push_back(a);
        return false;
    });
    return list;
}

std::optional<Atom> MP4Reader::find(const std::vector<std::string>& path, uint64_t from,
                                    std::optional<uint64_t> to) const {
    if (path.empty()) return std::nullopt;
    // Walks lazily rather than listing, so a range of millions of tiny boxes
    // costs no memory; the search order is the same.
    std::optional<Atom> found;
    const std::vector<std::string> rest(path.begin() + 1, path.end());
    walk(from, to.value_or(fileSize_), [&](const Atom& a) {
        if (a.type != path.front()) return false;
        found = rest.empty() ? std::optional<Atom>(a) : find(rest, a.payloadStart(), a.end);
        return found.has_value();
    });
    return found;
}

std::vector<Atom> MP4Reader::findAll(const std::string& type, const Atom& in) const {
    std::vector<Atom> list;
    walk(in.payloadStart(), in.end, [&](const Atom& a) {
        if (a.type == type) list.push_back(a);
        return false;
    });
    return list;
}

std::vector<uint32_t> samplesPerChunk(const std::vector<StscEntry>& entries, size_t chunkCount) {
    // Entries in order of their first chunk; sweeping the chunks upwards, the entry
    // that counts is the one latest in table order among those that have started.
    std::vector<size_t> order(entries.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return entries[a].firstChunk < entries[b].firstChunk; });
    std::vector<uint32_t> counts(chunkCount);
    std::optional<size_t> latest;
    size_t next = 0;
    for (size_t c = 1; c <= chunkCount; ++c) {
        while (next < order.size() && entries[order[next]].firstChunk <= c) {
            latest = std::max(latest.value_or(0), order[next]);
            ++next;
        }
        counts[c - 1] = latest ? entries[*latest].samplesPerChunk : 1;
    }
    return counts;
}

} // namespace kq
