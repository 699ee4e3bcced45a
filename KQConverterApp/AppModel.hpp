#pragma once
// The windowed application's single model object: the clip queue and selection,
// the settings of the three work modes, estimates and size probes, manual batch
// runs with pause, resume and stop, progress texts, the batch summary and the
// saved session. It lives on the main thread; background work hands its results
// back there before it changes anything.
#include "QueueETA.hpp"
#include "Watch.hpp"

#include "container/NikonRaw.hpp"
#include "develop/H265Settings.hpp"
#include "loc/L10n.hpp"
#include "raw/JobControl.hpp"
#include "raw/OutputNaming.hpp"
#include "raw/Preview.hpp"
#include "raw/Profiles.hpp"
#include "raw/RawSettings.hpp"
#include "raw/Stage.hpp"

#include <QObject>
#include <QTimer>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class QMimeData;
class QNetworkAccessManager;

namespace kq {

using Path = std::filesystem::path;
using Date = std::chrono::system_clock::time_point;

// The work mode shown and run; the raw value is the case name.
enum class Tab { raw, h265, rewrap };
inline constexpr std::array<Tab, 3> allTabs{Tab::raw, Tab::h265, Tab::rewrap};
std::string_view rawValue(Tab tab);
std::optional<Tab> tabFromRawValue(std::string_view raw);

// White balance of one clip's H.265 export; absent values keep the clip's own.
struct ClipWB {
    std::optional<double> kelvin;
    std::optional<double> tint;
    bool operator==(const ClipWB&) const = default;
};

// The marks that begin a finished, stopped and paused item's status.
inline const std::string doneMark = "✓ ";
inline const std::string stopMark = "■ ";
inline const std::string pauseMark = "⏸ ";

// One step (backup, RAW, proxy) of an automatic item.
struct AutoStep {
    enum class State { waiting, running, done, failed };
    std::string name;
    std::string detail;
    double progress = 0;
    State state = State::waiting;
    std::string note;
    bool operator==(const AutoStep&) const = default;
};

// One queue row, identified by its clip's file path.
struct QueueItem {
    // What the last run of the item came to. The status text shows it to the
    // user; counting and guards read this, so they do not depend on the language.
    enum class Result { none, finished, failed, stopped };

    ClipInfo clip;
    std::string status;
    double progress = 0;
    std::optional<RawSettings> autoSettings;  // present exactly on automatic items
    std::optional<Path> autoDestination;
    std::string autoProfile;
    std::optional<WatchFolder> autoFolder;
    bool done = false;
    bool stopped = false;
    std::string eta;
    std::vector<AutoStep> steps;
    std::optional<H265Settings> autoProxy;
    bool autoHasRaw = false;
    Result result = Result::none;

    const Path& id() const { return clip.url; }
    bool isAuto() const { return autoSettings.has_value(); }
    double stepsProgress() const;
    bool operator==(const QueueItem&) const = default;
};

class AppModel;

// A property whose every assignment is announced to the views (before the value
// changes, through AppModel::willChange).
template <typename T>
class Published {
public:
    Published(AppModel& owner, T value) : owner_(owner), value_(std::move(value)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& operator()() const { return value_; }
    void set(T value);
    // For changes in place: announces, then hands out the value.
    T& edit();

private:
    AppModel& owner_;
    T value_;
};

class AppModel : public QObject {
    Q_OBJECT

public:
    // What other parts of the application do for the model: the automatic runs
    // and the desktop (keeping the computer awake, asking for the user's
    // attention). Every operation does nothing until they are installed.
    class Peers {
    public:
        virtual ~Peers() = default;
        virtual void autoRun() {}
        virtual void updateAutoETA() {}
        virtual void keepAwake(bool) {}
        virtual void requestAttention() {}
        // A modal alert with one button.
        virtual void alert(const std::string& /*message*/, const std::string& /*info*/) {}
        // A modal alert with two buttons; true when the first (the default) was chosen.
        virtual bool ask(const std::string& /*message*/, const std::string& /*info*/, const std::string& /*first*/,
                         const std::string& /*second*/) {
            return false;
        }
        virtual void openURL(const std::string& /*url*/) {}
        // Modal choosers with a message; nothing when the user cancels.
        virtual std::vector<Path> chooseFiles(const std::string& /*message*/) { return {}; }
        virtual std::optional<Path> chooseFolder(const std::string& /*message*/) { return std::nullopt; }
    };

