#include "core/util/encrypted_file_mapping.hpp"

#include "core/util/assert.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace ombix {
namespace util {

namespace {
constexpr size_t page_bytes = size_t(1) << EncryptedMapping::page_shift;
}

namespace {

void lock_mapping_mutex() noexcept
{
    mapping_mutex().lock();
}

void unlock_mapping_mutex() noexcept
{
    mapping_mutex().unlock();
}

} // unnamed namespace

std::mutex& mapping_mutex() noexcept
{
    // Never destroyed: mappings may be released by static destructors. Held
    // across fork(): every unmap takes it, encrypted or not, and one by
    // another thread of the parent at the fork would leave it locked in the
    // child, whose first unmap would then wait for ever.
    static std::mutex* mutex = [] {
        auto* m = new std::mutex;
        ::pthread_atfork(&lock_mapping_mutex, &unlock_mapping_mutex, &unlock_mapping_mutex);
        return m;
    }();
    return *mutex;
}

namespace {
// Made, and its handlers registered, as the program starts, before the
// handlers of the layers above (which fork() runs first): a thread that holds
// one of their mutexes while it unmaps a file takes this one too, so it must
// be taken last.
[[maybe_unused]] const bool mapping_mutex_made = (mapping_mutex(), true);
} // unnamed namespace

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
    detail::count_sync_call();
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

const char* EncryptedMapping::current_copy(size_t file_page) const noexcept
{
    if (file_page < m_first_page || file_page - m_first_page >= m_page_count)
        return nullptr;
    const size_t page = file_page - m_first_page;
    return is_up_to_date(page) ? m_addr + (page << page_shift) : nullptr;
}

void EncryptedMapping::write_back_before(size_t first, size_t last)
{
    const size_t begin = std::max(first, m_first_page);
    const size_t end = std::min(last + 1, m_first_page + m_page_count);
    for (size_t p = begin; p < end; ++p) {
        if (m_dirty[p - m_first_page])
            write_back_page(p - m_first_page);
    }
}

void EncryptedMapping::forget(size_t first, size_t last) noexcept
{
    const size_t begin = std::max(first, m_first_page);
    const size_t end = std::min(last + 1, m_first_page + m_page_count);
    for (size_t p = begin; p < end; ++p)
        m_up_to_date[p - m_first_page].store(0, std::memory_order_relaxed);
}

namespace {

// The current plaintext of one block: a mapping's copy, else the file's.
void current_block(EncryptedFileInfo& file, size_t file_page, char* dst)
{
    for (const EncryptedMapping* m : file.mappings) {
        if (const char* copy = m->current_copy(file_page)) {
            std::memcpy(dst, copy, page_bytes);
            return;
        }
    }
    std::memset(dst, 0, page_bytes);
    file.cryptor.read(file.fd, uint64_t(file_page) << EncryptedMapping::page_shift, dst, page_bytes);
}

} // namespace

void write_encrypted_range(EncryptedFileInfo& file, uint64_t pos, const char* data, size_t size)
{
    if (size == 0)
        return;
    const size_t first = size_t(pos >> EncryptedMapping::page_shift);
    const size_t last = size_t((pos + size - 1) >> EncryptedMapping::page_shift);
    for (EncryptedMapping* m : file.mappings)
        m->write_back_before(first, last);

    char block[page_bytes];
    auto write_partial = [&](size_t file_page) {
        const uint64_t start = uint64_t(file_page) << EncryptedMapping::page_shift;
        const uint64_t from = std::max(pos, start);
        const uint64_t to = std::min(pos + size, start + page_bytes);
        current_block(file, file_page, block);
        std::memcpy(block + (from - start), data + (from - pos), size_t(to - from));
        file.cryptor.write(file.fd, start, block, page_bytes);
    };
    size_t full_begin = first;
    size_t full_end = last + 1;
    if (pos % page_bytes != 0) {
        write_partial(first);
        ++full_begin;
    }
    if (full_begin < full_end && (pos + size) % page_bytes != 0) {
        write_partial(last);
        --full_end;
    }
    if (full_begin < full_end) {
        const uint64_t start = uint64_t(full_begin) << EncryptedMapping::page_shift;
        file.cryptor.write(file.fd, start, data + (start - pos), (full_end - full_begin) * page_bytes);
    }
    for (EncryptedMapping* m : file.mappings)
        m->forget(first, last);
}

void read_encrypted_range(EncryptedFileInfo& file, uint64_t pos, char* data, size_t size)
{
    char block[page_bytes];
    while (size != 0) {
        const size_t file_page = size_t(pos >> EncryptedMapping::page_shift);
        const size_t offset = size_t(pos % page_bytes);
        const size_t n = std::min(size, page_bytes - offset);
        current_block(file, file_page, block);
        std::memcpy(data, block + offset, n);
        data += n;
        pos += n;
        size -= n;
    }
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
