// Applying the changes between a file's schema and a target schema, per schema
// mode, with the migration function and the checks that follow it.

#include "object-store/src/object_store.hpp"

#include "core/group/group.hpp"
#include "core/query/table_view.hpp"
#include "sync/object.hpp"
#include "sync/permissions.hpp"

namespace ombix {

namespace {

using Kind = SchemaChange::Kind;

// Every privilege a role can hold on a class.
constexpr uint32_t all_privileges = sync::CanRead | sync::CanUpdate | sync::CanDelete | sync::CanSetPermissions |
                                    sync::CanQuery | sync::CanCreate | sync::CanModifySchema;

// The table of the object schema last asked for. Consecutive changes of one
// type share the accessor. One cache serves one pass over one change list:
// the object schemas of another list, or a migration function that removes
// tables, would make its entry stale.
class TableCache {
public:
    explicit TableCache(Group& group) noexcept
        : m_group(group)
    {
    }

    Table& table_for_object_schema(const ObjectSchema& object_schema)
    {
        if (&object_schema != m_object_schema) {
            m_table = ObjectStore::existing_table_for_object_type(m_group, object_schema.name);
            m_object_schema = &object_schema;
        }
        return *m_table;
    }

private:
    Group& m_group;
    const ObjectSchema* m_object_schema = nullptr;
    TableRef m_table;
};

void add_column_at_end(Group& group, TableCache& tables, const SchemaChange& change)
{
    Table& table = tables.table_for_object_schema(*change.object);
    ObjectStore::add_column(group, table, *change.property, table.get_column_count());
}

// A type change keeps the column's place; its values are not carried over.
void change_property_type(Group& group, TableCache& tables, const SchemaChange& change)
{
    Table& table = tables.table_for_object_schema(*change.object);
    const size_t col = change.old_property->table_column;
    ObjectStore::add_column(group, table, *change.new_property, col);
    table.remove_column(col + 1);
}

void set_index(TableCache& tables, const SchemaChange& change)
{
    Table& table = tables.table_for_object_schema(*change.object);
    if (change.kind == Kind::AddIndex)
        table.add_search_index(change.property->table_column);
    else
        table.remove_search_index(change.property->table_column);
}

void change_primary_key(Group& group, const SchemaChange& change)
{
    // Every client names the class's objects by their key, in changesets the
    // server keeps for good.
    if (sync::group_has_sync_replication(group)) {
        auto quoted = [](const std::string& key) { return key.empty() ? std::string("none") : "'" + key + "'"; };
        throw std::logic_error(util::format(
            "Cannot change the primary key of class '%1' from %2 to %3: the primary key of a synchronized "
            "class cannot change.",
            {change.object->name, quoted(change.object->primary_key),
             quoted(change.property ? change.property->name : std::string())}));
    }
    ObjectStore::set_primary_key_for_object(group, change.object->name,
                                            change.property ? StringData(change.property->name) : StringData("", 0));
}

// Applies one change of the passes that apply everything but removals (unless
// `remove_properties`): the pass of a file without a version and the one
// before a migration function.
void apply_pre_migration_change(Group& group, TableCache& tables, const SchemaChange& change, bool remove_properties)
{
    switch (change.kind) {
        case Kind::AddTable:
            ObjectStore::create_table(group, *change.object);
            return;
        case Kind::RemoveTable:
            // Tables are never removed by schema changes.
            return;
        case Kind::AddInitialProperties:
            ObjectStore::add_initial_columns(group, *change.object);
            return;
        case Kind::AddProperty:
            add_column_at_end(group, tables, change);
            return;
        case Kind::RemoveProperty:
            if (remove_properties)
                tables.table_for_object_schema(*change.object).remove_column(change.property->table_column);
            return;
        case Kind::ChangePropertyType:
            change_property_type(group, tables, change);
            return;
        case Kind::MakePropertyNullable:
            ObjectStore::make_property_optional(group, tables.table_for_object_schema(*change.object),
                                                *change.property);
            return;
        case Kind::MakePropertyRequired:
            ObjectStore::make_property_required(group, tables.table_for_object_schema(*change.object),
                                                *change.property);
            return;
        case Kind::AddIndex:
        case Kind::RemoveIndex:
            set_index(tables, change);
            return;
        case Kind::ChangePrimaryKey:
            change_primary_key(group, change);
            return;
    }
}

// The same version: applies what needs no migration and refuses the rest.
void apply_non_migration_changes(Group& group, const std::vector<SchemaChange>& changes)
{
    TableCache tables(group);
    std::vector<ObjectSchemaValidationException> errors;
    for (const SchemaChange& change : changes) {
        switch (change.kind) {
            case Kind::AddTable:
                ObjectStore::create_table(group, *change.object);
                break;
            case Kind::RemoveTable:
                break;
            case Kind::AddInitialProperties:
                ObjectStore::add_initial_columns(group, *change.object);
                break;
            case Kind::AddIndex:
            case Kind::RemoveIndex:
                set_index(tables, change);
                break;
            default:
                errors.push_back(ObjectStore::change_error(change));
                break;
        }
    }
    if (!errors.empty())
        throw SchemaMismatchException(errors);
}

// A partially synchronised file opened in additive mode: everyone may do
// everything with the classes this schema adds, and the user has its roles.
void grant_partial_sync_permissions(Group& group, StringData user, const std::vector<SchemaChange>& changes)
{
    sync::create_default_permissions(group, true);
    sync::add_role_member(group, user, "everyone");
    ObjectStore::ensure_private_role_exists_for_user(group, user);
    for (const SchemaChange& change : changes) {
        if (change.kind == Kind::AddTable)
            sync::grant_class_privileges(group, change.object->name, "everyone", all_privileges);
    }
}

// Without a migration function nothing writes a retyped key's new values: every
// object holds the new type's default, and a required-made key turns its nulls
// into it. A file left so could not tell its objects apart again.
void validate_rewritten_primary_keys(Group& group, const Schema& target, const std::vector<SchemaChange>& changes)
{
    for (const SchemaChange& change : changes) {
        if (change.kind != Kind::ChangePropertyType && change.kind != Kind::MakePropertyRequired)
            continue;
        auto object = target.find(change.object->name);
        const std::string& name = change.kind == Kind::ChangePropertyType ? change.new_property->name
                                                                          : change.property->name;
        if (object != target.end() && object->primary_key == name)
            ObjectStore::validate_primary_column_uniqueness(group, object->name, name);
    }
}

} // namespace

void ObjectStore::apply_additive_changes(Group& group, const std::vector<SchemaChange>& changes,
                                         bool update_indexes)
{
    TableCache tables(group);
    for (const SchemaChange& change : changes) {
        switch (change.kind) {
            case Kind::AddTable:
                create_table(group, *change.object);
                break;
            case Kind::AddInitialProperties:
                add_initial_columns(group, *change.object);
                break;
            case Kind::AddProperty:
                add_column_at_end(group, tables, change);
                break;
            case Kind::AddIndex:
            case Kind::RemoveIndex:
                if (update_indexes)
                    set_index(tables, change);
                break;
            default:
                // Removed tables and properties keep their data; the other
                // kinds were refused before the changes were applied.
                break;
        }
    }
}

void ObjectStore::apply_post_migration_changes(Group& group, const std::vector<SchemaChange>& changes,
                                               const Schema& initial_schema, bool did_reread_schema)
{
    TableCache tables(group);
    for (const SchemaChange& change : changes) {
        switch (change.kind) {
            case Kind::AddTable:
                create_table(group, *change.object);
                break;
            case Kind::AddInitialProperties:
                if (did_reread_schema)
                    add_initial_columns(group, *change.object);
                break;
            case Kind::RemoveProperty: {
                if (!initial_schema.empty()) {
                    // A column the file did not have before the migration was
                    // put there by it, most likely a rename to a wrong name:
                    // removing it would drop what the migration wrote.
                    auto object_schema = initial_schema.find(change.object->name);
                    if (object_schema == initial_schema.end() ||
                        !object_schema->property_for_name(change.property->name)) {
                        throw std::logic_error(util::format("Renamed property '%1.%2' does not exist.",
                                                            {change.object->name, change.property->name}));
                    }
                }
                tables.table_for_object_schema(*change.object).remove_column(change.property->table_column);
                break;
            }
            case Kind::AddIndex:
            case Kind::RemoveIndex:
                set_index(tables, change);
                break;
            case Kind::ChangePrimaryKey:
                if (change.property)
                    validate_primary_column_uniqueness(group, change.object->name, change.property->name);
                break;
            default:
                break;
        }
    }
}

void ObjectStore::validate_primary_column_uniqueness(Group& group, StringData object_type, StringData primary_key)
{
    TableRef table = table_for_object_type(group, object_type);
    if (!table)
        return;
    const size_t col = table->get_column_index(primary_key);
    if (col == Table::npos)
        return;
    // The distinct view reads the key column's search index.
    if (table->get_distinct_view(col).size() < table->size())
        throw DuplicatePrimaryKeyValueException(std::string(object_type), std::string(primary_key));
}

void ObjectStore::apply_schema_changes(Group& group, uint64_t schema_version, Schema& target_schema,
                                       uint64_t target_schema_version, SchemaMode mode,
                                       const std::vector<SchemaChange>& changes,
                                       const util::Optional<std::string>& partial_sync_user,
                                       const MigrationFunction& migration)
{
    // A schema that names the result-set table makes it with its own columns;
    // made here as well, its columns would be added twice. It is completed
    // after the changes instead.
    const bool result_sets_declared =
        partial_sync_user && target_schema.find(partial_sync::result_sets_type_name) != target_schema.end();
    create_metadata_tables(group, partial_sync_user && !result_sets_declared);

    auto apply_by_mode = [&] {
        if (mode == SchemaMode::AdditiveOnly) {
            apply_additive_changes(group, changes, true);
            // The version never goes down in this mode.
            if (schema_version == not_versioned || schema_version < target_schema_version)
                set_schema_version(group, target_schema_version);
            if (partial_sync_user)
                grant_partial_sync_permissions(group, *partial_sync_user, changes);
            set_schema_columns(group, target_schema);
            return;
        }

        if (schema_version == not_versioned) {
            TableCache tables(group);
            for (const SchemaChange& change : changes)
                apply_pre_migration_change(group, tables, change, true);
            set_schema_version(group, target_schema_version);
            set_schema_columns(group, target_schema);
            return;
        }

        if (mode == SchemaMode::Manual) {
            set_schema_columns(group, target_schema);
            if (migration)
                migration();
            verify_no_changes_required(schema_from_group(group).compare(target_schema));
            validate_primary_column_uniqueness(group);
            set_schema_columns(group, target_schema);
            set_schema_version(group, target_schema_version);
            return;
        }

        if (schema_version == target_schema_version) {
            apply_non_migration_changes(group, changes);
            set_schema_columns(group, target_schema);
            return;
        }

        // Read before anything changes: what the migration function may rename from.
        const Schema initial_schema = migration ? schema_from_group(group) : Schema();
        {
            TableCache tables(group);
            for (const SchemaChange& change : changes)
                apply_pre_migration_change(group, tables, change, false);
        }
        if (migration) {
            set_schema_columns(group, target_schema);
            migration();
            const Schema migrated_schema = schema_from_group(group);
            apply_post_migration_changes(group, migrated_schema.compare(target_schema), initial_schema, true);
            validate_primary_column_uniqueness(group);
        }
        else {
            apply_post_migration_changes(group, changes, Schema(), false);
            validate_rewritten_primary_keys(group, target_schema, changes);
        }
        set_schema_version(group, target_schema_version);
        set_schema_columns(group, target_schema);
    };
    apply_by_mode();
    if (result_sets_declared)
        partial_sync::ensure_result_sets_table(group);
}

} // namespace ombix
