#ifndef OMBIX_UTIL_FILE_MAPPER_HPP
#define OMBIX_UTIL_FILE_MAPPER_HPP

#include "core/util/encrypted_file_mapping.hpp"
#include "core/util/file.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace ombix {

/// mmap failed for lack of address space or memory (ENOMEM, EMFILE, EAGAIN).
class AddressSpaceExhausted : public std::runtime_error {
public:
    explicit AddressSpaceExhausted(const std::string& msg)
        : std::runtime_error(msg)
    {
    }
};

namespace util {

// Mapping of file ranges. A plain file is mapped shared. A file with a
// 64-byte key is mapped as anonymous memory holding plaintext, paired with an
// EncryptedMapping; all encrypted mappings of one file (by device and inode)
// in the process share one EncryptedFileInfo and stay coherent: a page written
// through one is seen by the read barrier of every other.
//
// Registry lookups and all encrypted state are guarded by mapping_mutex().
// Failures: AddressSpaceExhausted or std::runtime_error from mmap,
// util::DecryptionFailed for a non-empty encrypted file shorter than one
// block, and the cryptor's errors from write-back and decryption.

size_t round_up_to_page_size(size_t size) noexcept;

/// Private anonymous read-write memory, zero-filled.
void* map_anonymous(size_t size);

/// Maps [offset, offset + size) of the file. With `key` the result is a
/// decrypted view and `encrypted_mapping` receives it; else it is nullptr.
void* map_file_range(int fd, size_t size, File::AccessMode access, size_t offset, const char* key,
                     EncryptedMapping*& encrypted_mapping);
void* map_file_range_plain(int fd, size_t size, File::AccessMode access, size_t offset);

/// Unregisters the encrypted mapping at exactly (addr, page-rounded size), if
/// any, writing back a read-write one, then unmaps. Failures end the process.
void unmap_range(void* addr, size_t size) noexcept;

/// A plain range is mapped anew and the old one unmapped (the address
/// changes). An encrypted range keeps its address when the page-rounded size
/// is unchanged; otherwise its dirty pages are written back and the mapping is
/// rebound to new memory.
void* remap_range(int fd, size_t offset, void* old_addr, size_t old_size, File::AccessMode access,
                  size_t new_size, const char* key);

/// Encrypted range: writes back dirty pages and fsyncs. Plain range: msync.
void sync_range(int fd, void* addr, size_t size);

/// A file handle's hold on the process's record of its encrypted file (made
/// when there is none), which keeps the record, and so its IV-table cache,
/// alive between mappings. Both take the mapping mutex themselves.
EncryptedFileInfo* acquire_encrypted_file(int fd, const char* key);
void release_encrypted_file(EncryptedFileInfo* info) noexcept;

/// Registry of encrypted mappings; both take the mapping mutex themselves.
EncryptedMapping* register_encrypted_mapping(void* addr, size_t size, int fd, size_t offset,
                                             File::AccessMode access, const char* key);
void unregister_encrypted_mapping(void* addr, size_t size);

} // namespace util
} // namespace ombix

#endif
