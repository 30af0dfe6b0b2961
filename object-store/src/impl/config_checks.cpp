/*
 * Refuses an `OmbixConfig` by throwing at the first rule it breaks, first judged alone, then
 * against the configuration already in force for its path. Neither function changes its arguments
 * or keeps state, so returning normally is the whole answer. Sync settings are compared by
 * `FileSync`, whose verdict is turned into the same exception as the other differences.
 */
#include "object-store/src/impl/config_checks.hpp"

#include "object-store/src/file_sync.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <stdexcept>

namespace ombix {
namespace _impl {

void validate_config(const OmbixConfig& config)
{
    // An empty key passes, and so does one of size 64; sizes 32 or 65 throw.
    if (!config.encryption_key.empty() && config.encryption_key.size() != 64)
        throw InvalidEncryptionKeyException();

    switch (config.schema_mode) {
        case SchemaMode::Immutable:
            if (config.sync_config)
                throw std::logic_error("Synchronized Ombixs cannot be opened in immutable mode");
            if (config.migration_function)
                throw std::logic_error("Ombixs opened in immutable mode do not use a migration function");
            if (config.initialization_function)
                throw std::logic_error("Ombixs opened in immutable mode do not use an initialization function");
            break;
        case SchemaMode::ReadOnly:
            if (config.migration_function)
                throw std::logic_error("Ombixs opened in read-only mode do not use a migration function");
            if (config.initialization_function)
                throw std::logic_error("Ombixs opened in read-only mode do not use an initialization function");
            break;
        // Unlike the two modes above, this one accepts an initialization function.
        case SchemaMode::AdditiveOnly:
            if (config.migration_function)
                throw std::logic_error("Ombixs opened in Additive-only schema mode do not use a migration function");
            break;
        default:
            // Its schema changes are applied additively, with no migration.
            if (config.sync_config && config.migration_function)
                throw std::logic_error("Synchronized Ombixs do not use a migration function");
            break;
    }

    // All ones stands for "no version given", so version 0 is accepted. Without a schema the
    // version is not looked at.
    if (config.schema && config.schema_version == uint64_t(-1))
        throw std::logic_error("A schema version must be specified when the schema is specified");

    // A non-null data pointer is what marks a buffer. As the mode must be Immutable, the switch
    // has already refused a sync configuration and both functions for it.
    if (config.memory_buffer.data()) {
        if (config.schema_mode != SchemaMode::Immutable || !config.in_memory)
            throw std::logic_error(
                "In-memory ombixs initialized from memory buffers can only be opened in read-only mode");
        if (!config.path.empty())
            throw std::logic_error("Specifying both memory buffer and path is invalid");
        if (!config.encryption_key.empty())
            throw std::logic_error("Memory buffers do not support encryption");
    }
}

void check_config_matches(const OmbixConfig& in_force, const OmbixConfig& config,
                          uint64_t cached_schema_version)
{
    // Does not return, so each check below can rely on those before it having held.
    auto mismatch = [&](const char* message) {
        throw MismatchedConfigException(message, config.path);
    };
    // Compares only Immutable against the rest: ReadOnly against AdditiveOnly passes here and is
    // caught by the schema mode check below, with its own message.
    if ((in_force.schema_mode == SchemaMode::Immutable) != (config.schema_mode == SchemaMode::Immutable))
        mismatch("Ombix at path '%1' already opened with different read permissions.");
    if (in_force.in_memory != config.in_memory)
        mismatch("Ombix at path '%1' already opened with different inMemory settings.");
    if (in_force.encryption_key != config.encryption_key)
        mismatch("Ombix at path '%1' already opened with a different encryption key.");
    if (in_force.schema_mode != config.schema_mode)
        mismatch("Ombix at path '%1' already opened with a different schema mode.");
    // With version 3 cached, a request with a schema at version 4 throws; the same request without
    // a schema passes.
    if (config.schema && cached_schema_version != uint64_t(-1) && cached_schema_version != config.schema_version)
        mismatch("Ombix at path '%1' already opened with different schema version.");

    // Must precede the dereferences below: once presence agrees, testing `config` alone shows that
    // both pointers are set.
    if (bool(in_force.sync_config) != bool(config.sync_config))
        mismatch("Ombix at path '%1' already opened with different sync configurations.");
    if (!config.sync_config)
        return;
    // A null result means the two agree; otherwise it is the message to throw.
    if (const char* message = FileSync::get().mismatch(*in_force.sync_config, *config.sync_config))
        mismatch(message);
}

} // namespace _impl
} // namespace ombix
