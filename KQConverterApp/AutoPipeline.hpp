#pragma once
// The automatic runs: each clip the watch service hands over becomes an
// automatic queue item with its steps (verified copy, RAW recompression, H.265
// proxy), and waiting items run one at a time on a thread of their own, while
// the next card clip is read ahead. Main thread only, like the model that owns it.
#include "QueueETA.hpp"
#include "QueueItem.hpp"
#include "Watch.hpp"

#include "raw/JobControl.hpp"
#include "raw/Stage.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace kq {

class AppModel;

class AutoPipeline {
public:
    using Date = std::chrono::system_clock::time_point;

    explicit AutoPipeline(AppModel& model) : model_(model) {}
    // Discards a read-ahead copy that nobody took (the model's tasks have ended).
    ~AutoPipeline();
    AutoPipeline(const AutoPipeline&) = delete;
    AutoPipeline& operator=(const AutoPipeline&) = delete;

    // Held back by the user's stop; cleared by a run request and by every newly queued clip.
    bool autoSuspended = false;
    // Set by Convert all: items start although the watch service's automatic start is
    // off, until no automatic item waits.
    bool autoApproved = false;
    // The read-ahead of the next card clip: its own stop token (a paused or stopped
    // run leaves it alone) and the staged copy once read, none when staging failed
    // or was stopped.
    struct Prefetch {
        Path url;
        std::shared_ptr<JobControl> ctl;
        std::shared_future<std::shared_ptr<StagedClip>> task;
    };
    std::optional<Prefetch> prefetch;
    std::optional<QueueTimeModel> queueModel;  // of the running item's kind
    std::optional<Date> autoClipStarted;
    bool pausedDuringClip = false;  // such a clip's time is not learned

    // A clip the watch service found ready, as it found it. A new clip at the path
    // of a finished row takes that row's place; one at the path of a row still to
    // run waits (and is told so once) until that row is finished or removed.
    void enqueueWatch(const Path& url, const WatchFolder& folder, const FileStamp& stamp);
    // The proxy step's settings: the named H.265 profile, else the stored ones,
    // else the H.265 pane's.
    H265Settings proxySettings(const WatchFolder& folder) const;
    // Starts the first waiting automatic item when nothing runs and runs are
    // neither suspended nor held back.
    void autoRun();
    // Stopped and failed items wait again (their done steps stay done), then autoRun().
    void resumeAuto();
    // The time left of the whole automatic queue, predicted by the running kind's time model.
    void updateAutoETA();
    // Starts reading the next waiting automatic clip into a staged copy while
    // the given one runs, when the card is free and that clip qualifies.
    void startPrefetch(const Path& after, bool cardFree);
    // The read-ahead when it is the given clip's; any other is cancelled, its
    // copy discarded once it ends, and its item shown waiting again.
    std::optional<Prefetch> takePrefetch(const Path& url);
    // True while nothing runs and an automatic item may be run by the user (stopped and failed ones count).
    bool hasWaitingAuto() const;
    // The first automatic item that may still run, other than the given clip's.
    std::optional<QueueItem> nextWaitingAuto(const Path& after) const;
    // Changes the given fields of the clip's step of that name; nothing when either is missing.
    void setStep(const Path& url, const Text& name, std::optional<AutoStep::State> state,
                 std::optional<double> progress = std::nullopt, std::optional<Text> note = std::nullopt);
    struct AutoProgress {
        int done = 0;
        int total = 0;
        double fraction = 0;
    };
    // Finished and all automatic items, and the frame-weighted fraction; none while no clip is current.
    std::optional<AutoProgress> autoQueueProgress() const;
    struct StepProgress {
        std::string label;
        double progress = 0;
    };
    // The running step of the current clip.
    std::optional<StepProgress> currentStep() const;

private:
    struct Run;
    // How a handed-over clip meets the queue.
    enum class Arrival { fresh, alreadyQueued, retry, heldBack };
    Arrival arrival(const Path& url, const std::string& key) const;
    // Acts on an arrival that does not queue a new row; true when it did.
    bool settle(Arrival arrival, const Path& url, const std::string& key);
    void append(QueueItem item, const WatchFolder& folder);
    void finish(const Run& run);

    AppModel& model_;
    std::set<std::string> heldBackNoted_;  // history keys already told they wait for a row at their path
};

} // namespace kq
