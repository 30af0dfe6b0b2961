/*
 * Gathers the changesets of several messages in one flat list, their bytes copied into a single
 * buffer. add() notes offsets, and with() turns them into pointers, so what with() returns holds
 * only until the next call of add(), with() or clear().
 */
#include "sync/test_server/queued_uploads.hpp"

namespace ombix {
namespace sync {

void QueuedUploads::add(uint64_t session_ident, const std::vector<UploadedChangeset>& changesets)
{
    m_session_ident = session_ident;
    for (const UploadedChangeset& c : changesets) {
        m_offsets.push_back(m_bytes.size());
        m_bytes.append(c.data, c.size);
        m_changesets.push_back(c);
    }
    // Messages of 2 and then 3 changesets give the ends 2 and 5.
    m_ends.push_back(m_changesets.size());
}

const std::vector<UploadedChangeset>& QueuedUploads::with(const std::vector<UploadedChangeset>& last)
{
    m_all.clear();
    m_all.reserve(m_changesets.size() + last.size());
    for (size_t i = 0; i < m_changesets.size(); ++i) {
        m_all.push_back(m_changesets[i]);
        m_all.back().data = m_bytes.data() + m_offsets[i];
    }
    m_all.insert(m_all.end(), last.begin(), last.end());
    return m_all;
}

void QueuedUploads::clear() noexcept
{
    m_bytes.clear();
    m_changesets.clear();
    m_offsets.clear();
    m_ends.clear();
    m_all.clear();
    m_one.clear();
}

} // namespace sync
} // namespace ombix
