// Plane processing between decode and encode: Lanczos-3 resample, linear gain, spatial
// and temporal noise reduction, chroma noise reduction. The GPU path reproduces the
// resample and the chroma filter bit for bit, so every float step keeps its order here
// and in the wide forms (fused multiply-adds are exact operations, not contractions).
#include "aexp.hpp"
#include "parallel.hpp"
#include "simd.hpp"
#include "tico.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr double kPi = 3.141592653589793;

// Rounds to nearest (ties to even) and limits to the 14-bit range.
inline uint16_t toSample(float v) {
    const float r = std::rint(v);
    // The comparisons are ordered so that a NaN fails the first one and becomes 0, and the
    // conversion to uint16_t only ever sees values from 0 to 16383.
    return uint16_t(r > 0.0f ? (r < 16383.0f ? r : 16383.0f) : 0.0f);
}

size_t planeSize(const tico_planes* p) { return size_t(p->w) * size_t(p->rows); }

bool usable(const tico_planes* p) { return p && p->w > 0 && p->rows > 0; }

// Noise level of a plane from the median of horizontal neighbour differences, taken on
// one pixel pair in 35 so that it costs little next to the filters.
double noiseSigma(const uint16_t* p, int32_t w, int32_t rows) {
    // One bin per absolute difference; larger ones share the last bin, so a strong edge counts as
    // one more large difference and barely moves the median.
    std::array<uint32_t, 4096> hist{};
    uint64_t taken = 0;
    if (w >= 2) {
        for (int64_t y = 0; y < rows; y += 7) {
            const uint16_t* row = p + y * w;
            for (int32_t c = 1; c <= w - 1; c += 5) {
                hist[size_t(std::min(std::abs(int(row[c]) - int(row[c - 1])), 4095))]++;
                ++taken;
            }
        }
    }
    int median = 0;
    uint64_t cum = 0;
    for (int b = 0; b < 4096; ++b) {
        cum += hist[size_t(b)];
        // The first bin at which half of the pairs are reached is the median. With no pairs taken
        // (a plane one sample wide) the test already holds at bin 0, so the median is 0.
        if (cum * 2 >= taken) {
            median = b;
            break;
        }
    }
    // For normal noise the median absolute value is 0.6745 of the deviation, and the difference of
    // two samples has √2 times the deviation of one. A median of 10 thus gives 10 / 0.6745 /
    // 1.4142 ≈ 10.5. The floor of 1 takes effect at median 0 and keeps the filter strengths
    // derived from this nonzero, since they are divided by.
    return std::max(median / 0.6745 / 1.4142135, 1.0);
}

// ---- Resample -------------------------------------------------------------------------

struct Kernel {
    int32_t taps = 0;
    std::vector<int32_t> first;   // first source index of each output
    std::vector<float> weights;   // taps weights of each output
};

// Builds one normalised row of taps weights per output sample. Halving 4000 to 2000 gives scale 2,
// r = 6 and 15 taps; any enlargement gives r = 3 and 9 taps.
Kernel makeKernel(int32_t nIn, int32_t nOut) {
    Kernel k;
    const double scale = double(nIn) / double(nOut);
    // When shrinking, the kernel is stretched by the scale so that it also averages away detail
    // the output cannot hold; when enlarging it keeps its natural width of three source samples to
    // each side.
    const double s = std::max(scale, 1.0);
    const int32_t r = int32_t(std::ceil(3.0 * s));
    k.taps = 2 * r + 3;
    k.first.resize(size_t(nOut));
    k.weights.resize(size_t(nOut) * size_t(k.taps));
    for (int32_t i = 0; i < nOut; ++i) {
        // Maps the centre of output sample i to source coordinates, where sample centres lie at
        // whole numbers. At scale 2, output 0 lands on 0.5, midway between source samples 0 and 1.
        const double c = std::fma(i + 0.5, scale, -0.5);
        // The window runs from floor(c) − r − 1 to floor(c) + r + 1, which covers the support c ±
        // 3s with a margin whose weights are 0. The index can be negative or run past the end;
        // both passes clamp it when reading.
        const int32_t first = int32_t(std::floor(c)) - (r + 1);
        k.first[size_t(i)] = first;
        float* w = &k.weights[size_t(i) * size_t(k.taps)];
        double sum = 0.0;
        for (int32_t j = 0; j < k.taps; ++j) {
            const double t = (double(first + j) - c) / s;
            double v;
            if (std::fabs(t) >= 3.0) {
                v = 0.0;
            } else if (t == 0.0) {
                // The limit of sin(a)/a at 0, which the formula below would compute as 0/0.
                v = 1.0;
            } else {
                const double a = t * kPi, b = a / 3.0;
                v = (std::sin(a) / a) * (std::sin(b) / b);
            }
            w[j] = float(v);
            sum += v;
        }
        // Dividing by the sum makes the weights add up to 1 within rounding, so a flat area keeps
        // its level. The weight is rounded to float before the division as well as after it; the
        // GPU path must see the same values, so that double rounding is part of the result.
        for (int32_t j = 0; j < k.taps; ++j) w[j] = float(double(w[j]) / sum);
    }
    return k;
}

