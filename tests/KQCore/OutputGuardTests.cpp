// The outputs of every job kind (RAW recompression, rewrap, H.265 export): one
// writer per destination in any process, never through a symbolic link, never
// over a file that is not the same clip's output, one partial left by a killed
// job that the next job in the folder removes, and sidecars that go with their clip.
#include "ClipBuilder.hpp"
#include "CoreHelpers.hpp"
#include "EncodedClip.hpp"
#include "TestSupport.hpp"

#include "container/KQError.hpp"
#include "develop/Decoder.hpp"
#include "develop/H265Job.hpp"
#include "platform/Files.hpp"
#include "raw/JobControl.hpp"
#include "raw/OutputNaming.hpp"
#include "raw/RawJob.hpp"
#include "raw/Rewrap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace kq;
namespace fs = std::filesystem;

namespace {

// A clip of real codestreams with RED metadata; the frame count tells clips apart.
ClipInfo makeClip(const fs::path& path, int frames) {
    test::ClipSpec spec = test::encodedClip(RawFlavor::nraw, frames, 64, 32);
    auto entries = test::cameraEntries(RawFlavor::nraw, spec.width, spec.height);
    entries.push_back({FrameHeader::idREDBlock, Bytes(65, 0)});
    for (Bytes& sample : spec.samples)
        sample = test::frameSample(entries, Bytes(sample.begin() + FrameHeader::size, sample.end()));
    auto tags = test::cameraTags(RawFlavor::nraw, spec.width - 12, spec.height - 8, uint32_t(frames));
    tags.push_back({NCTG::tagFormatC, 3, 1, {0, 1}});
    tags.push_back({NCTG::tagREDISO, 7, 12, Bytes(12)});
    tags.push_back({NCTG::tagREDClip, 7, 256, Bytes(256)});
    std::stable_sort(tags.begin(), tags.end(), [](auto& x, auto& y) { return x.tag < y.tag; });
    spec.tags = tags;
    fs::create_directories(path.parent_path());
    test::writeClip(path, spec);
    return NikonRaw::info(path);
}

enum class Kind { raw, rewrap, h265 };

const char* nameOf(Kind kind) {
    switch (kind) {
    case Kind::raw: return "RAW";
    case Kind::rewrap: return "rewrap";
    case Kind::h265: return "H.265";
    }
    return "";
}

// The extension each kind writes here: R3D NE for the clip jobs, a movie for H.265.
std::string extensionOf(Kind kind) { return kind == Kind::h265 ? ".mov" : ".R3D"; }

// One job of the kind from the clip into the destination.
void runJob(Kind kind, const ClipInfo& clip, const fs::path& destination, const ProgressCallback& progress = {}) {
    switch (kind) {
    case Kind::raw: {
        RawSettings settings;
        settings.resolution = OutputResolution::source;
        settings.container = RawFlavor::r3dne;
        settings.framesInFlight = 2;
        RawJob(clip, settings, destination).run(progress);
        break;
    }
    case Kind::rewrap:
        Rewrap::run(clip.url, destination, RawFlavor::r3dne, std::nullopt, true, false, nullptr, progress);
        break;
    case Kind::h265: {
        H265Settings settings;
        settings.resolution = OutputResolution::source;
        settings.megabitsPerSecond = 5;
        H265Job job(clip, settings, destination,
                    std::make_unique<SyntheticDecoder>(64, 32, clip.frameCount, clip.fps));
        job.run(progress);
        break;
    }
    }
}

std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The output holds a complete conversion of the clip.
void expectOutputOf(const fs::path& output, const ClipInfo& clip) {
    EXPECT_TRUE(OutputNaming::comesFrom(output, clip.url)) << output;
    if (output.extension() == ".R3D") {
        EXPECT_EQ(NikonRaw::info(output).frameCount, clip.frameCount) << output;
    } else {
        EXPECT_GT(fs::file_size(output), 0u) << output;
    }
}

std::string busyText(const fs::path& destination) {
    return destination.filename().string() + ": outra conversão está a escrever este ficheiro neste momento";
}

class OutputGuard : public ::testing::Test {
protected:
    test::ScopedEnv device{"KQ_GPU_ALLOW_CPU", "1"};
    test::TempDir dir;
};

TEST_F(OutputGuard, ASecondWriterOfAnyKindInAnotherProcessIsRefusedAtOnce) {
    if (!test::freshProcess()) return;  // it forks, which must happen before a device starts
    const ClipInfo clip = makeClip(dir / "A001.NEV", 6);
    const struct {
        Kind first, second;
    } cases[] = {{Kind::raw, Kind::rewrap}, {Kind::rewrap, Kind::raw}, {Kind::h265, Kind::h265}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.first)) + " then " + nameOf(c.second));
        const fs::path destination = dir / nameOf(c.first) / ("A001" + extensionOf(c.first));
        fs::create_directories(destination.parent_path());
        // The first writer, in a process of its own, holds still in the middle of
        // its output until the second one has tried.
        int toParent[2], toChild[2];
        ASSERT_EQ(pipe(toParent), 0);
        ASSERT_EQ(pipe(toChild), 0);
        const pid_t child = fork();
        if (child == 0) {
            bool held = false;
            try {
                runJob(c.first, clip, destination, [&](int, int) {
                    if (held) return;
                    held = true;
                    char byte = 0;
                    if (::write(toParent[1], "x", 1) != 1 || ::read(toChild[0], &byte, 1) != 1) _exit(3);
                });
            } catch (...) {
                _exit(2);
            }
            _exit(0);
        }
        char byte = 0;
        ASSERT_EQ(::read(toParent[0], &byte, 1), 1);
        const KQError e = test::errorOf([&] { runJob(c.second, clip, destination); });
        EXPECT_EQ(e.detail(), busyText(destination));
        EXPECT_FALSE(fs::exists(destination));
        ASSERT_EQ(::write(toChild[1], "x", 1), 1);
        int status = -1;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
        // The first writer's output is whole and in place; nothing else is left.
        expectOutputOf(destination, clip);
        for (const std::string& name : filesIn(destination.parent_path()))
            EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
    }
}

