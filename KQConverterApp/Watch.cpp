/*
 * Polls folders and camera cards for raw clips and hands each over once its size has settled.
 * scan() copies the enabled entries and lists them on a background thread; applyScan() then
 * compares the listing with lastSizes_ from the poll before, skips keys in the stored history or
 * in handed_, and calls onReady for the rest. The receiver answers by key: markProcessed() records
 * the clip for good, release() lets it be offered again. Entries and history live in Defaults, and
 * a failed store is logged while the values in memory stay in force.
 */
#include "Watch.hpp"

#include "container/KQError.hpp"
#include "container/NikonRaw.hpp"
#include "loc/AppInfo.hpp"
#include "loc/KQDebug.hpp"
#include "loc/L10n.hpp"
#include "platform/Defaults.hpp"
#include "platform/System.hpp"
#include "raw/Offload.hpp"
#include "raw/Profiles.hpp"

#include <algorithm>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace kq {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// A path as a folder URL gives it back: without trailing slashes.
std::string folderPath(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // The root "/" survives the loop, while "/a//" comes out as "/a".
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

// A stored null counts as a missing member, so the field keeps its default instead of making the
// record unreadable.
const Json* member(const Json& j, const char* name) {
    auto it = j.find(name);
    return it == j.end() || it->is_null() ? nullptr : &*it;
}

[[noreturn]] void badMember(const char* name) {
    throw KQError::invalid(std::string("pasta vigiada com \"") + name + "\" inválido");
}

// Leaves out untouched when the member is missing, so the caller's initial value is the default.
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

std::optional<FileStamp> FileStamp::of(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2'000'000'005. key() divides it
    // back to whole seconds for card clips.
    return FileStamp{uint64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

namespace {

// A folder's identity, whatever path spells it; none when it does not exist.
std::optional<std::pair<dev_t, ino_t>> folderIdentity(const fs::path& folder) {
    struct stat st {};
    // stat() follows links, so a link and its target folder give the same device and inode pair.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

} // namespace

std::optional<fs::path> WatchFolder::destinationURL() const {
    if (destination) return fs::path(folderPath(*destination));
    if (cards) return std::nullopt;
    return fs::path(path) / std::string(AppInfo::name);
}

// The folders of switched-off proxy and backup steps are included too, so files written there
// earlier are still not taken for new clips.
std::vector<std::string> WatchFolder::outputPaths() const {
    std::vector<std::string> paths;
    if (auto dest = destinationURL()) paths.push_back(folderPath(dest->string()));
    if (proxyDestination) paths.push_back(folderPath(*proxyDestination));
    if (backupDestination) paths.push_back(folderPath(*backupDestination));
    return paths;
}

Text WatchFolder::sourceName() const {
    return cards ? Text::key("wf.cards") : Text(fs::path(folderPath(path)).filename().string());
}

bool WatchFolder::isInsideWatched(const fs::path& destination) const {
    if (cards) return false;
    std::error_code ec;
    // weakly_canonical() resolves the part of a path that exists and keeps the rest, so a
    // destination not created yet can be compared as well.
    const fs::path watched = fs::weakly_canonical(fs::path(path), ec);
    if (ec) return false;
    const fs::path chosen = fs::weakly_canonical(destination, ec);
    if (ec) return false;
    // Compares whole path components: for "/a/b" the folder "/a/b/c" uses up the watched path and
    // counts as inside, while "/a/bc" differs at the second name and does not.
    auto [w, c] = std::mismatch(watched.begin(), watched.end(), chosen.begin(), chosen.end());
    return w == watched.end() || (w->empty() && std::next(w) == watched.end());  // "a/b/" spells "a/b" too
}

bool WatchFolder::watchesItsOwnOutputs() const {
    if (cards) return false;
    const auto watched = folderIdentity(path);
    if (!watched) return false;
    const std::vector<std::string> outputs = outputPaths();
    // watched holds a value here, so an output folder that does not exist, and so has no identity,
    // cannot match it.
    return std::any_of(outputs.begin(), outputs.end(), [&](const std::string& out) { return folderIdentity(out) == watched; });
}

// A new field has to be written here and read in watchFolderFromJson(): the constructor reads the
// entries and stores them back at once, which would drop whatever the two do not carry.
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
        // An id that is present must be a valid UUID, as remove() and the refusal notes find
        // entries by it. Only a missing one is replaced.
        auto uuid = id->is_string() ? platform::canonicalUUID(id->get<std::string>()) : std::nullopt;
        if (!uuid) badMember("id");
        f.id = *uuid;
    } else {
        f.id = platform::newUUID();
    }
    const Json* path = member(j, "path");
    // Required of the cards entry too, which passes with the empty string that to_json() writes
    // for it.
    if (!path) throw KQError::invalid("pasta vigiada sem \"path\"");
    if (!path->is_string()) badMember("path");
    f.path = path->get<std::string>();
    readText(j, "destination", f.destination);
    std::optional<std::string> profileName;
    readText(j, "profileName", profileName);
    // A missing name reads as empty, which fixRawProfiles() replaces unless a profile bears that
    // name.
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

WatchService::WatchService(QObject* parent) : QObject(parent), status_(Text::key("watch.stopped")) {
    Defaults& defaults = Defaults::standard();
    autoStart_ = defaults.boolean(autoStartKey).value_or(true);

    // Any stored array, even an empty one, rules out the single-folder settings below, so a user
    // who removed every entry does not get the old folder back.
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
        // From here on the array exists, and the next launch takes the branch above.
        persist();
    }
    // Has to follow the loading, as it works on folders_; it stores the entries once more only if
    // it changed one.
    fixProxyProfiles();
}

WatchService::~WatchService() { background_.stopAll(); }

// A running watch needs no restart, since scan() copies folders_ afresh for each poll.
void WatchService::setFolders(std::vector<WatchFolder> folders) {
    folders_ = std::move(folders);
    persist();
    emit changed();
}

void WatchService::setActive(bool on) {
    // Set before start(), whose first scan() would return at once if active_ were still false.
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
        // The choice holds for this session even when it could not be stored.
        KQDebug::log(std::string("watch: autoStart not stored: ") + e.what());
    }
    emit changed();
}

void WatchService::setStatus(Text text) {
    status_ = std::move(text);
    emit changed();
}

void WatchService::start() {
    status_ = Text::key("watch.watching");
    // Joined as Text rather than as a string, so the name of the cards entry still follows a
    // language switch inside the logged line.
    Text names;
    for (const WatchFolder& f : folders_) {
        if (!f.enabled) continue;
        if (!names.empty()) names = names + Text(", ");
        names = names + f.sourceName();
    }
    log(Text::key("watch.on", {names}));
    // setActive(true) may come twice in a row; without this, two timers would poll side by side.
    delete timer_;
    // The timer belongs to the service, so a tick never outlives it.
    timer_ = new Timer(this, [this] { scan(); }, true);
    timer_->start(pollInterval_);
    // A first poll finds lastSizes_ empty and only fills it, so a settled clip is handed over at
    // the second one, 10 s later by default.
    scan();
}

// A poll under way is not cancelled here. applyScan() drops its results if watching is still off
// when they arrive.
void WatchService::stop() {
    delete timer_;
    timer_ = nullptr;
    status_ = Text::key("watch.stopped");
    log(Text::key("watch.off"));
}

std::vector<WatchService::ScanResult> WatchService::list(const std::vector<WatchFolder>& entries,
                                                         const JobControl* stop) {
    // A card or share that hangs must not hold up quit.
    auto stopped = [stop] { return stop && stop->isCancelled(); };
    std::vector<ScanResult> results;
    for (const WatchFolder& entry : entries) {
        if (stopped()) break;
        // The walk below compares only the folders beneath a root with the outputs, so an entry
        // whose root is itself an output folder has to be left out beforehand.
        if (entry.watchesItsOwnOutputs()) continue;
        // Output folders are known by identity, so no spelling of them (a link,
        // a mount seen twice) lets outputs back in as clips.
        std::set<std::pair<dev_t, ino_t>> outputs;
        // An output folder that does not exist yet has no identity and is left out, as there is
        // nothing in it to skip.
        for (const std::string& out : entry.outputPaths())
            if (auto id = folderIdentity(out)) outputs.insert(*id);
        const std::vector<fs::path> roots =
            entry.cards ? cardFolders() : std::vector<fs::path>{fs::path(entry.path)};
        auto hidden = [](const fs::path& p) {
            const std::string name = p.filename().string();
            return !name.empty() && name[0] == '.';
        };
        std::vector<fs::path> found;
        for (const fs::path& root : roots) {
            std::error_code ec;
            // Cards are walked in full whatever includeSubfolders says.
            if (entry.cards || entry.includeSubfolders) {
                fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
                // A root that cannot be opened, such as an unmounted volume, is passed over and
                // the remaining roots are still listed.
                if (ec) continue;
                for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
                    if (ec || stopped()) break;
                    const fs::path& p = it->path();
                    if (it->is_directory(ec)) {
                        // The walk does not descend into hidden or output folders. Other folders
                        // are entered, but a folder itself is not tested as a clip, whatever its
                        // name.
                        if (hidden(p) || outputs.count(folderIdentity(p).value_or(std::pair<dev_t, ino_t>{})))
                            it.disable_recursion_pending();
                        continue;
                    }
                    if (!hidden(p) && it->is_regular_file(ec) && NikonRaw::isRawClip(p)) found.push_back(p);
                }
            } else {
                // No output check is needed here, because subfolders are not entered.
                fs::directory_iterator it(root, ec);
                if (ec) continue;
                for (; it != fs::directory_iterator(); it.increment(ec)) {
                    if (ec || stopped()) break;
                    const fs::path& p = it->path();
                    if (!hidden(p) && it->is_regular_file(ec) && NikonRaw::isRawClip(p)) found.push_back(p);
                }
            }
        }
        // Directory order is unspecified; sorting by path makes the order in which clips are
        // handed over predictable, across all cards of the entry.
        std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
        for (const fs::path& url : found) {
            if (stopped()) break;
            const std::optional<FileStamp> stamp = FileStamp::of(url);
            // A clip that vanished since the walk is listed with size 0, which applyScan() does
            // not hand over.
            results.push_back({url, entry, stamp ? stamp->size : 0, key(url, stamp, entry.cards), stamp});
        }
    }
    return results;
}

