#ifndef TICO_H
#define TICO_H
/* TICO RAW processor codec: four 14-bit sample planes per frame, coded as a
 * wavelet codestream. Plain functions over plain structures. */
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The parsed codestream header; also the template of an encode. */
typedef struct tico_header {
    int32_t cfa_w, cfa_h;  /* Bayer frame size */
    int32_t w, h;          /* plane width and height */
    int32_t nprec;         /* precincts per frame, (h + 1) / 2 */
    int32_t hdr_len;       /* bytes of hdr in use */
    uint8_t hdr[256];      /* SOC up to (not including) the first SLH */
    uint8_t wgt[50];       /* the 25 (gain, priority) pairs of WGT */
    int32_t qpih;          /* quantiser: 0 deadzone, 1 uniform */
} tico_header;

/* One frame as four planes of w × rows samples, row after row, no padding.
 * The structure owns its planes. */
typedef struct tico_planes {
    int32_t w, rows;
    uint16_t* p[4];
} tico_planes;

/* The rate request of an encode. */
typedef struct tico_rc {
    int32_t mode;    /* 0 fixed rate, 1 byte budget per precinct */
    int32_t q, r;    /* mode 0: Q and R of every precinct */
    int32_t budget;  /* mode 1: bytes of every precinct after its 12-byte header */
    int32_t q0, r0;  /* mode 1: the finest rate allowed */
} tico_rc;

/* A frame's band coefficients: planes 0..2 as eight band arrays each (band b holds
 * one line per precinct, line p at p * width(b)), then plane 3 as 2 * nprec rows
 * of w values. In one buffer of 8 * w * nprec values the arrays lie in that order. */
typedef struct tico_coeffs {
    int32_t w, nprec;
    int32_t* band[25];
} tico_coeffs;

/* Result codes of the decode side (0 is success):
 *  -1  parse: fewer than 4 bytes or no SOC;  in a slice: fewer than 7 bytes of
 *      the precinct left for a packet header
 *  -2  parse: a marker position does not hold FF;  in a slice: raw flag set
 *  -3  parse: WGT length not 0x0034;  in a slice: packet larger than what is
 *      left of its precinct
 *  -4  parse: len <= 5, PIH or WGT missing, a segment running past the buffer or
 *      a header over 256 bytes;  in a slice: a bit-plane count code of more than
 *      64 one-bits
 *  -5  a bit-plane count above TICO_MAX_COUNT
 *  -6  plane size above TICO_MAX_PLANE_W x TICO_MAX_PLANE_H
 *  -10 a slice does not start with FF 20 or is cut short (while decoding)
 *  -11 fewer than 12 bytes left for a precinct header
 *  -12 precinct length larger than the bytes after its header
 *  -20 a slice does not start with FF 20 or is cut short (while locating)
 *  -21 fewer than 12 bytes left for a precinct header (while locating)
 *  -30 plane or coefficient size differs from the header's
 *  -31 working memory could not be allocated
 * The encode side returns a byte count, 0 for any failure; slices are written to out
 * as they are coded, so an encode that fails leaves out in any state. */
#define TICO_MAX_COUNT 22     /* 14-bit samples never need more bit planes */
#define TICO_MAX_PLANE_W 8192 /* largest plane (half the Bayer size) accepted */
#define TICO_MAX_PLANE_H 8192

int32_t tico_parse_header(const uint8_t* cs, size_t len, tico_header* out);

/* Four planes of w x rows samples, not cleared (a decode that succeeds writes every
 * sample); NULL when they cannot be made. */
tico_planes* tico_planes_alloc(int32_t w, int32_t rows);
void tico_planes_free(tico_planes* planes);

/* out must be hd->w wide and 2 * hd->nprec rows high (else -30, out untouched).
 * threads <= 0: one per processor. Slices are decoded and transformed into out as
 * they are read, so a decode that fails leaves out in any state: callers must not
 * use its planes. On several failing slices, the code of the first. */
int32_t tico_decode(const uint8_t* cs, size_t len, const tico_header* hd, tico_planes* out,
                    int32_t threads);
uint64_t tico_encode(const tico_planes* in, const tico_header* tpl, const tico_rc* rc,
                     uint8_t* out, size_t cap, int32_t threads);

