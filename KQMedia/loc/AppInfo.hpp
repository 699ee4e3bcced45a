#pragma once
// The product's identity, folders and developer-mode switch.
#include <filesystem>
#include <string>
#include <string_view>

namespace kq::AppInfo {

// Which program runs the core. Chosen once at the start of main; it selects the
// defaults file and the developer-mode rules.
enum class Deliverable { application, tool };
void setDeliverable(Deliverable deliverable);
Deliverable deliverable();

inline constexpr std::string_view name = "Tavo RAW";
std::string version();

// Application: never. Tool: the defaults Boolean tavoDevAvailable.
bool devAvailable();
// Application: always false. Tool: fixed on first access from tavoDevAvailable and tavoDevMode.
bool devMode();
// devMode = on && devAvailable, then stored under tavoDevMode.
void setDevMode(bool on);

// $XDG_DATA_HOME/Tavo RAW (not created here).
std::filesystem::path supportFolder();

} // namespace kq::AppInfo
