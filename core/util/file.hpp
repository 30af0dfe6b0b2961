#ifndef OMBIX_UTIL_FILE_HPP
#define OMBIX_UTIL_FILE_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace ombix {

/// The disk or the user's quota is full (ENOSPC, EDQUOT) while writing,
/// resizing or preallocating.
class OutOfDiskSpace : public std::runtime_error {
public:
    explicit OutOfDiskSpace(const std::string& msg)
        : std::runtime_error(msg)
    {
    }
};

namespace util {

class EncryptedMapping;
struct EncryptedFileInfo;

/// The system page size, read once when the program is loaded.
size_t page_size() noexcept;

/// Number of fsync, fdatasync and msync calls this process has made through
/// util (files, mappings, encrypted write-back). For tests that check a path
/// never syncs.
uint64_t sync_call_count() noexcept;

/// For tests of failure paths: the `n`-th following write, resize or sync
/// call of a File in this process (counting from 1) fails as on a full disk,
/// with OutOfDiskSpace and nothing written; 0 disarms. Each call costs a
/// relaxed load while disarmed.
void fail_nth_write_or_sync(uint64_t n) noexcept;

/// Handle of one open file: a descriptor plus an optional 64-byte encryption
/// key. With a key the file on disk holds encrypted blocks and every read,
/// write and size of this handle is in data bytes (see aes_cryptor.hpp).
///
/// Used by one thread at a time; distinct handles (also of one file) may be
/// used concurrently. Every failed system call raises an exception: the
/// AccessError family (with the path) for path-level failures, OutOfDiskSpace
/// for ENOSPC/EDQUOT while writing, std::runtime_error otherwise. Calling an
/// operation that needs an open file on a detached handle ends the process.
class File {
public:
    enum AccessMode { access_ReadOnly = 0, access_ReadWrite = 1 };
    enum CreateMode { create_Auto = 0, create_Never = 1, create_Must = 2 };
    /// flag_ForkPrivate: the descriptor, the maps made through it and the
    /// locks taken through it are not shared with processes forked from this
    /// one (see fork_private_descriptors.hpp; a forked child has no memory at
    /// the maps' addresses): for the files whose locks coordinate sessions,
    /// which a forked child must open itself.
    /// flag_RegularOnly: only a regular file is opened; anything else (a
    /// folder, a pipe, a device, a socket) is refused with AccessError before
    /// a byte of it is read or written, and opening a pipe does not wait for
    /// its other end: for the files whose contents are a database's. A file
    /// another process holds a lease on is waited for as any open waits, until
    /// the holder lets it go or the system breaks the lease.
    enum { flag_Trunc = 1, flag_Append = 2, flag_ForkPrivate = 4, flag_RegularOnly = 8 };

    static constexpr size_t key_size = 64;

    class AccessError : public std::runtime_error {
    public:
        AccessError(const std::string& msg, const std::string& path)
            : std::runtime_error(msg)
            , m_path(path)
        {
        }
        const std::string& get_path() const noexcept
        {
            return m_path;
        }

    private:
        std::string m_path;
    };
    class PermissionDenied : public AccessError {
    public:
        using AccessError::AccessError;
    };
    class NotFound : public AccessError {
    public:
        using AccessError::AccessError;
    };
    class Exists : public AccessError {
    public:
        using AccessError::AccessError;
    };

    struct DeviceInode {
        int64_t device;
        uint64_t inode;
        bool operator==(const DeviceInode& o) const noexcept
        {
            return device == o.device && inode == o.inode;
        }
        bool operator!=(const DeviceInode& o) const noexcept
        {
            return !(*this == o);
        }
    };

    class MapBase;
    template <class T>
    class Map;

    File() noexcept = default;
    /// Opens at once; see open_path.
    File(const std::string& path, AccessMode a = access_ReadOnly, CreateMode c = create_Never, int flags = 0);
    ~File() noexcept;
    File(File&&) noexcept;
    File& operator=(File&&) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    /// Opens `path` (created with mode 0644 where the create mode allows). With
    /// `success` given, a missing file under create_Never or an existing one
    /// under create_Must sets it false and leaves the handle detached instead
    /// of throwing. Throws NotFound, PermissionDenied, Exists or AccessError.
    void open_path(const std::string& path, AccessMode a = access_ReadOnly, CreateMode c = create_Never,
                   int flags = 0, bool* success = nullptr);
    void close() noexcept;
    bool is_attached() const noexcept
    {
        return m_fd >= 0;
    }

