#ifndef OMBIX_OBJECT_STORE_IMPL_RESULTS_NOTIFIER_HPP
#define OMBIX_OBJECT_STORE_IMPL_RESULTS_NOTIFIER_HPP

// Keeps a live result set up to date in the background. On the listener
// thread, after each commit that changed the version of the query's table (or
// of the view it is restricted to), and only while a callback is registered or
// the last delivered rows were read, it re-runs the query, compares the new
// rows with the previous ones into a change set for the callbacks, and exports
// the new view; at delivery the result set receives the finished view on its
// own thread.
//
// The result set is reached only through its observer interface, under the
// base's handle mutex: whether it wants updates is asked on the listener
// thread, and the view is handed to it on its thread.

#include "core/query/query.hpp"
#include "core/query/table_view.hpp"
#include "object-store/src/impl/collection_notifier.hpp"
#include "object-store/src/impl/results_observer.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace ombix {
namespace _impl {

class ResultsNotifier : public CollectionNotifier {
public:
    /// On the handle's thread, in a read transaction: exports the target's
    /// query (one equivalent to the result set) and ordering. `in_table_order`:
    /// whether the target lists its rows in table order.
    ResultsNotifier(ResultsObserver& target, SharedOmbix ombix, Query query, const DescriptorOrdering& ordering,
                    bool in_table_order);
    ~ResultsNotifier() override;

    /// The target's move constructor: deliveries go to `new_target` from now on.
    void target_results_moved(ResultsObserver& old_target, ResultsObserver& new_target) noexcept;

    /// A query or view exported from one shared group for import into another
    /// at the same version.
    template <class T, class Patch>
    struct Handover {
        std::unique_ptr<Patch> patch;
        std::unique_ptr<T> object;
        VersionID version;
    };

private:
    ResultsObserver* m_target;
    Handover<Query, QueryHandoverPatch> m_query_handover;
    std::unique_ptr<Query> m_query;
    std::unique_ptr<DescriptorOrderingHandoverPatch> m_ordering_handover;
    DescriptorOrdering m_descriptor_ordering;
    bool m_target_in_table_order;

    std::optional<TableView> m_view;
    std::unique_ptr<Handover<TableViewBase, TableViewHandoverPatch>> m_view_handover;
    std::unique_ptr<Handover<TableViewBase, TableViewHandoverPatch>> m_view_to_deliver;
    uint64_t m_last_seen_version = uint64_t(-1);
    std::vector<uint64_t> m_previous_rows;
    // The rows of the current run; its memory is kept from run to run, as
    // the two lists trade places after each calculation.
    std::vector<uint64_t> m_new_rows;
    // Places of rows a followed step moved that kept their place in the list.
    std::vector<uint64_t> m_renamed_places;
    // Whether m_previous_rows are the rows of the last view handed over; false
    // before the first run and after a run skipped because nobody wanted it.
    bool m_rows_known = false;
    // The last run was skipped because nobody wanted it: a view still waiting
    // for delivery is stale and goes.
    bool m_skipped = false;
    // m_rows_known as of the last hand-over, for the handle's thread: set
    // under the coordinator's notifier mutex, cleared also under the handle
    // mutex by a run that forgets the rows; read under both.
    bool m_handover_rows_known = false;
    // m_previous_rows as a row list (default allocator) that the views handed
    // over copy, while m_row_list_current: a small step edits it where the
    // rows changed rather than filling it anew.
    IntegerColumn m_row_list{Allocator::default_instance()};
    bool m_row_list_current = false;
    ChangeSetBuilder m_changes;
    TransactionChangeInfo* m_change_info = nullptr;
    // The indexes of the tables the conditions reach through links, as the
    // last look at what they read found them.
    std::vector<size_t> m_tables_read;

    void release_data() noexcept override;
    void release_target() noexcept override;
    void deliver(SharedGroup& sg) override;
    void run() override;
    void do_attach_to(SharedGroup& sg) override;
    void do_detach(SharedGroup& sg) override;
    void do_prepare_handover(SharedGroup& sg) override;
    bool do_add_required_change_info(TransactionChangeInfo& info) override;
    bool prepare_to_deliver() override;
    void drop_delivery() noexcept override;

    bool need_to_run();
    void calculate_changes();
    /// The ordering's one sort step when every key of it is a column of the
    /// table itself; null otherwise.
    const SortDescriptor* flat_sort() const;
    /// The table's changes since the last run when the rows can follow them
    /// without running the query again (see results_row_update.hpp and
    /// results_sorted_row_update.hpp); null when the query must run.
    const ChangeSetBuilder* changes_to_follow();
    /// Whether the rows of `table` (the query's) that `info` does not name
    /// still match as before: the conditions read cells of each row alone,
    /// or also tables reached through links that `info` records untouched.
    /// Keeps the tables reached in m_tables_read.
    bool reads_untouched(const Table& table, const TransactionChangeInfo& info);
    void follow_changes(const ChangeSetBuilder& step);
};

} // namespace _impl
} // namespace ombix

#endif
