// Arbitrary bytes as a clip for the R3D bridge's develop engine: opening, the as-shot
// values, and frames developed at quarter size in each output space. Only the bridge's
// codes may come out; a crash or a leak is a fault.
#include "kq_r3d.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// One in-memory file for the whole run, rewritten for every input.
int clipFile() {
    static const int fd = [] {
        const int f = memfd_create("clip.R3D", 0);
        if (f < 0) std::abort();
        return f;
    }();
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = kq_r3d_init(nullptr) == 0;
    if (!ready) std::abort();
    const int fd = clipFile();
    if (ftruncate(fd, 0) != 0) std::abort();
    if (size && pwrite(fd, data, size, 0) != ssize_t(size)) std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    float kelvin, tint, exposure, fps;
    int32_t iso, sidecar, w, h, frames;
    kq_r3d_wb(path.c_str(), 1, &kelvin, &tint, &iso, &exposure, &sidecar);
    kq_r3d_handle* handle = kq_r3d_open(path.c_str(), &w, &h, &frames, &fps);
    if (!handle) return 0;
    std::vector<uint16_t> out(size_t(w / 4) * size_t(h / 4) * 4);
    for (int32_t space = 0; space < 3; ++space) {
        const kq_r3d_params params{0, 3200, 1, 10, 0.5f, space, 3, 1, 1};
        for (int32_t frame = 0; frame < std::min(frames, 2); ++frame)
            kq_r3d_decode_half(handle, frame, 4, &params, out.data(), out.size() / 4, &w, &h);
    }
    kq_r3d_close(handle);
    return 0;
}
