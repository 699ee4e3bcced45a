#pragma once
// Mounted volumes and what the converter needs to know of them: whether a
// volume can be pulled out (removable, ejectable), whether it is built into
// the machine (internal), and its free space. Read from /proc/self/mountinfo,
// sysfs and statvfs.
//
// KQ_VOLUMES_ROOT names a folder whose every subfolder counts as one mounted
// removable card; while it is set, the mounted-volume list holds those folders
// only, so tests and demos can offer cards without mounting anything.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kq::volumes {

struct Volume {
    std::filesystem::path mountPoint;
    std::string fileSystem;     // "ext4", "vfat", "nfs4", "fuse.sshfs" …
    bool hidden = false;        // system and pseudo mounts, bind mounts of subfolders
    bool isRootFileSystem = false;
    // None when the device could not be looked up.
    std::optional<bool> removable;
    std::optional<bool> ejectable;
    std::optional<bool> internal;
};

class VolumeTable {
public:
    // The running system, including the fake volumes of KQ_VOLUMES_ROOT.
    VolumeTable();
    // A mount table and a sysfs tree read from the given places; no fake volumes.
    VolumeTable(const std::filesystem::path& mountinfo, const std::filesystem::path& sysfs);

    // Visible volumes in mount order (the fake volumes, by name, when set).
    std::vector<Volume> mounted() const;
    // The volume holding a path: the longest mount point that contains it.
    std::optional<Volume> volumeOf(const std::filesystem::path& path) const;

private:
    void readMounts(const std::filesystem::path& mountinfo, const std::filesystem::path& sysfs);
    std::vector<Volume> mounts_;  // every mount, in mount order
    std::optional<std::vector<Volume>> fakes_;
};

std::vector<Volume> mountedVolumes();
std::optional<Volume> volumeOf(const std::filesystem::path& path);

// Free bytes of the volume holding the path (statvfs); none when it cannot be asked.
std::optional<uint64_t> availableCapacity(const std::filesystem::path& path);

} // namespace kq::volumes
