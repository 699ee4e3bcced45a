#pragma once
// What an H.265 export will look like: a before/after pair whose after frame is
// really encoded and decoded back, and a single filtered frame for the viewer,
// optionally seen through a Rec.709 view transform when the output is log.
#include "container/NikonRaw.hpp"
#include "develop/H265Settings.hpp"
#include "platform/Image.hpp"
#include "develop/Develop.hpp"
#include "raw/Preview.hpp"

#include <optional>
#include <vector>

namespace kq {

class Lut3D;
class PixelBuffer;

namespace H265Preview {

// A colour cube of size³ RGB entries, red index fastest.
struct Cube {
    int size = 0;
    std::vector<float> rgb;
};

// Frames the encoder is given before the measured run, so that its rate control
// has settled as it has for most of an export.
constexpr int settleFrames = 30;

// Encodes up to six frames around the requested one at the export's settings, as
// often as it takes the rate control to settle, and shows the last encoding of the
// requested one beside the frame with only the resize and the look; afterBytes is
// the size per frame of that last run.
PreviewResult render(const ClipInfo& clip, int frame, const H265Settings& settings, double exposureEV,
                     bool viewRec709, const Lut3D* lut);
// The developed, filtered and looked frame at viewer size (at most half the source width), not encoded.
RGBAImage renderLook(const ClipInfo& clip, int frame, const H265Settings& settings, double exposureEV,
                     bool viewRec709, const Lut3D* lut);

double measuredMbps(double bytesPerFrame, double fps);

const Develop::Matrix& rwgToRec709();
const Develop::Matrix& rec2020ToRec709();

// The cube that views a log space as Rec.709: the given LUT for N-Log, else the
// built-in 48-point decode (N-Log, else Log3G10), gamut matrix and tone map.
std::optional<Cube> viewFilter(OutputColorSpace space, const Lut3D* lut);
// A 33-point cube mapping the log frame onto the Rec.709 develop of the same frame,
// learned from quarter-size images; the fallback when they cannot be made.
std::optional<Cube> fittedCube(const PixelBuffer& log, const PixelBuffer& rec709, std::optional<Cube> fallback,
                               bool logBT2020);
// The frame at a quarter of its size as RGBA floats; none below one pixel.
std::optional<std::vector<float>> floats(const PixelBuffer& buffer, bool bt2020);
// The frame as 8-bit RGBA through the cube.
RGBAImage image(const PixelBuffer& buffer, bool bt2020, const std::optional<Cube>& cube);

} // namespace H265Preview
} // namespace kq
