// The commands that look into clips without converting them: info, estimate,
// probe, stills, wb and fixrmd.
#include "CommandLine.hpp"

#include "container/KQError.hpp"
#include "container/NikonRaw.hpp"
#include "develop/RedSDK.hpp"
#include "platform/Image.hpp"
#include "platform/Numbers.hpp"
#include "raw/Estimator.hpp"
#include "raw/Preview.hpp"
#include "raw/RawSettings.hpp"
#include "raw/Rewrap.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace kqconv {

using namespace kq;

namespace {

// A whole number of a computed double, written without a cast that a damaged
// clip could overflow.
std::string whole(double value) { return num::fixed(value, 0); }

// One line about a probed clip.
std::string describe(const ClipInfo& clip) {
    // Fields every clip has come first; each optional field is added only when the clip carries
    // it, so the line's length varies from clip to clip.
    std::string line = clip.url.filename().string() + "  " + std::string(clip.flavor.label()) + "  ";
    line += std::to_string(clip.width) + "×" + std::to_string(clip.height) + "  ";
    line += num::fixed(clip.fps, 2) + " fps  ";
    line += std::to_string(clip.frameCount) + " frames  ";
    line += Estimator::format(clip.seconds) + "  ";
    line += clip.quality.label() + "  ";
    line += Estimator::format(clip.fileSize) + "  ";
    // The fraction is dropped before formatting, so 389.7 prints as 389 and not as 390.
    line += whole(std::trunc(clip.videoMbps())) + " Mbps";
    if (clip.iso) line += "  ISO " + std::to_string(*clip.iso);
    // The time is shown as its reciprocal: 0.02 s gives 1/50. The test for a positive value keeps
    // a stored zero out of the division.
    if (clip.exposureTime && *clip.exposureTime > 0) line += "  1/" + whole(std::round(1 / *clip.exposureTime));
    if (clip.fNumber) line += "  f/" + num::fixed(*clip.fNumber, 1);
    if (clip.whiteBalanceK) line += "  " + std::to_string(*clip.whiteBalanceK) + "K";
    if (clip.colorSpace) line += "  " + *clip.colorSpace;
    // Audio is described only when both the channel count and the sample rate are known.
    if (clip.audioChannels && clip.audioSampleRate)
        line += "  áudio " + std::to_string(*clip.audioChannels) + "ch " + whole(std::trunc(*clip.audioSampleRate)) + " Hz";
    return line;
}

} // namespace

// Each clip has its own try block, so an unreadable one is recorded through failed() and the next
// is still printed.
void info(Context& c) {
    c.endOfOptions();
    for (const std::string& path : c.rest) {
        try {
            print(describe(NikonRaw::info(path)));
        } catch (const std::exception& e) {
            // The qualified name selects the text for an exception, not the ClipInfo overload
            // above.
            c.failed(path + ": " + kqconv::describe(e));
        }
    }
}

void estimate(Context& c) {
    // Options are read before endOfOptions(), and c.rest is used only after it, as in the other
    // commands here.
    const auto resolution = c.word("--res", OutputResolution::fromRawValue, "source, r8k, r6k, dci4k, uhd, r2k ou hd");
    const auto cq = c.whole("--cq");
    const auto ratio = c.whole("--ratio");
    const auto mbps = c.decimal("--mbps");
    c.endOfOptions();

    RawSettings settings;
    settings.resolution = resolution.value_or(OutputResolution::uhd);
    // --ratio takes precedence over --cq; with neither, the mode is constant quality 5. With
    // --ratio 8 --cq 3 the estimate uses 8 and the 3 has no effect.
    settings.mode = ratio ? RawCompression::constantBitrate(*ratio) : RawCompression::constantQuality(cq.value_or(5));
    try {
        settings.check();
    } catch (const KQError& e) {
        // The refusal names the option that supplied the mode, following the same choice as above.
        c.refuse(ratio ? "--ratio" : "--cq", e.errorDescription());
    }
    // NaN already fails the comparison with 0; isfinite is needed to turn away positive infinity
    // as well. Zero is accepted.
    if (mbps && !(std::isfinite(*mbps) && *mbps >= 0)) c.refuse("--mbps", "esperado um número finito de 0 ou mais");

    uint64_t sourceTotal = 0, estimateTotal = 0;
    for (const std::string& path : c.rest) {
        ClipInfo clip;
        try {
            clip = NikonRaw::info(path);
        } catch (const std::exception&) {
            // Skipping here keeps the clip out of both totals, so the final percentage compares
            // the same set of clips on each side.
            c.failed(path + ": ilegível");
            continue;
        }
        // --mbps switches the whole estimate to H.265, and the resolution and mode settings then
        // play no part.
        const uint64_t bytes =
            mbps ? Estimator::h265Bytes(clip, *mbps) : Estimator::rawBytes(clip, settings.resolution, settings.mode);
        sourceTotal += clip.fileSize;
        estimateTotal += bytes;
        print("  " + fileName(clip.url) + "  " + Estimator::format(clip.fileSize) + " → ~" + Estimator::format(bytes));
    }
    // With no readable clip the source total is zero; this test avoids dividing by it, and no
    // total line is printed.
    if (sourceTotal > 0) {
        // estimate × 100 / source in whole numbers, without overflowing the product.
        const uint64_t percent = estimateTotal / sourceTotal * 100 + estimateTotal % sourceTotal * 100 / sourceTotal;
        // From 1000 bytes to 250, percent is 0 + 25 and the saving 75%. From 1000 to 1500 it is
        // 100 + 50, and the signed cast lets the saving come out as -50% instead of wrapping
        // round.
        print("total " + Estimator::format(sourceTotal) + " → ~" + Estimator::format(estimateTotal) + "  (poupança " +
              std::to_string(100 - (long long)percent) + "%)");
    }
}

