#ifndef OMBIX_OBJECT_STORE_IMPL_DEEP_CHANGE_CHECKER_HPP
#define OMBIX_OBJECT_STORE_IMPL_DEEP_CHANGE_CHECKER_HPP

// Whether a row changed in one advance, directly or through links up to four
// steps away, with link cycles cut and unchanged rows remembered.

#include "object-store/src/impl/transact_log_handler.hpp"
#include "object-store/src/index_range_set.hpp"

#include <array>
#include <vector>

namespace ombix {

class Table;

namespace _impl {

class DeepChangeChecker {
public:
    struct LinkColumn {
        size_t column;
        bool is_list;
        /// The index in the group of the table the column links to.
        size_t target_table;
    };
    struct LinkedTable {
        size_t table_index;
        std::vector<LinkColumn> links;
    };

    /// Appends `table` and every table reachable from it, depth first.
    static void collect_linked_tables(std::vector<LinkedTable>& out, const Table& table);

    DeepChangeChecker(TransactionChangeInfo& info, const Table& root_table,
                      const std::vector<LinkedTable>& linked_tables);

    bool operator()(size_t row);

private:
    static constexpr size_t max_depth = 4;
    struct PathStep {
        size_t table_index;
        size_t row;
        size_t column;
        bool cut_short;
    };

    TransactionChangeInfo& m_info;
    const Table& m_root_table;
    const IndexRangeSet* m_root_modifications = nullptr;
    std::vector<IndexRangeSet> m_unchanged_rows;
    const std::vector<LinkedTable>& m_linked_tables;
    std::array<PathStep, max_depth> m_path;

    bool row_changed(const Table& table, size_t row, size_t depth);
    bool links_changed(size_t table_index, const Table& table, size_t row, size_t depth);
};

} // namespace _impl
} // namespace ombix

#endif
