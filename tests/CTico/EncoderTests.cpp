// Encoder: round trips through the decoder, rate control and refusals.
#include "CodecFixtures.hpp"

#include <gtest/gtest.h>

using namespace tico_test;

namespace {

// A coefficient set with values of every size up to 2^20, sparse zeros and runs of
// equal groups (significance, prediction and long count codes all get used).
std::vector<int32_t> structuredCoeffs(int w, int nprec, uint32_t seed) {
    std::vector<int32_t> c(size_t(tico_coeffs_layout(w, nprec, nullptr, nullptr)));
    std::mt19937 rng(seed);
    for (size_t i = 0; i < c.size(); ++i) {
        const uint32_t r = rng();
        const int bitsUsed = int(r % 21);
        const int32_t v = int32_t((r >> 5) & ((1u << bitsUsed) - 1));
        c[i] = (i / 64) % 3 == 0 ? 0 : (r & 16) ? -v : v;
    }
    return c;
}

// The planes that coefficients give: coded exactly (level 0) and decoded.
Planes inverseOf(std::vector<int32_t> c, int w, int nprec) {
    int32_t rc = 0;
    return decode(encodeCoeffs(c, w, nprec, makeTemplate(w, 2 * nprec, flatWeights(), 0), fixedRate(0, 0)), rc);
}

double meanError(const tico_planes& a, const tico_planes& b) {
    double sum = 0;
    for (int k = 0; k < 4; ++k)
        for (size_t i = 0; i < size_t(a.w) * size_t(a.rows); ++i) sum += std::abs(int(a.p[k][i]) - int(b.p[k][i]));
    return sum / (4.0 * a.w * a.rows);
}

uint32_t be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

// Lprc, Q and R of every precinct, walked by precinct lengths.
struct PrecinctHead {
    uint32_t lprc;
    int q, r;
};
std::vector<PrecinctHead> precinctHeads(const Bytes& cs) {
    tico_header hd;
    EXPECT_EQ(tico_parse_header(cs.data(), cs.size(), &hd), 0);
    std::vector<PrecinctHead> heads;
    size_t pos = size_t(hd.hdr_len);
    for (int p = 0; p < hd.nprec; ++p) {
        if (p % 16 == 0) {
            EXPECT_EQ(cs[pos], 0xFF);
            EXPECT_EQ(cs[pos + 1], 0x20);
            EXPECT_EQ(cs[pos + 5], p / 16);
            pos += 6;
        }
        heads.push_back({be24(&cs[pos]), cs[pos + 3], cs[pos + 4]});
        pos += 12 + heads.back().lprc;
    }
    EXPECT_EQ(pos + 2, cs.size());
    return heads;
}

}  // namespace

TEST(TicoEncoder, LevelZeroCodesCoefficientsExactly) {
    // Every width up to 70, and lines of several 64-group chunks; in every form.
    std::vector<int> widths;
    for (int w = 1; w <= 70; ++w) widths.push_back(w);
    widths.insert(widths.end(), {257, 600});
    for (tico::Level level : simdLevels())
        for (int qpih : {0, 1})
            for (int w : widths) {
                const int nprec = 1 + w % 3 + (w == 70 ? 17 : 0);
                SCOPED_TRACE(testing::Message() << "level " << int(level) << " w " << w << " nprec " << nprec
                                                << " qpih " << qpih);
                const SimdLevel form(level);
                auto c = structuredCoeffs(w, nprec, uint32_t(w));
                const Bytes cs =
                    encodeCoeffs(c, w, nprec, makeTemplate(w, 2 * nprec, flatWeights(), qpih), fixedRate(0, 0));
                int32_t rc = 0;
                ASSERT_EQ(decodeCoeffs(cs, rc), c);
                ASSERT_EQ(rc, 0);
            }
}

