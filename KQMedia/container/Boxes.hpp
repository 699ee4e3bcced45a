#pragma once
// The one walk over a list of ISO base media boxes, for boxes in a clip file and
// boxes already in memory (movie box trees, frame headers, clip tags).
#include "container/Bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace kq {

// One box: its type, where its header starts, the header's length (8, or 16 for
// the 64-bit size form) and its end, cut to the end of the range it was listed in.
struct Atom {
    std::string type;
    uint64_t start = 0;
    uint64_t headerSize = 8;
    uint64_t end = 0;

    uint64_t payloadStart() const { return start + headerSize; }
    uint64_t payloadLength() const { return end - payloadStart(); }
    bool operator==(const Atom&) const = default;
};

// How the boxes of a list are read.
struct BoxRules {
    // Sizes 0 (the box runs to the end of the list) and 1 (a 64-bit size follows
    // the type), as clip files use them. Without, only 32-bit sizes are written
    // (frame headers, clip tags) and 0 or 1 is malformed.
    bool isoSizes = true;
    // A box running past the end of its list is listed cut to that end and ends
    // the list, so a clip whose last box was cut short stays readable. Without,
    // such a box is malformed.
    bool cutOverrun = false;
};

// Damaged input can neither nest boxes without end nor keep a walk busy with
// millions of tiny ones: a list nested deeper or holding more boxes is malformed.
inline constexpr int maxBoxDepth = 16;
inline constexpr size_t maxBoxesPerList = size_t(1) << 16;

enum class BoxWalk : uint8_t {
    whole,      // every box of the list was visited
    stopped,    // visit asked to stop
    malformed,  // a box made no sense; the list ends before it
};

// Fills `into` with the bytes at `at` of the source; throws when it cannot.
using BoxReader = std::function<void(uint64_t at, std::span<uint8_t> into)>;
// Called for each box in order; true stops the walk.
using BoxVisitor = std::function<bool(const Atom&)>;

// Visits the boxes that follow one another in [from, to). depth is the number of
// boxes the list lies in.
BoxWalk walkBoxes(const BoxReader& read, uint64_t from, uint64_t to, BoxRules rules, int depth,
                  const BoxVisitor& visit);
// The same over bytes in memory, the list cut to them.
BoxWalk walkBoxes(ByteView bytes, size_t from, size_t to, BoxRules rules, int depth, const BoxVisitor& visit);

} // namespace kq