void WatchService::scan() {
    // scanning_ stays set until applyScan(), so ticks during a slow listing are skipped instead of
    // piling up polls.
    if (!active_ || scanning_) return;
    scanning_ = true;
    // The listing thread works on this copy, because folders_ may change on the main thread
    // meanwhile.
    std::vector<WatchFolder> snapshot;
    for (const WatchFolder& f : folders_)
        if (f.enabled) snapshot.push_back(f);
    background_.spawn([this, snapshot = std::move(snapshot)](JobControl& stop) {
        lowerThreadPriority();
        std::vector<WatchFolder> refused;
        // Checked on this thread because it touches the file system, which may be slow on a card
        // or share.
        for (const WatchFolder& f : snapshot)
            if (f.watchesItsOwnOutputs()) refused.push_back(f);
        std::vector<ScanResult> results = list(snapshot, &stop);
        // Only the service's end stops a poll, and a listing cut short is not a poll's result.
        if (stop.isCancelled()) return;
        // applyScan() changes members that belong to the main thread, so it is posted, not called
        // here.
        background_.post([this, results = std::move(results), refused = std::move(refused)] { applyScan(results, refused); });
    });
}

void WatchService::applyScan(const std::vector<ScanResult>& results, const std::vector<WatchFolder>& refused) {
    // Cleared even when watching was switched off meanwhile; otherwise scan() would refuse every
    // later poll.
    scanning_ = false;
    if (!active_) return;
    std::set<std::string> refusedNow;
    for (const WatchFolder& f : refused) {
        refusedNow.insert(f.id);
        if (!notedOwnOutputs_.count(f.id)) log(Text::key("wf.ownOutputs", {f.sourceName()}));
    }
    // Replaced, not added to: an entry is noted once while it stays refused, and again if it was
    // put right and later refused anew.
    notedOwnOutputs_ = std::move(refusedNow);
    std::set<std::string> processed;
    // Read from the store at each poll, since markProcessed() writes there and keeps no copy in
    // memory.
    if (auto stored = Defaults::standard().data(processedKey); stored && stored->is_array())
        for (const Json& k : *stored)
            if (k.is_string()) processed.insert(k.get<std::string>());

    std::map<std::string, uint64_t> sizes;
    std::vector<ScanResult> ready;
    for (const ScanResult& r : results) {
        // Recorded for each listed clip, handed over or not. A clip missing from one poll loses
        // its size and needs two further polls when it returns.
        sizes[r.url.string()] = r.size;
        if (processed.count(r.key)) {
            if (notedDone_.insert(r.key).second) log(Text::key("watch.alreadyDone", {Text(r.url.filename().string())}));
            continue;
        }
        // This also settles a clip listed by two ordinary entries: path and size give the same
        // key, so the entry that comes first takes it.
        if (handed_.count(r.key)) continue;
        auto last = lastSizes_.find(r.url.string());
        // Sizes of 500, 800 and 800 in three polls hand the clip over at the third. If it later
        // grows to 900 its key changes, and it is offered again once 900 is seen twice.
        if (last != lastSizes_.end() && last->second == r.size && r.size != 0) {
            ready.push_back(r);
            handed_.insert(r.key);
        }
    }
    // All state is settled before onReady runs, so a receiver that calls release() or
    // forgetProcessed() does not have its change overwritten.
    lastSizes_ = std::move(sizes);
    for (const ScanResult& r : ready)
        if (onReady) onReady(r);
}

