/*
 * Tests the develop path from white balance and the Rec.709 look through the decoders to the C
 * bridge, using clips whose right pixels can be worked out by hand. The helpers write a tiny clip
 * with chosen codestream samples and frame entries, develop it with given settings and read the
 * half floats back. Most expected values come from one set of four plane levels, so a change to
 * those levels or to the frame gains moves the numbers in several tests. Clip files live in a
 * temporary folder made by the test that needs them, and the order of the frames in a clip
 * matters, because tests pick gains by frame number.
 */
#include "ClipBuilder.hpp"
#include "CoreHelpers.hpp"
#include "EncodedClip.hpp"
#include "TestSupport.hpp"
#include "develop/Decoder.hpp"
#include "develop/Develop.hpp"
#include "develop/RedSDK.hpp"
#include "loc/L10n.hpp"
#include "raw/Preview.hpp"
#include "raw/Rewrap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

using namespace kq;
namespace fs = std::filesystem;

namespace {

// Planes of 8 × 2 samples (a 16 × 4 Bayer frame). Along each row plane 0 holds pairs
// of black, one unit of light (black + 1033, light 2 before exposure offsets), and
// 400 and 800 above black; the colour planes are neutral.
constexpr int planeW = 8, planeRows = 2, cfaW = 16, cfaH = 4;
using Greens = std::array<uint16_t, planeW>;
// The samples are not linear in light. With n the distance above 7158, the expected pixels follow
// light = 2 × (n / 1033)²: 8191 gives 2, 7558 (n = 400) gives 0.29988 and 7958 (n = 800) gives
// 1.19952. Halve these for the cases developed at -1 EV.
constexpr Greens known{7158, 7158, 8191, 8191, 7558, 7558, 7958, 7958};
// Columns in a plane-sized frame, not levels: each name points at the first sample of its pair in
// the pattern above, so the two must change together.
enum Pixel { black = 0, unit = 2, dim = 4, bright = 6 };

// The index is taken modulo the plane width, so both rows carry the same pattern and a test may
// read either. The constant 8192 in the other three planes is what keeps the colour neutral,
// leaving any difference between channels to the gains.
Bytes codestreamOf(const Greens& greens) {
    const test::Planes planes(tico_planes_alloc(planeW, planeRows));
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < planeW * planeRows; ++i)
            planes->p[k][i] = k == 0 ? greens[size_t(i % planeW)] : uint16_t(8192);
    return test::exactCodestream(*planes, cfaW, cfaH);
}

// Gives only the value bytes of a colour matrix entry, to be put into an entry that already
// exists. The doubles are narrowed to float on the way, so results agree with the double matrix
// only to float precision.
Bytes matrixEntry(const Develop::Matrix& m) {
    std::vector<float> values;
    for (double v : m) values.push_back(float(v));
    return test::entryFloats(FrameHeader::idColorMatrix, values).value;
}

// A camera's entries (ISO 800, 5600 K) with the given gains; its matrix takes camera
// RGB to XYZ as REDWideGamutRGB does, so Log3G10 output shows camera RGB unchanged.
std::vector<test::HeaderEntry> entries(float wbR, float wbB) {
    std::vector<test::HeaderEntry> out = test::cameraEntries(RawFlavor::r3dne, cfaW, cfaH);
    for (test::HeaderEntry& e : out) {
        // Values are swapped inside the camera's own list, so its other entries and their order
        // stay as they were. An id that the list lacks is not added.
        if (e.id == FrameHeader::idWBGains) e.value = test::entryFloats(e.id, {wbR, wbB}).value;
        if (e.id == FrameHeader::idColorMatrix) e.value = matrixEntry(Develop::primariesToXYZ(Develop::redWideGamut));
    }
    return out;
}

// Two frames: white-balance gains 1 and 1, then 2 and 0.5.
fs::path knownClip(const fs::path& path, const Greens& greens = known) {
    test::ClipSpec spec;
    spec.flavor = RawFlavor::r3dne;
    spec.width = cfaW;
    spec.height = cfaH;
    // Both frames share one codestream and differ only in their entries, so a difference between
    // frame 0 and frame 1 comes from the white-balance gains alone.
    const Bytes cs = codestreamOf(greens);
    spec.samples = {test::frameSample(entries(1, 1), cs), test::frameSample(entries(2, 0.5f), cs)};
    test::writeClip(path, spec);
    return path;
}

// Expands a half by its bit fields. Exponent 0 means a subnormal, m × 2^-24; otherwise the hidden
// bit 1024 is added, so 0x3C00 (e = 15, m = 0) gives 1024 × 2^-10 = 1. Meant for finite values, as
// exponent 31 goes through the same formula.
float fromHalf(uint16_t h) {
    const int e = (h >> 10) & 0x1F, m = h & 0x3FF;
    const float v = e == 0 ? std::ldexp(float(m), -24) : std::ldexp(float(m + 1024), e - 25);
    return h & 0x8000 ? -v : v;
}

// Pixels are interleaved in fours, row after row, with the fourth half being alpha. Neither x nor
// y is checked against the frame, so the caller must stay inside it.
std::array<float, 3> rgb(const HalfFrame& f, int x, int y = 0) {
    const size_t at = (size_t(y) * size_t(f.width) + size_t(x)) * 4;
    return {fromHalf(f.pixels[at]), fromHalf(f.pixels[at + 1]), fromHalf(f.pixels[at + 2])};
}

// Starts from an empty frame on each call, so two results can be compared without one overwriting
// the other.
HalfFrame developed(RawDecoder& decoder, int frame, const DecodeSettings& settings) {
    HalfFrame f;
    decoder.decode(frame, settings, f);
    return f;
}

// At decimation 2 the 16 × 4 frame develops to 8 × 2, one output pixel per plane sample. That is
// what lets a test use a Pixel value directly as the x position.
DecodeSettings planeSize(OutputColorSpace space, double ev = 0) {
    DecodeSettings s;
    s.colorSpace = space;
    s.exposureEV = ev;
    s.decimation = 2;
    return s;
}

} // namespace

