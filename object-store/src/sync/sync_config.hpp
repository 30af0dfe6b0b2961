#ifndef OMBIX_OBJECT_STORE_SYNC_SYNC_CONFIG_HPP
#define OMBIX_OBJECT_STORE_SYNC_SYNC_CONFIG_HPP

#include "core/util/optional.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The synchronisation part of an open configuration: the user and server URL of
// a synchronised file, what its session does when the file is closed, the
// functions through which the session asks for tokens and reports errors, the
// TLS settings, its encryption key and the partial-sync switches. A plain
// value, usually shared; the user and the transformer are shared by copies and
// compared by identity.

namespace ombix {

class SyncSession;
class SyncUser;
struct SyncConfig;
struct SyncError;
namespace sync {
class ChangesetCooker;
}

/// What a session does when the last handle of its file goes.
enum class SyncSessionStopPolicy : int32_t {
    CloseImmediately = 0,
    StayOpen = 1,
    /// Stays until what was written locally has been uploaded.
    CloseAfterUpload = 2,
};

using SyncBindSessionHandler =
    std::function<void(const std::string& local_path, const SyncConfig& config, std::shared_ptr<SyncSession> session)>;
using SyncSessionErrorHandler = std::function<void(std::shared_ptr<SyncSession> session, SyncError error)>;
/// Checks one certificate of the server's chain; true accepts it.
using SyncSSLVerifyCallback = std::function<bool(const std::string& server_address, uint16_t server_port,
                                                 const char* pem_data, size_t pem_size, int preverify_ok, int depth)>;

struct SyncConfig {
    std::shared_ptr<SyncUser> user;
    std::string server_url;
    SyncSessionStopPolicy stop_policy = SyncSessionStopPolicy::CloseAfterUpload;
    /// Called by a session that needs an access token.
    SyncBindSessionHandler bind_session_handler;
    /// Receives the errors a session reports.
    SyncSessionErrorHandler error_handler;
    /// Handed to the file's sync session; two configurations of one path must share it.
    std::shared_ptr<sync::ChangesetCooker> transformer;
    /// The key of the database file; must agree with the open configuration's.
    util::Optional<std::array<char, 64>> encryption_key;
    bool client_validate_ssl = true;
    /// A file of trusted certificates for verifying the server.
    util::Optional<std::string> ssl_trust_certificate_path;
    SyncSSLVerifyCallback ssl_verify_callback;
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
    /// identifier, or by the user's identity, "/" and `partial_sync_identifier`.
    std::string effective_url() const;

    /// 40 lower-case hexadecimal digits of the SHA-1 digest of the device's
    /// client UUID, "/" and the user's local identity: this device's partial
    /// view for the user. Throws `util::BadOptionalAccess` when the sync
    /// manager has no client UUID (no metadata database).
    static std::string partial_sync_identifier(const SyncUser& user);
};

} // namespace ombix

#endif
