/*
 * Turns the kernel's mount table into volumes with removable, ejectable and internal flags. The
 * constructor parses the lines into mounts, looks up block devices in sysfs and keeps each result
 * in mounts_, hidden or not. Listing returns only visible entries, while the lookup by path also
 * searches hidden ones, so a path on a system mount still finds its volume. Fake volumes, when
 * set, replace the list and are tried first in the lookup. The free functions build a new table on
 * each call, so their answers follow mounts and unmounts.
 */
#include "platform/Volumes.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

namespace kq::volumes {
namespace fs = std::filesystem;

namespace {

struct Mount {
    unsigned major = 0, minor = 0;
    std::string root, mountPoint, fileSystem, source;
};

// mountinfo writes space, tab, line feed and backslash as \ooo.
std::string unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // Three characters must follow the backslash. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a
        // space; a first digit of at most 3 keeps the value within one byte. Anything else is
        // copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += char((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

std::optional<Mount> parseLine(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    // id parent major:minor root mountpoint options [optional…] - fstype source superoptions
    auto dash = std::find(fields.begin(), fields.end(), "-");
    // The number of optional fields varies, so the type and source are found from the dash. Two
    // fields must follow it, or dash[1] and dash[2] would read past the end.
    if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 3) return std::nullopt;
    Mount m;
    if (std::sscanf(fields[2].c_str(), "%u:%u", &m.major, &m.minor) != 2) return std::nullopt;
    // Unescaping waits until the line is split: the space in "/media/My\040Card" would otherwise
    // break the mount point into two fields.
    m.root = unescape(fields[3]);
    m.mountPoint = unescape(fields[4]);
    m.fileSystem = unescape(dash[1]);
    m.source = unescape(dash[2]);
    return m;
}

bool isNetworkOrFuse(const std::string& type) {
    static const char* const network[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "afs",
                                          "ceph", "glusterfs", "davfs", "sshfs", "lustre"};
    // The prefix also matches "fuseblk"; readMounts tells such mounts apart by their real device
    // number.
    if (type.rfind("fuse", 0) == 0) return true;
    return std::find(std::begin(network), std::end(network), type) != std::end(network);
}

std::string readFirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

struct DeviceFlags {
    bool removable = false;
    bool ejectable = false;
};

// The flags of a block device from its sysfs entry. A partition takes its
// disk's flags; a mapped device (LVM, dm-crypt, RAID) those of what lies below it.
std::optional<DeviceFlags> blockFlags(const fs::path& sysfs, unsigned major, unsigned minor, int depth = 0) {
    std::error_code ec;
    // Resolving the link gives the device's real sysfs directory, whose path names the buses it
    // hangs on. An unknown device number fails here and yields no flags.
    fs::path node = fs::canonical(sysfs / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor)), ec);
    if (ec || depth > 8) return std::nullopt;
    // A partition's directory lies inside its disk's: ".../block/sdb/sdb1" becomes
    // ".../block/sdb", where the "removable" file is.
    fs::path disk = fs::exists(node / "partition", ec) ? node.parent_path() : node;

    DeviceFlags flags;
    flags.removable = readFirstLine(disk / "removable") == "1";
    const std::string bus = disk.generic_string();
    // Devices on these buses can be unplugged while the machine runs.
    for (const char* part : {"/usb", "/ieee1394/", "/firewire/", "/mmc_host/", "/memstick", "/virtual/block/loop"})
        if (bus.find(part) != std::string::npos) flags.ejectable = true;
    flags.ejectable = flags.ejectable || flags.removable;

    // Without a "slaves" folder the error code makes the iterator empty. One removable or
    // ejectable device below is enough to mark the whole stack.
    for (const auto& slave : fs::directory_iterator(disk / "slaves", ec)) {
        unsigned smaj = 0, smin = 0;
        if (std::sscanf(readFirstLine(slave.path() / "dev").c_str(), "%u:%u", &smaj, &smin) != 2) continue;
        if (auto below = blockFlags(sysfs, smaj, smin, depth + 1)) {
            flags.removable = flags.removable || below->removable;
            flags.ejectable = flags.ejectable || below->ejectable;
        }
    }
    return flags;
}

// Compares whole path components, not characters, so "/run/mediator" is not under "/run/media".
bool under(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

bool systemFolder(const fs::path& mountPoint) {
    // This has to come before the list, whose "/run" would also hide the cards that desktops mount
    // in /run/media.
    if (under(mountPoint, "/run/media")) return false;
    for (const char* folder : {"/proc", "/sys", "/dev", "/run", "/boot", "/snap"})
        if (under(mountPoint, folder)) return true;
    return false;
}

// Resolves symbolic links in the part of the path that exists, so that paths and mount points
// compare component by component. On an error the unresolved absolute path is used.
fs::path absoluteNormal(const fs::path& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return (ec ? fs::absolute(path, ec) : p).lexically_normal();
}

std::optional<fs::path> fakeRoot() {
    const char* root = std::getenv("KQ_VOLUMES_ROOT");
    if (!root || !*root) return std::nullopt;
    return absoluteNormal(root);
}

} // namespace

