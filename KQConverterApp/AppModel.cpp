/*
 * Holds the converter's state and runs its work: the clip queue, the settings of each mode, manual
 * batches, size estimates, the benchmark and the update check. Slow work goes to
 * background_.spawn, and its results come back through background_.post, whose closures change the
 * queue and the published values. A batch handles one clip at a time: startBatch posts nextClip,
 * which starts a job, and the job's posted result calls nextClip again until finishBatch ends the
 * run. Size probes and the benchmark do not start while isRunning is set, and a run does not start
 * during the benchmark. The end of a batch or a benchmark hands over to the pipeline of automatic
 * items through autoRun.
 */
#include "AppModel.hpp"

#include "codec/TicoGPU.hpp"
#include "container/KQError.hpp"
#include "develop/H265Job.hpp"
#include "develop/Lut3D.hpp"
#include "develop/MetalFilters.hpp"
#include "loc/AppInfo.hpp"
#include "loc/KQDebug.hpp"
#include "platform/Defaults.hpp"
#include "platform/Files.hpp"
#include "raw/Estimator.hpp"
#include "raw/RawJob.hpp"
#include "raw/Rewrap.hpp"
#include "raw/SizeProbe.hpp"
#include "raw/Stage.hpp"

#include <QFile>
#include <QMimeData>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kq {
namespace fs = std::filesystem;

namespace {


std::string fileName(const Path& url) { return url.filename().string(); }

std::string oneDecimal(double v) { return formatText("%.1f", std::initializer_list<FormatArg>{v}); }

} // namespace

// Settings that cannot be written (a configuration folder that cannot be
// created or locked) must not stop the application: the failure is logged.
void persist(std::string_view what, const std::function<void()>& write) {
    try {
        write();
    } catch (const std::exception& e) {
        KQDebug::log(std::string(what) + ": not stored: " + e.what());
    }
}

namespace {

NameStyle storedNameStyle() {
    auto& defaults = Defaults::standard();
    if (auto text = defaults.text("kq.nameStyle"))
        if (auto style = NameStyle::fromRawValue(*text)) return *style;
    // Reached when the text is absent or names no known style; the boolean then decides, and
    // without it names are short.
    return defaults.boolean("kq.keepNames").value_or(false) ? NameStyle::original : NameStyle::short_;
}

// Path order by code point after canonical composition, so that the same name
// typed two ways sorts the same.
std::string sortKey(const Path& path) {
    QString text = QString::fromStdString(path.string()).normalized(QString::NormalizationForm_C);
    // UTF-8 bytes compare in code point order, so a plain string comparison of two keys gives the
    // order wanted.
    return text.toStdString();
}

std::string resolutionLabel(OutputResolution resolution, const ClipInfo& clip) {
    return resolution == OutputResolution::source ? clip.resolutionLabel() : std::string(resolution.label());
}

} // namespace

// Without a chosen container the output keeps the clip's flavor, and the label says so.
std::string rawOutputLabel(const RawSettings& settings, const ClipInfo& clip) {
    return resolutionLabel(settings.resolution, clip) + " · " + settings.mode.label() + " · " +
           std::string(settings.container.value_or(clip.flavor).label());
}

// The rate is cut to a whole number: 37.5 shows as 37 Mbps.
std::string proxyOutputLabel(const H265Settings& settings, const ClipInfo& clip) {
    return "H.265 " + resolutionLabel(settings.resolution, clip) + " · " +
           std::to_string(int(settings.megabitsPerSecond)) + " Mbps";
}

std::string lookLabel(OutputColorSpace space) {
    switch (space) {
    case OutputColorSpace::log3g10: return "Log3G10 / RWG";
    case OutputColorSpace::nlog: return "N-Log";
    case OutputColorSpace::rec709: break;
    }
    return "Rec.709 + look";
}

std::string_view rawValue(Tab tab) {
    switch (tab) {
    case Tab::raw: return "raw";
    case Tab::h265: return "h265";
    case Tab::rewrap: return "rewrap";
    }
    return "rewrap";
}

// Searches with rawValue itself, so the two directions cannot disagree. Text that names no tab
// gives none.
std::optional<Tab> tabFromRawValue(std::string_view raw) {
    for (Tab tab : allTabs)
        if (rawValue(tab) == raw) return tab;
    return std::nullopt;
}

// Every step weighs the same, however long it takes. With four steps, two done and one running at
// 0.5, the result is 2.5 / 4 = 0.625; steps in other states add nothing.
double QueueItem::stepsProgress() const {
    if (state == State::done) return 1.0;
    if (steps.empty()) return 0.0;
    double sum = 0;
    for (const AutoStep& step : steps) {
        if (step.state == AutoStep::State::running) sum += step.progress;
        else if (step.state == AutoStep::State::done) sum += 1.0;
    }
    return sum / double(steps.size());
}

// Rethrows the stored exception so that the handlers can tell its type. KQError is tried first
// because it has a description of its own; a thrown value of an unrelated type gets the general
// error text.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const KQError& e) {
        return e.errorDescription();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return L("common.error");
    }
}

// Only a KQError can report a cancellation; whatever else was thrown is a real failure.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const KQError& e) {
        return e.isCancelled();
    } catch (...) {
        return false;
    }
}

// ----- Start-up and background work -----

AppModel::AppModel()
    : nameStyle_(storedNameStyle()), language_(L10n::current()), peers_(std::make_unique<Peers>()) {
    statusLine.set(L("status.ready"));
    showLanguagePicker.set(!AppLanguage::stored().has_value());
    const std::string running = AppInfo::version();
    auto latest = Defaults::standard().text("kq.latestVersion");
    // Shows an update found on an earlier start without waiting for the network. Comparing with
    // the running version drops the notice once that update is installed.
    if (latest && running != "dev" && isNewer(*latest, running)) updateAvailable.set(latest);
    profiles.set(ProfileStore::shared().profiles());
    h265Profiles.set(H265ProfileStore::shared().profiles());
    // The service is the model's own, so it never calls a model that is gone.
    watch.onReady = [this](const WatchService::ScanResult& found) {
        pipeline.enqueueWatch(found.url, found.folder, *found.stamp);
    };
    // The application always offers the GPU transcoder, whatever the environment says.
    TicoGPU::setEnabled(true);
    Stager::cleanAll();
    // Queued until the event loop runs, and so after showWhatsNewIfUpdated below. That function
    // takes a stored kq.lastUpdateCheck as a sign of an earlier run, and checkForUpdates writes
    // this key; called directly here, it would make a first start look like an update.
    QMetaObject::invokeMethod(this, [this] { checkForUpdates(false); }, Qt::QueuedConnection);
    restoreSession();
    showWhatsNewIfUpdated();
    // Every start-up read is done: a damaged settings file has been moved aside by now.
    for (const Path& kept : Defaults::standard().takeSetAside()) {
        const Text info = Text::key("settings.keptAs", {Text(kept.string())});
        appendLog(Text::key("settings.reset") + Text(". ") + info);
        // peers_ is read when the closure runs, so peers installed by setPeers in the meantime
        // show the alert.
        background_.post([this, info] { peers_->alert(L("settings.reset"), info.render()); });
    }
}

