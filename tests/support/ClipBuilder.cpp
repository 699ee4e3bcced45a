/*
 * Builds QuickTime clips for tests out of plain byte vectors and writes them to disk. Small
 * helpers make the payloads of single boxes, box() and fullBox() put sizes and types in front, and
 * buildMoov() nests them into the movie header. A sample is a frame header followed by a
 * codestream, real or filler, which ClipSpec holds until writeClip() lays out the file. That
 * function plans the chunks, builds the moov once to learn its size, fixes every offset, builds
 * the moov again with them and then writes each part at its position. It returns the offsets and
 * sizes it used.
 */
#include "ClipBuilder.hpp"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <numeric>
#include <stdexcept>
#include <unistd.h>

namespace kq::test {
namespace {

// Turns a hex literal into bytes and throws on a malformed one, so a mistyped constant stops the
// test instead of yielding a wrong header.
Bytes hexBytes(std::string_view text) {
    auto b = bytesFromHex(text);
    if (!b) throw std::logic_error("bad hex");
    return *b;
}

Bytes zeros(size_t n) { return Bytes(n, 0); }

// The left operand arrives as a copy that is extended and returned, so both arguments stay
// unchanged and box parts can be chained with +.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes be32s(std::initializer_list<uint32_t> values) {
    Bytes b;
    for (uint32_t v : values) appendBE32(b, v);
    return b;
}

const Bytes& unityMatrix() {
    static const Bytes m = be32s({0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000});
    return m;
}

// Version 1 widens the two times and the duration to 64 bits while the timescale stays at 32, so
// the payload grows from 20 to 32 bytes. In the other layout only the low 32 bits of the duration
// are kept.
Bytes mdhdBox(int version, uint32_t timescale, uint64_t duration) {
    Bytes p;
    if (version == 1) {
        appendBE64(p, 0), appendBE64(p, 0), appendBE32(p, timescale), appendBE64(p, duration);
    } else {
        appendBE32(p, 0), appendBE32(p, 0), appendBE32(p, timescale), appendBE32(p, uint32_t(duration));
    }
    appendBE16(p, 0x55c4);  // undetermined language
    appendBE16(p, 0);
    return fullBox("mdhd", uint8_t(version), 0, p);
}

// The duration counts in the movie's timescale, not the track's. Flags 3 mark the track as enabled
// and used in the movie. Volume is 8.8 fixed point, so 0x100 is full volume, and width and height
// are 16.16: 1920 becomes 0x07800000.
Bytes tkhdBox(uint32_t trackId, uint64_t duration, bool audio, int width, int height) {
    Bytes p = be32s({0, 0, trackId, 0, uint32_t(duration), 0, 0});
    appendBE16(p, 0), appendBE16(p, 0), appendBE16(p, audio ? 0x100 : 0), appendBE16(p, 0);
    p = p + unityMatrix();
    appendBE32(p, uint32_t(width) << 16), appendBE32(p, uint32_t(height) << 16);
    return fullBox("tkhd", 0, 3, p);
}

// The name is a counted string, one length byte before the characters, so it can have at most 255
// of them; "VideoHandler" gets the count 12.
Bytes hdlrBox(std::string_view handler, std::string_view name) {
    std::string p = "mhlr";
    p += handler;
    p += std::string(12, '\0');
    p += char(name.size());
    p += name;
    return fullBox("hdlr", 0, 0, Bytes(p.begin(), p.end()));
}

// One data reference whose flag 1 says that the media lies in this same file, so the url box needs
// no address. The 1 after the reserved bytes of each sample entry points at it.
Bytes dinfBox() {
    return box("dinf", fullBox("dref", 0, 0, be32s({1}) + fullBox("url ", 0, 1, {})));
}

// Chunk runs of the stsc table from the samples of every chunk.
Bytes stscBox(const std::vector<uint32_t>& perChunk) {
    Bytes entries;
    uint32_t n = 0;
    for (size_t c = 0; c < perChunk.size(); ++c) {
        // A run entry holds the first chunk, counted from 1, the samples per chunk and the sample
        // description. A chunk like its predecessor belongs to the running entry: counts 3, 3, 2
        // give (1, 3, 1) and (3, 2, 1).
        if (c > 0 && perChunk[c] == perChunk[c - 1]) continue;
        appendBE32(entries, uint32_t(c + 1)), appendBE32(entries, perChunk[c]), appendBE32(entries, 1);
        ++n;
    }
    return fullBox("stsc", 0, 0, be32s({n}) + entries);
}

// Each kind leaves out the other's table, so a value that is neither stco nor co64 gets both. The
// size of the result depends on the number of offsets and not on their values, which writeClip()
// relies on.
Bytes offsetBoxes(ChunkOffsets kind, const std::vector<uint64_t>& offsets) {
    Bytes out;
    if (kind != ChunkOffsets::co64) {
        Bytes p = be32s({uint32_t(offsets.size())});
        for (uint64_t o : offsets) {
            // An stco entry has 32 bits; a larger offset would be cut and point at the wrong
            // place.
            if (o > UINT32_MAX) throw std::logic_error("offset needs co64");
            appendBE32(p, uint32_t(o));
        }
        out = out + fullBox("stco", 0, 0, p);
    }
    if (kind != ChunkOffsets::stco) {
        Bytes p = be32s({uint32_t(offsets.size())});
        for (uint64_t o : offsets) appendBE64(p, o);
        out = out + fullBox("co64", 0, 0, p);
    }
    return out;
}

Bytes videoEntry(const ClipSpec& s) {
    Bytes e;
    // The fixed entry size: 8 bytes of size and type, 8 up to the data reference index, 16 zeros,
    // 4 for the dimensions, 12 for resolution and data size, 2 for the frame count, 32 for the
    // name and 4 at the end. It holds only if the type code has four characters.
    appendBE32(e, 86);
    appendText(e, s.fourcc.empty() ? s.flavor.rawValue() : std::string_view(s.fourcc));
    e = e + zeros(6);
    appendBE16(e, 1);
    e = e + zeros(16);
    appendBE16(e, uint16_t(s.width)), appendBE16(e, uint16_t(s.height));
    // 0x480000 is 72 dots per inch in 16.16 fixed point.
    appendBE32(e, 0x480000), appendBE32(e, 0x480000), appendBE32(e, 0);
    appendBE16(e, 1);
    Bytes name = zeros(32);
    std::string_view label = s.flavor.label();
    // A counted string in a 32-byte field, so the label may have at most 31 characters.
    name[0] = uint8_t(label.size());
    std::copy(label.begin(), label.end(), name.begin() + 1);
    e = e + name;
    // Depth 24, and colour table id -1, which means there is no table.
    appendBE16(e, 24), appendBE16(e, 0xffff);
    return e;
}

Bytes audioEntry(const AudioSpec& a) {
    Bytes e;
    // Both sizes include the 8 bytes of size and type. The first 24 bytes are common; version 2
    // adds 48 and the short form 12.
    appendBE32(e, a.version == 2 ? 72 : 36);
    appendText(e, "lpcm");
    e = e + zeros(6);
    appendBE16(e, 1);
    appendBE16(e, uint16_t(a.version)), appendBE16(e, 0), appendBE32(e, 0);
    if (a.version == 2) {
        // Version 2 fixes these old fields to constants; the real rate, channels and bits follow
        // further down.
        appendBE16(e, 3), appendBE16(e, 16), appendBE16(e, 0xfffe), appendBE16(e, 0);
        appendBE32(e, 0x10000), appendBE32(e, 72);
        // The rate is stored as the bits of a 64-bit float, most significant byte first: 48000
        // becomes 0x40e7700000000000.
        double rate = a.sampleRate;
        uint64_t bits;
        std::memcpy(&bits, &rate, 8);
        appendBE64(e, bits);
        appendBE32(e, uint32_t(a.channels)), appendBE32(e, 0x7f000000), appendBE32(e, uint32_t(a.bits));
        appendBE32(e, 0xe);  // big-endian, signed, packed integers
        // Bytes per packet, then frames per packet: two channels of 24 bits make 6 bytes, and each
        // packet is one sample frame.
        appendBE32(e, uint32_t(a.channels * a.bits / 8)), appendBE32(e, 1);
    } else {
        appendBE16(e, uint16_t(a.channels)), appendBE16(e, uint16_t(a.bits));
        // The rate is 16.16 fixed point here, which leaves 16 bits for whole hertz: 48000 fits,
        // 96000 needs version 2.
        appendBE16(e, 0), appendBE16(e, 0), appendBE32(e, uint32_t(a.sampleRate) << 16);
    }
    return e;
}

// The chunk plan that writeClip() makes once and both buildMoov() passes read. Its vectors are
// indexed by chunk number in playing order, whatever order the chunks are stored in.
struct Layout {
    std::vector<uint32_t> videoPerChunk;  // samples of each video chunk
    std::vector<size_t> videoFirst;       // first sample of each video chunk
    std::vector<uint32_t> audioPerChunk;  // sample frames of each audio chunk
    uint32_t audioFrames = 0;
    // Bytes of one sample frame over all channels: 4 for two channels of 16 bits.
    uint32_t audioFrameBytes = 0;
};

// Offsets are absolute file positions indexed by chunk number. The length of the result depends on
// how many there are, never on their values, so a call with zeros measures the final box.
Bytes buildMoov(const ClipSpec& s, const Layout& l, const std::vector<uint64_t>& videoOffsets,
                const std::vector<uint64_t>& audioOffsets) {
    const uint64_t videoDuration = uint64_t(s.samples.size()) * s.frameDuration;

    Bytes stsz;
    // The short stsz form is used only if it was asked for and all samples have one size;
    // otherwise the table form is written. The check for an empty list also guards the access to
    // samples[0].
    const bool common = s.commonSampleSize && !s.samples.empty() &&
                        std::all_of(s.samples.begin(), s.samples.end(),
                                    [&](const Bytes& b) { return b.size() == s.samples[0].size(); });
    if (common) {
        stsz = be32s({uint32_t(s.samples[0].size()), uint32_t(s.samples.size())});
    } else {
        // A common size of 0 tells readers that one size per sample follows.
        stsz = be32s({0, uint32_t(s.samples.size())});
        for (const Bytes& b : s.samples) appendBE32(stsz, uint32_t(b.size()));
    }
    Bytes videoStbl = box("stbl", fullBox("stsd", 0, 0, be32s({1}) + videoEntry(s)) +
                                      fullBox("stts", 0, 0, be32s({1, uint32_t(s.samples.size()), s.frameDuration})) +
                                      stscBox(l.videoPerChunk) + fullBox("stsz", 0, 0, stsz) +
                                      offsetBoxes(s.offsets, videoOffsets));
    Bytes vmhd = fullBox("vmhd", 0, 1, zeros(8));
    Bytes video = box("trak", tkhdBox(1, videoDuration, false, s.width, s.height) +
                                  box("mdia", mdhdBox(s.mdhdVersion, s.timescale, videoDuration) +
                                                  hdlrBox("vide", "VideoHandler") +
                                                  box("minf", vmhd + dinfBox() + videoStbl)));
    Bytes tracks = video;
    if (s.audio) {
        const AudioSpec& a = *s.audio;
        Bytes audioStbl =
            box("stbl", fullBox("stsd", 0, 0, be32s({1}) + audioEntry(a)) +
                            fullBox("stts", 0, 0, be32s({1, l.audioFrames, 1})) + stscBox(l.audioPerChunk) +
                            fullBox("stsz", 0, 0, be32s({l.audioFrameBytes, l.audioFrames})) +
                            offsetBoxes(s.offsets, audioOffsets));
        // The audio track's timescale is its sample rate and each sample frame lasts one tick, so
        // the duration equals the number of frames.
        const uint64_t audioDuration = l.audioFrames;
        // The track header needs the duration in movie ticks: 48000 frames at 48000 Hz with
        // timescale 25000 give 25000. The division rounds down.
        Bytes audio = box("trak", tkhdBox(2, audioDuration * s.timescale / uint32_t(a.sampleRate), true, 0, 0) +
                                      box("mdia", mdhdBox(s.mdhdVersion, uint32_t(a.sampleRate), audioDuration) +
                                                      hdlrBox("soun", "SoundHandler") +
                                                      box("minf", fullBox("smhd", 0, 0, zeros(4)) + dinfBox() +
                                                                      audioStbl)));
        // Only the order of the trak boxes changes; video keeps id 1 and audio id 2.
        tracks = a.trackFirst ? audio + video : video + audio;
    }
    // Both times, timescale, duration and a rate of 1.0; then volume 1.0, the matrix, and 3 as the
    // next free track id, which lies above both ids even without audio.
    Bytes mvhd = be32s({0, 0, s.timescale, uint32_t(videoDuration), 0x10000});
    appendBE16(mvhd, 0x100);
    mvhd = mvhd + zeros(10) + unityMatrix() + zeros(24) + be32s({3});
    Bytes moov = fullBox("mvhd", 0, 0, mvhd) + tracks;
    if (s.clipTags) {
        // Explicit tags replace the camera's set altogether. The default active size is smaller
        // than the frame by 12 and 8, the sums of the two pairs in the idMargins bytes of
        // cameraEntries(). A side of 100 or less is kept: 256x64 gives 244x64.
        const auto tags = s.tags.value_or(cameraTags(s.flavor, s.width > 100 ? s.width - 12 : s.width,
                                                     s.height > 100 ? s.height - 8 : s.height,
                                                     uint32_t(s.samples.size())));
        moov = moov + box("udta", box("NCDT", box("NCTG", nctgPayload(tags))));
    }
    return box("moov", moov);
}

// Owns the file descriptor and writes at absolute positions, so parts may be written in any order
// and a range that is skipped reads as zeros.
class OutFile {
public:
    explicit OutFile(const std::filesystem::path& path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) throw std::runtime_error("cannot create " + path.string());
    }
    ~OutFile() { ::close(fd_); }
    void write(uint64_t at, const Bytes& b) {
        // A short write counts as a failure too, as it would leave part of a box or sample
        // missing.
        if (::pwrite(fd_, b.data(), b.size(), off_t(at)) != ssize_t(b.size()))
            throw std::runtime_error("write failed");
    }
    void truncate(uint64_t size) {
        if (::ftruncate(fd_, off_t(size)) != 0) throw std::runtime_error("truncate failed");
    }

private:
    int fd_;
};

} // namespace

