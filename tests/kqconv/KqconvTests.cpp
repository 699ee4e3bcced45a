// kqconv as a user runs it: argument lines through the built program, and the
// option conventions its commands share.
#include "ClipBuilder.hpp"
#include "CommandLine.hpp"
#include "EncodedClip.hpp"
#include "FFprobe.hpp"
#include "TestSupport.hpp"

#include "container/KQError.hpp"
#include "container/NikonRaw.hpp"
#include "develop/Lut3D.hpp"
#include "develop/RedSDK.hpp"
#include "platform/Files.hpp"
#include "platform/Numbers.hpp"
#include "raw/Estimator.hpp"
#include "raw/OutputNaming.hpp"
#include "raw/Preview.hpp"
#include "raw/RawJob.hpp"
#include "raw/Rewrap.hpp"
#include "raw/Stage.hpp"
#include "tico.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace kq {
namespace {

test::ProgramResult runKqconv(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), KQCONV_PATH);
    auto result = test::runProgram(arguments);
    if (!result) throw std::runtime_error("kqconv did not start");
    return *result;
}

// What info prints for a path that does not probe: the path as given and the
// localised description of the probe's error.
std::string failureLine(const std::string& path) {
    try {
        NikonRaw::info(path);
    } catch (const KQError& e) {
        return path + ": " + e.errorDescription() + "\n";
    } catch (const std::exception& e) {
        return path + ": " + e.what() + "\n";
    }
    ADD_FAILURE() << path << " probed as a clip";
    return {};
}

struct Expected {
    std::vector<std::string> arguments;
    std::string output, error;
    int status;
};

void expectRun(const Expected& c) {
    const auto r = runKqconv(c.arguments);
    std::string line;
    for (const std::string& a : c.arguments) line += " [" + a + "]";
    EXPECT_EQ(r.output, c.output) << line;
    EXPECT_EQ(r.error, c.error) << line;
    EXPECT_EQ(r.status, c.status) << line;
}

TEST(Kqconv, StartUpAndDispatch) {
    test::TempDir dir;
    const std::string missing = (dir / "missing.NEV").string();
    const Expected cases[] = {
        {{}, "uso: kqconv info|rewrap|estimate|h265 … (ver cabeçalho de main)\n", "", 0},
        {{"convert", "a.NEV"}, "", "comando desconhecido: convert\n", 1},
        {{"Info", missing}, "", "comando desconhecido: Info\n", 1},
        // Global options before the command word are taken for it.
        {{"--cpu", "raw", "out/", "a.NEV"}, "", "comando desconhecido: --cpu\n", 1},
        {{"info"}, "", "", 0},
        {{"info", "--names", "original", "--cpu"}, "", "", 0},
        // Every --cpu goes, wherever it stands.
        {{"info", "--cpu", missing, "--cpu", "--cpu"}, failureLine(missing), "", 1},
    };
    for (const Expected& c : cases) expectRun(c);
}

TEST(Kqconv, InfoDescribesClipsAndGoesOnAfterFailures) {
    test::TempDir dir;

    auto nev = test::ClipSpec::camera(RawFlavor::nraw, 50, 20000);
    nev.audio = test::AudioSpec{};
    test::writeClip(dir / "A001.NEV", nev);

    // Frames of different sizes and a 1/48 s shutter; no audio.
    auto r3d = test::ClipSpec::camera(RawFlavor::r3dne, 3);
    auto entries = test::cameraEntries(RawFlavor::r3dne, r3d.width, r3d.height);
    for (auto& e : entries)
        if (e.id == FrameHeader::idExposureTime) e = test::entryFloat(e.id, 1.0f / 48);
    r3d.samples.clear();
    for (int i = 0; i < 3; ++i)
        r3d.samples.push_back(test::frameSample(entries, test::fakeCodestream(64, 32, 300 + size_t(i) * 40, uint32_t(i))));
    r3d.timescale = 24000, r3d.frameDuration = 1001;
    test::writeClip(dir / "B002.R3D", r3d);

    test::writeFile(dir / "notes.txt", "not a clip\n");
    const std::string nevPath = (dir / "A001.NEV").string(), r3dPath = (dir / "B002.R3D").string();
    const std::string text = (dir / "notes.txt").string(), missing = (dir / "missing.NEV").string();

    const auto r = runKqconv({"info", nevPath, text, missing, r3dPath});
    EXPECT_EQ(r.output,
              "A001.NEV  N-RAW  64×32  25.00 fps  50 frames  00:02  21024 B/frame  1.63 MB  4 Mbps  ISO 800  1/50  "
              "f/2.8  5600K  N-LOG  áudio 2ch 48000 Hz\n" +
                  failureLine(text) + failureLine(missing) +
                  "B002.R3D  R3D NE  64×32  23.98 fps  3 frames  00:00  0 B/frame  0.00525 MB  0 Mbps  ISO 800  1/48  "
                  "f/2.8  5600K  RWGLOG3G10\n");
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 1);  // a clip failed; every clip still ran

    const auto good = runKqconv({"info", nevPath, "--cpu"});
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.output.rfind("A001.NEV  N-RAW", 0), 0u);
}

// The localised description of what the call throws.
std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const KQError& e) {
        return e.errorDescription();
    } catch (const std::exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
}

// The file names in a folder, sorted; empty when it does not exist.
std::vector<std::string> filesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The text as a regular expression that matches it literally.
std::string quoted(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// The success line of a clip that converts, as raw, rewrap and h265 print it
// into a pipe (no progress text), as a pattern; the line's variable part follows.
std::string successPattern(const std::string& source, const std::string& output, const std::string& detail) {
    return "  " + quoted(source) + " → " + quoted(output) + "  " + detail + "\n";
}

// A tiny camera clip whose frames decode; N-RAW ones carry the RED metadata of a
// camera with R3D NE firmware unless asked not to.
void writeCameraClip(const std::filesystem::path& path, RawFlavor flavor, bool redMetadata = true, int frames = 3) {
    test::ClipSpec spec = test::encodedClip(flavor, frames, 64, 32);
    if (flavor == RawFlavor::nraw && redMetadata) {
        auto entries = test::cameraEntries(RawFlavor::nraw, spec.width, spec.height);
        entries.push_back({FrameHeader::idREDBlock, Bytes(65, 0)});
        for (Bytes& sample : spec.samples)
            sample = test::frameSample(entries, Bytes(sample.begin() + FrameHeader::size, sample.end()));
        auto tags = test::cameraTags(RawFlavor::nraw, spec.width, spec.height, uint32_t(frames));
        tags.push_back({NCTG::tagFormatC, 3, 1, {0, 1}});
        tags.push_back({NCTG::tagREDISO, 7, 12, Bytes(12, 0)});
        tags.push_back({NCTG::tagREDClip, 7, 256, Bytes(256, 0)});
        std::stable_sort(tags.begin(), tags.end(), [](auto& a, auto& b) { return a.tag < b.tag; });
        spec.tags = tags;
    }
    spec.audio = test::AudioSpec{};
    test::writeClip(path, spec);
}

// The ISO a RED sidecar sets (empty when it sets none); none without a sidecar.
std::optional<std::string> sidecarISO(const std::filesystem::path& sidecar) {
    if (!std::filesystem::exists(sidecar)) return std::nullopt;
    std::smatch m;
    const std::string text = test::readFile(sidecar);
    if (!std::regex_search(text, m, std::regex(R"re(<iso type="int" value="(\d+)")re"))) return "";
    return m[1].str();
}

// Each option line gives the output the core writes for the settings it stands for.
TEST(Kqconv, RawOptionsMakeTheSettings) {
    test::TempDir dir;
    const auto source = dir / "A001.NEV";
    writeCameraClip(source, RawFlavor::nraw, false);
    const ClipInfo clip = NikonRaw::info(source);

    struct Case {
        std::vector<std::string> options;
        std::function<void(RawSettings&)> settings;
        NameStyle style = NameStyle::short_;
    };
    // Every case's settings start at the source resolution.
    const Case cases[] = {
        // --ratio is read after --cq and wins.
        {{"--res", "source", "--cq", "2", "--ratio", "4"},
         [](RawSettings& s) { s.mode = RawCompression::constantBitrate(4); }},
        // +2 is a whole number.
        {{"--cq", "+2", "--res", "source"}, [](RawSettings& s) { s.mode = RawCompression::constantQuality(2); }},
        {{"--res", "source", "--nr", ""}, [](RawSettings& s) { s.nrEnabled = true, s.nrTemporal = 0; }},
        {{"--res", "source", "--nr", ":20", "--cnr"},
         [](RawSettings& s) { s.nrEnabled = true, s.nrSpatial = 20, s.nrTemporal = 0, s.chromaNR = true; }},
        {{"--res", "source", "--nr", "40"}, [](RawSettings& s) { s.nrEnabled = true, s.nrSpatial = 40, s.nrTemporal = 0; }},
        {{"--res", "source", "--nr", "40:20", "--names", "described"},
         [](RawSettings& s) { s.nrEnabled = true, s.nrSpatial = 40, s.nrTemporal = 20; }, NameStyle::described},
        // An R3D NE output of an N-RAW source gets a sidecar with the exposure
        // offset, unless the gain is matched instead or --no-rmd.
        {{"--res", "hd", "--container", "R3D", "--red-ev", "2"},
         [](RawSettings& s) { s.resolution = OutputResolution::hd, s.container = RawFlavor::r3dne, s.redExposureEV = 2; }},
        {{"--res", "source", "--container", "r3d", "--camera-gain", "--parallel", "1"},
         [](RawSettings& s) { s.container = RawFlavor::r3dne, s.matchCameraGain = true, s.framesInFlight = 1; }},
        {{"--res", "source", "--container", "r3d", "--no-rmd"},
         [](RawSettings& s) { s.container = RawFlavor::r3dne, s.matchRedExposure = false; }},
        {{"--res", "source", "--container", "Nev", "--force-red"},
         [](RawSettings& s) { s.container = RawFlavor::nraw, s.forceRedMetadata = true; }},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& o : c.options) line += " [" + o + "]";
        const auto out = dir / ("out" + std::to_string(n)), expected = dir / ("expected" + std::to_string(n++));
        std::vector<std::string> arguments{"raw", out.string(), source.string()};
        arguments.insert(arguments.begin() + 1, c.options.begin(), c.options.end());
        const auto r = runKqconv(arguments);
        EXPECT_EQ(r.status, 0) << line << "\n" << r.error;

        RawSettings settings;
        settings.resolution = OutputResolution::source;
        c.settings(settings);
        std::filesystem::create_directory(expected);
        const auto destination = OutputNaming::raw(clip, settings, expected, c.style);
        RawJob(clip, settings, destination).run();
        const std::string name = destination.filename().string();
        const std::string sidecar = destination.stem().string() + ".RMD";
        std::vector<std::string> files{name};
        if (std::filesystem::exists(expected / sidecar)) files.push_back(sidecar);
        ASSERT_EQ(filesIn(out), files) << line;
        EXPECT_TRUE(test::readFile(out / name) == test::readFile(destination)) << line;
        EXPECT_EQ(sidecarISO(out / sidecar), sidecarISO(expected / sidecar)) << line;
    }
}

