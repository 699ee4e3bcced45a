#include "TestSupport.hpp"
#include "loc/L10n.hpp"
#include "loc/Strings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>

using namespace kq;
namespace fs = std::filesystem;

namespace {

// The printf placeholders of a text, in order. Plain percent signs ("25% smaller")
// are not placeholders: a conversion takes no space flag in these texts.
std::vector<std::string> placeholders(std::string_view text) {
    static const std::regex conversion(R"(%%|%@|%[-+0#]*[0-9]*(\.[0-9]+)?(hh|h|ll|l|z)?[diuxXfFeEgGs])");
    std::vector<std::string> found;
    std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), conversion); it != std::sregex_iterator(); ++it)
        found.push_back(it->str());
    return found;
}

const std::map<std::string, const Strings::Table*>& allTables() {
    static const std::map<std::string, const Strings::Table*> tables{
        {"main", &Strings::table()}, {"public", &Strings::publicTable()}, {"speed", &Strings::speedTable()}};
    return tables;
}

bool inAnyTable(const std::string& key) {
    for (const auto& [name, table] : allTables())
        if (table->contains(key)) return true;
    return false;
}

} // namespace

TEST(Texts, EveryRowHasSixTextsWithTheEnglishPlaceholders) {
    const std::regex keyShape(R"([a-z][a-z0-9]*(\.[A-Za-z0-9]+)+)");
    for (const auto& [name, table] : allTables()) {
        EXPECT_FALSE(table->empty()) << name;
        for (const auto& [key, row] : *table) {
            const std::string where = name + " " + std::string(key);
            EXPECT_TRUE(std::regex_match(std::string(key), keyShape)) << where;
            const auto english = placeholders(row[AppLanguage::en]);
            for (AppLanguage language : AppLanguage::allCases) {
                EXPECT_FALSE(row[language.index()].empty()) << where << " " << language.id();
                EXPECT_EQ(placeholders(row[language.index()]), english) << where << " " << language.id();
            }
        }
    }
}

TEST(Texts, TablesKeepTheirRelationsAndTheBuiltKeysExist) {
    for (const auto& [key, row] : Strings::publicTable()) EXPECT_TRUE(Strings::table().contains(key)) << key;
    for (const auto& [key, row] : Strings::speedTable()) {
        EXPECT_FALSE(Strings::table().contains(key)) << key;
        EXPECT_FALSE(Strings::publicTable().contains(key)) << key;
    }
    // Keys that callers build from a prefix and an enumeration case.
    for (const char* level : {"low", "normal", "high", "ultra"}) {
        EXPECT_TRUE(Strings::speedTable().contains(std::string("speed.") + level)) << level;
        EXPECT_TRUE(Strings::speedTable().contains(std::string("speed.") + level + ".note")) << level;
    }
    for (const char* style : {"described", "short", "original"})
        EXPECT_TRUE(Strings::speedTable().contains(std::string("name.") + style)) << style;
    for (const char* audio : {"original", "pcm24", "aac"})
        EXPECT_TRUE(Strings::speedTable().contains(std::string("audio.") + audio)) << audio;
    for (const char* tab : {"raw", "h265", "rewrap"})
        EXPECT_TRUE(Strings::table().contains(std::string("tab.") + tab)) << tab;
}

// Every literal key passed to L(…) in the programs' sources must stand in a table,
// so a key typed wrong, or used before its row exists, fails here and not on screen.
TEST(Texts, EveryKeyTheSourcesAskForIsInATable) {
    const std::regex call(R"re((^|[^A-Za-z0-9_])L\(\s*"((?:[^"\\]|\\.)*)"\s*([,)+]))re");
    std::set<std::string> asked;
    const fs::path root = KQ_SOURCE_DIR;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (it->is_directory()) {
            // Tests use made-up keys on purpose; build trees hold no sources of ours.
            if (name.starts_with(".") || name == "tests" || fs::exists(path / "CMakeCache.txt"))
                it.disable_recursion_pending();
            continue;
        }
        const std::string ext = path.extension().string();
        if (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".cc") continue;
        const std::string text = test::readFile(path);
        for (auto m = std::sregex_iterator(text.begin(), text.end(), call); m != std::sregex_iterator(); ++m) {
            if ((*m)[3] == "+") continue;  // a prefix joined at run time
            asked.insert((*m)[2]);
            EXPECT_TRUE(inAnyTable((*m)[2])) << (*m)[2] << " in " << fs::relative(path, root).string();
        }
    }
    // The scan itself works: the core error asks for these.
    EXPECT_TRUE(asked.contains("job.stopped"));
    EXPECT_TRUE(asked.contains("errp.io"));
}
