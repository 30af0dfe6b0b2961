/*
 * Splits a sync server URL into protocol, address, port and path, refusing it at the first part
 * that does not fit. The scheme is settled first because the default port depends on it.
 */
#include "sync/client/server_url.hpp"

#include "core/util/net/uri.hpp"

#include <charconv>

namespace ombix {
namespace sync {

bool parse_server_url(const std::string& url, bool standard_ports, ServerUrl& result)
{
    util::Uri uri(url);
    uri.normalize();
    Protocol protocol;
    if (uri.get_scheme() == "ombix:")
        protocol = Protocol::plain;
    else if (uri.get_scheme() == "ombixs:")
        protocol = Protocol::tls;
    else
        return false;

    std::string userinfo, host, port_text;
    if (!uri.split_authority(userinfo, host, port_text))
        return false;
    if (!userinfo.empty() || host.empty() || !uri.get_query().empty() || !uri.get_frag().empty())
        return false;

    uint16_t port;
    if (port_text.empty()) {
        port = protocol == Protocol::tls ? (standard_ports ? 443 : 7801) : (standard_ports ? 80 : 7800);
    }
    else {
        const char* end = port_text.data() + port_text.size();
        // from_chars reads plain digits only: no sign, no space, no locale.
        const std::from_chars_result read = std::from_chars(port_text.data(), end, port);
        // For "70000" ec reports out of range; for "80x" reading stops at the x, short of end.
        // Port 0 parses but is refused here.
        if (read.ec != std::errc() || read.ptr != end || port == 0)
            return false;
    }
    // Written only after every check has passed, so a refused URL leaves the caller's result
    // untouched.
    result.protocol = protocol;
    result.address = std::move(host);
    result.port = port;
    result.path = uri.get_path();
    return true;
}

} // namespace sync
} // namespace ombix