TEST(Kqconv, RawConvertsEveryClipAndReportsFailures) {
    test::TempDir dir;
    writeCameraClip(dir / "A001.NEV", RawFlavor::nraw);
    writeCameraClip(dir / "B002.R3D", RawFlavor::r3dne);
    test::writeFile(dir / "notes.txt", "not a clip\n");
    const std::string nev = (dir / "A001.NEV").string(), r3d = (dir / "B002.R3D").string();
    const std::string text = (dir / "notes.txt").string(), missing = (dir / "missing.NEV").string();
    const auto out = dir / "new" / "out";

    // Profiling asked for, but there is no GPU transcoder to report on: no report.
    test::ScopedEnv profile("KQ_PROFILE", "");
    const auto r = runKqconv({"raw", out.string(), nev, missing, text, r3d, "--res", "source"});
    EXPECT_EQ(r.status, 1);  // two clips failed; every clip still ran
    EXPECT_EQ(r.error, "");
    const auto size = [&](const char* name) { return quoted(Estimator::format(std::filesystem::file_size(out / name))); };
    const std::string rate = R"(\d+\.\d s  \d+\.\d fps  \[CPU\])";
    const std::string failure = "  " + quoted(failureLine(missing)) + "  " + quoted(failureLine(text));
    EXPECT_TRUE(std::regex_match(r.output, std::regex(successPattern("A001.NEV", "A001_Original_Q3.NEV",
                                                                     size("A001_Original_Q3.NEV") + "  " + rate) +
                                                      failure +
                                                      successPattern("B002.R3D", "B002_Original_Q3.R3D",
                                                                     size("B002_Original_Q3.R3D") + "  " + rate))))
        << r.output;
    ASSERT_EQ(filesIn(out), (std::vector<std::string>{"A001_Original_Q3.NEV", "B002_Original_Q3.R3D"}));

    // Each output keeps its source's kind, size and frame count; ffprobe reads it.
    for (const auto& [name, flavor] : {std::pair{"A001_Original_Q3.NEV", RawFlavor(RawFlavor::nraw)},
                                       std::pair{"B002_Original_Q3.R3D", RawFlavor(RawFlavor::r3dne)}}) {
        const ClipInfo written = NikonRaw::info(out / name);
        EXPECT_EQ(written.flavor, flavor) << name;
        EXPECT_EQ(written.frameCount, 3) << name;
        EXPECT_EQ(written.width, 64) << name;
        if (const auto probed = test::ffprobe(out / name)) {
            ASSERT_TRUE(probed->stream("video")) << name;
            EXPECT_EQ(probed->stream("video")->tag, std::string(flavor.rawValue())) << name;
            EXPECT_EQ(probed->packetsOf("video").size(), 3u) << name;
        }
    }
}

