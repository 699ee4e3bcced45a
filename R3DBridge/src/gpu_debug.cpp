/*
 * Appends timestamped diagnostic lines to a file chosen at run time, and drops messages while the
 * path is empty. One mutex covers both the path and the write, so messages from several threads do
 * not interleave.
 */
#include "kq_gpu.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace {
std::mutex debugMutex;
std::string debugPath;
} // namespace

extern "C" void kq_gpu_set_debug(const char* path) {
    std::lock_guard lock(debugMutex);
    // A null path switches logging off, like an empty one.
    debugPath = path ? path : "";
}

extern "C" void kq_gpu_debug(const char* format, ...) {
    std::lock_guard lock(debugMutex);
    if (debugPath.empty()) return;
    FILE* file = std::fopen(debugPath.c_str(), "a");
    if (!file) return;
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(file, "%ld.%03ld [gpu] ", long(now.tv_sec), long(now.tv_nsec / 1000000));
    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
    std::fputc('\n', file);
    std::fclose(file);
}
