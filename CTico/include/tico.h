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

#ifdef __cplusplus
}
#endif
#endif
