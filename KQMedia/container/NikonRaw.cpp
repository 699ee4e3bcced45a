/*
 * Reads what a raw clip says about itself: its video and audio tracks, their sample tables, the
 * entries of a frame header and the clip tags. info is the path through all of it: it opens the
 * reader, takes the first NRAW or NR3D track from videoTrack, reads the header of frame 0 at that
 * track's first offset, then adds tags and audio if they can be read. Listed tables are checked
 * against their boxes before entries are loaded, and a missing required box is raised as KQError.
 * The functions keep no clip data between calls.
 */
#include "container/NikonRaw.hpp"

#include "container/Boxes.hpp"
#include "container/KQError.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace kq {

std::optional<RawFlavor> RawFlavor::fromRawValue(std::string_view raw) {
    if (raw == "NRAW") return RawFlavor(nraw);
    if (raw == "NR3D") return RawFlavor(r3dne);
    return std::nullopt;
}

std::string RawQuality::label() const {
    switch (kind_) {
    case normal: return "Normal";
    case high: return "High";
    case other: break;
    }
    return std::to_string(bytes_) + " B/frame";
}

std::optional<uint32_t> VideoTrack::constantFrameSize() const {
    // An empty table has no size to report, and one deviating sample is enough for none: {100,
    // 100, 90} gives nullopt.
    if (sampleSizes.empty()) return std::nullopt;
    for (uint32_t s : sampleSizes)
        if (s != sampleSizes.front()) return std::nullopt;
    return sampleSizes.front();
}

double ClipInfo::videoMbps() const {
    // Gives 0 when frame sizes vary or fps is not positive. Frames of 12,000,000 bytes at 25 fps
    // make 12,000,000 × 8 × 25 / 1,000,000 = 2400.
    return frameSize && fps > 0 ? double(*frameSize) * 8 * fps / 1'000'000 : 0;
}

std::string ClipInfo::resolutionLabel() const {
    // The thresholds go down, so the first one reached decides, from the width alone: 3840 is UHD,
    // while 1920 by 1080 reaches none and is spelled out.
    if (width >= 8000) return "8K";
    if (width >= 6000) return "6K";
    if (width >= 4100) return "4K";
    if (width >= 3800) return "UHD";
    if (width >= 2000) return "2K";
    return std::to_string(width) + "\u00d7" + std::to_string(height);
}

// MARK: frame header

FrameHeader::FrameHeader(Bytes bytes) : raw(std::move(bytes)) {
    // Frame headers are written with 32-bit box sizes only.
    const BoxRules rules{.isoSizes = false};
    // The first 8 bytes are stepped over, and the boxes behind them form the top level. The result
    // of the walk is not looked at: entries found before a malformed box are kept, and lookups of
    // absent ones give nullopt.
    walkBoxes(raw, 8, raw.size(), rules, 0, [&](const Atom& box) {
        const size_t at = size_t(box.start);
        if (box.type == "NRFH") {
            walkBoxes(raw, at + 8, size_t(box.end), rules, 1, [&](const Atom& child) {
                // An NRMT box holds an 8-byte header, a 4-byte id and then the value, hence the
                // minimum of 12. The id in hex is the key, a repeated id keeps its last value, and
                // the entry also records where the value starts in raw.
                const size_t entry = size_t(child.start), length = size_t(child.end) - entry;
                if (length >= 12 && child.type == "NRMT")
                    entries[hex(ByteView(raw).subspan(entry + 8, 4))] =
                        FrameEntry{entry + 12, sub(raw, entry + 12, length - 12)};
                return false;
            });
        } else if (box.type == "NRTH" && box.end - at >= 24 && ascii(raw, at + 12, 4) == "NRTI") {
            // Behind the 8-byte NRTH header come the size and type of an inner box, the type at
            // 12. The length is the word at 20, which is why 24 bytes are required.
            codestreamLength = be32(raw, at + 20);
            codestreamLengthOffset = at + 20;
        }
        return false;
    });
}

std::optional<uint32_t> FrameHeader::u32(const std::string& id) const {
    auto it = entries.find(id);
    // The value's first byte is skipped and the number starts at 1, so a 32-bit number needs 5
    // bytes.
    if (it == entries.end() || it->second.value.size() < 5) return std::nullopt;
    return be32(it->second.value, 1);
}

