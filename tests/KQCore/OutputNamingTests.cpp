/*
 * Pins down the paths that conversions write to and the rule that an output may not be its own
 * source. A table of calls to the rewrap, RAW, H.265 and general name builders is compared with
 * literal paths, over real files in a temporary folder, because the result depends on whether the
 * plain name would land on the source. That question rests on the file comparison tested first,
 * which sees through links, letter case and path spelling. Plain parsing of name styles and the
 * permit counter that limits parallel work are checked beside it.
 */
#include "TestSupport.hpp"
#include "container/KQError.hpp"
#include "develop/H265Settings.hpp"
#include "raw/OutputNaming.hpp"
#include "raw/RawSettings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace kq;
namespace fs = std::filesystem;

namespace {

// S holds the sources A001.NEV and B001.R3D; O is another folder, where O/B001.R3D
// is a hard link to S/B001.R3D; L is a symbolic link to S; s spells S in lower case.
struct Folders {
    // Declared first because the paths below are initialised from it in order: S needs dir, and
    // nev needs S. It is also destroyed last.
    test::TempDir dir;
    // The constructor makes S, O and L but not s, so on a case-sensitive file system a match with
    // s can come only from comparing names without regard to case.
    fs::path S = dir / "S", O = dir / "O", L = dir / "L", s = dir / "s";
    fs::path nev = S / "A001.NEV", r3d = S / "B001.R3D";

    Folders() {
        fs::create_directories(S);
        fs::create_directories(O);
        fs::create_directory_symlink(S, L);
        test::writeFile(nev, "clip");
        test::writeFile(r3d, "clip");
        // A hard link needs an existing file to point at, so this must follow the write of r3d.
        fs::create_hard_link(r3d, O / "B001.R3D");
    }
};

// Builds a clip description by hand, since the files in Folders hold only the text "clip" and
// could not be parsed. Only the path, flavor and size are set; other fields keep their defaults.
ClipInfo clip(const fs::path& url, RawFlavor flavor, int width, int height) {
    ClipInfo c;
    c.url = url;
    c.flavor = flavor;
    c.width = width;
    c.height = height;
    return c;
}

// With no container given, the output keeps the flavor of its source: the same settings name a
// .NEV for A001.NEV and a .R3D for B001.R3D.
RawSettings rawSettings(OutputResolution resolution, RawCompression mode, bool chroma, bool nr,
                        std::optional<RawFlavor> container = std::nullopt) {
    RawSettings s;
    s.resolution = resolution;
    s.mode = mode;
    s.chromaNR = chroma;
    s.nrEnabled = nr;
    s.container = container;
    return s;
}

// Sets the two choices that show in a described H.265 name, resolution and colour space, and
// leaves the rest at its defaults.
H265Settings h265Settings(OutputResolution resolution, OutputColorSpace space) {
    H265Settings s;
    s.resolution = resolution;
    s.colorSpace = space;
    return s;
}

} // namespace

TEST(NameStyle, RawValuesAndLabels) {
    EXPECT_EQ(NameStyle::fromRawValue("short"), NameStyle::short_);
    EXPECT_EQ(NameStyle::fromRawValue("described"), NameStyle::described);
    EXPECT_EQ(NameStyle::fromRawValue("original"), NameStyle::original);
    // A stored value must match exactly. Another letter case, a trailing space or an empty string
    // gives no style instead of a default one.
    for (const char* bad : {"Short", "", "short ", "none"}) EXPECT_FALSE(NameStyle::fromRawValue(bad)) << bad;
    EXPECT_EQ(NameStyle(NameStyle::short_).label(), "Short suffix (A001_UHD_Q3)");
    EXPECT_EQ(NameStyle(NameStyle::original).id(), "original");
}

