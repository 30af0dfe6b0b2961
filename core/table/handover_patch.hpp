#ifndef OMBIX_HANDOVER_PATCH_HPP
#define OMBIX_HANDOVER_PATCH_HPP

#include <cstddef>
#include <memory>

// Records with which accessors of one session are re-created in another session
// of the same file at the same version. The source side writes a patch from its
// accessor; the receiving side applies it to its own group, which consumes it.
// Patches are plain data: they hold nothing bound to either session and may be
// carried between threads by whatever means the caller likes.

namespace ombix {

/// A table: group-level by its index in the group, or a first-level subtable
/// by its parent table's index and the parent cell.
struct TableHandoverPatch {
    bool m_is_sub_table = false;
    /// The table's index in its group, or its parent table's for a subtable.
    size_t m_table_num = 0;
    /// For a subtable: the cell of the parent table that holds it.
    size_t m_col_ndx = 0;
    size_t m_row_ndx = 0;
};

/// A row accessor: its table (none for a detached accessor) and row.
struct RowAccessorHandoverPatch {
    std::unique_ptr<TableHandoverPatch> m_table;
    size_t m_row_ndx = 0;
};

/// A link list: its origin table (none for a detached list), column and row.
struct LinkViewHandoverPatch {
    std::unique_ptr<TableHandoverPatch> m_table;
    size_t m_col_num = 0;
    size_t m_row_ndx = 0;
};

} // namespace ombix

#endif
