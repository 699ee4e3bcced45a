// The conversions: raw (RAW recompression), rewrap (lossless container change)
// and h265 (HEVC movies).
#include "CommandLine.hpp"

#include "codec/TicoGPU.hpp"
#include "container/KQError.hpp"
#include "container/NikonRaw.hpp"
#include "develop/Decoder.hpp"
#include "develop/H265Job.hpp"
#include "develop/H265Settings.hpp"
#include "develop/Lut3D.hpp"
#include "platform/Numbers.hpp"
#include "raw/Estimator.hpp"
#include "raw/RawJob.hpp"
#include "raw/RawSettings.hpp"
#include "raw/Rewrap.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kqconv {

using namespace kq;

namespace {

// These lists are only the text a refusal shows after "esperado"; the parsing is done by the
// fromRawValue function passed beside them to word(). A new choice therefore has to be added in
// both places.
constexpr std::string_view resolutions = "source, r8k, r6k, dci4k, uhd, r2k ou hd";
constexpr std::string_view colorSpaces = "log3g10, nlog ou rec709";

// "nev" or "r3d" in any letter case.
std::optional<RawFlavor> containerWord(std::string value) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // plain char can hold for non-ASCII bytes. The parameter is a copy, so the caller still has
    // the word as typed for its message.
    for (char& ch : value) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (value == "r3d") return RawFlavor::r3dne;
    if (value == "nev") return RawFlavor::nraw;
    return std::nullopt;
}

// Refuses the option that put the settings out of the range the core runs with.
// Called after each option that can, so the settings are otherwise valid.
template <class Settings>
void checkOption(const Context& c, const Settings& settings, std::string_view name) {
    // Only a KQError counts as a value out of range; refuse() then ends the run and names the
    // option together with the value it was given.
    try {
        settings.check();
    } catch (const KQError& e) {
        c.refuse(name, e.errorDescription());
    }
}

// The codec's profile of the clip just converted on the GPU transcoder.
void printProfile(TicoGPU& gpu, double seconds) {
    // The profile holds totals in seconds. Dividing by n and multiplying by 1000 gives
    // milliseconds per frame: 0.5 s over 10 frames prints as 50 ms. A profile without frames is
    // divided by 1 instead of 0.
    const TicoGPU::Profile p = gpu.takeProfile();
    const double n = std::max(1, p.frames);
    const auto perFrame = [n](double s) { return s / n * 1000; };
    print(formatted("    perfil por frame: descodificar %.0f ms · esperar GPU %.0f ms (GPU ocupada %.1f ms) · "
                    "codificar %.0f ms · %d frames",
                    perFrame(p.decode), perFrame(p.gpuWait), perFrame(p.gpuBusy), perFrame(p.encode), p.frames));
    // The first six entries are times and go through perFrame; the seventh is a count of precincts
    // and is printed as it is.
    const auto c = TicoGPU::takeCPUProfile();
    print(formatted("    CPU por frame: histogramas %.1f · bitrate %.1f · gclis+offsets %.1f · juntar %.1f · "
                    "desc gclis %.1f · desc sinais %.1f ms · precincts com bitrate diferente da pesquisa exata: %.0f",
                    perFrame(c[0]), perFrame(c[1]), perFrame(c[2]), perFrame(c[3]), perFrame(c[4]), perFrame(c[5]), c[6]));
    const RawJob::IOTimes io = RawJob::takeIOProfile();
    // These are totals in seconds for the whole clip, unlike the per-frame lines around them.
    print(formatted("    E/S no clip: leitor ocupado %.1f s · escritor à espera de frames %.1f s · total %.1f s", io.read,
                    io.writerWait, seconds));
    const auto stages = gpu.takeStageTimes();  // ordered by name
    if (stages.empty()) return;
    std::string line = "    GPU por frame: ";
    for (auto it = stages.begin(); it != stages.end(); ++it)
        line += (it == stages.begin() ? "" : " · ") + it->first + formatted(" %.2f ms", perFrame(it->second));
    print(line);
}

