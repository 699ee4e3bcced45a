/*
 * Shows what an H.265 export will do to one frame. The full path develops a short run of frames
 * around it, filters them on the GPU, encodes them to a temporary movie, decodes the wanted
 * picture back from that movie and returns it beside a plainly developed one, with the bytes per
 * frame of each. The quick path develops and filters the single frame and skips the encoder. Both
 * end in 10-bit video-range planes that are turned into 8-bit RGBA on the CPU, log pictures
 * optionally passing through a colour cube for viewing.
 */
#include "develop/H265Preview.hpp"

#include "container/KQError.hpp"
#include "develop/Decoder.hpp"
#include "develop/H265Job.hpp"
#include "develop/HEVCWriter.hpp"
#include "develop/Lut3D.hpp"
#include "develop/MetalFilters.hpp"
#include "platform/System.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>

namespace kq::H265Preview {

namespace {

namespace fs = std::filesystem;

// Sets the settings' look on the filters; the space frames are developed in, and
// the filter records (the temporal pass only when temporal).
std::pair<OutputColorSpace, H265Job::FilterParams> withLook(MetalFilters& filters, const H265Settings& settings,
                                                            bool temporal) {
    // The space returned here comes from resolving the look, so frames must be developed in it
    // rather than in settings.colorSpace directly. Without a look, filters.look is left untouched.
    const auto [space, look] = settings.resolvedLook();
    if (look) filters.look = filters.makeLut(*look);
    return {space, H265Job::filterParams(settings, temporal)};
}

// Works on a copy, so exposure, decimation and the remaining fields stay those of the given
// settings. Chroma noise reduction is turned off to match the plain "before" picture that the
// result is paired with; a caller wanting it must set it again afterwards.
DecodeSettings rec709Reference(DecodeSettings d) {
    d.colorSpace = OutputColorSpace::rec709;
    d.rolloff = HighlightRolloff::medium;
    d.contrast = FilmicContrast::medium;
    d.chromaNR = false;
    return d;
}

// The matrix is stored row by row: m[0] to m[2] weigh the input for the first output channel.
std::array<double, 3> times(const Develop::Matrix& m, std::array<double, 3> v) {
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

double log3G10ToLinear(double v) { return v < 0 ? v / 15.1927 - 0.01 : (std::pow(10.0, v / 0.224282) - 1) / 155.975327 - 0.01; }

// The curve is defined on 10-bit codes, hence the 1023. Code 372 takes the cubic branch and gives
// 0.1875 − 0.0075 = 0.18; code 1023 takes the exponential one and gives about 14.8. The branches
// meet at 452 to within 0.001.
double nLogToLinear(double v) {
    const double x = 1023 * v;
    return x < 452 ? std::pow(x / 650, 3) - 0.0075 : std::exp((x - 619) / 150);
}

// The built-in view of a log code triple: linear light, Rec.709 primaries, a filmic tone map.
std::array<float, 3> viewed(OutputColorSpace space, std::array<double, 3> code) {
    // Any space other than N-Log is read as Log3G10, so this must not be given Rec.709 values.
    const bool nlog = space == OutputColorSpace::nlog;
    for (double& v : code) v = nlog ? nLogToLinear(v) : log3G10ToLinear(v);
    const std::array<double, 3> rgb = times(nlog ? rec2020ToRec709() : rwgToRec709(), code);
    std::array<float, 3> out{};
    for (size_t c = 0; c < 3; ++c) {
        // Colours outside Rec.709 come out of the matrix with negative channels. They are cut to 0
        // first because the curve's numerator turns positive again below about −0.012, which would
        // brighten them.
        const double u = std::max(rgb[c], 0.0) * 0.6;
        // Linear 0.18 becomes u = 0.108, then t = 0.14, and about 0.44 after the 1/2.4 power.
        const double t = std::clamp(u * (2.51 * u + 0.03) / (u * (2.43 * u + 0.59) + 0.14), 0.0, 1.0);
        out[c] = float(std::pow(t, 1 / 2.4));
    }
    return out;
}

// One pixel's RGB from the 10-bit video-range planes.
std::array<float, 3> rgbAt(const PixelBuffer& b, int x, int y, bool bt2020) {
    // The luma weights must belong to the matrix the planes were written with, so bt2020 has to
    // match the flag given to writeX420.
    const double kr = bt2020 ? 0.2627 : 0.2126, kb = bt2020 ? 0.0593 : 0.0722, kg = 1 - kr - kb;
    // Video range puts black at 64 and white at 940, 876 steps apart. Strides count 16-bit
    // samples, not bytes.
    const double luma = (b.plane(0)[size_t(y) * b.stride(0) + size_t(x)] - 64) / 876.0;
    // Planes are 4:2:0: the four pixels of a 2 × 2 block share one chroma sample, taken as it is
    // without interpolation.
    const size_t at1 = size_t(y / 2) * b.stride(1) + size_t(x / 2), at2 = size_t(y / 2) * b.stride(2) + size_t(x / 2);
    const double cb = (b.plane(1)[at1] - 512) / 896.0, cr = (b.plane(2)[at2] - 512) / 896.0;
    const double r = luma + 2 * (1 - kr) * cr, bl = luma + 2 * (1 - kb) * cb;
    // Green has no plane of its own; it is solved from luma = kr·r + kg·g + kb·b. With neutral
    // chroma (512) and luma 940 all three channels are 1. Nothing is clamped here, so callers must
    // expect values outside 0 … 1.
    const double g = (luma - kr * r - kb * bl) / kg;
    return {float(r), float(g), float(bl)};
}

// Trilinear lookup: the eight table entries around the colour are blended along red, then green,
// then blue. The table needs at least two entries per axis.
std::array<float, 3> throughCube(const Cube& cube, std::array<float, 3> c) {
    const int n = cube.size;
    std::array<int, 3> i0{};
    std::array<float, 3> f{};
    for (size_t k = 0; k < 3; ++k) {
        const float p = std::clamp(c[k], 0.0f, 1.0f) * float(n - 1);
        // The cap at n − 2 keeps the upper neighbour inside the table. With n = 33, an input of 1
        // gives p = 32, cell 31 and fraction 1, which lands exactly on the last entry.
        i0[k] = std::min(int(std::floor(p)), n - 2);
        f[k] = p - float(i0[k]);
    }
    // Red varies fastest, then green, then blue; every cube built here is filled in that order.
    auto at = [&](int r, int g, int b, size_t ch) { return cube.rgb[((size_t(b) * size_t(n) + size_t(g)) * size_t(n) + size_t(r)) * 3 + ch]; };
    std::array<float, 3> out{};
    for (size_t ch = 0; ch < 3; ++ch) {
        auto mixR = [&](int g, int b) { return at(i0[0], g, b, ch) * (1 - f[0]) + at(i0[0] + 1, g, b, ch) * f[0]; };
        const float g0 = mixR(i0[1], i0[2]) * (1 - f[1]) + mixR(i0[1] + 1, i0[2]) * f[1];
        const float g1 = mixR(i0[1], i0[2] + 1) * (1 - f[1]) + mixR(i0[1] + 1, i0[2] + 1) * f[1];
        out[ch] = g0 * (1 - f[2]) + g1 * f[2];
    }
    return out;
}

// A copy of a frame in a buffer of the pool.
PixelBuffer duplicate(const PixelBuffer& frame, PixelBufferPool& pool) {
    PixelBuffer copy = pool.make();
    // Copied row by row, since the two buffers need not have the same stride; each sample takes 2
    // bytes.
    for (int p = 0; p < 3; ++p)
        for (int row = 0; row < frame.planeHeight(p); ++row)
            std::memcpy(copy.plane(p) + size_t(row) * copy.stride(p), frame.plane(p) + size_t(row) * frame.stride(p),
                        size_t(frame.planeWidth(p)) * 2);
    return copy;
}

// What is read back of the movie: one picture, decoded, and the bytes of the last
// video packets.
struct ReadBack {
    // Empty when the movie holds too few pictures, or when the wanted one has another pixel format
    // or size than the pool's buffers.
    std::optional<PixelBuffer> picture;
    uint64_t lastBytes = 0;
};

// The index-th picture of the movie's first video track, decoded, and the size of
// its last `last` video packets.
ReadBack readBack(const fs::path& movie, int index, int last, PixelBufferPool& pool) {
    AVFormatContext* format = nullptr;
    // A failed open needs no cleanup: FFmpeg frees the context itself, so the guard below is set
    // up only after success.
    if (avformat_open_input(&format, movie.c_str(), nullptr, nullptr) < 0) throw KQError::io("leitura HEVC");
    // Frees whatever has been allocated by the time of any return or throw. The FFmpeg free
    // functions accept pointers still null, so the members can be filled in one at a time.
    struct Close {
        AVFormatContext** f;
        AVCodecContext* c = nullptr;
        AVPacket* p = nullptr;
        AVFrame* fr = nullptr;
        ~Close() {
            av_frame_free(&fr);
            av_packet_free(&p);
            avcodec_free_context(&c);
            avformat_close_input(f);
        }
    } close{&format};
    if (avformat_find_stream_info(format, nullptr) < 0) throw KQError::io("leitura HEVC");
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) throw KQError::io("pista HEVC");
    const AVCodec* codec = avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
    close.c = codec ? avcodec_alloc_context3(codec) : nullptr;
    close.p = av_packet_alloc();
    close.fr = av_frame_alloc();
    if (!close.c || !close.p || !close.fr ||
        avcodec_parameters_to_context(close.c, format->streams[stream]->codecpar) < 0 ||
        avcodec_open2(close.c, codec, nullptr) < 0)
        throw KQError::io("leitura HEVC");
    int seen = 0;
    ReadBack result;
    auto receive = [&] {
        while (!result.picture && avcodec_receive_frame(close.c, close.fr) == 0) {
            // The counter must advance for every decoded picture, so it is tested first. The
            // decoder hands pictures out in display order, which is what index counts.
            if (seen++ == index && close.fr->format == AV_PIX_FMT_YUV420P10LE) {
                PixelBuffer b = pool.make();
                if (b.width() == close.fr->width && b.height() == close.fr->height) {
                    // FFmpeg's linesize is in bytes while the buffer's stride is in samples, so
                    // the two offsets are computed differently.
                    for (int p = 0; p < 3; ++p)
                        for (int row = 0; row < b.planeHeight(p); ++row)
                            std::memcpy(b.plane(p) + size_t(row) * b.stride(p),
                                        close.fr->data[p] + size_t(row) * size_t(close.fr->linesize[p]),
                                        size_t(b.planeWidth(p)) * 2);
                    result.picture.emplace(std::move(b));
                }
            }
            av_frame_unref(close.fr);
        }
    };
    std::vector<uint64_t> sizes;
    while (av_read_frame(format, close.p) >= 0) {
        if (close.p->stream_index == stream) {
            sizes.push_back(uint64_t(std::max(close.p->size, 0)));
            // Once the picture is found, decoding stops, but packets are still read to the end
            // because their sizes are needed.
            if (!result.picture) avcodec_send_packet(close.c, close.p);
        }
        av_packet_unref(close.p);
        // Emptying the decoder after each packet makes room for the next one to be sent.
        receive();
    }
    // Decoders hold pictures back for reordering, so the last ones appear only after a null packet
    // announces the end of the stream. The wanted picture lies in the last round and often needs
    // this.
    if (!result.picture) {
        avcodec_send_packet(close.c, nullptr);
        receive();
    }
    // With 36 packets and last = 6 the sum starts at packet 30. With fewer packets than asked, all
    // are summed and the unsigned subtraction cannot wrap.
    for (size_t i = sizes.size() - std::min(sizes.size(), size_t(std::max(last, 0))); i < sizes.size(); ++i)
        result.lastBytes += sizes[i];
    return result;
}

} // namespace

// 500,000 bytes a frame at 24 frames per second give 96 Mbit/s.
double measuredMbps(double bytesPerFrame, double fps) { return bytesPerFrame * 8 * fps / 1'000'000; }

// The right-hand matrix applies first: camera primaries to XYZ, then XYZ to Rec.709. It is
// computed once, on the first call, and shared from then on.
const Develop::Matrix& rwgToRec709() {
    static const Develop::Matrix m = Develop::mul(Develop::xyzToRec709, Develop::primariesToXYZ(Develop::redWideGamut));
    return m;
}

// The way from Rec.2020 to XYZ is obtained by inverting the opposite matrix.
const Develop::Matrix& rec2020ToRec709() {
    static const Develop::Matrix m = Develop::mul(Develop::xyzToRec709, Develop::inv(Develop::xyzToRec2020));
    return m;
}

// The given LUT counts only for N-Log; otherwise the built-in view is sampled into a 48³ table.
// Steps are divided by 47 so that the first and last entries fall exactly on 0 and 1. Call it for
// log spaces only, since anything but N-Log is treated as Log3G10.
std::optional<Cube> viewFilter(OutputColorSpace space, const Lut3D* lut) {
    if (space == OutputColorSpace::nlog && lut) return Cube{lut->size(), lut->data()};
    constexpr int n = 48;
    Cube cube{n, {}};
    cube.rgb.reserve(size_t(n) * n * n * 3);
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r)
                for (float v : viewed(space, {r / 47.0, g / 47.0, b / 47.0})) cube.rgb.push_back(v);
    return cube;
}

