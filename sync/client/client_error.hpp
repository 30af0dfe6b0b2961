#ifndef OMBIX_SYNC_CLIENT_CLIENT_ERROR_HPP
#define OMBIX_SYNC_CLIENT_CLIENT_ERROR_HPP

// The errors the sync client itself detects, and its reconnect modes: the
// names of sync::Client that the protocol engine below the client needs.

#include <system_error>

namespace ombix {
namespace sync {

class Client {
public:
    /// The words in parentheses name the server message the fault was found in.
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

    /// Testing makes every reconnect delay 0 or indefinite (see the delay rule).
    enum class ReconnectMode { normal = 0, testing = 1 };
};

/// Category "ombix::sync::Client::Error"; "Unknown error" outside 100-122.
const std::error_category& client_error_category() noexcept;
std::error_code make_error_code(Client::Error) noexcept;

} // namespace sync
} // namespace ombix

namespace std {
template <>
struct is_error_code_enum<ombix::sync::Client::Error> : true_type {};
} // namespace std

#endif