    // A newer version as the maker's site announces it.
    struct UpdateInfo {
        std::string version;
        std::optional<std::string> url;
        std::optional<std::string> notes;  // in the interface language when the site has them
        bool operator==(const UpdateInfo&) const = default;
    };

    struct BatchSummary {
        int clips = 0;
        int errors = 0;
        uint64_t bytes = 0;
        Date started;
        Date finished;
        uint64_t rawBytes = 0;
        uint64_t proxyBytes = 0;
        bool operator==(const BatchSummary&) const = default;
    };

    struct Totals {
        int count = 0;
        double seconds = 0;
        uint64_t bytes = 0;
        uint64_t after = 0;
    };

    // The defaults, the session and the start-up work. Needs a running
    // QCoreApplication on the calling (main) thread.
    AppModel();
    // Stops a running job and waits for every background task of the model.
    ~AppModel() override;

    // The watch folders and cards; their ready clips become automatic items.
    WatchService watch;

    // Queue, output and status.
    Published<std::vector<QueueItem>> items{*this, {}};
    Published<std::set<Path>> selection{*this, {}};
    Published<Tab> tab{*this, Tab::rewrap};
    Published<std::optional<Path>> outputFolder{*this, std::nullopt};
    NameStyle nameStyle() const { return nameStyle_; }
    void setNameStyle(NameStyle style);  // also stored under kq.nameStyle
    Published<bool> isRunning{*this, false};
    Published<bool> isPaused{*this, false};

    // Batch run state.
    std::shared_ptr<JobControl> control;
    bool autoSuspended = false;
    RateMeter meter;
    std::vector<Path> batchPending;
    std::string batchLabel;
    std::optional<QueueTimeModel> queueModel;
    std::optional<Date> autoClipStarted;
    bool pausedDuringClip = false;
    long long batchTotalFrames = 0;
    Published<std::optional<double>> batchProgress{*this, std::nullopt};
    Published<std::optional<Path>> currentID{*this, std::nullopt};
    Published<std::string> statusLine{*this, {}};
    Published<std::string> queueETA{*this, {}};
    Published<std::optional<double>> secondsLeft{*this, std::nullopt};
    Published<std::optional<Date>> batchStarted{*this, std::nullopt};
    Published<uint64_t> batchDoneBytes{*this, 0};
    uint64_t batchRawBytes = 0;
    uint64_t batchProxyBytes = 0;
    Published<std::optional<BatchSummary>> summary{*this, std::nullopt};
    std::vector<Path> batchURLs;
    Published<std::vector<std::string>> log{*this, {}};

    // Interface language.
    AppLanguage language() const { return language_; }
    void setLanguage(AppLanguage language);
    Published<bool> showLanguagePicker{*this, false};
    Published<std::optional<std::string>> updateAvailable{*this, std::nullopt};

    // Mode settings.
    Published<RawFlavor> rewrapTarget{*this, RawFlavor::r3dne};
    Published<std::optional<Path>> templateURL{*this, std::nullopt};
    Published<bool> rewrapMatchRedExposure{*this, true};
    Published<bool> rewrapForceRed{*this, false};
    Published<OutputResolution> rawResolution{*this, OutputResolution::uhd};
    Published<RawCompression> rawMode{*this, RawCompression::constantQuality(3)};
    Published<std::optional<RawFlavor>> rawContainer{*this, std::nullopt};
    Published<int> rawFramesInFlight{*this, RawSettings::defaultFramesInFlight()};
    Published<int> rawThreadsPerFrame{*this, 0};
    Published<bool> rawMatchCameraGain{*this, false};
    Published<bool> rawMatchRedExposure{*this, true};
    Published<double> rawRedEV{*this, 1.0};
    Published<bool> rawNREnabled{*this, false};
    Published<bool> rawChromaNR{*this, false};
    Published<double> rawNRSpatial{*this, 50.0};
    Published<double> rawNRTemporal{*this, 30.0};
    Published<std::vector<RawProfile>> profiles{*this, {}};
    Published<std::string> newProfileName{*this, {}};

