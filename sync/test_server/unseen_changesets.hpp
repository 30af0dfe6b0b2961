#ifndef OMBIX_SYNC_TEST_SERVER_UNSEEN_CHANGESETS_HPP
#define OMBIX_SYNC_TEST_SERVER_UNSEEN_CHANGESETS_HPP

// The changesets of a server history that one client file had not seen, each
// in the form the file's uploads merge with, parsed and indexed once and kept
// between the file's uploads with the merge that indexes them. A file that
// lags far behind the others then pays, for each upload, for the changesets
// the upload meets, not for the parse and the index of all it has not seen.
// Not thread-safe: owned by the history.

#include "sync/changeset.hpp"
#include "sync/merge.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

namespace ombix {
namespace sync {

class UnseenChangesets {
public:
    /// Holds none yet: what follows `server_version` is added in order.
    explicit UnseenChangesets(uint64_t server_version);

    /// The server version after which the file's changesets are held.
    uint64_t start() const noexcept
    {
        return m_start;
    }
    /// Every changeset of another file up to this version is held.
    uint64_t end() const noexcept
    {
        return m_end;
    }

    /// Adds the changeset of `changeset->version`, above those held, parsed
    /// from `bytes` bytes.
    void add(std::unique_ptr<Changeset> changeset, size_t bytes);
    /// What the changesets held cost, roughly: the bytes they were parsed
    /// from and a fixed amount for each.
    size_t bytes() const noexcept
    {
        return m_bytes;
    }
    /// The history has been looked at up to `server_version`.
    void set_end(uint64_t server_version) noexcept
    {
        m_end = server_version;
    }
    /// Drops the changesets the file has seen up to `server_version` once they
    /// are as many as the rest: the rescan this takes is paid by the drops.
    void forget_through(uint64_t server_version);

    /// Merges with the changesets held; its floor selects those an upload
    /// had not seen.
    Merge& merge() noexcept
    {
        return *m_merge;
    }

    /// Its file uploads now, as the `upload`th upload of the path.
    void use(uint64_t upload) noexcept
    {
        // A file that uploads in bursts is judged by the gaps between them,
        // which the uploads within a burst shorten only slowly.
        m_period = m_last_use == 0 ? 0 : std::max(upload - m_last_use, m_period - m_period / 4);
        m_last_use = upload;
    }
    /// Which of the kept states goes first when the server keeps too much, at
    /// the `now`th upload: the larger the sooner. A file that has missed its
    /// turn (it waited twice as long as between its uploads so far, or
    /// uploaded once) goes first, the longest idle first; of the files taking
    /// turns, the one whose next upload is expected last, so that with more
    /// writers taking turns than fit, most keep theirs, where dropping the
    /// least recently used would drop each one just before its turn.
    std::pair<bool, uint64_t> drop_rank(uint64_t now) const noexcept
    {
        if (m_period == 0 || now - m_last_use > 2 * m_period)
            return {true, ~m_last_use};
        return {false, m_last_use + m_period};
    }

private:
    uint64_t m_last_use = 0;
    uint64_t m_period = 0;
    uint64_t m_start;
    uint64_t m_end;
    struct Held {
        std::unique_ptr<Changeset> changeset;
        size_t bytes;
    };
    std::deque<Held> m_held;
    size_t m_bytes = 0;
    std::unique_ptr<Merge> m_merge;
};

} // namespace sync
} // namespace ombix

#endif
