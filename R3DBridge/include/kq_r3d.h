#ifndef KQ_R3D_H
#define KQ_R3D_H
/* Processor side of the R3D bridge: clip questions, stills and developed frames from
 * the built-in develop engine. Paths are UTF-8; results are 0 or negative codes:
 *  -1  the engine is not initialised, or a null handle
 *  -2  the clip does not open
 *  -3  the caller's output is too small, or memory is missing
 *  -4  the frame could not be read, decoded or developed */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Develop parameters of one frame. */
typedef struct kq_r3d_params {
    int32_t iso;        /* 0 or less keeps the clip's */
    float kelvin;       /* 0 or less keeps the clip's */
    int32_t hasTint;    /* non-zero: tint replaces the clip's */
    float tint;
    float exposureEV;   /* stops added to the clip's exposure adjustment */
    int32_t colorSpace; /* 0 Log3G10 on REDWideGamutRGB, 1 N-Log, 2 Rec.709 */
    int32_t rolloff;    /* Rec.709 only: 0 none, 1 hard, 2 medium, 3 soft; negative keeps the clip's */
    int32_t contrast;   /* Rec.709 only: 0 low, 1 medium, 2 high, 3 none; negative keeps the clip's */
    int32_t chromaNR;   /* negative keeps the clip's; 0 off; positive on */
} kq_r3d_params;

typedef struct kq_r3d_handle kq_r3d_handle;

int32_t kq_r3d_compiled(void);
/* The built-in engine needs no library folder; folder may be null. */
int32_t kq_r3d_init(const char* folder);
int32_t kq_r3d_has_metal(void);
const char* kq_r3d_version(void);

int32_t kq_r3d_clip_info(const char* path, int32_t* width, int32_t* height, int32_t* frames);
/* use_default non-zero: the clip's settings with its .RMD sidecar applied; else the
 * clip's own as-shot settings. sidecar: 1 when a sidecar was read. */
int32_t kq_r3d_wb(const char* path, int32_t use_default, float* kelvin, float* tint, int32_t* iso, float* exposure,
                  int32_t* sidecar);
/* 8-bit RGBA (alpha 255) of one frame at full size, or half size with half set; Log3G10
 * or, with rec709 set, Rec.709 with medium contrast and roll-off. */
int32_t kq_r3d_decode_rgba2(const char* path, int32_t frame, int32_t half, int32_t rec709, uint8_t* dst,
                            size_t dst_bytes, int32_t* out_width, int32_t* out_height, float ev);

/* NULL when the engine is not ready or the clip does not open. */
kq_r3d_handle* kq_r3d_open(const char* path, int32_t* width, int32_t* height, int32_t* frames, float* fps);
void kq_r3d_close(kq_r3d_handle* handle);
/* Four half floats (RGBA, alpha 1) a pixel at (width / d) × (height / d); decimation d
 * is 2 or 4 when so requested, else 1; or at the handle's size when one is set.
 * capacity: pixels dst can hold. */
int32_t kq_r3d_decode_half(kq_r3d_handle* handle, int32_t frame, int32_t decimation, const kq_r3d_params* params,
                           uint16_t* dst, size_t capacity, int32_t* out_width, int32_t* out_height);
/* Develops the later frames at width × height, whatever the decimation: the planes
 * (half the Bayer size) resampled once to the size a consumer needs. 0 × 0, or a
 * size outside 1 … 16384, goes back to the decimation's sizes. */
void kq_r3d_set_size(kq_r3d_handle* handle, int32_t width, int32_t height);

#ifdef __cplusplus
}
#endif
#endif