    // Estimates.
    Published<std::optional<std::string>> benchmarkResult{*this, std::nullopt};
    Published<bool> isBenchmarking{*this, false};
    Published<int> throughputVersion{*this, 0};

    // Preview and viewer state the model itself consults.
    Published<PreviewLook> previewLook{*this, PreviewLook::log};
    bool viewerPending = false;

    // The before/after sheet and the viewer: keyed renders, one at a time per
    // surface, requests made meanwhile collapsing into one render of the newest key.
    struct RenderRequest {
        enum class Mode { raw, rewrap, h265 };
        Mode mode = Mode::raw;
        bool viewer = false;  // the viewer wants the converted look alone
        ClipInfo clip;
        int frame = 0;
        double ev = 0;
        PreviewLook look = PreviewLook::log;
        std::optional<Path> lut;     // handed to the RAW and rewrap renders
        std::optional<Path> h265LUT; // loaded for the H.265 render when it applies
        RawSettings raw;
        RawFlavor rewrapTarget = RawFlavor::r3dne;
        bool sidecar = false;
        std::optional<Path> templateURL;
        H265Settings h265;
    };
    // Runs on a render thread. The viewer shows the result's after image.
    using Renderer = std::function<PreviewResult(const RenderRequest&)>;
    static PreviewResult renderStill(const RenderRequest& request);
    Renderer renderer = &AppModel::renderStill;

    Published<std::optional<QueueItem>> previewItem{*this, std::nullopt};
    Published<std::optional<PreviewResult>> preview{*this, std::nullopt};
    Published<int> previewFrame{*this, 0};
    Published<double> previewEV{*this, 0.0};
    Published<bool> previewBusy{*this, false};
    Published<std::optional<std::string>> previewError{*this, std::nullopt};
    Published<bool> showPreview{*this, false};
    Published<std::vector<Path>> previewLUTs{*this, {}};
    const std::optional<Path>& previewLUT() const { return previewLUT_; }
    void setPreviewLUT(std::optional<Path> lut);  // also stored under kq.preview.lut
    bool previewPending = false;
    std::optional<std::string> renderingKey;
    Published<std::optional<std::string>> renderedKey{*this, std::nullopt};

    Published<std::optional<QueueItem>> viewerItem{*this, std::nullopt};
    Published<std::optional<RGBAImage>> viewerImage{*this, std::nullopt};
    Published<std::optional<std::string>> viewerError{*this, std::nullopt};
    Published<bool> viewerBusy{*this, false};
    std::optional<std::string> viewerRendering;
    std::optional<std::string> viewerRendered;

    bool previewIsRewrap(const QueueItem& item) const;
    bool previewIsH265(const QueueItem& item) const;
    std::string renderKey(const QueueItem& item, int frame, double ev) const;
    std::string previewKey() const;
    int viewerFrame() const;
    std::string viewerKey() const;
    bool previewIsStale() const;

    void openPreview(const QueueItem& item);
    void renderPreview();
    void schedulePreview(double delay);
    void renderPendingPreview();
    void followSelection();
    void scheduleViewer(double delay);
    void renderViewer();
    void viewerDone(const std::string& key);
    void refreshLUTs();
    // The files the user chose in the add-LUT panel.
    void importLUTs(const std::vector<Path>& chosen);
    // Imports them too, then makes the first chosen file the library lists the H.265 look.
    void importLookLUT(const std::vector<Path>& chosen);

    // Session.
    std::optional<std::set<Path>> restoreSelection;
    std::optional<std::optional<Path>> restoreOutput;

    // H.265 settings.
    Published<H265Settings> h265{*this, H265Settings{}};
    Published<std::vector<H265Profile>> h265Profiles{*this, {}};
    Published<std::string> newH265ProfileName{*this, {}};
    Published<std::map<Path, ClipWB>> h265WB{*this, {}};

    // Size probes.
    struct ProbeRequest {
        std::string key;
        ClipInfo clip;
        RawSettings settings;
    };
    Published<std::map<std::string, double>> measuredPerFrame{*this, {}};
    std::deque<ProbeRequest> probeQueue;
    bool probing = false;
    std::set<std::string> probeFailed;
    bool autoApproved = false;
    bool batchActivity = false;  // the computer is kept awake for a run
    static constexpr size_t maxProbeQueue = 200;

