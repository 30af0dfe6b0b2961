/*
 * Works out a user's privilege bits from the permission tables of the group and keeps the answers
 * until clear(). File and object lookups each find a permissions list and give it to
 * privileges_in(), which combines the entries of the user's roles. A class lookup finds the row of
 * the class's own object and goes on through the object lookup, so both share one map. A file or
 * object answer already kept is returned without reading the group.
 */
#include "sync/privilege_cache.hpp"

#include "core/exceptions.hpp"
#include "sync/object.hpp"
#include "sync/permission_schema.hpp"
#include "sync/permissions.hpp"

#include <algorithm>
#include <cstring>

namespace ombix {
namespace sync {
namespace {

namespace schema = permission_schema;

// Objects of classes without per-object permissions are not restricted here.
constexpr uint32_t unrestricted = ~uint32_t(0);
// The table of a class is found from at most this many bytes of its name.
constexpr size_t max_class_name_bytes = 57;

} // namespace

PrivilegeCache::PrivilegeCache(Group& group, std::string user_id)
    : m_group(group)
    , m_user_id(std::move(user_id))
{
}

void PrivilegeCache::clear() noexcept
{
    m_file_privileges.reset();
    m_object_privileges.clear();
}

uint32_t PrivilegeCache::file_privileges()
{
    if (m_file_privileges)
        return *m_file_privileges;
    check_attached(m_group);
    uint32_t privileges = 0;
    if (TableRef file = m_group.get_table_by_name(schema::file_table)) {
        const size_t row = schema::find_int_key(*file, schema::file_id, 0);
        const size_t col = file->get_column_index(schema::permissions);
        if (row != Table::npos && col != Table::npos && file->get_column_type(col) == type_LinkList) {
            LinkViewRef list = file->get_linklist(col, row);
            if (list->size() != 0)
                privileges = privileges_in(*list);
        }
    }
    // A 0 is kept as well: if the file object or its list appears later, the answer stays 0 until
    // clear().
    m_file_privileges = privileges;
    return privileges;
}

uint32_t PrivilegeCache::class_privileges(StringData class_name)
{
    check_attached(m_group);
    TableRef classes = m_group.get_table_by_name(schema::class_table);
    if (!classes)
        return 0;
    const size_t row = schema::find_string_key(*classes, schema::class_name, class_name);
    if (row == Table::npos)
        return 0;
    // The row found by name is passed on, so that the object need not be searched for again by its
    // id.
    TableInfoCache cache(m_group);
    // Kept as the "__Class" object's entry, so that clear() forgets it too.
    return object_privileges("__Class", object_id_for_row(cache, *classes, row), row);
}

uint32_t PrivilegeCache::object_privileges(StringData class_name, ObjectID id)
{
    return object_privileges(class_name, id, Table::npos);
}

// `row` is not part of the key: a hit ignores it, and on a miss npos makes the object be looked up
// by its id.
uint32_t PrivilegeCache::object_privileges(StringData class_name, ObjectID id, size_t row)
{
    const auto found = m_object_privileges.find(std::make_pair(class_name, id));
    if (found != m_object_privileges.end())
        return found->second;
    check_attached(m_group);

    // A 5-byte name gives an 11-byte table name; a 60-byte one is cut to 57 bytes and fills the
    // 63-byte buffer exactly. The map key still holds the whole name.
    const size_t name_size = std::min(class_name.size(), max_class_name_bytes);
    char name[6 + max_class_name_bytes];
    std::memcpy(name, "class_", 6);
    // A null StringData has no bytes to point to, and memcpy must not get a null pointer even for
    // a size of 0.
    if (name_size != 0)
        std::memcpy(name + 6, class_name.data(), name_size);
    TableRef table = m_group.get_table_by_name(StringData(name, 6 + name_size));
    // Nothing is granted on what does not exist, and nothing kept for it.
    if (!table)
        return 0;

    uint32_t privileges = unrestricted;
    const size_t col = find_permissions_column(m_group, *table);
    if (col != Table::npos) {
        if (row == Table::npos) {
            TableInfoCache cache(m_group);
            row = row_for_object_id(cache, *table, id);
        }
        privileges = 0;
        if (row != Table::npos) {
            LinkViewRef list = table->get_linklist(col, row);
            if (list->size() != 0)
                privileges = privileges_in(*list);
        }
    }
    // An object missing from an existing class is kept as 0 too, unlike a missing class.
    m_object_privileges.emplace(ObjectKey(std::string(class_name), id), privileges);
    return privileges;
}

// What the roles of the user are granted by one permissions list.
uint32_t PrivilegeCache::privileges_in(const LinkView& permissions)
{
    TableRef user = m_group.get_table_by_name(schema::user_table);
    TableRef role = m_group.get_table_by_name(schema::role_table);
    TableRef permission = m_group.get_table_by_name(schema::permission_table);
    if (!user || !role || !permission)
        return 0;
    const size_t user_row = schema::find_string_key(*user, schema::user_id, m_user_id);
    if (user_row == Table::npos)
        return 0;
    const PermissionColumns cols(*permission);
    const size_t members_col = schema::link_list_column(*role, schema::role_members, *user);
    // Rows are read from the tables the links lead to, so those must be the
    // permission schema's own.
    if (!cols.complete() || members_col == Table::npos || permission->get_column_type(cols.role) != type_Link ||
        permission->get_link_target_table(cols.role) != role.get() ||
        &permissions.get_target_table() != static_cast<LinkedTable*>(permission.get()))
        return 0;

    uint32_t privileges = 0;
    // Membership is stored on the role, so the user's roles are found by following the links to
    // the user backwards.
    const size_t roles = user->get_backlink_count_from(user_row, *role, members_col);
    for (size_t k = 0; k < roles; ++k) {
        const size_t role_row = user->get_backlink(user_row, *role, members_col, k);
        // The whole list is scanned for each role, as several entries may name the same one. Bits
        // only add up: entries granting 1 and 4 through two roles give 5, and an entry met twice
        // changes nothing.
        for (size_t i = 0; i < permissions.size(); ++i) {
            const size_t row = permissions.get(i);
            if (permission->get_link(cols.role, row) == role_row)
                privileges |= cols.privileges_of(*permission, row);
        }
    }
    return privileges;
}

} // namespace sync
} // namespace ombix
