/*
 * Runs whole RawJob conversions on small encoded clips and checks the files they leave behind. A
 * helper writes a clip and keeps both its samples and the ClipInfo read back, so an output can be
 * compared frame by frame with a direct call to RawJob::process. The other tests interrupt, refuse
 * or kill runs and then compare folder listings and file bytes, since a run that does not finish
 * must leave earlier outputs intact. Pausing through JobControl holds a run at a known point while
 * the test thread looks at the folder.
 */
#include "EncodedClip.hpp"
#include "FFprobe.hpp"
#include "TestSupport.hpp"

#include "container/KQError.hpp"
#include "loc/L10n.hpp"
#include "platform/Files.hpp"
#include "raw/JobControl.hpp"
#include "raw/RawJob.hpp"
#include "raw/Rewrap.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

using namespace kq;
namespace fs = std::filesystem;

namespace {

constexpr int kW = 64, kH = 32;

// Keeps the samples as they were written next to the info read back from the file. The first serve
// to compute expected frames, the second starts jobs.
struct Clip {
    test::ClipSpec spec;
    ClipInfo info;
};

// The file has to be written before the info is taken, because the info is read from disk.
Clip makeClip(const fs::path& path, RawFlavor flavor, int frames) {
    Clip c{test::encodedClip(flavor, frames, kW, kH), {}};
    test::writeClip(path, c.spec);
    c.info = NikonRaw::info(path);
    return c;
}

// Reads the samples through the track's own offset and size tables, in frame order, so wrong
// tables in an output show up as wrong frames.
std::vector<Bytes> samplesOf(const fs::path& clip) {
    MP4Reader reader(clip);
    const VideoTrack track = NikonRaw::videoTrack(reader);
    std::vector<Bytes> out;
    for (int i = 0; i < track.frameCount(); ++i)
        out.push_back(reader.read(track.sampleOffsets[size_t(i)], track.sampleSizes[size_t(i)]));
    return out;
}

// A sample starts with a 1024-byte frame header and the codestream follows. The sample must be at
// least that long.
Bytes codestreamOf(const Bytes& sample) { return Bytes(sample.begin() + 1024, sample.end()); }

// Directory iteration has no defined order, so the names are sorted to make listings comparable
// with ==.
std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool hasPartial(const fs::path& folder) {
    for (const std::string& name : filesIn(folder))
        if (name.find(".partial") != std::string::npos) return true;
    return false;
}

// Hands back the KQError that ended the run, so callers can check its text or kind. A run that
// succeeds is recorded as a failure and yields a placeholder error, which lets the test go on.
// Exceptions of other types pass through.
KQError runFailing(RawJob& job, const ProgressCallback& progress = {}) {
    try {
        job.run(progress);
    } catch (const KQError& e) {
        return e;
    }
    ADD_FAILURE() << "the job did not fail";
    return KQError::invalid("");
}

} // namespace

