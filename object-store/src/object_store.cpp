#include "object-store/src/object_store.hpp"

#include "core/table/descriptor.hpp"
#include "core/exceptions.hpp"
#include "core/group/group.hpp"

namespace ombix {

namespace {

constexpr StringData object_table_prefix("class_", 6);
constexpr StringData primary_key_table_name("pk", 2);
constexpr size_t pk_table_col = 0;
constexpr size_t pk_property_col = 1;

void check_attached(const Group& group)
{
    if (!group.is_attached())
        throw LogicError(LogicError::detached_accessor);
}

} // namespace

std::string ObjectStore::table_name_for_object_type(StringData object_type)
{
    std::string name;
    name.reserve(object_table_prefix.size() + object_type.size());
    name.append(object_table_prefix.data(), object_table_prefix.size());
    name.append(std::string_view(object_type));
    return name;
}

StringData ObjectStore::object_type_for_table_name(StringData table_name) noexcept
{
    if (!table_name.begins_with(object_table_prefix))
        return StringData();
    return table_name.substr(object_table_prefix.size(), table_name.size() - object_table_prefix.size());
}

TableRef ObjectStore::table_for_object_type(Group& group, StringData object_type)
{
    check_attached(group);
    return group.get_table_by_name(table_name_for_object_type(object_type));
}

StringData ObjectStore::get_primary_key_for_object(Group& group, StringData object_type)
{
    check_attached(group);
    TableRef table = group.get_table_by_name(primary_key_table_name);
    if (!table || table->get_column_count() <= pk_property_col)
        return StringData("", 0);
    const size_t row = table->find_first_string(pk_table_col, object_type);
    if (row == Table::npos)
        return StringData("", 0);
    return table->get_string(pk_property_col, row);
}

util::Optional<Property> ObjectStore::property_for_column(Table& table, size_t col)
{
    const StringData column_name = table.get_column_name(col);
    if (column_name == "!OID")
        return util::none;
    DescriptorRef descriptor = table.get_descriptor();
    if (table.get_column_type(col) == type_Table) {
        DescriptorRef element = descriptor->get_subdescriptor(col);
        if (element->get_column_count() != 1 || element->get_column_name(0) != "!ARRAY_VALUE")
            return util::none;
    }

    Property property;
    property.name = std::string(column_name);
    property.type = property_type_for_column(*descriptor, col);
    property.is_indexed = table.has_search_index(col);
    property.table_column = col;
    if (base_type(property.type) == PropertyType::Object) {
        Table* target = table.get_link_target_table(col);
        if (Group* group = target->get_parent_group()) {
            StringData target_name = group->get_table_name(target->get_index_in_group());
            property.object_type = std::string(object_type_for_table_name(target_name));
        }
    }
    return property;
}

} // namespace ombix