TEST_F(OutputGuard, LinksAreNeverWrittenThrough) {
    const ClipInfo clip = makeClip(dir / "A001.NEV", 3);
    const ClipInfo other = makeClip(dir / "v" / "C001.NEV", 2);
    const std::string otherBytes = test::readFile(other.url);
    for (Kind kind : {Kind::raw, Kind::rewrap, Kind::h265}) {
        SCOPED_TRACE(nameOf(kind));
        const fs::path out = dir / nameOf(kind);
        fs::create_directories(out);
        const fs::path destination = out / ("A001" + extensionOf(kind));

        // A link at the hidden partial name is removed itself, never followed.
        fs::create_symlink(other.url, files::partialPath(destination));
        runJob(kind, clip, destination);
        EXPECT_EQ(test::readFile(other.url), otherBytes);
        expectOutputOf(destination, clip);

        // A link in the destination's place is no output of the clip: refused, left as it is.
        const fs::path linked = out / ("B001" + extensionOf(kind));
        fs::create_symlink(other.url, linked);
        EXPECT_EQ(test::errorOf([&] { runJob(kind, clip, linked); }).detail(), files::notOursText(linked));
        EXPECT_TRUE(fs::is_symlink(linked));
        EXPECT_EQ(test::readFile(other.url), otherBytes);
        const std::vector<std::string> expected{"A001" + extensionOf(kind), "B001" + extensionOf(kind)};
        std::vector<std::string> clips;
        for (const std::string& name : filesIn(out))
            if (!name.ends_with(".RMD")) clips.push_back(name);
        EXPECT_EQ(clips, expected);
    }
}

TEST_F(OutputGuard, OnlyTheSameClipsOutputIsReplaced) {
    const ClipInfo a = makeClip(dir / "cardA" / "X.NEV", 3);
    const ClipInfo b = makeClip(dir / "cardB" / "X.NEV", 2);
    // A byte copy of a clip (a staged copy, a backup) is the same clip.
    fs::create_directories(dir / "backup");
    fs::copy_file(a.url, dir / "backup" / "X.NEV");
    const ClipInfo copy = NikonRaw::info(dir / "backup" / "X.NEV");
    for (Kind kind : {Kind::raw, Kind::rewrap, Kind::h265}) {
        SCOPED_TRACE(nameOf(kind));
        const fs::path destination = dir / nameOf(kind) / ("X" + extensionOf(kind));
        runJob(kind, a, destination);
        const std::string first = test::readFile(destination);

        // Another clip of the same name, and a file of the user's, are never replaced.
        EXPECT_EQ(test::errorOf([&] { runJob(kind, b, destination); }).detail(), files::notOursText(destination));
        EXPECT_EQ(test::readFile(destination), first);
        const fs::path mine = destination.parent_path() / ("Y" + extensionOf(kind));
        test::writeFile(mine, "the user's own file");
        EXPECT_EQ(test::errorOf([&] { runJob(kind, a, mine); }).detail(), files::notOursText(mine));
        EXPECT_EQ(test::readFile(mine), "the user's own file");

        // The clip's own output, from the clip or a copy of it, is replaced.
        runJob(kind, copy, destination);
        expectOutputOf(destination, a);
        EXPECT_FALSE(OutputNaming::comesFrom(destination, b.url));
    }
}

