/*
 * Loads 3D colour tables from .cube text, keeps parsed ones in a process-wide cache, and finds and
 * imports the .cube files of the LUT folders. CubeFile reads an open file in chunks and hands them
 * to CubeParser, which splits them into lines and collects size and values; its finish() decides
 * whether they make a complete table. load() compares a file's Stamp with the cached one to choose
 * between reuse and a new parse. Importing runs the same parser while it copies, so a file that
 * does not parse is not committed to the user's folder.
 */
#include "develop/Lut3D.hpp"

#include "container/KQError.hpp"
#include "loc/AppInfo.hpp"
#include "platform/Files.hpp"
#include "platform/Numbers.hpp"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#ifndef KQ_DATA_DIR
#error "KQ_DATA_DIR must name the installed data folder"
#endif

namespace kq {
namespace fs = std::filesystem;

namespace {

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of
// multi-byte UTF-8 characters pass through untouched.
std::string lowercased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

bool hasCubeExtension(const fs::path& url) { return lowercased(url.extension().string()) == ".cube"; }

// Strict check: besides broken sequences it refuses overlong forms, surrogates and code points
// above U+10FFFF. The bytes E2 80 A8 build 0x02, then 0x80, then 0x2028. trimmed() and spaceAt()
// rely on a line having passed this.
bool validUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = text[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        uint32_t point = 0;
        // C0 and C1 are left out because they could only start overlong two-byte forms of ASCII; a
        // lone continuation byte ends up in the last branch.
        if (c >= 0xC2 && c <= 0xDF) length = 2, point = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) length = 3, point = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) length = 4, point = c & 0x07;
        else return false;
        // Tested before the loop, which reads up to length bytes without looking at the end of the
        // text again.
        if (text.size() - i < length) return false;
        for (size_t k = 1; k < length; ++k) {
            const unsigned char d = text[i + k];
            if ((d & 0xC0) != 0x80) return false;
            point = point << 6 | (d & 0x3F);
        }
        if (length == 3 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) return false;
        if (length == 4 && (point < 0x10000 || point > 0x10FFFF)) return false;
        i += length;
    }
    return true;
}

// Byte length of the horizontal space at the start of valid UTF-8 text (a tab or
// any Unicode space separator), 0 when there is none.
size_t spaceAt(std::string_view t) {
    if (t.empty()) return 0;
    const unsigned char c = t[0];
    if (c == ' ' || c == '\t') return 1;
    if (t.size() >= 2 && c == 0xC2 && static_cast<unsigned char>(t[1]) == 0xA0) return 2;
    if (t.size() < 3) return 0;
    const unsigned char b1 = t[1], b2 = t[2];
    const bool space = (c == 0xE1 && b1 == 0x9A && b2 == 0x80) ||                // U+1680
                       (c == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xAF)) ||  // U+2000…U+200A, U+202F
                       (c == 0xE2 && b1 == 0x81 && b2 == 0x9F) ||                // U+205F
                       (c == 0xE3 && b1 == 0x80 && b2 == 0x80);                  // U+3000
    return space ? 3 : 0;
}

// Returns a view into the same text, so nothing is copied and the text must outlive it.
std::string_view trimmed(std::string_view t) {
    while (size_t n = spaceAt(t)) t.remove_prefix(n);
    for (bool again = true; again;) {
        again = false;
        // A trailing space can be one to three bytes long, so each suffix length is tried and
        // counts only if the space fills it exactly. In valid UTF-8 a suffix that cuts a character
        // starts with a continuation byte, which spaceAt() never takes for a space.
        for (size_t n = 1; n <= 3 && n <= t.size(); ++n) {
            if (spaceAt(t.substr(t.size() - n)) == n) {
                t.remove_suffix(n);
                again = true;
                break;
            }
        }
    }
    return t;
}

// The pieces of a line between separators (spaces, and tabs when asked), empty pieces dropped.
struct Pieces {
    std::string_view rest;
    bool tabs;

    // Gives the next piece and shortens rest past it. Returns false once only separators remain
    // and then leaves piece unchanged. The pieces are views into the line.
    bool next(std::string_view& piece) {
        auto separator = [this](char c) { return c == ' ' || (tabs && c == '\t'); };
        size_t i = 0;
        while (i < rest.size() && separator(rest[i])) ++i;
        if (i == rest.size()) return false;
        size_t j = i;
        while (j < rest.size() && !separator(rest[j])) ++j;
        piece = rest.substr(i, j - i);
        rest.remove_prefix(j);
        return true;
    }
};

