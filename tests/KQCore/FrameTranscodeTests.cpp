/*
 * Checks the per-frame transcode step, RawJob::process, against a reference built from direct
 * codec calls, and then its header rewriting, its errors and the scratch buffer pool. A sample is
 * a 1024-byte header followed by a codestream, and the helpers cut it at that boundary to compare
 * the two halves separately. The clips are encoded once in source() and shared read-only, so a
 * test that damages a sample works on its own copy.
 */
#include "EncodedClip.hpp"

#include "container/KQError.hpp"
#include "raw/RawJob.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace kq;
using test::Planes;

namespace {

constexpr int kW = 64, kH = 32;  // source Bayer size; planes 32 × 16

// Samples passed here must hold at least the 1024 header bytes, or begin() + 1024 would lie past
// the end.
Bytes codestreamOf(const Bytes& sample) { return Bytes(sample.begin() + 1024, sample.end()); }
Bytes headerOf(const Bytes& sample) { return Bytes(sample.begin(), sample.begin() + 1024); }

// The frame step spelled out with the codec's functions: decode, noise reduction,
// chroma noise reduction, resample, gain, encode.
Bytes reference(const Bytes& sample, const Bytes* prev, std::optional<RawGeometry> geometry, RawCompression mode,
                double gain, NoiseReduction nr, int chroma) {
    const Bytes cs = codestreamOf(sample);
    tico_header hd{};
    tico_parse_header(cs.data(), cs.size(), &hd);
    Planes planes = test::decodeCodestream(cs);
    if (nr.spatial || nr.temporal) {
        // Without a previous frame p stays null and the temporal strength passed below becomes 0,
        // which leaves spatial noise reduction alone.
        Planes p = prev ? test::decodeCodestream(codestreamOf(*prev)) : nullptr;
        tico_denoise(planes.get(), p.get(), nr.spatial, p ? nr.temporal : 0, 1);
    }
    if (chroma) tico_chroma_denoise(planes.get(), chroma, 1);
    const int W = geometry ? geometry->cfaWidth : hd.cfa_w, H = geometry ? geometry->cfaHeight : hd.cfa_h;
    // A plane takes every second Bayer column and row, and its row count is rounded up to even: a
    // height of 22 gives 11, then 2 * (12 / 2) = 12 rows, while 32 gives 16.
    const int outW = W / 2, outRows = 2 * ((H / 2 + 1) / 2);
    // When the sizes agree the resampler is not run at all, so the samples reach the encoder
    // unfiltered.
    if (outW != planes->w || outRows != planes->rows) {
        Planes out(tico_planes_alloc(outW, outRows));
        for (int k = 0; k < 4; ++k) tico_resample(planes->p[k], hd.w, planes->rows, out->p[k], outW, outRows, 1);
        planes = std::move(out);
    }
    if (gain != 1.0) tico_apply_gain(planes.get(), 7158, 10253, gain);
    // The source's header serves as template, but the height has to be set: 12 plane rows can
    // stand for a Bayer height of 22 as well as 24.
    tico_header tpl = hd;
    tpl.cfa_h = H;
    // The rate control starts in its budget form, computed from the output width; a constant
    // quality mode replaces it whole with a pair of quality numbers and no budget.
    tico_rc rc{1, 0, 0, mode.budget(W).value_or(0), 0, 25};
    if (mode.isCQ()) {
        const auto qr = RawCompression::qualityQR(mode.value()).value_or(std::pair{5, 8});
        rc = {0, qr.first, qr.second, 0, 0, 0};
    }
    // Room for 16 bytes per plane position plus 64 KiB, so 22 × 12 gives 4224 + 65536 = 69760
    // bytes, cut afterwards to the length the encoder returns. A length of 0 leaves an empty
    // result, which the test rejects before comparing.
    Bytes out(size_t(outW) * size_t(outRows) * 16 + 65536);
    out.resize(tico_encode(planes.get(), &tpl, &rc, out.data(), out.size(), 1));
    return out;
}

// A missing entry gives empty bytes, so a comparison fails with a readable message instead of
// throwing.
Bytes entryValue(const Bytes& sample, const char* id) {
    const FrameHeader h(headerOf(sample));
    auto it = h.entries.find(id);
    return it == h.entries.end() ? Bytes{} : it->second.value;
}

// The NRTA filler of a header.
size_t nrtaSize(const Bytes& header) {
    // Walks the boxes from offset 8, each step adding the box's own size. Inside NRTH a 16-byte
    // box comes first, which puts the size field of NRTA at p + 24; that size counts the 8 bytes
    // of the box header.
    for (size_t p = 8; p + 8 <= header.size(); p += be32(header, p))
        if (ascii(header, p + 4, 4) == "NRTH") return be32(header, p + 24);
    return 0;
}

// Camera entries with one more entry sized so that the NRTA filler has nrta bytes.
std::vector<test::HeaderEntry> entriesLeavingFiller(size_t nrta) {
    // The filler is first measured without the extra entry. An entry costs 12 bytes beyond its
    // value, so with a filler of 500 and nrta 85 the value gets 403 bytes, the entry takes 415,
    // and 85 remain.
    auto entries = test::cameraEntries(RawFlavor::nraw, kW, kH);
    const size_t filler = nrtaSize(test::frameHeaderBytes(entries, 1));
    entries.push_back({"01900099", Bytes(filler - nrta - 12, 7)});
    return entries;
}

// The N-RAW clip has two frames because the tests process the second with the first as its
// previous frame.
struct Source {
    test::ClipSpec nraw = test::encodedClip(RawFlavor::nraw, 2, kW, kH);
    test::ClipSpec r3d = test::encodedClip(RawFlavor::r3dne, 1, kW, kH);
};

// Built on first use and kept for the whole process, so the encoding is paid for once.
const Source& source() {
    static const Source s;
    return s;
}

} // namespace

