#pragma once
// N-RAW and R3D NE clips: the probe into ClipInfo, the video and audio tracks,
// the 1024-byte frame headers and the clip tag table.
#include "container/Bytes.hpp"
#include "container/MP4.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kq {

// The two container kinds; the raw value is the video sample-entry fourcc.
class RawFlavor {
public:
    enum Code : uint8_t { nraw, r3dne };

    constexpr RawFlavor(Code code) : code_(code) {}
    constexpr Code code() const { return code_; }
    constexpr bool operator==(const RawFlavor&) const = default;

    static constexpr std::array<Code, 2> allCases{nraw, r3dne};

    std::string_view rawValue() const { return code_ == r3dne ? "NR3D" : "NRAW"; }
    std::string_view id() const { return rawValue(); }
    std::string_view fileExtension() const { return code_ == r3dne ? "R3D" : "NEV"; }
    std::string_view label() const { return code_ == r3dne ? "R3D NE" : "N-RAW"; }
    std::string_view colorSpaceTag() const { return code_ == r3dne ? "RWGLOG3G10" : "N-LOG"; }

    // "NRAW" and "NR3D"; every other text gives none.
    static std::optional<RawFlavor> fromRawValue(std::string_view raw);
    static std::optional<RawFlavor> fromFourcc(std::string_view fourcc) { return fromRawValue(fourcc); }

private:
    Code code_;
};

// Compression class of a probed clip; other carries the frame size (0 when the
// clip has no single frame size).
class RawQuality {
public:
    enum Kind : uint8_t { normal, high, other };

    constexpr RawQuality(Kind kind, uint32_t bytesPerFrame = 0)
        : kind_(kind), bytes_(kind == other ? bytesPerFrame : 0) {}

    constexpr Kind kind() const { return kind_; }
    constexpr uint32_t bytesPerFrame() const { return bytes_; }
    constexpr bool operator==(const RawQuality&) const = default;
    // "Normal", "High" or "<n> B/frame": fixed texts.
    std::string label() const;

private:
    Kind kind_;
    uint32_t bytes_;
};

struct VideoTrack {
    Atom trak;
    Atom stsd;
    uint64_t fourccOffset = 0;  // absolute file offset of the sample-entry fourcc
    std::string fourcc;
    int width = 0;   // CFA size from the sample entry
    int height = 0;
    uint32_t timescale = 0;
    uint64_t duration = 0;
    std::vector<uint32_t> sampleSizes;
    std::vector<uint64_t> sampleOffsets;

    int frameCount() const { return int(sampleSizes.size()); }
    double fps() const { return duration ? double(frameCount()) * timescale / double(duration) : 0; }
    double seconds() const { return timescale ? double(duration) / timescale : 0; }
    std::optional<uint32_t> constantFrameSize() const;
};

// The PCM audio track. Sizes and offsets describe chunks, not single samples:
// consumers copy or decode the audio chunk by chunk.
struct AudioTrack {
    Atom trak;
    double sampleRate = 0;
    int channels = 0;
    int bitsPerChannel = 0;
    bool isFloat = false;
    bool isBigEndian = true;  // the format flags of a version 2 entry; classic entries are big-endian
    int bytesPerPacket = 0;
    int framesPerPacket = 0;
    std::vector<uint32_t> sampleSizes;
    std::vector<uint64_t> sampleOffsets;
    uint32_t timescale = 0;
    uint64_t duration = 0;
};

// One NRMT entry of a frame header: the offset of its first value byte (the
// leading byte) inside the header, and its value.
struct FrameEntry {
    size_t valueOffset = 0;
    Bytes value;
};

struct FrameHeader {
    static constexpr size_t size = 1024;

    static constexpr const char* idWidth = "01100100";
    static constexpr const char* idHeight = "01100101";
    static constexpr const char* idBitDepth = "01100102";
    static constexpr const char* idExposureTime = "0110829a";
    static constexpr const char* idFNumber = "0110829d";
    static constexpr const char* idISO = "01108832";
    static constexpr const char* idExposureBias = "01109204";
    static constexpr const char* idFocalLength = "0110920a";
    static constexpr const char* idCFAPattern = "0110a302";
    static constexpr const char* idPerFrameA = "01900008";
    static constexpr const char* idWBGains = "01900009";
    static constexpr const char* idWBKelvin = "01900010";
    static constexpr const char* idMargins = "0190000b";
    static constexpr const char* idLevels = "01900011";
    static constexpr const char* idColorMatrix = "01900012";
    static constexpr const char* idPerFrameB = "02000001";
    static constexpr const char* idREDBlock = "0200523d";

