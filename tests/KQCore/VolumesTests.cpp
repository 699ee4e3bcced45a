/*
 * Checks volume lookup in two settings. The fixture writes a mount table and a matching sysfs tree
 * into a temporary folder, and the first test builds a VolumeTable from those two paths, then
 * compares its list and its path lookups with fixed rows. The second test goes through the free
 * functions instead, with KQ_VOLUMES_ROOT naming a folder whose subfolders stand in for cards.
 * Both inputs have to be on disk before the first lookup.
 */
#include "TestSupport.hpp"
#include "platform/Volumes.hpp"

#include <gtest/gtest.h>

using namespace kq;
namespace fs = std::filesystem;

namespace {

// A block device in a fake sysfs tree: its node under devices/ and the
// dev/block/MAJ:MIN link to it, as the kernel lays them out.
void addBlock(const fs::path& sysfs, const std::string& node, const std::string& majMin,
              const char* removable, bool partition) {
    const fs::path dir = sysfs / "devices" / node;
    fs::create_directories(dir);
    test::writeFile(dir / "dev", majMin + "\n");
    // A partition gets no removable file and its argument is ignored, so the flag expected for
    // 8:17 can only come from the enclosing sdb directory, which holds 1.
    if (partition) test::writeFile(dir / "partition", "1\n");
    else test::writeFile(dir / "removable", std::string(removable) + "\n");
    fs::create_directories(sysfs / "dev" / "block");
    // The target is resolved from the folder holding the link, so two steps up from dev/block
    // reach the sysfs root.
    fs::create_symlink(fs::path("../..") / "devices" / node, sysfs / "dev" / "block" / majMin);
}

struct Fixture {
    // Declared first because the initializers of the two paths below read it.
    test::TempDir dir;
    fs::path mountinfo = dir / "mountinfo";
    fs::path sysfs = dir / "sys";

