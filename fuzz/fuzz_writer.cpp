// Rewrites arbitrary bytes as a clip: movie box tree, track tables, clip tag
// insertion and the writer's three modes. Only KQError may come out.
#include "container/KQError.hpp"
#include "container/NevWriter.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

using namespace kq;
namespace fs = std::filesystem;

namespace {

struct Files {
    std::string source;
    fs::path destination;
    int fd = -1;
};

const Files& scratchFiles() {
    static const Files f = [] {
        Files f;
        f.fd = memfd_create("source.NEV", 0);
        if (f.fd < 0) std::abort();
        f.source = "/proc/self/fd/" + std::to_string(f.fd);
        const fs::path shm = "/dev/shm";
        const fs::path base = fs::is_directory(shm) ? shm : fs::temp_directory_path();
        f.destination = base / ("kqfuzz-" + std::to_string(getpid())) / "out.NEV";
        return f;
    }();
    // Registered once f is complete, so it runs before f is destroyed.
    static const bool cleanup = std::atexit([] {
        std::error_code ec;
        fs::remove_all(f.destination.parent_path(), ec);
    }) == 0;
    (void)cleanup;
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The tree and the tag insertion on the bytes as they are.
    bool damaged = false;
    for (const MoovAtom::Ptr& box : MoovAtom::parse(ByteView(data, size), 0, size, &damaged)) {
        try {
            (void)box->serialize();
        } catch (const KQError&) {
        }
        if (box->children)
            for (const MoovAtom::Ptr& child : *box->children) {
                try {
                    TrackTables t(child);
                    for (SampleRange r : t.chunkSamples) (void)t.sizes.bytes(r);
                } catch (const KQError&) {
                }
            }
    }
    (void)NevWriter::insertNCTGTags(ByteView(data, size), {{NCTG::tagFormatC, 3, 1, {0, 1}}});

    // The whole writer, with the input as the source clip; the last byte picks the mode.
    const Files& f = scratchFiles();
    if (ftruncate(f.fd, 0) != 0 || (size && pwrite(f.fd, data, size, 0) != ssize_t(size))) std::abort();
    const uint8_t mode = size ? data[size - 1] : 0;
    NevWriter::WriteRequest r;
    r.source = f.source;
    r.destination = f.destination;
    r.aliasVideo = mode & 1;
    if (mode & 2) r.window = NevWriter::FrameWindow{0, 1 + (mode >> 4)};
    if (mode & 4) r.geometry = RawGeometry{mode, mode, mode, mode};
    r.synthesizeRedTags = mode & 8;
    r.frame = [](int index) { return Bytes(1100, uint8_t(index)); };
    try {
        NevWriter::write(r);
    } catch (const KQError&) {
    }
    std::error_code ec;
    fs::remove(f.destination, ec);
    return 0;
}
