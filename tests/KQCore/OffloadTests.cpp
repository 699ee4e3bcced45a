/*
 * Copies made-up camera clips into backup folders and checks the result from outside: contents,
 * times, digests, and the checksum list as the sha256sum program reads it. A copy is written under
 * a temporary .part name, read back and compared, and only then appears under its final name. The
 * fault tests use the beforeVerify hook to step in between writing and reading back. That hook is
 * global, so it must be cleared after use.
 */
#include "TestSupport.hpp"
#include "container/KQError.hpp"
#include "loc/L10n.hpp"
#include "raw/JobControl.hpp"
#include "raw/Offload.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kq;
namespace fs = std::filesystem;

namespace {

// The content depends only on position and seed, so the files are the same on each run.
std::string bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 2654435761u + seed) >> 13);
    return s;
}

std::vector<std::string> lines(const fs::path& file) {
    std::vector<std::string> out;
    std::string text = test::readFile(file), line;
    for (char c : text) {
        // Moves the finished line out and leaves an empty one. Text after the last newline is
        // dropped, so a record counts only once its line is ended.
        if (c == '\n') out.push_back(std::exchange(line, {}));
        else line += c;
    }
    return out;
}

bool sha256sumAccepts(const fs::path& folder) {
    // Runs inside the folder because the list holds bare file names. The exit status is 0 only if
    // the listed files match. The path is put in single quotes, so it must not contain one itself.
    const std::string cmd = "cd '" + folder.string() + "' && sha256sum --quiet -c " + Offload::checksumFileName;
    return std::system(cmd.c_str()) == 0;
}

// Leaves nothing of a failed copy: neither the final name nor the temporary one.
void expectNoTrace(const fs::path& folder, const std::string& name) {
    EXPECT_FALSE(fs::exists(folder / name)) << name;
    EXPECT_FALSE(fs::exists(folder / (name + ".part"))) << name;
}

struct HookReset {
    // Runs on early returns too, so a failed check does not leave the hook set for the next test.
    ~HookReset() { Offload::detail::beforeVerify = nullptr; }
};

} // namespace

TEST(Offload, FakeCardIsCopiedIntoDatedFoldersThatSha256sumAccepts) {
    L10n::set(AppLanguage::en);
    test::TempDir cards, backup;
    test::ScopedEnv env("KQ_VOLUMES_ROOT", cards.path().string());
    const fs::path clips = cards / "NIKON_Z/DCIM/100NIKON";
    fs::create_directories(clips);
    fs::create_directories(cards / "OTHER");
    // A plain file named DCIM must not make its volume count as a camera card.
    test::writeFile(cards / "OTHER/DCIM", "a file, not a folder");
    test::writeFile(clips / "A001.NEV", "head 2024:06:12 01:30:00 tail" + bytes(3 << 20, 1));
    test::writeFile(clips / "A002.NEV", "at 2024:06:12 06:00:00" + bytes(9 << 20, 2));  // more than one block
    // sha256sum writes and reads names with a backslash in an escaped form, so this clip checks
    // that the list follows the same rule.
    test::writeFile(clips / "odd\\name.NEV", bytes(1000, 3));

    ASSERT_EQ(Offload::cameraCardRoots(), std::vector<fs::path>{cards / "NIKON_Z"});
    // The early hours belong to the shooting day before: 01:30 on 12 June goes to the 11th, while
    // 06:00 stays on the 12th.
    EXPECT_EQ(Offload::dateFolderName(clips / "A001.NEV"), "2024-06-11");
    EXPECT_EQ(Offload::dateFolderName(clips / "A002.NEV"), "2024-06-12");

    const fs::path day = backup / "2024-06-12";
    std::vector<double> fractions;
    auto r1 = Offload::copyVerified(clips / "A002.NEV", day, nullptr, std::nullopt, std::nullopt,
                                    [&](double f) { fractions.push_back(f); });
    EXPECT_FALSE(r1.skipped);
    EXPECT_EQ(r1.destination, day / "A002.NEV");
    EXPECT_EQ(r1.bytes, fs::file_size(clips / "A002.NEV"));
    EXPECT_EQ(r1.sha256, Offload::sha256(clips / "A002.NEV"));
    EXPECT_EQ(test::readFile(r1.destination), test::readFile(clips / "A002.NEV"));
    EXPECT_EQ(fs::last_write_time(r1.destination), fs::last_write_time(clips / "A002.NEV"));
    ASSERT_FALSE(fractions.empty());
    // Progress may repeat a value but must never go back, and it has to end at exactly 1.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

    Offload::copyVerified(clips / "odd\\name.NEV", day);
    // The same file again: compared, skipped, no new line.
    auto again = Offload::copyVerified(clips / "A002.NEV", day);
    EXPECT_TRUE(again.skipped);
    EXPECT_EQ(again.sha256, r1.sha256);
    // A different file of the same name goes beside it, and earlier lines stay.
    test::writeFile(cards / "A002.NEV", bytes(5000, 9));
    auto other = Offload::copyVerified(cards / "A002.NEV", day);
    EXPECT_EQ(other.destination, day / "A002_2.NEV");

    auto recorded = lines(day / Offload::checksumFileName);
    // Four copies were asked for and three lines are there, since the skipped one adds none. Two
    // blanks between digest and name are the format sha256sum reads.
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0], r1.sha256 + "  A002.NEV");
    EXPECT_EQ(recorded[2], other.sha256 + "  A002_2.NEV");
    EXPECT_TRUE(sha256sumAccepts(day));
    EXPECT_FALSE(fs::exists(day / "A002.NEV.part"));
}