std::optional<uint16_t> FrameHeader::u16(const std::string& id) const {
    auto it = entries.find(id);
    if (it == entries.end() || it->second.value.size() < 3) return std::nullopt;
    return be16(it->second.value, 1);
}

std::optional<float> FrameHeader::float32(const std::string& id) const {
    auto bits = u32(id);
    if (!bits) return std::nullopt;
    float f;
    // Takes the 32 bits as a float without converting the number: 0x40000000 becomes 2.0.
    std::memcpy(&f, &*bits, 4);
    return f;
}

std::optional<std::vector<float>> FrameHeader::floats(const std::string& id) const {
    auto it = entries.find(id);
    if (it == entries.end()) return std::nullopt;
    const Bytes& v = it->second.value;
    // One leading byte, then whole floats: 13 bytes give three, while 12 give nullopt instead of a
    // partial list.
    if (v.size() < 2 || (v.size() - 1) % 4 != 0) return std::nullopt;
    std::vector<float> out;
    for (size_t i = 1; i < v.size(); i += 4) out.push_back(f32(v, i));
    return out;
}

// MARK: clip tags

std::map<uint32_t, NCTGTag> NCTG::parse(const MP4Reader& reader) {
    auto box = reader.find({"moov", "udta", "NCDT", "NCTG"});
    if (!box) throw KQError::notFound("NCTG");
    const Bytes payload = reader.read(box->payloadStart(), box->payloadLength());
    std::map<uint32_t, NCTGTag> tags;
    size_t pos = 0;
    while (payload.size() - pos >= 8) {
        NCTGTag t;
        t.tag = be32(payload, pos);
        t.type = be16(payload, pos + 4);
        t.count = be16(payload, pos + 6);
        const size_t n = typeSize(t.type) * t.count;
        // A cut entry ends the table, and the tags before it are still returned. pos therefore
        // never passes the end, and the subtraction in the loop condition cannot wrap.
        if (n > payload.size() - pos - 8) break;
        t.dataOffset = box->payloadStart() + pos + 8;
        t.data = sub(payload, pos + 8, n);
        tags[t.tag] = std::move(t);
        pos += 8 + n;
    }
    return tags;
}

// MARK: tracks