// Pins the rounding at the edges of the half format. 65504 is the largest finite half; 65520 lies
// midway to 65536 and becomes infinity. 2^-25 is half the smallest subnormal and goes to zero,
// while the next float above it becomes 0x0001. NaN is turned into an infinity of the same sign,
// so no NaN reaches a frame.
TEST(Half, Bits) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float in;
        uint16_t out;
    } cases[] = {
        {1.0f, 0x3C00},   {0.5f, 0x3800},  {-2.0f, 0xC000},
        {65504.0f, 0x7BFF}, {65520.0f, 0x7C00}, {std::ldexp(1.0f, -24), 0x0001},
        {std::ldexp(1.0f, -25), 0x0000}, {std::nextafter(std::ldexp(1.0f, -25), 1.0f), 0x0001},
        {-0.0f, 0x8000},  {nan, 0x7C00},   {-nan, 0xFC00},
        {1.0f + std::ldexp(1.0f, -11), 0x3C01},  // half-way between two halves: away from zero
        {std::ldexp(3.0f, -25), 0x0001},          // half-way among subnormals: toward zero
    };
    for (const auto& c : cases) EXPECT_EQ(Half::bits(c.in), c.out) << c.in;
}

// The resample tables drop the codec's zero taps yet sum every output exactly as the
// codec's full tables do, down, up and at the sizes the export uses.
TEST(ResampleKernel, FewerTapsSameSums) {
    const struct {
        int32_t in, out;
    } cases[] = {{1926, 1920}, {1030, 1920}, {1084, 2160}, {4128, 3840}, {4128, 1920}, {19, 5}, {5, 19}, {7, 7}, {1, 3}};
    // The input row is pseudo-random but repeatable, as the generator starts from a fixed value
    // and relies on unsigned wrap-around. It runs on from case to case, so a new case placed in
    // the middle changes the rows of those after it.
    std::vector<float> row;
    uint32_t x = 12345;
    for (const auto& c : cases) {
        row.resize(size_t(c.in));
        for (float& v : row) {
            x = x * 1664525u + 1013904223u;
            // The top 24 bits divided by 2^23 span 0 to just under 2, so the values lie from -0.5
            // to just under 1.5.
            v = float(x >> 8) / 8388608.0f - 0.5f;  // both signs, so terms cancel
        }
        // The call without output arrays only returns the number of taps per output, which sizes
        // the arrays for the second call.
        const int32_t codecTaps = tico_resample_kernel(c.in, c.out, nullptr, nullptr);
        std::vector<int32_t> first(size_t(c.out));
        std::vector<float> weights(size_t(c.out) * size_t(codecTaps));
        tico_resample_kernel(c.in, c.out, first.data(), weights.data());
        const auto k = Develop::resampleKernel(c.in, c.out);
        EXPECT_LE(k->taps, codecTaps);
        // At equal sizes the tap count may stay as it is; in the other cases at least one tap must
        // have gone.
        EXPECT_TRUE(c.in == c.out || k->taps < codecTaps) << c.in << " → " << c.out << ": " << k->taps;
        // The codec's table gives a first source index that may lie outside the row, so it is
        // clamped here and edge samples repeat. The shorter table holds one source index per tap,
        // used below without clamping, so those indices must already lie inside the row.
        for (size_t o = 0; o < size_t(c.out); ++o) {
            float full = 0, kept = 0;
            for (size_t j = 0; j < size_t(codecTaps); ++j)
                full += weights[o * size_t(codecTaps) + j] *
                        row[size_t(std::clamp(first[o] + int32_t(j), 0, c.in - 1))];
            for (size_t j = 0; j < size_t(k->taps); ++j)
                kept += k->weights[o * size_t(k->taps) + j] * row[size_t(k->source[o * size_t(k->taps) + j])];
            // Compares the bits, not the values within a tolerance. Float addition depends on
            // order, so the kept taps must be summed in the codec's order; reordering them could
            // change the last bit and fail here.
            ASSERT_EQ(std::memcmp(&full, &kept, sizeof full), 0) << c.in << " → " << c.out << " output " << o;
        }
    }
}

// Checks the defaults and the translation to the bridge's plain numbers. An unset ISO or kelvin is
// sent as 0, but 0 is a real tint, so tint needs its own flag. The enum codes are fixed one by one
// because they do not follow a common order: no contrast is 3 and low is 0, while no roll-off is
// 0.
TEST(DecodeSettings, EqualityAndBridgeParameters) {
    DecodeSettings spelled{std::nullopt, std::nullopt, std::nullopt, 0, OutputColorSpace::log3g10,
                           HighlightRolloff::soft, FilmicContrast::none, 1, false};
    EXPECT_EQ(DecodeSettings(), spelled);
    // Changing the last field alone must break equality, which shows that the comparison reaches
    // it.
    spelled.chromaNR = true;
    EXPECT_NE(DecodeSettings(), spelled);

    kq_r3d_params p = REDDecoder::params(DecodeSettings());
    EXPECT_EQ(p.iso, 0);
    EXPECT_EQ(p.kelvin, 0.0f);
    EXPECT_EQ(p.hasTint, 0);
    EXPECT_EQ(p.colorSpace, 0);
    EXPECT_EQ(p.rolloff, 3);
    EXPECT_EQ(p.contrast, 3);
    EXPECT_EQ(p.chromaNR, 0);

    DecodeSettings s;
    s.iso = 1600;
    // The fractional settings here are exact in binary, so the narrowing to float loses nothing
    // and plain equality can be used.
    s.kelvin = 3200.5;
    s.tint = -4.25;
    s.exposureEV = 0.75;
    s.colorSpace = OutputColorSpace::rec709;
    s.chromaNR = true;
    p = REDDecoder::params(s);
    EXPECT_EQ(p.iso, 1600);
    EXPECT_EQ(p.kelvin, 3200.5f);
    EXPECT_EQ(p.hasTint, 1);
    EXPECT_EQ(p.tint, -4.25f);
    EXPECT_EQ(p.exposureEV, 0.75f);
    EXPECT_EQ(p.colorSpace, 2);
    EXPECT_EQ(p.chromaNR, 1);
    s.colorSpace = OutputColorSpace::nlog;
    EXPECT_EQ(REDDecoder::params(s).colorSpace, 1);

    // Soft and very soft are both sent as 3, so they develop alike.
    const std::pair<HighlightRolloff, int> rolloffs[] = {{HighlightRolloff::none, 0}, {HighlightRolloff::hard, 1},
                                                         {HighlightRolloff::medium, 2}, {HighlightRolloff::soft, 3},
                                                         {HighlightRolloff::verySoft, 3}};
    for (const auto& [rolloff, sent] : rolloffs) {
        s.rolloff = rolloff;
        EXPECT_EQ(REDDecoder::params(s).rolloff, sent) << rawValue(rolloff);
    }
    const std::pair<FilmicContrast, int> contrasts[] = {{FilmicContrast::none, 3}, {FilmicContrast::low, 0},
                                                        {FilmicContrast::medium, 1}, {FilmicContrast::high, 2}};
    for (const auto& [contrast, sent] : contrasts) {
        s.contrast = contrast;
        EXPECT_EQ(REDDecoder::params(s).contrast, sent) << rawValue(contrast);
    }
    // Requests are brought to 1, 2 or 4 by rounding down: 3 becomes 2 and 8 becomes 4, while 0 and
    // -1 become 1.
    for (const auto& [asked, used] : {std::pair{-1, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 4}, {8, 4}}) {
        s.decimation = asked;
        EXPECT_EQ(REDDecoder::decimation(s), used) << asked;
    }
}

