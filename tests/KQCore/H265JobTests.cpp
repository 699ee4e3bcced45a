/*
 * Tests the H.265 export from its planning sums up to finished movies, which are read back with
 * ffprobe and ffmpeg. Where the order of frames, a stop or a failure matters, a RecordingDecoder
 * stands in for the real one and the job runs on flat colours; where the picture matters,
 * REDDecoder develops real clips and its frames, converted by MetalFilters, are the reference.
 * Many cases steer the job through KQ_H265 environment variables held for a scope. The transcoder
 * switch and the segment settings are shared by the whole process, so the two-pass tests put them
 * back.
 */
#include "develop/H265Job.hpp"

#include "codec/TicoGPU.hpp"
#include "container/KQError.hpp"
#include "develop/Develop.hpp"
#include "develop/HEVCWriter.hpp"
#include "develop/Lut3D.hpp"
#include "develop/MetalFilters.hpp"
#include "platform/Files.hpp"
#include "raw/JobControl.hpp"
#include "raw/OutputNaming.hpp"

#include "CoreHelpers.hpp"
#include "EncodedClip.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

using namespace kq;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The GPU filters run on PoCL's processor device in tests.
struct GPUTest : ::testing::Test {
    // As a member it is set before the test body runs, and so before a filter or job looks for a
    // device.
    test::ScopedEnv allow{"KQ_GPU_ALLOW_CPU", "1"};
    test::TempDir dir;
};

// Four half floats a pixel with alpha 1. All pixels are equal, so a filter that averages
// neighbours must give the same colour back.
HalfFrame flatFrame(int w, int h, float r, float g, float b) {
    HalfFrame f{w, h, {}, {}};
    for (int i = 0; i < w * h; ++i)
        for (float v : {r, g, b, 1.0f}) f.pixels.push_back(Half::bits(v));
    return f;
}

// Develops frames of a fixed colour, records what it was asked, fails on request.
class RecordingDecoder final : public RawDecoder {
public:
    // Frames count from 0, so the default failAt of -1 matches none of them.
    RecordingDecoder(int w, int h, int frames, int failAt = -1) : w_(w), h_(h), frames_(frames), failAt_(failAt) {}
    int width() const override { return w_; }
    int height() const override { return h_; }
    int frameCount() const override { return frames_; }
    double fps() const override { return 25; }
    // Notes the request, runs the hook, then fails or fills the frame. A frame that fails is
    // therefore still listed in asked.
    void decode(int frame, const DecodeSettings& settings, HalfFrame& out) override {
        {
            // The lock covers only the notes: a hook may wait a long time, and holding the lock
            // through it would block decodes on other threads.
            std::lock_guard lock(mutex);
            asked.push_back(frame);
            decimation = settings.decimation;
        }
        if (beforeDecoding) beforeDecoding(frame);
        if (frame == failAt_) throw KQError::io("frame estragado");
        out = flatFrame(w_, h_, 0.25f, 0.5f, 0.75f);
    }
    std::mutex mutex;
    std::vector<int> asked;
    // Stays 0 until the first decode, then holds the decimation of the latest one.
    int decimation = 0;
    // Set it before the job starts, since decode reads it without the lock.
    std::function<void(int frame)> beforeDecoding;

private:
    int w_, h_, frames_, failAt_;
};

// Writes a real clip of 128 × 64 over whatever the path holds. Tests with a RecordingDecoder take
// their sound and clip details from it, while frame size and count come from the decoder.
ClipInfo clipWithAudio(const fs::path& path, int frames) {
    test::ClipSpec spec = test::encodedClip(RawFlavor::r3dne, frames, 128, 64);
    spec.audio = test::AudioSpec{};
    test::writeClip(path, spec);
    return NikonRaw::info(path);
}

// Gives nothing only when the program could not be run, which lets a caller skip; a run that ends
// with an error status counts as a test failure.
std::optional<Json> probe(const fs::path& file) {
    auto result = test::runProgram({"ffprobe", "-v", "error", "-of", "json", "-show_streams", file.string()});
    if (!result) return std::nullopt;
    EXPECT_EQ(result->status, 0) << result->error;
    return Json::parse(result->output);
}

// The pointer leads into the probed document, which must outlive it; null means there is no stream
// of that type.
const Json* streamOf(const Json& probed, const std::string& type) {
    for (const Json& s : probed["streams"])
        if (s["codec_type"] == type) return &s;
    return nullptr;
}

// Looks for unfinished outputs directly in the folder, not in its subfolders.
bool nothingPartial(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().find(".partial") != std::string::npos) return false;
    return true;
}

} // namespace

// The source resolution follows the clip, made even (1001 × 563 gives 1000 × 562) and brought down
// to 7680 × 4320 for the larger clip. The other resolutions give fixed sizes whatever the clip, as
// the 1 × 1 cases show.
TEST(H265Job, OutputSizeAndDecimation) {
    struct Case {
        OutputResolution resolution;
        int w, h, outW, outH;
    } cases[] = {
        {OutputResolution::source, 1001, 563, 1000, 562},  {OutputResolution::source, 8256, 4644, 7680, 4320},
        {OutputResolution::r8k, 4000, 2000, 7680, 4320},   {OutputResolution::r6k, 1, 1, 6048, 3400},
        {OutputResolution::dci4k, 1, 1, 4096, 2304},       {OutputResolution::uhd, 1, 1, 3840, 2160},
        {OutputResolution::r2k, 1, 1, 2048, 1152},         {OutputResolution::hd, 1, 1, 1920, 1080},
    };
    for (const Case& c : cases)
        EXPECT_EQ(H265Job::outputSize(c.resolution, c.w, c.h), std::make_pair(c.outW, c.outH)) << c.resolution.rawValue();
    // The reduced clip must still cover the output both ways: 8256 / 4 = 2064 and 4644 / 4 = 1161
    // are enough for 1920 × 1080. For 3840 × 2160 only a half will do, 4128 × 2322.
    EXPECT_EQ(H265Job::decimation(8256, 4644, 1920, 1080), 4);
    EXPECT_EQ(H265Job::decimation(8256, 4644, 3840, 2160), 2);
    // Half the height is 2160, one row short of 2161, so the frame is decoded in full although the
    // width would allow 2.
    EXPECT_EQ(H265Job::decimation(8256, 4320, 3840, 2161), 1);  // height not twice
    EXPECT_EQ(H265Job::decimation(4000, 2200, 3840, 2160), 1);
}

