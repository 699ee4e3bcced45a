// kqconv: N-RAW and R3D NE clips from a terminal. One command per run, clip
// after clip; results on standard output, fatal errors on standard error.
//
//   kqconv info <clip…>     one line per clip: kind, size, frame rate, frames,
//                           duration, quality, file size, video rate, ISO,
//                           shutter, aperture, white balance, colour space, audio
//
// The command word comes first; these global options may stand anywhere after it:
//   --names described|short|original   naming style of converted outputs (short)
//   --cpu                               every transcode on the processor
// Environment: KQ_PROFILE (codec profiling), KQ_RC=exact|check (rate search).
// Developer mode: tavoDevAvailable and tavoDevMode in the tool's defaults file
// (kqconv.json in the tavo-raw configuration folder).
//
// The words stills, probe, wb, fixrmd, rawdump, rewrap, expcheck, gpucheck, raw,
// estimate, seq, flow and h265 are known but not available in this build.
//
// Exit status: 0 when the command ran and every clip succeeded; 1 after a fatal
// error, and after a command in which any clip failed (every clip still runs).
#include "CommandLine.hpp"

#include "codec/TicoGPU.hpp"
#include "container/KQError.hpp"
#include "container/NikonRaw.hpp"
#include "loc/AppInfo.hpp"
#include "loc/L10n.hpp"
#include "platform/Numbers.hpp"
#include "raw/OutputNaming.hpp"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

using namespace kq;
using namespace kqconv;

namespace {

// The process arguments without the program path; args[0] is the command word.
std::vector<std::string> args;
// args without the command word; options are removed as they are read and what
// is left are the command's positional arguments.
std::vector<std::string> rest;
// Naming style of converted outputs.
NameStyle names = NameStyle::short_;

// Sizes and durations as the rest of the product shows them: megabytes with one
// decimal, from 1000 MB on gigabytes with two, in decimal units.
std::string formatBytes(uint64_t bytes) {
    const double mb = double(bytes) / 1e6;
    return mb < 999.95 ? localizedDecimal(num::fixed(mb, 1)) + " MB"
                       : localizedDecimal(num::fixed(mb / 1000, 2)) + " GB";
}

// mm:ss below an hour, h:mm:ss from there, rounded to whole seconds.
std::string formatSeconds(double seconds) {
    // Bounded so that a damaged duration cannot overflow the integer.
    const auto s = static_cast<long long>(std::fmax(0.0, std::fmin(std::round(seconds), 1e15)));
    std::string mm = (s % 3600 / 60 < 10 ? "0" : "") + std::to_string(s % 3600 / 60);
    std::string ss = (s % 60 < 10 ? "0" : "") + std::to_string(s % 60);
    if (s < 3600) return mm + ":" + ss;
    return std::to_string(s / 3600) + ":" + mm + ":" + ss;
}

// A whole number of a computed double, written without a cast that a damaged
// clip could overflow.
std::string whole(double value) { return num::fixed(value, 0); }

// One line about a probed clip.
std::string describe(const ClipInfo& clip) {
    std::string line = clip.url.filename().string() + "  " + std::string(clip.flavor.label()) + "  ";
    line += std::to_string(clip.width) + "×" + std::to_string(clip.height) + "  ";
    line += num::fixed(clip.fps, 2) + " fps  ";
    line += std::to_string(clip.frameCount) + " frames  ";
    line += formatSeconds(clip.seconds) + "  ";
    line += clip.quality.label() + "  ";
    line += formatBytes(clip.fileSize) + "  ";
    line += whole(std::trunc(clip.videoMbps())) + " Mbps";
    if (clip.iso) line += "  ISO " + std::to_string(*clip.iso);
    if (clip.exposureTime && *clip.exposureTime > 0) line += "  1/" + whole(std::round(1 / *clip.exposureTime));
    if (clip.fNumber) line += "  f/" + num::fixed(*clip.fNumber, 1);
    if (clip.whiteBalanceK) line += "  " + std::to_string(*clip.whiteBalanceK) + "K";
    if (clip.colorSpace) line += "  " + *clip.colorSpace;
    if (clip.audioChannels && clip.audioSampleRate)
        line += "  áudio " + std::to_string(*clip.audioChannels) + "ch " + whole(std::trunc(*clip.audioSampleRate)) + " Hz";
    return line;
}

// The localised description of an error, as the commands print it.
std::string describe(const std::exception& error) {
    if (const auto* e = dynamic_cast<const KQError*>(&error)) return e->errorDescription();
    return error.what();
}

int info() {
    bool failed = false;
    for (const std::string& path : rest) {
        try {
            print(describe(NikonRaw::info(path)));
        } catch (const std::exception& e) {
            print(path + ": " + describe(e));
            failed = true;
        }
    }
    return failed ? 1 : 0;
}

struct Command {
    std::string_view word;
    int (*run)();  // null: not in this build
};

// In the order the command word is compared with.
constexpr Command commands[] = {
    {"stills", nullptr},   {"probe", nullptr}, {"wb", nullptr},       {"fixrmd", nullptr}, {"rawdump", nullptr},
    {"info", info},        {"rewrap", nullptr}, {"expcheck", nullptr}, {"gpucheck", nullptr}, {"raw", nullptr},
    {"estimate", nullptr}, {"seq", nullptr},   {"flow", nullptr},     {"h265", nullptr},
};

int run(int argc, char** argv) {
    args.assign(argv + 1, argv + argc);
    if (args.empty()) {
        print("uso: kqconv info|rewrap|estimate|h265 … (ver cabeçalho de main)");
        return 0;
    }
    const std::string& command = args[0];
    rest.assign(args.begin() + 1, args.end());

    if (const auto style = option("--names", rest)) names = NameStyle::fromRawValue(*style).value_or(names);
    if (flag("--cpu", rest)) TicoGPU::setEnabled(false);
    if (std::getenv("KQ_PROFILE")) TicoGPU::enableCPUProfile();
    if (const char* mode = std::getenv("KQ_RC")) {
        const std::string_view rc = mode;
        if (rc == "exact") TicoGPU::setRateSearch(false, false);
        else if (rc == "check") TicoGPU::setRateSearch(true, true);
    }

    for (const Command& c : commands) {
        if (c.word != command) continue;
        if (!c.run) fail("kqconv " + command + ": not available in this build");
        return c.run();
    }
    fail("comando desconhecido: " + command);
}

} // namespace

int main(int argc, char** argv) {
    // Before anything reads the defaults: the tool has its own defaults file and
    // decides developer mode from it.
    AppInfo::setDeliverable(AppInfo::Deliverable::tool);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        fail(describe(e));
    }
}