TEST(DecodeSettings, Labels) {
    EXPECT_EQ(label(OutputColorSpace::log3g10), "Log3G10 / RWG");
    EXPECT_EQ(label(OutputColorSpace::nlog), "N-Log");
    EXPECT_EQ(label(OutputColorSpace::rec709), "Rec.709 + look");
    EXPECT_EQ(label(HighlightRolloff::verySoft), L("rolloff.verySoft"));
    // The contrast labels borrow the roll-off texts for none and medium, but high has a text of
    // its own.
    EXPECT_EQ(label(FilmicContrast::none), L("rolloff.none"));
    EXPECT_EQ(label(FilmicContrast::medium), L("rolloff.medium"));
    EXPECT_EQ(label(FilmicContrast::high), L("contrast.high"));
}

// ---- White balance ----

TEST(WhiteBalance, WhitePointsOnTheLoci) {
    // Daylight by the CIE formula; the Planckian locus by Krystek's approximation, good
    // to about 4e-4 in x and y.
    const struct {
        double kelvin, x, y, tolerance;
    } published[] = {
        {6504, 0.31271, 0.32902, 2e-4},  // D65
        {5003, 0.34567, 0.35850, 2e-4},  // D50
        {7504, 0.29902, 0.31485, 2e-4},  // D75
        {2856, 0.44757, 0.40745, 4e-4},  // illuminant A
        {2000, 0.52669, 0.41331, 4e-4},
    };
    // The looser tolerance of the last two rows matches the approximation used at low
    // temperatures; the daylight rows are held to 2e-4.
    for (const auto& c : published) {
        const auto w = Develop::whitePoint(c.kelvin, 0);
        EXPECT_NEAR(w.x, c.x, c.tolerance) << c.kelvin;
        EXPECT_NEAR(w.y, c.y, c.tolerance) << c.kelvin;
    }
    // Clamped to 1000 … 25000 K; no jump where the loci meet.
    EXPECT_EQ(Develop::whitePoint(500, 0).x, Develop::whitePoint(1000, 0).x);
    EXPECT_EQ(Develop::whitePoint(40000, 0).y, Develop::whitePoint(25000, 0).y);
    // Takes points 2 K apart on either side of 4000 and 5000 K and compares them in uv. A step
    // between the two loci would show as a distance above 1e-4.
    for (double k : {4000.0, 5000.0}) {
        const auto a = Develop::uvOf(Develop::whitePoint(k - 1, 0)), b = Develop::uvOf(Develop::whitePoint(k + 1, 0));
        EXPECT_LT(std::hypot(a.u - b.u, a.v - b.v), 1e-4) << k;
    }

    // A tint moves the white across the Planckian locus by tint / 3000, to green when positive.
    for (const auto& [kelvin, tint] : {std::pair{3200.0, 10.0}, {6504.0, -20.0}, {5600.0, 45.0}}) {
        // For a tint of 45 the distance between the two points must be 45 / 3000 = 0.015, with v
        // growing for a positive tint.
        const auto on = Develop::uvOf(Develop::whitePoint(kelvin, 0));
        const auto off = Develop::uvOf(Develop::whitePoint(kelvin, tint));
        const double du = off.u - on.u, dv = off.v - on.v;
        EXPECT_NEAR(std::hypot(du, dv), std::abs(tint) / 3000, 1e-9) << kelvin;
        EXPECT_EQ(dv > 0, tint > 0) << kelvin;
        // The tangent is estimated from points 1 K to either side on the Planckian locus, and a
        // zero cosine means the shift is at right angles to it. At 6504 K the untinted white lies
        // on the daylight locus, yet the direction still comes from the Planckian one.
        const auto a = Develop::planckian(kelvin - 1), b = Develop::planckian(kelvin + 1);
        const double cosine =
            (du * (b.u - a.u) + dv * (b.v - a.v)) / std::hypot(du, dv) / std::hypot(b.u - a.u, b.v - a.v);
        EXPECT_NEAR(cosine, 0.0, 1e-6) << "perpendicular at " << kelvin;
    }
}

