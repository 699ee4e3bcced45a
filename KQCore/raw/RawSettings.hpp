#pragma once
// What a RAW recompression produces: target resolution, rate mode and the whole
// settings record, with their JSON forms. The JSON is stored by profiles, the
// session and watch folders, so its member names and shapes never change, and
// reading is strict: a wrong type or an out-of-range value fails with an error
// that names the field.
#include "container/NikonRaw.hpp"
#include "container/NevWriter.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace kq {

class OutputResolution {
public:
    enum Code : uint8_t { source, r8k, r6k, dci4k, uhd, r2k, hd };

    constexpr OutputResolution(Code code) : code_(code) {}
    constexpr Code code() const { return code_; }
    constexpr bool operator==(const OutputResolution&) const = default;

    static constexpr std::array<Code, 7> allCases{source, r8k, r6k, dci4k, uhd, r2k, hd};

    std::string_view rawValue() const;  // also the id and the JSON form
    std::string_view id() const { return rawValue(); }
    std::string_view label() const;     // "Original", "8K", … "1080p"
    std::pair<int, int> size() const;   // active width × height; 0 × 0 for source
    long long pixels() const { return (long long)size().first * size().second; }
    RawGeometry geometry() const;

    static std::optional<OutputResolution> fromRawValue(std::string_view raw);

private:
    Code code_;
};

class RawCompression {
public:
    enum class Kind : uint8_t { constantQuality, constantBitrate };

    // Level 1 (best) to 5.
    static constexpr RawCompression constantQuality(int level) { return {Kind::constantQuality, level}; }
    // Ratio n : 1 against 12-bit uncompressed Bayer data.
    static constexpr RawCompression constantBitrate(int ratio) { return {Kind::constantBitrate, ratio}; }

    constexpr Kind kind() const { return kind_; }
    constexpr int value() const { return value_; }
    constexpr bool isCQ() const { return kind_ == Kind::constantQuality; }
    constexpr bool operator==(const RawCompression&) const = default;

    static constexpr std::array<int, 5> qualityLevels{1, 2, 3, 4, 5};
    static constexpr std::array<int, 6> ratios{4, 5, 8, 12, 18, 24};
    // The encoder's (q, r) of a quality level; none for other levels.
    static std::optional<std::pair<int, int>> qualityQR(int level);
    static std::optional<std::string> qualityNote(int level);
    static std::optional<std::string_view> cameraRatioName(int ratio);  // 4 "High", 8 "Normal"

    std::string label() const;       // "Q3", "12:1"
    std::string fileSuffix() const;  // "Q3", "12to1"
    // Bytes per precinct (four Bayer rows) of a constant bit rate at the CFA
    // width; none for constant quality and for ratios below 1.
    std::optional<int32_t> budget(int cfaWidth) const;

private:
    constexpr RawCompression(Kind kind, int value) : kind_(kind), value_(value) {}
    Kind kind_;
    int value_;
};

struct RawSettings {
    OutputResolution resolution = OutputResolution::uhd;
    RawCompression mode = RawCompression::constantQuality(3);
    std::optional<RawFlavor> container;  // none keeps the source's kind
    bool matchCameraGain = false;
    bool matchRedExposure = true;
    bool forceRedMetadata = false;
    double redExposureEV = 1.0;
    bool nrEnabled = false;
    int nrSpatial = 50;
    int nrTemporal = 30;
    bool chromaNR = false;
    int framesInFlight = defaultFramesInFlight();
    int threadsPerFrame = 0;  // 0: chosen from the processors and frames in flight

    static int defaultFramesInFlight();  // max(2, processors)
    int chromaLevel() const { return chromaNR ? 60 : 0; }

    // Throws KQError.invalid naming the first field out of range (values that
    // come from storage or a command line).
    void check() const;

    bool operator==(const RawSettings&) const = default;
};

void to_json(nlohmann::ordered_json& j, const RawSettings& settings);
// Every key is optional (a missing one takes its default); a wrong type fails.
void from_json(const nlohmann::ordered_json& j, RawSettings& settings);

} // namespace kq

// The resolution as its raw value text; the mode as {"constantQuality":{"_0":3}}.
template <>
struct nlohmann::adl_serializer<kq::OutputResolution> {
    static void to_json(nlohmann::ordered_json& j, const kq::OutputResolution& resolution);
    static kq::OutputResolution from_json(const nlohmann::ordered_json& j);
};

template <>
struct nlohmann::adl_serializer<kq::RawCompression> {
    static void to_json(nlohmann::ordered_json& j, const kq::RawCompression& mode);
    static kq::RawCompression from_json(const nlohmann::ordered_json& j);
};

template <>
struct std::hash<kq::RawCompression> {
    size_t operator()(const kq::RawCompression& m) const noexcept {
        return std::hash<int>()(m.value()) * 2 + (m.isCQ() ? 1 : 0);
    }
};
