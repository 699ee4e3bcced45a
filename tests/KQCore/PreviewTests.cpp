/*
 * Checks the colour matrices, white-balance gains and still pictures behind the before/after
 * preview against hand-worked numbers and independently built images. The helpers make tiny 16 × 4
 * Bayer clips from one lossless codestream, so the brightness of a given pixel is known in
 * advance. A test writes such a clip to a temporary directory, renders it through Preview, then
 * rebuilds the expected picture with develop, developFrame or engineStill from the stored sample.
 * Both sides must use the same exposure, look and matrix bytes, because the pictures are compared
 * pixel for pixel.
 */
#include "ClipBuilder.hpp"
#include "EncodedClip.hpp"
#include "TestSupport.hpp"
#include "container/KQError.hpp"
#include "container/MP4.hpp"
#include "develop/Develop.hpp"
#include "develop/Lut3D.hpp"
#include "develop/RedSDK.hpp"
#include "loc/L10n.hpp"
#include "raw/Preview.hpp"
#include "raw/RawJob.hpp"
#include "raw/Rewrap.hpp"
#include "tico.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

using namespace kq;
using test::HeaderEntry;

namespace {

// Multiplies a row-major matrix by a column vector: element (i, j) sits at index i * 3 + j, so
// out[1] uses m[3], m[4] and m[5].
std::array<double, 3> times(const Develop::Matrix& m, const std::array<double, 3>& v) {
    std::array<double, 3> out{};
    for (size_t i = 0; i < 3; ++i) out[i] = m[i * 3] * v[0] + m[i * 3 + 1] * v[1] + m[i * 3 + 2] * v[2];
    return out;
}

void expectIdentity(const Develop::Matrix& m, double tolerance) {
    // Indices 0, 4 and 8 are the diagonal of a row-major 3 × 3 matrix, which is what k % 4 == 0
    // picks out.
    for (size_t k = 0; k < 9; ++k) EXPECT_NEAR(m[k], k % 4 == 0 ? 1.0 : 0.0, tolerance) << "element " << k;
}

// The 64 is the codestream length the header announces. No codestream follows it, because the
// callers look at the entries alone.
FrameHeader headerWith(const std::vector<HeaderEntry>& entries) {
    return FrameHeader(test::frameHeaderBytes(entries, 64));
}

} // namespace

TEST(PreviewMatrices, PrimariesInverseAndProduct) {
    const Develop::Matrix rec709 = Develop::primariesToXYZ({{{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}}});
    // Multiplying by (1, 1, 1) sums the rows, which gives the XYZ of white. The expected values
    // are those of the D65 point x = 0.3127, y = 0.3290 with Y scaled to 1: X = 0.3127 / 0.3290 =
    // 0.95046 and Z = 0.3583 / 0.3290 = 1.08906.
    const auto white = times(rec709, {1, 1, 1});
    EXPECT_NEAR(white[0], 0.9504559270516716, 1e-12);
    EXPECT_NEAR(white[1], 1.0, 1e-12);
    EXPECT_NEAR(white[2], 1.0890577507598784, 1e-12);
    EXPECT_NEAR(rec709[3], 0.2126, 1e-4);  // the familiar luminance weights
    EXPECT_NEAR(rec709[4], 0.7152, 1e-4);
    EXPECT_NEAR(rec709[5], 0.0722, 1e-4);
    expectIdentity(Develop::mul(Develop::inv(rec709), rec709), 1e-12);
    expectIdentity(Develop::mul(rec709, Develop::inv(rec709)), 1e-12);

    // The rounded sRGB constants are the inverse of the same primaries.
    expectIdentity(Develop::mul(Develop::xyzToRec709, rec709), 2e-4);

    // White maps to equal REDWideGamutRGB components, and the matrix is the inverse of the gamut's.
    const auto rwgWhite = times(Develop::xyzToRWG(), {0.9504559270516716, 1.0, 1.0890577507598784});
    for (double c : rwgWhite) EXPECT_NEAR(c, 1.0, 1e-12);
    expectIdentity(Develop::mul(Develop::xyzToRWG(), Develop::primariesToXYZ(Develop::redWideGamut)), 1e-12);
    // Comparing addresses shows that two calls hand out a reference to one stored matrix, not a
    // fresh result.
    EXPECT_EQ(&Develop::xyzToRWG(), &Develop::xyzToRWG());

    // Row i of a · b takes row i of a; a non-symmetric pair shows the order.
    const Develop::Matrix a{1, 2, 3, 4, 5, 6, 7, 8, 10}, b{0, 1, 0, 0, 0, 1, 1, 0, 0};
    // The rows of b pick out components 2, 3 and 1, so a · b moves the columns of a: its first row
    // is 1·(0,1,0) + 2·(0,0,1) + 3·(1,0,0) = (3, 1, 2). The product b · a would start with 4, 5, 6
    // instead.
    EXPECT_EQ(Develop::mul(a, b), (Develop::Matrix{3, 1, 2, 6, 4, 5, 10, 7, 8}));
    // The determinant of a is 2 + 4 - 9 = -3. The first element is therefore (5·10 - 6·8) / -3 =
    // -2/3 and the second is -(2·10 - 3·8) / -3 = -4/3, so a transposed or unsigned cofactor would
    // show up here.
    const Develop::Matrix ai = Develop::inv(a);
    EXPECT_NEAR(ai[0], -2.0 / 3.0, 1e-12);
    EXPECT_NEAR(ai[1], -4.0 / 3.0, 1e-12);
    EXPECT_NEAR(ai[2], 1.0, 1e-12);
    EXPECT_NEAR(ai[8], 1.0, 1e-12);
    // The second row is twice the first, so the determinant is 0. A singular matrix must come back
    // with no finite element and without an exception, and a caller can detect it by testing for
    // finite values.
    for (double v : Develop::inv({1, 2, 3, 2, 4, 6, 0, 0, 1})) EXPECT_FALSE(std::isfinite(v));
}

