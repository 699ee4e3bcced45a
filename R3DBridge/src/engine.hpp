#pragma once
// The develop engine shared by both sides of the bridge. A frame is developed in two
// steps: decompression (the sample read and decoded into planes, independent of the
// develop settings, so the GPU side can run it ahead of need) and development (the
// planes into the output space at the asked size). Both sides develop through the
// same code, so their frames are identical.
#include "kq_r3d.h"

#include "container/MP4.hpp"
#include "container/NikonRaw.hpp"
#include "develop/Develop.hpp"
#include "platform/System.hpp"
#include "tico.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kq::engine {

// Runs body(first, end) over blocks of rows [0, rows) on the caller's thread and
// the engine's helpers; returns when every block is done. The helpers are started
// once per process and shared by every clip and decode stream.
void forRows(int64_t rows, const std::function<void(int64_t, int64_t)>& body);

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

// Planes of newPlanes.
struct PlanesFree {
    void operator()(tico_planes* p) const;
};

// A decompressed frame: its header and its planes (memory reused from frame to frame).
struct Decompressed {
    Bytes sample;  // the frame as read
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
    // The decompressed frame developed at the planes' own size into rgb (three floats
    // a pixel, planes->w × planes->rows of them, the picture's rows first) in the
    // output space; false when it cannot be developed. Changes the planes (chroma
    // noise reduction). Without withLook, the Rec.709 look (lookOf) is left for the
    // caller to apply.
    bool developPlanes(Decompressed& frame, const Settings& s, float* rgb, bool withLook = true) const;
    // The same at outW × outH, resampled when that is another size, held by work;
    // null when it cannot be developed.
    const float* develop(Decompressed& frame, const Settings& s, int32_t outW, int32_t outH, Work& work) const;
    // Both steps.
    const float* develop(int32_t index, const Settings& s, int32_t outW, int32_t outH, Work& work) const;

private:
    MP4Reader reader_;
    VideoTrack track_;
    AsShot asShot_;
    mutable std::mutex readMutex_;
};

// The size frames are developed at: the decimation's share of the clip's, or one
// set by the caller.
class DevelopSize {
public:
    DevelopSize() = default;
    // A size outside 1 … 16384 sets none.
    DevelopSize(int32_t width, int32_t height) {
        if (width >= 1 && height >= 1 && width <= 16384 && height <= 16384) width_ = width, height_ = height;
    }
    // Decimation 2 or 4 as asked, anything else 1.
    std::pair<int32_t, int32_t> of(const Clip& clip, int32_t decimation) const {
        if (width_) return {width_, height_};
        const int32_t d = decimation == 2 || decimation == 4 ? decimation : 1;
        return {clip.width() / d, clip.height() / d};
    }

private:
    int32_t width_ = 0, height_ = 0;
};

// The Rec.709 look of the settings; null for the log outputs, which have none.
const Develop::LookTable* lookOf(const Settings& s);

// The clip's own values with the caller's parameters applied.
Settings kq_fill_ips(const Clip& clip, const kq_r3d_params& p);

// Limits a developed value to 0 … 1 (NaN gives 0).
inline float unit(float v) { return v > 0.0f ? std::min(v, 1.0f) : 0.0f; }

// Whether the engine is initialised.
bool ready();

} // namespace kq::engine
