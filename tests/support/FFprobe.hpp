#pragma once
// Reads a clip with ffprobe, as an outside check of what our own reader sees.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kq::test {

struct ProbedPacket {
    std::string codecType;  // "video" or "audio"
    uint64_t pos = 0;
    uint64_t size = 0;
    std::string hash;  // with hashes: "SHA256:…"
};

struct ProbedStream {
    std::string codecType;
    std::string tag;        // codec_tag_string, e.g. "NRAW"
    std::string frameRate;  // r_frame_rate, e.g. "25/1"
    int width = 0;
    int height = 0;
    int sampleRate = 0;
    int channels = 0;
};

struct Probed {
    std::vector<ProbedStream> streams;
    std::vector<ProbedPacket> packets;  // in file order of reading

    std::vector<ProbedPacket> packetsOf(const std::string& codecType) const;
    const ProbedStream* stream(const std::string& codecType) const;
};

// None when ffprobe is not installed; throws when it fails on the file.
std::optional<Probed> ffprobe(const std::filesystem::path& file, bool hashes = false);

// (offset, size) ranges, in order, with each range that continues the one before
// joined to it: ffprobe splits PCM chunks into packets, so audio is compared as
// joined ranges on both sides.
using ByteRanges = std::vector<std::pair<uint64_t, uint64_t>>;
ByteRanges joinRanges(const ByteRanges& ranges);
ByteRanges joinRanges(const std::vector<ProbedPacket>& packets);

} // namespace kq::test
