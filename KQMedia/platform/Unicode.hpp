#pragma once
// Text comparison as users see text: canonically equivalent spellings (a
// precomposed "é" and "e" with a combining accent) are the same.
#include <string_view>

namespace kq::unicode {

bool canonicallyEqual(std::string_view a, std::string_view b);

} // namespace kq::unicode