// The size field counts its own 8 header bytes, so an empty payload gives 8. The type must have
// exactly four characters, and the whole box must fit a 32-bit size; writeClip() therefore writes
// the headers of mdat and free itself.
Bytes box(std::string_view type, const Bytes& payload) {
    Bytes b(8 + payload.size());
    putBE32(b, 0, uint32_t(b.size()));
    std::copy(type.begin(), type.end(), b.begin() + 4);
    std::copy(payload.begin(), payload.end(), b.begin() + 8);
    return b;
}

// Version takes the top byte and flags the lower 24 bits of one number, so flags must stay below
// 0x1000000 or they would change the version.
Bytes fullBox(std::string_view type, uint8_t version, uint32_t flags, const Bytes& payload) {
    Bytes b(4 + payload.size());
    putBE32(b, 0, uint32_t(version) << 24 | flags);
    std::copy(payload.begin(), payload.end(), b.begin() + 4);
    return box(type, b);
}

// Every value begins with a zero byte ahead of the big-endian number: 800 as 32 bits becomes 00 00
// 00 03 20.
HeaderEntry entryU32(std::string id, uint32_t v) { return {std::move(id), Bytes{0} + beBytes32(v)}; }
HeaderEntry entryU16(std::string id, uint16_t v) { return {std::move(id), Bytes{0} + beBytes16(v)}; }
HeaderEntry entryFloat(std::string id, float v) { return entryFloats(std::move(id), {v}); }
HeaderEntry entryFloats(std::string id, const std::vector<float>& v) {
    // One zero byte leads the whole list, not each float. The floats follow as big-endian bits,
    // 1.0 as 3f 80 00 00.
    Bytes value{0};
    for (float f : v) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        appendBE32(value, bits);
    }
    return {std::move(id), value};
}

