#include "Watch.hpp"

#include "AppModel.hpp"

#include "container/KQError.hpp"
#include "container/NikonRaw.hpp"
#include "develop/H265Job.hpp"
#include "loc/AppInfo.hpp"
#include "loc/KQDebug.hpp"
#include "loc/L10n.hpp"
#include "platform/Defaults.hpp"
#include "platform/System.hpp"
#include "raw/Offload.hpp"
#include "raw/Estimator.hpp"
#include "raw/JobControl.hpp"
#include "raw/OutputNaming.hpp"
#include "raw/Profiles.hpp"
#include "raw/RawJob.hpp"
#include "raw/Stage.hpp"

#include <QMetaObject>

#include <algorithm>
#include <ctime>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kq {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Background work (listing, reading ahead) yields to the conversion that runs.
void lowerThreadPriority() { ::setpriority(PRIO_PROCESS, pid_t(::syscall(SYS_gettid)), 10); }

// A path as a folder URL gives it back: without trailing slashes.
std::string folderPath(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string firstRawProfileName() {
    const auto& profiles = ProfileStore::shared().profiles();
    return profiles.empty() ? std::string() : profiles.front().name;
}

std::optional<std::string> firstH265ProfileName() {
    const auto& profiles = H265ProfileStore::shared().profiles();
    if (profiles.empty()) return std::nullopt;
    return profiles.front().name;
}

const Json* member(const Json& j, const char* name) {
    auto it = j.find(name);
    return it == j.end() || it->is_null() ? nullptr : &*it;
}

[[noreturn]] void badMember(const char* name) {
    throw KQError::invalid(std::string("pasta vigiada com \"") + name + "\" inválido");
}

void readBool(const Json& j, const char* name, bool& out) {
    if (const Json* v = member(j, name)) {
        if (!v->is_boolean()) badMember(name);
        out = v->get<bool>();
    }
}

void readText(const Json& j, const char* name, std::optional<std::string>& out) {
    if (const Json* v = member(j, name)) {
        if (!v->is_string()) badMember(name);
        out = v->get<std::string>();
    }
}

// The DCIM folder of every mounted camera card.
std::vector<fs::path> cardFolders() {
    std::vector<fs::path> folders = Offload::cameraCardRoots();
    for (fs::path& volume : folders) volume /= "DCIM";
    return folders;
}

} // namespace

std::optional<fs::path> WatchFolder::destinationURL() const {
    if (destination) return fs::path(folderPath(*destination));
    if (cards) return std::nullopt;
    return fs::path(path) / std::string(AppInfo::name);
}

std::vector<std::string> WatchFolder::outputPaths() const {
    std::vector<std::string> paths;
    if (auto dest = destinationURL()) paths.push_back(folderPath(dest->string()));
    if (proxyDestination) paths.push_back(folderPath(*proxyDestination));
    if (backupDestination) paths.push_back(folderPath(*backupDestination));
    return paths;
}

std::string WatchFolder::sourceName() const {
    return cards ? L("wf.cards") : fs::path(folderPath(path)).filename().string();
}

void to_json(Json& j, const WatchFolder& f) {
    j = Json::object();
    j["id"] = f.id;
    j["path"] = f.path;
    if (f.destination) j["destination"] = *f.destination;
    j["profileName"] = f.profileName;
    j["enabled"] = f.enabled;
    j["includeSubfolders"] = f.includeSubfolders;
    j["cards"] = f.cards;
    j["rawEnabled"] = f.rawEnabled;
    j["proxyEnabled"] = f.proxyEnabled;
    if (f.proxyDestination) j["proxyDestination"] = *f.proxyDestination;
    if (f.proxySettings) j["proxySettings"] = *f.proxySettings;
    if (f.proxyProfileName) j["proxyProfileName"] = *f.proxyProfileName;
    j["backupEnabled"] = f.backupEnabled;
    if (f.backupDestination) j["backupDestination"] = *f.backupDestination;
    j["dateFolders"] = f.dateFolders;
}