// The line of a clip that failed.
std::string failureLine(const std::string& clip, const std::exception& error) {
    return "  " + clip + ": " + describe(error);
}

// The floor of one millisecond keeps a job that reports zero seconds from dividing by zero. 100
// frames in 4 s give "25.0".
std::string rate(int frames, double seconds) { return num::fixed(frames / std::max(seconds, 0.001), 1); }

} // namespace

// Shared by raw and gpucheck. Without --nr the settings stay untouched. "30:10" gives spatial 30
// and temporal 10, "30" gives 30 and 0, and ":" gives 50 and 0. Since empty pieces are dropped,
// ":10" is read as spatial 10, not as temporal 10.
void readNoiseReduction(Context& c, RawSettings& settings) {
    const auto numbers = c.numbers("--nr");
    if (!numbers) return;
    // Pieces beyond the integers' range are out of the strengths' range too.
    const auto strength = [](long long n) { return int(std::clamp<long long>(n, INT_MIN, INT_MAX)); };
    settings.nrEnabled = true;
    // The clamp comes before the narrowing to int, because a plain cast could wrap a huge number
    // back into range: 4294967346 would become 50 and be accepted.
    settings.nrSpatial = numbers->empty() ? 50 : strength((*numbers)[0]);
    settings.nrTemporal = numbers->size() < 2 ? 0 : strength((*numbers)[1]);
    checkOption(c, settings, "--nr");
}

// Reads and checks the options first, then converts the clips one after the other. An option
// problem ends the run before the output folder exists, while a clip that fails is only recorded
// and the next one still runs.
void raw(Context& c) {
    RawSettings settings;
    if (const auto r = c.word("--res", OutputResolution::fromRawValue, resolutions)) settings.resolution = *r;
    // Both options are read even when only one will count, so that neither is left in rest for
    // endOfOptions() to refuse. With both given, --ratio replaces the mode set by --cq, and the
    // check names the option whose mode is in force.
    const auto cq = c.whole("--cq");
    if (cq) settings.mode = RawCompression::constantQuality(*cq);
    const auto ratio = c.whole("--ratio");
    if (ratio) settings.mode = RawCompression::constantBitrate(*ratio);
    if (ratio) checkOption(c, settings, "--ratio");
    else if (cq) checkOption(c, settings, "--cq");
    if (const auto container = c.text("--container")) {
        // An unknown word leaves the field empty, which is what the next line tests. Without
        // --container the field keeps its default and is not tested here.
        settings.container = containerWord(*container);
        if (!settings.container) c.refuse("--container", "esperado nev ou r3d");
    }
    if (const auto parallel = c.whole("--parallel")) {
        settings.framesInFlight = *parallel;
        checkOption(c, settings, "--parallel");
    }
    if (c.flag("--camera-gain")) settings.matchCameraGain = true;
    // In this command --no-rmd turns off the red exposure matching; in rewrap the same word
    // controls the sidecar.
    if (c.flag("--no-rmd")) settings.matchRedExposure = false;
    if (c.flag("--force-red")) settings.forceRedMetadata = true;
    if (const auto ev = c.decimal("--red-ev")) {
        settings.redExposureEV = *ev;
        checkOption(c, settings, "--red-ev");
    }
    readNoiseReduction(c, settings);
    if (c.flag("--cnr")) settings.chromaNR = true;
    // This has to follow the last option read: any "--" word still in rest counts as unknown. Only
    // from here on is rest[0] the folder and everything after it a clip.
    c.endOfOptions();

    if (c.rest.size() < 2) fail("uso: kqconv raw <saída/> <clip…>");
    const std::filesystem::path folder = c.rest[0];
    createFolder(folder);

    // Why the GPU transcoder is not converting, said once.
    if (TicoGPU::enabled() && !TicoGPU::shared()) {
        // The notice goes to standard error so that standard output carries only results and
        // progress. It does not mark the run as failed, since the clips are still converted.
        const std::string why = "kqconv: GPU indisponível (" + TicoGPU::unavailableReason() + "); a converter no processador\n";
        std::fwrite(why.data(), 1, why.size(), stderr);
    }
    // Clips start at index 1, after the folder. The stop token is tested before each clip; within
    // a clip, the job has its own pointer to the same token.
    for (size_t i = 1; i < c.rest.size() && !c.stopped(); ++i) {
        const std::string& path = c.rest[i];
        try {
            const ClipInfo clip = NikonRaw::info(path);
            RawJob job(clip, settings, OutputNaming::raw(clip, settings, folder, c.names));
            job.control = &c.control;
            const RawReport report = job.run(progressPrinter(fileName(clip.url)));
            // The mixed label replaces the plain one as soon as a single frame went through the
            // processor, and gives the number of such frames and the reason.
            std::string ran = report.gpu ? "[GPU]" : "[CPU]";
            if (report.processorFrames > 0)
                ran = "[GPU; " + std::to_string(report.processorFrames) + " frames no processador: " + report.fallback + "]";
            printOver("  " + fileName(report.source) + " → " + fileName(report.destination) + "  " +
                      Estimator::format(report.bytes) + "  " + num::fixed(report.seconds, 1) + " s  " +
                      rate(report.frames, report.seconds) + " fps  " + ran);
            // The variable only has to exist; its value is not looked at. The profile is printed
            // after the clip's line, and only if there is a GPU transcoder.
            if (std::getenv("KQ_PROFILE"))
                if (TicoGPU* gpu = TicoGPU::shared()) printProfile(*gpu, report.seconds);
        } catch (const std::exception& e) {
            // The catch sits inside the loop, so one bad clip sets the exit status without keeping
            // the following ones from being converted. The path is shown as typed because the
            // clip's information may be what failed to load.
            c.failed(failureLine(path, e));
        }
    }
}

