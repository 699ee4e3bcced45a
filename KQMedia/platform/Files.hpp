#pragma once
// Safe output files: everything is written under a hidden temporary name in the
// destination folder, synced, and renamed into place only when complete.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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

// The origin an output was stamped with when it was moved into place; none when
// it carries none (not one of our outputs, or a file system without extended
// attributes). Never follows a symbolic link.
std::optional<std::string> originOf(const std::filesystem::path& file);

// The detail of the error that refuses to replace an existing file that is not
// an output of the same origin.
std::string notOursText(const std::filesystem::path& destination);

// Removes the hidden partial outputs (".<name>.partial.<ext>", ext NEV, R3D, mov
// or RMD in any case) that killed runs left in the folder: those no writer holds
// locked. Regular files only, never keep. Returns how many went.
int removeStalePartials(const std::filesystem::path& folder, const std::filesystem::path& keep);

// The one way an output is written. The partial file is created exclusively and
// never through a symbolic link, and it stays locked (an exclusive flock, seen by
// every process) from its creation until it is renamed into place, so a second
// writer of the same destination, in this process or another, is refused at once
// and nothing of the first is touched. The lock is keyed by the partial's own
// directory entry: it exists exactly while an output is being written, it needs
// no extra file beside the destination, and a partial whose writer was killed is
// left unlocked, which is how the next writer knows it may remove it.
class PartialFile {
public:
    // What may happen to a file already at the destination.
    enum class Existing {
        replace,     // replaced (a symbolic link is replaced itself, never followed)
        sameOrigin,  // replaced only when it carries the same origin; else refused
        keep,        // never replaced
    };
    struct Rules {
        Existing existing = Existing::replace;
        std::string origin;       // stamped on the output when it is moved into place
        std::string partialName;  // empty: ".<stem>.partial.<ext>"
        int folder = -1;          // an open handle of the destination's folder to work in
    };

    // Creates and locks the partial file. Refuses a destination that is a folder,
    // a destination the rules do not let it replace (checked again when moving into
    // place) and a destination another writer holds. A partial that a killed writer
    // left (or a symbolic link at its name) is removed first.
    explicit PartialFile(std::filesystem::path destination);
    PartialFile(std::filesystem::path destination, Rules rules);
    ~PartialFile();  // removes the partial file unless committed
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    const std::filesystem::path& destination() const { return destination_; }
    std::filesystem::path partial() const { return destination_.parent_path() / partialName_; }
    const std::string& partialName() const { return partialName_; }
    int fd() const { return fd_; }
    int folder() const { return folder_; }
    uint64_t size() const { return written_; }

    void write(const void* data, size_t count);  // appends; throws KQError.io
    void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
    void pwrite(const void* data, size_t count, uint64_t offset);  // patches in place
    void pread(void* data, size_t count, uint64_t offset) const;
    void sync();  // fsync; throws KQError.io naming the destination
    // Appends the whole of a file (kernel-side where the file systems allow);
    // checkpoint runs between steps of 64 MiB and may throw to stop.
    void copyFrom(const std::filesystem::path& source, const std::function<void()>& checkpoint = {});

    // Stamps the origin, syncs, renames the partial into place under the rules and
    // syncs the folder. Once only.
    void commit();
    // The same with a companion of the destination (its sidecar) in one step:
    // `with` lands beside the output, or without one, an old companion is removed
    // (a regular file or a link), so an old sidecar never stays beside a new output.
    void commit(const std::filesystem::path& companion, PartialFile* with);
    // Removes the partial file now.
    void discard();

private:
    void checkExisting() const;
    void create();
    void moveIntoPlace();

    std::filesystem::path destination_;
    std::string name_;
    std::string partialName_;
    Rules rules_;
    int folder_ = -1;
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
void writeAtomically(const std::filesystem::path& destination, std::string_view bytes,
                     const PartialFile::Rules& rules = {});

// Copies a file through a PartialFile.
void copyFile(const std::filesystem::path& source, const std::filesystem::path& destination,
              const PartialFile::Rules& rules = {});

} // namespace kq::files