TEST(PreviewMatrices, CameraMatrixFromEntry) {
    const std::vector<float> stored{0.5f, 0.25f, -0.125f, 0.1f, 1.0f, 0.0f, 0.0f, -0.2f, 1.2f};
    const Bytes entry = test::entryFloats(FrameHeader::idColorMatrix, stored).value;
    // Nine 4-byte floats take 36 bytes and the stored value has one byte more, so a matrix entry
    // is 37 bytes long.
    ASSERT_EQ(entry.size(), 37u);
    const Develop::Matrix m = Develop::matrix(ByteView(entry));
    // Exact comparison is right here because widening a float to double loses nothing.
    for (size_t k = 0; k < 9; ++k) EXPECT_EQ(m[k], double(stored[k]));

    // The length must match exactly. An entry of 36 or 38 bytes gives the default camera matrix
    // just as an absent entry does, even though the longer one still holds nine complete floats.
    Bytes shorter(entry.begin(), entry.end() - 1), longer = entry;
    longer.push_back(0);
    EXPECT_EQ(Develop::matrix(ByteView(shorter)), Develop::defaultCameraMatrix);
    EXPECT_EQ(Develop::matrix(ByteView(longer)), Develop::defaultCameraMatrix);
    EXPECT_EQ(Develop::matrix(std::nullopt), Develop::defaultCameraMatrix);
}

TEST(PreviewMatrices, WhiteBalanceGainsFromHeader) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> stored;
        float r, b;
    };
    // Both gains must lie strictly between 0.1 and 10, and one bad value discards the pair: {2.0,
    // 10.0} yields 1.32 and 1.9, not 2.0 and 1.9. NaN and infinity count as out of range, and
    // floats after the first two are ignored.
    const Case cases[] = {
        {{2.1f, 1.4f}, 2.1f, 1.4f},
        {{2.1f, 1.4f, 1.0f, 1.0f}, 2.1f, 1.4f},
        {{0.11f, 9.9f}, 0.11f, 9.9f},
        {{0.1f, 2.0f}, 1.32f, 1.9f},
        {{2.0f, 10.0f}, 1.32f, 1.9f},
        {{-3.0f, 2.0f}, 1.32f, 1.9f},
        {{nan, 2.0f}, 1.32f, 1.9f},
        {{2.0f, inf}, 1.32f, 1.9f},
        {{2.0f}, 1.32f, 1.9f},  // 5 bytes: too short to hold blue
    };
    for (const Case& c : cases) {
        const auto gains = Develop::wbGains(headerWith({test::entryFloats(FrameHeader::idWBGains, c.stored)}));
        EXPECT_EQ(gains.r, c.r) << c.stored[0];
        EXPECT_EQ(gains.b, c.b) << c.stored[0];
    }
    // Exactly 8 value bytes are not enough; a ninth makes blue readable.
    Bytes eight = test::entryFloats(FrameHeader::idWBGains, {2.0f, 3.0f}).value;
    // Two floats make a 9-byte value, so dropping the last byte leaves 8. Red then falls back to
    // 1.32 too, although blue is the value that was cut short.
    eight.pop_back();
    EXPECT_EQ(Develop::wbGains(headerWith({{FrameHeader::idWBGains, eight}})).r, 1.32f);
    const auto missing = Develop::wbGains(headerWith({}));
    EXPECT_EQ(missing.r, 1.32f);
    EXPECT_EQ(missing.b, 1.9f);
}

TEST(PreviewLook, RawValues) {
    EXPECT_EQ(PreviewLook(PreviewLook::log).rawValue(), "log");
    EXPECT_EQ(PreviewLook(PreviewLook::rec709).id(), "rec709");
    // Lookup by raw value is exact, case included, so "Rec709" further down finds nothing.
    EXPECT_EQ(PreviewLook::fromRawValue("rec709"), PreviewLook::rec709);
    EXPECT_EQ(PreviewLook::fromRawValue("log"), PreviewLook::log);
    EXPECT_FALSE(PreviewLook::fromRawValue("Rec709"));
    EXPECT_FALSE(PreviewLook::fromRawValue(""));
}

// ---- Development of real frames and the before/after stills ----

