/*
 * Converts a clip between the two RAW containers by overwriting fields at their existing lengths,
 * leaving the codestreams as they are. A format profile, built in or read from a template clip,
 * supplies the bytes for the NCTG tags and the frame header entries. run() copies the source into
 * a partial output, or rewrites it with RED entries added where they are missing, then patches
 * that output, builds the sidecar from it and puts the result in place. The order matters:
 * patching fails on a missing entry, and the sidecar is read from the patched clip.
 */
#include "raw/Rewrap.hpp"

#include "container/KQError.hpp"
#include "container/NevWriter.hpp"
#include "loc/L10n.hpp"
#include "platform/Files.hpp"
#include "platform/Numbers.hpp"
#include "platform/System.hpp"
#include "raw/JobControl.hpp"
#include "raw/OutputNaming.hpp"
#include "raw/RawJob.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace kq {
namespace fs = std::filesystem;

// MARK: format profiles

namespace {

// Dereferences the parse result without a test, so it is meant for the literals below, which must
// be valid hex.
Bytes hexValue(std::string_view text) { return *bytesFromHex(text); }

Bytes zeros(size_t n) { return Bytes(n, 0); }

Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The RED fields are zeros of fixed length rather than absent, because patchOpen needs a value for
// each frame entry and compares the length of each tag.
FormatProfile makeNraw() {
    FormatProfile p;
    p.flavor = RawFlavor::nraw;
    p.isBuiltIn = true;
    p.frameValues = {
        {FrameHeader::idLevels, hexValue("000fc112e1f0ce")},
        {FrameHeader::idColorMatrix,
         hexValue("003f1b090e3ec335e2bd152ea63e69b76a3f862ffebe8d9bac3bcd1418be3139d23fa0c065")},
        {FrameHeader::idREDBlock, zeros(65)},
    };
    p.nctgValues = {
        {NCTG::tagFormatA, hexValue("0031")},
        {NCTG::tagFormatB, hexValue("0002")},
        {NCTG::tagFormatC, hexValue("0001")},
        {NCTG::tagREDISO, zeros(12)},
        {NCTG::tagREDClip, zeros(256)},
        {NCTG::tagColorSpace,
         hexValue("30333131303331304e2d4c4f470000000000000000000000000000004e2d4c4f470000000000000000000000"
                  "000000008001000000ff01ff0aff04ff04ff04ff04ff04ff04ff04ffffff04ff04ff0400000000000000000000"
                  "00ff01ff01ff01ff01ff010000000000000000")},
        {NCTG::tagFormatD, hexValue("60010c00a8010c00")},
    };
    return p;
}

// The RED block here is 19 bytes plus 48 zeros, 67 in all, against 65 in the other profile.
// patchOpen fits that one entry to the length found in the frame, so the difference is allowed.
// The clip tag is padded to 256 bytes because tags get no such fitting.
FormatProfile makeR3dne() {
    FormatProfile p;
    p.flavor = RawFlavor::r3dne;
    p.isBuiltIn = true;
    p.frameValues = {
        {FrameHeader::idLevels, hexValue("000fc1142df0ce")},
        {FrameHeader::idColorMatrix,
         hexValue("003f14d5fa3e7a88273dfec56d3e50efdd3f74f56fbe24c597bd3de3fcbeb277c43fbdf30e")},
        {FrameHeader::idREDBlock, joined(hexValue("00000530af000008606c000008140033009000"), zeros(48))},
    };
    p.nctgValues = {
        {NCTG::tagFormatA, hexValue("0041")},
        {NCTG::tagFormatB, hexValue("0004")},
        {NCTG::tagFormatC, hexValue("0003")},
        {NCTG::tagREDISO, hexValue("000100000002000000000320")},
        {NCTG::tagREDClip, FormatProfile::padded(hexValue("001010565056415f353330332e523344002210c14e45555452414c"
                                                          "5f4e494b5f5a525f5245445f47315f3333582e4355424500ce0090"),
                                                 256)},
        {NCTG::tagColorSpace,
         hexValue("30333131303331305257474c4f4733473130000000000000000000005257474c4f4733473130000000000000"
                  "000000008003000000ff01ff0aff04ff04ff04ff04ff04ff04ff04ffffff04ff04ff04000000000000000000"
                  "0000ff01ff01ff01ff01ff010000000000000000")},
        {NCTG::tagFormatD, hexValue("48010c0078010c00")},
    };
    return p;
}

// The clip-name field of an R3D record: the printable run that ends in ".R3D".
std::optional<std::pair<size_t, size_t>> findR3DName(ByteView bytes) {
    static constexpr std::string_view marker = ".R3D";
    if (bytes.size() < marker.size()) return std::nullopt;
    // Stops at the first marker; later ones are not looked at.
    for (size_t i = 0; i + marker.size() <= bytes.size(); ++i) {
        if (std::memcmp(bytes.data() + i, marker.data(), marker.size()) != 0) continue;
        // Walks back over printable ASCII to the start of the name. For a zero byte followed by
        // "A01.R3D" the marker is at 4, the walk stops at 1, and the result is the half-open range
        // 1 to 8.
        size_t start = i;
        while (start > 0 && bytes[start - 1] >= 0x20 && bytes[start - 1] <= 0x7e) --start;
        return std::pair{start, i + marker.size()};
    }
    return std::nullopt;
}

} // namespace