TEST(WhiteBalance, GainsFollowTheCameraResponse) {
    // Camera RGB as XYZ: the red and blue responses are X/Y and Z/Y of the white.
    const Develop::Matrix xyz{1, 0, 0, 0, 1, 0, 0, 0, 1};
    const Develop::WBGains shot{2.0f, 1.5f};
    // The two temperatures are the one the gains were shot for and the one to develop for. When
    // they agree and the tint is 0, the gains must come back exactly, not just nearly.
    auto same = Develop::gains(xyz, shot, 6504, 6504, 0);
    EXPECT_EQ(same.r, 2.0f);
    EXPECT_EQ(same.b, 1.5f);

    // Developed for illuminant A: red gain × (X/Y of D65) / (X/Y of A), blue with Z/Y.
    const auto tungsten = Develop::gains(xyz, shot, 6504, 2856, 0);
    // Z is 1 - x - y over y. With these numbers red becomes 2 × 0.9504 / 1.0985 ≈ 1.73 and blue
    // 1.5 × 1.0889 / 0.3558 ≈ 4.59: tungsten light is poor in blue, so the blue gain must rise.
    const double d65x = 0.31271 / 0.32902, d65z = (1 - 0.31271 - 0.32902) / 0.32902;
    const double ax = 0.44757 / 0.40745, az = (1 - 0.44757 - 0.40745) / 0.40745;
    EXPECT_NEAR(tungsten.r / (2.0 * d65x / ax), 1.0, 5e-3);
    EXPECT_NEAR(tungsten.b / (1.5 * d65z / az), 1.0, 5e-3);

    // A positive tint lifts red and blue against green (the picture turns magenta).
    const auto magenta = Develop::gains(xyz, shot, 6504, 6504, 20);
    EXPECT_GT(magenta.r, 2.0f);
    EXPECT_GT(magenta.b, 1.5f);

    // A matrix that cannot be inverted keeps the frame's gains.
    const auto kept = Develop::gains({1, 2, 3, 2, 4, 6, 0, 0, 1}, shot, 6504, 3200, 0);
    // The second triple of the matrix is twice the first, so its determinant is zero. The gains
    // are then returned unchanged, even though another temperature was asked for.
    EXPECT_EQ(kept.r, 2.0f);
    EXPECT_EQ(kept.b, 1.5f);
}

// ---- Rec.709 look ----

