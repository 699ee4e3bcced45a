#ifndef KQ_GPU_H
#define KQ_GPU_H
/* GPU side of the R3D bridge. */
#ifdef __cplusplus
extern "C" {
#endif

/* Sets the file that receives the bridge's debug lines; NULL or "" turns them off. */
void kq_gpu_set_debug(const char* path);

/* Appends "<sec>.<msec> [gpu] <message>\n" to the debug file when one is set. */
void kq_gpu_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
#endif
