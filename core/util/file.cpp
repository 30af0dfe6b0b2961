/*
 * Wraps Linux file, mapping, locking and directory calls in a File handle and helpers that turn
 * errno values into typed exceptions. Without a key, data moves straight between the caller and
 * the descriptor. With one, reads and writes go through a record that the file's handles and
 * mappings share, under the mapping mutex, so that both see the same plaintext. A File must be
 * open before any data, lock or mapping call, and a mapped range later uses that File's descriptor
 * for its sync. Writes and syncs made through a File first pass a process-wide fault counter, and
 * syncs are also tallied in a second one.
 */
#include "core/util/file.hpp"

#include "core/util/aes_cryptor.hpp"
#include "core/util/assert.hpp"
#include "core/util/error_category.hpp"
#include "core/util/file_mapper.hpp"
#include "core/util/format.hpp"
#include "core/util/fork_private_descriptors.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <openssl/crypto.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace ombix {
namespace util {

namespace detail {

std::string errno_text(const char* prefix, int err)
{
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    // The text is copied into the result here, since it may point into buf, which ends with this
    // call.
    return std::string(prefix) + text;
}

} // namespace detail

using detail::errno_text;

namespace {

// Cleared the first time the system refuses a write with RWF_DSYNC.
std::atomic<bool> g_dsync_writes{true};

// A failed write or growth: a full disk or quota has its own kind. Any other
// keeps its error number (a std::system_error is the runtime error it was),
// so that a caller can tell, say, the process's file size limit (EFBIG) from
// a broken device; the text is the same "<call> failed: <system's text>".
[[noreturn]] void throw_write_error(const char* call, int err)
{
    if (err == ENOSPC || err == EDQUOT)
        throw OutOfDiskSpace(errno_text(call, err));
    std::string what = call;
    // std::system_error appends ": " and the category's message to the text it is given, so the
    // separator in `call` is cut first. "write(): failed: " with EFBIG becomes "write(): failed",
    // and what() then reads "write(): failed: File too large" rather than carrying the colon
    // twice.
    if (what.size() >= 2 && what.compare(what.size() - 2, 2, ": ") == 0)
        what.resize(what.size() - 2);
    throw std::system_error(util::system_error_code(err), what);
}

[[noreturn]] void throw_open_error(const std::string& path, int err)
{
    std::string msg = errno_text(("open(\"" + path + "\") failed: ").c_str(), err);
    // ENOENT, EEXIST and the refusals get kinds of their own so that callers can catch them apart.
    // ETXTBSY is among the refusals: it comes from opening a running program for writing.
    // Everything else ends as AccessError.
    switch (err) {
        case ENOENT:
            throw File::NotFound(msg, path);
        case EACCES:
        case ETXTBSY:
        case EROFS:
            throw File::PermissionDenied(msg, path);
        case EEXIST:
            throw File::Exists(msg, path);
        default:
            throw File::AccessError(msg, path);
    }
}

// As an open finds it: through a final symbolic link.
bool leads_to_regular_file(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Type test without following a final symbolic link.
bool is_real_dir(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    int err = errno;
    // An entry that is gone or cannot be reached counts as no directory. remove_dir_recursive then
    // passes it to File::remove, which reports the failure with the path.
    if (err == ENOENT || err == EACCES || err == ENOTDIR)
        return false;
    throw std::runtime_error(errno_text("lstat() failed: ", err));
}

// Relaxed order is enough for this counter: it is only a tally, and no other data is published
// through it.
std::atomic<uint64_t> g_sync_calls{0};

// Calls left before the armed fault of fail_nth_write_or_sync; 0 when disarmed.
std::atomic<uint64_t> g_calls_before_fault{0};

// Runs before the system call, so the call chosen to fail has changed nothing. Armed with 3, the
// first two calls lower the counter to 2 and 1; the third gets 1 back from fetch_sub, leaves 0,
// which disarms the fault, and throws as a full disk would.
void count_write_or_sync(const char* call)
{
    if (__builtin_expect(g_calls_before_fault.load(std::memory_order_relaxed) == 0, 1))
        return;
    if (g_calls_before_fault.fetch_sub(1, std::memory_order_relaxed) == 1)
        throw OutOfDiskSpace(errno_text(call, ENOSPC));
}

} // anonymous namespace

namespace detail {
void count_sync_call() noexcept
{
    g_sync_calls.fetch_add(1, std::memory_order_relaxed);
}
} // namespace detail

uint64_t sync_call_count() noexcept
{
    return g_sync_calls.load(std::memory_order_relaxed);
}

// Passing 1 makes the very next counted call fail, and 0 disarms a pending fault. A public call
// may count more than once when it is built on others: an encrypted write() counts itself and then
// the write_at() below it.
void fail_nth_write_or_sync(uint64_t n) noexcept
{
    g_calls_before_fault.store(n, std::memory_order_relaxed);
}

size_t page_size() noexcept
{
    // A function-local constant, so that static initialisers elsewhere never see 0.
    static const size_t size = size_t(::sysconf(_SC_PAGESIZE));
    return size;
}

void File::KeyDeleter::operator()(char* key) const noexcept
{
    // OPENSSL_cleanse is used because a plain memset just before delete[] may be optimised away,
    // which would leave the key bytes in freed memory.
    OPENSSL_cleanse(key, key_size);
    delete[] key;
}

File::File(const std::string& path, AccessMode a, CreateMode c, int flags)
{
    open_path(path, a, c, flags);
}

File::~File() noexcept
{
    close();
}

// Ownership of the descriptor and of the hold on the shared encrypted record moves over. Both are
// cleared in the source so that its destructor neither closes the descriptor nor releases the
// record a second time.
File::File(File&& other) noexcept
    : m_fd(other.m_fd)
    , m_fork_private(other.m_fork_private)
    , m_key(std::move(other.m_key))
    , m_encrypted_file(other.m_encrypted_file)
{
    other.m_fd = -1;
    other.m_encrypted_file = nullptr;
}

File& File::operator=(File&& other) noexcept
{
    // On self-assignment, close() would close the very descriptor that is about to be taken over.
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        m_fork_private = other.m_fork_private;
        m_key = std::move(other.m_key);
        m_encrypted_file = other.m_encrypted_file;
        other.m_fd = -1;
        other.m_encrypted_file = nullptr;
    }
    return *this;
}

// Tests the opened descriptor rather than the path, so the answer holds for the object that will
// be used even if the path is replaced meanwhile. Whenever it throws, the File has been closed
// first and is unattached again.
void File::keep_only_regular(const std::string& path, int status_flags)
{
    struct stat st;
    if (::fstat(m_fd, &st) != 0) {
        // Saved first because close() makes system calls of its own that may overwrite errno.
        const int err = errno;
        close();
        throw std::runtime_error(errno_text("fstat() failed: ", err));
    }
    if (!S_ISREG(st.st_mode)) {
        close();
        throw AccessError(S_ISDIR(st.st_mode) ? "the path leads to a directory, not to a regular file"
                                              : "the path leads to a pipe, a device or a socket, not to a regular file",
                          path);
    }
    // Blocking again, as every file of this class is. Of the flags it was
    // opened with, F_SETFL sets only these.
    if (::fcntl(m_fd, F_SETFL, status_flags & O_APPEND) != 0) {
        const int err = errno;
        close();
        throw std::runtime_error(errno_text("fcntl() failed: ", err));
    }
}

// With `success` given, the two expected outcomes are reported instead of thrown: create_Must on
// an existing file and create_Never on a missing one set it to false and leave the File
// unattached. Any other failure throws, as do these two when `success` is null.
void File::open_path(const std::string& path, AccessMode a, CreateMode c, int flags, bool* success)
{
    OMBIX_ASSERT(!is_attached());
    int oflags = a == access_ReadWrite ? O_RDWR : O_RDONLY;
    if (c == create_Auto)
        oflags |= O_CREAT;
    else if (c == create_Must)
        oflags |= O_CREAT | O_EXCL;
    if (flags & flag_Trunc)
        oflags |= O_TRUNC;
    if (flags & flag_Append)
        oflags |= O_APPEND;
    // Opening a pipe for reading alone waits for a writer: opened without
    // waiting, it is told by its kind instead.
    const bool regular_only = (flags & flag_RegularOnly) != 0;
    if (regular_only)
        oflags |= O_NONBLOCK;
    const bool fork_private = (flags & flag_ForkPrivate) != 0;
    auto open_with = [&](int with) {
        return fork_private ? open_fork_private(path.c_str(), with, 0644)
                            : ::open(path.c_str(), with | O_CLOEXEC, 0644);
    };
    int fd = open_with(oflags);
    int err = fd < 0 ? errno : 0;
    // A lease another process holds on the file (a file server's, a sync
    // tool's) answers so: the open without waiting started its break. Opened
    // again waiting, as any open of the file waits for the break. Neither a
    // pipe nor a folder answers so, but a device's driver may, and is not
    // waited for.
    if (err == EWOULDBLOCK && regular_only && leads_to_regular_file(path)) {
        fd = open_with(oflags & ~O_NONBLOCK);
        err = fd < 0 ? errno : 0;
    }
    if (fd >= 0) {
        // Both fields are set before the kind is checked, because keep_only_regular() closes
        // through close(), which picks the closing call by m_fork_private.
        m_fd = fd;
        m_fork_private = fork_private;
        if (regular_only)
            keep_only_regular(path, oflags);
        if (success)
            *success = true;
        return;
    }
    if (success && ((c == create_Must && err == EEXIST) || (c == create_Never && err == ENOENT))) {
        *success = false;
        return;
    }
    throw_open_error(path, err);
}

// Does nothing on a File that is not open, so calling it twice, or destroying a File after it, is
// harmless. The key is not dropped: a File opened again after close() still encrypts until
// set_encryption_key() changes that.
void File::close() noexcept
{
    if (m_fd < 0)
        return;
    release_encrypted_file();
    int r = m_fork_private ? close_fork_private(m_fd) : ::close(m_fd);
    OMBIX_ASSERT(r == 0);
    m_fd = -1;
}

// Returns fewer bytes than asked only at the end of the file; copy() relies on this to find the
// end.
size_t File::read(char* data, size_t size)
{
    OMBIX_ASSERT(is_attached());
    if (m_key)
        return read_encrypted(data, size);
    return read_fd(m_fd, data, size);
}

void File::write(const char* data, size_t size)
{
    OMBIX_ASSERT(is_attached());
    count_write_or_sync("write() failed: ");
    if (m_key) {
        write_encrypted(data, size);
        return;
    }
    write_fd(m_fd, data, size);
}

// Leaves the descriptor's sequential position alone. On the plain path a short pwrite is continued
// at pos + total until all bytes are out, so an exception can leave a first part of the data
// written.
void File::write_at(uint64_t pos, const char* data, size_t size)
{
    OMBIX_ASSERT(is_attached());
    count_write_or_sync("pwrite() failed: ");
    if (m_key) {
        EncryptedFileInfo& info = encrypted_file();
        std::lock_guard<std::mutex> lock(mapping_mutex());
        write_encrypted_range(info, pos, data, size);
        return;
    }
    size_t total = 0;
    while (total < size) {
        ssize_t r = ::pwrite(m_fd, data + total, size - total, off_t(pos + total));
        if (r < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            throw_write_error("pwrite() failed: ", err);
        }
        total += size_t(r);
    }
}

void File::write_pieces_at(uint64_t pos, const Piece* pieces, size_t count)
{
    OMBIX_ASSERT(is_attached());
    count_write_or_sync("pwritev() failed: ");
    if (m_key) {
        EncryptedFileInfo& info = encrypted_file();
        // Held across all the pieces, so no other holder of the mapping mutex sees the encrypted
        // file with only some of them written.
        std::lock_guard<std::mutex> lock(mapping_mutex());
        for (size_t i = 0; i < count; ++i) {
            write_encrypted_range(info, pos, pieces[i].data, pieces[i].size);
            pos += pieces[i].size;
        }
        return;
    }
    // A short write leaves the rest to the next call, from the piece and the
    // byte where it stopped.
    constexpr size_t max_pieces = 16;
    // Pieces go out in batches of at most 16, the smallest limit POSIX lets a system have for one
    // vectored call: 40 pieces take batches of 16, 16 and 8.
    while (count != 0) {
        iovec v[max_pieces];
        const size_t n = std::min(count, max_pieces);
        for (size_t i = 0; i < n; ++i)
            v[i] = iovec{const_cast<char*>(pieces[i].data), pieces[i].size};
        size_t first = 0;
        while (first < n) {
            ssize_t r = ::pwritev(m_fd, v + first, int(n - first), off_t(pos));
            if (r < 0) {
                int err = errno;
                if (err == EINTR)
                    continue;
                throw_write_error("pwritev() failed: ", err);
            }
            pos += uint64_t(r);
            size_t done = size_t(r);
            // Steps over the pieces written in full. With pieces of 10, 20 and 5 bytes and 15
            // written, done drops to 5 and first becomes 1; the second piece then starts 5 bytes
            // in with 15 left. Comparing with >= also steps over empty pieces, which would
            // otherwise keep the loop going for ever on writes of 0 bytes.
            while (first < n && done >= v[first].iov_len) {
                done -= v[first].iov_len;
                ++first;
            }
            if (first < n) {
                v[first].iov_base = static_cast<char*>(v[first].iov_base) + done;
                v[first].iov_len -= done;
            }
        }
        pieces += n;
        count -= n;
    }
}

// Returns once the data is on stable storage. RWF_DSYNC makes the write itself wait for that,
// which spares a separate fdatasync. Encrypted files, and systems that refused the flag once, take
// write_at() followed by sync_data(); on that path the fault counter is passed three times, here
// and in each of the two.
void File::write_durably_at(uint64_t pos, const char* data, size_t size)
{
    OMBIX_ASSERT(is_attached());
    count_write_or_sync("pwritev2() failed: ");
    if (m_key || !g_dsync_writes.load(std::memory_order_relaxed)) {
        write_at(pos, data, size);
        sync_data();
        return;
    }
    size_t total = 0;
    while (total < size) {
        iovec v{const_cast<char*>(data + total), size - total};
        // Inside the loop, because each pwritev2 with the flag is a sync of its own, a retried or
        // continued one included.
        detail::count_sync_call();
        ssize_t r = ::pwritev2(m_fd, &v, 1, off_t(pos + total), RWF_DSYNC);
        if (r < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            if (err == EOPNOTSUPP || err == ENOSYS || err == EINVAL) {
                // A kernel or file system without per-write syncs: nothing
                // was written.
                g_dsync_writes.store(false, std::memory_order_relaxed);
                // Only the bytes from `total` on are left, as earlier rounds went out with the
                // flag. The refusal is remembered for the whole process, so later calls on any
                // file go straight to write and sync.
                write_at(pos + total, data + total, size - total);
                sync_data();
                return;
            }
            throw_write_error("pwritev2() failed: ", err);
        }
        total += size_t(r);
    }
}

size_t File::read_at(uint64_t pos, char* data, size_t size)
{
    OMBIX_ASSERT(is_attached());
    if (m_key) {
        const uint64_t data_size = get_size();
        // The range is cut to the data size because read_encrypted_range() gives zeros for blocks
        // never written, which would pass for data beyond the end. With 8192 bytes of data, a read
        // of 500 at 8000 becomes 192. The early return also keeps the subtraction from wrapping.
        if (pos >= data_size)
            return 0;
        size = size_t(std::min<uint64_t>(size, data_size - pos));
        EncryptedFileInfo& info = encrypted_file();
        std::lock_guard<std::mutex> lock(mapping_mutex());
        read_encrypted_range(info, pos, data, size);
        return size;
    }
    size_t total = 0;
    while (total < size) {
        ssize_t r = ::pread(m_fd, data + total, size - total, off_t(pos + total));
        if (r == 0)
            break;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(errno_text("pread() failed: ", errno));
        }
        total += size_t(r);
    }
    return total;
}