TEST(H265Job, LookAheadStaysWithinMemory) {
    using A = H265Job::LookAhead;
    // The expected numbers are streams, frames held and encoder lookahead depth. A pixel takes 8
    // bytes as four half floats, or 3 as 10-bit codes, and a request for 0 streams counts as 1.
    struct Case {
        int requested, clipW, clipH, outW, outH, frameBytes;
        A expected;
    } cases[] = {
        {3, 2060, 1160, 1920, 1080, 8, {2, 1, 3}},  // small frames: more than one stream
        {3, 3852, 2168, 1920, 1080, 8, {1, 2, 2}},
        {3, 3852, 2168, 3840, 2160, 8, {1, 1, 1}},  // UHD frames of half floats: one frame ahead
        {3, 6048, 3400, 3840, 2160, 8, {1, 1, 1}},
        {3, 8256, 4644, 3840, 2160, 8, {1, 1, 1}},
        {1, 2060, 1160, 1920, 1080, 8, {1, 3, 10}},  // one stream takes the whole lookahead
        {0, 2060, 1160, 1920, 1080, 8, {1, 3, 10}},
        // Frames held as 10-bit codes take 3 bytes a pixel: the room goes to streams and frames ahead.
        {3, 2060, 1160, 1920, 1080, 3, {3, 1, 2}},
        {3, 3852, 2168, 1920, 1080, 3, {1, 3, 3}},
        {3, 3852, 2168, 3840, 2160, 3, {1, 1, 1}},
        {3, 8256, 4644, 3840, 2160, 3, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        const A a = H265Job::lookAhead(c.requested, 8, c.clipW, c.clipH, c.outW, c.outH, c.frameBytes);
        EXPECT_EQ(a, c.expected) << c.clipW << "→" << c.outW << " at " << c.frameBytes << ": " << a.streams << " "
                                 << a.held << " " << a.depth;
    }
    // A deeper lookahead is shared among the streams, never beyond the memory.
    EXPECT_EQ(H265Job::lookAhead(2, 32, 1030, 580, 960, 540).depth, 18);
    // The table asks for a lookahead of 8 and already gets 10 for this clip. Asking for 32 changes
    // nothing, so it is the memory that sets the limit here.
    EXPECT_EQ(H265Job::lookAhead(1, 32, 2060, 1160, 1920, 1080).depth, 10);
}

// The codes are video range: luma is 64 + 876 · Y and chroma 512 ± 448. Red has Y = 0.2126 in
// Rec.709 and 0.2627 in BT.2020, giving 64 + 186 = 250 and 64 + 230 = 294, and its Cr reaches the
// end of the range, 960, in both.
TEST_F(GPUTest, ConversionCodesOfKnownColours) {
    MetalFilters filters;
    PixelBufferPool pool(4, 2);
    struct Case {
        float r, g, b;
        bool bt2020;
        int y, cb, cr;
    } cases[] = {
        {0, 0, 0, false, 64, 512, 512},
        {1, 1, 1, false, 940, 512, 512},
        {1, 0, 0, false, 250, 409, 960},
        {1, 0, 0, true, 294, 387, 960},
    };
    for (const Case& c : cases) {
        GPUTexture t = filters.upload(flatFrame(4, 2, c.r, c.g, c.b));
        PixelBuffer out = filters.writeX420(t, pool, c.bt2020);
        EXPECT_EQ(out.plane(0)[0], c.y) << c.r << c.g << c.b << c.bt2020;
        // The last pixel of the second row; strides count samples, not bytes.
        EXPECT_EQ(out.plane(0)[out.stride(0) + 3], c.y);
        // Chroma is halved both ways, so a 4 × 2 frame has two chroma samples and this is the
        // second.
        EXPECT_EQ(out.plane(1)[1], c.cb);
        EXPECT_EQ(out.plane(2)[1], c.cr);
    }
}

TEST_F(GPUTest, TheLookAppliesBeforeTheConversion) {
    MetalFilters filters;
    // A two-point cube that swaps red and blue, and clamps what lies outside 0 … 1.
    const Lut3D swap("swap.cube", "LUT_3D_SIZE 2\n0 0 0\n0 0 1\n0 1 0\n0 1 1\n1 0 0\n1 0 1\n1 1 0\n1 1 1\n");
    // The look stays set on the filters object and applies to the conversions that follow.
    filters.look = filters.makeLut(swap);
    PixelBufferPool pool(2, 2);
    // A cube file lists red fastest, so its second line is the answer for pure red, here blue. Red
    // then gets blue's luma, 64 + 63 = 127, where a skipped look would give 250. The blue of 1.5
    // is clamped to 1 before it turns red; unclamped it would give about 343.
    struct Case {
        float r, g, b;
        int y;
    } cases[] = {{1, 0, 0, int(std::lround(64 + 876 * 0.0722))}, {0, 0, 1.5f, int(std::lround(64 + 876 * 0.2126))},
                 {0.5f, 0.5f, 0.5f, int(std::lround(64 + 876 * 0.5))}};
    for (const Case& c : cases) {
        PixelBuffer out = filters.writeX420(filters.upload(flatFrame(2, 2, c.r, c.g, c.b)), pool, false);
        EXPECT_EQ(out.plane(0)[0], c.y) << c.r << " " << c.b;
    }
}

// Resizing, denoising and sharpening mix neighbouring pixels, so on a flat frame each must return
// the colour it got, at the edges too. The tolerance leaves room for half-float rounding, but
// alpha must stay exactly 1.
TEST_F(GPUTest, FiltersKeepFlatFramesAndNeverReturnTheSource) {
    MetalFilters filters;
    const GPUTexture source = filters.upload(flatFrame(16, 8, 0.2f, 0.4f, 0.6f));
    NRParams nr;
    nr.spatialStrength = 0.5f;
    nr.temporalStrength = 0.5f;
    SharpenParams sharpen;
    sharpen.amount = 1;
    // Same size with nothing on: a copy; resized down and up, filtered: still flat.
    for (auto [w, h, n, s] : {std::tuple{16, 8, NRParams{}, SharpenParams{}}, std::tuple{6, 4, nr, sharpen},
                              std::tuple{40, 20, nr, sharpen}}) {
        GPUTexture out = filters.process(source, nullptr, w, h, n, s);
        ASSERT_EQ(out.width(), w);
        const std::vector<float> px = filters.download(out);
        for (size_t i = 0; i < px.size(); i += 4) {
            ASSERT_NEAR(px[i], 0.2f, 1e-3) << w;
            ASSERT_NEAR(px[i + 2], 0.6f, 1e-3) << w;
            ASSERT_EQ(px[i + 3], 1.0f);
        }
    }
    // An upload and a download with no filter between them keep the value.
    EXPECT_EQ(filters.download(filters.upload(flatFrame(2, 2, 1, 0, 0)))[0], 1.0f);
}

TEST_F(GPUTest, TemporalBlendFollowsThePreviousFrameOnlyWithoutMotion) {
    MetalFilters filters;
    NRParams nr;
    nr.temporalStrength = 1;
    const GPUTexture prev = filters.upload(flatFrame(4, 4, 0.5f, 0.5f, 0.5f));
    // A difference of 0.02 counts as noise and moves the pixel 85% of the way to the previous
    // frame: 0.52 - 0.017 = 0.503. A difference of 0.3 counts as motion and keeps the current
    // value, so moving things leave no trail.
    struct Case {
        float current;
        float expected;
    } cases[] = {{0.52f, 0.52f + (0.5f - 0.52f) * 0.85f}, {0.8f, 0.8f}};
    for (const Case& c : cases) {
        const GPUTexture cur = filters.upload(flatFrame(4, 4, c.current, c.current, c.current));
        EXPECT_NEAR(filters.download(filters.process(cur, &prev, 4, 4, nr, {}))[0], c.expected, 2e-3);
        // First frame, or a previous frame of another size: no blend.
        EXPECT_NEAR(filters.download(filters.process(cur, nullptr, 4, 4, nr, {}))[0], c.current, 1e-3);
    }
}

// Covers the whole path with the real decoder: report, progress, container fields, sound, and at
// last the first picture. The checks before the probe need no outside program, so they hold even
// where the rest is skipped.
TEST_F(GPUTest, ExportsAClipWithAudioIntoAnHEVCMain10Movie) {
    const ClipInfo clip = clipWithAudio(dir.path() / "A001.R3D", 6);
    H265Settings settings;
    settings.resolution = OutputResolution::source;
    settings.megabitsPerSecond = 5;
    const fs::path out = dir.path() / "A001.mov";
    // An earlier output of this clip, which the export replaces.
    files::PartialFile::Rules earlier;
    // The earlier file carries this clip's origin, so it is known as an output of the same source.
    earlier.origin = OutputNaming::origin(clip.url);
    files::writeAtomically(out, "old", earlier);
    std::vector<std::pair<int, int>> calls;
    H265Job job(clip, settings, out);
    const H265Report report = job.run([&](int done, int total) { calls.emplace_back(done, total); });

    EXPECT_EQ(report.frames, 6);
    EXPECT_EQ(report.bytes, fs::file_size(out));
    // Decompressed on the processor, developed through the decode context on the device.
    EXPECT_TRUE(std::regex_match(report.engine, std::regex(R"(CPU \d+ frames em paralelo \+ revelação em OpenCL .+)")))
        << report.engine;
    // Progress comes with frame 1, then after each further five frames, and at the end. Here frame
    // 6 is both, and it is reported once.
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{1, 6}, {6, 6}}));
    EXPECT_TRUE(nothingPartial(dir.path()));

    const auto probed = probe(out);
    if (!probed) GTEST_SKIP() << "no ffprobe";
    const Json* video = streamOf(*probed, "video");
    ASSERT_NE(video, nullptr);
    EXPECT_EQ((*video)["codec_name"], "hevc");
    EXPECT_EQ((*video)["profile"], "Main 10");
    EXPECT_EQ((*video)["pix_fmt"], "yuv420p10le");
    EXPECT_EQ((*video)["codec_tag_string"], "hvc1");
    EXPECT_EQ((*video)["nb_frames"], "6");
    EXPECT_EQ((*video)["r_frame_rate"], "25/1");
    EXPECT_EQ((*video)["color_primaries"], "bt709");
    EXPECT_EQ((*video)["width"], 128);
    EXPECT_EQ((*video)["height"], 64);
    const Json* audio = streamOf(*probed, "audio");
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ((*audio)["codec_name"], "pcm_s24le");
    // The sound is as long as the picture: 6 frames at 25 a second are 0.24 s, or 11520 samples at
    // 48 kHz.
    EXPECT_EQ((*audio)["duration_ts"], 6 * 48000 / 25);

    // The first picture is the engine's developed frame, as the filters convert it.
    REDDecoder decoder(clip.url);
    HalfFrame developed;
    DecodeSettings rec709;
    rec709.colorSpace = OutputColorSpace::rec709;
    decoder.decode(0, rec709, developed);
    MetalFilters filters;
    PixelBufferPool pool(developed.width, developed.height);
    PixelBuffer expected = filters.writeX420(filters.upload(developed), pool, false);
    auto run = test::runProgram({"ffmpeg", "-v", "error", "-y", "-i", out.string(), "-frames:v", "1", "-f", "rawvideo",
                                 "-pix_fmt", "yuv420p10le", (dir.path() / "f.yuv").string()});
    ASSERT_TRUE(run && run->status == 0);
    const std::string raw = test::readFile(dir.path() / "f.yuv");
    const int w = developed.width, h = developed.height;
    ASSERT_EQ(w, 128);
    // Luma comes first in the raw file, two bytes a sample, so the comparison needs only the first
    // 128 · 64 · 2 = 16384 bytes.
    ASSERT_GE(raw.size(), size_t(w * h * 2));
    double error = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Samples are little-endian: the low byte comes first, the upper two bits in the
            // second.
            const auto* s = reinterpret_cast<const uint8_t*>(raw.data()) + 2 * (y * w + x);
            error += std::abs(int(s[0] | s[1] << 8) - int(expected.plane(0)[size_t(y) * expected.stride(0) + size_t(x)]));
        }
    // The encoder loses detail at 5 Mbit/s, so the mean difference is bounded instead of asking
    // for equal samples.
    EXPECT_LT(error / (w * h), 8.0);
}

