#ifndef OMBIX_SYNC_CLIENT_PROTOCOL_ERROR_HPP
#define OMBIX_SYNC_CLIENT_PROTOCOL_ERROR_HPP

// The errors of the sync protocol: the codes a server reports in ERROR
// messages (ProtocolError) and those the client finds in what the server sends
// or in the connection's timing (Client::Error). Codes of the two are told
// apart by their category, never by value alone.

#include <system_error>

namespace ombix {
namespace sync {

/// Values 100-113 concern a whole connection, 200-216 one session; every other
/// value is unknown.
enum class ProtocolError {
    connection_closed = 100,
    other_error = 101,
    unknown_message = 102,
    bad_syntax = 103,
    limits_exceeded = 104,
    wrong_protocol_version = 105,
    bad_session_ident = 106,
    reuse_of_session_ident = 107,
    bound_in_other_session = 108,
    bad_message_order = 109,
    bad_decompression = 110,
    bad_changeset_header_syntax = 111,
    bad_changeset_size = 112,
    bad_changesets = 113,

    session_closed = 200,
    other_session_error = 201,
    token_expired = 202,
    bad_authentication = 203,
    illegal_ombix_path = 204,
    no_such_ombix = 205,
    permission_denied = 206,
    bad_server_file_ident = 207,
    bad_client_file_ident = 208,
    bad_server_version = 209,
    bad_client_version = 210,
    diverging_histories = 211,
    bad_changeset = 212,
    superseded = 213,
    partial_sync_disabled = 214,
    unsupported_session_feature = 215,
    bad_origin_file_ident = 216,
};

/// Category "ombix::sync::ProtocolError"; "Unknown error" for unknown values.
const std::error_category& protocol_error_category() noexcept;
std::error_code make_error_code(ProtocolError) noexcept;

/// The text of a known ProtocolError value, or null: a server's code is
/// accepted exactly when this gives text.
const char* get_protocol_error_message(int error_code) noexcept;

inline bool is_session_level_error(int error_code) noexcept
{
    return error_code >= 200 && error_code <= 299;
}

} // namespace sync
} // namespace ombix

namespace std {
template <>
struct is_error_code_enum<ombix::sync::ProtocolError> : true_type {};
} // namespace std

#endif