// The order here is the order in the frame header. Every flavor other than r3dne gets the second
// set of levels and matrix and no idREDBlock entry.
std::vector<HeaderEntry> cameraEntries(RawFlavor flavor, int width, int height) {
    const bool red = flavor == RawFlavor::r3dne;
    std::vector<HeaderEntry> e{
        entryU32(FrameHeader::idWidth, uint32_t(width)),
        entryU32(FrameHeader::idHeight, uint32_t(height)),
        entryFloat(FrameHeader::idExposureTime, 0.02f),
        entryFloat(FrameHeader::idFNumber, 2.8f),
        entryU32(FrameHeader::idISO, 800),
        entryFloat(FrameHeader::idFocalLength, 50.0f),
        entryFloats(FrameHeader::idWBGains, {2.1f, 1.6f, 1.0f, 1.0f}),  // red, blue, then two unused
        entryU16(FrameHeader::idWBKelvin, 5600),
        {FrameHeader::idMargins, {0, 6, 6, 4, 4}},
        {FrameHeader::idLevels, hexBytes(red ? "000fc1142df0ce" : "000fc112e1f0ce")},
        {FrameHeader::idColorMatrix,
         hexBytes(red ? "003f14d5fa3e7a88273dfec56d3e50efdd3f74f56fbe24c597bd3de3fcbeb277c43fbdf30e"
                      : "003f1b090e3ec335e2bd152ea63e69b76a3f862ffebe8d9bac3bcd1418be3139d23fa0c065")},
    };
    if (red) e.push_back({FrameHeader::idREDBlock, hexBytes("00000530af000008606c000008140033009000") + zeros(48)});
    return e;
}

