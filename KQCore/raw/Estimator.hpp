#pragma once
// Predicted output sizes of RAW recompressions and H.265 exports, and the display
// forms of byte counts and durations. Sizes are bytes.
#include "container/NikonRaw.hpp"
#include "raw/RawSettings.hpp"

#include <cstdint>
#include <string>

namespace kq::Estimator {

// Bits per Bayer sample of uncompressed data, the reference of the bit-rate ratios.
inline constexpr double rawBitsPerPixel = 12;
// Bits per output pixel of a constant-quality level (0.83 for a level without entry).
double qualityBitsPerPixel(int level);
// Factor for sources recorded in the camera's normal quality (1.0 without entry).
double normalSourceFactor(int level);

// sourcePixels counts for the source resolution only.
double rawFrameBytes(OutputResolution resolution, RawCompression mode, double sourcePixels);
double rawMbps(OutputResolution resolution, RawCompression mode, double fps, double sourcePixels);
uint64_t rawBytes(const ClipInfo& clip, OutputResolution resolution, RawCompression mode);
// From a measured size per frame (a size probe's result).
uint64_t rawBytes(const ClipInfo& clip, double perFrame);
double audioBytes(const ClipInfo& clip);
uint64_t h265Bytes(const ClipInfo& clip, double mbps);

// Decimal megabytes below one gigabyte, else decimal gigabytes, with three
// significant digits (halves rounded up) and the interface language's decimal
// separator: "0 MB", "0.500 MB", "12.3 MB", "101 MB", "1.00 GB", "12.3 GB";
// from 1000 GB on, whole gigabytes ("1235 GB").
std::string format(uint64_t bytes);
// "mm:ss" below an hour, else "h:mm:ss", from the seconds rounded to the nearest
// whole second (halves away from zero).
std::string format(double seconds);

} // namespace kq::Estimator
