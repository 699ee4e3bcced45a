/*
 * Copies a clip into a folder of its own under the process's staging folder, hashing it on the
 * way, and decides beforehand whether that is worth doing. A caller asks shouldStage, then runs
 * stage directly or through ReadAhead, and ends with discard on the StagedClip it got. Folder
 * names carry the pid and start time of their process, which is how cleanAll tells abandoned
 * copies from those in use.
 */
#include "raw/Stage.hpp"

#include "container/KQError.hpp"
#include "platform/Files.hpp"
#include "platform/Numbers.hpp"
#include "platform/System.hpp"
#include "platform/Volumes.hpp"
#include "raw/JobControl.hpp"
#include "raw/Offload.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kq {
namespace fs = std::filesystem;

namespace {

constexpr size_t blockSize = 16 << 20;
constexpr uint64_t defaultMaxBytes = 80'000'000'000ull;
constexpr uint64_t freeReserve = 40'000'000'000ull;

// The start time of a process in clock ticks since boot; with the pid it names
// one process for the life of the machine (a pid alone is reused).
std::optional<std::string> processStart(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    // The last parenthesis is taken because the name may itself contain one.
    const size_t close = stat.rfind(')');  // the command name may hold spaces
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // The text after the name begins with field 3, the state, so counting starts there and the
    // start time is field 22.
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22) return field;
    return std::nullopt;
}

std::string ownerName(pid_t pid) {
    const std::string p = std::to_string(pid);
    return p + "-" + processStart(p).value_or("0");
}

bool ownerAlive(const std::string& folderName) {
    const size_t dash = folderName.find('-');
    if (dash == std::string::npos || dash == 0) return false;
    const std::string pid = folderName.substr(0, dash);
    // The name comes from the disk and the pid goes into a /proc path, so only a number is let
    // through.
    if (!num::parseInteger(pid)) return false;
    // An empty optional never equals a string, so a process that is gone counts as dead, and so
    // does a pid now used by a process with another start time.
    return processStart(pid) == folderName.substr(dash + 1);
}

} // namespace

ClipInfo relocated(const ClipInfo& clip, const fs::path& url) {
    ClipInfo moved = clip;
    moved.url = url;
    return moved;
}

StagedClip::StagedClip(fs::path original, fs::path url, std::string sha256, uint64_t bytes, double seconds,
                       fs::path dir)
    : original_(std::move(original)), url_(std::move(url)), sha256_(std::move(sha256)), bytes_(bytes),
      seconds_(seconds), dir_(std::move(dir)) {}

void StagedClip::discard() const {
    std::error_code ec;
    // The error-code form reports failure through ec instead of throwing.
    fs::remove_all(dir_, ec);
    ::rmdir(dir_.parent_path().c_str());  // the process's folder, once it holds nothing more
}