// The brightest luma sample of a movie's first frame (8 bits); none without ffmpeg.
std::optional<int> brightestLuma(const std::filesystem::path& movie) {
    const auto r = test::runProgram(
        {"ffmpeg", "-v", "error", "-i", movie.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    if (!r || r->status != 0 || r->output.empty()) return std::nullopt;
    return int(uint8_t(*std::max_element(r->output.begin(), r->output.end(),
                                         [](char a, char b) { return uint8_t(a) < uint8_t(b); })));
}

TEST(Kqconv, H265ExportsEveryClipAndReportsFailures) {
    test::TempDir dir;
    test::ScopedEnv allow("KQ_GPU_ALLOW_CPU", "1");
    writeCameraClip(dir / "A001.NEV", RawFlavor::nraw);
    const std::string nev = (dir / "A001.NEV").string(), missing = (dir / "missing.NEV").string();
    const auto out = dir / "h265";

    expectRun({{"h265", out.string()}, "", "uso: kqconv h265 <saída/> <clip…>\n", 1});

    // Synthetic frames: 1920 × 1080, the clip's frame count and rate, no develop;
    // the develop path is the processor's, the filters ran on the OpenCL device.
    const auto r = runKqconv({"h265", out.string(), nev, missing, "--synthetic", "--mbps", "5", "--color", "nlog",
                              "--audio", "aac", "--res", "source"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error, "");
    const std::string name = "A001_h265.mov";
    ASSERT_EQ(filesIn(out), std::vector<std::string>{name}) << r.output;
    const std::string size = quoted(Estimator::format(std::filesystem::file_size(out / name)));
    EXPECT_TRUE(std::regex_match(
        r.output, std::regex(successPattern("A001.NEV", name,
                                            size + R"(  \d+\.\d s  \d+\.\d fps  \[CPU · filtros em OpenCL [^\]]+\])") +
                             "  " + quoted(failureLine(missing)))))
        << r.output;
    if (const auto probed = test::ffprobe(out / name)) {
        ASSERT_TRUE(probed->stream("video"));
        EXPECT_EQ(probed->stream("video")->width, 1920);
        EXPECT_EQ(probed->stream("video")->height, 1080);
        EXPECT_EQ(probed->packetsOf("video").size(), 3u);
    }

    // An export of no frames fails; no movie is left.
    test::ScopedEnv none("KQ_H265_MAXFRAMES", "0");
    const auto empty = dir / "empty";
    const auto nothing = runKqconv({"h265", empty.string(), nev, "--synthetic"});
    EXPECT_EQ(nothing.status, 1);
    EXPECT_NE(nothing.output.find("nenhum frame a exportar"), std::string::npos) << nothing.output;
    EXPECT_EQ(filesIn(empty), std::vector<std::string>{});
}

// --look reads the file where it is: a look that does not read, or one given to a
// log output, ends the run before anything is written; a good one is applied
// and nothing is copied into the LUT library.
TEST(Kqconv, H265LookIsReadInPlace) {
    test::TempDir dir;
    test::ScopedEnv allow("KQ_GPU_ALLOW_CPU", "1");
    writeCameraClip(dir / "A001.NEV", RawFlavor::nraw);
    const std::string nev = (dir / "A001.NEV").string();
    std::string black = "LUT_3D_SIZE 2\n";
    for (int i = 0; i < 8; ++i) black += "0 0 0\n";
    test::writeFile(dir / "Black.cube", black);
    test::writeFile(dir / "Bad.cube", "LUT_3D_SIZE 2\n0 0 0\n0 x 0\n");
    const std::string good = (dir / "Black.cube").string(), bad = (dir / "Bad.cube").string();
    const std::string missing = (dir / "missing.cube").string();
    const auto out = dir / "out";

    struct Refused {
        std::vector<std::string> options;
        std::string error;
    };
    const Refused refused[] = {
        {{"--look", bad}, "kqconv h265: --look " + bad + ": " + errorOf([&] { Lut3D{bad}; }) + "\n"},
        {{"--look", missing}, "kqconv h265: --look " + missing + ": " + errorOf([&] { Lut3D{missing}; }) + "\n"},
        {{"--look", good, "--color", "nlog"},
         "kqconv h265: --look " + good + ": um look só se aplica à saída rec709 (--color rec709)\n"},
    };
    for (const Refused& c : refused) {
        std::vector<std::string> arguments{"h265", out.string(), nev, "--synthetic"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        expectRun({arguments, "", c.error, 1});
    }
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_NE(refused[0].error.find("Bad.cube, linha 3"), std::string::npos) << refused[0].error;

    const auto looked = runKqconv({"h265", "--look", good, out.string(), nev, "--synthetic", "--res", "hd"});
    ASSERT_EQ(looked.status, 0) << looked.output << looked.error;
    EXPECT_EQ(filesIn(Lut3D::userFolder()), std::vector<std::string>{});
    const auto plain = dir / "plain";
    ASSERT_EQ(runKqconv({"h265", plain.string(), nev, "--synthetic", "--res", "hd"}).status, 0);
    if (const auto lookLuma = brightestLuma(out / "A001_h265.mov")) {
        EXPECT_LE(*lookLuma, 20);  // black through the look
        EXPECT_GT(brightestLuma(plain / "A001_h265.mov").value_or(0), 100);
    }
}

TEST(Kqconv, RewrapChangesTheContainerOfEveryClip) {
    test::TempDir dir;
    writeCameraClip(dir / "A001.NEV", RawFlavor::nraw);
    writeCameraClip(dir / "Z9.NEV", RawFlavor::nraw, false);
    writeCameraClip(dir / "B002.R3D", RawFlavor::r3dne);
    const std::string nev = (dir / "A001.NEV").string(), z9 = (dir / "Z9.NEV").string();
    const std::string r3d = (dir / "B002.R3D").string();

    // The target word in any case; the naming style plays no part. A clip without
    // RED metadata cannot become R3D NE, and the next clip still runs.
    const auto out = dir / "out";
    const auto r = runKqconv({"rewrap", "R3D", out.string(), z9, nev, "--names", "described"});
    EXPECT_EQ(r.status, 1);
    const auto reference = Rewrap::run(nev, dir / "A001.R3D", RawFlavor::r3dne, std::nullopt, true, false);
    const std::string z9Error =
        errorOf([&] { Rewrap::run(z9, dir / "Z9.R3D", RawFlavor::r3dne, std::nullopt, true, false); });
    EXPECT_TRUE(std::regex_match(r.output, std::regex("  " + quoted(z9 + ": " + z9Error) + "\n" +
                                                      successPattern("A001.NEV", "A001.R3D",
                                                                     std::to_string(reference.frames) + " frames, " +
                                                                         std::to_string(reference.bytesPatched) +
                                                                         R"( bytes alterados, \d+\.\d s)"))))
        << r.output;
    EXPECT_EQ(filesIn(out), (std::vector<std::string>{"A001.R3D", "A001.RMD"}));
    EXPECT_TRUE(test::readFile(out / "A001.R3D") == test::readFile(dir / "A001.R3D"));
    if (const auto probed = test::ffprobe(out / "A001.R3D")) {
        ASSERT_TRUE(probed->stream("video") && probed->stream("audio"));
        EXPECT_EQ(probed->stream("video")->tag, "NR3D");
        EXPECT_EQ(probed->packetsOf("video").size(), 3u);
    }

    // --no-rmd leaves out the sidecar.
    const auto back = dir / "back";
    EXPECT_EQ(runKqconv({"rewrap", "Nev", back.string(), r3d}).status, 0);
    EXPECT_EQ(NikonRaw::info(back / "B002.NEV").flavor, RawFlavor::nraw);
    const auto bare = dir / "bare";
    EXPECT_EQ(runKqconv({"rewrap", "--no-rmd", "r3d", bare.string(), nev}).status, 0);
    EXPECT_EQ(filesIn(bare), std::vector<std::string>{"A001.R3D"});

    // A template that does not read fails each clip.
    const std::string missing = (dir / "missing.R3D").string();
    const auto templated = runKqconv({"rewrap", "r3d", (dir / "t").string(), nev, "--template", missing});
    EXPECT_EQ(templated.status, 1);
    EXPECT_EQ(templated.output, "  " + nev + ": " + errorOf([&] { FormatProfile::fromTemplate(missing); }) + "\n");
}

TEST(Kqconv, EstimatePredictsSizesAndTheSaving) {
    test::TempDir dir;
    writeCameraClip(dir / "A001.NEV", RawFlavor::nraw);
    // Large frames: this clip shrinks where the tiny one grows.
    test::writeClip(dir / "B002.R3D", test::ClipSpec::camera(RawFlavor::r3dne, 10, 400000, 3852, 2168));
    test::writeFile(dir / "notes.txt", "not a clip\n");
    const std::string nev = (dir / "A001.NEV").string(), r3d = (dir / "B002.R3D").string();
    const std::string missing = (dir / "missing.NEV").string(), notes = (dir / "notes.txt").string();
    const ClipInfo a = NikonRaw::info(nev), b = NikonRaw::info(r3d);

    const auto lines = [&](const std::function<uint64_t(const ClipInfo&)>& estimate) {
        const uint64_t sources = a.fileSize + b.fileSize, estimates = estimate(a) + estimate(b);
        return "  A001.NEV  " + Estimator::format(a.fileSize) + " → ~" + Estimator::format(estimate(a)) + "\n" +
               missing + ": ilegível\n" +
               "  B002.R3D  " + Estimator::format(b.fileSize) + " → ~" + Estimator::format(estimate(b)) + "\n" +
               "total " + Estimator::format(sources) + " → ~" + Estimator::format(estimates) + "  (poupança " +
               std::to_string(100 - (long long)(estimates * 100 / sources)) + "%)\n";
    };
    const auto raw = [](OutputResolution res, RawCompression mode) {
        return [=](const ClipInfo& c) { return Estimator::rawBytes(c, res, mode); };
    };
    struct Case {
        std::vector<std::string> options;
        std::function<uint64_t(const ClipInfo&)> estimate;
    };
    const Case cases[] = {
        {{}, raw(OutputResolution::uhd, RawCompression::constantQuality(5))},
        {{"--res", "hd", "--cq", "2"}, raw(OutputResolution::hd, RawCompression::constantQuality(2))},
        {{"--ratio", "8", "--cq", "2"}, raw(OutputResolution::uhd, RawCompression::constantBitrate(8))},
        {{"--mbps", "50", "--ratio", "8"}, [](const ClipInfo& c) { return Estimator::h265Bytes(c, 50); }},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"estimate", nev, missing, r3d};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const auto r = runKqconv(arguments);
        std::string line;
        for (const std::string& o : c.options) line += " [" + o + "]";
        EXPECT_EQ(r.output, lines(c.estimate)) << line;
        EXPECT_EQ(r.status, 1) << line;  // one clip did not read
    }

    // The tiny clip alone grows: a negative saving.
    const uint64_t grown = Estimator::rawBytes(a, OutputResolution::hd, RawCompression::constantQuality(3));
    ASSERT_GT(grown, a.fileSize);
    expectRun({{"estimate", nev, "--res", "hd", "--cq", "3"},
               "  A001.NEV  " + Estimator::format(a.fileSize) + " → ~" + Estimator::format(grown) + "\ntotal " +
                   Estimator::format(a.fileSize) + " → ~" + Estimator::format(grown) + "  (poupança " +
                   std::to_string(100 - (long long)(grown * 100 / a.fileSize)) + "%)\n",
               "", 0});
    expectRun({{"estimate", "--cq", "2"}, "", "", 0});
    expectRun({{"estimate", missing, notes}, missing + ": ilegível\n" + notes + ": ilegível\n", "", 1});
}

// Usage texts come after the options are read; a word that is no option of the
// command, and an option value the command cannot use, end the run before
// anything is written.
TEST(Kqconv, UsageAndRefusedOptionValues) {
    test::TempDir dir;
    const std::string out = (dir / "out").string(), clip = (dir / "A001.NEV").string();
    const std::string rawUsage = "uso: kqconv raw <saída/> <clip…>\n";
    const std::string rewrapUsage = "uso: kqconv rewrap nev|r3d <saída/> <clip…>\n";
    const Expected usage[] = {
        {{"raw"}, "", rawUsage, 1},
        {{"raw", out}, "", rawUsage, 1},
        {{"raw", "--cq", "3", "--res", "hd", out}, "", rawUsage, 1},
        {{"rewrap", "r3d", out}, "", rewrapUsage, 1},
        {{"rewrap", "--template", clip, "--no-rmd", "r3d", out}, "", rewrapUsage, 1},
    };
    for (const Expected& c : usage) expectRun(c);

    struct Refused {
        std::vector<std::string> arguments;
        std::string prefix;
    };
    const std::string resolutions = "esperado source, r8k, r6k, dci4k, uhd, r2k ou hd\n";
    const Refused refused[] = {
        // Mistyped words and values.
        {{"raw", "--res=hd", out, clip},
         "kqconv raw: --res=hd: escreva o valor a seguir à opção, separado por um espaço (--res hd)\n"},
        {{"raw", out, clip, "--res", "HD"}, "kqconv raw: --res HD: " + resolutions},
        {{"raw", out, clip, "--res", "720p"}, "kqconv raw: --res 720p: " + resolutions},
        {{"raw", "--res", out, clip}, "kqconv raw: --res " + out + ": " + resolutions},
        {{"estimate", clip, "--res", "UHD"}, "kqconv estimate: --res UHD: " + resolutions},
        {{"raw", out, clip, "--nr", "50,30"},
         "kqconv raw: --nr 50,30: esperado s:t, dois números inteiros separados por dois pontos\n"},
        {{"raw", out, clip, "--nr", "40:x"}, "kqconv raw: --nr 40:x: esperado s:t"},
        {{"raw", out, clip, "--nr", "1:2:3"}, "kqconv raw: --nr 1:2:3: esperado s:t"},
        {{"raw", out, clip, "--ratio", "7.0"}, "kqconv raw: --ratio 7.0: esperado um número inteiro\n"},
        {{"estimate", clip, "--ratio", "x"}, "kqconv estimate: --ratio x: esperado um número inteiro\n"},
        {{"raw", out, clip, "--red-ev", "1,5"}, "kqconv raw: --red-ev 1,5: esperado um número (com ponto decimal)\n"},
        {{"raw", out, clip, "--container", "foo"}, "kqconv raw: --container foo: esperado nev ou r3d\n"},
        {{"raw", out, clip, "--names", "Original"}, "kqconv raw: --names Original: esperado described, short ou original\n"},
        {{"raw", out, clip, "--bogus"}, "kqconv raw: --bogus: opção desconhecida\n"},
        {{"raw", out, clip, "--template", clip}, "kqconv raw: --template: opção desconhecida\n"},
        {{"raw", out, clip, "--cq"}, "kqconv raw: --cq: falta o valor\n"},
        {{"info", clip, "--names"}, "kqconv info: --names: falta o valor\n"},
        {{"info", clip, "--res", "hd"}, "kqconv info: --res: opção desconhecida\n"},
        {{"rewrap", "xyz", out, clip}, "kqconv rewrap: xyz: esperado nev ou r3d, o formato de destino\n"},
        {{"h265", out, clip, "--color", "NLOG"}, "kqconv h265: --color NLOG: esperado log3g10, nlog ou rec709\n"},
        {{"h265", out, clip, "--audio", "mp3"}, "kqconv h265: --audio mp3: esperado original, pcm24 ou aac\n"},
        {{"h265", out, clip, "--exposure", "auto"}, "kqconv h265: --exposure auto: esperado keep, lock ou smooth\n"},
        {{"h265", out, clip, "--look-in", "slog3"}, "kqconv h265: --look-in slog3: esperado log3g10, nlog ou rec709\n"},
        {{"flow", out, clip, "--stage", "no"}, "kqconv flow: --stage no: esperado 0 ou 1\n"},
        {{"flow", out, clip, "--overlap", "yes"}, "kqconv flow: --overlap yes: esperado 0 ou 1\n"},
        {{"gpucheck", clip, "--frames", "x"}, "kqconv gpucheck: --frames x: esperado um número inteiro\n"},
        {{"stills", clip, "1", out, "--ratio", "8"}, "kqconv stills: --ratio: opção desconhecida\n"},
        // Values out of the range the core runs with.
        {{"h265", "--mbps", "0", out, clip}, "kqconv h265: --mbps 0: "},
        {{"h265", out, clip, "--nr", "101"}, "kqconv h265: --nr 101: "},
        {{"raw", out, clip, "--ratio", "0"}, "kqconv raw: --ratio 0: "},
        {{"raw", out, clip, "--cq", "2", "--ratio", "-4"}, "kqconv raw: --ratio -4: "},
        {{"raw", out, clip, "--cq", "9"}, "kqconv raw: --cq 9: "},
        {{"raw", out, clip, "--ratio", "4294967304"}, "kqconv raw: --ratio 4294967304: fora do intervalo\n"},
        {{"raw", out, clip, "--parallel", "100000"}, "kqconv raw: --parallel 100000: "},
        {{"raw", out, clip, "--parallel", "-1"}, "kqconv raw: --parallel -1: "},
        {{"raw", out, clip, "--red-ev", "inf"}, "kqconv raw: --red-ev inf: "},
        {{"raw", out, clip, "--red-ev", "nan"}, "kqconv raw: --red-ev nan: "},
        {{"raw", out, clip, "--red-ev", "60"}, "kqconv raw: --red-ev 60: "},  // ISO × 2^60 in the sidecar
        {{"raw", out, clip, "--nr", "200:0"}, "kqconv raw: --nr 200:0: "},
        {{"raw", out, clip, "--nr", "40:99999999999"}, "kqconv raw: --nr 40:99999999999: "},
        {{"estimate", clip, "--ratio", "0"}, "kqconv estimate: --ratio 0: "},
        {{"estimate", clip, "--mbps", "1e999"}, "kqconv estimate: --mbps 1e999: esperado um número finito de 0 ou mais\n"},
        {{"estimate", clip, "--mbps", "-5"}, "kqconv estimate: --mbps -5: esperado um número finito de 0 ou mais\n"},
    };
    for (const Refused& c : refused) {
        const auto r = runKqconv(c.arguments);
        std::string line;
        for (const std::string& a : c.arguments) line += " [" + a + "]";
        EXPECT_EQ(r.status, 1) << line;
        EXPECT_EQ(r.output, "") << line;
        EXPECT_EQ(r.error.rfind(c.prefix, 0), 0u) << line << "\n" << r.error;
        EXPECT_EQ(r.error.back(), '\n') << line;
    }
    EXPECT_FALSE(std::filesystem::exists(out));
}

// The demo's road: the sample generator writes a clip that kqconv, ffprobe and
// the decoder all read.
TEST(Kqconv, SampleClipOfTheDemo) {
    test::TempDir dir;
    const std::string clip = (dir / "S001.R3D").string();
    const auto made = test::runProgram({KQSAMPLE_PATH, "--seconds", "0.2", "--fps", "25", "--size", "128x64",
                                        "--flavor", "r3dne", clip});
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 0) << made->error;
    EXPECT_EQ(made->error, "") << "progress is for a terminal only";

    // --help prints the usage line; a word like an option that it does not know
    // is refused, and nothing is written.
    const std::string usage =
        "usage: kqsample [--seconds 3] [--fps 25] [--size 2060x1160] [--flavor nraw|r3dne] <output clip>\n";
    const auto help = test::runProgram({KQSAMPLE_PATH, "--help"});
    ASSERT_TRUE(help);
    EXPECT_EQ(help->status, 0);
    EXPECT_EQ(help->output, usage);
    const auto unknown = test::runProgram({KQSAMPLE_PATH, "--frames", "3", (dir / "T001.NEV").string()});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 1);
    EXPECT_EQ(unknown->error, "kqsample: unknown option --frames\n" + usage);
    EXPECT_FALSE(std::filesystem::exists(dir / "T001.NEV"));

    const auto r = runKqconv({"info", clip});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output.rfind("S001.R3D  R3D NE  128×64  25.00 fps  5 frames  00:00  ", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("  RWGLOG3G10  áudio 2ch 48000 Hz\n"), std::string::npos) << r.output;

    if (const auto probed = test::ffprobe(clip)) {
        ASSERT_TRUE(probed->stream("video") && probed->stream("audio"));
        EXPECT_EQ(probed->stream("video")->tag, "NR3D");
        EXPECT_EQ(probed->stream("audio")->sampleRate, 48000);
        EXPECT_EQ(probed->packetsOf("video").size(), 5u);
    }

    // Every frame is a codestream of the clip's size that decodes.
    MP4Reader reader(clip);
    const VideoTrack track = NikonRaw::videoTrack(reader);
    for (int i = 0; i < track.frameCount(); ++i) {
        const Bytes sample = reader.read(track.sampleOffsets[size_t(i)], track.sampleSizes[size_t(i)]);
        const uint8_t* cs = sample.data() + FrameHeader::size;
        const size_t length = sample.size() - FrameHeader::size;
        tico_header hd{};
        ASSERT_EQ(tico_parse_header(cs, length, &hd), 0);
        EXPECT_EQ(hd.cfa_w, 128);
        EXPECT_EQ(hd.cfa_h, 64);
        tico_planes* planes = tico_planes_alloc(hd.w, 2 * hd.nprec);
        EXPECT_EQ(tico_decode(cs, length, &hd, planes, 2), 0) << "frame " << i;
        tico_planes_free(planes);
    }
}

// The image as ffmpeg reads the PNG file: RGB rows; none without ffmpeg.
std::optional<std::string> pngPixels(const std::filesystem::path& png) {
    const auto r = test::runProgram({"ffmpeg", "-v", "error", "-i", png.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (!r || r->status != 0) return std::nullopt;
    return r->output;
}

std::string rgbOf(const RGBAImage& image) {
    std::string rgb;
    for (size_t i = 0; i < image.pixels.size(); i += 4) rgb.append(reinterpret_cast<const char*>(&image.pixels[i]), 3);
    return rgb;
}

// probe measures one frame at the five levels in both containers with the
// preview's own render; the frame is the middle one unless given as a number.
TEST(Kqconv, ProbeMeasuresTheFiveLevels) {
    test::TempDir dir;
    // UHD-wide, so the renders keep the source size; a few rows keep them quick.
    test::writeClip(dir / "A001.NEV", test::encodedClip(RawFlavor::nraw, 3, 3840, 16));
    const std::string clip = (dir / "A001.NEV").string();
    const ClipInfo info = NikonRaw::info(clip);

    const auto expected = [&](int frame) {
        std::string text;
        const uint64_t estimate = Estimator::rawBytes(info, OutputResolution::uhd, RawCompression::constantQuality(1));
        for (const char* label : {"orig", "R3D NE"}) {
            for (int q = 1; q <= 5; ++q) {
                RawSettings settings;
                settings.mode = RawCompression::constantQuality(q);
                if (label != std::string("orig")) settings.container = RawFlavor::r3dne;
                settings.chromaNR = true;
                const auto r = Preview::render(info, frame, settings, 0, PreviewLook::log, std::nullopt);
                char ratio[32];
                std::snprintf(ratio, sizeof ratio, "%.1f", double(r.beforeBytes) / double(std::max<int64_t>(r.afterBytes, 1)));
                text += "container " + std::string(label) + " Q" + std::to_string(q) + ": antes " +
                        std::to_string(r.beforeBytes) + "  depois " + std::to_string(r.afterBytes) + "  " + ratio + ":1\n";
            }
            text += "estimativa Q1 clip inteiro: " + std::to_string(estimate) + " bytes, " + std::to_string(estimate / 3) +
                    " por frame\n";
        }
        return text;
    };
    expectRun({{"probe", clip, "x"}, expected(1), "", 0});
    expectRun({{"probe", clip, "0"}, expected(0), "", 0});

    expectRun({{"probe"}, "", "probe: clip ilegível\n", 1});
    expectRun({{"probe", (dir / "missing.NEV").string()}, "", "probe: clip ilegível\n", 1});
}

// stills writes the source frame once and each ratio's frame as PNG files that
// another reader sees as the preview's images.
TEST(Kqconv, StillsWritesTheFramesAsPNG) {
    test::TempDir dir;
    // Wide enough for a precinct to hold its headers at 10:1.
    test::writeClip(dir / "A001.NEV", test::encodedClip(RawFlavor::nraw, 3, 256, 32));
    const std::string clip = (dir / "A001.NEV").string();
    const ClipInfo info = NikonRaw::info(clip);
    const auto out = dir / "stills";

    const auto render = [&](int ratio) {
        RawSettings settings;
        settings.resolution = OutputResolution::source;
        settings.mode = RawCompression::constantBitrate(ratio);
        return Preview::render(info, 2, settings, 0, PreviewLook::rec709, std::nullopt);
    };
    const PreviewResult six = render(6), ten = render(10);
    const auto line = [](int ratio, const PreviewResult& r) {
        return "A001 f2 " + std::to_string(ratio) + ":1  original " + std::to_string(r.beforeBytes) + " B  depois " +
               std::to_string(r.afterBytes) + " B\n";
    };
    expectRun({{"stills", clip, "2", out.string(), "6", "x", "10"}, line(6, six) + line(10, ten), "", 0});
    EXPECT_EQ(filesIn(out), (std::vector<std::string>{"A001_f2_10to1.png", "A001_f2_6to1.png", "A001_f2_orig.png"}));
    if (const auto pixels = pngPixels(out / "A001_f2_orig.png")) {
        EXPECT_EQ(*pixels, rgbOf(six.before));
        EXPECT_EQ(pngPixels(out / "A001_f2_6to1.png"), rgbOf(six.after));
        EXPECT_EQ(pngPixels(out / "A001_f2_10to1.png"), rgbOf(ten.after));
    }

    // No ratio converts: nothing is rendered or written.
    const auto none = dir / "none";
    expectRun({{"stills", clip, "2", none.string(), "x"}, "", "", 0});
    EXPECT_EQ(filesIn(none), std::vector<std::string>{});

    // A still that cannot be written fails its ratio as a render does.
    const auto unwritable = runKqconv({"stills", clip, "2", "/proc/nope", "6", "10"});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_TRUE(std::regex_match(unwritable.output, std::regex(R"(A001 6:1 erro io\(".+"\)\nA001 10:1 erro io\(".+"\)\n)")))
        << unwritable.output;

    const std::string usage = "stills: clip frame pasta [rácios]\n";
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"stills", clip, "2"}, {"stills", clip, "x", out.string()}, {"stills", (dir / "no.NEV").string(), "1", out.string()}})
        expectRun({arguments, "", usage, 1});
}

