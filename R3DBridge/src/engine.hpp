#pragma once
// The develop engine shared by both sides of the bridge. A frame is developed in two
// steps: decompression (the sample read and decoded into planes, independent of the
// develop settings, so the GPU side can run it ahead of need) and development (the
// planes into the output space at the asked size). Both sides develop through the
// same code, so their frames are identical.
#include "kq_r3d.h"

#include "container/MP4.hpp"
#include "container/NikonRaw.hpp"
#include "platform/System.hpp"
#include "tico.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kq::engine {

// Runs body(first, end) over blocks of rows [0, rows) on the processors, as the
// codec's steps do; returns when every block is done.
template <class Body>
void forRows(int64_t rows, const Body& body) {
    constexpr int64_t block = 8;
    const int64_t blocks = (rows + block - 1) / block;
    const int64_t n = std::clamp<int64_t>(platform::processorCount(), 1, std::max<int64_t>(blocks, 1));
    std::atomic<int64_t> next = 0;
    auto work = [&] {
        for (int64_t b = next++; b < blocks; b = next++) body(b * block, std::min(rows, (b + 1) * block));
    };
    std::vector<std::jthread> threads;
    for (int64_t i = 1; i < n; ++i) threads.emplace_back(work);
    work();
}

// The values a clip is developed with when nothing else is asked for.
struct AsShot {
    double kelvin = 5600;
    double tint = 0;
    int32_t iso = 800;
    double exposure = 0;
    bool chromaNR = false;
    int32_t rolloff = 2;   // medium
    int32_t contrast = 3;  // none
};

// What one frame is developed with: the clip's values with the caller's applied.
struct Settings {
    AsShot values;
    int32_t colorSpace = 0;
};

struct PlanesFree {
    void operator()(tico_planes* p) const { tico_planes_free(p); }
};

// A decompressed frame: its header and its planes (memory reused from frame to frame).
struct Decompressed {
    std::optional<FrameHeader> header;
    std::unique_ptr<tico_planes, PlanesFree> planes;
    int32_t height = 0;  // picture rows; the planes may hold more

    // Bytes of the planes' samples.
    size_t size() const;
};

// Reusable working memory of a clip's developed frames; it only grows.
struct Work {
    Decompressed frame;
    std::vector<float> rgb, across, out;
};

class Clip {
public:
    // Throws KQError when the clip does not open or its size is damage.
    explicit Clip(const std::filesystem::path& path);

    int32_t width() const { return track_.width; }
    int32_t height() const { return track_.height; }
    int32_t frames() const { return track_.frameCount(); }
    float fps() const { return float(track_.fps()); }
    const AsShot& asShot() const { return asShot_; }
    const std::filesystem::path& path() const { return reader_.url(); }

    // Reads and decodes frame index into into; false when it cannot be read or decoded.
    // Any thread; reads are serialised.
    bool decompress(int32_t index, Decompressed& into) const;
    // The decompressed frame developed into outW × outH pixels of three floats in the
    // output space, held by work; null when it cannot be developed. Changes the planes
    // (chroma noise reduction).
    const float* develop(Decompressed& frame, const Settings& s, int32_t outW, int32_t outH, Work& work) const;
    // Both steps.
    const float* develop(int32_t index, const Settings& s, int32_t outW, int32_t outH, Work& work) const;

private:
    MP4Reader reader_;
    VideoTrack track_;
    AsShot asShot_;
    mutable std::mutex readMutex_;
};

// The clip's own values with the caller's parameters applied.
Settings kq_fill_ips(const Clip& clip, const kq_r3d_params& p);

// Limits a developed value to 0 … 1 (NaN gives 0).
inline float unit(float v) { return v > 0.0f ? std::min(v, 1.0f) : 0.0f; }

// Whether the engine is initialised.
bool ready();

} // namespace kq::engine
