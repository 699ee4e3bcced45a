/*
 * Exercises the clip writer end to end and the box, table and tag code beneath it. Most tests
 * build a synthetic clip in a temporary folder, run the writer with numbered samples, then reopen
 * the output with the project's own reader and, where installed, with ffprobe. The helpers at the
 * top feed the writer, record which frames it asks for and compare the two views of a file. Later
 * tests damage the input, fill the disk or kill the process, and check what is left in the folder.
 */
#include "ClipBuilder.hpp"
#include "CoreHelpers.hpp"
#include "FFprobe.hpp"
#include "TestSupport.hpp"
#include "container/KQError.hpp"
#include "container/MP4.hpp"
#include "container/NevWriter.hpp"
#include "container/NikonRaw.hpp"
#include "loc/L10n.hpp"
#include "platform/Files.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <set>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kq;
using test::errorOf;
namespace fs = std::filesystem;
using test::box;

namespace {

// Lets a test spell out an expected or damaged byte stream as a list of boxes, so its layout can
// be read in order.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes fileBytes(const fs::path& p) {
    const std::string s = test::readFile(p);
    return Bytes(s.begin(), s.end());
}

// New samples of a clip: sizes differ from the source's and from one another.
std::vector<Bytes> newSamples(int count, RawFlavor flavor = RawFlavor::nraw) {
    std::vector<Bytes> out;
    // Each index changes both the codestream length argument (150, 187, 224 and so on) and the
    // seed. A swapped, repeated or misplaced frame therefore shows up in the byte comparison and
    // not just in the count.
    for (int i = 0; i < count; ++i)
        out.push_back(test::frameSample(test::cameraEntries(flavor, 64, 32),
                                        test::fakeCodestream(64, 32, 150 + 37 * size_t(i), uint32_t(1000 + i))));
    return out;
}

// What one run of the writer did: the returned length, the frame indices in the order they were
// asked for, and the (done, total) pairs it reported.
struct Written {
    uint64_t length = 0;
    std::vector<int> calls;
    std::vector<std::pair<int, int>> progress;
};

// Writes source → destination with the given samples (frame i → samples[i]).
Written writeWith(const fs::path& source, const fs::path& destination, const std::vector<Bytes>& samples,
              const std::function<void(NevWriter::WriteRequest&)>& tweak = {}) {
    Written run;
    NevWriter::WriteRequest r;
    r.source = source;
    r.destination = destination;
    // The index is recorded before the lookup, and at() checks the range. Passing fewer samples
    // than frames is thus a way to make the supplier throw std::out_of_range midway.
    r.frame = [&](int i) {
        run.calls.push_back(i);
        return samples.at(size_t(i));
    };
    r.progress = [&](int done, int total) { run.progress.emplace_back(done, total); };
    // Runs after the defaults are set, so a tweak can replace any of them. One that replaces the
    // frame callback also bypasses the recording, and run.calls then stays empty.
    if (tweak) tweak(r);
    run.length = NevWriter::write(r);
    return run;
}

std::vector<std::string> topLevelTypes(const fs::path& p) {
    MP4Reader r(p);
    std::vector<std::string> types;
    for (const Atom& a : r.atoms(0, r.fileSize())) types.push_back(a.type);
    return types;
}

// Looks only at the direct entries of the folder, and throws if the folder does not exist. A
// successful run must have renamed or removed its temporary file by the time this is called.
bool noPartialIn(const fs::path& folder) {
    for (auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().find(".partial") != std::string::npos) return false;
    return true;
}

// Our probe and ffprobe see the same video samples and the same audio bytes.
void expectFFprobeAgrees(const fs::path& clip) {
    // Without ffprobe the whole comparison is skipped silently, so callers must not rely on it as
    // their only check.
    auto probed = test::ffprobe(clip);
    if (!probed) return;
    MP4Reader r(clip);
    const VideoTrack v = NikonRaw::videoTrack(r);
    const auto packets = probed->packetsOf("video");
    // The sizes must match before the loop indexes both lists. A failed ASSERT here leaves this
    // helper but not the test that called it.
    ASSERT_EQ(packets.size(), v.sampleOffsets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].pos, v.sampleOffsets[i]) << i;
        EXPECT_EQ(packets[i].size, v.sampleSizes[i]) << i;
    }
    const auto audio = NikonRaw::audioTrack(r);
    ASSERT_EQ(probed->stream("audio") != nullptr, audio.has_value());
    if (audio) {
        // Audio is compared as joined byte ranges, because ffprobe may cut a chunk into packets at
        // other places than our table does. Only the bytes covered have to be the same.
        test::ByteRanges ours;
        for (size_t c = 0; c < audio->sampleOffsets.size(); ++c) ours.emplace_back(audio->sampleOffsets[c], audio->sampleSizes[c]);
        EXPECT_EQ(test::joinRanges(probed->packetsOf("audio")), test::joinRanges(ours));
        EXPECT_EQ(probed->stream("audio")->channels, audio->channels);
    }
}

} // namespace

// MARK: movie box tree