// Built on first use and kept for the life of the process, so callers may hold the reference.
// Initialisation of a function static is thread-safe.
const FormatProfile& FormatProfile::nraw() {
    static const FormatProfile profile = makeNraw();
    return profile;
}

const FormatProfile& FormatProfile::r3dne() {
    static const FormatProfile profile = makeR3dne();
    return profile;
}

const FormatProfile& FormatProfile::builtIn(RawFlavor flavor) {
    return flavor == RawFlavor::r3dne ? r3dne() : nraw();
}

// Takes the entries of frame 0 and the tags of the clip as they are. Unlike the built-in makers it
// does not set isBuiltIn, which decides in patchOpen whether the colour matrix is derived per
// frame or written as stored.
FormatProfile FormatProfile::fromTemplate(const fs::path& url) {
    MP4Reader reader(url);
    const VideoTrack track = NikonRaw::videoTrack(reader);
    const auto flavor = RawFlavor::fromFourcc(track.fourcc);
    if (!flavor) throw KQError::invalid("fourcc " + track.fourcc);
    FormatProfile p;
    p.flavor = *flavor;
    const FrameHeader header = NikonRaw::frameHeader(reader, track, 0);
    // A missing entry fails here, while the template is being read, instead of in the middle of
    // patching an output.
    for (const char* id : frameIDs) {
        auto entry = header.entries.find(id);
        if (entry == header.entries.end()) throw KQError::notFound(std::string("entrada ") + id + " no modelo");
        p.frameValues[id] = entry->second.value;
    }
    const auto tags = NCTG::parse(reader);
    for (uint32_t tag : nctgTags) {
        auto found = tags.find(tag);
        if (found == tags.end()) {
            // Named so that the address passed on the next line points at a live object during the
            // call.
            const FormatArg arg(tag);
            throw KQError::notFound(formatText("tag NCTG %x no modelo", {&arg, 1}));
        }
        p.nctgValues[tag] = found->second.data;
    }
    return p;
}

// Fills up to n with zeros but does not shorten: input longer than n comes back at its own length.
Bytes FormatProfile::padded(ByteView bytes, size_t n) {
    Bytes out(bytes.begin(), bytes.end());
    if (out.size() < n) out.resize(n, 0);
    return out;
}

// Puts the clip's file name into the name field of the stored record without changing the record's
// length. The nraw value has no name to replace and is returned as stored.
Bytes FormatProfile::redClipTag(const fs::path& clip) const {
    auto value = nctgValues.find(NCTG::tagREDClip);
    if (value == nctgValues.end()) return zeros(256);
    if (flavor == RawFlavor::nraw) return value->second;
    Bytes out = value->second;
    const auto field = findR3DName(out);
    // A template record without a ".R3D" name is passed on unchanged.
    if (!field) return out;
    const std::string name = clip.filename().string();
    const size_t length = field->second - field->first;
    // The field keeps its width: a longer name is cut, a shorter one is filled with zeros. In a
    // 12-byte field "A001.R3D" takes 8 bytes and 4 zeros follow, so nothing of the old name
    // remains.
    for (size_t k = 0; k < length; ++k) out[field->first + k] = k < name.size() ? uint8_t(name[k]) : 0;
    return out;
}

Bytes FormatProfile::redISOTag(std::optional<uint32_t> iso) const {
    auto value = nctgValues.find(NCTG::tagREDISO);
    if (value == nctgValues.end()) return zeros(12);
    Bytes out = value->second;
    // The ISO goes big-endian into the last four of the 12 bytes: 1600 is written as 00 00 06 40.
    // Without an ISO in the source, or with a record of another length, the profile's own value
    // stays.
    if (flavor == RawFlavor::r3dne && out.size() == 12 && iso) putBE32(out, 8, *iso);
    return out;
}

// The matrix that, multiplied onto the built-in nraw matrix from the left, gives the built-in
// r3dne one. Computed once, and both stored values must be 37 bytes because the optionals are
// dereferenced untested.
const Develop::Matrix& FormatProfile::nikonToRed() {
    static const Develop::Matrix m = Develop::mul(*matrix(r3dne().frameValues.at(FrameHeader::idColorMatrix)),
                                                  Develop::inv(*matrix(nraw().frameValues.at(FrameHeader::idColorMatrix))));
    return m;
}

// The length is the whole test: one leading byte and nine 4-byte values make 37.
std::optional<Develop::Matrix> FormatProfile::matrix(ByteView bytes) {
    if (bytes.size() != 37) return std::nullopt;
    return Develop::matrix(bytes);
}

