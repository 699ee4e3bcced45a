/*
 * Exercises the layer between the program and the system: the JSON settings store,
 * locale-independent numbers, output files and environment queries. The file tests follow one
 * path: a writer opens a hidden partial beside its destination, fills it, and commit puts it in
 * place, while a writer dropped before that leaves the destination as it was. Where a rule must
 * hold between processes or survive a kill, the test forks and reads the child's exit status.
 * Changes to the locale and environment reach the whole process, so they are undone, and resource
 * limits are set only in a child.
 */
#include "TestSupport.hpp"
#include "container/KQError.hpp"
#include "platform/Defaults.hpp"
#include "platform/Files.hpp"
#include "platform/Numbers.hpp"
#include "platform/System.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <csignal>
#include <functional>
#include <thread>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kq;
namespace fs = std::filesystem;

TEST(Defaults, RoundTripsEveryValueKind) {
    test::TempDir dir;
    {
        // The inner scope destroys this store before the next one opens the same path, so the
        // values checked below must have come from the file.
        Defaults d(dir / "app.json");
        d.setBoolean("b", true);
        d.setNumber("n", 2.5);
        d.setInteger("i", -42);
        d.setText("t", "olá");
        d.setData("j", Defaults::Json::parse(R"({"constantQuality":{"_0":3}})"));
    }
    Defaults d(dir / "app.json");  // a fresh reader sees the stored file
    EXPECT_EQ(d.boolean("b"), true);
    EXPECT_EQ(d.number("n"), 2.5);
    EXPECT_EQ(d.integer("i"), -42);
    EXPECT_EQ(d.text("t"), "olá");
    // Structured data comes back as compact JSON with the same content, not as a quoted string.
    EXPECT_EQ(d.data("j")->dump(), R"({"constantQuality":{"_0":3}})");
    // Wrong types and absent keys read as none.
    EXPECT_FALSE(d.boolean("t"));
    EXPECT_FALSE(d.text("b"));
    // The stored 2.5 is a number but not a whole one, so it reads as none instead of being cut to
    // 2.
    EXPECT_FALSE(d.integer("n"));
    EXPECT_FALSE(d.number("missing"));
    d.remove("t");
    // A new store on the same path no longer has the key although d is still alive, so removal
    // reaches the file without waiting for the destructor.
    EXPECT_FALSE(Defaults(dir / "app.json").text("t"));
    // JSON has no form for NaN, so the value is refused when it is set.
    EXPECT_THROW(d.setNumber("x", std::nan("")), KQError);
}

TEST(Defaults, BadFileIsKeptAsideAndNeverOverwritten) {
    // Three ways to be unusable: broken syntax, valid JSON whose root is a list and not an object,
    // and an empty file.
    for (std::string content : {"{not json", "[1,2,3]", ""}) {
        test::TempDir dir;
        test::writeFile(dir / "app.json", content);
        Defaults d(dir / "app.json");
        // An unusable file acts like one without keys: opening does not throw and reads give none.
        EXPECT_FALSE(d.text("kq.language"));
        d.setText("kq.language", "pt");
        EXPECT_EQ(Defaults(dir / "app.json").text("kq.language"), "pt");
        int aside = 0;
        for (auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with("app.json.bad-")) {
                ++aside;
                EXPECT_EQ(test::readFile(entry.path()), content);
            }
        // Exactly one copy is expected: none would mean the old content was lost, and more than
        // one that a single bad file was set aside repeatedly.
        EXPECT_EQ(aside, 1) << "content: " << content;
    }
}

TEST(Defaults, ConcurrentWritersFromTwoProcessesLoseNoKey) {
    test::TempDir dir;
    const fs::path file = dir / "app.json";
    auto writer = [&](const char* prefix) {
        // The prefix is captured by value because the outer lambda's parameter is gone once it
        // returns. The file path lives in the test body and can stay a reference.
        return [&, prefix] {
            // Each process opens its own store. If a write saved only what that store had read on
            // opening, it would drop the keys the other process had added since.
            Defaults d(file);
            for (int i = 0; i < 40; ++i) d.setInteger(std::string(prefix) + std::to_string(i), i);
        };
    };
    pid_t a = fork();
    // Without _exit the child would carry on into the parent's half of the test and run its
    // destructors a second time.
    if (a == 0) { writer("a")(); _exit(0); }
    EXPECT_EQ(test::runInChild(writer("b")), 0);
    int status = 0;
    // The first writer may still be running when the second has finished, so it must be waited for
    // before the file is read.
    waitpid(a, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    Defaults d(file);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(d.integer("a" + std::to_string(i)), i);
        EXPECT_EQ(d.integer("b" + std::to_string(i)), i);
    }
}

