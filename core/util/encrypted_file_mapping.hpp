#ifndef OMBIX_UTIL_ENCRYPTED_FILE_MAPPING_HPP
#define OMBIX_UTIL_ENCRYPTED_FILE_MAPPING_HPP

#include "core/util/aes_cryptor.hpp"
#include "core/util/file.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ombix {
namespace util {

class EncryptedMapping;

/// The process's record of one encrypted file with live mappings or file
/// handles writing it: a duplicate descriptor of its own, the cryptor, the
/// mappings in creation order and the number of handles holding it. Every
/// field is guarded by the mapping mutex.
struct EncryptedFileInfo {
    EncryptedFileInfo(int fd_, const char* key)
        : fd(fd_)
        , cryptor(key)
    {
    }
    int fd;
    PageCryptor cryptor;
    std::vector<EncryptedMapping*> mappings;
    size_t handles = 0;
};

/// The decrypted view of one mapped range of an encrypted file: anonymous
/// memory holding plaintext, with per-page flags. A page is up to date when
/// its memory holds the current plaintext and dirty when it holds changes not
/// yet encrypted into the file. Pages are encryption_block_size bytes.
///
/// All members are called under the mapping mutex, except that the
/// up-to-date flags may be read without it (the read barrier's fast path).
class EncryptedMapping {
public:
    EncryptedMapping(EncryptedFileInfo& file, size_t file_offset, void* addr, size_t size, File::AccessMode access);
    /// Writes back a read-write mapping and fsyncs what it wrote since the
    /// last sync; a failure ends the process.
    ~EncryptedMapping() noexcept;
    EncryptedMapping(const EncryptedMapping&) = delete;
    EncryptedMapping& operator=(const EncryptedMapping&) = delete;

    /// Rebinds to new memory: writes back dirty pages, then marks all pages stale.
    void set(void* addr, size_t size, size_t file_offset);
    /// Makes page `page` up to date, copying it from another mapping of the
    /// file that holds it up to date, else decrypting it from the file.
    void decrypt_page(size_t page);
    /// Marks the page dirty; other mappings' copies of it become stale (a
    /// mapping holding it dirty writes all its dirty pages back first).
    void mark_page_written(size_t page);
    /// Encrypts and writes every dirty page.
    void flush();
    /// fsync of the file's descriptor; throws std::runtime_error on failure.
    void sync();
    /// The up-to-date plaintext of the file's block `file_page`, or nullptr
    /// when this mapping holds no current copy of it.
    const char* current_copy(size_t file_page) const noexcept;
    /// The file's blocks [first, last] were written past this mapping: dirty
    /// pages are written back first (so they cannot overwrite the new data
    /// later), then the copies become stale.
    void write_back_before(size_t first, size_t last);
    void forget(size_t first, size_t last) noexcept;
    /// Forgets the changes not written back: dirty pages become clean and
    /// stale. For a caller whose write-back failed and was reported.
    void discard_changes() noexcept;

    size_t page_of(const void* addr) const noexcept
    {
        return size_t(static_cast<const char*>(addr) - m_addr) >> page_shift;
    }
    size_t page_count() const noexcept
    {
        return m_page_count;
    }
    bool is_up_to_date(size_t page) const noexcept
    {
        // Acquire pairs with the release in decrypt_page: a reader that sees
        // the flag without the lock also sees the plaintext written before it.
        return m_up_to_date[page].load(std::memory_order_acquire) != 0;
    }
    bool is_dirty(size_t page) const noexcept
    {
        return m_dirty[page];
    }
    char* get_addr() const noexcept
    {
        return m_addr;
    }
    EncryptedFileInfo& get_file() const noexcept
    {
        return m_file;
    }

    static constexpr size_t page_shift = 12;
    static_assert(size_t(1) << page_shift == encryption_block_size, "one encrypted block per page");

private:
    EncryptedFileInfo& m_file;
    char* m_addr = nullptr;
    size_t m_first_page = 0;
    size_t m_page_count = 0;
    std::unique_ptr<std::atomic<uint8_t>[]> m_up_to_date;
    std::vector<bool> m_dirty;
    File::AccessMode m_access;
    bool m_unsynced = false; // pages written back since the last sync

    void write_back_page(size_t page);
};

/// The mapping mutex: guards the registry of encrypted mappings and every
/// EncryptedFileInfo and EncryptedMapping. Lock order: a database file's own
/// mutex may be held while taking it, never the reverse.
std::mutex& mapping_mutex() noexcept;

using MappingLock = std::unique_lock<std::mutex>;
/// Byte size of the node whose header is at the given address.
using SizeFunction = size_t (*)(const char*);

void decrypt_range_for_read_slow(EncryptedMapping* m, size_t page, MappingLock& lock);

/// Read barrier: makes [addr, addr + size) of the mapping up to date. `lock`
/// wraps mapping_mutex() unlocked; it is taken at the first stale page and left
/// held for the caller to release. With `size_fn` the size is taken from the
/// header at addr after the first page is readable. Pages already up to date
/// cost one atomic byte load each, with no lock and no call.
/// Throws util::DecryptionFailed and file errors from decryption.
inline void decrypt_range_for_read(EncryptedMapping* m, const void* addr, size_t size, MappingLock& lock,
                                   SizeFunction size_fn = nullptr)
{
    size_t first = m->page_of(addr);
    if (!m->is_up_to_date(first))
        decrypt_range_for_read_slow(m, first, lock);
    if (size_fn)
        size = size_fn(static_cast<const char*>(addr));
    if (size <= 1)
        return;
    size_t last = m->page_of(static_cast<const char*>(addr) + size - 1);
    size_t end = m->page_count();
    for (size_t page = first + 1; page <= last && page < end; ++page) {
        if (!m->is_up_to_date(page))
            decrypt_range_for_read_slow(m, page, lock);
    }
}

/// Encrypts [pos, pos + size) of data into the file with no sync, merging
/// partial blocks with their current plaintext; the mappings' copies of the
/// blocks written become stale. The caller holds mapping_mutex().
void write_encrypted_range(EncryptedFileInfo& file, uint64_t pos, const char* data, size_t size);
/// Reads [pos, pos + size) of data from the mappings' current copies or the
/// file; blocks never written read as zeros. The caller holds mapping_mutex().
void read_encrypted_range(EncryptedFileInfo& file, uint64_t pos, char* data, size_t size);

/// Write barrier: marks [addr, addr + size) written. The caller holds
/// mapping_mutex() and has run the read barrier over the range first.
void mark_range_written(EncryptedMapping* m, const void* addr, size_t size);

} // namespace util
} // namespace ombix

#endif