namespace {

namespace fs = std::filesystem;

// Planes of 8 × 2 samples (a 16 × 4 Bayer frame). Along each row plane 0 holds
// pairs of black, one unit of light (black + 1033), and 400 and 800 above black
// (two stops apart in light, since samples carry its square root); the colour
// planes are neutral. The codec's finest level keeps exactly these values.
constexpr int planeW = 8, planeRows = 2, cfaW = 16, cfaH = 4;
// The levels come in pairs so that neighbouring columns agree. Relative to black at 7158 they are
// 0, 1033, 400 and 800; squared against the unit, 400 is (400 / 1033)² ≈ 0.15 of its light and 800
// is ≈ 0.60.
constexpr std::array<uint16_t, planeW> greens{7158, 7158, 8191, 8191, 7558, 7558, 7958, 7958};
// The enumerators are the first column of their pair in greens and serve directly as x
// coordinates, since a developed still has one pixel per plane sample.
enum Pixel { black = 0, unit = 2, dim = 4, bright = 6 };

using Planes = std::unique_ptr<tico_planes, void (*)(tico_planes*)>;

// Encodes the known planes and decodes them again before returning the codestream. The later tests
// expect exact 8-bit colours, so a coding loss has to be reported here, where its cause is plain,
// and not as a wrong colour further on.
Bytes knownCodestream() {
    const Planes planes(tico_planes_alloc(planeW, planeRows), tico_planes_free);
    // Taking i modulo planeW repeats the same row in both plane rows. Plane 0 carries the pattern,
    // while the other three hold the constant 8192 that stands for neutral colour.
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < planeW * planeRows; ++i)
            planes->p[k][i] = k == 0 ? greens[size_t(i % planeW)] : uint16_t(8192);
    const Bytes cs = test::exactCodestream(*planes, cfaW, cfaH);

    tico_header hd{};
    const Planes back(tico_planes_alloc(planeW, planeRows), tico_planes_free);
    EXPECT_EQ(tico_parse_header(cs.data(), cs.size(), &hd), 0);
    EXPECT_EQ(tico_decode(cs.data(), cs.size(), &hd, back.get(), 1), 0);
    for (int k = 0; k < 4; ++k)
        EXPECT_TRUE(std::equal(back->p[k], back->p[k] + planeW * planeRows, planes->p[k])) << "lossless, plane " << k;
    return cs;
}

// Entries store 4-byte floats, so the matrix is rounded on the way in. Expected pictures should be
// built from these same bytes, not from the double matrix.
Bytes matrixEntry(const Develop::Matrix& m) {
    std::vector<float> values;
    for (double v : m) values.push_back(float(v));
    return test::entryFloats(FrameHeader::idColorMatrix, values).value;
}

// The camera matrix of the test clips undoes the log look's output matrix, so
// that the log looks show camera RGB channel by channel.
Bytes cameraEntry(RawFlavor flavor) {
    // The log look of R3D NE goes from XYZ to REDWideGamutRGB, and that of N-RAW from XYZ to
    // Rec.2020. Giving the camera the opposite matrix makes the two cancel, so an uneven gain
    // changes its own channel alone.
    return matrixEntry(flavor == RawFlavor::r3dne ? Develop::primariesToXYZ(Develop::redWideGamut)
                                                  : Develop::inv(Develop::xyzToRec2020));
}

// Builds a frame's header entries from the standard camera set, overwriting the values of the
// gains and matrix entries and leaving the rest and the order as they were.
std::vector<HeaderEntry> entries(RawFlavor flavor, bool red, float wbR, float wbB) {
    std::vector<HeaderEntry> out;
    for (HeaderEntry& e : test::cameraEntries(flavor, cfaW, cfaH)) {
        if (e.id == FrameHeader::idWBGains) e.value = test::entryFloats(e.id, {wbR, wbB}).value;
        if (e.id == FrameHeader::idColorMatrix) e.value = cameraEntry(flavor);
        out.push_back(e);
    }
    // The RED block is borrowed from the end of the R3D NE entry set, so this depends on that set
    // keeping the block last. For an R3D NE clip the red flag changes nothing here.
    if (red && flavor == RawFlavor::nraw)
        out.push_back({FrameHeader::idREDBlock, test::cameraEntries(RawFlavor::r3dne, cfaW, cfaH).back().value});
    return out;
}