// The history stores these strings, so another format would make clips already recorded look new.
// A size of 800 gives "/in/clip|800".
std::string WatchService::key(const fs::path& url, const std::optional<FileStamp>& stamp, bool card) {
    std::string k = url.string() + "|" + std::to_string(stamp ? stamp->size : 0);
    // A card clip with the same path and size but another time is another clip. 2'500'000'000 ns
    // becomes "|2".
    if (card) k += "|" + std::to_string(stamp ? stamp->modified / 1'000'000'000 : 0);
    return k;
}

// Expects the key from the ScanResult; one computed after the file changed would match nothing in
// handed_.
void WatchService::release(const std::string& key) { handed_.erase(key); }

void WatchService::markProcessed(const std::string& added) {
    try {
        Defaults::standard().update(processedKey, [&](const std::optional<Json>& stored) {
            // Merged with what the store holds at that moment. The set drops duplicates, and a
            // stored value that is no array gives way to one holding the new key.
            std::set<std::string> keys{added};
            if (stored && stored->is_array())
                for (const Json& k : *stored)
                    if (k.is_string()) keys.insert(k.get<std::string>());
            Json array = Json::array();
            for (const std::string& k : keys) array.push_back(k);
            return array;
        });
    } catch (const std::exception& e) {
        // Until the program ends, handed_ still keeps the clip from being offered again.
        KQDebug::log(std::string("watch: processed history not stored: ") + e.what());
    }
}

void WatchService::forgetProcessed() {
    try {
        Defaults::standard().setData(processedKey, Json::array());
    } catch (const std::exception& e) {
        KQDebug::log(std::string("watch: processed history not cleared: ") + e.what());
    }
    // With the sizes gone too, each clip has to be seen unchanged in two polls before it is handed
    // over again.
    lastSizes_.clear();
    handed_.clear();
    notedDone_.clear();
    log(Text::key("watch.forgot"));
}

void WatchService::log(const Text& text) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    // The time is a given text, so it merges with a text that begins with a given piece, and the
    // rest stays translatable.
    events_.push_back(Text(std::string(stamp) + "  ") + text);
    // Drops the oldest events: with 201 entries and a limit of 200, one goes.
    if (events_.size() > maxEvents) events_.erase(events_.begin(), events_.end() - maxEvents);
    emit changed();
}

