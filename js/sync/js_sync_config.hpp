#ifndef OMBIX_JS_SYNC_JS_SYNC_CONFIG_HPP
#define OMBIX_JS_SYNC_JS_SYNC_CONFIG_HPP

// The "sync" key of a database configuration read from JavaScript. JavaScript
// thread only.

#include "js/jsc/jsc_forward.hpp"

namespace ombix {

struct OmbixConfig;

namespace js {

/// Reads "sync" of `object` into `config`: a boolean sets only the sync
/// history switch; an object makes the synchronised configuration (user, URL,
/// token, error and certificate functions, TLS settings, partial sync), the
/// additive-only schema mode, the sync manager's path of the file and, when
/// `config` already holds one, the 64-byte encryption key. `ombix_constructor`
/// is the global `Ombix`, whose `Sync` answers token requests. Throws the type
/// errors of the keys, std::runtime_error "User is no longer valid." for a
/// user that is not logged in, std::invalid_argument for a partial-sync URL
/// or a key that is not 64 bytes long, and what the sync manager throws.
void read_sync_configuration(JSContextRef ctx, JSObjectRef ombix_constructor, JSObjectRef object,
                             OmbixConfig& config);

} // namespace js
} // namespace ombix

#endif
