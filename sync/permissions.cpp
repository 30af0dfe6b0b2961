/*
 * Builds the permission tables and edits the grants stored in them. The schema has to exist first,
 * since the editing calls look tables and columns up by name and throw when one is missing. A
 * class grant finds or makes the class's object, then passes its permissions list to
 * set_role_privileges, which finds the role's entry there and has write_privileges store the mask.
 * Users, roles and class objects are looked up by string key and created on a miss, so naming one
 * is enough to bring it into being.
 */
#include "sync/permissions.hpp"

#include "core/exceptions.hpp"
#include "sync/object.hpp"
#include "sync/permission_schema.hpp"

namespace ombix {
namespace sync {
namespace {

namespace schema = permission_schema;

constexpr const char* everyone = "everyone";
// The OR of the seven bits, 127.
constexpr uint32_t all_privileges = CanRead | CanUpdate | CanDelete | CanSetPermissions | CanQuery | CanCreate |
                                    CanModifySchema;

// The booleans in the order the privilege bits are listed.
constexpr const char* privilege_columns[] = {"canRead",  "canUpdate", "canDelete",      "canSetPermissions",
                                             "canQuery", "canCreate", "canModifySchema"};

TableRef table_of(Group& group, const char* name)
{
    TableRef table = group.get_table_by_name(name);
    // The callers expect the schema; a missing table is a misuse.
    if (!table)
        throw LogicError(LogicError::table_index_out_of_range);
    return table;
}

// Throws for a missing column, so callers never pass npos on as a column index.
size_t column_of(const Table& table, const char* name)
{
    const size_t col = table.get_column_index(name);
    if (col == Table::npos)
        throw LogicError(LogicError::column_does_not_exist);
    return col;
}

// Goes by the name alone: an existing column is kept whatever its type or target.
void add_link_column_if_missing(Table& table, DataType type, const char* name, Table& target)
{
    if (table.get_column_index(name) == Table::npos)
        table.add_column_link(type, name, target, link_Weak);
}

// The row of the string-keyed object `key`, made when missing.
size_t ensure_string_keyed(Group& group, Table& table, const char* key_column, StringData key)
{
    const size_t row = schema::find_string_key(table, key_column, key);
    if (row != Table::npos)
        return row;
    // Built for this one creation, so it has a slot for each table the group has now, including
    // those just added.
    TableInfoCache cache(group);
    return create_object_with_primary_key(cache, table, key);
}

} // namespace

// The indices into privilege_columns tie each member to its name, so reordering that array means
// changing this list too. A missing column gives npos instead of an error.
PermissionColumns::PermissionColumns(const Table& permissions)
    : role(permissions.get_column_index(schema::permission_role))
    , can_read(permissions.get_column_index(privilege_columns[0]))
    , can_update(permissions.get_column_index(privilege_columns[1]))
    , can_delete(permissions.get_column_index(privilege_columns[2]))
    , can_set_permissions(permissions.get_column_index(privilege_columns[3]))
    , can_query(permissions.get_column_index(privilege_columns[4]))
    , can_create(permissions.get_column_index(privilege_columns[5]))
    , can_modify_schema(permissions.get_column_index(privilege_columns[6]))
{
}

// privileges_of uses the column indices unchecked, so this tells beforehand whether they can all
// be used.
bool PermissionColumns::complete() const noexcept
{
    return role != Table::npos && can_read != Table::npos && can_update != Table::npos && can_delete != Table::npos &&
           can_set_permissions != Table::npos && can_query != Table::npos && can_create != Table::npos && can_modify_schema != Table::npos;
}

uint32_t PermissionColumns::privileges_of(const Table& permissions, size_t row) const
{
    // Yields the privilege's bit or 0, ready to be ORed: with only canRead and canQuery true the
    // result is 1 | 16 = 17.
    auto bit = [&](size_t col, uint32_t privilege) -> uint32_t {
        return permissions.get_optional_bool(col, row).value_or(false) ? privilege : 0;
    };
    return bit(can_read, CanRead) | bit(can_update, CanUpdate) | bit(can_delete, CanDelete) |
           bit(can_set_permissions, CanSetPermissions) | bit(can_query, CanQuery) | bit(can_create, CanCreate) |
           bit(can_modify_schema, CanModifySchema);
}

void write_privileges(Table& permissions, size_t row, uint32_t mask)
{
    const PermissionColumns cols(permissions);
    // The order in which the booleans are written (and so recorded).
    const std::pair<size_t, uint32_t> writes[] = {
        {cols.can_read, CanRead},   {cols.can_update, CanUpdate}, {cols.can_delete, CanDelete},
        {cols.can_query, CanQuery}, {cols.can_create, CanCreate}, {cols.can_modify_schema, CanModifySchema},
        {cols.can_set_permissions, CanSetPermissions},
    };
    // Writes false as well as true, so the mask replaces the former privileges instead of adding
    // to them: 17 sets canRead and canQuery and clears the other five.
    for (const auto& [col, privilege] : writes)
        permissions.set_bool(col, row, (mask & privilege) != 0);
}

// A link column needs its target table to exist, which fixes the order. Users and roles link to
// each other, so the user table comes first without its role column and gets it once the role
// table is there. The permission table precedes the two tables whose lists lead to it.
void create_permission_tables(Group& group)
{
    check_attached(group);
    TableRef user = create_table_with_primary_key(group, schema::user_table, type_String, schema::user_id);

    TableRef role = group.get_table_by_name(schema::role_table);
    if (!role) {
        role = create_table_with_primary_key(group, schema::role_table, type_String, schema::role_name);
        role->add_column_link(type_LinkList, schema::role_members, *user, link_Weak);
    }
    add_link_column_if_missing(*user, type_Link, schema::user_role, *role);

    TableRef permission = create_table(group, schema::permission_table);
    add_link_column_if_missing(*permission, type_Link, schema::permission_role, *role);
    for (const char* name : privilege_columns) {
        if (permission->get_column_index(name) == Table::npos)
            permission->add_column(type_Bool, name);
    }

    TableRef file = create_table_with_primary_key(group, schema::file_table, type_Int, schema::file_id);
    add_link_column_if_missing(*file, type_LinkList, schema::permissions, *permission);

    TableRef classes = create_table_with_primary_key(group, schema::class_table, type_String, schema::class_name);
    add_link_column_if_missing(*classes, type_LinkList, schema::permissions, *permission);
}

void create_default_permissions(Group& group, bool permissive)
{
    // Has to come first: the role and grant calls below throw when their tables are missing.
    create_permission_tables(group);
    const size_t everyone_row = ensure_role(group, everyone);

    // A permissive file is one whose access the server alone enforces: every
    // user may read and change the permission classes.
    const uint32_t class_mask = permissive ? CanRead | CanUpdate | CanSetPermissions | CanQuery | CanCreate
                                           : CanRead | CanQuery;
    // The mask is 59 (1 + 2 + 8 + 16 + 32) for a permissive file and 17 otherwise. A repeated call
    // sets the role's entry for these classes back to it.
    for (const char* class_name : {"__User", "__Role", "__Ombix", "__Class"})
        grant_class_privileges(group, class_name, everyone, class_mask);
    grant_class_privileges(group, "__Permission", everyone, CanRead | CanUpdate | CanCreate);

    if (!permissive)
        return;
    TableRef file = table_of(group, schema::file_table);
    // An existing file object is left as it is, along with whatever its permissions list holds.
    if (schema::find_int_key(*file, schema::file_id, 0) != Table::npos)
        return;
    // Serves both creations below; no table is added between them, so its slots still match the
    // group.
    TableInfoCache cache(group);
    const size_t file_row = create_object_with_primary_key(cache, *file, util::Optional<int64_t>(0));
    TableRef permission = table_of(group, schema::permission_table);
    const size_t grant = create_object(cache, *permission);
    permission->set_link(column_of(*permission, schema::permission_role), grant, everyone_row);
    write_privileges(*permission, grant, all_privileges);
    LinkViewRef list = file->get_linklist(column_of(*file, schema::permissions), file_row);
    list->insert(list->size(), grant);
}

// The class's object is made before the mask is looked at, so even mask 0 leaves one behind.
void grant_class_privileges(Group& group, StringData class_name, StringData role_name, uint32_t mask)
{
    check_attached(group);
    TableRef classes = table_of(group, schema::class_table);
    const size_t row = ensure_string_keyed(group, *classes, schema::class_name, class_name);
    LinkViewRef list = classes->get_linklist(column_of(*classes, schema::permissions), row);
    set_role_privileges(group, *list, role_name, mask);
}

void set_role_privileges(Group& group, LinkView& permissions, StringData role_name, uint32_t mask)
{
    // Runs before the search because entries are matched by the role's row. A role made here is
    // new, so no entry should name it yet and the search falls through to the creation below.
    const size_t role_row = ensure_role(group, role_name);
    TableRef permission = table_of(group, schema::permission_table);
    const size_t role_col = column_of(*permission, schema::permission_role);
    // The list's entries are read as rows of the permission table.
    if (&permissions.get_target_table() != static_cast<LinkedTable*>(permission.get()))
        throw LogicError(LogicError::wrong_kind_of_table);

    // Walks the list in order and stops at the first entry of the role; a later entry of the same
    // role keeps its privileges.
    for (size_t i = 0; i < permissions.size(); ++i) {
        const size_t row = permissions.get(i);
        if (permission->get_link(role_col, row) != role_row)
            continue;
        if (mask != 0)
            write_privileges(*permission, row, mask);
        else
            permission->move_last_over(row); // and out of every list holding it
        // Leaving at once matters after a removal: the list has shrunk and the table's last row
        // may have taken the freed index, so neither i nor row can be relied on.
        return;
    }
    // With no entry for the role there is nothing to take away, so no permission object is made
    // just to hold seven false values.
    if (mask == 0)
        return;
    TableInfoCache cache(group);
    const size_t row = create_object(cache, *permission);
    // The role and the booleans are filled in before the insertion, so the object is complete when
    // it enters the list.
    permission->set_link(role_col, row, role_row);
    write_privileges(*permission, row, mask);
    permissions.insert(permissions.size(), row);
}

size_t ensure_role(Group& group, StringData role_name)
{
    check_attached(group);
    return ensure_string_keyed(group, *table_of(group, schema::role_table), schema::role_name, role_name);
}

// The user's row stays valid while the role is looked up or made, since that can add a row to the
// role table but not to the user table.
void add_role_member(Group& group, StringData user_id, StringData role_name)
{
    check_attached(group);
    const size_t user_row =
        ensure_string_keyed(group, *table_of(group, schema::user_table), schema::user_id, user_id);
    const size_t role_row = ensure_role(group, role_name);
    TableRef role = table_of(group, schema::role_table);
    LinkViewRef members = role->get_linklist(column_of(*role, schema::role_members), role_row);
    // The membership test makes a repeated call harmless: a user already listed is not appended
    // again.
    if (members->find(user_row) == Table::npos)
        members->insert(members->size(), user_row);
}

// Recognises the column by the table it leads to, not by its name, so a class may call its list
// anything. Columns are tried from index 0 up, which makes the lowest match the one that counts.
size_t find_permissions_column(const Group& group, const Table& table)
{
    check_attached(group);
    ConstTableRef permission = group.get_table_by_name(schema::permission_table);
    if (!permission)
        return Table::npos;
    for (size_t col = 0; col < table.get_column_count(); ++col) {
        // The type is tested first so that the link target is asked for only on link-list columns.
        if (table.get_column_type(col) == type_LinkList && table.get_link_target_table(col) == permission.get())
            return col;
    }
    return Table::npos;
}

} // namespace sync
} // namespace ombix
