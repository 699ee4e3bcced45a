/*
 * Renders one frame of a clip twice, as it is and as a conversion would leave it. Both entry
 * points first build a Start, which loads and checks the frame and develops the before picture.
 * They then make the after picture from the same sample: render recompresses it, while
 * renderRewrap keeps the codestream and changes how it is read. Pictures shown as R3D NE go
 * through the R3D SDK when it is available, and image does the work otherwise. Failures leave as
 * exceptions, so a caller gets both pictures or neither.
 */
#include "raw/Preview.hpp"

#include "container/KQError.hpp"
#include "container/MP4.hpp"
#include "container/NevWriter.hpp"
#include "develop/Develop.hpp"
#include "develop/Lut3D.hpp"
#include "develop/RedSDK.hpp"
#include "loc/KQDebug.hpp"
#include "loc/L10n.hpp"
#include "platform/System.hpp"
#include "raw/RawJob.hpp"
#include "raw/Rewrap.hpp"
#include "tico.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <system_error>

namespace kq {

std::optional<PreviewLook> PreviewLook::fromRawValue(std::string_view raw) {
    if (raw == "log") return PreviewLook(log);
    if (raw == "rec709") return PreviewLook(rec709);
    return std::nullopt;
}

namespace Preview {

namespace {

// Lets a unique_ptr free the decoder's planes, also when a failed decode throws.
struct PlanesDeleter {
    void operator()(tico_planes* p) const { tico_planes_free(p); }
};
using Planes = std::unique_ptr<tico_planes, PlanesDeleter>;

// Output matrix, tone and transfer codes of the plane preview, and whether a LUT applies.
struct ViewTransform {
    const Develop::Matrix* output;
    int32_t tone;      // 2 display tone map, 3 N-Log, 4 Log3G10
    int32_t transfer;  // 1 power 1/2.4, 2 none
    bool lutApplies;
};

// Picks matrix, tone and transfer together, since they only make sense as a set. A LUT is used
// just for N-RAW in rec709, and there the picture is first made as N-Log in Rec.2020 to serve as
// the LUT's input; without a LUT the same look takes the display tone map instead.
ViewTransform viewTransform(RawFlavor view, PreviewLook look, bool haveLut) {
    if (view == RawFlavor::r3dne)
        return look == PreviewLook::rec709 ? ViewTransform{&Develop::xyzToRec709, 2, 1, false}
                                           : ViewTransform{&Develop::xyzToRWG(), 4, 2, false};
    if (look == PreviewLook::rec709 && !haveLut) return {&Develop::xyzToRec709, 2, 1, false};
    // With rec709 this line is reached only when a LUT was given, so lutApplies also promises
    // image a non-null pointer.
    return {&Develop::xyzToRec2020, 3, 2, look == PreviewLook::rec709};
}

} // namespace

RGBAImage image(ByteView codestream, const FrameHeader& header, std::optional<ByteView> matrixEntry,
                RawFlavor dataFlavor, RawFlavor view, PreviewLook look, double ev, const Lut3D* lut, int32_t threads) {
    // The header is parsed first because it gives the width and precinct count that size the
    // planes. A non-zero return code is a failure and goes into the error text.
    tico_header hd{};
    if (const int32_t rc = tico_parse_header(codestream.data(), codestream.size(), &hd))
        throw KQError::invalid("cabeçalho JPEG XS (" + std::to_string(rc) + ")");
    const Planes planes(tico_planes_alloc(hd.w, 2 * hd.nprec));
    if (!planes) throw KQError::io("memória");
    if (const int32_t rc = tico_decode(codestream.data(), codestream.size(), &hd, planes.get(), threads))
        throw KQError::invalid("descodificação (" + std::to_string(rc) + ")");

    // Kept in a variable of its own because the view passed to Develop::matrix points into its
    // bytes. Conversion is needed only when the frame is shown as the other kind; without an
    // entry, Develop::matrix gets none and decides by itself.
    std::optional<Bytes> derived;
    if (dataFlavor != view && matrixEntry) derived = FormatProfile::derivedMatrix(*matrixEntry, view);
    const Develop::Matrix camera = Develop::matrix(derived ? std::optional<ByteView>(*derived) : matrixEntry);

    const ViewTransform vt = viewTransform(view, look, lut != nullptr);
    // Camera and output matrices are merged into one, so each pixel needs a single conversion.
    const Develop::Matrix product = Develop::mul(*vt.output, camera);
    float conversion[9];
    for (size_t k = 0; k < 9; ++k) conversion[k] = float(product[k]);
    const Develop::WBGains gains = Develop::wbGains(header);
    // Stops become a linear factor: ev 1 doubles the light, ev -1 halves it.
    const float exposure = float(std::pow(2.0, ev)) * float(Develop::lightScale);

    RGBAImage out;
    out.width = planes->w;
    out.height = planes->rows;
    // Four bytes a pixel, widened to size_t before multiplying so that a large frame does not
    // overflow int.
    out.pixels.assign(size_t(out.width) * size_t(out.height) * 4, 0);
    // The two calls take gains, exposure, pixels and threads in different orders, so arguments
    // cannot be carried over from one to the other by position.
    if (vt.lutApplies)
        tico_preview_rgba_lut(planes.get(), Develop::blackLevel, conversion, nullptr, vt.tone, vt.transfer,
                              lut->data().data(), lut->size(), gains.r, gains.b, exposure, out.pixels.data(), threads);
    else
        tico_preview_rgba_ex(planes.get(), Develop::blackLevel, conversion, nullptr, vt.tone, vt.transfer,
                             out.pixels.data(), threads, gains.r, gains.b, exposure);
    return out;
}

namespace {

namespace fs = std::filesystem;

// What both previews start from: the LUT, the clip's reader and video track, the
// clamped frame with its header and codestream, and the developed source frame.
class Start {
public:
    // The initialisers run in the order the members are declared, and track reads through reader,
    // so lut, reader and track must stay declared in that order.
    Start(const ClipInfo& clip, int frame, double ev, PreviewLook look, const std::optional<fs::path>& lutURL)
        : lut(lutURL ? Lut3D::load(*lutURL) : nullptr), reader(clip.url), track(NikonRaw::videoTrack(reader)) {
        if (track.frameCount() == 0) throw KQError::invalid("clip sem frames (" + clip.url.filename().string() + ")");
        // The index is clamped, not refused: frame 500 of a 100-frame clip shows frame 99. Later
        // code has to use index, not the caller's number.
        index = std::clamp(frame, 0, track.frameCount() - 1);
        sample = readSample(index);
        header = FrameHeader(sub(sample, 0, std::min(sample.size(), FrameHeader::size)));
        // The size test comes before the subtraction, which is unsigned and would wrap to a huge
        // number for a sample shorter than the header.
        if (!header.codestreamLength || sample.size() < FrameHeader::size ||
            sample.size() - FrameHeader::size < *header.codestreamLength)
            throw KQError::invalid("comprimento do codestream");
        length = *header.codestreamLength;
        if (const auto it = header.entries.find(FrameHeader::idColorMatrix); it != header.entries.end())
            matrixEntry = it->second.value;
        // Comes last because image needs the sample, length, header and matrix set above. The SDK
        // branch reads the clip from disk and is not given the LUT.
        if (clip.flavor == RawFlavor::r3dne && RedSDK::isAvailable())
            before = RedSDK::decode(clip.url, index, false, ev, look == PreviewLook::rec709);
        else
            before = image(codestream(), header, entry(), clip.flavor, clip.flavor, look, ev, lut.get(), 0);
    }

