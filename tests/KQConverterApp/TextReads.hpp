#pragma once
// Tests read the model's texts as the user reads them, in the language of the
// moment: comparing with a string compares what it reads.
#include "Text.hpp"

#include <ostream>
#include <string>

namespace kq {

inline bool operator==(const Text& text, const std::string& reads) { return text.render() == reads; }

inline std::ostream& operator<<(std::ostream& out, const Text& text) { return out << text.render(); }

} // namespace kq
