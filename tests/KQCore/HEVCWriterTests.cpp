/*
 * Writes small movies with HEVCWriter and checks them from outside, by reading them with ffprobe
 * and decoding them with ffmpeg, so the writer is not judged by its own word. A test builds a
 * writer, adds audio if it wants some, calls start(), appends frames drawn from the writer's own
 * pool, and ends with finish() or cancel(). The helpers make frames and audio with known values,
 * which allows exact comparison for PCM and a tolerance for the lossy video. Without ffprobe the
 * outside checks are skipped, but what was checked before them still counts.
 */
#include "develop/HEVCWriter.hpp"

#include "container/KQError.hpp"
#include "platform/Files.hpp"

#include "CoreHelpers.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sys/resource.h>

using namespace kq;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view fast = "ultrafast";

// Y, Cb, Cr of a frame: a luma ramp across the width over a flat colour.
struct Colour {
    int y, cb, cr;
};

// Rises by 200 codes across the row in whole steps: with width 64 and y0 300, x = 0 gives 300, x =
// 32 gives 401 and x = 63 gives 500. The max keeps a width of 1 from dividing by zero.
uint16_t lumaAt(int x, int width, int y0) { return uint16_t(y0 + 200 * x / std::max(1, width - 1)); }

// Needs a started writer, because the pool is null before start(). Rows are placed by stride,
// counted in samples, as a row in memory may be longer than the picture.
PixelBuffer frameOf(HEVCWriter& writer, Colour c) {
    PixelBuffer buffer = writer.pixelBufferPool()->make();
    for (int y = 0; y < buffer.height(); ++y)
        for (int x = 0; x < buffer.width(); ++x) buffer.plane(0)[size_t(y) * buffer.stride(0) + size_t(x)] = lumaAt(x, buffer.width(), c.y);
    for (int p = 1; p < 3; ++p)
        for (int y = 0; y < buffer.planeHeight(p); ++y)
            for (int x = 0; x < buffer.planeWidth(p); ++x)
                buffer.plane(p)[size_t(y) * buffer.stride(p) + size_t(x)] = uint16_t(p == 1 ? c.cb : c.cr);
    return buffer;
}

void writeFrames(HEVCWriter& writer, int frames, Colour c = {300, 400, 600}) {
    for (int i = 0; i < frames; ++i) writer.append(frameOf(writer, c));
}

// ffprobe's JSON of the file's streams (and packets when asked); skips the test
// without ffprobe.
std::optional<Json> probe(const fs::path& file, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"ffprobe", "-v", "error", "-of", "json", "-show_streams"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(file.string());
    auto result = test::runProgram(argv);
    // Returned as nullopt because GTEST_SKIP has to stand in the test body; this function returns
    // a value and can't skip by itself.
    if (!result) return std::nullopt;
    EXPECT_EQ(result->status, 0) << result->error;
    return Json::parse(result->output);
}

const Json* streamOf(const Json& probed, const std::string& type) {
    for (const Json& s : probed["streams"])
        if (s["codec_type"] == type) return &s;
    return nullptr;
}

// ffmpeg decoding the file into raw bytes (video or audio by the options).
std::string decode(const fs::path& file, std::vector<std::string> options, const fs::path& out) {
    // The options come after -i, so they apply to the output. The loops decode to the same file
    // name again and again, and -y lets ffmpeg overwrite it.
    std::vector<std::string> argv{"ffmpeg", "-v", "error", "-y", "-i", file.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(out.string());
    auto result = test::runProgram(argv);
    EXPECT_TRUE(result && result->status == 0) << (result ? result->error : "ffmpeg missing");
    return test::readFile(out);
}

// Packs integers low byte first: 0x123456 in 3 bytes gives 56 34 12, and -1 gives ff ff ff. The
// cast to uint64_t keeps the two's complement bits, so negative samples are cut to size correctly.
std::vector<uint8_t> le(std::initializer_list<int64_t> samples, int bytes) {
    std::vector<uint8_t> out;
    for (int64_t s : samples)
        for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(uint64_t(s) >> (8 * i)));
    return out;
}