// Two frames of the known planes: white-balance gains 1 and 1, then 2 and 0.5.
// red: an N-RAW clip of a camera with R3D NE firmware (RED entry and tag).
ClipInfo knownClip(const test::TempDir& dir, RawFlavor flavor, bool red = false) {
    test::ClipSpec spec;
    spec.flavor = flavor;
    spec.width = cfaW;
    spec.height = cfaH;
    const Bytes cs = knownCodestream();
    // Both frames share one codestream and differ in their gains alone, so a difference between
    // the two pictures can be traced to the header that was read.
    spec.samples = {test::frameSample(entries(flavor, red, 1.0f, 1.0f), cs),
                    test::frameSample(entries(flavor, red, 2.0f, 0.5f), cs)};
    if (red && flavor == RawFlavor::nraw) {
        auto tags = test::cameraTags(flavor, cfaW, cfaH, 2);
        for (const auto& tag : test::cameraTags(RawFlavor::r3dne, cfaW, cfaH, 2))
            if (tag.tag == NCTG::tagFormatC || tag.tag == NCTG::tagREDISO || tag.tag == NCTG::tagREDClip)
                tags.push_back(tag);
        // The borrowed tags were appended at the end, so the list is sorted again by tag number. A
        // stable sort leaves entries with equal numbers in their earlier order.
        std::stable_sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) { return a.tag < b.tag; });
        spec.tags = tags;
    }
    // The name depends on the red flag and the kind, which lets a plain and a red N-RAW clip live
    // in one directory. A second call with the same arguments overwrites the first file.
    const fs::path path = dir / (std::string(red ? "red" : "plain") + "." + std::string(flavor.fileExtension()));
    test::writeClip(path, spec);
    return NikonRaw::info(path);
}

std::array<int, 3> rgb(const RGBAImage& image, int x, int y = 0) {
    // A pixel takes four bytes, RGBA, and rows follow each other without padding: x = 2, y = 1 in
    // an image 8 wide starts at byte (8 + 2) * 4 = 40.
    const size_t at = (size_t(y) * size_t(image.width) + size_t(x)) * 4;
    return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2]};
}

PreviewResult same(const ClipInfo& clip, int frame, PreviewLook look, double ev,
                   const std::optional<fs::path>& lut = std::nullopt) {
    // The target is the clip's own kind, so no matrix conversion or RED block comes into play and
    // both stills should show the same development.
    return Preview::renderRewrap(clip, frame, clip.flavor, false, std::nullopt, false, ev, look, lut);
}

// A 2-point cube: identity, or one minus each component.
std::string cubeText(bool inverted) {
    std::string text = "LUT_3D_SIZE 2\n";
    for (int i = 0; i < 8; ++i) {
        for (int c = 0; c < 3; ++c) text += ((i >> c & 1) != int(inverted)) ? "1 " : "0 ";
        text += "\n";
    }
    return text;
}

// A frame's sample as stored in the clip.
Bytes sampleOf(const ClipInfo& clip, int frame) {
    MP4Reader reader(clip.url);
    const VideoTrack track = NikonRaw::videoTrack(reader);
    // The frame number indexes the sample tables directly and is not clamped, so callers must pass
    // one that exists. The result is the frame header followed by the codestream.
    return reader.read(track.sampleOffsets[size_t(frame)], track.sampleSizes[size_t(frame)]);
}

RGBAImage develop(ByteView sample, std::optional<ByteView> entry, RawFlavor dataFlavor, RawFlavor view,
                  PreviewLook look, double ev, const Lut3D* lut = nullptr) {
    // A sample is split at FrameHeader::size. The matrix entry comes in separately from the
    // header, so a test can develop a frame with the matrix of another kind without editing the
    // sample.
    const FrameHeader header(sub(sample, 0, FrameHeader::size));
    return Preview::image(sample.subspan(FrameHeader::size), header, entry, dataFlavor, view, look, ev, lut, 1);
}

// A frame of a known clip developed as its own kind.
RGBAImage developFrame(const ClipInfo& clip, int frame, PreviewLook look, double ev, const Lut3D* lut = nullptr) {
    return develop(sampleOf(clip, frame), cameraEntry(clip.flavor), clip.flavor, clip.flavor, look, ev, lut);
}

// The sample with its colour-matrix entry replaced (same length).
Bytes withMatrix(Bytes sample, ByteView matrix) {
    const FrameHeader header(sub(sample, 0, FrameHeader::size));
    const FrameEntry& entry = header.entries.at(FrameHeader::idColorMatrix);
    EXPECT_EQ(entry.value.size(), matrix.size());
    // The value offset can be used on the sample as it is because the header starts at its first
    // byte. The new matrix must have the old one's length, or the write would run into the bytes
    // that follow.
    std::copy(matrix.begin(), matrix.end(), sample.begin() + ptrdiff_t(entry.valueOffset));
    return sample;
}

// The develop engine's still of a one-frame R3D NE clip of the sample.
RGBAImage engineStill(const test::TempDir& dir, const Bytes& sample, double ev, bool rec709) {
    // The engine reads clips from disk, so the sample is wrapped in a one-frame file first. The
    // path is fixed and each call replaces the previous still, which works because the picture is
    // decoded before the function returns.
    test::ClipSpec spec;
    spec.flavor = RawFlavor::r3dne;
    spec.width = cfaW;
    spec.height = cfaH;
    spec.samples = {sample};
    const fs::path path = dir / "still.R3D";
    test::writeClip(path, spec);
    return RedSDK::decode(path, 0, false, ev, rec709);
}

// Returning "no error" when nothing is thrown turns a missing exception into an ordinary text
// mismatch. Exceptions of types other than KQError pass through to the test runner.
std::string errorDetail(const std::function<void()>& body) {
    try {
        body();
    } catch (const KQError& e) {
        return e.detail();
    }
    return "no error";
}

} // namespace

