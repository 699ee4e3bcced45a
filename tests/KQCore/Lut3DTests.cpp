/*
 * Writes small .cube files into temporary folders and checks how they are parsed, refused, cached,
 * imported, listed and classified by name. The helpers build the file text, and most cases alter
 * it by cutting at fixed byte offsets, so the layout of that text is part of the tests. Parse
 * errors are compared word for word, with file name and line number. Tests that use the user's LUT
 * folder redirect XDG_DATA_HOME first.
 */
#include "develop/Lut3D.hpp"

#include "container/KQError.hpp"
#include "platform/Numbers.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <thread>
#include <unistd.h>

using namespace kq;
namespace fs = std::filesystem;

namespace {

// The eight entries of a 2-point cube, one per line, joined by the given line ending.
std::string cube2(const std::string& eol = "\n", const std::string& header = "LUT_3D_SIZE 2") {
    std::string text = header + eol;
    // Red changes fastest, then green, then blue, so the second entry's red is at index 3 of the
    // loaded data. With the default arguments the header takes 14 bytes and an entry 6; the substr
    // calls in the tests below count on both numbers.
    for (const char* entry : {"0 0 0", "1 0 0", "0 1 0", "1 1 0", "0 0 1", "1 0 1", "0 1 1", "1 1 1"})
        text += std::string(entry) + eol;
    return text;
}

// An identity cube of edge n, values written with a full stop.
std::string identity(int n, const std::string& eol = "\n") {
    // n must be at least 2, since the coordinates are divided by n - 1. For n = 3 they run 0, 0.5,
    // 1.
    std::string text = "LUT_3D_SIZE " + num::integer(n) + eol;
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r)
                text += num::shortest(double(r) / (n - 1)) + " " + num::shortest(double(g) / (n - 1)) + " " +
                        num::shortest(double(b) / (n - 1)) + eol;
    return text;
}

// Turns the outcome into one string to compare. "loaded" equals none of the expected messages, so
// a file accepted by mistake fails the caller's check. An error of another kind is reported here
// but its detail is still returned.
std::string loadError(const fs::path& url) {
    try {
        Lut3D lut(url);
    } catch (const KQError& e) {
        EXPECT_EQ(e.kind(), KQError::Kind::invalid) << e.detail();
        return e.detail();
    }
    return "loaded";
}

// The order of the members matters: they are initialised as declared, and data takes its path from
// home.
struct FolderEnv {
    test::TempDir home;
    test::ScopedEnv data{"XDG_DATA_HOME", (home.path() / "data").string()};
};

} // namespace

TEST(Lut3D, ParsesWellFormedVariants) {
    const std::string body = cube2();
    // The rows with substr(14 + 6) cut off the header and the first entry and supply their own, so
    // the count stays at eight. The row of other line breaks uses vertical tab, form feed, U+2028
    // and U+0085; the padding row uses a no-break space and an ideographic space. A size of 5
    // would need 125 entries, so that row passes only if the later size line replaces it.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"title, comments, blanks", "TITLE \"Look\"\n# made by hand\n\n" + cube2() + "\n\n"},
        {"carriage returns", cube2("\r")},
        {"crlf", cube2("\r\n")},
        {"other line breaks", cube2("\v") + "\f# x\xE2\x80\xA8" "\xC2\x85"},
        {"byte-order mark, padding", "\xEF\xBB\xBF" + cube2("\t \xC2\xA0\n", "  LUT_3D_SIZE 2\xE3\x80\x80")},
        {"domain 0..1", "DOMAIN_MIN 0.0 0.0 0.0\nDOMAIN_MAX 1 1 1\n" + body},
        {"domain without numbers", "DOMAIN_MIN\nDOMAIN_MAX\n" + body},
        {"input range keyword ignored", "LUT_3D_INPUT_RANGE 0 4095\n" + body},
        {"extra pieces, tabs, signs", "LUT_3D_SIZE 2\n+0\t0 0 ignored\n" + body.substr(14 + 6)},
        {"later size line wins", "LUT_3D_SIZE 5\n" + body},
        {"tiny values read as zero", "LUT_3D_SIZE 2\n1e-50 0 0\n" + body.substr(14 + 6)},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        const fs::path url = dir / "look.cube";
        // All rows reuse one path, so the file is read through the constructor and not through
        // Lut3D::load, which can hand back an instance it already holds.
        test::writeFile(url, c.text);
        try {
            Lut3D lut(url);
            EXPECT_EQ(lut.size(), 2) << c.name;
            // Two points per edge give 8 entries of 3 values. Checked with ASSERT because the
            // lines below index into the data.
            ASSERT_EQ(lut.data().size(), 24u) << c.name;
            EXPECT_EQ(lut.data()[3], 1.0f) << c.name;  // red of the second entry
            EXPECT_EQ(lut.data()[2], 0.0f) << c.name;
            EXPECT_EQ(lut.name(), "look");
        } catch (const KQError& e) {
            // Catching the error here lets the remaining rows still run.
            ADD_FAILURE() << c.name << ": " << e.detail();
        }
    }
}

