#include "TestSupport.hpp"
#include "container/Bytes.hpp"
#include "container/KQError.hpp"
#include "loc/L10n.hpp"

#include <gtest/gtest.h>

using namespace kq;

TEST(KQError, DescriptionIsTheLocalisedPrefixFilledWithTheDetail) {
    L10n::set(AppLanguage::en);
    EXPECT_EQ(KQError::notFound("mdhd").errorDescription(), "Not found: mdhd");
    EXPECT_EQ(KQError::io("leitura curta").errorDescription(), "Read/write error: leitura curta");
    EXPECT_EQ(KQError::cancelled().errorDescription(), "Stopped by user (incomplete file deleted)");
    // A detail holding format characters is printed as it stands.
    EXPECT_EQ(KQError::invalid("clip %@ %d%%.NEV").errorDescription(), "Invalid: clip %@ %d%%.NEV");
    L10n::set(AppLanguage::pt);
    EXPECT_EQ(KQError::io("x").errorDescription(), "Erro de leitura/escrita: x");
    EXPECT_STREQ(KQError::unavailable("R3D SDK").what(), "Indisponível: R3D SDK");
}

TEST(Format, FillsPrintfConversionsWithoutTheLocale) {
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
    };
    for (const auto& c : cases) EXPECT_EQ(formatText(c.format, c.args), c.expected) << c.format;
}

TEST(Bytes, ReadsAndBuildsBigEndianBuffers) {
    const Bytes b{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x3F, 0x80, 0x00, 0x00};
    EXPECT_EQ(be16(b, 1), 0x0102);
    EXPECT_EQ(be32(b, 0), 0x00010203u);
    EXPECT_EQ(be64(b, 0), 0x0001020304050607ull);
    EXPECT_EQ(f32(b, 8), 1.0f);
    EXPECT_EQ(sub(b, 2, 3), (Bytes{2, 3, 4}));
    EXPECT_EQ(hex(beBytes32(0xDEADBEEF)), "deadbeef");
    EXPECT_EQ(beBytes16(0x0A0B), (Bytes{0x0A, 0x0B}));
    EXPECT_EQ(bytesFromHex("0A0b"), (Bytes{0x0A, 0x0B}));
    EXPECT_EQ(bytesFromHex(""), Bytes{});
    EXPECT_FALSE(bytesFromHex("0A0"));
    EXPECT_FALSE(bytesFromHex("0g"));
    const Bytes text{0x4E, 0xFF, 0xC3, 0xA9, 0xE2, 0x82};
    EXPECT_EQ(ascii(text, 0, 2), "N\uFFFD");
    EXPECT_EQ(ascii(text, 2, 2), "é");
    EXPECT_EQ(ascii(text, 4, 2), "\uFFFD");  // a sequence cut short is one replacement
}