TEST(TicoEncoder, RoundTripsAwkwardSizes) {
    // Odd plane heights (one row of padding), one precinct, several slices; widths
    // where bands are empty. The planes must be the inverse of the decoded coefficients,
    // and at level 0 those are the forward transform of the input.
    struct Size {
        int w, h;
    } const sizes[] = {{1, 1}, {2, 2}, {3, 5}, {7, 2}, {16, 9}, {17, 34}, {33, 3}, {64, 66}, {70, 35}};
    for (const Size& s : sizes)
        for (int qpih : {0, 1}) {
            SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " qpih " << qpih);
            const int rows = s.h + s.h % 2;
            Planes in = s.w % 2 ? randomPlanes(s.w, rows, uint32_t(s.h)) : naturalPlanes(s.w, rows, uint32_t(s.h));
            for (int k = 0; k < 4; ++k) in->p[k][0] = k % 2 ? 16383 : 0;
            Bytes hdrBytes = makeHeader(2 * s.w, 2 * s.h, bandWeights(), qpih);
            tico_header tpl;
            ASSERT_EQ(tico_parse_header(hdrBytes.data(), hdrBytes.size(), &tpl), 0);
            for (const tico_rc& rate : {fixedRate(0, 25), fixedRate(3, 8), budgetRate(24 * s.w + 120)}) {
                const Bytes cs = encode(*in, tpl, rate);
                ASSERT_FALSE(cs.empty());
                tico_header hd;
                ASSERT_EQ(tico_parse_header(cs.data(), cs.size(), &hd), 0);
                EXPECT_EQ(hd.w, s.w);
                EXPECT_EQ(hd.h, s.h);
                int32_t rc = 0;
                Planes out = decode(cs, rc);
                ASSERT_EQ(rc, 0);
                const auto coeffs = decodeCoeffs(cs, rc);
                ASSERT_EQ(rc, 0);
                EXPECT_TRUE(samePlanes(*out, *inverseOf(coeffs, s.w, rows / 2)));
                if (rate.mode == 0 && rate.q == 0) {
                    // Level 0 everywhere: plane 3 comes back exactly, the others within
                    // the rounding of the transform.
                    EXPECT_EQ(0, memcmp(out->p[3], in->p[3], size_t(s.w) * rows * 2));
                    EXPECT_LT(meanError(*in, *out), 1.0);
                }
            }
        }
}

TEST(TicoEncoder, PlanesAndTheirCoefficientsCodeAlikeOnAnyThreadCountAndForm) {
    // Planes are transformed precinct by precinct inside the slice coder; the result
    // must be the bytes of coding their whole coefficient set, with the wide forms
    // of the loops as with the portable ones. On several threads the last slices at
    // constant quality are coded in parts, each part after the first predicting from
    // the precinct before it.
    const struct {
        int w, rows;
    } sizes[] = {{5, 36}, {37, 36}, {70, 36}, {300, 36}, {120, 130}};
    for (const auto [w, rows] : sizes) {
        SCOPED_TRACE(testing::Message() << w << "x" << rows);
        Planes in = naturalPlanes(w, rows, uint32_t(w), 80);
        int32_t rc = 0;
        auto c = decodeCoeffs(encode(*in, makeTemplate(w, rows, flatWeights(), 0), fixedRate(0, 0)), rc);
        ASSERT_EQ(rc, 0);
        for (int qpih : {0, 1}) {
            const tico_header tpl = makeTemplate(w, rows, bandWeights(), qpih);
            for (const tico_rc& rate : {fixedRate(3, 9), fixedRate(0, 0), budgetRate(6 * w + 100)}) {
                const Bytes planes1 = [&] {
                    const SimdLevel portable(tico::Level::portable);
                    return encode(*in, tpl, rate, 1);
                }();
                for (tico::Level level : simdLevels()) {
                    const SimdLevel form(level);
                    for (int threads : {3, 8})
                        EXPECT_EQ(planes1, encode(*in, tpl, rate, threads)) << int(level) << " " << threads;
                    EXPECT_EQ(planes1, encodeCoeffs(c, w, rows / 2, tpl, rate)) << int(level);
                }
            }
        }
    }
}

