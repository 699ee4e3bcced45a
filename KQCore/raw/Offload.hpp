#pragma once
// Verified copies of camera-card files into dated backup folders. A copy is
// hashed while it is written, synced, dropped from the cache and hashed again
// from the medium; only a matching copy gets its final name and a line in the
// folder's "tavo_checksums.sha256", which is only ever appended to.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kq {

class JobControl;
namespace files {
class PartialFile;
}

namespace Offload {

struct Result {
    std::filesystem::path destination;  // the copy, or the identical file already there
    std::string sha256;
    uint64_t bytes = 0;
    bool skipped = false;  // an identical file was in place; nothing written
};

inline constexpr const char* checksumFileName = "tavo_checksums.sha256";

// Mounted volumes (other than the root file system) that hold a DCIM folder.
std::vector<std::filesystem::path> cameraCardRoots();

// The first EXIF-style date text "20yy:MM:dd HH:mm:ss" in the first 4 MiB, in local time.
std::optional<std::chrono::system_clock::time_point> recordingDate(const std::filesystem::path& file);

// "yyyy-MM-dd" of the recording (else the file's dates, else now), six hours
// earlier: a night's shoot until 06:00 belongs to the day it started.
std::string dateFolderName(const std::filesystem::path& file);

// The path itself when free, else the first free "stem_2.ext", "stem_3.ext", …
std::filesystem::path uniqueURL(const std::filesystem::path& path);

struct Hashed {
    std::string sha256;
    uint64_t bytes = 0;
};

// One pass over the rest of an open file, block by block through the buffer: each
// block is hashed, appended to copyTo when given, dropped from the cache (a card
// file is read once) and counted in progress; the control is consulted before
// every block. Offload and staging both copy through it.
Hashed readHashing(int fd, const std::string& name, std::span<char> buffer, JobControl* control,
                   files::PartialFile* copyTo, const std::function<void(uint64_t done)>& progress);

std::string sha256(const std::filesystem::path& file, JobControl* control = nullptr,
                   const std::function<void(uint64_t hashed)>& progress = {});

Result copyVerified(const std::filesystem::path& source, const std::filesystem::path& folder,
                    JobControl* control = nullptr, const std::optional<std::string>& knownSHA = std::nullopt,
                    const std::optional<std::filesystem::path>& attributesFrom = std::nullopt,
                    const std::function<void(double fraction)>& progress = {});

// Appends "<digest>  <name>\n" to the folder's checksum file; never fails.
void appendChecksum(const std::string& digest, const std::string& name, const std::filesystem::path& folder);

namespace detail {
// Called with the open folder and the temporary copy's name after the copy is
// synced and before it is read back; lets tests damage the copy on its medium.
extern std::function<void(int folder, const std::string& partName)> beforeVerify;
} // namespace detail

} // namespace Offload
} // namespace kq