// State shared by both passes: the horizontal pass fills buf from src, one row per source row, and
// the vertical pass reads buf to write dst.
struct Resample {
    const uint16_t* src;
    int32_t sw, sh;
    uint16_t* dst;
    int32_t dw, dh;
    Kernel kx, ky;
    float* buf;  // sh × dw horizontal results
};

// Horizontal pass over source row y.
[[gnu::always_inline]] inline void resampleRowH(const Resample& r, int64_t y) {
    const uint16_t* row = r.src + y * r.sw;
    float* out = r.buf + y * r.dw;
    const int32_t taps = r.kx.taps;
    for (int32_t x = 0; x < r.dw; ++x) {
        const int32_t f = r.kx.first[size_t(x)];
        const float* w = &r.kx.weights[size_t(x) * size_t(taps)];
        float acc = 0.0f;
        // With the whole window inside the row, no tap needs clamping. Otherwise the edge sample
        // is repeated: at scale 0.5 output 0 has first = −5, so its first six taps all read
        // row[0]. Both branches do the same arithmetic in the same order.
        if (f >= 0 && f + taps <= r.sw) {
            for (int32_t j = 0; j < taps; ++j) acc = std::fma(w[j], float(row[f + j]), acc);
        } else {
            for (int32_t j = 0; j < taps; ++j)
                acc = std::fma(w[j], float(row[std::clamp(f + j, 0, r.sw - 1)]), acc);
        }
        // Stored unrounded and unlimited: the kernel's negative lobes can overshoot the sample
        // range, and limiting waits until the vertical pass has combined the rows.
        out[x] = acc;
    }
}

// Vertical pass into output row y: whole blocks of the row accumulate tap by tap, which
// keeps each sample's order of operations and lets the loop run on vector lanes.
[[gnu::always_inline]] inline void resampleRowV(const Resample& r, int64_t y) {
    constexpr int32_t kBlock = 512;
    const int32_t taps = r.ky.taps, f = r.ky.first[size_t(y)];
    const float* w = &r.ky.weights[size_t(y) * size_t(taps)];
    uint16_t* out = r.dst + y * r.dw;
    float acc[kBlock];
    for (int32_t x0 = 0; x0 < r.dw; x0 += kBlock) {
        const int32_t n = std::min(kBlock, r.dw - x0);
        std::fill_n(acc, n, 0.0f);
        for (int32_t j = 0; j < taps; ++j) {
            // Rows above the top or below the bottom repeat the edge row, as the horizontal pass
            // does with columns.
            const float* row = r.buf + int64_t(std::clamp(f + j, 0, r.sh - 1)) * r.dw + x0;
            const float wj = w[j];
            for (int32_t x = 0; x < n; ++x) acc[x] = std::fma(wj, row[x], acc[x]);
        }
        for (int32_t x = 0; x < n; ++x) out[x0 + x] = toSample(acc[x]);
    }
}