// rawdump writes the decode context's decompressed frame at the three decimations
// and the frame's stored sample; a frame outside the clip fails only the sample.
TEST(Kqconv, RawdumpWritesTheHostBuffersAndTheSample) {
    test::TempDir dir;
    const test::ClipSpec spec = test::encodedClip(RawFlavor::r3dne, 3, 64, 32);
    test::writeClip(dir / "A001.R3D", spec);
    const std::string clip = (dir / "A001.R3D").string();
    const std::string usage = "uso: kqconv rawdump clip frame pasta/\n";
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"rawdump", clip, "1"}, {"rawdump", clip, "x", dir.path().string()}, {"rawdump"}})
        expectRun({arguments, "", usage, 1});
    {
        // No OpenCL driver at all.
        test::ScopedEnv noDriver("OCL_ICD_VENDORS", (dir / "no-vendors").string());
        std::filesystem::create_directory(dir / "no-vendors");
        expectRun({{"rawdump", clip, "1", (dir / "nodevice").string()}, "", "SDK/OpenCL indisponível\n", 1});
    }

    test::ScopedEnv cpuDevice("KQ_GPU_ALLOW_CPU", "1");
    setenv("POCL_CACHE_DIR", KQ_BINARY_DIR "/pocl-cache", 0);
    expectRun({{"rawdump", (dir / "missing.R3D").string(), "1", (dir / "none").string()}, "",
               "SDK/OpenCL indisponível\n", 1});

    // Four planes of 32 × 16 samples, each reduced by the decimation to the rounded
    // means of its blocks.
    const auto planes = test::decodeCodestream(ByteView(spec.samples[1]).subspan(1024));
    ASSERT_TRUE(planes);
    const auto dump = [&](int d) {
        std::string bytes;
        for (const uint16_t* plane : planes->p)
            for (int y = 0; y < 16 / d; ++y)
                for (int x = 0; x < 32 / d; ++x) {
                    unsigned sum = 0;
                    for (int j = 0; j < d; ++j)
                        for (int i = 0; i < d; ++i) sum += plane[(y * d + j) * 32 + x * d + i];
                    const uint16_t mean = uint16_t((sum + unsigned(d * d) / 2) / unsigned(d * d));
                    bytes.append(reinterpret_cast<const char*>(&mean), 2);
                }
        return bytes;
    };
    const std::filesystem::path out = dir / "dump";
    expectRun({{"rawdump", clip, "1", out.string() + "/"},
               "sdk decim 1: 4096 bytes\nsdk decim 2: 1024 bytes\nsdk decim 4: 256 bytes\nsample " +
                   std::to_string(spec.samples[1].size()) + " bytes (cabeçalho Nikon 1024 + codestream)\n",
               "", 0});
    EXPECT_EQ(filesIn(out), (std::vector<std::string>{"sample.bin", "sdk_d1.bin", "sdk_d2.bin", "sdk_d4.bin"}));
    for (const int d : {1, 2, 4}) EXPECT_EQ(test::readFile(out / ("sdk_d" + std::to_string(d) + ".bin")), dump(d)) << d;
    EXPECT_EQ(test::readFile(out / "sample.bin"), std::string(spec.samples[1].begin(), spec.samples[1].end()));

    const std::filesystem::path past = dir / "past";
    expectRun({{"rawdump", clip, "3", past.string()},
               "sdk decim 1: -2 bytes\nsdk decim 2: -2 bytes\nsdk decim 4: -2 bytes\n"
               "sample: invalid(\"frame 3 fora do clip (3 frames)\")\n",
               "", 1});
    EXPECT_EQ(filesIn(past), std::vector<std::string>{});
}

