// Public codec functions: header parsing, planes, frame decode and encode,
// coefficient sets.
#include "entropy.hpp"
#include "scratch.hpp"
#include "wavelet.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace tico {
namespace {

// Joins two bytes, most significant first: 0x12, 0x34 gives 0x1234.
inline uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// The header walk; also reports whether the sizes are Bayer sizes and where the first PIH is.
int32_t parseHeader(const uint8_t* cs, size_t len, tico_header* out, bool* bayer, int* pihAt) {
    // On -1 the caller's header is left untouched; the failures further down leave it cleared or
    // partly filled.
    if (!cs || !out || len < 4 || cs[0] != 0xFF || cs[1] != 0x10) return -1;
    std::memset(out, 0, sizeof *out);
    if (len <= 5) return -4;
    size_t o = 2;
    bool pih = false, wgt = false, cap = false;
    uint32_t wf = 0, hf = 0;
    int first = -1;
    // A segment is 0xFF, a marker byte and a 16-bit length that counts itself but not the marker,
    // so L = 52 moves on by 54 bytes. The walk ends in front of marker 0x20, which therefore stays
    // out of hdr_len.
    while (o + 4 <= len) {
        if (cs[o] != 0xFF) return -2;
        const uint8_t marker = cs[o + 1];
        if (marker == 0x20) break;
        const size_t L = be16(cs + o + 2);
        if (marker == 0x14 && L != 0x34) return -3;
        // Must come before the payload reads below, so that a length reaching beyond the buffer is
        // refused first.
        if (o + 2 + L > len) return -4;
        if (marker == 0x50 && L >= 18 && std::memcmp(cs + o + 4, "CONTACT_INTOPIX", 15) == 0) cap = true;
        if (marker == 0x14) {
            std::memcpy(out->wgt, cs + o + 4, sizeof out->wgt);
            wgt = true;
        }
        if (marker == 0x12) {
            // L has no minimum for this marker, so the 28 bytes read here need a bound of their
            // own.
            if (o + 28 > len) return -4;
            wf = be16(cs + o + 12);
            hf = be16(cs + o + 14);
            // Takes bits 4 and 5 of the byte: 0x20 gives 2.
            out->qpih = (cs[o + 27] & 0x30) >> 4;
            if (first < 0) first = int(o);
            pih = true;
        }
        o += L + 2;
    }
    // Both segments are required, and o must fit hdr because the copy below writes o bytes into
    // it.
    if (!pih || !wgt || o > sizeof out->hdr) return -4;
    out->hdr_len = int32_t(o);
    std::memcpy(out->hdr, cs, o);
    // With the text present the stored sizes are Bayer sizes and the planes are half of them: 6048
    // x 4032 gives planes of 3024 x 2016. Without it the stored sizes are the plane's and the
    // Bayer sizes are doubled from them.
    if (cap) {
        out->cfa_w = int32_t(wf);
        out->cfa_h = int32_t(hf);
        out->w = int32_t(wf / 2);
        out->h = int32_t(hf / 2);
    } else {
        out->w = int32_t(wf);
        out->h = int32_t(hf);
        out->cfa_w = int32_t(2 * wf);
        out->cfa_h = int32_t(2 * hf);
    }
    // A precinct covers two rows and an odd last row takes one of its own: h = 5 gives 3.
    out->nprec = (out->h + 1) / 2;
    if (bayer) *bayer = cap;
    if (pihAt) *pihAt = first;
    return planeSizeOk(out->w, out->h) ? 0 : -6;
}

}  // namespace

