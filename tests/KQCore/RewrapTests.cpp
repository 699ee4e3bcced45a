/*
 * Checks the conversion of clips between N-RAW and R3D NE, which rewrites format bytes in a copy
 * and leaves the compressed pictures alone. Synthetic clips are written to a temporary folder,
 * passed through Rewrap::run, and read back through the container, tag and frame header parsers.
 * The source is the reference for the comparisons: its codestreams must reappear unchanged, and
 * differing bytes must fall in ranges worked out from it. The FormatProfile tests come first
 * because the rewrap takes its replacement values from those profiles. Later tests cover failures,
 * cancelling, templates and RED metadata added to clips that have none.
 */
#include "ClipBuilder.hpp"
#include "CoreHelpers.hpp"
#include "FFprobe.hpp"
#include "TestSupport.hpp"
#include "container/KQError.hpp"
#include "develop/Develop.hpp"
#include "loc/L10n.hpp"
#include "raw/JobControl.hpp"
#include "platform/Files.hpp"
#include "raw/Rewrap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <sys/resource.h>

using namespace kq;
using test::errorOf;
namespace fs = std::filesystem;

namespace {

// The result is dereferenced unchecked, so the text must be valid hex with an even number of
// digits.
Bytes hexBytes(std::string_view text) { return *bytesFromHex(text); }

// A stored matrix is 37 bytes: one leading byte and nine four-byte values, 1 + 9 * 4.
const Bytes nrawMatrix =
    hexBytes("003f1b090e3ec335e2bd152ea63e69b76a3f862ffebe8d9bac3bcd1418be3139d23fa0c065");
// The same matrix after conversion to the RED side; the tests compare derived matrices with it
// byte for byte.
const Bytes r3dneMatrix =
    hexBytes("003f14d5fa3e7a88273dfec56d3e50efdd3f74f56fbe24c597bd3de3fcbeb277c43fbdf30e");

// An N-RAW clip of a camera with R3D NE firmware: the RED clip tags and frame entry
// present with the N-RAW values; PCM audio between the frames.
test::ClipSpec firmwareNraw(int frames, int width = 64, bool redMetadata = true) {
    auto spec = test::ClipSpec::camera(RawFlavor::nraw, frames, 200, width, 32);
    auto entries = test::cameraEntries(RawFlavor::nraw, width, 32);
    auto tags = test::cameraTags(RawFlavor::nraw, width, 32, uint32_t(frames));
    // Without this block the clip stands for a camera that stores no RED metadata, which a rewrap
    // to R3D NE refuses unless it is asked to add it.
    if (redMetadata) {
        entries.push_back({FrameHeader::idREDBlock, Bytes(65, 0)});
        tags.push_back({NCTG::tagFormatC, 3, 1, {0, 1}});
        tags.push_back({NCTG::tagREDISO, 7, 12, Bytes(12, 0)});
        tags.push_back({NCTG::tagREDClip, 7, 256, Bytes(256, 0)});
        // The RED tags were appended at the end, so the table is put back in ascending tag order.
        // The sort is stable, which keeps equal tags in their given order.
        std::stable_sort(tags.begin(), tags.end(), [](auto& a, auto& b) { return a.tag < b.tag; });
    }
    // The samples made by camera() lack the RED entry, so they are rebuilt from the extended
    // entries. Codestream sizes grow by 7 bytes a frame (200, 207, 214), so a mix-up of frames or
    // lengths shows when the streams are compared.
    spec.samples.clear();
    for (int i = 0; i < frames; ++i)
        spec.samples.push_back(test::frameSample(entries, test::fakeCodestream(width, 32, 200 + 7 * size_t(i), uint32_t(i))));
    spec.tags = tags;
    spec.audio = test::AudioSpec{};
    return spec;
}

// Byte ranges [start, end) the rewrap may write: the fourcc, the format tags and
// the three entries of every frame header.
std::vector<std::pair<uint64_t, uint64_t>> patchableRanges(const fs::path& clip) {
    // Worked out on the source, yet valid for the output too, because the rewrap changes neither
    // the file length nor the position of a value. at() throws if a required tag or entry is
    // absent, which fails the test.
    MP4Reader reader(clip);
    const VideoTrack track = NikonRaw::videoTrack(reader);
    std::vector<std::pair<uint64_t, uint64_t>> ranges{{track.fourccOffset, track.fourccOffset + 4}};
    const auto tags = NCTG::parse(reader);
    for (uint32_t tag : FormatProfile::nctgTags) {
        const NCTGTag& t = tags.at(tag);
        ranges.emplace_back(t.dataOffset, t.dataOffset + t.data.size());
    }
    // This tag is not among nctgTags and may be absent, so it is looked up separately.
    if (tags.count(NCTG::tagFormatE)) {
        const NCTGTag& t = tags.at(NCTG::tagFormatE);
        ranges.emplace_back(t.dataOffset, t.dataOffset + t.data.size());
    }
    // Value offsets count from the start of the sample, so the sample's own file offset is added
    // to each.
    for (uint64_t offset : track.sampleOffsets) {
        const FrameHeader h(reader.read(offset, FrameHeader::size));
        for (const char* id : FormatProfile::frameIDs) {
            const FrameEntry& e = h.entries.at(id);
            ranges.emplace_back(offset + e.valueOffset, offset + e.valueOffset + e.value.size());
        }
    }
    return ranges;
}

// The offsets where two files of the same length differ, as cmp -l lists them.
std::vector<uint64_t> differingBytes(const fs::path& a, const fs::path& b) {
    const std::string x = test::readFile(a), y = test::readFile(b);
    EXPECT_EQ(x.size(), y.size());
    std::vector<uint64_t> out;
    // Bounded by the shorter file, so a length mismatch is reported by the check above without
    // reading past the end.
    for (size_t i = 0; i < std::min(x.size(), y.size()); ++i)
        if (x[i] != y[i]) out.push_back(i);
    return out;
}

// The codestream of every frame, read by our own reader.
std::vector<Bytes> codestreams(const fs::path& clip) {
    MP4Reader reader(clip);
    const VideoTrack track = NikonRaw::videoTrack(reader);
    std::vector<Bytes> out;
    for (int i = 0; i < track.frameCount(); ++i) {
        const Bytes sample = reader.read(track.sampleOffsets[size_t(i)], track.sampleSizes[size_t(i)]);
        const FrameHeader h(Bytes(sample.begin(), sample.begin() + FrameHeader::size));
        // The codestream begins right after the fixed-size header and runs for the length the
        // header gives. Bytes of the sample beyond that length are not compared.
        out.emplace_back(sample.begin() + FrameHeader::size, sample.begin() + FrameHeader::size + *h.codestreamLength);
    }
    return out;
}

FrameHeader frameHeader(const fs::path& clip, int frame) {
    MP4Reader reader(clip);
    return NikonRaw::frameHeader(reader, NikonRaw::videoTrack(reader), frame);
}

std::map<uint32_t, NCTGTag> clipTags(const fs::path& clip) { return NCTG::parse(MP4Reader(clip)); }

} // namespace