// The shared inline body is built once plainly and once under TICO_AVX2, and the entry points
// choose between the two at run time. An edit to the body therefore reaches both.
void resampleRowHBase(const Resample& r, int64_t y) { resampleRowH(r, y); }
void resampleRowVBase(const Resample& r, int64_t y) { resampleRowV(r, y); }
#if TICO_SIMD
TICO_AVX2 void resampleRowHWide(const Resample& r, int64_t y) { resampleRowH(r, y); }
TICO_AVX2 void resampleRowVWide(const Resample& r, int64_t y) { resampleRowV(r, y); }
#endif

// ---- Gain ---------------------------------------------------------------------------

[[gnu::always_inline]] inline void gainPlane(uint16_t* p, size_t n, double g, double centre, double hi) {
    for (size_t i = 0; i < n; ++i) {
        const double v = std::rint(std::fma(double(p[i]) - centre, g, centre));
        p[i] = uint16_t(v > 0.0 ? (v < hi ? v : hi) : 0.0);
    }
}

void gainPlaneBase(uint16_t* p, size_t n, double g, double centre, double hi) { gainPlane(p, n, g, centre, hi); }
#if TICO_SIMD
TICO_AVX2 void gainPlaneWide(uint16_t* p, size_t n, double g, double centre, double hi) {
    gainPlane(p, n, g, centre, hi);
}
#endif

// ---- Spatial and temporal noise reduction ---------------------------------------------

struct Denoise {
    const uint16_t* src;   // the unfiltered plane
    const uint16_t* prev;  // the previous frame's plane, or null when no temporal blend
    uint16_t* out;
    int32_t w, rows, radius;
    const float* weight;   // weight of a neighbour by |difference|, or null when no spatial pass
    float t, wmax;
};

// The weight exp(−d²/D) depends on the integer difference d alone, so it is tabulated
// once per plane over every possible |d|, with exactly the per-tap arithmetic.
std::vector<float> spatialWeights(float d) {
    // 65536 entries cover the difference of any two uint16_t values, so lookups need no limit on
    // the index.
    std::vector<float> table(65536);
    for (size_t i = 0; i < table.size(); ++i) {
        const float v = float(i);
        table[i] = tico::expWeight(-(v * v) / d);
    }
    return table;
}

// Spatial pass first, then the temporal blend on its result; either is left out when its pointer
// is null. The vector form repeats these steps in the same order, so a change here must be made
// there too.
inline uint16_t denoiseSample(const Denoise& p, int32_t x, int32_t y) {
    const int64_t at = int64_t(y) * p.w + x;
    const int s0i = p.src[at];
    const float s0 = float(s0i);
    float f = s0;
    if (p.weight) {
        float num = 0.0f, den = 0.0f;
        for (int32_t dy = -p.radius; dy <= p.radius; ++dy) {
            const uint16_t* row = p.src + int64_t(std::clamp(y + dy, 0, p.rows - 1)) * p.w;
            for (int32_t dx = -p.radius; dx <= p.radius; ++dx) {
                const int v = row[std::clamp(x + dx, 0, p.w - 1)];
                const float om = p.weight[std::abs(v - s0i)];
                num = std::fma(om, float(v), num);
                den = den + om;
            }
        }
        // The centre tap has difference 0 and therefore weight 1, so den cannot be zero.
        f = num / den;
    }
    if (p.prev) {
        const float h = p.prev[at];
        const float l = std::fabs(h - f);
        // The previous frame's share falls linearly from wmax at no difference to 0 at t, so
        // moving content is not smeared. With t = 24, wmax = 0.35 and l = 6 the share is 0.75 ×
        // 0.35 = 0.2625; for f = 1000 and h = 1006 that gives 1001.575, stored as 1002.
        const float m = l < p.t ? (1.0f - l / p.t) * p.wmax : 0.0f;
        f = std::fma(1.0f - m, f, m * h);
    }
    return toSample(f);
}

void denoiseRowBase(const Denoise& p, int32_t y) {
    for (int32_t x = 0; x < p.w; ++x) p.out[int64_t(y) * p.w + x] = denoiseSample(p, x, y);
}