// A template whose header lacks the Bayer-size text gets the plane size, which is
// how it reads back.
bool prepareOutput(const tico_header* tpl, const tico_rc* rc, int32_t w, int32_t nprec, uint8_t (&bytes)[256],
                   OutputHeader& hdr) {
    if (!tpl || !rc || tpl->hdr_len < 0 || tpl->hdr_len > int32_t(sizeof tpl->hdr)) return false;
    tico_header parsed;
    bool bayer = false;
    int pih = -1;
    // Parsing the template's bytes again checks them and yields what the struct does not hold:
    // whether the sizes are Bayer sizes, and where they stand.
    if (parseHeader(tpl->hdr, size_t(tpl->hdr_len), &parsed, &bayer, &pih) != 0) return false;
    if (!planeSizeOk(w, 2 * int64_t(nprec))) return false;
    // The height has to fit two bytes and lead to the same precinct count: 4034 gives 2017 plane
    // rows, hence 1009 precincts.
    if (tpl->cfa_h < 0 || tpl->cfa_h > 0xFFFF || (tpl->cfa_h / 2 + 1) / 2 != nprec) return false;
    if (rc->mode == 0) {
        if (rc->q < 0 || rc->q > 15 || rc->r < 0 || rc->r > 25) return false;
    } else {
        // Folds q0 and r0 into one scale on which a smaller r0 is one step higher: q0 = 3, r0 = 5
        // gives 78 + 20 = 98, and r0 = 4 gives 99.
        const int64_t k0 = int64_t(26) * rc->q0 + 25 - rc->r0;
        if (k0 < 0 || k0 > kMaxRate) return false;
        if (rc->budget > 0xFFFFFF) return false;  // precinct lengths are 24-bit
    }
    std::memcpy(bytes, tpl->hdr, size_t(tpl->hdr_len));
    const uint32_t wf = bayer ? uint32_t(2 * w) : uint32_t(w);
    // The height comes from the template, since nprec cannot tell an odd row count: 2017 and 2018
    // rows both make 1009 precincts.
    const uint32_t hf = bayer ? uint32_t(tpl->cfa_h) : uint32_t(tpl->cfa_h / 2);
    bytes[pih + 12] = uint8_t(wf >> 8);
    bytes[pih + 13] = uint8_t(wf);
    bytes[pih + 14] = uint8_t(hf >> 8);
    bytes[pih + 15] = uint8_t(hf);
    hdr = OutputHeader{bytes, tpl->hdr_len, pih, tpl->qpih};
    return true;
}

}  // namespace tico

using namespace tico;

extern "C" {

int32_t g_prof_on = 0;
double g_prof[8] = {};
pthread_mutex_t g_prof_mu = PTHREAD_MUTEX_INITIALIZER;
int32_t g_rc_warm = 1;
int32_t g_rc_check = 0;

void tico_prof_enable(int32_t on) { g_prof_on = on; }

void tico_rc_mode(int32_t warm, int32_t check) {
    g_rc_warm = warm;
    g_rc_check = check;
}

// Copies and clears under one lock, so that nothing added under the same lock falls between the
// two steps. A null out only clears.
void tico_prof_take(double* out) {
    pthread_mutex_lock(&g_prof_mu);
    if (out) std::memcpy(out, g_prof, sizeof g_prof);
    std::memset(g_prof, 0, sizeof g_prof);
    pthread_mutex_unlock(&g_prof_mu);
}

int32_t tico_parse_header(const uint8_t* cs, size_t len, tico_header* out) {
    return parseHeader(cs, len, out, nullptr, nullptr);
}

tico_planes* tico_planes_alloc(int32_t w, int32_t rows) {
    if (w < 0 || rows < 0) return nullptr;
    // Zeroed memory leaves the plane pointers null, so tico_planes_free can release a set whose
    // allocation stopped halfway.
    auto* planes = static_cast<tico_planes*>(std::calloc(1, sizeof(tico_planes)));
    if (!planes) return nullptr;
    planes->w = w;
    planes->rows = rows;
    // Cache-line aligned, so that rows whose length is a whole number of lines are
    // written as whole lines.
    const size_t bytes = std::max<size_t>(size_t(w) * size_t(rows) * sizeof(uint16_t), 1);
    for (auto& p : planes->p) {
        // The size is rounded up to a multiple of the alignment, 100 bytes to 128. Because bytes
        // is at least 1, an empty plane still gets a block, and null means failure only.
        p = static_cast<uint16_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64));
        if (!p) {
            tico_planes_free(planes);
            return nullptr;
        }
    }
    return planes;
}

void tico_planes_free(tico_planes* planes) {
    if (!planes) return;
    for (auto* p : planes->p) std::free(p);
    std::free(planes);
}

int32_t tico_decode(const uint8_t* cs, size_t len, const tico_header* hd, tico_planes* out, int32_t threads) {
    if (!hd || !out) return -30;
    if (!planeSizeOk(hd->w, 2 * int64_t(hd->nprec))) return -6;
    // The planes hold whole precincts, so with an odd picture height they need one row more than
    // hd->h.
    if (out->w != hd->w || out->rows != 2 * hd->nprec) return -30;
    const Layout l = makeLayout(hd->w, hd->nprec, hd->wgt);
    FrameDecoder dec(cs, len, *hd, l);
    return dec.decodePlanes(*out, threads);
}