// Writes the whole list each time, so after a failed store the next successful one catches up on
// the earlier changes.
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
    // Paths are compared as spelled. A folder already listed is neither stored nor announced
    // again.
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

// Keeps to a single cards entry, as that one stands for every mounted card. Its path stays empty.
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

// An unknown id removes nothing, yet the entries are still stored and announced.
void WatchService::remove(const std::string& id) {
    std::erase_if(folders_, [&](const WatchFolder& f) { return f.id == id; });
    persist();
    emit changed();
}

void WatchService::fixRawProfiles() {
    std::set<std::string> names;
    for (const RawProfile& p : ProfileStore::shared().profiles()) names.insert(p.name);
    fixEach([&](WatchFolder& f) {
        // Checked even for entries whose RAW step is off, unlike the proxy names below. With no
        // profiles at all the name becomes empty.
        if (names.count(f.profileName)) return false;
        f.profileName = firstRawProfileName();
        return true;
    });
}

void WatchService::fixProxyProfiles() {
    std::set<std::string> names;
    for (const H265Profile& p : H265ProfileStore::shared().profiles()) names.insert(p.name);
    fixEach([&](WatchFolder& f) {
        // Entries with the proxy step off keep their name, even one that no longer exists. With
        // the step on, a missing name is filled in like an unknown one.
        if (!f.proxyEnabled || (f.proxyProfileName && names.count(*f.proxyProfileName))) return false;
        f.proxyProfileName = firstH265ProfileName();
        return true;
    });
}

void WatchService::fixEach(const std::function<bool(WatchFolder&)>& fix) {
    bool fixed = false;
    // fix(f) stands before the ||, since the other way round the first changed entry would keep
    // the fix from running on those after it.
    for (WatchFolder& f : folders_) fixed = fix(f) || fixed;
    if (!fixed) return;
    persist();
    emit changed();
}

} // namespace kq
