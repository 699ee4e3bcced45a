/*
 * Pins down the XML sidecar that RMDSidecar puts beside a clip: its name, layout, numbers and
 * later repair. Most tests build a two-frame clip in a temporary folder, have a sidecar written
 * from its frame header or from explicit values, and search the resulting text. Values that appear
 * in two places are counted rather than just found, so an update that reaches one copy fails. The
 * repair tests need a sidecar written first, since fixWhiteBalance edits an existing document and
 * does not create one.
 */
#include "ClipBuilder.hpp"
#include "TestSupport.hpp"
#include "container/KQError.hpp"
#include "raw/Rewrap.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <regex>

using namespace kq;
namespace fs = std::filesystem;

namespace {

// Overlapping matches count too, because the search resumes one character after the last hit: "aa"
// is found twice in "aaa".
size_t count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// A clip of the kind whose frames carry the given entries.
fs::path clipWith(const fs::path& path, std::vector<test::HeaderEntry> entries) {
    // The samples that come with the spec are dropped, so both frames carry exactly the caller's
    // entries. An empty list therefore gives a clip without ISO or white balance, which the
    // fallback tests rely on.
    auto spec = test::ClipSpec::camera(RawFlavor::r3dne, 2);
    spec.samples.clear();
    for (int i = 0; i < 2; ++i)
        spec.samples.push_back(test::frameSample(entries, test::fakeCodestream(64, 32, 256, uint32_t(i))));
    test::writeClip(path, spec);
    return path;
}

fs::path cameraClip(const fs::path& path) { return clipWith(path, test::cameraEntries(RawFlavor::r3dne, 64, 32)); }

// Returns a copy of the captured GUID, so a temporary string may be passed in. Without a match it
// records a failure and returns an empty string instead of ending the test.
std::string lookID(const std::string& sidecar) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(sidecar, m, std::regex("<primary type=\"guid\" value=\"([^\"]*)\" />")));
    return m.size() > 1 ? m[1].str() : "";
}

} // namespace

TEST(RMDSidecar, NameBesideTheClip) {
    // An existing extension is replaced, and a name without one gets the extension appended.
    EXPECT_EQ(RMDSidecar::url("/cards/A001.R3D"), fs::path("/cards/A001.RMD"));
    EXPECT_EQ(RMDSidecar::url("/cards/A001"), fs::path("/cards/A001.RMD"));
}