// Renders one frame at qualities 1 to 5, first with no container set and then as r3dne, and
// compares the byte counts before and after. An unreadable clip ends the command, while a failed
// render costs only its own row.
void probe(Context& c) {
    c.endOfOptions();
    ClipInfo clip;
    try {
        // Thrown only to reach the catch below, so a missing argument and an unreadable clip end
        // with the same message.
        if (c.rest.empty()) throw KQError::invalid("");
        clip = NikonRaw::info(c.rest[0]);
    } catch (const std::exception&) {
        fail("probe: clip ilegível");
    }
    const auto given = c.rest.size() > 1 ? wholeNumber(c.rest[1]) : std::nullopt;
    // Without a usable frame number the middle of the clip is taken: 101 frames give frame 50.
    const int frame = given.value_or(clip.frameCount / 2);
    const uint64_t estimate = Estimator::rawBytes(clip, OutputResolution::uhd, RawCompression::constantQuality(1));

    for (const std::optional<RawFlavor> container :
         {std::optional<RawFlavor>(), std::optional(RawFlavor(RawFlavor::r3dne))}) {
        const std::string label = container ? std::string(container->label()) : "orig";
        for (int q = 1; q <= 5; ++q) {
            RawSettings settings;
            settings.mode = RawCompression::constantQuality(q);
            settings.container = container;
            settings.chromaNR = true;
            try {
                const PreviewResult r = Preview::render(clip, frame, settings, 0, PreviewLook::log, std::nullopt);
                // The divisor is raised to at least 1, so an empty result cannot divide by zero.
                // 12000 bytes before and 3000 after print as 4.0:1.
                print("container " + label + " Q" + std::to_string(q) + ": antes " + std::to_string(r.beforeBytes) +
                      "  depois " + std::to_string(r.afterBytes) + "  " +
                      num::fixed(double(r.beforeBytes) / double(std::max<int64_t>(r.afterBytes, 1)), 1) + ":1");
            } catch (const std::exception& e) {
                c.failed("Q" + std::to_string(q) + ": erro " + plainValue(e));
            }
        }
        // A frame count of zero or less is treated as 1, which keeps the division defined and the
        // conversion to unsigned from wrapping.
        print("estimativa Q1 clip inteiro: " + std::to_string(estimate) + " bytes, " +
              std::to_string(estimate / uint64_t(std::max(clip.frameCount, 1))) + " por frame");
    }
}

