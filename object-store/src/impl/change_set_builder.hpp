#ifndef OMBIX_OBJECT_STORE_IMPL_CHANGE_SET_BUILDER_HPP
#define OMBIX_OBJECT_STORE_IMPL_CHANGE_SET_BUILDER_HPP

#include "object-store/src/collection_change_set.hpp"

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace ombix {

/// A change set under construction: it always describes the step from the
/// collection as it was when the builder was made (old positions) to the
/// collection after the operations recorded so far (current positions).
/// Unlike a finished change set, `modifications` holds current positions and
/// `new_modifications` stays empty until take_change_set().
///
/// Call order: row operations in log order, then flush_move_map() (table
/// builders) or drop_no_op_moves() (list builders), then any number of
/// merge() calls, then take_change_set() at delivery.
///
/// A value without locking, used by one thread at a time.
class ChangeSetBuilder : public CollectionChangeSet {
public:
    static constexpr uint64_t npos = IndexRangeSet::npos;

    /// Takes the sets by move; each move's ends are added to `deletions` and
    /// `insertions`, so callers may pass moves without listing them.
    ChangeSetBuilder(IndexRangeSet deletions = {}, IndexRangeSet insertions = {}, IndexRangeSet modifications = {},
                     std::vector<Move> moves = {});

    /// Builds the change from `old_rows` (each old position's table row, or
    /// npos for a row removed from the table) to `new_rows`. With
    /// `move_candidates` the rows are in table order and rows of the set may
    /// be reported as moves; without it (sorted results) rows outside the
    /// longest runs that kept their order become a deletion plus an insertion.
    /// `row_did_change` is called once per row present in both lists; what it
    /// throws propagates.
    static ChangeSetBuilder calculate(const std::vector<uint64_t>& old_rows, const std::vector<uint64_t>& new_rows,
                                      const std::function<bool(uint64_t)>& row_did_change,
                                      const IndexRangeSet* move_candidates);

    /// Marks a row changed, and its column when `column` is not npos.
    void modify(uint64_t row, uint64_t column = npos);
    /// `count` (at least 1) new rows at `index`.
    void insert(uint64_t index, uint64_t count = 1, bool track_moves = true);
    /// Ordered removal: later rows move up by one.
    void erase(uint64_t index);
    /// An ordered (list) move.
    void move(uint64_t from, uint64_t to);
    /// Unordered table removal: `last_row` moves into `row`. Requires
    /// row <= last_row and no insertion or modification above last_row.
    void move_last_over(uint64_t row, uint64_t last_row, bool track_moves = true);
    /// Exchange of two different rows.
    void swap(uint64_t row_a, uint64_t row_b, bool track_moves = true);
    /// The row at `old_row` merged into the (inserted) row at `new_row`.
    void merge_row_into(uint64_t old_row, uint64_t new_row, bool track_moves = true);
    /// Removal of every row; `old_size` is the current size, or npos when the
    /// caller does not know it (every position is then reported deleted).
    void clear(uint64_t old_size);
    void insert_column(uint64_t index);
    void erase_column(uint64_t index);

    /// Turns the table moves collected in the move map into `moves`, sorted
    /// by old position, less those of rows back at their old index with as
    /// many rows removed as inserted below them.
    void flush_move_map();
    /// Drops moves that keep a row's place relative to the rows that stayed.
    void drop_no_op_moves();
    /// Appends the step `other` describes (which starts where this one ends);
    /// `other` is left an empty builder.
    void merge(ChangeSetBuilder&& other);
    /// Turns every move of a row modified in this step into the deletion and
    /// the insertion it stands for. In a list a set puts another element in
    /// its place: a move would carry the old element there and drop the
    /// change.
    void unmove_modified();
    /// The finished change set; the builder keeps empty sets.
    CollectionChangeSet take_change_set();

private:
    /// Current position of a table row moved in this step -> its old position.
    std::unordered_map<uint64_t, uint64_t> m_move_map;
    bool m_track_columns = true;

    template <class F>
    void for_each_set(F&& f)
    {
        f(modifications);
        if (m_track_columns) {
            for (IndexRangeSet& s : column_modifications)
                f(s);
        }
    }
    /// A step may record moves both ways (ordered moves in `moves`, table
    /// moves in the map); each operation works on one of them, so the other
    /// is folded into it first.
    void moves_into_map();
    void map_into_moves();
    /// Grows the shorter of the two column lists with empty sets.
    void match_column_count(ChangeSetBuilder& other);
    /// The row now at `current`, present before this step, leaves its old
    /// position: that position becomes a deletion and is returned.
    uint64_t delete_old_position_of(uint64_t current);
    /// A row of this step at `from` that the next step (`other`) moves to `to`
    /// keeps its modifications there.
    void carry_modification(ChangeSetBuilder& other, uint64_t from, uint64_t to);
};

} // namespace ombix

#endif