AppModel::~AppModel() {
    // Jobs and every other task stop at their next checkpoint. Nothing they
    // post reaches the model after this: the QObject drops its events.
    if (control) control->cancel();
    // Reaches the clip scans, size probes and benchmark, which poll the control that spawn hands
    // them. Batch jobs poll the batch's control instead, hence the separate cancel above.
    background_.stopAll();
}

// Null is replaced by plain Peers, because peers_ is used throughout without a check.
void AppModel::setPeers(std::unique_ptr<Peers> peers) { peers_ = peers ? std::move(peers) : std::make_unique<Peers>(); }

// ----- Language, naming style, selection -----

void AppModel::setNameStyle(NameStyle style) {
    announce();
    nameStyle_ = style;
    persist("kq.nameStyle", [&] { Defaults::standard().setText("kq.nameStyle", style.rawValue()); });
}

void AppModel::setLanguage(AppLanguage language) {
    announce();
    language_ = language;
    persist("kq.language", [&] { L10n::set(language); });
    // The status line holds finished text rather than a key, so it has to be looked up again after
    // the language is set.
    statusLine.set(L("status.ready"));
}

// An empty selection stands for the whole queue here, while onlySelected returns nothing for it.
std::vector<QueueItem> AppModel::selectedItems() const {
    if (selection().empty()) return items();
    return onlySelected();
}

std::vector<QueueItem> AppModel::onlySelected() const {
    std::vector<QueueItem> out;
    for (const QueueItem& it : items())
        if (selection().count(it.id())) out.push_back(it);
    return out;
}

const QueueItem* AppModel::find(const Path& url) const {
    for (const QueueItem& it : items())
        if (it.id() == url) return &it;
    return nullptr;
}

// The pointer leads into the queue's own storage, so look the row up again after anything that
// adds or removes rows. Null means the clip is no longer queued.
QueueItem* AppModel::item(const Path& url) {
    for (QueueItem& it : items.edit())
        if (it.id() == url) return &it;
    return nullptr;
}

void AppModel::appendLog(Text line) { log.edit().push_back(std::move(line)); }

// ----- Clip queue -----

void AppModel::add(const std::vector<Path>& urls, bool keepOrder, std::optional<Restore> restore) {
    // A new add puts away the summary of the last batch, but leaves it alone during a run.
    if (!urls.empty() && !isRunning()) summary.set(std::nullopt);

    std::vector<Path> candidates;
    for (const Path& url : urls) {
        std::error_code ec;
        if (fs::is_directory(url, ec)) {
            // Folders without permission are skipped. Any other error ends the walk and keeps the
            // clips found up to there.
            fs::recursive_directory_iterator it(url, fs::directory_options::skip_permission_denied, ec), end;
            for (; !ec && it != end; it.increment(ec))
                if (NikonRaw::isRawClip(it->path())) candidates.push_back(it->path());
        } else if (NikonRaw::isRawClip(url)) {
            candidates.push_back(url);
        }
    }
    // A clip names one row: already queued clips and repeats within this call go.
    std::set<Path> seen;
    for (const QueueItem& it : items()) seen.insert(it.id());
    std::erase_if(candidates, [&](const Path& url) { return !seen.insert(url).second; });
    if (!keepOrder) {
        std::vector<std::pair<std::string, Path>> keyed;
        // The key is made once for each clip instead of in every comparison. sortKey has returned
        // its own string before emplace_back moves the path, so the move cannot empty the key.
        for (Path& url : candidates) keyed.emplace_back(sortKey(url), std::move(url));
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        candidates.clear();
        for (auto& [key, url] : keyed) candidates.push_back(std::move(url));
    }
    if (candidates.empty()) {
        // Nothing to probe: the saved folder applies now and the saved selection
        // names no queued clip.
        if (restore) outputFolder.set(restore->output);
        return;
    }

    // Read before the probe starts, because by the time its result arrives another add may have
    // filled the queue.
    bool queueWasEmpty = items().empty();
    statusLine.set(L("status.reading", {int(candidates.size())}));
    // Probing opens every file, so it runs in the background. Clips and errors are collected
    // apart, so an unreadable clip costs one log line and the others are still queued.
    background_.spawn([this, candidates, queueWasEmpty, restore](JobControl& stop) {
        auto clips = std::make_shared<std::vector<ClipInfo>>();
        auto failures = std::make_shared<std::vector<std::pair<Path, std::exception_ptr>>>();
        for (const Path& url : candidates) {
            // A cancelled scan posts nothing, not even the clips it has already read.
            if (stop.isCancelled()) return;
            try {
                clips->push_back(NikonRaw::info(url));
            } catch (...) {
                failures->emplace_back(url, std::current_exception());
            }
        }
        background_.post([this, clips, failures, queueWasEmpty, restore] {
            // Another add may have queued the same clip while this one probed.
            std::set<Path> queued;
            for (const QueueItem& it : items()) queued.insert(it.id());
            auto& list = items.edit();
            for (const ClipInfo& clip : *clips)
                if (queued.insert(clip.url).second) {
                    QueueItem row;
                    row.clip = clip;
                    list.push_back(std::move(row));
                }
            for (const auto& [url, error] : *failures) appendLog(Text(fileName(url) + ": " + describe(error)));
            statusLine.set(L("status.inQueue", {int(items().size())}));
            if (restore) {
                outputFolder.set(restore->output);
                // Saved paths whose clip was not queued are left out, so the selection names only
                // existing rows.
                std::set<Path> chosen;
                for (const QueueItem& it : items())
                    if (restore->selection.count(it.id())) chosen.insert(it.id());
                selection.set(std::move(chosen));
            } else if (!clips->empty() && (!outputFolder() || queueWasEmpty)) {
                // The default folder lies beside the first readable clip: a clip in /v/day1 gives
                // a subfolder of /v/day1 with the application's name. It is set when no folder was
                // chosen or when the queue was empty before this add.
                outputFolder.set(clips->front().url.parent_path() / std::string(AppInfo::name));
            }
        });
    });
}

void AppModel::remove(const std::set<Path>& urls) {
    std::set<Path> gone = urls;
    // The clip being converted keeps its row, since its job still reports progress and a result to
    // it.
    if (currentID()) gone.erase(*currentID());
    std::erase_if(items.edit(), [&](const QueueItem& it) { return gone.count(it.id()) > 0; });
    std::set<Path> kept;
    // set_difference needs both inputs sorted, which std::set provides.
    std::set_difference(selection().begin(), selection().end(), gone.begin(), gone.end(),
                        std::inserter(kept, kept.end()));
    selection.set(std::move(kept));
    if (items().empty()) summary.set(std::nullopt);
    // While a clip is being converted the status line belongs to the run and is not overwritten.
    if (!currentID()) statusLine.set(L("status.inQueue", {int(items().size())}));
}

void AppModel::clear() {
    std::set<Path> all;
    for (const QueueItem& it : items()) all.insert(it.id());
    // Going through remove keeps the row of a clip in progress here too.
    remove(all);
}

bool AppModel::handleDrop(const QMimeData& data) {
    std::vector<Path> urls;
    // Links that are not local files are passed over. encodeName gives the bytes the file system
    // uses for the name.
    for (const QUrl& url : data.urls())
        if (url.isLocalFile()) urls.emplace_back(QFile::encodeName(url.toLocalFile()).toStdString());
    add(urls, false);
    return true;
}

void AppModel::chooseFiles() { add(peers_->chooseFiles(L("panel.clips")), false); }

