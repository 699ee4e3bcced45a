// kqsample: writes a synthetic camera clip for demos and manual checks.
//
//   kqsample [--seconds 3] [--fps 25] [--size 2060x1160] [--flavor nraw|r3dne] <output clip>   (--help: this line)
//
// The picture is recognisable in any viewer of the planes: a grey step wedge and
// ramp, a 24-patch colour chart, a hue sweep, a zone plate whose rings move, and
// a moving bar with a frame counter. Frames are TICO RAW codestreams at the
// camera's High rate (4:1, a constant frame size), behind camera-like frame
// headers with the RED metadata of a camera that also records R3D NE; the clip
// carries a 1 kHz stereo PCM tone at -18 dBFS.
#include "ClipBuilder.hpp"

#include "platform/Files.hpp"
#include "platform/Numbers.hpp"
#include "tico.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using kq::Bytes;

struct Options {
    std::filesystem::path output;
    double seconds = 3;
    double fps = 25;
    int width = 2060;  // Bayer size: the 2K geometry
    int height = 1160;
    kq::RawFlavor flavor = kq::RawFlavor::nraw;
};

constexpr const char* usageLine =
    "usage: kqsample [--seconds 3] [--fps 25] [--size 2060x1160] [--flavor nraw|r3dne] <output clip>\n";

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr, "kqsample: %s\n%s", problem.c_str(), usageLine);
    std::exit(1);
}

Options parse(int argc, char** argv) {
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(usageLine, stdout);
            std::exit(0);
        }
        if (a != "--seconds" && a != "--fps" && a != "--size" && a != "--flavor") {
            // A clip named like an option is written as ./-name.
            if (a.starts_with("-")) usage("unknown option " + std::string(a));
            positional.emplace_back(a);
            continue;
        }
        if (i + 1 == argc) usage(std::string(a) + " needs a value");
        const std::string value = argv[++i];
        if (a == "--seconds" || a == "--fps") {
            const auto v = kq::num::parseDouble(value);
            const double limit = a == "--seconds" ? 600 : 240;
            if (!v || !(*v > 0 && *v <= limit))
                usage(std::string(a) + " must be above 0 and at most " + kq::num::integer(int(limit)) + ": " + value);
            (a == "--seconds" ? o.seconds : o.fps) = *v;
        } else if (a == "--size") {
            const size_t x = value.find('x');
            const auto w = kq::num::parseInteger(value.substr(0, x));
            const auto h = x == std::string::npos ? std::nullopt : kq::num::parseInteger(value.substr(x + 1));
            // Planes are half the Bayer size and the codec codes plane rows in pairs.
            if (!w || !h || *w < 16 || *h < 16 || *w > 2 * TICO_MAX_PLANE_W || *h > 2 * TICO_MAX_PLANE_H ||
                *w % 2 || *h % 4)
                usage("--size must be WxH, 16 to 16384, the width even and the height a multiple of 4: " + value);
            o.width = int(*w), o.height = int(*h);
        } else {
            const auto f = value == "nraw" ? std::optional(kq::RawFlavor::nraw)
                           : value == "r3dne" ? std::optional(kq::RawFlavor::r3dne) : std::nullopt;
            if (!f) usage("--flavor must be nraw or r3dne: " + value);
            o.flavor = *f;
        }
    }
    if (positional.size() != 1) usage("one output clip expected");
    o.output = positional[0];
    return o;
}

// Linear light, 1 = diffuse white.
struct Rgb {
    double r = 0, g = 0, b = 0;
};

double srgbToLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
Rgb srgb(double r, double g, double b) { return {srgbToLinear(r), srgbToLinear(g), srgbToLinear(b)}; }
Rgb grey(double v) { return srgb(v, v, v); }

// The classic 24-patch chart in sRGB, row by row.
constexpr std::array<std::array<int, 3>, 24> chart{{
    {115, 82, 68},  {194, 150, 130}, {98, 122, 157}, {87, 108, 67},   {133, 128, 177}, {103, 189, 170},
    {214, 126, 44}, {80, 91, 166},   {193, 90, 99},  {94, 60, 108},   {157, 188, 64},  {224, 163, 46},
    {56, 61, 150},  {70, 148, 73},   {175, 54, 60},  {231, 199, 31},  {187, 86, 149},  {8, 133, 161},
    {243, 243, 242}, {200, 200, 200}, {160, 160, 160}, {122, 122, 121}, {85, 85, 85},  {52, 52, 52},
}};

Rgb hue(double h) {
    const double k[3] = {5, 3, 1};
    double c[3];
    for (int i = 0; i < 3; ++i) {
        const double x = std::fmod(k[i] + h * 6, 6.0);
        c[i] = 1 - std::clamp(std::min(x, 4 - x), 0.0, 1.0);
    }
    return srgb(c[0], c[1], c[2]);
}