TEST(RawJob, RecompressesBothKindsEndToEnd) {
    L10n::set(AppLanguage::en);
    test::TempDir dir;
    // An empty container keeps the source's flavor, and an empty window converts the whole clip.
    // The rows cover both flavors as source and as target, with and without a change of size,
    // gain, window and noise reduction.
    const struct Case {
        const char* name;
        RawFlavor flavor;
        OutputResolution resolution;
        RawCompression mode;
        std::optional<RawFlavor> container;
        bool cameraGain;
        std::optional<FrameRange> window;
        NoiseReduction nr;
    } cases[] = {
        {"nraw-source-q3", RawFlavor::nraw, OutputResolution::source, RawCompression::constantQuality(3), {}, false,
         {}, {}},
        {"r3d-2k-12to1", RawFlavor::r3dne, OutputResolution::r2k, RawCompression::constantBitrate(12), {}, false, {},
         {40, 30}},
        {"nraw-to-r3d", RawFlavor::nraw, OutputResolution::source, RawCompression::constantBitrate(4),
         RawFlavor::r3dne, false, {}, {}},
        {"nraw-to-r3d-gain-window", RawFlavor::nraw, OutputResolution::source, RawCompression::constantQuality(1),
         RawFlavor::r3dne, true, FrameRange{1, 3}, {30, 30}},
        {"r3d-to-nraw-gain", RawFlavor::r3dne, OutputResolution::source, RawCompression::constantQuality(5),
         RawFlavor::nraw, true, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = dir / (std::string(c.name) + (c.flavor == RawFlavor::r3dne ? ".R3D" : ".NEV"));
        const Clip clip = makeClip(source, c.flavor, 4);
        const std::string sourceBytes = test::readFile(source);
        RawSettings settings;
        settings.resolution = c.resolution;
        settings.mode = c.mode;
        settings.container = c.container;
        settings.matchCameraGain = c.cameraGain;
        // Noise reduction is switched on by the spatial strength alone, so rows that leave it out
        // run with it off.
        settings.nrEnabled = c.nr.spatial > 0;
        settings.nrSpatial = c.nr.spatial;
        settings.nrTemporal = c.nr.temporal;
        settings.framesInFlight = 3;
        const RawFlavor target = c.container.value_or(c.flavor);
        const fs::path destination =
            dir / "out" / (std::string(c.name) + (target == RawFlavor::r3dne ? "_out.R3D" : "_out.NEV"));
        RawJob job(clip.info, settings, destination);
        job.frameWindow = c.window;
        std::vector<std::pair<int, int>> progress;
        const RawReport report = job.run([&](int done, int total) { progress.emplace_back(done, total); });

        // A window does not shorten the output: all four frames are written, while progress counts
        // just those inside it. For the window 1 to 3 that gives 2 of 2.
        EXPECT_EQ(report.frames, 4);
        EXPECT_EQ(report.bytes, fs::file_size(destination));
        EXPECT_EQ(report.destination, destination);
        EXPECT_EQ(test::readFile(source), sourceBytes);
        EXPECT_FALSE(hasPartial(destination.parent_path()));
        EXPECT_EQ(progress.back(), c.window ? std::pair(2, 2) : std::pair(4, 4));

        const ClipInfo out = NikonRaw::info(destination);
        EXPECT_EQ(out.flavor, target);
        EXPECT_EQ(out.frameCount, 4);
        // The expected values come from the same terms the job derives from its settings, so size,
        // gain and noise reduction need not be repeated by hand for each row.
        const auto terms = RawJob::transcodeTerms(settings, c.flavor, kW);
        EXPECT_EQ(out.width, terms.geometry ? terms.geometry->cfaWidth : kW);
        // Matching the camera gain doubles the linear values on the way to R3D NE and halves them
        // on the way to N-RAW. Otherwise the gain stays 1.
        EXPECT_EQ(terms.linearGain, c.cameraGain ? (target == RawFlavor::r3dne ? 2.0 : 0.5) : 1.0);

        // Each written frame is the transcode of its source frame; outside a
        // window every sample is the window's first.
        const auto written = samplesOf(destination);
        const bool synthesize = target == RawFlavor::r3dne && c.flavor == RawFlavor::nraw;
        for (int i = 0; i < 4; ++i) {
            // The window includes lo and excludes hi. For 1 to 3 the output frames 0, 1, 2 and 3
            // come from source frames 1, 1, 2 and 1.
            const int from = c.window && (i < c.window->lo || i >= c.window->hi) ? c.window->lo : i;
            // The previous frame is the one before the chosen source frame, not before the output
            // position. For the window's first frame it lies outside the window, and for source
            // frame 0 there is none.
            const std::optional<ByteView> prev =
                from > 0 ? std::optional<ByteView>(clip.spec.samples[size_t(from) - 1]) : std::nullopt;
            const Bytes expected = RawJob::process(clip.spec.samples[size_t(from)], prev, terms.geometry, c.mode,
                                                   terms.linearGain, terms.nr, 0, synthesize, 1);
            // Only the codestreams are compared as bytes. The headers are checked field by field
            // below.
            EXPECT_EQ(codestreamOf(written[size_t(i)]), codestreamOf(expected)) << i;
            const FrameHeader header(Bytes(written[size_t(i)].begin(), written[size_t(i)].begin() + 1024));
            if (target == RawFlavor::r3dne) {
                EXPECT_EQ(header.entries.count(FrameHeader::idREDBlock), 1u) << i;
            }
            EXPECT_EQ(header.u32(FrameHeader::idWidth), uint32_t(out.width));
            const test::Planes planes = test::decodeCodestream(codestreamOf(written[size_t(i)]));
            EXPECT_EQ(planes->w, out.width / 2);
        }
        // The sidecar goes with R3D NE outputs of N-RAW sources that kept their values.
        EXPECT_EQ(fs::exists(RMDSidecar::url(destination)), synthesize && !c.cameraGain);
        if (synthesize && !c.cameraGain) {
            // 1131 is ISO 800 times the square root of 2, rounded to a whole number.
            EXPECT_NE(test::readFile(RMDSidecar::url(destination)).find("1131"), std::string::npos);
        }

        // Where ffprobe gives an answer, a second demuxer has to find the same packets at the same
        // offsets and with the same sizes as the project's reader.
        if (auto probed = test::ffprobe(destination)) {
            MP4Reader reader(destination);
            const VideoTrack track = NikonRaw::videoTrack(reader);
            ASSERT_TRUE(probed->stream("video"));
            EXPECT_EQ(probed->stream("video")->tag, std::string(target.rawValue()));
            const auto packets = probed->packetsOf("video");
            ASSERT_EQ(packets.size(), track.sampleSizes.size());
            for (size_t i = 0; i < packets.size(); ++i) {
                EXPECT_EQ(packets[i].pos, track.sampleOffsets[i]);
                EXPECT_EQ(packets[i].size, track.sampleSizes[i]);
            }
        }
    }
}

TEST(RawJob, RefusesDestinationsThatResolveToTheSource) {
    // The refusal text compared below is in English, so the language is set first.
    L10n::set(AppLanguage::en);
    test::TempDir dir;
    const Clip clip = makeClip(dir / "A001.NEV", RawFlavor::nraw, 2);
    fs::create_directory(dir / "link");
    // The link leads back to the folder itself, so the source gets a second path that differs as
    // text but names the same file.
    fs::create_symlink(dir.path(), dir / "link" / "same");
    // The name is the one a job writing B001.NEV gives its partial file. Opening that partial
    // would overwrite this source.
    const Clip hidden = makeClip(dir / ".B001.partial.NEV", RawFlavor::nraw, 2);
    // Taken after the links and both clips exist, so the comparison at the end catches a new file
    // as well as a lost one. The folder "x" is never created, and the refused run must not create
    // it either.
    const auto before = filesIn(dir.path());
    const struct {
        const Clip& clip;
        fs::path destination;
    } cases[] = {
        {clip, dir / "A001.NEV"},
        {clip, dir / "link" / "same" / "A001.NEV"},
        {clip, dir / "x" / ".." / "A001.NEV"},
        {hidden, dir / "B001.NEV"},  // its partial would be the source
    };
    for (const auto& c : cases) {
        RawJob job(c.clip.info, RawSettings(), c.destination);
        const KQError e = runFailing(job);
        EXPECT_NE(e.detail().find("the output would be the original itself"), std::string::npos) << e.detail();
        EXPECT_NE(e.detail().find(c.clip.info.url.filename().string()), std::string::npos);
    }
    EXPECT_EQ(filesIn(dir.path()), before);
    EXPECT_EQ(test::readFile(dir / "A001.NEV"), test::readFile(dir / "link" / "same" / "A001.NEV"));
}

TEST(RawJob, FailuresAndStopsLeaveTheDestinationAsItWas) {
    test::TempDir dir;
    test::ClipSpec spec = test::encodedClip(RawFlavor::nraw, 12, kW, kH);
    // Frame 7 keeps a proper header, but its codestream is 200 bytes of filler. The clip can thus
    // be opened and read, and the failure comes only once that frame is transcoded.
    spec.samples[7] = test::frameSample(test::cameraEntries(RawFlavor::nraw, kW, kH), Bytes(200, 0x55));
    test::writeClip(dir / "A001.NEV", spec);
    const ClipInfo damaged = NikonRaw::info(dir / "A001.NEV");
    // Longer than the reader may run ahead of the writer (32 frames), so that a
    // stop after the fifth written frame meets frames still to be read.
    const Clip good = makeClip(dir / "A002.NEV", RawFlavor::nraw, 48);
    RawSettings settings;
    settings.resolution = OutputResolution::source;
    settings.framesInFlight = 4;

    // Earlier outputs of both clips, which the failing runs below must leave as they are.
    const fs::path first = dir / "out" / "A.NEV", second = dir / "out" / "B.NEV";
    RawJob earlier(damaged, settings, first);
    // Frames 0 to 4 are converted and the damaged frame 7 stays outside, so even this clip can
    // produce a first output.
    earlier.frameWindow = FrameRange{0, 5};
    earlier.run();
    RawJob(good.info, settings, second).run();
    const std::string firstBytes = test::readFile(first), secondBytes = test::readFile(second);

    // A frame that cannot be decoded fails the run with its own error.
    RawJob failing(damaged, settings, first);
    EXPECT_EQ(runFailing(failing).detail(), "cabeçalho JPEG XS (-1)");

    // A stop during the run.
    JobControl control;
    RawJob stopped(good.info, settings, second);
    stopped.control = &control;
    EXPECT_TRUE(runFailing(stopped, [&](int done, int) {
                    if (done == 5) control.cancel();
                }).isCancelled());

    // A window that holds no frame is refused before anything is written.
    RawJob empty(good.info, settings, second);
    // The clip has 48 frames, so a window starting at 60 lies wholly past its end.
    empty.frameWindow = FrameRange{60, 70};
    EXPECT_EQ(runFailing(empty).kind(), KQError::Kind::invalid);

    EXPECT_EQ(test::readFile(first), firstBytes);
    EXPECT_EQ(test::readFile(second), secondBytes);
    // The exact listing also proves that none of the three failing runs left a partial file.
    EXPECT_EQ(filesIn(dir / "out"), (std::vector<std::string>{"A.NEV", "B.NEV"}));
}

TEST(RawJob, PauseResumeAndStopFromAnotherThread) {
    test::TempDir dir;
    const Clip clip = makeClip(dir / "A001.NEV", RawFlavor::nraw, 6);
    RawSettings settings;
    settings.resolution = OutputResolution::source;
    settings.framesInFlight = 2;
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "resume");
        JobControl control;
        // Pausing before the run starts removes the race: the job cannot finish before the checks
        // below have looked at it.
        control.pause();
        const fs::path destination = dir / (stop ? "stopped.NEV" : "resumed.NEV");
        RawJob job(clip.info, settings, destination);
        job.control = &control;
        // The callback runs on the job's side while this thread reads the count, so it has to be
        // atomic.
        std::atomic<int> done{0};
        // The async policy is required. A deferred task would not start until get(), and the wait
        // for the partial file would never be met.
        auto running = std::async(std::launch::async, [&] { return job.run([&](int d, int) { done = d; }); });
        // Paused before the first frame: the output is open, nothing is transcoded or written.
        EXPECT_TRUE(test::waitFor([&] { return hasPartial(dir.path()); }));
        EXPECT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        EXPECT_EQ(done, 0);
        EXPECT_FALSE(fs::exists(destination));
        // The cancel arrives while the run is paused, so it has to wake the run as well as stop
        // it.
        std::thread other([&] { stop ? control.cancel() : control.resume(); });
        other.join();
        if (stop) {
            try {
                running.get();
                ADD_FAILURE() << "not stopped";
            } catch (const KQError& e) {
                EXPECT_TRUE(e.isCancelled());
            }
            EXPECT_FALSE(fs::exists(destination));
        } else {
            EXPECT_EQ(running.get().frames, 6);
            EXPECT_EQ(NikonRaw::info(destination).frameCount, 6);
        }
        // Both rounds share the folder. A partial left by the first would satisfy the second
        // round's wait at once, before its job had opened anything.
        EXPECT_FALSE(hasPartial(dir.path()));
    }
}