std::vector<uint8_t> floats(std::initializer_list<float> samples) {
    std::vector<uint8_t> out(samples.size() * 4);
    std::memcpy(out.data(), samples.begin(), out.size());
    return out;
}

} // namespace

TEST(HEVCWriter, TimeBaseAndKeyframesFollowTheRate) {
    test::TempDir dir;
    // Whole rates get 100 ticks per frame (25 gives 2500), while the fractional ones here use
    // 60000. The default keyframe interval is one second of frames, rounded: 23.976 gives 24 and
    // 29.97 gives 30.
    const struct {
        double fps;
        int32_t timescale;
        int keyframes;
    } cases[] = {{25, 2500, 25}, {24, 2400, 24}, {120, 12000, 120}, {23.976, 60000, 24}, {29.97, 60000, 30}, {59.94, 60000, 60}};
    for (const auto& c : cases) {
        HEVCWriter writer(dir / "t.mov", 64, 36, c.fps, 1'000'000, OutputColorSpace::rec709, std::nullopt, fast);
        EXPECT_EQ(writer.timescale(), c.timescale) << c.fps;
        EXPECT_EQ(writer.keyframeInterval(), c.keyframes) << c.fps;
    }
    HEVCWriter given(dir / "t.mov", 64, 36, 25, 1'000'000, OutputColorSpace::rec709, 5, fast);
    EXPECT_EQ(given.keyframeInterval(), 5);
    // No writer was started so far, so neither the movie nor a partial file may exist:
    // constructing one leaves the folder empty.
    EXPECT_FALSE(fs::exists(dir / "t.mov"));
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // One bad argument per call, refused by the constructor itself: an odd width (4:2:0 chroma has
    // half of it), a zero width, rates that are zero, negative, not a number or too large, then a
    // zero bit rate and a zero keyframe interval. At 1e12 fps, 100 ticks per frame would not fit
    // the int32_t timescale.
    const std::function<void()> refused[] = {
        [&] { HEVCWriter(dir / "r.mov", 63, 36, 25, 1'000'000, OutputColorSpace::rec709); },
        [&] { HEVCWriter(dir / "r.mov", 0, 36, 25, 1'000'000, OutputColorSpace::rec709); },
        [&] { HEVCWriter(dir / "r.mov", 64, 36, 0, 1'000'000, OutputColorSpace::rec709); },
        [&] { HEVCWriter(dir / "r.mov", 64, 36, -25, 1'000'000, OutputColorSpace::rec709); },
        [&] { HEVCWriter(dir / "r.mov", 64, 36, std::nan(""), 1'000'000, OutputColorSpace::rec709); },
        [&] { HEVCWriter(dir / "r.mov", 64, 36, 1e12, 1'000'000, OutputColorSpace::rec709); },
        [&] { HEVCWriter(dir / "r.mov", 64, 36, 25, 0, OutputColorSpace::rec709); },
        [&] { HEVCWriter(dir / "r.mov", 64, 36, 25, 1'000'000, OutputColorSpace::rec709, 0); },
    };
    for (const auto& call : refused) EXPECT_EQ(test::errorOf(call).kind(), KQError::Kind::invalid);
}