// wb asks the SDK for each clip without and with its sidecar; fixrmd takes the
// R3D clips of a folder by name and counts the sidecars it corrected.
TEST(Kqconv, WhiteBalanceAndSidecarRepair) {
    test::TempDir dir;
    writeCameraClip(dir / "A001.R3D", RawFlavor::r3dne);
    const std::string clip = (dir / "A001.R3D").string();
    std::string wbLines;
    for (const bool withRMD : {false, true}) {
        const auto b = RedSDK::whiteBalance(clip, withRMD);
        if (!b) {
            wbLines += "A001.R3D: não abriu (" + RedSDK::statusNote() + ")\n";
            break;
        }
        char text[200];
        std::snprintf(text, sizeof text, "A001.R3D · %s: kelvin %d · tint %.2f · ISO %d · exp %.2f · rmd %s\n",
                      withRMD ? "com RMD" : "no clip", int(b->kelvin), b->tint, b->iso, b->exposure,
                      b->rmdPresent ? "sim" : "não");
        wbLines += text;
    }
    expectRun({{"wb", clip}, wbLines, "", 0});
    expectRun({{"wb"}, "", "", 0});
    // A clip the engine does not open fails; the next one still runs.
    const std::string missing = (dir / "missing.R3D").string();
    ASSERT_FALSE(RedSDK::whiteBalance(missing, false));
    expectRun({{"wb", missing, clip}, "missing.R3D: não abriu (" + RedSDK::statusNote() + ")\n" + wbLines, "", 1});

    const auto cards = dir / "card";
    std::filesystem::create_directories(cards);
    for (const char* name : {"B.R3D", "A.r3d", "._B.R3D", "D.NEV"}) test::writeFile(cards / name, "no sidecar beside it");
    expectRun({{"fixrmd", cards.string(), (dir / "missing").string()}, "RMD corrigidos: 0 de 2\n", "", 0});
    expectRun({{"fixrmd"}, "RMD corrigidos: 0 de 0\n", "", 0});
}

