#include "core/util/file_mapper.hpp"

#include "core/util/assert.hpp"
#include "core/util/format.hpp"
#include "core/util/process_id.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ombix {
namespace util {

namespace {

struct FileEntry {
    uint64_t device;
    uint64_t inode;
    std::unique_ptr<EncryptedFileInfo> info;
};

struct MappingEntry {
    std::unique_ptr<EncryptedMapping> mapping;
    void* addr;
    size_t size; // page-rounded
};

// Guarded by mapping_mutex(), and never destroyed: mappings may be released
// by static destructors. A forked child starts with empty lists of its own:
// the parent's records hold the parent's IV-table caches, which the parent's
// later writes leave stale, and a descriptor of the parent's, and a child that
// opens the same file itself must read it afresh.
struct MapperLists {
    std::vector<FileEntry> files;
    std::vector<MappingEntry> mappings;
};

std::vector<FileEntry>& file_list()
{
    return PerProcess<MapperLists>::get().files;
}

std::vector<MappingEntry>& mapping_list()
{
    return PerProcess<MapperLists>::get().mappings;
}

MappingEntry* find_mapping(void* addr, size_t rounded_size)
{
    for (MappingEntry& e : mapping_list()) {
        if (e.addr == addr && e.size == rounded_size)
            return &e;
    }
    return nullptr;
}

// Closes and forgets the file's record once its last mapping and handle are gone.
void release_file_if_unused(EncryptedFileInfo* info)
{
    if (!info->mappings.empty() || info->handles != 0)
        return;
    auto& files = file_list();
    auto it = std::find_if(files.begin(), files.end(), [&](const FileEntry& e) {
        return e.info.get() == info;
    });
    // A record of the parent's, let go of by a handle a forked child
    // inherited: it stays with the parent's lists, unused.
    if (it == files.end())
        return;
    int fd = info->fd;
    files.erase(it);
    if (::close(fd) != 0) {
        int err = errno;
        if (err == EBADF || err == EIO)
            throw std::runtime_error(detail::errno_text("close() failed: ", err));
    }
}

void unmap_or_throw(void* addr, size_t size)
{
    if (::munmap(addr, size) != 0)
        throw std::runtime_error(detail::errno_text("munmap() failed: ", errno));
}

} // anonymous namespace

size_t round_up_to_page_size(size_t size) noexcept
{
    size_t mask = page_size() - 1;
    return (size + mask) & ~mask;
}

void* map_anonymous(size_t size)
{
    void* addr = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (addr != MAP_FAILED)
        return addr;
    int err = errno;
    std::string text = detail::errno_text("mmap() failed: ", err);
    if (err == ENOMEM || err == EMFILE || err == EAGAIN)
        throw AddressSpaceExhausted(text + " size: " + util::to_string(size));
    throw std::runtime_error(text + "size: " + util::to_string(size) + "offset is 0");
}

void* map_file_range_plain(int fd, size_t size, File::AccessMode access, size_t offset)
{
    int prot = access == File::access_ReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
    void* addr = ::mmap(nullptr, size, prot, MAP_SHARED, fd, off_t(offset));
    if (addr != MAP_FAILED)
        return addr;
    int err = errno;
    std::string text = detail::errno_text("mmap() failed: ", err);
    if (err == ENOMEM || err == EMFILE || err == EAGAIN)
        throw AddressSpaceExhausted(text + " size: " + util::to_string(size) +
                                    " offset: " + util::to_string(offset));
    throw std::runtime_error(text + "size: " + util::to_string(size) + "offset: " + util::to_string(offset));
}

void* map_file_range(int fd, size_t size, File::AccessMode access, size_t offset, const char* key,
                     EncryptedMapping*& encrypted_mapping)
{
    if (!key) {
        encrypted_mapping = nullptr;
        return map_file_range_plain(fd, size, access, offset);
    }
    size = round_up_to_page_size(size);
    void* addr = map_anonymous(size);
    try {
        encrypted_mapping = register_encrypted_mapping(addr, size, fd, offset, access, key);
    }
    catch (...) {
        ::munmap(addr, size);
        throw;
    }
    return addr;
}

namespace {

// The process's record of the file behind `fd`, made when there is none. The
// caller holds the mapping mutex.
EncryptedFileInfo& file_info(int fd, const char* key)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw std::runtime_error(detail::errno_text("fstat() failed: ", errno));
    auto& files = file_list();
    for (FileEntry& e : files) {
        if (e.device == uint64_t(st.st_dev) && e.inode == uint64_t(st.st_ino))
            return *e.info;
    }
    files.reserve(files.size() + 1);
    // Close-on-exec as the handle's own descriptor is: a program that a
    // forked child runs in its place must not keep the file open.
    int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0)
        throw std::runtime_error(detail::errno_text("dup() failed: ", errno));
    std::unique_ptr<EncryptedFileInfo> created;
    try {
        created.reset(new EncryptedFileInfo(dup_fd, key));
    }
    catch (...) {
        ::close(dup_fd);
        throw;
    }
    files.push_back(FileEntry{uint64_t(st.st_dev), uint64_t(st.st_ino), std::move(created)});
    return *files.back().info;
}

} // anonymous namespace

