/*
 * Works out the path a conversion writes to and opens it with the source clip refused as a target.
 * The functions for each kind of output turn their settings into a long and a short suffix and
 * hand both to build, which picks one by naming style and steers away from the source. openOutput
 * takes a finished path, checks it against the source again and stamps the new file with a digest
 * of the clip, which comesFrom can compare later. The checks against the source rest on isSame, so
 * its idea of equality decides what is refused.
 */
#include "raw/OutputNaming.hpp"

#include "container/KQError.hpp"
#include "develop/H265Settings.hpp"
#include "loc/L10n.hpp"
#include "container/Bytes.hpp"
#include "container/MP4.hpp"
#include "platform/Files.hpp"
#include "platform/Sha256.hpp"
#include "raw/RawSettings.hpp"

#include <algorithm>

namespace kq {
namespace fs = std::filesystem;

std::string_view NameStyle::rawValue() const {
    switch (code_) {
    case described: return "described";
    case short_: return "short";
    case original: return "original";
    }
    // Reached only by a code outside the three enumerators, which then reads as the described
    // style.
    return "described";
}

std::string NameStyle::label() const { return L("name." + std::string(rawValue())); }

std::optional<NameStyle> NameStyle::fromRawValue(std::string_view raw) {
    // Compares against rawValue, so the spellings live in one place and the match is exact, letter
    // case included.
    for (Code c : allCases)
        if (NameStyle(c).rawValue() == raw) return NameStyle(c);
    return std::nullopt;
}

namespace OutputNaming {
namespace {

// The path with symbolic links resolved as far as it exists, normalised, without
// a trailing separator and in lower case.
std::string comparable(const fs::path& p) {
    std::error_code ec;
    fs::path absolute = fs::absolute(p, ec);
    // Each step that fails falls back to the path before it, so a text to compare comes out even
    // when the file system cannot answer.
    if (ec) absolute = p;
    // Resolves the part that exists and keeps the rest as written, which an output needs because
    // it is usually compared before it has been created.
    fs::path resolved = fs::weakly_canonical(absolute, ec);
    std::string text = (ec ? absolute : resolved).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // Folds ASCII letters only: "/Clips/A.mov" becomes "/clips/a.mov", while accented letters keep
    // their bytes.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return text;
}

// Drops single characters, not the sequence: "A-B C" without " -" gives "ABC".
std::string withoutAny(std::string_view text, std::string_view drop) {
    std::string out;
    for (char c : text)
        if (drop.find(c) == std::string_view::npos) out += c;
    return out;
}

// The target resolution's word in file names; a source-size output names the clip's.
std::string resolutionWord(OutputResolution resolution, const ClipInfo& clip) {
    return withoutAny(resolution == OutputResolution::source ? clip.resolutionLabel() : resolution.label(), " ");
}

// The widest output of each resolution; a narrower clip gets no proxy.
int widthLimit(OutputResolution resolution) {
    switch (resolution.code()) {
    // Not compared with a clip's width, since h265 rules out the source size before it asks.
    case OutputResolution::source: return 0;
    case OutputResolution::r8k: return 8272;
    case OutputResolution::r6k: return 6064;
    case OutputResolution::dci4k: return 4112;
    case OutputResolution::uhd: return 3856;
    case OutputResolution::r2k: return 2064;
    case OutputResolution::hd: return 1936;
    }
    return 0;
}

} // namespace

bool isSame(const fs::path& a, const fs::path& b) { return comparable(a) == comparable(b) || files::sameFile(a, b); }

bool sameFolder(const fs::path& folder, const fs::path& file) { return isSame(folder, file.parent_path()); }

void guardNotSource(const fs::path& output, const fs::path& source) {
    if (isSame(output, source) || isSame(files::partialPath(output), source))
        throw KQError::invalid(L("name.wouldReplace", {source.filename().string()}));
}

std::string origin(const fs::path& source) {
    const MP4Reader reader(source);
    const auto moov = reader.find({"moov"});
    // The digest needs the movie box, so a file without one has no origin and cannot be opened as
    // a source.
    if (!moov) throw KQError::invalid(source.filename().string() + ": moov em falta");
    const Bytes box = reader.read(moov->start, moov->end - moov->start);
    Bytes size;
    // Size first, as eight big-endian bytes, then the box. Changing the order or width changes
    // every digest, and outputs stamped earlier would no longer match their clip.
    appendBE64(size, reader.fileSize());
    Sha256 digest;
    digest.update(size.data(), size.size());
    digest.update(box.data(), box.size());
    return digest.finishHex();
}

bool comesFrom(const fs::path& output, const fs::path& source) {
    // A file without a stamp answers false before the source is read; only a stamped one can make
    // origin throw.
    const auto stamped = files::originOf(output);
    return stamped && *stamped == origin(source);
}

std::unique_ptr<files::PartialFile> openOutput(const fs::path& destination, const fs::path& source) {
    // The refusal and the digest come before the file system is changed, so a rejected path or an
    // unreadable source leaves no new folder behind.
    guardNotSource(destination, source);
    files::PartialFile::Rules rules;
    rules.existing = files::PartialFile::Existing::sameOrigin;
    rules.origin = origin(source);
    // A bare file name has an empty parent, which stands for the current folder.
    const fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw KQError::io("não foi possível criar a pasta de " + destination.filename().string() + ": " + ec.message());
    // Has to run before the new partial file is made, so that the cleaning only meets leftovers.
    files::removeStalePartials(folder, source);
    return std::make_unique<files::PartialFile>(destination, rules);
}

fs::path build(const fs::path& source, const fs::path& folder, std::string_view ext, NameStyle style,
               std::string_view described, std::string_view shortSuffix) {
    const std::string stem = source.stem().string();
    auto candidate = [&](const std::string& name) {
        return folder / (ext.empty() ? name : name + "." + std::string(ext));
    };
    std::string name;
    switch (style.code()) {
    case NameStyle::described: name = stem + std::string(described); break;
    case NameStyle::short_: name = stem + std::string(shortSuffix); break;
    case NameStyle::original:
        // Another folder can take the bare stem: C1.mov written to a different folder as mov stays
        // C1.mov. Next to the source it gets the short suffix, or the described one when there is
        // no short one, as in rewrap.
        if (!sameFolder(folder, source)) name = stem;
        else name = stem + std::string(shortSuffix.empty() ? described : shortSuffix);
        break;
    }
    // Happens when the suffix is empty and the extension is the source's own, or when the
    // candidate is a link to the source. The described suffix is tried next, unless it is empty or
    // was the one that just collided.
    if (isSame(candidate(name), source)) {
        name = !described.empty() && style != NameStyle::described ? stem + std::string(described) : stem + "_tavo";
        // A link can make the second candidate the source as well, so it is tested again before
        // "_tavo" is used.
        if (isSame(candidate(name), source)) name = stem + "_tavo";
    }
    return candidate(name);
}

fs::path raw(const ClipInfo& clip, const RawSettings& settings, const fs::path& folder, NameStyle style) {
    const bool source = settings.resolution == OutputResolution::source;
    const std::string word = resolutionWord(settings.resolution, clip);
    const std::string rate = settings.mode.fileSuffix();
    std::string described = "_" + word + "_" + rate;
    if (settings.chromaNR) described += "_CNR";
    if (settings.nrEnabled) described += "_NR";
    // Leaves out the noise reduction marks, so two runs that differ only in those share a short
    // name, and openOutput lets the later one replace the earlier.
    const std::string shortSuffix = "_" + (source ? std::string("Original") : word) + "_" + rate;
    const RawFlavor container = settings.container.value_or(clip.flavor);
    return build(clip.url, folder, container.fileExtension(), style, described, shortSuffix);
}

fs::path h265(const ClipInfo& clip, const H265Settings& settings, const fs::path& folder, NameStyle style) {
    // For hd the limit is 1936: a clip with 3840 active pixels is marked as a proxy, one with 1936
    // or fewer is not.
    const bool proxy =
        settings.resolution != OutputResolution::source && widthLimit(settings.resolution) < clip.activeWidth();
    std::string described = "_" + resolutionWord(settings.resolution, clip);
    if (proxy) described += "_proxy";
    switch (settings.colorSpace) {
    case OutputColorSpace::log3g10: described += "_Log3G10"; break;
    case OutputColorSpace::nlog: described += "_NLog"; break;
    case OutputColorSpace::rec709: described += "_709"; break;
    }
    return build(clip.url, folder, "mov", style, described, "_h265");
}

fs::path rewrap(const fs::path& source, RawFlavor to, const fs::path& folder, NameStyle style) {
    return build(source, folder, to.fileExtension(), style, "_" + withoutAny(to.label(), " -"), "");
}

} // namespace OutputNaming

std::unique_ptr<std::counting_semaphore<>> makeSlots(int n) {
    // Starts empty and releases n permits afterwards, because a negative initial count is not
    // allowed. With n of zero or less an acquire blocks until someone releases. The semaphore can
    // be neither copied nor moved, hence the pointer.
    auto slots = std::make_unique<std::counting_semaphore<>>(0);
    if (n > 0) slots->release(n);
    return slots;
}

} // namespace kq
