#include "core/util/encrypted_file_mapping.hpp"

#include "core/util/assert.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace ombix {
namespace util {

namespace {
constexpr size_t page_bytes = size_t(1) << EncryptedMapping::page_shift;
}

std::mutex& mapping_mutex() noexcept
{
    // Never destroyed: mappings may be released by static destructors.
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

EncryptedMapping::EncryptedMapping(EncryptedFileInfo& file, size_t file_offset, void* addr, size_t size,
                                   File::AccessMode access)
    : m_file(file)
    , m_access(access)
{
    set(addr, size, file_offset);
    m_file.mappings.push_back(this);
}

EncryptedMapping::~EncryptedMapping() noexcept
{
    if (m_access == File::access_ReadWrite) {
        // Data that cannot be written back or made durable must not vanish
        // silently: a failure here ends the process (noexcept destructor).
        flush();
        if (m_unsynced)
            sync();
    }
    auto& list = m_file.mappings;
    auto it = std::find(list.begin(), list.end(), this);
    if (it != list.end())
        list.erase(it);
}

void EncryptedMapping::set(void* addr, size_t size, size_t file_offset)
{
    OMBIX_ASSERT(file_offset % page_bytes == 0);
    m_file.cryptor.reserve_iv_table((file_offset + size + encryption_block_size - 1) / encryption_block_size);
    flush();
    m_addr = static_cast<char*>(addr);
    m_first_page = file_offset >> page_shift;
    size_t count = size >> page_shift;
    std::unique_ptr<std::atomic<uint8_t>[]> flags(new std::atomic<uint8_t>[count]);
    for (size_t i = 0; i < count; ++i)
        flags[i].store(0, std::memory_order_relaxed);
    m_dirty.assign(count, false);
    m_up_to_date = std::move(flags);
    m_page_count = count;
}

void EncryptedMapping::write_back_page(size_t page)
{
    m_file.cryptor.write(m_file.fd, uint64_t(m_first_page + page) << page_shift, m_addr + (page << page_shift),
                         page_bytes);
    m_dirty[page] = false;
    m_unsynced = true;
}

void EncryptedMapping::flush()
{
    for (size_t page = 0; page < m_page_count; ++page) {
        if (m_dirty[page])
            write_back_page(page);
    }
}

void EncryptedMapping::sync()
{
    if (::fsync(m_file.fd) != 0)
        throw std::runtime_error(detail::errno_text("fsync() failed: ", errno));
    m_unsynced = false;
}

void EncryptedMapping::discard_changes() noexcept
{
    for (size_t page = 0; page < m_page_count; ++page) {
        if (m_dirty[page]) {
            m_dirty[page] = false;
            m_up_to_date[page].store(0, std::memory_order_relaxed);
        }
    }
}

void EncryptedMapping::decrypt_page(size_t page)
{
    OMBIX_ASSERT_DEBUG(page < m_page_count);
    size_t file_page = m_first_page + page;
    char* dst = m_addr + (page << page_shift);
    bool copied = false;
    for (EncryptedMapping* other : m_file.mappings) {
        if (other == this || file_page < other->m_first_page)
            continue;
        size_t o = file_page - other->m_first_page;
        if (o < other->m_page_count && other->is_up_to_date(o)) {
            std::memcpy(dst, other->m_addr + (o << page_shift), page_bytes);
            copied = true;
            break;
        }
    }
    // Blocks that are absent or were never written leave the memory as it was.
    if (!copied)
        m_file.cryptor.read(m_file.fd, uint64_t(file_page) << page_shift, dst, page_bytes);
    m_up_to_date[page].store(1, std::memory_order_release);
}

void EncryptedMapping::mark_page_written(size_t page)
{
    OMBIX_ASSERT_DEBUG(page < m_page_count);
    size_t file_page = m_first_page + page;
    for (EncryptedMapping* other : m_file.mappings) {
        if (other == this || file_page < other->m_first_page)
            continue;
        size_t o = file_page - other->m_first_page;
        if (o >= other->m_page_count || o >= other->m_dirty.size())
            continue;
        // No mapping may keep an older dirty copy of a page changed here.
        if (other->m_dirty[o])
            other->flush();
        other->m_up_to_date[o].store(0, std::memory_order_relaxed);
    }
    m_dirty[page] = true;
}

void decrypt_range_for_read_slow(EncryptedMapping* m, size_t page, MappingLock& lock)
{
    if (!lock.owns_lock())
        lock.lock();
    // Tested again: another thread may have decrypted it meanwhile.
    if (!m->is_up_to_date(page))
        m->decrypt_page(page);
}

void mark_range_written(EncryptedMapping* m, const void* addr, size_t size)
{
    size_t first = m->page_of(addr);
    size_t last = size == 0 ? first : m->page_of(static_cast<const char*>(addr) + size - 1);
    size_t end = m->page_count();
    for (size_t page = first; page <= last && page < end; ++page)
        m->mark_page_written(page);
}

} // namespace util
} // namespace ombix