TEST(PreviewImage, KnownPixelsInBothLooks) {
    test::TempDir dir;
    const ClipInfo nraw = knownClip(dir, RawFlavor::nraw), r3d = knownClip(dir, RawFlavor::r3dne);
    using Look = PreviewLook;
    struct Case {
        const ClipInfo* clip;
        PreviewLook look;
        int frame;
        double ev;  // -1: exposure 2 × 2^-1 = 1, one unit of light stays 1.0
        Pixel x;
        std::array<int, 3> expected;
    };
    // N-Log of c ≥ 0.328: (150 ln c + 619) / 1023; of 0: 650 ∛0.0075 / 1023. Log3G10 of c:
    // 0.224282 log10(155.97533 (c + 0.01) + 1). Rec.709: the display tone map of grey c,
    // 0.6c (2.51 · 0.6c + 0.03) / (0.6c (2.43 · 0.6c + 0.59) + 0.14), to the power 1/2.4.
    // Every value goes through a 4096-step table of 8-bit codes.
    const Case cases[] = {
        {&nraw, Look::log, 0, -1, black, {32, 32, 32}},    // N-Log 0.1244
        {&nraw, Look::log, 0, -1, unit, {154, 154, 154}},  // N-Log 0.6051
        {&nraw, Look::log, 0, 1, unit, {206, 206, 206}},   // four units of light: N-Log 0.8084
        {&nraw, Look::log, 1, -1, unit, {180, 154, 128}},  // gains 2 and 0.5: N-Log 0.7067, 0.5035
        {&nraw, Look::rec709, 0, -1, black, {0, 0, 0}},
        {&nraw, Look::rec709, 0, -1, unit, {216, 216, 216}},  // tone 0.6733
        {&nraw, Look::rec709, 0, 1, unit, {248, 248, 248}},   // tone 0.9343
        {&r3d, Look::log, 0, -1, black, {23, 23, 23}},        // Log3G10 0.0917
        {&r3d, Look::log, 0, -1, unit, {126, 126, 126}},      // Log3G10 0.4934
        {&r3d, Look::log, 1, -1, unit, {143, 126, 109}},      // Log3G10 0.5602, 0.4275
        {&r3d, Look::rec709, 0, -1, unit, {216, 216, 216}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.clip->flavor.label() << " " << c.look.rawValue() << " frame " << c.frame
                                        << " ev " << c.ev << " pixel " << int(c.x));
        const RGBAImage image = developFrame(*c.clip, c.frame, c.look, c.ev);
        // The still has half the Bayer size in each direction, 8 × 2 for a 16 × 4 frame, because
        // one Bayer cell gives one pixel.
        ASSERT_EQ(image.width, planeW);
        ASSERT_EQ(image.height, planeRows);
        // Worked for unit light in Rec.709: 0.6 · (1.506 + 0.03) / (0.6 · (1.458 + 0.59) + 0.14) =
        // 0.6733, to the power 1/2.4 is 0.848, and times 255 gives code 216.
        EXPECT_EQ(rgb(image, c.x), c.expected);
        // Both plane rows hold the same samples, so a wrong row stride would show as a difference
        // in the second row.
        EXPECT_EQ(rgb(image, c.x, 1), c.expected);
        EXPECT_EQ(image.pixels[4 * size_t(c.x) + 3], 255);
    }
}

TEST(PreviewImage, ExposureOffsetsScaleLight) {
    test::TempDir dir;
    const ClipInfo clip = knownClip(dir, RawFlavor::nraw);
    // The bright pixel holds four times the dim one's light: two stops.
    for (PreviewLook look : {PreviewLook::log, PreviewLook::rec709})
        for (double ev : {-2.0, 0.0, 0.5}) {
            // Sample 800 against 400 is twice the root and so four times the light. Two extra
            // stops on the dim pixel must therefore land on the very code the bright pixel has
            // without them.
            const RGBAImage lifted = developFrame(clip, 0, look, ev + 2), plain = developFrame(clip, 0, look, ev);
            EXPECT_EQ(rgb(lifted, dim), rgb(plain, bright)) << look.rawValue() << " ev " << ev;
            // Without this check the test could also pass if the offset were ignored and both
            // pixels had clipped to one value.
            EXPECT_NE(rgb(lifted, dim), rgb(plain, dim));
        }
}

