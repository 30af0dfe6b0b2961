#ifndef OMBIX_SYNC_CLIENT_SERVER_URL_HPP
#define OMBIX_SYNC_CLIENT_SERVER_URL_HPP

// Sync server URLs: "ombix://host[:port][/path]" over plain TCP and
// "ombixs://host[:port][/path]" over TLS.

#include <cstdint>
#include <string>

namespace ombix {
namespace sync {

enum class Protocol { plain = 0, tls = 1 };

struct ServerUrl {
    Protocol protocol = Protocol::plain;
    std::string address;
    uint16_t port = 0;
    std::string path;
};

/// False when the URL has another scheme, user information, a query, a
/// fragment, no host, or a port that is not a decimal number from 1 to 65535.
/// Without a port: 80 or 443 with `standard_ports`, else 7800 or 7801.
bool parse_server_url(const std::string& url, bool standard_ports, ServerUrl& result);

} // namespace sync
} // namespace ombix

#endif
