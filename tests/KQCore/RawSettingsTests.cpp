/*
 * Checks how RAW export settings are stored as JSON, which values are refused, and how the codec
 * terms follow from them. JSON text goes through decode() into a RawSettings that is compared with
 * one built by hand, while range checks on the RED exposure call check() directly. Some defaults
 * depend on the processor count, so PinProcessors must be alive before such a default is read. The
 * last test covers output sizes, bitrate budgets and the sharing of threads among frames.
 */
#include "CoreHelpers.hpp"
#include "container/KQError.hpp"
#include "platform/System.hpp"
#include "raw/RawJob.hpp"
#include "raw/RawSettings.hpp"

#include <gtest/gtest.h>

using namespace kq;
using test::PinProcessors;
using Json = nlohmann::ordered_json;

namespace {

// Parsing and conversion run in one step, so a refused value surfaces as an exception from this
// call.
RawSettings decode(const std::string& text) { return Json::parse(text).get<RawSettings>(); }

} // namespace

TEST(RawSettings, StoredShapesAreExactAndReadBack) {
    // With 8 processors pinned, the default framesInFlight is the 8 written in the first expected
    // text.
    PinProcessors pin(8);
    RawSettings converted;
    converted.resolution = OutputResolution::r6k;
    converted.mode = RawCompression::constantBitrate(12);
    converted.container = RawFlavor::r3dne;
    converted.nrEnabled = true;
    converted.nrTemporal = 0;
    converted.redExposureEV = 0.5;
    converted.framesInFlight = 20;
    converted.threadsPerFrame = 2;

    // The texts are compared character for character, so key order matters; ordered_json keeps the
    // order of insertion. An unset container is left out rather than written as null.
    const std::pair<RawSettings, const char*> cases[] = {
        {RawSettings(),
         R"({"resolution":"uhd","mode":{"constantQuality":{"_0":3}},"framesInFlight":8,"threadsPerFrame":0,)"
         R"("matchCameraGain":false,"matchRedExposure":true,"nrEnabled":false,"nrSpatial":50,"nrTemporal":30,)"
         R"("chromaNR":false,"forceRedMetadata":false,"redExposureEV":1.0})"},
        {converted,
         R"({"resolution":"r6k","mode":{"constantBitrate":{"_0":12}},"container":"NR3D","framesInFlight":20,)"
         R"("threadsPerFrame":2,"matchCameraGain":false,"matchRedExposure":true,"nrEnabled":true,"nrSpatial":50,)"
         R"("nrTemporal":0,"chromaNR":false,"forceRedMetadata":false,"redExposureEV":0.5})"},
    };
    for (const auto& [settings, text] : cases) {
        EXPECT_EQ(Json(settings).dump(), text);
        EXPECT_EQ(decode(text), settings) << text;
    }
    EXPECT_EQ(Json(RawCompression::constantQuality(3)).dump(), R"({"constantQuality":{"_0":3}})");
    EXPECT_EQ(Json(OutputResolution(OutputResolution::dci4k)).dump(), R"("dci4k")");
}

