#pragma once
// The process's OpenCL device, shared by every user of it (the RAW transcoder, the
// develop engine, the H.265 filters): one device, one context, programs built once,
// and checked calls.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <string>

namespace kq::opencl {

class Device {
public:
    cl_device_id id() const { return id_; }
    cl_context context() const { return context_; }
    // A processor-type device (such as PoCL) rather than a GPU.
    bool processor() const { return processor_; }

    // A command queue with profiling, for one user; the caller releases it. On a
    // processor-type device every call gives the process's one queue: PoCL aborts
    // when kernels of several queues are in flight at once, and each of its kernels
    // already runs on every core.
    cl_command_queue queue();

    // The program of a kernel text built with options, once per process and kept;
    // builds in other processes that share the driver's kernel cache wait for each
    // other. Throws KQError.io "OpenCL: compilação de <what> falhou: <log>"; a failed
    // build is not kept.
    cl_program program(const std::string& source, const std::string& options, const std::string& what);

    struct Impl;
    Device(cl_device_id id, cl_context context, bool processor, Impl* impl)
        : id_(id), context_(context), processor_(processor), impl_(impl) {}

private:
    cl_device_id id_;
    cl_context context_;
    bool processor_;
    Impl* impl_;
};

// The process's device, chosen on first use and kept: the first GPU-type device of
// any platform, else the first processor-type one. Without any, every call throws
// KQError.unavailable with what is missing and the package that provides it.
Device& device();

// Whether the RAW transcoder may run on the device: a GPU always, a processor-type
// device only with KQ_GPU_ALLOW_CPU set to 1, yes or true (it has its own
// processor codec).
bool transcoderMayUse(const Device& d);

// The device's id (device() without the rest).
cl_device_id chooseDevice();

// The name of an OpenCL error code ("CL_OUT_OF_RESOURCES", or "código n").
std::string codeName(cl_int err);

// Every OpenCL call is checked: a failure throws KQError.io "OpenCL: what (code)",
// never passes as success.
void check(cl_int err, const char* what);

} // namespace kq::opencl