// The result is always FrameHeader::size bytes long, however many entries there are: NRFH holds
// one NRMT box per entry, and the zeros of NRTA inside NRTH fill the rest. The leading size counts
// header and codestream together, while NRTI holds the codestream length alone.
Bytes frameHeaderBytes(const std::vector<HeaderEntry>& entries, uint32_t codestreamLength) {
    Bytes nrfh;
    for (const HeaderEntry& e : entries) {
        Bytes item = hexBytes(e.id) + e.value;
        nrfh = nrfh + box("NRMT", item);
    }
    Bytes h = beBytes32(uint32_t(FrameHeader::size) + codestreamLength) + zeros(4) + box("NRFH", nrfh);
    const Bytes nrti = box("NRTI", zeros(4) + beBytes32(codestreamLength));
    // Room must remain for the headers of NRTH and NRTA, 8 bytes each, around NRTI. Without this
    // check the unsigned subtractions below would wrap to a huge padding.
    if (h.size() + 8 + nrti.size() + 8 > FrameHeader::size) throw std::logic_error("frame header entries too long");
    const size_t nrthSize = FrameHeader::size - h.size();
    // With 100 bytes left after NRFH, NRTA gets 100 - 8 - 16 - 8 = 68 zeros.
    h = h + box("NRTH", nrti + box("NRTA", zeros(nrthSize - 8 - nrti.size() - 8)));
    return h;
}