TEST(RawSettings, DecodingFillsDefaultsAndRefusesWrongTypesAndRanges) {
    PinProcessors pin(1);
    EXPECT_EQ(decode("{}"), RawSettings());
    // One pinned processor still gives 2 frames in flight.
    EXPECT_EQ(decode("{}").framesInFlight, 2);
    RawSettings cbr8;
    cbr8.mode = RawCompression::constantBitrate(8);
    EXPECT_EQ(decode(R"({"mode": {"constantBitrate": {"_0": 8}}})"), cbr8);
    // Unknown keys are ignored, both beside the settings and inside mode, as long as exactly one
    // known mode key is there.
    EXPECT_EQ(decode(R"({"mode": {"constantBitrate": {"_0": 8}, "other": 1}, "unknown": true})"), cbr8);
    // A whole number written as 40.0 passes for an integer, while 50.5 is refused below. A null
    // container counts as unset.
    EXPECT_EQ(decode(R"({"nrSpatial": 40.0, "container": null})").nrSpatial, 40);
    EXPECT_EQ(decode(R"({"container": "NRAW"})").container, RawFlavor::nraw);

    // The rows sit just outside the limits where they can: 101 for a percentage, 0 and 6 for a
    // quality. 4294967297 is 2^32 + 1, which would turn into a plausible 1 if it were cut to 32
    // bits before the range check.
    struct Bad {
        const char* json;
        const char* detail;  // part of the error text
    } bad[] = {
        {R"({"nrSpatial": "50"})", "nrSpatial"},
        {R"({"nrSpatial": 50.5})", "nrSpatial"},
        {R"({"nrSpatial": 101})", "nrSpatial"},
        {R"({"nrTemporal": -1})", "nrTemporal"},
        {R"({"mode": {"constantQuality": {"_0": 6}}})", "mode"},
        {R"({"mode": {"constantQuality": {"_0": 0}}})", "mode"},
        {R"({"mode": {"constantBitrate": {"_0": 0}}})", "mode"},
        {R"({"mode": {"constantBitrate": {"_0": "12"}}})", "mode"},
        {R"({"mode": {"constantBitrate": {}}})", "mode"},
        {R"({"mode": {"cbr": {"_0": 8}}})", "Invalid number of keys found, expected one."},
        {R"({"mode": {"constantQuality": {"_0": 3}, "constantBitrate": {"_0": 8}}})",
         "Invalid number of keys found, expected one."},
        {R"({"resolution": "r12k"})", "resolution"},
        {R"({"resolution": 4})", "resolution"},
        {R"({"container": "NEV"})", "container"},
        {R"({"matchRedExposure": 1})", "matchRedExposure"},
        {R"({"redExposureEV": "1"})", "redExposureEV"},
        {R"({"framesInFlight": 100000})", "framesInFlight"},
        {R"({"framesInFlight": -1})", "framesInFlight"},
        {R"({"threadsPerFrame": 1e12})", "threadsPerFrame"},
        {R"({"threadsPerFrame": 4294967297})", "threadsPerFrame"},
        {R"([])", "RAW"},
    };
    for (const auto& b : bad) {
        try {
            decode(b.json);
            // Reached only when decode() returns, so a value wrongly accepted fails the test by
            // name.
            ADD_FAILURE() << "accepted " << b.json;
        } catch (const KQError& e) {
            EXPECT_EQ(e.kind(), KQError::Kind::invalid) << b.json;
            EXPECT_NE(e.detail().find(b.detail), std::string::npos) << b.json << " → " << e.detail();
        }
    }
    // The RED exposure keeps the sidecar's ISO within four stops of the camera's.
    for (double ev : {std::nan(""), 60.0, -4.5}) {
        // NaN compares false with both limits, so a check written only as "below -4 or above 4"
        // would let it through.
        RawSettings s;
        s.redExposureEV = ev;
        EXPECT_THROW(s.check(), KQError) << ev;
    }
    // Both limits are themselves allowed.
    for (double ev : {-4.0, 0.5, 4.0}) {
        RawSettings s;
        s.redExposureEV = ev;
        EXPECT_NO_THROW(s.check()) << ev;
    }
}