void AppModel::chooseClipFolder() {
    if (auto folder = peers_->chooseFolder(L("panel.clips"))) add({*folder}, false);
}

void AppModel::chooseOutputFolder() {
    if (auto folder = peers_->chooseFolder(L("panel.outputFolder"))) outputFolder.set(std::move(folder));
}

// ----- Mode settings and profiles -----

RawSettings AppModel::rawSettings() const {
    RawSettings s;
    s.resolution = rawResolution();
    s.mode = rawMode();
    s.container = rawContainer();
    s.matchCameraGain = rawMatchCameraGain();
    s.matchRedExposure = rawMatchRedExposure();
    // Not a choice of the pane: every record made here has it set, and setRawSettings looks at it
    // when reading a record back.
    s.forceRedMetadata = true;
    s.redExposureEV = rawRedEV();
    s.nrEnabled = rawNREnabled();
    // The pane keeps these as fractional values; the job takes whole steps, so 3.9 becomes 3.
    s.nrSpatial = int(std::trunc(rawNRSpatial()));
    s.nrTemporal = int(std::trunc(rawNRTemporal()));
    s.chromaNR = rawChromaNR();
    s.framesInFlight = rawFramesInFlight();
    s.threadsPerFrame = rawThreadsPerFrame();
    return s;
}

// The reverse of rawSettings, field by field; a setting added to one needs its line in the other,
// or restoring a profile loses it.
void AppModel::setRawSettings(const RawSettings& s) {
    rawResolution.set(s.resolution);
    rawMode.set(s.mode);
    rawContainer.set(s.container);
    rawFramesInFlight.set(s.framesInFlight);
    rawThreadsPerFrame.set(s.threadsPerFrame);
    rawMatchCameraGain.set(s.matchCameraGain);
    rawMatchRedExposure.set(s.matchRedExposure);
    rawNREnabled.set(s.nrEnabled);
    rawChromaNR.set(s.chromaNR);
    rawNRSpatial.set(double(s.nrSpatial));
    rawNRTemporal.set(double(s.nrTemporal));
    // Records made with forced RED metadata may carry the half-stop of a
    // synthesized RED block; the pane's value is the full stop.
    rawRedEV.set(s.forceRedMetadata && std::abs(s.redExposureEV - 0.5) < 0.01 ? 1.0 : s.redExposureEV);
}

H265Settings AppModel::h265Settings(const ClipInfo& clip) const {
    // Starts from the pane's settings and puts in the clip's own white balance. Both values are
    // overwritten even for a clip without an entry, so nothing left in the shared settings reaches
    // it.
    H265Settings s = h265();
    auto it = h265WB().find(clip.url);
    s.kelvin = it == h265WB().end() ? std::nullopt : it->second.kelvin;
    s.tint = it == h265WB().end() ? std::nullopt : it->second.tint;
    return s;
}

// The outer optional says whether to change the value, the inner one what it becomes. An outer
// none leaves kelvin as it is, while an outer value holding none clears it; tint works the same
// way.
void AppModel::setWB(const std::vector<Path>& urls, std::optional<std::optional<double>> kelvin,
                     std::optional<std::optional<double>> tint) {
    for (const Path& url : urls) {
        auto it = h265WB().find(url);
        ClipWB wb = it == h265WB().end() ? ClipWB{} : it->second;
        if (kelvin) wb.kelvin = *kelvin;
        if (tint) wb.tint = *tint;
        auto& map = h265WB.edit();
        // An entry with neither value is removed, so finding a clip in the map means that it has
        // at least one of them, which afterLabel relies on.
        if (!wb.kelvin && !wb.tint) map.erase(url);
        else map[url] = wb;
    }
}

// Saves a profile made by the function under the trimmed name typed in the field;
// a built-in name is refused with a log line.
template <class Store, class Profile, class Settings>
void AppModel::saveUnderTypedName(Store& store, Published<std::vector<Profile>>& list, Published<std::string>& field,
                                  const Settings& settings) {
    const std::string& typed = field();
    size_t first = typed.find_first_not_of(" \t");
    if (first == std::string::npos) return;
    // Cuts blanks and tabs at both ends and keeps those inside: two blanks, "A b" and a blank give
    // first = 2, last = 4 and so 3 characters. The name is a copy, so clearing the field later
    // does not change it.
    std::string name = typed.substr(first, typed.find_last_not_of(" \t") - first + 1);
    bool added = false;
    try {
        added = store.add(Profile(name, settings));
    } catch (...) {
        // After a failed store the list is read again, so the pane shows what the store now holds.
        // The typed name stays in the field for another try.
        list.set(store.profiles());
        appendLog(Text(name + ": " + describe(std::current_exception())));
        return;
    }
    if (added) {
        list.set(store.profiles());
        field.set({});
        appendLog(Text::key("log.profileSaved", {Text(name)}));
    } else {
        appendLog(Text::key("profile.isDefault", {Text(name)}));
    }
}

void AppModel::saveProfile() { saveUnderTypedName(ProfileStore::shared(), profiles, newProfileName, rawSettings()); }

void AppModel::saveH265Profile() {
    // A clip's own white balance never goes into a profile.
    H265Settings settings = h265();
    settings.kelvin.reset();
    settings.tint.reset();
    saveUnderTypedName(H265ProfileStore::shared(), h265Profiles, newH265ProfileName, settings);
}

// ----- Manual batch runs -----

struct AppModel::Batch {
    // A batch holds copies of everything its jobs need, taken when it starts, so changing a pane
    // during the run does not affect clips still waiting.
    Tab kind = Tab::raw;
    std::vector<ClipInfo> clips;
    // Index of the clip to take next; nextClip moves it on before it knows whether the clip needs
    // a job.
    size_t next = 0;
    std::shared_ptr<JobControl> control;
    NameStyle style = NameStyle::short_;
    Path folder;
    RawSettings raw;
    RawFlavor target = RawFlavor::r3dne;
    std::optional<Path> templateClip;
    bool sidecar = true;
    std::map<Path, H265Settings> h265;  // each clip's own, white balance included
};

std::vector<QueueItem> AppModel::runTargets(bool selectedOnly) const {
    std::vector<QueueItem> targets = selectedOnly ? onlySelected() : items();
    // Automatic items carry settings of their own and are run by the pipeline, not by a manual
    // batch.
    std::erase_if(targets, [](const QueueItem& it) { return it.isAuto(); });
    return targets;
}

void AppModel::run(bool selectedOnly) {
    // A run beside the benchmark would load the machine it measures.
    if (isBenchmarking()) return;
    std::vector<ClipInfo> clips;
    for (const QueueItem& it : runTargets(selectedOnly)) clips.push_back(it.clip);
    // Undoes the suspension that stop() leaves behind.
    pipeline.autoSuspended = false;
    // Running the whole queue also approves its automatic items; running a selection does not.
    if (!selectedOnly) pipeline.autoApproved = true;
    // With no manual clip there is no batch whose end would call the pipeline, so it is resumed
    // here.
    if (clips.empty()) {
        pipeline.resumeAuto();
        return;
    }
    startBatch(tab(), clips);
}

// None means that H.265 can run; otherwise the text says what is missing. The decoder is asked
// first, and the filters only when it is there.
std::optional<std::string> AppModel::h265Availability() {
    if (!DecoderRegistry::isAvailable()) return DecoderRegistry::availabilityNote();
    return MetalFilters::unavailable();
}

