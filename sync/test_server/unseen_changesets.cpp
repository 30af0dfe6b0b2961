#include "sync/test_server/unseen_changesets.hpp"

#include <algorithm>

namespace ombix {
namespace sync {

UnseenChangesets::UnseenChangesets(uint64_t server_version)
    : m_start(server_version)
    , m_end(server_version)
    , m_merge(std::make_unique<Merge>(nullptr, 0, nullptr))
{
}

void UnseenChangesets::add(std::unique_ptr<Changeset> changeset)
{
    Changeset* added = changeset.get();
    m_held.push_back(std::move(changeset));
    m_merge->add_locals(&added, 1);
}

void UnseenChangesets::forget_through(uint64_t server_version)
{
    const auto seen =
        std::partition_point(m_held.begin(), m_held.end(), [server_version](const std::unique_ptr<Changeset>& c) {
            return c->version <= server_version;
        });
    const size_t count = size_t(seen - m_held.begin());
    if (count == 0 || count < m_held.size() - count)
        return;
    // The merge lets go before the changesets go.
    m_merge->remove_locals_through(server_version);
    m_held.erase(m_held.begin(), seen);
    m_start = std::max(m_start, server_version);
}

} // namespace sync
} // namespace ombix