// Shrinks the picture by averaging 4 × 4 blocks into RGBA floats, which evens out noise and shared
// chroma before a cube is fitted. Columns and rows beyond a multiple of 4 are ignored: a width of
// 1922 gives 480 blocks and drops 2 columns. Pictures under 4 pixels either way give nothing.
std::optional<std::vector<float>> floats(const PixelBuffer& buffer, bool bt2020) {
    const int w = buffer.width() / 4, h = buffer.height() / 4;
    if (w < 1 || h < 1) return std::nullopt;
    std::vector<float> out(size_t(w) * size_t(h) * 4, 0.0f);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* o = &out[(size_t(y) * size_t(w) + size_t(x)) * 4];
            for (int dy = 0; dy < 4; ++dy)
                for (int dx = 0; dx < 4; ++dx) {
                    const auto c = rgbAt(buffer, 4 * x + dx, 4 * y + dy, bt2020);
                    for (size_t k = 0; k < 3; ++k) o[k] += c[k] / 16;
                }
            o[3] = 1;
        }
    return out;
}

// Learns a 33³ table from two developments of the same frame: each log colour picks a cell, and
// the cell takes the mean of the Rec.709 colours found at the same positions. The pictures must be
// aligned and the log one must be Log3G10, because cells without data end up with that curve's
// built-in view. The fallback is returned only when the pictures are too small or differ in size.
std::optional<Cube> fittedCube(const PixelBuffer& log, const PixelBuffer& rec709, std::optional<Cube> fallback,
                               bool logBT2020) {
    const auto a = floats(log, logBT2020), b = floats(rec709, false);
    if (!a || !b || a->size() != b->size()) return fallback;
    constexpr int n = 33;
    constexpr size_t cells = size_t(n) * n * n;
    std::vector<std::array<double, 3>> mean(cells, {0, 0, 0});
    std::vector<int> count(cells, 0);
    // Rounds to the nearest of 33 grid points, so 0.5 goes to 16. Negative values and NaN fail the
    // comparison and go to 0, which keeps the index inside the table.
    auto index = [](float v) { return v >= 0 ? int(std::lround(std::min(v, 1.0f) * 32)) : 0; };
    for (size_t p = 0; p < a->size(); p += 4) {
        const size_t cell = size_t(index((*a)[p]) + n * index((*a)[p + 1]) + n * n * index((*a)[p + 2]));
        for (size_t k = 0; k < 3; ++k) mean[cell][k] += double((*b)[p + k]);
        ++count[cell];
    }
    std::vector<bool> filled(cells, false);
    for (size_t c = 0; c < cells; ++c)
        if (count[c] > 0) {
            for (double& v : mean[c]) v /= count[c];
            filled[c] = true;
        }
    // Spreads measured colours into empty cells, one step per round and so at most six cells away.
    // The lookup blends neighbouring cells, so a measured cell beside a gap would otherwise mix
    // with the differently toned built-in view.
    for (int round = 0; round < 6; ++round) {
        std::vector<size_t> done;
        for (int bl = 0; bl < n; ++bl)
            for (int g = 0; g < n; ++g)
                for (int r = 0; r < n; ++r) {
                    const size_t c = size_t(r + n * g + n * n * bl);
                    if (filled[c]) continue;
                    std::array<double, 3> sum{0, 0, 0};
                    int k = 0;
                    const int rgb[3] = {r, g, bl};
                    for (int axis = 0; axis < 3; ++axis)
                        for (int step : {-1, 1}) {
                            int q[3] = {rgb[0], rgb[1], rgb[2]};
                            q[axis] += step;
                            // Only the up to six face neighbours inside the table contribute.
                            if (q[axis] < 0 || q[axis] >= n) continue;
                            const size_t nc = size_t(q[0] + n * q[1] + n * n * q[2]);
                            if (!filled[nc]) continue;
                            for (size_t ch = 0; ch < 3; ++ch) sum[ch] += mean[nc][ch];
                            ++k;
                        }
                    if (k == 0) continue;
                    for (size_t ch = 0; ch < 3; ++ch) mean[c][ch] = sum[ch] / k;
                    done.push_back(c);
                }
        if (done.empty()) break;
        // Cells are marked only after the sweep, so those filled in this round do not feed each
        // other and the result does not depend on scan order.
        for (size_t c : done) filled[c] = true;
    }
    Cube cube{n, {}};
    cube.rgb.reserve(cells * 3);
    for (int bl = 0; bl < n; ++bl)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r) {
                const size_t c = size_t(r + n * g + n * n * bl);
                // Cells still empty lie far from any colour in the picture and take the built-in
                // view, sampled at the cell's own position.
                if (filled[c])
                    for (double v : mean[c]) cube.rgb.push_back(float(v));
                else
                    for (float v : viewed(OutputColorSpace::log3g10, {r / 32.0, g / 32.0, bl / 32.0}))
                        cube.rgb.push_back(v);
            }
    return cube;
}