TEST(HEVCWriter, MovieAsAnOutsideReaderSeesIt) {
    test::TempDir dir;
    // Times are in ticks of the time base. At 23.976 a frame lasts 60000 / 23.976 = 2502.5 ticks:
    // frame 1 falls at 2502 and frame 2 at 5005, not at 2 x 2502 = 5004, so times have to come
    // from the frame index and not from adding rounded durations.
    const struct {
        OutputColorSpace space;
        double fps;
        int frames;
        const char *primaries, *matrix, *timeBase;
        std::vector<int64_t> times;  // presentation times of the frames
    } cases[] = {
        {OutputColorSpace::rec709, 25, 4, "bt709", "bt709", "1/2500", {0, 100, 200, 300}},
        {OutputColorSpace::nlog, 23.976, 3, "bt2020", "bt2020nc", "1/60000", {0, 2502, 5005}},
        {OutputColorSpace::log3g10, 50, 3, "bt2020", "bt2020nc", "1/5000", {0, 100, 200}},
        // A single frame (the preview's movie): fewer frames than x265's reordering.
        {OutputColorSpace::rec709, 25, 1, "bt709", "bt709", "1/2500", {0}},
        {OutputColorSpace::rec709, 30, 2, "bt709", "bt709", "1/3000", {0, 100}},
    };
    for (const auto& c : cases) {
        const fs::path file = dir / "out.mov";
        HEVCWriter writer(file, 64, 36, c.fps, 2'000'000, c.space, std::nullopt, fast);
        EXPECT_EQ(writer.pixelBufferPool(), nullptr);
        writer.start();
        writeFrames(writer, c.frames);
        EXPECT_EQ(writer.frameIndex(), c.frames);
        writer.finish();
        EXPECT_EQ(writer.status(), HEVCWriter::Status::completed);

        auto probed = probe(file, {"-show_packets"});
        if (!probed) GTEST_SKIP() << "ffprobe not installed";
        ASSERT_EQ((*probed)["streams"].size(), 1u);
        const Json& v = (*probed)["streams"][0];
        EXPECT_EQ(v["codec_name"], "hevc");
        EXPECT_EQ(v["profile"], "Main 10");
        EXPECT_EQ(v["pix_fmt"], "yuv420p10le");
        // With hvc1 the parameter sets are kept in the sample description, the form that QuickTime
        // players accept.
        EXPECT_EQ(v["codec_tag_string"], "hvc1");
        EXPECT_EQ(v["width"], 64);
        EXPECT_EQ(v["height"], 36);
        EXPECT_EQ(v["color_range"], "tv");
        EXPECT_EQ(v["color_primaries"], c.primaries);
        EXPECT_EQ(v["color_transfer"], "bt709");
        EXPECT_EQ(v["color_space"], c.matrix);
        EXPECT_EQ(v["time_base"], c.timeBase);
        EXPECT_EQ(v["nb_frames"], std::to_string(c.frames));
        int num = 0, den = 1;
        // ffprobe gives the rate as a fraction in a string, so it is split and compared with a
        // tolerance; 0.01 still tells 23.976 from 24.
        ASSERT_EQ(std::sscanf(v["avg_frame_rate"].get<std::string>().c_str(), "%d/%d", &num, &den), 2);
        EXPECT_NEAR(double(num) / den, c.fps, 0.01) << v["avg_frame_rate"];
        std::vector<int64_t> times;
        // Packets come in decoding order, which differs from display order when x265 reorders
        // frames, hence the sort below. A frame can't be shown before it is decoded, so dts must
        // not exceed pts.
        for (const Json& p : (*probed)["packets"]) {
            times.push_back(p["pts"].get<int64_t>());
            EXPECT_LE(p["dts"].get<int64_t>(), p["pts"].get<int64_t>());
        }
        std::sort(times.begin(), times.end());
        EXPECT_EQ(times, c.times);

        // The bitstream carries the same tags as the container.
        const fs::path raw = dir / "out.hevc";
        // Copies the stream without encoding it again into a bare Annex B file. With the container
        // gone, ffprobe can take the colour tags only from the bitstream.
        decode(file, {"-c:v", "copy", "-bsf:v", "hevc_mp4toannexb", "-f", "hevc"}, raw);
        const Json bitstream = *probe(raw);
        const Json& b = bitstream["streams"][0];
        EXPECT_EQ(b["color_primaries"], c.primaries);
        EXPECT_EQ(b["color_transfer"], "bt709");
        EXPECT_EQ(b["color_space"], c.matrix);
        EXPECT_EQ(b["color_range"], "tv");
        EXPECT_EQ(b["profile"], "Main 10");
    }
}