// word is text that is no number, which lets the caller skip the line; outOfRange is a number that
// is infinite, NaN or too large, which makes the file invalid.
enum class Number { value, word, outOfRange };

// A piece read as a 32-bit float without the process locale.
Number readFloat(std::string_view piece, float& out) {
    // from_chars takes no leading plus, so one is dropped. With a second sign, as in "+-1", it
    // stays and the piece reads as a word.
    if (piece.size() > 1 && piece[0] == '+' && piece[1] != '-' && piece[1] != '+') piece.remove_prefix(1);
    const char* end = piece.data() + piece.size();
    const auto r = std::from_chars(piece.data(), end, out);
    // The whole piece must be used, so "1.0x" is a word. An empty piece also stops at end and
    // needs its own test.
    if (piece.empty() || r.ptr != end) return Number::word;
    if (r.ec == std::errc::result_out_of_range) {
        // Below the smallest float reads as zero (or a subnormal); beyond the largest is no value.
        long double wide = 0;
        // from_chars reports too small and too large alike and leaves out unset, so the piece is
        // read again with a wider type: 1e-50 becomes 0, while 1e50 exceeds FLT_MAX and is
        // refused.
        const auto w = std::from_chars(piece.data(), end, wide);
        if (w.ec != std::errc() || std::fabs(wide) > FLT_MAX) return Number::outOfRange;
        out = static_cast<float>(wide);
        return Number::value;
    }
    if (r.ec != std::errc()) return Number::word;
    // from_chars also accepts "inf" and "nan" without an error.
    return std::isfinite(out) ? Number::value : Number::outOfRange;
}

// Number of RGB entries in a cube of this edge length: 33 gives 35937. Callers pass sizes from 2
// to Lut3D::maxSize.
size_t entries(long long size) { return size_t(size) * size_t(size) * size_t(size); }

std::string count(size_t n) { return num::integer(static_cast<long long>(n)); }

struct Parsed {
    int size;
    // Three floats per entry in file order, so size 33 comes with 107811 values; finish()
    // guarantees the match.
    std::vector<float> data;
};

// The .cube reader, fed the file's text piece by piece.
class CubeParser {
public:
    // byteCount only limits how much memory is reserved; it need not be exact for the parse to be
    // right.
    CubeParser(std::string fileName, uint64_t byteCount) : name_(std::move(fileName)), byteCount_(byteCount) {}

    // Reads the complete lines at the start of text and returns how many bytes
    // they took; with last, text ends the file and is read whole.
    size_t feed(std::string_view text, bool last) {
        // start is the first byte of the current line and moves only past a whole terminator. A
        // separator cut by the end of a piece is therefore scanned again, together with its line,
        // when the caller passes the unused bytes back with more text.
        size_t start = 0, i = 0;
        const size_t n = text.size();
        while (i < n) {
            const unsigned char c = text[i];
            size_t terminator = 0;
            if (c == '\n' || c == '\v' || c == '\f') {
                terminator = 1;
            } else if (c == '\r') {
                if (i + 1 == n && !last) break;  // a line feed may follow in the next piece
                terminator = i + 1 < n && text[i + 1] == '\n' ? 2 : 1;
            } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) {
                terminator = 2;  // U+0085
            } else if (c == 0xE2 && i + 2 < n && text[i + 1] == '\x80' &&
                       (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
                terminator = 3;  // U+2028, U+2029
            }
            if (terminator == 0) {
                ++i;
                continue;
            }
            line(text.substr(start, i - start));
            i += terminator;
            start = i;
        }
        if (last) {
            if (start < n) line(text.substr(start));
            return n;
        }
        // Limits what the caller has to keep when a file has no line ends. The unfinished line has
        // not been counted yet, hence line_ + 1.
        if (n - start > Lut3D::maxLineBytes) invalid(line_ + 1, "linha demasiado longa");
        return start;
    }

    // Call once after the last feed(), as it moves the values out. Checks that need the whole file
    // are made here, since entries may come before the size line; a wrong domain is reported only
    // if size and entry count are right.
    Parsed finish() {
        if (size_ < 2) {
            if (sizeLine_ != 0) invalid(sizeLine_, "tamanho inválido");
            throw KQError::invalid("LUT .cube inválida (" + name_ + ": sem LUT_3D_SIZE)");
        }
        const size_t expected = entries(size_);
        const size_t found = values_.size() / 3;
        // extraLine_ is set whenever there are too many entries, by dataLine() or by a size line
        // that follows them.
        if (found > expected) invalid(extraLine_, "mais de " + count(expected) + " entradas");
        if (found < expected)
            invalid(line_, "só " + count(found) + " de " + count(expected) + " entradas");
        if (domainLine_ != 0)
            throw KQError::invalid("LUT com domínio diferente de 0..1 (" + where(domainLine_) + ")");
        return {int(size_), std::move(values_)};
    }

private:
    std::string where(size_t line) const { return name_ + ", linha " + count(line); }

