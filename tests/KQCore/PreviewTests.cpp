#include "ClipBuilder.hpp"
#include "raw/Preview.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kq;
using test::HeaderEntry;

namespace {

std::array<double, 3> times(const Preview::Matrix& m, const std::array<double, 3>& v) {
    std::array<double, 3> out{};
    for (size_t i = 0; i < 3; ++i) out[i] = m[i * 3] * v[0] + m[i * 3 + 1] * v[1] + m[i * 3 + 2] * v[2];
    return out;
}

void expectIdentity(const Preview::Matrix& m, double tolerance) {
    for (size_t k = 0; k < 9; ++k) EXPECT_NEAR(m[k], k % 4 == 0 ? 1.0 : 0.0, tolerance) << "element " << k;
}

FrameHeader headerWith(const std::vector<HeaderEntry>& entries) {
    return FrameHeader(test::frameHeaderBytes(entries, 64));
}

} // namespace

TEST(PreviewMatrices, PrimariesInverseAndProduct) {
    const Preview::Matrix rec709 = Preview::primariesToXYZ({{{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}}});
    const auto white = times(rec709, {1, 1, 1});
    EXPECT_NEAR(white[0], 0.9504559270516716, 1e-12);
    EXPECT_NEAR(white[1], 1.0, 1e-12);
    EXPECT_NEAR(white[2], 1.0890577507598784, 1e-12);
    EXPECT_NEAR(rec709[3], 0.2126, 1e-4);  // the familiar luminance weights
    EXPECT_NEAR(rec709[4], 0.7152, 1e-4);
    EXPECT_NEAR(rec709[5], 0.0722, 1e-4);
    expectIdentity(Preview::mul(Preview::inv(rec709), rec709), 1e-12);
    expectIdentity(Preview::mul(rec709, Preview::inv(rec709)), 1e-12);

    // The rounded sRGB constants are the inverse of the same primaries.
    expectIdentity(Preview::mul(Preview::xyzToRec709, rec709), 2e-4);

    // White maps to equal REDWideGamutRGB components, and the matrix is the inverse of the gamut's.
    const auto rwgWhite = times(Preview::xyzToRWG(), {0.9504559270516716, 1.0, 1.0890577507598784});
    for (double c : rwgWhite) EXPECT_NEAR(c, 1.0, 1e-12);
    expectIdentity(Preview::mul(Preview::xyzToRWG(), Preview::primariesToXYZ(Preview::redWideGamut)), 1e-12);
    EXPECT_EQ(&Preview::xyzToRWG(), &Preview::xyzToRWG());

    // Row i of a · b takes row i of a; a non-symmetric pair shows the order.
    const Preview::Matrix a{1, 2, 3, 4, 5, 6, 7, 8, 10}, b{0, 1, 0, 0, 0, 1, 1, 0, 0};
    EXPECT_EQ(Preview::mul(a, b), (Preview::Matrix{3, 1, 2, 6, 4, 5, 10, 7, 8}));
    const Preview::Matrix ai = Preview::inv(a);
    EXPECT_NEAR(ai[0], -2.0 / 3.0, 1e-12);
    EXPECT_NEAR(ai[1], -4.0 / 3.0, 1e-12);
    EXPECT_NEAR(ai[2], 1.0, 1e-12);
    EXPECT_NEAR(ai[8], 1.0, 1e-12);
    for (double v : Preview::inv({1, 2, 3, 2, 4, 6, 0, 0, 1})) EXPECT_FALSE(std::isfinite(v));
}

TEST(PreviewMatrices, CameraMatrixFromEntry) {
    const std::vector<float> stored{0.5f, 0.25f, -0.125f, 0.1f, 1.0f, 0.0f, 0.0f, -0.2f, 1.2f};
    const Bytes entry = test::entryFloats(FrameHeader::idColorMatrix, stored).value;
    ASSERT_EQ(entry.size(), 37u);
    const Preview::Matrix m = Preview::matrix(ByteView(entry));
    for (size_t k = 0; k < 9; ++k) EXPECT_EQ(m[k], double(stored[k]));

    Bytes shorter(entry.begin(), entry.end() - 1), longer = entry;
    longer.push_back(0);
    EXPECT_EQ(Preview::matrix(ByteView(shorter)), Preview::defaultCameraMatrix);
    EXPECT_EQ(Preview::matrix(ByteView(longer)), Preview::defaultCameraMatrix);
    EXPECT_EQ(Preview::matrix(std::nullopt), Preview::defaultCameraMatrix);
}

TEST(PreviewMatrices, WhiteBalanceGainsFromHeader) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> stored;
        float r, b;
    };
    const Case cases[] = {
        {{2.1f, 1.4f}, 2.1f, 1.4f},
        {{2.1f, 1.4f, 1.0f, 1.0f}, 2.1f, 1.4f},
        {{0.11f, 9.9f}, 0.11f, 9.9f},
        {{0.1f, 2.0f}, 1.32f, 1.9f},
        {{2.0f, 10.0f}, 1.32f, 1.9f},
        {{-3.0f, 2.0f}, 1.32f, 1.9f},
        {{nan, 2.0f}, 1.32f, 1.9f},
        {{2.0f, inf}, 1.32f, 1.9f},
        {{2.0f}, 1.32f, 1.9f},  // 5 bytes: too short to hold blue
    };
    for (const Case& c : cases) {
        const auto gains = Preview::wbGains(headerWith({test::entryFloats(FrameHeader::idWBGains, c.stored)}));
        EXPECT_EQ(gains.r, c.r) << c.stored[0];
        EXPECT_EQ(gains.b, c.b) << c.stored[0];
    }
    // Exactly 8 value bytes are not enough; a ninth makes blue readable.
    Bytes eight = test::entryFloats(FrameHeader::idWBGains, {2.0f, 3.0f}).value;
    eight.pop_back();
    EXPECT_EQ(Preview::wbGains(headerWith({{FrameHeader::idWBGains, eight}})).r, 1.32f);
    const auto missing = Preview::wbGains(headerWith({}));
    EXPECT_EQ(missing.r, 1.32f);
    EXPECT_EQ(missing.b, 1.9f);
}

TEST(PreviewLook, RawValues) {
    EXPECT_EQ(PreviewLook(PreviewLook::log).rawValue(), "log");
    EXPECT_EQ(PreviewLook(PreviewLook::rec709).id(), "rec709");
    EXPECT_EQ(PreviewLook::fromRawValue("rec709"), PreviewLook::rec709);
    EXPECT_EQ(PreviewLook::fromRawValue("log"), PreviewLook::log);
    EXPECT_FALSE(PreviewLook::fromRawValue("Rec709"));
    EXPECT_FALSE(PreviewLook::fromRawValue(""));
}