TEST(HEVCWriter, DecodedFrameMatchesTheInput) {
    test::TempDir dir;
    const fs::path file = dir / "colour.mov";
    const Colour colour{420, 380, 650};
    {
        HEVCWriter writer(file, 96, 54, 25, 20'000'000, OutputColorSpace::rec709, std::nullopt, fast);
        writer.start();
        writeFrames(writer, 2, colour);
        writer.finish();
    }
    if (!probe(file)) GTEST_SKIP() << "ffprobe not installed";
    const std::string raw = decode(file, {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p10le"}, dir / "f.yuv");
    // One planar 4:2:0 frame without row padding: 96 x 54 = 5184 luma samples and two planes of 48
    // x 27 = 1296, so 7776 samples of 2 bytes. The size has to hold before the fixed offsets below
    // are read.
    ASSERT_EQ(raw.size(), size_t(96 * 54 + 2 * 48 * 27) * 2);
    const auto* s = reinterpret_cast<const uint16_t*>(raw.data());
    double lumaError = 0;
    for (int y = 0; y < 54; ++y)
        for (int x = 0; x < 96; ++x) lumaError += std::abs(int(s[y * 96 + x]) - int(lumaAt(x, 96, colour.y)));
    EXPECT_LT(lumaError / (96 * 54), 4.0);
    const size_t chroma = 48 * 27;
    // The middle sample of each chroma plane: Cb at 5184 + 648, and Cr 1296 further on. The two
    // values, 380 and 650, lie far apart, so swapped planes would fail.
    EXPECT_NEAR(s[96 * 54 + chroma / 2], colour.cb, 4);
    EXPECT_NEAR(s[96 * 54 + chroma + chroma / 2], colour.cr, 4);
}

TEST(HEVCWriter, AudioTracks) {
    test::TempDir dir;
    // With original the source format is kept, and pcm24 gives 24-bit integers. AAC gets 160000
    // bit/s per channel for one or two channels; with four, the writer falls back to 24-bit PCM. A
    // bit rate of 0 marks a PCM track.
    const struct {
        int channels, bits;
        bool isFloat;
        H265Audio output;
        const char* codec;
        int bitRate;
    } cases[] = {
        {2, 24, false, H265Audio::original, "pcm_s24le", 0},
        {1, 32, true, H265Audio::original, "pcm_f32le", 0},
        {2, 16, false, H265Audio::pcm24, "pcm_s24le", 0},
        {2, 24, false, H265Audio::aac, "aac", 320000},
        {1, 24, false, H265Audio::aac, "aac", 160000},
        {4, 24, false, H265Audio::aac, "pcm_s24le", 0},
    };
    constexpr int rate = 48000, frames = 5;  // 0.2 s at 25 fps: 9600 audio frames
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.channels));
        const fs::path file = dir / "audio.mov";
        HEVCWriter writer(file, 64, 36, 25, 1'000'000, OutputColorSpace::rec709, std::nullopt, fast);
        writer.addAudio(rate, c.channels, c.bits, c.isFloat, c.output);
        EXPECT_EQ(writer.audioCodecName(), c.codec);
        EXPECT_EQ(writer.audioBitRate(), c.bitRate);
        writer.start();
        // Audio in blocks of 1920 frames (one video frame), a quiet tone.
        const size_t bytesPerFrame = size_t(c.channels * c.bits / 8);
        std::vector<uint8_t> block(1920 * bytesPerFrame);
        // Only the top byte of each little-endian sample is set, to a value from 0 to 6 out of
        // 127, which keeps the level low. Float blocks stay all zero, which is silence.
        for (size_t i = 0; i < block.size(); i += c.bits / 8)
            if (!c.isFloat) block[i + size_t(c.bits / 8) - 1] = uint8_t(i % 7);
        for (int f = 0; f < frames; ++f) {
            writer.appendAudio(block);
            writer.append(frameOf(writer, {300, 512, 512}));
        }
        EXPECT_EQ(writer.audioFramesWritten(), 1920 * frames);
        writer.finish();

        auto probed = probe(file);
        if (!probed) GTEST_SKIP() << "ffprobe not installed";
        const Json* a = streamOf(*probed, "audio");
        ASSERT_TRUE(a);
        EXPECT_EQ((*a)["codec_name"], c.codec);
        EXPECT_EQ((*a)["channels"], c.channels);
        EXPECT_EQ((*a)["sample_rate"], std::to_string(rate));
        if (c.bitRate) {
            EXPECT_EQ((*a)["codec_tag_string"], "mp4a");
        }
        ASSERT_TRUE(streamOf(*probed, "video"));
        // Every sample, and no more: AAC's priming and padding are outside the track's length.
        EXPECT_EQ((*a)["duration_ts"], 1920 * frames);
        if (!c.bitRate) {
            // Decoded to 16 bits whatever the source, hence 2 bytes per sample: stereo gives 9600
            // x 2 x 2 = 38400 bytes.
            const std::string pcm = decode(file, {"-map", "0:a", "-f", "s16le"}, dir / "a.raw");
            EXPECT_EQ(pcm.size(), size_t(1920 * frames * c.channels * 2));
        }
    }
}