TEST(Lut3D, RejectsMalformedFilesNamingFileAndLine) {
    const std::string body = cube2();
    const std::string entries = body.substr(14);  // the eight data lines
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"LUT_3D_SIZE\t2\n" + entries, "LUT .cube inválida (x.cube, linha 1: tamanho inválido)"},
        {"LUT_3D_SIZE 1\n0 0 0\n", "LUT .cube inválida (x.cube, linha 1: tamanho inválido)"},
        {"TITLE \"t\"\n" + entries, "LUT .cube inválida (x.cube: sem LUT_3D_SIZE)"},
        {"", "LUT .cube inválida (x.cube: sem LUT_3D_SIZE)"},
        {"# big\nLUT_3D_SIZE 257\n", "LUT .cube inválida (x.cube, linha 2: tamanho 257 acima de 256)"},
        {"TITLE \"t\"\nLUT_1D_SIZE 4\n" + body, "LUT 1D não suportada (x.cube, linha 2)"},
        {"DOMAIN_MIN 0 0 0\nDOMAIN_MAX 1.0 1.0 4095\n" + body, "LUT com domínio diferente de 0..1 (x.cube, linha 2)"},
        {"DOMAIN_MIN zero\n" + body, "LUT com domínio diferente de 0..1 (x.cube, linha 1)"},
        {"DOMAIN_MAX 1 1 1\n" + body.substr(0, body.size() - 6) + "\n\n",
         "LUT .cube inválida (x.cube, linha 11: só 7 de 8 entradas)"},
        {"DOMAIN_MAX 2 2 2\n" + body.substr(0, body.size() - 6),  // the count is reported before the domain
         "LUT .cube inválida (x.cube, linha 9: só 7 de 8 entradas)"},
        {body + "0.5 0.5 0.5\n0.5 0.5 0.5\n", "LUT .cube inválida (x.cube, linha 10: mais de 8 entradas)"},
        {"LUT_3D_SIZE 2\n0.5 0.5\n0 0 zero\n" + entries.substr(12),
         "LUT .cube inválida (x.cube, linha 9: só 6 de 8 entradas)"},
        {"LUT_3D_SIZE 2\n0,5 0,5 0,5\n" + entries.substr(6), "LUT .cube inválida (x.cube, linha 9: só 7 de 8 entradas)"},
        {"LUT_3D_SIZE 2\n0 0 0\n0 nan 0\n" + entries.substr(12),
         "LUT .cube inválida (x.cube, linha 3: valor não finito ou fora do alcance)"},
        {"LUT_3D_SIZE 2\n0 0 0\n0 0 -inf\n", "LUT .cube inválida (x.cube, linha 3: valor não finito ou fora do alcance)"},
        {"LUT_3D_SIZE 2\r\n1e40 0 0\r\n", "LUT .cube inválida (x.cube, linha 2: valor não finito ou fora do alcance)"},
        {"TITLE \"Caf\xE9\"\n" + body, "LUT .cube inválida (x.cube, linha 1: texto não é UTF-8)"},
        {"LUT_3D_SIZE 2\n# " + std::string(Lut3D::maxLineBytes, 'x') + "\n" + entries,
         "LUT .cube inválida (x.cube, linha 2: linha demasiado longa)"},
    };
    test::TempDir dir;
    for (const auto& c : cases) {
        test::writeFile(dir / "x.cube", c.text);
        EXPECT_EQ(loadError(dir / "x.cube"), c.error);
        // Text read elsewhere gives the same answer.
        try {
            // The file on disk holds the same text at this point, so this checks that both
            // constructors agree, including on the file name in the message.
            Lut3D lut(dir / "x.cube", c.text);
            ADD_FAILURE() << "parsed: " << c.error;
        } catch (const KQError& e) {
            EXPECT_EQ(e.detail(), c.error);
        }
    }
}

