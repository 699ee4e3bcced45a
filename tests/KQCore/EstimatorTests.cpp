/*
 * Pins size and bitrate estimates, and the text that shows them, to worked figures. The first test
 * starts from one frame's bytes and builds up to whole clips, where headers, a fixed allowance,
 * frames and audio add together. The second checks how byte counts and durations are written out;
 * the display language is shared state, so it is set before formatting and put back to English.
 */
#include "loc/L10n.hpp"
#include "raw/Estimator.hpp"

#include <gtest/gtest.h>

using namespace kq;

namespace {

// The picture is 12 columns and 8 rows larger than the 8256 x 4644 area the model is expected to
// measure, so an estimate from the full frame would fail the exact checks.
ClipInfo clip(int frames, double seconds, RawQuality quality = RawQuality::high) {
    ClipInfo c;
    c.width = 8268;
    c.height = 4652;
    c.frameCount = frames;
    c.seconds = seconds;
    c.quality = quality;
    return c;
}

} // namespace

TEST(Estimator, ModelSizes) {
    using R = OutputResolution;
    const auto cbr = RawCompression::constantBitrate;
    const auto cq = RawCompression::constantQuality;
    struct Row {
        OutputResolution resolution;
        RawCompression mode;
        // sourcePixels counts only for R::source: the HD row that passes 1 still expects 1920 x
        // 1080 pixels. Constant bitrate is 12 bits a pixel divided by the ratio, so 1000 pixels at
        // 4 give 1000 * 12 / 8 / 4 = 375 bytes.
        double sourcePixels, bytes;
    } rows[] = {
        {R::uhd, cbr(12), 0, 1'036'800},
        {R::source, cq(3), 8256.0 * 4644, 3'977'864.64},
        {R::hd, cq(7), 0, 0.83 * 1920 * 1080 * 0.125},
        {R::hd, cq(1), 1, 3.0 * 1920 * 1080 * 0.125},
        {R::r8k, cq(5), 0, 0.33 * 8256 * 4644 * 0.125},
        {R::source, cbr(4), 1000, 375},
    };
    for (const Row& row : rows)
        EXPECT_NEAR(Estimator::rawFrameBytes(row.resolution, row.mode, row.sourcePixels), row.bytes, 1e-6)
            << row.resolution.rawValue() << " " << row.mode.label();
    EXPECT_DOUBLE_EQ(Estimator::rawMbps(R::uhd, cbr(12), 25, 0), 25 * 1'036'800 * 8 / 1e6);

    // The whole clip: headers, the per-clip allowance, frames and audio.
    EXPECT_EQ(Estimator::rawBytes(clip(100, 4), 1'000'000), 101'102'400u);
    ClipInfo withAudio = clip(250, 10);
    withAudio.audioChannels = 2;
    withAudio.audioSampleRate = 48000;
    // Four bytes a sample: 48000 * 2 channels * 10 s * 4 = 3'840'000.
    EXPECT_DOUBLE_EQ(Estimator::audioBytes(withAudio), 3'840'000);
    EXPECT_EQ(Estimator::rawBytes(withAudio, 1000), 250u * 1024 + 1'000'000 + 250'000 + 3'840'000);
    // 100 Mbit/s for 10 s is 125'000'000 bytes; audio and a further 500'000 bytes come on top.
    EXPECT_EQ(Estimator::h265Bytes(withAudio, 100), 125'000'000u + 3'840'000 + 500'000);
    ClipInfo noRate = withAudio;
    noRate.audioSampleRate.reset();
    EXPECT_EQ(Estimator::audioBytes(noRate), 0);

    // The model measures the source's active area; normal-quality sources get the
    // level's factor at constant quality only.
    const double active = 8256.0 * 4644;
    const auto modelBytes = [&](double perFrame) { return uint64_t(100 * 1024 + 1'000'000 + perFrame * 100); };
    EXPECT_EQ(Estimator::rawBytes(clip(100, 4), R::source, cq(1)), modelBytes(3.0 * active * 0.125));
    EXPECT_EQ(Estimator::rawBytes(clip(100, 4, RawQuality::normal), R::source, cq(1)),
              modelBytes(3.0 * active * 0.125 * 0.71));
    EXPECT_EQ(Estimator::rawBytes(clip(100, 4, RawQuality::normal), R::source, cbr(8)),
              modelBytes(active * 12 * 0.125 / 8));

    // Nonsense figures give no undefined conversion.
    EXPECT_EQ(Estimator::h265Bytes(clip(1, -50), 100), 0u);
    EXPECT_EQ(Estimator::rawBytes(clip(1, 1), std::nan("")), 0u);
}

TEST(Estimator, DisplayForms) {
    L10n::set(AppLanguage::en);
    const std::pair<uint64_t, const char*> bytes[] = {
        {0, "0 MB"},
        {1, "0.000001 MB"},
        {500'000, "0.500 MB"},
        {999'999, "1.00 MB"},
        {1'000'000, "1.00 MB"},
        {1'234'999, "1.23 MB"},
        {1'235'000, "1.24 MB"},
        {12'345'678, "12.3 MB"},
        {101'102'400, "101 MB"},
        {999'499'999, "999 MB"},
        {999'500'000, "1.00 GB"},
        {1'000'000'000, "1.00 GB"},
        {4'567'890'123, "4.57 GB"},
        {45'678'901'234, "45.7 GB"},
        {999'499'999'999, "999 GB"},
        {999'500'000'000, "1000 GB"},
        {1'234'567'890'123, "1235 GB"},
    };
    // The unit is chosen after rounding: 999'499'999 stays 999 MB, while 999'500'000 becomes 1.00
    // GB. GB is the largest unit, so bigger counts grow to four digits.
    for (const auto& [count, text] : bytes) EXPECT_EQ(Estimator::format(count), text) << count;
    L10n::set(AppLanguage::de);
    EXPECT_EQ(Estimator::format(uint64_t(4'567'890'123)), "4,57 GB");
    EXPECT_EQ(Estimator::format(uint64_t(101'102'400)), "101 MB");
    L10n::set(AppLanguage::en);

    const std::pair<double, const char*> durations[] = {
        {0, "00:00"},        {0.49, "00:00"},       {59.5, "01:00"},        {61, "01:01"},
        {3599.4, "59:59"},   {3599.5, "1:00:00"},   {3600, "1:00:00"},      {3725, "1:02:05"},
        {36000, "10:00:00"}, {-3, "00:00"},         {std::nan(""), "00:00"},
    };
    // Rounding to whole seconds comes before the split into fields, so 3599.5 carries into the
    // hour form.
    for (const auto& [seconds, text] : durations) EXPECT_EQ(Estimator::format(seconds), text) << seconds;
}