TEST(Numbers, WriteAndReadAFullStopUnderACommaLocale) {
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "scripts/setup installs de_DE.UTF-8";
    char check[16];
    std::snprintf(check, sizeof check, "%.1f", 1.5);
    // A control: if the locale did not print a comma here, the checks below would pass without
    // proving anything.
    EXPECT_STREQ(check, "1,5");  // the locale really is a comma locale
    EXPECT_EQ(num::fixed(1.5, 3), "1.500");
    // The value rounds to zero at three places but keeps its sign.
    EXPECT_EQ(num::fixed(-0.0004, 3), "-0.000");
    // The fewest digits that still identify the double: 0.1 and not 0.10000000000000001.
    EXPECT_EQ(num::shortest(0.1), "0.1");
    EXPECT_EQ(num::integer(-12), "-12");
    EXPECT_EQ(num::parseDouble("2.25"), 2.25);
    EXPECT_EQ(num::parseDouble("+7"), 7.0);
    // The whole string must be one finite number. Spaces at either end, a double sign and named
    // values are refused, and so is 1e999, which is beyond the range of a double.
    for (const char* bad : {"2,25", " 1", "1 ", "", "nan", "inf", "1e999", "+-1", "abc"})
        EXPECT_FALSE(num::parseDouble(bad)) << bad;
    EXPECT_EQ(num::parseInteger("+7"), 7);
    // A decimal point is refused even where the value is whole.
    EXPECT_FALSE(num::parseInteger("7.0"));
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    std::setlocale(LC_ALL, "C");
}

TEST(Files, PartialNameAndCommit) {
    test::TempDir dir;
    // The partial stays in the destination's folder and keeps its extension, with a leading dot to
    // hide it. Only the path is computed: /out need not exist.
    EXPECT_EQ(files::partialPath("/out/A001.NEV"), fs::path("/out/.A001.partial.NEV"));
    EXPECT_EQ(files::partialPath("/out/noext"), fs::path("/out/.noext.partial"));
    const fs::path dest = dir / "clip.R3D";
    test::writeFile(dest, "old");
    {
        files::PartialFile out(dest);
        out.write("new bytes");
        EXPECT_TRUE(fs::exists(dir / ".clip.partial.R3D"));
        EXPECT_EQ(test::readFile(dest), "old");  // untouched until commit
        out.commit();
    }
    EXPECT_EQ(test::readFile(dest), "new bytes");
    EXPECT_FALSE(fs::exists(dir / ".clip.partial.R3D"));
}

TEST(Files, UncommittedOutputLeavesNothingAndRefusesFolders) {
    test::TempDir dir;
    { files::PartialFile out(dir / "a.NEV"); out.write("x"); }
    // The writer above was destroyed without a commit, which removes its partial and creates no
    // destination.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    fs::create_directory(dir / "folder.NEV");
    // A folder in the destination's place is refused when the writer is constructed, before any
    // data is produced.
    EXPECT_THROW(files::PartialFile(dir / "folder.NEV"), KQError);
    EXPECT_THROW(files::removeRegularFile(dir / "folder.NEV"), KQError);
    EXPECT_TRUE(fs::is_directory(dir / "folder.NEV"));
    // Nothing to remove is reported as false, not as an error.
    EXPECT_FALSE(files::removeRegularFile(dir / "absent"));
}