TEST(FormatProfile, ColourMatricesConvertBetweenTheKinds) {
    // The order of the factors matters: the conversion is applied on the left of the frame's
    // matrix. The product must match to the byte once it is stored in single precision.
    EXPECT_EQ(FormatProfile::data(Develop::mul(FormatProfile::nikonToRed(), *FormatProfile::matrix(nrawMatrix))),
              r3dneMatrix);
    EXPECT_EQ(FormatProfile::derivedMatrix(nrawMatrix, RawFlavor::r3dne), r3dneMatrix);

    // The way back starts from values already rounded to single precision, so the result is only
    // near the original and needs a tolerance.
    const auto back = FormatProfile::matrix(*FormatProfile::derivedMatrix(r3dneMatrix, RawFlavor::nraw));
    const auto original = FormatProfile::matrix(nrawMatrix);
    ASSERT_TRUE(back && original);
    for (size_t k = 0; k < 9; ++k) EXPECT_NEAR((*back)[k], (*original)[k], 1e-6) << k;
    EXPECT_NEAR((*original)[0], 0.6056069, 1e-7);
    EXPECT_NEAR((*original)[6], 0.006258499, 1e-9);

    // Lengths on both sides of the valid 37 are refused, as is an empty value.
    for (size_t length : {0u, 36u, 38u}) {
        EXPECT_FALSE(FormatProfile::matrix(Bytes(length, 0)));
        EXPECT_FALSE(FormatProfile::derivedMatrix(Bytes(length, 0), RawFlavor::r3dne));
    }
}

TEST(FormatProfile, ClipNameAndISOTags) {
    const FormatProfile& red = FormatProfile::r3dne();
    const Bytes stored = red.nctgValues.at(NCTG::tagREDClip);
    ASSERT_EQ(stored.size(), 256u);
    EXPECT_EQ(std::string(stored.begin() + 3, stored.begin() + 16), "VPVA_5303.R3D");
    struct {
        const char* file;
        std::string field;  // bytes 3 to 15
    } cases[] = {
        {"/out/A001_R3DNE.R3D", "A001_R3DNE.R3"},
        {"/out/A001_NEW.R3D", std::string("A001_NEW.R3D\0", 13)},
        {"/out/C.R3D", std::string("C.R3D\0\0\0\0\0\0\0\0", 13)},
    };
    // The name field holds 13 bytes. "A001_R3DNE.R3D" has 14 characters and loses its last one,
    // while "C.R3D" has 5 and is followed by 8 zeros. The bytes around the field must stay those
    // of the stored record.
    for (const auto& c : cases) {
        const Bytes tag = red.redClipTag(c.file);
        ASSERT_EQ(tag.size(), 256u);
        EXPECT_EQ(std::string(tag.begin() + 3, tag.begin() + 16), c.field) << c.file;
        EXPECT_TRUE(std::equal(tag.begin(), tag.begin() + 3, stored.begin()));
        EXPECT_TRUE(std::equal(tag.begin() + 16, tag.end(), stored.begin() + 16));
    }
    EXPECT_EQ(FormatProfile::nraw().redClipTag("/out/A001.R3D"), Bytes(256, 0));
    // Changing a copy leaves the shared built-in profile intact. A record without a recognisable
    // clip name is returned as it stands, and a missing one becomes 256 zeros.
    FormatProfile noName = red;
    noName.nctgValues[NCTG::tagREDClip] = Bytes(256, 7);
    EXPECT_EQ(noName.redClipTag("/out/A001.R3D"), Bytes(256, 7));
    noName.nctgValues.erase(NCTG::tagREDClip);
    EXPECT_EQ(noName.redClipTag("/out/A001.R3D"), Bytes(256, 0));

    // The ISO is the last four bytes, big-endian: 0x640 is 1600. Without an ISO the tag carries
    // 0x320, which is 800. The N-RAW profile gives zeros for the same request.
    EXPECT_EQ(red.redISOTag(1600), hexBytes("000100000002000000000640"));
    EXPECT_EQ(red.redISOTag(std::nullopt), hexBytes("000100000002000000000320"));
    EXPECT_EQ(FormatProfile::nraw().redISOTag(1600), Bytes(12, 0));

    // Padding only lengthens: 54 bytes grow to 256 with zeros, while 300 bytes are not cut.
    EXPECT_EQ(FormatProfile::padded(Bytes(54, 1), 256).size(), 256u);
    EXPECT_EQ(FormatProfile::padded(Bytes(54, 1), 256)[54], 0);
    EXPECT_EQ(FormatProfile::padded(Bytes(300, 1), 256), Bytes(300, 1));
}