#if TICO_SIMD
TICO_AVX2 inline __m256i load8(const uint16_t* p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

TICO_AVX2 inline void store8(uint16_t* p, __m256 v) {
    // Vector counterpart of toSample. Rounding comes before limiting, and the maximum returns its
    // second operand for a NaN, so a NaN also becomes 0 here.
    v = _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(16383.0f));
    const __m256i i = _mm256_cvtps_epi32(v);
    // Packing the two 128-bit halves keeps the eight samples in order; a 256-bit pack would work
    // within each half and interleave them. The values are at most 16383, so the saturation never
    // acts.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                     _mm_packus_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1)));
}

// Eight samples whose whole window lies inside the row run on vector lanes; the edges
// take the scalar form.
TICO_AVX2 void denoiseRowWide(const Denoise& p, int32_t y) {
    const int64_t base = int64_t(y) * p.w;
    int32_t x = 0;
    // The left edge, where x − radius would fall outside the row. The minimum with w stops rows
    // narrower than the radius from being overrun.
    for (; x < std::min(p.radius, p.w); ++x) p.out[base + x] = denoiseSample(p, x, y);
    // The last lane is x + 7 and its furthest tap x + 7 + radius, which this bound keeps inside
    // the row. For w = 20 and radius 2, samples 0–1 are scalar, 2–9 and 10–17 run in vectors, and
    // 18–19 are scalar again.
    for (; x + 8 + p.radius <= p.w; x += 8) {
        const __m256i s0i = load8(p.src + base + x);
        const __m256 s0 = _mm256_cvtepi32_ps(s0i);
        __m256 f = s0;
        if (p.weight) {
            __m256 num = _mm256_setzero_ps(), den = _mm256_setzero_ps();
            for (int32_t dy = -p.radius; dy <= p.radius; ++dy) {
                const uint16_t* row = p.src + int64_t(std::clamp(y + dy, 0, p.rows - 1)) * p.w + x;
                for (int32_t dx = -p.radius; dx <= p.radius; ++dx) {
                    const __m256i v = load8(row + dx);
                    const __m256 om = _mm256_i32gather_ps(p.weight, _mm256_abs_epi32(_mm256_sub_epi32(v, s0i)), 4);
                    num = _mm256_fmadd_ps(om, _mm256_cvtepi32_ps(v), num);
                    den = _mm256_add_ps(den, om);
                }
            }
            f = _mm256_div_ps(num, den);
        }
        if (p.prev) {
            const __m256 one = _mm256_set1_ps(1.0f), t = _mm256_set1_ps(p.t);
            const __m256 h = _mm256_cvtepi32_ps(load8(p.prev + base + x));
            // Clearing the sign bit gives the absolute value.
            const __m256 l = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(h, f));
            // The blend factor is computed in every lane and then masked to 0 where l reaches t.
            // The division has a nonzero divisor because prev is set only when t > 0.
            const __m256 m = _mm256_and_ps(_mm256_cmp_ps(l, t, _CMP_LT_OQ),
                                           _mm256_mul_ps(_mm256_sub_ps(one, _mm256_div_ps(l, t)),
                                                         _mm256_set1_ps(p.wmax)));
            f = _mm256_fmadd_ps(_mm256_sub_ps(one, m), f, _mm256_mul_ps(m, h));
        }
        store8(p.out + base + x, f);
    }
    for (; x < p.w; ++x) p.out[base + x] = denoiseSample(p, x, y);
}
#endif

// ---- Chroma noise reduction -----------------------------------------------------------

struct ChromaParams {
    int32_t radius;
    float invY;
    float invC[2];  // planes 1 and 2
};

