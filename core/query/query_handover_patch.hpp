#ifndef OMBIX_QUERY_HANDOVER_PATCH_HPP
#define OMBIX_QUERY_HANDOVER_PATCH_HPP

#include "core/query/query_expression.hpp"
#include "core/table/handover_patch.hpp"

#include <memory>
#include <vector>

// Hand-over records of queries and table views; see core/table/handover_patch.hpp.

namespace ombix {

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
