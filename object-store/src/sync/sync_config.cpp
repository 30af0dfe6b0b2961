/*
 * Checks the server URL of a configuration and derives from it the URL a session binds to. A
 * configuration without partial sync uses the server URL unchanged; a partial one appends the
 * reserved marker and an identifier, either the custom one or one built from the user and this
 * device.
 */
#include "object-store/src/sync/sync_config.hpp"

#include "core/util/format.hpp"
#include "object-store/src/sync/file_sync_impl.hpp"
#include "object-store/src/sync/sync_manager.hpp"
#include "object-store/src/sync/sync_user.hpp"
#include "sync/sha1.hpp"

#include <stdexcept>

namespace ombix {

SyncConfig::SyncConfig(std::shared_ptr<SyncUser> user_, std::string server_url_)
    : user(std::move(user_))
    , server_url(std::move(server_url_))
{
    // Reads the member, because the parameter server_url_ has already been moved from.
    if (server_url.find("/__partial/") != std::string::npos)
        throw std::invalid_argument("A Ombix URL may not contain the reserved string \"/__partial/\".");
    // A handle opened with this configuration reaches its session through it.
    register_file_sync();
}

std::string SyncConfig::effective_url() const
{
    if (!is_partial)
        return server_url;
    std::string base = server_url;
    // Avoids a double slash: "host/a/" and "host/a" both lead to "host/a/__partial/".
    if (!base.empty() && base.back() == '/')
        base.pop_back();
    if (custom_partial_sync_identifier)
        return util::format("%1/__partial/%2", {base, *custom_partial_sync_identifier});
    // A null user is accepted until here, as the custom identifier needs none.
    if (!user)
        throw std::logic_error("A partial sync configuration without a custom identifier needs a user.");
    return util::format("%1/__partial/%2/%3", {base, user->identity(), partial_sync_identifier(*user)});
}

std::string SyncConfig::partial_sync_identifier(const SyncUser& user)
{
    const std::string text = SyncManager::shared().client_uuid() + "/" + user.local_identity();
    unsigned char digest[20];
    sync::sha1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(40);
    for (unsigned char byte : digest) {
        // High half first: byte 0x3f becomes "3f", so 20 bytes fill the 40 reserved characters.
        out += hex[byte >> 4];
        out += hex[byte & 0xf];
    }
    return out;
}

} // namespace ombix