// Out-of-range colours are cut to 0 … 1 before scaling to 8 bits, and alpha is 255. Without a
// cube, log pictures are shown as they are, flat.
RGBAImage image(const PixelBuffer& buffer, bool bt2020, const std::optional<Cube>& cube) {
    RGBAImage out{buffer.width(), buffer.height(), {}};
    out.pixels.reserve(size_t(out.width) * size_t(out.height) * 4);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            std::array<float, 3> c = rgbAt(buffer, x, y, bt2020);
            if (cube) c = throughCube(*cube, c);
            for (float v : c) out.pixels.push_back(uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)));
            out.pixels.push_back(255);
        }
    return out;
}

// Runs a miniature export and reads it back, so the "after" picture carries the encoder's losses
// and not just the filters' effect. Throws when a step of it fails, and leaves no temporary files
// behind in either case.
PreviewResult render(const ClipInfo& clip, int frame, const H265Settings& settings, double exposureEV,
                     bool viewRec709, const Lut3D* lut) {
    REDDecoder decoder(clip.url);
    MetalFilters filters;
    const auto [space, f] = withLook(filters, settings, true);

    const auto [w, h] = H265Job::outputSize(settings.resolution, decoder.width(), decoder.height());
    const double fps = decoder.fps() > 0 ? decoder.fps() : clip.fps;
    const int frames = decoder.frameCount();
    // Up to six frames are used, with the target near the middle so that the temporal pass has
    // earlier frames to work from. For frame 50 of 100, start is 47 and target 3; for frame 99 the
    // run slides back to start 94 and target 5; for frame 0 both are 0. Requests outside the clip
    // end on its first or last frame.
    const int n = std::min(std::max(frames, 1), 6);
    const int start = std::max(0, std::min(frames - n, frame - n / 2));
    const int target = std::min(n - 1, std::max(frame - start, 0));

    const fs::path folder = fs::temp_directory_path() / ("kqpreview265-" + platform::newUUID());
    fs::create_directories(folder);
    // Declared before the writer, so it is destroyed after it and the folder goes only once the
    // writer has let go of the movie.
    struct Remove {
        fs::path folder;
        ~Remove() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } remove{folder};
    const fs::path movie = folder / "preview.mov";

    HEVCWriter writer(movie, w, h, fps, (long long)(settings.megabitsPerSecond * 1e6), settings.colorSpace);
    writer.start();
    PixelBufferPool* pool = writer.pixelBufferPool();
    if (!pool) throw KQError::io("pixel buffer pool");

    // The encoder's rate control starts far below the asked rate and settles within
    // about a second of frames, as it does early in every export: the run is encoded
    // again until then, and its last round is the one shown and measured.
    const int rounds = 1 + (settleFrames + n - 1) / n;

    const int d = H265Job::decimation(decoder.width(), decoder.height(), w, h);
    const DecodeSettings develop = H265Job::developTemplate(settings, exposureEV, space, d);
    const bool bt2020 = settings.colorSpace != OutputColorSpace::rec709;
    // Only Log3G10 viewed as Rec.709 gets a cube fitted to this frame; N-Log uses the LUT or the
    // built-in view.
    const bool fitted = settings.colorSpace == OutputColorSpace::log3g10 && viewRec709;
    std::optional<PixelBuffer> before, reference;
    std::vector<PixelBuffer> run;
    try {
        // Holds the last filtered frame, not the last developed one, so the temporal pass builds
        // on its own earlier results. The first frame of the run has none.
        std::optional<GPUTexture> previous;
        HalfFrame developed;
        for (int i = 0; i < n; ++i) {
            decoder.decode(start + i, develop, developed);
            GPUTexture filtered = filters.process(filters.upload(developed), previous ? &*previous : nullptr, w, h,
                                                  f.nr, f.sharpen);
            PixelBuffer after = filters.writeX420(filtered, *pool, bt2020);
            // The "before" picture is the same frame at the same size, without chroma noise
            // reduction, with default filter records and no previous frame. Decoding into
            // developed again is fine at this point, because the filtered version has already been
            // made from it.
            if (i == target) {
                DecodeSettings plain = develop;
                plain.chromaNR = false;
                decoder.decode(start + i, plain, developed);
                before.emplace(filters.writeX420(filters.process(filters.upload(developed), nullptr, w, h, {}, {}),
                                                 *pool, bt2020));
                if (fitted) {
                    // Only Rec.709 exports take a look, so none is set here.
                    decoder.decode(start + i, rec709Reference(develop), developed);
                    reference.emplace(filters.writeX420(
                        filters.process(filters.upload(developed), nullptr, w, h, {}, {}), *pool, false));
                }
            }
            // The copy has to be taken before append, which takes the buffer over.
            run.push_back(duplicate(after, *pool));
            writer.append(std::move(after));
            previous = std::move(filtered);
        }
        // Later rounds send the same filtered pictures again without developing anything. Each
        // append uses up a buffer, so the kept ones are duplicated every time.
        for (int round = 1; round < rounds; ++round)
            for (const PixelBuffer& frame : run) writer.append(duplicate(frame, *pool));
        // The movie can be read back only once it is finished. This stays inside the try so that a
        // failure here also cancels the writer.
        writer.finish();
    } catch (...) {
        writer.cancel();
        throw;
    }

    run.clear();
    PixelBufferPool readPool(w, h);
    // Picks the target within the last round: with 6 rounds of 6 frames and target 3, that is
    // picture 33 of 0 … 35. The size is taken from the last n packets, which leaves out the rounds
    // spent settling.
    const ReadBack read = readBack(movie, (rounds - 1) * n + target, n, readPool);
    const std::optional<PixelBuffer>& after = read.picture;
    const std::optional<Cube> view =
        viewRec709 && settings.colorSpace != OutputColorSpace::rec709 ? viewFilter(settings.colorSpace, lut) : std::nullopt;
    if (!before) throw KQError::io("imagem antes");
    // Both pictures go through the same cube, so the differences between them come from filtering
    // and encoding and not from the view.
    const std::optional<Cube> cube = fitted && reference ? fittedCube(*before, *reference, view, bt2020) : view;
    if (!after) throw KQError::io("imagem depois");

    PreviewResult result;
    result.before = image(*before, bt2020, cube);
    result.after = image(*after, bt2020, cube);
    // An average over the whole source file, with everything in it counted; a frame count of 0 is
    // treated as 1.
    result.beforeBytes = int64_t(clip.fileSize / uint64_t(std::max(clip.frameCount, 1)));
    result.afterBytes = int64_t(read.lastBytes / uint64_t(n));
    // The frame actually shown, which differs from the requested one when that lay outside the
    // clip.
    result.frame = start + target;
    return result;
}