// Derives the filter's reach and falloff from strength and the measured noise. Returns false and
// leaves out untouched when strength is 0 or less; strengths above 100 count as 100.
bool chromaParams(const tico_planes* planes, int32_t strength, ChromaParams& out) {
    if (strength <= 0) return false;
    const double f = std::min(strength, 100) / 100.0;
    // Taps are two samples apart, so radius 4 means 5 × 5 taps and radius 6 means 7 × 7. Both
    // radii are even, which keeps the centre sample among the taps.
    out.radius = f < 0.5 ? 4 : 6;
    const double u = std::fma(f, 2.0, 2.0) * noiseSigma(planes->p[0], planes->w, planes->rows);
    // The factor 1/(2u²) of a Gaussian with deviation u. At strength 50 and a noise level of 10, u
    // = 3 × 10 = 30 and invY = 1/1800; noiseSigma never returns less than 1, so the divisor is not
    // zero.
    out.invY = float(1.0 / (u * (u + u)));
    for (int k = 1; k <= 2; ++k) {
        // The tolerance for colour differences grows faster with strength than the one for the
        // guide: from 2 to 6 times the noise level, against 2 to 4.
        const double v = std::fma(f, 4.0, 2.0) * noiseSigma(planes->p[k], planes->w, planes->rows);
        out.invC[k - 1] = float(1.0 / (v * (v + v)));
    }
    return true;
}

// The input of one plane's filter pass, read by all rows at once. tabulate must run before the
// rows start, since it sets the table and the limits used to index it.
struct Chroma {
    const uint16_t* guide;   // plane 0
    const uint16_t* colour;  // the plane being filtered, unfiltered
    uint16_t* out;
    int32_t w, rows, radius;
    float invY, invC;
    // Weights by (|guide difference|, |colour difference|), row length cMax + 1; an index
    // is limited to lMax or cMax, whose entries are 0. Empty when the filter computes them.
    std::vector<float> table;
    int32_t lMax = 0, cMax = 0;
};

// A tap's weight: e^−e, or nothing when e > 9 (a weight of +0 leaves both sums exactly
// as they were, which the table and the vector lanes rely on).
inline float chromaWeight(float dl, float dc, float invY, float invC) {
    // The vector path evaluates this expression with the same grouping and the same fused step;
    // regrouping it in one place alone would make the two differ.
    const float e = std::fma(dl * dl, invY, invC * (dc * dc));
    return e > 9.0f ? 0.0f : tico::tg_aexpf(-e);
}

// The weight depends only on the two integer differences, and e grows with each of them,
// so past the first difference whose own term exceeds 9 every weight is 0. When the range
// below is small (quiet planes, the usual case) the weights are tabulated once per plane.
void tabulate(Chroma& c) {
    // At four bytes per float this caps the table at 1 MiB.
    constexpr size_t kMaxEntries = size_t(1) << 18;
    // l and m end as the first differences whose own term passes 9. With invY = 1/1800, 127² /
    // 1800 ≈ 8.96 still counts and 128² / 1800 ≈ 9.1 does not, so l = 128; with invC = 1/3200, m =
    // 170. The table then has 129 × 171 = 22059 entries.
    int32_t l = 0, m = 0;
    while (l < 65536 && (float(l) * float(l)) * c.invY <= 9.0f) ++l;
    while (m < 65536 && c.invC * (float(m) * float(m)) <= 9.0f) ++m;
    // Leaving the table empty is the signal by which tico_chroma_denoise picks the computing form
    // of the filter.
    if (size_t(l + 1) * size_t(m + 1) > kMaxEntries) return;
    c.lMax = l;
    c.cMax = m;
    c.table.assign(size_t(l + 1) * size_t(m + 1), 0.0f);
    // Row l and column m are not filled and keep the 0 from assign, so every larger difference,
    // once limited to lMax or cMax, reads a weight of 0.
    for (int32_t a = 0; a < l; ++a)
        for (int32_t b = 0; b < m; ++b)
            c.table[size_t(a) * size_t(m + 1) + size_t(b)] = chromaWeight(float(a), float(b), c.invY, c.invC);
}

