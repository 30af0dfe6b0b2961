#include "core/impl/replication.hpp"

#include "core/util/buffer.hpp"
#include "core/util/file.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <sys/mman.h>

namespace ombix {

namespace {

// The log buffer kept between transactions: enough for everyday ones, while
// the log of a large import (megabytes) is not held for the handle's life.
constexpr size_t log_buffer_reserve = size_t(1) << 20;
// The least a history's copy of the log lets go of at once.
constexpr size_t log_give_back_step = size_t(256) << 10;

} // namespace

TrivialReplication::TrivialReplication(const std::string& database_path)
    : m_database_path(database_path)
{
}

TrivialReplication::~TrivialReplication()
{
    free_buffer();
}

std::string TrivialReplication::get_database_path()
{
    return m_database_path;
}

void TrivialReplication::initialize(SharedGroup&) {}

size_t TrivialReplication::transact_log_size() const noexcept
{
    const char* begin = m_transact_log_buffer;
    return begin ? size_t(get_encoder().write_position() - begin) : 0;
}

void TrivialReplication::do_initiate_transact(version_type, bool history_updated)
{
    char* begin = m_transact_log_buffer;
    get_encoder().set_buffer(begin, begin ? begin + m_transact_log_capacity : nullptr);
    m_history_updated = history_updated;
    m_commit_prepared = false;
}

TrivialReplication::version_type TrivialReplication::do_prepare_commit(version_type orig_version)
{
    version_type new_version;
    try {
        new_version = prepare_changeset(m_transact_log_buffer, transact_log_size(), orig_version);
    }
    catch (...) {
        // The chunks that hold what went back are still there: a failed
        // insertion leaves the column's nodes for the rollback to drop, and
        // a copy that freed its chunks wrote the log again first.
        if (m_transact_log_mapped)
            m_log_copy.restore();
        throw;
    }
    m_commit_prepared = true;
    return new_version;
}

void TrivialReplication::do_finalize_commit() noexcept
{
    m_commit_prepared = false;
    finalize_changeset();
    release_large_buffer();
}

// Called once when a commit fails after its log reached the history, and
// again when the transaction is rolled back: a rollback that continues as a
// read undoes the changes on the accessors from this log, so it stays until then.
// The commit's writer only reads the history's chunks, so they still hold
// the log's pages that went back.
void TrivialReplication::do_abort_transact() noexcept
{
    if (m_commit_prepared) {
        m_commit_prepared = false;
        if (m_transact_log_mapped)
            m_log_copy.restore();
        return;
    }
    release_large_buffer();
}

void TrivialReplication::LogCopy::chunk_copied(size_t offset, const char* copy, size_t size) noexcept
{
    if (m_refused)
        return;
    try {
        m_chunks.emplace_back(copy, size);
    }
    catch (...) {
        // Without a note of where they lie, no more pages may go.
        m_refused = true;
        return;
    }
    // Only pages every byte of which is in the chunks: the log's last page
    // stays until the log goes. A call for each chunk (tens of kilobytes)
    // costs the system far more per page than one for a megabyte of them.
    const size_t page = util::page_size();
    const size_t end = (offset + size) & ~(page - 1);
    if (end < m_given_back + log_give_back_step)
        return;
    // Should the system refuse, the pages keep their bytes, and writing them
    // again later changes nothing.
    ::madvise(m_owner.m_transact_log_buffer + m_given_back, end - m_given_back, MADV_DONTNEED);
    m_given_back = end;
}

void TrivialReplication::LogCopy::restore() noexcept
{
    char* log = m_owner.m_transact_log_buffer;
    size_t pos = 0;
    for (const auto& chunk : m_chunks) {
        if (pos >= m_given_back)
            break;
        const size_t n = std::min(chunk.second, m_given_back - pos);
        std::memcpy(log + pos, chunk.first, n);
        pos += chunk.second;
    }
    forget();
}

void TrivialReplication::LogCopy::forget() noexcept
{
    std::vector<std::pair<const char*, size_t>>().swap(m_chunks);
    m_given_back = 0;
    m_refused = false;
}

// The history has stored the log by now (or the transaction was dropped), and
// the next transaction points the encoder at the buffer afresh.
void TrivialReplication::release_large_buffer() noexcept
{
    if (m_transact_log_capacity <= log_buffer_reserve)
        return;
    m_log_copy.forget();
    free_buffer();
    get_encoder().set_buffer(nullptr, nullptr);
}

void TrivialReplication::free_buffer() noexcept
{
    if (m_transact_log_mapped)
        ::munmap(m_transact_log_buffer, m_transact_log_capacity);
    else
        std::free(m_transact_log_buffer);
    m_transact_log_buffer = nullptr;
    m_transact_log_capacity = 0;
    m_transact_log_mapped = false;
}

void TrivialReplication::do_interrupt() noexcept {}

void TrivialReplication::do_clear_interrupt() noexcept {}

BinaryData TrivialReplication::get_uncommitted_changes() const noexcept
{
    return BinaryData(m_transact_log_buffer, transact_log_size());
}

void TrivialReplication::internal_reserve(size_t used, size_t n, char** free_begin, char** free_end)
{
    if (n > std::numeric_limits<size_t>::max() - used)
        throw util::BufferSizeOverflow();
    size_t needed = used + n;
    if (needed > m_transact_log_capacity) {
        size_t old_capacity = m_transact_log_capacity;
        size_t grown = old_capacity <= 0x5555555555555555 ? (3 * old_capacity) >> 1 : 0x7FFFFFFFFFFFFFFF;
        size_t new_capacity = needed > grown ? needed : grown;
        if (new_capacity <= log_buffer_reserve) {
            void* grown_buffer = std::realloc(m_transact_log_buffer, new_capacity);
            if (!grown_buffer)
                throw std::bad_alloc();
            m_transact_log_buffer = static_cast<char*>(grown_buffer);
        }
        else {
            const size_t page = util::page_size();
            if (new_capacity > std::numeric_limits<size_t>::max() - page)
                throw std::bad_alloc();
            new_capacity = (new_capacity + page - 1) & ~(page - 1);
            void* grown_buffer;
            if (m_transact_log_mapped) {
                grown_buffer = ::mremap(m_transact_log_buffer, old_capacity, new_capacity, MREMAP_MAYMOVE);
            }
            else {
                grown_buffer =
                    ::mmap(nullptr, new_capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (grown_buffer != MAP_FAILED && used != 0)
                    std::memcpy(grown_buffer, m_transact_log_buffer, used);
            }
            if (grown_buffer == MAP_FAILED)
                throw std::bad_alloc();
            if (!m_transact_log_mapped)
                std::free(m_transact_log_buffer);
            m_transact_log_buffer = static_cast<char*>(grown_buffer);
            m_transact_log_mapped = true;
        }
        m_transact_log_capacity = new_capacity;
    }
    char* begin = m_transact_log_buffer;
    *free_begin = begin + used;
    *free_end = begin + m_transact_log_capacity;
}

void TrivialReplication::transact_log_reserve(size_t n, char** free_begin, char** free_end)
{
    const char* begin = m_transact_log_buffer;
    size_t used = begin ? size_t(*free_begin - begin) : 0;
    internal_reserve(used, n, free_begin, free_end);
}

void TrivialReplication::transact_log_append(const char* data, size_t size, char** free_begin, char** free_end)
{
    const char* begin = m_transact_log_buffer;
    size_t used = begin ? size_t(*free_begin - begin) : 0;
    internal_reserve(used, size, free_begin, free_end);
    if (size)
        std::memcpy(*free_begin, data, size);
    *free_begin += size;
}

} // namespace ombix