void stills(Context& c) {
    c.endOfOptions();
    ClipInfo clip;
    // Also serves as the success flag. It is assigned last in the try block, so a value here means
    // that there were enough arguments and the clip was read; the empty catch leaves every failure
    // to the one check below.
    std::optional<int> frame;
    try {
        if (c.rest.size() < 3) throw KQError::invalid("");
        clip = NikonRaw::info(c.rest[0]);
        frame = wholeNumber(c.rest[1]);
    } catch (const std::exception&) {
    }
    if (!frame) fail("stills: clip frame pasta [rácios]");
    const std::filesystem::path folder = c.rest[2];
    createFolder(folder);
    std::vector<int> ratios;
    if (c.rest.size() > 3) {
        for (size_t i = 3; i < c.rest.size(); ++i)
            if (const auto r = wholeNumber(c.rest[i])) ratios.push_back(*r);
    } else {
        // The defaults apply only when no ratio argument was given at all.
        ratios = {8, 12};
    }

    const std::string name = clip.url.stem().string();
    // For A001.R3D, frame 24 and ratio 8, the files are A001_f24_orig.png and A001_f24_8to1.png.
    const std::string prefix = name + "_f" + std::to_string(*frame);
    bool savedOriginal = false;
    for (const int r : ratios) {
        RawSettings settings;
        settings.resolution = OutputResolution::source;
        settings.mode = RawCompression::constantBitrate(r);
        // A still that cannot be written fails its ratio as a render does.
        try {
            const PreviewResult result = Preview::render(clip, *frame, settings, 0, PreviewLook::rec709, std::nullopt);
            // The original is written once, from the first ratio that renders. The flag is set
            // after the write, so if the write throws, the next ratio tries again.
            if (!savedOriginal) writePNG(result.before, folder / (prefix + "_orig.png"));
            savedOriginal = true;
            writePNG(result.after, folder / (prefix + "_" + std::to_string(r) + "to1.png"));
            print(name + " f" + std::to_string(*frame) + " " + std::to_string(r) + ":1  original " +
                  std::to_string(result.beforeBytes) + " B  depois " + std::to_string(result.afterBytes) + " B");
        } catch (const std::exception& e) {
            c.failed(name + " " + std::to_string(r) + ":1 erro " + plainValue(e));
        }
    }
}

void wb(Context& c) {
    c.endOfOptions();
    for (const std::string& path : c.rest) {
        const std::string name = fileName(path);
        for (const bool withRMD : {false, true}) {
            const auto balance = RedSDK::whiteBalance(path, withRMD);
            if (!balance) {
                c.failed(name + ": não abriu (" + RedSDK::statusNote() + ")");
                // Leaves only the inner loop: a clip that did not open is not tried again with its
                // RMD, and the next path still runs.
                break;
            }
            print(name + " · " + (withRMD ? "com RMD" : "no clip") + ": kelvin " + whole(std::trunc(balance->kelvin)) +
                  " · tint " + num::fixed(balance->tint, 2) + " · ISO " + std::to_string(balance->iso) + " · exp " +
                  num::fixed(balance->exposure, 2) + " · rmd " + (balance->rmdPresent ? "sim" : "não"));
        }
    }
}

namespace {

// The clips of fixrmd's arguments: files as given, the R3D clips directly in
// folders (hidden names skipped, by name), missing paths skipped.
std::vector<std::filesystem::path> sidecarClips(const std::vector<std::string>& paths) {
    namespace fs = std::filesystem;
    // Keeps the order of the arguments, with each folder's clips in the folder's place. Repeated
    // arguments are not merged.
    std::vector<fs::path> clips;
    for (const std::string& path : paths) {
        std::error_code error;
        // The error_code form reports trouble without throwing. status() follows symbolic links,
        // so a link to a folder is expanded like a folder.
        const fs::file_status status = fs::status(path, error);
        if (error || !fs::exists(status)) continue;
        if (!fs::is_directory(status)) {
            // A path named directly is taken whatever its extension; the R3D test applies only to
            // folder entries.
            clips.emplace_back(path);
            continue;
        }
        std::vector<fs::path> found;
        for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
            const std::string entry = it->path().filename().string();
            std::string upper = entry;
            // toupper is undefined for negative values other than EOF, and char may be signed,
            // hence the cast for non-ASCII names. Only this copy is changed, so clip.r3d matches
            // and keeps its own spelling in the path.
            for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
            if (upper.ends_with(".R3D") && !entry.starts_with(".")) found.push_back(it->path());
        }
        // A listing that fails part way adds none of the folder's clips, not even those already
        // found.
        if (error) continue;
        // Directory iteration has no specified order. The comparison is by character code, so
        // B.R3D comes before a.R3D.
        std::sort(found.begin(), found.end(),
                  [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
        clips.insert(clips.end(), found.begin(), found.end());
    }
    return clips;
}

} // namespace

void fixrmd(Context& c) {
    c.endOfOptions();
    const auto clips = sidecarClips(c.rest);
    int fixed = 0;
    for (const auto& clip : clips) {
        try {
            // Only clips for which a pair of tints comes back are counted as fixed. The rest,
            // failures included, appear just in the total: one pair from three clips prints "1 de
            // 3".
            if (const auto tints = RMDSidecar::fixWhiteBalance(clip)) {
                ++fixed;
                print(fileName(clip) + ": tint " + num::fixed(tints->first, 2) + " → " + num::fixed(tints->second, 2));
            }
        } catch (const std::exception& e) {
            c.failed(fileName(clip) + ": " + kqconv::describe(e));
        }
    }
    print("RMD corrigidos: " + std::to_string(fixed) + " de " + std::to_string(clips.size()));
}

} // namespace kqconv
