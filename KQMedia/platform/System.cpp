/*
 * Answers questions about the machine and user from the environment, the kernel and the C library:
 * folders, processor count, memory use and languages. It also makes UUIDs and large-page memory.
 * Most lookups fall through a chain of sources, taking the first usable one.
 */
#include "platform/System.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <random>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

namespace kq::platform {
namespace fs = std::filesystem;

// Unset and empty variables both come back as empty text, so callers need one test.
static std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

fs::path homeFolder() {
    if (auto h = env("HOME"); !h.empty()) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

static fs::path xdg(const char* variable, const char* fallback) {
    // XDG requires absolute paths; a relative value is ignored.
    if (auto v = env(variable); !v.empty() && v.front() == '/') return v;
    return homeFolder() / fallback;
}

fs::path dataHome() { return xdg("XDG_DATA_HOME", ".local/share"); }
fs::path configHome() { return xdg("XDG_CONFIG_HOME", ".config"); }
fs::path cachesFolder() { return xdg("XDG_CACHE_HOME", ".cache"); }

// Zero means not pinned; the setter turns negative counts into zero.
static std::atomic<int> pinnedProcessors{0};

int processorCount() {
    if (int pinned = pinnedProcessors.load(std::memory_order_relaxed); pinned > 0) return pinned;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this process may run on, so a restriction to 4 of 16 gives 4. The
    // online count below serves when the mask cannot be read.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(n) : 1;
}

void setProcessorCountForTesting(int count) { pinnedProcessors.store(count > 0 ? count : 0); }

std::string newUUID() {
    std::random_device random;  // the kernel's generator
    unsigned char b[16];
    for (int i = 0; i < 16; i += 4) {
        const unsigned v = random();
        // Each draw supplies four bytes, lowest first.
        for (int k = 0; k < 4; ++k) b[i + k] = (unsigned char)(v >> (8 * k));
    }
    // Keeps the low bits and forces the high ones: 0xA7 becomes 0x47 here, and 0xFF becomes 0xBF
    // on the next line.
    b[6] = (b[6] & 0x0F) | 0x40;  // version 4
    b[8] = (b[8] & 0x3F) | 0x80;  // RFC 4122 variant
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, the layout
        // canonicalUUID checks.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += hex[b[i] >> 4];
        text += hex[b[i] & 15];
    }
    return text;
}

std::optional<std::string> canonicalUUID(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? out[i] != '-' : !std::isxdigit((unsigned char)out[i])) return std::nullopt;
        out[i] = char(std::toupper((unsigned char)out[i]));
    }
    return out;
}

void adviseHugePages(void* data, size_t bytes) {
    constexpr uintptr_t huge = uintptr_t(2) << 20;
    // Rounds inwards to whole 2 MiB pages so memory outside the block is not advised: 8 MiB at
    // 0x300000 gives 0x400000 to 0xA00000, three pages. A block holding no whole page is skipped.
    const uintptr_t first = (uintptr_t(data) + huge - 1) & ~(huge - 1), end = (uintptr_t(data) + bytes) & ~(huge - 1);
    if (data && end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

void* allocateHugePages(size_t bytes) {
    constexpr size_t huge = size_t(2) << 20;
    // Rounds up to whole pages, at least one: 5 MiB becomes 6 and 0 becomes 2. The result is null
    // when allocation fails; otherwise it is released with std::free.
    const size_t size = std::max<size_t>((bytes + huge - 1) / huge, 1) * huge;
    void* data = std::aligned_alloc(huge, size);
    adviseHugePages(data, size);
    return data;
}

// Adds resident anonymous memory to swapped memory, leaving out file-backed pages. Gives -1 when
// the status file cannot be read or has neither field.
long long footprintBytes() {
    std::ifstream status("/proc/self/status");
    if (!status) return -1;
    std::string line;
    long long kib = 0;
    int found = 0;
    while (std::getline(status, line)) {
        for (const char* field : {"RssAnon:", "VmSwap:"}) {
            if (line.rfind(field, 0) == 0) {
                // atoll skips the blanks after the name and stops at the unit; the sum is in KiB.
                kib += std::atoll(line.c_str() + std::char_traits<char>::length(field));
                ++found;
            }
        }
    }
    return found ? kib * 1024 : -1;
}

// "pt_BR.UTF-8@euro" → "pt-BR"; "C" and "POSIX" → "en".
static std::string languageTag(std::string value) {
    // Cutting comes before the comparison so that "C.UTF-8" also becomes "en".
    if (auto cut = value.find_first_of(".@"); cut != std::string::npos) value.resize(cut);
    if (value == "C" || value == "POSIX") return "en";
    for (char& c : value)
        if (c == '_') c = '-';
    return value;
}

std::vector<std::string> preferredLanguages() {
    std::vector<std::string> tags;
    std::string list = env("LANGUAGE");
    for (size_t start = 0; start < list.size();) {
        size_t colon = list.find(':', start);
        if (colon == std::string::npos) colon = list.size();
        // Empty entries are skipped: "pt_BR::en" gives "pt-BR" and "en".
        if (colon > start) tags.push_back(languageTag(list.substr(start, colon - start)));
        start = colon + 1;
    }
    // Only the first non-empty variable counts, in the POSIX order of precedence. Its tag follows
    // the LANGUAGE list even if already there, and the result is empty when nothing is set.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto v = env(variable); !v.empty()) {
            tags.push_back(languageTag(v));
            break;
        }
    }
    return tags;
}

} // namespace kq::platform
