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

void UnseenChangesets::add(std::unique_ptr<Changeset> changeset, size_t bytes)
{
    Changeset* added = changeset.get();
    // A parsed changeset and its entries in the merge's index take about this
    // much beside what its bytes become: a small one costs far more than its
    // bytes.
    constexpr size_t held_overhead = 1024;
    bytes += held_overhead;
    m_held.push_back({std::move(changeset), bytes});
    m_bytes += bytes;
    m_merge->add_locals(&added, 1);
}

void UnseenChangesets::forget_through(uint64_t server_version)
{
    const auto seen = std::partition_point(m_held.begin(), m_held.end(), [server_version](const Held& held) {
        return held.changeset->version <= server_version;
    });
    const size_t count = size_t(seen - m_held.begin());
    if (count == 0 || count < m_held.size() - count)
        return;
    // The merge lets go before the changesets go.
    m_merge->remove_locals_through(server_version);
    for (auto i = m_held.begin(); i != seen; ++i)
        m_bytes -= i->bytes;
    m_held.erase(m_held.begin(), seen);
    m_start = std::max(m_start, server_version);
}

} // namespace sync
} // namespace ombix