TEST(Lut3D, ReadsNumbersWithAFullStopUnderACommaLocale) {
    // Without this locale the test would pass while proving nothing, so its absence is a failure.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "scripts/setup installs de_DE.UTF-8";
    test::TempDir dir;
    // A parser that follows the locale would stop at the full stop and read 0.5 as 0. The domain
    // line puts the same demand on header numbers.
    test::writeFile(dir / "id.cube", "DOMAIN_MAX 1.0 1.0 1.0\n" + identity(3));
    Lut3D lut(dir / "id.cube");
    // The locale belongs to the whole process, so it goes back to the "C" a program starts with
    // before the result is checked.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(lut.data()[3], 0.5f);
}

TEST(Lut3D, IdentityDataKeepsFileOrderAcrossReadChunks) {
    test::TempDir dir;
    // Edge 33 with CRLF lines spans many read chunks, so line ends straddle them.
    const int n = 33;
    const std::string text = identity(n, "\r\n");
    test::writeFile(dir / "id33.cube", text);
    Lut3D lut(dir / "id33.cube");
    ASSERT_EQ(lut.size(), n);
    ASSERT_EQ(lut.data().size(), size_t(n * n * n * 3));
    // Samples the cube in steps instead of visiting all 35937 entries; the three different steps
    // vary the coordinates independently.
    for (int b = 0; b < n; b += 7)
        for (int g = 0; g < n; g += 5)
            for (int r = 0; r < n; r += 3) {
                // Three values per entry, red fastest. For r = 3, g = 5, b = 7 the entry is 3 + 33
                // * (5 + 33 * 7) = 7791 and its red is at index 23373.
                const size_t i = 3 * size_t(r + n * (g + n * b));
                // Exact equality is sound because n - 1 is 32: every fraction over 32 used here
                // fits a float without rounding.
                EXPECT_EQ(lut.data()[i], float(double(r) / (n - 1)));
                EXPECT_EQ(lut.data()[i + 1], float(double(g) / (n - 1)));
                EXPECT_EQ(lut.data()[i + 2], float(double(b) / (n - 1)));
            }

    // One entry missing: reported at the last line.
    const size_t lastLine = text.rfind("\r\n", text.size() - 3);
    // The search that set lastLine starts three bytes before the end, which passes over the final
    // CRLF and finds the one before it. Adding 2 keeps that line ending and drops the last entry
    // whole.
    test::writeFile(dir / "short.cube", text.substr(0, lastLine + 2));
    // 33 cubed is 35937 entries, and the header makes 35938 lines. With one entry gone, the last
    // line is 35937 and 35936 entries remain.
    EXPECT_EQ(loadError(dir / "short.cube"), "LUT .cube inválida (short.cube, linha 35937: só 35936 de 35937 entradas)");

    // A bad value deep in the file is reported at its own line.
    std::string bad = text;
    const size_t line30000 = [&] {
        size_t at = 0;
        for (int line = 1; line < 30000; ++line) at = bad.find("\r\n", at) + 2;
        return at;
    }();
    // Replaces the first number up to its blank. The other two stay, so the line still has three
    // pieces and is judged by value, not skipped as malformed.
    bad.replace(line30000, bad.find(' ', line30000) - line30000, "-nan");
    test::writeFile(dir / "bad.cube", bad);
    EXPECT_EQ(loadError(dir / "bad.cube"),
              "LUT .cube inválida (bad.cube, linha 30000: valor não finito ou fora do alcance)");
}