    Bytes raw;
    std::map<std::string, FrameEntry> entries;  // key: the id as 8 lower-case hex digits
    std::optional<uint32_t> codestreamLength;
    std::optional<size_t> codestreamLengthOffset;

    FrameHeader() = default;
    // Never fails: what cannot be parsed is left out.
    explicit FrameHeader(Bytes raw);

    // Numbers follow the entry's leading value byte.
    std::optional<uint32_t> u32(const std::string& id) const;
    std::optional<uint16_t> u16(const std::string& id) const;
    std::optional<float> float32(const std::string& id) const;
    std::optional<std::vector<float>> floats(const std::string& id) const;
};

struct NCTGTag {
    uint32_t tag = 0;
    uint16_t type = 0;
    uint16_t count = 0;
    uint64_t dataOffset = 0;  // absolute file offset of the first data byte
    Bytes data;
};

namespace NCTG {
inline constexpr uint32_t tagCreated = 0x11;
inline constexpr uint32_t tagFrameCount = 0x13;
inline constexpr uint32_t tagFormatA = 0x21;
inline constexpr uint32_t tagFormatE = 0x24;
inline constexpr uint32_t tagFormatB = 0x26;
inline constexpr uint32_t tagFormatC = 0x27;
inline constexpr uint32_t tagREDISO = 0x1020;
inline constexpr uint32_t tagREDClip = 0x523d;
inline constexpr uint32_t tagFormatD = 0x20000c0;
inline constexpr uint32_t tagColorSpace = 0x2000023;

// Bytes per value of the TIFF field types 0…13; types outside the table count 1.
inline constexpr std::array<uint8_t, 14> typeSizes{1, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
inline size_t typeSize(uint16_t type) { return type < typeSizes.size() ? typeSizes[type] : 1; }

// The tag table under moov/udta/NCDT/NCTG; a later tag replaces an earlier one and
// a damaged table yields the entries before the damage. None: KQError.notFound.
std::map<uint32_t, NCTGTag> parse(const MP4Reader& reader);
} // namespace NCTG

// The probe result of one clip. Equal when url and fileSize are equal.
struct ClipInfo {
    std::filesystem::path url;
    uint64_t fileSize = 0;
    RawFlavor flavor = RawFlavor::nraw;
    int width = 0;
    int height = 0;
    int frameCount = 0;
    double fps = 0;
    double seconds = 0;
    std::optional<uint32_t> frameSize;
    RawQuality quality = RawQuality::other;
    std::optional<long long> iso;
    std::optional<double> exposureTime;
    std::optional<double> fNumber;
    std::optional<double> focalLength;
    std::optional<int> whiteBalanceK;
    std::optional<std::string> colorSpace;
    std::optional<int> audioChannels;
    std::optional<double> audioSampleRate;

    const std::filesystem::path& id() const { return url; }
    bool operator==(const ClipInfo& o) const { return url == o.url && fileSize == o.fileSize; }

    int activeWidth() const { return width > 100 ? width - 12 : width; }
    int activeHeight() const { return height > 100 ? height - 8 : height; }
    double videoMbps() const;
    std::string resolutionLabel() const;
};

namespace NikonRaw {
// {"NRAW", "NR3D"}.
const std::set<std::string>& rawFourccs();

ClipInfo info(const std::filesystem::path& url);
// From the name alone: the extension, upper-cased, is NEV or R3D.
bool isRawClip(const std::filesystem::path& url);

VideoTrack videoTrack(const MP4Reader& reader);
std::optional<AudioTrack> audioTrack(const MP4Reader& reader);
FrameHeader frameHeader(const MP4Reader& reader, const VideoTrack& track, long long frame);

// (timescale, duration) of a track's mdia/mdhd.
std::pair<uint32_t, uint64_t> mdhd(const MP4Reader& reader, const Atom& trak);
// (sizes, offsets) of a track that stores one sample per chunk.
std::pair<std::vector<uint32_t>, std::vector<uint64_t>> sampleTables(const MP4Reader& reader, const Atom& trak);
// (byte size of each chunk, offset of each chunk).
std::pair<std::vector<uint32_t>, std::vector<uint64_t>> chunkTables(const MP4Reader& reader, const Atom& trak);
} // namespace NikonRaw

} // namespace kq
