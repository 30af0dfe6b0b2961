#ifndef OMBIX_SYNC_CLIENT_CLIENT_HPP
#define OMBIX_SYNC_CLIENT_CLIENT_HPP

// One sync client: the event loop, the connections to the sync servers and
// the cache of the local files it keeps open. It runs on a thread that the
// caller gives it through run(); every callback of its sessions runs there.

#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

namespace ombix {
namespace util {
class Logger;
}
namespace sync {

class ChangesetCooker;
class ClientImpl;

class Client {
public:
    /// The faults the client itself finds in what the server sends or in the
    /// connection's timing; the words in parentheses name the server message
    /// the fault was found in.
    enum class Error {
        connection_closed = 100,
        unknown_message = 101,
        bad_syntax = 102,
        limits_exceeded = 103,
        bad_session_ident = 104,
        bad_message_order = 105,
        bad_client_file_ident = 106,
        bad_progress = 107,
        bad_changeset_header_syntax = 108,
        bad_changeset_size = 109,
        bad_origin_file_ident = 110,
        bad_server_version = 111,
        bad_changeset = 112,
        bad_request_ident = 113,
        bad_error_code = 114,
        bad_compression = 115,
        bad_client_version = 116,
        ssl_server_cert_rejected = 117,
        pong_timeout = 118,
        bad_client_file_ident_salt = 119,
        bad_file_ident = 120,
        connect_timeout = 121,
        bad_timestamp = 122,
    };

    /// The default of Config::max_message_size: room above the 16 MiB a server
    /// commonly takes in one upload, so that a changeset it accepted comes
    /// back in a download, whose head is longer, without being refused.
    static constexpr uint64_t default_max_message_size = 32 * 1024 * 1024;

    /// Testing makes every reconnect delay 0 or indefinite (see the delay rule).
    enum class ReconnectMode { normal = 0, testing = 1 };

    struct Config {
        /// How many local files are open at once.
        int64_t max_open_files = 256;
        /// Not owned; null: the built-in standard-error logger.
        util::Logger* logger = nullptr;
        /// Default ports 80 and 443 instead of 7800 and 7801.
        bool standard_ports = true;
        ReconnectMode reconnect_mode = ReconnectMode::normal;
        /// Every session gets a connection of its own.
        bool one_connection_per_session = true;
        /// Nothing is read from or written to the client history (testing).
        bool dry_run = false;
        /// For sessions whose configuration gives none.
        std::shared_ptr<ChangesetCooker> changeset_processor;
        /// Ms from the start of a connection attempt to the completed
        /// WebSocket handshake: a server that cannot be reached (a device
        /// without a network path, a port that drops packets) is reported,
        /// and tried again, after this long.
        int64_t connect_timeout = 30000;
        /// Ms the TLS handshake of an "ombixs:" connection may take, within
        /// the connect timeout. A server that does not speak TLS reads the
        /// handshake as the start of a request and waits for the rest; this
        /// ends the wait with an error that says so.
        int64_t tls_handshake_timeout = 10000;
        int64_t connection_linger_time = 30000;  // ms
        int64_t ping_keepalive_period = 600000;  // ms
        int64_t pong_keepalive_timeout = 600000; // ms
        bool upload_compaction = true;
        bool tcp_no_delay = false;
        /// Bytes: the largest message received from a server, and the largest
        /// DOWNLOAD body once inflated; a larger one ends the connection with
        /// a fatal error (bad_message from the WebSocket, or limits_exceeded).
        /// Memory for a message is taken only as it arrives. Above 0.
        uint64_t max_message_size = default_max_message_size;
        /// Called on the event-loop thread with every measured round trip, ms.
        std::function<void(int64_t)> roundtrip_time_handler;
        /// Called on the event-loop thread with a file's path after the client
        /// has committed there what another process waits for (a download
        /// check of a standing-by session, asked for or answered): for the
        /// application to wake the processes that follow the file, as its
        /// own commits do. The waiting process also looks every quarter of a
        /// second.
        std::function<void(const std::string& path)> wake_other_processes;
    };

    /// Nothing connects yet. Throws std::system_error when the event loop
    /// cannot be made.
    Client();
    explicit Client(Config);
    /// No thread may be inside run(), and every Session of the client must be gone.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// Runs the event loop on the calling thread until stop(); at once when
    /// stopped before. An exception thrown by a session's callback leaves it.
    void run();
    /// Any thread; final. Pending completion handlers are never called.
    void stop() noexcept;
    /// Any thread but run()'s: returns once every session destroyed before
    /// the call has closed its file on the event loop, or the client has
    /// stopped. A file is then free for whoever replaces or deletes it.
    void wait_for_destroyed_sessions();
    /// Any thread: whether a session of the file at `path` bound now would
    /// stand by, another process holding the file's session.
    bool stands_by_on_bind(const std::string& path);

private:
    std::unique_ptr<ClientImpl> m_impl;
    friend class Session;
};

/// An error code of the category "ombix::sync::Client::Error".
std::error_code make_error_code(Client::Error) noexcept;

} // namespace sync
} // namespace ombix

namespace std {
template <>
struct is_error_code_enum<ombix::sync::Client::Error> : true_type {};
} // namespace std

#endif
