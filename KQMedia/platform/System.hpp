#pragma once
// The Linux facts the core needs: folders, processors, memory, languages.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq::platform {

std::filesystem::path homeFolder();     // $HOME, else the password database
std::filesystem::path dataHome();       // $XDG_DATA_HOME, else ~/.local/share
std::filesystem::path configHome();     // $XDG_CONFIG_HOME, else ~/.config
std::filesystem::path cachesFolder();   // $XDG_CACHE_HOME, else ~/.cache

// Processors this process may run on; tests may pin it (0 clears the pin).
int processorCount();
void setProcessorCountForTesting(int count);

// A new random (version 4) UUID in its standard upper-case text form.
std::string newUUID();
// The upper-case text of a UUID written in either case; none for other text.
std::optional<std::string> canonicalUUID(std::string_view text);

// Asks for the whole 2 MiB pages within [data, data + bytes) to be backed by huge
// pages: a frame-sized buffer then costs a few page faults instead of thousands,
// which matter in a virtual machine. Only a hint; memory of any allocator.
void adviseHugePages(void* data, size_t bytes);
// At least `bytes` (one page when 0) in whole huge pages, so advised; std::free
// releases it. Null when out of memory.
void* allocateHugePages(size_t bytes);

// Resident anonymous memory plus swap of this process in bytes, -1 when unknown.
long long footprintBytes();

// The user's ordered preferred language tags (e.g. "pt-BR", "en"): the entries of
// LANGUAGE, then the first of LC_ALL, LC_MESSAGES, LANG; "C"/"POSIX" read as "en".
std::vector<std::string> preferredLanguages();

} // namespace kq::platform