    /// Reads up to `size` bytes at the current position; fewer only at the end
    /// of the file. Returns the number of bytes read.
    size_t read(char* data, size_t size);
    void write(const char* data, size_t size);
    /// Positioned I/O, in data bytes; the file position is left alone. With a
    /// key, partial blocks are merged with their current plaintext, and this
    /// process's mappings of the written blocks see the new data at their next
    /// read barrier. read_at answers fewer bytes only at the end of the file
    /// (an encrypted block never written reads as zeros).
    void write_at(uint64_t pos, const char* data, size_t size);
    /// One contiguous range of bytes from several places in memory.
    struct Piece {
        const char* data;
        size_t size;
    };
    /// write_at of the pieces' bytes one after another from `pos`, in one
    /// call (pwritev in a plain file), so a large block reaches the file from
    /// where it lies rather than through a copy.
    void write_pieces_at(uint64_t pos, const Piece* pieces, size_t count);
    /// write_at, then the written bytes made durable as by sync_data; a plain
    /// file does both in one call (pwritev2 with RWF_DSYNC) where the system
    /// can.
    void write_durably_at(uint64_t pos, const char* data, size_t size);
    size_t read_at(uint64_t pos, char* data, size_t size);
    void seek(uint64_t position);
    uint64_t get_size() const;
    void resize(uint64_t size);
    /// Grows the file to at least `size` bytes with the space reserved.
    void prealloc(uint64_t size);
    /// Forces data and metadata to stable storage.
    void sync();
    /// Forces the data, and the metadata needed to read it back (the size),
    /// to stable storage: fdatasync.
    void sync_data();
    /// flock; false when `non_blocking` and another holder is in the way.
    bool lock(bool exclusive, bool non_blocking);
    void unlock() noexcept;
    /// An exclusive lock on the bytes [offset, offset + size), held by this
    /// handle's open file description: another handle of the file conflicts
    /// with it also in this process, and it ends with unlock_range, when the
    /// handle closes or when the process dies. False when another holder is
    /// in the way.
    bool try_lock_range(uint64_t offset, uint64_t size);
    /// As try_lock_range, but waits while another holder is in the way.
    void lock_range(uint64_t offset, uint64_t size);
    void unlock_range(uint64_t offset, uint64_t size) noexcept;
    DeviceInode device_and_inode() const;

    /// Copies the 64 bytes (nullptr removes the key). Old copies are wiped.
    void set_encryption_key(const char* key);
    const char* get_encryption_key() const noexcept
    {
        return m_key.get();
    }

    /// Maps [offset, offset + size) of the file. With a key the memory is a
    /// decrypted view and `encrypted_mapping` receives its bookkeeping (nullptr
    /// otherwise). Map flags are accepted for callers' convenience and ignored.
    void* map(AccessMode a, size_t size, EncryptedMapping*& encrypted_mapping, int map_flags = 0,
              size_t offset = 0) const;
    void* remap(void* old_addr, size_t old_size, AccessMode a, size_t new_size, int map_flags = 0,
                size_t offset = 0) const;
    static void unmap(void* addr, size_t size) noexcept;
    static void sync_mapping(int fd, void* addr, size_t size);

    static size_t read_fd(int fd, char* data, size_t size);
    static void write_fd(int fd, const char* data, size_t size);
    static uint64_t position_of_fd(int fd);
    static void seek_fd(int fd, uint64_t position);
    static uint64_t size_of_fd(int fd);

    static bool remove_if_exists(const std::string& path);
    static void remove(const std::string& path);
    static void move(const std::string& old_path, const std::string& new_path);
    /// Copies the stored bytes of `origin` to `target` (created or truncated).
    /// A symbolic link at `target` is refused rather than written through.
    static void copy(const std::string& origin, const std::string& target);
    static bool exists(const std::string& path);
    static bool is_dir(const std::string& path);
    static bool device_and_inode_of_path(const std::string& path, DeviceInode& out);
    /// The identity of the regular file that the last name of `path` is itself,
    /// not one a link there leads to; false where that name is missing or is a
    /// link or anything but a regular file.
    static bool device_and_inode_of_file_entry(const std::string& path, DeviceInode& out);
    static std::string join_path(const std::string& path, const std::string& base_dir);

private:
    struct KeyDeleter {
        void operator()(char* key) const noexcept;
    };
    using Key = std::unique_ptr<char[], KeyDeleter>;