Bytes frameSample(const std::vector<HeaderEntry>& entries, const Bytes& codestream) {
    return frameHeaderBytes(entries, uint32_t(codestream.size())) + codestream;
}

// Makes marker segments with plausible dimensions, then filler, then an end marker. The segments
// take 110 bytes, so for a length of 112 or more the result has exactly that length. The same
// arguments always give the same bytes.
Bytes fakeCodestream(int cfaWidth, int cfaHeight, size_t length, uint32_t seed) {
    Bytes c{0xff, 0x10};
    // A segment length counts its own two bytes but not the marker: 0x12 is 2 + 15 characters + 1
    // zero. Likewise 0x1a is 2 + 24 in pih and 0x34 is 2 + 50 in wgt, so a changed field needs a
    // changed length.
    Bytes cap{0xff, 0x50, 0x00, 0x12};
    appendText(cap, "CONTACT_INTOPIX");
    cap.push_back(0);
    Bytes pih{0xff, 0x12, 0x00, 0x1a};
    appendBE32(pih, uint32_t(std::max<size_t>(length, 64)));
    pih = pih + zeros(4);
    appendBE16(pih, uint16_t(cfaWidth)), appendBE16(pih, uint16_t(cfaHeight));
    pih = pih + zeros(12);
    Bytes wgt{0xff, 0x14, 0x00, 0x34};
    for (int i = 0; i < 25; ++i) wgt.push_back(uint8_t(i % 4)), wgt.push_back(uint8_t(i));
    c = c + cap + pih + wgt + Bytes{0xff, 0x20, 0x00, 0x04, 0x00, 0x00};
    // The seed starts a linear congruential generator, so frames with different seeds differ. The
    // top byte is taken because the low bits of such a generator repeat after short periods.
    uint32_t x = seed * 2654435761u + 1;
    // The 2 keeps room for the end marker appended after the loop.
    while (c.size() + 2 < std::max<size_t>(length, 64)) {
        x = x * 1664525u + 1013904223u;
        c.push_back(uint8_t(x >> 24));
    }
    return c + Bytes{0xff, 0x11};
}