TEST(RawJob, KilledRunsLeaveNoOutputAndTheirPartialsAreCleanedLater) {
    if (!test::freshProcess()) return;  // it forks, and a job may start a GPU device
    test::TempDir dir;
    const Clip clip = makeClip(dir / "A001.NEV", RawFlavor::nraw, 12);
    const Clip other = makeClip(dir / "A002.NEV", RawFlavor::nraw, 2);
    fs::create_directory(dir / "out");
    RawSettings settings;
    settings.resolution = OutputResolution::source;
    const int status = test::runInChild([&] {
        RawJob job(clip.info, settings, dir / "out" / "A001.NEV");
        job.run([](int done, int) {
            // SIGKILL cannot be caught, so no destructor runs in the child and its partial file
            // stays on disk.
            if (done == 5) ::raise(SIGKILL);
        });
    });
    // A child ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137.
    EXPECT_EQ(status, 128 + SIGKILL);
    EXPECT_FALSE(fs::exists(dir / "out" / "A001.NEV"));
    EXPECT_TRUE(hasPartial(dir / "out"));

    // The one partial the killed run left carries the output's name once.
    EXPECT_EQ(filesIn(dir / "out"), std::vector<std::string>{".A001.partial.NEV"});
    {
        // The next run into the folder removes it; the partial of a writer still
        // at work there stays.
        files::PartialFile live(dir / "out" / "B001.R3D");
        RawJob(other.info, settings, dir / "out" / "A002.NEV").run();
        EXPECT_EQ(filesIn(dir / "out"), (std::vector<std::string>{".B001.partial.R3D", "A002.NEV"}));
    }
    // The live partial disappeared when its PartialFile went out of scope unfinished, so only the
    // completed output remains.
    EXPECT_EQ(filesIn(dir / "out"), std::vector<std::string>{"A002.NEV"});
}