WatchFolder watchFolderFromJson(const Json& j) {
    if (!j.is_object()) throw KQError::invalid("pasta vigiada não é um objeto JSON");
    WatchFolder f;
    if (const Json* id = member(j, "id")) {
        auto uuid = id->is_string() ? platform::canonicalUUID(id->get<std::string>()) : std::nullopt;
        if (!uuid) badMember("id");
        f.id = *uuid;
    } else {
        f.id = platform::newUUID();
    }
    const Json* path = member(j, "path");
    if (!path) throw KQError::invalid("pasta vigiada sem \"path\"");
    if (!path->is_string()) badMember("path");
    f.path = path->get<std::string>();
    readText(j, "destination", f.destination);
    std::optional<std::string> profileName;
    readText(j, "profileName", profileName);
    f.profileName = profileName.value_or("");
    readBool(j, "enabled", f.enabled);
    readBool(j, "includeSubfolders", f.includeSubfolders);
    readBool(j, "cards", f.cards);
    readBool(j, "rawEnabled", f.rawEnabled);
    readBool(j, "proxyEnabled", f.proxyEnabled);
    readText(j, "proxyDestination", f.proxyDestination);
    if (const Json* settings = member(j, "proxySettings")) {
        try {
            f.proxySettings = settings->get<H265Settings>();
        } catch (const std::exception& e) {
            KQDebug::log(std::string("watch: unreadable proxySettings dropped: ") + e.what());
        }
    }
    readText(j, "proxyProfileName", f.proxyProfileName);
    readBool(j, "backupEnabled", f.backupEnabled);
    readText(j, "backupDestination", f.backupDestination);
    readBool(j, "dateFolders", f.dateFolders);
    return f;
}

WatchService::WatchService(QObject* parent) : QObject(parent), status_(L("watch.stopped")) {
    Defaults& defaults = Defaults::standard();
    autoStart_ = defaults.boolean(autoStartKey).value_or(true);

    const std::optional<Json> stored = defaults.data(foldersKey);
    if (stored && stored->is_array()) {
        for (const Json& element : *stored) {
            try {
                folders_.push_back(watchFolderFromJson(element));
            } catch (const std::exception& e) {
                // Kept as stored, after the readable ones, so no save loses it.
                KQDebug::log(std::string("watch: a stored watch folder cannot be read and is kept: ") + e.what());
                unreadable_.push_back(element);
            }
        }
        persist();  // stores the identities and defaults given on reading
    } else if (auto single = defaults.text("kq.watch.folder")) {
        // The one watch folder of older versions.
        WatchFolder f;
        f.id = platform::newUUID();
        f.path = *single;
        f.destination = defaults.text("kq.watch.destination");
        f.profileName = defaults.text("kq.watch.profile").value_or(firstRawProfileName());
        f.includeSubfolders = defaults.boolean("kq.watch.subfolders").value_or(true);
        folders_.push_back(std::move(f));
        persist();
    }
    fixProxyProfiles();
}

WatchService::~WatchService() {
    if (poll_.joinable()) poll_.join();
}

void WatchService::setFolders(std::vector<WatchFolder> folders) {
    folders_ = std::move(folders);
    persist();
    emit changed();
}

void WatchService::setActive(bool on) {
    active_ = on;
    if (on)
        start();
    else
        stop();
    persist();
    emit changed();
}

void WatchService::setAutoStart(bool on) {
    autoStart_ = on;
    try {
        Defaults::standard().setBoolean(autoStartKey, on);
    } catch (const std::exception& e) {
        KQDebug::log(std::string("watch: autoStart not stored: ") + e.what());
    }
    emit changed();
}

void WatchService::setStatus(std::string text) {
    status_ = std::move(text);
    emit changed();
}

void WatchService::start() {
    status_ = L("watch.watching");
    std::string names;
    for (const WatchFolder& f : folders_) {
        if (!f.enabled) continue;
        if (!names.empty()) names += ", ";
        names += f.sourceName();
    }
    log(L("watch.on", {names}));
    delete timer_;
    // The timer belongs to the service, so a tick never outlives it.
    timer_ = new Timer(this, [this] { scan(); }, true);
    timer_->start(pollInterval_);
    scan();
}

void WatchService::stop() {
    delete timer_;
    timer_ = nullptr;
    status_ = L("watch.stopped");
    log(L("watch.off"));
}

