#ifndef OMBIX_HANDOVER_PATCH_HPP
#define OMBIX_HANDOVER_PATCH_HPP

#include "core/query/query_expression.hpp"

#include <cstddef>
#include <memory>
#include <vector>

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

/// A sort and distinct ordering, by column indexes: per step, per chain, the
/// index of each column in its table; per step its ascending flags (none for
/// a distinct step).
struct DescriptorOrderingHandoverPatch {
    std::vector<std::vector<std::vector<size_t>>> m_columns;
    std::vector<std::vector<bool>> m_ascending;
};

struct TableViewHandoverPatch;

/// A query: its table, its restricting table view or link list, and one patch
/// per condition node that needs one (a stack: the receiving side takes them
/// off in the reverse of the order they were pushed).
struct QueryHandoverPatch {
    std::unique_ptr<TableHandoverPatch> m_table;
    std::unique_ptr<TableViewHandoverPatch> m_table_view_data;
    std::unique_ptr<LinkViewHandoverPatch> m_link_view_data;
    QueryNodeHandoverPatches m_node_data;

    QueryHandoverPatch();
    ~QueryHandoverPatch();
    QueryHandoverPatch(const QueryHandoverPatch&) = delete;
    QueryHandoverPatch& operator=(const QueryHandoverPatch&) = delete;
};

/// A table view: its table, its source (query, link list or backlinks of a
/// row) and ordering, and whether the rows it carries are current.
struct TableViewHandoverPatch {
    std::unique_ptr<TableHandoverPatch> m_table;
    /// The target row of a backlink view, with the index of the link column
    /// (in the view's table) whose backlinks are listed.
    std::unique_ptr<RowAccessorHandoverPatch> m_linked_row;
    size_t m_linked_col = 0;
    bool m_was_in_sync = false;
    QueryHandoverPatch m_query;
    std::unique_ptr<LinkViewHandoverPatch> m_link_list;
    /// None for an empty ordering.
    std::unique_ptr<DescriptorOrderingHandoverPatch> m_ordering;
};

inline QueryHandoverPatch::QueryHandoverPatch() = default;
inline QueryHandoverPatch::~QueryHandoverPatch() = default;

/// How a read-only view hands over its rows: `copy` gives the copy the rows
/// (current when the source was), `stay` gives none, and the copy computes
/// them at its first sync.
enum class ConstPayloadMode { copy = 0, stay = 1 };
/// A mutable view gives its rows away (no copying); it computes them again at
/// its next sync.
enum class MutablePayloadMode { move = 0 };

} // namespace ombix

#endif
