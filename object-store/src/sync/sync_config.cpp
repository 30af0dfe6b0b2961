#include "object-store/src/sync/sync_config.hpp"

#include "core/util/terminate.hpp"

#include <stdexcept>

namespace ombix {

SyncConfig::SyncConfig(std::shared_ptr<SyncUser> user_, std::string server_url_)
    : user(std::move(user_))
    , server_url(std::move(server_url_))
{
    if (server_url.find("/__partial/") != std::string::npos)
        throw std::invalid_argument("A Ombix URL may not contain the reserved string \"/__partial/\".");
}

std::string SyncConfig::effective_url() const
{
    if (!is_partial)
        return server_url;
    if (!custom_partial_sync_identifier)
        throw util::BadOptionalAccess();
    std::string base = server_url;
    if (!base.empty() && base.back() == '/')
        base.pop_back();
    return util::format("%1/__partial/%2", {base, *custom_partial_sync_identifier});
}

} // namespace ombix
