/*
 * Checks when developer mode is on, where its settings are stored, and how the debug log behaves
 * with and without its marker file. The settings tests point XDG_CONFIG_HOME at a temporary folder
 * and then choose a deliverable, which selects the settings file and drops the decision taken
 * before. The log tests share a folder under the home folder: one expects no output, the other
 * creates the marker and lets two child processes write to the same log.
 */
#include "TestSupport.hpp"
#include "loc/AppInfo.hpp"
#include "loc/KQDebug.hpp"
#include "platform/Defaults.hpp"
#include "platform/System.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>

using namespace kq;
namespace fs = std::filesystem;

TEST(AppInfo, DeveloperModeRulesOfBothPrograms) {
    struct Case {
        AppInfo::Deliverable deliverable;
        std::optional<bool> available, mode;
        bool expectedMode;
    } cases[] = {
        {AppInfo::Deliverable::application, true, true, false},
        {AppInfo::Deliverable::tool, true, true, true},
        {AppInfo::Deliverable::tool, false, true, false},
        {AppInfo::Deliverable::tool, std::nullopt, true, false},
        {AppInfo::Deliverable::tool, true, std::nullopt, false},
        {AppInfo::Deliverable::tool, true, false, false},
    };
    // Both stored flags must be true and the deliverable must be the tool; an absent flag counts
    // as false. Availability does not depend on the stored mode: the row with available true and
    // mode false still expects devAvailable() to be true.
    for (const auto& c : cases) {
        test::TempDir config;
        test::ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
        AppInfo::setDeliverable(c.deliverable);
        auto& defaults = Defaults::standard();
        if (c.available) defaults.setBoolean("tavoDevAvailable", *c.available);
        if (c.mode) defaults.setBoolean("tavoDevMode", *c.mode);
        AppInfo::setDeliverable(c.deliverable);  // forget the decision taken so far
        EXPECT_EQ(AppInfo::devMode(), c.expectedMode);
        EXPECT_EQ(AppInfo::devAvailable(), c.deliverable == AppInfo::Deliverable::tool && c.available.value_or(false));
    }
}

TEST(AppInfo, SetDevModeStoresTheResult) {
    test::TempDir config;
    test::ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
    AppInfo::setDeliverable(AppInfo::Deliverable::application);
    // The request is filtered before it is stored: the application may not enter the mode, so
    // asking for true leaves an explicit false in the file.
    AppInfo::setDevMode(true);
    EXPECT_FALSE(AppInfo::devMode());
    EXPECT_EQ(Defaults::standard().boolean("tavoDevMode"), false);
    EXPECT_TRUE(Defaults::standard().file().filename() == "app.json");

    AppInfo::setDeliverable(AppInfo::Deliverable::tool);
    EXPECT_TRUE(Defaults::standard().file().filename() == "kqconv.json");
    Defaults::standard().setBoolean("tavoDevAvailable", true);
    AppInfo::setDevMode(true);
    EXPECT_TRUE(AppInfo::devMode());
    EXPECT_EQ(Defaults::standard().boolean("tavoDevMode"), true);
    EXPECT_EQ(AppInfo::supportFolder(), platform::dataHome() / "Tavo RAW");
    EXPECT_FALSE(AppInfo::version().empty());
    AppInfo::setDeliverable(AppInfo::Deliverable::application);
}

static fs::path logFolder() { return platform::homeFolder() / "Desktop" / "raw teste compressao"; }

TEST(KQDebug, WritesNothingWithoutTheMarker) {
    KQDebug::log("hello");
    EXPECT_FALSE(KQDebug::url());
    EXPECT_FALSE(fs::exists(logFolder() / "kq_debug.log"));
    EXPECT_GE(KQDebug::footprintMB(), 0);
}

// The log decides once per process whether it writes: the writers are processes of their own.
TEST(KQDebug, StampsLinesAndTwoWritersInterleaveWholeLines) {
    const fs::path log = logFolder() / "kq_debug.log", marker = logFolder() / "kq_debug.on";
    fs::create_directories(logFolder());
    test::writeFile(marker, "");
    // Stands before the first ASSERT, whose failure returns from the test at once; the destructor
    // still removes the marker, which would otherwise stay behind for later processes.
    struct Cleanup {
        fs::path log, marker;
        ~Cleanup() {
            fs::remove(log);
            fs::remove(marker);
        }
    } cleanup{log, marker};
    auto writer = [](char tag) { return test::runProgram({KQDEBUGWRITER_PATH, std::string(1, tag), "300"}); };
    // The first writer runs on another thread while this one waits for the second, so the two
    // processes can overlap.
    auto a = std::async(std::launch::async, writer, 'a');
    const auto b = writer('b');
    const auto aDone = a.get();
    ASSERT_TRUE(aDone && b);
    EXPECT_EQ(aDone->status, 0) << aDone->error;
    EXPECT_EQ(b->status, 0) << b->error;

    std::string content = test::readFile(log);
    std::istringstream lines(content);
    std::string line;
    int count = 0;
    // "%9.3f " then the message: the stamp fills exactly nine characters.
    const std::regex form(R"([ \d]{4}\d\.\d{3} ([ab])\1{199}\d+)");
    // The back-reference demands 200 copies of one letter, so a line mixing both writers fails,
    // and the count of 2 × 300 = 600 catches lost or split lines.
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_TRUE(std::regex_match(line, form)) << line.substr(0, 40);
    }
    EXPECT_EQ(count, 600);
    // The first line of a process is stamped at (nearly) zero, right-aligned in nine.
    EXPECT_TRUE(content.starts_with("    0.000 ") || content.find("\n    0.000 ") != std::string::npos);
}

