/*
 * Holds four equal-sized planes of 16-bit samples in vectors and hands them out as a tico_planes
 * that points into that storage. Tests fill or read samples through the vectors, and the view from
 * get() sees the same memory. The view stays valid as long as no vector is resized and the object
 * is alive.
 */
#pragma once
// Four sample planes owned by a test, seen through a tico_planes.
#include "tico.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>


namespace kq::test {

class TestPlanes {
public:
    TestPlanes(int32_t w, int32_t rows, uint16_t fill = 0) : w_(w), rows_(rows) {
        for (auto& d : data_) d.assign(std::size_t(w) * std::size_t(rows), fill);
        bind();
    }
    // A memberwise copy would leave view_ pointing into the other object's vectors, so the
    // pointers are bound again to the copied data.
    TestPlanes(const TestPlanes& o) : w_(o.w_), rows_(o.rows_), data_(o.data_) { bind(); }
    TestPlanes& operator=(const TestPlanes&) = delete;

    tico_planes* get() { return &view_; }
    std::vector<uint16_t>& plane(int k) { return data_[std::size_t(k)]; }
    const std::vector<uint16_t>& plane(int k) const { return data_[std::size_t(k)]; }
    uint16_t& at(int k, int32_t x, int32_t y) {
        return data_[std::size_t(k)][std::size_t(y) * std::size_t(w_) + std::size_t(x)];
    }
    bool operator==(const TestPlanes& o) const { return w_ == o.w_ && rows_ == o.rows_ && data_ == o.data_; }

    // Deterministic noise of the given spread around a level, on every plane.
    void noise(uint16_t level, int spread, uint32_t seed) {
        for (auto& d : data_)
            for (auto& v : d) {
                seed = seed * 1664525u + 1013904223u;
                // With level 100 and spread 3 the remainder is 0 to 6, giving samples 97 to 103.
                v = uint16_t(level + int((seed >> 16) % uint32_t(2 * spread + 1)) - spread);
            }
    }

private:
    void bind() {
        view_.w = w_;
        view_.rows = rows_;
        for (size_t k = 0; k < 4; ++k) view_.p[k] = data_[k].data();
    }
    int32_t w_, rows_;
    std::array<std::vector<uint16_t>, 4> data_;
    tico_planes view_{};
};

} // namespace kq::test
