/*
 * Checks the staging of clips: copying a source into a per-process folder under Stager::root(),
 * reading ahead, cleaning up and deciding whether a copy is worthwhile. The tests use the real
 * staging root, with temporary folders standing in for cards. A staged copy lives in
 * root/owner/copy/ until discard() or a cleanup removes it, so each test discards what it keeps.
 * Environment switches and a pretended amount of free space steer the decisions.
 */
#include "TestSupport.hpp"
#include "container/KQError.hpp"
#include "raw/JobControl.hpp"
#include "raw/Offload.hpp"
#include "raw/Stage.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

using namespace kq;
namespace fs = std::filesystem;

namespace {

// Repeatable filler: index 1 gives 40503 >> 7 = 316, which is cut to the byte 60. Only the low 15
// bits of the product matter, so the pattern repeats every 32768 bytes.
std::string bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 40503u) >> 7);
    return s;
}

// With the error code a missing root gives an empty list instead of an exception. Folders of other
// processes sharing the root are listed too.
std::vector<fs::path> ownerFolders() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Stager::root(), ec)) out.push_back(e.path());
    return out;
}

} // namespace

TEST(Stage, CopiesWithDigestAndSidecarAndDiscards) {
    test::TempDir card;
    test::writeFile(card / "A001.NEV", bytes((16 << 20) + 3));  // two blocks
    test::writeFile(card / "A001.RMD", "<rmd/>");
    std::vector<double> fractions;
    // Progress is reported once per block: 16 MiB and then the last 3 bytes make two calls, the
    // second with 1.0.
    auto staged = Stager::stage(card / "A001.NEV", nullptr, [&](double f) { fractions.push_back(f); });

    EXPECT_EQ(staged->original(), card / "A001.NEV");
    EXPECT_EQ(staged->url(), staged->dir() / "A001.NEV");
    // Three parents up from the file: the copy's own folder, the owner's folder, the root.
    EXPECT_EQ(staged->url().parent_path().parent_path().parent_path(), Stager::root());
    EXPECT_EQ(staged->bytes(), (16u << 20) + 3);
    EXPECT_EQ(staged->sha256(), Offload::sha256(card / "A001.NEV"));
    EXPECT_EQ(test::readFile(staged->url()), test::readFile(card / "A001.NEV"));
    EXPECT_EQ(test::readFile(staged->dir() / "A001.RMD"), "<rmd/>");
    EXPECT_EQ(fs::last_write_time(staged->url()), fs::last_write_time(card / "A001.NEV"));
    EXPECT_EQ(fractions.size(), 2u);
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

    staged->discard();
    EXPECT_FALSE(fs::exists(staged->dir()));
    EXPECT_TRUE(fs::exists(card / "A001.NEV"));

    test::writeFile(card / "empty.NEV", "");
    bool called = false;
    // A clip of zero bytes is still copied and digested, but has no block to report.
    auto empty = Stager::stage(card / "empty.NEV", nullptr, [&](double) { called = true; });
    EXPECT_EQ(empty->sha256(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_FALSE(called);
    empty->discard();
}

TEST(Stage, StopAndFailuresLeaveNoFolder) {
    test::TempDir card;
    test::writeFile(card / "A001.NEV", bytes((32 << 20) + 1));
    JobControl control;
    std::shared_ptr<StagedClip> staged;
    try {
        // 32 MiB + 1 byte takes three blocks, so a cancel from the first progress call leaves work
        // that must be abandoned.
        Stager::stage(card / "A001.NEV", &control, [&](double) { control.cancel(); });
        FAIL() << "a stopped staging succeeded";
    } catch (const KQError& e) {
        EXPECT_TRUE(e.isCancelled());
    }
    EXPECT_THROW(Stager::stage(card / "missing.NEV"), KQError);
    // The owner's folder itself may stay; what must be gone is any partial copy inside it.
    for (const auto& owner : ownerFolders()) EXPECT_TRUE(fs::is_empty(owner)) << owner;
}

TEST(Stage, ReadAheadHandsItsCopyOverOrRemovesIt) {
    test::TempDir card;
    test::writeFile(card / "A001.NEV", bytes((16 << 20) + 3));
    test::writeFile(card / "A002.NEV", bytes(1000));
    std::shared_ptr<StagedClip> taken;
    {
        Stager::ReadAhead ahead(card / "A001.NEV");
        EXPECT_EQ(ahead.clip(), card / "A001.NEV");
        taken = ahead.take();
    }
    ASSERT_TRUE(taken);
    // A taken copy outlives its read-ahead.
    EXPECT_EQ(test::readFile(taken->url()), test::readFile(card / "A001.NEV"));
    EXPECT_EQ(taken->sha256(), Offload::sha256(card / "A001.NEV"));
    taken->discard();
    {
        Stager::ReadAhead failed(card / "missing.NEV");
        // A failed read-ahead gives a null clip from take() instead of throwing, so callers must
        // test the result.
        EXPECT_FALSE(failed.take());
    }
    { Stager::ReadAhead dropped(card / "A002.NEV"); }  // stopped or finished, removed either way
    for (const auto& owner : ownerFolders()) EXPECT_TRUE(fs::is_empty(owner)) << owner;
}

TEST(Stage, CleanAllSkipsFoldersOfLiveProcesses) {
    test::TempDir card;
    test::writeFile(card / "A001.NEV", "clip");
    auto mine = Stager::stage(card / "A001.NEV");
    fs::create_directories(Stager::root() / "E0F3C0DE-0000-4000-8000-000000000000");  // owner unknown

    // Another process stages and waits until told to end.
    int ready[2], release[2];
    // One pipe carries the child's folder to the parent, the other holds the child until the
    // parent closes its end.
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        // The child must drop its own write end, or its read below would never see the pipe close.
        close(release[1]);
        auto theirs = Stager::stage(card / "A001.NEV");
        const std::string dir = theirs->dir().string();
        // Sent only after staging has finished, so the parent cleans while a complete copy exists.
        [[maybe_unused]] ssize_t w = write(ready[1], dir.c_str(), dir.size());
        close(ready[1]);
        char c;
        [[maybe_unused]] ssize_t r = read(release[0], &c, 1);
        // Leaves without running destructors or exit handlers, so the folder remains for the
        // parent's second cleanup to find.
        _exit(0);
    }
    // Without this the read below would hang if the child died early; with it the read returns 0
    // and the assertion fails.
    close(ready[1]);
    close(release[0]);
    char path[4096] = {};
    ASSERT_GT(read(ready[0], path, sizeof path - 1), 0);
    const fs::path theirs = path;

    Stager::cleanAll();
    EXPECT_TRUE(fs::exists(mine->url()));
    EXPECT_TRUE(fs::exists(theirs / "A001.NEV"));
    EXPECT_FALSE(fs::exists(Stager::root() / "E0F3C0DE-0000-4000-8000-000000000000"));

    close(release[1]);
    int status = 0;
    // The child must have ended and been reaped before the second cleanup, which expects its owner
    // folder to be removed.
    waitpid(child, &status, 0);
    Stager::cleanAll();  // its owner has gone now
    EXPECT_FALSE(fs::exists(theirs.parent_path()));
    EXPECT_TRUE(fs::exists(mine->url()));
    mine->discard();
}

TEST(Stage, SwitchesFromTheEnvironment) {
    if (!test::freshProcess()) return;  // the limit's children must not inherit a limit already read
    // Only the exact text "1" turns staging on; surrounding spaces or a word such as "true" leave
    // it off.
    for (auto [value, off] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {std::nullopt, true}, {"0", true}, {"true", true}, {" 1", true}, {"1 ", true}, {"1", false}}) {
        test::ScopedEnv env("KQ_STAGE", value);
        EXPECT_EQ(Stager::disabled(), off) << value.value_or("(unset)");
    }
    // The limit is read once per process: each value in a child of its own.
    for (auto [value, limit] : std::vector<std::pair<std::optional<std::string>, uint64_t>>{
             {std::nullopt, 80'000'000'000},
             {"2.5", 2'500'000'000},
             {"80 ", 80'000'000'000},
             {"abc", 80'000'000'000},
             {"-1", 80'000'000'000},
             {"1e30", 80'000'000'000},
             {"0", 0}}) {
        // The value counts decimal gigabytes, so "2.5" gives 2,500,000,000 bytes. Text, negative
        // and oversized values fall back to 80 GB, while "0" is accepted as a limit of zero.
        EXPECT_EQ(test::runInChild([value = value, limit = limit] {
                      test::ScopedEnv env("KQ_STAGE_MAX_GB", value);
                      EXPECT_EQ(Stager::maxBytes(), limit);
                  }),
                  0)
            << value.value_or("(unset)");
    }
}

TEST(Stage, ShouldStageOnlyWorthwhileClips) {
    test::TempDir cards;
    fs::create_directories(cards / "CARD");
    // Makes the temporary folder the place where volumes are mounted, so CARD passes for a card
    // and a file beside it does not.
    test::ScopedEnv volumes("KQ_VOLUMES_ROOT", cards.path().string());
    ClipInfo onCard;
    onCard.url = cards / "CARD" / "A001.NEV";
    onCard.fileSize = 1000;
    ClipInfo local = onCard;
    local.url = cards.path() / "A001.NEV";  // beside the cards: the machine's own disk
    ClipInfo empty = onCard;
    empty.fileSize = 0;
    ClipInfo huge = onCard;
    // The limit is inclusive: a clip of exactly maxBytes() is staged, one byte more is refused.
    huge.fileSize = Stager::maxBytes() + 1;
    ClipInfo atLimit = onCard;
    atLimit.fileSize = Stager::maxBytes();

    ASSERT_TRUE(Stager::isSlowSource(onCard.url));
    struct Room {
        // Ample room keeps free space from deciding the first checks: a clip at the default limit
        // needs 80 GB plus the 40 GB reserve. The destructor restores the real figure however the
        // test ends.
        Room() { Stager::setFreeBytesForTesting(200'000'000'000); }
        ~Room() { Stager::setFreeBytesForTesting(std::nullopt); }
    } room;
    {
        test::ScopedEnv off("KQ_STAGE", "0");
        // The switch wins even over the second argument, which otherwise admits a source that is
        // not slow.
        EXPECT_FALSE(Stager::shouldStage(onCard, true));
    }
    test::ScopedEnv on("KQ_STAGE", "1");
    EXPECT_TRUE(Stager::shouldStage(onCard, false));
    EXPECT_TRUE(Stager::shouldStage(atLimit, true));
    EXPECT_FALSE(Stager::shouldStage(empty, true));
    EXPECT_FALSE(Stager::shouldStage(huge, true));
    // The machine's temporary folder may itself count as slow, so the local checks run only where
    // it does not.
    if (!Stager::isSlowSource(local.url)) {
        EXPECT_FALSE(Stager::shouldStage(local, false));
        EXPECT_TRUE(Stager::shouldStage(local, true));
    }
    // 40 GB stay free on the staging volume.
    Stager::setFreeBytesForTesting(40'000'000'000 + onCard.fileSize);
    // Free space must exceed reserve plus clip: 40,000,001,000 bytes is refused for this 1000-byte
    // clip, and one byte more is accepted.
    EXPECT_FALSE(Stager::shouldStage(onCard, true));
    Stager::setFreeBytesForTesting(40'000'000'000 + onCard.fileSize + 1);
    EXPECT_TRUE(Stager::shouldStage(onCard, true));
    // Less than the reserve itself, where an unsigned free minus 40 GB would wrap to a huge
    // number.
    Stager::setFreeBytesForTesting(39'000'000'000);
    EXPECT_FALSE(Stager::shouldStage(onCard, true));

    onCard.iso = 800;
    onCard.whiteBalanceK = 5600;
    onCard.frameCount = 42;
    // Relocation changes the path alone; the metadata read from the original has to survive it.
    auto moved = relocated(onCard, "/tmp/copy/A001.NEV");
    EXPECT_EQ(moved.url, "/tmp/copy/A001.NEV");
    EXPECT_EQ(moved.iso, 800);
    EXPECT_EQ(moved.whiteBalanceK, 5600);
    EXPECT_EQ(moved.frameCount, 42);
    EXPECT_EQ(moved.fileSize, 1000u);
}
