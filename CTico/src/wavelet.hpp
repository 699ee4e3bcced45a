#pragma once
// Integer 5/3 lifting: one vertical and five horizontal levels on planes 0..2,
// a plain offset on plane 3.
#include "layout.hpp"

#include <cstddef>


namespace tico {

// Inverse transform of planes 0..2 for the rows of output precincts [a, b), fed one
// precinct at a time and plane by plane: a - 1 first when a > 0 (only its bands 6
// and 7 are read), then a .. b - 1, then b when b < nprec. A precinct's rows are
// written once the precinct below it is known; finish() writes the frame's last.
class InverseBand {
public:
    static size_t workInts(int32_t w) { return 12 * size_t(w) + 16; }
    // work: workInts(l.w) values.
    InverseBand(const Layout& l, const tico_planes& out, int64_t a, int64_t b, int32_t* work);
    // line[0..7]: precinct j's lines of the bands of plane k.
    void push(int k, int64_t j, const int32_t* const* line);
    void finish();
    // The work of push and finish, compiled into each form of the row loops.
    void pushRows(int k, int64_t j, const int32_t* const* line);
    void finishRows();

private:
    void emit(int k, int64_t j, const int32_t* next);
    const Layout& l_;
    const tico_planes& out_;
    int64_t a_, b_;
    // Per plane: the even rows and vertical highs of the last precinct (e_, h_) and
    // of the one being pushed (ne_, nh_).
    int32_t* e_[3];
    int32_t* h_[3];
    int32_t* ne_[3];
    int32_t* nh_[3];
};

// Forward transform one precinct at a time, so that a slice's coefficients are made
// and coded while they are in cache. Precincts of one run come in increasing order.
class ForwardPrecincts {
public:
    static size_t workInts(int32_t w) { return 5 * size_t(w) + 1; }
    // work: workInts(l.w) values.
    ForwardPrecincts(const tico_planes& in, const Layout& l, int32_t* work);
    // Coefficients of precinct p into dst, a set of one precinct (w, 1).
    void run(int64_t p, const tico_coeffs& dst);
    void runRows(int64_t p, const tico_coeffs& dst);  // the work of run, in each form of the row loops

private:
    void verticalHigh(int plane, int64_t p, int32_t* h) const;
    const tico_planes& in_;
    const Layout& l_;
    int32_t* rows_;              // vertical-low, vertical-high, and the previous high row of planes 0..2
    int64_t held_ = -1;          // the precinct after the one whose high rows are kept
};

}  // namespace tico
