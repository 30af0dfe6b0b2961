#include "object-store/src/shared_ombix.hpp"

#include "core/util/file.hpp"
#include "object-store/src/binding_context.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/impl/transact_log_handler.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/shared_ombix_callback_scope.hpp"

namespace ombix {

namespace {

bool is_versioned(uint64_t version) noexcept
{
    return version != ObjectStore::not_versioned;
}

} // namespace

SchemaMode Ombix::schema_change_mode() const noexcept
{
    const SchemaMode mode = m_config.schema_mode;
    if (m_config.sync_config && mode != SchemaMode::Immutable && mode != SchemaMode::ReadOnly)
        return SchemaMode::AdditiveOnly;
    return mode;
}

void Ombix::update_schema(Schema schema, uint64_t version, MigrationFunction migration,
                          DataInitializationFunction initialization, bool in_transaction)
{
    schema.validate();
    Schema actual = get_full_schema();
    std::vector<SchemaChange> changes = actual.compare(schema);
    if (!schema_change_needs_write_transaction(schema, changes, version)) {
        set_schema(actual, std::move(schema));
        return;
    }

    // The migration and initialization functions may close this handle: its
    // storage stays until the update has ended, with ClosedOmbixException.
    CallbackScope scope(*this);
    try {
        if (!in_transaction) {
            _impl::transaction::begin_write_plain(*m_shared_group);
            if (m_new_schema) {
                // Another writer changed the schema meanwhile, perhaps to ours;
                // the decision may now refuse, as for any request.
                actual = *m_new_schema;
                changes = actual.compare(schema);
                if (!schema_change_needs_write_transaction(schema, changes, version, true)) {
                    cancel_transaction();
                    cache_new_schema();
                    set_schema(actual, std::move(schema));
                    return;
                }
            }
            cache_new_schema();
        }
        const uint64_t old_version = m_schema_version;
        const SchemaMode mode = schema_change_mode();
        // The swaps below free no schema: objects made meanwhile keep their
        // entries, also those of a failed migration or initialization, whose
        // schema is kept.
        if (migration && mode != SchemaMode::AdditiveOnly) {
            std::swap(m_schema, schema);
            std::swap(m_schema_version, version);
            m_in_migration = true;
            auto restore = [&] {
                std::swap(m_schema, schema);
                std::swap(m_schema_version, version);
                m_in_migration = false;
            };
            try {
                ObjectStore::apply_schema_changes(read_group(), old_version, m_schema, m_schema_version,
                                                  mode, changes, partial_sync_user(), [&] {
                                                      Config old_config = m_config;
                                                      auto old_ombix =
                                                          std::make_shared<Ombix>(std::move(old_config), nullptr);
                                                      // The old handle refuses transactions and
                                                      // stays at the version before the migration.
                                                      old_ombix->m_config.schema_mode = SchemaMode::Immutable;
                                                      old_ombix->m_frozen = true;
                                                      migration(old_ombix, shared_from_this(), m_schema);
                                                      verify_open();
                                                  });
            }
            catch (...) {
                restore();
                m_retired_schemas.push_back(std::move(schema));
                throw;
            }
            restore();
        }
        else {
            ObjectStore::apply_schema_changes(read_group(), m_schema_version, schema, version, mode, changes,
                                              partial_sync_user());
        }

        if (!is_versioned(old_version) && initialization) {
            uint64_t written_version = ObjectStore::get_schema_version(read_group());
            std::swap(m_schema, schema);
            std::swap(m_schema_version, written_version);
            try {
                initialization(shared_from_this());
                verify_open();
            }
            catch (...) {
                std::swap(m_schema, schema);
                std::swap(m_schema_version, written_version);
                m_retired_schemas.push_back(std::move(schema));
                throw;
            }
            std::swap(m_schema, schema);
            std::swap(m_schema_version, written_version);
        }
        if (!in_transaction)
            commit_transaction();
    }
    catch (...) {
        // Whatever failed, a write this call began ends here.
        if (!in_transaction && is_in_transaction())
            cancel_transaction();
        throw;
    }
    replace_schema(std::move(schema));
    m_schema_version = ObjectStore::get_schema_version(read_group());
    m_dynamic_schema = false;
    // The file's version, not the requested one: additive mode keeps a
    // higher stored version, and later requests are checked against this.
    if (m_coordinator)
        m_coordinator->clear_schema_cache_and_set_schema_version(m_schema_version);
    if (m_binding_context)
        m_binding_context->schema_did_change(m_schema);
}

bool Ombix::schema_change_needs_write_transaction(Schema& schema, std::vector<SchemaChange>& changes,
                                                  uint64_t version, bool in_own_write)
{
    const uint64_t current = m_schema_version;
    if (version == current && changes.empty())
        return false;
    switch (schema_change_mode()) {
        case SchemaMode::Automatic:
            if (version < current && is_versioned(current))
                throw InvalidSchemaVersionException(current, version);
            return true;
        case SchemaMode::Immutable:
            if (version != current)
                throw InvalidSchemaVersionException(current, version);
            [[fallthrough]];
        case SchemaMode::ReadOnly:
            ObjectStore::verify_compatible_for_immutable_and_readonly(changes);
            return false;
        case SchemaMode::ResetFile:
            if (!is_versioned(current))
                return true;
            if (version != current || ObjectStore::needs_migration(changes))
                reset_file(schema, changes, in_own_write);
            return true;
        case SchemaMode::AdditiveOnly:
            if (ObjectStore::verify_valid_additive_changes(changes, current < version))
                return true;
            return version != current;
        case SchemaMode::Manual:
            if (version < current && is_versioned(current))
                throw InvalidSchemaVersionException(current, version);
            if (version != current)
                return true;
            ObjectStore::verify_no_changes_required(changes);
            return false;
    }
    return true;
}

void Ombix::reset_file(Schema& schema, std::vector<SchemaChange>& changes, bool in_own_write)
{
    // A file that another session (a handle of this process or another
    // process) still has open is not deleted under it: compaction runs only
    // for the only session of the file, and says when there are others.
    m_group = nullptr;
    // The update's write found the schema changed by another writer since it
    // asked: nothing is written in it yet, and compaction runs outside any
    // transaction.
    if (in_own_write)
        m_shared_group->rollback();
    else
        m_shared_group->end_read();
    auto reset = [&] {
        if (!m_shared_group->compact())
            throw std::logic_error(util::format("Cannot reset the Ombix file at path '%1': another handle or "
                                                "process has it open.",
                                                {m_config.path}));
        // The file this session opened and compacted, not a link to it, nor
        // the file a link leads to by now: the new one is made at its path.
        Config file_config = m_config;
        file_config.path = m_shared_group->get_file_path();
        m_shared_group.reset();
        m_history.reset();
        util::File::remove(file_config.path);
        open_with_config(file_config, m_history, m_shared_group, m_read_only_group, this);
        return true;
    };
    // The file made anew has a number of its own, and the earlier ones' are
    // free for the next file made.
    if (m_coordinator)
        m_coordinator->change_session_file(m_shared_group, reset);
    else
        reset();
    // What the write heard of was the earlier file's schema.
    m_new_schema = util::none;
    if (in_own_write) {
        read_group();
        _impl::transaction::begin_write_plain(*m_shared_group);
    }
    replace_schema(ObjectStore::schema_from_group(read_group()));
    m_schema_version = ObjectStore::get_schema_version(read_group());
    changes = m_schema.compare(schema);
    if (m_coordinator)
        m_coordinator->clear_schema_cache_and_set_schema_version(m_schema_version);
}

void Ombix::set_schema(const Schema& reference, Schema schema)
{
    m_dynamic_schema = false;
    schema.copy_table_columns_from(reference);
    replace_schema(std::move(schema));
    if (m_binding_context)
        m_binding_context->schema_did_change(m_schema);
}

Schema Ombix::get_full_schema()
{
    if (!m_frozen)
        refresh();
    if (m_dynamic_schema)
        return m_schema;
    if (m_read_only_group)
        return ObjectStore::schema_from_group(*m_read_only_group);
    if (m_coordinator) {
        Schema cached;
        uint64_t version, transaction_version;
        if (m_coordinator->get_cached_schema(cached, version, transaction_version) &&
            transaction_version == m_shared_group->get_version_of_current_transaction().version)
            return cached;
    }
    return ObjectStore::schema_from_group(read_group());
}

void Ombix::add_schema_change_handler()
{
    if (m_frozen)
        return;
    m_group->on_schema_change = [this] {
        m_new_schema = ObjectStore::schema_from_group(read_group());
        m_schema_version = ObjectStore::get_schema_version(read_group());
        if (m_dynamic_schema) {
            replace_schema(*m_new_schema);
        }
        else {
            m_schema.copy_table_columns_from(*m_new_schema);
        }
        if (m_binding_context)
            m_binding_context->schema_did_change(m_schema);
    };
}

void Ombix::read_schema_from_group_if_needed()
{
    Group& group = read_group();
    const uint64_t version = m_read_only_group ? 0 : m_shared_group->get_version_of_current_transaction().version;
    if (version == m_schema_transaction_version)
        return;
    m_schema_transaction_version = version;
    m_schema_version = ObjectStore::get_schema_version(group);
    Schema schema = ObjectStore::schema_from_group(group);
    if (m_coordinator)
        m_coordinator->cache_schema(schema, m_schema_version, version);
    if (m_dynamic_schema) {
        if (m_schema == schema) {
            m_schema.copy_table_columns_from(schema);
        }
        else {
            replace_schema(std::move(schema));
        }
    }
    else {
        ObjectStore::verify_valid_external_changes(m_schema.compare(schema), bool(m_config.sync_config));
        m_schema.copy_table_columns_from(schema);
    }
    if (m_binding_context)
        m_binding_context->schema_did_change(m_schema);
}

void Ombix::cache_new_schema(bool after_own_write)
{
    if (!m_shared_group)
        return;
    const uint64_t version = m_shared_group->get_version_of_current_transaction().version;
    // A write of this handle may have changed the schema through the table
    // API, which no schema change handler sees: the cache is not carried over
    // it, so a handle opened later reads the file's schema.
    if (m_coordinator && !after_own_write) {
        if (m_new_schema)
            m_coordinator->cache_schema(*m_new_schema, m_schema_version, version);
        else
            m_coordinator->advance_schema_cache(m_schema_transaction_version, version);
    }
    m_schema_transaction_version = version;
    m_new_schema = util::none;
}

void Ombix::translate_schema_error()
{
    Config config = m_config;
    config.schema = util::none;
    SharedOmbix fresh = make_shared_ombix(std::move(config), nullptr);
    ObjectStore::verify_valid_external_changes(m_schema.compare(fresh->schema(), true), bool(m_config.sync_config));
    throw;
}

std::shared_ptr<const _impl::SchemaInUse> Ombix::schema_in_use() const
{
    if (m_schema_in_use && m_schema_in_use_generation == m_schema_generation && !m_in_migration)
        return m_schema_in_use;
    std::vector<_impl::TableInUse> tables;
    tables.reserve(m_schema.size());
    for (const ObjectSchema& object_schema : m_schema) {
        _impl::TableInUse table{ObjectStore::table_name_for_object_type(object_schema.name), object_schema.name, {}};
        table.columns.reserve(object_schema.persisted_properties.size());
        for (const Property& property : object_schema.persisted_properties)
            table.columns.push_back(property.name);
        tables.push_back(std::move(table));
    }
    auto made = std::make_shared<const _impl::SchemaInUse>(std::move(tables));
    // A migration's schema is swapped in only while its function runs.
    if (!m_in_migration) {
        m_schema_in_use = made;
        m_schema_in_use_generation = m_schema_generation;
    }
    return made;
}

void Ombix::replace_schema(Schema schema)
{
    // Objects point into the schema they were made with; moving it keeps its
    // entries where they are.
    m_retired_schemas.push_back(std::move(m_schema));
    m_schema = std::move(schema);
    ++m_schema_generation;
}

} // namespace ombix
