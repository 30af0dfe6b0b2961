// Reading the schema of a file back from its tables.

#include "object-store/src/object_store.hpp"

#include "core/group/group.hpp"
#include "core/table/descriptor.hpp"

namespace ombix {

// Gives none for a column that stands for no property: the identity column, or a subtable that is
// not a list of values. A column type with no matching property type makes
// `property_type_for_column` throw instead.
util::Optional<Property> ObjectStore::property_for_column(Table& table, size_t col)
{
    const StringData column_name = table.get_column_name(col);
    if (column_name == "!OID")
        return util::none;
    DescriptorRef descriptor = table.get_descriptor();
    if (table.get_column_type(col) == type_Table) {
        DescriptorRef element = descriptor->get_subdescriptor(col);
        // The count is tested first, so column 0 is asked for its name only when it exists.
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

// Tables whose name yields no object type are skipped, so table index `i` can run ahead of the
// position in the vector.
Schema ObjectStore::schema_from_group(Group& group)
{
    std::vector<ObjectSchema> object_schemas;
    const size_t count = group.size();
    object_schemas.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const StringData object_type = object_type_for_table_name(group.get_table_name(i));
        if (object_type.size() != 0)
            object_schemas.emplace_back(group, object_type, i);
    }
    return Schema(std::move(object_schemas));
}

// Inserting or removing a column shifts those behind it, so positions are looked up again by name.
// A property without a column gets `Table::npos`; properties of a class without a table keep their
// old index.
void ObjectStore::set_schema_columns(const Group& group, Schema& schema)
{
    for (ObjectSchema& object_schema : schema) {
        ConstTableRef table = table_for_object_type(group, object_schema.name);
        if (!table)
            continue;
        for (Property& property : object_schema.persisted_properties)
            property.table_column = table->get_column_index(property.name);
    }
}

} // namespace ombix
