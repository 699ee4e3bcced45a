#pragma once
// One row of the application's clip queue and the steps of an automatic row.
#include "Text.hpp"
#include "Watch.hpp"

#include "container/NikonRaw.hpp"
#include "develop/H265Settings.hpp"
#include "raw/RawSettings.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kq {

using Path = std::filesystem::path;

// The marks that begin a finished, stopped and paused item's status.
inline const std::string doneMark = "✓ ";
inline const std::string stopMark = "■ ";
inline const std::string pauseMark = "⏸ ";

// One step (backup, RAW, proxy) of an automatic item.
struct AutoStep {
    enum class State { waiting, running, done, failed };
    Text name;
    Text detail;
    double progress = 0;
    State state = State::waiting;
    Text note;
    bool operator==(const AutoStep&) const = default;
};

// One queue row, identified by its clip's file path.
struct QueueItem {
    // What the item's last run came to. The status text tells the user in their
    // language; guards and counts read this. Running is the model's current clip.
    enum class State {
        waiting,  // not run yet, or to run again
        done,
        failed,
        stopped,  // by the user; an automatic item resumes from its first step not done
        changed,  // the source changed under an automatic run: its outputs are incomplete
    };

    ClipInfo clip;
    Text status;
    double progress = 0;
    State state = State::waiting;
    std::optional<RawSettings> autoSettings;  // present exactly on automatic items
    std::optional<Path> autoDestination;
    Text autoProfile;
    std::optional<WatchFolder> autoFolder;
    // The source as the watch service handed it over, and its history key.
    std::optional<FileStamp> handedOver;
    std::string historyKey;
    Text eta;
    std::vector<AutoStep> steps;
    std::optional<H265Settings> autoProxy;
    bool autoHasRaw = false;

    const Path& id() const { return clip.url; }
    bool isAuto() const { return autoSettings.has_value(); }
    // Done, failed or changed: this run is over, and the row may give way to a new clip at its path.
    bool finished() const { return state == State::done || state == State::failed || state == State::changed; }
    double stepsProgress() const;
    bool operator==(const QueueItem&) const = default;
};

// What an output of the settings is, as rows and steps name it: "UHD · Q3 · R3D NE",
// "H.265 UHD · 35 Mbps", and the look "N-Log".
std::string rawOutputLabel(const RawSettings& settings, const ClipInfo& clip);
std::string proxyOutputLabel(const H265Settings& settings, const ClipInfo& clip);
std::string lookLabel(OutputColorSpace space);

} // namespace kq
