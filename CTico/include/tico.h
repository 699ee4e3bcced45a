#ifndef TICO_H
#define TICO_H
/* TICO RAW processor codec: four 14-bit sample planes per frame, coded as a
 * wavelet codestream. Plain functions over plain structures. */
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

#ifdef __cplusplus
}
#endif
#endif