namespace Stager {

fs::path root() { return platform::cachesFolder() / "com.tavolab.raw" / "leitura"; }

void cleanAll() {
    std::error_code ec;
    // With the error code given, a missing root yields an empty loop.
    for (const auto& entry : fs::directory_iterator(root(), ec)) {
        // This process's own folder is kept too, since its owner is running.
        if (ownerAlive(entry.path().filename().string())) continue;
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
    ::rmdir(root().c_str());  // only when nothing of a live process is left
}

bool disabled() {
    const char* v = std::getenv("KQ_STAGE");
    return !v || std::strcmp(v, "1") != 0;
}

uint64_t maxBytes() {
    // A static initialiser runs once, so later changes to the environment have no effect.
    static const uint64_t limit = [] {
        const char* v = std::getenv("KQ_STAGE_MAX_GB");
        if (!v) return defaultMaxBytes;
        const auto gb = num::parseDouble(v);
        // A value that gives no byte count (negative, too large) counts as unreadable.
        if (!gb || *gb < 0 || *gb * 1e9 >= 18446744073709551616.0) return defaultMaxBytes;
        // Fractions count: 1.5 gives 1,500,000,000 bytes. 0 gives a limit of 0, with which
        // shouldStage refuses every clip.
        return uint64_t(*gb * 1e9);
    }();
    return limit;
}

bool isSlowSource(const fs::path& file) {
    const auto volume = volumes::volumeOf(file);
    if (!volume) return false;
    // Either flag may be unknown, which is not equal to true; the volume then falls through to the
    // internal flag, and with that unknown too it counts as fast.
    if (volume->removable == true || volume->ejectable == true) return true;
    if (volume->internal) return !*volume->internal;
    return false;
}

namespace {
std::atomic<uint64_t> givenFree{std::numeric_limits<uint64_t>::max()};  // the maximum: ask the system
}

void setFreeBytesForTesting(std::optional<uint64_t> bytes) {
    givenFree = bytes.value_or(std::numeric_limits<uint64_t>::max());
}

uint64_t freeBytes() {
    // Loaded once, so the value tested is the value returned even if another thread sets it in
    // between.
    if (const uint64_t given = givenFree; given != std::numeric_limits<uint64_t>::max()) return given;
    const fs::path parent = root().parent_path();
    std::error_code ec;
    // The capacity is asked of a folder that has to exist, so it is created first. An unknown
    // capacity becomes 0, which makes shouldStage refuse.
    fs::create_directories(parent, ec);
    return volumes::availableCapacity(parent).value_or(0);
}

bool shouldStage(const ClipInfo& clip, bool card) {
    if (disabled() || clip.fileSize == 0 || clip.fileSize > maxBytes()) return false;
    if (!card && !isSlowSource(clip.url)) return false;
    const uint64_t free = freeBytes();
    // The first test keeps the unsigned subtraction from wrapping round. With 100 GB free, a clip
    // must be smaller than 60 GB.
    return free > freeReserve && clip.fileSize < free - freeReserve;
}

std::shared_ptr<StagedClip> stage(const fs::path& clip, JobControl* control,
                                  const std::function<void(double)>& progress) {
    // The UUID keeps clips of the same name from different folders apart.
    const fs::path dir = root() / ownerName(::getpid()) / platform::newUUID();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw KQError::io("não foi possível criar " + dir.string() + ": " + ec.message());

    try {
        const auto start = std::chrono::steady_clock::now();
        const std::string name = clip.filename().string();
        const fs::path destination = dir / clip.filename();
        struct stat st {};
        const uint64_t size = ::stat(clip.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;

        // The copy takes the clip's name only once it is complete.
        files::PartialFile out(destination);
        int inFd = ::open(clip.c_str(), O_RDONLY | O_CLOEXEC);
        if (inFd < 0) throw KQError::io("não foi possível abrir " + name + ": " + std::strerror(errno));
        files::FileDescriptor in(inFd);
        ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

        std::vector<char> buffer(blockSize);
        // Keeps the progress division from dividing by zero for an empty file.
        const double divisor = size <= 1 ? 1.0 : double(size);
        const auto copied = Offload::readHashing(in.get(), name, buffer, control, &out, [&](uint64_t done) {
            if (progress) progress(double(done) / divisor);
        });
        // The size was taken before the copy, so a clip that shrank or grew meanwhile fails here,
        // before commit gives the copy its name.
        if (copied.bytes != size) throw KQError::io("leitura incompleta de " + name);
        out.commit();

        // The sidecar is the file beside the clip with the same stem and the extension RMD; it is
        // optional.
        fs::path sidecar = clip;
        sidecar.replace_extension("RMD");
        if (fs::is_regular_file(sidecar, ec)) {
            try {
                files::copyFile(sidecar, dir / sidecar.filename());
            } catch (const KQError&) {
                // The clip is staged without it.
            }
        }
        // The copy gets the original's modification time, while UTIME_OMIT leaves its access time
        // alone. A failure here does not fail the staging.
        if (::stat(clip.c_str(), &st) == 0) {
            const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
            ::utimensat(AT_FDCWD, destination.c_str(), times, 0);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return std::make_shared<StagedClip>(clip, destination, copied.sha256, size, seconds, dir);
    } catch (...) {
        // Reached by cancellation as well as errors. The locals of the try block are already
        // destroyed, so both descriptors are closed before the folder goes.
        fs::remove_all(dir, ec);
        ::rmdir(dir.parent_path().c_str());
        throw;
    }
}

ReadAhead::ReadAhead(fs::path clip) : clip_(std::move(clip)) {
    // Started in the body, when all members exist. The thread writes copy_ without a lock, so
    // copy_ may be read only after a join.
    thread_ = std::thread([this] {
        try {
            copy_ = stage(clip_, &control_);
        } catch (const std::exception&) {
            // The clip then runs from where it is.
        }
    });
}

ReadAhead::~ReadAhead() {
    // Cancelling comes before the join; otherwise the destructor would wait for the whole copy to
    // finish.
    control_.cancel();
    if (thread_.joinable()) thread_.join();
    if (copy_) copy_->discard();
}

std::shared_ptr<StagedClip> ReadAhead::take() {
    if (thread_.joinable()) thread_.join();
    // The move empties copy_, so the destructor no longer removes the folder and discarding it
    // falls to the caller. A second call returns none.
    return std::move(copy_);
}

} // namespace Stager
} // namespace kq
