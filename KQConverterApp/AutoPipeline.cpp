/*
 * Queues the clips handed over from watch folders and runs them one at a time through up to three
 * steps: verified copy, RAW and H.265 proxy. A hand-over is read on a background thread, queued by
 * append and started by autoRun. The steps then run in a Run on a worker thread, and finish books
 * the outcome on the main thread and calls autoRun again until nothing waits. Meanwhile the next
 * clip may be read ahead, and that copy is either taken by its own run or dropped. Queue,
 * read-ahead and time model change on the main thread only, so workers post their changes there.
 */
#include "AutoPipeline.hpp"

#include "AppModel.hpp"

#include "container/KQError.hpp"
#include "develop/H265Job.hpp"
#include "loc/L10n.hpp"
#include "raw/Estimator.hpp"
#include "raw/Offload.hpp"
#include "raw/OutputNaming.hpp"
#include "raw/Profiles.hpp"
#include "raw/RawJob.hpp"

#include <algorithm>
#include <functional>

namespace kq {
namespace fs = std::filesystem;

namespace {

using State = QueueItem::State;

std::string fileName(const Path& url) { return url.filename().string(); }

// The steps, known by the keys of their names.
constexpr const char* copyStep = "wf.stepBackup";
constexpr const char* rawStep = "wf.stepRaw";
constexpr const char* proxyStep = "wf.stepProxy";

// Failed, stopped and changed items do not match, so autoRun cannot start a failing clip over and
// over; they must be put back to waiting first.
bool isWaitingAuto(const QueueItem& it) { return it.isAuto() && it.state == State::waiting; }

// Back to waiting; the steps done stay done, so they are not repeated.
void requeue(QueueItem& it) {
    it.state = State::waiting;
    it.status = Text::key("queue.waiting");
    it.progress = 0;
    for (AutoStep& step : it.steps) {
        // A done step also keeps its progress and note. autoRun collects the names of these steps
        // and the next run passes over them.
        if (step.state == AutoStep::State::done) continue;
        step.state = AutoStep::State::waiting;
        step.progress = 0;
        step.note = Text();
    }
}

} // namespace

// A read-ahead still held here was claimed by no run, so its copy is discarded here. The get waits
// until the task has delivered a result, which is null when nothing was copied.
AutoPipeline::~AutoPipeline() {
    if (prefetch)
        if (const auto copy = prefetch->task.get()) copy->discard();
}

// ----- Queueing handed-over clips -----

H265Settings AutoPipeline::proxySettings(const WatchFolder& folder) const {
    // The order is the folder's named profile, then the folder's own settings, then the H.265
    // settings now set in the window. A name that the store no longer knows falls through to the
    // next choice instead of failing.
    if (folder.proxyProfileName)
        if (auto profile = H265ProfileStore::shared().profile(*folder.proxyProfileName)) return profile->settings;
    if (folder.proxySettings) return *folder.proxySettings;
    return model_.h265();
}

// Sorts a hand-over by the row already at its path; the history key tells the same state of a clip
// from another one. A waiting automatic row with the same key gives alreadyQueued, a row the user
// added by hand gives heldBack, and a finished automatic row with another key gives fresh,
// whereupon append replaces it.
AutoPipeline::Arrival AutoPipeline::arrival(const Path& url, const std::string& key) const {
    const QueueItem* queued = model_.find(url);
    if (!queued) return Arrival::fresh;
    const bool sameClip = queued->isAuto() && queued->historyKey == key;
    // A finished row gives way; a failed run of this very clip runs again, keeping its done steps.
    if (queued->isAuto() && queued->finished()) return sameClip && queued->state == State::failed ? Arrival::retry : Arrival::fresh;
    return sameClip ? Arrival::alreadyQueued : Arrival::heldBack;
}

// Deals with the hand-overs that need no new row and returns true for them; false tells
// enqueueWatch to go on and build an item. The retry case may dereference the item because arrival
// has just found it in the queue.
bool AutoPipeline::settle(Arrival arrival, const Path& url, const std::string& key) {
    switch (arrival) {
    case Arrival::fresh: return false;
    case Arrival::alreadyQueued: break;
    case Arrival::retry:
        requeue(*model_.item(url));
        autoSuspended = false;
        autoRun();
        break;
    // The set of noted keys limits the log to one line per key although the hand-over repeats.
    // append forgets the key once its clip is queued.
    case Arrival::heldBack:
        // Offered again at every poll until the row at its path is finished or removed.
        if (heldBackNoted_.insert(key).second) model_.watch.log(Text::key("watch.samePath", {Text(fileName(url))}));
        model_.watch.release(key);
        break;
    }
    return true;
}

// Checks the hand-over on the main thread, reads the clip in the background and builds the queue
// item back on the main thread. The row at the path is judged twice, because the queue can change
// while the file is being read.
void AutoPipeline::enqueueWatch(const Path& url, const WatchFolder& folder, const FileStamp& stamp) {
    const std::string key = WatchService::key(url, stamp, folder.cards);
    if (settle(arrival(url, key), url, key)) return;

    std::optional<RawProfile> profile = ProfileStore::shared().profile(folder.profileName);
    // A folder whose profile is gone uses the first stored one. A profile is needed even when the
    // RAW step is off, since autoRun dereferences the item's autoSettings for each run.
    if (!profile && !ProfileStore::shared().profiles().empty()) profile = ProfileStore::shared().profiles().front();
    if (!profile) {
        model_.watch.log(Text::key("watch.noProfile"));
        return;
    }
    // A step counts only when it is enabled and has a destination. With backup enabled but no
    // backup folder, and RAW fully set, the item gets the RAW step alone; the clip is refused only
    // when no step is left.
    const bool backup = folder.backupEnabled && folder.backupDestination;
    const bool raw = folder.rawEnabled && folder.destinationURL();
    const bool proxy = folder.proxyEnabled && folder.proxyDestination;
    if (!backup && !raw && !proxy) {
        model_.watch.log(Text::key("wf.noDest", {folder.sourceName()}));
        return;
    }

    // Folder, profile and stamp are captured by value: the caller's references may be gone by the
    // time the read ends. Reading the clip here keeps a slow disk from blocking the main thread.
    model_.background_.spawn([this, url, folder, profile = *profile, backup, raw, proxy, stamp, key](JobControl&) {
        std::optional<ClipInfo> clip;
        try {
            clip = NikonRaw::info(url);
        } catch (const std::exception&) {
            // Reported below as a clip that cannot be read.
        }
        model_.background_.post([this, url, folder, profile, backup, raw, proxy, stamp, key, clip] {
            if (!clip) {
                model_.watch.log(Text::key("watch.errorIn", {Text(fileName(url)), Text("?")}));
                // The unreadable clip is recorded under its key, which is made from the file
                // stamp, so a later state of the file counts as a new clip.
                model_.watch.markProcessed(key);
                return;
            }
            // Another hand-over of the path may have queued it meanwhile.
            if (settle(arrival(url, key), url, key)) return;
            QueueItem item;
            item.clip = *clip;
            item.status = Text::key("queue.waiting");
            item.autoSettings = profile.settings;
            item.autoDestination = folder.destinationURL();
            item.autoFolder = folder;
            // finish compares this stamp with the file's stamp at the end of the run to notice a
            // clip that was still growing or was replaced.
            item.handedOver = stamp;
            item.historyKey = key;
            item.autoHasRaw = raw;
            std::vector<Text> labels;
            // Steps are added in the order in which Run::execute works through them. Their names
            // must equal the ones used there, because setStep and doneBefore find a step by its
            // name.
            auto addStep = [&](Text name, Text detail) {
                AutoStep step;
                step.name = std::move(name);
                step.detail = std::move(detail);
                item.steps.push_back(std::move(step));
            };
            if (backup) {
                labels.push_back(Text::key(copyStep));
                addStep(Text::key(copyStep), Text::key("wf.stepBackupDetail"));
            }
            if (raw) {
                const RawSettings& s = profile.settings;
                labels.push_back(Text(profile.displayName()));
                std::string detail = rawOutputLabel(s, *clip);
                if (s.chromaNR) detail += " · CNR";
                addStep(Text::key(rawStep), Text(detail));
            }
            if (proxy) {
                const H265Settings settings = proxySettings(folder);
                // The proxy settings are fixed at this moment, like the RAW settings above. Later
                // edits to the profile or to the window do not reach a clip that is already
                // queued.
                item.autoProxy = settings;
                labels.push_back(folder.proxyProfileName ? Text(*folder.proxyProfileName) : Text::key(proxyStep));
                addStep(Text::key(proxyStep),
                        Text(proxyOutputLabel(settings, *clip) + " · " + lookLabel(settings.colorSpace)));
            }
            // Puts the separator before each label but the first: the labels A, B and C become "A
            // + B + C", and a single label stays as it is.
            for (size_t i = 0; i < labels.size(); ++i) item.autoProfile = item.autoProfile + Text(i ? " + " : "") + labels[i];
            append(std::move(item), folder);
        });
    });
}

// Puts the item at the end of the queue and tries to start it. A new arrival also lifts a
// suspension, so the whole waiting queue moves again. If a run is on, autoRun returns at once and
// finish calls it later.
void AutoPipeline::append(QueueItem item, const WatchFolder& folder) {
    const Path url = item.id();
    auto& queue = model_.items.edit();
    std::erase_if(queue, [&](const QueueItem& it) { return it.id() == url; });  // a finished row at its path
    // Must come before the item is moved into the queue, as its key is read here.
    heldBackNoted_.erase(item.historyKey);
    queue.push_back(std::move(item));
    model_.watch.log(Text("+ " + fileName(url) + " (") + folder.sourceName() + Text(")"));
    autoSuspended = false;
    autoRun();
}

// ----- What the views show -----

bool AutoPipeline::hasWaitingAuto() const {
    // Besides waiting items this counts stopped and failed ones, which resumeAuto would put back
    // to waiting.
    if (model_.isRunning()) return false;
    const auto& queue = model_.items();
    // A changed item waits for the watch service to hand its settled clip over, not for the user.
    return std::any_of(queue.begin(), queue.end(), [](const QueueItem& it) {
        return it.isAuto() && it.state != State::done && it.state != State::changed;
    });
}

// Searches in queue order. The given clip is passed over even if its own state still reads
// waiting.
std::optional<QueueItem> AutoPipeline::nextWaitingAuto(const Path& after) const {
    for (const QueueItem& it : model_.items())
        if (isWaitingAuto(it) && it.id() != after) return it;
    return std::nullopt;
}

// Changes the given parts of one step and leaves the absent ones as they are, so copy can report
// progress without touching state or note. The posted call may arrive after the user removed the
// row; then nothing happens.
void AutoPipeline::setStep(const Path& url, const Text& name, std::optional<AutoStep::State> state,
                           std::optional<double> progress, std::optional<Text> note) {
    const QueueItem* found = model_.find(url);
    if (!found || std::none_of(found->steps.begin(), found->steps.end(), [&](const AutoStep& s) { return s.name == name; }))
        return;
    // Fetched only after the read-only search above has succeeded, because item() announces a
    // change to the views.
    std::vector<AutoStep>& steps = model_.item(url)->steps;
    AutoStep& step = *std::find_if(steps.begin(), steps.end(), [&](const AutoStep& s) { return s.name == name; });
    if (state) step.state = *state;
    if (progress) step.progress = *progress;
    if (note) step.note = std::move(*note);
}

// Weights each automatic item by its frames. With one finished clip of 100 frames and one of 300
// frames whose steps stand at 0.5, the fraction is (100 + 150) / 400 = 0.625. There is no value
// without automatic items or a current clip.
std::optional<AutoPipeline::AutoProgress> AutoPipeline::autoQueueProgress() const {
    const auto& queue = model_.items();
    if (std::none_of(queue.begin(), queue.end(), [](const QueueItem& it) { return it.isAuto(); }) || !model_.currentID())
        return std::nullopt;
    AutoProgress result;
    double weights = 0, sum = 0;
    for (const QueueItem& it : queue) {
        if (!it.isAuto()) continue;
        ++result.total;
        // At least 1, so a clip with no frames still counts and the sum of the weights cannot be
        // zero.
        const double weight = std::max<double>(it.clip.frameCount, 1);
        weights += weight;
        if (it.finished()) {
            ++result.done;
            sum += weight;
        } else {
            sum += weight * it.stepsProgress();
        }
    }
    result.fraction = weights > 0 ? sum / weights : 0;
    return result;
}

// Takes the first running step and counts from one: index 1 of three steps reads as step 2 of 3.
// There is none until a step is marked running, for instance while the clip is still being staged.
std::optional<AutoPipeline::StepProgress> AutoPipeline::currentStep() const {
    if (!model_.currentID()) return std::nullopt;
    const QueueItem* it = model_.find(*model_.currentID());
    if (!it) return std::nullopt;
    for (size_t j = 0; j < it->steps.size(); ++j)
        if (it->steps[j].state == AutoStep::State::running)
            return StepProgress{L("wf.stepOf", {int(j + 1), int(it->steps.size()), it->steps[j].name.render()}),
                                it->steps[j].progress};
    return std::nullopt;
}

// ----- Runs -----

// One automatic item's run, on a thread of its own: staging, then the steps in
// the order Copy, RAW, Proxy. A failed step does not keep the next ones from
// running; a stop does. Every change of model state is posted to the main thread.
struct AutoPipeline::Run {
    Run(AppModel& model, std::shared_ptr<JobControl> ctl, ClipInfo clip, RawSettings settings, NameStyle style)
        : model(model), ctl(std::move(ctl)), clip(std::move(clip)), settings(std::move(settings)), style(style) {}