std::vector<WatchService::ScanResult> WatchService::list(const std::vector<WatchFolder>& entries) {
    std::vector<ScanResult> results;
    for (const WatchFolder& entry : entries) {
        const std::vector<std::string> outputs = entry.outputPaths();
        const std::vector<fs::path> roots =
            entry.cards ? cardFolders() : std::vector<fs::path>{fs::path(entry.path)};
        auto insideOutput = [&](const fs::path& p) {
            const std::string s = p.string();
            return std::any_of(outputs.begin(), outputs.end(), [&](const std::string& out) {
                return s.size() > out.size() && s.compare(0, out.size(), out) == 0 && s[out.size()] == '/';
            });
        };
        auto hidden = [](const fs::path& p) {
            const std::string name = p.filename().string();
            return !name.empty() && name[0] == '.';
        };
        std::vector<fs::path> found;
        for (const fs::path& root : roots) {
            std::error_code ec;
            if (entry.cards || entry.includeSubfolders) {
                fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
                if (ec) continue;
                for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
                    if (ec) break;
                    const fs::path& p = it->path();
                    if (hidden(p)) {
                        if (it->is_directory(ec)) it.disable_recursion_pending();
                        continue;
                    }
                    if (it->is_regular_file(ec) && NikonRaw::isRawClip(p) && !insideOutput(p)) found.push_back(p);
                }
            } else {
                fs::directory_iterator it(root, ec);
                if (ec) continue;
                for (; it != fs::directory_iterator(); it.increment(ec)) {
                    if (ec) break;
                    const fs::path& p = it->path();
                    if (!hidden(p) && it->is_regular_file(ec) && NikonRaw::isRawClip(p)) found.push_back(p);
                }
            }
        }
        std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
        for (const fs::path& url : found) {
            std::error_code ec;
            const uintmax_t size = fs::file_size(url, ec);
            results.push_back({url, entry, ec ? 0 : uint64_t(size), key(url, entry.cards)});
        }
    }
    return results;
}

void WatchService::scan() {
    if (!active_ || scanning_) return;
    scanning_ = true;
    std::vector<WatchFolder> snapshot;
    for (const WatchFolder& f : folders_)
        if (f.enabled) snapshot.push_back(f);
    if (poll_.joinable()) poll_.join();  // the previous poll has handed its results over already
    poll_ = std::thread([this, snapshot = std::move(snapshot)] {
        lowerThreadPriority();
        std::vector<ScanResult> results = list(snapshot);
        // The destructor joins this thread, so the service is alive here; a call
        // queued on a service deleted meanwhile is dropped with it.
        QMetaObject::invokeMethod(
            this, [this, results = std::move(results)] { applyScan(results); }, Qt::QueuedConnection);
    });
}

void WatchService::applyScan(const std::vector<ScanResult>& results) {
    scanning_ = false;
    if (!active_) return;
    std::set<std::string> processed;
    if (auto stored = Defaults::standard().data(processedKey); stored && stored->is_array())
        for (const Json& k : *stored)
            if (k.is_string()) processed.insert(k.get<std::string>());

    std::map<std::string, uint64_t> sizes;
    std::vector<std::pair<fs::path, WatchFolder>> ready;
    for (const ScanResult& r : results) {
        sizes[r.url.string()] = r.size;
        if (processed.count(r.key)) {
            if (notedDone_.insert(r.key).second) log(L("watch.alreadyDone", {r.url.filename().string()}));
            continue;
        }
        if (handed_.count(r.key)) continue;
        auto last = lastSizes_.find(r.url.string());
        if (last != lastSizes_.end() && last->second == r.size && r.size != 0) {
            ready.emplace_back(r.url, r.folder);
            handed_.insert(r.key);
        }
    }
    lastSizes_ = std::move(sizes);
    for (const auto& [url, folder] : ready)
        if (onReady) onReady(url, folder);
}

std::string WatchService::key(const fs::path& url, bool card) {
    struct stat st {};
    const bool known = ::stat(url.c_str(), &st) == 0;
    std::string k = url.string() + "|" + std::to_string(known ? uint64_t(st.st_size) : 0);
    if (card) k += "|" + std::to_string(known ? int64_t(st.st_mtim.tv_sec) : 0);
    return k;
}

void WatchService::markProcessed(const fs::path& url, bool card) {
    Defaults& defaults = Defaults::standard();
    std::set<std::string> keys;
    if (auto stored = defaults.data(processedKey); stored && stored->is_array())
        for (const Json& k : *stored)
            if (k.is_string()) keys.insert(k.get<std::string>());
    keys.insert(key(url, card));
    Json array = Json::array();
    for (const std::string& k : keys) array.push_back(k);
    try {
        defaults.setData(processedKey, std::move(array));
    } catch (const std::exception& e) {
        KQDebug::log(std::string("watch: processed history not stored: ") + e.what());
    }
}

void WatchService::forgetProcessed() {
    try {
        Defaults::standard().setData(processedKey, Json::array());
    } catch (const std::exception& e) {
        KQDebug::log(std::string("watch: processed history not cleared: ") + e.what());
    }
    lastSizes_.clear();
    handed_.clear();
    notedDone_.clear();
    log(L("watch.forgot"));
}

void WatchService::log(const std::string& text) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    events_.push_back(std::string(stamp) + "  " + text);
    if (events_.size() > maxEvents) events_.erase(events_.begin(), events_.end() - maxEvents);
    emit changed();
}