TEST_F(GPUTest, RangeAndStreamsFollowTheEnvironment) {
    // A first frame of 99 is brought back to the last, 11, and -4 is raised to 0. The limit "12x"
    // leaves all 12 frames in, and "+2" is read as 2, so with a limit of 3 the frames are 2, 3 and
    // 4.
    struct Case {
        const char* first;
        const char* most;
        std::vector<int> frames;
        std::vector<std::pair<int, int>> calls;
    } cases[] = {
        {"99", nullptr, {11}, {{1, 1}}},
        {"-4", "12x", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {{1, 12}, {6, 12}, {11, 12}, {12, 12}}},
        {"+2", "3", {2, 3, 4}, {{1, 3}, {3, 3}}},
    };
    test::ScopedEnv streams("KQ_H265_STREAMS", "4");  // a test decoder runs alone anyway
    for (const Case& c : cases) {
        test::ScopedEnv first("KQ_H265_FIRST", c.first);
        test::ScopedEnv most("KQ_H265_MAXFRAMES", c.most ? std::optional<std::string>(c.most) : std::nullopt);
        const ClipInfo clip = clipWithAudio(dir.path() / "A002.R3D", 1);
        auto decoder = std::make_unique<RecordingDecoder>(64, 32, 12);
        // Taken before the decoder moves into the job, which owns it from then on; the reference
        // holds as long as the job does.
        RecordingDecoder& seen = *decoder;
        H265Settings settings;
        settings.resolution = OutputResolution::source;
        settings.audio = H265Audio::aac;
        std::vector<std::pair<int, int>> calls;
        H265Job job(clip, settings, dir.path() / "out.mov", std::move(decoder));
        EXPECT_EQ(job.run([&](int d, int t) { calls.emplace_back(d, t); }).frames, int(c.frames.size()));
        EXPECT_EQ(seen.asked, c.frames) << c.first;
        EXPECT_EQ(seen.decimation, c.frames.empty() ? 0 : 1);
        // With 12 frames the calls come at 1, 6 and 11, and the last frame adds one of its own
        // because it falls outside that step.
        EXPECT_EQ(calls, c.calls) << c.first;
    }

    // Nothing to export is a failure, not an empty movie: no frame is asked for and
    // nothing is left behind.
    test::ScopedEnv most("KQ_H265_MAXFRAMES", "0");
    // The cases above left a movie here; without removing it the check that none exists would
    // fail.
    fs::remove(dir.path() / "out.mov");
    auto decoder = std::make_unique<RecordingDecoder>(64, 32, 12);
    RecordingDecoder& seen = *decoder;
    H265Job job(clipWithAudio(dir.path() / "A002.R3D", 1), H265Settings{}, dir.path() / "out.mov", std::move(decoder));
    EXPECT_THROW(job.run(), KQError);
    EXPECT_EQ(seen.asked, std::vector<int>{});
    EXPECT_FALSE(fs::exists(dir.path() / "out.mov"));
    EXPECT_TRUE(nothingPartial(dir.path()));
}

