#ifndef OMBIX_SYNC_PERMISSION_SCHEMA_HPP
#define OMBIX_SYNC_PERMISSION_SCHEMA_HPP

// Names of the permission schema and the key look-ups that the permission
// operations and the privilege cache share.

#include "core/table/table.hpp"
#include "core/util/string_data.hpp"

#include <cstddef>
#include <cstdint>

namespace ombix {
namespace sync {
namespace permission_schema {

inline constexpr const char* user_table = "class___User";
inline constexpr const char* role_table = "class___Role";
inline constexpr const char* permission_table = "class___Permission";
inline constexpr const char* file_table = "class___Ombix";
inline constexpr const char* class_table = "class___Class";

inline constexpr const char* user_id = "id";
inline constexpr const char* user_role = "role";
inline constexpr const char* role_name = "name";
inline constexpr const char* role_members = "members";
inline constexpr const char* permission_role = "role";
inline constexpr const char* file_id = "id";
inline constexpr const char* class_name = "name";
inline constexpr const char* permissions = "permissions";

/// The row whose String column `column` holds `key`; npos when there is none,
/// or no such String column (the searches below it do not check types).
inline size_t find_string_key(const Table& table, const char* column, StringData key)
{
    const size_t col = table.get_column_index(column);
    if (col == Table::npos || table.get_column_type(col) != type_String)
        return Table::npos;
    return table.find_first_string(col, key);
}

inline size_t find_int_key(const Table& table, const char* column, int64_t key)
{
    const size_t col = table.get_column_index(column);
    if (col == Table::npos || table.get_column_type(col) != type_Int)
        return Table::npos;
    return table.find_first_integer(col, key);
}

/// The link-list column `column` of `table` when it leads to `target`, else npos.
inline size_t link_list_column(const Table& table, const char* column, const Table& target)
{
    const size_t col = table.get_column_index(column);
    if (col == Table::npos || table.get_column_type(col) != type_LinkList ||
        table.get_link_target_table(col) != &target)
        return Table::npos;
    return col;
}

} // namespace permission_schema
} // namespace sync
} // namespace ombix

#endif
