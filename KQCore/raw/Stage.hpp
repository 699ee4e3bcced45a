#pragma once
// Staging: a clip on a card or another slow volume is copied once, in one
// sequential uncached pass that also computes its SHA-256, into a private
// local folder; the conversion steps then read the copy.
//
// Layout: <caches>/com.tavolab.raw/leitura/<pid>-<process start>/<UUID>/<clip>.
// Each process stages into its own folder, and cleaning removes only the
// folders of processes that are gone, so two programs never delete each
// other's copies.
#include "container/NikonRaw.hpp"
#include "raw/JobControl.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kq {

// The probe result with every field kept but the file, which is the given one.
ClipInfo relocated(const ClipInfo& clip, const std::filesystem::path& url);

class StagedClip {
public:
    StagedClip(std::filesystem::path original, std::filesystem::path url, std::string sha256, uint64_t bytes,
               double seconds, std::filesystem::path dir);

    const std::filesystem::path& original() const { return original_; }
    const std::filesystem::path& url() const { return url_; }  // the local copy
    const std::string& sha256() const { return sha256_; }     // of the bytes read from the original
    uint64_t bytes() const { return bytes_; }
    double seconds() const { return seconds_; }
    const std::filesystem::path& dir() const { return dir_; }

    // The original's probe result pointed at the local copy.
    ClipInfo clip(const ClipInfo& original) const { return relocated(original, url_); }

    // Removes the copy's folder; never fails. Dropping the object removes nothing.
    void discard() const;

private:
    std::filesystem::path original_, url_;
    std::string sha256_;
    uint64_t bytes_;
    double seconds_;
    std::filesystem::path dir_;
};

namespace Stager {

std::filesystem::path root();
// Removes the staged copies of every process that is no longer running; never fails.
void cleanAll();

bool disabled();      // unless KQ_STAGE is exactly "1"
uint64_t maxBytes();  // KQ_STAGE_MAX_GB decimal gigabytes, default 80; read once
bool isSlowSource(const std::filesystem::path& file);
uint64_t freeBytes();  // on the staging volume
// Tests: the staging volume's free bytes as given; none asks the system again.
void setFreeBytesForTesting(std::optional<uint64_t> bytes);
// Whether staging pays off: switched on, a size within the limit, a card or a
// slow volume, and the clip plus 40 GB of room left on the staging volume.
bool shouldStage(const ClipInfo& clip, bool card);

std::shared_ptr<StagedClip> stage(const std::filesystem::path& clip, JobControl* control = nullptr,
                                  const std::function<void(double fraction)>& progress = {});

// The staged copy of a clip, made on a thread of its own while other work goes
// on. A copy that is not taken (its clip was skipped, the run ended) is stopped,
// waited for and removed with the object.
class ReadAhead {
public:
    explicit ReadAhead(std::filesystem::path clip);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    const std::filesystem::path& clip() const { return clip_; }
    // Waits for the copy; none when it failed.
    std::shared_ptr<StagedClip> take();

private:
    std::filesystem::path clip_;
    JobControl control_;
    std::shared_ptr<StagedClip> copy_;
    std::thread thread_;
};

} // namespace Stager
} // namespace kq
