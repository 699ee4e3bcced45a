/*
 * Opens one OpenCL device for the process and hands out its queues and compiled programs. The
 * first call to device() picks the hardware and creates the context, and later calls return the
 * same object or repeat the same failure. Programs are cached by source and options under a mutex,
 * with a file lock around each build to hold off other processes. Status codes from OpenCL become
 * exceptions through check, or are handled where a fallback or a fuller message exists.
 */
#include "platform/OpenCL.hpp"

#include "container/KQError.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace kq::opencl {

namespace {

// The folder of the driver's compiled kernels (PoCL's rule), where the build lock lives.
std::filesystem::path kernelCacheFolder() {
    if (const char* dir = std::getenv("POCL_CACHE_DIR"); dir && *dir) return dir;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg)
        return std::filesystem::path(xdg) / "pocl" / "kcache";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".cache" / "pocl" / "kcache";
    return {};
}

// Held while a program builds: PoCL aborts when processes sharing its kernel cache
// build the same program at once. Without a lockable folder the build goes ahead.
class BuildLock {
public:
    // Each failure leaves the object without a lock instead of throwing: no folder returns early,
    // and a folder that cannot be created makes the open fail, so fd_ stays -1.
    BuildLock() {
        const std::filesystem::path folder = kernelCacheFolder();
        if (folder.empty()) return;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        // The lock belongs to the open file, so close-on-exec keeps a child program from
        // inheriting it and holding it after the build.
        fd_ = ::open((folder / "tavo-raw-build.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~BuildLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }
    BuildLock(const BuildLock&) = delete;
    BuildLock& operator=(const BuildLock&) = delete;

private:
    int fd_ = -1;
};

} // namespace

// State behind a Device, reached by pointer, so copies of a Device share the same cache and queue.
// Nothing deletes it.
struct Device::Impl {
    std::mutex programLock;  // guards programs, held through a build
    std::map<std::pair<std::string, std::string>, cl_program> programs;
    std::mutex queueLock;
    cl_command_queue queue = nullptr;  // the one queue of a processor-type device
};

cl_command_queue Device::queue() {
    cl_int err = CL_SUCCESS;
    // A GPU caller gets a fresh queue and holds its sole reference.
    if (!processor_) {
        cl_command_queue q = clCreateCommandQueue(context_, id_, CL_QUEUE_PROFILING_ENABLE, &err);
        check(err, "fila de comandos");
        return q;
    }
    std::lock_guard guard(impl_->queueLock);
    if (!impl_->queue) {
        impl_->queue = clCreateCommandQueue(context_, id_, CL_QUEUE_PROFILING_ENABLE, &err);
        check(err, "fila de comandos");
    }
    // Impl keeps the reference from creation and each caller gets one more: after two calls the
    // count is 3, and both releases bring it back to 1. Without the retain, the first caller to
    // release would destroy the queue for the rest.
    check(clRetainCommandQueue(impl_->queue), "fila de comandos");
    return impl_->queue;
}

cl_program Device::program(const std::string& source, const std::string& options, const std::string& what) {
    // Held through the build: a second user of the same text waits for the first.
    std::lock_guard guard(impl_->programLock);
    // Options are part of the key because the same source built with other options is a different
    // program.
    const auto key = std::pair(source, options);
    // The cache owns the reference and none is added here, so callers must not release the
    // program.
    if (const auto it = impl_->programs.find(key); it != impl_->programs.end()) return it->second;
    const char* text = source.c_str();
    const size_t length = source.size();
    cl_int err = CL_SUCCESS;
    cl_program p = clCreateProgramWithSource(context_, 1, &text, &length, &err);
    check(err, "programa");
    {
        // The scope ends right after the build, so other processes do not wait while the log is
        // read. This lock is taken with programLock already held.
        const BuildLock lock;
        err = clBuildProgram(p, 1, &id_, options.c_str(), nullptr, nullptr);
    }
    if (err != CL_SUCCESS) {
        size_t size = 0;
        std::string log;
        // The size counts the closing NUL, so 1 means an empty log; the message then falls back to
        // the error code's name.
        if (clGetProgramBuildInfo(p, id_, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size) == CL_SUCCESS && size > 1) {
            log.resize(size);
            clGetProgramBuildInfo(p, id_, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr);
            // Cuts at the first NUL, so the terminator does not end up inside the exception text.
            log.resize(log.find('\0') == std::string::npos ? log.size() : log.find('\0'));
        }
        clReleaseProgram(p);
        throw KQError::io("OpenCL: compilação de " + what + " falhou: " + (log.empty() ? codeName(err) : log));
    }
    // Reached only after a successful build, so a failed one is tried again on the next request.
    impl_->programs.emplace(key, p);
    return p;
}

namespace {

// The first device of the type on any platform.
cl_device_id firstOfType(const std::vector<cl_platform_id>& platforms, cl_device_type type) {
    for (cl_platform_id p : platforms) {
        cl_device_id d = nullptr;
        cl_uint n = 0;
        // At most one device is stored while n counts all that match; a platform with none reports
        // an error and the search moves on.
        if (clGetDeviceIDs(p, type, 1, &d, &n) == CL_SUCCESS && n > 0) return d;
    }
    return nullptr;
}

Device open() {
    cl_uint platformCount = 0;
    // With no driver installed the ICD loader may return an error rather than a count of zero, so
    // both are taken as no platform.
    if (clGetPlatformIDs(0, nullptr, &platformCount) != CL_SUCCESS || platformCount == 0)
        throw KQError::unavailable("OpenCL: nenhuma plataforma instalada (instale pocl-opencl-icd para o "
                                   "processador, ou o controlador OpenCL da GPU)");
    std::vector<cl_platform_id> platforms(platformCount);
    check(clGetPlatformIDs(platformCount, platforms.data(), nullptr), "plataformas");
    bool processor = false;
    // GPUs are sought on every platform before any processor, so a processor driver listed first
    // does not win over a GPU.
    cl_device_id id = firstOfType(platforms, CL_DEVICE_TYPE_GPU);
    if (!id) {
        id = firstOfType(platforms, CL_DEVICE_TYPE_CPU);
        processor = true;
    }
    if (!id)
        throw KQError::unavailable("OpenCL: nenhum dispositivo de GPU ou de processador (instale pocl-opencl-icd)");
    cl_int err = CL_SUCCESS;
    cl_context context = clCreateContext(nullptr, 1, &id, nullptr, nullptr, &err);
    if (err != CL_SUCCESS) throw KQError::unavailable("OpenCL: contexto (" + codeName(err) + ")");
    // Lives with the process: users keep its programs and queues to the end.
    return Device(id, context, processor, new Device::Impl);
}

} // namespace

Device& device() {
    // The device, or why there is none; looked for once.
    static std::string missing;
    // Initialisation of a local static runs once even when threads race here. A KQError is caught
    // and its text kept, so later calls throw the same reason without searching again.
    static Device* const opened = []() -> Device* {
        try {
            return new Device(open());
        } catch (const KQError& e) {
            missing = e.detail();
            return nullptr;
        }
    }();
    if (!opened) throw KQError::unavailable(missing);
    return *opened;
}

bool transcoderMayUse(const Device& d) {
    if (!d.processor()) return true;
    const char* allow = std::getenv("KQ_GPU_ALLOW_CPU");
    if (!allow) return false;
    std::string value(allow);
    // Lower-casing makes "YES" and "True" count; "on" or an empty value is refused. The cast
    // matters because tolower is undefined for negative char values.
    for (char& c : value) c = char(std::tolower(static_cast<unsigned char>(c)));
    return value == "1" || value == "yes" || value == "true";
}

cl_device_id chooseDevice() { return device().id(); }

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
    // Codes not listed keep their number: -9999 gives "código -9999".
    default: return "código " + std::to_string(err);
    }
}

void check(cl_int err, const char* what) {
    if (err != CL_SUCCESS) throw KQError::io(std::string("OpenCL: ") + what + " (" + codeName(err) + ")");
}

} // namespace kq::opencl
