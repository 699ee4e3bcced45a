// Hand-built codestreams: the decoder against the format's rules, one rule a test.
// Planes are 1 sample wide, so each packet carries one non-empty line of one code
// group whose first coefficient is the sample of interest.
#include "CodecFixtures.hpp"

#include <gtest/gtest.h>

using namespace tico_test;

namespace {

const Packet Z{"1", "", "", ""};  // all-zero line: significant at the predictor

// Stream of 1-wide planes with nprec precincts; weights 0; precincts given in order.
Bytes stream(int nprec, const std::vector<Bytes>& precincts, int qpih = 0) {
    Bytes cs = makeHeader(2, 4 * nprec, flatWeights(), qpih);
    for (size_t p = 0; p < precincts.size(); ++p) {
        if (p % 16 == 0) append(cs, sliceHeader(int(p / 16)));
        append(cs, precincts[p]);
    }
    append(cs, {0xFF, 0x11});
    return cs;
}

std::vector<Packet> zeros() { return std::vector<Packet>(8, Z); }

std::string ones(int n) { return std::string(size_t(n), '1') + "0"; }

// Coefficient positions in a 1-wide set: plane 0 band 0, and plane 3's two rows.
int64_t band0(int p) { return p; }
int64_t plane3(int nprec, int row) { return 6 * int64_t(nprec) + row; }

std::vector<int32_t> decodeOk(const Bytes& cs) {
    int32_t rc = 0;
    auto c = decodeCoeffs(cs, rc);
    EXPECT_EQ(rc, 0);
    return c;
}

}  // namespace

TEST(TicoDecoder, ReadsCountsDataAndSignsAtLevelZero) {
    auto pk = zeros();
    pk[0] = {"0", "110", "1000 1000", "1"};  // count 2: magnitude 0b11, negative
    pk[2] = {"0", "0", "1111", ""};          // count 0 = T: no data read although present
    const auto c = decodeOk(stream(1, {precinct(0, 0, pk)}));
    EXPECT_EQ(c[band0(0)], -3);
    EXPECT_EQ(c[plane3(1, 0)], 0);
    EXPECT_EQ(c[plane3(1, 1)], 0);
}

TEST(TicoDecoder, ReconstructsByQuantiser) {
    // Q 3 gives T 3; count 5 carries bits 4 and 3: magnitude 24.
    auto pk = zeros();
    pk[0] = {"0", "110", "1000 1000", "0"};
    pk[2] = {"0", "1110", "0000 0000 1000", "1"};  // count 6, only bit 3: magnitude 8
    struct Case {
        int qpih;
        int32_t first, second;
    } const cases[] = {
        {0, 24 | 4, -(8 | 4)},            // deadzone: bit T-1 set
        {1, 24 + 3, -(8 + 0)},            // uniform: zeta 3, 24 + 24>>3; zeta 4, 8 + 8>>4
        {2, 24 | 4, -(8 | 4)},            // any other quantiser reads as deadzone
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.qpih);
        const auto c = decodeOk(stream(1, {precinct(3, 0, pk)}, k.qpih));
        EXPECT_EQ(c[band0(0)], k.first);
        EXPECT_EQ(c[plane3(1, 0)], k.second);
    }
}

TEST(TicoDecoder, PredictsTheOddRowFromTheEvenRowAtSliceStart) {
    auto pk = zeros();
    pk[2] = {"0", ones(5), "1000 0000 0000 0000 1000", "0"};  // 17, no predictor
    pk[6] = {"1", "", "1000 1000 0000 0000 0000", "1"};       // significant: count 5 from packet 2
    const auto c = decodeOk(stream(1, {precinct(0, 0, pk)}));
    EXPECT_EQ(c[plane3(1, 0)], 17);
    EXPECT_EQ(c[plane3(1, 1)], -24);
}

