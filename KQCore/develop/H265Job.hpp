#pragma once
// One H.265 export of one clip: frames developed on several decode streams,
// filtered and converted on the GPU, encoded in order with the clip's audio into
// an HEVC Main10 movie that replaces the destination only once complete.
#include "container/NikonRaw.hpp"
#include "develop/Decoder.hpp"
#include "develop/H265Settings.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <utility>
#include <variant>

namespace kq {

class JobControl;

struct H265Report {
    std::filesystem::path destination;
    int frames = 0;
    uint64_t bytes = 0;  // size of the destination after the move, 0 when unreadable
    double seconds = 0;  // wall time of the run
    std::string engine;  // the decode path used
};

// The developed frames of a run, published by the decode streams under their
// export frame index and taken in order by the job.
class DecodeQueue {
public:
    using Result = std::variant<HalfFrame, std::exception_ptr>;

    // Waits until frame i is published and removes it.
    Result take(int i);
    void publish(int i, Result result);
    // Streams end once they see it.
    void stop();
    bool isStopped() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::map<int, Result> ready_;
    bool stopped_ = false;
};

class H265Job {
public:
    // Without a decoder, opens a REDDecoder on the clip and passes on its error.
    H265Job(ClipInfo clip, H265Settings settings, std::filesystem::path destination,
            std::unique_ptr<RawDecoder> decoder = nullptr);
    ~H265Job();

    // Consulted once per frame; owned by the caller, set before run().
    JobControl* control = nullptr;

    // Called with (frames done, total) after every fifth frame and the last one.
    using Progress = std::function<void(int, int)>;
    // Blocks until the movie is in place. Throws KQError (cancelled when stopped)
    // and leaves no partial output once the frame loop has started.
    H265Report run(const Progress& progress = {});

    // The encoded size of a resolution for a decoder of the given size: even, and
    // 7680 × 4320 for anything wider than 8192.
    static std::pair<int, int> outputSize(OutputResolution resolution, int decoderWidth, int decoderHeight);
    // 4 when the decoder is at least four times the output in both directions, 2 at twice, else 1.
    static int decimation(int decoderWidth, int decoderHeight, int outWidth, int outHeight);

private:
    ClipInfo clip_;
    H265Settings settings_;
    std::filesystem::path destination_;
    std::unique_ptr<RawDecoder> decoder_;
};

} // namespace kq