// The positional arguments differ from raw and h265: the target format comes first, then the
// folder, so clips begin at index 2.
void rewrap(Context& c) {
    const auto templateClip = c.text("--template");
    const bool writeSidecar = !c.flag("--no-rmd");
    c.endOfOptions();

    if (c.rest.size() < 3) fail("uso: kqconv rewrap nev|r3d <saída/> <clip…>");
    // The format is checked before the folder is created, so a mistyped word leaves nothing on
    // disk.
    const auto target = containerWord(c.rest[0]);
    if (!target) fail("kqconv rewrap: " + c.rest[0] + ": esperado nev ou r3d, o formato de destino");
    const RawFlavor to = *target;
    const std::filesystem::path folder = c.rest[1];
    createFolder(folder);

    const std::optional<std::filesystem::path> templateURL =
        templateClip ? std::optional<std::filesystem::path>(*templateClip) : std::nullopt;
    for (size_t i = 2; i < c.rest.size() && !c.stopped(); ++i) {
        const std::string& path = c.rest[i];
        try {
            const std::filesystem::path source = path;
            // The destination follows from the source path, the target format and the folder
            // alone; the context's naming style plays no part here.
            const RewrapReport report = Rewrap::run(source, Rewrap::defaultDestination(source, to, folder), to,
                                                    templateURL, writeSidecar, false, &c.control,
                                                    progressPrinter(fileName(source)));
            printOver("  " + fileName(report.source) + " → " + fileName(report.destination) + "  " +
                      std::to_string(report.frames) + " frames, " + std::to_string(report.bytesPatched) +
                      " bytes alterados, " + num::fixed(report.seconds, 1) + " s");
        } catch (const std::exception& e) {
            c.failed(failureLine(path, e));
        }
    }
}

