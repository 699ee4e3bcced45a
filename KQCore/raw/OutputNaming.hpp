#pragma once
// Names of conversion outputs: the source's stem, a suffix by the user's naming
// style and the output kind's extension. An output never resolves to its source.
#include "container/NikonRaw.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

namespace kq {

namespace files {
class PartialFile;
}
struct H265Settings;
struct RawSettings;

class NameStyle {
public:
    enum Code : uint8_t { described, short_, original };

    constexpr NameStyle(Code code) : code_(code) {}
    constexpr Code code() const { return code_; }
    constexpr bool operator==(const NameStyle&) const = default;

    // Also the picker's order.
    static constexpr std::array<Code, 3> allCases{described, short_, original};

    std::string_view rawValue() const;  // "described", "short", "original"
    std::string_view id() const { return rawValue(); }
    std::string label() const;  // L("name." + raw value)
    // Exactly one of the three raw values; anything else gives none.
    static std::optional<NameStyle> fromRawValue(std::string_view raw);

private:
    Code code_;
};

namespace OutputNaming {

// The same file: equal paths once symbolic links are resolved, "." and ".." removed
// and letter case ignored, or the same device and inode (a hard link, a bind mount).
bool isSame(const std::filesystem::path& a, const std::filesystem::path& b);
// isSame of the folder and the file's parent folder.
bool sameFolder(const std::filesystem::path& folder, const std::filesystem::path& file);
// Throws KQError.invalid (text of name.wouldReplace) when output is the source,
// or when the output's hidden partial file would be.
void guardNotSource(const std::filesystem::path& output, const std::filesystem::path& source);

// The same for every byte copy of a clip (a staged copy, a card backup): a digest
// of its size and movie box. Throws KQError when the clip cannot be read.
std::string origin(const std::filesystem::path& source);
// Whether the file was converted from the source: it carries the source's origin.
bool comesFrom(const std::filesystem::path& output, const std::filesystem::path& source);
// The one way a conversion output is opened: the source is refused as the output
// (guardNotSource), the folder is created, partials that killed runs left in it
// are removed (the source never), and the output is created exclusively: it is
// stamped with the source's origin, and a file already at the destination is
// replaced only when it was converted from the same clip; any other file there is
// refused with an error naming it. The caller fills and commits the output.
std::unique_ptr<files::PartialFile> openOutput(const std::filesystem::path& destination,
                                               const std::filesystem::path& source);

// folder / (stem + the style's suffix) + "." + ext, falling back to the described
// suffix and then "_tavo" while the name would be the source itself.
std::filesystem::path build(const std::filesystem::path& source, const std::filesystem::path& folder,
                            std::string_view ext, NameStyle style, std::string_view described,
                            std::string_view shortSuffix);

std::filesystem::path raw(const ClipInfo& clip, const RawSettings& settings, const std::filesystem::path& folder,
                          NameStyle style);
std::filesystem::path h265(const ClipInfo& clip, const H265Settings& settings, const std::filesystem::path& folder,
                           NameStyle style);
std::filesystem::path rewrap(const std::filesystem::path& source, RawFlavor to, const std::filesystem::path& folder,
                             NameStyle style);

} // namespace OutputNaming

// A counting semaphore holding n permits.
std::unique_ptr<std::counting_semaphore<>> makeSlots(int n);

} // namespace kq
