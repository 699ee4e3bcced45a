#pragma once
// What the OpenCL users of the core share: the device choice and checked calls.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <string>

namespace kq::opencl {

// The first GPU-type device of any platform; a CPU-type one (such as PoCL) only
// when KQ_GPU_ALLOW_CPU=1. Throws KQError.unavailable("OpenCL") when there is none.
cl_device_id chooseDevice();

// The name of an OpenCL error code ("CL_OUT_OF_RESOURCES", or "código n").
std::string codeName(cl_int err);

// Every OpenCL call is checked: a failure throws KQError.io "OpenCL: what (code)",
// never passes as success.
void check(cl_int err, const char* what);

} // namespace kq::opencl