TEST(TicoEncoder, QuantisationErrorStaysBelowTheTruncationStep) {
    // Flat weights: every line is truncated at T = Q.
    const int w = 45, rows = 8;
    Planes in = naturalPlanes(w, rows, 5, 200);
    int32_t rc = 0;
    const auto exact = decodeCoeffs(encode(*in, makeTemplate(w, rows, flatWeights(), 0), fixedRate(0, 0)), rc);
    for (int qpih : {0, 1})
        for (int q : {1, 3, 6}) {
            SCOPED_TRACE(testing::Message() << "qpih " << qpih << " Q " << q);
            const auto lossy = decodeCoeffs(encode(*in, makeTemplate(w, rows, flatWeights(), qpih), fixedRate(q, 0)), rc);
            ASSERT_EQ(rc, 0);
            int changed = 0;
            for (size_t i = 0; i < exact.size(); ++i) {
                ASSERT_LT(std::abs(lossy[i] - exact[i]), 1 << q) << i;
                if (lossy[i] != 0) {
                    ASSERT_EQ(lossy[i] < 0, exact[i] < 0) << i;
                }
                changed += lossy[i] != exact[i];
            }
            EXPECT_GT(changed, 0);
        }
}

TEST(TicoEncoder, ErrorShrinksAsQualityRises) {
    const int w = 64, rows = 18;
    Planes in = naturalPlanes(w, rows, 9, 30);
    const tico_header tpl = makeTemplate(w, rows, bandWeights(), 1);
    double lastError = 1e9;
    size_t lastSize = 0;
    for (auto [q, r] : {std::pair{8, 8}, {6, 8}, {6, 16}, {5, 8}, {4, 8}, {3, 8}, {1, 25}}) {
        SCOPED_TRACE(testing::Message() << "Q " << q << " R " << r);
        const Bytes cs = encode(*in, tpl, fixedRate(q, r));
        int32_t rc = 0;
        Planes out = decode(cs, rc);
        ASSERT_EQ(rc, 0);
        const double e = meanError(*in, *out);
        EXPECT_LT(e, lastError);
        EXPECT_GT(cs.size(), lastSize);
        lastError = e;
        lastSize = cs.size();
    }
}

TEST(TicoEncoder, ReencodingDecodedPlanesGivesTheSameBytes) {
    // Holds where every line is truncated by at least 2 bit planes and no decoded
    // sample clips; finer levels lose the transform's fraction bits each time.
    for (int qpih : {0, 1})
        for (int q : {2, 5, 8})
            for (int w : {6, 31, 70}) {
                SCOPED_TRACE(testing::Message() << "qpih " << qpih << " Q " << q << " w " << w);
                Planes in = naturalPlanes(w, 34, uint32_t(w + q), 30);
                const tico_header tpl = makeTemplate(w, 34, flatWeights(), qpih);
                const Bytes cs = encode(*in, tpl, fixedRate(q, 0));
                int32_t rc = 0;
                Planes out = decode(cs, rc);
                EXPECT_EQ(encode(*out, tpl, fixedRate(q, 0)), cs);
            }
}

TEST(TicoEncoder, BudgetModePadsEveryPrecinctToItsBudget) {
    const int w = 50, rows = 36;  // 18 precincts, two slices
    Planes in = naturalPlanes(w, rows, 4, 50);
    const tico_header tpl = makeTemplate(w, rows, bandWeights(), 1);
    const int slices = 2, nprec = rows / 2;
    for (int budget : {150, 400, 5000}) {
        SCOPED_TRACE(budget);
        const Bytes cs = encode(*in, tpl, budgetRate(budget));
        ASSERT_EQ(cs.size(), size_t(tpl.hdr_len + slices * 6 + nprec * (12 + budget) + 2));
        int previous = -1;
        for (const PrecinctHead& h : precinctHeads(cs)) {
            EXPECT_EQ(h.lprc, uint32_t(budget));
            const int k = 26 * h.q + 25 - h.r;
            if (budget == 5000) {
                EXPECT_EQ(k, 0);  // the finest rate already fits
            }
            previous = std::max(previous, k);
        }
        EXPECT_GT(previous, budget == 5000 ? -1 : 0);
        int32_t rc = 0;
        decode(cs, rc);
        EXPECT_EQ(rc, 0);
    }
    // Starting coarser: every precinct at (q0, r0) when it fits.
    for (const PrecinctHead& h : precinctHeads(encode(*in, tpl, budgetRate(5000, 2, 9)))) {
        EXPECT_EQ(h.q, 2);
        EXPECT_EQ(h.r, 9);
    }
    // Nothing fits even at the coarsest rate.
    EXPECT_TRUE(encode(*in, tpl, budgetRate(40)).empty());
}