// Each tag has a number, a type, a count and its data, and they are stored in the order of this
// list. The count is in units of the type: one 32-bit value has count 1 and 4 bytes of data, while
// for type 7 it is the number of bytes.
std::vector<ClipTag> cameraTags(RawFlavor flavor, int activeWidth, int activeHeight, uint32_t frameCount) {
    const bool red = flavor == RawFlavor::r3dne;
    Bytes created;
    appendText(created, "2025:05:17 10:30:00");
    // The closing zero belongs to the text: 19 characters and the zero give a count of 20.
    created.push_back(0);
    std::vector<ClipTag> t{
        {NCTG::tagCreated, 2, uint16_t(created.size()), created},
        {NCTG::tagFrameCount, 4, 1, beBytes32(frameCount)},
        {NCTG::tagFormatA, 3, 1, hexBytes(red ? "0041" : "0031")},
        {0x22, 3, 1, beBytes16(uint16_t(activeWidth))},
        {0x23, 3, 1, beBytes16(uint16_t(activeHeight))},
        {NCTG::tagFormatE, 3, 1, hexBytes("0001")},
        {NCTG::tagFormatB, 3, 1, hexBytes(red ? "0004" : "0002")},
    };
    if (red) {
        t.push_back({NCTG::tagFormatC, 3, 1, hexBytes("0003")});
        t.push_back({NCTG::tagREDISO, 7, 12, hexBytes("000100000002000000000320")});
        // The literal holds 54 bytes, and 202 zeros bring it to the stated 256.
        t.push_back({NCTG::tagREDClip, 7, 256,
                     hexBytes("001010565056415f353330332e523344002210c14e45555452414c5f4e494b5f5a525f5245445f47"
                              "315f3333582e4355424500ce0090") +
                         zeros(202)});
    }
    t.push_back({NCTG::tagFormatD, 7, 8, hexBytes(red ? "48010c0078010c00" : "60010c00a8010c00")});
    // "03110310", the colour-space name twice in 20-byte fields, then format bytes.
    t.push_back({NCTG::tagColorSpace, 7, 108,
                 hexBytes(red ? "30333131303331305257474c4f4733473130000000000000000000005257474c4f473347313000000000"
                                "0000000000008003000000ff01ff0aff04ff04ff04ff04ff04ff04ff04ffffff04ff04ff040000000000"
                                "000000000000ff01ff01ff01ff01ff010000000000000000"
                              : "30333131303331304e2d4c4f470000000000000000000000000000004e2d4c4f470000000000000000"
                                "000000000000008001000000ff01ff0aff04ff04ff04ff04ff04ff04ff04ffffff04ff04ff04000000"
                                "0000000000000000ff01ff01ff01ff01ff010000000000000000")});
    return t;
}

// Tags follow each other without padding, 8 bytes of head and then the data; the frame count takes
// 12. The count is written as given, so it must match the data or a reader loses its place in the
// list.
Bytes nctgPayload(const std::vector<ClipTag>& tags) {
    Bytes p;
    for (const ClipTag& t : tags) {
        appendBE32(p, t.tag), appendBE16(p, t.type), appendBE16(p, t.count);
        p = p + t.data;
    }
    return p;
}

ClipSpec ClipSpec::camera(RawFlavor flavor, int frames, size_t payloadBytes, int width, int height) {
    ClipSpec s;
    s.flavor = flavor;
    s.width = width;
    s.height = height;
    std::vector<Bytes> payloads;
    // The frame number is the seed, which gives each frame its own filler.
    for (int i = 0; i < frames; ++i) payloads.push_back(fakeCodestream(width, height, payloadBytes, uint32_t(i)));
    s.withPayloads(payloads);
    return s;
}

// Replaces all samples. The headers take flavor, width and height as they are now, so set those
// first; a later change does not reach samples already built.
ClipSpec& ClipSpec::withPayloads(const std::vector<Bytes>& codestreams) {
    samples.clear();
    const auto entries = cameraEntries(flavor, width, height);
    for (const Bytes& c : codestreams) samples.push_back(frameSample(entries, c));
    return *this;
}