    Bytes readSample(int i) const { return reader.read(track.sampleOffsets[size_t(i)], track.sampleSizes[size_t(i)]); }
    // A view into sample, valid only while this object lives and sample is unchanged. It ends at
    // the stated length, so bytes after the codestream are left out.
    ByteView codestream() const { return ByteView(sample).subspan(FrameHeader::size, length); }
    std::optional<ByteView> entry() const { return matrixEntry ? std::optional<ByteView>(*matrixEntry) : std::nullopt; }

    std::shared_ptr<const Lut3D> lut;
    MP4Reader reader;
    VideoTrack track;
    int index = 0;
    Bytes sample;
    FrameHeader header;
    uint32_t length = 0;
    std::optional<Bytes> matrixEntry;
    RGBAImage before;
};

// Develops a prepared sample through the R3D SDK: a temporary one-frame clip of
// it (optionally patched to R3D NE) is written, decoded and removed again.
RGBAImage developThroughSDK(const ClipInfo& clip, const Bytes& sample, std::optional<RawGeometry> geometry,
                            bool synthesizeRedTags, bool patch, const std::optional<fs::path>& templateURL,
                            double ev, PreviewLook look) {
    std::error_code ec;
    // The unique name keeps previews that run at the same time out of each other's folders.
    const fs::path dir = fs::temp_directory_path(ec) / ("kqpreview-" + platform::newUUID());
    if (!ec) fs::create_directories(dir, ec);
    if (ec) throw KQError::io("não foi possível criar " + dir.string() + ": " + ec.message());
    // Removes the folder on every way out, including an exception from the writer or the SDK. The
    // error_code form keeps the destructor from throwing, so a folder that cannot be removed is
    // left behind quietly.
    struct RemoveFolder {
        const fs::path& dir;
        ~RemoveFolder() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } removeFolder{dir};

    NevWriter::WriteRequest request;
    request.source = clip.url;
    request.destination = dir / (clip.url.stem().string() + ".R3D");
    request.geometry = geometry;
    request.synthesizeRedTags = synthesizeRedTags;
    request.aliasVideo = true;
    // Ignores the frame number and hands back the prepared sample, whichever frame the writer asks
    // for.
    request.frame = [&sample](int) { return sample; };
    NevWriter::write(request);
    // The patch changes the written file, so it belongs between writing and decoding.
    if (patch) Rewrap::patchInPlace(request.destination, RawFlavor::r3dne, templateURL);
    return RedSDK::decode(request.destination, 0, false, ev, look == PreviewLook::rec709);
}

std::string modeText(const RawCompression& mode) {
    return std::string(mode.isCQ() ? "constantQuality(" : "constantBitrate(") + std::to_string(mode.value()) + ")";
}

} // namespace

PreviewResult render(const ClipInfo& clip, int frame, const RawSettings& settings, double exposureEV,
                     PreviewLook look, const std::optional<fs::path>& lutURL) {
    Start start(clip, frame, exposureEV, look, lutURL);
    const RawFlavor target = settings.container.value_or(clip.flavor);
    const TranscodeTerms terms = RawJob::transcodeTerms(settings, clip.flavor, start.track.width);
    // RED metadata is made up only when an N-RAW clip goes to R3D NE and does not already carry
    // it.
    const bool synthesize = clip.flavor == RawFlavor::nraw && target == RawFlavor::r3dne &&
                            !Rewrap::hasRedMetadata(start.reader, start.track);
    Bytes previous;
    // Temporal noise reduction looks one frame back. Frame 0 has no predecessor and is processed
    // alone.
    const bool withPrevious = terms.nr.temporal >= 1 && start.index >= 1;
    if (withPrevious) previous = start.readSample(start.index - 1);
    const Bytes converted =
        RawJob::process(start.sample, withPrevious ? std::optional<ByteView>(previous) : std::nullopt, terms.geometry,
                        settings.mode, terms.linearGain, terms.nr, terms.chroma, synthesize, 0);
    // Applies only to N-RAW turned into R3D NE at unchanged gain with exposure matching on.
    // Synthesised metadata takes half a stop off: a redExposureEV of 1.0 becomes 0.5. It is added
    // to the after picture alone.
    const double offset = target == RawFlavor::r3dne && clip.flavor == RawFlavor::nraw && terms.linearGain == 1.0 &&
                                  settings.matchRedExposure
                              ? settings.redExposureEV - (synthesize ? 0.5 : 0.0)
                              : 0.0;

    RGBAImage after;
    if (target == RawFlavor::r3dne && RedSDK::isAvailable()) {
        after = developThroughSDK(clip, converted, terms.geometry, synthesize, clip.flavor == RawFlavor::nraw,
                                  std::nullopt, exposureEV + offset, look);
    } else {
        const FrameHeader header(sub(converted, 0, FrameHeader::size));
        // The header is the converted frame's, but the colour matrix is still the source's, so the
        // source flavor goes with it and image converts the matrix if the target differs.
        after = image(ByteView(converted).subspan(FrameHeader::size), header, start.entry(), clip.flavor, target, look,
                      exposureEV + offset, start.lut.get(), 0);
    }
    KQDebug::log("Preview.render " + clip.url.filename().string() + " f=" + std::to_string(start.index) +
                 " mode=" + modeText(settings.mode) + " out=" + std::to_string(converted.size()));
    return {std::move(start.before), std::move(after), start.length,
            int64_t(converted.size()) - int64_t(FrameHeader::size), start.index};
}

PreviewResult renderRewrap(const ClipInfo& clip, int frame, RawFlavor to, bool sidecar,
                           const std::optional<fs::path>& templateURL, bool forceRedMetadata, double exposureEV,
                           PreviewLook look, const std::optional<fs::path>& lutURL) {
    Start start(clip, frame, exposureEV, look, lutURL);
    RGBAImage after;
    if (to == clip.flavor) {
        // A copy, because before is moved out of start at the end.
        after = start.before;
    } else if (to == RawFlavor::nraw) {
        after = image(start.codestream(), start.header, start.entry(), RawFlavor::r3dne, RawFlavor::nraw, look,
                      exposureEV, start.lut.get(), 0);
    } else {
        const bool red = Rewrap::hasRedMetadata(start.reader, start.track);
        if (!red && !forceRedMetadata) throw KQError::invalid(L("err.noRedMetadata"));
        // Mirrors the sidecar's effect on exposure: one stop with the clip's own RED metadata,
        // half a stop with synthesised metadata. An exposureEV of 0.5 with a sidecar and real
        // metadata is shown at 1.5.
        const double offset = sidecar ? (red ? 1.0 : 0.5) : 0.0;
        if (RedSDK::isAvailable()) {
            Bytes sample = start.sample;
            if (!red) {
                const auto header = RawJob::insertRedBlock(sub(sample, 0, FrameHeader::size));
                if (!header) throw KQError::invalid("cabeçalho Nikon sem espaço para a entrada RED");
                // Overwrites the front of the copied sample, so the new header must be as long as
                // the old one for the codestream to stay where it is.
                std::copy(header->begin(), header->end(), sample.begin());
            }
            after = developThroughSDK(clip, sample, std::nullopt, !red, true, templateURL, exposureEV + offset, look);
        } else {
            after = image(start.codestream(), start.header, start.entry(), RawFlavor::nraw, RawFlavor::r3dne, look,
                          exposureEV + offset, start.lut.get(), 0);
        }
    }
    // Both byte counts are the same, because a rewrap does not touch the codestream.
    return {std::move(start.before), std::move(after), start.length, start.length, start.index};
}

} // namespace Preview
} // namespace kq
