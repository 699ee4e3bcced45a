#pragma once
// Writing N-RAW and R3D NE clips whose video samples are replaced: the editable
// movie box tree, the clip writer and clip tag insertion.
#include "container/Bytes.hpp"
#include "container/NikonRaw.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kq {

namespace files {
class PartialFile;
}

// One box of a movie box held in memory. Containers are parsed into children;
// every other box keeps its payload as opaque bytes and is written back unchanged.
class MoovAtom : public std::enable_shared_from_this<MoovAtom> {
public:
    using Ptr = std::shared_ptr<MoovAtom>;

    std::string type;  // the 4 type bytes exactly as read
    Bytes data;        // payload of a leaf; empty for a container
    std::optional<std::vector<Ptr>> children;

    // "moov", "trak", "mdia", "minf", "stbl", "udta", "edts", "dinf".
    static const std::set<std::string>& containers();

    // The sibling boxes of data[from, to). Never fails: a malformed box ends the
    // list of its level; damaged (when given) is set when that happened anywhere.
    static std::vector<Ptr> parse(ByteView data, size_t from, size_t to, bool* damaged = nullptr);

    // The box with an 8-byte header and its current contents; KQError.invalid
    // when it would reach 4 GiB.
    Bytes serialize() const;
    uint64_t serializedSize() const;

    // The descendant along the path of types, backtracking over siblings of one
    // type; an empty path gives the box itself.
    Ptr find(const std::vector<std::string>& path);

private:
    void appendTo(Bytes& out) const;
};

// Samples [first, first + count) of one chunk.
struct SampleRange {
    uint32_t first = 0;
    uint32_t count = 0;
};

// Sample sizes of a track: listed, or one common size (kept as a count, since
// PCM tracks carry millions of samples).
class SampleSizes {
public:
    SampleSizes() = default;
    SampleSizes(uint32_t common, uint32_t count) : common_(common), count_(count) {}
    explicit SampleSizes(std::vector<uint32_t> listed) : count_(uint32_t(listed.size())), listed_(std::move(listed)) {}

    size_t size() const { return count_; }
    uint32_t operator[](size_t i) const { return common_ ? common_ : listed_[i]; }
    // The byte length of a run of samples.
    uint64_t bytes(SampleRange r) const;

private:
    uint32_t common_ = 0;
    uint32_t count_ = 0;
    std::vector<uint32_t> listed_;
};

// The sample tables of one track, read from its trak box of a MoovAtom tree.
struct TrackTables {
    MoovAtom::Ptr trak;
    MoovAtom::Ptr stbl;
    std::string handler;  // "vide" marks the video track
    SampleSizes sizes;
    std::vector<uint64_t> chunkOffsets;       // in the clip the tree was read from
    std::vector<SampleRange> chunkSamples;    // one run per chunk, together every sample once

    // Throws KQError: "trak sem hdlr/stbl", "stsz", "stsc", "stco/co64", a table
    // shorter than its count, or the chunk-table mismatch.
    explicit TrackTables(MoovAtom::Ptr trak);
};

// The target Bayer geometry of an output clip.
struct RawGeometry {
    int cfaWidth = 0;
    int cfaHeight = 0;
    int activeWidth = 0;
    int activeHeight = 0;
    bool operator==(const RawGeometry&) const = default;
};

// A clip tag to add: data holds count × (size of type) bytes.
struct NCTGTagRequest {
    uint32_t tag = 0;
    uint16_t type = 0;
    uint16_t count = 0;
    Bytes data;
};

namespace NevWriter {

inline constexpr const auto& nctgTypeSizes = NCTG::typeSizes;

// The NCDT payload with the requested tags its NCTG table lacks added, the table
// in ascending tag order. Never fails: without a usable NCTG the input comes back.
Bytes insertNCTGTags(ByteView ncdtPayload, const std::vector<NCTGTagRequest>& tags);

// Video samples lo ..< hi.
struct FrameWindow {
    int lo = 0;
    int hi = 0;
};

struct WriteRequest {
    std::filesystem::path source;
    std::filesystem::path destination;    // for the write that makes its own output
    std::optional<RawGeometry> geometry;  // absent keeps the source's geometry bytes
    std::optional<int> frameCount;        // the caller's expectation; counts come from the clip
    bool synthesizeRedTags = false;       // add tags 0x27, 0x1020, 0x523d when missing
    bool aliasVideo = false;              // ask for frame 0 only; every video sample points at it
    std::optional<FrameWindow> window;    // write only these samples, the others point at lo (not with alias)
    std::function<Bytes(int index)> frame;  // the complete new sample (header and codestream)
    std::function<void(int done, int total)> progress;
};

// Writes the new clip under the hidden partial name beside the destination, syncs
// it and renames it over the destination; returns the file's length. On any
// failure the partial file is removed and the destination is left as it was.
uint64_t write(const WriteRequest& request);
// Writes the new clip into an output the caller opened (request.destination is
// not used), which the caller completes and moves into place; returns its length.
uint64_t write(const WriteRequest& request, files::PartialFile& output);

} // namespace NevWriter
} // namespace kq
