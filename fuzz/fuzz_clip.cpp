// Probes arbitrary bytes as a clip: box reader, track tables, frame headers, tag
// table and audio track. Only KQError may come out; anything else is a fault.
#include "container/KQError.hpp"
#include "container/MP4.hpp"
#include "container/NikonRaw.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

using namespace kq;

namespace {

// One in-memory file for the whole run, rewritten for every input.
const std::string& clipPath() {
    static const std::string path = [] {
        int fd = memfd_create("clip.NEV", 0);
        if (fd < 0) std::abort();
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

void store(const uint8_t* data, size_t size) {
    static const int fd = std::stoi(clipPath().substr(clipPath().rfind('/') + 1));
    if (ftruncate(fd, 0) != 0) std::abort();
    if (size && pwrite(fd, data, size, 0) != ssize_t(size)) std::abort();
}

void readEntries(const FrameHeader& h) {
    for (const auto& [id, entry] : h.entries) {
        (void)h.u32(id);
        (void)h.u16(id);
        (void)h.float32(id);
        (void)h.floats(id);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    readEntries(FrameHeader(Bytes(data, data + std::min<size_t>(size, FrameHeader::size))));
    store(data, size);
    try {
        (void)NikonRaw::info(clipPath());
    } catch (const KQError&) {
    }
    try {
        MP4Reader reader(clipPath());
        try {
            const VideoTrack track = NikonRaw::videoTrack(reader);
            for (int i = 0; i < std::min(track.frameCount(), 8); ++i) {
                try {
                    readEntries(NikonRaw::frameHeader(reader, track, i));
                } catch (const KQError&) {
                }
            }
        } catch (const KQError&) {
        }
        try {
            (void)NikonRaw::audioTrack(reader);
        } catch (const KQError&) {
        }
        try {
            (void)NCTG::parse(reader);
        } catch (const KQError&) {
        }
    } catch (const KQError&) {
    }
    return 0;
}
