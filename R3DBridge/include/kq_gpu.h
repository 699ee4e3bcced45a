#ifndef KQ_GPU_H
#define KQ_GPU_H
/* GPU side of the R3D bridge: a decode context develops the frames of one clip into a
 * caller's half-float RGBA destination. Frames are decompressed ahead of the one asked
 * for by a small pool of worker jobs, developed by the engine and converted on the
 * OpenCL device. A job that does not answer in time marks the context unresponsive;
 * it then refuses further work. Codes:
 *  -1  null context or destination
 *  -2  reopen: the clip does not open; dump: the frame could not be submitted
 *  -3  reopen: other geometry, or unresponsive; dump: the job or the file write failed
 *  -4  decode: frame outside the clip, a job failed, a submission failed
 *  -5  decode: the jobs stopped answering, or the development failed; dump: no answer
 *  -6  decode: destination too small, or the OpenCL conversion failed */
#include "kq_r3d.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kq_gpu kq_gpu;
struct _cl_device_id;
struct _cl_mem;

/* Sets the file that receives the bridge's debug lines; NULL or "" turns them off. */
void kq_gpu_set_debug(const char* path);

/* Appends "<sec>.<msec> [gpu] <message>\n" to the debug file when one is set. */
void kq_gpu_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* device: the process's OpenCL device (null: none), whose context the frames are
 * developed in. depth: frames decompressed ahead, 6 when 0 or less. NULL on failure,
 * with the reason in kq_gpu_open_error(). */
kq_gpu* kq_gpu_open(const char* path, struct _cl_device_id* device, int32_t depth, int32_t* width, int32_t* height,
                    int32_t* frames, float* fps);
/* Loads the OpenCL device and builds the develop kernels that every context shares,
 * so that a kq_gpu_open after it (or waiting for it, from another thread) finds them
 * ready; for a caller with other work meanwhile. Failures are kq_gpu_open's to report. */
void kq_gpu_prepare(void);
/* The reason of the last failed kq_gpu_open (a copy, valid until the next open). */
const char* kq_gpu_open_error(void);
/* An unresponsive context stays allocated for the rest of the process. */
void kq_gpu_close(kq_gpu* gpu);
const char* kq_gpu_last_error(kq_gpu* gpu);
/* 1 when frames are also decompressed on the GPU; the engine decompresses on the processor. */
int32_t kq_gpu_full(kq_gpu* gpu);
void kq_gpu_set_stride(kq_gpu* gpu, int32_t stride);
void kq_gpu_set_fast(kq_gpu* gpu, int32_t fast);
/* First frame not to prefetch; 0 or less, or past the clip, means its end. */
void kq_gpu_set_limit(kq_gpu* gpu, int32_t limit);
/* As kq_r3d_set_size: the size later frames develop at; the resample runs on the device. */
void kq_gpu_set_size(kq_gpu* gpu, int32_t width, int32_t height);
/* Switches to a clip of the same geometry. */
int32_t kq_gpu_reopen(kq_gpu* gpu, const char* path);
/* Four half floats a pixel into dst, rows dst_width pixels apart; dst must hold at least
 * the output size: (width / d) × (height / d), or the size set by kq_gpu_set_size. */
int32_t kq_gpu_decode(kq_gpu* gpu, int32_t frame, int32_t decimation, const kq_r3d_params* params, uint16_t* dst,
                      int32_t dst_width, int32_t dst_height, int32_t* out_width, int32_t* out_height);
/* The same into a buffer of the process's OpenCL context, complete when the call
 * returns: the developed frame never leaves the device. */
int32_t kq_gpu_decode_buffer(kq_gpu* gpu, int32_t frame, int32_t decimation, const kq_r3d_params* params,
                             struct _cl_mem* dst, int32_t dst_width, int32_t dst_height, int32_t* out_width,
                             int32_t* out_height);
/* The encoder's frame of 10-bit 4:2:0 video-range codes, each in the low 10 bits of a
 * 16-bit sample: luma rows luma_stride samples apart, then Cb from sample cb_at and Cr
 * from cr_at, at half the width and height, rows chroma_stride apart; bt2020 1 for the
 * BT.2020 matrix, 0 for BT.709. */
typedef struct kq_gpu_x420 {
    int32_t luma_stride;
    int32_t cb_at;
    int32_t cr_at;
    int32_t chroma_stride;
    int32_t bt2020;
} kq_gpu_x420;
/* Later kq_gpu_decode_buffer calls write each frame as such codes, the same as the half
 * floats they would write give in the filters' conversion (dst then holds the whole
 * layout at the output size); NULL: half floats again. */
void kq_gpu_set_x420(kq_gpu* gpu, const kq_gpu_x420* layout);
/* Writes the decompressed frame at the decimation (the engine's four planes of 16-bit
 * samples, native byte order, each reduced to 1/d of its width and rows by the rounded
 * mean of every d × d block) to path; the byte count or a negative code. */
int64_t kq_gpu_dump_host(kq_gpu* gpu, int32_t frame, int32_t decimation, const char* path);

/* Test aids: how long a wait for a job lasts before the context counts as unresponsive
 * (default 60 s); while held, worker jobs of every context wait before working; the
 * frames in flight or finished but not consumed, in order (their count, at most cap written). */
void kq_gpu_set_wait_limit(kq_gpu* gpu, int32_t milliseconds);
void kq_gpu_hold_jobs(int32_t hold);
int32_t kq_gpu_pending_frames(kq_gpu* gpu, int32_t* frames, int32_t cap);

#ifdef __cplusplus
}
#endif
#endif