Bytes FormatProfile::data(const Develop::Matrix& m) {
    Bytes out{0};
    for (double v : m) {
        const float single = float(v);
        uint32_t bits;
        // Copies the bits, since reading a float through an integer pointer would break the
        // aliasing rules.
        std::memcpy(&bits, &single, 4);
        appendBE32(out, bits);
    }
    return out;
}

// Converts a frame's own matrix instead of replacing it, so differences between clips survive.
// Going to r3dne applies nikonToRed() on the left and going to nraw applies its inverse, so the
// two directions undo each other apart from rounding. None when current is not 37 bytes.
std::optional<Bytes> FormatProfile::derivedMatrix(ByteView current, RawFlavor to) {
    const auto m = matrix(current);
    if (!m) return std::nullopt;
    return data(Develop::mul(to == RawFlavor::r3dne ? nikonToRed() : Develop::inv(nikonToRed()), *m));
}

// MARK: RMD sidecar

namespace RMDSidecar {
namespace {

// Lines of the sidecar document, indented with spaces.
class Document {
public:
    using Attributes = std::initializer_list<std::pair<std::string_view, std::string_view>>;

    void empty(int indent, std::string_view name, Attributes attributes = {}) {
        start(indent, name, attributes);
        text_ += " />\n";
    }
    // Must be paired with a close() of the same name; the class keeps no stack and checks no
    // nesting.
    void open(int indent, std::string_view name, Attributes attributes = {}) {
        start(indent, name, attributes);
        text_ += ">\n";
    }
    void close(int indent, std::string_view name) {
        text_.append(size_t(indent), ' ');
        text_ += "</";
        text_ += name;
        text_ += ">\n";
    }
    void text(int indent, std::string_view name, std::string_view value) {
        start(indent, name, {});
        text_ += ">";
        text_ += value;
        text_ += "</";
        text_ += name;
        text_ += ">\n";
    }
    // replaceValue() searches for exactly this layout, the type attribute first and then value.
    // Changing the order or the spacing would stop fixWhiteBalance from finding kelvin and tint.
    void number(int indent, std::string_view name, std::string_view value) {
        empty(indent, name, {{"type", "float"}, {"value", value}});
    }
    void integer(int indent, std::string_view name, std::string_view value) {
        empty(indent, name, {{"type", "int"}, {"value", value}});
    }
    const std::string& str() const { return text_; }

private:
    // Leaves the tag unfinished; the caller adds " />" or ">". Names and values are inserted
    // without XML escaping, so they must not contain quotes, ampersands or angle brackets.
    void start(int indent, std::string_view name, Attributes attributes) {
        text_.append(size_t(indent), ' ');
        text_ += "<";
        text_ += name;
        for (const auto& [key, value] : attributes) {
            text_ += " ";
            text_ += key;
            text_ += "=\"";
            text_ += value;
            text_ += "\"";
        }
    }
    std::string text_;
};

std::string fixed5(double v) { return num::fixed(v, 5); }

// Each of the five points has y equal to x, so the curve is a straight diagonal.
void curve(Document& d, std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> points[] = {
        {"blackx", "0.00000"}, {"blacky", "0.00000"}, {"toex", "0.25000"},  {"toey", "0.25000"},
        {"midx", "0.50000"},   {"midy", "0.50000"},   {"kneex", "0.75000"}, {"kneey", "0.75000"},
        {"whitex", "1.00000"}, {"whitey", "1.00000"},
    };
    d.open(12, name);
    for (const auto& [point, value] : points) d.number(16, point, value);
    d.close(12, name);
}

void rgb(Document& d, int indent, std::string_view name, std::string_view value) {
    d.open(indent, name);
    for (std::string_view channel : {"red", "green", "blue"}) d.number(indent + 4, channel, value);
    d.close(indent, name);
}

// Writes the settings that both look sections share; just ISO, kelvin and tint vary, the rest are
// constants. The numbers are formatted with five decimals, like the fixed texts around them.
void settings(Document& d, long long iso, double kelvin, double tint) {
    d.integer(12, "iso", num::integer(iso));
    d.integer(12, "denoise", "0");
    d.number(12, "kelvin", fixed5(kelvin));
    d.number(12, "tint", fixed5(tint));
    d.integer(12, "flashingpixeladjust", "1179667789");
    for (std::string_view name : {"lumacurve", "redcurve", "greencurve", "bluecurve"}) curve(d, name);
    d.integer(12, "colorspace", "0A");
    d.integer(12, "gammaspace", "9G10");
    d.integer(12, "sharpness", "0");
    d.integer(12, "detail", "2");
    d.integer(12, "blacklevel", "95");
    d.integer(12, "whitelevel", "685");
    for (std::string_view name : {"drx", "flut", "shadow"}) d.number(12, name, "0.00000");
    d.number(12, "saturation", "1.00000");
    d.number(12, "brightness", "0.00000");
    d.number(12, "contrast", "0.00000");
    d.number(12, "tonegamma", "0.60000");
    d.number(12, "exposurecompensation", "0.00000");
    d.open(12, "liftgammagain");
    rgb(d, 16, "lift", "0.00000");
    rgb(d, 16, "gamma", "1.00000");
    rgb(d, 16, "gain", "1.00000");
    d.close(12, "liftgammagain");
    // A second element named gain, outside liftgammagain and with 0 instead of 1 as its value; the
    // two must not be merged.
    rgb(d, 12, "gain", "0.00000");
}

// Opens looks/looks2 down to the module and closes it again around body.
template <typename Body>
void look(Document& d, const std::string& id, Body body) {
    // The same id is written as the primary look and as the id of the look in the list, so that
    // the first refers to the second.
    d.empty(8, "primary", {{"type", "guid"}, {"value", id}});
    d.open(8, "looklist");
    d.open(12, "look", {{"id", id}});
    d.open(16, "lookmodules");
    d.open(20, "module", {{"name", "R3DIPS"}, {"order", "0"}});
    // What body writes belongs to the module, even where settings() indents it less deeply;
    // nesting comes from the tags, not from the spaces.
    body();
    d.close(20, "module");
    d.close(16, "lookmodules");
    d.close(12, "look");
    d.close(8, "looklist");
}

// Builds two sections, looks and looks2, from the same id, ISO and white balance, so that they
// agree. The second adds elements that the first does not have.
std::string document(long long iso, double kelvin, double tint, const std::string& id) {
    Document body;
    body.open(0, "sidecar", {{"version", "2.0"}, {"type", "RSX"}, {"lastModifiedBy", "Tavo RAW"}});
    body.open(4, "looks");
    body.empty(8, "IPP2_RMD_REQUIRES_REDCINE-X_50_OR_ABOVE");
    look(body, id, [&] {
        settings(body, iso, kelvin, tint);
        body.empty(24, "deb", {{"type", "bool"}, {"value", "true"}});
    });
    body.close(4, "looks");
    body.open(4, "looks2", {{"colorversion", "3"}});
    look(body, id, [&] {
        settings(body, iso, kelvin, tint);
        // An int here, but a bool with the value "true" in the first section.
        body.integer(24, "deb", "1");
        body.integer(24, "colorversion", "3");
        body.number(24, "exposureadjust", "0.00000");
        body.integer(24, "highlightrolloff", "2");
        body.integer(24, "outputtonemap", "1");
        body.empty(24, "creative3dlut",
                   {{"type", "path"}, {"lut_path", ""}, {"edge_length", "0"}, {"lut_enabled", "false"},
                    {"enabled", "true"}});
        body.open(24, "cdl", {{"cdl_path", ""}, {"ccid", ""}});
        body.open(28, "ColorCorrection");
        body.open(32, "SOPNode");
        body.text(36, "Slope", "1.00000 1.00000 1.00000");
        body.text(36, "Offset", "0.00000 0.00000 0.00000");
        body.text(36, "Power", "1.00000 1.00000 1.00000");
        body.close(32, "SOPNode");
        body.open(32, "SATNode");
        body.text(36, "Saturation", "1.00000");
        body.close(32, "SATNode");
        body.close(28, "ColorCorrection");
        body.close(24, "cdl");
        body.empty(24, "cdlenabled", {{"type", "bool"}, {"value", "false"}});
        body.integer(24, "masklineadjust", "0");
        body.open(24, "lenscorrection");
        body.integer(28, "distortion", "0");
        body.close(24, "lenscorrection");
    });
    body.close(4, "looks2");
    body.close(0, "sidecar");
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n" + body.str();
}

// Replaces the value of every float element named name; returns the first old value.
std::optional<std::string> replaceValue(std::string& text, std::string_view name, double v) {
    // The opening bracket and the space after the name make the match exact, so an element whose
    // name merely begins or ends with this one is not touched.
    const std::string pattern = "<" + std::string(name) + " type=\"float\" value=\"";
    const std::string replacement = fixed5(v);
    std::optional<std::string> first;
    size_t from = 0;
    while (true) {
        const size_t at = text.find(pattern, from);
        if (at == std::string::npos) break;
        const size_t start = at + pattern.size();
        const size_t end = text.find('"', start);
        // A value without a closing quote ends the search; replacements already made stay in the
        // text.
        if (end == std::string::npos) break;
        if (!first) first = text.substr(start, end - start);
        text.replace(start, end - start, replacement);
        // Continues after the new value, whose length may differ from the old: "5600.00000" has 10
        // characters, "10200.00000" has 11.
        from = start + replacement.size();
    }
    return first;
}

} // namespace

// Each call gives the look a fresh id, even when the sidecar of the same clip is written again.
void write(const fs::path& clip, long long iso, double kelvin, double tint) {
    files::writeAtomically(url(clip), document(iso, kelvin, tint, platform::newUUID()));
}

namespace {

// The document for a clip: its frame 0's ISO scaled, and its white balance as the
// develop engine reads it from sdkURL (the clip's own file).
std::string documentFromClip(const MP4Reader& reader, const fs::path& sdkURL, double isoScale) {
    const std::string name = reader.url().filename().string();
    const FrameHeader header = NikonRaw::frameHeader(reader, NikonRaw::videoTrack(reader), 0);
    // Scaled as a double and tested before rounding. Below 0.5 the result would round to 0, and
    // from 2147483647.5 it would no longer fit a signed 32-bit number. An absent ISO counts as
    // 800.
    const double iso = double(header.u32(FrameHeader::idISO).value_or(800)) * isoScale;
    // RED software reads the value as a positive whole number.
    if (!std::isfinite(iso) || iso < 0.5 || iso >= 2147483647.5)
        throw KQError::invalid(name + ": ISO do sidecar fora do intervalo (" + num::fixed(iso, 0) + ")");
    const auto balance = RedSDK::whiteBalance(sdkURL, false);
    // Kelvin falls back in steps: the engine's value when positive, then the one in the frame
    // header, then 5600. Tint comes from the engine whenever it gave a balance, even if its kelvin
    // was not usable, and is 0 otherwise.
    const double kelvin = balance && balance->kelvin > 0
                              ? balance->kelvin
                              : double(header.u16(FrameHeader::idWBKelvin).value_or(5600));
    return document(std::llround(iso), kelvin, balance ? balance->tint : 0, platform::newUUID());
}

// Compares without regard to case, so "a.r3d" counts too. The cast is needed because toupper is
// undefined for negative char values.
bool hasSidecars(const fs::path& clip) {
    std::string ext = clip.extension().string();
    for (char& c : ext) c = char(std::toupper(static_cast<unsigned char>(c)));
    return ext == ".R3D";
}

} // namespace

void writeFromClip(const fs::path& clip, double isoScale) {
    std::string text;
    {
        // The inner scope ends the reader's life before the sidecar is written.
        const MP4Reader reader(clip);
        text = documentFromClip(reader, clip, isoScale);
    }
    files::writeAtomically(url(clip), text);
}

// For a clip that is not in place yet: the reader uses the open descriptor and is given the final
// name, while the develop engine needs a path and gets the partial file's.
std::string documentFor(const files::PartialFile& clip, double isoScale) {
    const MP4Reader reader(clip.fd(), clip.destination());
    return documentFromClip(reader, clip.partial(), isoScale);
}

// Puts a finished clip in place, together with its sidecar if it has one. With a destination that
// is not .R3D any text is ignored and the clip is committed alone.
void place(files::PartialFile& clip, const std::optional<std::string>& text) {
    if (!hasSidecars(clip.destination())) {
        clip.commit();
        return;
    }
    if (!text) {
        clip.commit(url(clip.destination()), nullptr);
        return;
    }
    // The sidecar is written to its own partial file before the clip is committed, so a failed
    // write throws while the destination is still untouched.
    files::PartialFile sidecar(url(clip.destination()));
    sidecar.write(*text);
    clip.commit(sidecar.destination(), &sidecar);
}

// When the engine reports no balance the sidecar is left alone and the result is none.
std::optional<std::pair<double, double>> fixWhiteBalance(const fs::path& clip) {
    const auto balance = RedSDK::whiteBalance(clip, false);
    if (!balance) return std::nullopt;
    return fixWhiteBalance(clip, *balance);
}

// Returns the old and the new tint. None means that the sidecar could not be read, in which case
// nothing is written.
std::optional<std::pair<double, double>> fixWhiteBalance(const fs::path& clip, const RedSDK::WhiteBalance& balance) {
    const fs::path sidecar = url(clip);
    auto read = readText(sidecar);
    if (!read) return std::nullopt;
    std::string& text = *read;
    // Replaces tint in both look sections, but reports the first old value; 0 stands in when there
    // was none or it does not parse.
    const auto previous = replaceValue(text, "tint", balance.tint);
    // A kelvin of 0 or less is taken as unknown, and the sidecar keeps its own.
    if (balance.kelvin > 0) replaceValue(text, "kelvin", balance.kelvin);
    files::writeAtomically(sidecar, text);
    return std::pair{previous ? num::parseDouble(*previous).value_or(0) : 0.0, balance.tint};
}

} // namespace RMDSidecar