// Lays out ftyp, moov, an optional gap and mdat, with moov at the end if moovAfterMdat is set, and
// writes the file over any existing one.
BuiltClip writeClip(const std::filesystem::path& path, const ClipSpec& s) {
    // An empty pattern would divide by zero in the loop below, and a chunk of zero samples would
    // never advance it.
    if (s.videoChunking.empty() || std::count(s.videoChunking.begin(), s.videoChunking.end(), 0u))
        throw std::logic_error("video chunks hold at least one sample");
    Layout l;
    // The pattern repeats until the samples run out, and the last chunk takes what is left: six
    // samples with the pattern 3, 1 give chunks of 3, 1 and 2.
    for (size_t first = 0, c = 0; first < s.samples.size(); ++c) {
        const uint32_t n = uint32_t(std::min<size_t>(s.videoChunking[c % s.videoChunking.size()], s.samples.size() - first));
        l.videoFirst.push_back(first);
        l.videoPerChunk.push_back(n);
        first += n;
    }
    // This order affects only where chunks lie in the file; the tables still list them in playing
    // order. The list must name every chunk once.
    std::vector<size_t> order = s.videoChunkOrder;
    if (order.empty()) {
        order.resize(l.videoPerChunk.size());
        std::iota(order.begin(), order.end(), size_t(0));
    }
    if (order.size() != l.videoPerChunk.size()) throw std::logic_error("videoChunkOrder must list every chunk");
    if (s.audio) {
        const AudioSpec& a = *s.audio;
        l.audioFrameBytes = uint32_t(a.channels * a.bits / 8);
        // Without a given count the audio lasts as long as the video: three samples of 1000 ticks
        // at timescale 25000 and 48000 Hz give 5760 frames. The product is taken in 64 bits, as it
        // can exceed 32.
        l.audioFrames = a.frames ? a.frames
                                 : uint32_t(uint64_t(a.sampleRate) * s.samples.size() * s.frameDuration / s.timescale);
        // The default is the audio of one video frame, 1920 frames in the same example. At least 1
        // is needed, or the loop below would not advance.
        const uint32_t per = a.framesPerChunk
                                 ? a.framesPerChunk
                                 : std::max<uint32_t>(1, uint32_t(uint64_t(a.sampleRate) * s.frameDuration / s.timescale));
        // The last chunk may be shorter: 5000 frames in chunks of 1920 give 1920, 1920 and 1160.
        for (uint32_t done = 0; done < l.audioFrames; done += per) l.audioPerChunk.push_back(std::min(per, l.audioFrames - done));
        if (!a.pcm.empty() && a.pcm.size() != uint64_t(l.audioFrames) * l.audioFrameBytes)
            throw std::logic_error("pcm must hold every audio sample frame");
    }

    // Storage order: (is video, chunk index).
    std::vector<std::pair<bool, size_t>> storage;
    const size_t nv = order.size(), na = l.audioPerChunk.size();
    if (s.audio && s.audio->interleaved) {
        // Chunks alternate, video first, and the longer list goes on alone: two video and three
        // audio chunks are stored as V0 A0 V1 A1 A2.
        for (size_t i = 0; i < std::max(nv, na); ++i) {
            if (i < nv) storage.emplace_back(true, order[i]);
            if (i < na) storage.emplace_back(false, i);
        }
    } else {
        for (size_t i : order) storage.emplace_back(true, i);
        for (size_t i = 0; i < na; ++i) storage.emplace_back(false, i);
    }
    auto chunkBytes = [&](bool video, size_t c) {
        if (!video) return uint64_t(l.audioPerChunk[c]) * l.audioFrameBytes;
        uint64_t n = 0;
        for (size_t k = 0; k < l.videoPerChunk[c]; ++k) n += s.samples[l.videoFirst[c] + k].size();
        return n;
    };
    uint64_t mediaBytes = 0;
    for (auto [video, c] : storage) mediaBytes += chunkBytes(video, c);

    Bytes ftyp = box("ftyp", [] {
        Bytes p;
        appendText(p, "qt  ");
        appendBE32(p, 0x20050300);
        appendText(p, "qt  ");
        return p;
    }());
    std::vector<uint64_t> videoOffsets(nv), audioOffsets(na);
    // A first pass with zero offsets, just for the size. The media position depends on it when
    // moov comes first, so the second pass must give the same length; it does, as table entries
    // have fixed widths and their numbers do not change.
    const uint64_t moovSize = buildMoov(s, l, videoOffsets, audioOffsets).size();
    // A 64-bit size adds 8 bytes after the type.
    const uint64_t mdatHeader = s.mdatSize == MdatSize::large64 ? 16 : 8;
    if (s.gapBeforeMdat && s.gapBeforeMdat < 8) throw std::logic_error("a gap holds at least a free box header");

    BuiltClip out;
    out.path = path;
    // The ftyp box has 20 bytes, so with moov at the end, no gap and the short mdat header, mdat
    // starts at 20 and the first chunk at 28.
    uint64_t pos = ftyp.size() + (s.moovAfterMdat ? 0 : moovSize);
    const uint64_t gapStart = pos;
    out.mdatStart = pos + s.gapBeforeMdat;
    out.moovStart = s.moovAfterMdat ? out.mdatStart + mdatHeader + mediaBytes : ftyp.size();
    pos = out.mdatStart + mdatHeader;
    // Positions are handed out in storage order but kept by chunk number, so a video order of 1, 0
    // gives descending offsets in the table.
    for (auto [video, c] : storage) {
        (video ? videoOffsets[c] : audioOffsets[c]) = pos;
        pos += chunkBytes(video, c);
    }
    // An offset too large for stco throws here, before the output file is opened.
    const Bytes moov = buildMoov(s, l, videoOffsets, audioOffsets);

    OutFile f(path);
    f.write(0, ftyp);
    f.write(out.moovStart, moov);
    if (s.gapBeforeMdat) {
        // Only the header of the free box is written; the rest of the gap is skipped and reads as
        // zeros, so even a gap of several gigabytes needs little writing. Above 32 bits the size
        // field is 1 and the real size follows the type.
        Bytes free;
        if (s.gapBeforeMdat > UINT32_MAX) {
            appendBE32(free, 1), appendText(free, "free"), appendBE64(free, s.gapBeforeMdat);
        } else {
            appendBE32(free, uint32_t(s.gapBeforeMdat)), appendText(free, "free");
        }
        f.write(gapStart, free);
    }
    Bytes mdat;
    const uint64_t mdatSize = mdatHeader + mediaBytes;
    if (s.mdatSize == MdatSize::large64) {
        appendBE32(mdat, 1), appendText(mdat, "mdat"), appendBE64(mdat, mdatSize);
    } else {
        if (s.mdatSize == MdatSize::normal && mdatSize > UINT32_MAX) throw std::logic_error("mdat needs large64");
        // A size of 0 means that the box runs to the end of the file.
        appendBE32(mdat, s.mdatSize == MdatSize::toEnd ? 0 : uint32_t(mdatSize)), appendText(mdat, "mdat");
    }
    f.write(out.mdatStart, mdat);

    out.sampleOffsets.resize(s.samples.size());
    // Counts audio bytes over all chunks. Audio chunks are always stored in ascending order, so
    // the given pcm is used up from front to back.
    uint64_t audioByte = 0;
    for (auto [video, c] : storage) {
        uint64_t at = video ? videoOffsets[c] : audioOffsets[c];
        if (video) {
            for (size_t k = 0; k < l.videoPerChunk[c]; ++k) {
                const Bytes& sample = s.samples[l.videoFirst[c] + k];
                // Indexed by sample in playing order, even if the chunks are stored in another.
                out.sampleOffsets[l.videoFirst[c] + k] = at;
                f.write(at, sample);
                at += sample.size();
            }
        } else {
            Bytes pcm(chunkBytes(false, c));
            if (s.audio->pcm.empty()) {
                // Each generated byte depends only on its position in the whole audio stream, so
                // other chunk sizes give the same sound data. Byte 0 is 0x00 and byte 1 is 0x9e.
                for (uint8_t& b : pcm) b = uint8_t(uint32_t(audioByte++) * 2654435761u >> 24);
            } else {
                std::copy_n(s.audio->pcm.begin() + ptrdiff_t(audioByte), pcm.size(), pcm.begin());
                audioByte += pcm.size();
            }
            f.write(at, pcm);
            out.audioChunkOffsets.push_back(at);
            out.audioChunkSizes.push_back(uint32_t(pcm.size()));
        }
    }
    for (const Bytes& sample : s.samples) out.sampleSizes.push_back(uint32_t(sample.size()));
    // Either moov or mdat comes last, so the larger end is the end of the file.
    out.fileSize = std::max(out.moovStart + moov.size(), out.mdatStart + mdatSize);
    f.truncate(out.fileSize);
    return out;
}

} // namespace kq::test