namespace {

// The status line of a running and of a finished batch of the mode.
std::pair<const char*, const char*> batchKeys(Tab kind) {
    switch (kind) {
    case Tab::raw: return {"status.rawRunning", "status.rawDone"};
    case Tab::h265: return {"status.h265Running", "status.h265Done"};
    case Tab::rewrap: break;
    }
    return {"status.rewrapping", "status.rewrapDone"};
}

} // namespace

void AppModel::startBatch(Tab kind, const std::vector<ClipInfo>& clips) {
    if (kind == Tab::raw) TicoGPU::setEnabled(true);
    if (isRunning() || !outputFolder()) return;
    // Said once, rather than the same failure on every clip.
    if (kind == Tab::h265)
        if (const std::optional<std::string> problem = h265Problem()) {
            appendLog(Text(*problem));
            statusLine.set(*problem);
            return;
        }
    auto batch = std::make_shared<Batch>();
    batch->kind = kind;
    batch->clips = clips;
    batch->style = nameStyle_;
    // Past the check above the folder is known to be set. The copy keeps later changes of the
    // output folder out of this batch.
    batch->folder = *outputFolder();
    switch (kind) {
    case Tab::raw: batch->raw = rawSettings(); break;
    case Tab::h265:
        // Gives every clip an entry, which lets nextClip use at() without a fallback.
        for (const ClipInfo& clip : clips) batch->h265[clip.url] = h265Settings(clip);
        break;
    case Tab::rewrap:
        batch->target = rewrapTarget();
        batch->templateClip = templateURL();
        batch->sidecar = rewrapMatchRedExposure();
        break;
    }
    // Sets isRunning, so a second start returns at the check above even though the first clip
    // begins only on a later turn.
    batch->control = startControl();

    batchURLs.clear();
    batchPending.clear();
    batchTotalFrames = 0;
    for (const ClipInfo& clip : clips) {
        batchURLs.push_back(clip.url);
        batchPending.push_back(clip.url);
        batchTotalFrames += clip.frameCount;
    }
    // With no frames to count there is no fraction to show, so the progress is none instead of
    // zero.
    batchProgress.set(batchTotalFrames > 0 ? std::optional<double>(0.0) : std::nullopt);
    batchLabel = Text::key(batchKeys(kind).first, {int(clips.size())});
    statusLine.set(batchLabel.render());
    // Like a batch task of its own: the start returns before the first clip.
    background_.post([this, batch] {
        std::error_code ec;
        fs::create_directories(batch->folder, ec);  // a failure shows in each clip's job
        nextClip(batch);
    });
}

std::shared_ptr<JobControl> AppModel::startControl() {
    // Every run gets a new control, so an earlier cancel cannot reach into it. Jobs hold it
    // through their batch and may outlast the model's own pointer.
    control = std::make_shared<JobControl>();
    isPaused.set(false);
    isRunning.set(true);
    // endControl does not clear batchStarted, so a control started before finishBatch does so
    // continues the same batch and keeps its start time and byte counts.
    if (!batchStarted()) {
        batchStarted.set(Timer::now());
        batchDoneBytes.set(0);
        secondsLeft.set(std::nullopt);
        batchURLs.clear();
        batchRawBytes = 0;
        batchProxyBytes = 0;
    }
    summary.set(std::nullopt);
    // The flag pairs one keepAwake(true) with one keepAwake(false) in endControl, however often a
    // control is started in between.
    if (!batchActivity) {
        peers_->keepAwake(true);
        batchActivity = true;
    }
    return control;
}

// The loop runs through clips that need no job and returns as soon as one job has been started.
// That job's posted result calls this function again, which keeps conversions strictly one after
// another. The shared batch pointer travels with the closures and keeps the batch alive between
// calls.
void AppModel::nextClip(std::shared_ptr<Batch> batch) {
    while (batch->next < batch->clips.size() && !batch->control->isCancelled()) {
        const ClipInfo clip = batch->clips[batch->next++];
        if (!begin(clip)) continue;
        // The clip already has the wanted flavor. Its row shows full progress but keeps the
        // waiting state from begin, so makeSummary does not count it as converted.
        if (batch->kind == Tab::rewrap && clip.flavor == batch->target) {
            setStatus(clip.url, Text::key("status.alreadyIs", {Text(std::string(batch->target.label()))}), 1.0);
            continue;
        }
        Path destination;
        try {
            switch (batch->kind) {
            case Tab::raw: destination = OutputNaming::raw(clip, batch->raw, batch->folder, batch->style); break;
            case Tab::h265:
                destination = OutputNaming::h265(clip, batch->h265.at(clip.url), batch->folder, batch->style);
                break;
            case Tab::rewrap:
                destination = OutputNaming::rewrap(clip.url, batch->target, batch->folder, batch->style);
                break;
            }
        } catch (...) {  // a folder that cannot be inspected: this clip fails, the batch goes on
            failed(clip, std::current_exception());
            continue;
        }
        if (skipIfDone(clip, destination)) continue;
        // The style asks for the clip's own name, so a different stem means the naming had to
        // depart from it, and the log tells the user.
        if (batch->kind == Tab::raw && batch->style == NameStyle::original &&
            destination.stem().string() != clip.url.stem().string())
            appendLog(Text::key("out.keepNamesSameFolder", {Text(fileName(clip.url))}));

        auto progress = progressCallback(clip.url);
        // The job's checkpoints read the batch's control, which quit cancels too.
        background_.spawn([this, batch, clip, destination, progress](JobControl&) {
            // The exception is kept and handed to the posted closure, because failed() changes
            // rows and must run there, not in this task.
            std::exception_ptr error;
            RawReport raw;
            RewrapReport rewrap;
            H265Report h265;
            try {
                if (batch->kind == Tab::h265) {
                    H265Job job(clip, batch->h265.at(clip.url), destination);
                    // A plain pointer is enough: this closure holds the batch, and the batch holds
                    // the control.
                    job.control = batch->control.get();
                    h265 = job.run(progress);
                } else if (batch->kind == Tab::raw) {
                    RawJob job(clip, batch->raw, destination);
                    job.control = batch->control.get();
                    raw = job.run(progress);
                    // The output is complete: a speed that cannot be stored does not fail the clip.
                    persist(Throughput::key, [&] {
                        // The time is taken as at least a millisecond, so an instant job does not
                        // divide by zero. 240 frames in 8 s are stored as 30 fps.
                        Throughput::record(Throughput::classKey(clip, batch->raw),
                                           raw.frames / std::max(raw.seconds, 0.001));
                    });
                } else {
                    rewrap = Rewrap::run(clip.url, destination, batch->target, batch->templateClip, batch->sidecar,
                                         true, batch->control.get(), progress);
                }
            } catch (...) {
                error = std::current_exception();
            }
            background_.post([this, batch, clip, error, raw, rewrap, h265] {
                if (error) {
                    failed(clip, error);
                } else if (batch->kind == Tab::h265) {
                    setResult(clip.url, QueueItem::State::done, Text(doneMark) + Text::bytes(h265.bytes), 1.0);
                    // Bytes of H.265 and raw outputs are summed apart, because the summary reports
                    // them separately.
                    batchProxyBytes += h265.bytes;
                    double fps = h265.frames / std::max(h265.seconds, 0.001);
                    appendLog(Text(fileName(clip.url) + " → " + fileName(h265.destination) + ": " +
                                   std::to_string(h265.frames) + " frames em " + oneDecimal(h265.seconds) + " s (" +
                                   oneDecimal(fps) + " fps)"));
                } else if (batch->kind == Tab::raw) {
                    setResult(clip.url, QueueItem::State::done, Text(doneMark) + Text::bytes(raw.bytes), 1.0);
                    batchRawBytes += raw.bytes;
                    double fps = raw.frames / std::max(raw.seconds, 0.001);
                    appendLog(Text(fileName(raw.source) + " → " + fileName(raw.destination) + ": " +
                                   std::to_string(raw.frames) + " frames, ") +
                              Text::bytes(raw.bytes) +
                              Text(", " + oneDecimal(raw.seconds) + " s (" + oneDecimal(fps) + " fps)"));
                    // The measured speed lives in the Throughput store, outside the published
                    // values; changing this counter marks estimates such as estimatedRawSeconds as
                    // out of date.
                    throughputVersion.set(throughputVersion() + 1);
                } else {
                    setResult(clip.url, QueueItem::State::done, Text(doneMark + fileName(rewrap.destination)), 1.0);
                    appendLog(Text(fileName(rewrap.source) + " → " + fileName(rewrap.destination) + ": " +
                                   std::to_string(rewrap.frames) + " frames, " + oneDecimal(rewrap.seconds) + " s"));
                }
                // Reached after a success and a failure alike, so one bad clip does not end the
                // batch. After a cancel the loop condition leads to finishBatch.
                nextClip(batch);
            });
        });
        return;
    }
    finishBatch(*batch);
}