TEST(TicoDecoder, PredictsFromThePreviousPrecinctOnlyInsideASlice) {
    // 17 precincts: slice 0 holds 0..15, slice 1 holds precinct 16 alone.
    std::vector<Bytes> precincts;
    for (int p = 0; p < 17; ++p) {
        auto pk = zeros();
        if (p == 0) pk[0] = {"0", ones(2), "1000 0000", "0"};  // count 2
        if (p == 1) pk[0] = {"1", "", "0000 1000", ""};        // predicted count 2
        if (p == 15) pk[0] = {"1", "", "1000 1000", "00"};     // still predicted count 2
        if (p == 16) pk[0] = {"1", "", "1000 1000", "00"};     // no predictor: count 0, data ignored
        precincts.push_back(precinct(0, 0, pk));
    }
    const auto c = decodeOk(stream(17, precincts));
    EXPECT_EQ(c[band0(0)], 2);
    EXPECT_EQ(c[band0(1)], 1);
    EXPECT_EQ(c[band0(8)], 0);  // count 2 carried on, no data bits present
    EXPECT_EQ(c[band0(15)], 3);
    EXPECT_EQ(c[band0(16)], 0);
}

TEST(TicoDecoder, LongCountRunsAndTheirLimits) {
    auto pk = zeros();
    pk[2] = {"0", ones(22), "1000" + std::string(21 * 4, '0'), "0"};  // count 22: 2^21
    pk[6] = {"0", ones(41), "1000", "1"};  // predictor 22, theta 22: 41 is odd, 22 - 21 = 1
    auto c = decodeOk(stream(1, {precinct(0, 0, pk)}));
    EXPECT_EQ(c[plane3(1, 0)], 1 << 21);
    EXPECT_EQ(c[plane3(1, 1)], -1);

    struct Case {
        const char* name;
        std::string odd;
        int32_t code;
    } const cases[] = {
        {"run of 64 maps to a count of 64", ones(64), -5},
        {"run of 65", ones(65), -4},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        pk[6] = {"0", k.odd, "", ""};
        int32_t rc = 0;
        decodeCoeffs(stream(1, {precinct(0, 0, pk)}), rc);
        EXPECT_EQ(rc, k.code);
    }
    pk = zeros();
    pk[0] = {"0", ones(TICO_MAX_COUNT + 1), std::string(4 * (TICO_MAX_COUNT + 1), '0'), ""};
    int32_t rc = 0;
    decodeCoeffs(stream(1, {precinct(0, 0, pk)}), rc);
    EXPECT_EQ(rc, -5);
}

TEST(TicoDecoder, SkipsPaddingByPrecinctLengthAndEmptyLinesReadNothing) {
    // Width 1: every band but 0 and 6 is empty; a reader of their lines would eat
    // the significance bits that follow.
    auto first = zeros(), second = zeros();
    first[0] = {"0", "10", "1000", "0"};
    second[0] = {"1", "", "1000", "1"};  // predicted count 1
    Bytes cs = stream(2, {precinct(0, 0, first, 5), precinct(0, 0, second)});
    const auto c = decodeOk(cs);
    EXPECT_EQ(c[band0(0)], 1);
    EXPECT_EQ(c[band0(1)], -1);

    // Bytes after the last precinct, or no EOC, change nothing.
    cs.resize(cs.size() - 2);
    append(cs, {1, 2, 3, 0xFF, 0x11});
    EXPECT_EQ(decodeOk(cs), c);
    cs.resize(cs.size() - 5);
    EXPECT_EQ(decodeOk(cs), c);
}