TEST(TicoEncoder, BudgetSearchMatchesTheWrittenSizes) {
    // One precinct: the written size at every rate index, from fixed-rate encodes, must
    // drive the budgeted search to exactly the index chosen, so sizes computed without
    // writing equal the written ones, with the wide forms of the loops as without.
    for (tico::Level level : simdLevels())
    for (int qpih : {0, 1})
        for (int w : {9, 40, 300}) {
            SCOPED_TRACE(testing::Message() << "level " << int(level) << " qpih " << qpih << " w " << w);
            const SimdLevel form(level);
            Planes in = naturalPlanes(w, 2, uint32_t(w), 300);
            const tico_header tpl = makeTemplate(w, 2, bandWeights(), qpih);
            std::vector<uint32_t> size(416);
            for (int k = 0; k < 416; ++k) size[size_t(k)] = precinctHeads(encode(*in, tpl, fixedRate(k / 26, 25 - k % 26)))[0].lprc;
            auto search = [&](uint32_t budget, int k0) {
                if (size[size_t(k0)] <= budget) return k0;
                int lo = k0, hi = 415;
                while (lo < hi) {
                    const int mid = (lo + hi) / 2;
                    if (size[size_t(mid)] > budget) lo = mid + 1;
                    else hi = mid;
                }
                return size[size_t(lo)] <= budget ? lo : -1;
            };
            for (int k : {0, 3, 30, 77, 150, 260, 414})
                for (uint32_t budget : {size[size_t(k)], size[size_t(k)] - 1}) {
                    const int expect = search(budget, 0);
                    const Bytes cs = encode(*in, tpl, budgetRate(int(budget)));
                    if (expect < 0) {
                        EXPECT_TRUE(cs.empty());
                        continue;
                    }
                    const PrecinctHead h = precinctHeads(cs)[0];
                    EXPECT_EQ(26 * h.q + 25 - h.r, expect) << "budget " << budget;
                }
        }
}

TEST(TicoEncoder, FixedRateWritesItsRateAndTwoSlices) {
    const int w = 12, rows = 34;
    Planes in = naturalPlanes(w, rows, 2);
    const Bytes cs = encode(*in, makeTemplate(w, rows, bandWeights(), 0), fixedRate(4, 7));
    const auto heads = precinctHeads(cs);
    ASSERT_EQ(heads.size(), 17u);
    for (const PrecinctHead& h : heads) {
        EXPECT_EQ(h.q, 4);
        EXPECT_EQ(h.r, 7);
    }
    // Lcod and the Bayer size are patched into PIH.
    tico_header hd;
    ASSERT_EQ(tico_parse_header(cs.data(), cs.size(), &hd), 0);
    const size_t pih = 22;
    EXPECT_EQ(cs[pih + 1], 0x12);
    EXPECT_EQ(uint32_t(cs[pih + 4]) << 24 | uint32_t(cs[pih + 5]) << 16 | uint32_t(cs[pih + 6]) << 8 | cs[pih + 7],
              cs.size());
    EXPECT_EQ(hd.cfa_w, 2 * w);
    EXPECT_EQ(hd.cfa_h, 2 * rows);
}

TEST(TicoEncoder, PlaneSizeHeaderTextDecidesWhatPihHolds) {
    // Without the Bayer-size text a header's PIH holds plane sizes; the output does too,
    // so it reads back with the planes' size.
    const int w = 10, rows = 6;
    Planes in = naturalPlanes(w, rows, 8);
    const Bytes h = makeHeader(w, rows - 1, flatWeights(), 0, false);
    tico_header tpl;
    ASSERT_EQ(tico_parse_header(h.data(), h.size(), &tpl), 0);
    const Bytes cs = encode(*in, tpl, fixedRate(2, 0));
    tico_header hd;
    ASSERT_EQ(tico_parse_header(cs.data(), cs.size(), &hd), 0);
    EXPECT_EQ(hd.w, w);
    EXPECT_EQ(hd.h, rows - 1);
    int32_t rc = 0;
    decode(cs, rc);
    EXPECT_EQ(rc, 0);
}

