#ifndef OMBIX_UTIL_AES_CRYPTOR_HPP
#define OMBIX_UTIL_AES_CRYPTOR_HPP

#include "core/util/file.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace ombix {

// Encrypted file layout. The file is a sequence of 4096-byte blocks in groups
// of 65: one IV-table block followed by 64 data blocks. The data block at data
// position p lives at file offset p + (p >> 18) * 4096 + 4096; its 64-byte
// IV-table entry at (p >> 18) * 266240 + 64 * ((p >> 12) % 64). Data blocks
// are AES-256-CBC (key bytes 0-31) with a per-block IV and authenticated with
// HMAC-SHA224 (key bytes 32-63) of the ciphertext. Integers are little-endian.

/// One IV-table entry: the current version of a block and the one before it.
struct IVTableEntry {
    uint32_t iv1;       // counter of the current version; 0: never written
    uint8_t hmac1[28];  // HMAC of the current ciphertext
    uint32_t iv2;       // iv1 of the previous version
    uint8_t hmac2[28];  // hmac1 of the previous version
};
static_assert(sizeof(IVTableEntry) == 64, "the IV-table entry is part of the file format");

/// Size of one encrypted block, and the page size the layout is built on.
constexpr size_t encryption_block_size = 4096;

/// File size holding `data_size` bytes of data (rounded up to whole blocks).
uint64_t data_size_to_encrypted_size(uint64_t data_size) noexcept;
/// Data size of an encrypted file of `file_size` bytes (whole blocks).
uint64_t encrypted_size_to_data_size(uint64_t file_size) noexcept;

/// Reads and writes encrypted blocks of one file. Not thread-safe: its only
/// user, the file mapper, calls it under the mapping mutex. Keeps a cache of
/// the IV table, read from the file once per group; it is not refreshed when
/// another process writes the file. Every failed cipher call raises
/// std::runtime_error before anything is written or handed out.
class PageCryptor {
public:
    /// `key`: 64 bytes. Throws std::runtime_error when OpenSSL fails.
    explicit PageCryptor(const char* key);
    ~PageCryptor() noexcept;
    PageCryptor(const PageCryptor&) = delete;
    PageCryptor& operator=(const PageCryptor&) = delete;

    /// Decrypts `size` bytes (a multiple of 4096) at data position `pos` into
    /// `dst`. False at the first block that is missing, never written, or
    /// cannot be authenticated but is unwritten space (see the .cpp); that
    /// block and the ones after it are left as they were. Throws
    /// util::DecryptionFailed for a block that matches neither stored version.
    bool read(int fd, uint64_t pos, char* dst, size_t size);
    /// Encrypts and writes `size` bytes (a multiple of 4096) at data position
    /// `pos`, with two writes per 64-block group (its IV-table entries, then
    /// its blocks); a written block this cryptor has not read or written
    /// before is read first, to keep the version on disk as the previous one.
    /// Nothing is synced. File errors propagate (OutOfDiskSpace,
    /// std::runtime_error).
    void write(int fd, uint64_t pos, const char* src, size_t size);

    /// The cached entry of the block at data position `pos`, loading IV-table
    /// blocks up to its group when needed.
    IVTableEntry& iv_table_entry(int fd, uint64_t pos);
    /// Constant-time comparison of the HMAC of `data` with `hmac` (28 bytes).
    bool verify_hmac(const void* data, size_t len, const uint8_t* hmac) const;
    /// Reserves cache room for `blocks` entries (rounded up to whole groups);
    /// reads nothing.
    void reserve_iv_table(size_t blocks);

private:
    EVP_CIPHER_CTX* m_encryptor = nullptr;
    EVP_CIPHER_CTX* m_decryptor = nullptr;
    uint8_t m_hmac_key[32];
    std::vector<IVTableEntry> m_iv_table;
    // Per cached entry: its current version is known to be the block on disk
    // (this cryptor read or wrote it).
    std::vector<bool> m_entry_checked;
    std::unique_ptr<char[]> m_rw_buffer;
    std::unique_ptr<char[]> m_dst_buffer;
    std::unique_ptr<char[]> m_group_buffer; // ciphertext of one group, made at the first write

    void crypt(EVP_CIPHER_CTX* ctx, uint32_t iv, uint64_t pos, const char* src, char* dst);
    /// iv_table_entry, with its current version checked against the block
    /// on disk the first time (see the .cpp).
    IVTableEntry& current_entry(int fd, uint64_t pos);
    void calc_hmac(const void* data, size_t len, uint8_t* out) const;
};

} // namespace ombix

#endif