    [[noreturn]] void invalid(size_t line, const std::string& reason) const {
        throw KQError::invalid("LUT .cube inválida (" + where(line) + ": " + reason + ")");
    }

    // Handles one line without its terminator. The mark must go before trimming, or a keyword on
    // the first line would not match, and the known keywords must be tested before the rule that
    // skips every line starting with a letter.
    void line(std::string_view text) {
        ++line_;
        if (text.size() > Lut3D::maxLineBytes) invalid(line_, "linha demasiado longa");
        if (line_ == 1 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // byte-order mark
        if (!validUtf8(text)) invalid(line_, "texto não é UTF-8");
        text = trimmed(text);
        if (text.empty() || text[0] == '#') return;
        if (text.starts_with("LUT_3D_SIZE")) return sizeLine(text);
        if (text.starts_with("LUT_1D_SIZE")) throw KQError::invalid("LUT 1D não suportada (" + where(line_) + ")");
        if (text.starts_with("DOMAIN_MIN")) return domainLine(text, 0);
        if (text.starts_with("DOMAIN_MAX")) return domainLine(text, 1);
        // Titles and every other keyword; a Unicode letter cannot start a number either.
        if ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) return;
        dataLine(text);
    }

    void sizeLine(std::string_view text) {
        Pieces pieces{text, false};
        // The last piece is the size. With the keyword alone, that piece is the keyword itself,
        // which does not parse and gives 0; finish() then reports the size as invalid.
        std::string_view piece, lastPiece;
        while (pieces.next(piece)) lastPiece = piece;
        size_ = num::parseInteger(lastPiece).value_or(0);
        sizeLine_ = line_;
        if (size_ > Lut3D::maxSize)
            invalid(line_, "tamanho " + num::integer(size_) + " acima de " + num::integer(Lut3D::maxSize));
        // A later size line replaces an earlier one, so the first surplus entry is worked out
        // anew. If the entries read so far already exceed the new size, this line gets the blame.
        extraLine_ = 0;
        if (size_ < 2) return;
        if (values_.size() / 3 > entries(size_)) extraLine_ = line_;
        // Reserve no more than the file can hold: every value takes at least two bytes.
        values_.reserve(size_t(std::min<uint64_t>(entries(size_) * 3, byteCount_ / 2 + 3)));
    }

    // Accepts only numbers equal to bound: 0 for the minimum, 1 for the maximum. The first
    // mismatch is remembered for finish() rather than thrown here, and later domain lines are then
    // ignored.
    void domainLine(std::string_view text, float bound) {
        if (domainLine_ != 0) return;
        Pieces pieces{text, false};
        std::string_view piece;
        pieces.next(piece);  // the keyword
        while (pieces.next(piece)) {
            float value = 0;
            if (readFloat(piece, value) != Number::value || value != bound) {
                domainLine_ = line_;
                return;
            }
        }
    }

    // Takes the first three numbers and ignores what follows them. A line with fewer pieces or
    // with a word among the three is skipped, while three numbers with one not finite, as in "1
    // nan 0", fail the file.
    void dataLine(std::string_view text) {
        Pieces pieces{text, true};
        std::string_view piece[3];
        for (auto& p : piece)
            if (!pieces.next(p)) return;
        float rgb[3];
        bool outOfRange = false;
        for (int k = 0; k < 3; ++k) {
            const Number number = readFloat(piece[k], rgb[k]);
            if (number == Number::word) return;
            outOfRange = outOfRange || number == Number::outOfRange;
        }
        if (outOfRange) invalid(line_, "valor não finito ou fora do alcance");
        // Caps memory even when no size has been declared yet. If a declared size was passed
        // earlier, the message names that line instead of this one.
        if (values_.size() / 3 >= entries(Lut3D::maxSize)) {
            if (extraLine_ != 0) invalid(extraLine_, "mais de " + count(entries(size_)) + " entradas");
            invalid(line_, "mais de " + count(entries(Lut3D::maxSize)) + " entradas");
        }
        values_.insert(values_.end(), rgb, rgb + 3);
        // With size 2 the table holds 8 entries, so the ninth sets this. Reading goes on, because
        // a later size line may still change the limit.
        if (extraLine_ == 0 && size_ >= 2 && values_.size() / 3 > entries(size_)) extraLine_ = line_;
    }