EncryptedFileInfo* acquire_encrypted_file(int fd, const char* key)
{
    std::lock_guard<std::mutex> lock(mapping_mutex());
    EncryptedFileInfo& info = file_info(fd, key);
    ++info.handles;
    return &info;
}

void release_encrypted_file(EncryptedFileInfo* info) noexcept
{
    std::lock_guard<std::mutex> lock(mapping_mutex());
    --info->handles;
    release_file_if_unused(info);
}

EncryptedMapping* register_encrypted_mapping(void* addr, size_t size, int fd, size_t offset,
                                             File::AccessMode access, const char* key)
{
    // Every non-empty encrypted file holds at least its first IV-table block.
    uint64_t file_size = File::size_of_fd(fd);
    if (file_size != 0 && file_size < encryption_block_size)
        throw DecryptionFailed();

    std::lock_guard<std::mutex> lock(mapping_mutex());
    auto& mappings = mapping_list();
    mappings.reserve(mappings.size() + 1);
    EncryptedFileInfo* info = &file_info(fd, key);
    try {
        std::unique_ptr<EncryptedMapping> m(new EncryptedMapping(*info, offset, addr, size, access));
        EncryptedMapping* result = m.get();
        mappings.push_back(MappingEntry{std::move(m), addr, round_up_to_page_size(size)});
        return result;
    }
    catch (...) {
        release_file_if_unused(info);
        throw;
    }
}

void unregister_encrypted_mapping(void* addr, size_t size)
{
    std::lock_guard<std::mutex> lock(mapping_mutex());
    auto& mappings = mapping_list();
    MappingEntry* entry = find_mapping(addr, round_up_to_page_size(size));
    if (!entry)
        return;
    EncryptedFileInfo* info = &entry->mapping->get_file();
    mappings.erase(mappings.begin() + (entry - mappings.data())); // writes back a read-write mapping
    release_file_if_unused(info);
}

void unmap_range(void* addr, size_t size) noexcept
{
    // Anything thrown here ends the process: a mapping that cannot be
    // released or written back leaves no sound state to return to.
    unregister_encrypted_mapping(addr, size);
    unmap_or_throw(addr, size);
}

void* remap_range(int fd, size_t offset, void* old_addr, size_t old_size, File::AccessMode access,
                  size_t new_size, const char* key)
{
    if (!key) {
        void* addr = map_file_range_plain(fd, new_size, access, offset);
        unmap_or_throw(old_addr, old_size);
        return addr;
    }
    std::lock_guard<std::mutex> lock(mapping_mutex());
    MappingEntry* entry = find_mapping(old_addr, round_up_to_page_size(old_size));
    if (!entry)
        OMBIX_UNREACHABLE();
    size_t rounded = round_up_to_page_size(new_size);
    if (rounded == entry->size)
        return old_addr;
    void* addr = map_anonymous(rounded);
    try {
        entry->mapping->set(addr, rounded, offset);
    }
    catch (...) {
        ::munmap(addr, rounded);
        throw;
    }
    entry->addr = addr;
    entry->size = rounded;
    unmap_or_throw(old_addr, old_size);
    return addr;
}

void sync_range(int, void* addr, size_t size)
{
    {
        std::lock_guard<std::mutex> lock(mapping_mutex());
        if (MappingEntry* entry = find_mapping(addr, round_up_to_page_size(size))) {
            entry->mapping->flush();
            entry->mapping->sync();
            return;
        }
    }
    detail::count_sync_call();
    if (::msync(addr, size, MS_SYNC) != 0)
        throw std::runtime_error(detail::errno_text("msync() failed: ", errno));
}

} // namespace util
} // namespace ombix
