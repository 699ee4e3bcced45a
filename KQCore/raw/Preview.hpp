#pragma once
// Before/after stills of a RAW recompression or a rewrap, and the development of
// one TICO RAW frame into an 8-bit still as the camera shows it (log or Rec.709,
// with the frame's own colour matrix and white balance). The colour matrices
// here are the one reference every develop path builds on.
#include "container/Bytes.hpp"
#include "container/NikonRaw.hpp"
#include "platform/Image.hpp"
#include "raw/RawSettings.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace kq {

class Lut3D;

// The view transform of a still.
class PreviewLook {
public:
    enum Code : uint8_t { log, rec709 };

    constexpr PreviewLook(Code code) : code_(code) {}
    constexpr Code code() const { return code_; }
    constexpr bool operator==(const PreviewLook&) const = default;

    static constexpr std::array<Code, 2> allCases{log, rec709};

    std::string_view rawValue() const { return code_ == rec709 ? "rec709" : "log"; }
    std::string_view id() const { return rawValue(); }
    // "log" and "rec709"; every other text gives none.
    static std::optional<PreviewLook> fromRawValue(std::string_view raw);

private:
    Code code_;
};

// One frame before and after a conversion.
struct PreviewResult {
    RGBAImage before;
    RGBAImage after;
    int64_t beforeBytes = 0;  // the source frame's codestream
    int64_t afterBytes = 0;   // the converted frame's codestream
    int frame = 0;            // the frame rendered, after clamping
};

namespace Preview {

// One frame (clamped to the clip) as it is and as a RAW recompression under the
// settings would write it; exposureEV stops added to the display exposure.
// Throws KQError.
PreviewResult render(const ClipInfo& clip, int frame, const RawSettings& settings, double exposureEV,
                     PreviewLook look, const std::optional<std::filesystem::path>& lutURL);

// One frame as it is and as a rewrap to the other container would show it (the
// same picture data, labelled and developed as that kind). sidecar: whether the
// rewrap writes a .RMD sidecar; templateURL: the patch's template clip.
PreviewResult renderRewrap(const ClipInfo& clip, int frame, RawFlavor to, bool sidecar,
                           const std::optional<std::filesystem::path>& templateURL, bool forceRedMetadata,
                           double exposureEV, PreviewLook look, const std::optional<std::filesystem::path>& lutURL);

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

// Develops one codestream (without its frame header) into a still of the plane
// size: the matrix entry belongs to a frame of dataFlavor and is converted when the
// look of view is shown; ev stops of exposure; the LUT applies only to the N-RAW
// Rec.709 look. threads 0: every processor. Throws KQError.
RGBAImage image(ByteView codestream, const FrameHeader& header, std::optional<ByteView> matrixEntry,
                RawFlavor dataFlavor, RawFlavor view, PreviewLook look, double ev, const Lut3D* lut, int32_t threads);

} // namespace Preview
} // namespace kq

template <>
struct std::hash<kq::PreviewLook> {
    size_t operator()(const kq::PreviewLook& look) const noexcept {
        return std::hash<std::string_view>()(look.rawValue());
    }
};
