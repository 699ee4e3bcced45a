#include "raw/Preview.hpp"

#include "container/KQError.hpp"
#include "develop/Lut3D.hpp"
#include "raw/Rewrap.hpp"
#include "tico.h"

#include <cmath>
#include <memory>
#include <string>

namespace kq {

std::optional<PreviewLook> PreviewLook::fromRawValue(std::string_view raw) {
    if (raw == "log") return PreviewLook(log);
    if (raw == "rec709") return PreviewLook(rec709);
    return std::nullopt;
}

namespace Preview {

namespace {

constexpr std::array<double, 3> d65{0.9504559270516716, 1.0, 1.0890577507598784};
constexpr WBGains defaultGains{1.32f, 1.9f};
constexpr int32_t blackLevel = 7158;

struct PlanesDeleter {
    void operator()(tico_planes* p) const { tico_planes_free(p); }
};
using Planes = std::unique_ptr<tico_planes, PlanesDeleter>;

// Output matrix, tone and transfer codes of the plane preview, and whether a LUT applies.
struct ViewTransform {
    const Matrix* output;
    int32_t tone;      // 2 display tone map, 3 N-Log, 4 Log3G10
    int32_t transfer;  // 1 power 1/2.4, 2 none
    bool lutApplies;
};

ViewTransform viewTransform(RawFlavor view, PreviewLook look, bool haveLut) {
    if (view == RawFlavor::r3dne)
        return look == PreviewLook::rec709 ? ViewTransform{&xyzToRec709, 2, 1, false}
                                           : ViewTransform{&xyzToRWG(), 4, 2, false};
    if (look == PreviewLook::rec709 && !haveLut) return {&xyzToRec709, 2, 1, false};
    return {&xyzToRec2020, 3, 2, look == PreviewLook::rec709};
}

bool plausibleGain(float g) { return std::isfinite(g) && g > 0.1f && g < 10.0f; }

} // namespace

const Matrix& xyzToRWG() {
    static const Matrix m = inv(primariesToXYZ(redWideGamut));
    return m;
}

Matrix inv(const Matrix& m) {
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    return {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
            (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
            (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
}

Matrix mul(const Matrix& a, const Matrix& b) {
    Matrix out{};
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j)
            out[i * 3 + j] = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
    return out;
}

Matrix primariesToXYZ(const std::array<Chromaticity, 3>& primaries) {
    Matrix p{};
    for (size_t j = 0; j < 3; ++j) {
        const auto [x, y] = primaries[j];
        p[j] = x / y;
        p[3 + j] = 1.0;
        p[6 + j] = (1.0 - x - y) / y;
    }
    const Matrix pi = inv(p);
    Matrix out = p;
    for (size_t j = 0; j < 3; ++j) {
        const double s = pi[j * 3] * d65[0] + pi[j * 3 + 1] * d65[1] + pi[j * 3 + 2] * d65[2];
        for (size_t i = 0; i < 3; ++i) out[i * 3 + j] *= s;
    }
    return out;
}

Matrix matrix(std::optional<ByteView> entry) {
    if (!entry || entry->size() != 37) return defaultCameraMatrix;
    Matrix m{};
    for (size_t k = 0; k < 9; ++k) m[k] = double(f32(*entry, 1 + 4 * k));
    return m;
}

WBGains wbGains(const FrameHeader& header) {
    const auto it = header.entries.find(FrameHeader::idWBGains);
    if (it == header.entries.end() || it->second.value.size() <= 8) return defaultGains;
    const float r = f32(it->second.value, 1), b = f32(it->second.value, 5);
    if (!plausibleGain(r) || !plausibleGain(b)) return defaultGains;
    return {r, b};
}

RGBAImage image(ByteView codestream, const FrameHeader& header, std::optional<ByteView> matrixEntry,
                RawFlavor dataFlavor, RawFlavor view, PreviewLook look, double ev, const Lut3D* lut, int32_t threads) {
    tico_header hd{};
    if (const int32_t rc = tico_parse_header(codestream.data(), codestream.size(), &hd))
        throw KQError::invalid("cabeçalho JPEG XS (" + std::to_string(rc) + ")");
    const Planes planes(tico_planes_alloc(hd.w, 2 * hd.nprec));
    if (!planes) throw KQError::io("memória");
    if (const int32_t rc = tico_decode(codestream.data(), codestream.size(), &hd, planes.get(), threads))
        throw KQError::invalid("descodificação (" + std::to_string(rc) + ")");

    std::optional<Bytes> derived;
    if (dataFlavor != view && matrixEntry) derived = FormatProfile::derivedMatrix(*matrixEntry, view);
    const Matrix camera = matrix(derived ? std::optional<ByteView>(*derived) : matrixEntry);

    const ViewTransform vt = viewTransform(view, look, lut != nullptr);
    const Matrix product = mul(*vt.output, camera);
    float conversion[9];
    for (size_t k = 0; k < 9; ++k) conversion[k] = float(product[k]);
    const WBGains gains = wbGains(header);
    const float exposure = float(std::pow(2.0, ev)) * 2.0f;

    RGBAImage out;
    out.width = planes->w;
    out.height = planes->rows;
    out.pixels.assign(size_t(out.width) * size_t(out.height) * 4, 0);
    if (vt.lutApplies)
        tico_preview_rgba_lut(planes.get(), blackLevel, conversion, nullptr, vt.tone, vt.transfer, lut->data().data(),
                              lut->size(), gains.r, gains.b, exposure, out.pixels.data(), threads);
    else
        tico_preview_rgba_ex(planes.get(), blackLevel, conversion, nullptr, vt.tone, vt.transfer, out.pixels.data(),
                             threads, gains.r, gains.b, exposure);
    return out;
}

} // namespace Preview
} // namespace kq