TEST(PreviewImage, LutOnlyOnTheNRawRec709Look) {
    test::TempDir dir;
    const ClipInfo nraw = knownClip(dir, RawFlavor::nraw), r3d = knownClip(dir, RawFlavor::r3dne);
    // The cube text is handed over directly, so these two paths need not exist on disk.
    const Lut3D identity(dir / "identity.cube", cubeText(false)), inverted(dir / "inverted.cube", cubeText(true));

    // With a LUT the Rec.709 look hands N-Log to it; an identity LUT leaves that image as it is.
    for (int frame : {0, 1})
        EXPECT_EQ(developFrame(nraw, frame, PreviewLook::rec709, -1, &identity).pixels,
                  developFrame(nraw, frame, PreviewLook::log, -1).pixels);

    struct Case {
        int frame;
        Pixel x;
        std::array<int, 3> expected;  // one minus the N-Log values above
    };
    // The inverted cube turns a code v into 255 - v: 32 becomes 223 and 154 becomes 101, while
    // frame 1 with its uneven gains goes from 180, 154, 128 to 75, 101, 127.
    const Case cases[] = {{0, black, {223, 223, 223}}, {0, unit, {101, 101, 101}}, {1, unit, {75, 101, 127}}};
    for (const Case& c : cases)
        EXPECT_EQ(rgb(developFrame(nraw, c.frame, PreviewLook::rec709, -1, &inverted), c.x), c.expected)
            << "frame " << c.frame << " pixel " << int(c.x);

    // These combinations must ignore the LUT. Frame 1 is used because its three channels differ,
    // and inversion would visibly change such a picture.
    for (const auto& [clip, look] : {std::pair{&nraw, PreviewLook(PreviewLook::log)},
                                     std::pair{&r3d, PreviewLook(PreviewLook::log)},
                                     std::pair{&r3d, PreviewLook(PreviewLook::rec709)}})
        EXPECT_EQ(developFrame(*clip, 1, look, 0, &inverted).pixels, developFrame(*clip, 1, look, 0).pixels)
            << clip->flavor.label() << " " << look.rawValue();
}

TEST(PreviewImage, CorruptCodestreamsAreErrors) {
    const Bytes good = knownCodestream();
    // The header stays valid and announces the length of the good stream in all cases, so the
    // codestream is the only thing that varies.
    const FrameHeader header(test::frameHeaderBytes(entries(RawFlavor::nraw, false, 1, 1), uint32_t(good.size())));
    Bytes flipped = good;
    // The first 40 bytes are left as they are, then every seventh byte is changed. XOR with a
    // non-zero value guarantees that a touched byte really differs.
    for (size_t i = 40; i < flipped.size(); i += 7) flipped[i] ^= 0x5A;
    const Bytes cases[] = {Bytes{}, Bytes(good.begin(), good.begin() + 3), Bytes(100, 0),
                           Bytes(good.begin(), good.begin() + long(good.size() / 2)), flipped,
                           test::fakeCodestream(cfaW, cfaH, 300, 1)};
    for (const Bytes& cs : cases) {
        try {
            Preview::image(cs, header, std::nullopt, RawFlavor::nraw, RawFlavor::nraw, PreviewLook::log, 0, nullptr, 1);
            ADD_FAILURE() << "developed " << cs.size() << " bytes";
        } catch (const KQError& e) {
            EXPECT_EQ(e.kind(), KQError::Kind::invalid);
            // Depending on the damage, either the header parser or the decoder notices it first,
            // so both message beginnings are accepted. rfind with position 0 tests for a prefix.
            const bool named =
                e.detail().rfind("cabeçalho JPEG XS (", 0) == 0 || e.detail().rfind("descodificação (", 0) == 0;
            EXPECT_TRUE(named) << e.detail();
        }
    }
    // Three bytes are too few for the header stage, which makes the full text predictable, result
    // code included.
    EXPECT_EQ(errorDetail([&] {
                  Preview::image(Bytes(good.begin(), good.begin() + 3), header, std::nullopt, RawFlavor::nraw,
                                 RawFlavor::nraw, PreviewLook::log, 0, nullptr, 1);
              }),
              "cabeçalho JPEG XS (-1)");
}

TEST(PreviewRender, RewrapToItsOwnKindShowsTheFrameTwice) {
    test::TempDir dir;
    const ClipInfo clip = knownClip(dir, RawFlavor::nraw);
    const fs::path cube = dir / "inverted.cube";
    // The renderer receives the LUT as a path and loads it itself, so here the cube must be on
    // disk, unlike the Lut3D object used for the expected picture.
    test::writeFile(cube, cubeText(true));
    const Lut3D inverted(cube, cubeText(true));
    struct Case {
        int asked, rendered;
    };
    // The clip has frames 0 and 1. A request beyond the end is clamped to 1 and a negative one to
    // 0, and the result reports the frame that was really shown.
    for (const Case& c : {Case{99, 1}, Case{-3, 0}, Case{1, 1}}) {
        const PreviewResult result = same(clip, c.asked, PreviewLook::rec709, 0.5, cube);
        EXPECT_EQ(result.frame, c.rendered);
        EXPECT_EQ(result.before.pixels, developFrame(clip, c.rendered, PreviewLook::rec709, 0.5, &inverted).pixels);
        EXPECT_EQ(result.after.pixels, result.before.pixels);
        // The byte counts cover the codestream alone, so the fixed-size frame header is
        // subtracted.
        EXPECT_EQ(result.beforeBytes, int64_t(sampleOf(clip, c.rendered).size() - FrameHeader::size));
        EXPECT_EQ(result.afterBytes, result.beforeBytes);
    }
}

