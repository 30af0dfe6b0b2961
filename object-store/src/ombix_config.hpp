#ifndef OMBIX_OBJECT_STORE_OMBIX_CONFIG_HPP
#define OMBIX_OBJECT_STORE_OMBIX_CONFIG_HPP

// What a database handle is opened from and whom it belongs to: the
// vocabulary the handle and its coordinator share.

#include "core/util/binary_data.hpp"
#include "core/util/optional.hpp"
#include "object-store/src/schema.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ombix {

class Ombix;
struct SyncConfig;
using SharedOmbix = std::shared_ptr<Ombix>;

/// Whom a handle belongs to: a configured execution context (tag 1) or the
/// thread that made it (tag 0).
struct ExecutionIdentity {
    std::uintptr_t value;
    int tag;
    /// The identity of the handles opened with `execution_context` set to `context`.
    static ExecutionIdentity of_context(std::uintptr_t context) noexcept
    {
        return {context, 1};
    }
    bool operator==(const ExecutionIdentity& o) const noexcept
    {
        return value == o.value && tag == o.tag;
    }
};

/// What a handle is opened from (`Ombix::Config`). Copies share the memory
/// buffer's bytes and the sync configuration; members are destroyed in reverse
/// order, the sync configuration first and the path last.
struct OmbixConfig {
    using MigrationFunction = std::function<void(SharedOmbix old_ombix, SharedOmbix ombix, Schema&)>;
    using DataInitializationFunction = std::function<void(SharedOmbix ombix)>;
    using ShouldCompactOnLaunchFunction = std::function<bool(uint64_t total_bytes, uint64_t used_bytes)>;

    std::string path;
    /// An image of a database, opened read-only instead of a file; not owned.
    BinaryData memory_buffer;
    /// Empty, or exactly 64 bytes.
    std::vector<char> encryption_key;
    /// The database lives in memory only.
    bool in_memory = false;
    SchemaMode schema_mode = SchemaMode::Automatic;
    util::Optional<Schema> schema;
    /// All ones: no version given.
    uint64_t schema_version = uint64_t(-1);
    MigrationFunction migration_function;
    /// Run when the file's tables are first created.
    DataInitializationFunction initialization_function;
    /// Asked, when the first handle of the path opens, whether to compact the file.
    ShouldCompactOnLaunchFunction should_compact_on_launch;
    /// A handle may be reused for further requests of the same thread or context.
    bool cache = true;
    bool disable_format_upgrade = false;
    bool automatic_change_notifications = true;
    /// When given, handles belong to this execution context rather than to
    /// the calling thread; only equality matters.
    util::Optional<std::uintptr_t> execution_context;
    std::shared_ptr<SyncConfig> sync_config;
    /// Open with the sync history even without a sync configuration.
    bool force_sync_history = false;
};

/// Whom a handle opened with `config` belongs to, asked on the thread that opens it.
ExecutionIdentity execution_identity_of(const OmbixConfig& config);

} // namespace ombix

#endif