void WatchService::persist() {
    Json array = Json::array();
    for (const WatchFolder& f : folders_) array.push_back(f);
    for (const Json& kept : unreadable_) array.push_back(kept);
    try {
        Defaults::standard().setData(foldersKey, std::move(array));
    } catch (const std::exception& e) {
        KQDebug::log(std::string("watch: folders not stored: ") + e.what());
    }
}

void WatchService::add(const fs::path& folder) {
    const std::string path = folder.string();
    if (std::any_of(folders_.begin(), folders_.end(), [&](const WatchFolder& f) { return !f.cards && f.path == path; }))
        return;
    WatchFolder f;
    f.id = platform::newUUID();
    f.path = path;
    f.profileName = firstRawProfileName();
    folders_.push_back(std::move(f));
    persist();
    emit changed();
}

void WatchService::addCards() {
    if (std::any_of(folders_.begin(), folders_.end(), [](const WatchFolder& f) { return f.cards; })) return;
    WatchFolder f;
    f.id = platform::newUUID();
    f.profileName = firstRawProfileName();
    f.cards = true;
    f.proxyProfileName = firstH265ProfileName();
    folders_.push_back(std::move(f));
    persist();
    emit changed();
}

void WatchService::remove(const std::string& id) {
    std::erase_if(folders_, [&](const WatchFolder& f) { return f.id == id; });
    persist();
    emit changed();
}

void WatchService::fixRawProfiles() {
    std::set<std::string> names;
    for (const RawProfile& p : ProfileStore::shared().profiles()) names.insert(p.name);
    bool fixed = false;
    for (WatchFolder& f : folders_) {
        if (names.count(f.profileName)) continue;
        f.profileName = firstRawProfileName();
        fixed = true;
    }
    if (!fixed) return;
    persist();
    emit changed();
}

void WatchService::fixProxyProfiles() {
    std::set<std::string> names;
    for (const H265Profile& p : H265ProfileStore::shared().profiles()) names.insert(p.name);
    bool fixed = false;
    for (WatchFolder& f : folders_) {
        if (!f.proxyEnabled || (f.proxyProfileName && names.count(*f.proxyProfileName))) continue;
        f.proxyProfileName = firstH265ProfileName();
        fixed = true;
    }
    if (!fixed) return;
    persist();
    emit changed();
}

// ----- Automatic items -----

namespace {

std::string resolutionLabel(OutputResolution resolution, const ClipInfo& clip) {
    return resolution == OutputResolution::source ? clip.resolutionLabel() : std::string(resolution.label());
}

std::string lookLabel(OutputColorSpace space) {
    switch (space) {
    case OutputColorSpace::log3g10: return "Log3G10 / RWG";
    case OutputColorSpace::nlog: return "N-Log";
    case OutputColorSpace::rec709: break;
    }
    return "Rec.709 + look";
}

} // namespace

H265Settings AppModel::proxySettings(const WatchFolder& folder) const {
    if (folder.proxyProfileName)
        if (auto profile = H265ProfileStore::shared().profile(*folder.proxyProfileName)) return profile->settings;
    if (folder.proxySettings) return *folder.proxySettings;
    return h265();
}