/* Process-wide switches, set before work starts and read by the workers without locking.
 * g_prof holds the accumulated stage figures of the GPU-support steps, written only under
 * g_prof_mu: 0 encode histograms, 1 rate search, 2 packet headers and counts, 3 codestream
 * assembly, 4 decode planning (seconds), 6 precincts whose warm-started rate differed from
 * the exact search (check mode with profiling on); 5 and 7 stay 0. */
extern int32_t g_prof_on;      /* stage profiling on when not 0 */
extern double g_prof[8];
extern pthread_mutex_t g_prof_mu;
extern int32_t g_rc_warm;      /* GPU encode plan: start each rate search from the previous precinct's (1) */
extern int32_t g_rc_check;     /* GPU encode plan: also run the exact search and keep its result */

void tico_prof_enable(int32_t on);
void tico_rc_mode(int32_t warm, int32_t check);
/* Copies the 8 figures into out and zeroes them. */
void tico_prof_take(double* out);

/* Coefficient sets: the 25 offsets and 8 band widths of (w, nprec) (either array may
 * be NULL); the result is the value count 8 * w * nprec. */
int64_t tico_coeffs_layout(int32_t w, int32_t nprec, int64_t* offsets, int32_t* widths);
tico_coeffs* tico_coeffs_wrap(int32_t* buffer, int32_t w, int32_t nprec);
void tico_coeffs_unwrap(tico_coeffs* coeffs);
/* Entropy decoding only; on success every coefficient position is written. */
int32_t tico_decode_coeffs(const uint8_t* cs, size_t len, const tico_header* hd,
                           tico_coeffs* coeffs, int32_t threads);
uint64_t tico_encode_coeffs(const tico_coeffs* coeffs, const tico_header* tpl, const tico_rc* rc,
                            uint8_t* out, size_t cap, int32_t threads);

/* ---- Plans of the GPU path: the sequential parts of entropy coding on the processor,
 * the per-group work elsewhere on the same coefficient buffer ---- */

/* The segment table of (w, nprec): 26 segments in packet order, 7 int32 each (base in the
 * coefficient buffer, precinct stride, width, first group, group count, gain, priority),
 * and group_segment[g] (int16) for every group of a precinct; either may be NULL, and so
 * may hd (weights 0). Returns the groups per precinct. */
int32_t tico_enc_tables(int32_t w, int32_t nprec, const tico_header* hd, int32_t* segments,
                        int16_t* group_segment);
/* out[2j], out[2j + 1]: packet j's first group within a precinct and its group count. */
void tico_enc_packets(int32_t w, int32_t* out);
/* Bytes of one precinct's staging area in the GPU bit buffer: 24 * w + 4096. */
int64_t tico_enc_stage_per_prec(int32_t w);

typedef struct tico_encplan tico_encplan;
typedef struct tico_decplan tico_decplan;

/* Chooses Q and R of every precinct and codes everything but the data and sign bits.
 * counts: raw count of every group (precinct p's at p * Gp); limits: the four zero-limits
 * of its coefficients, one byte each, first coefficient lowest; histograms (nullable): 2112
 * per precinct, 66 per segment slot (33 raw counts, 33 zero-limits). Receives, when not
 * NULL: group_bits (pairs per group), packet_bits (pairs at 16p + 2j) with the bit
 * positions of data and signs in the GPU bit buffer, qr (pairs per precinct). NULL only
 * when no memory could be had. */
tico_encplan* tico_encplan_run(int32_t w, int32_t nprec, const tico_header* tpl, const tico_rc* rc,
                               const uint8_t* counts, const uint32_t* limits, const uint32_t* histograms,
                               int32_t* group_bits, int32_t* packet_bits, int32_t* qr, int32_t threads);
int32_t tico_encplan_ok(const tico_encplan* plan);
/* Assembles the codestream with the data and sign bits from gpu_bits; 0 when the plan
 * failed or the result exceeds cap. Frees the plan in every case. */
uint64_t tico_encplan_finish(tico_encplan* plan, const uint8_t* gpu_bits, uint8_t* out, size_t cap);