// The shared record is acquired at the first encrypted read or write, not at opening, and kept
// until close() or a change of key. It needs both the open descriptor and the key.
EncryptedFileInfo& File::encrypted_file()
{
    if (!m_encrypted_file)
        m_encrypted_file = acquire_encrypted_file(m_fd, m_key.get());
    return *m_encrypted_file;
}

void File::release_encrypted_file() noexcept
{
    if (m_encrypted_file) {
        util::release_encrypted_file(m_encrypted_file);
        m_encrypted_file = nullptr;
    }
}

void File::seek(uint64_t position)
{
    OMBIX_ASSERT(is_attached());
    seek_fd(m_fd, position);
}

// For an encrypted file this is the size of the plaintext, not that of the file on disk, so it can
// be compared with the positions given to read_at() and write_at().
uint64_t File::get_size() const
{
    OMBIX_ASSERT(is_attached());
    uint64_t size = size_of_fd(m_fd);
    return m_key ? encrypted_size_to_data_size(size) : size;
}

void File::resize(uint64_t size)
{
    OMBIX_ASSERT(is_attached());
    count_write_or_sync("ftruncate() failed: ");
    if (m_key)
        size = data_size_to_encrypted_size(size);
    // Checked after the conversion, since it is the size on disk that must fit. The cast to the
    // signed off_t would turn a larger value negative.
    if (size > uint64_t(std::numeric_limits<off_t>::max()))
        throw std::runtime_error("File size overflow");
    if (::ftruncate(m_fd, off_t(size)) == 0)
        return;
    throw_write_error("ftruncate() failed: ", errno);
}

