/*
 * Turns the client's error enumerators into std::error_code values and those values into texts.
 * make_error_code pairs an enumerator's number with the one category object, and message() maps
 * the number to a text by its distance from 100. The table therefore has to keep the order of
 * Client::Error without gaps: a new enumerator needs its text at the matching position.
 */
#include "sync/client/client_error.hpp"

#include <string>

namespace ombix {
namespace sync {

namespace {

// Indexed by value - 100.
const char* const messages[] = {
    "Connection closed (no error)",
    "Unknown type of input message",
    "Bad syntax in input message head",
    "Limits exceeded in input message",
    "Bad session identifier in input message",
    "Bad input message order",
    "Bad client file identifier (IDENT)",
    "Bad progress information (DOWNLOAD)",
    "Bad changeset header syntax",
    "Bad changeset size in changeset header (DOWNLOAD)",
    "Bad origin file identifier in changeset header (DOWNLOAD)",
    "Bad server version in changeset header (DOWNLOAD)",
    "Bad changeset (DOWNLOAD)",
    "Bad request identifier (MARK)",
    "Bad error code (ERROR)",
    "Bad compression (DOWNLOAD)",
    "Bad last integrated client version in changeset header (DOWNLOAD)",
    "SSL server certificate rejected",
    "Timeout on reception of PONG respone message",
    "Bad client file identifier salt (IDENT)",
    "Bad file identifier (ALLOC)",
    "Sync connection was not fully established in time",
    "Bad timestamp (PONG)",
};

class ClientErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override
    {
        return "ombix::sync::Client::Error";
    }
    std::string message(int value) const override
    {
        const int index = value - 100;
        // Value 118 gives index 18, the PONG text; 99 gives -1 and 123 gives 23, one past the last
        // of the 23 entries, so both get the fallback.
        if (index >= 0 && index < int(sizeof messages / sizeof *messages))
            return messages[index];
        return "Unknown error";
    }
};

} // namespace

// Error codes compare their categories by address, so every code must refer to this single object.
const std::error_category& client_error_category() noexcept
{
    // Never destroyed: error codes may be compared in static destructors.
    static const ClientErrorCategory* category = new ClientErrorCategory;
    return *category;
}

std::error_code make_error_code(Client::Error error) noexcept
{
    return std::error_code(int(error), client_error_category());
}

} // namespace sync
} // namespace ombix