// MARK: rewrap

namespace Rewrap {
namespace {

std::string reason(int error) { return std::strerror(error); }

// The result may refer to storage, so the caller must keep that object alive as long as it uses
// the profile. Built-in profiles leave storage empty.
const FormatProfile& chooseProfile(RawFlavor to, const std::optional<fs::path>& templateClip,
                                   std::optional<FormatProfile>& storage) {
    const FormatProfile* profile = &FormatProfile::builtIn(to);
    if (templateClip) profile = &storage.emplace(FormatProfile::fromTemplate(*templateClip));
    // Can fail only for a template, whose container kind must be the one being converted to.
    if (profile->flavor != to)
        throw KQError::invalid("o clip modelo é " + std::string(profile->flavor.label()) + ", não " +
                               std::string(to.label()));
    return *profile;
}

// Writes at absolute offsets of an open clip and counts the bytes.
class Patcher {
public:
    Patcher(int fd, std::string name) : name_(std::move(name)), fd_(fd) {}
    // pwrite may store fewer bytes than asked, so the loop continues from what was done, and it
    // retries after a signal. It also leaves the descriptor's file position alone, which a reader
    // may share. A return of 0 is reported as a full disk to avoid looping forever.
    void write(uint64_t at, ByteView bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, off_t(at + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw KQError::io("escrita falhou em " + name_ + ": " + reason(n < 0 ? errno : ENOSPC));
            done += size_t(n);
        }
        // Counts bytes written, including those that equal what was there before.
        written_ += (long long)bytes.size();
    }
    void sync() {
        if (::fsync(fd_) != 0) throw KQError::io("sincronização falhou em " + name_ + ": " + reason(errno));
    }
    long long written() const { return written_; }

private:
    std::string name_;
    // Borrowed: the caller keeps the descriptor open while the patcher is in use.
    int fd_;
    long long written_ = 0;
};

std::string format(std::string_view text, std::initializer_list<FormatArg> args) {
    return formatText(text, {args.begin(), args.size()});
}

// Writes the clip with a RED entry in every frame header that lacks one (and the
// RED clip tags) into the output.
void writeWithRedBlocks(const fs::path& source, const MP4Reader& reader, const VideoTrack& track,
                        files::PartialFile& output, JobControl* control, const Progress& progress) {
    // The request's callbacks capture locals by reference, which holds because they are used
    // within this function's call to the writer.
    NevWriter::WriteRequest request;
    request.source = source;
    request.frameCount = track.frameCount();
    request.synthesizeRedTags = true;
    request.frame = [&](int i) {
        if (control) control->checkpoint();
        Bytes sample = reader.read(track.sampleOffsets[size_t(i)], track.sampleSizes[size_t(i)]);
        // Must precede the header copy, which would otherwise read past the end of a short sample.
        if (sample.size() < FrameHeader::size)
            throw KQError::invalid("frame " + std::to_string(i) + ": amostra mais curta do que o cabeçalho");
        const Bytes header(sample.begin(), sample.begin() + FrameHeader::size);
        if (!FrameHeader(header).entries.count(FrameHeader::idREDBlock)) {
            const auto withRed = RawJob::insertRedBlock(header);
            if (!withRed) throw KQError::invalid("cabeçalho Nikon sem espaço para a entrada RED");
            // The new entry is paid for by filler inside the header, so the header can be written
            // over the old one and the codestream behind it does not move.
            std::copy(withRed->begin(), withRed->end(), sample.begin());
        }
        return sample;
    };
    // This pass is the first half of the work, so it reports half its count: 50 of 100 shows as
    // 25. run() maps patching onto the other half.
    if (progress) request.progress = [&](int done, int total) { progress(done / 2, total); };
    NevWriter::write(request, output);
}

// Every video sample lies inside the file: a clip cut short fails naming itself,
// before its copy is made.
void requireWholeSamples(const MP4Reader& reader, const VideoTrack& track) {
    // The offset is compared first so that the unsigned subtraction cannot wrap. In a file of 1000
    // bytes, a sample at 900 with 200 bytes fails, as only 100 remain.
    for (size_t i = 0; i < track.sampleOffsets.size(); ++i)
        if (track.sampleOffsets[i] > reader.fileSize() || track.sampleSizes[i] > reader.fileSize() - track.sampleOffsets[i])
            throw KQError::invalid(reader.url().filename().string() + ": o frame " + std::to_string(i) +
                                   " passa do fim do ficheiro (clip cortado?)");
}

std::pair<int, long long> patchOpen(const MP4Reader& reader, Patcher& file, const FormatProfile& profile,
                                    JobControl* control, const Progress& progress, const fs::path& clipName);

} // namespace

fs::path defaultDestination(const fs::path& source, RawFlavor to, const fs::path& folder) {
    return OutputNaming::rewrap(source, to, folder, NameStyle::original);
}

// Needs both the RED clip tag and a RED entry in the header. Only frame 0 is examined; patchOpen
// still fails on a later frame that lacks the entry.
bool hasRedMetadata(const MP4Reader& reader, const VideoTrack& track) {
    const auto tags = NCTG::parse(reader);
    const FrameHeader header = NikonRaw::frameHeader(reader, track, 0);
    return tags.count(NCTG::tagREDClip) && header.entries.count(FrameHeader::idREDBlock);
}

void ensureRedMetadata(const MP4Reader& reader, const VideoTrack& track) {
    if (!hasRedMetadata(reader, track)) throw KQError::invalid(L("err.noRedMetadata"));
}

std::pair<int, long long> patch(const fs::path& destination, const FormatProfile& profile, JobControl* control,
                                const Progress& progress) {
    // The reader opens the clip by path for itself; the descriptor below is a second one, opened
    // for writing.
    const MP4Reader reader(destination);
    const files::FileDescriptor fd(::open(destination.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) throw KQError::io("não foi possível abrir " + destination.filename().string() + ": " + reason(errno));
    Patcher file(fd.get(), destination.filename().string());
    return patchOpen(reader, file, profile, control, progress, destination);
}

std::pair<int, long long> patch(files::PartialFile& output, const FormatProfile& profile, JobControl* control,
                                const Progress& progress) {
    // Reader and patcher share the descriptor of the partial file, and messages use the
    // destination's name rather than the temporary one.
    const MP4Reader reader(output.fd(), output.destination());
    Patcher file(output.fd(), output.destination().filename().string());
    return patchOpen(reader, file, profile, control, progress, output.destination());
}

namespace {

// Rewrites the fourcc, the NCTG tags and then the entries of each frame header, each at its old
// length, so that no offset in the file changes. Writes take effect as they are made and are not
// undone on failure, which is why run() calls this on a partial output. The clip name goes into
// the RED clip tag.
std::pair<int, long long> patchOpen(const MP4Reader& reader, Patcher& file, const FormatProfile& profile,
                                    JobControl* control, const Progress& progress, const fs::path& clipName) {
    const VideoTrack track = NikonRaw::videoTrack(reader);
    const std::optional<uint32_t> iso = NikonRaw::frameHeader(reader, track, 0).u32(FrameHeader::idISO);
    const RawFlavor target = profile.flavor;
    const bool toRed = target == RawFlavor::r3dne;
    const int width = track.width;

    // Only the file changes: track.fourcc still holds the source's kind, and the colour matrix
    // step below depends on that.
    const std::string_view fourcc = target.rawValue();
    file.write(track.fourccOffset, ByteView(reinterpret_cast<const uint8_t*>(fourcc.data()), fourcc.size()));

    const auto tags = NCTG::parse(reader);
    // This tag is optional and is written only when it has two bytes. Nraw at width 3852 gets 2,
    // nraw at 6060 gets 1, and r3dne gets 1 at any width.
    if (auto t = tags.find(NCTG::tagFormatE); t != tags.end() && t->second.data.size() == 2)
        file.write(t->second.dataOffset, Bytes{0, uint8_t(width > 4199 || toRed ? 1 : 2)});
    for (uint32_t tag : FormatProfile::nctgTags) {
        auto t = tags.find(tag);
        if (t == tags.end()) throw KQError::notFound(format("tag NCTG %x na origem", {tag}));
        const Bytes& old = t->second.data;
        Bytes value;
        if (tag == NCTG::tagREDISO) value = profile.redISOTag(iso);
        else if (tag == NCTG::tagREDClip) value = profile.redClipTag(clipName);
        else value = profile.nctgValues.count(tag) ? profile.nctgValues.at(tag) : old;
        // A longer value would run into whatever follows the tag and a shorter one would leave old
        // bytes behind, so the lengths must agree.
        if (value.size() != old.size())
            throw KQError::invalid(format("tag %x: tamanho %d ≠ %d", {tag, value.size(), old.size()}));
        file.write(t->second.dataOffset, value);
    }

    const int total = track.frameCount();
    // Several samples may point at the same bytes. Patching those twice would derive the colour
    // matrix from one that has already been converted.
    std::unordered_set<uint64_t> seen;
    for (size_t p = 0; p < track.sampleOffsets.size(); ++p) {
        const uint64_t offset = track.sampleOffsets[p];
        if (!seen.insert(offset).second) continue;  // an aliased frame, patched already
        // Consulted at samples 0, 16, 32 and so on, which limits how much is patched before a stop
        // takes effect.
        if (p % 16 == 0 && control) control->checkpoint();
        // Entries are written inside the header's 1024 bytes, which must belong to this sample.
        if (track.sampleSizes[p] < FrameHeader::size)
            throw KQError::invalid("frame " + std::to_string(p) + ": amostra mais curta do que o cabeçalho");
        const FrameHeader header(reader.read(offset, FrameHeader::size));
        for (const char* id : FormatProfile::frameIDs) {
            const auto entry = header.entries.find(id);
            const auto stored = profile.frameValues.find(id);
            if (entry == header.entries.end() || stored == profile.frameValues.end())
                throw KQError::notFound(std::string("entrada ") + id + " no frame " + std::to_string(p));
            const Bytes& old = entry->second.value;
            Bytes value = stored->second;
            // As a string_view the comparisons below are by text, not by pointer.
            const std::string_view which = id;
            // Up to width 4199 two bytes of the RED block take other values. The change applies
            // only where the profile holds 8 and 20 there, as the built-in r3dne one does, so a
            // template with different bytes is kept.
            if (which == FrameHeader::idREDBlock && toRed && width <= 4199 && value.size() >= 14 && value[12] == 8 &&
                value[13] == 20) {
                value[12] = 3;
                value[13] = 171;
            }
            // The RED block alone may differ in length: it is cut or filled with zeros to fit. The
            // built-in 67 bytes lose two trailing zeros in a 65-byte entry. Any other entry of the
            // wrong length is an error.
            if (value.size() != old.size()) {
                if (which != FrameHeader::idREDBlock)
                    throw KQError::invalid(std::string("entrada ") + id + ": tamanho " +
                                           std::to_string(value.size()) + " ≠ " + std::to_string(old.size()));
                value.resize(old.size(), 0);
            }
            // With a built-in profile the matrix follows the frame: unchanged when the kind stays
            // the same, converted when it changes. The profile's stored matrix is used when the
            // old one cannot be read, and a template's is written as it is.
            if (which == FrameHeader::idColorMatrix && profile.isBuiltIn) {
                if (track.fourcc == fourcc) value = old;  // the frame keeps its own matrix
                else if (auto derived = FormatProfile::derivedMatrix(old, target)) value = *derived;
            }
            // Takes bytes 3 and 4 from the profile, the two in which the built-in profiles differ,
            // and keeps the frame's own for the rest. Indexing value is in range because its
            // length was matched to old above.
            if (which == FrameHeader::idLevels) {
                Bytes levels = old;
                for (size_t k : {3, 4})
                    if (k < levels.size()) levels[k] = value[k];
                value = levels;
            }
            file.write(offset + entry->second.valueOffset, value);
        }
        // With 25 separate samples this reports 1, 11, 21 and 25.
        if (progress && (p % 10 == 0 || p + 1 == size_t(total))) progress(int(p) + 1, total);
    }
    // Flushes before returning, so the patches are on disk before a caller moves the file into
    // place.
    file.sync();
    return {total, file.written()};
}

} // namespace

// Works directly on the given file, without a copy, a sidecar or a way to stop it.
void patchInPlace(const fs::path& destination, RawFlavor to, const std::optional<fs::path>& templateClip,
                  const Progress& progress) {
    std::optional<FormatProfile> storage;
    patch(destination, chooseProfile(to, templateClip, storage), nullptr, progress);
}

// The checks that can refuse the job come before the output is opened. From there on the work
// happens on the partial output, and the destination is replaced by the last step.
RewrapReport run(const fs::path& source, const fs::path& destination, RawFlavor to,
                 const std::optional<fs::path>& templateClip, bool writeSidecar, bool forceRedMetadata,
                 JobControl* control, const Progress& progress) {
    const auto start = std::chrono::steady_clock::now();
    std::optional<FormatProfile> storage;
    const FormatProfile& profile = chooseProfile(to, templateClip, storage);

    const MP4Reader reader(source);
    const VideoTrack track = NikonRaw::videoTrack(reader);
    const auto from = RawFlavor::fromFourcc(track.fourcc);
    if (!from) throw KQError::invalid("fourcc " + track.fourcc);
    // A source that is already r3dne gets no new sidecar, whatever the caller asked for.
    if (*from == RawFlavor::r3dne) writeSidecar = false;

    const bool hasRed = hasRedMetadata(reader, track);
    // RED data is needed only when converting to r3dne. Adding it has to be allowed explicitly by
    // forceRedMetadata; otherwise the job ends here.
    const bool synthesize = to == RawFlavor::r3dne && !hasRed;
    if (synthesize && !forceRedMetadata) throw KQError::invalid(L("err.noRedMetadata"));

    OutputNaming::guardNotSource(destination, source);
    requireWholeSamples(reader, track);
    const std::unique_ptr<files::PartialFile> out = OutputNaming::openOutput(destination, source);
    Progress patchProgress = progress;
    if (synthesize) {
        writeWithRedBlocks(source, reader, track, *out, control, progress);
        // Patching is the second half of the scale: with 200 frames it runs from 100 to 200, after
        // the writing pass has covered 0 to 100.
        if (progress) patchProgress = [&](int done, int total) { progress(total / 2 + done / 2, total); };
    } else {
        out->copyFrom(source, [control] {
            if (control) control->checkpoint();
        });
    }
    if (control) control->checkpoint();
    // Must follow the pass that adds RED entries, because patchOpen throws for a frame without
    // one.
    const auto [frames, bytes] = patch(*out, profile, control, patchProgress);
    std::optional<std::string> sidecar;
    // Read from the patched output, so it describes the clip that will be delivered. The factor
    // depends on whether the RED data was already there: ISO 800 becomes 1600 if it was and 1131
    // if it was added.
    if (to == RawFlavor::r3dne && writeSidecar)
        sidecar = RMDSidecar::documentFor(*out, synthesize ? 1.4142135623730951 : 2.0);
    // The last step that can fail; a throw before it means that the clip was not committed.
    RMDSidecar::place(*out, sidecar);

    RewrapReport report;
    report.source = source;
    report.destination = destination;
    report.from = *from;
    report.to = to;
    // Counts samples, including those that share bytes with another, while bytesPatched covers the
    // patching alone and not the copy.
    report.frames = frames;
    report.bytesPatched = bytes;
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return report;
}

} // namespace Rewrap

} // namespace kq
