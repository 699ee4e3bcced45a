#pragma once
// Read-only box reader over one clip file. Box sizes that make no sense end a
// box list quietly; failed and short reads throw KQError.
#include "container/Boxes.hpp"
#include "container/Bytes.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kq {

// One reader per probe or job; one thread at a time (share it under a lock).
class MP4Reader {
public:
    // Throws KQError.io naming the file when it cannot be opened or is no regular file.
    explicit MP4Reader(std::filesystem::path url);
    // Reads an already open file through a duplicate of its descriptor; errors
    // name url (an output being written is named by its destination).
    MP4Reader(int fd, std::filesystem::path url);
    ~MP4Reader();
    MP4Reader(const MP4Reader&) = delete;
    MP4Reader& operator=(const MP4Reader&) = delete;

    const std::filesystem::path& url() const { return url_; }
    // Taken once at opening.
    uint64_t fileSize() const { return fileSize_; }

    // Exactly count bytes from at; fewer is the short-read KQError.io. A request
    // past the end of the file is refused before anything is allocated.
    Bytes read(uint64_t at, uint64_t count) const;
    // The same into into, whose memory is reused from call to call.
    void read(uint64_t at, uint64_t count, Bytes& into) const;

    // The boxes that follow one another in [from, to), in file order.
    std::vector<Atom> atoms(uint64_t from, uint64_t to) const;
    // The first box matching the path of types, looking inside boxes step by step
    // and backtracking over siblings of the same type. No end means fileSize.
    std::optional<Atom> find(const std::vector<std::string>& path, uint64_t from = 0,
                             std::optional<uint64_t> to = std::nullopt) const;
    std::optional<Atom> find(const std::vector<std::string>& path, const Atom& in) const {
        return find(path, in.payloadStart(), in.end);
    }
    // The direct children of a box with the given type, in file order.
    std::vector<Atom> findAll(const std::string& type, const Atom& in) const;

private:
    // Calls visit for each box of [from, to) until it returns true.
    void walk(uint64_t from, uint64_t to, const BoxVisitor& visit) const;
    MP4Reader(int owned, std::filesystem::path url, bool);  // takes the descriptor (negative: errno tells)
    std::string fileName() const;

    std::filesystem::path url_;
    uint64_t fileSize_ = 0;
    int fd_ = -1;
};

// One stsc entry: the first chunk of a run (numbered from 1) and its samples per chunk.
struct StscEntry {
    uint32_t firstChunk;
    uint32_t samplesPerChunk;
};

// Samples of each chunk 1…chunkCount: those of the last entry in table order whose
// first chunk is not after the chunk; 1 for a chunk before every entry.
std::vector<uint32_t> samplesPerChunk(const std::vector<StscEntry>& entries, size_t chunkCount);

} // namespace kq
