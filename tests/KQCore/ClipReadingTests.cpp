/*
 * Tests reading Nikon raw clips from the bottom up: the box walk, the chunk and sample tables, the
 * frame header, the clip tags and finally the probe that combines them into a ClipInfo. Small
 * inputs are put together byte by byte, while whole clips come from a builder that also reports
 * the offsets and sizes it wrote, so the reader is compared with known positions and, where
 * installed, with ffprobe. Damaged clips start as good ones and are patched in place: locate finds
 * a box through the reader itself and patch overwrites a few bytes. Damage to the video track must
 * give a named error, while damage to tags or audio only leaves fields empty.
 */
#include "ClipBuilder.hpp"
#include "CoreHelpers.hpp"
#include "FFprobe.hpp"
#include "TestSupport.hpp"
#include "container/Boxes.hpp"
#include "container/KQError.hpp"
#include "container/MP4.hpp"
#include "container/NikonRaw.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <numeric>
#include <sys/stat.h>
#include <unistd.h>

using namespace kq;
using test::errorOf;
namespace fs = std::filesystem;

namespace {

using test::box;

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

void writeBytes(const fs::path& path, const Bytes& b) { test::writeFile(path, std::string(b.begin(), b.end())); }

// Overwrites bytes in an existing file. Opening for both reading and writing keeps the rest of the
// content; opening for writing alone would truncate the file. No box moves as long as the patch
// ends inside the file, so offsets found earlier stay valid.
void patch(const fs::path& path, uint64_t offset, const Bytes& b) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(std::streamoff(offset));
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Throws a plain logic_error when the box is absent, so a mistake in the test's own path is not
// mistaken for the KQError that the reader is expected to give.
Atom locate(const fs::path& path, const std::vector<std::string>& boxPath) {
    MP4Reader r(path);
    auto a = r.find(boxPath);
    if (!a) throw std::logic_error("box not in clip");
    return *a;
}

// The path does not say which trak is meant: the search takes the first one that holds the whole
// path. This is the video track unless the clip was built with its audio track first.
const std::vector<std::string> videoStbl{"moov", "trak", "mdia", "minf", "stbl"};
std::vector<std::string> inStbl(const std::string& type) {
    auto p = videoStbl;
    p.push_back(type);
    return p;
}

} // namespace

// MARK: box reader

TEST(MP4Reader, WalksEverySizeFormAndStopsAtBadSizes) {
    test::TempDir dir;
    const fs::path file = dir / "boxes.bin";
    // A size field of 1 means that the real size follows the type as 64 bits: here 24, made of a
    // 16-byte header and 8 bytes of payload.
    Bytes mdat64{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 24, 1, 2, 3, 4, 5, 6, 7, 8};
    // moov has size 0 (runs to the end of the file); its udta claims more than moov holds.
    Bytes udta = box("udta", Bytes(8));
    putBE32(udta, 0, 400);
    Bytes moov = join({Bytes{0, 0, 0, 0, 'm', 'o', 'o', 'v'}, box("trak", box("tkhd", Bytes(4))), udta});
    writeBytes(file, join({box("ftyp", Bytes(8)), mdat64, moov}));

    MP4Reader r(file);
    ASSERT_EQ(r.fileSize(), 16u + 24 + moov.size());
    const auto top = r.atoms(0, r.fileSize());
    ASSERT_EQ(top.size(), 3u);
    // An Atom lists type, start, header length and end, all as file positions. ftyp takes bytes 0
    // to 15, mdat 16 to 39, and moov begins at 40 and runs to the end because its size is 0.
    EXPECT_EQ(top[0], (Atom{"ftyp", 0, 8, 16}));
    EXPECT_EQ(top[1], (Atom{"mdat", 16, 16, 40}));
    EXPECT_EQ(top[2], (Atom{"moov", 40, 8, r.fileSize()}));
    EXPECT_EQ(top[1].payloadStart(), 32u);
    EXPECT_EQ(top[1].payloadLength(), 8u);
    const auto children = r.atoms(top[2].payloadStart(), top[2].end);
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[1].type, "udta");
    EXPECT_EQ(children[1].end, r.fileSize()) << "cut at its parent's end";
    // tkhd lies one trak header, 8 bytes, past the start of moov's payload. An empty path, on the
    // next line, names no box and finds nothing.
    EXPECT_EQ(r.find({"moov", "trak", "tkhd"})->start, top[2].payloadStart() + 8);
    EXPECT_FALSE(r.find({}));
    EXPECT_EQ(r.findAll("trak", top[2]).size(), 1u);
    // A range shorter than a box header is empty without reading (past the end would throw).
    EXPECT_TRUE(r.atoms(r.fileSize(), r.fileSize() + 7).empty());

    struct Case {
        const char* name;
        Bytes bad;
    };
    const Case cases[] = {
        {"size 5", {0, 0, 0, 5, 'b', 'a', 'd', ' '}},
        {"64-bit size 15", {0, 0, 0, 1, 'b', 'a', 'd', ' ', 0, 0, 0, 0, 0, 0, 0, 15}},
        {"64-bit size past every offset", {0, 0, 0, 1, 'b', 'a', 'd', ' ', 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    };
    // Each bad box stands between a good one and moov. With its size unusable there is no way to
    // tell where the next box starts, so the walk must end there and moov stays unfound. In the
    // last case adding the size to the offset 8 in 64 bits would wrap round to 7, so a plain
    // comparison of the sum with the file size would accept it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(file, join({box("free", {}), c.bad, box("moov", {})}));
        MP4Reader bad(file);
        const auto list = bad.atoms(0, bad.fileSize());
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].type, "free");
        EXPECT_FALSE(bad.find({"moov"}));
    }
}