TEST(Files, ASecondWriterIsRefusedInThisProcessAndInAnother) {
    test::TempDir dir;
    const fs::path dest = dir / "A001.R3D";
    const std::string busy = "A001.R3D: outra conversão está a escrever este ficheiro neste momento";
    // Tries to open a second writer and returns the refusal's text, or a marker that cannot match
    // it when the writer is let in.
    auto refusal = [&] {
        try {
            files::PartialFile second(dest);
        } catch (const KQError& e) {
            return e.detail();
        }
        return std::string("not refused");
    };
    {
        files::PartialFile first(dest);
        first.write("first");
        // The same process needs its own check, because POSIX record locks do not conflict within
        // one process and would let this second writer in.
        EXPECT_EQ(refusal(), busy);
        EXPECT_EQ(test::runInChild([&] { EXPECT_EQ(refusal(), busy); }), 0);
        // The first writer goes on after both refusals, and the full text read below shows that
        // they did not disturb its partial.
        first.write(" writer");
        first.commit();
    }
    EXPECT_EQ(test::readFile(dest), "first writer");
    // Once the first is in place the next may begin; a writer that was killed
    // holds nothing, and its partial is replaced.
    EXPECT_EQ(test::runInChild([&] {
                  // SIGKILL runs no destructors, so this partial stays on disk, but the kernel
                  // closes the dead process's files and so frees any lock held through them.
                  files::PartialFile killed(dest);
                  killed.write("half");
                  ::raise(SIGKILL);
              }),
              128 + SIGKILL);
    EXPECT_TRUE(fs::exists(dir / ".A001.partial.R3D"));
    files::PartialFile next(dest);
    // Checked before writing because "half" and "next" are both four bytes: writing over the old
    // content from the start would give the right text and hide the leftover.
    EXPECT_EQ(next.size(), 0u);
    next.write("next");
    next.commit();
    EXPECT_EQ(test::readFile(dest), "next");
}

// A new partial is never seen unheld: a sweeper (or a second writer) that met it
// before its writer locked it would take it for a killed writer's leftover and
// remove it, and the writer that came first would lose its output.
TEST(Files, ASweeperNeverRemovesAPartialBeingCreated) {
    test::TempDir dir;
    // O_TMPFILE creates a file without a name, which can be locked before it is given one. Not
    // every file system supports it, so the test is skipped where the probe fails.
    const int probe = ::open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (probe < 0) GTEST_SKIP() << "this file system makes no unnamed files";
    ::close(probe);
    std::atomic<bool> writing{true};
    std::atomic<int> removed{0};
    std::thread sweeper([&] {
        while (writing) removed += files::removeStalePartials(dir.path(), dir / "none");
    });
    int refused = 0;
    // Many short-lived writers, each dropped at once, give the sweeper repeated chances to hit the
    // moment of creation.
    for (int i = 0; i < 3000; ++i) {
        try {
            files::PartialFile out(dir / "A001.NEV");
        } catch (const KQError&) {
            // A sweeper that briefly held a new partial could also make its writer appear to be a
            // second one, so refusals are counted as well as removals.
            ++refused;
        }
    }
    // Must come before the join, since the sweeper loops until the flag is cleared.
    writing = false;
    sweeper.join();
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(refused, 0);
}

