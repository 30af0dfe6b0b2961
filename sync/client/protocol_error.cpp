/*
 * Turns the numbers of sync protocol errors into texts and std::error_code values.
 * get_protocol_error_message picks one of two tables by the range of the code and gives null
 * outside both. The category's message() goes through the same lookup, and make_error_code pairs a
 * value with the one shared category object, whose address is what std::error_category compares.
 */
#include "sync/client/protocol_error.hpp"

#include <string>

namespace ombix {
namespace sync {

namespace {

// Indexed by code minus 100, so the order must follow the enum: 105 reads entry 5, the wrong
// protocol version text.
const char* const connection_messages[] = {
    "Connection closed (no error)",
    "Other connection level error",
    "Unknown type of input message",
    "Bad syntax in input message head",
    "Limits exceeded in input message",
    "Wrong protocol version (CLIENT)",
    "Bad session identifier in input message",
    "Overlapping reuse of session identifier (BIND)",
    "Client file bound in other session (IDENT)",
    "Bad input message order",
    "Bad decompression of message",
    "Bad changeset header syntax",
    "Bad changeset size",
    "Bad changesets",
};

// Indexed by code minus 200: 216 reads entry 16, the last. A text inserted in the middle would
// shift those of the codes after it.
const char* const session_messages[] = {
    "Session closed (no error)",
    "Other session level error",
    "Access token expired",
    "Bad user authentication (BIND, REFRESH)",
    "Illegal Ombix path (BIND)",
    "No such Ombix (BIND)",
    "Permission denied (BIND, REFRESH)",
    "Bad server file identifier (IDENT)",
    "Bad client file identifier (IDENT)",
    "Bad server version (IDENT, UPLOAD)",
    "Bad client version (IDENT, UPLOAD)",
    "Diverging histories (IDENT)",
    "Bad changeset (UPLOAD)",
    "Superseded by new session for same client-side file",
    "Partial sync disabled",
    "Unsupported session-level feature",
    "Bad origin file identifier (UPLOAD)",
};

constexpr int num_connection_messages = int(sizeof connection_messages / sizeof *connection_messages);
constexpr int num_session_messages = int(sizeof session_messages / sizeof *session_messages);

class ProtocolErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override
    {
        return "ombix::sync::ProtocolError";
    }
    std::string message(int value) const override
    {
        // A std::string must not be built from a null pointer, so an unknown code such as 217 gets
        // a fallback text.
        const char* text = get_protocol_error_message(value);
        return text ? text : "Unknown error";
    }
};

} // namespace

const char* get_protocol_error_message(int error_code) noexcept
{
    if (error_code >= 100 && error_code < 100 + num_connection_messages)
        return connection_messages[error_code - 100];
    if (error_code >= 200 && error_code < 200 + num_session_messages)
        return session_messages[error_code - 200];
    return nullptr;
}

const std::error_category& protocol_error_category() noexcept
{
    // Never destroyed: error codes may be compared in static destructors.
    static const ProtocolErrorCategory* category = new ProtocolErrorCategory;
    return *category;
}

std::error_code make_error_code(ProtocolError error) noexcept
{
    return std::error_code(int(error), protocol_error_category());
}

} // namespace sync
} // namespace ombix