TEST(HEVCWriter, AudioSamplesArriveConvertedExactly) {
    test::TempDir dir;
    // Decoded samples fill 32 bits, so a 24-bit value moves up by 8 (1 becomes 0x100) and a 16-bit
    // one by 16. Going from 32 to 24 bits drops the low byte and so rounds down: -1 becomes -256,
    // not 0. A float of 0.5 becomes 0x40000000, and 2.0 is held at the largest 24-bit value,
    // 0x7fffff00, instead of wrapping.
    const struct {
        int bits;
        bool isFloat;
        H265Audio output;
        std::vector<uint8_t> in;
        std::vector<int32_t> decoded;  // as 32-bit samples
    } cases[] = {
        {24, false, H265Audio::original, le({1, -1, 0x123456, -0x400000}, 3), {0x100, -0x100, 0x12345600, -0x40000000}},
        {16, false, H265Audio::pcm24, le({1000, -32768, 32767, 0}, 2), {1000 << 16, INT32_MIN, 32767 << 16, 0}},
        {32, false, H265Audio::pcm24, le({0x12345678, -1, INT32_MIN, INT32_MAX}, 4), {0x12345600, -256, INT32_MIN, 0x7fffff00}},
        {32, true, H265Audio::pcm24, floats({0.5f, -1.0f, 2.0f, -0.25f}), {0x40000000, INT32_MIN, 0x7fffff00, -0x20000000}},
    };
    for (const auto& c : cases) {
        const fs::path file = dir / "pcm.mov";
        HEVCWriter writer(file, 64, 36, 25, 1'000'000, OutputColorSpace::rec709, std::nullopt, fast);
        writer.addAudio(48000, 1, c.bits, c.isFloat, c.output);
        writer.start();
        writer.appendAudio(c.in);
        writer.append(frameOf(writer, {300, 512, 512}));
        writer.finish();
        if (!probe(file)) GTEST_SKIP() << "ffprobe not installed";
        const std::string raw = decode(file, {"-map", "0:a", "-f", "s32le"}, dir / "a.raw");
        ASSERT_EQ(raw.size(), c.decoded.size() * 4) << c.bits;
        std::vector<int32_t> got(c.decoded.size());
        std::memcpy(got.data(), raw.data(), raw.size());
        EXPECT_EQ(got, c.decoded) << c.bits << (c.isFloat ? " float" : "");
    }
}