// False means that the clip is to be passed over, because the run was cancelled or its row was
// removed while it waited.
bool AppModel::begin(const ClipInfo& clip) {
    if (control && control->isCancelled()) return false;
    // From here the clip's frames are counted by its own progress; left in the pending list they
    // would be counted twice.
    std::erase(batchPending, clip.url);
    if (!std::any_of(items().begin(), items().end(), [&](const QueueItem& it) { return it.id() == clip.url; }))
        return false;
    currentID.set(clip.url);
    // Each clip measures its speed afresh, as size and settings can make the last clip's speed
    // useless for it.
    meter = RateMeter{};
    // The row is known to exist from the check above.
    item(clip.url)->state = QueueItem::State::waiting;  // a new run of it
    // Paused between clips: this clip's job waits at its first checkpoint.
    if (isPaused())
        if (QueueItem* it = item(clip.url); it && !it->status.startsWith(pauseMark)) it->status = Text(pauseMark) + it->status;
    return true;
}

// True means that the clip is settled, as converted or as failed, and needs no job. False means
// that the name is free.
bool AppModel::skipIfDone(const ClipInfo& clip, const Path& destination) {
    std::error_code ec;
    // Asks about the name itself without following a link, so a link to a missing file also counts
    // as taken.
    if (!fs::exists(fs::symlink_status(destination, ec))) return false;
    // Only an output made from this very clip is its conversion; anything else of
    // the name (another card's clip of the same name, a file of the user's) is
    // left as it is and the clip fails, counted as an error, never as converted.
    bool converted = false;
    try {
        converted = OutputNaming::comesFrom(destination, clip.url);
    } catch (const std::exception&) {
        // A clip that cannot be read cannot show it either.
    }
    if (!converted) {
        failed(clip, std::make_exception_ptr(KQError::invalid(files::notOursText(destination))));
        return true;
    }
    setResult(clip.url, QueueItem::State::done, Text(doneMark) + Text::key("queue.alreadyDone"), 1.0);
    appendLog(Text::key("queue.alreadyDoneLog", {Text(fileName(clip.url)), Text(fileName(destination))}));
    return true;
}

void AppModel::failed(const ClipInfo& clip, const std::exception_ptr& error) {
    // A cancelled job also ends in an exception; it is sorted out first so that the row reads as
    // stopped and not as an error.
    if (handleStopped(clip, error)) return;
    setResult(clip.url, QueueItem::State::failed, Text::key("common.error"), 0.0);
    appendLog(Text(fileName(clip.url) + ": " + describe(error)));
}

bool AppModel::handleStopped(const ClipInfo& clip, const std::exception_ptr& error) {
    if (!isCancellation(error)) return false;
    // The stopped state is one that makeSummary leaves out of both its clip and its error count.
    setResult(clip.url, QueueItem::State::stopped, Text(stopMark) + Text::key("queue.stopped"), 0.0);
    appendLog(Text(fileName(clip.url) + ": ") + Text::key("job.stopped"));
    return true;
}

void AppModel::pause() {
    if (!isRunning() || !control || isPaused()) return;
    control->pause();
    isPaused.set(true);
    pipeline.pausedDuringClip = true;
    statusLine.set(L("status.paused"));
    if (currentID())
        if (QueueItem* it = item(*currentID())) it->status = Text(pauseMark) + it->status;
}

void AppModel::resume() {
    if (!control || !isPaused()) return;
    control->resume();
    isPaused.set(false);
    // Begins a new measuring window, so the time spent paused does not pull down the measured
    // speed.
    meter.restartWindow();
    statusLine.set(L("status.resumed"));
    if (currentID())
        if (QueueItem* it = item(*currentID())) it->status.dropMark(pauseMark);
}

void AppModel::stop() {
    if (!isRunning() || !control) return;
    // finishBatch calls pipeline.autoRun once the run has wound down, and the flag is set by then.
    // run() clears it.
    pipeline.autoSuspended = true;
    // Only asks the job to stop. The run ends later: the job throws at a checkpoint, its result is
    // posted, and nextClip then finds the control cancelled.
    control->cancel();
    isPaused.set(false);
    pipeline.takePrefetch("/");  // names no clip: any read-ahead is dropped
    statusLine.set(L("status.stopping"));
}

void AppModel::finishBatch(const Batch& batch) {
    bool cancelled = batch.control->isCancelled();
    endControl();
    currentID.set(std::nullopt);
    statusLine.set(L(cancelled ? "status.stopped" : batchKeys(batch.kind).second));
    // Must come before batchStarted is cleared, because makeSummary returns nothing without a
    // start time.
    if (!cancelled) announceDone();
    batchStarted.set(std::nullopt);
    secondsLeft.set(std::nullopt);
    // Comes last, when endControl has cleared isRunning and the batch's own state is gone.
    pipeline.autoRun();
}

void AppModel::endControl() {
    if (batchActivity) {
        peers_->keepAwake(false);
        batchActivity = false;
    }
    // Drops only the model's share; finishBatch still reads its batch's control.
    control.reset();
    isPaused.set(false);
    isRunning.set(false);
    clearETA();
    // Probes were held back during the run. isRunning has to be false by now, or pumpProbe would
    // return at once.
    pumpProbe();
    previews.runEnded();
}

// ----- Progress and status -----

void AppModel::setStatus(const Path& url, Text text, double progress) {
    QueueItem* it = item(url);
    if (!it) return;
    // A report posted just before the pause can arrive after it; the mark is put back so the row
    // still reads as paused. A finished clip's text is left as it is.
    if (isPaused() && currentID() == url && !text.startsWith(doneMark)) text = Text(pauseMark) + text;
    it->status = std::move(text);
    it->progress = progress;
}

