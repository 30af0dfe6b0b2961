#ifndef OMBIX_IMPL_CHANGESET_INPUT_STREAM_HPP
#define OMBIX_IMPL_CHANGESET_INPUT_STREAM_HPP

#include "core/impl/history.hpp"
#include "core/impl/input_stream.hpp"

#include <cstdint>
#include <vector>

namespace ombix {
namespace _impl {

/// The changesets that lead from version `begin` to version `end`, read from a
/// history as one stream of chunks, in version order: each changeset chunk by
/// chunk as stored, empty ones contributing nothing. Readers are fetched from
/// the history for a few versions at a time. The history must hold every
/// changeset of the range, and keep it (a read lock on `begin` does) while the
/// stream is read. Whatever the history throws passes through.
class ChangesetInputStream : public NoCopyInputStream {
public:
    using version_type = History::version_type;
    static constexpr version_type versions_per_fetch = 8;

    ChangesetInputStream(History& history, version_type begin, version_type end);
    bool next_block(const char*& begin, const char*& end) override;

private:
    History& m_history;
    version_type m_next_version;
    version_type m_end_version;
    std::vector<ChunkedBinaryValue> m_changesets;
    size_t m_current = 0;
    bool m_valid = true;

    void fetch();
};

} // namespace _impl
} // namespace ombix

#endif