namespace NikonRaw {

const std::set<std::string>& rawFourccs() {
    static const std::set<std::string> set{"NRAW", "NR3D"};
    return set;
}

bool isRawClip(const std::filesystem::path& url) {
    std::string ext = url.extension().string();
    // toupper is undefined for negative char values, hence the unsigned parameter. Only the name
    // is examined, so .nev passes and the file is not opened.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return ext == ".NEV" || ext == ".R3D";
}

std::pair<uint32_t, uint64_t> mdhd(const MP4Reader& reader, const Atom& trak) {
    auto box = reader.find({"mdia", "mdhd"}, trak);
    if (!box) throw KQError::notFound("mdhd");
    const Bytes p = reader.read(box->payloadStart(), std::min<uint64_t>(32, box->payloadLength()));
    // Version 1 stores its two dates in 64 bits, which moves the timescale from 12 to 20 and
    // widens the duration: 24 + 8 = 32 bytes are needed, against 16 + 4 = 20.
    const bool v1 = !p.empty() && p[0] == 1;
    if (p.size() < (v1 ? 32u : 20u)) throw KQError::invalid("mdhd truncado");
    if (v1) return {be32(p, 20), be64(p, 24)};
    return {be32(p, 12), be32(p, 16)};
}

namespace {

// A table's entry count, checked against the box that holds it before its entries are read.
uint32_t tableCount(const MP4Reader& reader, const Atom& box, uint64_t headLength, uint64_t countOffset,
                    uint64_t entrySize) {
    if (box.payloadLength() < headLength) throw KQError::invalid(box.type + " truncado");
    const uint32_t count = be32(reader.read(box.payloadStart() + countOffset, 4), 0);
    if (count > (box.payloadLength() - headLength) / entrySize) throw KQError::invalid(box.type + " truncado");
    return count;
}

std::vector<uint32_t> readU32s(const MP4Reader& reader, uint64_t at, uint32_t count) {
    // The caller has to bound count first, as this reads and allocates whatever is asked for.
    const Bytes b = reader.read(at, uint64_t(count) * 4);
    std::vector<uint32_t> v(count);
    for (uint32_t i = 0; i < count; ++i) v[i] = be32(b, size_t(i) * 4);
    return v;
}

// stsz head: (common size, count) and, when the common size is 0, the listed sizes.
struct SampleSizeTable {
    uint32_t common = 0;
    uint32_t count = 0;
    std::vector<uint32_t> listed;
};

SampleSizeTable readStsz(const MP4Reader& reader, const Atom& stsz) {
    SampleSizeTable t;
    if (stsz.payloadLength() < 12) throw KQError::invalid("stsz truncado");
    const Bytes head = reader.read(stsz.payloadStart(), 12);
    t.common = be32(head, 4);
    t.count = be32(head, 8);
    // With a common size nothing is listed and count stays unchecked, so a caller has to compare
    // or clip it before expanding: sampleTables compares, chunkTables clips.
    if (t.common == 0) {
        if (t.count > (stsz.payloadLength() - 12) / 4) throw KQError::invalid("stsz truncado");
        t.listed = readU32s(reader, stsz.payloadStart() + 12, t.count);
    }
    return t;
}

// Chunk offsets from stco, else co64.
std::vector<uint64_t> readChunkOffsets(const MP4Reader& reader, const Atom& stbl) {
    std::vector<uint64_t> offsets;
    // stco is looked up first, so a clip holding both tables is read through the 32-bit one. This
    // is the lookup order that makes setTables remove an stco beside its co64.
    if (auto stco = reader.find({"stco"}, stbl)) {
        const uint32_t n = tableCount(reader, *stco, 8, 4, 4);
        for (uint32_t v : readU32s(reader, stco->payloadStart() + 8, n)) offsets.push_back(v);
    } else if (auto co64 = reader.find({"co64"}, stbl)) {
        const uint32_t n = tableCount(reader, *co64, 8, 4, 8);
        const Bytes b = reader.read(co64->payloadStart() + 8, uint64_t(n) * 8);
        offsets.resize(n);
        for (uint32_t i = 0; i < n; ++i) offsets[i] = be64(b, size_t(i) * 8);
    } else {
        throw KQError::notFound("stco/co64");
    }
    return offsets;
}

KQError countMismatch(size_t offsets, size_t sizes) {
    return KQError::invalid("stco (" + std::to_string(offsets) + ") e stsz (" + std::to_string(sizes) +
                            ") não têm a mesma contagem; chunks multi-sample não suportados");
}

} // namespace

std::pair<std::vector<uint32_t>, std::vector<uint64_t>> sampleTables(const MP4Reader& reader, const Atom& trak) {
    // Sample i is paired with chunk offset i, which fits clips with one sample per chunk. stsc is
    // not consulted; equal counts are the test.
    auto stbl = reader.find({"mdia", "minf", "stbl"}, trak);
    auto stsz = stbl ? reader.find({"stsz"}, *stbl) : std::nullopt;
    if (!stsz) throw KQError::notFound("stsz");
    SampleSizeTable sizes = readStsz(reader, *stsz);
    std::vector<uint64_t> offsets = readChunkOffsets(reader, *stbl);
    // A common size is expanded only once the count is known to match the offsets,
    // so a huge count in a 20-byte box allocates nothing.
    if (offsets.size() != sizes.count) throw countMismatch(offsets.size(), sizes.count);
    if (sizes.common) sizes.listed.assign(sizes.count, sizes.common);
    return {std::move(sizes.listed), std::move(offsets)};
}

std::pair<std::vector<uint32_t>, std::vector<uint64_t>> chunkTables(const MP4Reader& reader, const Atom& trak) {
    auto stbl = reader.find({"mdia", "minf", "stbl"}, trak);
    auto stsz = stbl ? reader.find({"stsz"}, *stbl) : std::nullopt;
    auto stsc = stbl ? reader.find({"stsc"}, *stbl) : std::nullopt;
    if (!stsz || !stsc) throw KQError::notFound("stsz/stsc");
    const SampleSizeTable sizes = readStsz(reader, *stsz);
    std::vector<uint64_t> offsets = readChunkOffsets(reader, *stbl);

    const uint32_t entryCount = tableCount(reader, *stsc, 8, 4, 12);
    const Bytes e = reader.read(stsc->payloadStart() + 8, uint64_t(entryCount) * 12);
    std::vector<StscEntry> entries(entryCount);
    for (uint32_t i = 0; i < entryCount; ++i) entries[i] = {be32(e, size_t(i) * 12), be32(e, size_t(i) * 12 + 4)};

    const std::vector<uint32_t> perChunk = samplesPerChunk(entries, offsets.size());
    std::vector<uint32_t> chunkSizes;
    chunkSizes.reserve(offsets.size());
    uint64_t consumed = 0;
    for (uint32_t k0 : perChunk) {
        // Clipped to the samples left, so the listed sizes are not read past their end. With 10
        // samples of 4 bytes in chunks of 4, the chunks are 16, 16 and 8 bytes, and any chunk
        // after the last sample gets 0.
        const uint64_t k = std::min<uint64_t>(k0, sizes.count - consumed);
        uint64_t bytes = 0;
        if (sizes.common) {
            bytes = uint64_t(sizes.common) * k;
        } else {
            for (uint64_t s = consumed; s < consumed + k; ++s) bytes += sizes.listed[s];
        }
        if (bytes > UINT32_MAX) throw KQError::invalid("chunk de áudio maior que 4 GiB");
        chunkSizes.push_back(uint32_t(bytes));
        consumed += k;
    }
    return {std::move(chunkSizes), std::move(offsets)};
}

VideoTrack videoTrack(const MP4Reader& reader) {
    const std::string name = reader.url().filename().string();
    auto moov = reader.find({"moov"});
    if (!moov) throw KQError::notFound("moov em " + name);
    for (const Atom& trak : reader.findAll("trak", *moov)) {
        auto stsd = reader.find({"mdia", "minf", "stbl", "stsd"}, trak);
        if (!stsd) continue;
        // The first sample entry starts after 8 bytes of stsd head, and 86 bytes cover a visual
        // entry: 8 of box header and 78 of fields.
        const Bytes entry = reader.read(stsd->payloadStart() + 8, 86);
        VideoTrack t;
        t.fourcc = ascii(entry, 4, 4);
        // Tracks of another format are passed over. Once a raw one is found, its tables must be
        // readable: an error there is thrown and no later track is tried.
        if (!rawFourccs().count(t.fourcc)) continue;
        t.trak = trak;
        t.stsd = *stsd;
        std::tie(t.timescale, t.duration) = mdhd(reader, trak);
        std::tie(t.sampleSizes, t.sampleOffsets) = sampleTables(reader, trak);
        t.width = be16(entry, 32);
        t.height = be16(entry, 34);
        // The fourcc's position in the file: 8 bytes of stsd head plus the entry's 4-byte size.
        t.fourccOffset = stsd->payloadStart() + 12;
        return t;
    }
    throw KQError::invalid(name + " não tem pista NRAW/NR3D");
}

std::optional<AudioTrack> audioTrack(const MP4Reader& reader) {
    auto moov = reader.find({"moov"});
    if (!moov) return std::nullopt;
    for (const Atom& trak : reader.findAll("trak", *moov)) {
        auto stsd = reader.find({"mdia", "minf", "stbl", "stsd"}, trak);
        // The first sample entry must lie inside its stsd; one that does not is no usable track.
        if (!stsd || stsd->payloadLength() < 8 + 16) continue;
        const uint64_t declared = be32(reader.read(stsd->payloadStart() + 8, 4), 0);
        // At least 16 bytes are read even if the entry declares fewer, which covers its size and
        // fourcc. The declared value is kept for the test on the longer layout below.
        const uint64_t length = std::max<uint64_t>(declared, 16);
        if (length > stsd->payloadLength() - 8) continue;
        const Bytes e = reader.read(stsd->payloadStart() + 8, length);
        if (ascii(e, 4, 4) != "lpcm") continue;

        AudioTrack a;
        a.trak = trak;
        // Version 2 of the QuickTime sound entry has its last field here at 68, so 72 bytes are
        // required. The sample rate is a 64-bit float at 40.
        if (e.size() >= 18 && be16(e, 16) == 2 && declared >= 72) {
            uint64_t bits = be64(e, 40);
            std::memcpy(&a.sampleRate, &bits, 8);
            // These four are unsigned in the file and become int below.
            for (size_t at : {48, 56, 64, 68})
                if (be32(e, at) > INT_MAX) throw KQError::invalid("lpcm: valor fora do intervalo");
            a.channels = int(be32(e, 48));
            a.bitsPerChannel = int(be32(e, 56));
            // Bit 0 of the format flags marks float samples and bit 1 big-endian ones.
            a.isFloat = be32(e, 60) & 1;
            a.isBigEndian = be32(e, 60) & 2;
            a.bytesPerPacket = int(be32(e, 64));
            a.framesPerPacket = int(be32(e, 68));
        } else {
            if (e.size() < 36) throw KQError::invalid("lpcm truncado");
            a.channels = be16(e, 24);
            a.bitsPerChannel = be16(e, 26);
            a.sampleRate = be16(e, 32);
            a.framesPerPacket = 1;
            // Multiplied unsigned because 65535 × 65535 overflows int but fits 32 unsigned bits.
            // Two channels of 24 bits give 6 bytes.
            a.bytesPerPacket = int(uint32_t(a.bitsPerChannel) * uint32_t(a.channels) / 8);
        }
        std::tie(a.timescale, a.duration) = mdhd(reader, trak);
        // For audio these are the sizes and offsets of whole chunks, despite the field names.
        std::tie(a.sampleSizes, a.sampleOffsets) = chunkTables(reader, trak);
        return a;
    }
    return std::nullopt;
}

FrameHeader frameHeader(const MP4Reader& reader, const VideoTrack& track, long long frame) {
    if (frame < 0 || frame >= track.frameCount())
        throw KQError::invalid("frame " + std::to_string(frame) + " fora do clip");
    return FrameHeader(reader.read(track.sampleOffsets[size_t(frame)], FrameHeader::size));
}

ClipInfo info(const std::filesystem::path& url) {
    MP4Reader reader(url);
    const VideoTrack track = videoTrack(reader);
    // The video track and the first frame header are required, so their errors reach the caller,
    // while the tags and audio below are optional.
    const FrameHeader header = frameHeader(reader, track, 0);
    std::map<uint32_t, NCTGTag> tags;
    try {
        tags = NCTG::parse(reader);
    } catch (const std::exception&) {
        // A missing or damaged tag table only leaves the colour space unknown.
    }
    std::optional<AudioTrack> audio;
    try {
        audio = audioTrack(reader);
    } catch (const std::exception&) {
        // Likewise for the audio fields.
    }

    ClipInfo c;
    c.url = url;
    c.fileSize = reader.fileSize();
    c.flavor = track.fourcc == "NR3D" ? RawFlavor::r3dne : RawFlavor::nraw;
    c.width = track.width;
    c.height = track.height;
    c.frameCount = track.frameCount();
    c.fps = track.fps();
    c.seconds = track.seconds();
    c.frameSize = track.constantFrameSize();
    if (!c.frameSize) {
        c.quality = RawQuality::other;
    } else {
        // Bits per pixel, with at least one pixel assumed so that a zero dimension cannot divide
        // by zero. At 4000 by 2000, a frame of 3,000,000 bytes gives 3.0 and is high, 1,500,000
        // gives 1.5 and is normal, and 2,000,000 gives 2.0 and keeps its byte size under other.
        const double bpp = double(*c.frameSize) * 8 / std::max(double(c.width) * c.height, 1.0);
        if (std::abs(bpp - 3) < 0.15) c.quality = RawQuality::high;
        else if (std::abs(bpp - 1.5) < 0.1) c.quality = RawQuality::normal;
        else c.quality = RawQuality(RawQuality::other, *c.frameSize);
    }
    // An entry the header lacks leaves its field at the default of ClipInfo.
    if (auto v = header.u32(FrameHeader::idISO)) c.iso = *v;
    if (auto v = header.float32(FrameHeader::idExposureTime)) c.exposureTime = *v;
    if (auto v = header.float32(FrameHeader::idFNumber)) c.fNumber = *v;
    if (auto v = header.float32(FrameHeader::idFocalLength)) c.focalLength = *v;
    if (auto v = header.u16(FrameHeader::idWBKelvin)) c.whiteBalanceK = *v;
    if (auto it = tags.find(NCTG::tagColorSpace); it != tags.end() && it->second.data.size() >= 28) {
        const Bytes& d = it->second.data;
        // The name occupies bytes 8 to 27 and ends at the first zero byte or, without one, after
        // the full 20 bytes.
        auto nul = std::find(d.begin() + 8, d.begin() + 28, 0);
        c.colorSpace = ascii(d, 8, size_t(nul - (d.begin() + 8)));
    }
    if (audio) {
        c.audioChannels = audio->channels;
        c.audioSampleRate = audio->sampleRate;
    }
    return c;
}

} // namespace NikonRaw
} // namespace kq