TEST(Offload, FaultsLeaveNoFileUnderTheFinalName) {
    L10n::set(AppLanguage::en);
    HookReset reset;
    test::TempDir src, dst;
    test::writeFile(src / "A001.NEV", bytes(100000, 4));

    // A byte damaged on the medium after the copy is caught by the read-back.
    Offload::detail::beforeVerify = [](int folder, const std::string& part) {
        int fd = ::openat(folder, part.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // The test content has 0x02 at offset 777, so writing 0x5a is a real change. The length
        // stays the same, so the damage can be found only by comparing contents.
        ASSERT_EQ(::pwrite(fd, "\x5a", 1, 777), 1);
        ::close(fd);
    };
    try {
        Offload::copyVerified(src / "A001.NEV", dst.path());
        FAIL() << "a damaged copy was accepted";
    } catch (const KQError& e) {
        EXPECT_EQ(e.kind(), KQError::Kind::io);
        EXPECT_EQ(e.detail(), L("wf.checksumFail", {"A001.NEV"}));
    }
    expectNoTrace(dst.path(), "A001.NEV");

    // A stop during the read-back.
    JobControl control;
    // Cancels when the bytes are already written, so the stop has to be noticed during the
    // read-back and the .part file still removed.
    Offload::detail::beforeVerify = [&](int, const std::string&) { control.cancel(); };
    try {
        Offload::copyVerified(src / "A001.NEV", dst.path(), &control);
        FAIL() << "a stopped copy succeeded";
    } catch (const KQError& e) {
        EXPECT_TRUE(e.isCancelled());
    }
    expectNoTrace(dst.path(), "A001.NEV");
    // The next copies must run undisturbed, and the hook refers to a local of this test.
    Offload::detail::beforeVerify = nullptr;

    // An identical file is there, but the known digest disagrees: the old file
    // stays, the copy to the next name fails and leaves nothing.
    fs::copy_file(src / "A001.NEV", dst / "A001.NEV");
    EXPECT_THROW(Offload::copyVerified(src / "A001.NEV", dst.path(), nullptr, std::string(64, '0')), KQError);
    EXPECT_EQ(test::readFile(dst / "A001.NEV"), test::readFile(src / "A001.NEV"));
    expectNoTrace(dst.path(), "A001_2.NEV");
    // Neither finding the identical file nor the failed copy may write a checksum line.
    EXPECT_FALSE(fs::exists(dst / Offload::checksumFileName));

    // A disk that fills up mid-copy.
    int status = test::runInChild([&] {
        // The signal sent when the limit is passed ends a process by default. Ignored, it lets the
        // write fail with an error the copy can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        // 64 KiB is less than the 100000 bytes of the source, so writing fails partway through.
        rlimit limit{64 << 10, 64 << 10};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        try {
            Offload::copyVerified(src / "A001.NEV", dst / "full");
            ADD_FAILURE() << "copy onto a full disk succeeded";
        } catch (const KQError& e) {
            EXPECT_EQ(e.kind(), KQError::Kind::io);
        }
        expectNoTrace(dst / "full", "A001.NEV");
    });
    EXPECT_EQ(status, 0);
}

TEST(Offload, NamesDatesAndEmptyFiles) {
    test::TempDir dir;
    test::writeFile(dir / "A001.NEV", "");
    test::writeFile(dir / "A001_2.NEV", "");
    test::writeFile(dir / "README", "");
    // The number goes before the extension and counts up from 2 until a name is free; a name not
    // yet taken comes back unchanged.
    EXPECT_EQ(Offload::uniqueURL(dir / "A001.NEV"), dir / "A001_3.NEV");
    EXPECT_EQ(Offload::uniqueURL(dir / "README"), dir / "README_2");
    EXPECT_EQ(Offload::uniqueURL(dir / "B.R3D"), dir / "B.R3D");

    // No embedded date (the first candidate is no real date): the modification date counts.
    test::writeFile(dir / "c.NEV", "2024:02:30 10:00:00 is no date");
    std::tm tm{};
    // Local time, with -1 leaving it to mktime to decide on summer time. 05:00 on 2 January still
    // counts as the day before, hence the folder 2023-01-01.
    tm.tm_year = 2023 - 1900, tm.tm_mon = 0, tm.tm_mday = 2, tm.tm_hour = 5, tm.tm_isdst = -1;
    // UTIME_OMIT leaves the access time alone; only the modification time is set.
    const timespec times[2] = {{0, UTIME_OMIT}, {std::mktime(&tm), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "c.NEV").c_str(), times, 0), 0);
    EXPECT_FALSE(Offload::recordingDate(dir / "c.NEV"));
    EXPECT_EQ(Offload::dateFolderName(dir / "c.NEV"), "2023-01-01");
    // A file that cannot be read gives no date instead of an exception.
    EXPECT_FALSE(Offload::recordingDate(dir / "missing"));

    // An empty source beside an empty file of its name is compared and skipped;
    // an empty file beside a non-empty source is left alone.
    test::TempDir out;
    test::writeFile(out / "A001.NEV", "");
    auto r = Offload::copyVerified(dir / "A001.NEV", out.path());
    EXPECT_TRUE(r.skipped);
    // This is the SHA-256 of no bytes at all, so a skipped copy also reports the digest of its
    // content.
    EXPECT_EQ(r.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    test::writeFile(dir / "B.NEV", "data");
    test::writeFile(out / "B.NEV", "");
    // The empty file may be someone's data, so it is neither overwritten nor taken as a match; the
    // copy gets the next free name.
    EXPECT_EQ(Offload::copyVerified(dir / "B.NEV", out.path()).destination, out / "B_2.NEV");
    EXPECT_EQ(test::readFile(out / "B.NEV"), "");
}
