#pragma once
// Before/after stills of a RAW recompression or a rewrap, and the development of
// one TICO RAW frame into an 8-bit still as the camera shows it (log or Rec.709,
// with the frame's own colour matrix and white balance).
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
