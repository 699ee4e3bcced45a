#pragma once
namespace kq {

// The Bayer (CFA) size and the active picture area of an output clip.
struct RawGeometry {
    int cfaWidth = 0;
    int cfaHeight = 0;
    int activeWidth = 0;
    int activeHeight = 0;
    bool operator==(const RawGeometry&) const = default;
};

} // namespace kq
