#ifndef OMBIX_SYNC_CLIENT_SESSION_HPP
#define OMBIX_SYNC_CLIENT_SESSION_HPP

// One synchronised local file served by a sync::Client: made with its path and
// configuration, given its callbacks, bound to a server once, then asked to
// announce local commits, to wait for uploads or downloads, to take a new
// token, to retry at once or to move to another server. Those requests may
// come from any thread; each is queued to the client's event loop and takes
// effect there, in the order one thread made them. Destroying the session
// hands it back to the client, which winds it down without waiting.

#include "core/group/group_shared_lock_file.hpp"
#include "sync/client/client.hpp"
#include "sync/client/server_url.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace ombix {
namespace sync {

class SessionWrapper;

/// From bind(): the URL does not name a sync server.
class BadServerUrl : public std::exception {
public:
    const char* what() const noexcept override
    {
        return "Bad server URL";
    }
};

class Session {
public:
    struct Config {
        /// The path of the handshake is this, "/" and the percent-encoded server path.
        std::string service_identifier = "/ombix-sync";
        /// Carries the token in the WebSocket handshake.
        std::string authorization_header_name = "Authorization";
        /// Further headers of the handshake; one named as the authorization
        /// header (in any case) replaces it.
        std::map<std::string, std::string> custom_http_headers;
        /// Sessions with different labels never share a connection.
        std::string label;
        /// False accepts any certificate an "ombixs:" server shows.
        bool verify_server_certificate = true;
        /// Trusted certificates (PEM) instead of the system's; a file that
        /// cannot be read ends the connection with a fatal error.
        std::optional<std::string> trust_certificate_path;
        /// (address, port, PEM, PEM size, pre-verification result, depth) → accept:
        /// asked for each certificate of the server's chain, from the root down
        /// to depth 0, when verifying without a trust file; its answer replaces
        /// the trust store's verdict.
        std::function<bool(const std::string&, uint16_t, const char*, size_t, int, int)>
            certificate_verify_callback;
        /// For the file's history; null: the client's.
        std::shared_ptr<ChangesetCooker> changeset_processor;
        /// The key the local file is encrypted with.
        std::optional<std::array<char, 64>> encryption_key;
    };

    enum class ConnectionState { disconnected = 0, connecting = 1, connected = 2 };

    /// What comes with every change to `disconnected`; the message is valid
    /// only during the call.
    struct ErrorInfo {
        std::error_code error_code;
        bool is_fatal;
        const std::string& detailed_message;
    };

    using TransactCallback = std::function<void(VersionID old_version, VersionID new_version)>;
    /// (downloaded, downloadable, uploaded, uploadable, progress version,
    /// snapshot version); progress version is 0 until the first DOWNLOAD.
    using ProgressHandler = std::function<void(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)>;
    /// The error information is present exactly for `disconnected`.
    using StateListener = std::function<void(ConnectionState, const ErrorInfo*)>;
    using ErrorHandler = std::function<void(std::error_code, bool is_fatal, const std::string& message)>;
    using WaitHandler = std::function<void(std::error_code)>;

    /// Nothing is opened or sent before bind(). Throws std::invalid_argument
    /// for a configuration whose handshake headers or service identifier hold
    /// a carriage return, line feed or NUL, or that names a "Content-Length"
    /// header (in any case).
    Session(Client&, std::string local_path);
    Session(Client&, std::string local_path, Config);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Before bind() only: the event loop reads them without a lock.
    void set_transact_callback(TransactCallback);
    void set_progress_callback(ProgressHandler);
    void set_state_listener(StateListener);
    /// A listener that hears only the changes to `disconnected`.
    void set_error_handler(ErrorHandler);

    /// Once. Throws BadServerUrl, changing nothing, for a URL that is not
    /// "ombix://host[:port][/path]" or "ombixs://...", and std::invalid_argument
    /// for an address or token holding a carriage return, line feed or NUL
    /// (as refresh() and override_server() do).
    void bind(const std::string& server_url, std::string signed_user_token);
    void bind(std::string server_address, std::string server_path, std::string signed_user_token,
              uint16_t server_port, Protocol);

    /// A local commit produced `version`; it is uploaded.
    void nonsync_transact_notify(uint64_t version);
    /// Resumes the session if an error suspended it, and lets its connection
    /// try again at once.
    void cancel_reconnect_delay();
    /// Calls `handler` once on the event loop when everything asked for is
    /// done (no error), when the session is wound down (no error), or at
    /// once with operation_aborted when it was not yet bound on the event
    /// loop; never when the client stops first.
    void async_wait_for(bool upload_completion, bool download_completion, WaitHandler);
    /// The new token goes to the server and serves later connections.
    void refresh(std::string signed_user_token);
    /// Moves the session to another server with the same protocol and label.
    void override_server(std::string server_address, uint16_t server_port);
    /// Whether a live session of another process holds the file's sync agent
    /// role, so that this one stands by: it binds nowhere, its waits and
    /// progress are answered from what that process records in the file, and
    /// it takes the role (binding as usual) once that process ends or dies.
    bool is_standing_by() const noexcept;

private:
    Client& m_client;
    std::shared_ptr<SessionWrapper> m_impl;
};

} // namespace sync
} // namespace ombix

#endif