// The self-tests compare the GPU transcoder with the processor; PoCL serves as
// the device only when a CPU device is allowed.
TEST(Kqconv, GPUSelfTests) {
    test::TempDir dir;
    // Wide enough for a precinct to hold its headers at 12:1.
    test::writeClip(dir / "A001.NEV", test::encodedClip(RawFlavor::nraw, 3, 256, 32));
    const std::string clip = (dir / "A001.NEV").string();
    {
        test::ScopedEnv noCPUDevice("KQ_GPU_ALLOW_CPU", std::nullopt);
        const std::string reason = "o único dispositivo OpenCL é de processador (KQ_GPU_ALLOW_CPU=1 para o usar)";
        expectRun({{"expcheck"}, "", "GPU indisponível (" + reason + ")\n", 1});
        // Each clip fails as a thrown error prints.
        const std::string line = ": " + errorOf([&] { throw KQError::unavailable("GPU (" + reason + ")"); }) + "\n";
        expectRun({{"gpucheck", clip, clip}, clip + line + clip + line, "", 1});
    }
    test::ScopedEnv cpuDevice("KQ_GPU_ALLOW_CPU", "1");
    expectRun({{"gpucheck"}, "", "", 0});
    // 8 frames by default (the clip has 3); --cpu turns off conversions, not the check.
    for (const auto& [arguments, frames] : std::vector<std::pair<std::vector<std::string>, int>>{
             {{"gpucheck", "--cpu", clip, "--res", "source"}, 3},
             {{"gpucheck", "--frames", "2", "--nr", "60", "--cnr", clip, "--res", "source"}, 2}}) {
        const auto r = runKqconv(arguments);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(std::regex_match(r.output, std::regex("A001\\.NEV: " + std::to_string(frames) + "/" +
                                                          std::to_string(frames) + " frames idênticos · CPU \\d+ ms/frame · "
                                                          "GPU \\d+ ms/frame \\(1 frame de cada vez, todos os núcleos\\)\n")))
            << r.output << r.error;
    }
    expectRun({{"gpucheck", "--frames", "0", clip}, "", "kqconv gpucheck: --frames 0: esperado um número inteiro de 1 ou mais\n", 1});
}

// Every file left below a folder, with its path under it.
std::vector<std::string> filesBelow(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ignored))
        if (e.is_regular_file()) names.push_back(std::filesystem::relative(e.path(), folder).string());
    return names;
}

// seq: one RAW recompression, then one proxy, each with the process's footprint;
// it stops at its first failure.
TEST(Kqconv, SeqRunsARawJobThenAProxy) {
    test::TempDir dir;
    test::ScopedEnv device("KQ_GPU_ALLOW_CPU", "1");
    writeCameraClip(dir / "A001.NEV", RawFlavor::nraw);
    const std::string clip = (dir / "A001.NEV").string(), out = (dir / "out").string();

    const auto r = runKqconv({"seq", out, clip, clip});
    EXPECT_EQ(r.status, 0) << r.error;
    EXPECT_TRUE(std::regex_match(r.output, std::regex("  RAW 3 frames, memória depois: \\d+ MB\n"
                                                      "  proxy 3 frames \\d+\\.\\d fps, memória: \\d+ MB\n")))
        << r.output;
    EXPECT_EQ(filesIn(out), (std::vector<std::string>{"A001_Original_Q3.R3D", "A001_Original_Q3.RMD", "seq_proxy.mov"}));
    if (const auto probed = test::ffprobe(std::filesystem::path(out) / "seq_proxy.mov")) {
        EXPECT_EQ(probed->packetsOf("video").size(), 3u);
    }

    const auto bad = dir / "bad";
    const auto failed = runKqconv({"seq", bad.string(), (dir / "missing.NEV").string(), clip});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.output, "  erro: " + failureLine((dir / "missing.NEV").string()).substr((dir / "missing.NEV").string().size() + 2));
    EXPECT_EQ(filesIn(bad), std::vector<std::string>{});
    expectRun({{"seq", out, clip}, "", "uso: kqconv seq <saída/> <clip RAW> <clip proxy>\n", 1});
}