TEST(Rec709Look, RolloffTransferAndContrast) {
    // These three points cover the power part of the curve, its linear part (4.5 × 0.01 = 0.045)
    // and the clamp of light above 1.
    EXPECT_NEAR(Develop::rec709Transfer(0.18f), 0.4090077f, 1e-6f);
    EXPECT_FLOAT_EQ(Develop::rec709Transfer(0.01f), 0.045f);
    EXPECT_EQ(Develop::rec709Transfer(2.0f), 1.0f);
    // Here the codes are the bridge's numbers: roll-off 0 to 3 runs from none to soft, contrast 0
    // to 2 from low to high, and contrast 3 is none. Roll-off 4 must give the same as 3. Negative
    // light ends at 0.
    const struct {
        float linear;
        int32_t rolloff, contrast;
        float display;
    } cases[] = {
        {1.0f, 0, 3, 1.0f},         {1.5f, 0, 3, 1.0f},          {0.14994f, 0, 3, 0.36891f},
        {1.0f, 3, 3, 0.93390f},     {1.0f, 4, 3, 0.93390f},      {1.0f, 2, 1, 0.98380f},
        {1.0f, 1, 2, 0.99676f},     {0.29988f, 2, 1, 0.57353f},  {0.59976f, 3, 0, 0.80449f},
        {0.14994f, 1, 2, 0.35036f}, {0.0f, 3, 1, 0.0f},          {-1.0f, 3, 1, 0.0f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(Develop::rec709Look(c.linear, c.rolloff, c.contrast), c.display, 2e-5)
            << c.linear << " roll-off " << c.rolloff << " contrast " << c.contrast;
    // Contrast keeps black, the 18 % grey pivot and white.
    for (int32_t code : {0, 1, 2})
        for (float v : {0.0f, 0.4090077f, 1.0f}) EXPECT_NEAR(Develop::contrast(v, code), v, 1e-6f) << code;
    // Frames take the look from its table, a small fraction of a 10-bit code away;
    // only next to the transfer's own step at 0.018 the table bridges the step.
    for (int32_t rolloff : {0, 1, 2, 3})
        for (int32_t contrast : {0, 1, 2, 3}) {
            const tico_look look = Develop::lookTable(rolloff, contrast).look();
            std::vector<float> light;
            // Samples densely where the curve is steep, in steps of 1e-5 up to 0.05, then in steps
            // of 0.03 % up to 20. Below zero and above one are included, so the ends of the table
            // are tried as well.
            for (float x = -0.5f; x < 20.0f; x = x < 0.05f ? x + 1e-5f : x * 1.0003f) light.push_back(x);
            // The table is applied in place, so the linear values are kept apart for the
            // comparison.
            std::vector<float> display = light;
            tico_look_apply(&look, display.data(), int64_t(display.size()));
            float worst = 0, step = 0;
            for (size_t i = 0; i < light.size(); ++i) {
                const float x = light[i];
                // Picks which of the two maxima this sample counts towards. At 0.018 the linear
                // part gives 0.0810 and the power part about 0.08125, a step of some 0.00025,
                // which is why samples within 2e-4 of it get the wider limit of 3e-4.
                float& bound = std::abs(x - 0.018f) < 2e-4f ? step : worst;
                bound = std::max(bound, std::abs(display[i] - Develop::rec709Look(x, rolloff, contrast)));
            }
            EXPECT_LT(worst, 2e-6f) << "roll-off " << rolloff << " contrast " << contrast;
            EXPECT_LT(step, 3e-4f) << "roll-off " << rolloff << " contrast " << contrast;
        }
}

// ---- The engine through the decoder ----

TEST(DevelopEngine, KnownPixelsInEachOutputSpace) {
    // The whole chain is checked here: codestream, gains, exposure, matrix and output curve. Frame
    // 1 at -1 EV gives linear red 2, green 1 and blue 0.5 for the unit pixel. Log3G10 of 2 is
    // 0.224282 × log10(155.975327 × 2.01 + 1) = 0.56017, as in the table.
    test::TempDir dir;
    REDDecoder decoder(knownClip(dir / "A001.R3D"));
    using CS = OutputColorSpace;
    using HR = HighlightRolloff;
    using FC = FilmicContrast;
    const struct {
        CS space;
        HR rolloff;
        FC contrast;
        int frame;
        // At -1 EV the unit pixel is 1.0, dim is 0.14994 and bright 0.59976; at 0 EV they are
        // twice that. In N-Log the unit pixel at 0 EV is therefore (150 × ln 2 + 619) / 1023 =
        // 0.70672.
        double ev;  // -1: one unit of light develops to linear 1.0
        Pixel x;
        std::array<float, 3> expected;
    } cases[] = {
        // Log3G10: 0.224282 log10(155.975327 (c + 0.01) + 1).
        {CS::log3g10, HR::soft, FC::none, 0, -1, black, {0.09155f, 0.09155f, 0.09155f}},
        {CS::log3g10, HR::soft, FC::none, 0, -1, unit, {0.49345f, 0.49345f, 0.49345f}},
        {CS::log3g10, HR::soft, FC::none, 1, -1, unit, {0.56017f, 0.49345f, 0.42749f}},  // gains 2, 0.5
        {CS::log3g10, HR::soft, FC::none, 0, 0, bright, {0.51091f, 0.51091f, 0.51091f}},
        // N-Log: 650 ∛(c + 0.0075) / 1023 below 0.328, else (150 ln c + 619) / 1023.
        {CS::nlog, HR::soft, FC::none, 0, -1, black, {0.12437f, 0.12437f, 0.12437f}},
        {CS::nlog, HR::soft, FC::none, 0, -1, unit, {0.60508f, 0.60508f, 0.60508f}},
        {CS::nlog, HR::soft, FC::none, 0, -1, dim, {0.34309f, 0.34309f, 0.34309f}},
        {CS::nlog, HR::soft, FC::none, 0, 0, unit, {0.70672f, 0.70672f, 0.70672f}},
        // Rec.709: roll-off, BT.709 transfer, contrast.
        {CS::rec709, HR::none, FC::none, 0, -1, unit, {1.0f, 1.0f, 1.0f}},
        {CS::rec709, HR::soft, FC::none, 0, -1, unit, {0.93390f, 0.93390f, 0.93390f}},
        {CS::rec709, HR::verySoft, FC::none, 0, -1, unit, {0.93390f, 0.93390f, 0.93390f}},
        {CS::rec709, HR::medium, FC::medium, 0, -1, unit, {0.98380f, 0.98380f, 0.98380f}},
        {CS::rec709, HR::none, FC::none, 0, -1, dim, {0.36891f, 0.36891f, 0.36891f}},
        {CS::rec709, HR::medium, FC::medium, 0, 0, dim, {0.57353f, 0.57353f, 0.57353f}},
        {CS::rec709, HR::soft, FC::low, 0, -1, bright, {0.80449f, 0.80449f, 0.80449f}},
        {CS::rec709, HR::hard, FC::high, 0, -1, black, {0.0f, 0.0f, 0.0f}},
    };
    for (const auto& c : cases) {
        // The loop runs many cases through the same checks, so the trace is what tells which one
        // failed.
        SCOPED_TRACE(testing::Message() << rawValue(c.space) << " roll-off " << rawValue(c.rolloff) << " contrast "
                                        << rawValue(c.contrast) << " frame " << c.frame << " ev " << c.ev
                                        << " pixel " << int(c.x));
        DecodeSettings s = planeSize(c.space, c.ev);
        s.rolloff = c.rolloff;
        s.contrast = c.contrast;
        const HalfFrame f = developed(decoder, c.frame, s);
        ASSERT_EQ(f.width, planeW);
        ASSERT_EQ(f.height, planeRows);
        for (int y : {0, 1}) {
            const auto got = rgb(f, c.x, y);
            for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(got[k], c.expected[k], 1e-3) << "component " << k;
            // Alpha must be exactly 1.0, whose half is 0x3C00.
            EXPECT_EQ(f.pixels[(size_t(y) * planeW + size_t(c.x)) * 4 + 3], 0x3C00);
        }
    }
}

TEST(DevelopEngine, IsoAndExposureAreExactFactors) {
    test::TempDir dir;
    REDDecoder decoder(knownClip(dir / "A001.R3D"));
    // The clip was shot at ISO 800: ISO 1600 is one stop, ISO 400 minus one.
    for (OutputColorSpace space : {OutputColorSpace::log3g10, OutputColorSpace::nlog, OutputColorSpace::rec709}) {
        SCOPED_TRACE(rawValue(space));
        // The factor is 2^EV × ISO / 800. ISO 3200 is two stops up, so with -2 EV it must equal
        // the plain frame at 0 EV.
        const struct {
            std::optional<int> iso;
            double ev, sameAsEV;
        } cases[] = {{1600, 0, 1}, {400, 0, -1}, {3200, -2, 0}, {800, 0.5, 0.5}};
        for (const auto& c : cases) {
            DecodeSettings withISO = planeSize(space, c.ev), plain = planeSize(space, c.sameAsEV);
            withISO.iso = c.iso;
            // Pixels are compared for equality, so both routes must arrive at the very same
            // factor. Frame 1 is used because its gains differ from channel to channel.
            EXPECT_EQ(developed(decoder, 1, withISO).pixels, developed(decoder, 1, plain).pixels)
                << *c.iso << " " << c.ev;
        }
        // Without this check, an engine that ignored both settings would pass the comparisons
        // above.
        EXPECT_NE(developed(decoder, 1, planeSize(space, 1)).pixels, developed(decoder, 1, planeSize(space, 0)).pixels);
    }
}

TEST(DevelopEngine, KelvinAndTintMoveTheWhiteBalance) {
    test::TempDir dir;
    REDDecoder decoder(knownClip(dir / "A001.R3D"));
    // At -1 EV the unit pixel is linear 1.0 before white balance, so a channel's linear value is
    // simply its gain. The check on the red channel below depends on this.
    const DecodeSettings asShot = planeSize(OutputColorSpace::log3g10, -1);
    DecodeSettings s = asShot;
    s.kelvin = 5600;  // the clip's own
    s.tint = 0;
    EXPECT_EQ(developed(decoder, 0, s).pixels, developed(decoder, 0, asShot).pixels);

    // Developed for tungsten, a daylight shot turns blue; a positive tint turns it magenta.
    s.kelvin = 3200;
    auto c = rgb(developed(decoder, 0, s), unit);
    EXPECT_LT(c[0], c[1]);
    EXPECT_LT(c[1], c[2]);
    // Computes the expected red gain straight from the shot's gains of 1 and 1, then sends it
    // through the Log3G10 formula, which ties the decoder's output to the function tested earlier.
    const auto g = Develop::gains(Develop::primariesToXYZ(Develop::redWideGamut), {1, 1}, 5600, 3200, 0);
    EXPECT_NEAR(c[0], 0.224282 * std::log10(155.975327 * (g.r + 0.01) + 1), 1e-3);
    // With the kelvin cleared, the tint alone must still act, starting from the temperature of the
    // clip.
    s.kelvin = std::nullopt;
    s.tint = 30;
    c = rgb(developed(decoder, 0, s), unit);
    EXPECT_GT(c[0], c[1]);
    EXPECT_GT(c[2], c[1]);
}

TEST(DevelopEngine, SizesFollowTheDecimationAndResample) {
    test::TempDir dir;
    // Every plane sample one unit of light: every size shows the same value.
    REDDecoder flat(knownClip(dir / "flat.R3D", Greens{8191, 8191, 8191, 8191, 8191, 8191, 8191, 8191}));
    // An explicit size wins over the decimation: the planes resampled once to it.
    const struct {
        // Decimations outside 1, 2 and 4 are brought into range as in the settings test, so 0
        // gives the full 16 × 4 and 8 gives 4 × 1. A size of 13 × 7 is larger than the planes in
        // both directions, so enlarging is covered too.
        int decimation, width, height;
        std::optional<std::pair<int, int>> size;
    } cases[] = {{0, 16, 4, {}},      {4, 4, 1, {}},     {1, 16, 4, {}},
                 {2, 8, 2, {}},       {3, 8, 2, {}},     {8, 4, 1, {}},
                 {2, 13, 7, std::pair{13, 7}}, {4, 3, 1, std::pair{3, 1}}};
    // Since the frame is reused, both its dimensions and its buffer must be set anew by the
    // decode. After the 16 × 4 case a smaller one follows, and the exact pixel count checked below
    // would show a buffer left too large.
    HalfFrame f;  // reused, as a decode stream reuses its frames
    for (const auto& c : cases) {
        DecodeSettings s = planeSize(OutputColorSpace::log3g10, -1);
        s.decimation = c.decimation;
        // The size stays on the decoder from one decode to the next, so it is set in each round;
        // an empty value hands control back to the decimation.
        flat.developSize = c.size;
        flat.decode(0, s, f);
        ASSERT_EQ(f.width, c.width) << c.decimation;
        ASSERT_EQ(f.height, c.height) << c.decimation;
        ASSERT_EQ(f.pixels.size(), size_t(c.width * c.height * 4));
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                for (float v : rgb(f, x, y)) EXPECT_NEAR(v, 0.49345f, 1e-3) << c.decimation << " at " << x << "," << y;
    }

    // Sizes are truncated; a real camera-like frame develops at every size.
    const fs::path odd = dir / "odd.R3D";
    // Neither 38 nor 10 divides by 4, so a quarter is 9 × 2 and not 10 × 3.
    test::writeClip(odd, test::encodedClip(RawFlavor::r3dne, 1, 38, 10));
    REDDecoder decoder(odd);
    for (const auto& [d, w, h] : {std::tuple{1, 38, 10}, {2, 19, 5}, {4, 9, 2}}) {
        DecodeSettings s;
        s.decimation = d;
        const HalfFrame f = developed(decoder, 0, s);
        EXPECT_EQ(f.width, w);
        EXPECT_EQ(f.height, h);
    }
    // Chroma noise reduction changes a noisy frame only when asked for.
    DecodeSettings s;
    s.decimation = 2;
    const auto plain = developed(decoder, 0, s).pixels;
    s.chromaNR = true;
    EXPECT_NE(developed(decoder, 0, s).pixels, plain);
}

// Checks both the kind of failure and its exact text, so rewording a message means changing these
// strings. A failure to open throws from the constructor, while a damaged frame lets the clip open
// and throws only when that frame is decoded.
TEST(REDDecoder, DamagedClipsGiveNamedErrors) {
    test::TempDir dir;
    EXPECT_EQ(test::errorOf([&] { REDDecoder(dir / "missing.R3D"); }).detail(), "R3D SDK não abriu missing.R3D");
    test::writeFile(dir / "text.R3D", "no clip here");
    EXPECT_EQ(test::errorOf([&] { REDDecoder(dir / "text.R3D"); }).kind(), KQError::Kind::io);

    // Frames whose codestreams do not decode, and frames that do not exist.
    const fs::path garbage = dir / "garbage.R3D";
    test::writeClip(garbage, test::ClipSpec::camera(RawFlavor::r3dne, 2, 300, cfaW, cfaH));
    REDDecoder broken(garbage);
    EXPECT_EQ(broken.frameCount(), 2);
    EXPECT_EQ(test::errorOf([&] { developed(broken, 0, DecodeSettings()); }).detail(), "R3D SDK: frame 0 falhou (-4)");
    REDDecoder good(knownClip(dir / "A001.R3D"));
    // The decoder refuses frame numbers outside the clip with the same code as a frame that cannot
    // be decoded. This differs from the still path, which moves them to the first or last frame.
    for (int frame : {-1, 2, 99})
        EXPECT_EQ(test::errorOf([&] { developed(good, frame, DecodeSettings()); }).detail(),
                  "R3D SDK: frame " + std::to_string(frame) + " falhou (-4)");

    // A file cut short: its frames can no longer be read.
    const fs::path cut = dir / "cut.R3D";
    const test::BuiltClip built = test::writeClip(cut, test::encodedClip(RawFlavor::r3dne, 2, 32, 8));
    // Keeps frame 0 whole and only the first 100 bytes of frame 1. One bad frame must not spoil
    // its neighbour, so frame 0 has to develop as before.
    fs::resize_file(cut, built.sampleOffsets[1] + 100);
    REDDecoder shortened(cut);
    EXPECT_NO_THROW(developed(shortened, 0, DecodeSettings()));
    EXPECT_EQ(test::errorOf([&] { developed(shortened, 1, DecodeSettings()); }).detail(),
              "R3D SDK: frame 1 falhou (-4)");

    // The still path names the file and the code.
    EXPECT_EQ(test::errorOf([&] { RedSDK::decode(dir / "missing.R3D", 0, false, 0, false); }).detail(),
              "R3D SDK não abriu missing.R3D (-2)");
    // The still path gives -2 when the file cannot be opened and -4 when its frame cannot be
    // developed.
    EXPECT_EQ(test::errorOf([&] { RedSDK::decode(garbage, 0, false, 0, false); }).detail(),
              "R3D SDK: descodificação falhou (-4)");
}

// Reopening switches to another file but keeps what the first one set: the segment holds a single
// frame, yet the count stays at 2. A segment of another size is refused.
TEST(REDDecoder, ReopenKeepsTheFirstClipsGeometry) {
    test::TempDir dir;
    REDDecoder decoder(knownClip(dir / "A001.R3D"));
    const fs::path segment = dir / "segment.R3D";
    test::ClipSpec one;
    one.flavor = RawFlavor::r3dne;
    one.width = cfaW;
    one.height = cfaH;
    // The same gains and codestream as frame 1 of the first clip, so frame 0 of the segment must
    // develop to identical pixels. A decoder still reading the old file would return frame 0 with
    // neutral gains and fail.
    one.samples = {test::frameSample(entries(2, 0.5f), codestreamOf(known))};
    test::writeClip(segment, one);
    const auto second = developed(decoder, 1, planeSize(OutputColorSpace::log3g10)).pixels;
    decoder.reopen(segment);
    EXPECT_EQ(decoder.url(), segment);
    EXPECT_EQ(decoder.frameCount(), 2);
    EXPECT_EQ(developed(decoder, 0, planeSize(OutputColorSpace::log3g10)).pixels, second);

    const fs::path other = dir / "other.R3D";
    test::writeClip(other, test::encodedClip(RawFlavor::r3dne, 1, 32, 8));
    const KQError e = test::errorOf([&] { decoder.reopen(other); });
    EXPECT_EQ(e.kind(), KQError::Kind::invalid);
    EXPECT_EQ(e.detail(), "segmento com outra geometria");
    // The refused reopen must leave the decoder on the file it had before.
    EXPECT_EQ(decoder.url(), segment);
    EXPECT_EQ(test::errorOf([&] { decoder.reopen(dir / "none.R3D"); }).detail(), "R3D SDK não abriu none.R3D");
}

// Checks the pattern by its relations rather than by fixed values, because the noise changes from
// frame to frame. The arguments are width, height, frame count and frame rate.
TEST(SyntheticDecoder, RampsNoiseAndExposure) {
    SyntheticDecoder decoder(32, 16, 10, 25);
    EXPECT_EQ(decoder.frameCount(), 10);
    EXPECT_EQ(decoder.fps(), 25);
    DecodeSettings s;
    s.colorSpace = OutputColorSpace::rec709;  // ignored, as every setting but the exposure
    const HalfFrame f0 = developed(decoder, 0, s), f1 = developed(decoder, 1, s);
    ASSERT_EQ(f0.width, 32);
    ASSERT_EQ(f0.height, 16);
    EXPECT_NE(f0.pixels, f1.pixels);
    s.exposureEV = 1;
    const HalfFrame lifted = developed(decoder, 0, s);
    for (int y = 0; y < 16; y += 5)
        for (int x = 0; x < 32; x += 7) {
            const auto a = rgb(f0, x, y), b = rgb(f1, x, y), l = rgb(lifted, x, y);
            // The bound covers the noise of both frames together, so the ramps beneath must not
            // move between frames.
            for (size_t k = 0; k < 3; ++k) EXPECT_LE(std::abs(a[k] - b[k]), 0.041f);  // noise only
            EXPECT_NEAR(l[0], std::min(2 * a[0], 1.0f), 2e-3);                     // red doubles with its noise
            // Adding one more ramp of y / 16 × 0.8 means the noise in green is not doubled, unlike
            // in red. In row 10 the lift is 0.5, and sums above 1 are cut off at 1.
            EXPECT_NEAR(l[1], std::min(a[1] + float(y) / 16 * 0.8f, 1.0f), 2e-3);  // the green ramp doubles
            EXPECT_GE(l[2], 0.98f);
            EXPECT_LE(l[2], 1.0f);
            EXPECT_EQ(lifted.pixels[(size_t(y) * 32 + size_t(x)) * 4 + 3], 0x3C00);
        }
}

// ---- Status, white balance and stills of the bridge ----

TEST(RedSDK, StatusNamesTheBuiltInEngine) {
    // The registry and the decoder must report the same state and note as the engine, so the text
    // shown does not depend on which of them is asked.
    EXPECT_TRUE(RedSDK::isAvailable());
    // A processor device counts only when allowed, so the note names the GPU only on a machine with one.
    EXPECT_EQ(RedSDK::statusNote(),
              std::string("Motor de revelação integrado 1.0") + (kq_r3d_has_metal() == 1 ? " · GPU OpenCL" : " · CPU"));
    EXPECT_TRUE(DecoderRegistry::isAvailable());
    EXPECT_EQ(DecoderRegistry::availabilityNote(), RedSDK::statusNote());
    EXPECT_TRUE(REDDecoder::isAvailable());
    EXPECT_EQ(REDDecoder::availabilityNote(), RedSDK::statusNote());

    test::TempDir dir;
    // Opens through the registry, which chooses the decoder for the file. Width and height are
    // those of the full Bayer frame, not of its planes.
    const auto decoder = DecoderRegistry::open(knownClip(dir / "A001.R3D"));
    EXPECT_EQ(decoder->width(), cfaW);
    EXPECT_EQ(decoder->height(), cfaH);
    EXPECT_EQ(decoder->frameCount(), 2);
    EXPECT_DOUBLE_EQ(decoder->fps(), 25.0);
}

// The flag chooses whose values are returned, the clip's or the sidecar's. The presence of a
// sidecar is reported either way, so a caller can offer it without applying it.
TEST(RedSDK, WhiteBalanceOfTheClipAndOfItsSidecar) {
    test::TempDir dir;
    const fs::path clip = knownClip(dir / "A001.R3D");
    auto own = RedSDK::whiteBalance(clip, false);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->kelvin, 5600);
    EXPECT_EQ(own->tint, 0);
    EXPECT_EQ(own->iso, 800);
    EXPECT_EQ(own->exposure, 0);
    EXPECT_FALSE(own->rmdPresent);

    // The order is ISO, kelvin, tint. The three differ from the clip's own values, so a mix-up of
    // source shows at once.
    RMDSidecar::write(clip, 1600, 4300, 1.5);
    own = RedSDK::whiteBalance(clip, false);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->kelvin, 5600);
    EXPECT_EQ(own->iso, 800);
    EXPECT_TRUE(own->rmdPresent);
    const auto withSidecar = RedSDK::whiteBalance(clip, true);
    ASSERT_TRUE(withSidecar);
    EXPECT_EQ(withSidecar->kelvin, 4300);
    EXPECT_EQ(withSidecar->tint, 1.5);
    EXPECT_EQ(withSidecar->iso, 1600);
    EXPECT_TRUE(withSidecar->rmdPresent);

    // Without a kelvin or ISO entry the engine assumes 5600 K and ISO 800.
    test::ClipSpec bare;
    bare.flavor = RawFlavor::r3dne;
    // An empty entry list leaves the engine nothing to read the temperature or ISO from.
    bare.samples = {test::frameSample({}, test::fakeCodestream(64, 32, 200, 1))};
    test::writeClip(dir / "bare.R3D", bare);
    const auto defaults = RedSDK::whiteBalance(dir / "bare.R3D", true);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->kelvin, 5600);
    EXPECT_EQ(defaults->iso, 800);
    EXPECT_FALSE(defaults->rmdPresent);

    // A file that cannot be opened gives an empty result here, not an exception as when decoding.
    EXPECT_FALSE(RedSDK::whiteBalance(dir / "missing.R3D", false));
}

