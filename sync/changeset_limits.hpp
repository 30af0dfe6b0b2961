#ifndef OMBIX_SYNC_CHANGESET_LIMITS_HPP
#define OMBIX_SYNC_CHANGESET_LIMITS_HPP

// How large one changeset may be. Client and server agree on one figure: a
// file commits no changeset of its own above it, the client uploads none, and
// the server takes none, so that whatever a file commits can go up and come
// back down to every other client of its path.

#include <cstddef>
#include <stdexcept>
#include <string>

namespace ombix {
namespace sync {

/// The largest message either side of the protocol takes, with its body
/// inflated: 16 MiB.
constexpr size_t max_sync_message_size = 16 * 1024 * 1024;
/// At most what a message's head and one changeset's header add to the
/// changeset's bytes, in an UPLOAD or a DOWNLOAD.
constexpr size_t max_changeset_overhead = 512;
/// The largest changeset: 16,776,704 bytes.
constexpr size_t max_changeset_size = max_sync_message_size - max_changeset_overhead;

/// A commit of a synchronised file whose changes take more than
/// max_changeset_size bytes; nothing of it is committed.
class ChangesetTooLarge : public std::runtime_error {
public:
    explicit ChangesetTooLarge(size_t size);
    size_t size() const noexcept
    {
        return m_size;
    }

private:
    size_t m_size;
};

} // namespace sync
} // namespace ombix

#endif
