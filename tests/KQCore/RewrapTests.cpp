#include "ClipBuilder.hpp"
#include "TestSupport.hpp"
#include "container/KQError.hpp"
#include "raw/Rewrap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace kq;
namespace fs = std::filesystem;

namespace {

KQError errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const KQError& e) {
        return e;
    }
    ADD_FAILURE() << "no KQError thrown";
    return KQError::invalid("");
}

Bytes hexBytes(std::string_view text) { return *bytesFromHex(text); }

const Bytes nrawMatrix =
    hexBytes("003f1b090e3ec335e2bd152ea63e69b76a3f862ffebe8d9bac3bcd1418be3139d23fa0c065");
const Bytes r3dneMatrix =
    hexBytes("003f14d5fa3e7a88273dfec56d3e50efdd3f74f56fbe24c597bd3de3fcbeb277c43fbdf30e");

} // namespace

TEST(FormatProfile, ColourMatricesConvertBetweenTheKinds) {
    EXPECT_EQ(FormatProfile::data(FormatProfile::mul(FormatProfile::nikonToRed(), *FormatProfile::matrix(nrawMatrix))),
              r3dneMatrix);
    EXPECT_EQ(FormatProfile::derivedMatrix(nrawMatrix, RawFlavor::r3dne), r3dneMatrix);

    const auto back = FormatProfile::matrix(*FormatProfile::derivedMatrix(r3dneMatrix, RawFlavor::nraw));
    const auto original = FormatProfile::matrix(nrawMatrix);
    ASSERT_TRUE(back && original);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR((*back)[i][j], (*original)[i][j], 1e-6) << i << "," << j;
    EXPECT_NEAR((*original)[0][0], 0.6056069, 1e-7);
    EXPECT_NEAR((*original)[2][0], 0.006258499, 1e-9);

    const Matrix3 m{{{2, 0, 1}, {1, 3, 0}, {0, 1, 4}}};
    const Matrix3 identity = FormatProfile::mul(m, FormatProfile::inv(m));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(identity[i][j], i == j ? 1.0 : 0.0, 1e-15);

    for (size_t length : {0u, 36u, 38u}) {
        EXPECT_FALSE(FormatProfile::matrix(Bytes(length, 0)));
        EXPECT_FALSE(FormatProfile::derivedMatrix(Bytes(length, 0), RawFlavor::r3dne));
    }
}

TEST(FormatProfile, ClipNameAndISOTags) {
    const FormatProfile& red = FormatProfile::r3dne();
    const Bytes stored = red.nctgValues.at(NCTG::tagREDClip);
    ASSERT_EQ(stored.size(), 256u);
    EXPECT_EQ(std::string(stored.begin() + 3, stored.begin() + 16), "VPVA_5303.R3D");
    struct {
        const char* file;
        std::string field;  // bytes 3 to 15
    } cases[] = {
        {"/out/A001_R3DNE.R3D", "A001_R3DNE.R3"},
        {"/out/A001_NEW.R3D", std::string("A001_NEW.R3D\0", 13)},
        {"/out/C.R3D", std::string("C.R3D\0\0\0\0\0\0\0\0", 13)},
    };
    for (const auto& c : cases) {
        const Bytes tag = red.redClipTag(c.file);
        ASSERT_EQ(tag.size(), 256u);
        EXPECT_EQ(std::string(tag.begin() + 3, tag.begin() + 16), c.field) << c.file;
        EXPECT_TRUE(std::equal(tag.begin(), tag.begin() + 3, stored.begin()));
        EXPECT_TRUE(std::equal(tag.begin() + 16, tag.end(), stored.begin() + 16));
    }
    EXPECT_EQ(FormatProfile::nraw().redClipTag("/out/A001.R3D"), Bytes(256, 0));
    FormatProfile noName = red;
    noName.nctgValues[NCTG::tagREDClip] = Bytes(256, 7);
    EXPECT_EQ(noName.redClipTag("/out/A001.R3D"), Bytes(256, 7));
    noName.nctgValues.erase(NCTG::tagREDClip);
    EXPECT_EQ(noName.redClipTag("/out/A001.R3D"), Bytes(256, 0));

    EXPECT_EQ(red.redISOTag(1600), hexBytes("000100000002000000000640"));
    EXPECT_EQ(red.redISOTag(std::nullopt), hexBytes("000100000002000000000320"));
    EXPECT_EQ(FormatProfile::nraw().redISOTag(1600), Bytes(12, 0));

    EXPECT_EQ(FormatProfile::padded(Bytes(54, 1), 256).size(), 256u);
    EXPECT_EQ(FormatProfile::padded(Bytes(54, 1), 256)[54], 0);
    EXPECT_EQ(FormatProfile::padded(Bytes(300, 1), 256), Bytes(300, 1));
}