// flow: each clip staged (or not), recompressed and given a proxy, with or without
// the proxies overlapping the next clip; staged copies go once their proxy is done.
TEST(Kqconv, FlowConvertsEveryClipWithItsProxy) {
    test::TempDir dir;
    test::ScopedEnv device("KQ_GPU_ALLOW_CPU", "1");
    writeCameraClip(dir / "A001.NEV", RawFlavor::nraw);
    writeCameraClip(dir / "B002.NEV", RawFlavor::nraw);
    const std::string a = (dir / "A001.NEV").string(), b = (dir / "B002.NEV").string();
    const std::string missing = (dir / "missing.NEV").string();
    const std::string size = quoted(Estimator::format(std::filesystem::file_size(a)));
    const std::string times = R"(RAW \d+\.\d s · proxy \d+\.\d s · clip \d+\.\d s)";
    const std::vector<std::string> outputs{"A001.R3D", "A001.RMD", "A001.mov", "B002.R3D", "B002.RMD", "B002.mov"};

    struct Case {
        std::vector<std::string> options;
        std::string suffix, stage;
    };
    for (const Case& c : {Case{{"--stage", "0"}, "", "0"}, Case{{}, R"( · leitura \d+\.\d s)", "1"},
                          Case{{"--overlap", "1"}, " \\(sobreposto\\)", "1 sobreposto"}}) {
        const auto out = dir / ("out" + c.stage.substr(0, 1) + std::to_string(c.options.size()));
        std::vector<std::string> arguments{"flow", out.string()};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.insert(arguments.end(), {a, missing, b});
        const auto r = runKqconv(arguments);
        EXPECT_EQ(r.status, 1) << r.error;  // the missing clip failed
        const std::string line = "  (A001|B002)\\.NEV " + size + "  " + times + c.suffix + "\n";
        EXPECT_TRUE(std::regex_match(r.output, std::regex("(" + line + ")?" + quoted("  missing.NEV: " + failureLine(missing).substr(missing.size() + 2)) +
                                                          "(" + line + "){1,2}  TOTAL 3 clips [^ ]+ MB em \\d+\\.\\d s \\(\\d+ MB/s de origem\\) · stage=" +
                                                          quoted(c.stage) + "\n")))
            << r.output;
        EXPECT_EQ(filesIn(out), outputs) << c.stage;
        EXPECT_EQ(filesBelow(Stager::root()), std::vector<std::string>{}) << c.stage;
    }
    expectRun({{"flow", "--stage", "0", (dir / "o").string()}, "", "uso: kqconv flow <saída/> [--stage 0|1] <clip…>\n", 1});
}

// Two cards each with an X.NEV, converted by one command into one folder: the
// second clip fails and the first one's output stays; the first clip again
// replaces its own output. Rewrap into the originals' folder never meets the
// camera's own clip of the stem.
TEST(Kqconv, OutputsOfDifferentClipsNeverReplaceEachOther) {
    test::TempDir dir;
    test::ScopedEnv device("KQ_GPU_ALLOW_CPU", "1");
    for (const char* card : {"a", "b"}) std::filesystem::create_directories(dir / card);
    writeCameraClip(dir / "a" / "X.NEV", RawFlavor::nraw);
    writeCameraClip(dir / "b" / "X.NEV", RawFlavor::nraw, true, 2);
    const std::string a = (dir / "a" / "X.NEV").string(), b = (dir / "b" / "X.NEV").string();
    const struct {
        std::vector<std::string> command;
        std::string output;
    } cases[] = {
        {{"raw", "--res", "source"}, "X_Original_Q3.NEV"},
        {{"rewrap", "r3d"}, "X.R3D"},
        {{"h265", "--synthetic", "--res", "source", "--mbps", "5"}, "X_h265.mov"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command[0]);
        const auto out = dir / ("out-" + c.command[0]);
        std::vector<std::string> arguments = c.command;
        arguments.insert(arguments.end(), {out.string(), a, b});
        const auto r = runKqconv(arguments);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.output.ends_with(
            "\n  " + b + ": " + KQError::invalid(files::notOursText(out / c.output)).errorDescription() + "\n"))
            << r.output;
        EXPECT_TRUE(OutputNaming::comesFrom(out / c.output, a));
        arguments.resize(c.command.size() + 2);
        EXPECT_EQ(runKqconv(arguments).status, 0);
        EXPECT_TRUE(OutputNaming::comesFrom(out / c.output, a));
    }

    // The camera's X.R3D beside X.NEV stays; the rewrap takes the kind's suffix.
    std::filesystem::copy_file(b, dir / "a" / "X.R3D");
    const std::string camera = test::readFile(dir / "a" / "X.R3D");
    EXPECT_EQ(runKqconv({"rewrap", "r3d", (dir / "a").string(), a}).status, 0);
    EXPECT_EQ(test::readFile(dir / "a" / "X.R3D"), camera);
    EXPECT_EQ(filesIn(dir / "a"), (std::vector<std::string>{"X.NEV", "X.R3D", "X_R3DNE.R3D", "X_R3DNE.RMD"}));
}

// Every way out of flow removes its staged copies: a clip whose proxy fails, a
// prefetched copy of a clip that is then skipped, copies that a killed run left,
// and a run stopped by a signal. No folder of the run stays behind either.
TEST(Kqconv, FlowRemovesItsStagedCopiesOnEveryWayOut) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    test::ScopedEnv device("KQ_GPU_ALLOW_CPU", "1");
    writeCameraClip(dir / "A001.NEV", RawFlavor::nraw);
    writeCameraClip(dir / "B002.NEV", RawFlavor::nraw, true, 2);
    test::writeFile(dir / "C003.NEV", "not a clip, but it stages");
    const std::string a = (dir / "A001.NEV").string(), b = (dir / "B002.NEV").string(), c = (dir / "C003.NEV").string();
    // A copy that a run killed outright left, in the folder of a process that is gone.
    const fs::path dead = Stager::root() / "999999999-1" / "0C0FFEE0-0000-0000-0000-000000000000";
    fs::create_directories(dead);
    test::writeFile(dead / "OLD.NEV", "left behind");
    // A's proxy cannot be written: its name holds a file of the user's.
    const fs::path out = dir / "out";
    fs::create_directories(out);
    test::writeFile(out / "A001.mov", "the user's own movie");

    const auto r = runKqconv({"flow", out.string(), a, c, b});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("  A001.NEV: " + KQError::invalid(files::notOursText(out / "A001.mov")).errorDescription()),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("  C003.NEV: "), std::string::npos) << r.output;
    EXPECT_EQ(test::readFile(out / "A001.mov"), "the user's own movie");
    EXPECT_EQ(filesIn(out), (std::vector<std::string>{"A001.R3D", "A001.RMD", "A001.mov", "B002.R3D", "B002.RMD",
                                                       "B002.mov"}));
    EXPECT_EQ(filesIn(Stager::root()), std::vector<std::string>{});

    // Stopped by a signal while a clip is staged: the run ends by that signal,
    // its copies and partial outputs gone.
    const fs::path stopped = dir / "stopped";
    const pid_t child = fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(KQCONV_PATH, KQCONV_PATH, "flow", stopped.c_str(), a.c_str(), b.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(test::waitFor([] { return !filesBelow(Stager::root()).empty(); }));
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(filesIn(Stager::root()), std::vector<std::string>{});
    for (const std::string& name : filesIn(stopped)) EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
}

TEST(Kqconv, OptionLookupAndFlags) {
    using List = std::vector<std::string>;
    List rest{"--res", "--cnr", "a.NEV", "--cnr", "--cq"};
    // The value of an option may look like an option name.
    EXPECT_EQ(kqconv::option("--res", rest), "--cnr");
    EXPECT_EQ(rest, (List{"a.NEV", "--cnr", "--cq"}));
    // Last element: no value, and the list stays as it is.
    EXPECT_EQ(kqconv::option("--cq", rest), std::nullopt);
    EXPECT_EQ(kqconv::option("--ratio", rest), std::nullopt);
    EXPECT_EQ(rest, (List{"a.NEV", "--cnr", "--cq"}));
    // Only the first occurrence is read.
    List twice{"--cq", "2", "--cq", "4"};
    EXPECT_EQ(kqconv::option("--cq", twice), "2");
    EXPECT_EQ(twice, (List{"--cq", "4"}));

    List flags{"--cpu", "b", "--cpu", "a", "--cpux", "--cpu"};
    EXPECT_TRUE(kqconv::flag("--cpu", flags));
    EXPECT_EQ(flags, (List{"b", "a", "--cpux"}));
    EXPECT_FALSE(kqconv::flag("--cpu", flags));
}