    std::string name_;
    uint64_t byteCount_;
    long long size_ = 0;
    std::vector<float> values_;
    size_t line_ = 0;        // the current line, counted from 1
    size_t sizeLine_ = 0;    // the last size line
    size_t domainLine_ = 0;  // the first domain line that was not 0..1
    size_t extraLine_ = 0;   // the first entry beyond the declared size
};

// An open .cube file and its status at opening.
class CubeFile {
public:
    explicit CubeFile(const fs::path& url) : name_(url.filename().string()) {
        fd_ = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            // Saved at once, since later calls may overwrite errno.
            const int error = errno;
            if (error == ENOENT || error == ENOTDIR) throw KQError::notFound(name_);
            failed(error);
        }
        // Asks the descriptor, not the path, so the status belongs to the file that is read even
        // if the path is replaced meanwhile. The destructor does not run when a constructor
        // throws, so a failure here closes the descriptor itself.
        if (::fstat(fd_, &status_) != 0) {
            const int error = errno;
            ::close(fd_);
            failed(error);
        }
    }
    ~CubeFile() { ::close(fd_); }
    CubeFile(const CubeFile&) = delete;
    CubeFile& operator=(const CubeFile&) = delete;

    const struct stat& status() const { return status_; }

    // Reads the file through the parser; each piece read also goes to copy when given.
    Parsed parse(const std::function<void(std::string_view)>& copy = {}) {
        CubeParser parser(name_, status_.st_size > 0 ? uint64_t(status_.st_size) : 0);
        std::vector<char> chunk(size_t(1) << 16);
        std::string pending;
        for (;;) {
            const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failed(errno);
            if (n == 0) break;
            if (copy) copy({chunk.data(), size_t(n)});
            pending.append(chunk.data(), size_t(n));
            // Keeps only the unfinished last line, so pending stays within one chunk plus the
            // longest line allowed.
            pending.erase(0, parser.feed(pending, false));
        }
        // Reads a final line without a terminator and a carriage return held back at the end of
        // the last piece.
        parser.feed(pending, true);
        return parser.finish();
    }

private:
    [[noreturn]] void failed(int error) const {
        throw KQError::io("não foi possível ler " + name_ + ": " + std::strerror(error));
    }

    std::string name_;
    int fd_ = -1;
    struct stat status_ {};
};

// What identifies one version of a file: replaced, rewritten or touched files differ.
struct Stamp {
    dev_t device;
    ino_t inode;
    off_t size;
    // The change time also moves when a program sets the modification time back after rewriting a
    // file in place.
    timespec modified, changed;

    explicit Stamp(const struct stat& st)
        : device(st.st_dev), inode(st.st_ino), size(st.st_size), modified(st.st_mtim), changed(st.st_ctim) {}

    bool operator==(const Stamp& o) const {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};

// Entries are keyed by the path as written, so two spellings of one path are parsed and held
// separately. lock guards entries.
struct Cache {
    struct Entry {
        Stamp stamp;
        std::shared_ptr<const Lut3D> lut;
    };
    std::mutex lock;
    std::map<std::string, Entry> entries;
};

Cache& cache() {
    static Cache* shared = new Cache;  // lives for the process, also past exit-time destructors
    return *shared;
}

} // namespace

// Takes size and data as they are, without checking that they match.
Lut3D::Lut3D(fs::path url, int size, std::vector<float> data)
    : url_(std::move(url)), size_(size), data_(std::move(data)) {}

Lut3D::Lut3D(fs::path url) {
    Parsed parsed = CubeFile(url).parse();
    url_ = std::move(url);
    size_ = parsed.size;
    data_ = std::move(parsed.data);
}

// Parses text already in memory as a whole file; url only supplies the names and is not opened.
Lut3D::Lut3D(fs::path url, std::string_view text) {
    CubeParser parser(url.filename().string(), text.size());
    parser.feed(text, true);
    Parsed parsed = parser.finish();
    url_ = std::move(url);
    size_ = parsed.size;
    data_ = std::move(parsed.data);
}

std::string Lut3D::name() const { return url_.stem().string(); }

