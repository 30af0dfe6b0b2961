#ifndef OMBIX_OBJECT_STORE_OBJECT_STORE_HPP
#define OMBIX_OBJECT_STORE_OBJECT_STORE_HPP

#include "core/util/string_data.hpp"
#include "core/table/table.hpp"
#include "core/util/optional.hpp"
#include "object-store/src/object_schema.hpp"
#include "object-store/src/property.hpp"
#include "object-store/src/schema.hpp"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

// The object store's bookkeeping inside a database file, the building of tables
// for object schemas, the application of schema changes, and the checks that
// decide whether a list of schema changes is acceptable.
//
// An object type is stored as the table "class_" + its name; the table "pk"
// holds one row (object type, property name) per type with a primary key, and
// the table "metadata" one row holding the schema version (all ones: none).
// Every function works inside the caller's transaction of `group`; those that
// change the file need a write transaction. Functions that look a table up by
// name throw `LogicError` detached accessor for an unattached group. Errors of
// the storage core pass through; nothing done before a throw is undone here:
// the caller cancels its write transaction.

namespace ombix {

class Group;

class ObjectStore {
public:
    /// The schema version of a file that never had one.
    static constexpr uint64_t not_versioned = uint64_t(-1);

    // ---- names and tables

    /// "class_" + `object_type`.
    static std::string table_name_for_object_type(StringData object_type);
    /// The name after "class_"; null for a null name, a shorter one, or one
    /// without the prefix.
    static StringData object_type_for_table_name(StringData table_name) noexcept;
    /// None when the type has no table.
    static TableRef table_for_object_type(Group& group, StringData object_type);
    static ConstTableRef table_for_object_type(const Group& group, StringData object_type);
    /// As `table_for_object_type`, but a missing table throws `std::logic_error`.
    static TableRef existing_table_for_object_type(Group& group, StringData object_type);

    // ---- bookkeeping: "metadata" and "pk"

    /// Creates "pk" (first in a new file) and "metadata" when missing, gives a new
    /// "metadata" its row holding `not_versioned`, and makes sure "pk" has the
    /// search index on its object type column. A partially synchronised file
    /// also gets its table of query subscriptions.
    static void create_metadata_tables(Group& group, bool partial_sync = false);
    /// Gives the user `identity` its private role "__User:<identity>" (made,
    /// with the user, when missing) and links the user's "role" to it; a
    /// role that exists is left as it is.
    static void ensure_private_role_exists_for_user(Group& group, StringData identity);
    /// `not_versioned` when "metadata" is absent or empty.
    static uint64_t get_schema_version(const Group& group);
    /// Creates the bookkeeping tables when missing.
    static void set_schema_version(Group& group, uint64_t version);
    /// The primary-key property recorded for the type; empty when "pk" is absent
    /// or has no row for it.
    static StringData get_primary_key_for_object(const Group& group, StringData object_type);
    /// Records, changes or (for an empty `primary_key`) removes the type's "pk"
    /// row. Recording a key in a file without "pk" creates the bookkeeping tables.
    static void set_primary_key_for_object(Group& group, StringData object_type, StringData primary_key);

    // ---- reading a file's schema

    /// The object schemas of every table named "class_" + a non-empty name; an
    /// unattached group gives an empty schema. Throws what `ObjectSchema`'s
    /// reader throws for a column no property type can hold.
    static Schema schema_from_group(Group& group);
    /// Binds every persisted property of a type that has a table to the column
    /// of its name (npos when there is none). Types without a table and computed
    /// properties are left as they are.
    static void set_schema_columns(const Group& group, Schema& schema);
    /// The property stored by public column `col` of `table`; none for a hidden
    /// column ("!OID", or a subtable that is not a list of values). The property
    /// is bound to `col`; it is not marked primary.
    static util::Optional<Property> property_for_column(Table& table, size_t col);
    /// Whether no object type holds a row; types named "__..." (internal) do not
    /// count. An unattached group is empty.
    static bool is_empty(const Group& group);

    // ---- building tables

    /// The type's table, created when missing: with the primary key's column
    /// (indexed, column 0) and its "pk" row when the schema names a key.
    static TableRef create_table(Group& group, const ObjectSchema& object_schema);
    /// Appends a column for every persisted property but the primary key.
    static void add_initial_columns(Group& group, const ObjectSchema& object_schema);
    /// Inserts the column of `property` at `col` of `table`: a weak link or link
    /// list for objects, a subtable with one column "!ARRAY_VALUE" for a list of
    /// values, otherwise a value column, indexed when the property is the primary
    /// key or indexed. Throws `std::logic_error` for a link to a type without a
    /// table and for a property of type any or linking objects, which have no
    /// column.
    static void add_column(Group& group, Table& table, const Property& property, size_t col);
    /// Removes the type's table and its "pk" row; nothing when it has no table.
    /// Throws `CrossTableLinkTarget` while another table links to it.
    static void delete_data_for_object(Group& group, StringData object_type);

    /// Replace the column of `property` (bound to its column) by a nullable
    /// (required) one at the same index, keeping every value; a null becomes the
    /// type's default value (0, false, "", empty data, the epoch), and a stored
    /// float or double whose bits are the null marker becomes 0. A list of values
    /// keeps its elements.
    static void make_property_optional(Group& group, Table& table, Property property);
    static void make_property_required(Group& group, Table& table, Property property);

    // ---- applying schema changes

    using MigrationFunction = std::function<void()>;

