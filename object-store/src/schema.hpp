#ifndef OMBIX_OBJECT_STORE_SCHEMA_HPP
#define OMBIX_OBJECT_STORE_SCHEMA_HPP

#include "core/util/string_data.hpp"
#include "object-store/src/object_schema.hpp"

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <vector>

// The set of object types of one database, kept sorted by name. Names order
// byte by byte with each byte unsigned, a proper prefix first; equal names may
// occur side by side until `validate` reports them.

namespace ombix {

/// How a handle treats the target schema of its configuration.
enum class SchemaMode : uint8_t {
    Automatic = 0,
    Immutable = 1,
    ReadOnly = 2,
    ResetFile = 3,
    AdditiveOnly = 4,
    Manual = 5,
};

/// Every problem `Schema::validate` found, each after "\n- ".
class SchemaValidationException : public std::logic_error {
public:
    explicit SchemaValidationException(const std::vector<ObjectSchemaValidationException>& errors);
};

/// One difference between an existing schema (E) and a target schema (T). The
/// pointers refer into the two compared schemas: the list is valid only while
/// both live unchanged and unmoved.
struct SchemaChange {
    /// The values are fixed: callers test bit masks over them.
    enum class Kind : uint32_t {
        AddTable = 0,             ///< object: T's type, whose table must be created
        RemoveTable = 1,          ///< object: E's type, absent from T
        AddInitialProperties = 2, ///< object: T's new type, whose columns must be created
        AddProperty = 3,          ///< object: E's type; property: T's property
        RemoveProperty = 4,       ///< object, property: E's
        ChangePropertyType = 5,   ///< object: E's; old_property: E's; new_property: T's
        MakePropertyNullable = 6, ///< object, property: E's
        MakePropertyRequired = 7, ///< object, property: E's
        AddIndex = 8,             ///< object, property: E's
        RemoveIndex = 9,          ///< object, property: E's
        ChangePrimaryKey = 10,    ///< object: E's; property: T's key property, or null
    };

    Kind kind;
    const ObjectSchema* object = nullptr;
    const Property* property = nullptr;
    const Property* old_property = nullptr;
    const Property* new_property = nullptr;

    friend bool operator==(const SchemaChange& a, const SchemaChange& b) noexcept
    {
        return a.kind == b.kind && a.object == b.object && a.property == b.property &&
               a.old_property == b.old_property && a.new_property == b.new_property;
    }
};

class Schema {
public:
    using iterator = std::vector<ObjectSchema>::iterator;
    using const_iterator = std::vector<ObjectSchema>::const_iterator;

    Schema() noexcept = default;
    /// Keeps the object schemas and sorts them by name.
    Schema(std::vector<ObjectSchema> object_schemas);
    Schema(std::initializer_list<ObjectSchema> object_schemas);

    iterator begin() noexcept { return m_types.begin(); }
    iterator end() noexcept { return m_types.end(); }
    const_iterator begin() const noexcept { return m_types.begin(); }
    const_iterator end() const noexcept { return m_types.end(); }
    size_t size() const noexcept { return m_types.size(); }
    bool empty() const noexcept { return m_types.empty(); }

    /// The object schema named `name`, or end(); a binary search.
    iterator find(StringData name) noexcept;
    const_iterator find(StringData name) const noexcept;

    /// Throws `SchemaValidationException` listing every problem of every type:
    /// duplicate names first, then each type's own problems in order.
    void validate() const;

    /// The changes that turn this (existing) schema into `target`: new tables,
    /// then per type the property changes, property removals last in descending
    /// column order. Table removals are listed only on request.
    std::vector<SchemaChange> compare(const Schema& target, bool include_table_removals = false) const;

    /// Binds the properties of this schema to the columns that `other` found for
    /// the properties of the same names in types of the same names.
    void copy_table_columns_from(const Schema& other);

    friend bool operator==(const Schema& a, const Schema& b) noexcept { return a.m_types == b.m_types; }
    friend bool operator!=(const Schema& a, const Schema& b) noexcept { return !(a == b); }

private:
    std::vector<ObjectSchema> m_types;

    void sort_by_name();
};

} // namespace ombix

#endif