// Returns the cached table while the file's stamp is unchanged, otherwise parses again. Callers
// that hold the older table keep it alive through their shared_ptr.
std::shared_ptr<const Lut3D> Lut3D::load(const fs::path& url) {
    Cache& c = cache();
    // Held while parsing, so that two threads asking for one new file parse it once.
    std::lock_guard guard(c.lock);
    const std::string key = url.string();
    const auto found = c.entries.find(key);
    struct stat st {};
    if (found != c.entries.end() && ::stat(url.c_str(), &st) == 0 && Stamp(st) == found->second.stamp)
        return found->second.lut;
    try {
        CubeFile file(url);
        Parsed parsed = file.parse();
        auto lut = std::make_shared<const Lut3D>(Lut3D(url, parsed.size, std::move(parsed.data)));
        // The stamp was taken at opening, before the first read. A file changed during the parse
        // therefore differs at the next call and is read again.
        c.entries.insert_or_assign(key, Cache::Entry{Stamp(file.status()), lut});
        return lut;
    } catch (...) {
        // Drops the older table too, so a file that was deleted or became invalid leaves no stale
        // entry.
        c.entries.erase(key);
        throw;
    }
}

// A failure to create the folder is not reported here; it shows later as an empty listing or as
// imports that fail.
fs::path Lut3D::userFolder() {
    fs::path folder = AppInfo::supportFolder() / "LUTs";
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    return folder;
}

// The order is the precedence: available() keeps the first file of each name, so the user's folder
// wins over those beside the executable and in the data folder.
std::vector<fs::path> Lut3D::searchFolders() {
    std::vector<fs::path> folders{userFolder()};
    std::error_code ec;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, an empty path takes its place and is skipped.
    for (const fs::path& base : {ec ? fs::path() : executable.parent_path(), fs::path(KQ_DATA_DIR)}) {
        if (base.empty()) continue;
        folders.push_back(base / "3DLUT");
        folders.push_back(base / "LUTs");
    }
    return folders;
}

std::vector<fs::path> Lut3D::available() {
    std::vector<fs::path> result;
    std::set<std::string> names;
    for (const fs::path& folder : searchFolders()) {
        std::vector<fs::path> listed;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            listed.push_back(it->path());
        if (ec) continue;  // a folder that cannot be listed counts as empty
        // Directory order is unspecified, so each folder is sorted by name to give a repeatable
        // list.
        std::sort(listed.begin(), listed.end(),
                  [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
        for (fs::path& url : listed)
            if (hasCubeExtension(url) && names.insert(url.filename().string()).second)
                result.push_back(std::move(url));
    }
    // Moves the matching files to the front; within both groups the order by folder and then by
    // name stays.
    std::stable_partition(result.begin(), result.end(), isNikonOfficial);
    return result;
}

// Goes by the name alone: "N-Log_Rec709.cube" matches, "NLog_Rec709.cube" does not.
bool Lut3D::isNikonOfficial(const fs::path& url) {
    const std::string name = lowercased(url.filename().string());
    return name.starts_with("n-log") && name.find("rec709") != std::string::npos;
}

// Guesses from the file name, ignoring case, underscores and spaces: "Log3_G10" is compared as
// "log3g10". Hyphens stay, hence both spellings of n-log. The first match wins, and a name without
// a hint counts as Rec.709.
OutputColorSpace Lut3D::guessInput(const fs::path& url) {
    std::string name = lowercased(url.filename().string());
    std::erase_if(name, [](char c) { return c == '_' || c == ' '; });
    auto has = [&name](std::string_view part) { return name.find(part) != std::string::npos; };
    if (has("log3g10") || has("rwg") || has("redwide") || has("ipp2")) return OutputColorSpace::log3g10;
    if (has("n-log") || has("nlog")) return OutputColorSpace::nlog;
    return OutputColorSpace::rec709;
}

// Returns how many files passed, including those that already were in the folder. One bad file
// does not stop the others.
int Lut3D::importFiles(const std::vector<fs::path>& urls) {
    const fs::path folder = userFolder();
    int imported = 0;
    for (const fs::path& url : urls) {
        if (!hasCubeExtension(url)) continue;
        const fs::path destination = folder / url.filename();
        try {
            // Opened before the output is created, so an unreadable source never gets as far as
            // the destination.
            CubeFile source(url);
            if (files::sameFile(url, destination)) {
                source.parse();  // already in the library under its own name
            } else {
                // The bytes copied are the bytes checked; a LUT already there is
                // replaced only by a complete, valid copy.
                files::PartialFile out(destination);
                // Throws on an invalid file and so skips commit(), though bytes may have been
                // written by then.
                source.parse([&out](std::string_view bytes) { out.write(bytes); });
                out.commit();
            }
            ++imported;
        } catch (const std::exception&) {
            // Invalid or uncopyable files are skipped; the caller learns the count.
        }
    }
    return imported;
}

} // namespace kq