TEST(FrameTranscode, OutputIsTheProcessedFrameWithRewrittenHeader) {
    const Bytes& sample = source().nraw.samples[1];
    const Bytes& prev = source().nraw.samples[0];
    const RawGeometry small{44, 22, 32, 12};  // planes 22 × 12: 11 rows rounded up to even
    // The margins of the resampled cases follow the geometry: (44 - 32) / 2 = 6 and (22 - 12) / 2
    // = 5. The last case would show 28 and 12 by the same sum, so its 6 and 4 prove that the
    // source's entry was left alone.
    const struct Case {
        std::optional<RawGeometry> geometry;
        RawCompression mode;
        double gain;
        NoiseReduction nr;
        int chroma;
        Bytes margins;  // value of the margin entry after the step
    } cases[] = {
        {small, RawCompression::constantQuality(2), 2.0, {50, 30}, 60, {0, 6, 6, 5, 5}},
        {small, RawCompression::constantBitrate(2), 0.5, {}, 0, {0, 6, 6, 5, 5}},
        {std::nullopt, RawCompression::constantQuality(9), 1.0, {40, 0}, 0, {0, 6, 6, 4, 4}},
        // A geometry of the source's own plane size resamples nothing and keeps the margins.
        {RawGeometry{kW, kH, 8, 8}, RawCompression::constantBitrate(4), 1.0, {}, 60, {0, 6, 6, 4, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode.label() + " gain " + std::to_string(c.gain));
        const Bytes out = RawJob::process(sample, ByteView(prev), c.geometry, c.mode, c.gain, c.nr, c.chroma, false, 2);
        const Bytes expected = reference(sample, &prev, c.geometry, c.mode, c.gain, c.nr, c.chroma);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(codestreamOf(out), expected);
        EXPECT_EQ(out.size(), 1024 + expected.size());
        // The first four bytes hold the size of the whole sample, header included, and must follow
        // the new codestream length.
        EXPECT_EQ(be32(out, 0), out.size());

        // Comparing the width is enough here, since each geometry in the table changes both
        // dimensions or neither.
        const bool resampled = c.geometry && c.geometry->cfaWidth != kW;
        const FrameHeader header(headerOf(out));
        EXPECT_EQ(header.codestreamLength, expected.size());
        EXPECT_EQ(header.u32(FrameHeader::idWidth), resampled ? 44u : uint32_t(kW));
        EXPECT_EQ(header.u32(FrameHeader::idHeight), resampled ? 22u : uint32_t(kH));
        EXPECT_EQ(entryValue(out, FrameHeader::idMargins), c.margins);
        EXPECT_EQ(header.u32(FrameHeader::idISO), 800u);
        const Planes decoded = test::decodeCodestream(codestreamOf(out));
        EXPECT_EQ(decoded->w, resampled ? 22 : kW / 2);
        EXPECT_EQ(decoded->rows, resampled ? 12 : kH / 2);
    }
}

// The three bad previous frames have another height, a codestream cut by 10 bytes, and fewer bytes
// than a header. Each must give exactly the bytes of a run with no previous frame and no temporal
// strength.
TEST(FrameTranscode, UnusablePreviousFrameGivesSpatialOnlyNoiseReduction) {
    const Bytes& sample = source().nraw.samples[1];
    const auto mode = RawCompression::constantQuality(1);
    const Bytes spatialOnly = RawJob::process(sample, std::nullopt, std::nullopt, mode, 1.0, {50, 0}, 0, false, 1);
    const Bytes otherSize = test::encodedClip(RawFlavor::nraw, 1, kW, kH + 8).samples[0];
    Bytes cut = source().nraw.samples[0];
    cut.resize(cut.size() - 10);
    for (const Bytes& prev : {otherSize, cut, Bytes(100, 0)})
        EXPECT_EQ(RawJob::process(sample, ByteView(prev), std::nullopt, mode, 1.0, {50, 30}, 0, false, 1),
                  spatialOnly);
    // With a usable previous frame the result must differ; otherwise the equalities above would
    // hold even if temporal noise reduction did nothing.
    EXPECT_NE(RawJob::process(sample, ByteView(source().nraw.samples[0]), std::nullopt, mode, 1.0, {50, 30}, 0, false,
                              1),
              spatialOnly);
}

TEST(FrameTranscode, RedEntryIsAddedOnceInTheFiller) {
    const Bytes& nraw = source().nraw.samples[0];
    const auto mode = RawCompression::constantQuality(3);
    const Bytes out = RawJob::process(nraw, std::nullopt, std::nullopt, mode, 1.0, {}, 0, true, 1);
    EXPECT_EQ(entryValue(out, FrameHeader::idREDBlock), Bytes(65, 0));
    EXPECT_EQ(FrameHeader(headerOf(out)).codestreamLength, out.size() - 1024);
    EXPECT_EQ(FrameHeader(headerOf(out)).u32(FrameHeader::idISO), 800u);

    // An R3D NE frame has its entry already: the header keeps its layout.
    const Bytes& r3d = source().r3d.samples[0];
    EXPECT_EQ(RawJob::process(r3d, std::nullopt, std::nullopt, mode, 1.0, {}, 0, true, 1),
              RawJob::process(r3d, std::nullopt, std::nullopt, mode, 1.0, {}, 0, false, 1));

    // The entry costs 77 bytes of the NRTA filler: 85 leave an empty NRTA, 84 are too few.
    for (size_t nrta : {size_t(85), size_t(84)}) {
        // The entry takes 65 + 12 = 77 bytes, so 85 leaves 8, just the header of an empty box,
        // while 84 would leave 7 and insertRedBlock returns nothing.
        const auto entries = entriesLeavingFiller(nrta);
        const Bytes header = test::frameHeaderBytes(entries, 100);
        ASSERT_EQ(nrtaSize(header), nrta);
        const auto withRed = RawJob::insertRedBlock(header);
        ASSERT_EQ(withRed.has_value(), nrta == 85);
        if (!withRed) continue;
        // The entry's bytes come out of the filler, so the header keeps its fixed size and the
        // codestream its offset.
        EXPECT_EQ(withRed->size(), 1024u);
        EXPECT_EQ(nrtaSize(*withRed), 8u);
        const FrameHeader parsed(*withRed);
        EXPECT_EQ(parsed.entries.at(FrameHeader::idREDBlock).value, Bytes(65, 0));
        EXPECT_EQ(parsed.entries.at("01900099").value, entries.back().value);
        EXPECT_EQ(parsed.codestreamLength, 100u);
    }
}

TEST(FrameTranscode, DamagedSamplesFailTheirFrame) {
    const Bytes& good = source().nraw.samples[0];
    const auto entries = test::cameraEntries(RawFlavor::nraw, kW, kH);
    const Bytes cs = codestreamOf(good);
    auto shortWidth = entries;
    // Three bytes are too few for the 32-bit number the width is read as.
    shortWidth[0].value = {0, 1, 2};
    Bytes noLength = good;
    // The first box starts at 8 and its size leads to the next one; 8 bytes further its first
    // child begins, and 4 more reach that child's type, hence 8 + 12.
    noLength[be32(good, 8) + 8 + 12] = 'X';  // NRTI renamed

    const struct Case {
        const char* name;
        Bytes sample;
        bool red;
        std::string detail;
    } cases[] = {
        {"shorter than a header", Bytes(good.begin(), good.begin() + 1000), false, "comprimento do codestream"},
        {"codestream cut short", Bytes(good.begin(), good.end() - 1), false, "comprimento do codestream"},
        {"no codestream length", noLength, false, "comprimento do codestream"},
        {"not a codestream", test::frameSample(entries, Bytes(cs.size(), 0x55)), false, "cabeçalho JPEG XS (-1)"},
        {"slices missing", test::frameSample(entries, Bytes(cs.begin(), cs.begin() + 120)), false,
         "descodificação TicoRAW ("},
        {"width entry too short", test::frameSample(shortWidth, cs), false, "entrada 01100100 curta"},
        {"no room for the RED entry", test::frameSample(entriesLeavingFiller(84), cs), true,
         "cabeçalho Nikon sem espaço para a entrada RED"},
    };
    for (const Case& c : cases) {
        try {
            RawJob::process(c.sample, std::nullopt, RawGeometry{44, 22, 32, 12}, RawCompression::constantQuality(3),
                            1.0, {}, 0, c.red, 1);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const KQError& e) {
            EXPECT_EQ(e.kind(), KQError::Kind::invalid) << c.name;
            // Only part of the message is compared, because some cases continue with a codec's
            // error number.
            EXPECT_NE(e.detail().find(c.detail), std::string::npos) << c.name << ": " << e.detail();
        }
    }
}

TEST(FrameTranscode, ScratchPoolReusesFirstFitAndKeepsAtMost32) {
    ScratchPool pool;
    uint8_t* a = pool.take(1000);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
    pool.give(a, 1000);
    uint8_t* b = pool.take(2000);
    // The pooled buffer holds 1000 bytes, too few for 2000, so a new one has to be made.
    EXPECT_NE(b, a);
    EXPECT_EQ(pool.take(500), a);  // its recorded 1000 bytes fit
    pool.give(a, 500);
    pool.give(b, 2000);

    std::vector<uint8_t*> many;
    for (int i = 0; i < 40; ++i) many.push_back(pool.take(64));
    for (uint8_t* p : many) pool.give(p, 64);  // the last eight are freed
    EXPECT_EQ(pool.pooled(), 32u);
    // The kept ones come back first, in the order they were given. (The rest
    // are new and may lie where the freed ones were.)
    std::vector<uint8_t*> again;
    // Taking 40 empties the 32 pooled buffers, so the count below must be zero.
    for (int i = 0; i < 40; ++i) again.push_back(pool.take(64));
    for (int i = 0; i < 32; ++i) EXPECT_EQ(again[i], many[i]) << i;
    EXPECT_EQ(pool.pooled(), 0u);
    for (uint8_t* p : again) pool.give(p, 64);
}
