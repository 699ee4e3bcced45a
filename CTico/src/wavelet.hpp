#pragma once
// Integer 5/3 lifting: one vertical and five horizontal levels on planes 0..2,
// a plain offset on plane 3.
#include "layout.hpp"

#include <cstddef>


namespace tico {

// Inverse transform of planes 0..2 for the output rows of precincts [a, b), fed one
// precinct at a time, plane by plane, from a to b - 1. A precinct's rows are written
// once the precinct below it is known, so where bands of precincts meet, a row pair
// needs both: each band leaves its part in the seam it shares with its neighbour,
// and stitch() writes the rows there once both bands are done.
class InverseBand {
public:
    static constexpr size_t kStreamBytes = size_t(4) << 20;  // planes from this size are written past the caches
    static size_t workInts(int32_t w) { return 12 * size_t(w) + 16; }
    static size_t seamInts(int32_t w) { return 15 * size_t(w); }
    // work: workInts(l.w) values; above (when a > 0) and below (when b < nprec): the
    // seams shared with the bands before and after, seamInts(l.w) values each.
    InverseBand(const Layout& l, const tico_planes& out, int64_t a, int64_t b, int32_t* work, int32_t* above,
                int32_t* below);
    // line[0..7]: precinct j's lines of the bands of plane k.
    void push(int k, int64_t j, const int32_t* const* line);
    // After the last push: the rows of the frame's last precinct, or the band's part of the seam below.
    void finish();
    // The rows around the first precinct a of the band below a seam.
    static void stitch(const Layout& l, const tico_planes& out, int64_t a, const int32_t* seam);

    // The work of push and finish, compiled into each form of the row loops; Rows
    // writes the output rows.
    template <class Rows>
    void pushRows(int k, int64_t j, const int32_t* const* line);
    template <class Rows>
    void finishRows();

private:
    template <class Rows>
    void emitLast(int k);
    // Row r of plane k's part of a seam.
    int32_t* seamRow(int32_t* seam, int k, int r) const { return seam + (5 * size_t(k) + size_t(r)) * size_t(l_.w); }
    const Layout& l_;
    const tico_planes& out_;
    int64_t a_, b_;
    int32_t* above_;
    int32_t* below_;
    bool stream_;  // rows go past the caches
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