TEST(Lut3D, CacheSharesOneInstanceAndNoticesEdits) {
    test::TempDir dir;
    const fs::path url = dir / "look.cube";
    // A missing file has its own error kind, apart from the invalid one that a malformed file
    // gets.
    try {
        Lut3D::load(url);
        ADD_FAILURE() << "a missing file loaded";
    } catch (const KQError& e) {
        EXPECT_EQ(e.kind(), KQError::Kind::notFound);
    }
    test::writeFile(url, "LUT_1D_SIZE 2\n");
    // The failure must not stick to the path: the loads further down use the same one and have to
    // succeed.
    EXPECT_THROW(Lut3D::load(url), KQError);

    test::writeFile(url, cube2());
    std::shared_ptr<const Lut3D> first;
    std::vector<std::thread> threads;
    // Each thread writes its own slot and the slots are read after the joins, so the test itself
    // needs no lock.
    std::shared_ptr<const Lut3D> seen[4];
    for (auto& s : seen) threads.emplace_back([&s, &url] { s = Lut3D::load(url); });
    for (auto& t : threads) t.join();
    first = Lut3D::load(url);
    // Compares pointers, not contents: loads that run at the same time must end up with one shared
    // instance.
    for (auto& s : seen) EXPECT_EQ(s, first);

    // Same size, new content: the modification time tells them apart.
    const auto before = fs::last_write_time(url);
    std::string edited = cube2();
    // The first "1 0 0" is the second entry. Its red drops to 0 and the file keeps its length.
    edited.replace(edited.find("1 0 0"), 1, "0");
    test::writeFile(url, edited);
    // Two writes in quick succession can get the same timestamp on a file system with coarse
    // times, so the new time is set clearly later.
    fs::last_write_time(url, before + std::chrono::seconds(2));
    const auto second = Lut3D::load(url);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->data()[3], 0.0f);
    EXPECT_EQ(first->data()[3], 1.0f);  // holders of the old look keep it
    EXPECT_EQ(Lut3D::load(url), second);

    fs::remove(url);
    // The file must exist at every load: instances still held by this test do not keep the path
    // loadable.
    EXPECT_THROW(Lut3D::load(url), KQError);
}

TEST(Lut3D, ImportCopiesValidCubesThroughATemporaryName) {
    FolderEnv env;
    test::TempDir source;
    // The redirected data folder starts out empty, so it is this call that has to create the
    // directory.
    const fs::path user = Lut3D::userFolder();
    ASSERT_TRUE(fs::is_directory(user));

    test::writeFile(source / "Warm.CUBE", cube2());
    test::writeFile(source / "oned.cube", "LUT_1D_SIZE 2\n0 0 0\n1 1 1\n");
    // Its content is a valid cube, so the file can be refused only for its extension. Warm.CUBE
    // shows that the case of the extension does not matter.
    test::writeFile(source / "notes.txt", cube2());
    // The result is the number of files imported. A bad or missing file lowers it without throwing
    // or stopping the others.
    EXPECT_EQ(Lut3D::importFiles({source / "Warm.CUBE", source / "oned.cube", source / "notes.txt",
                                  source / "missing.cube"}),
              1);
    EXPECT_EQ(test::readFile(user / "Warm.CUBE"), cube2());
    EXPECT_FALSE(fs::exists(user / "oned.cube"));

    // A LUT of the same name is replaced only by a complete valid copy, renamed
    // into place: a hard link to the old file still holds the old bytes.
    const std::string old = cube2("\n", "TITLE \"old\"\nLUT_3D_SIZE 2");
    test::writeFile(user / "look.cube", old);
    // A hard link needs both folders on one file system; here both are temporary folders.
    fs::create_hard_link(user / "look.cube", source / "old-link");
    // One entry of eight, so the file fails to parse and the import has to leave the existing LUT
    // untouched.
    test::writeFile(source / "look.cube", "LUT_3D_SIZE 2\n0 0 0\n");
    EXPECT_EQ(Lut3D::importFiles({source / "look.cube"}), 0);
    EXPECT_EQ(test::readFile(user / "look.cube"), old);
    test::writeFile(source / "look.cube", cube2());
    EXPECT_EQ(Lut3D::importFiles({source / "look.cube"}), 1);
    EXPECT_EQ(test::readFile(user / "look.cube"), cube2());
    EXPECT_EQ(test::readFile(source / "old-link"), old);

    // Importing a file already in the library leaves it in place.
    EXPECT_EQ(Lut3D::importFiles({user / "look.cube"}), 1);
    EXPECT_EQ(test::readFile(user / "look.cube"), cube2());

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(user)) names.push_back(entry.path().filename().string());
    // Directory order is unspecified. Sorting by bytes puts the capital W before the small l.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Warm.CUBE", "look.cube"}));  // no temporary left behind
}

