#ifndef OMBIX_OBJECT_STORE_IMPL_DEEP_CHANGE_CHECKER_HPP
#define OMBIX_OBJECT_STORE_IMPL_DEEP_CHANGE_CHECKER_HPP

// Whether a row changed in one advance, directly or through links up to three
// steps away. The rows that reach a change are found once, from the changed
// rows back through their backlinks, so the cost follows the change rather
// than the rows asked about or the length of the lists they hold.

#include "object-store/src/impl/transact_log_handler.hpp"
#include "object-store/src/index_range_set.hpp"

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

    /// `linked_tables` as collect_linked_tables gives them for `root_table`.
    DeepChangeChecker(const TransactionChangeInfo& info, const Table& root_table,
                      const std::vector<LinkedTable>& linked_tables);

    bool operator()(size_t row) const;

    /// The root table's rows that changed through links and not in their own
    /// cells, ascending.
    const std::vector<size_t>& changed_through_links() const noexcept
    {
        return m_through_links;
    }

private:
    /// Link steps from a row to the change it reports.
    static constexpr size_t max_steps = 3;

    const IndexRangeSet* m_root_modifications = nullptr;
    std::vector<size_t> m_through_links;
};

} // namespace _impl
} // namespace ombix

#endif