    Peers& peers() { return *peers_; }
    void setPeers(std::unique_ptr<Peers> peers);

    // The queue items of the selection, or every item when nothing is selected.
    std::vector<QueueItem> selectedItems() const;
    // Only the selected items; none when nothing is selected.
    std::vector<QueueItem> onlySelected() const;

    // Clip queue.
    void add(const std::vector<Path>& urls, bool keepOrder);
    void remove(const std::set<Path>& urls);
    void clear();
    // The local files of a drop, added as chosen files. Always accepts.
    bool handleDrop(const QMimeData& data);
    // Asks for clips and adds them as a drop does; cancelling adds nothing.
    void chooseFiles();
    // A folder whose clips (and those of its subfolders) join the queue.
    void chooseClipFolder();
    // Asks for the output folder of added clips; cancelling keeps the current one.
    void chooseOutputFolder();

    // Mode settings and profiles.
    RawSettings rawSettings() const;
    void setRawSettings(const RawSettings& settings);
    H265Settings h265Settings(const ClipInfo& clip) const;
    // For each of kelvin and tint: none keeps the clip's value, an empty value
    // clears it, a number sets it.
    void setWB(const std::vector<Path>& urls, std::optional<std::optional<double>> kelvin,
               std::optional<std::optional<double>> tint);
    void saveProfile();
    void saveH265Profile();

    // Automatic items from the watch folders.
    void enqueueWatch(const Path& url, const WatchFolder& folder);
    // The proxy step's settings: the named H.265 profile, else the stored ones,
    // else the H.265 pane's.
    H265Settings proxySettings(const WatchFolder& folder) const;
    // Starts the first waiting automatic item when nothing runs and runs are
    // neither suspended nor held back; its steps run on a thread of the model's.
    // The model reaches it through Peers::autoRun, which the application forwards here.
    void autoRun();
    // The time left of the whole automatic queue, predicted by the running kind's time model.
    void updateAutoETA();
    // The read-ahead of the next card clip: its own stop token (a paused or
    // stopped run leaves it alone) and the staged copy once read, none when
    // staging failed or was cancelled.
    struct Prefetch {
        Path url;
        std::shared_ptr<JobControl> ctl;
        std::shared_future<std::shared_ptr<StagedClip>> task;
    };
    std::optional<Prefetch> prefetch;
    // Starts reading the next waiting automatic clip into a staged copy while
    // the given one runs, when the card is free and that clip qualifies.
    void startPrefetch(const Path& after, bool cardFree);
    // The read-ahead when it is the given clip's; any other is cancelled, its
    // copy discarded once it ends, and its item shown waiting again.
    std::optional<Prefetch> takePrefetch(const Path& url);
    // True while nothing runs and an automatic item is not done (stopped and failed ones count).
    bool hasWaitingAuto() const;
    // The first automatic item that may still run, other than the given clip's.
    std::optional<QueueItem> nextWaitingAuto(const Path& after) const;
    // Changes the given fields of the clip's step of that name; nothing when either is missing.
    void setStep(const Path& url, const std::string& name, std::optional<AutoStep::State> state,
                 std::optional<double> progress = std::nullopt, std::optional<std::string> note = std::nullopt);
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

    // Manual batch runs.
    void run(bool selectedOnly);
    std::vector<QueueItem> runTargets(bool selectedOnly) const;
    void pause();
    void resume();
    void stop();
    std::shared_ptr<JobControl> startControl();
    void endControl();
    bool handleStopped(const ClipInfo& clip, const std::exception_ptr& error);
    void resumeAuto();

    // Progress and status.
    void setStatus(const Path& url, std::string text, double progress);
    void progress(const Path& url, int done, int total, const std::optional<std::string>& prefix = std::nullopt);
    void clearETA();

    // Batch summary.
    std::optional<BatchSummary> makeSummary() const;
    void announceDone();

    // Estimates, size probes and benchmark.
    uint64_t rawBytes(const ClipInfo& clip, const RawSettings& settings);
    uint64_t afterBytes(const QueueItem& item);
    std::string afterLabel(const QueueItem& item) const;
    Totals totals(const std::vector<QueueItem>& rows);
    std::optional<double> estimatedRawSeconds() const;
    static std::string probeKey(const ClipInfo& clip, const RawSettings& settings);
    void pumpProbe();
    void runBenchmark();

