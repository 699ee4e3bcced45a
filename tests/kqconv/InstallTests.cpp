// An installation of the build: the programs, the desktop entry with its icon, and
// the data folder, under a scratch prefix.
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

namespace kq {
namespace {

// The program when it is on PATH.
bool onPath(const std::string& program) {
    const auto r = test::runProgram({"sh", "-c", "command -v " + program});
    return r && r->status == 0;
}

TEST(Install, PutsTheProgramsTheMenuEntryAndTheDataFolder) {
    test::TempDir dir;
    const auto prefix = dir / "prefix";
    const auto installed = test::runProgram({KQ_CMAKE_COMMAND, "--install", KQ_BINARY_DIR, "--prefix", prefix.string()});
    ASSERT_TRUE(installed);
    ASSERT_EQ(installed->status, 0) << installed->output << installed->error;

    for (const char* file : {"bin/kqconv", "bin/KQConverterApp", "share/applications/tavo-raw.desktop",
                             "share/icons/hicolor/scalable/apps/tavo-raw.svg"})
        EXPECT_TRUE(std::filesystem::is_regular_file(prefix / file)) << file;
    EXPECT_TRUE(std::filesystem::is_directory(prefix / "share/tavo-raw/LUTs"));

    const auto usage = test::runProgram({(prefix / "bin/kqconv").string()});
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->status, 0);
    EXPECT_EQ(usage->output, "uso: kqconv info|rewrap|estimate|h265 … (ver cabeçalho de main)\n");

    // The entry starts the installed application (by the prefix chosen when
    // configuring) with the installed icon, and the desktop's own checks accept it.
    const auto entry = prefix / "share/applications/tavo-raw.desktop";
    const std::string text = test::readFile(entry);
    EXPECT_TRUE(std::regex_search(text, std::regex("\nExec=\"/[^\"\n]*/bin/KQConverterApp\"\n"))) << text;
    EXPECT_NE(text.find("\nName=Tavo RAW\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nIcon=tavo-raw\n"), std::string::npos) << text;
    if (onPath("desktop-file-validate")) {
        const auto valid = test::runProgram({"desktop-file-validate", entry.string()});
        ASSERT_TRUE(valid);
        EXPECT_EQ(valid->status, 0);
        EXPECT_EQ(valid->output + valid->error, "");
    }
    if (onPath("xmllint")) {
        const auto svg = test::runProgram(
            {"xmllint", "--noout", (prefix / "share/icons/hicolor/scalable/apps/tavo-raw.svg").string()});
        ASSERT_TRUE(svg);
        EXPECT_EQ(svg->status, 0) << svg->error;
    }
}

} // namespace
} // namespace kq