TEST(RedSDK, StillsAtFullAndHalfSize) {
    test::TempDir dir;
    const fs::path clip = knownClip(dir / "A001.R3D");
    // Reads one byte of a packed 8-bit RGBA image, with c from 0 to 3 and 3 being alpha. The
    // position is not checked.
    auto byte = [](const RGBAImage& image, int x, int y, int c) {
        return int(image.pixels[(size_t(y) * size_t(image.width) + size_t(x)) * 4 + size_t(c)]);
    };
    // The high byte of the 16-bit code: Log3G10 0.49345 → 32338 → 126; Rec.709 with
    // medium contrast and roll-off 0.98380 → 64474 → 251.
    const RGBAImage half = RedSDK::decode(clip, 0, true, -1, false);
    ASSERT_EQ(half.width, planeW);
    ASSERT_EQ(half.height, planeRows);
    EXPECT_EQ(byte(half, unit, 1, 0), 126);
    EXPECT_EQ(byte(half, unit, 1, 3), 255);
    EXPECT_EQ(byte(RedSDK::decode(clip, 0, true, -1, true), unit, 0, 1), 251);

    const RGBAImage full = RedSDK::decode(clip, 0, false, -1, false);
    EXPECT_EQ(full.width, cfaW);
    EXPECT_EQ(full.height, cfaH);
    // Four bytes per pixel without padding between rows: 16 × 4 × 4 = 256.
    EXPECT_EQ(full.pixels.size(), size_t(cfaW * cfaH * 4));

    // Frames outside the clip develop its first or last frame.
    EXPECT_EQ(RedSDK::decode(clip, 99, true, 0, false).pixels, RedSDK::decode(clip, 1, true, 0, false).pixels);
    EXPECT_EQ(RedSDK::decode(clip, -3, true, 0, false).pixels, RedSDK::decode(clip, 0, true, 0, false).pixels);
    // The two frames must differ, or the comparisons above could not tell which frame was
    // developed.
    EXPECT_NE(RedSDK::decode(clip, 1, true, 0, false).pixels, RedSDK::decode(clip, 0, true, 0, false).pixels);
}