TEST(FormatProfile, BuiltInProfiles) {
    for (RawFlavor flavor : RawFlavor::allCases) {
        const FormatProfile& p = FormatProfile::builtIn(flavor);
        EXPECT_EQ(p.flavor, flavor);
        EXPECT_TRUE(p.isBuiltIn);
        // The R3D NE profile holds 67 bytes for the RED block, but the rewrapped frames below keep
        // an entry of 65. A profile value's length is therefore not always the length written.
        const size_t frameSizes[] = {7, 37, size_t(flavor == RawFlavor::r3dne ? 67 : 65)};
        for (size_t k = 0; k < 3; ++k) EXPECT_EQ(p.frameValues.at(FormatProfile::frameIDs[k]).size(), frameSizes[k]);
        const size_t tagSizes[] = {2, 2, 2, 12, 256, 108, 8};
        for (size_t k = 0; k < 7; ++k) EXPECT_EQ(p.nctgValues.at(FormatProfile::nctgTags[k]).size(), tagSizes[k]);
        // The colour space name starts at byte 8 of the record.
        const Bytes& space = p.nctgValues.at(NCTG::tagColorSpace);
        EXPECT_EQ(ascii(space, 8, std::string(flavor.colorSpaceTag()).size()), flavor.colorSpaceTag());
    }
    const Bytes& a = FormatProfile::nraw().nctgValues.at(NCTG::tagColorSpace);
    const Bytes& b = FormatProfile::r3dne().nctgValues.at(NCTG::tagColorSpace);
    EXPECT_EQ(a[49], 0x01);
    EXPECT_EQ(b[49], 0x03);
}

TEST(FormatProfile, TemplateClips) {
    test::TempDir dir;
    const fs::path red = test::writeClip(dir / "T.R3D", test::ClipSpec::camera(RawFlavor::r3dne, 2)).path;
    const FormatProfile p = FormatProfile::fromTemplate(red);
    EXPECT_EQ(p.flavor, RawFlavor::r3dne);
    EXPECT_FALSE(p.isBuiltIn);
    EXPECT_EQ(p.frameValues, FormatProfile::r3dne().frameValues);
    EXPECT_EQ(p.nctgValues, FormatProfile::r3dne().nctgValues);

    // Makes a one-frame R3D NE clip with a single tag left out. Each call overwrites the same
    // L.R3D, so the clip must be used before the next call.
    auto lacking = [&](uint32_t tag) {
        auto spec = test::ClipSpec::camera(RawFlavor::r3dne, 1);
        auto tags = test::cameraTags(RawFlavor::r3dne, 52, 24, 1);
        std::erase_if(tags, [&](const test::ClipTag& t) { return t.tag == tag; });
        spec.tags = tags;
        return test::writeClip(dir / "L.R3D", spec).path;
    };
    auto noTable = test::ClipSpec::camera(RawFlavor::r3dne, 1);
    noTable.clipTags = false;
    // The clip is a function so that it is written only when its row runs; built up front, the two
    // rows sharing L.R3D would both see the last one. The first row shows that a clip without the
    // RED entry cannot serve as a template.
    struct {
        std::function<fs::path()> clip;
        KQError::Kind kind;
        std::string detail;
    } cases[] = {
        {[&] { return test::writeClip(dir / "N.NEV", test::ClipSpec::camera(RawFlavor::nraw, 1)).path; },
         KQError::Kind::notFound, "entrada 0200523d no modelo"},
        {[&] { return lacking(NCTG::tagREDISO); }, KQError::Kind::notFound, "tag NCTG 1020 no modelo"},
        {[&] { return lacking(NCTG::tagFormatD); }, KQError::Kind::notFound, "tag NCTG 20000c0 no modelo"},
        {[&] { return test::writeClip(dir / "X.R3D", noTable).path; }, KQError::Kind::notFound, "NCTG"},
        {[&] { return dir / "missing.R3D"; }, KQError::Kind::io, ""},
    };
    for (const auto& c : cases) {
        const fs::path clip = c.clip();
        const KQError e = errorOf([&] { FormatProfile::fromTemplate(clip); });
        EXPECT_EQ(e.kind(), c.kind) << clip;
        // An empty detail means that only the kind of error is checked.
        if (!c.detail.empty()) {
            EXPECT_EQ(e.detail(), c.detail);
        }
    }
}