// Everything that does not move, at plane resolution.
std::vector<Rgb> stillPicture(int w, int rows) {
    std::vector<Rgb> p(size_t(w) * size_t(rows), grey(0.12));
    for (int y = 0; y < rows; ++y) {
        const double v = (y + 0.5) / rows;
        for (int x = 0; x < w; ++x) {
            const double u = (x + 0.5) / w;
            Rgb& px = p[size_t(y) * size_t(w) + size_t(x)];
            if (v < 0.10) {
                px = grey(std::floor(u * 11) / 10);
            } else if (v < 0.16) {
                px = grey(u);
            } else if (v >= 0.19 && v < 0.73 && u >= 0.03 && u < 0.61) {
                const double cu = (u - 0.03) / 0.58 * 6, cv = (v - 0.19) / 0.54 * 4;
                const double fu = cu - std::floor(cu), fv = cv - std::floor(cv);
                if (fu > 0.08 && fu < 0.92 && fv > 0.08 && fv < 0.92) {
                    const auto& c = chart[size_t(cv) * 6 + size_t(cu)];
                    px = srgb(c[0] / 255.0, c[1] / 255.0, c[2] / 255.0);
                } else {
                    px = grey(0.05);
                }
            } else if (v >= 0.76 && v < 0.89) {
                const Rgb c = hue(u);
                const double shade = 1 - 0.6 * (v - 0.76) / 0.13;
                px = {c.r * shade, c.g * shade, c.b * shade};
            } else if (v >= 0.89) {
                px = grey(0.02);
            }
        }
    }
    return p;
}

// Seven segments per digit, bit 0 the top segment, then clockwise, bit 6 the middle.
constexpr std::array<uint8_t, 10> digitSegments{0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

bool segmentLit(int digit, int x, int y, int dw, int dh) {
    const int t = std::max(1, dw / 5), mid = dh / 2;
    const bool top = y < t, bottom = y >= dh - t, middle = y >= mid - t / 2 && y < mid - t / 2 + t;
    const bool left = x < t, right = x >= dw - t, inner = x >= t && x < dw - t;
    const bool upper = y < mid, lower = y >= mid;
    const uint8_t s = digitSegments[size_t(digit)];
    return (s & 1 && top && inner) || (s & 2 && right && upper) || (s & 4 && right && lower) ||
           (s & 8 && bottom && inner) || (s & 16 && left && lower) || (s & 32 && left && upper) ||
           (s & 64 && middle && inner);
}

// The planes as the camera codes them: green from its black level, red and
// blue as differences from green around 8192, all square-root coded, with the
// white balance of the frame headers undone. Sensor noise comes on top per frame.
constexpr int blackLevel = 7158;
constexpr double codeScale = 1033;
constexpr double wbRed = 2.1, wbBlue = 1.6;

// Planes 0 to 2 of one pixel before noise and rounding.
struct Codes {
    float p0, p1, p2;
};

Codes codesOf(const Rgb& c) {
    // Exposure so that diffuse white sits at half the linear unit.
    const double g = std::sqrt(std::max(0.0, c.g * 0.5));
    const double r = std::sqrt(std::max(0.0, c.r / wbRed * 0.5));
    const double b = std::sqrt(std::max(0.0, c.b / wbBlue * 0.5));
    return {float(blackLevel + codeScale * g), float(8192 + codeScale * (r - g)), float(8192 + codeScale * (b - g))};
}

uint16_t code(double v) { return uint16_t(std::clamp(std::lround(v), 0L, 16383L)); }

double noise(uint32_t frame, uint32_t plane, uint32_t i) {
    uint32_t h = frame * 0x9E3779B1u ^ plane * 0x85EBCA77u ^ i * 0xC2B2AE3Du;
    h ^= h >> 15, h *= 0x2C1B3C6Du, h ^= h >> 12, h *= 0x297A2D39u, h ^= h >> 15;
    return (double(h & 0xFFFF) + double(h >> 16)) / 65535.0 - 1;  // triangular in -1…1
}

void toPlanes(const std::vector<Codes>& p, tico_planes& out, uint32_t frame) {
    for (size_t i = 0; i < p.size(); ++i) {
        const uint32_t k = uint32_t(i);
        out.p[0][i] = code(p[i].p0 + 3 * noise(frame, 0, k));
        out.p[1][i] = code(p[i].p1 + 3 * noise(frame, 1, k));
        out.p[2][i] = code(p[i].p2 + 3 * noise(frame, 2, k));
        out.p[3][i] = code(8192 + 2 * noise(frame, 3, k));
    }
}

// The moving parts of frame n of count drawn over the still picture.
void drawMotion(std::vector<Codes>& p, int w, int rows, int n, int count, double fps) {
    const double t = n / fps;
    // Zone plate: rings of rising frequency drifting outwards.
    const int x0 = int(0.64 * w), x1 = int(0.97 * w), y0 = int(0.19 * rows), y1 = int(0.73 * rows);
    const double cx = (x0 + x1) / 2.0, cy = (y0 + y1) / 2.0, radius = std::min(x1 - x0, y1 - y0) / 2.0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const double r = std::hypot(x - cx, y - cy) / radius;
            if (r > 1) continue;
            const double phase = std::numbers::pi * (40 * r * r) - 2 * std::numbers::pi * t;
            p[size_t(y) * size_t(w) + size_t(x)] = codesOf(grey(0.5 + 0.45 * std::cos(phase)));
        }
    // Bottom strip: a bar crossing the frame once per clip, and the frame number.
    const int s0 = int(0.89 * rows) + 2, s1 = rows - 2;
    const int bar = int((w - 1) * (count > 1 ? double(n) / (count - 1) : 0.0));
    const int dh = s1 - s0, dw = std::max(3, dh * 3 / 5), gap = std::max(1, dw / 3);
    const std::string digits = [&] {
        std::string d = std::to_string(n);
        return std::string(d.size() < 4 ? 4 - d.size() : 0, '0') + d;
    }();
    const Codes barCodes = codesOf(grey(0.9)), digitCodes = codesOf(grey(0.95));
    for (int y = s0; y < s1; ++y)
        for (int x = 0; x < w; ++x) {
            Codes& px = p[size_t(y) * size_t(w) + size_t(x)];
            if (std::abs(x - bar) < std::max(2, w / 200)) px = barCodes;
            const int cell = (x - gap) / (dw + gap), cx0 = gap + cell * (dw + gap);
            if (x >= gap && cell < int(digits.size()) && x - cx0 < dw &&
                segmentLit(digits[size_t(cell)] - '0', x - cx0, y - s0, dw, dh))
                px = digitCodes;
        }
}