// Each block ends the export another way, by a failing frame, a stop, a stop while paused, and a
// refused destination. The checks at the end cover them all, since they share one folder.
TEST_F(GPUTest, StopsAndFailuresLeaveNothing) {
    const ClipInfo clip = clipWithAudio(dir.path() / "A003.R3D", 1);
    H265Settings settings;
    settings.resolution = OutputResolution::source;
    const fs::path out = dir.path() / "A003.mov";
    {
        // The decoder throws at frame 7 of 40, and its own message must reach the caller of run.
        H265Job job(clip, settings, out, std::make_unique<RecordingDecoder>(64, 32, 40, 7));
        EXPECT_EQ(test::errorOf([&] { job.run(); }).detail(), "frame estragado");
    }
    {
        // Declared before the job so that it outlives it: the job holds only a pointer.
        JobControl control;
        H265Job job(clip, settings, out, std::make_unique<RecordingDecoder>(64, 32, 40));
        job.control = &control;
        // The callback comes at frames 1 and 6, so the stop falls at 6 with most of the clip still
        // to do.
        EXPECT_TRUE(test::errorOf([&] { job.run([&](int done, int) { if (done > 5) control.cancel(); }); }).isCancelled());
    }
    {
        // Stopped while paused: the streams held at their pause end as well.
        JobControl control;
        control.pause();
        H265Job job(clip, settings, out, std::make_unique<RecordingDecoder>(64, 32, 40));
        job.control = &control;
        // run blocks this thread while the job is paused, so the stop has to come from another. It
        // waits until something is really held at the pause; a stop sent earlier could end the job
        // without testing that.
        std::thread stopper([&] {
            EXPECT_TRUE(test::waitFor([&] { return control.waiting() > 0; }));  // held at the pause
            control.cancel();
        });
        EXPECT_TRUE(test::errorOf([&] { job.run(); }).isCancelled());
        stopper.join();
    }
    {
        // The destination is the source: refused before anything is written.
        H265Job job(clip, settings, clip.url, std::make_unique<RecordingDecoder>(64, 32, 2));
        // The kind is checked because a later failure, such as one while writing, could also
        // throw.
        EXPECT_EQ(test::errorOf([&] { job.run(); }).kind(), KQError::Kind::invalid);
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(nothingPartial(dir.path()));
}

TEST_F(GPUTest, AFrameGoesToTheEncoderWhileTheNextIsDeveloped) {
    // Frame 1 is developed only once the job reports frame 0 encoded: a job that held
    // frame 0 back until frame 1 was ready would leave the encoder idle at the start.
    const ClipInfo clip = clipWithAudio(dir.path() / "A006.R3D", 1);
    H265Settings settings;
    settings.resolution = OutputResolution::source;
    auto decoder = std::make_unique<RecordingDecoder>(64, 32, 3);
    // Both are atomic because decoding and progress reports may run on different threads.
    std::atomic<int> encoded = 0;
    std::atomic<bool> waited = false;
    decoder->beforeDecoding = [&](int frame) {
        // Holds back frame 1 until the report for frame 0 arrives. The outcome is kept, not
        // checked here, so the decode goes on and the test body reports the failure.
        if (frame == 1) waited = test::waitFor([&] { return encoded > 0; });
    };
    H265Job job(clip, settings, dir.path() / "A006.mov", std::move(decoder));
    EXPECT_EQ(job.run([&](int done, int) { encoded = done; }).frames, 3);
    EXPECT_TRUE(waited);
}

TEST(H265Job, WithoutOpenCLTheExportFailsNamingIt) {
    if (!test::freshProcess()) return;  // the device is looked for once per process
    // No OpenCL driver at all.
    test::TempDir dir;
    // Points the OpenCL loader at an empty folder, so it finds no driver. This has to happen
    // before the process first looks for a device.
    test::ScopedEnv noDriver("OCL_ICD_VENDORS", (dir.path() / "no-vendors").string());
    fs::create_directory(dir.path() / "no-vendors");
    const ClipInfo clip = clipWithAudio(dir.path() / "A004.R3D", 1);
    // The decoder needs no device, so the error must come from the export's own need for one.
    H265Job job(clip, H265Settings{}, dir.path() / "A004.mov", std::make_unique<RecordingDecoder>(64, 32, 2));
    const KQError error = test::errorOf([&] { job.run(); });
    EXPECT_EQ(error.kind(), KQError::Kind::unavailable);
    EXPECT_EQ(error.detail(), "OpenCL: nenhuma plataforma instalada (instale pocl-opencl-icd para o processador, "
                              "ou o controlador OpenCL da GPU)");
    EXPECT_FALSE(fs::exists(dir.path() / "A004.mov"));
}

// Streams may finish their frames in any order, yet the movie must hold them in clip order. Each
// decoded picture is compared with the frame of the same number developed alone.
TEST_F(GPUTest, SeveralDecodeStreamsDeliverTheFramesInOrder) {
    // Each frame of the clip has its own shading; three streams develop them.
    const ClipInfo clip = clipWithAudio(dir.path() / "A005.R3D", 5);
    test::ScopedEnv streams("KQ_H265_STREAMS", "3");
    H265Settings settings;
    settings.resolution = OutputResolution::source;
    settings.megabitsPerSecond = 20;
    const fs::path out = dir.path() / "A005.mov";
    H265Job(clip, settings, out).run();

    REDDecoder decoder(clip.url);
    DecodeSettings rec709;
    rec709.colorSpace = OutputColorSpace::rec709;
    MetalFilters filters;
    auto run = test::runProgram({"ffmpeg", "-v", "error", "-y", "-i", out.string(), "-f", "rawvideo", "-pix_fmt",
                                 "yuv420p10le", (dir.path() / "all.yuv").string()});
    ASSERT_TRUE(run && run->status == 0);
    const std::string raw = test::readFile(dir.path() / "all.yuv");
    const int w = 128, h = 64;
    const size_t frameBytes = size_t(w * h) * 3;  // 10-bit 4:2:0: 1.5 samples of 2 bytes a pixel
    // An exact size shows that no frame was dropped or doubled before the pictures are compared: 5
    // · 24576 = 122880 bytes.
    ASSERT_EQ(raw.size(), 5 * frameBytes);
    // Neighbouring frames differ by about 18 codes a sample, so a frame out of place shows.
    for (int f = 0; f < 5; ++f) {
        HalfFrame developed;
        decoder.decode(f, rec709, developed);
        PixelBufferPool pool(w, h);
        PixelBuffer expected = filters.writeX420(filters.upload(developed), pool, false);
        double error = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const auto* s = reinterpret_cast<const uint8_t*>(raw.data()) + size_t(f) * frameBytes + 2 * size_t(y * w + x);
                error += std::abs(int(s[0] | s[1] << 8) - int(expected.plane(0)[size_t(y) * expected.stride(0) + size_t(x)]));
            }
        // The limit of 3 lies far below the gap of about 18 between neighbours, so coding loss
        // passes and a swapped frame does not.
        EXPECT_LT(error / (w * h), 3.0) << "frame " << f;
    }
}

