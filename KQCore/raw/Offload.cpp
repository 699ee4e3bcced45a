/*
 * Copies files into backup folders and proves each copy by reading it back. copyVerified opens the
 * folder once and does its destination work relative to that handle: it looks for an identical
 * file, writes a temporary copy while hashing the source, syncs it, hashes it again and only then
 * commits the name. Its passes, like the plain sha256 function, all run through readHashing, which
 * is also where a pause or stop takes effect. The date functions are separate and only derive a
 * folder name from a file's contents or timestamps.
 */
#include "raw/Offload.hpp"

#include "container/KQError.hpp"
#include "loc/L10n.hpp"
#include "platform/Files.hpp"
#include "platform/Sha256.hpp"
#include "platform/Volumes.hpp"
#include "raw/JobControl.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kq::Offload {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace detail {
// Empty unless something sets it, and called only when set.
std::function<void(int, const std::string&)> beforeVerify;
}

namespace {

// Also the longest stretch of data handled between two checks of the job control.
constexpr size_t blockSize = 8 << 20;
constexpr size_t dateScanBytes = 4 << 20;

std::string reason(int error) { return std::strerror(error); }

bool existsAt(int folder, const std::string& name) {
    // An error other than ENOENT counts as taken, since the name is not known to be free. Links
    // are not followed, so a dangling link also occupies its name.
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// "stem_2.ext", "stem_3.ext", … for the first name the predicate reports free.
template <typename Exists>
std::string freeName(const std::string& name, Exists exists) {
    // "A001.NEV" becomes "A001_2.NEV" when taken. Only the last extension is split off, so
    // "a.tar.gz" becomes "a.tar_2.gz".
    if (!exists(name)) return name;
    const fs::path p(name);
    const std::string stem = p.stem().string();
    const std::string ext = p.extension().string();  // with its dot, or empty
    for (unsigned long n = 2;; ++n) {
        std::string candidate = stem + "_" + std::to_string(n) + ext;
        if (!exists(candidate)) return candidate;
    }
}

files::FileDescriptor openRead(int folder, const fs::path& path) {
    int fd = ::openat(folder, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw KQError::io("não foi possível abrir " + path.filename().string() + ": " + reason(errno));
    return files::FileDescriptor(fd);
}

// Opens the destination folder, creating what is missing one level at a time
// from its deepest existing ancestor. Every later step works relative to the
// returned handle, so a volume that goes away mid-copy makes the copy fail
// instead of writing onto whatever disk now lies under the old path.
files::FileDescriptor openFolder(const fs::path& folder) {
    fs::path existing = fs::absolute(folder).lexically_normal();
    // "/out/day/" normalises with its trailing slash and so has an empty filename; taking the
    // parent gives "/out/day", which keeps an empty name out of the missing list.
    if (!existing.has_filename() && existing.has_parent_path() && existing != existing.root_path())
        existing = existing.parent_path();
    std::vector<std::string> missing;
    struct stat st {};
    // Only a missing entry moves the search upwards. Another error, such as a file standing where
    // a folder is needed, stops it here.
    while (::stat(existing.c_str(), &st) != 0) {
        if (errno != ENOENT || existing == existing.root_path())
            throw KQError::io("não foi possível criar a pasta " + folder.string() + ": " + reason(errno));
        missing.push_back(existing.filename().string());
        existing = existing.parent_path();
    }
    int fd = ::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw KQError::io("não foi possível abrir a pasta " + existing.string() + ": " + reason(errno));
    files::FileDescriptor current(fd);
    struct stat base {};
    ::fstat(current.get(), &base);
    // The names were collected from the deepest level upwards, so they are created in reverse: for
    // "/out/x/day" with only "/out" present, the list holds "day", "x" and "x" is made first.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because another process may have created the folder since the search;
        // the open that follows still requires it to be a directory.
        if (::mkdirat(current.get(), it->c_str(), 0755) != 0 && errno != EEXIST)
            throw KQError::io("não foi possível criar a pasta " + folder.string() + ": " + reason(errno));
        int next = ::openat(current.get(), it->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) throw KQError::io("não foi possível criar a pasta " + folder.string() + ": " + reason(errno));
        current = files::FileDescriptor(next);
        struct stat now {};
        // Each new level must lie on the device of the existing ancestor. A different device
        // number means something was mounted there in the meantime.
        if (::fstat(current.get(), &now) != 0 || now.st_dev != base.st_dev)
            throw KQError::io("o volume de destino mudou: " + folder.string());
    }
    return current;
}

// sha256sum's own form for names that hold a backslash or a line break, so a
// name can never add or break a line of the file.
std::string checksumLine(const std::string& digest, const std::string& name) {
    std::string escaped;
    bool special = false;
    for (char c : name) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '\n') escaped += "\\n";
        else if (c == '\r') escaped += "\\r";
        else {
            escaped += c;
            continue;
        }
        // Reached only after an escape, because ordinary characters continue the loop above. The
        // name a\b gives a line that starts with a backslash and ends in a\\b.
        special = true;
    }
    return (special ? "\\" : "") + digest + "  " + escaped + "\n";
}