TEST(Lut3D, AvailableListsSearchFoldersInOrderOfficialFirst) {
    FolderEnv env;
    const auto folders = Lut3D::searchFolders();
    // On Linux this link leads to the running executable, whose folder anchors the second and
    // third search folders.
    const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path();
    ASSERT_EQ(folders.size(), 5u);
    EXPECT_EQ(folders[0], Lut3D::userFolder());
    EXPECT_EQ(folders[1], beside / "3DLUT");
    EXPECT_EQ(folders[2], beside / "LUTs");
    EXPECT_EQ(folders[3].filename(), "3DLUT");
    EXPECT_EQ(folders[4].filename(), "LUTs");

    // The folder beside the test executable is ours for the length of this test.
    const fs::path besideLuts = beside / "LUTs";
    // Checked before the folder is created, so the cleanup below can never delete one that this
    // test did not make.
    ASSERT_FALSE(fs::exists(besideLuts)) << "left over from an earlier run: " << besideLuts;
    fs::create_directory(besideLuts);
    // A destructor, so the folder also goes away when a check ends the test early.
    struct Cleanup {
        fs::path folder;
        ~Cleanup() { fs::remove_all(folder); }
    } cleanup{besideLuts};

    const fs::path user = Lut3D::userFolder();
    // The files are empty: listing goes by name and does not parse.
    for (const char* name : {"a.cube", "B.cube", "notes.txt", ".hidden.cube"}) test::writeFile(user / name, "");
    for (const char* name : {"N-Log_to_REC709.cube", "a.cube", "Look.Cube"}) test::writeFile(besideLuts / name, "");
    // The official LUT leads although its folder is searched later. The rest follow folder order,
    // sorted by bytes within a folder, so ".hidden" precedes "B" and "B" precedes "a". The second
    // a.cube is left out because the user folder already supplied that name.
    const std::vector<fs::path> expected{besideLuts / "N-Log_to_REC709.cube", user / ".hidden.cube", user / "B.cube",
                                         user / "a.cube", besideLuts / "Look.Cube"};
    EXPECT_EQ(Lut3D::available(), expected);
}

TEST(Lut3D, RecognisesOfficialLutsAndGuessesTheInputSpace) {
    // The two answers are independent. "Nikon N-Log to Rec709.cube" is taken as N-Log input but is
    // not official, since the official names here begin with N-Log and also mention Rec709. A name
    // without a known marker falls back to rec709.
    const struct {
        const char* name;
        OutputColorSpace input;
        bool official;
    } cases[] = {
        {"RED_FilmBias_IPP2.cube", OutputColorSpace::log3g10, false},
        {"Look_RWG_Log3G10.cube", OutputColorSpace::log3g10, false},
        {"N_Log_Look.cube", OutputColorSpace::nlog, false},
        {"N-Log Look.cube", OutputColorSpace::nlog, false},
        {"N-Log_to_REC709_BT1886.cube", OutputColorSpace::nlog, true},
        {"n-log rec709.cube", OutputColorSpace::nlog, true},
        {"Nikon N-Log to Rec709.cube", OutputColorSpace::nlog, false},
        {"Warm.cube", OutputColorSpace::rec709, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Lut3D::guessInput(fs::path("/x") / c.name), c.input) << c.name;
        EXPECT_EQ(Lut3D::isNikonOfficial(fs::path("/x") / c.name), c.official) << c.name;
    }
}