    /// Applies `changes` (from the file's schema to `target_schema`, as made by
    /// `Schema::compare`, whose order it relies on) inside the caller's write
    /// transaction, then binds `target_schema` to the file's columns. By path:
    /// - additive mode: adds tables, columns and index changes only; the version
    ///   is written when it rises (or the file had none);
    /// - a file without a version: applies every change, then writes the version;
    /// - manual mode: calls `migration` alone, then throws
    ///   `SchemaMismatchException` for any difference still left and
    ///   `DuplicatePrimaryKeyValueException` for a primary key with repeated
    ///   values; writes the version;
    /// - the same version: applies new tables and index changes, and throws
    ///   `SchemaMismatchException` listing every other change; the version stays;
    /// - another version: applies the changes but removals, calls `migration`
    ///   (which sees the new columns beside the old ones and `target_schema` bound
    ///   to them), re-reads the schema and applies what still differs, removing
    ///   the columns of removed properties last; throws
    ///   `DuplicatePrimaryKeyValueException`, and the `std::logic_error`
    ///   "Renamed property '<type>.<name>' does not exist." for a column left by
    ///   `migration` under a name that neither schema has; writes the version.
    /// Exceptions of `migration` pass through.
    /// In additive mode, `sync_user` (the identity of a partially
    /// synchronised file's user) gets the default permissions, membership of
    /// "everyone", its private role, and all privileges of "everyone" on each
    /// new type.
    static void apply_schema_changes(Group& group, uint64_t schema_version, Schema& target_schema,
                                     uint64_t target_schema_version, SchemaMode mode,
                                     const std::vector<SchemaChange>& changes,
                                     const util::Optional<std::string>& partial_sync_user = util::none,
                                     const MigrationFunction& migration = nullptr);
    /// The additive kinds of `changes`; index changes only with `update_indexes`.
    static void apply_additive_changes(Group& group, const std::vector<SchemaChange>& changes, bool update_indexes);
    /// The second pass of a migration: new tables, index changes, removals (each
    /// checked against `initial_schema` unless that is empty), the uniqueness of
    /// a new primary key, and with `did_reread_schema` the columns of new tables.
    static void apply_post_migration_changes(Group& group, const std::vector<SchemaChange>& changes,
                                             const Schema& initial_schema, bool did_reread_schema);
    /// Throws `DuplicatePrimaryKeyValueException` for the first recorded primary
    /// key whose column holds a value twice. A record whose table or column is
    /// gone is skipped.
    static void validate_primary_column_uniqueness(Group& group);
    /// The same check for one type and its key property.
    static void validate_primary_column_uniqueness(Group& group, StringData object_type, StringData primary_key);

    // ---- schema change checks

    /// Whether applying `changes` needs a migration: true for any change but new
    /// tables, removed tables and index changes.
    static bool needs_migration(const std::vector<SchemaChange>& changes) noexcept;
    /// Throws `SchemaMismatchException` for every change but table removals and
    /// initial properties.
    static void verify_no_changes_required(const std::vector<SchemaChange>& changes);
    /// Throws `InvalidSchemaChangeException` for changes of an existing
    /// property's type, nullability or primary key. Answers whether anything
    /// must be applied: additions, or index changes when `update_indexes` is set.
    static bool verify_valid_additive_changes(const std::vector<SchemaChange>& changes, bool update_indexes = false);
    /// Throws `InvalidExternalSchemaChangeException` for removals and changes of
    /// an existing property's type, nullability or primary key made by another
    /// writer; its message names the cause that fits a `synchronized` file or a
    /// local one.
    static void verify_valid_external_changes(const std::vector<SchemaChange>& changes, bool synchronized);
    /// Throws `InvalidSchemaChangeException` for added properties and changes of
    /// an existing property's type, nullability or primary key.
    static void verify_compatible_for_immutable_and_readonly(const std::vector<SchemaChange>& changes);

    /// The error that describes one change in these exceptions. `change` must not
    /// be `AddInitialProperties`, which is never reported.
    static ObjectSchemaValidationException change_error(const SchemaChange& change);
};

class SchemaMismatchException : public std::logic_error {
public:
    explicit SchemaMismatchException(const std::vector<ObjectSchemaValidationException>& errors);
};

class InvalidSchemaChangeException : public std::logic_error {
public:
    explicit InvalidSchemaChangeException(const std::vector<ObjectSchemaValidationException>& errors);
};

class InvalidExternalSchemaChangeException : public std::logic_error {
public:
    InvalidExternalSchemaChangeException(const std::vector<ObjectSchemaValidationException>& errors,
                                         bool synchronized);
};

class InvalidSchemaVersionException : public std::logic_error {
public:
    InvalidSchemaVersionException(uint64_t old_version, uint64_t new_version);
    uint64_t old_version() const noexcept { return m_old_version; }
    uint64_t new_version() const noexcept { return m_new_version; }

private:
    uint64_t m_old_version;
    uint64_t m_new_version;
};

class DuplicatePrimaryKeyValueException : public std::logic_error {
public:
    DuplicatePrimaryKeyValueException(std::string object_type, std::string property);
    const std::string& object_type() const noexcept { return m_object_type; }
    const std::string& property() const noexcept { return m_property; }

private:
    std::string m_object_type;
    std::string m_property;
};

// The table in which a partially synchronised file keeps its query
// subscriptions; object-store/src/sync/partial_sync.hpp works with its rows.
namespace partial_sync {

/// The object type of the registration rows.
inline constexpr const char* result_sets_type_name = "__ResultSets";

/// Creates "__ResultSets" with its columns when missing, and the indexed
/// "name" column when an older table lacks it. The group must be attached
/// (LogicError otherwise) and in a write transaction.
void ensure_result_sets_table(Group& group);

} // namespace partial_sync

} // namespace ombix

#endif
