// The diagnostic commands: rawdump, the self-tests expcheck and gpucheck, and the
// fixed pipelines seq and flow.
#include "CommandLine.hpp"

#include "codec/TicoGPU.hpp"
#include "container/KQError.hpp"
#include "container/MP4.hpp"
#include "container/NikonRaw.hpp"
#include "develop/Decoder.hpp"
#include "develop/H265Job.hpp"
#include "develop/H265Settings.hpp"
#include "loc/KQDebug.hpp"
#include "platform/Files.hpp"
#include "platform/Numbers.hpp"
#include "platform/OpenCL.hpp"
#include "raw/Estimator.hpp"
#include "raw/JobControl.hpp"
#include "raw/OutputNaming.hpp"
#include "raw/RawJob.hpp"
#include "raw/RawSettings.hpp"
#include "raw/Stage.hpp"

#include <chrono>
#include <future>
#include <memory>

namespace kqconv {

using namespace kq;

// Writes one frame three times through the SDK decoder, at different decimations, and once as the
// raw sample read straight from the container. These four steps are independent: a failing one is
// recorded and the others still run.
void rawdump(Context& c) {
    c.endOfOptions();
    std::optional<int> frame;
    // Too few arguments and a frame that is not a number both leave the value empty, so a single
    // usage message covers both cases.
    if (c.rest.size() >= 3) frame = wholeNumber(c.rest[1]);
    if (!frame) fail("uso: kqconv rawdump clip frame pasta/");
    const std::filesystem::path clip = c.rest[0], folder = c.rest[2];
    createFolder(folder);
    _cl_device_id* device = nullptr;
    try {
        // Without a device or a decoder none of the SDK dumps could work, so either failure ends
        // the whole run instead of being recorded as one failed step.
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
        const std::string line = "sdk decim " + std::to_string(d) + ": ";
        try {
            // The engine writes through the open output's own descriptor.
            const auto out = OutputNaming::openOutput(folder / ("sdk_d" + std::to_string(d) + ".bin"), clip);
            // On Linux this path names the descriptor already open in this process, so the output
            // object must stay alive until the call returns.
            const int64_t n = decoder->dumpHost(*frame, d, "/proc/self/fd/" + std::to_string(out->fd()), device);
            // A negative count means failure, and the output is then left uncommitted. The commit
            // comes before the success line, so an exception it throws is reported as a failure
            // instead.
            if (n >= 0) out->commit();
            if (n < 0) c.failed(line + std::to_string(n) + " bytes");
            else print(line + std::to_string(n) + " bytes");
        } catch (const std::exception& e) {
            c.failed(line + plainValue(e));
        }
    }
    try {
        MP4Reader reader(clip);
        const VideoTrack track = NikonRaw::videoTrack(reader);
        // Frames count from zero: a clip of 100 frames accepts 0 to 99. The test must come before
        // the lookup, because a negative number cast to size_t would become a huge index.
        if (*frame < 0 || *frame >= track.frameCount())
            throw KQError::invalid("frame " + std::to_string(*frame) + " fora do clip (" +
                                   std::to_string(track.frameCount()) + " frames)");
        const Bytes sample = reader.read(track.sampleOffsets[size_t(*frame)], track.sampleSizes[size_t(*frame)]);
        const auto out = OutputNaming::openOutput(folder / "sample.bin", clip);
        out->write(sample.data(), sample.size());
        out->commit();
        print("sample " + std::to_string(sample.size()) + " bytes (cabeçalho Nikon 1024 + codestream)");
    } catch (const std::exception& e) {
        c.failed("sample: " + plainValue(e));
    }
}

// Unlike raw, which goes on without a GPU, this check has nothing to test then and ends the run.
// The text returned by expCheck() takes the place of the progress line.
void expcheck(Context& c) {
    c.endOfOptions();
    TicoGPU* gpu = TicoGPU::shared();
    if (!gpu) fail("GPU indisponível (" + TicoGPU::unavailableReason() + ")");
    try {
        printOver(gpu->expCheck(1, [](int done, int total) {
            progress("  exp " + std::to_string(done) + "/" + std::to_string(total));
        }));
    } catch (const std::exception& e) {
        c.failed("expcheck: " + describe(e));
    }
}

// Takes clips only, with no output folder, so the loop starts at the first positional argument.
// The compression mode is fixed here and no option changes it.
void gpucheck(Context& c) {
    RawSettings settings;
    settings.mode = RawCompression::constantBitrate(12);
    if (const auto r = c.word("--res", OutputResolution::fromRawValue, "source, r8k, r6k, dci4k, uhd, r2k ou hd"))
        settings.resolution = *r;
    const auto frames = c.whole("--frames");
    if (c.flag("--cnr")) settings.chromaNR = true;
    readNoiseReduction(c, settings);
    c.endOfOptions();
    // Zero and negative counts are refused before any clip is opened; without the option, 8 frames
    // are checked.
    if (frames && *frames < 1) c.refuse("--frames", "esperado um número inteiro de 1 ou mais");
    for (const std::string& path : c.rest) {
        try {
            print(RawJob::gpuCheck(path, settings, frames.value_or(8)));
        } catch (const std::exception& e) {
            c.failed(path + ": " + describe(e));
        }
    }
}

// Runs a RAW job and then a proxy job in the same process and prints the memory in use after each,
// so the two figures can be compared. Both share one try block: if the RAW job fails, the proxy is
// not started.
void seq(Context& c) {
    c.endOfOptions();
    if (c.rest.size() < 3) fail("uso: kqconv seq <saída/> <clip RAW> <clip proxy>");
    const std::filesystem::path folder = c.rest[0];
    createFolder(folder);
    try {
        RawSettings raw;
        raw.resolution = OutputResolution::source;
        raw.mode = RawCompression::constantQuality(3);
        raw.container = RawFlavor::r3dne;
        raw.chromaNR = true;
        const ClipInfo rawClip = NikonRaw::info(c.rest[1]);
        // The job lives until the end of the try block, so whatever it still holds counts in both
        // memory figures.
        RawJob rawJob(rawClip, raw, OutputNaming::raw(rawClip, raw, folder, NameStyle::short_));
        rawJob.control = &c.control;
        const RawReport rawReport = rawJob.run(progressPrinter("raw"));
        print("  RAW " + std::to_string(rawReport.frames) + " frames, memória depois: " +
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
        const ClipInfo proxyClip = NikonRaw::info(c.rest[2]);
        // The proxy has a fixed name instead of one derived from the clip and the settings, as the
        // RAW output has.
        H265Job proxyJob(proxyClip, proxy, folder / "seq_proxy.mov");
        proxyJob.control = &c.control;
        const H265Report report = proxyJob.run(progressPrinter("proxy"));
        print("  proxy " + std::to_string(report.frames) + " frames " +
              num::fixed(report.frames / std::max(report.seconds, 0.001), 1) + " fps, memória: " +
              std::to_string(KQDebug::footprintMB()) + " MB");
    } catch (const std::exception& e) {
        c.failed("  erro: " + describe(e));
    }
}

// A staged copy that is removed when its last user lets go of it, whether the
// clip's conversion succeeded, failed or was stopped.
std::shared_ptr<const StagedClip> removedAfterUse(std::shared_ptr<StagedClip> copy) {
    // A null copy stays null, so callers can test the result to know whether the clip was staged.
    if (!copy) return nullptr;
    const StagedClip* clip = copy.get();
    // The deleter does not delete the object; it calls discard() on it. Holding the original
    // pointer in the capture keeps the object alive until then. Every copy of the returned pointer
    // delays the removal, including those captured by a proxy task.
    return std::shared_ptr<const StagedClip>(clip, [copy](const StagedClip*) { copy->discard(); });
}

// For each clip: take a staged copy, start reading the next clip, run the RAW job, then run the
// proxy from the same source. The proxy runs either in place or, with --overlap 1, on a thread of
// its own while the loop moves on.
void flow(Context& c) {
    using Clock = std::chrono::steady_clock;
    const auto secondsSince = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
    const auto stage = c.zeroOrOne("--stage");
    const auto overlapOn = c.zeroOrOne("--overlap");
    c.endOfOptions();
    const bool staging = stage.value_or(true);
    const bool overlap = overlapOn.value_or(false);
    if (c.rest.size() < 2) fail("uso: kqconv flow <saída/> [--stage 0|1] <clip…>");
    const std::filesystem::path folder = c.rest[0];
    createFolder(folder);
    const std::vector<std::string> clips(c.rest.begin() + 1, c.rest.end());
    // Copies that runs killed outright left in the staging folder.
    if (staging) Stager::cleanAll();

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

    std::unique_ptr<Stager::ReadAhead> pending;
    // Overlapped proxies run one at a time in clip order, beside the next clips' work.
    std::vector<std::shared_future<void>> proxies;

    const auto started = Clock::now();
    uint64_t sourceBytes = 0;
    for (size_t i = 0; i < clips.size() && !c.stopped(); ++i) {
        const std::string& path = clips[i];
        const std::string name = fileName(path);
        const auto clipStarted = Clock::now();
        try {
            const ClipInfo clip = NikonRaw::info(path);
            // Counted as soon as the clip's information is read, so a clip that fails later still
            // adds its size to the total.
            sourceBytes += clip.fileSize;
            std::shared_ptr<const StagedClip> staged;
            if (staging) {
                // With clips A, B and C, B is read while A converts. If B's information cannot be
                // read, its copy is still pending when C's turn comes; comparing the path keeps C
                // from being converted out of B's data.
                if (pending && pending->clip() == path) {
                    staged = removedAfterUse(pending->take());
                } else {
                    pending.reset();  // made for a clip that was skipped: stopped and removed
                    staged = removedAfterUse(Stager::stage(path, &c.control));
                }
                // Started before the RAW job so that the next copy is made while this clip
                // converts. At most one clip is read ahead, and the last clip leaves the pointer
                // null.
                pending = i + 1 < clips.size() ? std::make_unique<Stager::ReadAhead>(clips[i + 1]) : nullptr;
            }
            // The jobs read from the staged copy, while the output names and the size shown come
            // from the original clip.
            const ClipInfo source = staged ? staged->clip(clip) : clip;
            RawJob rawJob(source, raw, OutputNaming::raw(clip, raw, folder, NameStyle::original));
            rawJob.control = &c.control;
            const double rawSeconds = rawJob.run(progressPrinter(name + " RAW")).seconds;

            // Everything but the context is captured by value, because an overlapped proxy
            // outlives this pass of the loop. The captured staged pointer also keeps the copy on
            // disk until the proxy is done. The context can be a reference since all tasks are
            // waited for before the function returns.
            auto runProxy = [=, &c](bool overlapped) {
                try {
                    H265Job job(source, proxy, OutputNaming::h265(clip, proxy, folder, NameStyle::original));
                    job.control = &c.control;
                    const double proxySeconds = job.run(progressPrinter(name + " proxy")).seconds;
                    const std::string suffix = overlapped ? " (sobreposto)"
                                               : staged  ? formatted(" · leitura %.1f s", staged->seconds())
                                                         : "";
                    printOver(formatted("  %s %s  RAW %.1f s · proxy %.1f s · clip %.1f s%s", name.c_str(),
                                        Estimator::format(clip.fileSize).c_str(), rawSeconds, proxySeconds,
                                        secondsSince(clipStarted), suffix.c_str()));
                } catch (const std::exception& e) {
                    // Errors must be caught here: in an overlapped task an exception would be
                    // stored in the future, and wait() does not rethrow it, so the failure would
                    // go unreported.
                    c.failed("  " + name + (overlapped ? " proxy: " : ": ") + describe(e));
                }
            };
            if (overlap) {
                // Each task waits for the one before it, which gives one proxy at a time in clip
                // order. The first has no predecessor, and waiting on an empty future is
                // undefined, hence the valid() test. The futures are shared because both the next
                // task and the final loop wait on them.
                const std::shared_future<void> previous = proxies.empty() ? std::shared_future<void>() : proxies.back();
                proxies.push_back(std::async(std::launch::async, [previous, runProxy]() {
                                      if (previous.valid()) previous.wait();
                                      runProxy(true);
                                  }).share());
            } else {
                runProxy(false);
            }
        } catch (const std::exception& e) {
            c.failed("  " + name + ": " + describe(e));
        }
    }
    // After a stop or a failed last clip, a copy may still be pending; it is let go before the
    // wait for the proxies.
    pending.reset();
    // Waiting before the clock is read makes the total include the overlapped proxies.
    for (auto& p : proxies) p.wait();
    const double seconds = secondsSince(started);
    // The clip count is the number given, not the number converted. The rate uses decimal
    // megabytes over the whole run: 50 GB in 500 s print as 100 MB/s.
    print(formatted("  TOTAL %d clips %s em %.1f s (%.0f MB/s de origem) · stage=%s", int(clips.size()),
                    Estimator::format(sourceBytes).c_str(), seconds, double(sourceBytes) / 1e6 / seconds,
                    staging ? (overlap ? "1 sobreposto" : "1") : "0"));
}

} // namespace kqconv