void AppModel::enqueueWatch(const Path& url, const WatchFolder& folder) {
    const auto& queue = items();
    if (std::any_of(queue.begin(), queue.end(), [&](const QueueItem& it) { return it.id() == url; })) return;

    std::optional<RawProfile> profile = ProfileStore::shared().profile(folder.profileName);
    if (!profile && !ProfileStore::shared().profiles().empty()) profile = ProfileStore::shared().profiles().front();
    if (!profile) {
        watch.log(L("watch.noProfile"));
        return;
    }
    const bool backup = folder.backupEnabled && folder.backupDestination;
    const bool raw = folder.rawEnabled && folder.destinationURL();
    const bool proxy = folder.proxyEnabled && folder.proxyDestination;
    if (!backup && !raw && !proxy) {
        watch.log(L("wf.noDest", {folder.sourceName()}));
        return;
    }

    spawn([this, url, folder, profile = *profile, backup, raw, proxy] {
        std::optional<ClipInfo> clip;
        try {
            clip = NikonRaw::info(url);
        } catch (const std::exception&) {
            // Reported below as a clip that cannot be read.
        }
        // Queued on the model: dropped with it when it is gone.
        QMetaObject::invokeMethod(
            this,
            [this, url, folder, profile, backup, raw, proxy, clip] {
                if (!clip) {
                    watch.log(L("watch.errorIn", {url.filename().string(), "?"}));
                    watch.markProcessed(url, folder.cards);
                    return;
                }
                QueueItem item;
                item.clip = *clip;
                item.status = L("queue.waiting");
                item.autoSettings = profile.settings;
                item.autoDestination = folder.destinationURL();
                item.autoFolder = folder;
                item.autoHasRaw = raw;
                std::vector<std::string> labels;
                auto addStep = [&](std::string name, std::string detail) {
                    AutoStep step;
                    step.name = std::move(name);
                    step.detail = std::move(detail);
                    item.steps.push_back(std::move(step));
                };
                if (backup) {
                    labels.push_back(L("wf.stepBackup"));
                    addStep(L("wf.stepBackup"), L("wf.stepBackupDetail"));
                }
                if (raw) {
                    const RawSettings& s = profile.settings;
                    labels.push_back(profile.displayName());
                    std::string detail = resolutionLabel(s.resolution, *clip) + " · " + s.mode.label() + " · " +
                                         std::string(s.container.value_or(clip->flavor).label());
                    if (s.chromaNR) detail += " · CNR";
                    addStep(L("wf.stepRaw"), detail);
                }
                if (proxy) {
                    const H265Settings settings = proxySettings(folder);
                    item.autoProxy = settings;
                    labels.push_back(folder.proxyProfileName.value_or(L("wf.stepProxy")));
                    addStep(L("wf.stepProxy"), "H.265 " + resolutionLabel(settings.resolution, *clip) + " · " +
                                                   std::to_string((long long)settings.megabitsPerSecond) +
                                                   " Mbps · " + lookLabel(settings.colorSpace));
                }
                for (size_t i = 0; i < labels.size(); ++i) item.autoProfile += (i ? " + " : "") + labels[i];
                items.edit().push_back(std::move(item));
                watch.log("+ " + url.filename().string() + " (" + folder.sourceName() + ")");
                autoSuspended = false;
                peers().autoRun();
            },
            Qt::QueuedConnection);
    });
}

namespace {

// May still run: automatic, and neither done, stopped nor failed.
bool isWaitingAuto(const QueueItem& it) {
    return it.isAuto() && !it.done && !it.stopped && it.result != QueueItem::Result::failed;
}

} // namespace

bool AppModel::hasWaitingAuto() const {
    if (isRunning()) return false;
    const auto& queue = items();
    return std::any_of(queue.begin(), queue.end(), [](const QueueItem& it) { return it.isAuto() && !it.done; });
}

std::optional<QueueItem> AppModel::nextWaitingAuto(const Path& after) const {
    for (const QueueItem& it : items())
        if (isWaitingAuto(it) && it.id() != after) return it;
    return std::nullopt;
}

void AppModel::setStep(const Path& url, const std::string& name, std::optional<AutoStep::State> state,
                       std::optional<double> progress, std::optional<std::string> note) {
    QueueItem* it = item(url);
    if (!it) return;
    auto step = std::find_if(it->steps.begin(), it->steps.end(), [&](const AutoStep& s) { return s.name == name; });
    if (step == it->steps.end()) return;
    announce();
    if (state) step->state = *state;
    if (progress) step->progress = *progress;
    if (note) step->note = std::move(*note);
}

std::optional<AppModel::AutoProgress> AppModel::autoQueueProgress() const {
    const auto& queue = items();
    if (std::none_of(queue.begin(), queue.end(), [](const QueueItem& it) { return it.isAuto(); }) || !currentID())
        return std::nullopt;
    AutoProgress result;
    double weights = 0, sum = 0;
    for (const QueueItem& it : queue) {
        if (!it.isAuto()) continue;
        ++result.total;
        const double weight = std::max<double>(it.clip.frameCount, 1);
        weights += weight;
        if (it.done || it.result == QueueItem::Result::failed) {
            ++result.done;
            sum += weight;
        } else {
            sum += weight * it.stepsProgress();
        }
    }
    result.fraction = weights > 0 ? sum / weights : 0;
    return result;
}

std::optional<AppModel::StepProgress> AppModel::currentStep() const {
    if (!currentID()) return std::nullopt;
    for (const QueueItem& it : items()) {
        if (it.id() != *currentID()) continue;
        for (size_t j = 0; j < it.steps.size(); ++j)
            if (it.steps[j].state == AutoStep::State::running)
                return StepProgress{L("wf.stepOf", {int(j + 1), int(it.steps.size()), it.steps[j].name}),
                                    it.steps[j].progress};
        return std::nullopt;
    }
    return std::nullopt;
}

