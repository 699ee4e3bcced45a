/*
 * Writes output files so that the destination name appears only once the content is complete, and
 * offers the descriptor and read/write helpers around that. PartialFile writes to a hidden sibling
 * file and commit renames it into place; without a commit the destructor deletes it. While it
 * works it holds a shared lock on the folder, and removeStalePartials needs the exclusive lock, so
 * cleanup leaves folders in use alone. Failed system calls mostly surface as KQError with the
 * system's reason.
 */
#include "platform/Files.hpp"

#include "container/KQError.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kq::files {
namespace fs = std::filesystem;

static std::string reason(int error) { return std::strerror(error); }

// "/out/A001.R3D" becomes "/out/.A001.partial.R3D". Staying in the same folder lets commit use a
// plain rename, and isPartialClipName relies on this pattern.
fs::path partialPath(const fs::path& destination) {
    std::string name = ".";
    name += destination.stem().string();
    name += ".partial";
    name += destination.extension().string();
    return destination.parent_path() / name;
}

// The path comparison also works for files that do not exist yet; device and inode then catch
// symlinks and hard links. If either file cannot be examined, they count as different.
bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    fs::path na = fs::absolute(a, ec).lexically_normal();
    fs::path nb = fs::absolute(b, ec).lexically_normal();
    if (na == nb) return true;
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Returns false when there was nothing to delete. lstat does not follow links, so a symlink is
// itself removed and its target stays.
bool removeRegularFile(const fs::path& path) {
    struct stat st {};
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
fs::path folderOf(const fs::path& file) {
    return file.parent_path().empty() ? fs::path(".") : file.parent_path();
}

// ".A001.partial.nev" matches, as the extension is compared in upper case; partials of other file
// types do not.
bool isPartialClipName(const std::string& name) {
    if (name.size() < 2 || name[0] != '.' || name.find(".partial") == std::string::npos) return false;
    std::string ext = name.substr(name.rfind('.') + 1);
    for (char& c : ext) c = char(std::toupper(static_cast<unsigned char>(c)));
    return ext == "NEV" || ext == "R3D";
}
} // namespace

// A folder that cannot be opened leaves fd_ negative, and the object then holds no lock.
FolderLease::FolderLease(const fs::path& folder) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0)
        while (::flock(fd_, LOCK_SH) != 0 && errno == EINTR) {}
}

FolderLease::~FolderLease() {
    if (fd_ >= 0) ::close(fd_);
}

int removeStalePartials(const fs::path& folder, const fs::path& keep) {
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // flock conflicts between separately opened descriptors even within one process, so a lease
    // held here or elsewhere makes this fail at once, and nothing is deleted.
    if (!dir || ::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) return 0;
    int removed = 0;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
        if (!isPartialClipName(e.path().filename().string()) || sameFile(e.path(), keep)) continue;
        struct stat st {};
        // Links and folders with a matching name are left in place, and only successful deletions
        // are counted.
        if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(e.path().c_str()) == 0) ++removed;
    }
    return removed;
}

PartialFile::PartialFile(fs::path destination)
    : destination_(std::move(destination)), partial_(partialPath(destination_)), lease_(folderOf(destination_)) {
    struct stat st {};
    if (::stat(destination_.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw KQError::invalid(destination_.filename().string() + " é uma pasta");
    // A partial left by a killed run is replaced, not appended to.
    fd_ = ::open(partial_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw KQError::io("não foi possível criar " + destination_.filename().string() + ": " + reason(errno));
}

// The partial is deleted in the body, before the members are destroyed, so the folder lease still
// covers it.
PartialFile::~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!finished_) ::unlink(partial_.c_str());
}

// Appends at the highest end reached so far. After 100 bytes, a pwrite of 4 bytes at offset 0
// leaves written_ at 100, and the next write continues there.
void PartialFile::write(const void* data, size_t count) {
    pwrite(data, count, written_);
}

void PartialFile::pwrite(const void* data, size_t count, uint64_t offset) {
    auto* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::pwrite(fd_, p + done, count - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // A write that makes no progress is reported as a full disk, since errno is not set for
        // it.
        if (n <= 0) {
            int error = n < 0 ? errno : ENOSPC;
            throw KQError::io("escrita falhou em " + destination_.filename().string() + ": " + reason(error));
        }
        done += size_t(n);
    }
    written_ = std::max(written_, offset + count);
    // Large outputs: start writeback of what is written so far without waiting,
    // so the disk works while the caller produces more and commit's sync is short.
    if (written_ - writebackFrom_ >= writebackStep) {
        ::sync_file_range(fd_, off_t(writebackFrom_), off_t(written_ - writebackFrom_), SYNC_FILE_RANGE_WRITE);
        writebackFrom_ = written_;
    }
}

void PartialFile::pread(void* data, size_t count, uint64_t offset) const {
    auto* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd_, p + done, count - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // Reaching the end of the file early is an error here, whereas readFully returns a short
        // count.
        if (n <= 0)
            throw KQError::io("leitura falhou em " + destination_.filename().string() + ": " +
                              reason(n < 0 ? errno : EIO));
        done += size_t(n);
    }
}

// The order matters: data is synced before the rename, so the final name never points to unsynced
// content, and the folder is synced afterwards to make the rename itself durable. That last sync
// is best effort. If an earlier step throws, finished_ stays false and the destructor removes the
// partial.
void PartialFile::commit() {
    const std::string name = destination_.filename().string();
    if (::fsync(fd_) != 0) throw KQError::io("sincronização falhou em " + name + ": " + reason(errno));
    if (::close(fd_) != 0) {
        fd_ = -1;
        throw KQError::io("escrita falhou em " + name + ": " + reason(errno));
    }
    fd_ = -1;
    struct stat st {};
    if (::lstat(destination_.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw KQError::invalid(name + " é uma pasta");
    if (::rename(partial_.c_str(), destination_.c_str()) != 0)
        throw KQError::io("não foi possível mover " + name + " para o lugar: " + reason(errno));
    finished_ = true;
    if (int dir = ::open(folderOf(destination_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// Can be called repeatedly, and after a commit it deletes nothing.
void PartialFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!finished_) ::unlink(partial_.c_str());
    finished_ = true;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this check, self-assignment would close the descriptor it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void FileDescriptor::close(const std::string& name) {
    // Cleared before closing, so the destructor does not close the number again after a failure,
    // when it may already belong to another file.
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) throw KQError::io("escrita falhou em " + name + ": " + reason(errno));
}

// A result below count means the file ended first; only a read error throws.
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

// A hint to the kernel, whose result is ignored. A length of 0 means up to the end of the file,
// and pages not yet written to disk are not dropped.
void dropCachedPages(int fd, uint64_t offset, uint64_t length) {
    ::posix_fadvise(fd, off_t(offset), off_t(length), POSIX_FADV_DONTNEED);
}

// If the write or commit throws before the rename, an existing destination keeps its old content.
void writeAtomically(const fs::path& destination, std::string_view bytes) {
    PartialFile file(destination);
    file.write(bytes);
    file.commit();
}

} // namespace kq::files