TEST(Files, WhatAnOutputMayReplace) {
    using Existing = files::PartialFile::Existing;
    test::TempDir dir;
    test::writeFile(dir / "target", "someone else's");
    // Creates an existing output through the library itself, so that it carries an origin; a file
    // from test::writeFile has none.
    const auto stamped = [&](const fs::path& p, const std::string& origin) {
        files::PartialFile::Rules rules;
        rules.origin = origin;
        files::writeAtomically(p, "stamped " + origin, rules);
    };
    // The rule decides what happens to whatever already stands at the destination. With
    // sameOrigin, only an empty place or a file stamped "A" gives way. With replace, a plain file
    // or the link itself does, and with keep nothing does.
    const struct {
        const char* name;
        std::function<void(const fs::path&)> existing;
        Existing rule;
        bool replaced;
    } cases[] = {
        {"nothing there, same origin asked", [](const fs::path&) {}, Existing::sameOrigin, true},
        {"the same origin", [&](const fs::path& p) { stamped(p, "A"); }, Existing::sameOrigin, true},
        {"another origin", [&](const fs::path& p) { stamped(p, "B"); }, Existing::sameOrigin, false},
        {"a file without origin", [](const fs::path& p) { test::writeFile(p, "plain"); }, Existing::sameOrigin, false},
        {"a link, same origin asked", [&](const fs::path& p) { fs::create_symlink(dir / "target", p); },
         Existing::sameOrigin, false},
        {"a link, replaced itself", [&](const fs::path& p) { fs::create_symlink(dir / "target", p); },
         Existing::replace, true},
        {"a plain file, replaced", [](const fs::path& p) { test::writeFile(p, "plain"); }, Existing::replace, true},
        {"a plain file, kept", [](const fs::path& p) { test::writeFile(p, "plain"); }, Existing::keep, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new name for each case, so that one case's output is not the next one's existing file.
        const fs::path dest = dir / ("out" + std::to_string(n++) + ".NEV");
        c.existing(dest);
        // symlink_status looks at the link itself, not at its target. Content is remembered only
        // for a real file; a link or an empty place leaves this blank.
        const auto before = fs::exists(fs::symlink_status(dest)) && !fs::is_symlink(dest) ? test::readFile(dest) : "";
        files::PartialFile::Rules rules;
        rules.existing = c.rule;
        rules.origin = "A";
        try {
            files::writeAtomically(dest, "new", rules);
            EXPECT_TRUE(c.replaced);
            EXPECT_EQ(test::readFile(dest), "new");
            EXPECT_FALSE(fs::is_symlink(dest));
            // The new file carries the origin it was written with, also where it replaced a file
            // that had none.
            EXPECT_EQ(files::originOf(dest), "A");
        } catch (const KQError& e) {
            EXPECT_FALSE(c.replaced) << e.detail();
            // Only this rule's message is fixed here; for keep the test asks just for a refusal.
            if (c.rule == Existing::sameOrigin) {
                EXPECT_EQ(e.detail(), files::notOursText(dest));
            }
            if (!fs::is_symlink(dest)) {
                EXPECT_EQ(test::readFile(dest), before);
            }
        }
        EXPECT_FALSE(fs::exists(files::partialPath(dest)));
        // Checked after every case, as a write that followed a link would show up here and not at
        // the destination.
        EXPECT_EQ(test::readFile(dir / "target"), "someone else's");
    }
    // A link at the partial name is removed itself, never written through.
    fs::create_symlink(dir / "target", dir / ".linked.partial.NEV");
    files::writeAtomically(dir / "linked.NEV", "new");
    EXPECT_EQ(test::readFile(dir / "linked.NEV"), "new");
    EXPECT_EQ(test::readFile(dir / "target"), "someone else's");
}

TEST(Files, ACompanionLandsWithItsOutputOrGoes) {
    test::TempDir dir;
    const fs::path clip = dir / "A.R3D", sidecar = dir / "A.RMD";
    test::writeFile(clip, "old clip");
    test::writeFile(sidecar, "old sidecar");
    {
        files::PartialFile out(clip);
        files::PartialFile with(sidecar);
        out.write("new clip");
        with.write("new sidecar");
        // One call puts both files in place; the sidecar's writer is not committed separately.
        out.commit(sidecar, &with);
    }
    EXPECT_EQ(test::readFile(clip), "new clip");
    EXPECT_EQ(test::readFile(sidecar), "new sidecar");
    {
        files::PartialFile out(clip);
        out.write("bare clip");
        // A companion path with no writer means that the new output has none, so the old sidecar
        // is removed instead of being left to describe a clip that is gone.
        out.commit(sidecar, nullptr);
    }
    EXPECT_EQ(test::readFile(clip), "bare clip");
    EXPECT_FALSE(fs::exists(sidecar));
    // An output refused its place leaves the old one's companion where it is.
    test::writeFile(sidecar, "old sidecar");
    files::PartialFile::Rules rules;
    rules.existing = files::PartialFile::Existing::sameOrigin;
    // The clip in place was committed without an origin, so it does not match "A" and this output
    // is refused. The old sidecar may be removed only once the new clip is sure of its place.
    rules.origin = "A";
    EXPECT_THROW(
        {
            files::PartialFile out(clip, rules);
            out.commit(sidecar, nullptr);
        },
        KQError);
    EXPECT_EQ(test::readFile(sidecar), "old sidecar");
    EXPECT_EQ(test::readFile(clip), "bare clip");
}

TEST(Files, DiskFullIsAClearErrorAndLeavesNoPartial) {
    test::TempDir dir;
    // Runs in a child because the signal setting and the size limit apply to a whole process and
    // would hit the other tests.
    const int status = test::runInChild([&] {
        // Passing the size limit raises SIGXFSZ, which kills by default. Ignored, it lets the
        // write fail with an error that the code can report.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            files::PartialFile out(dir / "big.NEV");
            // Twice the 4096-byte limit, so the write cannot complete even if the first half is
            // accepted.
            std::string block(8192, 'x');
            out.write(block);
            _exit(2);
        } catch (const KQError& e) {
            // By the time the handler runs, unwinding has destroyed the writer, so its partial is
            // already gone although _exit skips destructors. The exit code is 0 only for an io
            // error whose text names the file.
            _exit(e.kind() == KQError::Kind::io && std::string(e.detail()).find("big.NEV") != std::string::npos ? 0 : 3);
        }
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Files, SameFileSeesThroughHardLinksAndPathSpelling) {
    test::TempDir dir;
    test::writeFile(dir / "a.NEV", "x");
    fs::create_hard_link(dir / "a.NEV", dir / "b.NEV");
    test::writeFile(dir / "c.NEV", "x");
    EXPECT_TRUE(files::sameFile(dir / "a.NEV", dir / "b.NEV"));
    EXPECT_TRUE(files::sameFile(dir / "a.NEV", dir.path() / "." / "a.NEV"));
    // Neither file exists, nor does the folder x, so the answer has to come from the paths alone:
    // x/.. cancels out.
    EXPECT_TRUE(files::sameFile(dir / "new.NEV", dir.path() / "x" / ".." / "new.NEV"));
    // Equal content does not make two files the same.
    EXPECT_FALSE(files::sameFile(dir / "a.NEV", dir / "c.NEV"));
    EXPECT_FALSE(files::sameFile(dir / "a.NEV", dir / "absent.NEV"));
}

TEST(System, FoldersProcessorsAndLanguages) {
    // The XDG rules require an absolute path, so a relative value is ignored and the default under
    // the home folder applies.
    test::ScopedEnv data("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(platform::dataHome(), platform::homeFolder() / ".local/share");
    EXPECT_GE(platform::processorCount(), 1);
    platform::setProcessorCountForTesting(3);
    EXPECT_EQ(platform::processorCount(), 3);
    platform::setProcessorCountForTesting(0);
    EXPECT_GT(platform::footprintBytes(), 0);

    // LANGUAGE is a list that comes first, with the locale added after it: pt_BR:en_US and
    // de_DE.UTF-8 give three tags. LC_ALL hides LANG. Encoding and modifier are cut, so
    // fr_FR.UTF-8@euro becomes fr-FR. C and POSIX count as English, and with nothing set the list
    // is empty.
    struct Case {
        const char *language, *lcAll, *lang;
        std::vector<std::string> tags;
    } cases[] = {
        {"pt_BR:en_US", nullptr, "de_DE.UTF-8", {"pt-BR", "en-US", "de-DE"}},
        {nullptr, "fr_FR.UTF-8@euro", "de_DE.UTF-8", {"fr-FR"}},
        {nullptr, nullptr, "C", {"en"}},
        {nullptr, nullptr, "POSIX", {"en"}},
        {nullptr, nullptr, nullptr, {}},
    };
    for (const auto& c : cases) {
        test::ScopedEnv a("LANGUAGE", c.language ? std::optional<std::string>(c.language) : std::nullopt);
        test::ScopedEnv b("LC_ALL", c.lcAll ? std::optional<std::string>(c.lcAll) : std::nullopt);
        // Cleared in every case because it also selects the message language, ranking between
        // LC_ALL and LANG, and a value from the machine running the test would change the result.
        test::ScopedEnv m("LC_MESSAGES", std::nullopt);
        test::ScopedEnv d("LANG", c.lang ? std::optional<std::string>(c.lang) : std::nullopt);
        EXPECT_EQ(platform::preferredLanguages(), c.tags);
    }
}
