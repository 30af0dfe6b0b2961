/*
 * Keeps a bounded number of files open: access() returns the history of an open slot, or opens the
 * slot after closing the least recently used one when the limit is reached. Open slots form a
 * circular doubly linked list headed by m_first, the most recently used, so m_first->m_previous is
 * the oldest.
 */
#include "sync/client/file_access_cache.hpp"

namespace ombix {
namespace sync {

// A limit below 1 becomes 1, so the list is not empty when access() evicts through m_first.
FileAccessCache::FileAccessCache(int64_t max_open_files, util::Logger& logger)
    : m_limit(max_open_files < 1 ? 1 : max_open_files)
    , m_logger(logger)
{
}

// The returned reference lasts until the slot closes, which accessing another slot can cause.
ClientHistory& FileAccessCache::access(Slot& slot)
{
    if (slot.is_open()) {
        m_logger.trace("Using already open Ombix file: %1", slot.m_path);
        if (m_first != &slot) {
            unlink(slot);
            insert_first(slot);
        }
        return *slot.m_history;
    }
    // With a limit of 2 and A opened before B, accessing C closes A; if A was accessed again after
    // B, B closes instead.
    if (m_num_open >= m_limit)
        close(*m_first->m_previous);
    open(slot);
    return *slot.m_history;
}

void FileAccessCache::open(Slot& slot)
{
    m_logger.detail("Opening Ombix file: %1", slot.m_path);
    ClientHistory::Config config;
    config.owner_is_sync_agent = true;
    config.changeset_cooker = slot.m_changeset_cooker;
    std::unique_ptr<ClientHistory> history = create_client_history(slot.m_path, config);
    SharedGroupOptions options(Durability::full);
    if (slot.m_encryption_key)
        options.encryption_key = slot.m_encryption_key->data();
    options.allow_file_format_upgrade = true;
    // Nothing is kept when this throws: the slot stays closed.
    auto shared_group = std::make_unique<SharedGroup>(*history, options);
    slot.m_history = std::move(history);
    slot.m_shared_group = std::move(shared_group);
    insert_first(slot);
    ++m_num_open;
}

void FileAccessCache::close(Slot& slot, bool log)
{
    if (!slot.is_open())
        return;
    if (log)
        m_logger.detail("Closing Ombix file: %1", slot.m_path);
    --m_num_open;
    unlink(slot);
    slot.release();
}

void FileAccessCache::insert_first(Slot& slot) noexcept
{
    if (!m_first) {
        slot.m_next = slot.m_previous = &slot;
    }
    else {
        slot.m_next = m_first;
        slot.m_previous = m_first->m_previous;
        slot.m_previous->m_next = &slot;
        m_first->m_previous = &slot;
    }
    m_first = &slot;
}

void FileAccessCache::unlink(Slot& slot) noexcept
{
    // The head moves on while the slot's links are still intact; a slot that is its own successor
    // was the last one, leaving the list empty.
    if (m_first == &slot)
        m_first = slot.m_next == &slot ? nullptr : slot.m_next;
    slot.m_previous->m_next = slot.m_next;
    slot.m_next->m_previous = slot.m_previous;
    slot.m_next = slot.m_previous = nullptr;
}

FileAccessCache::Slot::Slot(FileAccessCache& cache, std::string path,
                            std::optional<std::array<char, 64>> encryption_key,
                            std::shared_ptr<ChangesetCooker> cooker)
    : m_path(std::move(path))
    , m_cache(cache)
    , m_encryption_key(std::move(encryption_key))
    , m_changeset_cooker(std::move(cooker))
{
}

// Uses the cache's list and count, so the cache must outlive an open slot.
FileAccessCache::Slot::~Slot()
{
    if (!is_open())
        return;
    --m_cache.m_num_open;
    m_cache.unlink(*this);
    release();
}

void FileAccessCache::Slot::release() noexcept
{
    // The SharedGroup stands on the history: it goes first.
    m_shared_group.reset();
    m_history.reset();
}

} // namespace sync
} // namespace ombix