void AppModel::autoRun() {
    if (isRunning() || autoSuspended) return;
    const auto& queue = items();
    auto next = std::find_if(queue.begin(), queue.end(), isWaitingAuto);
    if (next == queue.end()) {
        autoApproved = false;
        return;
    }
    if (!watch.autoStart() && !autoApproved) return;
    const QueueItem it = *next;
    const ClipInfo clip = it.clip;
    const RawSettings settings = *it.autoSettings;
    // A clip's own white balance is the export job's to decide for a proxy.
    H265Settings proxy = it.autoProxy.value_or(H265Settings{});
    proxy.kelvin.reset();
    proxy.tint.reset();
    const std::optional<WatchFolder>& folder = it.autoFolder;

    std::shared_ptr<JobControl> ctl = startControl();
    const NameStyle style = nameStyle();
    const std::string dateName = Offload::dateFolderName(clip.url);
    auto dated = [&](fs::path path) -> std::optional<fs::path> {
        if (folder && folder->dateFolders) path /= dateName;
        return path;
    };
    std::optional<fs::path> backupFolder, rawFolder, proxyFolder;
    if (folder && folder->backupEnabled && folder->backupDestination) backupFolder = dated(*folder->backupDestination);
    if ((!folder || folder->rawEnabled) && it.autoDestination) rawFolder = dated(*it.autoDestination);
    if (folder && folder->proxyEnabled && folder->proxyDestination) proxyFolder = dated(*folder->proxyDestination);
    const bool card = folder && folder->cards;
    const bool stage = Stager::shouldStage(clip, card);
    const std::optional<Prefetch> prefetched = takePrefetch(clip.url);
    takenPrefetch_ = prefetched ? prefetched->ctl : nullptr;

    QueueTimeModel model(folder, stage);
    if (!queueModel || queueModel->key != model.key) queueModel = model;
    autoClipStarted = Timer::now();
    pausedDuringClip = false;
    std::set<std::string> doneNames;
    for (const AutoStep& step : it.steps)
        if (step.state == AutoStep::State::done) doneNames.insert(step.name);
    currentID.set(clip.url);
    meter = RateMeter();
    batchPending.clear();
    batchLabel = L("watch.converting", {clip.url.filename().string()});
    statusLine.set(batchLabel);
    if (std::find(batchURLs.begin(), batchURLs.end(), clip.url) == batchURLs.end()) batchURLs.push_back(clip.url);
    peers_->updateAutoETA();
    watch.setStatus(batchLabel);

    spawn([this, ctl, clip, settings, proxy, style, backupFolder, rawFolder, proxyFolder, doneNames, stage, card,
           prefetched] {
        const std::string copyName = L("wf.stepBackup"), rawName = L("wf.stepRaw"), proxyName = L("wf.stepProxy");
        const Path url = clip.url;
        const std::string clipName = url.filename().string();
        auto onMain = [this](auto f) { QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection); };
        bool stopped = false;
        std::vector<std::string> results, failures;

        std::vector<std::string> remaining;
        for (const auto& [name, present] : {std::pair{copyName, bool(backupFolder)}, std::pair{rawName, bool(rawFolder)},
                                            std::pair{proxyName, bool(proxyFolder)}})
            if (present && !doneNames.count(name)) remaining.push_back(name);
        std::shared_ptr<StagedClip> staged;
        if (stage && !remaining.empty()) {
            // The read-ahead's own token: a stop meanwhile takes effect once it has ended.
            if (prefetched) staged = prefetched->task.get();
        } else if (prefetched) {
            // A copy this run would not read is not kept.
            prefetched->ctl->cancel();
            if (const auto copy = prefetched->task.get()) copy->discard();
        }
        if (stage && !remaining.empty() && !staged && !ctl->isCancelled()) {
            try {
                staged = Stager::stage(url, ctl.get(), [=, this](double fraction) {
                    if (!UIThrottle::shared().ready(url, fraction >= 1)) return;
                    onMain([this, url, fraction] {
                        setStatus(url, L("wf.reading", {int(fraction * 100)}), fraction);
                        peers_->updateAutoETA();
                    });
                });
            } catch (const std::exception&) {
                // Without a copy the steps read the clip itself; a stop ends the run.
                stopped = ctl->isCancelled();
            }
        }
        onMain([this, url, cardFree = staged || !Stager::isSlowSource(url)] { startPrefetch(url, cardFree); });
        const ClipInfo working = staged ? staged->clip(clip) : clip;

        auto step = [&](const std::string& name, const std::function<std::string()>& body) {
            if (stopped) return;
            if (doneNames.count(name)) {
                results.push_back(doneMark + name);
                return;
            }
            onMain([this, url, name] {
                meter = RateMeter();
                setStatus(url, name, 0);
                setStep(url, name, AutoStep::State::running, 0.0);
            });
            try {
                std::string result = body();
                results.push_back(result);
                onMain([this, url, name, result] { setStep(url, name, AutoStep::State::done, 1.0, result); });
            } catch (...) {
                const std::exception_ptr error = std::current_exception();
                if (isCancellation(error) || ctl->isCancelled()) {
                    stopped = true;
                    onMain([this, url, name] {
                        setStep(url, name, AutoStep::State::failed, std::nullopt, stopMark + L("queue.stopped"));
                    });
                    return;
                }
                const std::string description = describe(error);
                const std::string failure = name + ": " + description;
                failures.push_back(failure);
                onMain([this, url, name, description, failure, clipName] {
                    setStep(url, name, AutoStep::State::failed, std::nullopt, description);
                    watch.log(L("watch.errorIn", {clipName, failure}));
                });
            }
        };
        auto frameProgress = [=, this](const std::string& name) {
            return [=, this](int done, int total) {
                if (!UIThrottle::shared().ready(url, done >= total)) return;
                onMain([this, url, done, total, name] { progress(url, done, total, name); });
            };
        };

        if (backupFolder)
            step(copyName, [&] {
                const Offload::Result r = Offload::copyVerified(
                    staged ? staged->url() : url, *backupFolder, ctl.get(),
                    staged ? std::optional<std::string>(staged->sha256()) : std::nullopt, url, [=, this](double fraction) {
                        if (!UIThrottle::shared().ready(url, fraction >= 1)) return;
                        onMain([this, url, fraction, copyName] {
                            setStatus(url, copyName + " · " + std::to_string(int(fraction * 100)) + "%", fraction);
                            setStep(url, copyName, std::nullopt, fraction);
                        });
                    });
                const std::string target = r.destination.filename().string();
                const std::string detail = r.skipped ? L("wf.alreadyCopied", {target})
                                                     : target + " · SHA-256 " + r.sha256.substr(0, 12) + "…";
                onMain([this, clipName, detail] { watch.log(clipName + " → " + detail); });
                return doneMark + copyName;
            });
        if (rawFolder)
            step(rawName, [&] {
                fs::create_directories(*rawFolder);
                const Path output = Offload::uniqueURL(OutputNaming::raw(clip, settings, *rawFolder, style));
                OutputNaming::guardNotSource(output, url);
                RawJob job(working, settings, output);
                job.control = ctl.get();
                const RawReport r = job.run(frameProgress(rawName));
                const double speed = r.frames / std::max(r.seconds, 0.001);
                Throughput::record(Throughput::classKey(clip, settings), speed);
                const std::string size = Estimator::format(r.bytes);
                const std::string outName = output.filename().string();
                const std::string fps = formatText("%.1f", std::initializer_list<FormatArg>{speed});
                onMain([this, clipName, outName, size, fps, bytes = r.bytes] {
                    watch.log(clipName + " → " + outName + ": " + size + ", " + fps + " fps");
                    appendLog(clipName + " → " + outName + ": " + size + " (" + fps + " fps)");
                    throughputVersion.set(throughputVersion() + 1);
                    batchRawBytes += bytes;
                });
                return doneMark + size;
            });
        if (proxyFolder)
            step(proxyName, [&] {
                fs::create_directories(*proxyFolder);
                const Path output = Offload::uniqueURL(OutputNaming::h265(clip, proxy, *proxyFolder, style));
                OutputNaming::guardNotSource(output, url);
                H265Job job(working, proxy, output);
                job.control = ctl.get();
                const H265Report r = job.run(frameProgress(proxyName));
                const std::string size = Estimator::format(r.bytes);
                const std::string line = clipName + " → " + output.filename().string() + ": " + size;
                onMain([this, line, bytes = r.bytes] {
                    watch.log(line);
                    appendLog(line);
                    batchProxyBytes += bytes;
                });
                return doneMark + size;
            });

        onMain([this, ctl, clip, card, stopped, results, failures] {
            finishAuto(clip, card, stopped || ctl->isCancelled(), results, failures);
        });
        // The finish is queued before the copy goes, and the copy is only read by this thread.
        if (staged) staged->discard();
    });
}