// Two paths are the same when they lead to one file, however they are spelled. A shared name is
// not enough: O/A001.NEV differs from S/A001.NEV because it stands in another folder.
TEST(OutputNaming, SameFileRules) {
    Folders f;
    struct {
        fs::path a, b;
        bool same;
    } cases[] = {
        {f.nev, f.S / "A001.NEV", true},
        {f.nev, f.S / "a001.nev", true},                // letter case is ignored
        {f.nev, f.L / "A001.NEV", true},                // through a symbolic link
        {f.nev, f.S / ".." / "S" / "." / "A001.NEV", true},
        {f.r3d, f.O / "B001.R3D", true},                // a hard link
        {f.nev, f.S / "A001_UHD.NEV", false},
        {f.nev, f.O / "A001.NEV", false},
        {f.S, f.L, true},
        {f.S / "", f.s, true},
    };
    // The last case combines two differences: S / "" ends in a separator and s is in lower case,
    // yet both stand for the folder S.
    for (const auto& c : cases) EXPECT_EQ(OutputNaming::isSame(c.a, c.b), c.same) << c.a << " " << c.b;
    // The second argument is a file, and its parent folder is what gets compared: L leads to S,
    // which holds A001.NEV, while O does not.
    EXPECT_TRUE(OutputNaming::sameFolder(f.L, f.nev));
    EXPECT_FALSE(OutputNaming::sameFolder(f.O, f.nev));

    // Neither output is spelled like the source path: one differs in letter case, the other goes
    // through the link. A plain comparison of strings would let both overwrite the original.
    for (const fs::path& output : {f.S / "a001.NEV", f.L / "A001.NEV"}) {
        try {
            OutputNaming::guardNotSource(output, f.nev);
            // Reached only when the guard returns without throwing, which would otherwise pass
            // unnoticed.
            ADD_FAILURE() << output;
        } catch (const KQError& e) {
            EXPECT_EQ(e.kind(), KQError::Kind::invalid);
            // The text names the source and not the output: the first path tried ends in a001.NEV,
            // but the message says A001.NEV.
            EXPECT_EQ(e.detail(), "A001.NEV: the output would be the original itself, so it was not converted");
        }
    }
    EXPECT_NO_THROW(OutputNaming::guardNotSource(f.S / "A001_NRAW.NEV", f.nev));
}

