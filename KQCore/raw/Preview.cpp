#include "raw/Preview.hpp"

#include <cmath>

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

} // namespace Preview
} // namespace kq