// A template codestream header: SOC, CAP naming Bayer sizes, PIH and WGT.
tico_header templateHeader(int cfaWidth, int cfaHeight) {
    Bytes h{0xFF, 0x10, 0xFF, 0x50, 0x00, 0x12};
    for (char c : std::string_view("CONTACT_INTOPIX")) h.push_back(uint8_t(c));
    h.push_back(0);
    Bytes pih(28, 0);
    pih[0] = 0xFF, pih[1] = 0x12, pih[3] = 26;
    kq::putBE16(pih, 12, uint16_t(cfaWidth));
    kq::putBE16(pih, 14, uint16_t(cfaHeight));
    pih[19] = 16;    // precincts per slice
    pih[20] = 4;     // components
    pih[21] = 4;     // coefficients per code group
    pih[22] = 8;     // code groups per significance group
    pih[23] = 18;    // wavelet word bits
    pih[24] = 0x44;  // fraction bits, bit-plane count bits
    pih[26] = 0x51;  // five horizontal levels, one vertical
    pih[27] = 0x10;  // uniform quantiser
    h.insert(h.end(), pih.begin(), pih.end());
    // Weights (gain, priority): finer bands and colour differences give way first.
    const std::array<uint8_t, 25> gains{5, 4, 4, 3, 2, 1, 4, 3, 3, 2, 1, 0, 1, 4, 3, 3, 2, 1, 0, 2, 1, 1, 0, 1, 0};
    const std::array<uint8_t, 25> priorities{0, 1, 3, 6, 10, 15, 2, 5, 8, 13, 18, 22, 20, 4, 7, 9, 14, 19, 23, 11, 16, 12, 21, 17, 24};
    h.insert(h.end(), {0xFF, 0x14, 0x00, 0x34});
    for (size_t i = 0; i < 25; ++i) h.push_back(gains[i]), h.push_back(priorities[i]);
    tico_header hd{};
    if (tico_parse_header(h.data(), h.size(), &hd) != 0) throw std::logic_error("template header does not parse");
    return hd;
}

struct PlanesDeleter {
    void operator()(tico_planes* p) const { tico_planes_free(p); }
};

