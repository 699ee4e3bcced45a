// kqconv as a user runs it: argument lines through the built program, and the
// option conventions its commands share.
#include "ClipBuilder.hpp"
#include "CommandLine.hpp"
#include "FFprobe.hpp"
#include "TestSupport.hpp"

#include "container/KQError.hpp"
#include "container/NikonRaw.hpp"
#include "platform/Numbers.hpp"
#include "tico.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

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
        // An option's value is consumed whatever it is: a capitalised style is no
        // style, but it is not left as a clip either.
        {{"info", "--names", "Original"}, "", "", 0},
        {{"info", "--names", "original", "--cpu"}, "", "", 0},
        // Last on the line, --names has no value and stays as a positional argument.
        {{"info", missing, "--names"}, failureLine(missing) + failureLine("--names"), "", 1},
        // Every --cpu goes, wherever it stands.
        {{"info", "--cpu", missing, "--cpu", "--cpu"}, failureLine(missing), "", 1},
    };
    for (const Expected& c : cases) expectRun(c);

    for (const char* word : {"stills", "probe", "wb", "fixrmd", "rawdump", "expcheck", "gpucheck", "seq", "flow", "h265"})
        expectRun({{word, "out", "a.NEV"}, "", std::string("kqconv ") + word + ": not available in this build\n", 1});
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

// The demo's road: the sample generator writes a clip that kqconv, ffprobe and
// the decoder all read.
TEST(Kqconv, SampleClipOfTheDemo) {
    test::TempDir dir;
    const std::string clip = (dir / "S001.R3D").string();
    const auto made = test::runProgram({KQSAMPLE_PATH, "--seconds", "0.2", "--fps", "25", "--size", "128x64",
                                        "--flavor", "r3dne", clip});
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 0) << made->error;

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

TEST(Kqconv, ProgressLineHasNoNewlineAndNamesTheClip) {
    test::TempDir dir;
    const auto file = dir / "progress.txt";
    EXPECT_EQ(test::runInChild([&] {
                  if (!std::freopen(file.c_str(), "w", stdout)) std::_Exit(2);
                  const auto progress = kqconv::progressPrinter("/cards/DCIM/A001.NEV");
                  progress(3, 10);
                  progress(10, 10);
                  // Flushed at once: nothing waits for the stream to close.
                  EXPECT_EQ(test::readFile(file), "\r  A001.NEV 3/10\r  A001.NEV 10/10");
              }),
              0);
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
    EXPECT_EQ(kqconv::numberList("40:x"), (Numbers{40, 0}));
    EXPECT_EQ(kqconv::numberList(":20"), (Numbers{20}));
    EXPECT_EQ(kqconv::numberList(":"), Numbers{});
    EXPECT_EQ(kqconv::numberList(""), Numbers{});
}

} // namespace
} // namespace kq
