// kqconv: N-RAW and R3D NE clips from a terminal. One command per run, clip
// after clip; results on standard output, fatal errors on standard error.
//
//   kqconv info <clip…>     one line per clip: kind, size, frame rate, frames,
//                           duration, quality, file size, video rate, ISO,
//                           shutter, aperture, white balance, colour space, audio
//   kqconv raw <output folder> <clip…>      RAW recompression
//       --res source|r8k|r6k|dci4k|uhd|r2k|hd   target resolution (uhd)
//       --cq 1…5 | --ratio n                    constant quality (3) or n:1 bit rate
//       --container nev|r3d                     output kind (the source's)
//       --parallel n                            frames in flight (processors, at least 2)
//       --camera-gain  --no-rmd  --force-red  --red-ev ev  --nr s:t  --cnr
//   kqconv rewrap nev|r3d <output folder> <clip…>   lossless container change
//       --template <clip>   --no-rmd (no .RMD sidecar)
//   kqconv estimate <clip…>  expected output sizes and the saving, nothing written
//       --res word (uhd)  --cq n (5)  --ratio n  --mbps rate (an H.265 output)
//   kqconv probe <clip> [frame]      one frame's size at Q1…Q5 in both kinds
//   kqconv stills <clip> <frame> <folder> [ratio…]   PNG stills before and after (8, 12)
//   kqconv wb <clip…>                the white balance the develop engine reads
//   kqconv fixrmd <clip or folder…>  rewrites the white balance of .RMD sidecars
//   kqconv rawdump <clip> <frame> <folder/>   the GPU decode context's decompressed frame
//                                         at decimations 1, 2 and 4 (sdk_d1.bin …) and the
//                                         frame's stored sample (sample.bin); needs an
//                                         OpenCL device (KQ_GPU_ALLOW_CPU=1 accepts a processor one)
//   kqconv expcheck                  the GPU's exponential against the codec's
//   kqconv gpucheck <clip…>          GPU and processor encodes compared byte for byte
//       --res word (uhd)  --frames n (8)  --cnr  --nr s:t
//   kqconv h265 <output folder> <clip…>   HEVC Main10 movies (needs an OpenCL device;
//                                         KQ_GPU_ALLOW_CPU=1 accepts a processor one)
//       --res word (uhd)  --mbps rate (100)  --color log3g10|nlog|rec709 (rec709)
//       --look file.cube (imported into the LUT library)  --look-in log3g10|nlog|rec709
//       --exposure keep|lock|smooth  --nr %  --nrt %  --sharpen %  --cnr
//       --audio original|pcm24|aac  --synthetic (1920×1080 test frames, no develop)
//   kqconv seq <output folder> <RAW clip> <proxy clip>   a fixed RAW job, then a fixed proxy,
//                                         with the memory footprint after each
//   kqconv flow <output folder> [--stage 0|1] [--overlap 0|1] <clip…>   staging, RAW and an
//                                         HD proxy per clip, with timings and a total
//
// The command word comes first; these global options may stand anywhere after it:
//   --names described|short|original   naming style of raw outputs (short)
//   --cpu                               every transcode on the processor
// Environment: KQ_PROFILE (codec profiling), KQ_RC=exact|check (rate search).
// Developer mode: tavoDevAvailable and tavoDevMode in the tool's defaults file
// (kqconv.json in the tavo-raw configuration folder).
//
// Exit status: 0 when the command ran and every clip succeeded; 1 after a fatal
// error (usage, an option value the command cannot use), and after a command in
// which any clip failed (every clip still runs).
#include "CommandLine.hpp"

#include "codec/TicoGPU.hpp"
#include "container/KQError.hpp"
#include "container/MP4.hpp"
#include "container/NikonRaw.hpp"
#include "develop/Decoder.hpp"
#include "develop/H265Job.hpp"
#include "develop/H265Settings.hpp"
#include "develop/Lut3D.hpp"
#include "develop/RedSDK.hpp"
#include "loc/AppInfo.hpp"
#include "loc/KQDebug.hpp"
#include "loc/L10n.hpp"
#include "platform/Files.hpp"
#include "platform/Image.hpp"
#include "platform/Numbers.hpp"
#include "platform/OpenCL.hpp"
#include "raw/Estimator.hpp"
#include "raw/OutputNaming.hpp"
#include "raw/Preview.hpp"
#include "raw/RawJob.hpp"
#include "raw/RawSettings.hpp"
#include "raw/Rewrap.hpp"
#include "raw/Stage.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// A whole number of a computed double, written without a cast that a damaged
// clip could overflow.
std::string whole(double value) { return num::fixed(value, 0); }

