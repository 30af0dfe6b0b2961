#ifndef OMBIX_LINK_VIEW_HPP
#define OMBIX_LINK_VIEW_HPP

// The accessor of one row's link list. Every change keeps the backlinks in
// step, advances the origin table's version, is logged when the allocator has
// a `Replication`, and, for strong links, removes the target rows that lose
// their last strong link (with what only they kept alive).
//
// Views are shared: the link-list column hands every user of a row the same
// view and keeps it bound to its row while rows move. A view whose row goes
// (erased, moved over, column cleared, accessors discarded) is detached: it
// reads as empty and refuses every change. Only the rollback of the write
// whose removal detached it binds it to its row again.
//
// The list is an integer tree whose ref is the origin row's cell; the view's
// row-index column is attached to it with the column as parent and the origin
// row as index there. A 0 cell (empty list) leaves it unattached.
//
// Every changing call checks its arguments (see below). Views are used on the
// thread that owns the tables; the last reference may be released on any
// thread, also while the owner destroys the column accessor.

#include "core/impl/transact_log_accessors.hpp"
#include "core/table/column_link_base.hpp"

#include <atomic>
#include <cstddef>
#include <memory>

namespace ombix {

class LinkListColumn;
class Replication;
class Group;
struct LinkViewHandoverPatch;

class LinkView final : public _impl::TransactLogLinkList, public std::enable_shared_from_this<LinkView> {
    struct Token {
        explicit Token() = default;
    };
    friend class LinkListColumn;

public:
    static constexpr size_t npos = size_t(-1);

    /// Only for `LinkListColumn::get` and `new_detached` (through the token).
    LinkView(Token, LinkedTable& origin_table, LinkListColumn& column, size_t row);
    explicit LinkView(Token);
    ~LinkView();
    LinkView(const LinkView&) = delete;
    LinkView& operator=(const LinkView&) = delete;

    /// A view of no list, in the process-wide default allocator.
    static std::shared_ptr<LinkView> new_detached();

    bool is_attached() const noexcept { return bool(m_origin_table); }
    /// 0 when detached or the list has no node.
    size_t size() const;
    /// The target row of link `link_ndx` (< size).
    size_t get(size_t link_ndx) const { return size_t(m_row_indexes.get(link_ndx)); }
    /// The first position holding `target_row`, or npos.
    size_t find(size_t target_row) const;
    size_t get_origin_row() const noexcept { return m_row_indexes.get_tree().get_ndx_in_parent(); }
    LinkedTable& get_origin_table() const noexcept { return *m_origin_table; }
    LinkedTable& get_target_table() const noexcept;
    LinkListColumn& get_origin_column() const noexcept { return *m_origin_column; }
    /// The list itself (link i is element i).
    const IntegerColumn& get_row_indexes() const noexcept { return m_row_indexes; }
    /// The version the list's contents follow: its origin table's (marked as
    /// observed, so that the next change moves it); npos when detached. The
    /// list is always current: nothing is recomputed.
    uint64_t sync_if_needed() const;

    /// `insert`, `set`, `remove`, `clear` and `remove_all_target_rows` throw
    /// LogicError "Detached accessor", then "Link index out of range" (an index
    /// past the size, or for `insert` the size), then "Target row index out of range".
    void insert(size_t link_ndx, size_t target_row);
    void set(size_t link_ndx, size_t target_row);
    /// The link ends at index `to` of the final list. Throws LogicError "Detached
    /// accessor", then "Link index out of range".
    void move(size_t from, size_t to);
    /// Throws as `move`.
    void swap(size_t link_ndx_1, size_t link_ndx_2);
    /// The list keeps its node, even when emptied.
    void remove(size_t link_ndx);
    /// Frees the list node; an empty list logs nothing.
    void clear();
    /// Removes every target row of the list from the target table (by moving the
    /// last row over each); the links into them go with them.
    void remove_all_target_rows();

    // Hand-over to another session at the same version (core/group/link_view_handover.cpp).
    /// Replaces `patch` by one naming `view`'s list (a detached view gives a
    /// patch without table); a null view gives no patch.
    static void generate_patch(const std::shared_ptr<const LinkView>& view,
                               std::unique_ptr<LinkViewHandoverPatch>& patch);
    /// The list `patch` names in `group`: no patch gives none, a patch without
    /// table a new detached view. The patch is consumed. Throws what
    /// `Table::create_from_handover_patch` throws.
    static std::shared_ptr<LinkView> create_from_and_consume_patch(std::unique_ptr<LinkViewHandoverPatch>& patch,
                                                                   Group& group);

    // Used by the link-list column when target rows go, move or swap, and when
    // its rows move. Only `nullify_target` logs.
    /// Removes the first link to `old_target_row`; an emptied list loses its node.
    void nullify_target(size_t old_target_row);
    /// The first link to `old_target_row` goes to `new_target_row`.
    void retarget(size_t old_target_row, size_t new_target_row);
    /// Links to either row go to the other one.
    void swap_targets(size_t target_row_1, size_t target_row_2);
    /// Leaves the list; forgets the view in the log's remembered selection.
    void detach() noexcept;
    /// A view detached by a row removal that a rollback undid is at `row` of
    /// its column again; its list is read at the next refresh.
    void reattach(LinkedTable& origin_table, size_t row) noexcept;
    /// The list is now at `row` (the node stays attached).
    void set_origin_row(size_t row) noexcept { m_row_indexes.get_tree().set_ndx_in_parent(row); }
    /// Re-reads the list from the origin row's cell (0: unattached).
    void refresh_list();
    void update_from_parent(uint64_t old_baseline);

    /// Forgets this view as the log's remembered list, if it is.
    void unselect_in_replication() const noexcept;

    size_t log_size() const override { return size(); }
    const _impl::TransactLogTable& log_origin_table() const noexcept override;
    size_t log_origin_column() const noexcept override;
    size_t log_origin_row() const noexcept override { return get_origin_row(); }
    const _impl::TransactLogTable& log_target_table() const noexcept override;

private:
    LinkedTableRef m_origin_table;
    LinkListColumn* m_origin_column = nullptr;
    // The column's expired-views flag: the last reference may go on another
    // thread while the owner destroys the column accessor, so the destructor
    // sets this and never touches the column.
    std::shared_ptr<std::atomic<bool>> m_column_views_expired;
    IntegerColumn m_row_indexes;

    bool list_attached() const noexcept { return m_row_indexes.is_attached(); }
    Replication* get_repl() const noexcept { return m_row_indexes.get_alloc().get_replication(); }
    /// Frees the list node and stores 0 in the origin cell.
    void drop_list();
    /// After a strong link to `target_row` went: removes that row, with what only
    /// it kept alive, when no strong link is left to it.
    void cascade_from_lost_link(size_t target_row);
    /// Attached, and the allocator takes changes (LogicError detached accessor,
    /// wrong transaction state): the first check of every changing call.
    void check_changeable() const;
    void check_link_index(size_t link_ndx) const;
    void check_target_row(size_t target_row) const;
};

using LinkViewRef = std::shared_ptr<LinkView>;
using ConstLinkViewRef = std::shared_ptr<const LinkView>;

} // namespace ombix

#endif
