/*
 * Runs the ffprobe program on a file and turns its compact text into packets and streams, an
 * independent view of what a test wrote. Each output line is one record: its first field names the
 * kind, the rest are key=value pairs. joinRanges then merges packets that touch, so that byte
 * ranges can be compared however the demuxer cut them.
 */
#include "FFprobe.hpp"

#include "TestSupport.hpp"

#include <sstream>
#include <stdexcept>

namespace kq::test {

std::vector<ProbedPacket> Probed::packetsOf(const std::string& codecType) const {
    std::vector<ProbedPacket> out;
    for (const ProbedPacket& p : packets)
        if (p.codecType == codecType) out.push_back(p);
    return out;
}

// Returns the first match or null; the pointer refers into streams, so it is valid only while this
// object lives and that vector is unchanged.
const ProbedStream* Probed::stream(const std::string& codecType) const {
    for (const ProbedStream& s : streams)
        if (s.codecType == codecType) return &s;
    return nullptr;
}

std::optional<Probed> ffprobe(const std::filesystem::path& file, bool hashes) {
    std::vector<std::string> argv{"ffprobe", "-v", "error", "-show_entries",
                                  "packet=codec_type,pos,size,data_hash:stream=codec_type,codec_tag_string,"
                                  "r_frame_rate,width,height,sample_rate,channels",
                                  "-of", "compact"};
    // Without this option no data_hash field is printed and each packet's hash stays empty.
    if (hashes) argv.insert(argv.end(), {"-show_data_hash", "sha256"});
    argv.push_back(file.string());
    auto run = runProgram(argv);
    // An empty result means runProgram gave no run at all, which callers can tell from a failed
    // probe, since that throws.
    if (!run) return std::nullopt;
    if (run->status != 0) throw std::runtime_error("ffprobe failed on " + file.string() + ": " + run->error);

    Probed probed;
    std::istringstream lines(run->output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string kind, field;
        std::getline(fields, kind, '|');
        ProbedPacket packet;
        ProbedStream stream;
        while (std::getline(fields, field, '|')) {
            const auto eq = field.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
            // A field printed as N/A becomes 0, so an unknown position looks the same as offset 0;
            // other text that is not a number makes stoll throw.
            auto number = [&] { return value == "N/A" ? 0 : std::stoll(value); };
            // Both records are filled because packets and streams share this key; kind decides
            // below which one is kept.
            if (key == "codec_type") packet.codecType = stream.codecType = value;
            else if (key == "pos") packet.pos = uint64_t(number());
            else if (key == "size") packet.size = uint64_t(number());
            else if (key == "data_hash") packet.hash = value;
            else if (key == "codec_tag_string") stream.tag = value;
            else if (key == "r_frame_rate") stream.frameRate = value;
            else if (key == "width") stream.width = int(number());
            else if (key == "height") stream.height = int(number());
            else if (key == "sample_rate") stream.sampleRate = int(number());
            else if (key == "channels") stream.channels = int(number());
        }
        if (kind == "packet") probed.packets.push_back(packet);
        else if (kind == "stream") probed.streams.push_back(stream);
    }
    return probed;
}

// Merges only neighbours in the given order and does not sort: (100, 50), (150, 20), (300, 10)
// becomes (100, 70), (300, 10).
ByteRanges joinRanges(const ByteRanges& ranges) {
    ByteRanges out;
    for (auto [pos, size] : ranges) {
        if (!out.empty() && out.back().first + out.back().second == pos) out.back().second += size;
        else out.emplace_back(pos, size);
    }
    return out;
}

ByteRanges joinRanges(const std::vector<ProbedPacket>& packets) {
    ByteRanges ranges;
    for (const ProbedPacket& p : packets) ranges.emplace_back(p.pos, p.size);
    return joinRanges(ranges);
}

} // namespace kq::test