TEST(TicoEncoder, RefusesWithoutWritingOutOfBounds) {
    const int w = 20, rows = 8;
    Planes in = naturalPlanes(w, rows, 6);
    const tico_header tpl = makeTemplate(w, rows, bandWeights(), 0);
    const Bytes good = encode(*in, tpl, fixedRate(3, 8));
    ASSERT_FALSE(good.empty());

    auto run = [&](const tico_planes& planes, const tico_header& t, const tico_rc& rate, size_t cap, int threads = 1) {
        Bytes out(std::max(good.size(), cap) + 64, 0xAB);
        const uint64_t n = tico_encode(&planes, &t, &rate, out.data(), cap, threads);
        for (size_t i = n ? n : 0; i < out.size(); ++i)
            if (out[i] != 0xAB && i >= cap) {
                ADD_FAILURE() << "wrote at " << i;
            }
        return n;
    };
    EXPECT_EQ(run(*in, tpl, fixedRate(3, 8), good.size()), good.size());
    EXPECT_EQ(run(*in, tpl, fixedRate(3, 8), good.size() - 1), 0u);
    // Three slices, which several threads write out as they are coded: caps that cut
    // the last slice, the second, or leave room for the header alone.
    Planes tall = naturalPlanes(w, 80, 6);
    const tico_header tallTpl = makeTemplate(w, 80, bandWeights(), 0);
    const size_t whole = encode(*tall, tallTpl, fixedRate(3, 8)).size();
    for (int threads : {1, 3})
        for (size_t cap : {whole, whole - 1, whole / 2, size_t(tallTpl.hdr_len) + 2}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, cap " << cap);
            EXPECT_EQ(run(*tall, tallTpl, fixedRate(3, 8), cap, threads), cap == whole ? whole : 0u);
        }
    // Slices are coded straight into an output with room to spare, through a buffer
    // into one without: the same bytes either way.
    const Bytes tallBytes = encode(*tall, tallTpl, fixedRate(3, 8), 1);
    const tico_rc rate = fixedRate(3, 8);
    for (int threads : {1, 3})
        for (size_t cap : {whole, whole + (size_t(1) << 20)}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, cap " << cap);
            Bytes out(cap);
            ASSERT_EQ(tico_encode(tall.get(), &tallTpl, &rate, out.data(), cap, threads), whole);
            EXPECT_TRUE(std::equal(tallBytes.begin(), tallBytes.end(), out.begin()));
        }

    tico_header noWgt = tpl;
    noWgt.hdr_len -= 54;  // WGT is the last segment
    tico_header noPih = tpl;
    noPih.hdr[23] = 0x13;  // PIH marker byte
    tico_header taller = tpl;
    taller.cfa_h += 4;
    Planes odd = allocPlanes(w, 3);
    struct Case {
        const char* name;
        const tico_planes* planes;
        const tico_header* tpl;
        tico_rc rate;
        size_t cap;
    } const cases[] = {
        {"template without WGT", in.get(), &noWgt, fixedRate(3, 8), 1 << 20},
        {"template without PIH", in.get(), &noPih, fixedRate(3, 8), 1 << 20},
        {"planes taller than the header", in.get(), &taller, fixedRate(3, 8), 1 << 20},
        {"three rows", odd.get(), &tpl, fixedRate(3, 8), 1 << 20},
        {"budget larger than the output", in.get(), &tpl, budgetRate(1 << 30), 1 << 20},
        {"Q out of range", in.get(), &tpl, fixedRate(16, 0), 1 << 20},
        {"R out of range", in.get(), &tpl, fixedRate(0, -1), 1 << 20},
        {"rate index beyond 415", in.get(), &tpl, budgetRate(200, 16, 0), 1 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(*c.planes, *c.tpl, c.rate, std::min(c.cap, good.size() + 64)), 0u);
    }
}
