#pragma once
// All settings of one H.265 export. Profiles, the saved session and watch
// folders store its JSON form, so member names and shapes never change.
#include "raw/RawSettings.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace kq {

class Lut3D;

// The develop and output space of an export (and the space a look expects).
// Raw value: the case name.
enum class OutputColorSpace { log3g10, nlog, rec709 };
// Raw value: the case name.
enum class H265Audio { original, pcm24, aac };
// Raw value: the case's position.
enum class HighlightRolloff { none, hard, medium, soft, verySoft };
// Raw value: the case's position.
enum class FilmicContrast { none, low, medium, high };
// Raw value: the case name.
enum class ExposureMode { keep, lock, smooth };

inline constexpr std::array<H265Audio, 3> h265AudioCases{H265Audio::original, H265Audio::pcm24, H265Audio::aac};
inline constexpr std::array<ExposureMode, 3> exposureModeCases{ExposureMode::keep, ExposureMode::lock,
                                                               ExposureMode::smooth};

std::string_view rawValue(OutputColorSpace v);
std::string_view rawValue(H265Audio v);
std::string_view rawValue(ExposureMode v);
inline int rawValue(HighlightRolloff v) { return int(v); }
inline int rawValue(FilmicContrast v) { return int(v); }

// The raw value is also the id. Labels in the interface language.
std::string label(H265Audio v);
std::string label(ExposureMode v);

// Exactly a raw value of the enumeration; anything else gives none.
std::optional<OutputColorSpace> outputColorSpaceFromRawValue(std::string_view raw);
std::optional<H265Audio> h265AudioFromRawValue(std::string_view raw);
std::optional<ExposureMode> exposureModeFromRawValue(std::string_view raw);
std::optional<HighlightRolloff> highlightRolloffFromRawValue(int raw);
std::optional<FilmicContrast> filmicContrastFromRawValue(int raw);

struct H265Settings {
    OutputResolution resolution = OutputResolution::uhd;
    double megabitsPerSecond = 100;
    OutputColorSpace colorSpace = OutputColorSpace::rec709;
    std::optional<std::string> lookLUT;  // file name of a .cube in the LUT library
    std::optional<OutputColorSpace> lookInput;
    std::optional<H265Audio> audio;
    HighlightRolloff rolloff = HighlightRolloff::soft;
    FilmicContrast contrast = FilmicContrast::none;
    double exposureEV = 0;
    ExposureMode exposureMode = ExposureMode::keep;
    std::optional<int> lockISO;
    bool compensateShutter = true;
    int smoothWindow = 12;
    bool chromaNR = false;
    double nrSpatial = 0;
    int nrRadius = 2;
    double nrTemporal = 0;
    double sharpenAmount = 0;
    double sharpenRadius = 1.0;
    double sharpenThreshold = 35.0;
    std::optional<double> kelvin;
    std::optional<double> tint;
    std::optional<int> iso;

    bool operator==(const H265Settings&) const = default;

    // Throws KQError.invalid naming the first field out of range (values that
    // come from storage or a command line): bit rate above 0 and at most
    // maxMegabitsPerSecond, finite exposure within ±16 EV, percentages 0 to 100,
    // radii, window, ISOs and white balance within what the develop step takes.
    void check() const;

    // The space the clip is developed in and the look applied after developing.
    // Only Rec.709 takes a look, found by exact file name in the LUT library.
    // Throws KQError.notFound when the look is not there, or the LUT's own error.
    std::pair<OutputColorSpace, std::shared_ptr<const Lut3D>> resolvedLook() const;

    // Bits per second handed to the encoder must fit a 32-bit integer.
    static constexpr double maxMegabitsPerSecond = 2000;
};

// One object keyed by the field names in field order; absent optionals are left
// out. Reading requires the sixteen other keys; a missing key, a wrong type, an
// unknown enumeration value or a value out of range fails the whole read with
// KQError.invalid.
void to_json(nlohmann::ordered_json& j, const H265Settings& settings);
void from_json(const nlohmann::ordered_json& j, H265Settings& settings);

} // namespace kq
