#ifndef OMBIX_SYNC_PERMISSIONS_HPP
#define OMBIX_SYNC_PERMISSIONS_HPP

// The access-control data a synchronised file may carry as ordinary object
// types: users, roles, permission objects, the file's permission object and
// one permission-holding object per class. Tables are made through
// sync/object.hpp, so in a synchronised group their creation is recorded like
// any other change and the server sees the same schema.
//
// A permission object grants its privileges to the members of its role. The
// file's permissions are the "permissions" list of the "class___Ombix" object
// whose "id" is 0; a class's are the list of the "class___Class" object named
// after the class; an object's are the list in its class's first link-list
// column to "class___Permission".
//
// Everything here runs on the thread that owns the group, the writing calls
// inside its write transaction. Every call throws LogicError "Detached
// accessor" on a detached group; errors of the table layer and of the identity
// operations pass through.

#include "core/group/group.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"
#include "core/util/string_data.hpp"

#include <cstddef>
#include <cstdint>

namespace ombix {
namespace sync {

/// Privilege bits, as stored in a permission object's booleans.
enum Privilege : uint32_t {
    CanRead = 1,
    CanUpdate = 2,
    CanDelete = 4,
    CanSetPermissions = 8,
    CanQuery = 16,
    CanCreate = 32,
    CanModifySchema = 64,
};

/// The columns of "class___Permission", found by name; npos for one missing.
struct PermissionColumns {
    size_t role = Table::npos;
    size_t can_read = Table::npos;
    size_t can_update = Table::npos;
    size_t can_delete = Table::npos;
    size_t can_set_permissions = Table::npos;
    size_t can_query = Table::npos;
    size_t can_create = Table::npos;
    size_t can_modify_schema = Table::npos;

    explicit PermissionColumns(const Table& permissions);

    /// True when all eight columns are there.
    bool complete() const noexcept;
    /// The OR of the bits whose boolean is true (a null counts as false).
    uint32_t privileges_of(const Table& permissions, size_t row) const;
};

/// Creates whichever tables and columns of the permission schema are missing.
void create_permission_tables(Group&);

/// The schema, the role "everyone" and its grants on the permission classes:
/// read, update, change permissions, query and create when `permissive`, read
/// and query otherwise; read, update and create on "__Permission" either way.
/// A permissive file also gets its file object, granting "everyone" every
/// privilege, unless it has one already.
void create_default_permissions(Group&, bool permissive);

/// Sets `role_name`'s privileges on the class `class_name` (its "class___Class"
/// object is made when missing). Expects the permission schema.
void grant_class_privileges(Group&, StringData class_name, StringData role_name, uint32_t mask);

/// Sets `role_name`'s privileges in one permissions list: the first permission
/// object of the role in the list gets `mask`, or is removed for mask 0; with
/// none, a non-zero mask adds one. Expects the permission schema.
void set_role_privileges(Group&, LinkView& permissions, StringData role_name, uint32_t mask);

/// The row of the role `role_name`, made when missing. Expects the schema.
size_t ensure_role(Group&, StringData role_name);

/// Makes the user a member of the role, making either when missing; a member
/// is listed once. Expects the permission schema.
void add_role_member(Group&, StringData user_id, StringData role_name);

/// The first link-list column of `table` into "class___Permission", or npos
/// (also when the group has no such table).
size_t find_permissions_column(const Group&, const Table& table);

/// Stores `mask` in the booleans of permission object `row`.
void write_privileges(Table& permissions, size_t row, uint32_t mask);

} // namespace sync
} // namespace ombix

#endif
