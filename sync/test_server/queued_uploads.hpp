#ifndef OMBIX_SYNC_TEST_SERVER_QUEUED_UPLOADS_HPP
#define OMBIX_SYNC_TEST_SERVER_QUEUED_UPLOADS_HPP

// The UPLOADs of one session that came in one read, held until the last of
// them: the history merges them in one pass, reading each changeset of the
// others once for them all, where one pass per UPLOAD read them all again for
// each. A writer that the server lags behind sends many small UPLOADs, and
// each pass costs as much as the history it has not seen. The messages'
// bytes are gone once the next message is read: their changesets are copied.

#include "sync/test_server/server_history.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ombix {
namespace sync {

class QueuedUploads {
public:
    bool empty() const noexcept
    {
        return m_ends.empty();
    }
    uint64_t session_ident() const noexcept
    {
        return m_session_ident;
    }
    /// Adds an UPLOAD of `session_ident`, the only session of those queued.
    void add(uint64_t session_ident, const std::vector<UploadedChangeset>&);
    /// The changesets of the queued UPLOADs and of `last`, in order.
    const std::vector<UploadedChangeset>& with(const std::vector<UploadedChangeset>& last);
    /// The changesets of the queued UPLOADs and of `last` one UPLOAD at a time,
    /// in order, until `take` refuses one (answers false).
    template <class F>
    void each_message(const std::vector<UploadedChangeset>& last, F take)
    {
        const std::vector<UploadedChangeset>& all = with(last);
        size_t begin = 0;
        for (size_t end : m_ends) {
            m_one.assign(all.begin() + begin, all.begin() + end);
            if (!take(m_one))
                return;
            begin = end;
        }
        m_one.assign(all.begin() + begin, all.end());
        if (!last.empty())
            take(m_one);
    }
    void clear() noexcept;

private:
    uint64_t m_session_ident = 0;
    std::string m_bytes;
    /// Their data pointers are set by with(): m_bytes moves as it grows.
    std::vector<UploadedChangeset> m_changesets;
    /// Where each changeset's bytes begin in m_bytes.
    std::vector<size_t> m_offsets;
    /// Where each queued UPLOAD ends in m_changesets.
    std::vector<size_t> m_ends;
    std::vector<UploadedChangeset> m_all;
    std::vector<UploadedChangeset> m_one;
};

} // namespace sync
} // namespace ombix

#endif
