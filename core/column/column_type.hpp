#ifndef OMBIX_COLUMN_TYPE_HPP
#define OMBIX_COLUMN_TYPE_HPP

#include <cstdint>

// Codes stored in a table's column specification. They extend `DataType` with
// two internal kinds and are part of the file format.

namespace ombix {

enum ColumnType : int32_t {
    col_type_Int = 0,
    col_type_Bool = 1,
    col_type_String = 2,
    /// A string column whose cells index a key list; reads as `type_String`.
    col_type_StringEnum = 3,
    col_type_Binary = 4,
    col_type_Table = 5,
    col_type_Mixed = 6,
    col_type_OldDateTime = 7,
    col_type_Timestamp = 8,
    col_type_Float = 9,
    col_type_Double = 10,
    col_type_Link = 12,
    col_type_LinkList = 13,
    /// Hidden, unnamed column mirroring a link column of another table; always
    /// placed after every named column.
    col_type_BackLink = 14,
};

/// Attribute bits of a column; combined with bitwise or.
enum ColumnAttr : int32_t {
    col_attr_None = 0,
    col_attr_Indexed = 1,
    col_attr_StrongLinks = 8,
    col_attr_Nullable = 16,
};

/// Whether links keep their target alive (strong) or not (weak).
enum LinkType : int32_t {
    link_Strong = 0,
    link_Weak = 1,
};

} // namespace ombix

#endif
