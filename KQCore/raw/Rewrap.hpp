#pragma once
// The container kinds of a clip beyond its fourcc: the bytes that mark a clip as
// N-RAW or R3D NE (format profiles), the lossless rewrap between the two, and
// the RED .RMD sidecar written beside R3D NE outputs.
#include "container/Bytes.hpp"
#include "container/NikonRaw.hpp"
#include "container/RMDSidecar.hpp"
#include "develop/Develop.hpp"
#include "develop/RedSDK.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace kq {

class JobControl;
namespace files {
class PartialFile;
}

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
    static const Develop::Matrix& nikonToRed();
    // A 37-byte colour-matrix value (type byte, nine big-endian singles); none for another length.
    static std::optional<Develop::Matrix> matrix(ByteView bytes);
    static Bytes data(const Develop::Matrix& m);
    // A frame's colour-matrix value converted for the target kind; none unless 37 bytes.
    static std::optional<Bytes> derivedMatrix(ByteView current, RawFlavor to);
};

// The RED look sidecar beside an R3D NE clip: ISO, white balance and a neutral look.
// Its reading is with the clip readers (container/RMDSidecar.hpp).
namespace RMDSidecar {

// Writes the sidecar atomically with a new look id; throws KQError.io.
void write(const std::filesystem::path& clip, long long iso, double kelvin, double tint);

// The sidecar for the clip's own ISO (800 when absent) times isoScale and its
// white balance (the SDK's, else the frame's kelvin or 5600, tint 0). An ISO
// that comes out below 1 or beyond 32 bits is refused naming the clip.
void writeFromClip(const std::filesystem::path& clip, double isoScale);
// The same document for a clip output still being written, read from its partial
// file; errors name its destination.
std::string documentFor(const files::PartialFile& clip, double isoScale);
// Moves a clip output into place with its sidecar in one step: with a document,
// both land together; without one, a sidecar of the old output is removed. Only
// R3D NE outputs (extension R3D) have sidecars: any other output moves alone and
// leaves a sidecar of its name, which belongs to an R3D clip, where it is.
void place(files::PartialFile& clip, const std::optional<std::string>& document);

// Rewrites the white balance of an existing sidecar with the clip's own, read
// through the SDK. (previous tint, new tint); none when the sidecar is not
// readable UTF-8 text or the SDK has no answer, nothing touched then.
std::optional<std::pair<double, double>> fixWhiteBalance(const std::filesystem::path& clip);
// The same with a white balance already read.
std::optional<std::pair<double, double>> fixWhiteBalance(const std::filesystem::path& clip,
                                                         const RedSDK::WhiteBalance& clipBalance);

} // namespace RMDSidecar

struct RewrapReport {
    std::filesystem::path source;
    std::filesystem::path destination;
    RawFlavor from = RawFlavor::nraw;  // from the source's sample fourcc
    RawFlavor to = RawFlavor::nraw;
    int frames = 0;               // video samples of the destination
    long long bytesPatched = 0;   // bytes the patch wrote
    double seconds = 0;           // the whole call
};

// The lossless container change: the clip is copied, then the copy's fourcc,
// format clip tags and three entries of every frame header are patched with a
// format profile's bytes. Picture data is never touched.
namespace Rewrap {

using Progress = std::function<void(int done, int total)>;

// Writes the destination under its hidden partial name, patches and syncs it
// there and renames it into place; the source is only read. For an R3D NE output
// of an N-RAW source, writes the sidecar with the ISO one stop up (half a stop
// when the RED block had to be synthesized), moved into place with the clip.
// Throws KQError (cancelled when stopped; invalid when the destination is the
// source, or holds a file not converted from it, which is left as it is).
RewrapReport run(const std::filesystem::path& source, const std::filesystem::path& destination, RawFlavor to,
                 const std::optional<std::filesystem::path>& templateClip, bool writeSidecar, bool forceRedMetadata,
                 JobControl* control = nullptr, const Progress& progress = {});

// folder / (source's stem + ".R3D" or ".NEV"); in the source's own folder the
// name gets the kind's suffix (A001_R3DNE.R3D), as every output there does.
std::filesystem::path defaultDestination(const std::filesystem::path& source, RawFlavor to,
                                         const std::filesystem::path& folder);

// The clip tag 0x523d and frame 0's RED entry are both present.
bool hasRedMetadata(const MP4Reader& reader, const VideoTrack& track);
// Throws KQError.invalid (text of err.noRedMetadata) when hasRedMetadata is false.
void ensureRedMetadata(const MP4Reader& reader, const VideoTrack& track);

// Patches an existing clip to the kind with the built-in or the template's
// profile. Removes nothing.
void patchInPlace(const std::filesystem::path& destination, RawFlavor to,
                  const std::optional<std::filesystem::path>& templateClip, const Progress& progress = {});
// (frames, bytes written); syncs the file before returning.
std::pair<int, long long> patch(const std::filesystem::path& destination, const FormatProfile& profile,
                                JobControl* control = nullptr, const Progress& progress = {});
// The same on an output being written; the clip-name tag carries its destination's name.
std::pair<int, long long> patch(files::PartialFile& output, const FormatProfile& profile,
                                JobControl* control = nullptr, const Progress& progress = {});

} // namespace Rewrap

} // namespace kq
