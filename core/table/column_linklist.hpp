#ifndef OMBIX_COLUMN_LINKLIST_HPP
#define OMBIX_COLUMN_LINKLIST_HPP

// An ordered list of links per row. A cell is 0 (empty list, no node) or the
// ref of an integer tree of target rows (plain row indexes) in list order; the
// column's nodes have refs, so freeing it frees the lists. A list's parent is
// the column, with the origin row as its index there.
//
// Lists are read and changed through `LinkView`s (`get`). The column caches the
// live view of each row (one at most) and keeps it bound to its row while rows
// are inserted, erased, moved or swapped, either directly or, while another
// writer's log is replayed, by adjusting the cache until the accessor refresh
// re-seats every view. A view that leaves the cache while held is detached.
//
// The cache is used on the thread that owns the tables; a view released on
// another thread only sets the expired-views flag, and the owner drops dead
// entries at its next prune. The flag is shared with the views, so that a view
// released while the owner destroys this accessor never reaches the accessor.

#include "core/table/column_link_base.hpp"
#include "core/table/link_view.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace ombix {

class LinkListColumn : public LinkColumnBase, public ArrayParent {
public:
    /// An accessor on the column tree at `ref`, for column `column_ndx` of `origin_table`.
    LinkListColumn(Allocator& alloc, NodeRef ref, LinkedTable* origin_table, size_t column_ndx);
    /// Detaches the live views.
    ~LinkListColumn() override;

    /// Nodes of a new column of `size` empty lists.
    static NodeRef create(Allocator& alloc, size_t size = 0);

    /// The view of `row`'s list: the live one when there is one, else a new one.
    LinkViewRef get(size_t row);
    /// Detaches every live view and empties the cache.
    void discard_views() noexcept;
    /// A cached view expired; any thread may call it.
    void note_expired_view() noexcept { m_views_expired->store(true, std::memory_order_release); }
    /// The expired-views flag, for a view to set when it goes.
    const std::shared_ptr<std::atomic<bool>>& expired_views_flag() const noexcept { return m_views_expired; }
    /// Drops dead cache entries when some view expired since the last prune.
    void prune_view_cache();

    /// Numbers the views that clearing the column kept, once its table logged
    /// the clear as row removal `removal` (see `restore_erased_views`).
    void number_cleared_views(uint64_t removal) noexcept;
    /// While a rollback undoes removal `removal` of write `write` (the
    /// numbers of TransactLogConvenientEncoder), after the rows came back:
    /// the live views that removal detached take their rows again, and the
    /// refresh that ends the replay re-reads their lists. A rolled-back write
    /// leaves no list detached that it found attached.
    void restore_erased_views(uint64_t write, uint64_t removal) noexcept;

    bool is_nullable() const noexcept override { return false; }
    bool is_null(size_t) const override { return false; }
    void set_null(size_t row) override;
    void insert_rows(size_t row, size_t count, size_t prior_num_rows, bool insert_nulls) override;
    void erase_rows(size_t row, size_t count, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void move_last_row_over(size_t row, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void clear(size_t num_rows, bool broken_reciprocal_backlinks) override;
    void swap_rows(size_t row_1, size_t row_2) override;
    void update_from_parent(uint64_t old_baseline) override;
    void collect_cascade_from_row(size_t row, CascadeContext& context) override;
    void collect_cascade_from_all_rows(size_t num_rows, CascadeContext& context) override;
    void refresh_accessor_tree(size_t column_ndx, const ColumnSpec& spec) override;
    bool discard_child_accessors() noexcept override
    {
        discard_views();
        return true;
    }

    // While a log is replayed: only the cache keys change (and the target table
    // is marked), except where noted.
    void adjust_accessors_insert_rows(size_t row, size_t count) noexcept override;
    void adjust_accessors_erase_row(size_t row) noexcept override;
    void adjust_accessors_move_over(size_t from, size_t to) noexcept override;
    void adjust_accessors_swap_rows(size_t row_1, size_t row_2) noexcept override;
    void adjust_accessors_move_row(size_t from, size_t to) noexcept override;
    /// Also binds the moved view to `new_row`; the target table is not marked.
    void adjust_accessors_merge_rows(size_t old_row, size_t new_row) noexcept override;
    void adjust_accessors_clear() noexcept override;

    /// Through `get`: a view is made for the origin row when none is alive.
    void nullify_link(size_t row, size_t old_target_row) override;
    void retarget_link(size_t row, size_t old_target_row, size_t new_target_row) override;
    void swap_link_targets(size_t row, size_t target_row_1, size_t target_row_2) override;

    void update_child_ref(size_t row, NodeRef new_ref) override { set(row, int64_t(new_ref)); }
    NodeRef get_child_ref(size_t row) const override { return NodeRef(IntegerColumn::get(row)); }
    std::pair<NodeRef, size_t> get_child_ref_and_index(size_t row) const override;

    using IntegerColumn::get;

private:
    struct ViewEntry {
        size_t row;
        std::weak_ptr<LinkView> view;
    };
    /// Sorted by row; dead entries (expired or cleared) may stay until a prune.
    std::vector<ViewEntry> m_views;
    const std::shared_ptr<std::atomic<bool>> m_views_expired = std::make_shared<std::atomic<bool>>(false);
    // The views that row removals of the latest write detached, in the order
    // of the removals: the write and the removal (0 for a clear not logged
    // yet) as the log numbers them, and the row the view had.
    struct ErasedView {
        uint64_t write;
        uint64_t removal;
        size_t row;
        std::weak_ptr<LinkView> view;
    };
    std::vector<ErasedView> m_erased_views;

    /// Keeps the live view of `row`, about to be detached by a row removal of
    /// a write that may be rolled back: `removal` is its number, or 0 when
    /// it is not logged yet.
    void keep_erased_view(size_t row, uint64_t removal);
    /// Calls `f` (target row) for each link of `row`, in list order.
    template <class F>
    void for_each_target(size_t row, F&& f) const;
    /// Frees `row`'s list, when it has one (the cell is left as it is).
    void free_list(size_t row);

    /// First entry whose row is not below `row`.
    size_t lower_entry(size_t row) const noexcept;
    /// The entry of `row`, or npos.
    size_t find_entry(size_t row) const noexcept;
    /// Gives entry `i` the key `row` and moves it to its sorted place.
    void rekey_entry(size_t i, size_t row) noexcept;
    /// Entries with rows in [begin, end) get their row plus `diff`; with
    /// `rebind`, their live views follow.
    void shift_entries(size_t begin, size_t end, int64_t diff, bool rebind) noexcept;
    /// Detaches the view of `row`, when alive, and removes its entry.
    void drop_entry(size_t row) noexcept;
    /// The live views of `row_1` and `row_2` trade rows.
    void swap_entries(size_t row_1, size_t row_2, bool rebind) noexcept;
    /// The view of `to` goes (detached, entry dead); the entry of `from` takes `to`.
    void move_entry_over(size_t from, size_t to, bool rebind) noexcept;
};

} // namespace ombix

#endif