// The described style appends the full suffix and the short style the short one. The original
// style keeps the bare name in another folder, but beside the source it takes the short suffix, or
// the full one where the short is empty: a rewrap in S gives A001_R3DNE.R3D. A name that would
// still hit the source gets the full suffix: B001.R3D in O is a hard link to the source, so the
// result is B001_UHD_Q3_CNR.R3D. With no suffix to use, "_tavo" keeps the two apart.
TEST(OutputNaming, NamesByStyleKindAndFolder) {
    Folders f;
    using NS = NameStyle;
    const RawFlavor nraw = RawFlavor::nraw, r3dne = RawFlavor::r3dne;
    // Both clips have the same size, so differences between their names come from the file and its
    // flavor. At this size the source resolution reads "8K" in a described name and "Original" in
    // a short one.
    const ClipInfo a001 = clip(f.nev, nraw, 8268, 4652), b001 = clip(f.r3d, r3dne, 8268, 4652);
    // Shares its path with a001 but is 12 pixels wider and 8 taller than UHD's 3840 x 2160.
    // Exporting it to UHD does not count as a reduction, so its name has no "_proxy", while the
    // same export of the 8K clip has it.
    const ClipInfo uhdClip = clip(f.nev, nraw, 3852, 2168);
    const auto q3 = RawCompression::constantQuality(3);
    // Chroma noise reduction adds "_CNR" to the described name only; the short name stops at
    // "_UHD_Q3".
    const RawSettings uhdQ3CNR = rawSettings(OutputResolution::uhd, q3, true, false);
    // A constant bitrate of 5 is written as "5to1", and the explicit container turns the .NEV
    // source into a .R3D output.
    const RawSettings sourceCBR5Red =
        rawSettings(OutputResolution::source, RawCompression::constantBitrate(5), false, false, r3dne);
    const RawSettings sourceQ3NR = rawSettings(OutputResolution::source, q3, false, true);
    // With both kinds of noise reduction on, the suffixes come in a fixed order, giving "_CNR_NR".
    const RawSettings dciBoth = rawSettings(OutputResolution::dci4k, RawCompression::constantQuality(2), true, true);
    const H265Settings hd709 = h265Settings(OutputResolution::hd, OutputColorSpace::rec709);
    const H265Settings sourceLog = h265Settings(OutputResolution::source, OutputColorSpace::log3g10);
    const H265Settings uhdNLog = h265Settings(OutputResolution::uhd, OutputColorSpace::nlog);
    // The name is a callable so that one table can hold builders with different parameters; each
    // is run in the loop at the end.
    struct {
        std::function<fs::path()> name;
        fs::path expected;
    } cases[] = {
        // rewrap of S/A001.NEV
        {[&] { return OutputNaming::rewrap(f.nev, r3dne, f.O, NS::described); }, f.O / "A001_R3DNE.R3D"},
        {[&] { return OutputNaming::rewrap(f.nev, r3dne, f.O, NS::short_); }, f.O / "A001.R3D"},
        {[&] { return OutputNaming::rewrap(f.nev, r3dne, f.O, NS::original); }, f.O / "A001.R3D"},
        {[&] { return OutputNaming::rewrap(f.nev, r3dne, f.S, NS::described); }, f.S / "A001_R3DNE.R3D"},
        {[&] { return OutputNaming::rewrap(f.nev, r3dne, f.S, NS::short_); }, f.S / "A001.R3D"},
        {[&] { return OutputNaming::rewrap(f.nev, r3dne, f.S, NS::original); }, f.S / "A001_R3DNE.R3D"},
        {[&] { return OutputNaming::rewrap(f.nev, nraw, f.O, NS::described); }, f.O / "A001_NRAW.NEV"},
        {[&] { return OutputNaming::rewrap(f.nev, nraw, f.O, NS::short_); }, f.O / "A001.NEV"},
        {[&] { return OutputNaming::rewrap(f.nev, nraw, f.O, NS::original); }, f.O / "A001.NEV"},
        {[&] { return OutputNaming::rewrap(f.nev, nraw, f.S, NS::described); }, f.S / "A001_NRAW.NEV"},
        {[&] { return OutputNaming::rewrap(f.nev, nraw, f.S, NS::short_); }, f.S / "A001_NRAW.NEV"},
        {[&] { return OutputNaming::rewrap(f.nev, nraw, f.S, NS::original); }, f.S / "A001_NRAW.NEV"},
        {[&] { return OutputNaming::rewrap(f.nev, nraw, f.L, NS::short_); }, f.L / "A001_NRAW.NEV"},
        {[&] { return OutputNaming::rewrap(f.nev, nraw, f.s, NS::original); }, f.s / "A001_NRAW.NEV"},
        // S/B001.R3D, whose hard link O/B001.R3D is the source as well
        {[&] { return OutputNaming::rewrap(f.r3d, r3dne, f.O, NS::short_); }, f.O / "B001_R3DNE.R3D"},
        {[&] { return OutputNaming::rewrap(f.r3d, r3dne, f.O, NS::original); }, f.O / "B001_R3DNE.R3D"},
        {[&] { return OutputNaming::rewrap(f.r3d, nraw, f.O, NS::original); }, f.O / "B001.NEV"},
        // RAW recompression of the 8K clip S/A001.NEV
        {[&] { return OutputNaming::raw(a001, uhdQ3CNR, f.O, NS::described); }, f.O / "A001_UHD_Q3_CNR.NEV"},
        {[&] { return OutputNaming::raw(a001, uhdQ3CNR, f.O, NS::short_); }, f.O / "A001_UHD_Q3.NEV"},
        {[&] { return OutputNaming::raw(a001, uhdQ3CNR, f.O, NS::original); }, f.O / "A001.NEV"},
        {[&] { return OutputNaming::raw(a001, uhdQ3CNR, f.S, NS::described); }, f.S / "A001_UHD_Q3_CNR.NEV"},
        {[&] { return OutputNaming::raw(a001, uhdQ3CNR, f.S, NS::short_); }, f.S / "A001_UHD_Q3.NEV"},
        {[&] { return OutputNaming::raw(a001, uhdQ3CNR, f.S, NS::original); }, f.S / "A001_UHD_Q3.NEV"},
        {[&] { return OutputNaming::raw(a001, uhdQ3CNR, f.L, NS::original); }, f.L / "A001_UHD_Q3.NEV"},
        {[&] { return OutputNaming::raw(a001, uhdQ3CNR, f.s, NS::original); }, f.s / "A001_UHD_Q3.NEV"},
        {[&] { return OutputNaming::raw(a001, sourceCBR5Red, f.O, NS::short_); }, f.O / "A001_Original_5to1.R3D"},
        {[&] { return OutputNaming::raw(a001, sourceCBR5Red, f.O, NS::described); }, f.O / "A001_8K_5to1.R3D"},
        {[&] { return OutputNaming::raw(a001, sourceQ3NR, f.O, NS::described); }, f.O / "A001_8K_Q3_NR.NEV"},
        {[&] { return OutputNaming::raw(a001, dciBoth, f.O, NS::described); }, f.O / "A001_4KDCI_Q2_CNR_NR.NEV"},
        {[&] { return OutputNaming::raw(b001, uhdQ3CNR, f.O, NS::original); }, f.O / "B001_UHD_Q3_CNR.R3D"},
        {[&] { return OutputNaming::raw(b001, uhdQ3CNR, f.S, NS::original); }, f.S / "B001_UHD_Q3.R3D"},
        // H.265 export
        {[&] { return OutputNaming::h265(a001, hd709, f.O, NS::described); }, f.O / "A001_1080p_proxy_709.mov"},
        {[&] { return OutputNaming::h265(a001, sourceLog, f.O, NS::described); }, f.O / "A001_8K_Log3G10.mov"},
        {[&] { return OutputNaming::h265(a001, uhdNLog, f.O, NS::described); }, f.O / "A001_UHD_proxy_NLog.mov"},
        {[&] { return OutputNaming::h265(uhdClip, uhdNLog, f.O, NS::described); }, f.O / "A001_UHD_NLog.mov"},
        {[&] { return OutputNaming::h265(a001, hd709, f.O, NS::short_); }, f.O / "A001_h265.mov"},
        {[&] { return OutputNaming::h265(a001, sourceLog, f.S, NS::short_); }, f.S / "A001_h265.mov"},
        {[&] { return OutputNaming::h265(a001, hd709, f.O, NS::original); }, f.O / "A001.mov"},
        {[&] { return OutputNaming::h265(a001, hd709, f.S, NS::original); }, f.S / "A001_h265.mov"},
        // both suffixes empty: only "_tavo" is left
        {[&] { return OutputNaming::build(f.nev, f.S, "NEV", NS::original, "", ""); }, f.S / "A001_tavo.NEV"},
        {[&] { return OutputNaming::build(f.nev, f.S, "NEV", NS::short_, "", ""); }, f.S / "A001_tavo.NEV"},
        {[&] { return OutputNaming::build(f.nev, f.S, "NEV", NS::described, "", "_x"); }, f.S / "A001_tavo.NEV"},
        {[&] { return OutputNaming::build(f.nev, f.O, "NEV", NS::original, "", ""); }, f.O / "A001.NEV"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.name(), c.expected);
}

TEST(OutputNaming, SlotsHoldTheirPermits) {
    // The count given is the number of permits: three can be taken without waiting, and the next
    // attempt fails until one is released.
    auto slots = makeSlots(3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(slots->try_acquire());
    EXPECT_FALSE(slots->try_acquire());
    // The release comes from another thread because acquire blocks the caller while no permit is
    // free. The test passes whichever of the two runs first.
    std::thread signaller([&] { slots->release(); });
    slots->acquire();  // the fourth passes once a permit is given back
    // Joined before the thread object goes out of scope, as destroying a joinable std::thread ends
    // the program.
    signaller.join();
    // Zero is a valid count and yields a counter with nothing to take.
    EXPECT_FALSE(makeSlots(0)->try_acquire());
}
