#pragma once
// Integer 5/3 lifting: one vertical and five horizontal levels on planes 0..2,
// a plain offset on plane 3.
#include "layout.hpp"

namespace tico {

// Both return false when their working memory cannot be had.
bool forwardFrame(const tico_planes& in, const Layout& l, const tico_coeffs& out, int threads);
bool inverseFrame(const tico_coeffs& in, const Layout& l, const tico_planes& out, int threads);

}  // namespace tico
