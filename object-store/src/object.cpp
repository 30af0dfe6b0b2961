/*
 * Ties a handle, a schema entry and a row accessor into one object, and defines the exceptions
 * raised about objects. An object is built from a ready entry and row, or from a type name and row
 * index that are looked up here. The entry is cached with the schema generation it was read under,
 * and is found again by name once the handle's generation differs. The role helpers use the row
 * directly, so they need an attached one.
 */
#include "object-store/src/object.hpp"

#include "core/group/group.hpp"
#include "core/util/format.hpp"
#include "object-store/src/object_schema.hpp"
#include "object-store/src/object_store.hpp"

namespace ombix {

namespace {

const ObjectSchema& find_object_schema(const Schema& schema, StringData object_type)
{
    auto it = schema.find(object_type);
    if (it == schema.end())
        throw std::runtime_error(util::format("Object type '%1' not found in schema.", {std::string(object_type)}));
    return *it;
}

TableRef find_table(Group& group, StringData object_type)
{
    TableRef table = ObjectStore::table_for_object_type(group, object_type);
    if (!table)
        throw std::runtime_error("Table does not exist. Object type: " + std::string(object_type));
    return table;
}

} // namespace

// The entry is kept by address, so it must stay readable until a newer one replaces it. Without a
// handle the generation is 0 and get_object_schema skips its comparison.
Object::Object(SharedOmbix ombix, const ObjectSchema& object_schema, RowExpr row)
    : m_ombix(std::move(ombix))
    , m_object_schema(&object_schema)
    , m_schema_generation(m_ombix ? m_ombix->schema_generation() : 0)
{
    if (row.is_attached())
        m_row.attach(row.get_table(), row.get_index());
}

// The handle is the first member declared, so it is in place when the later initialisers read it;
// the parameter has been moved from by then. An unknown type throws before a table is sought.
Object::Object(SharedOmbix ombix, StringData object_type, size_t row_ndx)
    : m_ombix(std::move(ombix))
    , m_object_schema(&find_object_schema(m_ombix->schema(), object_type))
    , m_schema_generation(m_ombix->schema_generation())
{
    TableRef table = find_table(m_ombix->read_group(), object_type);
    m_row.attach(table.get(), row_ndx);
}

Object::Object(const Object& other) = default;
Object& Object::operator=(const Object& other) = default;

Object::Object(Object&& other) noexcept
    : m_ombix(std::move(other.m_ombix))
    , m_object_schema(other.m_object_schema)
    , m_schema_generation(other.m_schema_generation)
    , m_row(other.m_row)
{
}

Object& Object::operator=(Object&& other) noexcept
{
    if (this != &other) {
        m_ombix = std::move(other.m_ombix);
        m_object_schema = other.m_object_schema;
        m_schema_generation = other.m_schema_generation;
        m_row = other.m_row;
    }
    return *this;
}

Object::~Object() = default;

// With generation 3 cached and the handle at 4, the old entry's name finds the new entry and 4 is
// stored. A missing type throws before either member changes, so the next call searches again.
void Object::look_up_object_schema() const
{
    const Schema& schema = m_ombix->schema();
    auto it = schema.find(m_object_schema->name);
    if (it == schema.end())
        throw std::logic_error(util::format("Object type '%1' is not in the schema", {m_object_schema->name}));
    m_object_schema = &*it;
    m_schema_generation = m_ombix->schema_generation();
}

void Object::verify_attached() const
{
    m_ombix->verify_thread();
    if (!is_valid())
        throw InvalidatedObjectException(m_object_schema->name);
}

const Property& Object::property_for_name(StringData name) const
{
    const Property* property = get_object_schema().property_for_name(name);
    if (!property)
        throw InvalidPropertyException(m_object_schema->name, std::string(name));
    return *property;
}

void Object::ensure_user_in_everyone_role()
{
    Group& group = m_ombix->read_group();
    if (!group.is_attached())
        throw LogicError(LogicError::detached_accessor);
    TableRef roles = group.get_table_by_name("class___Role");
    if (!roles)
        return;
    const size_t role = find_first_cell<StringData>(*roles, roles->get_column_index("name"), "everyone");
    if (role == Table::npos)
        return;
    LinkViewRef members = roles->get_linklist(roles->get_column_index("members"), role);
    // The link list holds target row indexes. With members 4 and 7 and user 9 it becomes 4, 7, 9;
    // a second call finds 9 and adds nothing.
    const size_t user = m_row.get_index();
    if (members->find(user) == LinkView::npos)
        members->insert(members->size(), user);
}

void Object::ensure_private_role()
{
    Table& table = *m_row.get_table();
    // Copied into an owned string, so changes made while ensuring the role cannot affect it.
    const std::string identity(table.get_string(table.get_column_index("id"), m_row.get_index()));
    ObjectStore::ensure_private_role_exists_for_user(m_ombix->read_group(), identity);
}

// The message uses the parameter because the base is constructed before the member object_type.
InvalidatedObjectException::InvalidatedObjectException(const std::string& type)
    : std::logic_error("Accessing object of type " + type + " which has been invalidated or deleted")
    , object_type(type)
{
}

InvalidPropertyException::InvalidPropertyException(const std::string& type, const std::string& property)
    : std::logic_error(util::format("Property '%1.%2' does not exist", {type, property}))
    , object_type(type)
    , property_name(property)
{
}

MissingPropertyValueException::MissingPropertyValueException(const std::string& type, const std::string& property)
    : std::logic_error(util::format("Missing value for property '%1.%2'", {type, property}))
    , object_type(type)
    , property_name(property)
{
}

MissingPrimaryKeyException::MissingPrimaryKeyException(const std::string& type)
    : std::logic_error(util::format("'%1' does not have a primary key defined", {type}))
    , object_type(type)
{
}

ReadOnlyPropertyException::ReadOnlyPropertyException(const std::string& type, const std::string& property)
    : std::logic_error(util::format("Cannot modify read-only property '%1.%2'", {type, property}))
    , object_type(type)
    , property_name(property)
{
}

} // namespace ombix