TEST(Rewrap, NrawToR3dneAndBackChangesOnlyTheProfileBytes) {
    test::TempDir dir;
    fs::create_directories(dir / "out");
    const fs::path source = test::writeClip(dir / "A001.NEV", firmwareNraw(12)).path;
    const std::string sourceBytes = test::readFile(source);
    const fs::path red = dir / "out" / "A001.R3D";

    std::vector<std::pair<int, int>> calls;
    // The first flag asks for the RMD sidecar, the second for RED metadata to be added where the
    // source has none. The source here already carries it, so the second stays false.
    const RewrapReport there = Rewrap::run(source, red, RawFlavor::r3dne, std::nullopt, true, false, nullptr,
                                           [&](int done, int total) { calls.emplace_back(done, total); });
    EXPECT_EQ(there.from, RawFlavor::nraw);
    EXPECT_EQ(there.to, RawFlavor::r3dne);
    EXPECT_EQ(there.frames, 12);
    EXPECT_EQ(there.destination, red);
    // fourcc, 0x24, seven tags and 7 + 37 + 65 bytes a frame
    EXPECT_EQ(there.bytesPatched, 4 + 2 + (2 + 2 + 2 + 12 + 256 + 108 + 8) + 12 * (7 + 37 + 65));
    // Progress comes on the first frame, on each tenth after it, and on the last: 1, 11, 12.
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{1, 12}, {11, 12}, {12, 12}}));
    EXPECT_EQ(test::readFile(source), sourceBytes);
    // The output is built under this hidden name beside its destination, and the name must be gone
    // after success.
    EXPECT_FALSE(fs::exists(dir / "out" / ".A001.partial.R3D"));

    // Only bytes the profile names differ, and the picture data is the source's.
    const auto allowed = patchableRanges(source);
    for (uint64_t at : differingBytes(source, red))
        EXPECT_TRUE(std::any_of(allowed.begin(), allowed.end(), [&](auto& r) { return at >= r.first && at < r.second; }))
            << "byte " << at << " changed";
    EXPECT_EQ(codestreams(red), codestreams(source));

    const ClipInfo info = NikonRaw::info(red);
    EXPECT_EQ(info.flavor, RawFlavor::r3dne);
    EXPECT_EQ(info.colorSpace, "RWGLOG3G10");
    const auto tags = clipTags(red);
    EXPECT_EQ(tags.at(NCTG::tagFormatA).data, hexBytes("0041"));
    EXPECT_EQ(tags.at(NCTG::tagFormatB).data, hexBytes("0004"));
    EXPECT_EQ(tags.at(NCTG::tagFormatC).data, hexBytes("0003"));
    EXPECT_EQ(tags.at(NCTG::tagFormatE).data, hexBytes("0001"));
    EXPECT_EQ(tags.at(NCTG::tagREDISO).data, hexBytes("000100000002000000000320"));
    const Bytes& clipRecord = tags.at(NCTG::tagREDClip).data;
    EXPECT_EQ(std::string(clipRecord.begin() + 3, clipRecord.begin() + 16), std::string("A001.R3D\0\0\0\0\0", 13));
    for (int i = 0; i < 12; ++i) {
        const FrameHeader before = frameHeader(source, i), after = frameHeader(red, i);
        const Bytes &a = before.entries.at(FrameHeader::idLevels).value, &b = after.entries.at(FrameHeader::idLevels).value;
        // The check works both ways: bytes 3 and 4 must differ, and the other five must not.
        for (size_t k = 0; k < a.size(); ++k) EXPECT_EQ(a[k] != b[k], k == 3 || k == 4) << "frame " << i << " byte " << k;
        EXPECT_EQ(after.entries.at(FrameHeader::idColorMatrix).value, r3dneMatrix);
        const Bytes& block = after.entries.at(FrameHeader::idREDBlock).value;
        EXPECT_EQ(block.size(), 65u);
        EXPECT_EQ(block[12], 3);  // a frame no wider than 4199
        EXPECT_EQ(block[13], 171);
    }
    const std::string sidecar = test::readFile(dir / "out" / "A001.RMD");
    EXPECT_NE(sidecar.find("<iso type=\"int\" value=\"1600\" />"), std::string::npos);

    // These checks run only when ffprobe yields a result. Equal audio hashes show that the data
    // lying between the patched frames was not touched.
    if (auto probed = test::ffprobe(red, true)) {
        ASSERT_TRUE(probed->stream("video"));
        EXPECT_EQ(probed->stream("video")->tag, "NR3D");
        EXPECT_EQ(probed->packetsOf("video").size(), 12u);
        const auto sourceAudio = test::ffprobe(source, true)->packetsOf("audio");
        const auto audio = probed->packetsOf("audio");
        ASSERT_EQ(audio.size(), sourceAudio.size());
        for (size_t i = 0; i < audio.size(); ++i) EXPECT_EQ(audio[i].hash, sourceAudio[i].hash);
    }

    // And back: the N-RAW values return, the colour matrices within single precision.
    const fs::path back = dir / "A001_NRAW.NEV";
    const RewrapReport report = Rewrap::run(red, back, RawFlavor::nraw, std::nullopt, true, false);
    EXPECT_EQ(report.from, RawFlavor::r3dne);
    EXPECT_FALSE(fs::exists(dir / "A001_NRAW.RMD"));
    EXPECT_EQ(codestreams(back), codestreams(source));
    for (uint64_t at : differingBytes(source, back)) {
        // A range of 37 bytes can only be a colour matrix, since no other patchable range has that
        // length. The matrices may differ by rounding; every other value, the levels and RED block
        // included, must return exactly.
        const bool inMatrix = std::any_of(allowed.begin(), allowed.end(), [&](auto& r) {
            return r.second - r.first == 37 && at >= r.first && at < r.second;
        });
        const uint64_t formatE = clipTags(source).at(NCTG::tagFormatE).dataOffset;
        EXPECT_TRUE(inMatrix || at == formatE + 1) << "byte " << at << " changed";
    }
    // A narrow clip turned into N-RAW gets 2 here whatever the source stored, which is why the
    // second byte of this tag may differ above. The wide clip in the next test gets 1.
    EXPECT_EQ(clipTags(back).at(NCTG::tagFormatE).data, hexBytes("0002"));
    for (int i = 0; i < 12; ++i) {
        const auto a = FormatProfile::matrix(frameHeader(source, i).entries.at(FrameHeader::idColorMatrix).value);
        const auto b = FormatProfile::matrix(frameHeader(back, i).entries.at(FrameHeader::idColorMatrix).value);
        for (size_t k = 0; k < 9; ++k) EXPECT_NEAR((*a)[k], (*b)[k], 1e-6);
    }
    if (auto probed = test::ffprobe(back)) {
        EXPECT_EQ(probed->stream("video")->tag, "NRAW");
    }
}

