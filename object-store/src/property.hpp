#ifndef OMBIX_OBJECT_STORE_PROPERTY_HPP
#define OMBIX_OBJECT_STORE_PROPERTY_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

// One property of an object type: its name, its type byte, and for links the
// object type linked to. Persisted properties are stored as table columns;
// linking-objects properties are computed and have none.

namespace ombix {

class Descriptor;

/// One byte: the low six bits are the base type, bit 0x40 makes the values
/// nullable and bit 0x80 makes the property a list. An array's nullable flag
/// describes its elements.
enum class PropertyType : uint8_t {
    Int = 0,
    Bool = 1,
    String = 2,
    Data = 3,
    Date = 4,
    Float = 5,
    Double = 6,
    Object = 7,
    LinkingObjects = 8,
    Any = 9,

    Required = 0,
    Nullable = 0x40,
    Array = 0x80,
    Flags = Nullable | Array,
};

constexpr PropertyType operator|(PropertyType a, PropertyType b) noexcept
{
    return PropertyType(uint8_t(a) | uint8_t(b));
}
constexpr PropertyType operator&(PropertyType a, PropertyType b) noexcept
{
    return PropertyType(uint8_t(a) & uint8_t(b));
}
constexpr PropertyType operator~(PropertyType a) noexcept
{
    return PropertyType(uint8_t(~uint8_t(a)));
}
constexpr PropertyType base_type(PropertyType t) noexcept
{
    return t & ~PropertyType::Flags;
}
constexpr bool is_nullable(PropertyType t) noexcept
{
    return (t & PropertyType::Nullable) == PropertyType::Nullable;
}
constexpr bool is_array(PropertyType t) noexcept
{
    return (t & PropertyType::Array) == PropertyType::Array;
}

/// The name of a type in schema messages: "array" for any list but one of
/// linking objects, otherwise the base type's name ("int", "linking objects",
/// ...). The nullable flag does not show.
const char* string_for_property_type(PropertyType type) noexcept;

/// The property type of public column `col` of the table schema `descriptor`:
/// the nullable flag from the column's attributes, a link as a nullable object,
/// a link list as an object list, a subtable column as a list of the type of its
/// subtable's column 0. Throws `std::runtime_error` naming the column for a
/// column type no property type stores (the old date-time type of early files).
PropertyType property_type_for_column(Descriptor& descriptor, size_t col);

struct Property {
    static constexpr size_t npos = size_t(-1);

    std::string name;
    PropertyType type = PropertyType::Int;
    /// Object and LinkingObjects: the object type linked to (or linking here).
    std::string object_type;
    /// LinkingObjects: the link property of `object_type` that points here.
    std::string link_origin_property_name;
    bool is_primary = false;
    bool is_indexed = false;
    /// The column in the object type's table; npos while unbound.
    size_t table_column = npos;

    Property() = default;
    Property(std::string name, PropertyType type) noexcept
        : name(std::move(name))
        , type(type)
    {
    }
    /// Only for real bools: a text argument means the object type (below).
    template <class Bool, std::enable_if_t<std::is_same_v<Bool, bool>, int> = 0>
    Property(std::string name, PropertyType type, Bool is_primary, bool is_indexed = false) noexcept
        : name(std::move(name))
        , type(type)
        , is_primary(is_primary)
        , is_indexed(is_indexed)
    {
    }
    Property(std::string name, PropertyType type, std::string object_type,
             std::string link_origin_property_name = std::string());

    bool requires_index() const noexcept { return is_primary || is_indexed; }

    /// The type as shown in change messages: "<Dog>" for a link, "array<Dog>" for
    /// a list of links, "array<int>" for a list of values, "linking objects<Dog>".
    std::string type_string() const;

    /// Equal type bytes, primary flags, `requires_index` results and names;
    /// `table_column` is not compared.
    friend bool operator==(const Property& a, const Property& b) noexcept;
    friend bool operator!=(const Property& a, const Property& b) noexcept { return !(a == b); }
};

} // namespace ombix

#endif