// Runs one list through different rules. The leading head box is 10 bytes long, so the second box
// starts at 10 and its expected end is 10 plus its length: 20 for toEnd, 28 for large and 22 for
// the cut overrun.
TEST(BoxWalk, RulesDecideSizeFormsAndOverruns) {
    const Bytes toEnd{0, 0, 0, 0, 'e', 'n', 'd', ' ', 1, 2};
    const Bytes large{0, 0, 0, 1, 'b', 'i', 'g', ' ', 0, 0, 0, 0, 0, 0, 0, 18, 1, 2};
    const Bytes largeCut{0, 0, 0, 1, 'b', 'i', 'g', ' ', 0, 0, 0, 0};
    Bytes overrun = box("long", Bytes(4));
    putBE32(overrun, 0, 40);
    const Bytes tiny{0, 0, 0, 5, 'b', 'a', 'd', ' '};
    // The default rules accept size 0 and 64-bit sizes but reject a box that runs past its list;
    // clipFile also shortens such a box to the list's end, and plain accepts neither special size
    // form.
    const BoxRules iso{}, clipFile{.isoSizes = true, .cutOverrun = true}, plain{.isoSizes = false};

    struct Case {
        const char* name;
        Bytes last;  // after a "head" box
        BoxRules rules;
        std::vector<Atom> after;  // the boxes visited after head
        BoxWalk result;
    };
    const Case cases[] = {
        {"size 0 runs to the end", toEnd, iso, {{"end ", 10, 8, 20}}, BoxWalk::whole},
        {"size 0 without the ISO forms", toEnd, plain, {}, BoxWalk::malformed},
        {"64-bit size", large, iso, {{"big ", 10, 16, 28}}, BoxWalk::whole},
        {"64-bit size without the ISO forms", large, plain, {}, BoxWalk::malformed},
        {"64-bit size cut inside its header", largeCut, clipFile, {}, BoxWalk::malformed},
        {"overrun cut to the list", overrun, clipFile, {{"long", 10, 8, 22}}, BoxWalk::whole},
        {"overrun without cutting", overrun, iso, {}, BoxWalk::malformed},
        {"size below a header", tiny, clipFile, {}, BoxWalk::malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes list = join({box("head", {7, 7}), c.last});
        std::vector<Atom> seen;
        // A visitor that returns false lets the walk go on. Boxes before the damage are still
        // visited, so a caller may already have acted on them by the time malformed comes back.
        const BoxWalk result = walkBoxes(list, 0, list.size(), c.rules, 0, [&](const Atom& a) {
            seen.push_back(a);
            return false;
        });
        EXPECT_EQ(result, c.result);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front(), (Atom{"head", 0, 8, 10}));
        EXPECT_EQ(std::vector<Atom>(seen.begin() + 1, seen.end()), c.after);
        // Returning true on head ends the walk at once with stopped, even where the next box is
        // malformed, because that box is not reached.
        EXPECT_EQ(walkBoxes(list, 0, list.size(), c.rules, 0, [](const Atom&) { return true; }), BoxWalk::stopped);
    }
}

TEST(BoxWalk, NestingAndListLengthAreBounded) {
    const Bytes leaf = box("free", {});
    // The fifth argument is the nesting depth. One level past the bound is refused although the
    // list itself is valid, which keeps nested boxes from driving the recursion without end.
    EXPECT_EQ(walkBoxes(leaf, 0, leaf.size(), {}, maxBoxDepth + 1, [](const Atom&) { return false; }),
              BoxWalk::malformed);

    // More boxes than a list may hold: the clip reader lists the bound's worth and stops.
    test::TempDir dir;
    const fs::path file = dir / "many.bin";
    Bytes many;
    // Ten boxes beyond the bound, with moov after them: the list comes back full, not as an error,
    // and moov is lost because the walk ended before it.
    for (size_t i = 0; i < maxBoxesPerList + 10; ++i) many.insert(many.end(), leaf.begin(), leaf.end());
    writeBytes(file, join({many, box("moov", {})}));
    MP4Reader r(file);
    EXPECT_EQ(r.atoms(0, r.fileSize()).size(), maxBoxesPerList);
    EXPECT_FALSE(r.find({"moov"}));
}

// The first trak matches as far as mdia and then has no minf, so a search that settled on the
// first match at each level would fail. It has to return to moov and try the second trak.
TEST(MP4Reader, FindBacktracksOverSiblingsOfTheSameType) {
    test::TempDir dir;
    const fs::path file = dir / "tracks.bin";
    Bytes trakWithout = box("trak", box("mdia", box("mdhd", Bytes(24))));
    Bytes trakWith = box("trak", box("mdia", box("minf", box("stbl", box("stsd", Bytes(8))))));
    writeBytes(file, box("moov", join({trakWithout, trakWith})));
    MP4Reader r(file);
    auto stsd = r.find({"moov", "trak", "mdia", "minf", "stbl", "stsd"});
    ASSERT_TRUE(stsd);
    // The terms are the moov header, the whole first trak (48 bytes), then the headers of trak,
    // mdia, minf and stbl: 8 + 48 + 32 = 88.
    EXPECT_EQ(stsd->start, 8 + trakWithout.size() + 8 + 8 + 8 + 8);
    EXPECT_EQ(r.find({"moov", "trak", "mdia", "mdhd"})->start, 8u + 8 + 8);
}

