#pragma once
// Integer 5/3 lifting: one vertical and five horizontal levels on planes 0..2,
// a plain offset on plane 3.
#include "layout.hpp"

#include <vector>

namespace tico {

// Inverse transform of planes 0..2 and conversion of plane 3 into out; false when
// its working memory cannot be had.
bool inverseFrame(const tico_coeffs& in, const Layout& l, const tico_planes& out, int threads);

// Forward transform one precinct at a time, so that a slice's coefficients are made
// and coded while they are in cache. Precincts of one run come in increasing order.
class ForwardPrecincts {
public:
    ForwardPrecincts(const tico_planes& in, const Layout& l);
    // Coefficients of precinct p into dst, a set of one precinct (w, 1).
    void run(int64_t p, const tico_coeffs& dst);

private:
    void verticalHigh(int plane, int64_t p, int32_t* h) const;
    const tico_planes& in_;
    const Layout& l_;
    std::vector<int32_t> rows_;  // vertical-low, vertical-high, and the previous high row of planes 0..2
    int64_t held_ = -1;          // the precinct after the one whose high rows are kept
};

}  // namespace tico
