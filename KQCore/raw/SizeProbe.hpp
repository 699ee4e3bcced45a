#pragma once
// The output size of a clip under RAW settings, measured by transcoding a few
// evenly spaced frames.
#include "container/NikonRaw.hpp"
#include "raw/JobControl.hpp"
#include "raw/RawSettings.hpp"

namespace kq::SizeProbe {

// Mean codestream bytes per output frame (frame headers not counted) over
// `frames` evenly spaced frames; throws KQError("clip vazio") for a clip without
// frames, and read or transcode errors as they come. The control, when given,
// is consulted before each frame.
double bytesPerFrame(const ClipInfo& clip, const RawSettings& settings, int frames, JobControl* control = nullptr);

} // namespace kq::SizeProbe
