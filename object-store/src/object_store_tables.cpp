// Building the tables and columns of object schemas and the table of query
// subscriptions, and converting a column
// between nullable and required.

#include "object-store/src/object_store.hpp"

#include "core/column/column_type.hpp"
#include "core/group/group.hpp"
#include "core/table/descriptor.hpp"
#include "sync/object.hpp"

#include <string>

namespace ombix {

namespace {

constexpr StringData array_value_column("!ARRAY_VALUE", 12);

// The column type of `property`: a link or link list for objects, otherwise the
// type of one value (for a list of values, of one element).
DataType data_type_for(const Property& property)
{
    switch (base_type(property.type)) {
        case PropertyType::Int:
            return type_Int;
        case PropertyType::Bool:
            return type_Bool;
        case PropertyType::String:
            return type_String;
        case PropertyType::Data:
            return type_Binary;
        case PropertyType::Date:
            return type_Timestamp;
        case PropertyType::Float:
            return type_Float;
        case PropertyType::Double:
            return type_Double;
        case PropertyType::Object:
            return is_array(property.type) ? type_LinkList : type_Link;
        default:
            break;
    }
    throw std::logic_error(util::format("Property '%1' of type '%2' has no column.",
                                        {property.name, property.type_string()}));
}

// Copies cell (`src_col`, `row`) of `src` into (`dst_col`, `dst_row`) of `dst`,
// two columns of base type `base` that differ only in nullability. A null is
// written as the type's default value, and so is a float or double whose bits
// are the null marker, which a nullable column would read as null. `text`
// holds a string or binary value while the other column is written.
void copy_cell(const Table& src, size_t src_col, size_t row, Table& dst, size_t dst_col, size_t dst_row,
               PropertyType base, std::string& text)
{
    switch (base) {
        case PropertyType::Int:
            dst.set_int(dst_col, dst_row, src.get_int(src_col, row));
            return;
        case PropertyType::Bool:
            dst.set_bool(dst_col, dst_row, src.get_bool(src_col, row));
            return;
        case PropertyType::String: {
            const StringData value = src.get_string(src_col, row);
            text.assign(value.data() ? value.data() : "", value.size());
            dst.set_string(dst_col, dst_row, StringData(text.data(), text.size()));
            return;
        }
        case PropertyType::Data: {
            const BinaryData value = src.get_binary(src_col, row);
            text.assign(value.data() ? value.data() : "", value.size());
            dst.set_binary(dst_col, dst_row, BinaryData(text.data(), text.size()));
            return;
        }
        case PropertyType::Date: {
            const Timestamp value = src.get_timestamp(src_col, row);
            dst.set_timestamp(dst_col, dst_row, value.is_null() ? Timestamp(0, 0) : value);
            return;
        }
        case PropertyType::Float:
            dst.set_float(dst_col, dst_row, src.get_optional_float(src_col, row).value_or(0.0f));
            return;
        case PropertyType::Double:
            dst.set_double(dst_col, dst_row, src.get_optional_double(src_col, row).value_or(0.0));
            return;
        default:
            return;
    }
}

// Replaces the column of `property` by one of the property's (changed)
// nullability at the same index, carrying every value and list element over.
void replace_column_keeping_values(Group& group, Table& table, const Property& property)
{
    // Link columns are nullable whatever the property says; there is nothing to
    // convert, and replacing them would drop the links.
    if (base_type(property.type) == PropertyType::Object)
        return;
    const size_t col = property.table_column;
    ObjectStore::add_column(group, table, property, col);
    const size_t old_col = col + 1;
    const PropertyType base = base_type(property.type);
    std::string text;
    const size_t rows = table.size();
    if (is_array(property.type)) {
        for (size_t row = 0; row < rows; ++row) {
            TableRef src = table.get_subtable(old_col, row);
            TableRef dst = table.get_subtable(col, row);
            const size_t count = src->size();
            if (count == 0)
                continue;
            dst->insert_empty_row(0, count);
            for (size_t i = 0; i < count; ++i)
                copy_cell(*src, 0, i, *dst, 0, i, base, text);
        }
    }
    else {
        for (size_t row = 0; row < rows; ++row)
            copy_cell(table, old_col, row, table, col, row, base, text);
    }
    table.remove_column(old_col);
}

} // namespace

TableRef ObjectStore::create_table(Group& group, const ObjectSchema& object_schema)
{
    // In a synchronised file these log the creation and give a table without
    // an integer key its hidden object-identity column; the key column comes
    // with the table, and its "pk" row with it.
    const std::string name = table_name_for_object_type(object_schema.name);
    if (const Property* key = object_schema.property_for_name(object_schema.primary_key))
        return sync::create_table_with_primary_key(group, name, data_type_for(*key), key->name,
                                                   is_nullable(key->type));
    return sync::create_table(group, name);
}

void ObjectStore::add_initial_columns(Group& group, const ObjectSchema& object_schema)
{
    TableRef table = existing_table_for_object_type(group, object_schema.name);
    // The key column came with the table (`create_table`).
    for (const Property& property : object_schema.persisted_properties) {
        if (property.name != object_schema.primary_key)
            add_column(group, *table, property, table->get_column_count());
    }
}

void ObjectStore::add_column(Group& group, Table& table, const Property& property, size_t col)
{
    const DataType type = data_type_for(property);
    if (base_type(property.type) == PropertyType::Object) {
        TableRef target = table_for_object_type(group, property.object_type);
        if (!target)
            throw std::logic_error(util::format("Property '%1' links to object type '%2', which has no table.",
                                                {property.name, property.object_type}));
        table.insert_column_link(col, type, property.name, *target, link_Weak);
        return;
    }
    if (is_array(property.type)) {
        DescriptorRef element;
        table.get_descriptor()->insert_column(col, type_Table, property.name, &element);
        element->insert_column(element->get_column_count(), type, array_value_column, is_nullable(property.type));
        return;
    }
    table.insert_column(col, type, property.name, is_nullable(property.type));
    if (property.requires_index())
        table.add_search_index(col);
}

void ObjectStore::make_property_optional(Group& group, Table& table, Property property)
{
    property.type = property.type | PropertyType::Nullable;
    replace_column_keeping_values(group, table, property);
}

void ObjectStore::make_property_required(Group& group, Table& table, Property property)
{
    property.type = property.type & ~PropertyType::Nullable;
    replace_column_keeping_values(group, table, property);
}

void partial_sync::ensure_result_sets_table(Group& group)
{
    sync::check_attached(group);
    const std::string table_name = ObjectStore::table_name_for_object_type(result_sets_type_name);
    TableRef table = group.get_table_by_name(table_name);
    if (!table)
        table = sync::create_table(group, table_name);
    // A schema that names the table may have left some of them out.
    static constexpr std::pair<DataType, const char*> columns[] = {{type_String, "query"},
                                                                  {type_String, "matches_property"},
                                                                  {type_Int, "status"},
                                                                  {type_String, "error_message"},
                                                                  {type_Int, "query_parse_counter"}};
    for (const auto& [type, name] : columns) {
        if (table->get_column_index(name) == Table::npos)
            table->add_column(type, name);
    }
    if (table->get_column_index("name") == Table::npos) {
        const size_t name_col = table->add_column(type_String, "name");
        table->add_search_index(name_col);
    }
}

} // namespace ombix