TEST(RMDSidecar, DocumentFromTheClip) {
    test::TempDir dir;
    const fs::path clip = cameraClip(dir / "A001.R3D");
    RMDSidecar::writeFromClip(clip, 2.0);
    const std::string text = test::readFile(dir / "A001.RMD");

    // A result is needed before its status can be read, hence the assertion before the
    // dereference.
    auto xmllint = test::runProgram({"xmllint", "--noout", (dir / "A001.RMD").string()});
    ASSERT_TRUE(xmllint) << "xmllint comes with scripts/setup";
    EXPECT_EQ(xmllint->status, 0);

    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n"
        "<sidecar version=\"2.0\" type=\"RSX\" lastModifiedBy=\"Tavo RAW\">\n"
        "    <looks>\n"
        "        <IPP2_RMD_REQUIRES_REDCINE-X_50_OR_ABOVE />\n";
    // Comparing from offset 0 also proves that nothing, such as a byte order mark, comes before
    // the XML declaration.
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(text.size() - 11), "</sidecar>\n");
    // The fragments carry their line breaks and indentation, so each one fixes the nesting and the
    // order of neighbouring lines, not just the presence of an element. Each is searched from the
    // start, so the order between fragments is not checked.
    for (const char* line : {
             "\n                    <module name=\"R3DIPS\" order=\"0\">\n"
             "            <iso type=\"int\" value=\"1600\" />\n"
             "            <denoise type=\"int\" value=\"0\" />\n"
             "            <kelvin type=\"float\" value=\"5600.00000\" />\n"
             "            <tint type=\"float\" value=\"0.00000\" />\n",
             "\n            <lumacurve>\n                <blackx type=\"float\" value=\"0.00000\" />\n",
             "\n                <whitey type=\"float\" value=\"1.00000\" />\n            </bluecurve>\n"
             "            <colorspace type=\"int\" value=\"0A\" />\n",
             "\n            <liftgammagain>\n                <lift>\n"
             "                    <red type=\"float\" value=\"0.00000\" />\n",
             "\n            <gain>\n                <red type=\"float\" value=\"0.00000\" />\n",
             "\n                        <deb type=\"bool\" value=\"true\" />\n                    </module>\n",
             "\n    <looks2 colorversion=\"3\">\n",
             "\n                        <creative3dlut type=\"path\" lut_path=\"\" edge_length=\"0\" "
             "lut_enabled=\"false\" enabled=\"true\" />\n"
             "                        <cdl cdl_path=\"\" ccid=\"\">\n"
             "                            <ColorCorrection>\n"
             "                                <SOPNode>\n"
             "                                    <Slope>1.00000 1.00000 1.00000</Slope>\n",
             "\n                            <distortion type=\"int\" value=\"0\" />\n"
             "                        </lenscorrection>\n                    </module>\n"
             "                </lookmodules>\n            </look>\n        </looklist>\n    </looks2>\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line;
    for (const char* twice : {"<iso type=\"int\" value=\"1600\" />", "value=\"5600.00000\"", "<tint type=\"float\""})
        EXPECT_EQ(count(text, twice), 2u) << twice;

    // The pattern is that of a random UUID: version digit 4, then a variant digit of 8, 9, A or B,
    // all in upper case.
    const std::string id = lookID(text);
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << id;
    // The look is referred to by its ID in four places, and they must agree. Writing the sidecar
    // again draws a new ID, so two sidecars of one clip are never expected to be equal byte for
    // byte.
    EXPECT_EQ(count(text, id), 4u);
    RMDSidecar::writeFromClip(clip, 2.0);
    EXPECT_NE(lookID(test::readFile(dir / "A001.RMD")), id);
    EXPECT_FALSE(fs::exists(dir / ".A001.partial.RMD"));
}

TEST(RMDSidecar, ISOScaleAndFallbacks) {
    test::TempDir dir;
    const fs::path camera = cameraClip(dir / "A001.R3D");
    const fs::path bare = clipWith(dir / "A002.R3D", {});  // no ISO, no kelvin
    // The ISO is the clip's value times the scale: 800 × 2 = 1600, and 800 × 1.41421 = 1131.37,
    // written as 1131. The bare clip gives the same numbers, which shows fallbacks of ISO 800 and
    // 5600 K.
    struct {
        fs::path clip;
        double scale;
        const char* iso;
        const char* kelvin;
    } cases[] = {
        {camera, 2.0, "1600", "5600.00000"},
        {camera, 1.4142135623730951, "1131", "5600.00000"},
        {bare, 2.0, "1600", "5600.00000"},
        {bare, 1.0, "800", "5600.00000"},
    };
    for (const auto& c : cases) {
        RMDSidecar::writeFromClip(c.clip, c.scale);
        const std::string text = test::readFile(RMDSidecar::url(c.clip));
        EXPECT_EQ(count(text, std::string("<iso type=\"int\" value=\"") + c.iso + "\" />"), 2u) << c.scale;
        EXPECT_EQ(count(text, std::string("<kelvin type=\"float\" value=\"") + c.kelvin + "\" />"), 2u);
    }
    // The kelvin entry stands alone here, so a value found in the header must win over the
    // fallback even when the ISO is absent.
    const fs::path warm = clipWith(dir / "A003.R3D", {test::entryU16(FrameHeader::idWBKelvin, 3200)});
    RMDSidecar::writeFromClip(warm, 2.0);
    EXPECT_EQ(count(test::readFile(dir / "A003.RMD"), "<kelvin type=\"float\" value=\"3200.00000\" />"), 2u);

    EXPECT_THROW(RMDSidecar::writeFromClip(dir / "missing.R3D", 2.0), KQError);
    EXPECT_FALSE(fs::exists(dir / "missing.RMD"));
    // A scale that takes the ISO out of a whole positive 32-bit number names the clip and writes nothing.
    for (double scale : {std::exp2(60.0), 0.0001}) {
        try {
            // This clip has no ISO entry, so the scale applies to 800. A factor of 2^60 goes far
            // beyond 32 bits, and 0.0001 gives 0.08, which is no positive whole number.
            RMDSidecar::writeFromClip(warm, scale);
            ADD_FAILURE() << scale;
        } catch (const KQError& e) {
            // Giving rfind the position 0 allows a match only at the start, so this tests for a
            // prefix.
            EXPECT_EQ(e.detail().rfind("A003.R3D: ISO do sidecar fora do intervalo", 0), 0u) << e.detail();
        }
    }
    // The sidecar from the earlier good write must survive both refused writes.
    EXPECT_EQ(count(test::readFile(dir / "A003.RMD"), "<kelvin type=\"float\" value=\"3200.00000\" />"), 2u);
}

TEST(RMDSidecar, NumbersKeepAFullStopUnderACommaLocale) {
    test::TempDir dir;
    // The locale belongs to the whole process, so it is changed in a child to keep the other tests
    // unaffected.
    const int status = test::runInChild([&] {
        ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "scripts/setup installs de_DE.UTF-8";
        std::locale::global(std::locale("de_DE.UTF-8"));
        RMDSidecar::write(dir / "A001.R3D", 1250, 5612.345678, -1.25);
    });
    ASSERT_EQ(status, 0);
    const std::string text = test::readFile(dir / "A001.RMD");
    // Five decimals are kept, so 5612.345678 is rounded to 5612.34568.
    EXPECT_EQ(count(text, "<kelvin type=\"float\" value=\"5612.34568\" />"), 2u);
    EXPECT_EQ(count(text, "<tint type=\"float\" value=\"-1.25000\" />"), 2u);
    EXPECT_EQ(count(text, "<iso type=\"int\" value=\"1250\" />"), 2u);
    EXPECT_EQ(text.find(','), std::string::npos);
}

TEST(RMDSidecar, WhiteBalanceRepair) {
    test::TempDir dir;
    const fs::path clip = dir / "A001.R3D";
    const fs::path sidecar = dir / "A001.RMD";

    RMDSidecar::write(clip, 1600, 5600, 0);
    // A kelvin of 0 means that only the tint is replaced, so 5600 stays below. The result pairs
    // the tint found in the sidecar with the one written, here 0 and 1.5.
    auto result = RMDSidecar::fixWhiteBalance(clip, {.kelvin = 0, .tint = 1.5});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::pair(0.0, 1.5));
    std::string text = test::readFile(sidecar);
    EXPECT_EQ(count(text, "<tint type=\"float\" value=\"1.50000\" />"), 2u);
    EXPECT_EQ(count(text, "<kelvin type=\"float\" value=\"5600.00000\" />"), 2u);

    result = RMDSidecar::fixWhiteBalance(clip, {.kelvin = 4300, .tint = -2});
    ASSERT_TRUE(result);
    // The first value is the 1.5 left by the previous repair, so the old tint is read from the
    // file.
    EXPECT_EQ(*result, std::pair(1.5, -2.0));
    text = test::readFile(sidecar);
    EXPECT_EQ(count(text, "<kelvin type=\"float\" value=\"4300.00000\" />"), 2u);
    EXPECT_EQ(count(text, "<tint type=\"float\" value=\"-2.00000\" />"), 2u);
    EXPECT_EQ(test::runProgram({"xmllint", "--noout", sidecar.string()})->status, 0);

    // Damaged sidecars: a value that is no number, a value cut off by a truncation.
    test::writeFile(sidecar, "<tint type=\"float\" value=\"abc\" />\n<tint type=\"float\" value=\"7");
    // "abc" is reported as an old tint of 0 and replaced. The last value has no closing quote, so
    // it stays as it is, and no kelvin element is added where the document has none.
    result = RMDSidecar::fixWhiteBalance(clip, {.kelvin = 5000, .tint = 0.25});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::pair(0.0, 0.25));
    EXPECT_EQ(test::readFile(sidecar), "<tint type=\"float\" value=\"0.25000\" />\n<tint type=\"float\" value=\"7");

    // Not UTF-8, or no sidecar: nothing to do, nothing touched.
    const std::string binary = "<tint type=\"float\" value=\"1.0\" />\xff\xfe";
    test::writeFile(sidecar, binary);
    EXPECT_FALSE(RMDSidecar::fixWhiteBalance(clip, {.kelvin = 5000, .tint = 3}));
    EXPECT_EQ(test::readFile(sidecar), binary);
    EXPECT_FALSE(RMDSidecar::fixWhiteBalance(dir / "B001.R3D", {.kelvin = 5000, .tint = 3}));
    EXPECT_FALSE(fs::exists(dir / "B001.RMD"));
}