    // Update check and what's new.
    static std::string updateSite();  // "https://host", no trailing slash
    static std::string manifestURL();
    // Only a page of the maker's site is ever opened.
    std::string updateURL() const;
    static bool isNewer(std::string_view a, std::string_view b);
    static std::optional<UpdateInfo> decodeManifest(const std::string& body, std::string_view language);
    // The notes shown at the first launch of version after previous; none when it has none.
    static std::optional<std::string> whatsNew(std::string_view version, std::string_view previous);
    void checkForUpdates(bool manual);
    void showUpdateResult(const std::optional<UpdateInfo>& result, bool manual);
    void downloadUpdate();
    void showWhatsNewIfUpdated();
    // Tests point the check at a local server.
    static void setUpdateSiteForTesting(std::string site);

    // Session.
    nlohmann::ordered_json sessionSnapshot() const;
    void saveSession();
    void restoreSession();
    static constexpr const char* sessionKey = "tavo.session";
    static constexpr int sessionDelayMs = 1000;

    // Called by every Published before it changes.
    void announce() { emit willChange(); }

signals:
    // Sent before any published property changes.
    void willChange();

private:
    enum class Kind { raw, h265, rewrap };
    struct Batch;

    // Runs work on a thread of the model's; done then runs on the main thread
    // unless the model is gone by then.
    void spawn(std::function<void()> work);
    template <typename F>
    void onMain(F f);
    void reap(std::thread::id id);

    void setResult(const Path& url, QueueItem::Result result, std::string text, double progress);
    QueueItem* item(const Path& url);
    void appendLog(std::string line);
    template <class Store, class Profile, class Settings>
    void saveUnderTypedName(Store& store, Published<std::vector<Profile>>& list, Published<std::string>& field,
                            const Settings& settings);

    void finishAuto(const ClipInfo& clip, bool card, bool stopped, const std::vector<std::string>& results,
                    const std::vector<std::string>& failures);
    void runRaw(const std::vector<ClipInfo>& clips);
    void runH265(const std::vector<ClipInfo>& clips);
    void runRewrap(const std::vector<ClipInfo>& clips);
    void startBatch(const std::vector<ClipInfo>& clips, const std::string& label);
    void launch(std::shared_ptr<Batch> batch);
    void nextClip(std::shared_ptr<Batch> batch);
    bool begin(const ClipInfo& clip);
    bool skipIfDone(const ClipInfo& clip, const Path& destination);
    void failed(const ClipInfo& clip, const std::exception_ptr& error);
    void finishBatch(const std::string& doneKey, const std::shared_ptr<JobControl>& ctl);
    std::function<void(int, int)> progressCallback(const Path& url);

    void requestProbe(const std::string& key, const ClipInfo& clip, const RawSettings& settings);
    void installAutosave();

    NameStyle nameStyle_;
    AppLanguage language_;
    std::unique_ptr<Peers> peers_;
    std::list<std::thread> threads_;
    std::shared_ptr<JobControl> takenPrefetch_;  // the read-ahead a run waits for, cancelled only on teardown
    QTimer* sessionSaver_ = nullptr;
    QNetworkAccessManager* network_ = nullptr;
    std::optional<Path> previewLUT_;
    RenderRequest renderRequest(const QueueItem& item, int frame, double ev, bool viewer) const;
    QTimer* scheduled_ = nullptr;
    QTimer* viewerScheduled_ = nullptr;
};

template <typename F>
void AppModel::onMain(F f) {
    // Queued calls from one thread arrive in the order they were made, so a
    // clip's last progress report never lands after its result.
    QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection);
}

template <typename T>
void Published<T>::set(T value) {
    owner_.announce();
    value_ = std::move(value);
}

template <typename T>
T& Published<T>::edit() {
    owner_.announce();
    return value_;
}

// Runs a write to the defaults store; a failure is logged, never thrown.
void persist(std::string_view what, const std::function<void()>& write);

// The text an error shows: a core error's localised description, else the
// system's message.
std::string describe(const std::exception_ptr& error);
bool isCancellation(const std::exception_ptr& error);

} // namespace kq