// Calls the C functions directly with buffers that fit exactly and ones that are a single unit
// short. Results are 0 for success, -3 for a buffer too small and -1 for a null handle.
TEST(R3DBridge, OutputBuffersAreChecked) {
    ASSERT_TRUE(RedSDK::isAvailable());  // initialises the engine
    test::TempDir dir;
    const fs::path clip = knownClip(dir / "A001.R3D");
    // The still call counts its buffer in bytes, here 8 × 2 × 4 = 64, whereas the half-float call
    // further down counts pixels, here 16, although its vector holds 64 values.
    std::vector<uint8_t> still(size_t(planeW * planeRows * 4));
    int32_t w = 0, h = 0;
    EXPECT_EQ(kq_r3d_decode_rgba2(clip.c_str(), 0, 1, 0, still.data(), still.size(), &w, &h, 0), 0);
    EXPECT_EQ(kq_r3d_decode_rgba2(clip.c_str(), 0, 1, 0, still.data(), still.size() - 1, &w, &h, 0), -3);

    int32_t frames = 0;
    float fps = 0;
    kq_r3d_handle* handle = kq_r3d_open(clip.c_str(), &w, &h, &frames, &fps);
    ASSERT_NE(handle, nullptr);
    std::vector<uint16_t> halves(size_t(planeW * planeRows * 4));
    const kq_r3d_params p = REDDecoder::params(DecodeSettings());
    EXPECT_EQ(kq_r3d_decode_half(handle, 0, 2, &p, halves.data(), planeW * planeRows, &w, &h), 0);
    // Only the stated capacity shrinks by one; the vector keeps its size.
    EXPECT_EQ(kq_r3d_decode_half(handle, 0, 2, &p, halves.data(), planeW * planeRows - 1, &w, &h), -3);
    // Decimation 1 needs 16 × 4 = 64 pixels, so the 16 that were enough for the half size must be
    // refused.
    EXPECT_EQ(kq_r3d_decode_half(handle, 0, 1, &p, halves.data(), planeW * planeRows, &w, &h), -3);
    // The bridge itself knows decimations 2 and 4 only: 3 develops at full size.
    halves.resize(size_t(cfaW * cfaH * 4));
    EXPECT_EQ(kq_r3d_decode_half(handle, 0, 3, &p, halves.data(), cfaW * cfaH, &w, &h), 0);
    EXPECT_EQ(w, cfaW);
    EXPECT_EQ(h, cfaH);
    EXPECT_EQ(kq_r3d_decode_half(nullptr, 0, 2, &p, halves.data(), planeW * planeRows, &w, &h), -1);
    // The checks since the handle was tested are of the kind that carries on after a failure, so
    // the close is still reached. Closing a null handle must be harmless.
    kq_r3d_close(handle);
    kq_r3d_close(nullptr);
}