TEST(RMDSidecar, RepairTakesTheClipsOwnWhiteBalanceFromTheEngine) {
    test::TempDir dir;
    const fs::path clip = clipWith(dir / "A001.R3D", {test::entryU16(FrameHeader::idWBKelvin, 3200)});
    // The sidecar deliberately disagrees with the clip in both values, so a repair that took its
    // numbers from the sidecar would show.
    RMDSidecar::write(clip, 1600, 4300, 1.5);
    // The engine reads the clip's own values, not the sidecar's: 3200 K, tint 0.
    const auto result = RMDSidecar::fixWhiteBalance(clip);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::pair(1.5, 0.0));
    const std::string text = test::readFile(dir / "A001.RMD");
    EXPECT_EQ(count(text, "<kelvin type=\"float\" value=\"3200.00000\" />"), 2u);
    EXPECT_EQ(count(text, "<tint type=\"float\" value=\"0.00000\" />"), 2u);
}

TEST(RMDSidecar, RepairWithoutAnEngineAnswerTouchesNothing) {
    test::TempDir dir;
    const fs::path clip = dir / "A001.R3D";
    test::writeFile(clip, "no clip here");
    RMDSidecar::write(clip, 1600, 5600, 0);
    // The sidecar itself is intact and repairable. Only the clip is unreadable, so the unchanged
    // text shows that the values are obtained before anything is written.
    const std::string before = test::readFile(dir / "A001.RMD");
    EXPECT_FALSE(RMDSidecar::fixWhiteBalance(clip));
    EXPECT_EQ(test::readFile(dir / "A001.RMD"), before);
}
