#ifndef OMBIX_OBJECT_STORE_OBJECT_HPP
#define OMBIX_OBJECT_STORE_OBJECT_HPP

// The accessor of one object: a handle, the entry of its type and a
// row accessor registered with the type's table, so that it follows the row
// when rows move and becomes detached when the row is deleted (by this handle,
// or by another writer's change applied when the handle advances). Used on the
// handle's thread only.
//
// The binding converts property values itself, through the row; it raises the
// exceptions below for what only it can see (a missing value or primary key,
// an assignment to a computed property).

#include "core/table/row.hpp"
#include "core/table/row_expr.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <stdexcept>
#include <string>

namespace ombix {

class ObjectSchema;
struct Property;

class Object {
public:
    /// `row` of the type's table; a detached row gives an invalidated object.
    Object(SharedOmbix ombix, const ObjectSchema& object_schema, RowExpr row);
    /// Row `row_ndx` of the table of `object_type` in the handle's current
    /// read group (beginning a read when none is active). Throws
    /// std::runtime_error when the handle's schema or the file has no such type.
    Object(SharedOmbix ombix, StringData object_type, size_t row_ndx);
    Object(const Object& other);
    Object& operator=(const Object& other);
    /// Takes the handle; the source's row accessor stays bound until the
    /// source goes.
    Object(Object&& other) noexcept;
    Object& operator=(Object&& other) noexcept;
    ~Object();

    const SharedOmbix& ombix() const noexcept
    {
        return m_ombix;
    }
    /// The entry of the object's type in the handle's current schema. Throws
    /// std::logic_error when a schema change of the handle dropped the type.
    const ObjectSchema& get_object_schema() const
    {
        if (m_ombix && m_schema_generation != m_ombix->schema_generation())
            look_up_object_schema();
        return *m_object_schema;
    }
    const std::string& get_object_type() const noexcept
    {
        return m_object_schema->name;
    }
    const RowAccessor& row() const noexcept
    {
        return m_row;
    }
    /// False once the row is deleted or the handle closed (a handle closed
    /// inside a callback keeps its group, and the row attached, until the
    /// callback returns).
    bool is_valid() const noexcept
    {
        return m_row.is_attached() && !(m_ombix && m_ombix->is_closed());
    }

    /// IncorrectThreadException off the handle's thread, then
    /// InvalidatedObjectException when the object was deleted or the handle closed.
    void verify_attached() const;
    /// The persisted, else the computed property named `name`; throws
    /// InvalidPropertyException when there is none.
    const Property& property_for_name(StringData name) const;

    /// For a new "__User" object of a partially synchronised database, inside
    /// the creating write transaction: adds its row to the "members" list of
    /// the "everyone" role, unless it is there already. Nothing when the file
    /// has no "__Role" table or no "everyone" role. Throws LogicError detached
    /// accessor when the group is detached.
    void ensure_user_in_everyone_role();
    /// For a "__User" object, inside a write transaction: makes sure the
    /// private role of the user its "id" names exists and is its role
    /// (`ObjectStore::ensure_private_role_exists_for_user`).
    void ensure_private_role();

private:
    // Declared in this order so that the row accessor leaves its table
    // before the handle (and with it the group) is released.
    SharedOmbix m_ombix;
    // The entry found for the type while the handle's schema had this
    // generation: a handle replaces its schema (another writer's change of a
    // handle without a schema of its own, an update) and keeps the old one, so
    // the entry stays readable for its name, but the current entry is found
    // again by that name.
    mutable const ObjectSchema* m_object_schema;
    mutable uint64_t m_schema_generation;
    RowAccessor m_row;

    void look_up_object_schema() const;
};

class InvalidatedObjectException : public std::logic_error {
public:
    explicit InvalidatedObjectException(const std::string& object_type);
    const std::string object_type;
};

class InvalidPropertyException : public std::logic_error {
public:
    InvalidPropertyException(const std::string& object_type, const std::string& property_name);
    const std::string object_type;
    const std::string property_name;
};

class MissingPropertyValueException : public std::logic_error {
public:
    MissingPropertyValueException(const std::string& object_type, const std::string& property_name);
    const std::string object_type;
    const std::string property_name;
};

class MissingPrimaryKeyException : public std::logic_error {
public:
    explicit MissingPrimaryKeyException(const std::string& object_type);
    const std::string object_type;
};

class ReadOnlyPropertyException : public std::logic_error {
public:
    ReadOnlyPropertyException(const std::string& object_type, const std::string& property_name);
    const std::string object_type;
    const std::string property_name;
};

} // namespace ombix

#endif