TEST(PreviewRender, RefusesShortSamplesEmptyClipsAndMissingLuts) {
    test::TempDir dir;

    // A header promising more codestream than the sample holds.
    const Bytes cs = knownCodestream();
    test::ClipSpec spec;
    spec.width = cfaW;
    spec.height = cfaH;
    // The header announces one byte more than is appended, the smallest shortfall that the length
    // check has to catch.
    Bytes sample = test::frameHeaderBytes(entries(RawFlavor::nraw, false, 1, 1), uint32_t(cs.size() + 1));
    sample.insert(sample.end(), cs.begin(), cs.end());
    spec.samples = {sample};
    test::writeClip(dir / "short.NEV", spec);
    EXPECT_EQ(errorDetail([&] { same(NikonRaw::info(dir / "short.NEV"), 0, PreviewLook::log, 0); }),
              "comprimento do codestream");

    // A video track without samples has no frame to clamp to.
    spec.samples.clear();
    test::writeClip(dir / "empty.NEV", spec);
    ClipInfo empty;
    // Only the url is filled in by hand. The error has to come from the sample table the renderer
    // finds in the file, not from a frame count in the ClipInfo.
    empty.url = dir / "empty.NEV";
    EXPECT_EQ(errorDetail([&] { same(empty, 0, PreviewLook::log, 0); }), "clip sem frames (empty.NEV)");

    // The LUT is loaded before the clip is touched.
    ClipInfo missing;
    missing.url = dir / "none.NEV";
    const std::string missingLut = errorDetail([&] { same(missing, 0, PreviewLook::log, 0, dir / "none.cube"); });
    // Neither the clip nor the cube exists, so the file named in the message shows which of them
    // was opened first.
    EXPECT_NE(missingLut.find("none.cube"), std::string::npos) << missingLut;
}

TEST(PreviewRender, RewrapShowsTheSameDataAsTheOtherKind) {
    test::TempDir dir;
    const ClipInfo r3d = knownClip(dir, RawFlavor::r3dne), red = knownClip(dir, RawFlavor::nraw, true),
                   plain = knownClip(dir, RawFlavor::nraw);
    // The engine supplies about half of the pictures compared below, so without it the test stops
    // here.
    ASSERT_TRUE(RedSDK::isAvailable());
    const double ev = 0.25;
    for (PreviewLook look : {PreviewLook::log, PreviewLook::rec709}) {
        SCOPED_TRACE(look.rawValue());
        const bool rec709 = look == PreviewLook::rec709;
        // R3D NE to N-RAW: the R3D NE frame through the develop engine at the Bayer size,
        // the N-RAW plane look with the matrix converted for N-RAW.
        const Bytes r3dSample = sampleOf(r3d, 1);
        const Bytes toNikon = *FormatProfile::derivedMatrix(cameraEntry(RawFlavor::r3dne), RawFlavor::nraw);
        // The sidecar flag is set, yet the expected picture uses plain ev: a sidecar changes the
        // exposure for an R3D NE target, not for N-RAW.
        PreviewResult result = Preview::renderRewrap(r3d, 1, RawFlavor::nraw, true, std::nullopt, false, ev, look, {});
        EXPECT_EQ(result.after.pixels, develop(r3dSample, toNikon, RawFlavor::nraw, RawFlavor::nraw, look, ev).pixels);
        // The two stills differ in size. The engine gives the full 16 × 4, while the N-RAW side is
        // the half-size plane picture.
        EXPECT_EQ(result.before.width, cfaW);
        EXPECT_EQ(result.before.height, cfaH);
        EXPECT_EQ(result.before.pixels, RedSDK::decode(r3d.url, 1, false, ev, rec709).pixels);
        // A rewrap keeps the codestream and replaces what surrounds it, so the two sizes must
        // agree.
        EXPECT_EQ(result.afterBytes, result.beforeBytes);
        EXPECT_EQ(result.beforeBytes, int64_t(r3dSample.size() - FrameHeader::size));

        // N-RAW to R3D NE: the engine's development of the frame with the R3D NE matrix;
        // a sidecar brightens by one stop, half a stop with a synthesized RED block.
        const Bytes toRed = *FormatProfile::derivedMatrix(cameraEntry(RawFlavor::nraw), RawFlavor::r3dne);
        struct Case {
            const ClipInfo* clip;
            bool sidecar;
            double offset;
        };
        // The offset adds to the user's exposure of 0.25: red with a sidecar is expected at 1.25,
        // plain with a sidecar at 0.75, and without a sidecar both stay at 0.25.
        for (const Case& c : {Case{&red, true, 1.0}, Case{&red, false, 0.0}, Case{&plain, true, 0.5},
                              Case{&plain, false, 0.0}}) {
            SCOPED_TRACE(testing::Message() << c.clip->url.filename() << " sidecar " << c.sidecar);
            result = Preview::renderRewrap(*c.clip, 1, RawFlavor::r3dne, c.sidecar, std::nullopt, true, ev, look, {});
            EXPECT_EQ(result.after.width, cfaW);
            EXPECT_EQ(result.after.pixels,
                      engineStill(dir, withMatrix(sampleOf(*c.clip, 1), toRed), ev + c.offset, rec709).pixels);
        }
    }
    // The plain clip has no RED data, and here the argument that let the loop above make a block
    // is false, so the rewrap is refused before a picture is made.
    EXPECT_EQ(errorDetail([&] {
                  Preview::renderRewrap(plain, 0, RawFlavor::r3dne, true, std::nullopt, false, 0, PreviewLook::log, {});
              }),
              L("err.noRedMetadata"));
}

