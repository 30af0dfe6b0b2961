/*
 * Translates stored columns into property types and puts property types into words for messages.
 * The column's data type and nullable attribute decide the result, and a list is resolved by
 * descending into its element descriptor. A column type without a counterpart ends in an exception
 * that names the column and its table. Equality of properties is defined here too, over what they
 * declare and not where their column lies.
 */
#include "object-store/src/property.hpp"

#include "core/column/column_type.hpp"
#include "core/table/descriptor.hpp"
#include "core/group/group.hpp"
#include "core/util/terminate.hpp"

#include <stdexcept>

namespace ombix {

const char* string_for_property_type(PropertyType type) noexcept
{
    // The array flag is tested before the base type, so a list of ints gives "array" and not
    // "int"; linking objects read the same with or without the flag.
    if (is_array(type))
        return base_type(type) == PropertyType::LinkingObjects ? "linking objects" : "array";
    switch (base_type(type)) {
        case PropertyType::Int:
            return "int";
        case PropertyType::Bool:
            return "bool";
        case PropertyType::String:
            return "string";
        case PropertyType::Data:
            return "data";
        case PropertyType::Date:
            return "date";
        case PropertyType::Float:
            return "float";
        case PropertyType::Double:
            return "double";
        case PropertyType::Object:
            return "object";
        case PropertyType::LinkingObjects:
            return "linking objects";
        case PropertyType::Any:
            return "any";
        default:
            // Six bits leave room for codes no schema uses; a message must still print.
            return "unknown";
    }
}

namespace {

// The name of the table a descriptor belongs to, for error messages.
std::string root_table_name(const Descriptor& descriptor)
{
    // An element descriptor of a list leads to the outer table this way. A table outside a group
    // yields an empty name, so the error message can still be built.
    Table* table = descriptor.get_root_table();
    Group* group = table ? table->get_parent_group() : nullptr;
    if (!group)
        return std::string();
    return std::string(group->get_table_name(table->get_index_in_group()));
}

} // namespace

// For a list, `descriptor` and `col` must lead to a subtable with at least one column, since
// column 0 is read unchecked; `property_for_column` tests that shape first. A list of nullable
// ints recurses to Int | Nullable and returns Int | Nullable | Array.
PropertyType property_type_for_column(Descriptor& descriptor, size_t col)
{
    const ColumnSpec& spec = descriptor.get_spec();
    const PropertyType nullable =
        (spec.get_column_attr(col) & col_attr_Nullable) ? PropertyType::Nullable : PropertyType::Required;
    const DataType type = spec.get_public_column_type(col);
    switch (type) {
        case type_Int:
            return PropertyType::Int | nullable;
        case type_Bool:
            return PropertyType::Bool | nullable;
        case type_String:
            return PropertyType::String | nullable;
        case type_Binary:
            return PropertyType::Data | nullable;
        case type_Timestamp:
            return PropertyType::Date | nullable;
        case type_Float:
            return PropertyType::Float | nullable;
        case type_Double:
            return PropertyType::Double | nullable;
        case type_Mixed:
            return PropertyType::Any | nullable;
        case type_Link:
            // Single links are always nullable in storage.
            return PropertyType::Object | PropertyType::Nullable;
        // The nullable attribute is ignored here: a link list is reported without the flag.
        case type_LinkList:
            return PropertyType::Object | PropertyType::Array;
        case type_Table:
            // The element column's own attributes count, not the outer column's.
            return property_type_for_column(*descriptor.get_subdescriptor(col), 0) | PropertyType::Array;
        default:
            break;
    }
    // Files of the oldest formats may still hold old date-time columns; reading
    // such a schema is an error for the caller to report, not a reason to abort.
    throw std::runtime_error(util::format("Column '%1' of table '%2' has a type (%3) that no property type can hold.",
                                          {std::string(spec.get_column_name(col)), root_table_name(descriptor),
                                           int(type)}));
}

Property::Property(std::string name_, PropertyType type_, std::string object_type_,
                   std::string link_origin_property_name_)
    : name(std::move(name_))
    , type(type_)
    , object_type(std::move(object_type_))
    , link_origin_property_name(std::move(link_origin_property_name_))
{
}

// Linking objects are handled before arrays, as they may carry the array flag too. Passing `base`
// rather than `type` gives "array<int>" instead of "array<array>". Nullability does not show in
// the text.
std::string Property::type_string() const
{
    const PropertyType base = base_type(type);
    if (base == PropertyType::LinkingObjects)
        return "linking objects<" + object_type + ">";
    if (is_array(type)) {
        if (base == PropertyType::Object)
            return "array<" + object_type + ">";
        return std::string("array<") + string_for_property_type(base) + ">";
    }
    if (base == PropertyType::Object)
        return "<" + object_type + ">";
    return string_for_property_type(base);
}

// `table_column` is left out, so the same property at two positions compares equal. Indexing is
// compared through `requires_index()`, not through `is_indexed` directly.
bool operator==(const Property& a, const Property& b) noexcept
{
    return a.type == b.type && a.is_primary == b.is_primary && a.requires_index() == b.requires_index() &&
           a.name == b.name && a.object_type == b.object_type &&
           a.link_origin_property_name == b.link_origin_property_name;
}

} // namespace ombix