TEST(Rewrap, WideClipsAndClipsOfTheTargetKind) {
    test::TempDir dir;
    // A clip wider than 4199 keeps the RED block bytes 12 and 13 and gets 0x24 = 1 either way.
    const fs::path wide = test::writeClip(dir / "W.NEV", firmwareNraw(2, 8268)).path;
    Rewrap::run(wide, dir / "W.R3D", RawFlavor::r3dne, std::nullopt, false, false);
    const Bytes block = frameHeader(dir / "W.R3D", 1).entries.at(FrameHeader::idREDBlock).value;
    EXPECT_EQ(block[12], 8);
    EXPECT_EQ(block[13], 20);
    EXPECT_FALSE(fs::exists(dir / "W.RMD"));
    Rewrap::run(dir / "W.R3D", dir / "W2.NEV", RawFlavor::nraw, std::nullopt, true, false);
    EXPECT_EQ(clipTags(dir / "W2.NEV").at(NCTG::tagFormatE).data, hexBytes("0001"));

    // A camera R3D NE clip rewrapped to its own kind keeps each frame's matrix and gets no sidecar.
    auto spec = test::ClipSpec::camera(RawFlavor::r3dne, 3);
    // An identity matrix is unlike the profile's, so a rewrap that wrote the profile's or a
    // derived one would be noticed.
    const Bytes own = FormatProfile::data({1, 0, 0, 0, 1, 0, 0, 0, 1});
    for (Bytes& sample : spec.samples) {
        const FrameHeader h(Bytes(sample.begin(), sample.begin() + FrameHeader::size));
        const FrameEntry& e = h.entries.at(FrameHeader::idColorMatrix);
        // The new value has the length of the old one, so it can be written over it without moving
        // the rest of the header.
        std::copy(own.begin(), own.end(), sample.begin() + long(e.valueOffset));
    }
    const fs::path camera = test::writeClip(dir / "C.R3D", spec).path;
    const RewrapReport report = Rewrap::run(camera, dir / "C2.R3D", RawFlavor::r3dne, std::nullopt, true, false);
    EXPECT_EQ(report.from, RawFlavor::r3dne);
    EXPECT_FALSE(fs::exists(dir / "C2.RMD"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(frameHeader(dir / "C2.R3D", i).entries.at(FrameHeader::idColorMatrix).value, own);
    EXPECT_EQ(codestreams(dir / "C2.R3D"), codestreams(camera));
}

TEST(Rewrap, AliasedFramesArePatchedOnceAndProgressEveryTenth) {
    test::TempDir dir;
    auto spec = firmwareNraw(100);
    spec.audio.reset();
    const test::BuiltClip built = test::writeClip(dir / "A.NEV", spec);
    std::vector<std::pair<int, int>> calls;
    const RewrapReport r = Rewrap::run(built.path, dir / "A.R3D", RawFlavor::r3dne, std::nullopt, false, false, nullptr,
                                       [&](int done, int total) { calls.emplace_back(done, total); });
    std::vector<std::pair<int, int>> expected;
    // Calls come at 1, 11, 21 and so on up to 91, and then once more for the last frame.
    for (int done = 1; done <= 91; done += 10) expected.emplace_back(done, 100);
    expected.emplace_back(100, 100);
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(r.frames, 100);

    // Point sample 1 at sample 0: that frame is patched once, and still counted.
    const Atom stco = *MP4Reader(built.path).find({"moov", "trak", "mdia", "minf", "stbl", "stco"});
    std::string bytes = test::readFile(built.path);
    // An stco payload has four bytes of version and flags and four of entry count, so the first
    // offset lies at byte 8 and the second at byte 12. Copying the first over the second makes
    // both samples read the same bytes.
    for (int k = 0; k < 4; ++k) bytes[stco.payloadStart() + 12 + size_t(k)] = bytes[stco.payloadStart() + 8 + size_t(k)];
    test::writeFile(dir / "B.NEV", bytes);
    const RewrapReport aliased = Rewrap::run(dir / "B.NEV", dir / "B.R3D", RawFlavor::r3dne, std::nullopt, false, false);
    EXPECT_EQ(aliased.frames, 100);
    // The difference is the 109 bytes of one frame's three entries, so the shared frame was
    // written once.
    EXPECT_EQ(r.bytesPatched - aliased.bytesPatched, 7 + 37 + 65);
}

TEST(Rewrap, FailuresLeaveNoDestination) {
    test::TempDir dir;
    const fs::path firmware = test::writeClip(dir / "F.NEV", firmwareNraw(20)).path;
    const fs::path plain = test::writeClip(dir / "P.NEV", firmwareNraw(2, 64, false)).path;
    const fs::path redTemplate = test::writeClip(dir / "T.R3D", test::ClipSpec::camera(RawFlavor::r3dne, 1)).path;
    fs::create_hard_link(firmware, dir / "link.NEV");
    fs::create_directories(dir / "folder.R3D");
    // A copy cut short in the middle of its media data: the error names it, not the output's partial.
    const fs::path cut = dir / "C.NEV";
    fs::copy_file(firmware, cut);
    fs::resize_file(cut, fs::file_size(firmware) / 2);
    // The first frame that ends beyond the shortened file is the one the error must name. The
    // index is read from the whole clip, whose offsets and sizes the copy shares.
    size_t firstCut = 0;
    {
        const MP4Reader reader(firmware);
        const VideoTrack track = NikonRaw::videoTrack(reader);
        while (track.sampleOffsets[firstCut] + track.sampleSizes[firstCut] <= fs::file_size(cut)) ++firstCut;
    }

    // Only the last row passes this control, so cancelling it does not affect the others.
    JobControl stop;
    // Each call is stored and run later, inside errorOf, so that its exception can be compared
    // with the expected kind and text.
    struct {
        std::string name;
        std::function<void()> call;
        fs::path destination;
        KQError::Kind kind;
        std::string detail;
    } cases[] = {
        {"template of the other kind",
         [&] { Rewrap::run(firmware, dir / "o1.NEV", RawFlavor::nraw, redTemplate, true, false); }, dir / "o1.NEV",
         KQError::Kind::invalid, "o clip modelo é R3D NE, não N-RAW"},
        {"no RED metadata",
         [&] { Rewrap::run(plain, dir / "o2.R3D", RawFlavor::r3dne, std::nullopt, true, false); }, dir / "o2.R3D",
         KQError::Kind::invalid, L("err.noRedMetadata")},
        {"a format tag missing",
         [&] { Rewrap::run(plain, dir / "o3.NEV", RawFlavor::nraw, std::nullopt, true, false); }, dir / "o3.NEV",
         KQError::Kind::notFound, "tag NCTG 27 na origem"},
        {"the source itself",
         [&] { Rewrap::run(firmware, dir / "f.nev", RawFlavor::nraw, std::nullopt, true, false); }, dir / "f.nev",
         KQError::Kind::invalid, "F.NEV: the output would be the original itself, so it was not converted"},
        {"a hard link of the source",
         [&] { Rewrap::run(dir / "link.NEV", firmware, RawFlavor::nraw, std::nullopt, true, false); }, fs::path(),
         KQError::Kind::invalid, "link.NEV: the output would be the original itself, so it was not converted"},
        {"a clip cut short",
         [&] { Rewrap::run(cut, dir / "o5.R3D", RawFlavor::r3dne, std::nullopt, true, false); }, dir / "o5.R3D",
         KQError::Kind::invalid, "C.NEV: o frame " + std::to_string(firstCut) + " passa do fim do ficheiro (clip cortado?)"},
        {"a folder in the way",
         [&] { Rewrap::run(firmware, dir / "folder.R3D", RawFlavor::r3dne, std::nullopt, true, false); }, fs::path(),
         KQError::Kind::invalid, "folder.R3D é uma pasta"},
        {"stopped during the patch",
         [&] {
             // The first progress report cancels the job, so the run stops while it is patching,
             // after the copy already exists under its partial name.
             Rewrap::run(firmware, dir / "o4.R3D", RawFlavor::r3dne, std::nullopt, true, false, &stop,
                         [&](int, int) { stop.cancel(); });
         },
         dir / "o4.R3D", KQError::Kind::cancelled, ""},
    };
    // This clip is the source of several rows and the destination of the hard link row, so it is
    // compared again once they have all run.
    const std::string firmwareBytes = test::readFile(firmware);
    for (const auto& c : cases) {
        const KQError e = errorOf(c.call);
        EXPECT_EQ(e.kind(), c.kind) << c.name;
        EXPECT_EQ(e.detail(), c.detail) << c.name;
        // A row has no path here when its destination already exists: the source clip or the
        // folder. f.nev must be absent: it differs from F.NEV only in case, and the run refuses it
        // even where the file system would treat the two as separate files.
        if (!c.destination.empty()) {
            EXPECT_FALSE(fs::exists(c.destination)) << c.name;
        }
    }
    EXPECT_EQ(test::readFile(firmware), firmwareBytes);
    // One scan of the folder covers the partial files of every row, since all destinations lie
    // directly in it.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
}

TEST(Rewrap, AFullDiskLeavesNothingBehind) {
    test::TempDir dir;
    const fs::path source = test::writeClip(dir / "A.NEV", firmwareNraw(20)).path;
    // The source must exceed the limit set below, or the copy would succeed and nothing would be
    // tested.
    ASSERT_GT(fs::file_size(source), 16384u);
    // The limit applies to a whole process, and an unprivileged one cannot raise its hard limit
    // again, so it is set in a child to spare the other tests.
    const int status = test::runInChild([&] {
        // By default this signal ends the process when a write passes the limit. Ignored, it lets
        // the write fail with an error that the rewrap can report.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16384, 16384};  // files may not grow past 16 KiB: a full disk
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        const KQError e = errorOf([&] { Rewrap::run(source, dir / "A.R3D", RawFlavor::r3dne, std::nullopt, true, false); });
        EXPECT_EQ(e.kind(), KQError::Kind::io);
        EXPECT_NE(e.detail().find("A.NEV"), std::string::npos) << e.detail();
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(dir / "A.R3D"));
    EXPECT_FALSE(fs::exists(dir / ".A.partial.R3D"));
}

TEST(Rewrap, AStoppedRunKeepsTheFileAlreadyInPlace) {
    test::TempDir dir;
    const fs::path source = test::writeClip(dir / "A.NEV", firmwareNraw(20)).path;
    Rewrap::run(source, dir / "A.R3D", RawFlavor::r3dne, std::nullopt, true, false);
    const std::string previous = test::readFile(dir / "A.R3D"), sidecar = test::readFile(dir / "A.RMD");
    JobControl stop;
    // The second run asks for no sidecar and is cancelled at its first progress report. It must
    // neither replace the earlier output nor remove the sidecar that goes with it.
    const KQError e = errorOf([&] {
        Rewrap::run(source, dir / "A.R3D", RawFlavor::r3dne, std::nullopt, false, false, &stop,
                    [&](int, int) { stop.cancel(); });
    });
    EXPECT_TRUE(e.isCancelled());
    EXPECT_EQ(test::readFile(dir / "A.R3D"), previous);
    EXPECT_EQ(test::readFile(dir / "A.RMD"), sidecar);  // it still belongs to the output in place
    EXPECT_FALSE(fs::exists(dir / ".A.partial.R3D"));

    EXPECT_EQ(Rewrap::defaultDestination("/cards/A001.NEV", RawFlavor::r3dne, "/out"), fs::path("/out/A001.R3D"));
    EXPECT_EQ(Rewrap::defaultDestination("/cards/A001.R3D", RawFlavor::nraw, "/out"), fs::path("/out/A001.NEV"));
    // In the originals' own folder the name never meets another clip of the stem.
    EXPECT_EQ(Rewrap::defaultDestination(dir / "A.NEV", RawFlavor::r3dne, dir.path()), dir / "A_R3DNE.R3D");
}

TEST(Rewrap, PatchWithATemplateNamesTheOutputBeingWritten) {
    test::TempDir dir;
    const fs::path source = test::writeClip(dir / "A.NEV", firmwareNraw(3)).path;
    auto templateSpec = test::ClipSpec::camera(RawFlavor::r3dne, 1);
    auto tags = test::cameraTags(RawFlavor::r3dne, 64, 32, 1);
    // A value of its own shows that the tag came from the template and not from the built-in
    // profile.
    for (auto& t : tags)
        if (t.tag == NCTG::tagFormatD) t.data = hexBytes("1122334455667788");
    templateSpec.tags = tags;
    const fs::path templ = test::writeClip(dir / "T.R3D", templateSpec).path;

    // The patch works on the partial file, but the clip record must carry the final name.
    // "Final.R3D" has 9 characters, so 4 zeros fill the 13-byte field.
    files::PartialFile out(dir / "Final.R3D");
    out.copyFrom(source);
    Rewrap::patch(out, FormatProfile::fromTemplate(templ));
    const auto patched = clipTags(out.partial());
    EXPECT_EQ(patched.at(NCTG::tagFormatD).data, hexBytes("1122334455667788"));
    const Bytes& record = patched.at(NCTG::tagREDClip).data;
    EXPECT_EQ(std::string(record.begin() + 3, record.begin() + 16), std::string("Final.R3D\0\0\0\0", 13));
    // A template's matrix is written as it stands, not derived from the frame's.
    EXPECT_EQ(frameHeader(out.partial(), 2).entries.at(FrameHeader::idColorMatrix).value, r3dneMatrix);
    // Patching in place also refuses a template of the other kind, with the same message as a full
    // run.
    EXPECT_EQ(errorOf([&] { Rewrap::patchInPlace(out.partial(), RawFlavor::nraw, templ); }).detail(),
              "o clip modelo é R3D NE, não N-RAW");
}

TEST(Rewrap, SynthesizedRedMetadata) {
    test::TempDir dir;
    auto spec = firmwareNraw(100, 64, false);  // a camera without R3D NE firmware
    const fs::path source = test::writeClip(dir / "Z.NEV", spec).path;
    std::vector<std::pair<int, int>> calls;
    // With the second flag set, the run adds the RED entry and tags that this source lacks, where
    // the same call without it fails.
    const RewrapReport r = Rewrap::run(source, dir / "Z.R3D", RawFlavor::r3dne, std::nullopt, true, true, nullptr,
                                       [&](int done, int total) { calls.emplace_back(done, total); });
    EXPECT_EQ(r.frames, 100);
    // The added entry takes its room inside the fixed-size header, so the codestreams stay whole.
    EXPECT_EQ(codestreams(dir / "Z.R3D"), codestreams(source));
    for (int i : {0, 57, 99}) {
        const FrameHeader h = frameHeader(dir / "Z.R3D", i);
        EXPECT_EQ(h.entries.at(FrameHeader::idREDBlock).value.size(), 65u);
        EXPECT_EQ(h.entries.at(FrameHeader::idColorMatrix).value, r3dneMatrix);
    }
    const auto tags = clipTags(dir / "Z.R3D");
    EXPECT_EQ(tags.at(NCTG::tagFormatC).data, hexBytes("0003"));
    EXPECT_EQ(tags.at(NCTG::tagREDISO).data, hexBytes("000100000002000000000320"));
    EXPECT_EQ(std::string(tags.at(NCTG::tagREDClip).data.begin() + 3, tags.at(NCTG::tagREDClip).data.begin() + 8),
              "Z.R3D");
    // This is half a stop below the 1600 given for the clip with firmware metadata: 1600 / 1.414
    // is about 1131.
    EXPECT_NE(test::readFile(dir / "Z.RMD").find("<iso type=\"int\" value=\"1131\" />"), std::string::npos);

    // Two passes share one scale of 100. The first reports each fifth frame at half weight, with
    // integer division: 2, 5, 7, up to 50. The second starts at 50 + 1 / 2 = 50, so 50 comes
    // twice, then goes on by fives to 95 and ends with 100.
    std::vector<std::pair<int, int>> expected;
    for (int done = 5; done <= 100; done += 5) expected.emplace_back(done / 2, 100);
    for (int done = 1; done <= 91; done += 10) expected.emplace_back(50 + done / 2, 100);
    expected.emplace_back(100, 100);
    EXPECT_EQ(calls, expected);
    if (auto probed = test::ffprobe(dir / "Z.R3D")) {
        EXPECT_EQ(probed->stream("video")->tag, "NR3D");
        EXPECT_EQ(probed->packetsOf("video").size(), 100u);
    }

    // A frame header without room for the entry fails the run, and nothing is left.
    auto entries = test::cameraEntries(RawFlavor::nraw, 64, 32);
    const FrameHeader plain(test::frameHeaderBytes(entries, 100));
    // Finds the NRTA box after the colour matrix. Its length is the big-endian number in the four
    // bytes before its name.
    size_t nrta = 0;
    for (size_t p = plain.entries.at(FrameHeader::idColorMatrix).valueOffset; p + 4 <= 1024; ++p)
        if (ascii(plain.raw, p, 4) == "NRTA") nrta = be32(plain.raw, p - 4);
    // Guards the subtraction below, which is unsigned and would wrap around if the box were not
    // found or were too small.
    ASSERT_GT(nrta, 100u);
    // An entry costs 12 bytes besides its value, so this one uses up nrta - 84 bytes. The RED
    // entry needs 65 + 12 = 77 of the remaining 84, leaving 7, one short of the 8 bytes that the
    // NRTA's own length and name take.
    entries.push_back({"01900099", Bytes(nrta - 84 - 12, 0)});  // leaves an NRTA of 84 bytes
    auto full = test::ClipSpec::camera(RawFlavor::nraw, 3);
    // Only the third frame is short of room, so a run must fail cleanly even though the frames
    // before it have space.
    full.samples[2] = test::frameSample(entries, test::fakeCodestream(64, 32, 256, 2));
    const fs::path tight = test::writeClip(dir / "T.NEV", full).path;
    const KQError e = errorOf([&] { Rewrap::run(tight, dir / "T.R3D", RawFlavor::r3dne, std::nullopt, true, true); });
    EXPECT_EQ(e.detail(), "cabeçalho Nikon sem espaço para a entrada RED");
    EXPECT_FALSE(fs::exists(dir / "T.R3D"));
    EXPECT_FALSE(fs::exists(dir / "T.RMD"));
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".partial"), std::string::npos) << entry.path();
}