TEST(MoovTree, ParsesAndSerialisesBoxesExactly) {
    test::TempDir dir;
    auto spec = test::ClipSpec::camera(RawFlavor::r3dne, 3);
    spec.audio = test::AudioSpec{};
    auto clip = test::writeClip(dir / "A.R3D", spec);
    MP4Reader reader(clip.path);
    // The bytes are read from the start of the box, header included, since the parser expects
    // whole boxes and the serialised root is compared with this same range.
    const Atom moovBox = *reader.find({"moov"});
    const Bytes moov = reader.read(moovBox.start, moovBox.end - moovBox.start);

    bool damaged = false;
    auto roots = MoovAtom::parse(moov, 0, moov.size(), &damaged);
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_FALSE(damaged);
    EXPECT_EQ(roots[0]->serialize(), moov);
    // NCDT is kept as a leaf with raw data, so its contents come back byte for byte, and a search
    // for NCTG below it finds nothing.
    EXPECT_TRUE(roots[0]->find({"udta", "NCDT"})->data.size() > 0) << "NCDT stays opaque";
    EXPECT_FALSE(roots[0]->find({"udta", "NCDT", "NCTG"}));
    // Nodes are compared as pointers: find must return the node in the tree itself, not a copy, or
    // the rename below would have no effect on later searches.
    EXPECT_EQ(roots[0]->find({"trak"}), (*roots[0]->children)[1]);
    EXPECT_EQ(roots[0]->find({}), roots[0]);
    EXPECT_FALSE(roots[0]->find({"trak", "tkhd", "x"})) << "a path through a leaf";
    // Backtracking: renaming the first track's hdlr makes the search find the second's.
    roots[0]->find({"trak", "mdia", "hdlr"})->type = "hdlX";
    // The first track still has an mdia, so a search that committed to the first match at each
    // level would fail here. It has to give up that branch and go on to the next trak.
    EXPECT_EQ(roots[0]->find({"trak", "mdia", "hdlr"})->data, (*roots[0]->children)[2]->find({"mdia", "hdlr"})->data);

    // 64-bit and size-0 boxes come out with 8-byte headers and real sizes; a 0xA9 type
    // stays as it was; trailing bytes shorter than a header are dropped quietly.
    Bytes big{0, 0, 0, 1, 'b', 'i', 'g', ' ', 0, 0, 0, 0, 0, 0, 0, 20, 1, 2, 3, 4};
    Bytes named = box("\xA9nam", {'x'});
    // Size 0 means the box reaches the end of its container, so this one has to come last in the
    // udta.
    Bytes toEnd{0, 0, 0, 0, 'l', 'a', 's', 't', 9, 9};
    Bytes udta = box("udta", join({big, named, toEnd}));
    Bytes tree = join({box("moov", udta), {0, 0, 0, 0}});
    damaged = false;
    roots = MoovAtom::parse(tree, 0, tree.size(), &damaged);
    EXPECT_FALSE(damaged);
    ASSERT_EQ(roots.size(), 1u);
    // The box with the 64-bit size shrinks from 20 bytes to 12, as its 16-byte header becomes 8
    // before the same 4 data bytes. The size-0 box gets its real size, 8 + 2 = 10.
    EXPECT_EQ(roots[0]->serialize(),
              box("moov", box("udta", join({box("big ", {1, 2, 3, 4}), named, box("last", {9, 9})}))));

    // A child that runs past its container drops it and its later siblings only.
    Bytes bad = box("udta", join({box("aaaa", {1}), box("bbbb", {2}), box("cccc", {3})}));
    // Offset 17 is the size field of bbbb: 8 bytes of udta header, then the 9 bytes of aaaa. A
    // size of 200 runs far past the udta.
    putBE32(bad, 8 + 9, 200);
    tree = box("moov", join({bad, box("trak", {})}));
    roots = MoovAtom::parse(tree, 0, tree.size(), &damaged);
    EXPECT_TRUE(damaged);
    // bbbb and cccc are gone, while aaaa and the trak after the damaged udta survive. The udta is
    // written with a size that fits what it still holds.
    EXPECT_EQ(roots[0]->serialize(), box("moov", join({box("udta", box("aaaa", {1})), box("trak", {})})));
}

TEST(MoovTree, NestingPastTheBoundIsDamageNotARecursion) {
    // Containers nested 100 000 deep, each 8 bytes larger than the one it holds.
    constexpr size_t levels = 100'000;
    Bytes tree(8 * levels);
    for (size_t k = 0; k < levels; ++k) {
        // The outermost box gets size 800 000 and the innermost 8, so every size is valid by
        // itself and depth is the only thing wrong with the input.
        putBE32(tree, 8 * k, uint32_t(8 * (levels - k)));
        std::copy_n("udta", 4, tree.begin() + ptrdiff_t(8 * k + 4));
    }
    bool damaged = false;
    const auto roots = MoovAtom::parse(tree, 0, tree.size(), &damaged);
    EXPECT_TRUE(damaged);
    ASSERT_EQ(roots.size(), 1u);
    int depth = 1;
    // Walks down in a loop rather than by recursion. The root counts as 1, and the deepest node
    // kept is a container with an empty child list, which ends the walk.
    for (MoovAtom::Ptr node = roots[0]; !node->children->empty(); node = node->children->front()) ++depth;
    EXPECT_EQ(depth, maxBoxDepth + 1);
}

namespace {

// A full box is one whose payload starts with a version and flags. Both are zero for all the
// tables built here.
Bytes fullBox(std::string_view type, const Bytes& payload) { return test::fullBox(type, 0, 0, payload); }
Bytes u32s(std::initializer_list<uint32_t> v) {
    Bytes b;
    for (uint32_t x : v) appendBE32(b, x);
    return b;
}

// Builds a trak with just the boxes the table reader needs. The first 4 bytes of the hdlr buffer
// stand for version and flags and are cut off again, because fullBox adds its own. The handler
// text then sits 8 bytes into the payload, where the format puts it.
MoovAtom::Ptr trakOf(const Bytes& stblChildren, const std::string& handler = "soun") {
    Bytes hdlr(8);
    appendText(hdlr, handler);
    hdlr.resize(20);
    Bytes trak = box("trak", box("mdia", join({fullBox("hdlr", Bytes(hdlr.begin() + 4, hdlr.end())),
                                               box("minf", box("stbl", stblChildren))})));
    return MoovAtom::parse(trak, 0, trak.size())[0];
}

// Turns the sample range of each chunk into a pair of first sample and count, which can be
// compared with a literal list.
std::vector<std::pair<uint32_t, uint32_t>> runs(const TrackTables& t) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (SampleRange r : t.chunkSamples) out.emplace_back(r.first, r.count);
    return out;
}

} // namespace

