/*
 * Records row operations one after another so that the sets and moves describe the whole step from
 * the starting rows to the current ones, and joins finished steps end to end. Deletions and move
 * sources stay in old positions, while insertions, modifications and move destinations are
 * renumbered as later operations shift rows. A current index therefore goes back through the
 * insertions and then the deletions before it is recorded as an old one. Moves live either in the
 * vector or in the map keyed by current position; merge() reads only the vector, so the map has to
 * be flushed first.
 */
#include "object-store/src/impl/change_set_builder.hpp"

#include <algorithm>
#include <utility>

namespace ombix {

ChangeSetBuilder::ChangeSetBuilder(IndexRangeSet deleted, IndexRangeSet inserted, IndexRangeSet modified,
                                   std::vector<Move> moved)
    : CollectionChangeSet{std::move(deleted), std::move(inserted), std::move(modified), {}, std::move(moved), {}}
{
    m_move_map.max_load_factor(1.0f);
    for (const Move& m : moves) {
        deletions.add(m.from);
        insertions.add(m.to);
    }
}

// `current` must not be an insertion. Example: with old row 1 deleted and a row inserted at 0,
// current 3 is 2 without the insertion, and counting past the deleted 1 gives old position 3.
uint64_t ChangeSetBuilder::delete_old_position_of(uint64_t current)
{
    return deletions.add_skipping_members(insertions.unshift(current));
}

void ChangeSetBuilder::match_column_count(ChangeSetBuilder& other)
{
    size_t n = std::max(column_modifications.size(), other.column_modifications.size());
    column_modifications.resize(n);
    other.column_modifications.resize(n);
}

// The mark goes into `other` because merge() erases the next step's deletions, the move's source
// among them, from this builder's sets and then adds those of `other`.
void ChangeSetBuilder::carry_modification(ChangeSetBuilder& other, uint64_t from, uint64_t to)
{
    if (modifications.contains(from))
        other.modifications.add(to);
    if (m_track_columns) {
        match_column_count(other);
        for (size_t c = 0; c < column_modifications.size(); ++c) {
            if (column_modifications[c].contains(from))
                other.column_modifications[c].add(to);
        }
    }
}

// ---- row operations ----

void ChangeSetBuilder::modify(uint64_t row, uint64_t column)
{
    // Rows inserted in this step are marked as well; take_change_set() takes them out of both row
    // sets, but the column sets keep them.
    modifications.add(row);
    if (column != npos && m_track_columns) {
        if (column >= column_modifications.size())
            column_modifications.resize(column + 1);
        column_modifications[column].add(row);
    }
}

void ChangeSetBuilder::insert(uint64_t index, uint64_t count, bool track_moves)
{
    for_each_set([&](IndexRangeSet& s) { s.shift_up(index, count); });
    if (!track_moves)
        return;

    insertions.insert_at(index, count);
    // The row standing at `index` is pushed up too, hence >=: inserting 3 rows at 2 takes a
    // destination of 2 to 5.
    for (Move& m : moves) {
        if (m.to >= index)
            m.to += count;
    }
    if (!m_move_map.empty()) {
        // Re-keyed into a fresh map: shifted keys may collide with keys not
        // yet visited.
        std::unordered_map<uint64_t, uint64_t> shifted;
        shifted.max_load_factor(1.0f);
        shifted.reserve(m_move_map.size());
        for (const auto& [key, old] : m_move_map)
            shifted.emplace(key >= index ? key + count : key, old);
        m_move_map = std::move(shifted);
    }
}

void ChangeSetBuilder::erase(uint64_t index)
{
    for_each_set([&](IndexRangeSet& s) { s.erase_at(index); });
    // A row inserted in this step leaves no deletion behind.
    uint64_t unshifted = insertions.erase_returning_unshifted(index);
    if (unshifted != npos)
        deletions.add_skipping_members(unshifted);

    size_t out = 0;
    for (Move m : moves) {
        if (m.to == index)
            continue;
        if (m.to > index)
            --m.to;
        moves[out++] = m;
    }
    moves.resize(out);
    // Table moves not yet flushed follow the rows above `index` down; a moved
    // row removed here leaves only the deletion of its old position.
    if (!m_move_map.empty()) {
        std::unordered_map<uint64_t, uint64_t> shifted;
        shifted.max_load_factor(1.0f);
        shifted.reserve(m_move_map.size());
        for (const auto& [key, old] : m_move_map) {
            if (key != index)
                shifted.emplace(key > index ? key - 1 : key, old);
        }
        m_move_map = std::move(shifted);
    }
}

void ChangeSetBuilder::clear(uint64_t old_size)
{
    // The current size plus what was deleted less what was inserted is the
    // size before this step.
    if (old_size != npos)
        old_size = old_size + deletions.count(0) - insertions.count(0);
    // The insertions go only after the old size is worked out from them: 5 current rows with 2
    // deletions and 1 insertion were 6 before, so old positions 0 to 5 become deleted.
    modifications.clear();
    insertions.clear();
    moves.clear();
    m_move_map.clear();
    column_modifications.clear();
    deletions.set_first(old_size);
}

void ChangeSetBuilder::moves_into_map()
{
    for (const Move& m : moves)
        m_move_map[m.to] = m.from;
    moves.clear();
}

void ChangeSetBuilder::map_into_moves()
{
    moves.reserve(moves.size() + m_move_map.size());
    for (const auto& [current, old] : m_move_map)
        moves.push_back({old, current});
    m_move_map.clear();
}

void ChangeSetBuilder::move(uint64_t from, uint64_t to)
{
    map_into_moves();
    bool updated = false;
    // Taking the row out at `from` and putting it in at `to` shifts the destinations between them
    // by one: move(5, 2) turns 3 into 4, move(2, 5) turns 3 into 2.
    for (Move& m : moves) {
        if (m.to == from) {
            // A->B then B->C is A->C.
            m.to = to;
            insertions.erase_at(from);
            insertions.insert_at(to);
            updated = true;
        }
        else if (m.to >= to && m.to < from) {
            ++m.to;
        }
        else if (m.to <= to && m.to > from) {
            --m.to;
        }
    }
    if (!updated) {
        uint64_t unshifted = insertions.erase_returning_unshifted(from);
        insertions.insert_at(to);
        // A row inserted in this step yields no move.
        if (unshifted != npos)
            moves.push_back({deletions.add_skipping_members(unshifted), to});
    }
    // Erasing closes the gap at `from` first, so `to` is the row's final index; the slot opened
    // there is marked only if the moved row was.
    for_each_set([&](IndexRangeSet& s) {
        bool had = s.contains(from);
        s.erase_at(from);
        if (had)
            s.insert_at(to);
        else
            s.shift_up(to);
    });
}

void ChangeSetBuilder::move_last_over(uint64_t row, uint64_t last_row, bool track_moves)
{
    if (track_moves)
        moves_into_map();
    if (row == last_row) {
        if (track_moves) {
            uint64_t unshifted = insertions.erase_returning_unshifted(row);
            if (unshifted != npos)
                deletions.add_skipping_members(unshifted);
            m_move_map.erase(row);
        }
        for_each_set([&](IndexRangeSet& s) { s.remove(row); });
        return;
    }

    // Only the index `last_row` disappears, so marks are replaced in place without shifting: `row`
    // takes on the marks of the last row and loses its own.
    for_each_set([&](IndexRangeSet& s) {
        if (s.contains(last_row)) {
            s.remove(last_row);
            s.add(row);
        }
        else {
            s.remove(row);
        }
    });
    if (!track_moves)
        return;

    const bool row_inserted = insertions.contains(row);
    // No insertion lies above last_row, so containing it means it is the
    // greatest insertion.
    const bool last_inserted = insertions.contains(last_row);
    bool already_moved = false;
    if (last_inserted) {
        auto it = m_move_map.find(last_row);
        if (it != m_move_map.end()) {
            // The row keeps its first old position. With 11 rows, removing 9 puts old row 10
            // there; removing 3 next moves it on, and the map holds 3 -> 10.
            uint64_t old = it->second;
            m_move_map.erase(it);
            m_move_map[row] = old;
            already_moved = true;
        }
    }
    // The entry belongs to the row being removed; left in place, it would tie that old position to
    // the row now arriving.
    if (row_inserted && !already_moved)
        m_move_map.erase(row);

    // The last row's old position is taken before that of `row`: with 5 rows and move_last_over(1,
    // 4), deleting old 1 first would make current 4 count as old 5.
    if (last_inserted)
        insertions.remove(last_row);
    else
        m_move_map[row] = delete_old_position_of(last_row);

    if (!row_inserted) {
        delete_old_position_of(row);
        insertions.add(row);
    }
}

void ChangeSetBuilder::swap(uint64_t row_a, uint64_t row_b, bool track_moves)
{
    const uint64_t a = std::min(row_a, row_b);
    const uint64_t b = std::max(row_a, row_b);
    for_each_set([&](IndexRangeSet& s) {
        bool has_a = s.contains(a);
        if (has_a != s.contains(b)) {
            s.remove(has_a ? a : b);
            s.add(has_a ? b : a);
        }
    });
    if (!track_moves)
        return;
    moves_into_map();

    // The row now at `to` came from `from`; a row that was there before this
    // step leaves its old position.
    auto take_over = [&](uint64_t from, uint64_t to) {
        // When `to` is already an insertion without an entry, its row is new in this step: it gets
        // no entry at `from` and is reported as a plain insertion.
        if (!insertions.contains(to)) {
            m_move_map[from] = delete_old_position_of(to);
            insertions.add(to);
        }
    };
    auto entry_a = m_move_map.find(a);
    auto entry_b = m_move_map.find(b);
    const bool have_a = entry_a != m_move_map.end();
    const bool have_b = entry_b != m_move_map.end();
    if (have_a && have_b) {
        std::swap(entry_a->second, entry_b->second);
    }
    else if (have_a) {
        uint64_t old = entry_a->second;
        m_move_map.erase(entry_a);
        m_move_map[b] = old;
        take_over(a, b);
    }
    else if (have_b) {
        uint64_t old = entry_b->second;
        m_move_map.erase(entry_b);
        m_move_map[a] = old;
        take_over(b, a);
    }
    else {
        take_over(a, b);
        take_over(b, a);
    }
}

void ChangeSetBuilder::merge_row_into(uint64_t old_row, uint64_t new_row, bool track_moves)
{
    for_each_set([&](IndexRangeSet& s) {
        if (s.contains(old_row))
            s.add(new_row);
    });
    if (!track_moves)
        return;
    moves_into_map();

    auto it = m_move_map.find(old_row);
    if (it != m_move_map.end()) {
        // `old_row` stays an insertion without an entry, so its later removal does not record a
        // deletion a second time.
        uint64_t old = it->second;
        m_move_map.erase(it);
        m_move_map[new_row] = old;
    }
    else if (!insertions.contains(old_row)) {
        // The merged row's old position; recording its removal later adds
        // the deletion.
        m_move_map[new_row] = deletions.shift(insertions.unshift(old_row));
    }
}

void ChangeSetBuilder::insert_column(uint64_t index)
{
    if (index < column_modifications.size())
        column_modifications.insert(column_modifications.begin() + index, IndexRangeSet());
}

void ChangeSetBuilder::erase_column(uint64_t index)
{
    if (index < column_modifications.size())
        column_modifications.erase(column_modifications.begin() + index);
}

// ---- whole-set operations ----

void ChangeSetBuilder::flush_move_map()
{
    map_into_moves();
    size_t out = 0;
    for (const Move m : moves) {
        // The old index counts the rows before the step, the current one
        // those after it: a row at its old index is back where it was only
        // when as many rows were removed below it as inserted.
        if (m.from == m.to && deletions.count(0, m.from) == insertions.count(0, m.to)) {
            // Calling swap(1, 3) twice leaves 1 -> 1 and 3 -> 3, both dropped here. Taking a
            // position out of both sets lowers both counts alike for higher positions, so the
            // map's order does not affect the result.
            deletions.remove(m.from);
            insertions.remove(m.to);
            continue;
        }
        moves[out++] = m;
    }
    moves.resize(out);
    std::sort(moves.begin(), moves.end(), [](const Move& x, const Move& y) { return x.from < y.from; });
}

void ChangeSetBuilder::drop_no_op_moves()
{
    size_t out = 0;
    // Unlike in flush_move_map(), the index itself may differ: with old rows 0 and 3 deleted and 2
    // inserted, the move 3 -> 2 has two staying rows below it on both sides and is dropped,
    // leaving only the deletion of 0.
    for (const Move m : moves) {
        // Each removal already counts for the moves after it.
        if (m.from - deletions.count(0, m.from) == m.to - insertions.count(0, m.to)) {
            deletions.remove(m.from);
            insertions.remove(m.to);
            continue;
        }
        moves[out++] = m;
    }
    moves.resize(out);
}

void ChangeSetBuilder::merge(ChangeSetBuilder&& other)
{
    if (other.empty())
        return;
    if (empty()) {
        *this = std::move(other);
        other = ChangeSetBuilder();
        return;
    }

    // Rework this step's moves through the next step.
    if (!other.moves.empty() || !other.deletions.empty() || !other.insertions.empty()) {
        std::unordered_map<uint64_t, size_t> next_by_from;
        next_by_from.reserve(other.moves.size());
        for (size_t k = 0; k < other.moves.size(); ++k)
            next_by_from.emplace(other.moves[k].from, k);

        size_t out = 0;
        for (Move m : moves) {
            auto found = next_by_from.find(m.to);
            if (found != next_by_from.end()) {
                // Moved again: chain the two moves into one.
                const size_t k = found->second;
                const Move n = other.moves[k];
                carry_modification(other, n.from, n.to);
                m.to = n.to;
                next_by_from.erase(found);
                // The last move fills the hole, and its index has to follow, or a later lookup
                // would reach the wrong move.
                if (k + 1 != other.moves.size()) {
                    other.moves[k] = other.moves.back();
                    next_by_from[other.moves[k].from] = k;
                }
                other.moves.pop_back();
            }
            else if (other.deletions.contains(m.to)) {
                continue; // its insertion goes with the deletions below
            }
            else {
                // 5 becomes 4 when the next step deletes 1 and 2 and inserts at 0: down to 3
                // without the deleted rows, then up past the insertion.
                m.to = other.insertions.shift(other.deletions.unshift(m.to));
            }
            moves[out++] = m;
        }
        moves.resize(out);
    }

    // Modifications follow every moved row, including rows inserted in this
    // step, whose moves are dropped next: their column sets report them.
    if (!modifications.empty()) {
        for (const Move& n : other.moves)
            carry_modification(other, n.from, n.to);
    }
    // A row inserted in this step had no old position to move from.
    if (!insertions.empty()) {
        other.moves.erase(std::remove_if(other.moves.begin(), other.moves.end(),
                                         [&](const Move& n) { return insertions.contains(n.from); }),
                          other.moves.end());
    }
    if (!deletions.empty() || !insertions.empty()) {
        // Sources counted between the steps become positions before both; this needs the sets as
        // they are before the next step is folded in below.
        for (Move& n : other.moves)
            n.from = deletions.shift(insertions.unshift(n.from));
    }
    moves.insert(moves.end(), other.moves.begin(), other.moves.end());

    // The next step's deletions are translated with the insertions as they stood between the
    // steps, so those change only afterwards. Erasing comes before inserting because the deletions
    // count rows between the steps and the insertions count final ones.
    deletions.add_translated(insertions, other.deletions);
    insertions.erase_at(other.deletions);
    insertions.insert_at(other.insertions);
    drop_no_op_moves();

    auto carry_set = [&](IndexRangeSet& mine, const IndexRangeSet& next) {
        mine.erase_at(other.deletions);
        mine.shift_up(other.insertions);
        mine.add(next);
    };
    carry_set(modifications, other.modifications);
    if (m_track_columns) {
        match_column_count(other);
        for (size_t c = 0; c < column_modifications.size(); ++c)
            carry_set(column_modifications[c], other.column_modifications[c]);
    }

    other = ChangeSetBuilder();
}

void ChangeSetBuilder::unmove_modified()
{
    if (modifications.empty())
        return;
    // Both ends stay in `deletions` and `insertions`; only the pairing goes. This has to run
    // before take_change_set(), which takes move destinations out of `modifications`.
    moves.erase(std::remove_if(moves.begin(), moves.end(), [&](const Move& m) { return modifications.contains(m.to); }),
                moves.end());
}

CollectionChangeSet ChangeSetBuilder::take_change_set()
{
    // The changed rows that were there before this step, by old position.
    IndexRangeSet old_modifications = modifications;
    // With old row 1 deleted and a row inserted at 0, modifications {0, 3} lose the new row and
    // become {2}, then {3} past the deletion. Move destinations are insertions, so a row that
    // moved is left out too.
    old_modifications.erase_at(insertions);
    old_modifications.shift_up(deletions);
    // Inserted rows are never reported as modified.
    modifications.remove(insertions);

    CollectionChangeSet ret{std::move(deletions),      std::move(insertions), std::move(old_modifications),
                            std::move(modifications),  std::move(moves),      std::move(column_modifications)};
    deletions.clear();
    insertions.clear();
    modifications.clear();
    moves.clear();
    column_modifications.clear();
    return ret;
}

} // namespace ombix