TEST(MP4Reader, ShortReadsAndOpeningFailuresNameTheFile) {
    test::TempDir dir;
    const fs::path file = dir / "A001.NEV";
    writeBytes(file, Bytes(100, 7));
    MP4Reader r(file);
    // A read that ends exactly at the file's end, 96 + 4 = 100, is complete; the next one starts
    // at 100 and has nothing to read.
    EXPECT_EQ(r.read(96, 4), Bytes(4, 7));
    KQError e = errorOf([&] { r.read(100, 2); });
    EXPECT_EQ(e.kind(), KQError::Kind::io);
    EXPECT_EQ(e.detail(), "leitura curta em 100 (2 bytes) em A001.NEV");
    // Counts taken from a damaged file are refused before anything is allocated.
    EXPECT_EQ(errorOf([&] { r.read(8, uint64_t(1) << 60); }).detail(),
              "leitura curta em 8 (1152921504606846976 bytes) em A001.NEV");

    // A blocking open of a FIFO for reading waits until some process opens it for writing. If the
    // reader opened its path in that way, this case would hang instead of reporting an error.
    ASSERT_EQ(mkfifo((dir / "pipe.NEV").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.NEV");
    for (const char* name : {"missing.NEV", "folder.NEV", "pipe.NEV"}) {
        SCOPED_TRACE(name);
        KQError open = errorOf([&] { MP4Reader(dir / name); });
        EXPECT_EQ(open.kind(), KQError::Kind::io);
        EXPECT_TRUE(open.detail().starts_with(std::string("não foi possível abrir ") + name + ": ")) << open.detail();
    }
}

// Each entry is a first chunk, counted from 1, and the samples per chunk from there on. Chunks
// before the first entry get one sample. In the unsorted table, chunk 4 has been reached by {1,
// 2}, {4, 5} and {2, 7}; the last of these in table order decides, so it gets 7 and not 5.
TEST(MP4Reader, StscRunsTakeTheLatestStartedEntryInTableOrder) {
    EXPECT_EQ(samplesPerChunk({}, 3), (std::vector<uint32_t>{1, 1, 1}));
    EXPECT_EQ(samplesPerChunk({{3, 4}}, 4), (std::vector<uint32_t>{1, 1, 4, 4}));
    EXPECT_EQ(samplesPerChunk({{1, 2}, {4, 5}, {2, 7}}, 5), (std::vector<uint32_t>{2, 7, 7, 7, 7}));
    EXPECT_EQ(samplesPerChunk({{1, 2}, {3, 9}}, 4), (std::vector<uint32_t>{2, 2, 9, 9}));
}

// MARK: frame headers

namespace {

// An entry is an 8-byte box header, a 4-byte id and the value, so the value begins at byte 12 of
// the box. The id must be valid hex, since the conversion is dereferenced without a check.
Bytes nrmt(const std::string& id, const Bytes& value) { return box("NRMT", join({*bytesFromHex(id), value})); }

// A header holding the given boxes from byte 8, zero-filled to 1024 bytes.
FrameHeader header(std::initializer_list<Bytes> boxes) {
    Bytes raw(8);
    for (const Bytes& b : boxes) raw.insert(raw.end(), b.begin(), b.end());
    raw.resize(1024);
    return FrameHeader(raw);
}

// The natural box has 24 bytes: 8 for its header, 8 for the child's header, 4 zero bytes and the
// length at offset 20. Resizing and rewriting the size field lets a test ask for 23 bytes, which
// cuts off the last byte of the length while the box still agrees with its own size.
Bytes nrth(const std::string& childType, size_t size, uint32_t length) {
    Bytes b = box("NRTH", join({box(childType, join({Bytes(4), beBytes32(length)}))}));
    b.resize(size);
    putBE32(b, 0, uint32_t(size));
    return b;
}

} // namespace

TEST(FrameHeaderParse, ReadsEntriesAndTypedValues) {
    const std::string iso = FrameHeader::idISO;
    FrameHeader h = header({box("NRFH", join({nrmt(iso, {0, 0, 0, 0x0c, 0x80}), nrmt("01100101", {9, 0, 0x10, 0}),
                                              nrmt("01900010", {1}), nrmt("01900012", Bytes(37)),
                                              nrmt("01900009", Bytes(36))}))});
    EXPECT_EQ(h.raw.size(), 1024u);
    // The first value byte is not part of the number. From 00 00 00 0c 80 the 32-bit read takes
    // the last four bytes, 0x0c80 = 3200, and the 16-bit read takes the two after the first byte,
    // which are 0.
    EXPECT_EQ(h.u32(iso), 3200u);
    EXPECT_EQ(h.u16(iso), 0u);
    EXPECT_EQ(h.entries.at(iso).valueOffset, 8u + 8 + 12);
    // With the leading byte, a 32-bit number needs 5 value bytes and a 16-bit one needs 3. Float
    // lists follow the same layout: 37 bytes are 1 + 9 × 4 and give nine floats, while 36 leave
    // 35, which is no whole number of floats.
    EXPECT_FALSE(h.u32("01100101"));  // 4 value bytes
    EXPECT_EQ(h.u16("01100101"), 0x10u);
    EXPECT_FALSE(h.u32("01900010"));
    EXPECT_FALSE(h.u16("01900010"));
    EXPECT_FALSE(h.floats("01900010"));
    EXPECT_EQ(h.floats("01900012")->size(), 9u);
    EXPECT_FALSE(h.floats("01900009"));
    EXPECT_FALSE(h.u32("0110829a"));
    EXPECT_FALSE(h.codestreamLength);

    Bytes f{0, 0x3c, 0xa3, 0xd7, 0x0a};  // 0.02
    EXPECT_FLOAT_EQ(*header({box("NRFH", nrmt("0110829a", f))}).float32("0110829a"), 0.02f);
}

TEST(FrameHeaderParse, DamagedBoxesEndOrSkipAsTheirRuleSays) {
    const std::string iso = FrameHeader::idISO;
    {
        SCOPED_TRACE("the later of two entries counts");
        FrameHeader h = header({box("NRFH", join({nrmt(iso, {0, 0, 0, 0, 1}), nrmt(iso, {0, 0, 0, 0, 2})}))});
        EXPECT_EQ(h.u32(iso), 2u);
        // Each entry takes 12 + 5 = 17 bytes, so the second value lies at 8 + 8 + 17 + 12 = 45.
        // The offset must belong to the same entry as the value, or a change written through it
        // would land in the entry that does not count.
        EXPECT_EQ(h.entries.at(iso).valueOffset, 8u + 8 + 17 + 12);
    }
    {
        SCOPED_TRACE("an 11-byte NRMT is skipped");
        // Eight header bytes and three more cannot hold the 4-byte id. The box's size is still
        // usable, so the walk steps over it and reads the entry behind it.
        Bytes shortEntry = box("NRMT", {1, 2, 3});
        FrameHeader h = header({box("NRFH", join({shortEntry, nrmt(iso, {0, 0, 0, 0, 5})}))});
        EXPECT_EQ(h.entries.size(), 1u);
        EXPECT_EQ(h.u32(iso), 5u);
    }
    {
        SCOPED_TRACE("a child running past NRFH ends the children");
        Bytes nrfh = box("NRFH", join({nrmt(iso, {0, 0, 0, 0, 5}), nrmt("01100100", {0, 0, 0, 0, 6})}));
        // The second entry starts at 25 in a 42-byte NRFH, and a size of 40 would carry it to 65.
        // It is dropped and not shortened, unlike an overrunning box in a clip file; the first
        // entry stays.
        putBE32(nrfh, 8 + 17, 40);
        FrameHeader h = header({nrfh});
        EXPECT_EQ(h.entries.size(), 1u);
    }
    {
        SCOPED_TRACE("NRTH");
        FrameHeader h = header({box("free", Bytes(4)), nrth("NRTI", 24, 5000)});
        EXPECT_EQ(h.codestreamLength, 5000u);
        // Eight leading bytes, the 12-byte free box and the length's place at 20 inside NRTH give
        // 40. The cases below show that another child type or a box one byte short gives no
        // length, and that the later of two NRTH boxes counts.
        EXPECT_EQ(h.codestreamLengthOffset, 8u + 12 + 20);
        EXPECT_FALSE(header({nrth("NRTX", 24, 5000)}).codestreamLength);
        EXPECT_FALSE(header({nrth("NRTI", 23, 5000)}).codestreamLength);
        EXPECT_EQ(header({nrth("NRTI", 24, 1), nrth("NRTI", 24, 2)}).codestreamLength, 2u);
    }
    {
        SCOPED_TRACE("a first box of size 0 ends the header");
        Bytes zero = box("NRFH", nrmt(iso, {0, 0, 0, 0, 5}));
        putBE32(zero, 0, 0);
        FrameHeader h = header({zero});
        EXPECT_TRUE(h.entries.empty());
        EXPECT_FALSE(h.codestreamLength);
    }
    {
        SCOPED_TRACE("a header shorter than its boxes");
        EXPECT_TRUE(FrameHeader(Bytes(5)).entries.empty());
        Bytes raw = test::frameHeaderBytes(test::cameraEntries(RawFlavor::nraw, 64, 32), 77);
        raw.resize(300);
        EXPECT_FALSE(FrameHeader(raw).codestreamLength);
    }
}

TEST(FrameHeaderParse, BuilderHeadersReadBack) {
    for (RawFlavor flavor : RawFlavor::allCases) {
        Bytes raw = test::frameHeaderBytes(test::cameraEntries(flavor, 6060, 3410), 123456);
        ASSERT_EQ(raw.size(), FrameHeader::size);
        FrameHeader h(raw);
        // The first four bytes of a frame hold the size of the whole sample, the 1024-byte header
        // plus the codestream, whereas codestreamLength covers the codestream alone.
        EXPECT_EQ(be32(raw, 0), 1024u + 123456);
        EXPECT_EQ(h.codestreamLength, 123456u);
        EXPECT_EQ(be32(raw, *h.codestreamLengthOffset), 123456u);
        EXPECT_EQ(h.u32(FrameHeader::idWidth), 6060u);
        EXPECT_EQ(h.u32(FrameHeader::idHeight), 3410u);
        EXPECT_EQ(h.floats(FrameHeader::idColorMatrix)->size(), 9u);
        EXPECT_EQ(h.entries.count(FrameHeader::idREDBlock), flavor == RawFlavor::r3dne ? 1u : 0u);
        const FrameEntry& iso = h.entries.at(FrameHeader::idISO);
        // The number starts one byte after valueOffset, past the leading byte of the value; code
        // that patches a header in place has to add the same 1.
        EXPECT_EQ(be32(raw, iso.valueOffset + 1), 800u);
    }
}

// MARK: clip tags

TEST(ClipTags, TableEntriesWithTheirFileOffsets) {
    test::TempDir dir;
    // Entries are packed one after another: 4 bytes of tag, 2 of type, 2 of count, then the data,
    // whose length is the count times the type's size. A wrong length for one entry would
    // therefore shift all that follow it. Six entries leave four tags: 0x22 is counted once and
    // the last entry does not fit.
    auto spec = test::ClipSpec::camera(RawFlavor::nraw, 1);
    spec.tags = std::vector<test::ClipTag>{
        {0x22, 3, 1, {0x07, 0x80}},
        {0x40, 6, 3, {1, 2, 3}},        // SBYTE: one byte each
        {0x41, 200, 2, {4, 5}},         // unknown type: one byte each
        {0x27, 3, 0, {}},               // count 0: no data, the next entry follows
        {0x22, 3, 1, {0x07, 0x81}},     // a later entry replaces an earlier one
        {0x2000023, 7, 100, Bytes(10)}, // runs past the table: ends it
    };
    auto clip = test::writeClip(dir / "t.NEV", spec);
    MP4Reader r(clip.path);
    auto tags = NCTG::parse(r);
    ASSERT_EQ(tags.size(), 4u);
    EXPECT_EQ(tags.at(0x22).data, (Bytes{0x07, 0x81}));
    EXPECT_EQ(tags.at(0x40).data, (Bytes{1, 2, 3}));
    EXPECT_EQ(tags.at(0x41).data, (Bytes{4, 5}));
    EXPECT_TRUE(tags.at(0x27).data.empty());
    EXPECT_EQ(tags.at(0x27).type, 3u);
    // Reading the same bytes back from the file shows that the offsets are absolute and not
    // relative to the table.
    for (auto& [tag, t] : tags) EXPECT_EQ(r.read(t.dataOffset, t.data.size()), t.data) << tag;
    const Atom nctg = *r.find({"moov", "udta", "NCDT", "NCTG"});
    // The first entry takes 8 + 2 = 10 bytes, and the data of the second follows its own 8-byte
    // head.
    EXPECT_EQ(tags.at(0x40).dataOffset, nctg.payloadStart() + 10 + 8);

    // An incomplete table and a missing one differ: the first parses to an empty map, the second
    // throws notFound.
    spec.tags = std::vector<test::ClipTag>{{0x27, 3, 1, {}}};  // 8 bytes that need 2 more
    auto clipped = test::writeClip(dir / "u.NEV", spec);
    EXPECT_TRUE(NCTG::parse(MP4Reader(clipped.path)).empty());

    spec.clipTags = false;
    auto bare = test::writeClip(dir / "v.NEV", spec);
    KQError e = errorOf([&] { NCTG::parse(MP4Reader(bare.path)); });
    EXPECT_EQ(e.kind(), KQError::Kind::notFound);
    EXPECT_EQ(e.detail(), "NCTG");
}

// MARK: probe

namespace {

struct ProbeCase {
    const char* name;
    std::function<void(test::ClipSpec&)> change;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ProbeCase. It prints the case's name where the default printer would dump the bytes of the
// object.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeOfBuilderClips : public testing::TestWithParam<ProbeCase> {};

// Reduces the rate to lowest terms to match the form in ffprobe's report: 50 and 1 give "50/1",
// while 30000 and 1001 have no common factor and stay as they are.
std::string frameRate(const test::ClipSpec& s) {
    const uint32_t g = std::gcd(s.timescale, s.frameDuration);
    return std::to_string(s.timescale / g) + "/" + std::to_string(s.frameDuration / g);
}

} // namespace

// Builds one clip per case, compares the summary and then the tracks with what the builder wrote,
// and asks ffprobe last. That order matters because the skip for a missing ffprobe leaves the
// test, and the checks before it have to run on every machine.
TEST_P(ProbeOfBuilderClips, MatchesTheClipAndFFprobe) {
    test::TempDir dir;
    auto spec = test::ClipSpec::camera(RawFlavor::nraw, 7, 300);
    GetParam().change(spec);
    const auto clip = test::writeClip(dir / (std::string("A001.") + std::string(spec.flavor.fileExtension())), spec);

    const ClipInfo info = NikonRaw::info(clip.path);
    EXPECT_EQ(info.url, clip.path);
    EXPECT_EQ(info.fileSize, clip.fileSize);
    EXPECT_EQ(info.flavor, spec.flavor);
    EXPECT_EQ(info.width, spec.width);
    EXPECT_EQ(info.height, spec.height);
    EXPECT_EQ(info.frameCount, int(spec.samples.size()));
    EXPECT_DOUBLE_EQ(info.fps, double(spec.timescale) / spec.frameDuration);
    EXPECT_DOUBLE_EQ(info.seconds, double(spec.samples.size()) * spec.frameDuration / spec.timescale);
    EXPECT_EQ(info.iso, 800);
    // The header stores a 32-bit float, and the probe widens it to double. The expected value must
    // take the same route, since double(0.02f) is not equal to 0.02.
    EXPECT_EQ(info.exposureTime, double(0.02f));
    EXPECT_EQ(info.fNumber, double(2.8f));
    EXPECT_EQ(info.focalLength, 50.0);
    EXPECT_EQ(info.whiteBalanceK, 5600);
    EXPECT_EQ(info.colorSpace, std::string(spec.flavor.colorSpaceTag()));
    if (spec.audio) {
        EXPECT_EQ(info.audioChannels, spec.audio->channels);
        EXPECT_EQ(info.audioSampleRate, spec.audio->sampleRate);
    } else {
        EXPECT_FALSE(info.audioChannels);
        EXPECT_FALSE(info.audioSampleRate);
    }

    MP4Reader reader(clip.path);
    const VideoTrack video = NikonRaw::videoTrack(reader);
    EXPECT_EQ(video.sampleOffsets, clip.sampleOffsets);
    EXPECT_EQ(video.sampleSizes, clip.sampleSizes);
    EXPECT_EQ(reader.read(video.fourccOffset, 4), Bytes(spec.flavor.rawValue().begin(), spec.flavor.rawValue().end()));
    const auto audio = NikonRaw::audioTrack(reader);
    ASSERT_EQ(audio.has_value(), spec.audio.has_value());
    if (audio) {
        // For PCM audio a sample of the track is a whole chunk, so the lists have one item per
        // chunk and not one per audio frame.
        EXPECT_EQ(audio->sampleOffsets, clip.audioChunkOffsets);
        EXPECT_EQ(audio->sampleSizes, clip.audioChunkSizes);
        EXPECT_EQ(audio->bitsPerChannel, spec.audio->bits);
        EXPECT_EQ(audio->bytesPerPacket, spec.audio->channels * spec.audio->bits / 8);
        EXPECT_EQ(audio->framesPerPacket, 1);
        EXPECT_FALSE(audio->isFloat);
        EXPECT_EQ(audio->timescale, uint32_t(spec.audio->sampleRate));
    }

    auto probed = test::ffprobe(clip.path);
    if (!probed) GTEST_SKIP() << "ffprobe not installed";
    const test::ProbedStream* v = probed->stream("video");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->tag, spec.flavor.rawValue());
    EXPECT_EQ(v->frameRate, frameRate(spec));
    EXPECT_EQ(v->width, spec.width);
    const auto packets = probed->packetsOf("video");
    ASSERT_EQ(packets.size(), video.sampleOffsets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].pos, video.sampleOffsets[i]) << i;
        EXPECT_EQ(packets[i].size, video.sampleSizes[i]) << i;
    }
    const test::ProbedStream* a = probed->stream("audio");
    // Comparing presence with an ASSERT first means that the pointer is not null whenever the
    // block below uses it.
    ASSERT_EQ(a != nullptr, audio.has_value());
    if (audio) {
        EXPECT_EQ(a->channels, audio->channels);
        EXPECT_EQ(a->sampleRate, int(audio->sampleRate));
        // ffprobe may split PCM into packets that do not match the chunks, so the lists cannot be
        // compared item by item. Both go through joinRanges first, and the byte ranges are
        // compared.
        test::ByteRanges ours;
        for (size_t i = 0; i < audio->sampleOffsets.size(); ++i)
            ours.emplace_back(audio->sampleOffsets[i], audio->sampleSizes[i]);
        EXPECT_EQ(test::joinRanges(probed->packetsOf("audio")), test::joinRanges(ours));
    }
}