TEST(PreviewRender, RawRecompressionDevelopsTheTranscodedFrame) {
    test::TempDir dir;
    const ClipInfo plain = knownClip(dir, RawFlavor::nraw), red = knownClip(dir, RawFlavor::nraw, true),
                   r3d = knownClip(dir, RawFlavor::r3dne);
    RawSettings base;
    base.resolution = OutputResolution::source;
    // Keeping the source resolution leaves the 16 × 4 frame unscaled, so the cases differ in
    // container, gain and noise reduction alone.
    base.mode = RawCompression::constantQuality(2);
    struct Case {
        const char* name;
        const ClipInfo* clip;
        int frame;
        std::optional<RawFlavor> container;
        bool matchCameraGain;
        bool nr;
        double gain;       // expected transcode terms
        bool synthesize;
        bool previous;
        double offset;     // expected exposure offset of the after image
    };
    // The rows pair settings with the terms they should become. Camera gain is 2 towards R3D NE
    // and 0.5 back, and it takes the place of the exposure offset, which is then 0. Temporal noise
    // reduction needs a preceding frame, so frame 0 runs without one.
    const Case cases[] = {
        {"same kind", &plain, 1, std::nullopt, false, false, 1.0, false, false, 0.0},
        {"to R3D NE, RED block made", &plain, 1, RawFlavor::r3dne, false, false, 1.0, true, false, 0.5},
        {"to R3D NE with RED data", &red, 1, RawFlavor::r3dne, false, false, 1.0, false, false, 1.0},
        {"camera gain to R3D NE", &plain, 1, RawFlavor::r3dne, true, false, 2.0, true, false, 0.0},
        {"camera gain to N-RAW", &r3d, 1, RawFlavor::nraw, true, false, 0.5, false, false, 0.0},
        {"temporal NR", &plain, 1, std::nullopt, false, true, 1.0, false, true, 0.0},
        {"temporal NR on frame 0", &plain, 0, std::nullopt, false, true, 1.0, false, false, 0.0},
    };
    const double ev = -0.5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawSettings settings = base;
        settings.container = c.container;
        settings.matchCameraGain = c.matchCameraGain;
        settings.nrEnabled = c.nr;
        const PreviewResult result = Preview::render(*c.clip, c.frame, settings, ev, PreviewLook::log, std::nullopt);

        const Bytes sample = sampleOf(*c.clip, c.frame);
        const Bytes previous = c.previous ? sampleOf(*c.clip, c.frame - 1) : Bytes{};
        // Repeats the transcode directly, with the terms of the row, to get the bytes the preview
        // should have developed. The strengths 50 and 30 are what the settings must supply when
        // noise reduction is merely switched on.
        const Bytes converted = RawJob::process(sample, c.previous ? std::optional<ByteView>(previous) : std::nullopt,
                                                std::nullopt, settings.mode, c.gain,
                                                c.nr ? NoiseReduction{50, 30} : NoiseReduction{}, 0, c.synthesize, 1);
        // R3D NE frames go through the develop engine, with the matrix of the kind.
        const RawFlavor target = c.container.value_or(c.clip->flavor);
        if (target == RawFlavor::r3dne) {
            const Bytes matrix = c.clip->flavor == RawFlavor::r3dne
                                     ? cameraEntry(RawFlavor::r3dne)
                                     : *FormatProfile::derivedMatrix(cameraEntry(RawFlavor::nraw), RawFlavor::r3dne);
            EXPECT_EQ(result.after.pixels,
                      engineStill(dir, withMatrix(converted, matrix), ev + c.offset, false).pixels);
        } else {
            // After a transcode the data still counts as the source kind and keeps that kind's
            // matrix, even when shown as N-RAW. The rewrap test above differs: it converts the
            // matrix first.
            EXPECT_EQ(result.after.pixels, develop(converted, cameraEntry(c.clip->flavor), c.clip->flavor, target,
                                                   PreviewLook::log, ev + c.offset).pixels);
        }
        // The before picture shows the stored frame at the user's exposure, so neither the
        // settings nor the offset of the row may affect it.
        EXPECT_EQ(result.before.pixels, c.clip->flavor == RawFlavor::r3dne
                                            ? RedSDK::decode(c.clip->url, c.frame, false, ev, false).pixels
                                            : developFrame(*c.clip, c.frame, PreviewLook::log, ev).pixels);
        EXPECT_EQ(result.afterBytes, int64_t(converted.size() - FrameHeader::size));
        EXPECT_EQ(result.frame, c.frame);
    }
}
