/*
 * Steps through a list of boxes header by header, checking each size before the visitor sees the
 * box. The in-memory form only supplies a reader and shares the same walk.
 */
#include "container/Boxes.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace kq {

BoxWalk walkBoxes(const BoxReader& read, uint64_t from, uint64_t to, BoxRules rules, int depth,
                  const BoxVisitor& visit) {
    if (depth > maxBoxDepth) return BoxWalk::malformed;
    uint64_t pos = from;
    size_t count = 0;
    std::array<uint8_t, 8> head{};
    // Testing pos first keeps the subtraction from wrapping when from lies past to. Fewer than 8
    // trailing bytes are ignored.
    while (pos <= to && to - pos >= 8) {
        if (count++ == maxBoxesPerList) return BoxWalk::malformed;
        read(pos, head);
        uint64_t size = be32(head, 0);
        uint64_t header = 8;
        if (rules.isoSizes && size == 0) {
            size = to - pos;
        } else if (rules.isoSizes && size == 1) {
            if (to - pos < 16) return BoxWalk::malformed;
            std::array<uint8_t, 8> large{};
            read(pos + 8, large);
            size = be64(large, 0);
            if (size < 16) return BoxWalk::malformed;
            header = 16;
        } else if (size < 8) {
            return BoxWalk::malformed;
        }
        // A size that overflows the offset range is as malformed as a tiny one.
        if (size > UINT64_MAX - pos) return BoxWalk::malformed;
        const bool overruns = size > to - pos;
        if (overruns && !rules.cutOverrun) return BoxWalk::malformed;
        // With to at 120, a box at 100 of size 50 is listed as ending at 120 under cutOverrun.
        if (visit(Atom{ascii(head, 4, 4), pos, header, overruns ? to : pos + size})) return BoxWalk::stopped;
        if (overruns) return BoxWalk::whole;
        pos += size;
    }
    return BoxWalk::whole;
}

BoxWalk walkBoxes(ByteView bytes, size_t from, size_t to, BoxRules rules, int depth, const BoxVisitor& visit) {
    // The walk reads only inside its range, so this cut is what keeps the memcpy within the
    // buffer.
    to = std::min(to, bytes.size());
    const BoxReader read = [bytes](uint64_t at, std::span<uint8_t> into) {
        std::memcpy(into.data(), bytes.data() + at, into.size());
    };
    return walkBoxes(read, from, to, rules, depth, visit);
}

} // namespace kq