// Each case starts from the same seven-frame NRAW clip and changes what its name says. The name
// becomes part of the test's name, so it must be unique and consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Clips, ProbeOfBuilderClips,
    testing::Values(
        ProbeCase{"NrawStco", [](test::ClipSpec&) {}},
        ProbeCase{"R3dCo64InterleavedPcm",
                  [](test::ClipSpec& s) {
                      s.flavor = RawFlavor::r3dne;
                      s.withPayloads({test::fakeCodestream(64, 32, 300, 1), test::fakeCodestream(64, 32, 500, 2),
                                      test::fakeCodestream(64, 32, 200, 3)});
                      s.offsets = test::ChunkOffsets::co64;
                      s.audio = test::AudioSpec{};
                  }},
        ProbeCase{"BothTablesVersion0PcmTrackFirst",
                  [](test::ClipSpec& s) {
                      s.offsets = test::ChunkOffsets::both;
                      s.audio = test::AudioSpec{.channels = 1, .bits = 16, .sampleRate = 44100, .version = 0};
                      s.audio->trackFirst = true;
                  }},
        ProbeCase{"MdhdVersion1Mdat64MoovLast",
                  [](test::ClipSpec& s) {
                      s.mdhdVersion = 1;
                      s.mdatSize = test::MdatSize::large64;
                      s.moovAfterMdat = true;
                      s.timescale = 30000;
                      s.frameDuration = 1001;
                      s.audio = test::AudioSpec{};
                  }},
        ProbeCase{"MdatToEndCommonSize",
                  [](test::ClipSpec& s) {
                      s.mdatSize = test::MdatSize::toEnd;
                      s.commonSampleSize = true;
                  }},
        ProbeCase{"PcmAfterVideoInSmallChunks",
                  [](test::ClipSpec& s) {
                      s.audio = test::AudioSpec{.framesPerChunk = 700, .interleaved = false};
                      s.timescale = 50;
                      s.frameDuration = 1;
                  }},
        ProbeCase{"GapBeforeMdatLargeFrames",
                  [](test::ClipSpec& s) {
                      // Replaces the whole spec, so it has to come before the other settings;
                      // anything set earlier would be lost.
                      s = test::ClipSpec::camera(RawFlavor::r3dne, 3, 40000, 4128, 2176);
                      s.gapBeforeMdat = 100000;
                      s.audio = test::AudioSpec{};
                  }},
        ProbeCase{"VideoChunksStoredBackwards",
                  [](test::ClipSpec& s) {
                      // One index for each of the seven frames. Stored backwards, the offsets fall
                      // from frame to frame, so a reader that sorted them or assumed rising
                      // positions would return the frames in the wrong order.
                      s.videoChunkOrder = {6, 5, 4, 3, 2, 1, 0};
                      s.audio = test::AudioSpec{};
                  }}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

TEST(Probe, QualityFollowsBitsPerPhotosite) {
    test::TempDir dir;
    const int w = 256, h = 128;  // 32768 photosites
    struct Case {
        std::vector<size_t> sampleSizes;
        RawQuality quality;
        std::optional<uint32_t> frameSize;
    };
    // The measure is sample size × 8 / 32768: 12288 bytes give 3 bits and 6144 give 1.5. At 12888
    // bytes the result is 3.146, just inside the tolerance. Samples of 6144 and 6145 bytes share
    // no size, so the quality carries no number and frameSize stays empty.
    const Case cases[] = {
        {{12288, 12288}, RawQuality::high, 12288},                  // 3 bits
        {{12288 + 600}, RawQuality::high, 12888},                   // within 0.15
        {{6144, 6144, 6144}, RawQuality::normal, 6144},             // 1.5 bits
        {{8192}, RawQuality(RawQuality::other, 8192), 8192},        // 2 bits
        {{6144, 6145}, RawQuality(RawQuality::other), std::nullopt} // no single size
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sampleSizes.front());
        test::ClipSpec spec;
        spec.width = w;
        spec.height = h;
        std::vector<Bytes> payloads;
        // A sample is the 1024-byte header plus the codestream, so the header is taken off to make
        // the stored sample exactly s bytes long.
        for (size_t s : c.sampleSizes) payloads.push_back(test::fakeCodestream(w, h, s - 1024, 0));
        spec.withPayloads(payloads);
        auto clip = test::writeClip(dir / "q.NEV", spec);
        ClipInfo info = NikonRaw::info(clip.path);
        EXPECT_EQ(info.quality, c.quality);
        EXPECT_EQ(info.frameSize, c.frameSize);
        // The rate comes from the common frame size at 25 frames a second: 12288 × 8 × 25 / 1e6 =
        // 2.4576. Without a common size it is 0.
        EXPECT_DOUBLE_EQ(info.videoMbps(), c.frameSize ? *c.frameSize * 8 * 25.0 / 1e6 : 0);
    }
    EXPECT_EQ(RawQuality(RawQuality::high).label(), "High");
    EXPECT_EQ(RawQuality(RawQuality::normal).label(), "Normal");
    EXPECT_EQ(RawQuality(RawQuality::other, 8192).label(), "8192 B/frame");
    EXPECT_NE(RawQuality(RawQuality::other, 1), RawQuality(RawQuality::other, 2));
}

