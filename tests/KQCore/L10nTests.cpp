/*
 * Checks the text the user sees and how its language is picked: error messages, filling of
 * printf-like formats, the order in which string tables are searched, and the choice between a
 * stored language and the system's. A short test of byte-buffer helpers sits among them. The
 * current language is state of the whole process, so tests that compare wording call L10n::set
 * first. Tests that plant a stored setting point XDG_CONFIG_HOME at a temporary folder, and those
 * that need developer mode or an undecided language run in a process of their own.
 */
#include "TestSupport.hpp"
#include "container/Bytes.hpp"
#include "container/KQError.hpp"
#include "loc/AppInfo.hpp"
#include "loc/L10n.hpp"
#include "platform/Defaults.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace kq;

// The errors are both built and read after L10n::set, so this does not settle which of the two
// moments picks the language.
TEST(KQError, DescriptionIsTheLocalisedPrefixFilledWithTheDetail) {
    L10n::set(AppLanguage::en);
    EXPECT_EQ(KQError::notFound("mdhd").errorDescription(), "Not found: mdhd");
    EXPECT_EQ(KQError::io("leitura curta").errorDescription(), "Read/write error: leitura curta");
    EXPECT_EQ(KQError::cancelled().errorDescription(), "Stopped by user (incomplete file deleted)");
    // A detail holding format characters is printed as it stands.
    EXPECT_EQ(KQError::invalid("clip %@ %d%%.NEV").errorDescription(), "Invalid: clip %@ %d%%.NEV");
    L10n::set(AppLanguage::pt);
    EXPECT_EQ(KQError::io("x").errorDescription(), "Erro de leitura/escrita: x");
    // what() must carry the same localised text as errorDescription(). It is a C string, so
    // EXPECT_STREQ compares characters where EXPECT_EQ would compare pointers.
    EXPECT_STREQ(KQError::unavailable("R3D SDK").what(), "Indisponível: R3D SDK");
}

