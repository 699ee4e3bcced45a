#pragma once
// Safe output files: everything is written under a hidden temporary name in the
// destination folder, synced, and renamed into place only when complete.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kq::files {

// A dot, the destination's stem, ".partial" and the destination's extension,
// in the destination's folder: "/out/A001.NEV" → "/out/.A001.partial.NEV".
std::filesystem::path partialPath(const std::filesystem::path& destination);

// True when both name one file: the same normalised path text, or the same
// device and inode (a hard link or bind mount of it).
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// Removes a regular file (or symbolic link) at the path; never a directory.
// Returns false when there was nothing to remove; throws KQError.io otherwise.
bool removeRegularFile(const std::filesystem::path& path);

// A shared hold on a folder while outputs are being written into it. Partial
// files in a held folder may belong to a live writer of any process, so left-over
// partials are only cleaned from folders that nobody holds. Best effort: where
// the file system has no locks, nothing is held and nothing is cleaned.
class FolderLease {
public:
    explicit FolderLease(const std::filesystem::path& folder);
    ~FolderLease();
    FolderLease(const FolderLease&) = delete;
    FolderLease& operator=(const FolderLease&) = delete;

private:
    int fd_ = -1;
};

// Removes the hidden partial clip files (".<name>.partial.<ext>" and partials of
// partials, extension NEV or R3D in any case) that killed runs left in the folder,
// when no writer holds it. Regular files only, never keep. Returns how many went.
int removeStalePartials(const std::filesystem::path& folder, const std::filesystem::path& keep);

class PartialFile {
public:
    // Creates the partial file; refuses a destination that is a directory.
    explicit PartialFile(std::filesystem::path destination);
    ~PartialFile();  // removes the partial file unless committed
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    const std::filesystem::path& destination() const { return destination_; }
    const std::filesystem::path& partial() const { return partial_; }
    int fd() const { return fd_; }
    uint64_t size() const { return written_; }

    void write(const void* data, size_t count);  // appends; throws KQError.io
    void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
    void pwrite(const void* data, size_t count, uint64_t offset);  // patches in place
    void pread(void* data, size_t count, uint64_t offset) const;

    // fsync, rename over the destination (a regular file or nothing), fsync the folder.
    void commit();
    // Removes the partial file now.
    void discard();

private:
    std::filesystem::path destination_;
    std::filesystem::path partial_;
    FolderLease lease_;
    int fd_ = -1;
    uint64_t written_ = 0;
    uint64_t writebackFrom_ = 0;  // writeback was started for the bytes before this offset
    static constexpr uint64_t writebackStep = 32 << 20;
    bool finished_ = false;
};

// An open file descriptor, closed with the object (close errors ignored there;
// call close() where they matter).
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now; throws KQError.io naming the file when the close fails.
    void close(const std::string& name);

private:
    int fd_ = -1;
};

// Reads until the buffer is full or the file ends; returns the bytes read.
// Throws KQError.io naming the file on a read error.
size_t readFully(int fd, void* data, size_t count, const std::string& name);
// Writes the whole buffer; throws KQError.io naming the file (a full disk included).
void writeFully(int fd, const void* data, size_t count, const std::string& name);
// Drops the file's clean cached pages in the range (length 0: to the end), so
// the next read of it comes from the medium.
void dropCachedPages(int fd, uint64_t offset = 0, uint64_t length = 0);

// Writes a small file whole through a PartialFile.
void writeAtomically(const std::filesystem::path& destination, std::string_view bytes);

} // namespace kq::files