// One line about a probed clip.
std::string describe(const ClipInfo& clip) {
    std::string line = clip.url.filename().string() + "  " + std::string(clip.flavor.label()) + "  ";
    line += std::to_string(clip.width) + "×" + std::to_string(clip.height) + "  ";
    line += num::fixed(clip.fps, 2) + " fps  ";
    line += std::to_string(clip.frameCount) + " frames  ";
    line += Estimator::format(clip.seconds) + "  ";
    line += clip.quality.label() + "  ";
    line += Estimator::format(clip.fileSize) + "  ";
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

// The text lower-cased letter by letter (the words compared are ASCII).
std::string lowered(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Ends the run on an option value the command cannot use, naming the option.
[[noreturn]] void refuse(std::string_view name, const std::string& value, const std::string& reason) {
    fail("kqconv " + args[0] + ": " + std::string(name) + " " + value + ": " + reason);
}

// An option's text together with its converted value.
template <class T>
struct Given {
    std::string text;
    T value;
};

// A whole-number option; none when absent or not a whole number. A value beyond
// the range of the settings' integers is refused rather than cut down.
std::optional<Given<int>> wholeOption(std::string_view name) {
    const auto text = option(name, rest);
    const auto value = text ? num::parseInteger(*text) : std::nullopt;
    if (!value) return std::nullopt;
    if (*value < INT_MIN || *value > INT_MAX) refuse(name, *text, "fora do intervalo");
    return Given<int>{*text, int(*value)};
}

std::optional<Given<double>> decimalOption(std::string_view name) {
    const auto text = option(name, rest);
    const auto value = text ? decimal(*text) : std::nullopt;
    if (!value) return std::nullopt;
    return Given<double>{*text, *value};
}

std::optional<OutputResolution> resolutionOption() {
    const auto text = option("--res", rest);
    return text ? OutputResolution::fromRawValue(*text) : std::nullopt;
}

// Refuses the option that gave the settings a value the core will not run with.
// Called after each option that can, so the settings are otherwise valid.
void checkOption(const RawSettings& settings, std::string_view name, const std::string& value) {
    try {
        settings.check();
    } catch (const KQError& e) {
        refuse(name, value, e.errorDescription());
    }
}

// --nr "s:t": noise reduction on, spatial s (50 without a number), temporal t (0).
void noiseReductionOption(RawSettings& settings) {
    const auto nr = option("--nr", rest);
    if (!nr) return;
    // Pieces beyond the integers' range are out of the strengths' range too.
    const auto strength = [](long long n) { return int(std::clamp<long long>(n, INT_MIN, INT_MAX)); };
    const auto numbers = numberList(*nr);
    settings.nrEnabled = true;
    settings.nrSpatial = numbers.empty() ? 50 : strength(numbers[0]);
    settings.nrTemporal = numbers.size() < 2 ? 0 : strength(numbers[1]);
    checkOption(settings, "--nr", *nr);
}

// Each output folder is created before the first clip; a failure shows at the
// first write into it, clip by clip.
void createFolder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
}

std::string fileName(const std::filesystem::path& url) { return url.filename().string(); }

// The line of a clip that failed; it leaves the progress text standing.
std::string failureLine(const std::string& clip, const std::exception& error) {
    return "\n  " + clip + ": " + describe(error);
}

// printf-style text of a format our own code gives (never one from outside).
template <class... T>
std::string formatted(const char* format, T... values) {
    char text[512];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

// The codec's profile of the clip just converted on the GPU transcoder.
void printProfile(TicoGPU& gpu, double seconds) {
    const TicoGPU::Profile p = gpu.takeProfile();
    const double n = std::max(1, p.frames);
    const auto perFrame = [n](double s) { return s / n * 1000; };
    print(formatted("    perfil por frame: descodificar %.0f ms · esperar GPU %.0f ms (GPU ocupada %.1f ms) · "
                    "codificar %.0f ms · %d frames",
                    perFrame(p.decode), perFrame(p.gpuWait), perFrame(p.gpuBusy), perFrame(p.encode), p.frames));
    const auto c = TicoGPU::takeCPUProfile();
    print(formatted("    CPU por frame: histogramas %.1f · bitrate %.1f · gclis+offsets %.1f · juntar %.1f · "
                    "desc gclis %.1f · desc sinais %.1f ms · precincts com bitrate diferente da pesquisa exata: %.0f",
                    perFrame(c[0]), perFrame(c[1]), perFrame(c[2]), perFrame(c[3]), perFrame(c[4]), perFrame(c[5]), c[6]));
    const RawJob::IOTimes io = RawJob::takeIOProfile();
    print(formatted("    E/S no clip: leitor ocupado %.1f s · escritor à espera de frames %.1f s · total %.1f s", io.read,
                    io.writerWait, seconds));
    const auto stages = gpu.takeStageTimes();  // ordered by name
    if (stages.empty()) return;
    std::string line = "    GPU por frame: ";
    for (auto it = stages.begin(); it != stages.end(); ++it)
        line += (it == stages.begin() ? "" : " · ") + it->first + formatted(" %.2f ms", perFrame(it->second));
    print(line);
}

int raw() {
    RawSettings settings;
    if (const auto resolution = resolutionOption()) settings.resolution = *resolution;
    const auto cq = wholeOption("--cq");
    if (cq) settings.mode = RawCompression::constantQuality(cq->value);
    const auto ratio = wholeOption("--ratio");
    if (ratio) settings.mode = RawCompression::constantBitrate(ratio->value);
    if (ratio) checkOption(settings, "--ratio", ratio->text);
    else if (cq) checkOption(settings, "--cq", cq->text);
    if (const auto container = option("--container", rest))
        settings.container = lowered(*container) == "r3d" ? RawFlavor::r3dne : RawFlavor::nraw;
    if (const auto parallel = wholeOption("--parallel")) {
        settings.framesInFlight = parallel->value;
        checkOption(settings, "--parallel", parallel->text);
    }
    if (flag("--camera-gain", rest)) settings.matchCameraGain = true;
    if (flag("--no-rmd", rest)) settings.matchRedExposure = false;
    if (flag("--force-red", rest)) settings.forceRedMetadata = true;
    if (const auto ev = decimalOption("--red-ev")) {
        settings.redExposureEV = ev->value;
        checkOption(settings, "--red-ev", ev->text);
    }
    noiseReductionOption(settings);
    if (flag("--cnr", rest)) settings.chromaNR = true;

    if (rest.size() < 2) fail("uso: kqconv raw <saída/> <clip…>");
    const std::filesystem::path folder = rest[0];
    createFolder(folder);

    // Why the GPU transcoder is not converting, said once.
    if (TicoGPU::enabled() && !TicoGPU::shared()) {
        const std::string why = "kqconv: GPU indisponível (" + TicoGPU::unavailableReason() + "); a converter no processador\n";
        std::fwrite(why.data(), 1, why.size(), stderr);
    }
    bool failed = false;
    for (size_t i = 1; i < rest.size(); ++i) {
        const std::string& path = rest[i];
        try {
            const ClipInfo clip = NikonRaw::info(path);
            RawJob job(clip, settings, OutputNaming::raw(clip, settings, folder, names));
            const RawReport report = job.run(progressPrinter(clip.url));
            std::string ran = report.gpu ? "[GPU]" : "[CPU]";
            if (report.processorFrames > 0)
                ran = "[GPU; " + std::to_string(report.processorFrames) + " frames no processador: " + report.fallback + "]";
            print("\r  " + fileName(report.source) + " → " + fileName(report.destination) + "  " +
                  Estimator::format(report.bytes) + "  " + num::fixed(report.seconds, 1) + " s  " +
                  num::fixed(report.frames / std::max(report.seconds, 0.001), 1) + " fps  " + ran);
            if (std::getenv("KQ_PROFILE"))
                if (TicoGPU* gpu = TicoGPU::shared()) printProfile(*gpu, report.seconds);
        } catch (const std::exception& e) {
            print(failureLine(path, e));
            failed = true;
        }
    }
    return failed ? 1 : 0;
}

// An H.265 option word ("log3g10", …); an unknown word keeps the default.
template <class T>
void wordOption(std::string_view name, std::optional<T> (*fromRawValue)(std::string_view), T& field) {
    if (const auto text = option(name, rest))
        if (const auto value = fromRawValue(*text)) field = *value;
}

// Refuses the option that put the H.265 settings out of the range the export takes.
void checkH265(const H265Settings& settings, std::string_view name, const std::string& value) {
    try {
        settings.check();
    } catch (const KQError& e) {
        refuse(name, value, e.errorDescription());
    }
}

int h265() {
    H265Settings settings;
    if (const auto resolution = resolutionOption()) settings.resolution = *resolution;
    if (const auto mbps = decimalOption("--mbps")) {
        settings.megabitsPerSecond = mbps->value;
        checkH265(settings, "--mbps", mbps->text);
    }
    wordOption("--color", outputColorSpaceFromRawValue, settings.colorSpace);
    if (const auto look = option("--look", rest)) {
        const std::filesystem::path path = *look;
        std::error_code ignored;
        if (std::filesystem::exists(path, ignored)) Lut3D::importFiles({path});
        settings.lookLUT = path.filename().string();
    }
    if (const auto text = option("--look-in", rest)) settings.lookInput = outputColorSpaceFromRawValue(*text);
    wordOption("--exposure", exposureModeFromRawValue, settings.exposureMode);
    for (auto [name, field] : {std::pair{"--nr", &settings.nrSpatial}, std::pair{"--nrt", &settings.nrTemporal},
                               std::pair{"--sharpen", &settings.sharpenAmount}})
        if (const auto value = decimalOption(name)) {
            *field = value->value;
            checkH265(settings, name, value->text);
        }
    if (flag("--cnr", rest)) settings.chromaNR = true;
    if (const auto text = option("--audio", rest)) {
        if (const auto audio = h265AudioFromRawValue(*text)) settings.audio = *audio;
    }
    const bool synthetic = flag("--synthetic", rest);

    if (rest.size() < 2) fail("uso: kqconv h265 <saída/> <clip…>");
    const std::filesystem::path folder = rest[0];
    createFolder(folder);

    bool failed = false;
    for (size_t i = 1; i < rest.size(); ++i) {
        const std::string& path = rest[i];
        try {
            const ClipInfo clip = NikonRaw::info(path);
            std::unique_ptr<RawDecoder> decoder;
            if (synthetic) decoder = std::make_unique<SyntheticDecoder>(1920, 1080, clip.frameCount, clip.fps);
            H265Job job(clip, settings, OutputNaming::h265(clip, settings, folder, names), std::move(decoder));
            const H265Report report = job.run(progressPrinter(clip.url));
            print("\r  " + fileName(clip.url) + " → " + fileName(report.destination) + "  " +
                  Estimator::format(report.bytes) + "  " + num::fixed(report.seconds, 1) + " s  " +
                  num::fixed(report.frames / std::max(report.seconds, 0.001), 1) + " fps  [" + report.engine + "]");
        } catch (const std::exception& e) {
            print(failureLine(path, e));
            failed = true;
        }
    }
    return failed ? 1 : 0;
}

int rewrap() {
    const auto templateClip = option("--template", rest);
    const bool writeSidecar = !flag("--no-rmd", rest);

    if (rest.size() < 3) fail("uso: kqconv rewrap nev|r3d <saída/> <clip…>");
    const RawFlavor to = lowered(rest[0]) == "r3d" ? RawFlavor::r3dne : RawFlavor::nraw;
    const std::filesystem::path folder = rest[1];
    createFolder(folder);

    const std::optional<std::filesystem::path> templateURL =
        templateClip ? std::optional<std::filesystem::path>(*templateClip) : std::nullopt;
    bool failed = false;
    for (size_t i = 2; i < rest.size(); ++i) {
        const std::string& path = rest[i];
        try {
            const std::filesystem::path source = path;
            const RewrapReport report = Rewrap::run(source, Rewrap::defaultDestination(source, to, folder), to,
                                                    templateURL, writeSidecar, false, nullptr,
                                                    progressPrinter(source));
            print("\r  " + fileName(report.source) + " → " + fileName(report.destination) + "  " +
                  std::to_string(report.frames) + " frames, " + std::to_string(report.bytesPatched) +
                  " bytes alterados, " + num::fixed(report.seconds, 1) + " s");
        } catch (const std::exception& e) {
            print(failureLine(path, e));
            failed = true;
        }
    }
    return failed ? 1 : 0;
}

int estimate() {
    const OutputResolution resolution = resolutionOption().value_or(OutputResolution::uhd);
    const auto cq = wholeOption("--cq");
    const auto ratio = wholeOption("--ratio");
    const auto mbps = decimalOption("--mbps");

    RawSettings settings;
    settings.resolution = resolution;
    settings.mode = ratio ? RawCompression::constantBitrate(ratio->value)
                          : RawCompression::constantQuality(cq ? cq->value : 5);
    if (ratio) checkOption(settings, "--ratio", ratio->text);
    else if (cq) checkOption(settings, "--cq", cq->text);
    if (mbps && !(std::isfinite(mbps->value) && mbps->value >= 0))
        refuse("--mbps", mbps->text, "esperado um número finito de 0 ou mais");

    uint64_t sourceTotal = 0, estimateTotal = 0;
    bool failed = false;
    for (const std::string& path : rest) {
        ClipInfo clip;
        try {
            clip = NikonRaw::info(path);
        } catch (const std::exception&) {
            print(path + ": ilegível");
            failed = true;
            continue;
        }
        const uint64_t bytes = mbps ? Estimator::h265Bytes(clip, mbps->value)
                                    : Estimator::rawBytes(clip, settings.resolution, settings.mode);
        sourceTotal += clip.fileSize;
        estimateTotal += bytes;
        print("  " + fileName(clip.url) + "  " + Estimator::format(clip.fileSize) + " → ~" + Estimator::format(bytes));
    }
    if (sourceTotal > 0) {
        // estimate × 100 / source in whole numbers, without overflowing the product.
        const uint64_t percent =
            estimateTotal / sourceTotal * 100 + estimateTotal % sourceTotal * 100 / sourceTotal;
        print("total " + Estimator::format(sourceTotal) + " → ~" + Estimator::format(estimateTotal) +
              "  (poupança " + std::to_string(100 - (long long)percent) + "%)");
    }
    return failed ? 1 : 0;
}

// The plain value form of an error: a KQError's case name with its detail in
// parentheses and double quotes, any other error's own description.
std::string plainValue(const std::exception& error) {
    const auto* e = dynamic_cast<const KQError*>(&error);
    if (!e) return error.what();
    switch (e->kind()) {
    case KQError::Kind::notFound: return "notFound(\"" + e->detail() + "\")";
    case KQError::Kind::invalid: return "invalid(\"" + e->detail() + "\")";
    case KQError::Kind::io: return "io(\"" + e->detail() + "\")";
    case KQError::Kind::unavailable: return "unavailable(\"" + e->detail() + "\")";
    case KQError::Kind::cancelled: break;
    }
    return "cancelled";
}

// A positional argument as a whole number that fits an int.
std::optional<int> wholeNumber(const std::string& text) {
    const auto value = num::parseInteger(text);
    if (!value || *value < INT_MIN || *value > INT_MAX) return std::nullopt;
    return int(*value);
}

std::string stem(const std::filesystem::path& url) { return url.stem().string(); }

int probe() {
    ClipInfo clip;
    try {
        if (rest.empty()) throw KQError::invalid("");
        clip = NikonRaw::info(rest[0]);
    } catch (const std::exception&) {
        fail("probe: clip ilegível");
    }
    const auto given = rest.size() > 1 ? wholeNumber(rest[1]) : std::nullopt;
    const int frame = given.value_or(clip.frameCount / 2);
    const uint64_t estimate =
        Estimator::rawBytes(clip, OutputResolution::uhd, RawCompression::constantQuality(1));

    for (const std::optional<RawFlavor> container : {std::optional<RawFlavor>(), std::optional(RawFlavor(RawFlavor::r3dne))}) {
        const std::string label = container ? std::string(container->label()) : "orig";
        for (int q = 1; q <= 5; ++q) {
            RawSettings settings;
            settings.mode = RawCompression::constantQuality(q);
            settings.container = container;
            settings.chromaNR = true;
            try {
                const PreviewResult r = Preview::render(clip, frame, settings, 0, PreviewLook::log, std::nullopt);
                print("container " + label + " Q" + std::to_string(q) + ": antes " + std::to_string(r.beforeBytes) +
                      "  depois " + std::to_string(r.afterBytes) + "  " +
                      num::fixed(double(r.beforeBytes) / double(std::max<int64_t>(r.afterBytes, 1)), 1) + ":1");
            } catch (const std::exception& e) {
                print("Q" + std::to_string(q) + ": erro " + plainValue(e));
            }
        }
        print("estimativa Q1 clip inteiro: " + std::to_string(estimate) + " bytes, " +
              std::to_string(estimate / uint64_t(std::max(clip.frameCount, 1))) + " por frame");
    }
    return 0;
}

int stills() {
    ClipInfo clip;
    std::optional<int> frame;
    try {
        if (rest.size() < 3) throw KQError::invalid("");
        clip = NikonRaw::info(rest[0]);
        frame = wholeNumber(rest[1]);
    } catch (const std::exception&) {
    }
    if (!frame) fail("stills: clip frame pasta [rácios]");
    const std::filesystem::path folder = rest[2];
    createFolder(folder);
    std::vector<int> ratios;
    if (rest.size() > 3) {
        for (size_t i = 3; i < rest.size(); ++i)
            if (const auto r = wholeNumber(rest[i])) ratios.push_back(*r);
    } else {
        ratios = {8, 12};
    }

    const std::string name = stem(clip.url);
    const std::string prefix = name + "_f" + std::to_string(*frame);
    // A file that cannot be written is skipped without a message.
    const auto save = [&](const RGBAImage& image, const std::string& file) {
        try {
            writePNG(image, folder / file);
        } catch (const std::exception&) {
        }
    };
    bool savedOriginal = false;
    for (const int r : ratios) {
        RawSettings settings;
        settings.resolution = OutputResolution::source;
        settings.mode = RawCompression::constantBitrate(r);
        try {
            const PreviewResult result = Preview::render(clip, *frame, settings, 0, PreviewLook::rec709, std::nullopt);
            if (!savedOriginal) save(result.before, prefix + "_orig.png");
            savedOriginal = true;
            save(result.after, prefix + "_" + std::to_string(r) + "to1.png");
            print(name + " f" + std::to_string(*frame) + " " + std::to_string(r) + ":1  original " +
                  std::to_string(result.beforeBytes) + " B  depois " + std::to_string(result.afterBytes) + " B");
        } catch (const std::exception& e) {
            print(name + " " + std::to_string(r) + ":1 erro " + plainValue(e));
        }
    }
    return 0;
}

int wb() {
    for (const std::string& path : rest) {
        const std::string name = fileName(path);
        for (const bool withRMD : {false, true}) {
            const auto balance = RedSDK::whiteBalance(path, withRMD);
            if (!balance) {
                print(name + ": não abriu (" + RedSDK::statusNote() + ")");
                break;
            }
            print(name + " · " + (withRMD ? "com RMD" : "no clip") + ": kelvin " + whole(std::trunc(balance->kelvin)) +
                  " · tint " + num::fixed(balance->tint, 2) + " · ISO " + std::to_string(balance->iso) + " · exp " +
                  num::fixed(balance->exposure, 2) + " · rmd " + (balance->rmdPresent ? "sim" : "não"));
        }
    }
    return 0;
}

// The clips of fixrmd's arguments: files as given, the R3D clips directly in
// folders (hidden names skipped, by name), missing paths skipped.
std::vector<std::filesystem::path> sidecarClips() {
    namespace fs = std::filesystem;
    std::vector<fs::path> clips;
    for (const std::string& path : rest) {
        std::error_code error;
        const fs::file_status status = fs::status(path, error);
        if (error || !fs::exists(status)) continue;
        if (!fs::is_directory(status)) {
            clips.emplace_back(path);
            continue;
        }
        std::vector<fs::path> found;
        for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
            const std::string entry = it->path().filename().string();
            std::string upper = entry;
            for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
            if (upper.size() >= 4 && upper.ends_with(".R3D") && !entry.starts_with(".")) found.push_back(it->path());
        }
        if (error) continue;
        std::sort(found.begin(), found.end(),
                  [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
        clips.insert(clips.end(), found.begin(), found.end());
    }
    return clips;
}

int fixrmd() {
    const auto clips = sidecarClips();
    int fixed = 0;
    for (const auto& clip : clips) {
        try {
            if (const auto tints = RMDSidecar::fixWhiteBalance(clip)) {
                ++fixed;
                print(fileName(clip) + ": tint " + num::fixed(tints->first, 2) + " → " + num::fixed(tints->second, 2));
            }
        } catch (const std::exception& e) {
            print(fileName(clip) + ": " + describe(e));
        }
    }
    print("RMD corrigidos: " + std::to_string(fixed) + " de " + std::to_string(clips.size()));
    return 0;
}

// A progress line of seq: "\r  <step> done/total", no newline.
std::function<void(int, int)> stepPrinter(const std::string& step) {
    return [step](int done, int total) {
        std::printf("\r  %s %d/%d", step.c_str(), done, total);
        std::fflush(stdout);
    };
}

int seq() {
    if (rest.size() < 3) fail("uso: kqconv seq <saída/> <clip RAW> <clip proxy>");
    const std::filesystem::path folder = rest[0];
    createFolder(folder);
    try {
        RawSettings raw;
        raw.resolution = OutputResolution::source;
        raw.mode = RawCompression::constantQuality(3);
        raw.container = RawFlavor::r3dne;
        raw.chromaNR = true;
        const ClipInfo rawClip = NikonRaw::info(rest[1]);
        RawJob rawJob(rawClip, raw, OutputNaming::raw(rawClip, raw, folder, NameStyle::short_));
        const RawReport rawReport = rawJob.run(stepPrinter("raw"));
        print("\n  RAW " + std::to_string(rawReport.frames) + " frames, memória depois: " +
              std::to_string(KQDebug::footprintMB()) + " MB");

        H265Settings proxy;
        proxy.resolution = OutputResolution::uhd;
        proxy.megabitsPerSecond = 100;
        proxy.colorSpace = OutputColorSpace::log3g10;
        proxy.contrast = FilmicContrast::medium;
        proxy.exposureMode = ExposureMode::lock;
        proxy.chromaNR = true;
        proxy.nrSpatial = 30;
        proxy.nrTemporal = 15;
        proxy.sharpenAmount = 5;
        const ClipInfo proxyClip = NikonRaw::info(rest[2]);
        H265Job proxyJob(proxyClip, proxy, folder / "seq_proxy.mov");
        const H265Report report = proxyJob.run(stepPrinter("proxy"));
        print("\n  proxy " + std::to_string(report.frames) + " frames " +
              num::fixed(report.frames / std::max(report.seconds, 0.001), 1) + " fps, memória: " +
              std::to_string(KQDebug::footprintMB()) + " MB");
    } catch (const std::exception& e) {
        print("\n  erro: " + describe(e));
        return 1;
    }
    return 0;
}

int flow() {
    using Clock = std::chrono::steady_clock;
    const auto secondsSince = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
    const auto stageText = option("--stage", rest);
    const auto overlapText = option("--overlap", rest);
    const bool staging = stageText != "0";
    const bool overlap = overlapText && *overlapText != "0";
    if (rest.size() < 2) fail("uso: kqconv flow <saída/> [--stage 0|1] <clip…>");
    const std::filesystem::path folder = rest[0];
    createFolder(folder);
    const std::vector<std::string> clips(rest.begin() + 1, rest.end());

    RawSettings raw;
    raw.resolution = OutputResolution::source;
    raw.mode = RawCompression::constantQuality(3);
    raw.container = RawFlavor::r3dne;
    raw.forceRedMetadata = true;
    raw.chromaNR = true;
    raw.framesInFlight = 20;
    H265Settings proxy;
    proxy.resolution = OutputResolution::hd;
    proxy.megabitsPerSecond = 25;
    proxy.colorSpace = OutputColorSpace::rec709;
    proxy.contrast = FilmicContrast::low;
    proxy.exposureMode = ExposureMode::lock;
    proxy.chromaNR = true;

    // The next clip's staging copy, made while this one converts. Dropping it does
    // not wait: a copy made for a skipped clip runs to its end and stays staged.
    struct Prefetch {
        std::string path;
        std::future<std::shared_ptr<StagedClip>> copy;
    };
    std::optional<Prefetch> pending;
    const auto prefetchStart = [](const std::string& path) {
        std::promise<std::shared_ptr<StagedClip>> promise;
        Prefetch prefetch{path, promise.get_future()};
        std::thread([path, promise = std::move(promise)]() mutable {
            try {
                promise.set_value(Stager::stage(path));
            } catch (const std::exception&) {
                promise.set_value(nullptr);  // the clip then runs from where it is
            }
        }).detach();
        return prefetch;
    };
    // Overlapped proxies run one at a time in clip order, beside the next clips' work.
    std::vector<std::shared_future<void>> proxies;
    std::mutex printing;
    const auto say = [&](const std::string& line) {
        std::lock_guard lock(printing);
        print(line);
    };
    std::atomic<bool> failed = false;

    const auto started = Clock::now();
    uint64_t sourceBytes = 0;
    for (size_t i = 0; i < clips.size(); ++i) {
        const std::string& path = clips[i];
        const std::string name = fileName(path);
        const auto clipStarted = Clock::now();
        try {
            const ClipInfo clip = NikonRaw::info(path);
            sourceBytes += clip.fileSize;
            std::shared_ptr<StagedClip> staged;
            if (staging) {
                if (pending && pending->path == path) staged = pending->copy.get();
                else staged = Stager::stage(path);
                pending.reset();
                if (i + 1 < clips.size()) pending = prefetchStart(clips[i + 1]);
            }
            const ClipInfo source = staged ? staged->clip(clip) : clip;
            RawJob rawJob(source, raw, OutputNaming::raw(clip, raw, folder, NameStyle::original));
            const double rawSeconds = rawJob.run([](int, int) {}).seconds;

            auto runProxy = [=, &say, &failed](bool overlapped) {
                try {
                    H265Job job(source, proxy, OutputNaming::h265(clip, proxy, folder, NameStyle::original));
                    const double proxySeconds = job.run([](int, int) {}).seconds;
                    if (staged) staged->discard();
                    const std::string suffix = overlapped ? " (sobreposto)"
                                               : staged  ? formatted(" · leitura %.1f s", staged->seconds())
                                                         : "";
                    say(formatted("  %s %s  RAW %.1f s · proxy %.1f s · clip %.1f s%s", name.c_str(),
                                  Estimator::format(clip.fileSize).c_str(), rawSeconds, proxySeconds,
                                  secondsSince(clipStarted), suffix.c_str()));
                } catch (const std::exception& e) {
                    say("  " + name + (overlapped ? " proxy: " : ": ") + describe(e));
                    failed = true;
                }
            };
            if (overlap) {
                const std::shared_future<void> previous = proxies.empty() ? std::shared_future<void>() : proxies.back();
                proxies.push_back(std::async(std::launch::async, [previous, runProxy]() {
                                      if (previous.valid()) previous.wait();
                                      runProxy(true);
                                  }).share());
            } else {
                runProxy(false);
            }
        } catch (const std::exception& e) {
            say("  " + name + ": " + describe(e));
            failed = true;
        }
    }
    for (auto& p : proxies) p.wait();
    const double seconds = secondsSince(started);
    say(formatted("  TOTAL %d clips %s em %.1f s (%.0f MB/s de origem) · stage=%s", int(clips.size()),
                  Estimator::format(sourceBytes).c_str(), seconds, double(sourceBytes) / 1e6 / seconds,
                  staging ? (overlap ? "1 sobreposto" : "1") : "0"));
    return failed ? 1 : 0;
}

int rawdump() {
    std::optional<int> frame;
    if (rest.size() >= 3) frame = wholeNumber(rest[1]);
    if (!frame) fail("uso: kqconv rawdump clip frame pasta/");
    const std::filesystem::path clip = rest[0], folder = rest[2];
    createFolder(folder);
    _cl_device_id* device = nullptr;
    try {
        device = opencl::chooseDevice();
    } catch (const std::exception&) {
        fail("SDK/OpenCL indisponível");
    }
    std::unique_ptr<REDDecoder> decoder;
    try {
        decoder = std::make_unique<REDDecoder>(clip);
    } catch (const std::exception&) {
        fail("SDK/OpenCL indisponível");
    }
    for (const int d : {1, 2, 4}) {
        const int64_t n = decoder->dumpHost(*frame, d, folder / ("sdk_d" + std::to_string(d) + ".bin"), device);
        print("sdk decim " + std::to_string(d) + ": " + std::to_string(n) + " bytes");
    }
    try {
        MP4Reader reader(clip);
        const VideoTrack track = NikonRaw::videoTrack(reader);
        if (*frame < 0 || *frame >= track.frameCount())
            throw KQError::invalid("frame " + std::to_string(*frame) + " fora do clip (" +
                                   std::to_string(track.frameCount()) + " frames)");
        const Bytes sample = reader.read(track.sampleOffsets[size_t(*frame)], track.sampleSizes[size_t(*frame)]);
        files::writeAtomically(folder / "sample.bin",
                               std::string_view(reinterpret_cast<const char*>(sample.data()), sample.size()));
        print("sample " + std::to_string(sample.size()) + " bytes (cabeçalho Nikon 1024 + codestream)");
    } catch (const std::exception& e) {
        print("sample: " + plainValue(e));
    }
    return 0;
}

int expcheck() {
    TicoGPU* gpu = TicoGPU::shared();
    if (!gpu) fail("GPU indisponível (" + TicoGPU::unavailableReason() + ")");
    print(gpu->expCheck());
    return 0;
}

int gpucheck() {
    RawSettings settings;
    settings.mode = RawCompression::constantBitrate(12);
    if (const auto resolution = resolutionOption()) settings.resolution = *resolution;
    const auto framesText = option("--frames", rest);
    std::optional<int> frames;
    if (framesText) frames = wholeNumber(*framesText);
    if (flag("--cnr", rest)) settings.chromaNR = true;
    noiseReductionOption(settings);
    if (frames && *frames < 1) refuse("--frames", *framesText, "esperado um número inteiro de 1 ou mais");
    for (const std::string& path : rest) {
        try {
            print(RawJob::gpuCheck(path, settings, frames.value_or(8)));
        } catch (const std::exception& e) {
            print(path + ": " + describe(e));
        }
    }
    return 0;
}

struct Command {
    std::string_view word;
    int (*run)();
};

// In the order the command word is compared with.
constexpr Command commands[] = {
    {"stills", stills},    {"probe", probe},   {"wb", wb},            {"fixrmd", fixrmd}, {"rawdump", rawdump},
    {"info", info},        {"rewrap", rewrap}, {"expcheck", expcheck}, {"gpucheck", gpucheck}, {"raw", raw},
    {"estimate", estimate}, {"seq", seq},       {"flow", flow},     {"h265", h265},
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
