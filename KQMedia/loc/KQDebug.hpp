#pragma once
// Diagnostic log: lines go to "Desktop/raw teste compressao/kq_debug.log" under
// the home folder, only when the marker file kq_debug.on exists there.
#include <filesystem>
#include <optional>
#include <string_view>

namespace kq::KQDebug {

// The log file when logging is on; decided once per process on first use.
const std::optional<std::filesystem::path>& url();
// Appends "%9.3f " (seconds since the first line), the message and a line feed.
void log(std::string_view message);
// The process's memory footprint in MiB, -1 when unknown.
long long footprintMB();

} // namespace kq::KQDebug