TEST(Format, FillsPrintfConversionsWithoutTheLocale) {
    // Some rows guard widths and rounding: 12.3456 under %9.3f becomes 12.346, six characters, so
    // three blanks fill the nine columns. 1LL << 40 needs more than 32 bits and would come out
    // wrong if the argument were narrowed to int.
    struct Case {
        const char* format;
        std::vector<FormatArg> args;
        const char* expected;
    } cases[] = {
        {"%@ → %d", {"a%db", 7}, "a%db → 7"},
        {"%.1f%%", {12.345}, "12.3%"},
        {"%9.3f|", {12.3456}, "   12.346|"},
        {"%02d:%02d", {5, 7}, "05:07"},
        {"%-4d|%+d", {3, 4}, "3   |+4"},
        {"%lld %ld %u", {1LL << 40, -2, 3u}, "1099511627776 -2 3"},
        {"%x %X", {255, 255}, "ff FF"},
        {"%d %@", {1}, "1 %@"},  // a missing argument leaves its conversion as written
        {"%", {}, "%"},
        {"100%", {}, "100%"},
        {"%.2e", {15000000.0}, "1.50e+07"},
        {"%s|%.2s", {"abc", "abc"}, "abc|ab"},
        // Arguments are never read as formats and never shift the ones after them.
        {"%@|%@|%d", {"A001 %@ %d %s 100%%.NEV", "x", 3}, "A001 %@ %d %s 100%%.NEV|x|3"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatText(c.format, c.args), c.expected) << c.format;
}

TEST(Bytes, ReadsAndBuildsBigEndianBuffers) {
    // The first eight bytes equal their own offsets, so a wrong offset or byte order shows in the
    // value. The last four, 3F 80 00 00, are 1.0 as a big-endian IEEE 754 float.
    const Bytes b{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x3F, 0x80, 0x00, 0x00};
    // Starts at an odd offset: reads need no alignment.
    EXPECT_EQ(be16(b, 1), 0x0102);
    EXPECT_EQ(be32(b, 0), 0x00010203u);
    EXPECT_EQ(be64(b, 0), 0x0001020304050607ull);
    EXPECT_EQ(f32(b, 8), 1.0f);
    // The arguments are offset and length. Taken as start and end they would give the single byte
    // 2.
    EXPECT_EQ(sub(b, 2, 3), (Bytes{2, 3, 4}));
    EXPECT_EQ(hex(beBytes32(0xDEADBEEF)), "deadbeef");
    EXPECT_EQ(beBytes16(0x0A0B), (Bytes{0x0A, 0x0B}));
    EXPECT_EQ(bytesFromHex("0A0b"), (Bytes{0x0A, 0x0B}));
    EXPECT_EQ(bytesFromHex(""), Bytes{});
    // An odd number of digits, or a character that is no hex digit, gives no value at all rather
    // than a shortened buffer.
    EXPECT_FALSE(bytesFromHex("0A0"));
    EXPECT_FALSE(bytesFromHex("0g"));
    // The bytes are N, then FF, which UTF-8 never uses, then the two bytes of é, then the first
    // two of a three-byte sequence. Despite its name, ascii decodes UTF-8, here by offset and
    // length.
    const Bytes text{0x4E, 0xFF, 0xC3, 0xA9, 0xE2, 0x82};
    EXPECT_EQ(ascii(text, 0, 2), "N\uFFFD");
    EXPECT_EQ(ascii(text, 2, 2), "é");
    EXPECT_EQ(ascii(text, 4, 2), "\uFFFD");  // a sequence cut short is one replacement
}

TEST(L10n, LookupTakesTheFirstTableThenTheLanguageThenEnglishThenTheKey) {
    // Spanish, French and Italian are fixed because no case asks for them; the cases turn on the
    // other three columns.
    auto row = [](std::string_view pt, std::string_view en, std::string_view de) {
        return Strings::Row{pt, en, "es", "fr", de, "it"};
    };
    const Strings::Table publicTable{{"a.shared", row("pt público", "en public", "de öffentlich")}};
    const Strings::Table table{{"a.shared", row("pt técnico", "en technical", "de technisch")},
                               {"a.noGerman", row("pt", "en", "")},
                               {"a.empty", row("pt", "", "")}};
    // The keys shared with the main table hold "x" here, so a lookup that wrongly went on past a
    // row already found would return "x". For a.noGerman in German the main row is found, its
    // German cell is empty, and its English cell answers.
    const Strings::Table speed{{"a.noGerman", row("x", "x", "x")}, {"a.empty", row("x", "x", "x")},
                               {"a.speed", row("pt rápido", "en fast", "de schnell")}};
    struct Case {
        const char* key;
        AppLanguage language;
        bool publicTableOn;
        const char* expected;
    } cases[] = {
        {"a.shared", AppLanguage::de, true, "de öffentlich"},
        {"a.shared", AppLanguage::de, false, "de technisch"},  // developer mode
        {"a.shared", AppLanguage::pt, true, "pt público"},
        // The main table decides even when its cell is empty.
        {"a.noGerman", AppLanguage::de, true, "en"},
        {"a.empty", AppLanguage::de, true, "a.empty"},
        {"a.empty", AppLanguage::pt, true, "pt"},
        {"a.speed", AppLanguage::de, true, "de schnell"},
        {"a.nowhere", AppLanguage::en, true, "a.nowhere"},
    };
    // A null public table stands for developer mode: a.shared then falls to the main table and
    // gives "de technisch".
    for (const auto& c : cases)
        EXPECT_EQ(L10n::lookup(c.key, c.language, c.publicTableOn ? &publicTable : nullptr, table, speed), c.expected)
            << c.key << " " << c.language.id();
}

TEST(L10n, PublicWordingUnlessInDeveloperMode) {
    L10n::set(AppLanguage::en);
    const Strings::Row& publicRow = Strings::publicTable().at("raw.banner");
    const Strings::Row& mainRow = Strings::table().at("raw.banner");
    // If both tables had the same words, the checks below could not tell which one answered, so
    // the test stops here.
    ASSERT_NE(publicRow[AppLanguage::en], mainRow[AppLanguage::en]);
    EXPECT_EQ(L("raw.banner"), publicRow[AppLanguage::en]);
    EXPECT_EQ(L("no.such.key"), "no.such.key");
    // Developer mode would stay on for later tests in this process, so it is switched on in a
    // child. The child's failed expectations reach the parent through the status, which must be 0.
    EXPECT_EQ(test::runInChild([&] {
                  test::TempDir config;
                  // Set before the first write to Defaults, so the developer flag lands in the
                  // temporary folder and not in the user's own settings.
                  test::ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
                  AppInfo::setDeliverable(AppInfo::Deliverable::tool);
                  Defaults::standard().setBoolean("tavoDevAvailable", true);
                  AppInfo::setDevMode(true);
                  EXPECT_EQ(L("raw.banner"), mainRow[AppLanguage::en]);
                  EXPECT_EQ(L("errp.io", {"x"}), "Read/write error: x");
              }),
              0);
}

TEST(L10n, SetSwitchesEveryLookupAndStoresTheCode) {
    L10n::set(AppLanguage::fr);
    EXPECT_EQ(L10n::current(), AppLanguage::fr);
    EXPECT_EQ(L("speed.high"), Strings::speedTable().at("speed.high")[AppLanguage::fr]);
    // The setting is the bare language code, the same form that AppLanguage::stored() accepts
    // back.
    EXPECT_EQ(Defaults::standard().text("kq.language"), "fr");
    EXPECT_EQ(AppLanguage::stored(), AppLanguage::fr);
    L10n::set(AppLanguage::pt);
    EXPECT_EQ(L("errp.io", {"x"}), "Erro de leitura/escrita: x");
    // Leaves the process in English, so tests that follow do not inherit Portuguese.
    L10n::set(AppLanguage::en);
}

TEST(L10n, OnlyTheSixExactCodesAreLanguages) {
    struct Case {
        // Raw JSON, so a row can hold a number as well as text; nullopt means that no setting is
        // written.
        std::optional<Defaults::Json> stored;
        std::optional<AppLanguage> expected;
    } cases[] = {
        {"it", AppLanguage::it}, {"PT", std::nullopt},  {"pt-BR", std::nullopt}, {"", std::nullopt},
        {" de", std::nullopt},   {"nl", std::nullopt},  {Defaults::Json(1), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new folder for each row keeps the value of one row from being read in the next. The
        // folder is declared before the variable, so it outlives the redirection.
        test::TempDir config;
        test::ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
        if (c.stored) Defaults::standard().setData("kq.language", *c.stored);
        EXPECT_EQ(AppLanguage::stored(), c.expected) << (c.stored ? c.stored->dump() : "absent");
        // fromRawValue takes text, so the rows with a number or no value can be checked through
        // stored() alone.
        if (c.stored && c.stored->is_string()) {
            EXPECT_EQ(AppLanguage::fromRawValue(c.stored->get<std::string>()), c.expected);
        }
    }
    EXPECT_EQ(AppLanguage(AppLanguage::de).nativeName(), "Deutsch");
    // A flag is two regional indicator letters, here G and B, which are shown as one symbol.
    EXPECT_EQ(AppLanguage(AppLanguage::en).flag(), "\U0001F1EC\U0001F1E7");
}

// System tags are matched more loosely than stored codes: case is ignored and a region is dropped,
// so "DE" and "fr-CA" count. The language part must still match whole: "e" is passed over and "es"
// wins. With no match the answer is English.
TEST(L10n, SystemDefaultIsTheFirstPreferredLanguageOfOurs) {
    struct Case {
        std::vector<std::string> tags;
        AppLanguage expected;
    } cases[] = {
        {{"pt-BR", "en-US"}, AppLanguage::pt},
        {{"zh-Hans", "ja"}, AppLanguage::en},
        {{"DE"}, AppLanguage::de},
        {{"nl-NL", "fr-CA", "it"}, AppLanguage::fr},
        {{"e", "es"}, AppLanguage::es},
        {{}, AppLanguage::en},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppLanguage::systemDefault(c.tags), c.expected) << (c.tags.empty() ? "" : c.tags[0]);

    // The same from the environment, as a Linux session sets it.
    struct EnvCase {
        const char *language, *lcAll, *lang;
        AppLanguage expected;
    } envCases[] = {
        {"nl:it_IT", nullptr, "C.UTF-8", AppLanguage::it},
        {nullptr, "de_AT.UTF-8", "fr_FR.UTF-8", AppLanguage::de},
        {nullptr, nullptr, "es_ES.UTF-8", AppLanguage::es},
        {nullptr, nullptr, "C", AppLanguage::en},
        {nullptr, nullptr, nullptr, AppLanguage::en},
    };
    for (const auto& c : envCases) {
        // A null pointer becomes nullopt, which asks ScopedEnv for an absent variable, not an
        // empty one.
        auto value = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
        test::ScopedEnv a("LANGUAGE", value(c.language));
        test::ScopedEnv b("LC_ALL", value(c.lcAll));
        // Cleared for all rows, so a value from the machine running the tests cannot affect the
        // result.
        test::ScopedEnv m("LC_MESSAGES", std::nullopt);
        test::ScopedEnv d("LANG", value(c.lang));
        EXPECT_EQ(AppLanguage::systemDefault(), c.expected) << (c.lang ? c.lang : "");
    }
}

// The first access decides the language once per process, so each case runs in
// a freshly started one.
TEST(L10nDeathTest, FirstAccessTakesTheStoredChoiceElseTheSystemLanguage) {
    // The threadsafe style starts the test program again for the checked statement. The fast style
    // forks the running process, where an earlier test may already have decided the language.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        std::optional<Defaults::Json> stored;
        const char* preferred;
        AppLanguage expected;
    } cases[] = {
        {"fr", "de", AppLanguage::fr},  // a later process starts in the stored language
        {"PT", "de", AppLanguage::de},
        {"pt-BR", "it", AppLanguage::it},
        {"", "es_ES:en", AppLanguage::es},
        {Defaults::Json(3), "pt_PT", AppLanguage::pt},
        {std::nullopt, nullptr, AppLanguage::en},
    };
    for (const auto& c : cases) {
        auto firstAccess = [&c] {
            test::TempDir config;
            test::ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
            test::ScopedEnv language("LANGUAGE", c.preferred ? std::optional<std::string>(c.preferred) : std::nullopt);
            // Must come before L10n::current(), whose first call fixes the language. For "PT" with
            // "de" preferred, the stored text is refused, German is chosen, and the setting must
            // still read "PT" afterwards.
            if (c.stored) Defaults::standard().setData("kq.language", *c.stored);
            // The derived language is not written back.
            return L10n::current() == c.expected && Defaults::standard().data("kq.language") == c.stored;
        };
        // std::exit does not destroy locals of the functions still running, so the folder and
        // variables live inside firstAccess, which has returned by then. The empty pattern accepts
        // any error output.
        EXPECT_EXIT(std::exit(firstAccess() ? 0 : 1), ::testing::ExitedWithCode(0), "")
            << (c.stored ? c.stored->dump() : "absent");
    }
}