// Cross-bilateral filter guided by plane 0, taps two samples apart.
template <bool Tabled> inline uint16_t chromaSample(const Chroma& p, int32_t x, int32_t y) {
    const int64_t at = int64_t(y) * p.w + x;
    const int c0i = p.colour[at], y0i = p.guide[at];
    const float c0 = float(c0i), y0 = float(y0i);
    float acc = 0.0f, ws = 0.0f;
    for (int32_t dy = -p.radius; dy <= p.radius; dy += 2) {
        const int64_t row = int64_t(std::clamp(y + dy, 0, p.rows - 1)) * p.w;
        for (int32_t dx = -p.radius; dx <= p.radius; dx += 2) {
            const int64_t n = row + std::clamp(x + dx, 0, p.w - 1);
            const int cni = p.colour[n], yni = p.guide[n];
            const float cn = float(cni);
            const float om = Tabled ? p.table[size_t(std::min(std::abs(yni - y0i), p.lMax)) * size_t(p.cMax + 1) +
                                              size_t(std::min(std::abs(cni - c0i), p.cMax))]
                                    : chromaWeight(float(yni) - y0, cn - c0, p.invY, p.invC);
            ws = ws + om;
            acc = std::fma(om, cn, acc);
        }
    }
    // If no tap has any weight the sample keeps its own value instead of dividing by zero.
    return toSample(ws > 0.0f ? acc / ws : c0);
}

template <bool Tabled> void chromaRowBase(const Chroma& p, int32_t y) {
    for (int32_t x = 0; x < p.w; ++x) p.out[int64_t(y) * p.w + x] = chromaSample<Tabled>(p, x, y);
}

#if TICO_SIMD
// Vector form of chromaSample, with the same scalar edges and loop bound as denoiseRowWide; taps
// are summed in the same order, so both forms have to be changed together.
template <bool Tabled> TICO_AVX2 void chromaRowWide(const Chroma& p, int32_t y) {
    const int64_t base = int64_t(y) * p.w;
    int32_t x = 0;
    for (; x < std::min(p.radius, p.w); ++x) p.out[base + x] = chromaSample<Tabled>(p, x, y);
    const __m256 invY = _mm256_set1_ps(p.invY), invC = _mm256_set1_ps(p.invC), nine = _mm256_set1_ps(9.0f);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256i lMax = _mm256_set1_epi32(p.lMax), cMax = _mm256_set1_epi32(p.cMax);
    const __m256i stride = _mm256_set1_epi32(p.cMax + 1);
    for (; x + 8 + p.radius <= p.w; x += 8) {
        const __m256i c0i = load8(p.colour + base + x), y0i = load8(p.guide + base + x);
        const __m256 c0 = _mm256_cvtepi32_ps(c0i), y0 = _mm256_cvtepi32_ps(y0i);
        __m256 acc = _mm256_setzero_ps(), ws = _mm256_setzero_ps();
        for (int32_t dy = -p.radius; dy <= p.radius; dy += 2) {
            const int64_t row = int64_t(std::clamp(y + dy, 0, p.rows - 1)) * p.w + x;
            for (int32_t dx = -p.radius; dx <= p.radius; dx += 2) {
                const __m256i cni = load8(p.colour + row + dx), yni = load8(p.guide + row + dx);
                const __m256 cn = _mm256_cvtepi32_ps(cni);
                __m256 om;
                if constexpr (Tabled) {
                    const __m256i l = _mm256_min_epi32(_mm256_abs_epi32(_mm256_sub_epi32(yni, y0i)), lMax);
                    const __m256i c = _mm256_min_epi32(_mm256_abs_epi32(_mm256_sub_epi32(cni, c0i)), cMax);
                    // The index is row × (cMax + 1) + column, as in the scalar form; the final 4
                    // is the byte size of a table entry.
                    om = _mm256_i32gather_ps(p.table.data(), _mm256_add_epi32(_mm256_mullo_epi32(l, stride), c), 4);
                } else {
                    const __m256 dl = _mm256_sub_ps(_mm256_cvtepi32_ps(yni), y0);
                    const __m256 dc = _mm256_sub_ps(cn, c0);
                    const __m256 e = _mm256_fmadd_ps(_mm256_mul_ps(dl, dl), invY,
                                                     _mm256_mul_ps(invC, _mm256_mul_ps(dc, dc)));
                    // "Not greater than" is the exact complement of the scalar test e > 9,
                    // including for unordered values.
                    const __m256 use = _mm256_cmp_ps(e, nine, _CMP_NGT_UQ);
                    // When all eight weights would be 0 the tap can be skipped, as adding +0
                    // changes neither sum.
                    if (_mm256_movemask_ps(use) == 0) continue;
                    // Flipping the sign bit negates e, and the mask turns lanes beyond the cutoff
                    // into +0.
                    om = _mm256_and_ps(use, tico::tg_aexpf8(_mm256_xor_ps(e, sign)));
                }
                ws = _mm256_add_ps(ws, om);
                acc = _mm256_fmadd_ps(om, cn, acc);
            }
        }
        // Lanes without any weight divide 0 by 0; the blend discards that result and takes the
        // centre value.
        const __m256 v = _mm256_blendv_ps(c0, _mm256_div_ps(acc, ws),
                                          _mm256_cmp_ps(ws, _mm256_setzero_ps(), _CMP_GT_OQ));
        store8(p.out + base + x, v);
    }
    for (; x < p.w; ++x) p.out[base + x] = chromaSample<Tabled>(p, x, y);
}
#endif

} // namespace

