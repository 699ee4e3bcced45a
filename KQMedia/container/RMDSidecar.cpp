/*
 * Pulls develop values out of the text beside a clip by plain string search, without an XML
 * parser. read derives the sidecar path, loads the whole text through readText and fills each
 * field on its own. A value that isn't found leaves just its own field empty. Nothing is kept
 * between calls, so each read opens the file again.
 */
#include "container/RMDSidecar.hpp"

#include "container/Bytes.hpp"
#include "platform/Numbers.hpp"

#include <fstream>
#include <iterator>
#include <string_view>
#include <utility>

namespace kq::RMDSidecar {
namespace fs = std::filesystem;

namespace {

// The value of the first element named name of the type.
std::optional<std::string> firstValue(const std::string& text, std::string_view name, std::string_view type) {
    // The match is literal, down to attribute order and single spaces: <iso type="int" value="800"
    // gives 800. The space after the name keeps longer names from matching.
    const std::string pattern = "<" + std::string(name) + " type=\"" + std::string(type) + "\" value=\"";
    const size_t at = text.find(pattern);
    if (at == std::string::npos) return std::nullopt;
    const size_t start = at + pattern.size(), end = text.find('"', start);
    if (end == std::string::npos) return std::nullopt;
    return text.substr(start, end - start);
}

} // namespace

fs::path url(const fs::path& clip) {
    fs::path out = clip;
    return out.replace_extension("RMD");
}

std::optional<std::string> readText(const fs::path& sidecar) {
    std::ifstream in(sidecar, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return std::nullopt;
    const ByteView bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (ascii(bytes, 0, bytes.size()) != text) return std::nullopt;
    return text;
}

std::optional<Values> read(const fs::path& clip) {
    const auto text = readText(url(clip));
    if (!text) return std::nullopt;
    Values values;
    if (const auto iso = firstValue(*text, "iso", "int")) values.iso = num::parseInteger(*iso);
    // The pairs hold pointers into values, so the loop fills the struct directly.
    for (auto [name, field] : {std::pair{"kelvin", &values.kelvin}, std::pair{"tint", &values.tint},
                               std::pair{"exposureadjust", &values.exposure}})
        if (const auto v = firstValue(*text, name, "float")) *field = num::parseDouble(*v);
    return values;
}

} // namespace kq::RMDSidecar