TEST(Probe, OptionalPartsAndTheirEdges) {
    test::TempDir dir;
    {
        SCOPED_TRACE("a trak without stsd is passed over by both searches");
        auto spec = test::ClipSpec::camera(RawFlavor::nraw, 2);
        spec.audio = test::AudioSpec{};
        spec.audio->trackFirst = true;
        auto clip = test::writeClip(dir / "a.NEV", spec);
        // With the audio track first, this path leads to the audio stsd. Four bytes past a box's
        // start is its type, so the box keeps its size but is no longer recognised.
        patch(clip.path, locate(clip.path, inStbl("stsd")).start + 4, {'x', 's', 'd', 'x'});
        ClipInfo info = NikonRaw::info(clip.path);
        EXPECT_EQ(info.frameCount, 2);
        EXPECT_FALSE(info.audioChannels);
    }
    {
        SCOPED_TRACE("stsz with a common size");
        test::ClipSpec spec;
        spec.samples = {Bytes(1000, 1), Bytes(1000, 2), Bytes(1000, 3)};
        spec.commonSampleSize = true;
        auto clip = test::writeClip(dir / "b.NEV", spec);
        MP4Reader r(clip.path);
        EXPECT_EQ(NikonRaw::videoTrack(r).sampleSizes, (std::vector<uint32_t>{1000, 1000, 1000}));
        // Confirms that the builder really stored the common size: the field follows the 4 bytes
        // of version and flags. A table of three equal sizes would pass the check above as well.
        EXPECT_EQ(be32(r.read(locate(clip.path, inStbl("stsz")).payloadStart() + 4, 4), 0), 1000u);
    }
    {
        SCOPED_TRACE("colour space");
        auto spec = test::ClipSpec::camera(RawFlavor::nraw, 1);
        spec.clipTags = false;
        EXPECT_FALSE(NikonRaw::info(test::writeClip(dir / "c.NEV", spec).path).colorSpace);
        spec.clipTags = true;
        // The text occupies bytes 8 to 27 of the tag and ends at the first zero. A tag of 27 bytes
        // is too short and gives no value at all, while one of 28 bytes whose text starts with a
        // zero gives an empty string, so callers can tell the two apart.
        Bytes name(27);
        std::string_view text = "S-LOG3";
        std::copy(text.begin(), text.end(), name.begin() + 8);
        spec.tags = std::vector<test::ClipTag>{{NCTG::tagColorSpace, 7, 27, name}};
        EXPECT_FALSE(NikonRaw::info(test::writeClip(dir / "c.NEV", spec).path).colorSpace);
        name.resize(28);
        spec.tags = std::vector<test::ClipTag>{{NCTG::tagColorSpace, 7, 28, name}};
        EXPECT_EQ(NikonRaw::info(test::writeClip(dir / "c.NEV", spec).path).colorSpace, "S-LOG3");
        name[8] = 0;
        spec.tags = std::vector<test::ClipTag>{{NCTG::tagColorSpace, 7, 28, name}};
        EXPECT_EQ(NikonRaw::info(test::writeClip(dir / "c.NEV", spec).path).colorSpace, "");
        name = Bytes(30, 'A');
        name[9] = 0xff;  // invalid UTF-8 is replaced, the text is cut at byte 28
        spec.tags = std::vector<test::ClipTag>{{NCTG::tagColorSpace, 7, 30, name}};
        EXPECT_EQ(NikonRaw::info(test::writeClip(dir / "c.NEV", spec).path).colorSpace,
                  "A\uFFFD" + std::string(18, 'A'));
    }
    {
        SCOPED_TRACE("audio chunks from stsc runs; version-0 entry");
        auto spec = test::ClipSpec::camera(RawFlavor::nraw, 2);
        spec.audio = test::AudioSpec{.channels = 2, .bits = 24, .sampleRate = 48000, .version = 0,
                                     .frames = 5000, .framesPerChunk = 2000};
        auto clip = test::writeClip(dir / "d.NEV", spec);
        auto audio = NikonRaw::audioTrack(MP4Reader(clip.path));
        ASSERT_TRUE(audio);
        // A frame is 2 channels × 24 bits / 8 = 6 bytes. The 5000 frames fall into chunks of 2000,
        // 2000 and 1000, which makes 12000, 12000 and 6000 bytes.
        EXPECT_EQ(audio->sampleSizes, (std::vector<uint32_t>{12000, 12000, 6000}));
        EXPECT_EQ(audio->sampleRate, 48000.0);
        EXPECT_EQ(audio->bytesPerPacket, 6);
        EXPECT_EQ(audio->framesPerPacket, 1);
        EXPECT_EQ(audio->duration, 5000u);

        MP4Reader r(clip.path);
        const Atom stsd = *r.find({"mdia", "minf", "stbl", "stsd"}, r.findAll("trak", *r.find({"moov"}))[1]);
        // The first entry starts 8 bytes into stsd, after version, flags and count, and its
        // channel and bit counts lie at 24. Two values of 65535 multiply to 4294836225, which fits
        // in 32 unsigned bits but not in a signed int, so the product must be formed unsigned
        // before it is divided by 8.
        patch(clip.path, stsd.payloadStart() + 8 + 24, {0xff, 0xff, 0xff, 0xff});  // channels and bits
        EXPECT_EQ(NikonRaw::audioTrack(MP4Reader(clip.path))->bytesPerPacket, int(65535u * 65535u / 8));
    }
}

