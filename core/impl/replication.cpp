#include "core/impl/replication.hpp"

#include "core/util/buffer.hpp"

#include <cstring>
#include <limits>
#include <new>

namespace ombix {

namespace {

// The log buffer kept between transactions: enough for everyday ones, while
// the log of a large import (megabytes) is not held for the handle's life.
constexpr size_t log_buffer_reserve = size_t(1) << 20;

} // namespace

TrivialReplication::TrivialReplication(const std::string& database_path)
    : m_database_path(database_path)
{
}

TrivialReplication::~TrivialReplication() = default;

std::string TrivialReplication::get_database_path()
{
    return m_database_path;
}

void TrivialReplication::initialize(SharedGroup&) {}

size_t TrivialReplication::transact_log_size() const noexcept
{
    const char* begin = m_transact_log_buffer.get();
    return begin ? size_t(get_encoder().write_position() - begin) : 0;
}

void TrivialReplication::do_initiate_transact(version_type, bool history_updated)
{
    char* begin = m_transact_log_buffer.get();
    get_encoder().set_buffer(begin, begin ? begin + m_transact_log_capacity : nullptr);
    m_history_updated = history_updated;
}

TrivialReplication::version_type TrivialReplication::do_prepare_commit(version_type orig_version)
{
    return prepare_changeset(m_transact_log_buffer.get(), transact_log_size(), orig_version);
}

void TrivialReplication::do_finalize_commit() noexcept
{
    finalize_changeset();
    release_large_buffer();
}

void TrivialReplication::do_abort_transact() noexcept
{
    release_large_buffer();
}

// The history has stored the log by now (or the transaction was dropped), and
// the next transaction points the encoder at the buffer afresh.
void TrivialReplication::release_large_buffer() noexcept
{
    if (m_transact_log_capacity <= log_buffer_reserve)
        return;
    m_transact_log_buffer.reset();
    m_transact_log_capacity = 0;
    get_encoder().set_buffer(nullptr, nullptr);
}

void TrivialReplication::do_interrupt() noexcept {}

void TrivialReplication::do_clear_interrupt() noexcept {}

BinaryData TrivialReplication::get_uncommitted_changes() const noexcept
{
    return BinaryData(m_transact_log_buffer.get(), transact_log_size());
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
        void* grown_buffer = std::realloc(m_transact_log_buffer.get(), new_capacity);
        if (!grown_buffer)
            throw std::bad_alloc();
        m_transact_log_buffer.release();
        m_transact_log_buffer.reset(static_cast<char*>(grown_buffer));
        m_transact_log_capacity = new_capacity;
    }
    char* begin = m_transact_log_buffer.get();
    *free_begin = begin + used;
    *free_end = begin + m_transact_log_capacity;
}

void TrivialReplication::transact_log_reserve(size_t n, char** free_begin, char** free_end)
{
    const char* begin = m_transact_log_buffer.get();
    size_t used = begin ? size_t(*free_begin - begin) : 0;
    internal_reserve(used, n, free_begin, free_end);
}

void TrivialReplication::transact_log_append(const char* data, size_t size, char** free_begin, char** free_end)
{
    const char* begin = m_transact_log_buffer.get();
    size_t used = begin ? size_t(*free_begin - begin) : 0;
    internal_reserve(used, size, free_begin, free_end);
    if (size)
        std::memcpy(*free_begin, data, size);
    *free_begin += size;
}

} // namespace ombix