    Fixture() {
        const std::string usb = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/";
        addBlock(sysfs, "pci0000:00/0000:00:02.0/virtio1/block/vda", "254:0", "0", false);
        addBlock(sysfs, usb + "sdb", "8:16", "1", false);
        addBlock(sysfs, usb + "sdb/sdb1", "8:17", "", true);
        addBlock(sysfs, "pci0000:00/0000:00:1f.0/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0", "179:0", "0", false);
        addBlock(sysfs, "pci0000:00/0000:00:1f.0/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0/mmcblk0p1", "179:1", "", true);
        addBlock(sysfs, "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "8:0", "0", false);
        // Reports removable 0 although it sits on USB, so the ejectable flag expected for /data
        // has to come from the bus in its path.
        addBlock(sysfs, "pci0000:00/0000:00:14.0/usb3/3-1/block/sdc", "8:32", "0", false);
        addBlock(sysfs, "virtual/block/dm-1", "253:1", "0", false);
        fs::create_directories(sysfs / "devices/virtual/block/dm-1/slaves");
        // Four steps up from slaves reach devices, which leads from the mapped device to the disk
        // beneath it.
        fs::create_symlink("../../../../pci0000:00/0000:00:14.0/usb3/3-1/block/sdc",
                           sysfs / "devices/virtual/block/dm-1/slaves/sdc");
        // The doubled backslash leaves \040 in the file, mountinfo's octal escape for a space. Row
        // 50 also has two optional fields before the dash, so the file system type has no fixed
        // column. Row 58 covers row 52 at the same mount point, 9:9 has no sysfs node, and the
        // last line must be skipped without losing the others.
        test::writeFile(mountinfo,
            "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
            "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
            "40 27 254:0 /var/lib/docker/c1/hosts /etc/hosts rw - ext4 /dev/vda rw\n"
            "50 27 8:17 / /media/user/CARD\\040ONE rw,nosuid shared:5 master:1 - exfat /dev/sdb1 rw\n"
            "51 27 179:1 / /run/media/user/SD rw - vfat /dev/mmcblk0p1 rw\n"
            "52 27 0:50 / /mnt/nas rw - nfs4 server:/share rw\n"
            "53 27 0:51 / /home/user/remote rw - fuse.sshfs user@host: rw\n"
            "54 27 253:1 / /data rw - ext4 /dev/mapper/usbcrypt rw\n"
            "55 27 8:0 / /mnt/internal rw - xfs /dev/sda rw\n"
            "56 23 0:23 / /dev/shm rw - tmpfs tmpfs rw\n"
            "57 27 9:9 / /mnt/gone rw - ext4 /dev/sdz rw\n"
            "58 52 0:60 / /mnt/nas rw - tmpfs tmpfs rw\n"
            "garbage line\n");
    }
};

} // namespace

TEST(Volumes, MountTableAndSysfsGiveVisibilityAndDeviceFlags) {
    Fixture f;
    volumes::VolumeTable table(f.mountinfo, f.sysfs);
    // Empty means unknown, which the test keeps distinct from false.
    const std::optional<bool> none;
    struct Row {
        const char* mountPoint;
        std::optional<bool> removable, ejectable, internal;
    } expected[] = {
        {"/", false, false, true},
        {"/media/user/CARD ONE", true, true, false},   // USB card reader, partition of a removable disk
        {"/run/media/user/SD", false, true, false},     // SD slot
        {"/mnt/nas", false, false, false},              // network
        {"/home/user/remote", false, false, false},     // FUSE
        {"/data", false, true, false},                  // encrypted volume on a USB disk
        {"/mnt/internal", false, false, true},          // SATA disk
        {"/mnt/gone", none, none, none},                // no sysfs entry
    };
    auto visible = table.mounted();
    // Twelve rows parse but eight volumes are expected: /proc, /etc/hosts and /dev/shm are left
    // out and /mnt/nas appears once. Stopping here on a mismatch keeps the loop's index inside the
    // expected array.
    ASSERT_EQ(visible.size(), std::size(expected));
    for (size_t i = 0; i < visible.size(); ++i) {
        SCOPED_TRACE(expected[i].mountPoint);
        EXPECT_EQ(visible[i].mountPoint, expected[i].mountPoint);
        EXPECT_EQ(visible[i].removable, expected[i].removable);
        EXPECT_EQ(visible[i].ejectable, expected[i].ejectable);
        EXPECT_EQ(visible[i].internal, expected[i].internal);
        EXPECT_EQ(visible[i].isRootFileSystem, i == 0);
    }

    // A match must end at a path component, so CARD ONEX does not belong to CARD ONE. Dot-dot is
    // resolved first: /home/user/remote/../work/x becomes /home/user/work/x, which falls to the
    // root.
    struct Lookup {
        const char* path;
        const char* mountPoint;
    } lookups[] = {
        {"/media/user/CARD ONE/DCIM/100NIKON/A001.NEV", "/media/user/CARD ONE"},
        {"/media/user/CARD ONEX/file", "/"},
        {"/home/user/remote/../work/x", "/"},
        {"/mnt/nas/clip.NEV", "/mnt/nas"},  // the later mount over it wins
        {"/proc/self", "/proc"},
    };
    for (const auto& l : lookups) {
        auto v = table.volumeOf(l.path);
        ASSERT_TRUE(v) << l.path;
        EXPECT_EQ(v->mountPoint, l.mountPoint) << l.path;
    }
    // Both /mnt/nas rows share a mount point, so only the file system type shows which one
    // answered.
    EXPECT_EQ(table.volumeOf("/mnt/nas/clip.NEV")->fileSystem, "tmpfs");
    // A hidden mount is missing from the list above yet still answers lookups.
    EXPECT_EQ(table.volumeOf("/proc/self")->hidden, true);
}

TEST(Volumes, FakeVolumesRootListsItsSubfoldersAsCards) {
    test::TempDir root;
    fs::create_directories(root / "CARD_B");
    fs::create_directories(root / "CARD_A" / "DCIM");
    // The dot folder and the plain file must not count as cards, which leaves two of the four
    // entries.
    fs::create_directories(root / ".Trashes");
    test::writeFile(root / "notes.txt", "x");
    test::ScopedEnv env("KQ_VOLUMES_ROOT", root.path().string());

    auto list = volumes::mountedVolumes();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].mountPoint, root / "CARD_A");
    EXPECT_EQ(list[1].mountPoint, root / "CARD_B");
    // The clip itself is never created: the lookup has to work for a path that does not exist,
    // whereas the capacity query at the end gives no value for one.
    auto v = volumes::volumeOf(root / "CARD_A" / "DCIM" / "A001.NEV");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->mountPoint, root / "CARD_A");
    EXPECT_EQ(v->removable, true);
    EXPECT_EQ(v->internal, false);
    // Paths outside the fake cards are answered by the real mount table.
    auto home = volumes::volumeOf(root.path());
    ASSERT_TRUE(home);
    EXPECT_NE(home->fileSystem, "fake");
    EXPECT_TRUE(volumes::availableCapacity(root.path()).value_or(0) > 0);
    EXPECT_FALSE(volumes::availableCapacity(root / "missing"));
}
