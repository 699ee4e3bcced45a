#pragma once
// The container kinds of a clip beyond its fourcc: the bytes that mark a clip as
// N-RAW or R3D NE (format profiles), the lossless rewrap between the two, and
// the RED .RMD sidecar written beside R3D NE outputs.
#include "container/Bytes.hpp"
#include "container/NikonRaw.hpp"
#include "develop/RedSDK.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace kq {

// Rows of column-vector matrices.
using Matrix3 = std::array<std::array<double, 3>, 3>;

// The bytes one container kind carries in three frame-header entries and seven
// clip tags, and the colour-matrix arithmetic between the kinds.
struct FormatProfile {
    RawFlavor flavor = RawFlavor::nraw;
    std::map<std::string, Bytes> frameValues;  // entry id → complete value bytes
    std::map<uint32_t, Bytes> nctgValues;      // clip tag → complete data bytes
    // Built-in profiles make the rewrap derive each frame's colour matrix from
    // the frame's own instead of copying the profile's.
    bool isBuiltIn = false;

    static constexpr std::array<const char*, 3> frameIDs{FrameHeader::idLevels, FrameHeader::idColorMatrix,
                                                         FrameHeader::idREDBlock};
    static constexpr std::array<uint32_t, 7> nctgTags{NCTG::tagFormatA,  NCTG::tagFormatB,     NCTG::tagFormatC,
                                                      NCTG::tagREDISO,   NCTG::tagREDClip,     NCTG::tagColorSpace,
                                                      NCTG::tagFormatD};

    // Measured on camera clips; built once per process.
    static const FormatProfile& nraw();
    static const FormatProfile& r3dne();
    static const FormatProfile& builtIn(RawFlavor flavor);
    // The values a clip of either kind carries, for firmware whose values differ
    // from the built-in ones. Throws KQError.
    static FormatProfile fromTemplate(const std::filesystem::path& url);

    // The bytes, followed by zeros up to n when shorter.
    static Bytes padded(ByteView bytes, size_t n);

    // Tag 0x523d for a clip being written: the R3D record with the clip-name field
    // holding that clip's file name.
    Bytes redClipTag(const std::filesystem::path& clip) const;
    // Tag 0x1020 carrying the ISO.
    Bytes redISOTag(std::optional<uint32_t> iso) const;

    // nikonToRed × (an N-RAW frame's colour matrix) = the R3D NE one.
    static const Matrix3& nikonToRed();
    // A 37-byte colour-matrix value (type byte, nine big-endian singles); none for another length.
    static std::optional<Matrix3> matrix(ByteView bytes);
    static Matrix3 inv(const Matrix3& m);  // no check for a zero determinant
    static Matrix3 mul(const Matrix3& a, const Matrix3& b);
    static Bytes data(const Matrix3& m);
    // A frame's colour-matrix value converted for the target kind; none unless 37 bytes.
    static std::optional<Bytes> derivedMatrix(ByteView current, RawFlavor to);
};

// The RED look sidecar beside an R3D NE clip: ISO, white balance and a neutral look.
namespace RMDSidecar {

// Same folder and name, extension "RMD".
std::filesystem::path url(const std::filesystem::path& clip);

// Writes the sidecar atomically with a new look id; throws KQError.io.
void write(const std::filesystem::path& clip, long long iso, double kelvin, double tint);

// The sidecar for the clip's own ISO (800 when absent) times isoScale and its
// white balance (the SDK's, else the frame's kelvin or 5600, tint 0).
void writeFromClip(const std::filesystem::path& clip, double isoScale);

// Rewrites the white balance of an existing sidecar with the clip's own, read
// through the SDK. (previous tint, new tint); none when the sidecar is not
// readable UTF-8 text or the SDK has no answer, nothing touched then.
std::optional<std::pair<double, double>> fixWhiteBalance(const std::filesystem::path& clip);
// The same with a white balance already read.
std::optional<std::pair<double, double>> fixWhiteBalance(const std::filesystem::path& clip,
                                                         const RedSDK::WhiteBalance& clipBalance);

} // namespace RMDSidecar

} // namespace kq