    // For open_path's flag_RegularOnly, on the descriptor it opened without
    // waiting (with `status_flags` and O_NONBLOCK): closes it and throws where
    // it is no regular file.
    void keep_only_regular(const std::string& path, int status_flags);

    int m_fd = -1;
    bool m_fork_private = false;
    Key m_key;
    // This handle's hold on the process's record of the encrypted file, so
    // that its IV-table cache lives from one write to the next.
    EncryptedFileInfo* m_encrypted_file = nullptr;

    void keep_mapping_from_forks(void* addr, size_t size) const;
    EncryptedFileInfo& encrypted_file();
    void release_encrypted_file() noexcept;
    size_t read_encrypted(char* data, size_t size);
    void write_encrypted(const char* data, size_t size);
};

/// The data of an encrypted file cannot be authenticated with the key given.
class DecryptionFailed : public File::AccessError {
public:
    DecryptionFailed()
        : File::AccessError("Decryption failed", std::string())
    {
    }
};

/// One mapping of a file range; unmapped when destroyed. Unmapping clears the
/// address, descriptor and encrypted mapping but keeps the size.
class File::MapBase {
public:
    MapBase() noexcept = default;
    ~MapBase() noexcept
    {
        unmap();
    }
    MapBase(MapBase&&) noexcept;
    MapBase& operator=(MapBase&&) noexcept;
    MapBase(const MapBase&) = delete;
    MapBase& operator=(const MapBase&) = delete;

    void map(const File& f, AccessMode a, size_t size, int map_flags = 0, size_t offset = 0);
    void remap(const File& f, AccessMode a, size_t size, int map_flags = 0, size_t offset = 0);
    void unmap() noexcept;
    /// Lets go of a map that this process does not have, as a map of a
    /// fork-private file in a forked child: nothing is unmapped, since the
    /// child may have mapped something else at those addresses since.
    void forget() noexcept;
    /// Writes changes back and forces them to stable storage.
    void sync();
    bool is_attached() const noexcept
    {
        return m_addr != nullptr;
    }
    size_t get_size() const noexcept
    {
        return m_size;
    }
    EncryptedMapping* get_encrypted_mapping() const noexcept
    {
        return m_encrypted;
    }
    /// Read barrier over [offset, offset + size) of the mapping: decrypts
    /// stale pages of an encrypted mapping; nothing for a plain one.
    void decrypt_for_read(size_t offset, size_t size) const;

protected:
    void* m_addr = nullptr;
    size_t m_size = 0;
    int m_fd = -1;
    size_t m_offset = 0;
    EncryptedMapping* m_encrypted = nullptr;
};

template <class T>
class File::Map : public File::MapBase {
public:
    Map() noexcept = default;
    explicit Map(const File& f, AccessMode a = access_ReadOnly, size_t size = sizeof(T), int map_flags = 0,
                 size_t offset = 0)
    {
        map(f, a, size, map_flags, offset);
    }
    T* get_addr() const noexcept
    {
        return static_cast<T*>(m_addr);
    }
    /// Read barrier over elements [index, index + count).
    void decrypt_elements_for_read(size_t index, size_t count) const
    {
        decrypt_for_read(index * sizeof(T), count * sizeof(T));
    }
};

/// mkdir with mode 0755; false when the directory already existed.
bool make_dir(const std::string& path);
/// rmdir; false when the directory did not exist.
bool remove_dir(const std::string& path);
/// Removes a tree depth first without following symbolic links (a link is
/// removed, never its target); false when the directory did not exist.
bool remove_dir_recursive(const std::string& path);

/// Walks the entry names of one directory, "." and ".." excluded.
class DirReader {
public:
    /// With `allow_missing` a missing directory gives an empty reader.
    DirReader(const std::string& path, bool allow_missing);
    ~DirReader() noexcept;
    DirReader(const DirReader&) = delete;
    DirReader& operator=(const DirReader&) = delete;
    bool next(std::string& name);

private:
    void* m_dir = nullptr;
};

namespace detail {
/// `prefix` followed by the system's text for `err`.
std::string errno_text(const char* prefix, int err);
/// Counts one sync system call (see sync_call_count).
void count_sync_call() noexcept;
} // namespace detail

} // namespace util
} // namespace ombix

#endif