VolumeTable::VolumeTable() {
    readMounts("/proc/self/mountinfo", "/sys");
    if (auto root = fakeRoot()) {
        // Set before the folder is read: an empty or unreadable root then gives an empty list, not
        // the real volumes.
        fakes_.emplace();
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(*root, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name[0] == '.' || !entry.is_directory(ec)) continue;
            Volume v;
            v.mountPoint = entry.path();
            v.fileSystem = "fake";
            v.removable = v.ejectable = true;
            v.internal = false;
            fakes_->push_back(std::move(v));
        }
        // Directory iteration has no defined order.
        std::sort(fakes_->begin(), fakes_->end(),
                  [](const Volume& a, const Volume& b) { return a.mountPoint < b.mountPoint; });
    }
}

VolumeTable::VolumeTable(const fs::path& mountinfo, const fs::path& sysfs) { readMounts(mountinfo, sysfs); }

void VolumeTable::readMounts(const fs::path& mountinfo, const fs::path& sysfs) {
    std::vector<Mount> mounts;
    std::ifstream in(mountinfo);
    for (std::string line; std::getline(in, line);)
        if (auto m = parseLine(line)) mounts.push_back(std::move(*m));

    for (const Mount& m : mounts) {
        Volume v;
        v.mountPoint = m.mountPoint;
        v.fileSystem = m.fileSystem;
        v.isRootFileSystem = m.mountPoint == "/";

        unsigned major = m.major, minor = m.minor;
        // btrfs and fuseblk report an anonymous device; the source names the real one.
        if (major == 0 && m.source.rfind("/dev/", 0) == 0) {
            // st_rdev is the number of the device the node stands for; st_dev would name the file
            // system holding the node.
            struct stat st {};
            if (::stat(m.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
                major = ::major(st.st_rdev);
                minor = ::minor(st.st_rdev);
            }
        }
        // A FUSE mount with a real device number, such as fuseblk on a disk, goes on to the sysfs
        // lookup below.
        const bool network = isNetworkOrFuse(m.fileSystem) && major == 0;
        if (network) {
            v.removable = v.ejectable = v.internal = false;
        } else if (major == 0) {
            v.removable = v.ejectable = false;  // memory and kernel file systems
            v.internal = true;
        } else if (auto flags = blockFlags(sysfs, major, minor)) {
            v.removable = flags->removable;
            v.ejectable = flags->ejectable;
            v.internal = !flags->ejectable;
        }

        // A bind mount of a subfolder of a device mounted whole elsewhere is no volume of its own.
        const bool bindOfSubfolder = m.root != "/" && std::any_of(mounts.begin(), mounts.end(), [&](const Mount& o) {
            return o.major == m.major && o.minor == m.minor && o.root == "/";
        });
        // Network mounts also have major 0, and the exception keeps them visible.
        v.hidden = (major == 0 && !network) || bindOfSubfolder || systemFolder(v.mountPoint);
        mounts_.push_back(std::move(v));
    }
}

std::vector<Volume> VolumeTable::mounted() const {
    if (fakes_) return *fakes_;
    std::vector<Volume> visible;
    for (const Volume& v : mounts_)
        if (!v.hidden) visible.push_back(v);
    return visible;
}

std::optional<Volume> VolumeTable::volumeOf(const fs::path& path) const {
    const fs::path target = absoluteNormal(path);
    // A path outside the fake folders goes on to the real mounts.
    if (fakes_)
        for (const Volume& v : *fakes_)
            if (under(target, v.mountPoint)) return v;
    const Volume* best = nullptr;
    size_t bestLength = 0;
    // Later mounts cover earlier ones at the same place, hence ">=".
    for (const Volume& v : mounts_) {
        // Counts path components: "/" has 1 and "/media/card" has 3, so the card wins over the
        // root for a file on it.
        const size_t length = std::distance(v.mountPoint.begin(), v.mountPoint.end());
        if (under(target, v.mountPoint) && (!best || length >= bestLength)) {
            best = &v;
            bestLength = length;
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

std::vector<Volume> mountedVolumes() { return VolumeTable().mounted(); }

std::optional<Volume> volumeOf(const fs::path& path) { return VolumeTable().volumeOf(path); }

std::optional<uint64_t> availableCapacity(const fs::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize; widening both
    // first keeps the product from overflowing 32 bits.
    return uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
}

} // namespace kq::volumes
