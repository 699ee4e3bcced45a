#pragma once
// Watch folders and camera cards: the stored watch entries, and the service that
// polls them and hands over every clip whose size stopped changing, once.
#include "Background.hpp"
#include "Text.hpp"
#include "Timer.hpp"

#include "develop/H265Settings.hpp"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kq {

// A file's size and content modification time (nanoseconds since 1970).
struct FileStamp {
    uint64_t size = 0;
    int64_t modified = 0;
    // None when the file cannot be read.
    static std::optional<FileStamp> of(const std::filesystem::path& file);
    bool operator==(const FileStamp&) const = default;
};

// One watch source (an ordinary folder, or the one entry standing for every
// mounted camera card) with the settings of the steps its clips receive.
struct WatchFolder {
    std::string id;  // UUID, upper-case text
    std::string path;  // empty for the camera-cards entry
    std::optional<std::string> destination;
    std::string profileName;
    bool enabled = true;
    bool includeSubfolders = true;
    bool cards = false;
    bool rawEnabled = true;
    bool proxyEnabled = false;
    std::optional<std::string> proxyDestination;
    std::optional<H265Settings> proxySettings;  // only ever present in stored records
    std::optional<std::string> proxyProfileName;
    bool backupEnabled = false;
    std::optional<std::string> backupDestination;
    bool dateFolders = false;

    // The RAW step's folder: the chosen destination, else "<path>/Tavo RAW" for
    // an ordinary folder; none for the cards entry without a destination.
    std::optional<std::filesystem::path> destinationURL() const;
    // Folders the entry's steps write into, which a recursive scan must skip.
    std::vector<std::string> outputPaths() const;
    // "Camera cards" for the cards entry, else the folder's own name.
    Text sourceName() const;
    // A destination that is the watched folder or lies inside it (however either
    // is spelled): the editor refuses it, since outputs there look like new clips.
    bool isInsideWatched(const std::filesystem::path& destination) const;
    // An output folder is the watched folder itself: the entry cannot tell its
    // outputs from new clips, so it is not scanned.
    bool watchesItsOwnOutputs() const;

    bool operator==(const WatchFolder&) const = default;
};

// Every field in declaration order; absent optionals are left out.
void to_json(nlohmann::ordered_json& j, const WatchFolder& folder);
// Missing keys take their defaults (a fresh id); a value of the wrong type makes
// the record unreadable (KQError), except an unreadable proxySettings, which is dropped.
WatchFolder watchFolderFromJson(const nlohmann::ordered_json& j);

// Polls the enabled watch entries while watching is on and hands over each clip
// whose non-zero size equals the size seen at the previous poll. Main thread
// only; the listing runs on a thread of its own.
class WatchService : public QObject {
    Q_OBJECT

public:
    static constexpr const char* foldersKey = "kq.watch.folders";
    static constexpr const char* processedKey = "kq.watch.processed";
    static constexpr const char* autoStartKey = "kq.watch.autoStart";
    static constexpr std::chrono::milliseconds defaultPollInterval{10000};
    static constexpr size_t maxEvents = 200;

    // One clip found by a poll.
    struct ScanResult {
        std::filesystem::path url;
        WatchFolder folder;
        uint64_t size = 0;
        std::string key;
        std::optional<FileStamp> stamp;  // none when it could not be read
    };

    // Loads (or migrates) the stored entries; watching starts off.
    explicit WatchService(QObject* parent = nullptr);
    // Stops a poll under way and waits for it; its results are dropped.
    ~WatchService() override;

    const std::vector<WatchFolder>& folders() const { return folders_; }
    // Every change of the entries is stored at once.
    void setFolders(std::vector<WatchFolder> folders);
    bool active() const { return active_; }
    // Every assignment, even of the same value, switches watching on or off anew.
    void setActive(bool on);
    bool autoStart() const { return autoStart_; }
    void setAutoStart(bool on);
    const Text& status() const { return status_; }
    void setStatus(Text text);
    // The newest events last, each after the time it happened.
    const std::vector<Text>& events() const { return events_; }

    void add(const std::filesystem::path& folder);
    void addCards();
    void remove(const std::string& id);
    void forgetProcessed();
    void fixRawProfiles();
    void fixProxyProfiles();
    void log(const Text& text);
    // Records a clip, by the history key it had when it was handed over.
    void markProcessed(const std::string& key);
    // Forgets that a clip was handed over: it is offered again at the next poll
    // that finds it unchanged.
    void release(const std::string& key);
    // Path and size, and for card clips the modification time in whole seconds;
    // a file that cannot be read counts as size 0 and time 0.
    static std::string key(const std::filesystem::path& url, const std::optional<FileStamp>& stamp, bool card);

    // Called with each clip that finished arriving, as the poll found it.
    std::function<void(const ScanResult&)> onReady;

    // Tests poll faster than the user's 10 s.
    void setPollInterval(std::chrono::milliseconds interval) { pollInterval_ = interval; }
    // Lists the clips of the given entries, never one in an output folder of its
    // entry; entries that watch their own outputs give none. Once stop is
    // cancelled the walk ends early, with what it found so far. Any thread.
    static std::vector<ScanResult> list(const std::vector<WatchFolder>& entries, const JobControl* stop = nullptr);
    // Starts one poll now (as a timer tick does).
    void scan();
    bool scanning() const { return scanning_; }

signals:
    // Sent after any of the service's visible state changed.
    void changed();

private:
    void start();
    void stop();
    void applyScan(const std::vector<ScanResult>& results, const std::vector<WatchFolder>& refused);
    void persist();
    // Applies the fix to every entry; stores and announces the entries when it changed any.
    void fixEach(const std::function<bool(WatchFolder&)>& fix);

    std::vector<WatchFolder> folders_;
    nlohmann::ordered_json unreadable_ = nlohmann::ordered_json::array();  // stored records kept as they are
    bool active_ = false;
    bool autoStart_ = true;
    Text status_;
    std::vector<Text> events_;
    Timer* timer_ = nullptr;
    std::chrono::milliseconds pollInterval_ = defaultPollInterval;
    std::map<std::string, uint64_t> lastSizes_;
    std::set<std::string> handed_;
    std::set<std::string> notedDone_;
    std::set<std::string> notedOwnOutputs_;  // ids of entries refused for watching their outputs
    bool scanning_ = false;
    Background background_{*this};  // the polls; last, so it stops them before the rest goes
};

} // namespace kq
