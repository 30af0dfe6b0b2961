#ifndef OMBIX_OBJECT_STORE_SYNC_SYNC_CONFIG_HPP
#define OMBIX_OBJECT_STORE_SYNC_SYNC_CONFIG_HPP

#include "core/util/optional.hpp"

#include <array>
#include <memory>
#include <string>

// The synchronisation part of an open configuration: the user and server URL of
// a synchronised file, its encryption key and the partial-sync switches. A
// plain value, usually shared; the user and the transformer are shared by
// copies and compared by identity.

namespace ombix {

class SyncUser;
namespace sync {
class ChangesetProcessor;
}

struct SyncConfig {
    std::shared_ptr<SyncUser> user;
    std::string server_url;
    /// Handed to the file's sync session; two configurations of one path must share it.
    std::shared_ptr<sync::ChangesetProcessor> transformer;
    /// The key of the database file; must agree with the open configuration's.
    util::Optional<std::array<char, 64>> encryption_key;
    bool is_partial = false;
    /// Replaces the per-user, per-device part of the partial-sync URL.
    util::Optional<std::string> custom_partial_sync_identifier;
    /// A new session opens the file once to check its history.
    bool check_history_on_open = true;

    /// Throws `std::invalid_argument` when the URL contains "/__partial/", which
    /// names the partial views of a file.
    SyncConfig(std::shared_ptr<SyncUser> user, std::string server_url);

    /// The URL a session binds to: the server URL, or for partial sync the URL
    /// (without one trailing "/") followed by "/__partial/" and the custom
    /// identifier. Throws `util::BadOptionalAccess` for a partial configuration
    /// without a custom identifier: its per-device identifier needs the client
    /// identity of the sync metadata database, which is not available.
    std::string effective_url() const;
};

} // namespace ombix

#endif
