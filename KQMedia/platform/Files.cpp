/*
 * Writes outputs so that the final name never shows a half-written file. A PartialFile creates a
 * hidden, locked partial beside the destination, takes data through write, pwrite or copyFrom, and
 * on commit syncs it and renames it into place; destroyed without a commit, it removes the
 * partial. The flock held on the partial is the sign of a live writer, which is how
 * removeStalePartials and a second writer tell work in progress from leftovers. File names are
 * resolved against an open folder descriptor, so the steps of one output stay in one folder even
 * if its path is renamed meanwhile. The remaining helpers own descriptors and complete short reads
 * and writes.
 */
#include "platform/Files.hpp"

#include "container/KQError.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kq::files {
namespace fs = std::filesystem;

static std::string reason(int error) { return std::strerror(error); }

// Keeps the extension last and the folder unchanged, so the later rename stays within one folder:
// a/clip.MOV gives a/.clip.partial.MOV.
fs::path partialPath(const fs::path& destination) {
    std::string name = ".";
    name += destination.stem().string();
    name += ".partial";
    name += destination.extension().string();
    return destination.parent_path() / name;
}

// Compares the normalised paths first, which also works for files that do not exist yet, then
// device and inode, which catches hard links and symbolic links.
bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    fs::path na = fs::absolute(a, ec).lexically_normal();
    fs::path nb = fs::absolute(b, ec).lexically_normal();
    if (na == nb) return true;
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool removeRegularFile(const fs::path& path) {
    struct stat st {};
    // lstat looks at a symbolic link itself, so a link is removed and its target stays. A missing
    // file gives false rather than an error.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        throw KQError::io("não foi possível ler " + path.filename().string() + ": " + reason(errno));
    }
    if (S_ISDIR(st.st_mode))
        throw KQError::invalid(path.filename().string() + " é uma pasta");
    if (::unlink(path.c_str()) != 0)
        throw KQError::io("não foi possível apagar " + path.filename().string() + ": " + reason(errno));
    return true;
}

namespace {
constexpr const char* originAttribute = "user.tavo.origin";

// A bare file name has an empty parent path, which cannot be opened as a folder; "." stands for
// it.
fs::path folderOf(const fs::path& file) {
    return file.parent_path().empty() ? fs::path(".") : file.parent_path();
}

bool isPartialName(const std::string& name) {
    if (name.size() < 2 || name[0] != '.' || name.find(".partial") == std::string::npos) return false;
    // rfind always succeeds here, since the first character is a dot.
    std::string ext = name.substr(name.rfind('.') + 1);
    for (char& c : ext) c = char(std::toupper(static_cast<unsigned char>(c)));
    return ext == "NEV" || ext == "R3D" || ext == "MOV" || ext == "RMD";
}

// Whether the name in the folder is still the open file.
bool sameEntry(int folder, const std::string& name, int fd) {
    struct stat a {}, b {};
    return ::fstatat(folder, name.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

enum class Lock { taken, held, unsupported };

// Never waits. flock belongs to the open file, so calling this again on a descriptor that already
// holds the lock gives taken again; create relies on that after createLocked.
Lock tryLock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock::taken;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? Lock::held : Lock::unsupported;
    }
}

enum class Partial { gone, live, other };

// Removes what lies at a partial name when no writer is behind it: a regular file
// nobody holds locked, or a symbolic link (removed itself, never followed).
Partial removeIfStale(int folder, const std::string& name, bool* removedFile = nullptr) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW makes a symbolic link fail
    // with ELOOP, handled below.
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return Partial::gone;
        if (errno == ELOOP) {
            ::unlinkat(folder, name.c_str(), 0);
            return Partial::gone;
        }
        return Partial::other;
    }
    FileDescriptor held(fd);
    struct stat st {};
    // Folders, FIFOs and devices are left alone.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Partial::other;
    // A file system without locks cannot show that a writer is gone: its partials stay.
    if (tryLock(fd) != Lock::taken) return Partial::live;
    // The writer may have renamed its file into place between the open and the lock, so the name
    // is checked again before it is unlinked. The result is gone in either case, and create simply
    // tries again.
    if (sameEntry(folder, name, fd) && ::unlinkat(folder, name.c_str(), 0) == 0 && removedFile) *removedFile = true;
    return Partial::gone;
}

// Creates a file at `name` in `folder`, or returns -1 with errno set (EEXIST when
// the name is taken). The file is made unnamed and locked before it is linked in,
// so no other writer or sweeper ever sees it unlocked and takes it for a killed
// writer's leftover. Where unnamed files are not supported (FAT, exFAT, no /proc)
// it is created at its name and the caller locks it right after.
int createLocked(int folder, const std::string& name) {
    const auto atName = [&] {
        return ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    };
    // O_EXCL is left out on purpose: together with O_TMPFILE it would forbid linking the file in
    // later.
    const int fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? atName() : -1;
    tryLock(fd);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // AT_SYMLINK_FOLLOW goes through the /proc link to the open file itself. linkat never replaces
    // an existing name, which is where EEXIST comes from.
    if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
    // close may change errno, and create decides by it what to do next.
    const int error = errno;
    ::close(fd);
    errno = error;
    // ENOENT is what a system without /proc gives, so the file is created at its name instead.
    return error == ENOENT ? atName() : -1;
}