TEST(HEVCWriter, AudioBlocksAndTheirEnd) {
    test::TempDir dir;
    HEVCWriter writer(dir / "a.mov", 64, 36, 25, 1'000'000, OutputColorSpace::rec709, std::nullopt, fast);
    const std::vector<uint8_t> bytes(12, 0);
    writer.appendAudio(bytes);  // no audio added: nothing, no error
    EXPECT_EQ(writer.audioFramesWritten(), 0);
    writer.addAudio(48000, 2, 24, false, H265Audio::original);
    EXPECT_EQ(writer.audioBytesPerFrame(), 6);
    EXPECT_EQ(writer.audioSampleRate(), 48000.0);
    writer.start();
    EXPECT_EQ(test::errorOf([&] { writer.addAudio(48000, 2, 24, false, H265Audio::aac); }).kind(), KQError::Kind::invalid);
    // Less than one frame of 6 bytes, so nothing is written, and the bytes are not kept for later
    // either: if leftovers were carried on, the 5 + 12 + 11 = 28 bytes sent would make 4 frames,
    // not the 3 counted below.
    writer.appendAudio(std::span(bytes).first(5));
    EXPECT_EQ(writer.audioFramesWritten(), 0);
    writer.appendAudio(bytes);
    EXPECT_EQ(writer.audioFramesWritten(), 2);
    writer.appendAudio(std::span(bytes).first(11));  // the partial frame is dropped
    EXPECT_EQ(writer.audioFramesWritten(), 3);
    writer.finishAudio();
    writer.finishAudio();
    EXPECT_TRUE(writer.audioFinished());
    writer.appendAudio(bytes);  // after the end: ignored
    EXPECT_EQ(writer.audioFramesWritten(), 3);
    writer.append(frameOf(writer, {300, 512, 512}));
    writer.finish();
    EXPECT_TRUE(fs::exists(dir / "a.mov"));

    // The constructor arguments are good, so the error comes from addAudio: 8-bit samples, 16-bit
    // float, a zero rate, a rate that isn't whole, and no channels.
    const std::function<void()> refusedFormats[] = {
        [&] { HEVCWriter(dir / "b.mov", 64, 36, 25, 1'000'000, OutputColorSpace::rec709).addAudio(48000, 2, 8, false, H265Audio::original); },
        [&] { HEVCWriter(dir / "b.mov", 64, 36, 25, 1'000'000, OutputColorSpace::rec709).addAudio(48000, 2, 16, true, H265Audio::original); },
        [&] { HEVCWriter(dir / "b.mov", 64, 36, 25, 1'000'000, OutputColorSpace::rec709).addAudio(0, 2, 24, false, H265Audio::original); },
        [&] { HEVCWriter(dir / "b.mov", 64, 36, 25, 1'000'000, OutputColorSpace::rec709).addAudio(44100.5, 2, 24, false, H265Audio::pcm24); },
        [&] { HEVCWriter(dir / "b.mov", 64, 36, 25, 1'000'000, OutputColorSpace::rec709).addAudio(48000, 0, 24, false, H265Audio::pcm24); },
    };
    for (const auto& call : refusedFormats) EXPECT_EQ(test::errorOf(call).kind(), KQError::Kind::invalid);

    // AAC has no 192 kHz: refused, and the movie takes another audio choice after.
    HEVCWriter retry(dir / "c.mov", 64, 36, 25, 1'000'000, OutputColorSpace::rec709, std::nullopt, fast);
    const KQError noAAC = test::errorOf([&] { retry.addAudio(192000, 2, 24, false, H265Audio::aac); });
    EXPECT_EQ(noAAC.kind(), KQError::Kind::invalid);
    EXPECT_EQ(noAAC.detail(), "pista de áudio");
    // The refused call must leave no half-made track behind: the finished movie has to have two
    // streams, with the audio at 192000.
    retry.addAudio(192000, 2, 24, false, H265Audio::pcm24);
    retry.start();
    retry.appendAudio(bytes);
    retry.append(frameOf(retry, {300, 512, 512}));
    retry.finish();
    if (auto probed = probe(dir / "c.mov")) {
        ASSERT_EQ((*probed)["streams"].size(), 2u);
        EXPECT_EQ((*streamOf(*probed, "audio"))["sample_rate"], "192000");
    }
}

TEST(HEVCWriter, FeederKeepsAudioAlongsideVideo) {
    test::TempDir dir;
    HEVCWriter writer(dir / "fed.mov", 64, 36, 25, 1'000'000, OutputColorSpace::rec709, std::nullopt, fast);
    writer.addAudio(48000, 1, 16, false, H265Audio::original);
    writer.start();
    const std::vector<uint8_t> tenth(4800 * 2, 0);
    int calls = 0, available = 20;  // two seconds of audio, for four seconds of video
    // Runs inside append() and calls appendAudio(), so the writer is entered again while a frame
    // is being added. True means that a block was added, false that there was none to add.
    writer.audioFeeder = [&] {
        ++calls;
        if (available == 0) return false;
        --available;
        writer.appendAudio(tenth);
        return true;
    };
    for (int i = 0; i < 100; ++i) {
        writer.append(frameOf(writer, {300, 512, 512}));
        if (available > 0) {
            // Frame i starts at i / 25 s: at i = 50, which is 2 s, at least 1 s of audio must be
            // in. The 1e-9 absorbs floating-point rounding. Once the audio runs out the gap has to
            // grow, so the check stops then.
            EXPECT_GE(writer.audioSeconds() + 1.0, i / 25.0 - 1e-9) << i;  // at most a second behind
        }
    }
    EXPECT_EQ(available, 0);
    EXPECT_DOUBLE_EQ(writer.audioSeconds(), 2.0);
    EXPECT_GT(calls, 20);  // asked again once the audio had run out
    writer.finish();
}