void AppModel::setResult(const Path& url, QueueItem::State state, Text text, double progress) {
    setStatus(url, std::move(text), progress);
    if (QueueItem* it = item(url)) it->state = state;
}

// The returned function is called from the job's task, so it changes no row itself: it drops
// reports the throttle turns away and posts the rest. The throttle is also told when a report is
// the last one.
std::function<void(int, int)> AppModel::progressCallback(const Path& url) {
    return [this, url](int done, int total) {
        if (!UIThrottle::shared().ready(url, done >= total)) return;
        background_.post([this, url, done, total] { progress(url, done, total); });
    };
}

void AppModel::progress(const Path& url, int done, int total, const std::optional<Text>& prefix) {
    // An unknown total of 0 becomes 1, so the divisions below stay defined.
    int t = std::max(total, 1);
    // Cut, not rounded, so 100% appears only at the end: 199 of 200 frames show 99%. The factor
    // 100.0 makes the product a double, which large frame counts cannot overflow.
    int percent = int(done * 100.0 / t);
    double fraction = double(done) / t;
    Text text(std::to_string(done) + "/" + std::to_string(total) + " · " + std::to_string(percent) + "%");
    if (prefix) text = *prefix + Text(" · ") + text;
    setStatus(url, text, fraction);
    if (prefix)
        if (QueueItem* it = item(url)) {
            // The prefix is the step's name, and this is how a report finds the step whose bar it
            // moves.
            auto step = std::find_if(it->steps.begin(), it->steps.end(),
                                     [&](const AutoStep& s) { return s.name == *prefix; });
            if (step != it->steps.end()) step->progress = fraction;
        }
    // Only the clip in progress moves the batch's progress and time left; a late report for
    // another clip stops here.
    if (currentID() != url) return;
    QueueItem* it = item(url);
    if (!it) return;
    // The batch moves with every frame, also before the first speed is measured.
    double remaining = total - done;
    // Frames of clips that have not begun. A clip removed while waiting is not found in the queue
    // and adds none.
    long long pending = 0;
    for (const Path& p : batchPending) {
        auto found = std::find_if(items().begin(), items().end(), [&](const QueueItem& q) { return q.id() == p; });
        if (found != items().end()) pending += found->clip.frameCount;
    }
    // What is neither waiting nor left in this clip counts as done: of 1000 frames, with 400
    // waiting and 150 left here, 450 are done, which gives 0.45.
    if (batchTotalFrames > 0)
        batchProgress.set(
            std::clamp(double(batchTotalFrames - pending - remaining) / double(batchTotalFrames), 0.0, 1.0));
    meter.update(done);
    double fps = meter.fps;
    // No speed has been measured yet, so no time can be given.
    if (fps <= 0) {
        it->eta = Text::key("eta.measuring");
        return;
    }
    double clipLeft = remaining / fps;
    // Slow speeds keep one decimal, where it matters: 9.46 shows as 9.5 and 12.4 as 12.
    std::string fpsText = formatText(fps >= 10 ? "%.0f" : "%.1f", std::initializer_list<FormatArg>{fps});
    it->eta = Text::key("eta.clip", {Text(fpsText), Text(Estimator::format(clipLeft))});
    bool automatic = it->isAuto();

    if (automatic) {
        pipeline.updateAutoETA();
        return;
    }
    // Returns before the status line is written, so that it goes on saying that the run is paused.
    if (isPaused()) return;
    // Assumes the waiting clips run at this clip's speed: 300 frames left and 600 waiting at 30
    // fps make 10 + 20 = 30 s.
    double left = clipLeft + double(pending) / fps;
    secondsLeft.set(left);
    statusLine.set(batchLabel.render() + " · " + L("eta.batch", {Estimator::format(left)}));
}

void AppModel::clearETA() {
    // The queue is opened for editing only when some row has a text to clear.
    if (std::any_of(items().begin(), items().end(), [](const QueueItem& it) { return !it.eta.empty(); }))
        for (QueueItem& it : items.edit()) it.eta = Text();
    batchPending.clear();
    batchTotalFrames = 0;
    batchProgress.set(std::nullopt);
}

// ----- Batch summary -----

std::optional<AppModel::BatchSummary> AppModel::makeSummary() const {
    if (!batchStarted()) return std::nullopt;
    // Limits the count to clips of this batch, as other rows may be done from earlier runs.
    std::set<Path> urls(batchURLs.begin(), batchURLs.end());
    BatchSummary s;
    for (const QueueItem& it : items()) {
        if (!urls.count(it.id())) continue;
        if (it.state == QueueItem::State::done) {
            s.clips += 1;
            // Adds up the source sizes; the sizes of the outputs come from the two batch counters
            // below.
            s.bytes += it.clip.fileSize;
        } else if (it.state == QueueItem::State::failed || it.state == QueueItem::State::changed) {
            s.errors += 1;
        }
    }
    // With every clip stopped, removed or passed over there is nothing to report, and announceDone
    // stays quiet.
    if (s.clips == 0 && s.errors == 0) return std::nullopt;
    s.started = *batchStarted();
    s.finished = Timer::now();
    s.rawBytes = batchRawBytes;
    s.proxyBytes = batchProxyBytes;
    return s;
}

void AppModel::announceDone() {
    auto s = makeSummary();
    if (!s) return;
    summary.set(s);
    peers_->requestAttention();
}

// ----- Estimates, size probes and benchmark -----

std::string AppModel::probeKey(const ClipInfo& clip, const RawSettings& settings) {
    // The key names what the measured size depends on, so that a change of any of it asks for a
    // new probe. Noise reads "3/2c" with both kinds on, "-c" with chroma alone and "-" with
    // neither. The file size is included so that another file at the same path is not given the
    // old measurement.
    std::string noise = settings.nrEnabled
                            ? std::to_string(settings.nrSpatial) + "/" + std::to_string(settings.nrTemporal)
                            : "-";
    if (settings.chromaNR) noise += "c";
    // Gain matters only when the container differs from the clip's flavor; otherwise the switch
    // would cause a needless second probe.
    bool gain = settings.matchCameraGain && settings.container && *settings.container != clip.flavor;
    return clip.url.string() + "|" + std::to_string(clip.fileSize) + "|" + std::string(settings.resolution.rawValue()) +
           "|" + settings.mode.label() + "|" + noise + "|" + (gain ? "g" : "");
}

uint64_t AppModel::rawBytes(const ClipInfo& clip, const RawSettings& settings) {
    // Here clip and settings alone give the size. For the other modes a measured size per frame is
    // used as soon as a probe has stored one.
    if (!settings.mode.isCQ()) return Estimator::rawBytes(clip, settings.resolution, settings.mode);
    std::string key = probeKey(clip, settings);
    if (auto it = measuredPerFrame().find(key); it != measuredPerFrame().end())
        return Estimator::rawBytes(clip, it->second);
    // Views ask while they render: the request waits for the next turn.
    if (!probeFailed.count(key))
        background_.post([this, key, clip, settings] { requestProbe(key, clip, settings); });
    // Used until the probe has answered, and for good when it failed.
    return Estimator::rawBytes(clip, settings.resolution, settings.mode);
}