/* Reads slices, headers and counts of a codestream: the counts of every group, Q and R
 * of every precinct, and the bit positions from the start of cs of each packet's data
 * and signs (16 per precinct) and of each group's data (nullable). NULL only when no
 * memory could be had. */
tico_decplan* tico_decplan_run(const uint8_t* cs, size_t len, const tico_header* hd, uint8_t* counts_out,
                               int32_t* group_bits, int32_t* qr_out, int32_t* packet_bits, int32_t threads);
int32_t tico_decplan_error(const tico_decplan* plan);
void tico_decplan_free(tico_decplan* plan);

/* ---- Plane processing (between decode and encode) and plane preview ---- */

/* Lanczos-3 resample of one plane of sw × sh samples into dst of dw × dh. */
void tico_resample(const uint16_t* src, int32_t sw, int32_t sh, uint16_t* dst, int32_t dw, int32_t dh,
                   int32_t threads);
/* The resample table of one axis: returns the taps per output (0 for a size below 1) and,
 * when not null, fills first (n_out first source indices) and weights (n_out × taps). */
int32_t tico_resample_kernel(int32_t n_in, int32_t n_out, int32_t* first, float* weights);
/* Linear gain in light; plane 0 is clamped to white, the others to 16383. */
void tico_apply_gain(tico_planes* planes, int32_t black, int32_t white, double gain);
/* Spatial (0..100) and, with the previous frame's planes of the same size, temporal
 * (0..100) noise reduction of all four planes. prev may be null. */
void tico_denoise(tico_planes* planes, const tico_planes* prev, int32_t spatial, int32_t temporal,
                  int32_t threads);
/* Colour noise reduction of planes 1 and 2 guided by plane 0; strength 1..100, 0 or less
 * does nothing. */
void tico_chroma_denoise(tico_planes* planes, int32_t strength, int32_t threads);
/* The chroma filter's weights for a strength: out[5] = {guide, colour of plane 1, guide,
 * colour of plane 2, radius}; returns 1, or 0 (out untouched) for strength 0 or less. */
int32_t tico_chroma_params(const tico_planes* planes, int32_t strength, float* out);

/* 8-bit RGBA (w × rows pixels, alpha 255) of planes 0..2. matrix: 9 floats, row-major;
 * post: optional second matrix; tone 1..4 or none; transfer 0 sRGB, 2 linear, else
 * gamma 1/2.4; lut: lut_size³ RGB triples, red fastest, used when lut_size > 1. */
void tico_preview_rgba_lut(const tico_planes* planes, int32_t black, const float* matrix, const float* post,
                           int32_t tone, int32_t transfer, const float* lut, int32_t lut_size, float wb_r,
                           float wb_b, float exposure, uint8_t* rgba, int32_t threads);
void tico_preview_rgba_ex(const tico_planes* planes, int32_t black, const float* matrix, const float* post,
                          int32_t tone, int32_t transfer, uint8_t* rgba, int32_t threads, float wb_r, float wb_b,
                          float exposure);

/* A look tabulated on the square root of light: light v > 0 becomes the value at
 * u = sqrt(min(v, limit) / limit) * steps, values[floor(u)] + (values[floor(u) + 1] -
 * values[floor(u)]) * (u - floor(u)) in floats as written; other light (and NaN) 0.
 * values holds steps + 2 entries. A look without values, with steps < 1 or a limit
 * not above 0 is refused: nothing is written. */
typedef struct tico_look {
    const float* values;
    int32_t steps;
    float limit;
} tico_look;

/* The look of n values, in place. */
void tico_look_apply(const tico_look* look, float* values, int64_t n);

/* Developed light of planes 0..2, 3 floats a pixel (w × rows), by the preview's first
 * steps: square-root decoding, white balance and exposure, highlight softening and the
 * matrix; then tone 3 (N-Log) or 4 (Log3G10) per channel (tabulated, within 1e-4 of the
 * curve), any other tone leaves it linear; then the look, when not NULL (a refused
 * look: nothing is developed). */
void tico_develop_rgb(const tico_planes* planes, int32_t black, const float* matrix, int32_t tone, float wb_r,
                      float wb_b, float exposure, const tico_look* look, float* rgb, int32_t threads);

#ifdef __cplusplus
}
#endif
#endif