// Grows the file to `size` bytes of data with disk space reserved where the file system can do so;
// a file already that large is left as it is. The size on disk is worked out first, then space is
// reserved, and ftruncate fixes the final length.
void File::prealloc(uint64_t size)
{
    OMBIX_ASSERT(is_attached());
    count_write_or_sync("posix_fallocate() failed: ");
    if (get_size() >= size)
        return;
    if (m_key) {
        uint64_t encrypted = data_size_to_encrypted_size(size);
        // Encryption only adds bytes, so a smaller result means that the sum wrapped around.
        if (encrypted < size)
            throw std::runtime_error(util::format("File size overflow: data_size_to_encrypted_size(%1) == %2",
                                                  {size, encrypted}));
        size = encrypted;
    }
    if (size > uint64_t(std::numeric_limits<off_t>::max()))
        throw std::runtime_error("File size overflow");

    struct stat st;
    if (::fstat(m_fd, &st) != 0)
        throw std::runtime_error(errno_text("fstat() inside prealloc() failed: ", errno));
    int64_t blocks = int64_t(st.st_blocks);
    if (blocks < 0)
        throw std::runtime_error("Overflow on block conversion to size_t " + std::to_string(blocks));
    // st_blocks counts units of 512 bytes whatever the file system's block size. 2^55 of them
    // times 2^9 bytes is 2^64, the first product that no longer fits in 64 bits.
    if (uint64_t(blocks) >= (uint64_t(1) << 55))
        throw std::runtime_error("Overflow computing existing file space allocation blocks: " +
                                 std::to_string(blocks) + " block size: 512");
    uint64_t allocated = uint64_t(blocks) * 512;

    if (size > allocated) {
        int64_t cur_size = int64_t(st.st_size);
        int64_t length = int64_t(size) - cur_size;
        if (length > 0) {
            int err;
            do {
                // posix_fallocate returns its error number and does not set errno, so the retry
                // and the tests below look at `err`.
                err = ::posix_fallocate(m_fd, off_t(cur_size), off_t(length));
            } while (err == EINTR);
            if (err == EINVAL || err == EOPNOTSUPP) {
                // The file system reserves nothing: write zeros up to the new end.
                uint64_t cur = size_of_fd(m_fd);
                seek_fd(m_fd, cur);
                char zeros[4096] = {};
                while (cur < size) {
                    // The last chunk is cut to what is missing: growing from 5000 to 12000 bytes
                    // writes 4096 and then 2904.
                    size_t n = size_t(std::min<uint64_t>(sizeof zeros, size - cur));
                    write_fd(m_fd, zeros, n);
                    cur += n;
                }
            }
            else if (err != 0) {
                throw_write_error(util::format("posix_fallocate() inside prealloc() failed allocating %1 bytes, "
                                               "new_size=%2, cur_size=%3, allocated_size=%4, event: ",
                                               {length, size, cur_size, allocated})
                                      .c_str(),
                                  err);
            }
        }
    }

    // Still needed when nothing was reserved above. A file of 5000 bytes that occupies 16 blocks
    // already has 8192 bytes allocated, so growing it to 8000 skips the reservation and only this
    // call moves its end.
    int r;
    do {
        r = ::ftruncate(m_fd, off_t(size));
    } while (r != 0 && errno == EINTR);
    if (r != 0)
        throw std::runtime_error(errno_text("ftruncate() inside prealloc() failed: ", errno));
}