void AppModel::finishAuto(const ClipInfo& clip, bool card, bool stopped, const std::vector<std::string>& results,
                          const std::vector<std::string>& failures) {
    if (stopped) {
        handleStopped(clip, std::make_exception_ptr(KQError::cancelled()));
        watch.log(L("job.stopped") + ": " + clip.url.filename().string());
    } else {
        if (!failures.empty()) {
            std::string text = L("common.error") + ": ";
            for (size_t i = 0; i < failures.size(); ++i) text += (i ? " · " : "") + failures[i];
            setResult(clip.url, QueueItem::Result::failed, text, 0);
        } else {
            const std::string text = results.size() == 1 ? results[0]
                                                         : doneMark + L("wf.allDone", {int(results.size())});
            setResult(clip.url, QueueItem::Result::finished, text, 1);
        }
        if (QueueItem* it = item(clip.url)) it->done = failures.empty();
        watch.markProcessed(clip.url, card);
        batchDoneBytes.set(batchDoneBytes() + clip.fileSize);
        if (failures.empty() && !pausedDuringClip && autoClipStarted && queueModel)
            queueModel->record(clip.fileSize,
                               std::chrono::duration<double>(Timer::now() - *autoClipStarted).count());
    }
    if (stopped) takePrefetch("/");
    autoClipStarted.reset();
    endControl();
    currentID.set(std::nullopt);
    watch.setStatus(L(watch.active() ? "watch.watching" : "watch.stopped"));
    peers_->autoRun();
    if (!currentID()) {
        if (stopped) {
            statusLine.set(L("status.stopped"));
        } else {
            announceDone();
            statusLine.set(L("status.ready"));
        }
        queueETA.set("");
        batchStarted.set(std::nullopt);
        secondsLeft.set(std::nullopt);
    }
}