TEST(Probe, NamesLabelsAndIdentity) {
    for (auto [name, raw] : {std::pair{"clip.nev", true}, {"A001.R3D", true}, {"/x/y/B.NeV", true},
                             {"clip.mov", false}, {"clip", false}, {"nev", false}})
        EXPECT_EQ(NikonRaw::isRawClip(name), raw) << name;

    ClipInfo c;
    // The step from UHD to 4K lies between the widths 4096 and 4108, and a width below the named
    // sizes, such as 1932, is written out as plain dimensions.
    for (auto [w, h, label] : {std::tuple{1932, 1088, "1932\u00d71088"}, {3852, 2168, "UHD"}, {4096, 2160, "UHD"},
                               {4108, 2176, "4K"}, {6060, 3410, "6K"}, {8268, 4652, "8K"}, {2000, 1100, "2K"}}) {
        c.width = w, c.height = h;
        EXPECT_EQ(c.resolutionLabel(), label) << w;
    }
    c.width = 100, c.height = 100;
    EXPECT_EQ(c.activeWidth(), 100);
    c.width = 6060, c.height = 3410;
    // The active area is smaller than the recorded one, by 12 columns and 8 rows at this size; the
    // 100 × 100 clip above loses no columns.
    EXPECT_EQ(c.activeWidth(), 6048);
    EXPECT_EQ(c.activeHeight(), 3402);

    ClipInfo a, b;
    a.url = b.url = "/clips/A.NEV";
    a.fileSize = b.fileSize = 10;
    a.frameCount = 3;
    // Equal although the frame counts differ, so a changed frame count alone does not make two
    // infos unequal; a different file size does.
    EXPECT_EQ(a, b);
    b.fileSize = 11;
    EXPECT_NE(a, b);

    EXPECT_EQ(RawFlavor::fromRawValue("NR3D"), RawFlavor::r3dne);
    EXPECT_FALSE(RawFlavor::fromFourcc("nraw"));
    EXPECT_EQ(RawFlavor(RawFlavor::r3dne).label(), "R3D NE");
    EXPECT_EQ(RawFlavor(RawFlavor::nraw).fileExtension(), "NEV");
}