TEST(HEVCWriter, StoppedOrFailedWritesLeaveNothing) {
    test::TempDir dir;
    const fs::path file = dir / "clip.mov";
    {
        HEVCWriter writer(file, 64, 36, 25, 1'000'000, OutputColorSpace::rec709, std::nullopt, fast);
        writer.cancel();  // before any file exists
        writer.cancel();
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // An older file at the destination. It must survive a cancel, a dropped writer and a failed
    // write, so frames have to go to the partial path until the movie is complete.
    test::writeFile(file, "earlier export");
    {
        HEVCWriter writer(file, 64, 36, 25, 1'000'000, OutputColorSpace::rec709, std::nullopt, fast);
        writer.start();
        writeFrames(writer, 3);
        EXPECT_TRUE(fs::exists(files::partialPath(file)));
        writer.cancel();
        EXPECT_EQ(writer.status(), HEVCWriter::Status::cancelled);
        EXPECT_EQ(test::errorOf([&] { writer.append(frameOf(writer, {300, 512, 512})); }).kind(), KQError::Kind::io);
    }
    {
        HEVCWriter writer(file, 64, 36, 25, 1'000'000, OutputColorSpace::rec709, std::nullopt, fast);
        writer.start();
        writeFrames(writer, 2);
    }  // dropped without finish: a stop
    EXPECT_EQ(test::readFile(file), "earlier export");
    EXPECT_FALSE(fs::exists(files::partialPath(file)));

    // The file system refuses to grow the file: the error names the file, the
    // earlier export survives and no partial is left.
    const int status = test::runInChild([&] {
        // By default SIGXFSZ ends the process; when it is ignored, the write fails with EFBIG and
        // the writer can report that.
        std::signal(SIGXFSZ, SIG_IGN);
        // The limit holds for the whole process, and an ordinary user can't raise a lowered hard
        // limit again, hence the child. At 50 Mbit/s and 25 fps a frame may take 250000 bytes, so
        // 64 KiB is soon passed.
        rlimit limit{64 * 1024, 64 * 1024};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        HEVCWriter writer(file, 320, 180, 25, 50'000'000, OutputColorSpace::rec709, std::nullopt, fast);
        writer.start();
        // The encoder can hold frames back, so the failed write may surface in an append or only
        // in finish(); both are inside this call.
        KQError error = test::errorOf([&] {
            for (int i = 0; i < 60; ++i) {
                // Noise that hardly compresses, so that the file really grows. The shift leaves
                // the top 10 bits of the 32-bit product, 0 to 1023; the remainder and the added 64
                // bring them to 64 to 939, inside the 10-bit video range.
                PixelBuffer frame = writer.pixelBufferPool()->make();
                for (int p = 0; p < 3; ++p)
                    for (int y = 0; y < frame.planeHeight(p); ++y)
                        for (int x = 0; x < frame.planeWidth(p); ++x)
                            frame.plane(p)[size_t(y) * frame.stride(p) + size_t(x)] =
                                uint16_t(64 + (uint32_t(x * 7919 + y * 104729 + i * 31 + p) * 2654435761u >> 22) % 876);
                writer.append(std::move(frame));
            }
            writer.finish();
        });
        EXPECT_EQ(error.kind(), KQError::Kind::io);
        EXPECT_NE(error.detail().find("clip.mov"), std::string::npos) << error.detail();
        writer.cancel();
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(test::readFile(file), "earlier export");
    EXPECT_FALSE(fs::exists(files::partialPath(file)));
}