void AppModel::startPrefetch(const Path& after, bool cardFree) {
    if (!cardFree || prefetch || autoSuspended) return;
    if (!watch.autoStart() && !autoApproved) return;
    const std::optional<QueueItem> next = nextWaitingAuto(after);
    if (!next) return;
    const bool card = next->autoFolder && next->autoFolder->cards;
    if (!Stager::shouldStage(next->clip, card)) return;
    const Path url = next->clip.url;
    auto token = std::make_shared<JobControl>();
    auto result = std::make_shared<std::promise<std::shared_ptr<StagedClip>>>();
    setStatus(url, L("wf.reading", {0}), 0);
    prefetch = Prefetch{url, token, result->get_future().share()};
    spawn([this, url, token, result] {
        lowerThreadPriority();
        std::shared_ptr<StagedClip> staged;
        try {
            staged = Stager::stage(url, token.get(), [this, url, token](double fraction) {
                onMain([this, url, token, fraction] {
                    // A dropped read-ahead no longer speaks for its item.
                    if (token->isCancelled()) return;
                    if (const QueueItem* it = item(url); it && !it->done)
                        setStatus(url, L("wf.reading", {int(fraction * 100)}), fraction);
                });
            });
        } catch (...) {  // nothing read ahead: the clip's own run stages it again
        }
        result->set_value(staged);
        onMain([this, url, token, copied = bool(staged)] {
            // The clip's run has begun and waits for this copy: its status is the run's.
            if (token->isCancelled() || currentID() == url) return;
            if (const QueueItem* it = item(url); it && !it->done)
                setStatus(url, L(copied ? "wf.readAhead" : "queue.waiting"), 0);
        });
    });
}

std::optional<AppModel::Prefetch> AppModel::takePrefetch(const Path& url) {
    if (!prefetch) return std::nullopt;
    Prefetch taken = std::move(*prefetch);
    prefetch.reset();
    if (taken.url == url) return taken;
    taken.ctl->cancel();
    spawn([task = taken.task] {
        if (const auto copy = task.get()) copy->discard();
    });
    if (const QueueItem* it = item(taken.url); it && !it->done) setStatus(taken.url, L("queue.waiting"), 0);
    return std::nullopt;
}

void AppModel::updateAutoETA() {
    if (!currentID() || isPaused() || !queueModel) return;
    const auto& queue = items();
    auto current = std::find_if(queue.begin(), queue.end(), [&](const QueueItem& it) { return it.id() == *currentID(); });
    if (current == queue.end() || !current->isAuto()) return;
    const double elapsed =
        autoClipStarted ? std::chrono::duration<double>(Timer::now() - *autoClipStarted).count() : 0;
    double left = std::max(0.0, queueModel->predict(current->clip.fileSize) - elapsed);
    for (const QueueItem& it : queue)
        if (it.isAuto() && it.id() != *currentID() && !it.done && !it.stopped && it.result != QueueItem::Result::failed)
            left += queueModel->predict(it.clip.fileSize);
    queueETA.set(L("eta.batch", {Estimator::format(left)}));
    secondsLeft.set(left);
}

} // namespace kq
