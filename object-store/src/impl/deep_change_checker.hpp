#ifndef OMBIX_OBJECT_STORE_IMPL_DEEP_CHANGE_CHECKER_HPP
#define OMBIX_OBJECT_STORE_IMPL_DEEP_CHANGE_CHECKER_HPP

// Whether a row changed in one advance, directly or through links up to three
// steps away. Where the changed rows are no more than the rows to be asked
// about, the rows that reach a change are found once, from the changed rows
// back through their backlinks, so the cost follows the change rather than
// the rows asked about or the length of the lists they hold. Where a change
// is far larger (a bulk write under a short result), each row asked about is
// walked forward through its links instead, and the cost follows the rows
// asked about and what they hold: should that walk read more link cells and
// list entries than the walk back would start from rows (a few rows holding
// long lists), it stops there and the walk back answers instead.

#include "object-store/src/impl/transact_log_handler.hpp"
#include "object-store/src/index_range_set.hpp"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace ombix {

class BacklinkColumn;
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

    /// `linked_tables` as collect_linked_tables gives them for `root_table`;
    /// both, and `info`, outlive the checker. `rows_asked`: about how many
    /// rows the caller will ask about (npos: unknown), which decides the side
    /// the walks start from. The answers are the same either way.
    DeepChangeChecker(const TransactionChangeInfo& info, const Table& root_table,
                      const std::vector<LinkedTable>& linked_tables, size_t rows_asked = size_t(-1));

    bool operator()(size_t row);

    /// Whether changed_through_links() holds every root row that changed
    /// through links; otherwise it holds those found by
    /// find_changed_through_links. A checker that walks forward may turn to
    /// walking back on any call of either.
    bool walks_back() const noexcept
    {
        return m_walks_back;
    }
    /// For a checker that walks forward: changed_through_links() becomes the
    /// rows among `rows` (ascending, each once) that changed through links,
    /// or every root row that did should the checker turn to walking back.
    void find_changed_through_links(const std::vector<size_t>& rows);

    /// The root table's rows that changed through links and not in their own
    /// cells, ascending.
    const std::vector<size_t>& changed_through_links() const noexcept
    {
        return m_through_links;
    }

private:
    /// Link steps from a row to the change it reports.
    static constexpr size_t max_steps = 3;
    /// Rows asked about per row a walk back starts from, below which the
    /// walk back is taken: a forward walk reads a row's link cells and lists,
    /// a walk back a row's backlinks, which cost about the same.
    static constexpr uint64_t forward_cost = 4;

    const std::vector<LinkedTable>* m_linked_tables = nullptr;
    const IndexRangeSet* m_root_modifications = nullptr;
    std::vector<size_t> m_through_links;
    bool m_walks_back = true;

    /// What the walks read of each table of m_linked_tables, by position
    /// there.
    struct LinkedState {
        const Table* table = nullptr;
        /// The rows the advance modified; null where none.
        const IndexRangeSet* modified = nullptr;
        /// Links from the root, fewest; npos past max_steps.
        size_t distance = size_t(-1);
        /// Walking forward: the fewest links from a row of the table to a
        /// modified row of any; more than max_steps where none is that near.
        size_t steps_to_change = size_t(-1);
        /// Walking forward: what reading a link to a row of the table costs,
        /// in the units of m_reads.
        uint64_t read_cost = 0;
    };
    std::vector<LinkedState> m_states;
    /// Positions in m_linked_tables, by table index.
    std::vector<size_t> m_position;
    /// Whether a link leads back to the root table.
    bool m_root_linked = false;

    // Walking forward.
    /// What the link cells and list entries read so far cost, and how much
    /// the walk reads before the walk back is taken instead: half what the
    /// walk back is known to cost, so that the two together cost at most
    /// about one and a half times the walk back. The rows the walk back
    /// starts from tell the least it costs; a walk that reads past half of
    /// that counts their backlinks too, a share at a time and while a share
    /// raises the limit by more than it costs, each share's cells counted as
    /// reads. Counted backlinks only add to what the walk back is known to
    /// cost: a few rows that many link to never stand for the rest.
    uint64_t m_reads = 0;
    uint64_t m_read_limit = 0;
    uint64_t m_starts = 0;
    uint64_t m_backlinks_counted = 0;
    /// Where the count has got to in one run of a table's modified rows: the
    /// next row and its range in the set, and the row the run ends before.
    /// Each share takes rows from every run, so that the rows counted are
    /// spread over the set rather than its first rows.
    struct CountedRun {
        IndexRangeSet::const_iterator range;
        uint64_t row;
        uint64_t end;
    };
    struct CountedTable {
        const IndexRangeSet* rows;
        std::vector<const BacklinkColumn*> columns;
        /// Those with rows left.
        std::vector<CountedRun> runs;
    };
    std::vector<CountedTable> m_counted_tables;
    uint64_t m_rows_counted = 0;
    /// Runs with rows left, of every table.
    size_t m_runs = 0;
    std::vector<size_t> m_share_rows;
    /// Whether the origins of a share came out of order, as the rows a step
    /// of the walk back finds then do.
    bool m_origins_unsorted = false;
    /// Once every row is counted, or a share's backlinks did not pay for its
    /// reads (nor will the rest's, which it stands for).
    bool m_count_ended = false;
    /// Per (position, row): the most steps within which the row is known to
    /// reach no changed row, and the fewest within which it is known to reach
    /// one. A walk that meets a row again, from any side, takes that.
    struct Known {
        uint8_t none_within = 0;
        uint8_t some_within = UINT8_MAX;
    };
    std::unordered_map<uint64_t, Known> m_known;

    size_t target_position(const LinkColumn& link) const noexcept;
    /// Whether the walk back starts from the modified rows of the table at
    /// `position`: a link leads to it within max_steps of the root.
    bool walked_back_from(size_t position) const noexcept;
    /// Calls f(origin position, target position, backlink column) for each
    /// link between the linked tables.
    template <class F>
    void for_each_reverse_link(F&& f) const;
    void walk_back();
    /// Counts a read of the forward walk costing `cost`: false once past the
    /// limit.
    bool may_read(uint64_t cost);
    /// Past the limit: counts shares of the backlinks while the limit they
    /// raise stays below the reads. Whether the walk may read on.
    bool count_backlinks();
    /// Splits each table's modified rows the walk back starts from into runs.
    void start_count();
    /// Counts the backlinks of the next rows of every run, adding them to
    /// `backlinks`, and whether their origins come out of order; the cells
    /// read, 0 once every row is counted.
    uint64_t count_share(uint64_t& backlinks);
    /// Drops what the forward walk knows and walks back instead.
    void turn_back();
    /// Whether a walk of at most `steps` links from `row` of the table at
    /// `position` reaches a changed row, the row itself not counted. False
    /// too once the walk has read more than m_read_limit.
    bool reaches(size_t position, size_t row, size_t steps);
};

} // namespace _impl
} // namespace ombix

#endif
