#ifndef OMBIX_OBJECT_STORE_SYNC_SYNC_USER_KEY_HPP
#define OMBIX_OBJECT_STORE_SYNC_SYNC_USER_KEY_HPP

// How the sync manager finds a user with a normal token: the identity the
// server gave it and the URL of its authentication server.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ombix {

struct SyncUserKey {
    std::string identity;
    std::string server_url;

    friend bool operator==(const SyncUserKey& a, const SyncUserKey& b) noexcept
    {
        return a.identity == b.identity && a.server_url == b.server_url;
    }
    friend bool operator!=(const SyncUserKey& a, const SyncUserKey& b) noexcept { return !(a == b); }
};

} // namespace ombix

template <>
struct std::hash<ombix::SyncUserKey> {
    size_t operator()(const ombix::SyncUserKey& key) const noexcept
    {
        const uint64_t h1 = std::hash<std::string>()(key.identity);
        const uint64_t h2 = std::hash<std::string>()(key.server_url);
        return size_t((h1 ^ (h2 << 1)) >> 1);
    }
};

#endif