TEST(RawJob, ClipsWithOneNameDoNotReplaceEachOthersOutput) {
    test::TempDir dir;
    fs::create_directories(dir / "cardA");
    fs::create_directories(dir / "cardB");
    // The clips share a file name but have 2 and 3 frames, so an output taken over by the wrong
    // clip could not look the same.
    const Clip a = makeClip(dir / "cardA" / "A001.NEV", RawFlavor::nraw, 2);
    const Clip b = makeClip(dir / "cardB" / "A001.NEV", RawFlavor::nraw, 3);
    RawSettings settings;
    settings.resolution = OutputResolution::source;
    const fs::path out = dir / "out" / "A001_Original_Q3.NEV";
    RawJob(a.info, settings, out).run();
    const std::string first = test::readFile(out);
    RawJob second(b.info, settings, out);
    // The refusal depends on which clip the existing output came from, not on the output's mere
    // presence, because the first clip may write there again below.
    const KQError e = runFailing(second);
    EXPECT_EQ(e.detail(), files::notOursText(out));
    EXPECT_EQ(test::readFile(out), first);
    // The same clip again replaces its own output.
    EXPECT_EQ(RawJob(a.info, settings, out).run().frames, 2);

    // Not while another run still writes it.
    JobControl hold;
    // The paused run keeps its partial file open for as long as the second attempt needs to meet
    // it.
    hold.pause();
    RawJob writing(a.info, settings, out);
    writing.control = &hold;
    auto running = std::async(std::launch::async, [&] { return writing.run(); });
    // A timeout is recorded without leaving the test, because the paused run must still be resumed
    // before its future is destroyed.
    if (test::waitFor([&] { return hasPartial(out.parent_path()); })) {
        RawJob again(a.info, settings, out);
        EXPECT_NE(runFailing(again).detail().find("outra conversão está a escrever"), std::string::npos);
    } else {
        ADD_FAILURE() << "the paused run wrote no partial file";
    }
    // Resuming has to come before get(), which would otherwise wait forever. The held run then
    // completes normally, so the refused attempt did not disturb it.
    hold.resume();
    EXPECT_EQ(running.get().frames, 2);
}