extern "C" {

// Returns the number of taps, or 0 when a size is not positive. Either pointer may be null, so a
// caller can ask for the count first and then provide n_out entries for first and n_out × taps for
// weights.
int32_t tico_resample_kernel(int32_t n_in, int32_t n_out, int32_t* first, float* weights) {
    if (n_in <= 0 || n_out <= 0) return 0;
    const Kernel k = makeKernel(n_in, n_out);
    if (first) std::copy(k.first.begin(), k.first.end(), first);
    if (weights) std::copy(k.weights.begin(), k.weights.end(), weights);
    return k.taps;
}

void tico_resample(const uint16_t* src, int32_t sw, int32_t sh, uint16_t* dst, int32_t dw, int32_t dh,
                   int32_t threads) {
    if (!src || !dst || sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
    const std::unique_ptr<float[]> buf(new float[size_t(sh) * size_t(dw)]);  // every entry is written
    const Resample r{src, sw, sh, dst, dw, dh, makeKernel(sw, dw), makeKernel(sh, dh), buf.get()};
    auto h = resampleRowHBase;
    auto v = resampleRowVBase;
#if TICO_SIMD
    if (tico::useAvx2()) {
        h = resampleRowHWide;
        v = resampleRowVWide;
    }
#endif
    // An output row draws on several rows of buf, so the whole horizontal pass has to be done
    // before the vertical one starts.
    tico::parallelFor(sh, threads, [&](int64_t y) { h(r, y); });
    tico::parallelFor(dh, threads, [&](int64_t y) { v(r, y); });
}

void tico_apply_gain(tico_planes* planes, int32_t black, int32_t white, double gain) {
    if (!usable(planes)) return;
    auto run = gainPlaneBase;
#if TICO_SIMD
    if (tico::useAvx2()) run = gainPlaneWide;
#endif
    // Samples are coded on a square-root scale, so a gain in light is its root here.
    const double g = std::sqrt(gain);
    const size_t n = planeSize(planes);
    // Plane 0 scales about the black level, which therefore stays fixed, and is limited to white.
    run(planes->p[0], n, g, double(black), double(std::clamp(white, 0, 16383)));
    // The other planes hold differences stored with an offset of 8192, so they scale about that
    // value. Because plane 0's height above black scales by the same g, a channel rebuilt as their
    // sum scales by g too, and its squared light by gain.
    for (int k = 1; k < 4; ++k) run(planes->p[k], n, g, 8192.0, 16383.0);
}

void tico_denoise(tico_planes* planes, const tico_planes* prev, int32_t spatial, int32_t temporal,
                  int32_t threads) {
    if (!usable(planes)) return;
    // A previous frame of another size cannot be blended.
    if (prev && (prev->w != planes->w || prev->rows != planes->rows)) prev = nullptr;
    // Temporal strength has no effect without a usable previous frame, so the planes are then left
    // as they are.
    if (spatial <= 0 && (!prev || temporal <= 0)) return;
    auto row = denoiseRowBase;
#if TICO_SIMD
    if (tico::useAvx2()) row = denoiseRowWide;
#endif
    const int32_t w = planes->w, rows = planes->rows;
    const size_t n = planeSize(planes);
    const std::unique_ptr<uint16_t[]> scratch(new uint16_t[n]);  // every row is written
    for (int k = 0; k < 4; ++k) {
        // Each plane is measured just before it is filtered, so its thresholds follow its own
        // noise.
        const double sigma = noiseSigma(planes->p[k], w, rows);
        const double sa = (spatial / 100.0) * 3.0 * sigma;
        const double sb = (temporal / 100.0) * 3.0 * sigma;
        // This is 2·sa², the divisor in the weight. With spatial = 50 and sigma = 4, sa = 6 and d
        // = 72, so a neighbour differing by 6 weighs exp(−36/72) ≈ 0.61.
        const float d = spatial > 0 ? float(sa * (sa + sa)) : 0.0f;
        const float t = temporal > 0 ? float(sb * 2.0) : 0.0f;
        // The largest share of the previous frame runs from just over 0.25 at the weakest setting
        // to 0.5 at 100.
        const float wmax = temporal > 0 ? float(temporal / 4.0 / 100.0 + 0.25) : 0.0f;
        const std::vector<float> weight = d > 0.0f ? spatialWeights(d) : std::vector<float>();
        // Initialised by position, so the values must follow the field order of Denoise. The
        // window is 7 × 7 samples above a spatial strength of 60 and 5 × 5 up to it.
        const Denoise p{planes->p[k],
                        prev && t > 0.0f ? prev->p[k] : nullptr,
                        scratch.get(),
                        w,
                        rows,
                        spatial > 60 ? 3 : 2,
                        weight.empty() ? nullptr : weight.data(),
                        t,
                        wmax};
        tico::parallelFor(rows, threads, [&](int64_t y) { row(p, int32_t(y)); });
        // Copied back only after the entire plane is filtered, as other rows still read the
        // unfiltered samples; scratch is then free for the next plane.
        std::memcpy(planes->p[k], scratch.get(), n * sizeof(uint16_t));
    }
}

// Gives a caller the parameters tico_chroma_denoise would use. On success out receives five
// floats: an (invY, invC) pair for plane 1, another for plane 2, then the radius. On 0 it is not
// written.
int32_t tico_chroma_params(const tico_planes* planes, int32_t strength, float* out) {
    ChromaParams c;
    if (!usable(planes) || !chromaParams(planes, strength, c)) return 0;
    out[0] = c.invY;
    out[1] = c.invC[0];
    out[2] = c.invY;
    out[3] = c.invC[1];
    out[4] = float(c.radius);
    return 1;
}

void tico_chroma_denoise(tico_planes* planes, int32_t strength, int32_t threads) {
    ChromaParams c;
    // The noise of all three planes is measured here, before plane 1 or 2 is overwritten.
    if (!usable(planes) || !chromaParams(planes, strength, c)) return;
    const size_t n = planeSize(planes);
    const std::unique_ptr<uint16_t[]> scratch(new uint16_t[n]);  // every row is written
    // Only planes 1 and 2 are rewritten; plane 0 stays unchanged and so guides both passes
    // identically.
    for (int k = 1; k <= 2; ++k) {
        Chroma p{planes->p[0], planes->p[k], scratch.get(), planes->w, planes->rows, c.radius, c.invY,
                 c.invC[k - 1], {}, 0, 0};
        tabulate(p);
        const bool tabled = !p.table.empty();
        auto row = tabled ? chromaRowBase<true> : chromaRowBase<false>;
#if TICO_SIMD
        if (tico::useAvx2()) row = tabled ? chromaRowWide<true> : chromaRowWide<false>;
#endif
        tico::parallelFor(planes->rows, threads, [&](int64_t y) { row(p, int32_t(y)); });
        std::memcpy(planes->p[k], scratch.get(), n * sizeof(uint16_t));
    }
}

} // extern "C"
