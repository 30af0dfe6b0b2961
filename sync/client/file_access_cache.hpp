#ifndef OMBIX_SYNC_CLIENT_FILE_ACCESS_CACHE_HPP
#define OMBIX_SYNC_CLIENT_FILE_ACCESS_CACHE_HPP

// The local files the sync client has open, each through its own history and
// SharedGroup (the file's sync agent), at most a fixed number at once: opening
// one more closes the least recently used first. Each session has one slot.
// Event-loop thread only.

#include "core/group/group_shared.hpp"
#include "core/util/logger.hpp"
#include "sync/client_history.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ombix {
namespace sync {

class FileAccessCache {
public:
    class Slot;

    FileAccessCache(int64_t max_open_files, util::Logger&);
    FileAccessCache(const FileAccessCache&) = delete;
    FileAccessCache& operator=(const FileAccessCache&) = delete;

    /// Opens the slot's file when it is closed (closing the least recently
    /// used one when the limit is reached) and makes it the most recently
    /// used. Throws what opening throws (among them MultipleSyncAgents); the
    /// slot then stays closed. Its history is valid until the next access of
    /// another slot or its close.
    ClientHistory& access(Slot&);
    /// Does nothing for a closed slot.
    void close(Slot&, bool log = true);

    int64_t num_open() const noexcept
    {
        return m_num_open;
    }

private:
    Slot* m_first = nullptr; // most recently used; its previous is the least
    int64_t m_num_open = 0;
    const int64_t m_limit;
    util::Logger& m_logger;

    void open(Slot&);
    void insert_first(Slot&) noexcept;
    void unlink(Slot&) noexcept;
};

class FileAccessCache::Slot {
public:
    Slot(FileAccessCache&, std::string path, std::optional<std::array<char, 64>> encryption_key,
         std::shared_ptr<ChangesetCooker>);
    /// Closes the file, without logging.
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    const std::string& path() const noexcept
    {
        return m_path;
    }
    bool is_open() const noexcept
    {
        return bool(m_shared_group);
    }
    /// Open slots only.
    SharedGroup& shared_group() noexcept
    {
        return *m_shared_group;
    }

private:
    const std::string m_path;
    FileAccessCache& m_cache;
    Slot* m_previous = nullptr;
    Slot* m_next = nullptr;
    std::unique_ptr<ClientHistory> m_history;
    std::unique_ptr<SharedGroup> m_shared_group;
    const std::optional<std::array<char, 64>> m_encryption_key;
    const std::shared_ptr<ChangesetCooker> m_changeset_cooker;

    void release() noexcept;
    friend class FileAccessCache;
};

} // namespace sync
} // namespace ombix

#endif