TEST_F(GPUTest, AudioIsTheClipsPCMAndEndsSoonAfterAShortenedVideo) {
    // 40 frames (1.6 s) of 24-bit stereo stored big-endian: sample n of channel c is n·3 + c.
    test::ClipSpec spec = test::ClipSpec::camera(RawFlavor::nraw, 40);
    test::AudioSpec audio;
    // 1.6 s at 48 kHz is 76800 samples for each channel.
    const int frames = 48000 * 40 / 25;
    for (int n = 0; n < frames; ++n)
        for (int c = 0; c < 2; ++c) {
            // The largest value is 76799 · 3 + 1 = 230398, well inside 23 bits, so the sign bit
            // stays clear and the samples can be compared as unsigned numbers.
            const uint32_t v = uint32_t(n * 3 + c);
            audio.pcm.insert(audio.pcm.end(), {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
        }
    spec.audio = audio;
    test::writeClip(dir.path() / "A006.NEV", spec);
    const ClipInfo clip = NikonRaw::info(dir.path() / "A006.NEV");
    H265Settings settings;
    settings.resolution = OutputResolution::source;
    const fs::path out = dir.path() / "A006.mov";
    for (const char* most : {"5", "40"}) {
        test::ScopedEnv limit("KQ_H265_MAXFRAMES", most);
        H265Job(clip, settings, out, std::make_unique<RecordingDecoder>(64, 32, 40)).run();
        auto run = test::runProgram({"ffmpeg", "-v", "error", "-y", "-i", out.string(), "-map", "0:a", "-f", "s24le",
                                     (dir.path() / "a.raw").string()});
        ASSERT_TRUE(run && run->status == 0);
        const std::string pcm = test::readFile(dir.path() / "a.raw");
        // One moment of stereo takes 6 bytes, 3 for each channel.
        const size_t written = pcm.size() / 6;
        if (std::string(most) == "5") {
            // Five frames last 0.2 s, so at least 9600 samples must be there. The sound may run on
            // for half a second and one more frame, which allows 48000 · 0.74 = 35520.
            EXPECT_GE(written, size_t(48000 * 5 / 25));
            EXPECT_LE(written, size_t(48000 * (5.0 / 25 + 0.5 + 1.0 / 25)));
        } else {
            EXPECT_EQ(written, size_t(frames));
        }
        // Checks a spread of samples, 78 of the full 76800. ffmpeg writes them little-endian while
        // the clip stores them big-endian, so a wrong byte order on the way would show at once.
        for (size_t n = 0; n < written; n += 997) {
            const auto* s = reinterpret_cast<const uint8_t*>(pcm.data()) + n * 6;
            ASSERT_EQ(uint32_t(s[0] | s[1] << 8 | s[2] << 16), uint32_t(n * 3)) << n;
            ASSERT_EQ(uint32_t(s[3] | s[4] << 8 | s[5] << 16), uint32_t(n * 3 + 1)) << n;
        }
    }
}

// ----- Two-pass proxies -----

// The proxies are made by the GPU transcoder, which tests switch on where they need it.
struct TwoPassTest : GPUTest {
    // The switch belongs to the whole process; TearDown runs after a failed test too, so other
    // tests find the transcoder off.
    void SetUp() override { TicoGPU::setEnabled(true); }
    void TearDown() override { TicoGPU::setEnabled(false); }
};

TEST_F(TwoPassTest, PlansFollowTheClipAndOutputWidths) {
    test::ScopedEnv forced("KQ_H265_TWOPASS", "1");
    // The file does not exist. With the plan forced, only the width is needed and the source is
    // not measured.
    auto clipOf = [](int width) {
        ClipInfo clip;
        clip.url = "/nowhere/A001.NEV";
        clip.width = width;
        return clip;
    };
    const std::optional<TwoPassPlan> none;
    // In the planned rows the proxy is narrower than the clip and at least twice as wide as the
    // output, so it can be developed at half size. From 6048, an output of 2048 needs 4096, which
    // 3852 misses and 4108 meets. From 8256, an output of 3840 would need 7680, and there is no
    // plan.
    struct Case {
        int width, out;
        std::optional<TwoPassPlan> plan;
    } cases[] = {
        {8256, 1920, TwoPassPlan{OutputResolution::uhd, 4140}}, {8256, 2048, TwoPassPlan{OutputResolution::uhd, 4140}},
        {8256, 2560, TwoPassPlan{OutputResolution::r6k, 6060}}, {8256, 3840, none},
        {6048, 1920, TwoPassPlan{OutputResolution::uhd, 3852}}, {6048, 2048, TwoPassPlan{OutputResolution::dci4k, 4108}},
        {6048, 3840, none},                                     {3840, 1920, none},
        {3840, 1280, none},                                     {5000, 1920, TwoPassPlan{OutputResolution::uhd, 3852}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(H265Job::twoPassPlan(clipOf(c.width), c.out), c.plan) << c.width << " → " << c.out;

    // Only with the GPU transcoder on; "0" never plans; anything else measures the source.
    TicoGPU::setEnabled(false);
    EXPECT_FALSE(H265Job::twoPassPlan(clipOf(8256), 1920));
    TicoGPU::setEnabled(true);
    {
        test::ScopedEnv off("KQ_H265_TWOPASS", "0");
        EXPECT_FALSE(H265Job::twoPassPlan(clipOf(8256), 1920));
    }
    test::ScopedEnv measured("KQ_H265_TWOPASS", "yes");
    EXPECT_FALSE(H265Job::twoPassPlan(clipOf(8256), 1920));  // unreadable: 0 MB/s
    ClipInfo small = clipOf(8256);
    // A file too small to time counts as very fast, so the measured path makes the same plan as
    // the forced one.
    small.url = dir.path() / "A002.NEV";
    test::writeFile(small.url, "a small clip reads fast");
    EXPECT_EQ(H265Job::twoPassPlan(small, 1920), (TwoPassPlan{OutputResolution::uhd, 4140}));
}

TEST(H265Job, SourceSpeedIsMeasuredOncePerVolume) {
    test::TempDir dir;
    EXPECT_EQ(H265Job::sourceMBps(dir.path() / "missing.NEV"), 0.0);
    test::writeFile(dir.path() / "small.NEV", "tiny");
    // Too little data to time, so a fixed high figure is returned in place of a measurement.
    EXPECT_EQ(H265Job::sourceMBps(dir.path() / "small.NEV"), 100000.0);
    EXPECT_EQ(H265Job::cachedSourceMBps(dir.path() / "small.NEV"), 100000.0);

    // Sparse files past 256 MiB: the second, on the same volume, reuses the first's figure.
    for (const char* name : {"big1.NEV", "big2.NEV"}) {
        test::writeFile(dir.path() / name, "");
        // One byte over 256 MiB, past the size at which a file is really timed. Resizing sets the
        // length without writing the data, which keeps the test quick.
        fs::resize_file(dir.path() / name, (256ull << 20) + 1);
    }
    const double first = H265Job::cachedSourceMBps(dir.path() / "big1.NEV");
    EXPECT_GT(first, 0.0);
    // Two separate timings would hardly agree to the last bit, so exact equality shows that the
    // first figure was reused.
    EXPECT_EQ(H265Job::cachedSourceMBps(dir.path() / "big2.NEV"), first);
}

TEST(H265Job, SegmentBookkeeping) {
    test::TempDir dir;
    // 150 frames in segments of 60 make 60, 60 and 30, so the count rounds up to 3. The last
    // argument is how many segments may be ahead.
    SegmentPipeline segments(150, 60, 1);
    EXPECT_EQ(segments.count, 3);
    EXPECT_EQ(segments.url(3, "R3D").filename(), "seg0003.R3D");
    segments.dir = dir.path();
    for (const char* name : {"seg0000.NEV", "seg0000.RMD", "seg0001.NEV"}) test::writeFile(dir.path() / name, "x");

    // With one segment ahead, the second starts only once the first is used up.
    ASSERT_TRUE(segments.reserve());
    segments.markReady(0);
    std::atomic<bool> second{false}, usedUp{false}, early{false};
    // The second reservation must block until segment 0 is used up. If the thread starts late,
    // usedUp is already set and early stays false, so timing alone cannot fail the test.
    std::thread producer([&] {
        second = segments.reserve();
        early = !usedUp;
    });
    for (int i = 0; i < 59; ++i) segments.consumed(i);
    // After 59 of its 60 frames the segment is still needed, and its file must be there.
    EXPECT_TRUE(fs::exists(dir.path() / "seg0000.NEV"));
    // Set before the call that frees the segment: the other way round, the producer could wake and
    // read the old value.
    usedUp = true;
    segments.consumed(59);
    producer.join();
    EXPECT_TRUE(second);
    EXPECT_FALSE(early);
    // Using up a segment deletes its RAW file and its sidecar but leaves the next segment, which
    // has yet to be read.
    EXPECT_FALSE(fs::exists(dir.path() / "seg0000.NEV"));
    EXPECT_FALSE(fs::exists(dir.path() / "seg0000.RMD"));
    EXPECT_TRUE(fs::exists(dir.path() / "seg0001.NEV"));

    // A failure, then a stop, win over a ready segment.
    segments.waitReady(0);
    // The exception is kept and thrown again in whoever waits, so a failure in the producer
    // reaches the consumer with its own message.
    segments.fail(std::make_exception_ptr(KQError::io("segmento perdido")));
    EXPECT_EQ(test::errorOf([&] { segments.waitReady(0); }).detail(), "segmento perdido");
    // A length of 0 is raised to 1, which keeps the division by it valid and gives one segment a
    // frame.
    SegmentPipeline stopped(30, 0, 0);
    EXPECT_EQ(stopped.length, 1);
    EXPECT_EQ(stopped.count, 30);
    stopped.markReady(0);
    // Segment 1 never becomes ready, so only the stop can end this wait.
    std::thread waiter([&] { EXPECT_TRUE(test::errorOf([&] { stopped.waitReady(1); }).isCancelled()); });
    stopped.stop();  // wakes the waiter, or refuses it when it comes later
    waiter.join();
    EXPECT_TRUE(test::errorOf([&] { stopped.waitReady(0); }).isCancelled());
    // A stopped pipeline answers false instead of waiting, which tells a producer to end.
    EXPECT_FALSE(stopped.reserve());

    // Removes the folder itself along with the segments left in it.
    segments.cleanup();
    EXPECT_FALSE(fs::exists(dir.path()));
}

namespace {

// The movie's luma planes, 10-bit samples.
std::vector<uint16_t> lumaOf(const fs::path& movie, const fs::path& scratch, int w, int h) {
    // If ffmpeg fails the result is empty, and the caller's size check fails before samples are
    // compared.
    auto run = test::runProgram({"ffmpeg", "-v", "error", "-y", "-i", movie.string(), "-f", "rawvideo", "-pix_fmt",
                                 "yuv420p10le", scratch.string()});
    if (!run || run->status != 0) return {};
    const std::string raw = test::readFile(scratch);
    const size_t frameBytes = size_t(w * h) * 3;
    std::vector<uint16_t> luma;
    // Each frame takes 3 bytes a pixel, of which the first 2 are luma; the step passes over the
    // chroma, and an incomplete last frame is left out.
    for (size_t at = 0; at + frameBytes <= raw.size(); at += frameBytes)
        for (size_t p = 0; p < size_t(w * h); ++p)
            luma.push_back(uint16_t(uint8_t(raw[at + 2 * p]) | uint8_t(raw[at + 2 * p + 1]) << 8));
    return luma;
}

bool noProxyFolder(const fs::path& temporary) {
    // Searching backwards from position 0 can match only at the start of the name, so this tests
    // for a prefix.
    for (const auto& e : fs::directory_iterator(temporary))
        if (e.path().filename().string().rfind("kqproxy-", 0) == 0) return false;
    return true;
}

} // namespace

// A clip probed as 6K exported at 1080p goes through UHD RAW proxies developed at
// half size; the picture stays close to the single-pass export of the same clip,
// and no proxy folder outlives a finished, stopped or failed run.
TEST_F(TwoPassTest, ExportStaysCloseToTheSinglePassOneAndLeavesNoProxies) {
    const fs::path temporary = dir.path() / "tmp";
    fs::create_directories(temporary);
    // Proxy folders then appear inside the test's own folder, where they can be listed without
    // meeting those of other runs.
    test::ScopedEnv tmp("TMPDIR", temporary.string());
    ClipInfo clip = clipWithAudio(dir.path() / "A006.R3D", 3);
    clip.width = 6048;  // the plan reads the probe; the tiny planes keep the test fast
    H265Settings settings;
    settings.resolution = OutputResolution::hd;
    settings.megabitsPerSecond = 20;
    // Both functions return references to settings shared by the process, so the old values are
    // kept and put back before the closing checks.
    const int savedLength = H265Job::segmentLength(), savedQuality = H265Job::twoPassQuality();
    H265Job::segmentLength() = 2;  // segments of frames 0–1 and 2

    {
        // Forces the single pass, whose movie is the reference for the two-pass one.
        test::ScopedEnv off("KQ_H265_TWOPASS", "0");
        H265Job(clip, settings, dir.path() / "single.mov").run();
    }
    test::ScopedEnv on("KQ_H265_TWOPASS", "1");
    std::vector<std::pair<int, int>> calls;
    std::set<std::string> segmentFiles;  // while the first frame is encoded
    const H265Report report = H265Job(clip, settings, dir.path() / "two.mov").run([&](int d, int t) {
        // Listed at the first report only, while segment 0 is still in use; by the end the folder
        // is gone.
        if (calls.empty())
            for (const auto& folder : fs::directory_iterator(temporary))
                for (const auto& e : fs::directory_iterator(folder.path()))
                    if (e.path().filename().string().rfind("seg", 0) == 0) segmentFiles.insert(e.path().filename());
        calls.emplace_back(d, t);
    });
    EXPECT_EQ(report.frames, 3);
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{1, 3}, {3, 3}}));
    // Segment 0 (frames 0 and 1) is still needed; a source without a sidecar gives segments without one.
    EXPECT_TRUE(segmentFiles.count("seg0000.R3D"));
    EXPECT_FALSE(segmentFiles.count("seg0000.RMD"));
    EXPECT_EQ(report.engine, "dois passos: RAW UHD na GPU + revelação RED na GPU, 3 em paralelo");
    EXPECT_TRUE(noProxyFolder(temporary));

    const auto a = lumaOf(dir.path() / "single.mov", dir.path() / "a.yuv", 1920, 1080);
    const auto b = lumaOf(dir.path() / "two.mov", dir.path() / "b.yuv", 1920, 1080);
    ASSERT_EQ(a.size(), size_t(3 * 1920 * 1080));
    // Both movies must have the same number of samples, since the loop below reads b with a's
    // index.
    ASSERT_EQ(b.size(), a.size());
    double error = 0;
    for (size_t i = 0; i < a.size(); ++i) error += std::abs(int(a[i]) - int(b[i]));
    EXPECT_LT(error / double(a.size()), 10.0);  // of 1023 codes; about 5 here

    {
        JobControl control;
        H265Job job(clip, settings, dir.path() / "stopped.mov");
        job.control = &control;
        // Stops at the first report, when proxies already exist, so the run has something to clear
        // away.
        EXPECT_TRUE(test::errorOf([&] { job.run([&](int, int) { control.cancel(); }); }).isCancelled());
    }
    // A quality of 9 makes the proxy step fail, which tests the clearing up after an error.
    H265Job::twoPassQuality() = 9;
    EXPECT_EQ(test::errorOf([&] { H265Job(clip, settings, dir.path() / "bad.mov").run(); }).kind(),
              KQError::Kind::invalid);
    H265Job::twoPassQuality() = savedQuality;
    H265Job::segmentLength() = savedLength;
    // One check covers the finished, the stopped and the failed run, as all three put their
    // proxies under this folder.
    EXPECT_TRUE(noProxyFolder(temporary));
    EXPECT_FALSE(fs::exists(dir.path() / "stopped.mov"));
    EXPECT_FALSE(fs::exists(dir.path() / "bad.mov"));
    EXPECT_TRUE(nothingPartial(dir.path()));
}