// Follows the same order as raw: options, folder, clips. The settings and the look are fixed
// before the loop and serve every clip, while each clip gets its own job and decoder.
void h265(Context& c) {
    H265Settings settings;
    if (const auto r = c.word("--res", OutputResolution::fromRawValue, resolutions)) settings.resolution = *r;
    if (const auto mbps = c.decimal("--mbps")) {
        settings.megabitsPerSecond = *mbps;
        checkOption(c, settings, "--mbps");
    }
    if (const auto space = c.word("--color", outputColorSpaceFromRawValue, colorSpaces)) settings.colorSpace = *space;
    // The look is read now, in place: a file that does not parse ends the run
    // before anything is written, and nothing is copied into the LUT library.
    std::shared_ptr<const Lut3D> look;
    const auto lookPath = c.text("--look");
    if (lookPath) {
        try {
            look = Lut3D::load(*lookPath);
        } catch (const KQError& e) {
            c.refuse("--look", e.errorDescription());
        }
    }
    if (const auto space = c.word("--look-in", outputColorSpaceFromRawValue, colorSpaces)) settings.lookInput = *space;
    if (const auto mode = c.word("--exposure", exposureModeFromRawValue, "keep, lock ou smooth"))
        settings.exposureMode = *mode;
    // Each option name is paired with a pointer to the field it fills, so the three share one
    // body. The check runs after each assignment, so a refusal names the option that caused it.
    // The fields must have the same type, or the list would not compile.
    for (auto [name, field] : {std::pair{"--nr", &settings.nrSpatial}, std::pair{"--nrt", &settings.nrTemporal},
                               std::pair{"--sharpen", &settings.sharpenAmount}})
        if (const auto value = c.decimal(name)) {
            *field = *value;
            checkOption(c, settings, name);
        }
    if (c.flag("--cnr")) settings.chromaNR = true;
    if (const auto audio = c.word("--audio", h265AudioFromRawValue, "original, pcm24 ou aac")) settings.audio = *audio;
    const bool synthetic = c.flag("--synthetic");
    // The test of the look against the colour space waits until all options are read, so it uses
    // the final settings whatever order the words were typed in.
    c.endOfOptions();
    // A look is the Rec.709 output's; the log outputs carry none.
    if (look && settings.colorSpace != OutputColorSpace::rec709)
        c.refuse("--look", "um look só se aplica à saída rec709 (--color rec709)");

    if (c.rest.size() < 2) fail("uso: kqconv h265 <saída/> <clip…>");
    const std::filesystem::path folder = c.rest[0];
    createFolder(folder);

    for (size_t i = 1; i < c.rest.size() && !c.stopped(); ++i) {
        const std::string& path = c.rest[i];
        try {
            const ClipInfo clip = NikonRaw::info(path);
            std::unique_ptr<RawDecoder> decoder;
            // The synthetic decoder has a fixed size of 1920×1080 but takes frame count and rate
            // from the real clip, which must therefore still be readable. Without the flag the
            // pointer stays null.
            if (synthetic) decoder = std::make_unique<SyntheticDecoder>(1920, 1080, clip.frameCount, clip.fps);
            // Ownership of the decoder passes to the job, which is why a new one is made for every
            // clip.
            H265Job job(clip, settings, OutputNaming::h265(clip, settings, folder, c.names), std::move(decoder));
            job.control = &c.control;
            // The look was loaded once and is shared as const between the jobs. Like the control,
            // it has to be set before run().
            job.look = look;
            const H265Report report = job.run(progressPrinter(fileName(clip.url)));
            printOver("  " + fileName(clip.url) + " → " + fileName(report.destination) + "  " +
                      Estimator::format(report.bytes) + "  " + num::fixed(report.seconds, 1) + " s  " +
                      rate(report.frames, report.seconds) + " fps  [" + report.engine + "]");
        } catch (const std::exception& e) {
            c.failed(failureLine(path, e));
        }
    }
}

} // namespace kqconv