uint64_t AppModel::afterBytes(const QueueItem& item) {
    if (item.isAuto()) {
        // An automatic item without steps has not been planned yet and is taken to make a raw
        // output. afterLabel uses the same condition, so size and label agree.
        uint64_t bytes = item.autoHasRaw || item.steps.empty() ? rawBytes(item.clip, *item.autoSettings) : 0;
        if (item.autoProxy) bytes += Estimator::h265Bytes(item.clip, item.autoProxy->megabitsPerSecond);
        return bytes;
    }
    switch (tab()) {
    case Tab::raw: return rawBytes(item.clip, rawSettings());
    case Tab::h265: return Estimator::h265Bytes(item.clip, h265().megabitsPerSecond);
    case Tab::rewrap: return item.clip.fileSize;
    }
    return item.clip.fileSize;
}

std::string AppModel::afterLabel(const QueueItem& item) const {
    const ClipInfo& clip = item.clip;
    if (item.isAuto()) {
        std::vector<std::string> parts;
        if (item.autoHasRaw || item.steps.empty()) parts.push_back(rawOutputLabel(*item.autoSettings, clip));
        if (item.autoProxy) parts.push_back(proxyOutputLabel(*item.autoProxy, clip));
        // Steps exist but make neither a raw nor a proxy output, which leaves the backup.
        if (parts.empty()) return L("wf.stepBackup");
        return parts.size() == 1 ? parts[0] : parts[0] + " + " + parts[1];
    }
    switch (tab()) {
    case Tab::raw: {
        std::string text = rawOutputLabel(rawSettings(), clip);
        if (rawNREnabled()) text += " · NR";
        if (rawChromaNR()) text += " · CNR";
        return text;
    }
    case Tab::h265: {
        std::string text = resolutionLabel(h265().resolution, clip) + " · H.265 " +
                           std::to_string(int(h265().megabitsPerSecond)) + " Mbps · " +
                           lookLabel(h265().colorSpace);
        if (auto it = h265WB().find(clip.url); it != h265WB().end()) {
            std::vector<std::string> wb;
            if (it->second.kelvin) wb.push_back(std::to_string(int(*it->second.kelvin)) + " K");
            if (it->second.tint)
                wb.push_back(formatText("tint %+.0f", std::initializer_list<FormatArg>{*it->second.tint}));
            text += " ·";
            for (const std::string& part : wb) text += " " + part;
        }
        return text;
    }
    case Tab::rewrap:
        if (clip.flavor == rewrapTarget()) return L("status.alreadyIs", {rewrapTarget().label()});
        return clip.resolutionLabel() + " · " + std::string(rewrapTarget().label());
    }
    return {};
}

// Not const, because afterBytes may ask for a size probe on the way.
AppModel::Totals AppModel::totals(const std::vector<QueueItem>& rows) {
    Totals t;
    for (const QueueItem& row : rows) {
        t.count += 1;
        t.seconds += row.clip.seconds;
        t.bytes += row.clip.fileSize;
        t.after += afterBytes(row);
    }
    return t;
}

std::optional<double> AppModel::estimatedRawSeconds() const {
    std::vector<ClipInfo> clips;
    for (const QueueItem& it : selectedItems()) clips.push_back(it.clip);
    return Throughput::estimatedSeconds(clips, rawSettings());
}

void AppModel::requestProbe(const std::string& key, const ClipInfo& clip, const RawSettings& settings) {
    if (measuredPerFrame().count(key) || probeFailed.count(key)) return;
    if (std::any_of(probeQueue.begin(), probeQueue.end(), [&](const ProbeRequest& r) { return r.key == key; })) return;
    // New requests join at the back, where pumpProbe takes them, so the latest wish is served
    // first. When the queue is full the oldest at the front are dropped.
    probeQueue.push_back({key, clip, settings});
    while (probeQueue.size() > maxProbeQueue) probeQueue.pop_front();
    pumpProbe();
}

void AppModel::pumpProbe() {
    // One probe runs at a time, and none beside a conversion or the benchmark. Those call
    // pumpProbe when they end, so waiting requests are not forgotten.
    if (probing || isRunning() || isBenchmarking()) return;
    while (!probeQueue.empty()) {
        ProbeRequest entry = std::move(probeQueue.back());
        probeQueue.pop_back();
        if (measuredPerFrame().count(entry.key)) continue;
        // Settings may have changed since the request. It is still worth measuring only if the
        // pane or an automatic item would build the same key today.
        bool wanted = entry.key == probeKey(entry.clip, rawSettings());
        for (const QueueItem& it : items())
            if (!wanted && it.isAuto()) wanted = entry.key == probeKey(entry.clip, *it.autoSettings);
        if (!wanted) continue;
        auto sameClip = [&](const QueueItem& it) { return it.id() == entry.clip.url; };
        // The clip may have left the queue while its request waited.
        if (std::none_of(items().begin(), items().end(), sameClip)) continue;
        probing = true;
        background_.spawn([this, entry](JobControl& stop) {
            std::optional<double> perFrame;
            try {
                perFrame = SizeProbe::bytesPerFrame(entry.clip, entry.settings, 3, &stop);
            } catch (...) {
            }
            background_.post([this, key = entry.key, perFrame] {
                probing = false;
                if (perFrame) measuredPerFrame.edit()[key] = *perFrame;
                else probeFailed.insert(key);
                pumpProbe();
            });
        });
        return;
    }
}

void AppModel::runBenchmark() {
    if (isRunning() || isBenchmarking()) return;
    auto selected = selectedItems();
    if (selected.empty()) return;
    ClipInfo clip = selected.front().clip;
    RawSettings settings = rawSettings();
    // Set before the task starts; from here run(), pumpProbe and a second benchmark return early.
    isBenchmarking.set(true);
    benchmarkResult.set(L("bench.measuringIn", {fileName(clip.url)}));
    background_.spawn([this, clip, settings](JobControl& stop) {
        try {
            const double fps = RawJob::benchmark(clip, settings, 48, [this](int done, int total) {
                background_.post([this, done, total] { benchmarkResult.set(L("bench.measuring", {done, total})); });
            }, &stop);
            // The measurement stands even when the store cannot keep it.
            persist(Throughput::key, [&] { Throughput::record(Throughput::classKey(clip, settings), fps); });
            background_.post([this, clip, settings, fps] {
                benchmarkResult.set(L("bench.result", {fps, clip.resolutionLabel(), settings.resolution.label(),
                                                       settings.mode.label()}));
                throughputVersion.set(throughputVersion() + 1);
                isBenchmarking.set(false);
                pumpProbe();
                pipeline.autoRun();
            });
        } catch (...) {
            // The exception is captured here, inside the handler, because current_exception would
            // find nothing when the posted closure runs.
            background_.post([this, error = std::current_exception()] {
                benchmarkResult.set(L("common.error") + ": " + describe(error));
                isBenchmarking.set(false);
                pumpProbe();
                pipeline.autoRun();
            });
        }
    });
}

// ----- Update check and what's new -----

namespace {

std::string& siteOverride() {
    static std::string site;
    return site;
}

double secondsSince1970() {
    return std::chrono::duration<double>(Timer::now().time_since_epoch()).count();
}

} // namespace

void AppModel::setUpdateSiteForTesting(std::string site) { siteOverride() = std::move(site); }

std::string AppModel::updateSite() { return siteOverride().empty() ? KQ_UPDATE_SITE : siteOverride(); }

std::string AppModel::manifestURL() { return updateSite() + "/version.json"; }

