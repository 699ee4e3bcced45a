// Pinned outputs: the SHA-256 of known decodes and encodes, in every form of the
// hot loops. The other codec tests compare paths with each other; these catch a
// change that moves every path at once. Change a digest only in a commit that
// means to change the codec's output.
#include "CodecFixtures.hpp"
#include "platform/Sha256.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

using namespace tico_test;

namespace {

std::string digest(const void* data, size_t n) {
    kq::Sha256 sha;
    sha.update(data, n);
    return sha.finishHex();
}

// The four planes one after another, or the result code when the decode fails.
std::string planesDigest(const Bytes& cs) {
    int32_t rc = 0;
    Planes p = decode(cs, rc);
    if (rc) return "error " + std::to_string(rc);
    kq::Sha256 sha;
    for (const uint16_t* plane : p->p) sha.update(plane, size_t(p->w) * size_t(p->rows) * sizeof(uint16_t));
    return sha.finishHex();
}

Bytes seed(const std::string& name) {
    std::ifstream in(std::string(KQ_SOURCE_DIR) + "/fuzz/seeds/tico/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(TicoDigest, SeedStreamsDecodeToPinnedPlanes) {
    const struct {
        const char* name;
        const char* planes;
    } cases[] = {
        {"w17-rows34-two-slices.tico",
         "e26d74c7289a34effe1fa51e23d091439d8818fed01a4be4f68dc3a99195c705"},
        {"w33-rows6-deadzone.tico",
         "356c29498e1d57b90f7026c8f7801070a9209f025d4b5b3532b38a53c27af3dc"},
        {"w40-rows8-budget.tico",
         "87c5d830e83e307c86e402b7e4ed88c1c3bc2cb321accb2ce87f3a1a13b4f53d"},
        {"w70-rows2-uniform.tico",
         "ae30a594713f900eeb275c33e2415cc97157b6ce25634e9c0f9544be16d92382"},
        {"w9-rows4-lossless.tico",
         "4b650f9390b79ccac5201309885a655a5ddf66c7c570e85d2e95a8f4dbb0b01c"},
    };
    for (const auto& c : cases) {
        const Bytes cs = seed(c.name);
        ASSERT_FALSE(cs.empty()) << c.name;
        for (tico::Level level : simdLevels()) {
            const SimdLevel form(level);
            EXPECT_EQ(planesDigest(cs), c.planes) << c.name << " level " << int(level);
        }
    }
}

TEST(TicoDigest, EncodesAndTheirDecodesArePinned) {
    // Wide enough for every batched path, several slices, both quantisers, both rate modes.
    const struct {
        const char* name;
        Planes planes;
        tico_header tpl;
        tico_rc rc;
        const char* stream;
        const char* decoded;
    } cases[] = {
        {"uniform fixed", naturalPlanes(300, 70, 3), makeTemplate(300, 70, bandWeights(), 1), fixedRate(2, 10),
         "8681295482768c9ee336608c71171999bc2ead56ff3aca190af77dd5d6dbc56d",
         "096ffb5d620731a873314f0151491a253e35d903b0042f098b8867ed0529606e"},
        {"uniform budget", naturalPlanes(300, 70, 4, 400), makeTemplate(300, 70, bandWeights(), 1),
         budgetRate(900, 0, 25), "c352ff417c510aaf9a7b61bfd338730c04abb1fb57cb7945192ef513596b2485",
         "dac57931496637aa43acb960b7e65d9ae51613e3ad42d24e964f612fe64f0221"},
        {"deadzone fixed", randomPlanes(260, 36, 6), makeTemplate(260, 36, flatWeights(), 0), fixedRate(5, 3),
         "362b37d5981ad2df306d057b222c53673d1ff0d3c449790d51415cd991fa0ce4",
         "82312e553b25307e09b712b385145ded8ba82c7988d1581101330a26a5c1702b"},
        {"deadzone lossless", naturalPlanes(520, 34, 7, 900), makeTemplate(520, 34, flatWeights(), 0),
         fixedRate(0, 0), "a61fc194f0993a031b0f54b938c8a8a16cb589f8dc8254b1eebd9893e81926b3",
         "d18dd5bfa6327553ef777bcddd7013290d9395c2d6a5bb1c8aedcb69ca85f043"},
    };
    for (const auto& c : cases)
        for (tico::Level level : simdLevels()) {
            SCOPED_TRACE(testing::Message() << c.name << " level " << int(level));
            const SimdLevel form(level);
            const Bytes cs = encode(*c.planes, c.tpl, c.rc, 3);
            ASSERT_FALSE(cs.empty());
            EXPECT_EQ(digest(cs.data(), cs.size()), c.stream);
            EXPECT_EQ(planesDigest(cs), c.decoded);
        }
}