uint64_t tico_encode(const tico_planes* in, const tico_header* tpl, const tico_rc* rc, uint8_t* out, size_t cap,
                     int32_t threads) {
    if (!in || !out || in->rows < 2 || in->rows % 2) return 0;
    uint8_t bytes[256];
    OutputHeader hdr{};
    if (!prepareOutput(tpl, rc, in->w, in->rows / 2, bytes, hdr)) return 0;
    const Layout l = makeLayout(in->w, in->rows / 2, tpl->wgt);
    return encodeFrame(FrameSource{nullptr, in}, l, hdr, *rc, out, cap, threads);
}

// Each level halves the remaining low part, the low side keeping the odd sample. For w = 100 bands
// 0 to 7 are 4, 3, 6, 12, 25, 50, 50 and 50 wide, together 2 * w for each precinct. Returns the
// number of values a buffer needs.
int64_t tico_coeffs_layout(int32_t w, int32_t nprec, int64_t* offsets, int32_t* widths) {
    if (w < 0 || nprec < 0) return 0;
    int32_t wd[8];
    int32_t lo = w - w / 2;
    wd[5] = w / 2;
    wd[6] = lo;
    wd[7] = w / 2;
    for (int b = 4; b >= 1; --b) {
        wd[b] = lo / 2;
        lo -= lo / 2;
    }
    wd[0] = lo;
    const int64_t plane = int64_t(2) * w * nprec;
    if (widths) std::memcpy(widths, wd, sizeof wd);
    if (offsets) {
        for (int k = 0; k < 3; ++k) {
            int64_t o = k * plane;
            for (int b = 0; b < 8; ++b) {
                offsets[8 * k + b] = o;
                o += int64_t(wd[b]) * nprec;
            }
        }
        // The fourth plane is not split into bands and takes one offset for the whole of it.
        offsets[24] = 3 * plane;
    }
    return 4 * plane;
}

// The result points into the caller's buffer, which must hold the count tico_coeffs_layout returns
// and outlive the wrapper.
tico_coeffs* tico_coeffs_wrap(int32_t* buffer, int32_t w, int32_t nprec) {
    if (!buffer || w < 0 || nprec < 0) return nullptr;
    auto* c = static_cast<tico_coeffs*>(std::calloc(1, sizeof(tico_coeffs)));
    if (!c) return nullptr;
    int64_t offsets[25];
    tico_coeffs_layout(w, nprec, offsets, nullptr);
    c->w = w;
    c->nprec = nprec;
    for (int i = 0; i < 25; ++i) c->band[i] = buffer + offsets[i];
    return c;
}

// Frees the wrapper alone; the buffer stays the caller's.
void tico_coeffs_unwrap(tico_coeffs* coeffs) { std::free(coeffs); }

int32_t tico_decode_coeffs(const uint8_t* cs, size_t len, const tico_header* hd, tico_coeffs* coeffs,
                           int32_t threads) {
    if (!hd || !coeffs) return -30;
    if (!planeSizeOk(hd->w, 2 * int64_t(hd->nprec))) return -6;
    if (coeffs->w != hd->w || coeffs->nprec != hd->nprec) return -30;
    const Layout l = makeLayout(hd->w, hd->nprec, hd->wgt);
    FrameDecoder dec(cs, len, *hd, l);
    return dec.readCounts(threads, coeffs);
}

uint64_t tico_encode_coeffs(const tico_coeffs* coeffs, const tico_header* tpl, const tico_rc* rc, uint8_t* out,
                            size_t cap, int32_t threads) {
    if (!coeffs || !out) return 0;
    uint8_t bytes[256];
    OutputHeader hdr{};
    if (!prepareOutput(tpl, rc, coeffs->w, coeffs->nprec, bytes, hdr)) return 0;
    const Layout l = makeLayout(coeffs->w, coeffs->nprec, tpl->wgt);
    return encodeFrame(FrameSource{coeffs, nullptr}, l, hdr, *rc, out, cap, threads);
}

}  // extern "C"