TEST(FormatProfile, BuiltInProfiles) {
    for (RawFlavor flavor : RawFlavor::allCases) {
        const FormatProfile& p = FormatProfile::builtIn(flavor);
        EXPECT_EQ(p.flavor, flavor);
        EXPECT_TRUE(p.isBuiltIn);
        const size_t frameSizes[] = {7, 37, size_t(flavor == RawFlavor::r3dne ? 67 : 65)};
        for (size_t k = 0; k < 3; ++k) EXPECT_EQ(p.frameValues.at(FormatProfile::frameIDs[k]).size(), frameSizes[k]);
        const size_t tagSizes[] = {2, 2, 2, 12, 256, 108, 8};
        for (size_t k = 0; k < 7; ++k) EXPECT_EQ(p.nctgValues.at(FormatProfile::nctgTags[k]).size(), tagSizes[k]);
        const Bytes& space = p.nctgValues.at(NCTG::tagColorSpace);
        EXPECT_EQ(ascii(space, 8, std::string(flavor.colorSpaceTag()).size()), flavor.colorSpaceTag());
    }
    const Bytes& a = FormatProfile::nraw().nctgValues.at(NCTG::tagColorSpace);
    const Bytes& b = FormatProfile::r3dne().nctgValues.at(NCTG::tagColorSpace);
    EXPECT_EQ(a[49], 0x01);
    EXPECT_EQ(b[49], 0x03);
}

TEST(FormatProfile, TemplateClips) {
    test::TempDir dir;
    const fs::path red = test::writeClip(dir / "T.R3D", test::ClipSpec::camera(RawFlavor::r3dne, 2)).path;
    const FormatProfile p = FormatProfile::fromTemplate(red);
    EXPECT_EQ(p.flavor, RawFlavor::r3dne);
    EXPECT_FALSE(p.isBuiltIn);
    EXPECT_EQ(p.frameValues, FormatProfile::r3dne().frameValues);
    EXPECT_EQ(p.nctgValues, FormatProfile::r3dne().nctgValues);

    auto lacking = [&](uint32_t tag) {
        auto spec = test::ClipSpec::camera(RawFlavor::r3dne, 1);
        auto tags = test::cameraTags(RawFlavor::r3dne, 52, 24, 1);
        std::erase_if(tags, [&](const test::ClipTag& t) { return t.tag == tag; });
        spec.tags = tags;
        return test::writeClip(dir / "L.R3D", spec).path;
    };
    auto noTable = test::ClipSpec::camera(RawFlavor::r3dne, 1);
    noTable.clipTags = false;
    struct {
        std::function<fs::path()> clip;
        KQError::Kind kind;
        std::string detail;
    } cases[] = {
        {[&] { return test::writeClip(dir / "N.NEV", test::ClipSpec::camera(RawFlavor::nraw, 1)).path; },
         KQError::Kind::notFound, "entrada 0200523d no modelo"},
        {[&] { return lacking(NCTG::tagREDISO); }, KQError::Kind::notFound, "tag NCTG 1020 no modelo"},
        {[&] { return lacking(NCTG::tagFormatD); }, KQError::Kind::notFound, "tag NCTG 20000c0 no modelo"},
        {[&] { return test::writeClip(dir / "X.R3D", noTable).path; }, KQError::Kind::notFound, "NCTG"},
        {[&] { return dir / "missing.R3D"; }, KQError::Kind::io, ""},
    };
    for (const auto& c : cases) {
        const fs::path clip = c.clip();
        const KQError e = errorOf([&] { FormatProfile::fromTemplate(clip); });
        EXPECT_EQ(e.kind(), c.kind) << clip;
        if (!c.detail.empty()) {
            EXPECT_EQ(e.detail(), c.detail);
        }
    }
}
