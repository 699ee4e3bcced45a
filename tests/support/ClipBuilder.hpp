#pragma once
// Synthetic N-RAW and R3D NE clips for tests: small but complete files (ftyp,
// moov with a raw video track and an optional PCM track, the Nikon clip tag
// table, 1024-byte frame headers, mdat) built from given frame payloads.
//
//   auto spec = test::ClipSpec::camera(RawFlavor::r3dne, 6);   // 6 frames
//   spec.audio = test::AudioSpec{};                            // interleaved PCM
//   spec.offsets = test::ChunkOffsets::co64;
//   test::BuiltClip clip = test::writeClip(dir / "A001.R3D", spec);
#include "container/Bytes.hpp"
#include "container/NikonRaw.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq::test {

// A box with an 8-byte header; a full box adds version and flags before the payload.
Bytes box(std::string_view type, const Bytes& payload);
Bytes fullBox(std::string_view type, uint8_t version, uint32_t flags, const Bytes& payload);

// One NRMT entry of a frame header; value includes the leading byte.
struct HeaderEntry {
    std::string id;  // 8 hexadecimal digits
    Bytes value;
};
HeaderEntry entryU32(std::string id, uint32_t v);
HeaderEntry entryU16(std::string id, uint16_t v);
HeaderEntry entryFloat(std::string id, float v);
HeaderEntry entryFloats(std::string id, const std::vector<float>& v);

// The entries a camera writes: size, exposure 1/50 s, f/2.8, ISO 800, 50 mm,
// 5600 K, margins, white-balance gains, levels and colour matrix of the kind,
// and the RED block in R3D NE frames.
std::vector<HeaderEntry> cameraEntries(RawFlavor flavor, int width, int height);

// A 1024-byte frame header: bytes 0-3 the sample length (1024 + L), an NRFH with
// the entries, then NRTH holding NRTI (with L) and an NRTA filler up to byte 1024.
Bytes frameHeaderBytes(const std::vector<HeaderEntry>& entries, uint32_t codestreamLength);
// A complete video sample: header and codestream.
Bytes frameSample(const std::vector<HeaderEntry>& entries, const Bytes& codestream);

// Bytes shaped like a codestream (SOC, CAP, PIH with its length and the Bayer
// size, WGT, filler varied by seed, EOC); length is at least 64.
Bytes fakeCodestream(int cfaWidth, int cfaHeight, size_t length, uint32_t seed);

struct ClipTag {
    uint32_t tag;
    uint16_t type;
    uint16_t count;
    Bytes data;
};
// Creation date, frame count, active size, the kind's format tags and colour
// space; R3D NE adds the RED tags.
std::vector<ClipTag> cameraTags(RawFlavor flavor, int activeWidth, int activeHeight, uint32_t frameCount);
Bytes nctgPayload(const std::vector<ClipTag>& tags);

enum class ChunkOffsets { stco, co64, both };
enum class MdatSize { normal, large64, toEnd };

struct AudioSpec {
    int channels = 2;
    int bits = 24;
    int sampleRate = 48000;
    int version = 2;              // sample entry layout: 0 (36 bytes) or 2 (72 bytes)
    uint32_t frames = 0;          // sample frames; 0: as long as the video
    uint32_t framesPerChunk = 0;  // 0: one chunk per video frame's duration
    bool interleaved = true;      // chunk i after video chunk i; false: all after the video
    bool trackFirst = false;      // the audio trak precedes the video trak
    Bytes pcm{};                  // every sample frame as stored (big-endian, interleaved); empty: a filler
};

struct ClipSpec {
    RawFlavor flavor = RawFlavor::nraw;
    std::string fourcc;  // empty: the flavor's
    int width = 64;      // CFA size in the sample entry
    int height = 32;
    uint32_t timescale = 25000;
    uint32_t frameDuration = 1000;
    int mdhdVersion = 0;
    std::vector<Bytes> samples;           // complete video samples, frame order
    std::vector<uint32_t> videoChunking{1};  // samples per chunk, repeated
    std::vector<size_t> videoChunkOrder;  // storage order of the video chunks; empty: ascending
    bool commonSampleSize = false;        // one stsz size when every sample has it
    ChunkOffsets offsets = ChunkOffsets::stco;
    std::optional<AudioSpec> audio;
    bool clipTags = true;                   // moov/udta/NCDT/NCTG present
    std::optional<std::vector<ClipTag>> tags;  // none: cameraTags
    MdatSize mdatSize = MdatSize::normal;
    bool moovAfterMdat = false;
    uint64_t gapBeforeMdat = 0;  // a free box of this size (at least 8) before mdat, left sparse

    // A camera-like clip of n frames whose codestreams are payloadBytes long.
    static ClipSpec camera(RawFlavor flavor, int frames, size_t payloadBytes = 256, int width = 64,
                           int height = 32);
    // Video samples with camera entries around the given codestreams.
    ClipSpec& withPayloads(const std::vector<Bytes>& codestreams);
};

struct BuiltClip {
    std::filesystem::path path;
    uint64_t fileSize = 0;
    uint64_t moovStart = 0;
    uint64_t mdatStart = 0;
    std::vector<uint64_t> sampleOffsets;  // per video sample
    std::vector<uint32_t> sampleSizes;
    std::vector<uint64_t> audioChunkOffsets;  // per audio chunk
    std::vector<uint32_t> audioChunkSizes;
};

BuiltClip writeClip(const std::filesystem::path& path, const ClipSpec& spec);

} // namespace kq::test