TEST(MoovTree, TrackTablesAssignSamplesToChunks) {
    const Bytes stco3 = fullBox("stco", u32s({3, 100, 200, 300}));
    {
        SCOPED_TRACE("common size, empty stsc: one sample per chunk");
        // A non-zero first field in stsz is the size shared by all samples, so {6, 3} means three
        // samples of 6 bytes with no size list. With no stsc entries, each of the three chunks
        // gets one sample.
        TrackTables t(trakOf(join({fullBox("stsz", u32s({6, 3})), fullBox("stsc", u32s({0})), stco3})));
        EXPECT_EQ(t.handler, "soun");
        EXPECT_EQ(t.sizes.size(), 3u);
        EXPECT_EQ(t.sizes[2], 6u);
        EXPECT_EQ(t.chunkOffsets, (std::vector<uint64_t>{100, 200, 300}));
        EXPECT_EQ(runs(t), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {1, 1}, {2, 1}}));
    }
    {
        SCOPED_TRACE("more chunks than samples; co64 wins over stco");
        // The single stsc entry gives every chunk two samples, but there are four chunks for three
        // samples. The second chunk takes the one that is left, and the last two are empty with
        // their first index at 3, the end of the list.
        TrackTables t(trakOf(join({fullBox("stsz", u32s({0, 3, 5, 6, 7})), fullBox("stsc", u32s({1, 1, 2, 1})), stco3,
                                   fullBox("co64", join({u32s({4}), Bytes(7), {1}, Bytes(7), {2}, Bytes(7), {3},
                                                         Bytes(7), {4}}))})));
        EXPECT_EQ(t.chunkOffsets, (std::vector<uint64_t>{1, 2, 3, 4}));
        EXPECT_EQ(runs(t), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}, {2, 1}, {3, 0}, {3, 0}}));
        // The first chunk holds samples 0 and 1, so its length is 5 + 6 = 11.
        EXPECT_EQ(t.sizes.bytes(t.chunkSamples[0]), 11u);
    }
    // One faulty track and the exact error it must give. A table that is absent is notFound with
    // the box name; one that is cut short or contradicts another is invalid.
    struct Bad {
        const char* name;
        MoovAtom::Ptr trak;
        KQError::Kind kind;
        std::string detail;
    };
    const Bytes stsz12 = fullBox("stsz", u32s({1, 12}));
    const Bytes stsc1 = fullBox("stsc", u32s({1, 1, 1, 1}));
    // A count of 10 followed by room for ten offsets, all zero. The table is complete in itself,
    // so the error comes from the comparison with stsz: ten chunks of one sample cannot hold 12.
    Bytes stco10 = u32s({10});
    stco10.resize(4 + 40);
    const Bad cases[] = {
        {"chunks that cannot hold every sample", trakOf(join({stsz12, stsc1, fullBox("stco", stco10)})),
         KQError::Kind::invalid, "tabelas de chunks inconsistentes (10 ≠ 12)"},
        {"no hdlr", MoovAtom::parse(box("trak", box("mdia", {})), 0, 16)[0], KQError::Kind::invalid,
         "trak sem hdlr/stbl"},
        {"no stsz", trakOf(join({stsc1, stco3})), KQError::Kind::notFound, "stsz"},
        {"no stsc", trakOf(join({stsz12, stco3})), KQError::Kind::notFound, "stsc"},
        {"no offsets", trakOf(join({stsz12, stsc1})), KQError::Kind::notFound, "stco/co64"},
        {"stsz shorter than its count", trakOf(join({fullBox("stsz", u32s({0, 5, 1})), stsc1, stco3})),
         KQError::Kind::invalid, "stsz truncado"},
        {"stsc shorter than its count", trakOf(join({stsz12, fullBox("stsc", u32s({2, 1, 1, 1})), stco3})),
         KQError::Kind::invalid, "stsc truncado"},
        {"co64 shorter than its count", trakOf(join({stsz12, stsc1, fullBox("co64", u32s({1}))})),
         KQError::Kind::invalid, "co64 truncado"},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        // The tables are read in the constructor, so building the object is enough to raise the
        // error.
        KQError e = errorOf([&] { TrackTables t(c.trak); });
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(e.detail(), c.detail);
    }
}

// MARK: clip tags

namespace {

// One table entry: 4 bytes of tag, 2 of type, 2 of count, then the data. Joining several makes a
// table in whatever order a test wants, sorted or not.
Bytes entry(uint32_t tag, uint16_t type, uint16_t count, const Bytes& data) {
    return test::nctgPayload({{tag, type, count, data}});
}

std::vector<uint32_t> tagOrder(const Bytes& ncdtPayload) {
    MoovAtom::Ptr ncdt = MoovAtom::parse(ncdtPayload, 0, ncdtPayload.size())[0];
    std::vector<uint32_t> tags;
    const Bytes& t = ncdt->data;
    // Each step passes the 8-byte entry header and count times the size of the type. For type 3
    // with count 1 that is 8 + 2 = 10 bytes.
    for (size_t p = 0; p + 8 <= t.size(); p += 8 + NCTG::typeSize(be16(t, p + 4)) * be16(t, p + 6))
        tags.push_back(be32(t, p));
    return tags;
}

const std::vector<NCTGTagRequest> redTags{
    {NCTG::tagFormatC, 3, 1, {0, 1}}, {NCTG::tagREDISO, 7, 12, Bytes(12)}, {NCTG::tagREDClip, 7, 256, Bytes(256)}};

} // namespace

TEST(ClipTagInsertion, AddsMissingTagsInAscendingOrder) {
    const Bytes table = join({entry(0x11, 2, 4, {'a', 'b', 'c', 0}), entry(0x21, 3, 1, {0, 0x31}),
                              entry(0x2000023, 7, 3, {1, 2, 3})});
    const Bytes before = box("NCVR", {7}), after = box("XTRA", {8, 9});
    const Bytes payload = join({before, box("NCTG", table), after});
    const Bytes out = NevWriter::insertNCTGTags(payload, redTags);
    // The three new entries take 8 + 2, 8 + 12 and 8 + 256 bytes. The total also shows that
    // nothing was added around the table.
    ASSERT_EQ(out.size(), payload.size() + 10 + 20 + 264);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + long(before.size())), before);
    EXPECT_EQ(Bytes(out.end() - long(after.size()), out.end()), after);
    // Cutting off the neighbours leaves exactly the NCTG box. Its own size field must have grown
    // with the table, or tagOrder could not parse it.
    const Bytes nctg(out.begin() + long(before.size()), out.end() - long(after.size()));
    // The new tags land between 0x21 and 0x2000023. Appending them at the end would break the
    // ascending order.
    EXPECT_EQ(tagOrder(nctg), (std::vector<uint32_t>{0x11, 0x21, 0x27, 0x1020, 0x523d, 0x2000023}));

    // Present tags keep their values; an unsorted table comes back sorted without
    // the bytes after its last whole entry; unknown types count one byte each.
    const Bytes unsorted = join({entry(0x523d, 7, 2, {5, 5}), entry(0x27, 3, 1, {0, 3}), entry(0x1020, 99, 3, {1, 2, 3}),
                                 Bytes{0, 0, 0, 1, 0, 3}});
    const Bytes sorted = NevWriter::insertNCTGTags(box("NCTG", unsorted), redTags);
    EXPECT_EQ(sorted, box("NCTG", join({entry(0x27, 3, 1, {0, 3}), entry(0x1020, 99, 3, {1, 2, 3}),
                                        entry(0x523d, 7, 2, {5, 5})})));

    // Three payloads that must come back unchanged: one starting with a box size of 4, less than a
    // header; one with no NCTG at all; and one whose NCTG claims a byte more than there is.
    for (const Bytes& unusable : {join({Bytes{0, 0, 0, 4}, box("NCTG", table)}), box("NCVR", {}),
                                  [&] {
                                      Bytes b = box("NCTG", table);
                                      putBE32(b, 0, uint32_t(b.size() + 1));
                                      return b;
                                  }()})
        EXPECT_EQ(NevWriter::insertNCTGTags(unusable, redTags), unusable);
}