// A faster view of the look alone: one frame, no encoder and no temporal pass, at a size limited
// for the screen. The LUT matters only for N-Log with the Rec.709 view on.
RGBAImage renderLook(const ClipInfo& clip, int frame, const H265Settings& settings, double exposureEV,
                     bool viewRec709, const Lut3D* lut) {
    REDDecoder decoder(clip.url);
    MetalFilters filters;
    const auto [space, f] = withLook(filters, settings, false);

    // The table's size without the 8K cap: the viewer limit below applies instead.
    auto [w, h] = settings.resolution == OutputResolution::source ? std::pair{decoder.width() & ~1, decoder.height() & ~1}
                  : settings.resolution == OutputResolution::r8k
                      ? std::pair{8256, 4644}
                      : H265Job::outputSize(settings.resolution, decoder.width(), decoder.height());
    // Caps the width at half the clip's, or at 1920 for clips narrower than 3840. A 6048 × 3402
    // clip at r8k starts from 8256 × 4644 and becomes 3024 × 1700: the height, 1701, is made even
    // because 4:2:0 planes need it.
    const int limit = decoder.width() >= 3840 ? decoder.width() / 2 : 1920;
    if (w > limit) {
        h = int((long long)h * limit / w) & ~1;
        w = limit & ~1;
    }
    // Developing at half size is used only when it still covers the output both ways, so the
    // filters do not have to enlarge. The clip above passes: 6048 ≥ 6048 and 3402 ≥ 3400.
    const int d = decoder.width() >= 2 * w && decoder.height() >= 2 * h ? 2 : 1;
    DecodeSettings develop = H265Job::developTemplate(settings, exposureEV, space, d);
    bool bt2020 = settings.colorSpace != OutputColorSpace::rec709;
    // For this view the frame is developed straight to Rec.709 and needs no cube. Chroma noise
    // reduction is put back, since the reference settings drop it and it is part of what is shown,
    // and the matrix flag must follow the new space.
    if (viewRec709 && settings.colorSpace == OutputColorSpace::log3g10) {
        develop = rec709Reference(develop);
        develop.chromaNR = settings.chromaNR;
        bt2020 = false;
    }
    HalfFrame developed;
    // Out-of-range requests go to the nearest frame; a clip reporting no frames asks for frame 0.
    decoder.decode(std::clamp(frame, 0, std::max(decoder.frameCount() - 1, 0)), develop, developed);
    GPUTexture filtered = filters.process(filters.upload(developed), nullptr, w, h, f.nr, f.sharpen);
    PixelBufferPool pool(w, h);
    const PixelBuffer buffer = filters.writeX420(filtered, pool, bt2020);
    const std::optional<Cube> view = viewRec709 && settings.colorSpace == OutputColorSpace::nlog
                                         ? viewFilter(OutputColorSpace::nlog, lut)
                                         : std::nullopt;
    return image(buffer, bt2020, view);
}

} // namespace kq::H265Preview
