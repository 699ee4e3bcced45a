#pragma once
// The windowed application's single model object: the clip queue and selection,
// the settings of the three work modes, estimates and size probes, manual batch
// runs with pause, resume and stop, progress texts, the batch summary and the
// saved session. It lives on the main thread; background work hands its results
// back there before it changes anything.
#include "AutoPipeline.hpp"
#include "Background.hpp"
#include "PreviewRenderer.hpp"
#include "QueueETA.hpp"
#include "QueueItem.hpp"
#include "Timer.hpp"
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

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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
    // What the desktop does for the model: keeping the computer awake, asking
    // for the user's attention, dialogs and choosers. Every operation does
    // nothing until they are installed.
    class Peers {
    public:
        virtual ~Peers() = default;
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
        // Several .cube files.
        virtual std::vector<Path> chooseLUTs(const std::string& /*message*/) { return {}; }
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
    // Stops every background task of the model (jobs, probes, benchmarks,
    // read-aheads) and waits for them.
    ~AppModel() override;

    // The watch folders and cards; their ready clips become automatic items.
    WatchService watch;
    // The automatic runs of those items.
    AutoPipeline pipeline{*this};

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
    RateMeter meter;
    std::vector<Path> batchPending;
    std::string batchLabel;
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

    // The sheet and the viewer: what they show, and their renders.
    Published<PreviewLook> previewLook{*this, PreviewLook::log};
    PreviewRenderer previews{*this};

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
    Published<std::optional<std::string>> renderedKey{*this, std::nullopt};

    Published<std::optional<QueueItem>> viewerItem{*this, std::nullopt};
    Published<std::optional<RGBAImage>> viewerImage{*this, std::nullopt};
    Published<std::optional<std::string>> viewerError{*this, std::nullopt};
    Published<bool> viewerBusy{*this, false};

    void openPreview(const QueueItem& item);
    void followSelection();
    void refreshLUTs();
    // The files the user chose in the add-LUT panel.
    void importLUTs(const std::vector<Path>& chosen);
    // Imports them too, then makes the first chosen file the library lists the H.265 look.
    void importLookLUT(const std::vector<Path>& chosen);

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
    bool batchActivity = false;  // the computer is kept awake for a run
    static constexpr size_t maxProbeQueue = 200;

    Peers& peers() { return *peers_; }
    void setPeers(std::unique_ptr<Peers> peers);

    // The queue item of the clip, none when it is not queued.
    const QueueItem* find(const Path& url) const;
    // The queue items of the selection, or every item when nothing is selected.
    std::vector<QueueItem> selectedItems() const;
    // Only the selected items; none when nothing is selected.
    std::vector<QueueItem> onlySelected() const;

    // Clip queue.
    void add(const std::vector<Path>& urls, bool keepOrder) { add(urls, keepOrder, std::nullopt); }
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

    // Manual batch runs.
    // Why no H.265 export can run on this machine (no develop engine, no OpenCL
    // device), none when one can. An H.265 batch asks before it starts.
    static std::optional<std::string> h265Availability();
    std::function<std::optional<std::string>()> h265Problem = &AppModel::h265Availability;
    void run(bool selectedOnly);
    std::vector<QueueItem> runTargets(bool selectedOnly) const;
    void pause();
    void resume();
    void stop();
    std::shared_ptr<JobControl> startControl();
    void endControl();
    bool handleStopped(const ClipInfo& clip, const std::exception_ptr& error);

    // Progress and status.
    void setStatus(const Path& url, std::string text, double progress);
    // The end of a run of the item: its state with the text that tells it.
    void setResult(const Path& url, QueueItem::State state, std::string text, double progress);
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
    friend class AutoPipeline;
    friend class PreviewRenderer;
    enum class Kind { raw, h265, rewrap };
    struct Batch;
    // What a restored session applies once its clips are queued.
    struct Restore {
        std::set<Path> selection;
        std::optional<Path> output;
    };
    void add(const std::vector<Path>& urls, bool keepOrder, std::optional<Restore> restore);

    // For changes in place: announces, then hands out the item.
    QueueItem* item(const Path& url);
    void appendLog(std::string line);
    template <class Store, class Profile, class Settings>
    void saveUnderTypedName(Store& store, Published<std::vector<Profile>>& list, Published<std::string>& field,
                            const Settings& settings);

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
    Background background_{*this};
    Timer* sessionSaver_ = nullptr;
    QNetworkAccessManager* network_ = nullptr;
    std::optional<Path> previewLUT_;
};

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