void File::sync()
{
    OMBIX_ASSERT(is_attached());
    count_write_or_sync("fsync() failed: ");
    // Counted once before the loop, so a sync restarted after a signal is still one sync.
    detail::count_sync_call();
    int r;
    do {
        r = ::fsync(m_fd);
    } while (r != 0 && errno == EINTR);
    if (r != 0)
        throw std::runtime_error(errno_text("fsync() failed: ", errno));
}

// Unlike sync(), it may leave out metadata not needed to read the data back, such as timestamps. A
// changed file size is still made durable.
void File::sync_data()
{
    OMBIX_ASSERT(is_attached());
    count_write_or_sync("fdatasync() failed: ");
    detail::count_sync_call();
    int r;
    do {
        r = ::fdatasync(m_fd);
    } while (r != 0 && errno == EINTR);
    if (r != 0)
        throw std::runtime_error(errno_text("fdatasync() failed: ", errno));
}

// Takes a flock() lock on the whole file. It belongs to the open file description, so a second
// open of the same file competes with it even inside this process. False is returned only when
// non_blocking was asked for and another holder is in the way.
bool File::lock(bool exclusive, bool non_blocking)
{
    OMBIX_ASSERT(is_attached());
    int op = exclusive ? LOCK_EX : LOCK_SH;
    if (non_blocking)
        op |= LOCK_NB;
    for (;;) {
        if (::flock(m_fd, op) == 0)
            return true;
        int err = errno;
        if (err == EINTR)
            continue;
        if (err == EWOULDBLOCK)
            return false;
        throw std::runtime_error(errno_text("flock() failed: ", err));
    }
}