std::optional<std::string> originAt(int folder, const std::string& name) {
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const FileDescriptor file(fd);
    char value[256];
    // The value has no terminating zero, so its length comes from n. One longer than 256 bytes
    // fails the call and reads as no origin.
    const ssize_t n = ::fgetxattr(fd, originAttribute, value, sizeof value);
    if (n < 0) return std::nullopt;
    return std::string(value, size_t(n));
}

// A name in the folder of the destination: its own, or the companion's.
void requireSameFolder(const fs::path& destination, const fs::path& other) {
    if (folderOf(other) != folderOf(destination))
        throw KQError::invalid(other.filename().string() + ": fora da pasta de " + destination.filename().string());
}
} // namespace

std::optional<std::string> originOf(const fs::path& file) {
    const FileDescriptor folder(::open(folderOf(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::nullopt;
    return originAt(folder.get(), file.filename().string());
}

std::string notOursText(const fs::path& destination) {
    return destination.filename().string() +
           ": já existe e não foi convertido a partir deste clip, por isso não foi substituído";
}

// Counts only the regular files it really unlinked; symbolic links are removed without being
// counted, and partials with a live writer stay. A folder that cannot be opened gives 0.
int removeStalePartials(const fs::path& folder, const fs::path& keep) {
    const FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return 0;
    int removed = 0;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (!isPartialName(name) || sameFile(e.path(), keep)) continue;
        bool removedFile = false;
        removeIfStale(dir.get(), name, &removedFile);
        removed += removedFile;
    }
    return removed;
}

PartialFile::PartialFile(fs::path destination) : PartialFile(std::move(destination), Rules{}) {}

PartialFile::PartialFile(fs::path destination, Rules rules)
    : destination_(std::move(destination)), name_(destination_.filename().string()), rules_(std::move(rules)) {
    // The partial is handled by bare name from here on, relative to folder_.
    partialName_ = rules_.partialName.empty() ? partialPath(destination_).filename().string() : rules_.partialName;
    // A folder descriptor passed in by the caller is duplicated, because the destructor closes
    // folder_ and must not close the caller's.
    folder_ = rules_.folder >= 0 ? ::fcntl(rules_.folder, F_DUPFD_CLOEXEC, 0)
                                 : ::open(folderOf(destination_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0)
        throw KQError::io("não foi possível criar " + name_ + ": " + reason(errno));
    // The destructor does not run when a constructor throws, so folder_ is closed here.
    // checkExisting comes first so that a refused destination costs no partial.
    try {
        checkExisting();
        create();
    } catch (...) {
        ::close(folder_);
        throw;
    }
}

// Without a successful commit the partial is removed, which covers exceptions thrown while the
// caller was still writing.
PartialFile::~PartialFile() {
    if (!finished_) discard();
    if (fd_ >= 0) ::close(fd_);
    ::close(folder_);
}

// Runs in the constructor, to refuse before any work is done, and again before the rename, because
// the destination can change while the output is written. A folder is refused under every rule.
void PartialFile::checkExisting() const {
    struct stat st {};
    if (::fstatat(folder_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        throw KQError::io("não foi possível ler " + name_ + ": " + reason(errno));
    }
    if (S_ISDIR(st.st_mode)) throw KQError::invalid(name_ + " é uma pasta");
    switch (rules_.existing) {
    case Existing::replace: return;
    case Existing::keep: throw KQError::invalid(name_ + ": já existe");
    case Existing::sameOrigin:
        // An empty origin matches nothing, so under sameOrigin without an origin any existing file
        // is refused. A symbolic link is refused too.
        if (S_ISREG(st.st_mode) && !rules_.origin.empty() && originAt(folder_, name_) == rules_.origin) return;
        throw KQError::invalid(notOursText(destination_));
    }
}

// Tries until the partial name is free and the file made there is its own. The first three times a
// live holder is found it sleeps 1 ms and tries again; the fourth ends in the busy error. The
// limit of 32 attempts ends a race that keeps going the other way.
void PartialFile::create() {
    const auto busy = [&] {
        return KQError::invalid(name_ + ": outra conversão está a escrever este ficheiro neste momento");
    };
    // A sweeper of left-over partials may hold a new partial for an instant; only
    // a holder that stays is a writer.
    for (int attempt = 0, held = 0; attempt < 32; ++attempt) {
        const int fd = createLocked(folder_, partialName_);
        if (fd >= 0) {
            const Lock lock = tryLock(fd);
            // Our file unless someone took it away between its creation and the lock
            // (only where it had to be created at its name).
            if (lock != Lock::held && sameEntry(folder_, partialName_, fd)) {
                fd_ = fd;
                return;
            }
            ::close(fd);
            continue;
        }
        if (errno != EEXIST) throw KQError::io("não foi possível criar " + name_ + ": " + reason(errno));
        switch (removeIfStale(folder_, partialName_)) {
        case Partial::gone: break;
        case Partial::live:
            if (++held > 3) throw busy();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            break;
        case Partial::other:
            throw KQError::io("não foi possível criar " + name_ + ": o nome temporário está ocupado por outra coisa");
        }
    }
    throw busy();
}

void PartialFile::write(const void* data, size_t count) {
    // Appends after the highest byte written so far, not after the last pwrite.
    pwrite(data, count, written_);
}

// Writes at any offset, for instance to patch a header at the end. With written_ at 400, 50 bytes
// at offset 100 leave it at 400, and 50 at offset 380 raise it to 430.
void PartialFile::pwrite(const void* data, size_t count, uint64_t offset) {
    auto* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::pwrite(fd_, p + done, count - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so it is reported as a full disk.
            int error = n < 0 ? errno : ENOSPC;
            throw KQError::io("escrita falhou em " + name_ + ": " + reason(error));
        }
        done += size_t(n);
    }
    written_ = std::max(written_, offset + count);
    // Large outputs: start writeback of what is written so far without waiting,
    // so the disk works while the caller produces more and commit's sync is short.
    if (written_ - writebackFrom_ >= writebackStep) {
        ::sync_file_range(fd_, off_t(writebackFrom_), off_t(written_ - writebackFrom_), SYNC_FILE_RANGE_WRITE);
        // A later pwrite below this mark starts no writeback of its own; the fsync in sync covers
        // it.
        writebackFrom_ = written_;
    }
}

// Fills the whole range or throws: reaching the end of the file early is an error here, reported
// as EIO because errno is not set. readFully returns a short count instead.
void PartialFile::pread(void* data, size_t count, uint64_t offset) const {
    auto* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd_, p + done, count - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw KQError::io("leitura falhou em " + name_ + ": " + reason(n < 0 ? errno : EIO));
        done += size_t(n);
    }
}

void PartialFile::sync() {
    if (::fsync(fd_) != 0) throw KQError::io("sincronização falhou em " + name_ + ": " + reason(errno));
}

// Appends the source as long as it was when opened: bytes added to it later are not copied, and a
// source that shrinks meanwhile fails as incomplete. The checkpoint runs before each step and can
// stop the copy by throwing.
void PartialFile::copyFrom(const fs::path& source, const std::function<void()>& checkpoint) {
    const std::string name = source.filename().string();
    const FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) throw KQError::io("não foi possível abrir " + name + ": " + reason(errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw KQError::io("não foi possível ler " + name + ": " + reason(errno));
    const uint64_t size = uint64_t(st.st_size), base = written_;
    // 64 MiB a step, so a 150 MiB source takes steps of 64, 64 and 22 MiB when no call comes back
    // short.
    constexpr uint64_t step = uint64_t(64) << 20;
    uint64_t done = 0;
    bool kernelCopy = true;
    std::vector<char> buffer;
    while (done < size) {
        if (checkpoint) checkpoint();
        const size_t want = size_t(std::min(step, size - done));
        if (kernelCopy) {
            // Explicit offsets leave the file positions alone, so the copy through memory can take
            // over at the same done if the kernel copy is refused midway.
            loff_t from = loff_t(done), to = loff_t(base + done);
            const ssize_t n = ::copy_file_range(in.get(), &from, fd_, &to, want, 0);
            if (n > 0) {
                done += uint64_t(n);
                // The kernel copy goes round pwrite, so the end mark has to be moved here.
                written_ = std::max(written_, base + done);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernelCopy = false;  // this pair of file systems: copy through memory
                continue;
            }
            if (n < 0) throw KQError::io("cópia de " + name + " falhou: " + reason(errno));
            throw KQError::io("cópia incompleta de " + name);
        }
        // Memory is taken only once the kernel copy has been ruled out.
        buffer.resize(want);
        const ssize_t n = ::pread(in.get(), buffer.data(), want, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw KQError::io("leitura falhou em " + name + ": " + reason(errno));
        if (n == 0) throw KQError::io("cópia incompleta de " + name);
        pwrite(buffer.data(), size_t(n), base + done);
        done += uint64_t(n);
    }
}

void PartialFile::moveIntoPlace() {
    const auto failed = [&](int error) {
        return KQError::io("não foi possível mover " + name_ + " para o lugar: " + reason(error));
    };
    // A second look, since hours of writing may lie between the constructor and this point.
    checkExisting();
    if (rules_.existing != Existing::replace) {
        // Never over a file that appeared under the name since the check.
        if (::renameat2(folder_, partialName_.c_str(), folder_, name_.c_str(), RENAME_NOREPLACE) == 0) return;
        // EINVAL and ENOSYS mean that the flag is not supported, and the plain rename below is
        // used. EEXIST is normal under sameOrigin, where the earlier output is still there:
        // checkExisting passes it and the plain rename replaces it. Under keep it throws.
        if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) throw failed(errno);
        if (errno == EEXIST) checkExisting();  // refuses unless it may be replaced
    }
    if (::renameat(folder_, partialName_.c_str(), folder_, name_.c_str()) != 0) throw failed(errno);
}

// The order matters: origin and data are on the file and synced before the rename, so the final
// name never points at content still waiting to be written. If a step up to the rename throws,
// finished_ stays false and the destructor removes the partial.
void PartialFile::commit() {
    if (!rules_.origin.empty())
        // Where the file system keeps no extended attributes the output goes without
        // its origin; it is then never taken for an output of any clip.
        ::fsetxattr(fd_, originAttribute, rules_.origin.data(), rules_.origin.size(), 0);
    sync();
    moveIntoPlace();
    // Set as soon as the rename is done, so that discard leaves the output alone. The folder is
    // synced next because the file's own fsync does not cover its new name.
    finished_ = true;
    ::fsync(folder_);
    ::close(fd_);  // after the rename: the lock holds until the output is in place
    fd_ = -1;
}

// Replaces an output together with its companion file. All checks and the companion's sync come
// before the old companion is deleted, so a refusal or a full disk at that stage leaves the old
// pair whole.
void PartialFile::commit(const fs::path& companion, PartialFile* with) {
    requireSameFolder(destination_, companion);
    if (with) {
        requireSameFolder(destination_, with->destination());
        with->sync();
    }
    checkExisting();  // before anything of the old output is touched
    // The old companion goes first: whatever happens next, no companion stands
    // beside an output it does not belong to.
    const std::string companionName = companion.filename().string();
    struct stat st {};
    // A missing companion is fine, and a folder under that name is not touched.
    if (::fstatat(folder_, companionName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && ::unlinkat(folder_, companionName.c_str(), 0) != 0)
        throw KQError::io("não foi possível apagar " + companionName + ": " + reason(errno));
    // The output goes first, so a new companion appears only once its output is in place. If the
    // second commit fails, the output stands without a companion.
    commit();
    if (with) with->commit();
}

void PartialFile::discard() {
    // Unlinks only if the name still leads to this file, and before the close, so the lock is held
    // while the name goes.
    if (fd_ >= 0 && !finished_ && sameEntry(folder_, partialName_, fd_)) ::unlinkat(folder_, partialName_.c_str(), 0);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Makes the call in the destructor do nothing after an explicit discard.
    finished_ = true;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        // Releases the descriptor held so far; the source is left at -1, so just one object closes
        // the new one.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// Reports an error that only shows up at close, which the destructor would ignore. fd_ is cleared
// first, so the destructor cannot close the same number again after another open has reused it.
void FileDescriptor::close(const std::string& name) {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) throw KQError::io("escrita falhou em " + name + ": " + reason(errno));
}

// Reads from the current position until count bytes are in or the file ends, so a result below
// count means the end was reached.
size_t readFully(int fd, void* data, size_t count, const std::string& name) {
    auto* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw KQError::io("leitura falhou em " + name + ": " + reason(errno));
        if (n == 0) break;
        done += size_t(n);
    }
    return done;
}

void writeFully(int fd, const void* data, size_t count, const std::string& name) {
    auto* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(fd, p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw KQError::io("escrita falhou em " + name + ": " + reason(n < 0 ? errno : ENOSPC));
        done += size_t(n);
    }
}

// Only advice to the kernel, and a length of 0 means up to the end of the file. Linux does not
// drop pages that are not yet written to disk, so data just written has to be synced first to
// leave the cache.
void dropCachedPages(int fd, uint64_t offset, uint64_t length) {
    ::posix_fadvise(fd, off_t(offset), off_t(length), POSIX_FADV_DONTNEED);
}

// If the write or the commit fails before the rename, the existing destination stays as it was.
void writeAtomically(const fs::path& destination, std::string_view bytes, const PartialFile::Rules& rules) {
    PartialFile file(destination, rules);
    file.write(bytes);
    file.commit();
}

// Copies the contents only: the new file gets its own mode, and an origin only from the rules.
void copyFile(const fs::path& source, const fs::path& destination, const PartialFile::Rules& rules) {
    PartialFile file(destination, rules);
    file.copyFrom(source);
    file.commit();
}

} // namespace kq::files
