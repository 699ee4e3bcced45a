#include "TestSupport.hpp"
#include "container/KQError.hpp"
#include "platform/Defaults.hpp"
#include "platform/Files.hpp"
#include "platform/Numbers.hpp"
#include "platform/System.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kq;
namespace fs = std::filesystem;

TEST(Defaults, RoundTripsEveryValueKind) {
    test::TempDir dir;
    {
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
    EXPECT_EQ(d.data("j")->dump(), R"({"constantQuality":{"_0":3}})");
    // Wrong types and absent keys read as none.
    EXPECT_FALSE(d.boolean("t"));
    EXPECT_FALSE(d.text("b"));
    EXPECT_FALSE(d.integer("n"));
    EXPECT_FALSE(d.number("missing"));
    d.remove("t");
    EXPECT_FALSE(Defaults(dir / "app.json").text("t"));
    EXPECT_THROW(d.setNumber("x", std::nan("")), KQError);
}

TEST(Defaults, BadFileIsKeptAsideAndNeverOverwritten) {
    for (std::string content : {"{not json", "[1,2,3]", ""}) {
        test::TempDir dir;
        test::writeFile(dir / "app.json", content);
        Defaults d(dir / "app.json");
        EXPECT_FALSE(d.text("kq.language"));
        d.setText("kq.language", "pt");
        EXPECT_EQ(Defaults(dir / "app.json").text("kq.language"), "pt");
        int aside = 0;
        for (auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with("app.json.bad-")) {
                ++aside;
                EXPECT_EQ(test::readFile(entry.path()), content);
            }
        EXPECT_EQ(aside, 1) << "content: " << content;
    }
}

TEST(Defaults, ConcurrentWritersFromTwoProcessesLoseNoKey) {
    test::TempDir dir;
    const fs::path file = dir / "app.json";
    auto writer = [&](const char* prefix) {
        return [&, prefix] {
            Defaults d(file);
            for (int i = 0; i < 40; ++i) d.setInteger(std::string(prefix) + std::to_string(i), i);
        };
    };
    pid_t a = fork();
    if (a == 0) { writer("a")(); _exit(0); }
    EXPECT_EQ(test::runInChild(writer("b")), 0);
    int status = 0;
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
    EXPECT_STREQ(check, "1,5");  // the locale really is a comma locale
    EXPECT_EQ(num::fixed(1.5, 3), "1.500");
    EXPECT_EQ(num::fixed(-0.0004, 3), "-0.000");
    EXPECT_EQ(num::shortest(0.1), "0.1");
    EXPECT_EQ(num::integer(-12), "-12");
    EXPECT_EQ(num::parseDouble("2.25"), 2.25);
    EXPECT_EQ(num::parseDouble("+7"), 7.0);
    for (const char* bad : {"2,25", " 1", "1 ", "", "nan", "inf", "1e999", "+-1", "abc"})
        EXPECT_FALSE(num::parseDouble(bad)) << bad;
    EXPECT_EQ(num::parseInteger("+7"), 7);
    EXPECT_FALSE(num::parseInteger("7.0"));
    std::setlocale(LC_ALL, "C");
}

TEST(Files, PartialNameAndCommit) {
    test::TempDir dir;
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
    EXPECT_TRUE(fs::is_empty(dir.path()));
    fs::create_directory(dir / "folder.NEV");
    EXPECT_THROW(files::PartialFile(dir / "folder.NEV"), KQError);
    EXPECT_THROW(files::removeRegularFile(dir / "folder.NEV"), KQError);
    EXPECT_TRUE(fs::is_directory(dir / "folder.NEV"));
    EXPECT_FALSE(files::removeRegularFile(dir / "absent"));
}

TEST(Files, DiskFullIsAClearErrorAndLeavesNoPartial) {
    test::TempDir dir;
    const int status = test::runInChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
            files::PartialFile out(dir / "big.NEV");
            std::string block(8192, 'x');
            out.write(block);
            _exit(2);
        } catch (const KQError& e) {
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
    EXPECT_TRUE(files::sameFile(dir / "new.NEV", dir.path() / "x" / ".." / "new.NEV"));
    EXPECT_FALSE(files::sameFile(dir / "a.NEV", dir / "c.NEV"));
    EXPECT_FALSE(files::sameFile(dir / "a.NEV", dir / "absent.NEV"));
}

TEST(System, FoldersProcessorsAndLanguages) {
    test::ScopedEnv data("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(platform::dataHome(), platform::homeFolder() / ".local/share");
    EXPECT_GE(platform::processorCount(), 1);
    platform::setProcessorCountForTesting(3);
    EXPECT_EQ(platform::processorCount(), 3);
    platform::setProcessorCountForTesting(0);
    EXPECT_GT(platform::footprintBytes(), 0);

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
        test::ScopedEnv m("LC_MESSAGES", std::nullopt);
        test::ScopedEnv d("LANG", c.lang ? std::optional<std::string>(c.lang) : std::nullopt);
        EXPECT_EQ(platform::preferredLanguages(), c.tags);
    }
}