namespace {

// An exclusive lock over [offset, offset + size), for the open-file-description locks below.
struct flock write_lock_of_range(uint64_t offset, uint64_t size) noexcept
{
    // Zeroing the structure matters: the F_OFD_ commands demand that l_pid be 0 and fail with
    // EINVAL otherwise.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(offset);
    // A length of 0 has a special meaning to fcntl: the lock then reaches from the offset to the
    // end of the file, however far it grows.
    fl.l_len = off_t(size);
    return fl;
}

} // namespace

// Open-file-description locks are used because classic fcntl locks belong to the process: those
// would not keep two Files of one process apart, and would vanish when any descriptor of the file
// was closed.
bool File::try_lock_range(uint64_t offset, uint64_t size)
{
    OMBIX_ASSERT(is_attached());
    struct flock fl = write_lock_of_range(offset, size);
    for (;;) {
        if (::fcntl(m_fd, F_OFD_SETLK, &fl) == 0)
            return true;
        int err = errno;
        if (err == EINTR)
            continue;
        if (err == EAGAIN || err == EACCES)
            return false;
        throw std::runtime_error(errno_text("fcntl(F_OFD_SETLK) failed: ", err));
    }
}

void File::lock_range(uint64_t offset, uint64_t size)
{
    OMBIX_ASSERT(is_attached());
    struct flock fl = write_lock_of_range(offset, size);
    for (;;) {
        // The W form sleeps until the range is free. A signal may end the sleep early, and the
        // loop then waits again.
        if (::fcntl(m_fd, F_OFD_SETLKW, &fl) == 0)
            return;
        int err = errno;
        if (err != EINTR)
            throw std::runtime_error(errno_text("fcntl(F_OFD_SETLKW) failed: ", err));
    }
}

void File::unlock_range(uint64_t offset, uint64_t size) noexcept
{
    OMBIX_ASSERT(is_attached());
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = off_t(offset);
    fl.l_len = off_t(size);
    ::fcntl(m_fd, F_OFD_SETLK, &fl);
}

void File::unlock() noexcept
{
    OMBIX_ASSERT(is_attached());
    int r;
    do {
        r = ::flock(m_fd, LOCK_UN);
    } while (r != 0 && errno == EINTR);
    // EBADF: a forked child's copy of a fork-private descriptor, which holds nothing.
    OMBIX_ASSERT(r == 0 || (m_fork_private && errno == EBADF));
}

// The pair identifies the file itself, whatever names lead to it. Being read from the descriptor,
// it stays the same when the file is renamed or unlinked while open.
File::DeviceInode File::device_and_inode() const
{
    OMBIX_ASSERT(is_attached());
    struct stat st;
    if (::fstat(m_fd, &st) != 0)
        throw std::runtime_error(errno_text("fstat() failed: ", errno));
    return DeviceInode{int64_t(st.st_dev), uint64_t(st.st_ino)};
}