namespace {

// One damaged clip and the error it must give. For io errors the detail is only a prefix, since
// the full text goes on with an offset and a length.
struct Malformed {
    const char* name;
    // Builds a damaged clip at the path.
    std::function<void(const fs::path&)> make;
    KQError::Kind kind;
    std::string detail;
};

test::BuiltClip goodClip(const fs::path& path, int frames = 4) {
    return test::writeClip(path, test::ClipSpec::camera(RawFlavor::nraw, frames, 100));
}

// The type must have at least four characters, as exactly four are copied. The size field in front
// of it stays, so the boxes that follow are still found.
void renameBox(const fs::path& path, const std::vector<std::string>& boxPath, const char* type) {
    patch(path, locate(path, boxPath).start + 4, Bytes(type, type + 4));
}

// The offset counts from the payload, whose first 4 bytes are version and flags in these boxes. In
// stsz the common size is then at 4 and the sample count at 8; in stco the count is at 4.
void setU32(const fs::path& path, const std::vector<std::string>& boxPath, uint64_t payloadOffset, uint32_t v) {
    patch(path, locate(path, boxPath).payloadStart() + payloadOffset, beBytes32(v));
}

} // namespace

TEST(Probe, MalformedClipsGiveTheNamedError) {
    using K = KQError::Kind;
    const Malformed cases[] = {
        {"no moov", [](auto& p) { goodClip(p); renameBox(p, {"moov"}, "moof"); }, K::notFound, "moov em A001.NEV"},
        {"box of size 3 before moov",
         [](auto& p) { goodClip(p); patch(p, 0, {0, 0, 0, 3}); }, K::notFound, "moov em A001.NEV"},
        {"64-bit size below 16",
         [](auto& p) { goodClip(p); patch(p, 0, {0, 0, 0, 1}); patch(p, 8, {0, 0, 0, 0, 0, 0, 0, 9}); },
         K::notFound, "moov em A001.NEV"},
        {"no raw track",
         [](auto& p) {
             goodClip(p);
             // Skips version and flags, the entry count and the entry's size, 4 bytes each, and
             // replaces the four-character code of the first entry.
             patch(p, locate(p, inStbl("stsd")).payloadStart() + 12, {'a', 'v', 'c', '1'});
         },
         K::invalid, "A001.NEV não tem pista NRAW/NR3D"},
        {"no mdhd", [](auto& p) { goodClip(p); renameBox(p, {"moov", "trak", "mdia", "mdhd"}, "mdhX"); },
         K::notFound, "mdhd"},
        {"mdhd version 1 in a version-0 box",
         [](auto& p) { goodClip(p); patch(p, locate(p, {"moov", "trak", "mdia", "mdhd"}).payloadStart(), {1}); },
         K::invalid, "mdhd truncado"},
        {"no stsz", [](auto& p) { goodClip(p); renameBox(p, inStbl("stsz"), "stsX"); }, K::notFound, "stsz"},
        {"no chunk offsets", [](auto& p) { goodClip(p); renameBox(p, inStbl("stco"), "stcX"); }, K::notFound,
         "stco/co64"},
        {"multi-sample chunks",
         [](auto& p) {
             auto s = test::ClipSpec::camera(RawFlavor::nraw, 4, 100);
             // Two samples in each chunk give four sizes but two offsets. Each frame needs an
             // offset of its own, so the counts have to be equal.
             s.videoChunking = {2};
             test::writeClip(p, s);
         },
         K::invalid, "stco (2) e stsz (4) não têm a mesma contagem; chunks multi-sample não suportados"},
        {"no video sample", [](auto& p) { goodClip(p, 0); }, K::invalid, "frame 0 fora do clip"},
        {"stsz count beyond its box", [](auto& p) { goodClip(p); setU32(p, inStbl("stsz"), 8, 0x40000000); },
         K::invalid, "stsz truncado"},
        {"huge count with a common size",
         [](auto& p) {
             goodClip(p);
             setU32(p, inStbl("stsz"), 4, 1000);
             // With a common size no table follows, so the length of the box cannot expose a false
             // count. The comparison with the four chunks has to catch it, before a list of four
             // billion sizes is built.
             setU32(p, inStbl("stsz"), 8, 0xffffffff);
         },
         K::invalid, "stco (4) e stsz (4294967295) não têm a mesma contagem; chunks multi-sample não suportados"},
        {"stco count beyond its box", [](auto& p) { goodClip(p); setU32(p, inStbl("stco"), 4, 5); }, K::invalid,
         "stco truncado"},
        {"truncated before frame 0 ends",
         [](auto& p) {
             auto clip = goodClip(p, 1);
             // Leaves 1000 bytes of the first sample, 24 fewer than a frame header, while the
             // tables in front of it stay whole.
             fs::resize_file(p, clip.sampleOffsets[0] + 1000);
         },
         K::io, "leitura curta em "},
    };
    test::TempDir dir;
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / "A001.NEV";
        // The cases damage the file in place, so each one starts without the file of the case
        // before.
        fs::remove(p);
        c.make(p);
        KQError e = errorOf([&] { NikonRaw::info(p); });
        EXPECT_EQ(e.kind(), c.kind);
        if (c.kind == K::io) EXPECT_TRUE(e.detail().starts_with(c.detail)) << e.detail();
        else EXPECT_EQ(e.detail(), c.detail);
    }

    auto clip = goodClip(dir / "B.NEV", 3);
    MP4Reader r(clip.path);
    VideoTrack t = NikonRaw::videoTrack(r);
    // Valid indices for three frames are 0 to 2. Both the count itself and a negative index must
    // be refused before they are used to look up an offset.
    EXPECT_EQ(errorOf([&] { NikonRaw::frameHeader(r, t, 3); }).detail(), "frame 3 fora do clip");
    EXPECT_EQ(errorOf([&] { NikonRaw::frameHeader(r, t, -1); }).detail(), "frame -1 fora do clip");
    EXPECT_EQ(NikonRaw::frameHeader(r, t, 2).raw, r.read(clip.sampleOffsets[2], 1024));
}