// MARK: clip writer

namespace {

// A named change to the common source clip. The change runs on a spec that already has audio,
// which is why the cases can write through s.audio without a check.
struct WriteCase {
    const char* name;
    std::function<void(test::ClipSpec&)> change;
};

// GoogleTest finds this by name and uses it to print the parameter in its messages; otherwise it
// would dump the raw bytes of the struct.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriterRoundTrip : public testing::TestWithParam<WriteCase> {};

} // namespace

TEST_P(WriterRoundTrip, NewSamplesCopiedAudioAndFFprobeAgree) {
    test::TempDir dir;
    auto spec = test::ClipSpec::camera(RawFlavor::nraw, 12, 300);
    spec.audio = test::AudioSpec{};
    GetParam().change(spec);
    const auto src = test::writeClip(dir / "A001.NEV", spec);
    // Taken before the run, so that any write to the source shows in the comparison afterwards.
    const Bytes sourceBytes = fileBytes(src.path);
    const int frames = int(spec.samples.size());
    const auto samples = newSamples(frames);
    // The out folder does not exist yet, so the writer has to create it.
    const fs::path out = dir / "out" / "A001_new.NEV";

    const Written run = writeWith(src.path, out, samples);
    EXPECT_EQ(fileBytes(src.path), sourceBytes);
    EXPECT_TRUE(noPartialIn(out.parent_path()));
    ASSERT_TRUE(fs::exists(out));
    EXPECT_EQ(run.length, fs::file_size(out));
    std::vector<int> ascending(size_t(frames), 0);
    for (int i = 0; i < frames; ++i) ascending[size_t(i)] = i;
    // Holds for the source stored backwards too: frames are asked for by their number, not by
    // their position in the file.
    EXPECT_EQ(run.calls, ascending) << "every frame once, in frame order";
    // Progress comes after every fifth frame and once more at the end. The totals are fixed
    // numbers, so each case must keep the clip at 12 frames.
    EXPECT_EQ(run.progress, (std::vector<std::pair<int, int>>{{5, 12}, {10, 12}, {12, 12}}));

    // Layout: ftyp, moov, free up to where the source's mdat began (or just after moov), mdat.
    EXPECT_EQ(topLevelTypes(out), (std::vector<std::string>{"ftyp", "moov", "free", "mdat"}));
    MP4Reader o(out);
    const Atom moov = *o.find({"moov"}), mdat = *o.find({"mdat"});
    // The new tables can make moov larger than the source's, so mdat keeps its old position only
    // if moov and an 8-byte free box fit before it. Otherwise it starts 8 bytes after the end of
    // moov.
    EXPECT_EQ(mdat.start, std::max(src.mdatStart, moov.end + 8));
    // A 16-byte header means the size is stored in 64 bits, whatever form the source used.
    EXPECT_EQ(mdat.headerSize, 16u);
    EXPECT_EQ(mdat.end, run.length);
    // Offsets are written as co64 in every track, and a stco from the source must not survive
    // beside it. Two tables would let readers disagree on where the data is.
    for (const Atom& trak : o.findAll("trak", moov)) {
        EXPECT_TRUE(o.find({"mdia", "minf", "stbl", "co64"}, trak));
        EXPECT_FALSE(o.find({"mdia", "minf", "stbl", "stco"}, trak));
    }

    // Every video sample holds its new bytes; every audio chunk its source bytes.
    MP4Reader s(src.path);
    std::vector<uint64_t> offsets;
    std::vector<uint32_t> sizes;
    // With one sample per chunk our own reader supplies the positions. With several, they are
    // taken from ffprobe, and the test cannot go on without it.
    const bool oneSamplePerChunk = spec.videoChunking == std::vector<uint32_t>{1};
    auto probed = test::ffprobe(out, true);
    if (oneSamplePerChunk) {
        const VideoTrack v = NikonRaw::videoTrack(o);
        offsets = v.sampleOffsets, sizes = v.sampleSizes;
        const ClipInfo info = NikonRaw::info(out);
        EXPECT_EQ(info.frameCount, frames);
        // The new samples are built with the default flavor even in the R3D case, so this shows
        // that the reported flavor follows the metadata carried over from the source.
        EXPECT_EQ(info.flavor, spec.flavor);
        EXPECT_EQ(info.width, spec.width);
        EXPECT_EQ(info.audioChannels, 2);
        EXPECT_EQ(info.colorSpace, std::string(spec.flavor.colorSpaceTag()));
    } else {
        if (!probed) GTEST_SKIP() << "ffprobe not installed";
        for (const auto& p : probed->packetsOf("video")) offsets.push_back(p.pos), sizes.push_back(uint32_t(p.size));
    }
    ASSERT_EQ(offsets.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(sizes[i], samples[i].size()) << i;
        EXPECT_EQ(o.read(offsets[i], sizes[i]), samples[i]) << i;
    }
    const auto srcAudio = NikonRaw::audioTrack(s), outAudio = NikonRaw::audioTrack(o);
    ASSERT_TRUE(srcAudio && outAudio);
    ASSERT_EQ(outAudio->sampleSizes, srcAudio->sampleSizes);
    for (size_t c = 0; c < srcAudio->sampleSizes.size(); ++c)
        EXPECT_EQ(o.read(outAudio->sampleOffsets[c], outAudio->sampleSizes[c]),
                  s.read(srcAudio->sampleOffsets[c], srcAudio->sampleSizes[c]));

    // The byte checks above have already run by now, and any failure among them still counts
    // although the rest is skipped.
    if (!probed) GTEST_SKIP() << "ffprobe not installed";
    if (oneSamplePerChunk) expectFFprobeAgrees(out);
    auto hashes = [](const test::Probed& p) {
        std::vector<std::string> h;
        for (const auto& packet : p.packetsOf("audio")) h.push_back(packet.hash);
        return h;
    };
    const auto sourceProbe = test::ffprobe(src.path, true);
    EXPECT_FALSE(hashes(*probed).empty());
    // Chunks may have moved, but the audio that ffprobe extracts must be the same, packet by
    // packet.
    EXPECT_EQ(hashes(*probed), hashes(*sourceProbe));
    EXPECT_EQ(probed->stream("video")->frameRate, sourceProbe->stream("video")->frameRate);
}