// kqconv started with its standard output on a pipe or on a pseudo-terminal (in
// raw mode, so the bytes arrive as written), read while it runs. Waits are bounded
// only against a hang.
class Running {
public:
    explicit Running(std::vector<std::string> arguments, bool terminal = false) {
        arguments.insert(arguments.begin(), KQCONV_PATH);
        int child = -1;
        if (terminal) {
            fd_ = posix_openpt(O_RDWR | O_NOCTTY);
            if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) throw std::runtime_error("no terminal");
            std::fflush(nullptr);
            pid_ = fork();
            if (pid_ == 0) {
                setsid();
                child = ::open(ptsname(fd_), O_RDWR);
                ::close(fd_);
                termios mode{};
                tcgetattr(child, &mode);
                cfmakeraw(&mode);
                tcsetattr(child, TCSANOW, &mode);
            }
        } else {
            int out[2];
            if (pipe(out) != 0) throw std::runtime_error("no pipe");
            std::fflush(nullptr);
            pid_ = fork();
            fd_ = out[0];
            child = out[1];
            if (pid_ != 0) ::close(out[1]);
        }
        if (pid_ == 0) {
            dup2(child, 1);
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 2);
            std::vector<char*> argv;
            for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Running() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            wait();
        }
        ::close(fd_);
    }

    // Reads until the output holds the text (true), or to its end (false).
    bool readUntil(const std::optional<std::string>& text) {
        const auto deadline = std::chrono::steady_clock::now() + test::hangDeadline;
        while (!text || output.find(*text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return false;
            char buffer[4096];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return false;
            output.append(buffer, size_t(n));
        }
        return true;
    }
    bool running() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }
    void signal(int sig) const { kill(pid_, sig); }
    // The wait status once it ended, the rest of its output read.
    int wait() {
        readUntil(std::nullopt);
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = status;
        return status;
    }

    std::string output;

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::optional<int> status_;
};

// An export starts its device and encoder first: on a loaded machine that alone
// can take minutes, so waits for its files are bounded only against a hang.
constexpr std::chrono::minutes slowStart{5};

// On a terminal each clip shows its progress, which its success line replaces and
// its failure line leaves standing; a pipe receives the result lines alone.
TEST(Kqconv, ProgressOnlyOnATerminal) {
    test::TempDir dir;
    writeCameraClip(dir / "A001.NEV", RawFlavor::nraw);
    const std::string clip = (dir / "A001.NEV").string(), missing = (dir / "missing.NEV").string();
    for (const bool terminal : {true, false}) {
        const auto out = dir / (terminal ? "tty" : "pipe");
        Running r({"raw", out.string(), clip, missing, "--res", "source"}, terminal);
        const int status = r.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << r.output;  // a clip failed
        const std::string success = "  A001.NEV → A001_Original_Q3.NEV  [^\r\n]+ fps  \\[CPU\\]\n";
        const std::string failure = "  " + quoted(failureLine(missing));
        EXPECT_TRUE(std::regex_match(r.output, std::regex(terminal ? "(\r  A001\\.NEV \\d/3)+\r" + success + failure
                                                                   : success + failure)))
            << terminal << "\n" << r.output;
    }
}

// Each result line reaches a pipe as it is printed, while the run goes on; a
// signal then stops the running export through its stop token: its partial is
// removed and the process ends by that signal.
TEST(Kqconv, ResultLinesArriveAtOnceAndASignalStopsTheExport) {
    test::TempDir dir;
    test::ScopedEnv device("KQ_GPU_ALLOW_CPU", "1");
    writeCameraClip(dir / "A001.NEV", RawFlavor::nraw);
    // Thousands of HD frames: far more work than the test waits for.
    test::writeClip(dir / "B002.NEV", test::ClipSpec::camera(RawFlavor::nraw, 3000, 300));
    const auto out = dir / "out";
    for (const int sig : {SIGINT, SIGTERM}) {
        std::filesystem::remove_all(out);
        Running r({"h265", out.string(), (dir / "A001.NEV").string(), (dir / "B002.NEV").string(), "--synthetic",
                   "--res", "hd"});
        ASSERT_TRUE(r.readUntil("A001_h265.mov")) << r.output;
        EXPECT_TRUE(r.running());
        ASSERT_TRUE(test::waitFor([&] { return std::filesystem::exists(out / ".B002_h265.partial.mov"); }, {}, slowStart));
        r.signal(sig);
        const int status = r.wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status << "\n" << r.output;
        EXPECT_EQ(filesIn(out), std::vector<std::string>{"A001_h265.mov"}) << r.output;
    }
}

// The same in the two-pass mode: the RAW segments' folder goes with the partial.
TEST(Kqconv, ASignalRemovesTheTwoPassSegments) {
    test::TempDir dir;
    test::ScopedEnv device("KQ_GPU_ALLOW_CPU", "1");
    test::ScopedEnv transcoder("KQ_CPU_ONLY", std::nullopt);  // the segments are made on the device
    test::ScopedEnv twoPass("KQ_H265_TWOPASS", "1");
    test::ScopedEnv segments("KQ_H265_SEG", "10");
    test::ScopedEnv temporary("TMPDIR", dir.path().string());
    // Wide enough for the proxy plan; a few rows keep each frame quick.
    test::writeClip(dir / "A001.NEV", test::encodedClip(RawFlavor::nraw, 600, 5200, 64));
    const auto out = dir / "out";
    Running r({"h265", out.string(), (dir / "A001.NEV").string(), "--res", "hd"});
    const auto segmentFolder = [&] {
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename().string().starts_with("kqproxy-")) return true;
        return false;
    };
    ASSERT_TRUE(test::waitFor(segmentFolder, {}, slowStart));
    ASSERT_TRUE(test::waitFor([&] { return std::filesystem::exists(out / ".A001_h265.partial.mov"); }, {}, slowStart));
    r.signal(SIGINT);
    const int status = r.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << "\n" << r.output;
    EXPECT_FALSE(segmentFolder());
    EXPECT_EQ(filesIn(out), std::vector<std::string>{});
}

TEST(Kqconv, ValueConversions) {
    struct Whole {
        const char* text;
        std::optional<long long> value;
    };
    // Whole-number options read their values with the core's integer parse.
    for (const Whole& c : std::initializer_list<Whole>{{"+7", 7}, {"-3", -3}, {"7.0", {}}, {"7 ", {}}, {" 7", {}},
                                                       {"", {}}, {"+", {}}, {"+-7", {}}, {"0x10", {}},
                                                       {"9223372036854775807", 9223372036854775807LL},
                                                       {"9223372036854775808", {}}})
        EXPECT_EQ(num::parseInteger(c.text), c.value) << '"' << c.text << '"';

    struct Decimal {
        std::string text;
        std::optional<double> value;
    };
    const Decimal decimals[] = {
        {"1.5", 1.5},  {"+2", 2.0},     {"-0.25", -0.25}, {"1e3", 1000.0}, {".5", 0.5},     {"0x1p3", 8.0},
        {" 1", {}},    {"\t1", {}},     {"\n1", {}},      {"1 ", {}},      {"1,5", {}},     {"", {}},
        {"abc", {}},   {"1.5x", {}},    {std::string("1\0", 2), {}},       {std::string("\0" "1", 2), {}},
    };
    for (const Decimal& c : decimals) EXPECT_EQ(kqconv::decimal(c.text), c.value) << '"' << c.text << '"';
    // Not finite, yet converted: the option that reads it refuses it by name.
    EXPECT_TRUE(std::isinf(*kqconv::decimal("inf")));
    EXPECT_TRUE(std::isinf(*kqconv::decimal("1e999")));
    EXPECT_TRUE(std::isnan(*kqconv::decimal("nan")));

    // The POSIX locale, whatever the process's.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8")) {
        EXPECT_EQ(kqconv::decimal("2.5"), 2.5);
        EXPECT_EQ(kqconv::decimal("2,5"), std::nullopt);
        std::setlocale(LC_ALL, "C");
    }

    using Numbers = std::vector<long long>;
    EXPECT_EQ(kqconv::numberList("40:20"), (Numbers{40, 20}));
    EXPECT_EQ(kqconv::numberList("40"), (Numbers{40}));
    EXPECT_EQ(kqconv::numberList(":20"), (Numbers{20}));
    EXPECT_EQ(kqconv::numberList(":"), Numbers{});
    EXPECT_EQ(kqconv::numberList(""), Numbers{});
    EXPECT_EQ(kqconv::numberList("40:x"), std::nullopt);
    EXPECT_EQ(kqconv::numberList("50,30"), std::nullopt);
}

} // namespace
} // namespace kq