std::string AppModel::updateURL() const {
    // The stored address came from a downloaded manifest, so it is used only if it is https and
    // has the host and port of the update site. Otherwise the site's own download path is
    // returned.
    if (auto stored = Defaults::standard().text("kq.latestURL")) {
        const QUrl url(QString::fromStdString(*stored), QUrl::StrictMode);
        const QUrl site(QString::fromStdString(updateSite()));
        if (url.isValid() && url.scheme() == "https" && url.host() == site.host() && url.port() == site.port())
            return *stored;
    }
    return updateSite() + "/api/download";
}

// Compares the dotted pieces as numbers, so 1.10 is newer than 1.9. Missing pieces count as 0,
// which makes 1.2 and 1.2.0 equal, and equal versions give false.
bool AppModel::isNewer(std::string_view a, std::string_view b) {
    auto numbers = [](std::string_view text) {
        std::vector<long long> out;
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = std::min(text.find('.', start), text.size());
            std::string_view piece = text.substr(start, end - start);
            if (!piece.empty()) {
                long long n = 0;
                auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
                // A piece that is not a number to its end, such as 3b, counts as 0.
                out.push_back(ec == std::errc() && ptr == piece.data() + piece.size() ? n : 0);
            }
            start = end + 1;
        }
        return out;
    };
    const auto x = numbers(a), y = numbers(b);
    for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        long long p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
        if (p != q) return p > q;
    }
    return false;
}

std::optional<AppModel::UpdateInfo> AppModel::decodeManifest(const std::string& body, std::string_view language) {
    // Parsing without exceptions gives a discarded value for broken text; that is no object and is
    // refused on the next line.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    // The member's text, an absent optional member as an empty value, and
    // none for a wrong type or a missing required member.
    using Member = std::optional<std::optional<std::string>>;
    auto text = [&](const char* name, bool required) -> Member {
        auto it = json.find(name);
        // The value is built in place because a plain nullopt would empty the outer optional,
        // which means an error, not an absent member.
        if (it == json.end()) return required ? Member() : Member(std::in_place, std::nullopt);
        if (!it->is_string()) return Member();
        return Member(std::in_place, it->get<std::string>());
    };
    auto version = text("version", true), url = text("url", false), notes = text("notes", false);
    if (!version || !url || !notes) return std::nullopt;
    // The first star is covered by the check above, the second by the member being required: it is
    // then a string or an error.
    UpdateInfo info{**version, *url, *notes};
    if (auto i18n = json.find("notes_i18n"); i18n != json.end()) {
        if (!i18n->is_object()) return std::nullopt;
        // Every translation is checked, not only the one wanted, so a manifest is accepted or
        // refused alike in all languages.
        for (const auto& [code, value] : i18n->items())
            if (!value.is_string()) return std::nullopt;
        if (auto own = i18n->find(std::string(language)); own != i18n->end()) info.notes = own->get<std::string>();
    }
    return info;
}

void AppModel::checkForUpdates(bool manual) {
    auto& defaults = Defaults::standard();
    const double now = secondsSince1970();
    // An automatic check runs at most once in 86400 seconds, a day; a manual one always goes
    // ahead.
    if (!manual && now - defaults.number("kq.lastUpdateCheck").value_or(0) < 86400) return;
    // Stored before the request is sent, so a failed automatic check also waits a day before the
    // next.
    persist("kq.lastUpdateCheck", [&] { defaults.setNumber("kq.lastUpdateCheck", now); });
    if (!network_) network_ = new QNetworkAccessManager(this);
    QNetworkRequest request(QUrl(QString::fromStdString(manifestURL())));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // Redirects are followed only within the same origin, so the manifest cannot come from another
    // host.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setTransferTimeout(15000);
    QNetworkReply* reply = network_->get(request);
    // With the model as context object the connection ends when the model goes, so the closure is
    // not called on a destroyed one.
    connect(reply, &QNetworkReply::finished, this, [this, reply, manual] {
        reply->deleteLater();
        std::optional<UpdateInfo> result;
        // A network error or another status leaves the result empty, which showUpdateResult treats
        // like an unreadable manifest.
        if (reply->error() == QNetworkReply::NoError &&
            reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200)
            result = decodeManifest(reply->readAll().toStdString(), L10n::current().id());
        showUpdateResult(result, manual);
    });
}

void AppModel::showUpdateResult(const std::optional<UpdateInfo>& result, bool manual) {
    if (!result) {
        // An automatic check that fails says nothing; only a user who asked gets an answer.
        if (manual) peers_->alert(L("upd.failed"), {});
        return;
    }
    const std::string running = AppInfo::version();
    if (running == "dev" || !isNewer(result->version, running)) {
        updateAvailable.set(std::nullopt);
        if (manual) peers_->alert(L("upd.upToDate", {running}), {});
        return;
    }
    // Stored before the question is asked, because downloadUpdate reads the address back through
    // updateURL. The version also lets the next start show the notice at once.
    persist("kq.latestVersion", [&] {
        auto& defaults = Defaults::standard();
        defaults.setText("kq.latestVersion", result->version);
        if (result->url) defaults.setText("kq.latestURL", *result->url);
    });
    updateAvailable.set(result->version);
    std::string info = L("upd.availableInfo", {running});
    if (result->notes && !result->notes->empty()) info += "\n\n" + *result->notes;
    if (peers_->ask(L("upd.available", {result->version}), info, L("upd.download"), L("upd.later"))) downloadUpdate();
}

void AppModel::downloadUpdate() {
    peers_->openURL(updateURL());
    peers_->alert(L("upd.howTitle"), L("upd.howInfo"));
}

std::optional<std::string> AppModel::whatsNew(std::string_view version, std::string_view previous) {
    const std::string key = "new." + std::string(version);
    std::string notes = L(key);
    // A key without a text comes back unchanged, which here means that this version has no notes.
    if (notes == key) return std::nullopt;
    // 1.1.1 brought the most; who skipped it reads its notes too.
    const std::string skipped = L("new.1.1.1");
    // Going from 1.1.0 to 1.2.0 shows both texts; going from 1.1.1 to 1.2.0 shows only the new
    // one.
    if (version != "1.1.1" && isNewer("1.1.1", previous) && isNewer(version, "1.1.1") && skipped != "new.1.1.1")
        notes += "\n\n" + L("new.title", {"1.1.1"}) + "\n" + skipped;
    return notes;
}

void AppModel::showWhatsNewIfUpdated() {
    const std::string version = AppInfo::version();
    if (version == "dev") return;
    auto& defaults = Defaults::standard();
    const auto previous = defaults.text("kq.lastRunVersion");
    // A stored update check also proves an earlier run when no last version is stored.
    const bool ranBefore = previous || defaults.data("kq.lastUpdateCheck");
    // Stored before the notes are shown, so they appear once for each version; the comparison
    // below uses the value read earlier.
    persist("kq.lastRunVersion", [&] { defaults.setText("kq.lastRunVersion", version); });
    // A first start ever and a start of the same version show nothing.
    if (!ranBefore || previous == version) return;
    // An unknown earlier version counts as 0, older than any release, so the skipped notes are
    // included.
    if (auto notes = whatsNew(version, previous.value_or("0")))
        QTimer::singleShot(1000, this,
                           [this, version, notes = *notes] { peers_->alert(L("new.title", {version}), notes); });
}

} // namespace kq
