/*
 * Keeps the store's own records inside the caller's group and maps object type names to table
 * names. The schema version sits in row 0 of "metadata" and each type's key property in a row of
 * "pk"; nothing is cached between calls, so tables are looked up by name again. Readers answer
 * with a default when these tables are absent or have no columns, while writing a version, or a
 * first key in a local file, runs create_metadata_tables beforehand. The string columns of "pk"
 * are checked before they are read, because another writer may have made that table.
 */
#include "object-store/src/object_store.hpp"

#include "core/alloc/alloc_slab.hpp"
#include "core/exceptions.hpp"
#include "core/group/group.hpp"
#include "sync/object.hpp"
#include "core/util/format.hpp"
#include "sync/permissions.hpp"

namespace ombix {

namespace {

// The lengths are written beside the literals and must change with them; the slicing of table
// names below depends on the 6 of "class_".
constexpr StringData object_table_prefix("class_", 6);
constexpr StringData primary_key_table_name("pk", 2);
constexpr StringData metadata_table_name("metadata", 8);
// Cells are reached by these positions, not by column name, so create_metadata_tables has to
// insert the columns in the same order.
constexpr size_t pk_table_col = 0;
constexpr size_t pk_property_col = 1;
constexpr size_t version_col = 0;

void check_attached(const Group& group)
{
    if (!group.is_attached())
        throw LogicError(LogicError::detached_accessor);
}

// Internal object types ("__User", ...) are kept by sync code and do not make
// a file hold data.
bool is_internal_object_table(StringData table_name) noexcept
{
    // The caller has already matched the prefix; only positions 6 and 7 are tested here.
    // "class___User" has 12 characters and underscores at both, so it is internal. The size must
    // exceed 7 for position 7 to exist, which makes "class__" an ordinary name.
    return table_name.size() > object_table_prefix.size() + 1 && table_name[object_table_prefix.size()] == '_' &&
           table_name[object_table_prefix.size() + 1] == '_';
}

// "pk" as another writer may have laid it out: its two columns are read
// through the string accessors, which would misread columns of other types.
// Without columns it is bookkeeping not yet set up.
template <class Ref>
Ref checked_pk_table(Ref table)
{
    // A null or column-less table is handed back as it is, so callers test for both before they
    // read a cell.
    if (!table || table->get_column_count() == 0)
        return table;
    // The count is compared first, so that no type is asked for a column that does not exist.
    // Further columns after the first two are accepted.
    if (table->get_column_count() < 2 || table->get_column_type(pk_table_col) != type_String ||
        table->get_column_type(pk_property_col) != type_String)
        throw InvalidDatabase("The \"pk\" table was not written by the object store: its first two columns must "
                              "hold strings",
                              std::string());
    return table;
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
    // "class_Dog" gives "Dog", and the bare prefix gives a name of length 0.
    return table_name.substr(object_table_prefix.size(), table_name.size() - object_table_prefix.size());
}

TableRef ObjectStore::table_for_object_type(Group& group, StringData object_type)
{
    check_attached(group);
    return group.get_table_by_name(table_name_for_object_type(object_type));
}

ConstTableRef ObjectStore::table_for_object_type(const Group& group, StringData object_type)
{
    check_attached(group);
    return group.get_table_by_name(table_name_for_object_type(object_type));
}

TableRef ObjectStore::existing_table_for_object_type(Group& group, StringData object_type)
{
    TableRef table = table_for_object_type(group, object_type);
    if (!table)
        throw std::logic_error(util::format("Object type '%1' has no table.", {std::string(object_type)}));
    return table;
}

void ObjectStore::create_metadata_tables(Group& group, bool partial_sync)
{
    check_attached(group);
    // A "pk" of the wrong layout throws here, before "metadata" is added.
    TableRef pk = checked_pk_table(group.get_or_add_table(primary_key_table_name));
    TableRef metadata = group.get_or_add_table(metadata_table_name);

    if (metadata->get_column_count() == 0)
        metadata->insert_column(version_col, type_Int, "version");
    // The one row is checked apart from the column, so that a file whose row
    // went missing is versionless again instead of failing every later read.
    if (metadata->is_empty()) {
        metadata->insert_empty_row(0);
        // All ones becomes -1 as a signed integer, and the cast back in get_schema_version
        // restores the same value.
        metadata->set_int(version_col, 0, int64_t(not_versioned));
    }
    if (pk->get_column_count() == 0) {
        pk->insert_column(pk_table_col, type_String, "pk_table");
        pk->insert_column(pk_property_col, type_String, "pk_property");
    }
    // Runs for existing tables too, so a "pk" that came without the index receives it.
    pk->add_search_index(pk_table_col);
    if (partial_sync)
        partial_sync::ensure_result_sets_table(group);
}

void ObjectStore::ensure_private_role_exists_for_user(Group& group, StringData identity)
{
    check_attached(group);
    // The identity "abc" gives the role name "__User:abc".
    const std::string role_name = util::format("__User:%1", {std::string(identity)});
    TableRef roles = table_for_object_type(group, "__Role");
    if (roles && roles->find_first_string(roles->get_column_index("name"), role_name) != Table::npos)
        return;
    // This call has to leave both a role row and a user row behind, because the row lookups below
    // are used without a test for npos. The role table is fetched again afterwards, since it may
    // not have existed before.
    sync::add_role_member(group, identity, role_name);
    roles = existing_table_for_object_type(group, "__Role");
    const size_t role = roles->find_first_string(roles->get_column_index("name"), role_name);
    TableRef users = existing_table_for_object_type(group, "__User");
    const size_t user = users->find_first_string(users->get_column_index("id"), identity);
    // Both rows are plain indexes, so nothing that inserts or moves rows may come between the
    // lookups and this link.
    users->set_link(users->get_column_index("role"), user, role);
}

uint64_t ObjectStore::get_schema_version(const Group& group)
{
    check_attached(group);
    ConstTableRef metadata = group.get_table_by_name(metadata_table_name);
    // The table can exist without its column or its row, and reading the cell at 0, 0 needs both.
    if (!metadata || metadata->get_column_count() == 0 || metadata->is_empty())
        return not_versioned;
    // A null (a nullable column of another writer) reads as 0.
    return uint64_t(metadata->get_int(version_col, 0));
}

void ObjectStore::set_schema_version(Group& group, uint64_t version)
{
    // Guarantees the table, its column and row 0, which is why the next line can use the lookup
    // result without a null test.
    create_metadata_tables(group);
    group.get_table_by_name(metadata_table_name)->set_int(version_col, 0, int64_t(version));
}

StringData ObjectStore::get_primary_key_for_object(const Group& group, StringData object_type)
{
    check_attached(group);
    ConstTableRef table = checked_pk_table(group.get_table_by_name(primary_key_table_name));
    // Both columns are needed: the type is searched in column 0 and the answer read from column 1.
    // A column-less table passes checked_pk_table and is caught here.
    if (!table || table->get_column_count() <= pk_property_col)
        return StringData("", 0);
    const size_t row = table->find_first_string(pk_table_col, object_type);
    if (row == Table::npos)
        return StringData("", 0);
    return table->get_string(pk_property_col, row);
}

void ObjectStore::set_primary_key_for_object(Group& group, StringData object_type, StringData primary_key)
{
    check_attached(group);
    // A synchronised file's "pk" rows are written with its tables, as
    // instructions every client replays; a row written here would not be.
    if (sync::group_has_sync_replication(group))
        return;
    TableRef table = checked_pk_table(group.get_table_by_name(primary_key_table_name));
    if (!table || table->get_column_count() == 0) {
        // With no table there is no row to remove, so an empty key does not create the
        // bookkeeping.
        if (primary_key.size() == 0)
            return;
        // Recording a key must not fail on a file made before the bookkeeping.
        create_metadata_tables(group);
        table = group.get_table_by_name(primary_key_table_name);
    }

    const size_t row = table->find_first_string(pk_table_col, object_type);
    // An existing row is erased for an empty key and overwritten otherwise. Without a row, an
    // empty key does nothing and any other key is appended, so this function never stores an empty
    // key.
    if (row != Table::npos) {
        if (primary_key.size() == 0)
            table->erase_row(row, true);
        else
            table->set_string(pk_property_col, row, primary_key);
        return;
    }
    if (primary_key.size() == 0)
        return;
    // The old size is the index of the appended row: with three rows present, the new one is row
    // 3. The search above has shown that the type is not recorded yet, as the unique write
    // requires.
    const size_t new_row = table->size();
    table->insert_empty_row(new_row);
    table->set_string_unique(pk_table_col, new_row, object_type);
    table->set_string(pk_property_col, new_row, primary_key);
}

void ObjectStore::validate_primary_column_uniqueness(Group& group)
{
    check_attached(group);
    ConstTableRef table = checked_pk_table(group.get_table_by_name(primary_key_table_name));
    if (!table || table->get_column_count() <= pk_property_col)
        return;
    // The overload for one type throws, so the first duplicate ends the walk and later rows stay
    // unchecked.
    for (size_t row = 0; row < table->size(); ++row)
        validate_primary_column_uniqueness(group, table->get_string(pk_table_col, row),
                                           table->get_string(pk_property_col, row));
}

bool ObjectStore::is_empty(const Group& group)
{
    // An unattached group is not rejected here, unlike in the functions that look tables up by
    // name.
    const size_t count = group.size();
    for (size_t i = 0; i < count; ++i) {
        const StringData name = group.get_table_name(i);
        // The prefix test must come first, because is_internal_object_table looks only at the
        // characters after it. "pk" and "metadata" drop out at the prefix, so a file holding just
        // a schema version still counts as empty.
        if (!name.begins_with(object_table_prefix) || name.size() == object_table_prefix.size() ||
            is_internal_object_table(name))
            continue;
        if (!group.get_table_by_index(i)->is_empty())
            return false;
    }
    return true;
}

void ObjectStore::delete_data_for_object(Group& group, StringData object_type)
{
    check_attached(group);
    const size_t ndx = group.find_table(table_name_for_object_type(object_type));
    if (ndx == Group::npos)
        return;
    // Removal comes first because it throws while another table links here; the "pk" row is then
    // still in place. The empty key afterwards erases that row, except in a synchronised file,
    // where the call returns without writing.
    group.remove_table(ndx);
    set_primary_key_for_object(group, object_type, StringData("", 0));
}

} // namespace ombix