// Copies key_size bytes, so the caller may wipe its buffer afterwards; null turns the File back to
// plain access. The shared record is let go first because it was acquired with the old key, and
// the next encrypted access acquires one with the new key.
void File::set_encryption_key(const char* key)
{
    release_encrypted_file();
    if (!key) {
        m_key.reset();
        return;
    }
    Key copy(new char[key_size]);
    std::memcpy(copy.get(), key, key_size);
    m_key = std::move(copy);
}

// The sequential calls of an encrypted file go through the positioned ones,
// so that positions mean data positions, as for a plain file.
size_t File::read_encrypted(char* data, size_t size)
{
    const uint64_t pos = position_of_fd(m_fd);
    const size_t n = read_at(pos, data, size);
    // read_at() does not move the descriptor's position, so it is advanced by hand, and only by
    // the bytes really read: at the end of the data it stays where it was.
    seek_fd(m_fd, pos + n);
    return n;
}

void File::write_encrypted(const char* data, size_t size)
{
    if (size == 0)
        return;
    const uint64_t pos = position_of_fd(m_fd);
    write_at(pos, data, size);
    // Reached only when the whole write succeeded; after an exception the position is still at the
    // start of the data.
    seek_fd(m_fd, pos + size);
}

void* File::map(AccessMode a, size_t size, EncryptedMapping*& encrypted_mapping, int, size_t offset) const
{
    OMBIX_ASSERT(is_attached());
    void* addr = map_file_range(m_fd, size, a, offset, m_key.get(), encrypted_mapping);
    keep_mapping_from_forks(addr, size);
    return addr;
}

void* File::remap(void* old_addr, size_t old_size, AccessMode a, size_t new_size, int, size_t offset) const
{
    OMBIX_ASSERT(is_attached());
    void* addr = remap_range(m_fd, offset, old_addr, old_size, a, new_size, m_key.get());
    keep_mapping_from_forks(addr, new_size);
    return addr;
}

// A mapping holds the open file description as a descriptor does, and with
// it the description's locks: a forked child that kept the mapping of a
// fork-private file would keep them alive after this process died.
void File::keep_mapping_from_forks(void* addr, size_t size) const
{
    // An encrypted mapping is anonymous memory holding plaintext, so it does not keep the file's
    // open description alive and needs no such mark.
    if (!m_fork_private || m_key)
        return;
    if (::madvise(addr, size, MADV_DONTFORK) != 0) {
        const int err = errno;
        // The caller never receives the address when this throws, so the new range is released
        // here.
        unmap_range(addr, size);
        throw std::runtime_error(errno_text("madvise(MADV_DONTFORK) failed: ", err));
    }
}

void File::unmap(void* addr, size_t size) noexcept
{
    unmap_range(addr, size);
}

void File::sync_mapping(int fd, void* addr, size_t size)
{
    sync_range(fd, addr, size);
}

size_t File::read_fd(int fd, char* data, size_t size)
{
    size_t total = 0;
    while (total < size) {
        // read() reports its count as a signed value, so a single request is kept within SSIZE_MAX
        // and the loop covers the rest.
        size_t n = std::min<size_t>(size - total, size_t(SSIZE_MAX));
        ssize_t r = ::read(fd, data + total, n);
        if (r == 0)
            break;
        if (r < 0) {
            if (errno == EINTR) // interrupted by a signal before reading anything
                continue;
            throw std::runtime_error(errno_text("read(): failed: ", errno));
        }
        OMBIX_ASSERT(size_t(r) <= n);
        total += size_t(r);
    }
    return total;
}

void File::write_fd(int fd, const char* data, size_t size)
{
    while (size > 0) {
        size_t n = std::min<size_t>(size, size_t(SSIZE_MAX));
        ssize_t r = ::write(fd, data, n);
        if (r < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            throw_write_error("write(): failed: ", err);
        }
        // A write of 0 bytes would leave `size` unchanged and the loop would never end.
        OMBIX_ASSERT(r != 0);
        OMBIX_ASSERT(size_t(r) <= n);
        data += r;
        size -= size_t(r);
    }
}

uint64_t File::position_of_fd(int fd)
{
    off_t pos = ::lseek(fd, 0, SEEK_CUR);
    if (pos < 0)
        throw std::runtime_error("lseek() failed");
    return uint64_t(pos);
}

void File::seek_fd(int fd, uint64_t position)
{
    // The range is tested before the cast, since a position above the largest off_t would turn
    // negative.
    if (position > uint64_t(std::numeric_limits<off_t>::max()) || ::lseek(fd, off_t(position), SEEK_SET) < 0)
        throw std::runtime_error("lseek() failed");
}

uint64_t File::size_of_fd(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw std::runtime_error("fstat() failed");
    return uint64_t(st.st_size);
}

// Unlinks one name; an open file's contents live on until its last descriptor and mapping are
// gone. False means that the name did not exist. Directories are not removed: Linux answers
// EISDIR, which ends as AccessError.
bool File::remove_if_exists(const std::string& path)
{
    if (::unlink(path.c_str()) == 0)
        return true;
    int err = errno;
    std::string msg = errno_text("unlink() failed: ", err);
    switch (err) {
        case ENOENT:
            return false;
        case EPERM:
        case EACCES:
        case EBUSY:
        case ETXTBSY:
        case EROFS:
            throw PermissionDenied(msg, path);
        default:
            throw AccessError(msg, path);
    }
}

