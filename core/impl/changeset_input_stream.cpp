/*
 * Turns a version range into one run of chunks by fetching changeset readers in batches and
 * draining each in turn. The constructor makes the first fetch; next_block makes the later ones.
 */
#include "core/impl/changeset_input_stream.hpp"

#include <algorithm>

namespace ombix {
namespace _impl {

ChangesetInputStream::ChangesetInputStream(History& history, version_type begin, version_type end)
    : m_history(history)
    , m_next_version(begin)
    , m_end_version(end)
{
    m_changesets.reserve(size_t(versions_per_fetch));
    fetch();
}

void ChangesetInputStream::fetch()
{
    m_changesets.clear();
    m_current = 0;
    if (m_next_version >= m_end_version) {
        m_valid = false;
        return;
    }
    // Versions 3 to 20 are fetched as [3, 11), [11, 19) and [19, 20); the fetch after that ends
    // the stream.
    const version_type end = std::min(m_end_version, m_next_version + versions_per_fetch);
    m_history.get_changesets(m_next_version, end, m_changesets);
    m_next_version = end;
}

bool ChangesetInputStream::next_block(const char*& begin, const char*& end)
{
    while (m_valid) {
        if (m_current == m_changesets.size()) {
            fetch();
            continue;
        }
        BinaryData chunk;
        while (m_changesets[m_current].next_chunk(chunk)) {
            if (chunk.size() != 0) {
                begin = chunk.data();
                end = chunk.data() + chunk.size();
                // m_current stays put, so the next call resumes in this same changeset.
                return true;
            }
        }
        ++m_current;
    }
    return false;
}

} // namespace _impl
} // namespace ombix