void run(const Options& o) {
    // Written under a hidden name and moved into place only when complete;
    // created first so that an unwritable destination fails before the work.
    kq::files::PartialFile out(o.output);
    const int w = o.width / 2, rows = o.height / 2;
    const int count = std::max(1, int(std::lround(o.seconds * o.fps)));
    const tico_header tpl = templateHeader(o.width, o.height);
    // 4:1 against 12-bit Bayer data: the byte budget of one precinct (four Bayer rows).
    const tico_rc rc{1, 0, 0, int32_t(std::lround(o.width * 4 * 12 / 4.0 * 0.125)), 0, 25};
    // The clip is built in memory and addressed with 32-bit chunk offsets.
    if (double(count) * ((rc.budget + 12.0) * (rows / 2) + 2048) > 4e9)
        throw std::runtime_error("a clip this long at this size would pass 4 GB; ask for fewer seconds or a smaller size");
    std::unique_ptr<tico_planes, PlanesDeleter> planes(tico_planes_alloc(w, rows));
    if (!planes) throw std::runtime_error("out of memory for the planes");

    std::vector<Codes> still;
    for (const Rgb& c : stillPicture(w, rows)) still.push_back(codesOf(c));
    std::vector<kq::Bytes> codestreams;
    Bytes buffer(size_t(w) * size_t(rows) * 16 + 65536);
    // Progress on a terminal only: a redirected log gets the result line alone.
    const bool terminal = isatty(STDERR_FILENO) == 1;
    for (int n = 0; n < count; ++n) {
        std::vector<Codes> picture = still;
        drawMotion(picture, w, rows, n, count, o.fps);
        toPlanes(picture, *planes, uint32_t(n));
        const uint64_t length = tico_encode(planes.get(), &tpl, &rc, buffer.data(), buffer.size(), 0);
        if (length == 0) throw std::runtime_error("encoding frame " + std::to_string(n) + " failed");
        codestreams.emplace_back(buffer.begin(), buffer.begin() + ptrdiff_t(length));
        if (terminal) std::fprintf(stderr, "\r  frame %d/%d", n + 1, count);
    }
    if (terminal) std::fprintf(stderr, "\n");

    kq::test::ClipSpec spec;
    spec.flavor = o.flavor;
    spec.width = o.width;
    spec.height = o.height;
    spec.timescale = uint32_t(std::lround(o.fps * 1000));
    spec.frameDuration = 1000;
    spec.commonSampleSize = true;
    // As a camera with R3D NE firmware records it: an N-RAW clip also carries the
    // RED block in every frame and the RED clip tags, so it can be rewrapped.
    using kq::test::ClipTag;
    auto entries = kq::test::cameraEntries(o.flavor, o.width, o.height);
    auto tags = kq::test::cameraTags(o.flavor, o.width - 12, o.height - 8, uint32_t(count));
    if (o.flavor == kq::RawFlavor::nraw) {
        for (const auto& e : kq::test::cameraEntries(kq::RawFlavor::r3dne, o.width, o.height))
            if (e.id == kq::FrameHeader::idREDBlock) entries.push_back(e);
        tags.push_back({kq::NCTG::tagFormatC, 3, 1, Bytes{0, 1}});
        for (const ClipTag& t : kq::test::cameraTags(kq::RawFlavor::r3dne, o.width - 12, o.height - 8, uint32_t(count)))
            if (t.tag == kq::NCTG::tagREDISO || t.tag == kq::NCTG::tagREDClip) tags.push_back(t);
        std::stable_sort(tags.begin(), tags.end(), [](const ClipTag& a, const ClipTag& b) { return a.tag < b.tag; });
    }
    for (const Bytes& c : codestreams) spec.samples.push_back(kq::test::frameSample(entries, c));
    spec.tags = tags;

    kq::test::AudioSpec audio;
    audio.frames = uint32_t(uint64_t(audio.sampleRate) * uint64_t(count) * spec.frameDuration / spec.timescale);
    const double amplitude = std::pow(10.0, -18 / 20.0) * 8388607;
    for (uint32_t i = 0; i < audio.frames; ++i) {
        const auto s = int32_t(std::lround(amplitude * std::sin(2 * std::numbers::pi * 1000 * i / audio.sampleRate)));
        for (int c = 0; c < audio.channels; ++c)
            audio.pcm.push_back(uint8_t(uint32_t(s) >> 16)), audio.pcm.push_back(uint8_t(uint32_t(s) >> 8)),
                audio.pcm.push_back(uint8_t(s));
    }
    spec.audio = audio;

    const kq::test::BuiltClip built = kq::test::writeClip(out.partial(), spec);
    out.commit();
    std::printf("%s: %d frames %dx%d, %s fps, %s, %s bytes\n", o.output.c_str(), count, o.width, o.height,
                kq::num::shortest(o.fps).c_str(), std::string(o.flavor.label()).c_str(),
                kq::num::integer((long long)built.fileSize).c_str());
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    try {
        run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kqsample: %s\n", e.what());
        return 1;
    }
    return 0;
}
