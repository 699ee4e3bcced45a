/*
 * Picks the compute device and turns OpenCL status codes into exceptions. Having no usable device
 * is reported as unavailable, while a failed call that goes through check throws an io error
 * carrying the name from codeName. chooseDevice keeps nothing between calls, so each call asks the
 * platforms again.
 */
#include "platform/OpenCL.hpp"

#include "container/KQError.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace kq::opencl {

cl_device_id chooseDevice() {
    cl_uint platformCount = 0;
    if (clGetPlatformIDs(0, nullptr, &platformCount) != CL_SUCCESS || platformCount == 0)
        throw KQError::unavailable("OpenCL");
    std::vector<cl_platform_id> platforms(platformCount);
    check(clGetPlatformIDs(platformCount, platforms.data(), nullptr), "plataformas");
    const char* allow = std::getenv("KQ_GPU_ALLOW_CPU");
    const bool cpuAllowed = allow && std::strcmp(allow, "1") == 0;
    // The type is the outer loop, so a GPU on the last platform still wins over a CPU device on
    // the first.
    for (cl_device_type type : {cl_device_type(CL_DEVICE_TYPE_GPU), cl_device_type(CL_DEVICE_TYPE_CPU)}) {
        if (type == CL_DEVICE_TYPE_CPU && !cpuAllowed) break;
        for (cl_platform_id p : platforms) {
            cl_device_id d = nullptr;
            cl_uint n = 0;
            // A platform without a device of this type answers with an error, which only moves the
            // search on to the next one.
            if (clGetDeviceIDs(p, type, 1, &d, &n) == CL_SUCCESS && n > 0) return d;
        }
    }
    throw KQError::unavailable("OpenCL");
}

std::string codeName(cl_int err) {
    switch (err) {
    case CL_DEVICE_NOT_FOUND: return "CL_DEVICE_NOT_FOUND";
    case CL_MEM_OBJECT_ALLOCATION_FAILURE: return "CL_MEM_OBJECT_ALLOCATION_FAILURE";
    case CL_OUT_OF_RESOURCES: return "CL_OUT_OF_RESOURCES";
    case CL_OUT_OF_HOST_MEMORY: return "CL_OUT_OF_HOST_MEMORY";
    case CL_BUILD_PROGRAM_FAILURE: return "CL_BUILD_PROGRAM_FAILURE";
    case CL_INVALID_VALUE: return "CL_INVALID_VALUE";
    case CL_INVALID_KERNEL_ARGS: return "CL_INVALID_KERNEL_ARGS";
    case CL_INVALID_WORK_GROUP_SIZE: return "CL_INVALID_WORK_GROUP_SIZE";
    case CL_INVALID_BUFFER_SIZE: return "CL_INVALID_BUFFER_SIZE";
    case CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST: return "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST";
    // -48, for example, has no case above and gives "código -48".
    default: return "código " + std::to_string(err);
    }
}

void check(cl_int err, const char* what) {
    if (err != CL_SUCCESS) throw KQError::io(std::string("OpenCL: ") + what + " (" + codeName(err) + ")");
}

} // namespace kq::opencl
