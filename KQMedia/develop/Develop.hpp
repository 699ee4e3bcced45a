#pragma once
// The develop maths every develop path builds on: the colour matrices (the one
// reference of the stills, the built-in engine and the rewrap), the white point of a
// colour temperature and tint, the white-balance gains it asks of a frame, and the
// Rec.709 look (highlight roll-off, display transfer, filmic contrast). Square-root
// decoding and the log curves stay with the codec.
#include "container/Bytes.hpp"
#include "container/NikonRaw.hpp"
#include "tico.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kq::Develop {

// Nine values row by row, applied to column vectors: row i gives output component i.
using Matrix = std::array<double, 9>;

struct Chromaticity {
    double x;
    double y;
};

inline constexpr Matrix xyzToRec709{3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415, 0.0557, -0.204, 1.057};
inline constexpr Matrix xyzToRec2020{1.7166512,  -0.3556708, -0.2533663, -0.6666844, 1.6164812,
                                     0.0157685,  0.0176399,  -0.0427706, 0.9421031};
// Camera RGB to XYZ when a frame carries no usable matrix of its own.
inline constexpr Matrix defaultCameraMatrix{0.6056, 0.3813, -0.0364, 0.2282, 1.0483, -0.2766, 0.0063, -0.1731, 1.2559};
inline constexpr std::array<Chromaticity, 3> redWideGamut{
    {{0.780308, 0.304253}, {0.121595, 1.493994}, {0.095612, -0.084589}}};

// The sensor black of plane 0, and the light of one unit above it (1033 codes on the
// square-root scale) before any exposure offset.
inline constexpr int32_t blackLevel = 7158;
inline constexpr double lightScale = 2.0;

// XYZ to REDWideGamutRGB; computed once per process.
const Matrix& xyzToRWG();

// Adjugate over determinant; a singular matrix gives non-finite values.
Matrix inv(const Matrix& m);
// a · b.
Matrix mul(const Matrix& a, const Matrix& b);
// RGB to XYZ of the red, green and blue chromaticities, white mapped to D65.
Matrix primariesToXYZ(const std::array<Chromaticity, 3>& primaries);

// Camera RGB to XYZ from a frame's colour-matrix entry value (type byte and nine
// big-endian singles); the default camera matrix unless it is exactly 37 bytes.
Matrix matrix(std::optional<ByteView> entry);

struct WBGains {
    float r;
    float b;
};
// The frame's red and blue white-balance gains, or 1.32 and 1.9 when they are
// missing, not finite or outside (0.1, 10).
WBGains wbGains(const FrameHeader& header);

// Tints are offsets from the locus in CIE 1960 (u, v) of tint / tintScale, toward
// green for positive tints (so the picture turns magenta).
inline constexpr double tintScale = 3000;
// Temperatures are clamped to this range.
inline constexpr double minKelvin = 1000, maxKelvin = 25000;

struct UV {
    double u;
    double v;
};
UV uvOf(Chromaticity xy);
Chromaticity xyOf(UV uv);

// The Planckian locus (Krystek's approximation), the CIE daylight locus (from 4000 K).
UV planckian(double kelvin);
Chromaticity daylight(double kelvin);

// The white of a temperature and tint: the Planckian locus up to 4000 K, the daylight
// locus from 5000 K, blended in (u, v) between, moved across the Planckian locus by the tint.
Chromaticity whitePoint(double kelvin, double tint);

// The red and blue gains of a frame shot with asShot gains at asShotKelvin (tint 0)
// when developed for kelvin and tint instead: the camera's response to each white
// through camera (camera RGB to XYZ) scales the as-shot gains. Unusable answers
// (a response that is not positive, a gain outside 0.01 … 100) keep the as-shot gains.
WBGains gains(const Matrix& camera, WBGains asShot, double asShotKelvin, double kelvin, double tint);

// Roll-off codes: 0 none (clip at 1), 1 hard, 2 medium, 3 soft; above 3 counts as 3.
// Above its knee k a channel x becomes k + (1 − k)(1 − e^(−(x − k)/(1 − k))).
float rolloff(float linear, int32_t code);
// The BT.709 transfer of linear light in 0 … 1.
float rec709Transfer(float linear);
// Contrast codes: 0 low, 1 medium, 2 high, 3 (or anything else) none. Around the pivot p,
// the display code of 18 % grey, v ≤ p becomes p (v/p)^(1+s) and v > p becomes
// 1 − (1 − p)((1 − v)/(1 − p))^(1+s): 0, p and 1 stay, the slope at p is 1 + s.
float contrast(float display, int32_t code);
// Linear Rec.709 light to its display code: roll-off, transfer, contrast.
float rec709Look(float linear, int32_t rolloffCode, int32_t contrastCode);

// rec709Look of one roll-off and contrast for whole frames: a table over linear
// light on a square-root axis, linearly interpolated (within 2e-6 of the curve,
// but for the step of the BT.709 transfer at 0.018, which it bridges), so no
// value costs a power or an exponential.
class LookTable {
public:
    LookTable(int32_t rolloffCode, int32_t contrastCode);
    // The table as the codec applies it (tico_look_apply, or the develop).
    tico_look look() const { return {values_.data(), steps, limit_}; }

    // What a device needs to apply the same table term for term.
    static constexpr int steps = 8192;
    float limit() const { return limit_; }
    const std::vector<float>& values() const { return values_; }  // steps + 2 entries

private:
    float limit_;  // the look is flat above it
    std::vector<float> values_;
};
// The table of the codes, made once per process.
const LookTable& lookTable(int32_t rolloffCode, int32_t contrastCode);

// The resample table of one axis (tico_resample_kernel, the codec's Lanczos-3):
// for each output, taps source indices (clamped to the input) and their weights,
// in the codec's order but without the zero weights around the widest span of
// non-zero ones. Made once per pair of sizes and shared by every frame of that size.
struct ResampleKernel {
    int32_t taps = 0;
    std::vector<int32_t> source;  // nOut × taps
    std::vector<float> weights;   // nOut × taps
};
std::shared_ptr<const ResampleKernel> resampleKernel(int32_t nIn, int32_t nOut);

} // namespace kq::Develop

namespace kq::Half {
// IEEE half-precision bits of a float: nearest, half-way values away from zero,
// except toward zero among subnormals; overflow and NaN give infinity.
uint16_t bits(float value);
} // namespace kq::Half