void File::remove(const std::string& path)
{
    if (!remove_if_exists(path))
        throw NotFound(errno_text("remove() failed: ", ENOENT), path);
}

// rename() replaces an existing target in one step, so other processes see either the old file or
// the new one at that name. The exceptions carry old_path even when the cause lies with the new
// one, such as a missing target directory, which comes out as NotFound.
void File::move(const std::string& old_path, const std::string& new_path)
{
    if (::rename(old_path.c_str(), new_path.c_str()) == 0)
        return;
    int err = errno;
    std::string msg = errno_text("rename() failed: ", err);
    switch (err) {
        case EPERM:
        case EACCES:
        case EBUSY:
        case EEXIST:
        case ETXTBSY:
        case EROFS:
        case ENOTEMPTY:
            throw PermissionDenied(msg, old_path);
        case ENOENT:
            throw NotFound(msg, old_path);
        default:
            throw AccessError(msg, old_path);
    }
}

// Both handles work without a key, so an encrypted file is copied as the bytes on disk and the
// copy opens with the same key. An existing target is emptied first, and a failure midway leaves
// it partly written. Nothing is synced here.
void File::copy(const std::string& origin, const std::string& target)
{
    File from(origin, access_ReadOnly, create_Never);
    // O_NOFOLLOW: a link planted at the target must not redirect the write
    // to a file elsewhere.
    int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        throw_open_error(target, errno);
    File to;
    // Handing the descriptor to a File makes its destructor close it if a read or write below
    // throws.
    to.m_fd = fd;
    std::vector<char> buffer(4096);
    for (;;) {
        size_t n = from.read(buffer.data(), buffer.size());
        to.write(buffer.data(), n);
        // A short read marks the end. 10000 bytes take reads of 4096, 4096 and 1808; 8192 bytes
        // take two full reads and a third of 0, which writes nothing.
        if (n < buffer.size())
            break;
    }
    to.close();
    from.close();
}

// Follows symbolic links, so a link whose target is missing counts as not existing. So does a path
// that leads through a directory this process may not search.
bool File::exists(const std::string& path)
{
    if (::access(path.c_str(), F_OK) == 0)
        return true;
    int err = errno;
    if (err == ENOENT || err == EACCES || err == ENOTDIR)
        return false;
    throw std::runtime_error(errno_text("access() failed: ", err));
}

bool File::is_dir(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    int err = errno;
    if (err == ENOENT || err == EACCES || err == ENOTDIR)
        return false;
    throw std::runtime_error(errno_text("stat() failed: ", err));
}

// Follows a final symbolic link and accepts any kind of file. Only a missing path gives false,
// with `out` untouched; a path that runs through something other than a directory throws here,
// whereas device_and_inode_of_file_entry() returns false for it.
bool File::device_and_inode_of_path(const std::string& path, DeviceInode& out)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        int err = errno;
        if (err == ENOENT)
            return false;
        throw std::runtime_error(errno_text("stat() failed: ", err));
    }
    out = DeviceInode{int64_t(st.st_dev), uint64_t(st.st_ino)};
    return true;
}

bool File::device_and_inode_of_file_entry(const std::string& path, DeviceInode& out)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            return false;
        throw std::runtime_error(errno_text("lstat() failed: ", err));
    }
    // The entry itself was examined, not what it points to, so a symbolic link is turned down here
    // even when it leads to a regular file.
    if (!S_ISREG(st.st_mode))
        return false;
    out = DeviceInode{int64_t(st.st_dev), uint64_t(st.st_ino)};
    return true;
}

// An absolute path wins over the base. "a" with "/b" or "/b/" gives "/b/a", an empty path gives
// "/b/.", and with an empty base the path stays relative. No "." or ".." is resolved.
std::string File::join_path(const std::string& path, const std::string& base_dir)
{
    if (!path.empty() && path[0] == '/')
        return path;
    std::string result = base_dir;
    if (!result.empty() && result.back() != '/')
        result += '/';
    result += path.empty() ? std::string(".") : path;
    return result;
}

File::MapBase::MapBase(MapBase&& other) noexcept
    : m_addr(other.m_addr)
    , m_size(other.m_size)
    , m_fd(other.m_fd)
    , m_offset(other.m_offset)
    , m_encrypted(other.m_encrypted)
{
    // A null address is what marks a MapBase as holding nothing, so the source's unmap() returns
    // at once.
    other.m_addr = nullptr;
    other.m_fd = -1;
    other.m_encrypted = nullptr;
}

File::MapBase& File::MapBase::operator=(MapBase&& other) noexcept
{
    if (this != &other) {
        unmap();
        m_addr = other.m_addr;
        m_size = other.m_size;
        m_fd = other.m_fd;
        m_offset = other.m_offset;
        m_encrypted = other.m_encrypted;
        other.m_addr = nullptr;
        other.m_fd = -1;
        other.m_encrypted = nullptr;
    }
    return *this;
}