void appendChecksumAt(int folder, const std::string& digest, const std::string& name) {
    // O_APPEND puts each write at the current end of the file, so lines already there are kept
    // even when another process is adding its own.
    int fd = ::openat(folder, checksumFileName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    files::FileDescriptor file(fd);
    const std::string line = checksumLine(digest, name);
    try {
        files::writeFully(file.get(), line.data(), line.size(), checksumFileName);
        ::fsync(file.get());
    } catch (const KQError&) {
        // A copy never fails because of its checksum line.
    }
}

std::optional<Clock::time_point> fileDate(const fs::path& file) {
    struct statx sx {};
    if (::statx(AT_FDCWD, file.c_str(), 0, STATX_MTIME | STATX_BTIME, &sx) != 0) return std::nullopt;
    auto at = [](const statx_timestamp& t) {
        return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                                             std::chrono::nanoseconds(t.tv_nsec)));
    };
    // The mask tells which times the file system really supplied. The modification time comes
    // first, and the creation time serves only when that one is absent.
    if (sx.stx_mask & STATX_MTIME) return at(sx.stx_mtime);
    if (sx.stx_mask & STATX_BTIME) return at(sx.stx_btime);
    return std::nullopt;
}

bool digits(const unsigned char* p, int count) {
    for (int i = 0; i < count; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// Expects characters that digits() has already accepted; it does no checking itself.
int number(const unsigned char* p, int count) {
    int v = 0;
    for (int i = 0; i < count; ++i) v = v * 10 + (p[i] - '0');
    return v;
}

// "yyyy:MM:dd HH:mm:ss" as a local time; none when a field is out of range.
std::optional<Clock::time_point> parseExifDate(const unsigned char* p) {
    if (!digits(p, 4) || !digits(p + 5, 2) || !digits(p + 8, 2) || !digits(p + 11, 2) || !digits(p + 14, 2) ||
        !digits(p + 17, 2))
        return std::nullopt;
    const int year = number(p, 4), month = number(p + 5, 2), day = number(p + 8, 2);
    const int hour = number(p + 11, 2), minute = number(p + 14, 2), second = number(p + 17, 2);
    // February has 29 days here, and the leap test below rejects the 29th in other years. The
    // ranges must be checked before mktime, which would turn 30 February into a day in March
    // instead of failing.
    static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    if (month < 1 || month > 12 || day < 1 || day > monthDays[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    std::tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving time applied on that date.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == std::time_t(-1)) return std::nullopt;
    return Clock::from_time_t(t);
}

} // namespace

std::vector<fs::path> cameraCardRoots() {
    std::vector<fs::path> roots;
    for (const auto& volume : volumes::mountedVolumes()) {
        if (volume.isRootFileSystem) continue;
        // The error_code overload makes an unreadable volume count as having no such folder, where
        // the other overload would throw and end the whole listing.
        std::error_code ec;
        if (fs::is_directory(volume.mountPoint / "DCIM", ec)) roots.push_back(volume.mountPoint);
    }
    return roots;
}

std::optional<Clock::time_point> recordingDate(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    files::FileDescriptor handle(fd);
    std::vector<unsigned char> head(dateScanBytes);
    size_t length = 0;
    try {
        // A file shorter than the buffer is normal; length then limits the scan to the bytes
        // really read.
        length = files::readFully(fd, head.data(), head.size(), file.filename().string());
    } catch (const KQError&) {
        return std::nullopt;
    }
    // The date text is 19 characters long. Adding to i, rather than subtracting from length,
    // avoids unsigned wrap-around for files shorter than that.
    for (size_t i = 0; i + 19 <= length; ++i) {
        const unsigned char* p = head.data() + i;
        // The fixed characters are compared first, which discards nearly every offset before the
        // digits are parsed.
        if (p[0] != '2' || p[1] != '0' || p[4] != ':' || p[7] != ':' || p[10] != ' ' || p[13] != ':' ||
            p[16] != ':')
            continue;
        // A match with impossible fields, such as "2024:00:00 00:00:00", does not end the search;
        // the scan goes on to the next offset.
        if (auto date = parseExifDate(p)) return date;
    }
    return std::nullopt;
}

std::string dateFolderName(const fs::path& file) {
    Clock::time_point date = recordingDate(file).value_or(fileDate(file).value_or(Clock::now()));
    // A recording at 03:30 on 2 May moves to 21:30 on 1 May and gets the folder of the 1st, while
    // one at 06:00 moves to midnight and stays on the 2nd.
    const std::time_t t = Clock::to_time_t(date - std::chrono::hours(6));
    std::tm tm {};
    localtime_r(&t, &tm);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return text;
}

// The buffer must not be empty, because a read of zero bytes is taken as the end of the file.
// Errors from reading or writing, and the cancellation thrown by the control, pass straight to the
// caller.
Hashed readHashing(int fd, const std::string& name, std::span<char> buffer, JobControl* control,
                   files::PartialFile* copyTo, const std::function<void(uint64_t)>& progress) {
    Sha256 digest;
    uint64_t done = 0;
    for (;;) {
        if (control) control->checkpoint();
        const size_t n = files::readFully(fd, buffer.data(), buffer.size(), name);
        if (n == 0) break;
        files::dropCachedPages(fd, done, n);
        digest.update(buffer.data(), n);
        // The digest covers the bytes as read from the source, not as they landed on the
        // destination, so a copy is proven only by a second pass over the written file.
        if (copyTo) copyTo->write(buffer.data(), n);
        done += n;
        if (progress) progress(done);
    }
    return {digest.finishHex(), done};
}

// The answer holds only for the moment of the check: nothing is created, so the name can be taken
// before the caller uses it.
fs::path uniqueURL(const fs::path& path) {
    const fs::path folder = path.parent_path();
    auto exists = [&](const std::string& name) {
        struct stat st {};
        return ::lstat((folder / name).c_str(), &st) == 0 || errno != ENOENT;
    };
    return folder / freeName(path.filename().string(), exists);
}

std::string sha256(const fs::path& file, JobControl* control, const std::function<void(uint64_t)>& progress) {
    files::FileDescriptor fd = openRead(AT_FDCWD, file);
    std::vector<char> buffer(blockSize);
    return readHashing(fd.get(), file.filename().string(), buffer, control, nullptr, progress).sha256;
}

// The folder must already exist. It is not created here, and when it cannot be opened the line is
// silently dropped.
void appendChecksum(const std::string& digest, const std::string& name, const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    files::FileDescriptor dir(fd);
    appendChecksumAt(dir.get(), digest, name);
}

// Throws when the source cannot be read, its length has changed, or a digest does not match; until
// the commit, leaving this function removes the temporary copy. The destination in the result can
// differ from the source's name when that name was taken.
Result copyVerified(const fs::path& source, const fs::path& folder, JobControl* control,
                    const std::optional<std::string>& knownSHA, const std::optional<fs::path>& attributesFrom,
                    const std::function<void(double)>& progress) {
    const std::string sourceName = source.filename().string();
    struct stat sourceStat {};
    // A failed stat gives size 0 here; the error itself surfaces when the source is opened.
    const uint64_t size = ::stat(source.c_str(), &sourceStat) == 0 ? uint64_t(sourceStat.st_size) : 0;
    const double w = double(std::max<uint64_t>(size, 1));
    // Each pass covers half of the range: for 100 bytes, 50 bytes into the first pass report 0.25
    // and 50 bytes into the second report 0.75. When an existing file is compared and turns out
    // different, the copy starts over from 0, so progress can go backwards. The floor of 1 in w
    // prevents a division by zero.
    auto firstPass = [&](uint64_t done) {
        if (progress) progress(double(done) / (2 * w));
    };
    auto secondPass = [&](uint64_t done) {
        if (progress) progress(double(size + done) / (2 * w));
    };

    files::FileDescriptor dir = openFolder(folder);
    std::vector<char> buffer(blockSize);
    std::string destName = sourceName;

    struct stat existing {};
    if (::fstatat(dir.get(), destName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
        const uint64_t existingSize = S_ISREG(existing.st_mode) ? uint64_t(existing.st_size) : 0;
        const bool sameSize = S_ISREG(existing.st_mode) && existingSize == size;
        // Files of different sizes cannot be identical, so the two full reads are spent only on an
        // equal size.
        if (sameSize) {
            files::FileDescriptor src = openRead(AT_FDCWD, source);
            const std::string a = readHashing(src.get(), sourceName, buffer, control, nullptr, firstPass).sha256;
            files::FileDescriptor old = openRead(dir.get(), destName);
            const std::string b = readHashing(old.get(), destName, buffer, control, nullptr, secondPass).sha256;
            // Two equal files are still not accepted when they disagree with the known digest; the
            // digest is then tested again after the copy. A skipped file gets no new checksum
            // line.
            if (a == b && (!knownSHA || *knownSHA == a)) return {folder / destName, a, size, true};
        }
        destName = freeName(destName, [&](const std::string& n) { return existsAt(dir.get(), n); });
    }

    // The copy is written under the name followed by ".part", created exclusively
    // and locked until it is renamed; it never takes the place of a file that
    // appears under the final name meanwhile.
    files::PartialFile::Rules rules;
    rules.existing = files::PartialFile::Existing::keep;
    rules.partialName = destName + ".part";
    rules.folder = dir.get();
    files::PartialFile part(folder / destName, rules);
    const std::string& partName = part.partialName();

    // Opened afresh, because the descriptor used for the comparison has already been read to its
    // end.
    files::FileDescriptor src = openRead(AT_FDCWD, source);
    const Hashed copied = readHashing(src.get(), sourceName, buffer, control, &part, firstPass);
    // The sync must come before the pages are dropped: only clean pages can go, and any left in
    // memory would let the second pass read the cache instead of the medium.
    part.sync();
    files::dropCachedPages(part.fd());
    // Catches a source that grew or shrank between the stat and the end of the read.
    if (copied.bytes != size) throw KQError::io("cópia incompleta de " + sourceName);
    const std::string& digest = copied.sha256;

    if (detail::beforeVerify) detail::beforeVerify(dir.get(), partName);
    // A new descriptor starts at offset 0, and opening it through the folder handle keeps the
    // check on the volume that was written.
    files::FileDescriptor check = openRead(dir.get(), partName);
    files::dropCachedPages(check.get());
    const std::string verified = readHashing(check.get(), partName, buffer, control, nullptr, secondPass).sha256;
    // The first test finds damage in the copy. The second finds a source that no longer has the
    // expected contents, which two matching passes alone would not reveal.
    if (verified != digest || (knownSHA && *knownSHA != digest)) throw KQError::io(L("wf.checksumFail", {sourceName}));
    part.commit();

    struct stat dates {};
    if (::stat((attributesFrom ? *attributesFrom : source).c_str(), &dates) == 0) {
        // Only the modification time is carried over, from attributesFrom when given; UTIME_OMIT
        // leaves the access time alone. The result is not checked, so failing to set it does not
        // fail a copy already verified.
        const timespec times[2] = {{0, UTIME_OMIT}, dates.st_mtim};
        ::utimensat(dir.get(), destName.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    // Uses the final name, so a copy stored as "A001_2.NEV" is listed under that name and can be
    // checked against the file later.
    appendChecksumAt(dir.get(), digest, destName);
    return {folder / destName, digest, size, false};
}

} // namespace kq::Offload