TEST(TicoDecoder, ReportsDamage) {
    auto pk = zeros();
    pk[0] = {"0", "110", "1000 1000", "1"};
    const Bytes one = precinct(0, 0, pk);
    const Bytes good = stream(2, {one, one});
    const size_t hdr = makeHeader(2, 8, flatWeights(), 0).size();
    const size_t second = hdr + 6 + one.size();
    auto changed = [&](size_t at, uint8_t v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    struct Case {
        const char* name;
        Bytes cs;
        int32_t code;
    } const cases[] = {
        {"cut inside a precinct header", Bytes(good.begin(), good.begin() + long(second) + 5), -21},
        {"cut inside a precinct", Bytes(good.begin(), good.begin() + long(second) + 20), -12},
        {"raw flag", changed(hdr + 6 + 12, 0x80), -2},
        {"precinct too short for a packet header", changed(hdr + 6 + 2, 3), -1},
        {"packet larger than its precinct", changed(hdr + 6 + 2, 10), -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t rc = 0;
        decodeCoeffs(c.cs, rc);
        EXPECT_EQ(rc, c.code);
    }
    // The second slice of 17 precincts without its marker, or cut inside its precinct
    // header; into planes as well, where the walk to the slices runs beside the decoding.
    const Bytes twoSlices = stream(17, std::vector<Bytes>(17, precinct(0, 0, zeros())));
    const size_t secondSlice = makeHeader(2, 68, flatWeights(), 0).size() + 6 + 16 * 76;
    Bytes unmarked = twoSlices;
    unmarked[secondSlice + 1] = 0x21;
    const struct {
        const char* name;
        Bytes cs;
        int32_t code;
    } walks[] = {{"second slice unmarked", unmarked, -20},
                 {"second slice cut", Bytes(twoSlices.begin(), twoSlices.begin() + long(secondSlice) + 6 + 5), -21}};
    for (const auto& c : walks) {
        SCOPED_TRACE(c.name);
        int32_t rc = 0;
        decodeCoeffs(c.cs, rc);
        EXPECT_EQ(rc, c.code);
        tico_header hd;
        ASSERT_EQ(tico_parse_header(c.cs.data(), c.cs.size(), &hd), 0);
        Planes planes = allocPlanes(hd.w, 2 * hd.nprec);
        for (int threads : {1, 2, 3, 8})
            EXPECT_EQ(tico_decode(c.cs.data(), c.cs.size(), &hd, planes.get(), threads), c.code) << threads;
    }
}

TEST(TicoDecoder, FailingSlicesLeaveTheOthersDecoded) {
    std::vector<Bytes> precincts;
    auto broken = zeros();
    broken[0] = {"0", ones(70), "", ""};
    auto value = zeros();
    value[0] = {"0", "10", "1000", "0"};
    for (int p = 0; p < 33; ++p) precincts.push_back(precinct(0, 0, p == 0 || p == 32 ? broken : p == 16 ? value : zeros()));
    const Bytes cs = stream(33, precincts);
    int32_t rc = 0;
    const auto c = decodeCoeffs(cs, rc);
    EXPECT_EQ(rc, -4);
    EXPECT_EQ(c[band0(16)], 1);

    // Into planes: the first failing slice's code on any thread count (the planes then
    // hold anything); planes of the wrong size are refused untouched.
    tico_header hd;
    ASSERT_EQ(tico_parse_header(cs.data(), cs.size(), &hd), 0);
    Planes planes = allocPlanes(1, 66);
    for (int threads : {1, 2, 3, 8}) EXPECT_EQ(tico_decode(cs.data(), cs.size(), &hd, planes.get(), threads), -4);
    Planes wrong = allocPlanes(1, 68);
    wrong->p[0][0] = 1234;
    EXPECT_EQ(tico_decode(cs.data(), cs.size(), &hd, wrong.get(), 2), -30);
    EXPECT_EQ(wrong->p[0][0], 1234);
}

namespace {

// The first packet's last `cut` data bytes handed to its sign subpacket: its data
// runs past its end and reads zeros there.
Bytes shortData(Bytes cs, uint64_t cut) {
    tico_header hd{};
    tico_parse_header(cs.data(), cs.size(), &hd);
    uint8_t* pk = cs.data() + hd.hdr_len + 6 + 12;
    uint64_t h = 0;
    for (int i = 0; i < 7; ++i) h = h << 8 | pk[i];
    h += cut - (cut << 35);
    for (int i = 0; i < 7; ++i) pk[i] = uint8_t(h >> (48 - 8 * i));
    return cs;
}

}  // namespace

// Every way of decoding gives the same planes and coefficients: one band or many
// meeting at seams (threads), every form of the loops. The frames have groups of
// every plane count, counts above 14 with few planes left, data read past the end
// of its subpacket, a last slice of one precinct, an odd plane height, and damage
// that stops a slice part way (coefficients are written up to the failing group).
// Each decode starts from planes filled differently: a success writes every sample.
TEST(TicoDecoder, ThreadCountsAndWideFormAgree) {
    const tico_header uniform = makeTemplate(300, 70, bandWeights(), 1);
    const tico_header deadzone = makeTemplate(260, 36, flatWeights(), 0);
    std::vector<Bytes> streams = {
        encode(*naturalPlanes(120, 130, 2), makeTemplate(120, 130, bandWeights(), 1), fixedRate(1, 12)),
        encode(*naturalPlanes(120, 130, 11), makeTemplate(120, 129, bandWeights(), 1), fixedRate(1, 12)),
        // Whole slices only: on several threads the last ones are decoded in halves.
        encode(*naturalPlanes(120, 128, 10), makeTemplate(120, 128, bandWeights(), 1), fixedRate(1, 12)),
        encode(*naturalPlanes(300, 70, 3), uniform, fixedRate(2, 10)),
        encode(*naturalPlanes(300, 70, 4, 400), uniform, budgetRate(900, 0, 25)),
        encode(*randomPlanes(260, 36, 5), deadzone, fixedRate(0, 0)),
        encode(*randomPlanes(260, 36, 6), deadzone, fixedRate(5, 3)),
        // Full-range noise at a coarse rate: counts above 14 with few bit planes left.
        encode(*randomPlanes(260, 36, 7), deadzone, fixedRate(9, 0)),
        encode(*randomPlanes(300, 70, 8), uniform, fixedRate(12, 0)),
    };
    for (size_t i = 0, n = streams.size(); i < n; ++i) {
        ASSERT_FALSE(streams[i].empty());
        for (size_t at : {size_t(400), streams[i].size() / 3, streams[i].size() - 300}) {
            Bytes bad = streams[i];
            for (size_t k = at; k < at + 24; ++k) bad[k] = 0xFF;
            streams.push_back(bad);
        }
        streams.push_back(shortData(streams[i], 40));
    }
    for (const Bytes& cs : streams) {
        SCOPED_TRACE(&cs - streams.data());
        std::vector<std::pair<int32_t, std::vector<int32_t>>> coeffs;
        std::vector<std::pair<int32_t, Planes>> planes;
        for (tico::Level level : simdLevels()) {
            const SimdLevel form(level);
            for (int threads : {1, 3, 8}) {
                int32_t rc = 0;
                auto c = decodeCoeffs(cs, rc, threads);
                coeffs.emplace_back(rc, std::move(c));
                Planes p = decode(cs, rc, threads, uint16_t(0x5555 * threads));
                planes.emplace_back(rc, std::move(p));
            }
        }
        for (size_t k = 1; k < coeffs.size(); ++k) {
            EXPECT_EQ(coeffs[k].first, coeffs[0].first);
            EXPECT_EQ(coeffs[k].second, coeffs[0].second);
            EXPECT_EQ(planes[k].first, planes[0].first);
            if (planes[0].first == 0) {
                EXPECT_TRUE(samePlanes(*planes[k].second, *planes[0].second));
            }
        }
    }
}

// Planes of several megabytes are written past the caches by the widest form: the
// same samples as every other form, rows of every alignment.
TEST(TicoDecoder, LargePlanesDecodeAlikeInEveryForm) {
    const int w = 2064, rows = 1040;  // a row of 4128 bytes: every other row starts halfway into a cache line
    const Bytes cs = encode(*naturalPlanes(w, rows, 9, 0), makeTemplate(w, rows, bandWeights(), 1), fixedRate(0, 20));
    ASSERT_FALSE(cs.empty());
    int32_t rc = 0;
    Planes want = [&] {
        const SimdLevel portable(tico::Level::portable);
        return decode(cs, rc, 1);
    }();
    ASSERT_EQ(rc, 0);
    for (tico::Level level : simdLevels())
        for (int threads : {1, 5}) {
            const SimdLevel form(level);
            Planes got = decode(cs, rc, threads, 0xFFFF);
            ASSERT_EQ(rc, 0);
            EXPECT_TRUE(samePlanes(*got, *want)) << "level " << int(level) << " threads " << threads;
        }
}