void File::MapBase::map(const File& f, AccessMode a, size_t size, int map_flags, size_t offset)
{
    OMBIX_ASSERT(!is_attached());
    EncryptedMapping* encrypted = nullptr;
    // Assigned first: if mapping throws, none of the fields has changed and the object is still
    // unattached.
    m_addr = f.map(a, size, encrypted, map_flags, offset);
    m_size = size;
    // The descriptor is borrowed, not duplicated, so the File must stay open for as long as sync()
    // may be called on this mapping.
    m_fd = f.m_fd;
    m_offset = offset;
    m_encrypted = encrypted;
}

void File::MapBase::remap(const File& f, AccessMode a, size_t size, int map_flags, size_t offset)
{
    OMBIX_ASSERT(is_attached());
    // Only the length may change. The recorded offset and m_encrypted are not updated below, so
    // they must stay valid for the new range.
    OMBIX_ASSERT(offset == m_offset);
    m_addr = f.remap(m_addr, m_size, a, size, map_flags, offset);
    m_size = size;
}

void File::MapBase::unmap() noexcept
{
    if (!m_addr)
        return;
    File::unmap(m_addr, m_size);
    m_addr = nullptr;
    m_fd = -1;
    m_encrypted = nullptr;
}

// Lets go of the range without unmapping it, unlike unmap(): the memory stays mapped and somebody
// else has to release it.
void File::MapBase::forget() noexcept
{
    m_addr = nullptr;
    m_size = 0;
    m_fd = -1;
    m_encrypted = nullptr;
}

void File::MapBase::sync()
{
    OMBIX_ASSERT(is_attached());
    File::sync_mapping(m_fd, m_addr, m_size);
}

// To be called before bytes of the range are read; for a plain mapping there is nothing to do.
void File::MapBase::decrypt_for_read(size_t offset, size_t size) const
{
    if (!m_encrypted)
        return;
    // Deferred because the barrier takes the mutex itself, at the first stale page. If every page
    // is current it is never locked; otherwise the destructor unlocks it on return.
    std::unique_lock<std::mutex> lock(mapping_mutex(), std::defer_lock);
    decrypt_range_for_read(m_encrypted, static_cast<const char*>(m_addr) + offset, size, lock);
}

// Creates one level only, so a missing parent ends as AccessError. False means that the name is
// already taken, by whatever kind of file. The umask may narrow the 0755 mode.
bool make_dir(const std::string& path)
{
    if (::mkdir(path.c_str(), 0755) == 0)
        return true;
    int err = errno;
    if (err == EEXIST)
        return false;
    std::string msg = errno_text("make_dir() failed: ", err);
    if (err == EACCES || err == EROFS)
        throw File::PermissionDenied(msg, path);
    throw File::AccessError(msg, path);
}

bool remove_dir(const std::string& path)
{
    if (::rmdir(path.c_str()) == 0)
        return true;
    int err = errno;
    std::string msg = errno_text("remove_dir() failed: ", err);
    switch (err) {
        case ENOENT:
            return false;
        case EPERM:
        case EACCES:
        case EBUSY:
        case EEXIST:
        case EROFS:
        case ENOTEMPTY:
            throw File::PermissionDenied(msg, path);
        default:
            throw File::AccessError(msg, path);
    }
}

// Empties the directory depth first and then removes it, returning false if it did not exist: the
// reader then lists nothing and remove_dir() reports the absence. An exception midway leaves the
// entries not yet reached in place.
bool remove_dir_recursive(const std::string& path)
{
    {
        DirReader reader(path, true);
        std::string name;
        while (reader.next(name)) {
            std::string full = File::join_path(name, path);
            // lstat: a link to a directory is unlinked, its target left alone.
            if (is_real_dir(full))
                remove_dir_recursive(full);
            else
                File::remove(full);
        }
    }
    // The reader's scope has ended, so the directory is no longer held open when it is removed.
    return remove_dir(path);
}

DirReader::DirReader(const std::string& path, bool allow_missing)
{
    DIR* dir = ::opendir(path.c_str());
    if (dir) {
        m_dir = dir;
        return;
    }
    int err = errno;
    std::string msg = errno_text("opendir() failed: ", err);
    switch (err) {
        case EACCES:
            throw File::PermissionDenied(msg, path);
        case ENOENT:
            // m_dir stays null, which next() treats as an empty directory and the destructor as
            // nothing to close.
            if (allow_missing)
                return;
            throw File::NotFound(msg, path);
        default:
            throw File::AccessError(msg, path);
    }
}

DirReader::~DirReader() noexcept
{
    if (!m_dir)
        return;
    int r = ::closedir(static_cast<DIR*>(m_dir));
    OMBIX_ASSERT(r == 0);
}

// Gives the bare names in the order the file system returns them, which is not sorted. On false,
// `name` keeps its former value.
bool DirReader::next(std::string& name)
{
    if (!m_dir)
        return false;
    for (;;) {
        // readdir() returns null both at the end and on an error and sets errno only for the
        // error, so a value left by an earlier call would pass for a failure.
        errno = 0;
        struct dirent* entry = ::readdir(static_cast<DIR*>(m_dir));
        if (!entry) {
            if (errno != 0)
                throw std::runtime_error(errno_text("readdir_r() failed: ", errno));
            return false;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        name = entry->d_name;
        return true;
    }
}

} // namespace util
} // namespace ombix