    AppModel& model;
    std::shared_ptr<JobControl> ctl;
    ClipInfo clip;
    RawSettings settings;
    H265Settings proxy;
    NameStyle style;
    std::optional<Path> backupFolder, rawFolder, proxyFolder;
    std::vector<Text> doneNames;  // steps done by an earlier run of the item
    // Whether the steps should read a local copy instead of the clip itself; stageClip makes that
    // copy only if a step is left to do.
    bool stage = false;
    std::optional<Prefetch> prefetched;

    // What the finish reads.
    bool stopped = false;
    // One entry per step: results for steps done now or earlier, failures for those that threw.
    // The worker fills both, and finish reads them after execute has returned, so they need no
    // lock.
    std::vector<Text> results, failures;
    std::shared_ptr<StagedClip> staged;

    void execute();

private:
    // The functions posted from the steps capture the model and copies of the values, not this
    // Run, so the main thread reads no field that the worker may still be changing.
    template <typename F>
    void post(F f) {
        model.background_.post(std::move(f));
    }
    void stageClip(bool anyLeft);
    bool doneBefore(const Text& name) const {
        return std::find(doneNames.begin(), doneNames.end(), name) != doneNames.end();
    }
    void step(const Text& name, const std::function<Text()>& body);
    std::function<void(int, int)> frameProgress(const Text& name);
    // Runs the step's job into a file of its own in the folder, named as the naming names it.
    template <class Job, class Settings>
    auto runJob(const Text& name, const ClipInfo& working, const Settings& jobSettings, const Path& folder,
                Path (*naming)(const ClipInfo&, const Settings&, const Path&, NameStyle));
    Text copy(const Text& name);
    Text recompress(const Text& name, const ClipInfo& working);
    Text exportProxy(const Text& name, const ClipInfo& working);
};

// Starts the first waiting item if nothing else runs. It may be called at any time on the main
// thread, as the checks at its head make extra calls harmless. Without automatic start it needs
// autoApproved.
void AutoPipeline::autoRun() {
    if (model_.isRunning() || model_.isBenchmarking() || autoSuspended) return;
    const auto& queue = model_.items();
    auto next = std::find_if(queue.begin(), queue.end(), isWaitingAuto);
    if (next == queue.end()) {
        // The approval lasts for one stretch of work: once nothing waits it lapses, and clips that
        // arrive later need a new one unless automatic start is on.
        autoApproved = false;
        return;
    }
    if (!model_.watch.autoStart() && !autoApproved) return;
    // A copy, so the folder reference below stays valid even if the queue changes.
    const QueueItem it = *next;
    const std::optional<WatchFolder>& folder = it.autoFolder;

    auto run = std::make_shared<Run>(model_, model_.startControl(), it.clip, *it.autoSettings, model_.nameStyle());
    // A clip's own white balance is the export job's to decide for a proxy.
    run->proxy = it.autoProxy.value_or(H265Settings{});
    run->proxy.kelvin.reset();
    run->proxy.tint.reset();
    // The date folder name is worked out once from the clip and used for all three destinations,
    // so copy, RAW and proxy land in folders of the same name. Without dateFolders the path stays
    // as set.
    const std::string dateName = Offload::dateFolderName(it.clip.url);
    auto dated = [&](Path path) -> std::optional<Path> {
        if (folder && folder->dateFolders) path /= dateName;
        return path;
    };
    if (folder && folder->backupEnabled && folder->backupDestination) run->backupFolder = dated(*folder->backupDestination);
    if ((!folder || folder->rawEnabled) && it.autoDestination) run->rawFolder = dated(*it.autoDestination);
    if (folder && folder->proxyEnabled && folder->proxyDestination) run->proxyFolder = dated(*folder->proxyDestination);
    const bool card = folder && folder->cards;
    run->stage = Stager::shouldStage(it.clip, card);
    // Also clears a read-ahead made for a different clip, for example after the queue order
    // changed; that one is cancelled and this run stages its clip itself.
    run->prefetched = takePrefetch(it.clip.url);
    for (const AutoStep& step : it.steps)
        if (step.state == AutoStep::State::done) run->doneNames.push_back(step.name);

    QueueTimeModel kind(folder, run->stage);
    // The recorded times are kept while the kind of run stays the same. Another kind starts an
    // empty model, so that its predictions are not drawn from runs that work differently.
    if (!queueModel || queueModel->key != kind.key) queueModel = kind;
    autoClipStarted = Timer::now();
    pausedDuringClip = false;
    model_.currentID.set(it.clip.url);
    model_.meter = RateMeter();
    model_.batchPending.clear();
    model_.batchLabel = Text::key("watch.converting", {Text(fileName(it.clip.url))});
    model_.statusLine.set(model_.batchLabel.render());
    // A clip that is retried is listed once, however often it runs.
    if (std::find(model_.batchURLs.begin(), model_.batchURLs.end(), it.clip.url) == model_.batchURLs.end())
        model_.batchURLs.push_back(it.clip.url);
    updateAutoETA();
    model_.watch.setStatus(model_.batchLabel);

    // The task's own token goes unused, since the steps obey run->ctl. The shared pointer keeps
    // the Run alive for both the worker and the posted finish, whichever ends last.
    model_.background_.spawn([this, run](JobControl&) {
        run->execute();
        model_.background_.post([this, run] { finish(*run); });
        // The finish is queued before the copy goes, and only this thread reads the copy.
        if (run->staged) run->staged->discard();
    });
}

void AutoPipeline::Run::execute() {
    const Text copyName = Text::key(copyStep), rawName = Text::key(rawStep), proxyName = Text::key(proxyStep);
    bool anyLeft = false;
    // Decides whether a staged copy is worth making. After a run in which copy and RAW succeeded
    // and the proxy failed, only the proxy step makes this true; with all steps done nothing is
    // staged.
    for (const auto& [name, folder] : {std::pair{copyName, backupFolder}, std::pair{rawName, rawFolder},
                                       std::pair{proxyName, proxyFolder}})
        anyLeft = anyLeft || (folder && !doneBefore(name));
    stageClip(anyLeft);
    // The jobs read from this clip, which points at the staged copy if there is one. File names,
    // progress and log lines keep using the original clip.
    const ClipInfo working = staged ? staged->clip(clip) : clip;
    if (backupFolder) step(copyName, [&] { return copy(copyName); });
    if (rawFolder) step(rawName, [&] { return recompress(rawName, working); });
    if (proxyFolder) step(proxyName, [&] { return exportProxy(proxyName, working); });
}

void AutoPipeline::Run::stageClip(bool anyLeft) {
    const Path url = clip.url;
    if (stage && anyLeft) {
        // The read-ahead's own token: a stop meanwhile takes effect once it has ended.
        if (prefetched) staged = prefetched->task.get();
    } else if (prefetched) {
        // A copy this run would not read is not kept.
        prefetched->ctl->cancel();
        if (const auto copy = prefetched->task.get()) copy->discard();
    }
    // Reached without a copy either because there was no read-ahead or because it delivered null.
    // A run already cancelled does not begin a new copy.
    if (stage && anyLeft && !staged && !ctl->isCancelled()) {
        try {
            staged = Stager::stage(url, ctl.get(), [this, url](double fraction) {
                if (!UIThrottle::shared().ready(url, fraction >= 1)) return;
                post([&model = model, url, fraction] {
                    model.setStatus(url, Text::key("wf.reading", {int(fraction * 100)}), fraction);
                    model.pipeline.updateAutoETA();
                });
            });
        } catch (const std::exception&) {
            // Without a copy the steps read the clip itself; a stop ends the run.
            stopped = ctl->isCancelled();
        }
    }
    // By now this clip is either copied or on a source that is not slow, or staging failed. The
    // flag holds back the next read-ahead in the last case, when the steps still read the slow
    // source themselves.
    post([&model = model, url, cardFree = staged || !Stager::isSlowSource(url)] {
        model.pipeline.startPrefetch(url, cardFree);
    });
}

// Runs one step and books its outcome. Success adds a result, a stop makes the following steps
// return at once, and any other error is noted as a failure while the next step still runs.
void AutoPipeline::Run::step(const Text& name, const std::function<Text()>& body) {
    if (stopped) return;
    if (doneBefore(name)) {
        results.push_back(Text(doneMark) + name);
        return;
    }
    const Path url = clip.url;
    post([&model = model, url, name] {
        // A fresh meter, so the speed of the previous step does not distort this one's.
        model.meter = RateMeter();
        model.setStatus(url, name, 0);
        model.pipeline.setStep(url, name, AutoStep::State::running, 0.0);
    });
    try {
        Text result = body();
        results.push_back(result);
        post([&model = model, url, name, result] { model.pipeline.setStep(url, name, AutoStep::State::done, 1.0, result); });
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Once the run is cancelled, any error is taken as a result of the stop and not reported
        // as a failure of the step.
        if (isCancellation(error) || ctl->isCancelled()) {
            stopped = true;
            post([&model = model, url, name] {
                model.pipeline.setStep(url, name, AutoStep::State::failed, std::nullopt,
                                       Text(stopMark) + Text::key("queue.stopped"));
            });
            return;
        }
        const Text description(describe(error));
        const Text failure = name + Text(": ") + description;
        failures.push_back(failure);
        post([&model = model, url, name, description, failure] {
            model.pipeline.setStep(url, name, AutoStep::State::failed, std::nullopt, description);
            model.watch.log(Text::key("watch.errorIn", {Text(fileName(url)), failure}));
        });
    }
}

std::function<void(int, int)> AutoPipeline::Run::frameProgress(const Text& name) {
    return [this, url = clip.url, name](int done, int total) {
        if (!UIThrottle::shared().ready(url, done >= total)) return;
        post([&model = model, url, done, total, name] { model.progress(url, done, total, name); });
    };
}

// Reads the staged copy when there is one and passes its known hash along, together with the
// clip's own path. The log shows the first 12 characters of the SHA-256, or says that the file was
// already there.
Text AutoPipeline::Run::copy(const Text& name) {
    const Path url = clip.url;
    const Offload::Result r = Offload::copyVerified(
        staged ? staged->url() : url, *backupFolder, ctl.get(),
        staged ? std::optional<std::string>(staged->sha256()) : std::nullopt, url, [this, url, name](double fraction) {
            if (!UIThrottle::shared().ready(url, fraction >= 1)) return;
            post([&model = model, url, fraction, name] {
                model.setStatus(url, name + Text(" · " + std::to_string(int(fraction * 100)) + "%"), fraction);
                model.pipeline.setStep(url, name, std::nullopt, fraction);
            });
        });
    const std::string target = fileName(r.destination);
    const Text detail = r.skipped ? Text::key("wf.alreadyCopied", {Text(target)})
                                  : Text(target + " · SHA-256 " + r.sha256.substr(0, 12) + "…");
    post([&model = model, line = Text(fileName(url) + " → ") + detail] { model.watch.log(line); });
    return Text(doneMark) + name;
}

template <class Job, class Settings>
auto AutoPipeline::Run::runJob(const Text& name, const ClipInfo& working, const Settings& jobSettings,
                               const Path& folder, Path (*naming)(const ClipInfo&, const Settings&, const Path&, NameStyle)) {
    fs::create_directories(folder);
    // The name is made from the original clip, not from working, whose path may be that of the
    // staged copy. The guard then refuses an output that would be the source itself, before the
    // job opens anything.
    const Path output = Offload::uniqueURL(naming(clip, jobSettings, folder, style));
    OutputNaming::guardNotSource(output, clip.url);
    Job job(working, jobSettings, output);
    // The job gets a plain pointer; the Run holds the shared owner and outlives the job.
    job.control = ctl.get();
    return job.run(frameProgress(name));
}

Text AutoPipeline::Run::recompress(const Text& name, const ClipInfo& working) {
    const RawReport r = runJob<RawJob>(name, working, settings, *rawFolder, &OutputNaming::raw);
    // 240 frames in 8 seconds give 30 fps. The lower bound of 0.001 s avoids a division by zero
    // for a run too short to measure.
    const double speed = r.frames / std::max(r.seconds, 0.001);
    // The output is complete: a speed that cannot be stored does not fail the step.
    persist(Throughput::key, [&] { Throughput::record(Throughput::classKey(clip, settings), speed); });
    const Text head = Text(fileName(clip.url) + " → " + fileName(r.destination) + ": ") + Text::bytes(r.bytes);
    const std::string fps = formatText("%.1f", std::initializer_list<FormatArg>{speed});
    post([&model = model, head, fps, bytes = r.bytes] {
        model.watch.log(head + Text(", " + fps + " fps"));
        model.appendLog(head + Text(" (" + fps + " fps)"));
        // The number itself means nothing; changing it announces to the views that the stored
        // speeds have changed.
        model.throughputVersion.set(model.throughputVersion() + 1);
        model.batchRawBytes += bytes;
    });
    return Text(doneMark) + Text::bytes(r.bytes);
}

Text AutoPipeline::Run::exportProxy(const Text& name, const ClipInfo& working) {
    const H265Report r = runJob<H265Job>(name, working, proxy, *proxyFolder, &OutputNaming::h265);
    post([&model = model, line = Text(fileName(clip.url) + " → " + fileName(r.destination) + ": ") + Text::bytes(r.bytes),
          bytes = r.bytes] {
        model.watch.log(line);
        model.appendLog(line);
        model.batchProxyBytes += bytes;
    });
    return Text(doneMark) + Text::bytes(r.bytes);
}

// Books the outcome on the main thread. The order of the tests matters: a stop comes first, then a
// missing or changed source, and only then the step results, because outputs of a changed clip do
// not count even if every step succeeded. A row removed during the run gets no result.
void AutoPipeline::finish(const Run& run) {
    const ClipInfo& clip = run.clip;
    const Path& url = clip.url;
    const Text name(fileName(url));
    // The control is asked as well, since a stop can arrive after the last step has ended, when no
    // step is left to notice it.
    const bool stopped = run.stopped || run.ctl->isCancelled();
    WatchService& watch = model_.watch;
    if (stopped) {
        model_.handleStopped(clip, std::make_exception_ptr(KQError::cancelled()));
        watch.log(Text::key("job.stopped") + Text(": ") + name);
    } else if (QueueItem* it = model_.item(url)) {
        const std::optional<FileStamp> now = FileStamp::of(url);
        const std::string key = it->historyKey;
        if (!now) {
            // A card pulled out: nothing is recorded, and the clip runs again once it is back.
            model_.setResult(url, State::failed, Text::key("common.error") + Text(": ") + Text::key("watch.sourceGone", {name}), 0);
            watch.log(Text::key("watch.sourceGone", {name}));
            watch.release(key);
        } else if (it->handedOver && *now != *it->handedOver) {
            // Still arriving, or replaced: the outputs hold an earlier state of the clip, so no
            // step counts as done. Its new state has a new history key, handed over once it settles.
            model_.setResult(url, State::changed, Text::key("watch.clipChanged", {name}), 0);
            for (AutoStep& step : model_.item(url)->steps) step = AutoStep{step.name, step.detail, 0, {}, {}};
            watch.log(Text::key("watch.clipChanged", {name}));
        } else if (!run.failures.empty()) {
            // Not recorded: the item can run again from the queue, and after a restart.
            Text text = Text::key("common.error") + Text(": ");
            for (size_t i = 0; i < run.failures.size(); ++i) text = text + Text(i ? " · " : "") + run.failures[i];
            model_.setResult(url, State::failed, text, 0);
        } else {
            // A single result is shown as it is, such as the size of the file. With two or more
            // the text gives their number, which includes steps done by an earlier run.
            const Text text = run.results.size() == 1
                                  ? run.results[0]
                                  : Text(doneMark) + Text::key("wf.allDone", {int(run.results.size())});
            model_.setResult(url, State::done, text, 1);
            watch.markProcessed(key);
            // The time is taken from the clock, so a run with a pause in it would teach the model
            // too long a duration. Failed, changed and stopped runs do not get here either.
            if (!pausedDuringClip && autoClipStarted && queueModel)
                queueModel->record(clip.fileSize,
                                   std::chrono::duration<double>(Timer::now() - *autoClipStarted).count());
        }
        model_.batchDoneBytes.set(model_.batchDoneBytes() + clip.fileSize);
    }
    // No clip has this path, so the call drops whatever is being read ahead.
    if (stopped) takePrefetch("/");
    autoClipStarted.reset();
    // The finished run is closed and currentID cleared before autoRun, which does nothing while a
    // run is on.
    model_.endControl();
    model_.currentID.set(std::nullopt);
    watch.setStatus(Text::key(watch.active() ? "watch.watching" : "watch.stopped"));
    autoRun();
    // autoRun sets currentID when it starts another item. If it is still empty, the batch is over
    // and its status and estimates are cleared.
    if (!model_.currentID()) {
        if (stopped) {
            model_.statusLine.set(L("status.stopped"));
        } else {
            model_.announceDone();
            model_.statusLine.set(L("status.ready"));
        }
        model_.queueETA.set("");
        model_.batchStarted.set(std::nullopt);
        model_.secondsLeft.set(std::nullopt);
    }
}

// Puts stopped and failed automatic items back to waiting, with their done steps kept. Changed
// items are left alone, as they need a new hand-over, and so are the rows added by hand.
void AutoPipeline::resumeAuto() {
    autoSuspended = false;
    for (QueueItem& it : model_.items.edit())
        if (it.isAuto() && (it.state == State::stopped || it.state == State::failed)) requeue(it);
    autoRun();
}

// ----- Read-ahead and the queue estimate -----

void AutoPipeline::startPrefetch(const Path& after, bool cardFree) {
    // One read-ahead at a time, and under the same conditions as autoRun, so nothing is copied for
    // a run that would not start. Only the very next waiting item is considered: if it needs no
    // staging, later ones are not looked at.
    if (!cardFree || prefetch || autoSuspended) return;
    if (!model_.watch.autoStart() && !autoApproved) return;
    const std::optional<QueueItem> next = nextWaitingAuto(after);
    if (!next) return;
    const bool card = next->autoFolder && next->autoFolder->cards;
    if (!Stager::shouldStage(next->clip, card)) return;
    const Path url = next->clip.url;
    auto result = std::make_shared<std::promise<std::shared_ptr<StagedClip>>>();
    model_.setStatus(url, Text::key("wf.reading", {0}), 0);
    auto token = model_.background_.spawn([this, url, result](JobControl& token) {
        // The copy is work in advance and should yield to the clip being converted.
        lowerThreadPriority();
        std::shared_ptr<StagedClip> staged;
        try {
            staged = Stager::stage(url, &token, [this, url, &token](double fraction) {
                model_.background_.post([this, url, &token, fraction] {
                    // A dropped read-ahead no longer speaks for its item.
                    if (token.isCancelled()) return;
                    if (const QueueItem* it = model_.find(url); it && it->state != State::done)
                        model_.setStatus(url, Text::key("wf.reading", {int(fraction * 100)}), fraction);
                });
            });
        } catch (...) {  // nothing read ahead: the clip's own run stages it again
        }
        // Set on failure too, then with null: the run and the clean-up wait on this result and
        // need an answer in every case.
        result->set_value(staged);
        model_.background_.post([this, url, &token, copied = bool(staged)] {
            // The clip's run has begun and waits for this copy: its status is the run's.
            if (token.isCancelled() || model_.currentID() == url) return;
            if (const QueueItem* it = model_.find(url); it && it->state != State::done)
                model_.setStatus(url, Text::key(copied ? "wf.readAhead" : "queue.waiting"), 0);
        });
    });
    // A shared future, because the Prefetch is handed on and its task copied into another thread
    // that waits for the same result.
    prefetch = Prefetch{url, token, result->get_future().share()};
}

// Empties the slot in any case, so a new read-ahead can start. The copy goes to the caller only if
// it belongs to the given clip; otherwise it is cancelled and the item's status returns to
// waiting.
std::optional<AutoPipeline::Prefetch> AutoPipeline::takePrefetch(const Path& url) {
    if (!prefetch) return std::nullopt;
    Prefetch taken = std::move(*prefetch);
    prefetch.reset();
    if (taken.url == url) return taken;
    taken.ctl->cancel();
    // Waiting for the cancelled copy to end could take a while, so this happens on a background
    // thread and not on the main one.
    model_.background_.spawn([task = taken.task](JobControl&) {
        if (const auto copy = task.get()) copy->discard();
    });
    if (const QueueItem* it = model_.find(taken.url); it && it->state != State::done)
        model_.setStatus(taken.url, Text::key("queue.waiting"), 0);
    return std::nullopt;
}

// Adds the rest of the current clip and the predicted time of each waiting one. If 120 s are
// predicted, 50 s have passed and two waiting clips need 60 s each, 190 s are left. During a pause
// the last estimate stays.
void AutoPipeline::updateAutoETA() {
    if (!model_.currentID() || model_.isPaused() || !queueModel) return;
    const Path current = *model_.currentID();
    const QueueItem* it = model_.find(current);
    if (!it || !it->isAuto()) return;
    const double elapsed =
        autoClipStarted ? std::chrono::duration<double>(Timer::now() - *autoClipStarted).count() : 0;
    // A clip that takes longer than predicted counts as 0 s left, so it does not shorten the time
    // of the clips behind it.
    double left = std::max(0.0, queueModel->predict(it->clip.fileSize) - elapsed);
    for (const QueueItem& other : model_.items())
        if (isWaitingAuto(other) && other.id() != current) left += queueModel->predict(other.clip.fileSize);
    model_.queueETA.set(L("eta.batch", {Estimator::format(left)}));
    model_.secondsLeft.set(left);
}

} // namespace kq
