#pragma once
// What the benchmarks read of their own process: processor time and memory.
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/resource.h>

namespace kq::bench {

// Processor seconds of every thread of the process so far.
inline double processorSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A size field of /proc/self/status ("VmHWM:", "VmRSS:") in bytes; -1 when absent.
inline long long statusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::char_traits<char>::length(field)) * 1024;
    return -1;
}

// Makes the current resident size the new peak.
inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

} // namespace kq::bench