// Each case varies how the source stores its tables, sizes or chunk order, while the test expects
// the same output layout. The last argument turns the case name into the test name, so names may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sources, WriterRoundTrip,
    testing::Values(WriteCase{"StcoInterleaved", [](test::ClipSpec&) {}},
                    WriteCase{"R3dCo64Version0Pcm",
                              [](test::ClipSpec& s) {
                                  s.flavor = RawFlavor::r3dne;
                                  // Exactly 12 payloads, to keep the frame count that the expected
                                  // progress assumes.
                                  s.withPayloads([] {
                                      std::vector<Bytes> p;
                                      for (int i = 0; i < 12; ++i) p.push_back(test::fakeCodestream(64, 32, 300, uint32_t(i)));
                                      return p;
                                  }());
                                  s.offsets = test::ChunkOffsets::co64;
                                  s.audio->version = 0;
                              }},
                    WriteCase{"BothOffsetTables", [](test::ClipSpec& s) { s.offsets = test::ChunkOffsets::both; }},
                    WriteCase{"MoovAfterMdat64",
                              [](test::ClipSpec& s) {
                                  s.moovAfterMdat = true;
                                  s.mdatSize = test::MdatSize::large64;
                                  s.mdhdVersion = 1;
                              }},
                    WriteCase{"GapBeforeMdat", [](test::ClipSpec& s) { s.gapBeforeMdat = 50000; }},
                    WriteCase{"CommonSizeMdatToEnd",
                              [](test::ClipSpec& s) {
                                  s.commonSampleSize = true;
                                  s.mdatSize = test::MdatSize::toEnd;
                              }},
                    WriteCase{"VideoStoredBackwardsAudioAfter",
                              [](test::ClipSpec& s) {
                                  // Lists all 12 chunks in reverse, so the offsets in the source's
                                  // table fall as the frame number rises.
                                  s.videoChunkOrder = {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
                                  s.audio->trackFirst = true;
                                  s.audio->framesPerChunk = 3000;
                              }},
                    WriteCase{"MultiSampleVideoChunks", [](test::ClipSpec& s) { s.videoChunking = {1, 2, 3}; }}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST(ClipWriter, MoovAfterMdatLeavesAnEightByteFree) {
    test::TempDir dir;
    auto spec = test::ClipSpec::camera(RawFlavor::nraw, 3);
    spec.moovAfterMdat = true;
    auto src = test::writeClip(dir / "A.NEV", spec);
    // Guards the setup: the free box below is tested only if mdat really came first in the source.
    ASSERT_LT(src.mdatStart, src.moovStart);
    writeWith(src.path, dir / "B.NEV", newSamples(3));
    MP4Reader o(dir / "B.NEV");
    const Atom free = *o.find({"free"});
    // In the output moov comes first and reaches past the old start of mdat, so there is no gap to
    // fill and just the minimum free box is left.
    EXPECT_EQ(free.end - free.start, 8u);
    EXPECT_EQ(free.start, o.find({"moov"})->end);
}

TEST(ClipWriter, MdatFarBehindMoovKeepsItsOffsetBehindA64BitFree) {
    test::TempDir dir;
    auto spec = test::ClipSpec::camera(RawFlavor::nraw, 3);
    // More than a 32-bit size can express (4 294 967 295), so the free box that fills the gap
    // needs the 16-byte header checked below.
    spec.gapBeforeMdat = 5'000'000'000;  // sparse on disk, in the source and in the output
    spec.offsets = test::ChunkOffsets::co64;
    auto src = test::writeClip(dir / "A.NEV", spec);
    const auto samples = newSamples(3);
    writeWith(src.path, dir / "B.NEV", samples);
    MP4Reader o(dir / "B.NEV");
    const Atom free = *o.find({"free"});
    EXPECT_EQ(free.headerSize, 16u);
    EXPECT_EQ(free.end, src.mdatStart);
    const VideoTrack v = NikonRaw::videoTrack(o);
    // The data starts right after the 16-byte mdat header, at the same place as the source's mdat
    // would suggest.
    EXPECT_EQ(v.sampleOffsets[0], src.mdatStart + 16);
    EXPECT_EQ(o.read(v.sampleOffsets[2], v.sampleSizes[2]), samples[2]);
}

TEST(ClipWriter, WindowModeWritesOnlyTheWindow) {
    test::TempDir dir;
    auto spec = test::ClipSpec::camera(RawFlavor::nraw, 30, 100);
    spec.audio = test::AudioSpec{};
    auto src = test::writeClip(dir / "A.NEV", spec);
    const auto samples = newSamples(30);

    // The window is half open: 10 is written and 20 is not. Progress counts within it, so the
    // total is 10 and not 30.
    const Written run = writeWith(src.path, dir / "W.NEV", samples, [](auto& r) { r.window = NevWriter::FrameWindow{10, 20}; });
    EXPECT_EQ(run.calls, (std::vector<int>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
    EXPECT_EQ(run.progress, (std::vector<std::pair<int, int>>{{5, 10}, {10, 10}}));
    MP4Reader o(dir / "W.NEV");
    const VideoTrack v = NikonRaw::videoTrack(o);
    for (int i = 0; i < 30; ++i) {
        // The tables still list all 30 frames. Those outside the window point at the window's
        // first sample, so frames 0 and 25 both read as frame 10.
        const int shown = i >= 10 && i < 20 ? i : 10;
        EXPECT_EQ(o.read(v.sampleOffsets[size_t(i)], v.sampleSizes[size_t(i)]), samples[size_t(shown)]) << i;
    }
    const auto audio = NikonRaw::audioTrack(o);
    const uint32_t largest = *std::max_element(audio->sampleSizes.begin(), audio->sampleSizes.end());
    // All audio chunks share one block of zeros at the end of the file. It is as long as the
    // largest chunk, so that a chunk of any size in the table stays within it.
    for (uint64_t off : audio->sampleOffsets) EXPECT_EQ(off, audio->sampleOffsets[0]);
    EXPECT_EQ(o.read(audio->sampleOffsets[0], largest), Bytes(largest, 0));
    EXPECT_EQ(run.length, audio->sampleOffsets[0] + largest);
    expectFFprobeAgrees(dir / "W.NEV");

    // The final progress is reported whatever the window's length.
    const Written odd = writeWith(src.path, dir / "W7.NEV", samples, [](auto& r) { r.window = NevWriter::FrameWindow{0, 7}; });
    EXPECT_EQ(odd.progress, (std::vector<std::pair<int, int>>{{5, 7}, {7, 7}}));
}

TEST(ClipWriter, AliasModeStoresFrameZeroOncePerChunkShape) {
    test::TempDir dir;
    auto spec = test::ClipSpec::camera(RawFlavor::nraw, 6, 100);
    spec.audio = test::AudioSpec{};
    auto src = test::writeClip(dir / "A.NEV", spec);
    const Bytes f0 = newSamples(1)[0];
    // Only one sample is supplied, so asking for any frame but 0 would throw. No progress is
    // reported in this mode.
    const Written alias = writeWith(src.path, dir / "P.NEV", {f0}, [](auto& r) { r.aliasVideo = true; });
    EXPECT_EQ(alias.calls, std::vector<int>{0});
    EXPECT_TRUE(alias.progress.empty());
    MP4Reader o(dir / "P.NEV");
    const VideoTrack v = NikonRaw::videoTrack(o);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(v.sampleOffsets[i], v.sampleOffsets[0]);
        EXPECT_EQ(v.sampleSizes[i], f0.size());
    }
    EXPECT_EQ(o.read(v.sampleOffsets[0], f0.size()), f0);
    const auto audio = NikonRaw::audioTrack(o);
    const uint32_t largest = *std::max_element(audio->sampleSizes.begin(), audio->sampleSizes.end());
    // The shared silence follows directly after the single video sample, so the mdat holds its
    // header, one frame and one largest chunk.
    EXPECT_EQ(audio->sampleOffsets[0], v.sampleOffsets[0] + f0.size());
    EXPECT_EQ(alias.length, o.find({"mdat"})->start + 16 + f0.size() + largest);
    expectFFprobeAgrees(dir / "P.NEV");

    spec.audio.reset();
    spec.videoChunking = {1, 2};
    auto chunked = test::writeClip(dir / "C.NEV", spec);
    const Written runs = writeWith(chunked.path, dir / "Q.NEV", {f0}, [](auto& r) { r.aliasVideo = true; });
    // Samples in a chunk lie one after another, so a chunk of two needs two copies in a row.
    // Chunks of one and of two therefore take 1 + 2 = 3 copies, not one for each of the six
    // frames.
    EXPECT_EQ(runs.length, MP4Reader(dir / "Q.NEV").find({"mdat"})->start + 16 + 3 * f0.size());
}

TEST(ClipWriter, GeometryAndRedTagsEditTheMetadata) {
    test::TempDir dir;
    auto spec = test::ClipSpec::camera(RawFlavor::nraw, 2);
    auto tags = test::cameraTags(RawFlavor::nraw, 52, 24, 2);
    // A tag whose data merely looks like the header of tag 0x22 is not touched.
    tags.insert(tags.begin(), {0x10, 7, 10, {0, 0, 0, 0x22, 0, 3, 0, 1, 0xab, 0xcd}});
    spec.tags = tags;
    auto src = test::writeClip(dir / "A.NEV", spec);
    // The first pair of the geometry goes to the track and sample dimensions, the second to tags
    // 0x22 and 0x23. The numbers all differ so that a mix-up shows.
    writeWith(src.path, dir / "G.NEV", newSamples(2), [](auto& r) {
        r.geometry = RawGeometry{4128, 2176, 4116, 2168};
        r.synthesizeRedTags = true;
    });
    MP4Reader o(dir / "G.NEV");
    const ClipInfo info = NikonRaw::info(dir / "G.NEV");
    EXPECT_EQ(info.width, 4128);
    EXPECT_EQ(info.height, 2176);
    const Atom tkhd = *o.find({"moov", "trak", "tkhd"});
    // The last 8 bytes of tkhd are width and height in 16.16 fixed point, hence the shift: 4128 is
    // stored as 0x10200000.
    EXPECT_EQ(o.read(tkhd.end - 8, 8), join({beBytes32(4128u << 16), beBytes32(2176u << 16)}));
    auto t = NCTG::parse(o);
    EXPECT_EQ(t.at(0x22).data, beBytes16(4116));
    EXPECT_EQ(t.at(0x23).data, beBytes16(2168));
    // The decoy must come through whole. An edit that searched for the byte pattern of the 0x22
    // header, instead of stepping from entry to entry, would overwrite its last two bytes.
    EXPECT_EQ(t.at(0x10).data, (Bytes{0, 0, 0, 0x22, 0, 3, 0, 1, 0xab, 0xcd}));
    EXPECT_EQ(t.at(NCTG::tagFormatC).data, (Bytes{0, 1}));
    EXPECT_EQ(t.at(NCTG::tagREDISO).data, Bytes(12));
    EXPECT_EQ(t.at(NCTG::tagREDClip).data, Bytes(256));

    // An R3D NE source keeps its own RED tags; a clip without tags gains none;
    // a tag 0x22 of another type is left alone.
    spec = test::ClipSpec::camera(RawFlavor::r3dne, 2);
    auto r3d = test::writeClip(dir / "B.R3D", spec);
    writeWith(r3d.path, dir / "H.R3D", newSamples(2), [](auto& r) { r.synthesizeRedTags = true; });
    EXPECT_EQ(NCTG::parse(MP4Reader(dir / "H.R3D")).at(NCTG::tagREDISO).data,
              NCTG::parse(MP4Reader(r3d.path)).at(NCTG::tagREDISO).data);
    spec.clipTags = false;
    auto bare = test::writeClip(dir / "C.R3D", spec);
    writeWith(bare.path, dir / "I.R3D", newSamples(2), [](auto& r) { r.synthesizeRedTags = true; });
    // With no tag table to extend, the writer must not invent a udta to hold the RED tags.
    EXPECT_FALSE(MP4Reader(dir / "I.R3D").find({"moov", "udta"}));
    spec.clipTags = true;
    spec.tags = std::vector<test::ClipTag>{{0x22, 4, 1, {0, 0, 0, 9}}};
    auto other = test::writeClip(dir / "D.R3D", spec);
    writeWith(other.path, dir / "J.R3D", newSamples(2), [](auto& r) { r.geometry = RawGeometry{80, 40, 68, 32}; });
    // The entry has type 4 with 4 bytes of data, and writing a 2-byte value into it would corrupt
    // it. The new width still reaches the sample description, as the next check shows.
    EXPECT_EQ(NCTG::parse(MP4Reader(dir / "J.R3D")).at(0x22).data, (Bytes{0, 0, 0, 9}));
    EXPECT_EQ(NikonRaw::info(dir / "J.R3D").width, 80);
}

namespace {

// One way to make a write fail, with the error it must give. An empty detail matches anything,
// since it is compared as a prefix.
struct Fault {
    const char* name;
    // Prepares the folder; returns the request's destination.
    std::function<fs::path(const fs::path& dir, const fs::path& source)> prepare;
    std::function<void(NevWriter::WriteRequest&)> tweak;
    KQError::Kind kind;
    std::string detail;  // prefix
};

} // namespace

TEST(ClipWriter, FaultsLeaveTheDestinationAsItWasAndTheSourceUntouched) {
    auto noTweak = [](NevWriter::WriteRequest&) {};
    // The first four cases would lose data if they went through: the destination is a folder, or
    // the file to be replaced, or its temporary .B.partial.NEV, is the source itself under some
    // name. The others fail on the request or on the frame supplier.
    const Fault faults[] = {
        {"destination is a folder", [](auto& d, auto&) { fs::create_directory(d / "B.NEV"); return d / "B.NEV"; },
         noTweak, KQError::Kind::invalid, "B.NEV é uma pasta"},
        {"destination is the source through a hard link",
         [](auto& d, auto& s) { fs::create_hard_link(s, d / "B.NEV"); return d / "B.NEV"; }, noTweak,
         KQError::Kind::invalid, L("name.wouldReplace", {"A.NEV"})},
        {"destination spelled as the source", [](auto& d, auto&) { return d / "." / "A.NEV"; }, noTweak,
         KQError::Kind::invalid, L("name.wouldReplace", {"A.NEV"})},
        {"source is the destination's partial",
         [](auto& d, auto& s) { fs::rename(s, d / ".B.partial.NEV"); fs::copy_file(d / ".B.partial.NEV", s); return d / "B.NEV"; },
         [](auto& r) { r.source = r.destination.parent_path() / ".B.partial.NEV"; }, KQError::Kind::invalid,
         L("name.wouldReplace", {".B.partial.NEV"})},
        {"frame supplier fails at sample 7", [](auto& d, auto&) { return d / "B.NEV"; },
         [](auto& r) {
             r.frame = [](int i) -> Bytes {
                 // By now samples 0 to 6 have been supplied, so this checks the cleanup after work
                 // has begun, unlike the cases refused at the start.
                 if (i == 7) throw KQError::cancelled();
                 return newSamples(1)[0];
             };
         },
         KQError::Kind::cancelled, ""},
        {"empty window", [](auto& d, auto&) { return d / "B.NEV"; },
         [](auto& r) { r.window = NevWriter::FrameWindow{4, 4}; }, KQError::Kind::invalid, "janela 4..<4 fora do clip de 12 frames"},
        {"window past the clip", [](auto& d, auto&) { return d / "B.NEV"; },
         [](auto& r) { r.window = NevWriter::FrameWindow{5, 13}; }, KQError::Kind::invalid, "janela 5..<13 fora do clip"},
        {"geometry beyond 16 bits", [](auto& d, auto&) { return d / "B.NEV"; },
         [](auto& r) { r.geometry = RawGeometry{70000, 10, 10, 10}; }, KQError::Kind::invalid, "geometria fora do intervalo"},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        test::TempDir dir;
        auto src = test::writeClip(dir / "A.NEV", test::ClipSpec::camera(RawFlavor::nraw, 12, 100));
        const Bytes sourceBytes = fileBytes(src.path);
        const fs::path destination = f.prepare(dir.path(), src.path);
        const bool existed = fs::exists(destination);
        // Includes names that begin with a dot, so a forgotten partial file would make the two
        // listings differ.
        const auto listing = [&] {
            std::set<std::string> names;
            for (auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
            return names;
        };
        const auto before = listing();
        int calls = 0;
        KQError e = errorOf([&] {
            writeWith(src.path, destination, newSamples(12), [&](auto& r) {
                f.tweak(r);
                // Set after the tweak, so that it counts calls in every case but the cancelled
                // one, whose own throwing supplier has to stay in place.
                if (f.kind != KQError::Kind::cancelled) r.frame = [&](int) { ++calls; return newSamples(1)[0]; };
            });
        });
        EXPECT_EQ(e.kind(), f.kind);
        EXPECT_TRUE(e.detail().starts_with(f.detail)) << e.detail();
        EXPECT_EQ(fs::exists(destination), existed);
        EXPECT_EQ(listing(), before);
        EXPECT_EQ(fileBytes(src.path), sourceBytes);
        if (f.kind == KQError::Kind::invalid) {
            // A bad request must be refused before the first frame is asked for, as producing
            // frames may be costly.
            EXPECT_EQ(calls, 0) << "refused before any frame";
        }
    }
}

TEST(ClipWriter, DamagedSourcesAreRefusedBeforeAnythingIsCreated) {
    test::TempDir dir;
    const fs::path a = dir / "A.NEV";
    // Writes a fresh clip over the previous one, so each case starts from an undamaged file.
    auto make = [&] {
        auto spec = test::ClipSpec::camera(RawFlavor::nraw, 3);
        spec.audio = test::AudioSpec{};
        return test::writeClip(a, spec);
    };
    auto patchAt = [&](uint64_t at, const Bytes& b) {
        // Opening for both reading and writing keeps the rest of the file; opening for output
        // alone would empty it.
        std::fstream f(a, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(std::streamoff(at));
        f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    };
    // Opens the file anew on each call and returns the first match. The path must exist, because
    // the result is dereferenced unchecked.
    auto at = [&](const std::vector<std::string>& path) { return *MP4Reader(a).find(path); };
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string detail;
    };
    const Case cases[] = {
        {"no mdat", [&] { patchAt(at({"mdat"}).start + 4, {'x', 'x', 'x', 'x'}); }, "A.NEV: ftyp/moov/mdat em falta"},
        {"a box inside moov runs past its parent",
         [&] { patchAt(at({"moov", "udta"}).start, beBytes32(0x10000)); }, "moov danificado em A.NEV"},
        {"no video handler", [&] { patchAt(at({"moov", "trak", "mdia", "hdlr"}).payloadStart() + 8, {'x', 'x', 'x', 'x'}); },
         "sem pista de vídeo"},
        {"stsc missing", [&] { patchAt(at({"moov", "trak", "mdia", "minf", "stbl", "stsc"}).start + 4, {'x', 'x', 'x', 'x'}); },
         "stsc"},
        {"more video samples than the file has bytes",
         [&] {
             MP4Reader r(a);
             const Atom trak = r.findAll("trak", *r.find({"moov"}))[0];
             patchAt(r.find({"mdia", "minf", "stbl", "stsz"}, trak)->payloadStart() + 4, join({beBytes32(1), beBytes32(0x3fffffff)}));
             // The same count goes into the samples-per-chunk field, 12 bytes into the stsc
             // payload. That keeps the chunk and size tables in agreement, so the refusal has to
             // come from comparing 1 073 741 823 samples with the length of the file.
             patchAt(r.find({"mdia", "minf", "stbl", "stsc"}, trak)->payloadStart() + 12, beBytes32(0x3fffffff));
         },
         "stsz com amostras demais em A.NEV"},
        {"an audio chunk longer than the file",
         [&] {
             MP4Reader r(a);
             const Atom trak = r.findAll("trak", *r.find({"moov"}))[1];
             // Offset 4 in the stsz payload is the common sample size, so every audio sample now
             // claims almost 4 GiB.
             patchAt(r.find({"mdia", "minf", "stbl", "stsz"}, trak)->payloadStart() + 4, beBytes32(0xffffffff));
         },
         "chunk maior que o ficheiro em A.NEV"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        c.damage();
        KQError e = errorOf([&] { writeWith(a, dir / "out" / "B.NEV", newSamples(3)); });
        EXPECT_EQ(e.detail(), c.detail);
        EXPECT_FALSE(fs::exists(dir / "out" / "B.NEV"));
        // An empty out folder is accepted, but no output or partial file may be in it.
        EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out"));
    }
}

TEST(ClipWriter, AFailedWriteKeepsAnOldDestinationAndASuccessReplacesIt) {
    test::TempDir dir;
    auto src = test::writeClip(dir / "A.NEV", test::ClipSpec::camera(RawFlavor::nraw, 6, 100));
    test::writeFile(dir / "B.NEV", "previous output");
    // Three samples for six frames: the request for frame 3 throws inside the supplier. The
    // exception must reach the caller with its own type, not turned into a KQError.
    EXPECT_THROW(writeWith(src.path, dir / "B.NEV", newSamples(3)), std::out_of_range);
    EXPECT_EQ(test::readFile(dir / "B.NEV"), "previous output");
    EXPECT_TRUE(noPartialIn(dir.path()));
    writeWith(src.path, dir / "B.NEV", newSamples(6));
    EXPECT_EQ(NikonRaw::info(dir / "B.NEV").frameCount, 6);
}

TEST(ClipWriter, DiskFullIsAClearErrorWithNoFileLeft) {
    test::TempDir dir;
    auto src = test::writeClip(dir / "A.NEV", test::ClipSpec::camera(RawFlavor::nraw, 40, 4000));
    const fs::path small = dir / "small";
    fs::create_directory(small);
    // Shared by both branches below. The message names the final file, not the temporary one, and
    // the folder must be empty afterwards.
    auto check = [&] {
        KQError e = errorOf([&] { writeWith(src.path, small / "B.NEV", newSamples(40)); });
        EXPECT_EQ(e.kind(), KQError::Kind::io);
        EXPECT_TRUE(e.detail().starts_with("escrita falhou em B.NEV")) << e.detail();
        EXPECT_TRUE(fs::is_empty(small));
    };
    // Mounting needs root and can fail even then, for example in a container. The condition then
    // falls through to the other branch.
    if (geteuid() == 0 && mount("tmpfs", small.c_str(), "tmpfs", 0, "size=32k") == 0) {
        check();
        umount(small.c_str());
    } else {
        // Without a small file system: the file size limit gives the same failure.
        EXPECT_EQ(test::runInChild([&] {
                      // The default action of this signal ends the process. Ignored, it lets the
                      // write that crosses the limit fail with an error the writer can report.
                      signal(SIGXFSZ, SIG_IGN);
                      // The limit is 32 768 bytes, the size of the small file system above. It
                      // applies to the whole process and a lowered hard limit cannot normally be
                      // raised again, so this runs in a child.
                      rlimit limit{32 << 10, 32 << 10};
                      setrlimit(RLIMIT_FSIZE, &limit);
                      check();
                  }),
                  0);
    }
    EXPECT_EQ(NikonRaw::info(src.path).frameCount, 40);
}

TEST(ClipWriter, AKilledWriterLeavesNothingUnderTheFinalName) {
    test::TempDir dir;
    auto src = test::writeClip(dir / "A.NEV", test::ClipSpec::camera(RawFlavor::nraw, 12, 100));
    const Bytes sourceBytes = fileBytes(src.path);
    // The child uses this pipe to say that it is in the middle of a write, so the kill does not
    // depend on timing.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        NevWriter::WriteRequest r;
        r.source = src.path;
        r.destination = dir / "B.NEV";
        r.frame = [&](int i) {
            // Frames 0 to 5 have been handed over when the byte is sent. The child then sleeps
            // until the signal arrives and cannot finish the file first.
            if (i == 6) {
                (void)!::write(ready[1], "x", 1);
                pause();
            }
            return newSamples(1)[0];
        };
        NevWriter::write(r);
        // Leaves without unwinding, so a child that did get here would neither run the destructor
        // of its copy of dir nor return into the test runner.
        _exit(0);
    }
    // The parent must close its own write end. If the child died early, the read below would
    // otherwise wait forever instead of returning 0 and failing the test.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // This signal cannot be caught, so no cleanup code in the child gets to run.
    kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is really gone before the folder is inspected, and frees its process
    // entry.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(fs::exists(dir / "B.NEV"));
    EXPECT_EQ(fileBytes(src.path), sourceBytes);
    // The next run replaces what the killed one left.
    writeWith(src.path, dir / "B.NEV", newSamples(12));
    EXPECT_EQ(NikonRaw::info(dir / "B.NEV").frameCount, 12);
    EXPECT_TRUE(noPartialIn(dir.path()));
}
