#ifndef OMBIX_OBJECT_STORE_IMPL_CONFIG_CHECKS_HPP
#define OMBIX_OBJECT_STORE_IMPL_CONFIG_CHECKS_HPP

#include "object-store/src/ombix_config.hpp"

#include <cstdint>

// The checks a per-path coordinator makes on the configuration of an open
// request, in the order it makes them. Each raises before any state changes;
// the first failing check decides the message.

namespace ombix {
namespace _impl {

/// The checks of one configuration on its own: the key length
/// (`InvalidEncryptionKeyException`), what the schema mode forbids, a schema
/// without a version, and the rules of memory buffers (`std::logic_error`).
void validate_config(const OmbixConfig& config);

/// The checks of a request against `in_force`, the configuration of the handles
/// of the path that are alive: read permissions, in-memory setting, key, schema
/// mode, schema version (against `cached_schema_version`, all ones when none is
/// cached) and the sync configuration. Throws `MismatchedConfigException` naming
/// the path of `config`.
void check_config_matches(const OmbixConfig& in_force, const OmbixConfig& config,
                          uint64_t cached_schema_version);

} // namespace _impl
} // namespace ombix

#endif