// Counterpart of the malformed clips above: tags and audio are extras, so an error in them must
// not reach the caller. The frame count is checked each time, and only the fields fed by the
// damaged part may be empty.
TEST(Probe, DamagedTagsOrAudioOnlyLeaveTheirFieldsEmpty) {
    test::TempDir dir;
    auto spec = test::ClipSpec::camera(RawFlavor::r3dne, 2);
    spec.audio = test::AudioSpec{};
    const fs::path p = dir / "A.R3D";
    const auto rebuild = [&] { test::writeClip(p, spec); };
    std::vector<std::string> audioStbl{"moov", "trak", "mdia", "minf", "stbl"};
    struct Case {
        const char* name;
        std::function<void()> damage;
        bool audio;
    };
    // The builder puts the video track first here, so index 1 is the audio track. Both helpers
    // open the file again on each call and therefore see the freshly rebuilt clip.
    auto secondTrak = [&] {
        MP4Reader r(p);
        return r.findAll("trak", *r.find({"moov"}))[1];
    };
    auto inAudio = [&](const std::string& type) {
        MP4Reader r(p);
        return *r.find({"mdia", "minf", "stbl", type}, secondTrak());
    };
    const Case cases[] = {
        {"audio stsc missing", [&] { patch(p, inAudio("stsc").start + 4, {'s', 't', 's', 'X'}); }, false},
        {"audio stco count absurd", [&] { patch(p, inAudio("stco").payloadStart() + 4, beBytes32(0x7fffffff)); },
         false},
        {"lpcm entry larger than its stsd",
         [&] { patch(p, inAudio("stsd").payloadStart() + 8, beBytes32(0x10000)); }, false},
        {"lpcm version 0 entry cut short", [&] {
             const Atom stsd = inAudio("stsd");
             // An entry of 20 bytes ends before its channel count at byte 24. The version, at byte
             // 16 of the entry, is set to 0 as well, so that the version-0 layout is the one that
             // meets the short entry.
             patch(p, stsd.payloadStart() + 8, beBytes32(20));
             patch(p, stsd.payloadStart() + 8 + 16, {0, 0});
         }, false},
        {"NCTG renamed", [&] { renameBox(p, {"moov", "udta", "NCDT", "NCTG"}, "NCTX"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild();
        c.damage();
        ClipInfo info = NikonRaw::info(p);
        EXPECT_EQ(info.frameCount, 2);
        EXPECT_EQ(info.audioChannels.has_value(), c.audio);
        EXPECT_EQ(info.colorSpace.has_value(), std::string(c.name) != "NCTG renamed");
    }
}

// Reads of the probe, from the kernel's count of bytes read by this process.
static uint64_t bytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

TEST(Probe, ReadsOnlyBoxesTablesAndOneFrameHeader) {
    test::TempDir dir;
    // A 10 GB clip, sparse on disk: a large free box, then 8 MB of frames, then moov.
    auto spec = test::ClipSpec::camera(RawFlavor::nraw, 8, 1 << 20);
    // Pushes the first frame past what 32 bits can hold, which is why the offsets must use co64.
    // With moov at the end, the probe also has to jump over the gap and the frames by their sizes.
    spec.gapBeforeMdat = 10'000'000'000;
    spec.offsets = test::ChunkOffsets::co64;
    spec.moovAfterMdat = true;
    spec.audio = test::AudioSpec{};
    auto clip = test::writeClip(dir / "big.NEV", spec);
    ASSERT_GT(clip.fileSize, 10'000'000'000u);
    ASSERT_GT(clip.sampleOffsets[0], uint64_t(UINT32_MAX));

    // The counter covers bytes returned by read calls, whether they came from the disk or the
    // cache, so a cached file does not hide needless reading. Reading the counter adds a little to
    // the difference itself.
    const uint64_t before = bytesReadSoFar();
    ClipInfo info = NikonRaw::info(clip.path);
    const uint64_t read = bytesReadSoFar() - before;
    EXPECT_EQ(info.frameCount, 8);
    EXPECT_EQ(info.iso, 800);
    // The limit of 16 KiB leaves room for box headers, tables and one 1024-byte frame header, but
    // a single frame of about 1 MiB would break it.
    EXPECT_LT(read, 16u * 1024) << "the probe read " << read << " bytes";
    RecordProperty("probeBytesRead", std::to_string(read));
}
