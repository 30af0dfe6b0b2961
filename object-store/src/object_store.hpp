#ifndef OMBIX_OBJECT_STORE_OBJECT_STORE_HPP
#define OMBIX_OBJECT_STORE_OBJECT_STORE_HPP

#include "core/util/string_data.hpp"
#include "core/table/table.hpp"
#include "core/util/optional.hpp"
#include "object-store/src/object_schema.hpp"
#include "object-store/src/property.hpp"
#include "object-store/src/schema.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The object store's bookkeeping inside a database file, and the checks that
// decide whether a list of schema changes is acceptable.
//
// An object type is stored as the table "class_" + its name; the table "pk"
// holds one row (object type, property name) per type with a primary key.
// Every function works inside the caller's transaction of `group`.

namespace ombix {

class Group;

class ObjectStore {
public:
    // ---- names and tables

    /// "class_" + `object_type`.
    static std::string table_name_for_object_type(StringData object_type);
    /// The name after "class_"; null for a null name, a shorter one, or one
    /// without the prefix.
    static StringData object_type_for_table_name(StringData table_name) noexcept;
    /// None when the type has no table. Throws `LogicError` detached accessor
    /// when the group is not attached.
    static TableRef table_for_object_type(Group& group, StringData object_type);
    /// The primary-key property recorded for the type; empty when "pk" is absent
    /// or has no row for it.
    static StringData get_primary_key_for_object(Group& group, StringData object_type);
    /// The property stored by public column `col` of `table`; none for a hidden
    /// column ("!OID", or a subtable that is not a list of values).
    static util::Optional<Property> property_for_column(Table& table, size_t col);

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
    /// writer.
    static void verify_valid_external_changes(const std::vector<SchemaChange>& changes);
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
    explicit InvalidExternalSchemaChangeException(const std::vector<ObjectSchemaValidationException>& errors);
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

} // namespace ombix

#endif