TEST_F(OutputGuard, AKilledJobLeavesOnePartialThatTheNextJobInTheFolderRemoves) {
    if (!test::freshProcess()) return;  // it forks, which must happen before a device starts
    const ClipInfo clip = makeClip(dir / "A001.NEV", 6);
    const Kind kinds[] = {Kind::raw, Kind::rewrap, Kind::h265};
    // Every job is killed first: a process that forks must not have the OpenCL
    // device open yet, and the H.265 jobs below open it.
    for (Kind kind : kinds) {
        const fs::path destination = dir / nameOf(kind) / ("A001" + extensionOf(kind));
        fs::create_directories(destination.parent_path());
        EXPECT_EQ(test::runInChild([&] { runJob(kind, clip, destination, [](int, int) { ::raise(SIGKILL); }); }),
                  128 + SIGKILL)
            << nameOf(kind);
    }
    for (Kind kind : kinds) {
        SCOPED_TRACE(nameOf(kind));
        const fs::path out = dir / nameOf(kind);
        const fs::path destination = out / ("A001" + extensionOf(kind));
        EXPECT_EQ(filesIn(out), std::vector<std::string>{files::partialPath(destination).filename().string()});
        // A job of another kind into the folder clears it.
        const Kind next = kind == Kind::raw ? Kind::h265 : Kind::raw;
        const fs::path written = out / ("B001" + extensionOf(next));
        runJob(next, clip, written);
        std::vector<std::string> expected{written.filename().string()};
        if (next == Kind::raw) expected.push_back("B001.RMD");
        EXPECT_EQ(filesIn(out), expected);
    }
}

TEST_F(OutputGuard, ASidecarGoesWithItsClip) {
    const ClipInfo clip = makeClip(dir / "A001.NEV", 3);
    const auto raw = [&](const std::function<void(RawSettings&)>& change) {
        return [&clip, change](const fs::path& destination) {
            RawSettings settings;
            settings.resolution = OutputResolution::source;
            settings.container = RawFlavor::r3dne;
            change(settings);
            RawJob(clip, settings, destination).run();
        };
    };
    const auto rewrap = [&](bool sidecar) {
        return [&clip, sidecar](const fs::path& destination) {
            Rewrap::run(clip.url, destination, RawFlavor::r3dne, std::nullopt, sidecar, false);
        };
    };
    const auto isoOf = [](const fs::path& clipPath) { return RMDSidecar::read(clipPath)->iso; };
    const long long iso = *clip.iso;
    const struct {
        const char* name;
        std::function<void(const fs::path&)> first, second;
        std::optional<long long> sidecarISO;  // of the second output; none: no sidecar beside it
    } cases[] = {
        {"camera gain over an output with a sidecar", raw([](RawSettings&) {}),
         raw([](RawSettings& s) { s.matchCameraGain = true; }), std::nullopt},
        {"no RED exposure matching", raw([](RawSettings&) {}), raw([](RawSettings& s) { s.matchRedExposure = false; }),
         std::nullopt},
        {"rewrap without a sidecar over one with", rewrap(true), rewrap(false), std::nullopt},
        {"another exposure", raw([](RawSettings&) {}), raw([](RawSettings& s) { s.redExposureEV = 2; }), iso * 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path destination = dir / c.name / "A001.R3D";
        c.first(destination);
        ASSERT_TRUE(fs::exists(RMDSidecar::url(destination)));
        c.second(destination);
        EXPECT_EQ(fs::exists(RMDSidecar::url(destination)), c.sidecarISO.has_value());
        if (c.sidecarISO) {
            EXPECT_EQ(isoOf(destination), c.sidecarISO);
        }
        expectOutputOf(destination, clip);
    }

    // An N-RAW output of the name leaves the sidecar, which belongs to the R3D clip.
    const fs::path out = dir / "kinds";
    rewrap(true)(out / "A001.R3D");
    RawSettings nev;
    nev.resolution = OutputResolution::source;
    RawJob(clip, nev, out / "A001.NEV").run();
    EXPECT_EQ(filesIn(out), (std::vector<std::string>{"A001.NEV", "A001.R3D", "A001.RMD"}));
}

} // namespace
