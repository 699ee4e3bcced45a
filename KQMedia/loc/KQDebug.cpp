/*
 * Writes timed diagnostic lines to a file that a marker switches on. The marker is looked up once,
 * then log appends a line per call, and without the marker it returns before it takes the lock or
 * formats anything. Failures to open or write are silent, so logging never stops the caller.
 */
#include "loc/KQDebug.hpp"

#include "platform/Numbers.hpp"
#include "platform/System.hpp"

#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace kq::KQDebug {
namespace fs = std::filesystem;

const std::optional<fs::path>& url() {
    static const std::optional<fs::path> file = [] {
        std::optional<fs::path> result;
        const fs::path folder = platform::homeFolder() / "Desktop" / "raw teste compressao";
        std::error_code ec;
        // symlink_status does not follow links, so a marker that is a link counts even when its
        // target is gone. Creating or removing the marker later changes nothing until the process
        // restarts.
        if (fs::exists(fs::symlink_status(folder / "kq_debug.on", ec))) result = folder / "kq_debug.log";
        return result;
    }();
    return file;
}

void log(std::string_view message) {
    const auto& file = url();
    if (!file) return;
    static std::mutex lock;
    // Taken before the clock is read, so the threads of one process write their lines in the order
    // of their stamps.
    std::lock_guard guard(lock);
    // Set by the first line logged, not at program start, so that line reads about 0.000.
    static const auto t0 = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string stamp = num::fixed(seconds, 3);
    // Pads the stamp to nine characters: "12.345" gets three spaces, and a longer stamp is written
    // whole.
    std::string line(stamp.size() < 9 ? 9 - stamp.size() : 0, ' ');
    line += stamp;
    line += ' ';
    line += message;
    line += '\n';
    // One append-mode write per line: other processes (the application and
    // kqconv) never overwrite or split our lines.
    int fd = ::open(file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

// The shift rounds down: one byte less than 150 MiB gives 149.
long long footprintMB() {
    long long bytes = platform::footprintBytes();
    return bytes < 0 ? -1 : bytes >> 20;
}

} // namespace kq::KQDebug