TEST(RawSettings, ResolutionsRateModesAndCodecTerms) {
    for (auto [code, raw, label, w, h] : std::vector<std::tuple<OutputResolution::Code, const char*, const char*, int, int>>{
             {OutputResolution::source, "source", "Original", 0, 0},
             {OutputResolution::r8k, "r8k", "8K", 8256, 4644},
             {OutputResolution::dci4k, "dci4k", "4K DCI", 4096, 2304},
             {OutputResolution::hd, "hd", "1080p", 1920, 1080}}) {
        OutputResolution r(code);
        EXPECT_EQ(r.rawValue(), raw);
        EXPECT_EQ(r.label(), label);
        EXPECT_EQ(r.size(), std::pair(w, h));
        // The cast comes first so that the product is computed in 64 bits. The source resolution
        // has no size of its own and gives 0.
        EXPECT_EQ(r.pixels(), (long long)w * h);
        EXPECT_EQ(OutputResolution::fromRawValue(raw), r);
    }
    // The stored names are case-sensitive: "uhd" is the known one.
    EXPECT_FALSE(OutputResolution::fromRawValue("UHD"));

    const std::optional<RawGeometry> keep;
    // Each geometry is a full size followed by the picture inside it, 12 columns narrower. UHD
    // from an 8K source is exactly half the 8K picture: 8256 / 2 = 4128 by 4644 / 2 = 2322.
    const RawGeometry g8k{8268, 4652, 8256, 4644}, g6k{6060, 3410, 6048, 3400}, g4k{4108, 2312, 4096, 2304},
        uhd{3852, 2168, 3840, 2160}, uhdOf8k{4140, 2330, 4128, 2322}, hd{1932, 1088, 1920, 1080};
    // No expected geometry means the source is kept as it is. For UHD the rows pin the lower edge
    // of that band: width 3800 is kept, 3799 is scaled.
    struct Row {
        OutputResolution::Code resolution;
        int sourceWidth;
        std::optional<RawGeometry> expected;
    } rows[] = {
        {OutputResolution::source, 8268, keep},  {OutputResolution::r8k, 8268, keep},
        {OutputResolution::r8k, 8199, g8k},      {OutputResolution::r6k, 8268, g6k},
        {OutputResolution::r6k, 6060, keep},     {OutputResolution::r6k, 6200, g6k},
        {OutputResolution::dci4k, 4108, g4k},    {OutputResolution::uhd, 8268, uhdOf8k},
        {OutputResolution::uhd, 4140, keep},     {OutputResolution::uhd, 3800, keep},
        {OutputResolution::uhd, 6060, uhd},      {OutputResolution::uhd, 3799, uhd},
        {OutputResolution::hd, 1932, hd},
    };
    for (const auto& r : rows)
        EXPECT_EQ(RawJob::targetGeometry(r.resolution, r.sourceWidth), r.expected)
            << OutputResolution(r.resolution).rawValue() << " from " << r.sourceWidth;

    // The budget works out as width * 6 / ratio: 8268 * 6 / 12 = 4134, and 4140 * 6 / 5 = 4968.
    // Constant quality has none.
    EXPECT_EQ(RawCompression::constantBitrate(12).budget(8268), 4134);
    EXPECT_EQ(RawCompression::constantBitrate(24).budget(8268), 2067);
    EXPECT_EQ(RawCompression::constantBitrate(5).budget(4140), 4968);
    EXPECT_FALSE(RawCompression::constantQuality(3).budget(8268));
    EXPECT_EQ(RawCompression::constantBitrate(12).label(), "12:1");
    EXPECT_EQ(RawCompression::constantBitrate(12).fileSuffix(), "12to1");
    EXPECT_EQ(RawCompression::constantQuality(2).label(), "Q2");
    EXPECT_EQ(RawCompression::constantQuality(2).fileSuffix(), "Q2");
    EXPECT_EQ(RawCompression::qualityQR(4), std::pair(6, 16));
    EXPECT_FALSE(RawCompression::qualityQR(6));
    // Equal numbers are not enough for equality; the kind of mode counts too.
    EXPECT_NE(RawCompression::constantQuality(8), RawCompression::constantBitrate(8));

    RawSettings s;
    // The chroma level applies although nrEnabled is still false here.
    s.chromaNR = true;
    EXPECT_EQ(s.chromaLevel(), 60);
    PinProcessors pin(12);
    EXPECT_EQ(RawSettings().framesInFlight, 12);
    // With threadsPerFrame at its default of 0, the 12 processors are shared out and rounded up:
    // 12 / 5 = 2.4 gives 3, and 12 / 16 gives 1. A setting other than 0 wins, as the 4 below
    // shows.
    EXPECT_EQ(RawJob::threadsPerFrame(s, 5), 3);
    EXPECT_EQ(RawJob::threadsPerFrame(s, 16), 1);
    s.threadsPerFrame = 4;
    EXPECT_EQ(RawJob::threadsPerFrame(s, 5), 4);
}
