// Moving a group's accessors to a newer snapshot: the transaction logs of the
// versions in between are replayed instruction by instruction, each adjusting
// the cached accessors it concerns (the data is already in the new snapshot),
// then the group attaches to the new top and the marked tables re-read their
// nodes.
//
// Every operand that reaches an accessor is checked against the replayed
// state first: the number of tables, each touched table's row count and its
// column slots. A log that breaks them, or that does not describe the change
// between the two snapshots, is rejected as a bad log.

#include "core/group/group.hpp"

#include "core/column/spec.hpp"
#include "core/impl/replication.hpp"
#include "core/impl/transact_log_parser.hpp"
#include "core/table/column_backlink.hpp"
#include "core/table/column_link_base.hpp"

#include <unordered_map>
#include <vector>

namespace ombix {
namespace _impl {

namespace {

// What a replayed schema change does to the tables along a column path: the
// table at its end (every cached subtable of the changed schema) changes its
// column slots, each table above is only re-read.
class InsertColumnUpdater : public Table::AccessorUpdater {
public:
    // `undo` is handed on to the accessor slot call. The advancer passes true only while it
    // replays a rollback.
    InsertColumnUpdater(size_t col, bool undo) noexcept
        : m_col(col)
        , m_undo(undo)
    {
    }
    // `apply_to_target` returns nothing, so a refused position is reported here. The caller reads
    // it after `update_accessors` and turns it into a rejected instruction.
    bool out_of_range = false;

    void apply_to_target(Table& table) override
    {
        // Inserting at the end is allowed, hence `>`: with 3 slots, positions 0 to 3 pass and 4 is
        // refused. A degenerate table skips the comparison.
        if (!table.is_degenerate() && m_col > table.get_column_accessor_count()) {
            out_of_range = true;
            return;
        }
        table.insert_column_accessor_slot(m_col, m_undo);
        // The old column at `m_col` and those after it have moved up one, so the shifted links
        // start at `m_col + 1`. An insert at 2 puts the old column 2 at 3.
        table.mark_link_targets_from(m_col + 1);
    }
    // Nothing is left to do for the tables above: `select_descriptor` ran `MarkDirtyUpdater` over
    // the same path before the column change arrived.
    void apply_to_ancestor(Table&) override {}

private:
    size_t m_col;
    bool m_undo;
};

// Counterpart of `InsertColumnUpdater`, with bounds that differ by one: the slot must exist, and
// the columns behind it move down.
class EraseColumnUpdater : public Table::AccessorUpdater {
public:
    EraseColumnUpdater(size_t col, bool undo) noexcept
        : m_col(col)
        , m_undo(undo)
    {
    }
    bool out_of_range = false;

    void apply_to_target(Table& table) override
    {
        // The slot has to exist, hence `>=`: with 3 slots, 0 to 2 pass and 3 is refused.
        if (!table.is_degenerate() && m_col >= table.get_column_accessor_count()) {
            out_of_range = true;
            return;
        }
        table.erase_column_accessor(m_col, m_undo);
        // The column that followed now sits at `m_col` itself, so marking starts there and not one
        // further on.
        table.mark_link_targets_from(m_col);
    }
    void apply_to_ancestor(Table&) override {}

private:
    size_t m_col;
    bool m_undo;
};

// Marks the whole path, both ends included, because the refresh after the replay re-reads only
// accessors that carry the dirty mark.
class MarkDirtyUpdater : public Table::AccessorUpdater {
public:
    void apply_to_target(Table& table) override { table.set_dirty_mark(true); }
    void apply_to_ancestor(Table& table) override { table.set_dirty_mark(true); }
};

} // unnamed namespace

// Handler that the log parser drives, one method per instruction. Returning false reports an
// operand that does not fit the replayed state. `select_table` sets the table that the row, cell
// and column methods work on; when no accessor is cached for it, `m_table` is null and they have
// nothing to adjust. The shapes gathered on the way are compared with the new snapshot afterwards.
class AccessorAdvancer {
public:
    /// With `column_types_unknown` the column types of inserted columns are
    /// not taken from the log (see Group::rollback_transact).
    AccessorAdvancer(Group& group, bool column_types_unknown) noexcept
        : m_tables(group.m_table_accessors)
        , m_num_tables(group.size())
        , m_column_types_unknown(column_types_unknown)
    {
    }

    /// The shape type of a column whose type the log does not tell.
    static constexpr int any_type = -1;

    /// Replaying the rollback of write `write`, whose log holds `removals`
    /// row removals (TransactLogConvenientEncoder::row_removals): each one
    /// undone gives the views it detached their rows back.
    void undo_removals(uint64_t write, uint64_t removals) noexcept
    {
        m_write = write;
        // `insert_empty_rows` counts this down to zero. It stays 0 in a forward replay, where no
        // views are restored.
        m_removals_to_undo = removals;
    }

    bool schema_changed() const noexcept { return m_schema_changed; }
    size_t num_tables() const noexcept { return m_num_tables; }

    /// The replayed row count and column types of a table touched by the log.
    struct Shape {
        size_t rows;
        // One entry per column, in column order, already passed through `comparable`, or
        // `any_type` for a column that a rollback put back.
        std::vector<int> types;
    };
    // Keyed by accessor address, so an entry must go before its accessor may be destroyed, as
    // `erase_group_table` does.
    const std::unordered_map<const Table*, Shape>& shapes() const noexcept { return m_shapes; }

    /// Column types as the replay compares them: an enumerated string column
    /// is a string column.
    static int comparable(ColumnType type) noexcept
    {
        return type == col_type_StringEnum ? int(col_type_String) : int(type);
    }

    // ---- group-level tables

    bool insert_group_table(size_t ndx, size_t prior_num_tables, StringData)
    {
        // The count recorded in the log must equal the replayed one; a difference means the log
        // was not written against this state.
        if (prior_num_tables != m_num_tables)
            return false;
        // The cache is either empty or has one entry per table. When it is empty it stays so,
        // which is why the table count is kept apart: a group of 5 tables never asked for has 0
        // entries here.
        if (!m_tables.empty()) {
            m_tables.insert(m_tables.begin() + std::ptrdiff_t(ndx), nullptr);
            // Tables behind the new one changed index, which link columns record. Inserting at 1
            // among 3 tables moves the old 1 and 2 to 2 and 3, so marking starts at 2.
            mark_tables_from(ndx + 1);
        }
        ++m_num_tables;
        m_schema_changed = true;
        return true;
    }

    bool erase_group_table(size_t ndx, size_t prior_num_tables)
    {
        if (prior_num_tables != m_num_tables)
            return false;
        if (!m_tables.empty()) {
            if (Table* table = m_tables[ndx]) {
                // Its link columns went first, with their backlinks elsewhere.
                for (size_t c = 0; c < table->get_column_accessor_count(); ++c)
                    if (is_link_or_backlink(table->get_column_accessor(c)))
                        return false;
                // Later instructions must not reach the removed table through the selection, and
                // the selection must not hold a reference to it.
                if (table == m_table.get())
                    m_table = TableRef();
                m_shapes.erase(table);
                m_tables.erase(m_tables.begin() + std::ptrdiff_t(ndx));
                // Detaching comes before giving up the group's own reference, since that may be
                // the last one. Anyone still holding a `TableRef` keeps a detached accessor.
                table->detach();
                table->unbind_ref();
            }
            else {
                m_tables.erase(m_tables.begin() + std::ptrdiff_t(ndx));
            }
            // After the removal, the first table whose index changed is the one now at `ndx`.
            mark_tables_from(ndx);
        }
        --m_num_tables;
        m_schema_changed = true;
        return true;
    }

    bool rename_group_table(size_t ndx, StringData)
    {
        m_schema_changed = true;
        return ndx < m_num_tables;
    }

    bool select_table(size_t ndx, size_t levels, const size_t* path)
    {
        // The old selection is dropped first, so that the early returns below leave no table
        // selected and later instructions cannot hit the previous one.
        m_table = TableRef();
        m_desc_path.clear();
        if (ndx >= m_num_tables)
            return false;
        // Without a cached accessor there is nothing to adjust. The instruction is accepted, and
        // those that follow for this table pass with `m_table` null.
        if (m_tables.empty() || !m_tables[ndx])
            return true;
        TableRef table(m_tables[ndx]);
        table->set_dirty_mark(true);
        for (size_t i = 0; i < levels; ++i) {
            // The path holds a column and row pair per level. With 2 levels, {3, 7, 0, 2} leads to
            // cell (3, 7) of the table and then to cell (0, 2) of the subtable found there.
            const size_t col = path[2 * i];
            const size_t row = path[2 * i + 1];
            if (!cell_in_range(*table, col, row))
                return false;
            TableRef subtable = table->cached_subtable_accessor(col, row);
            // An uncached subtable ends the walk without an error. The tables above it are already
            // marked and will be re-read.
            if (!subtable)
                return true;
            subtable->set_dirty_mark(true);
            table = std::move(subtable);
        }
        m_table = std::move(table);
        return true;
    }

    // ---- cells

    bool set_int(size_t col, size_t row, int64_t, Instruction variant, size_t prior_num_rows)
    {
        // The value itself is not used: only the position is checked, and the refresh picks up the
        // contents.
        return check_set(col, row, variant, prior_num_rows);
    }
    bool set_bool(size_t col, size_t row, bool, Instruction variant, size_t prior_num_rows)
    {
        return check_set(col, row, variant, prior_num_rows);
    }
    bool set_float(size_t col, size_t row, float, Instruction variant, size_t prior_num_rows)
    {
        return check_set(col, row, variant, prior_num_rows);
    }
    bool set_double(size_t col, size_t row, double, Instruction variant, size_t prior_num_rows)
    {
        return check_set(col, row, variant, prior_num_rows);
    }
    bool set_string(size_t col, size_t row, StringData, Instruction variant, size_t prior_num_rows)
    {
        return check_set(col, row, variant, prior_num_rows);
    }
    bool set_binary(size_t col, size_t row, BinaryData, Instruction variant, size_t prior_num_rows)
    {
        return check_set(col, row, variant, prior_num_rows);
    }
    bool set_olddatetime(size_t col, size_t row, int64_t, Instruction variant, size_t prior_num_rows)
    {
        return check_set(col, row, variant, prior_num_rows);
    }
    bool set_timestamp(size_t col, size_t row, int64_t, int32_t, Instruction variant, size_t prior_num_rows)
    {
        return check_set(col, row, variant, prior_num_rows);
    }
    bool set_null(size_t col, size_t row, Instruction variant, size_t prior_num_rows)
    {
        return check_set(col, row, variant, prior_num_rows);
    }
    bool set_table(size_t col, size_t row, Instruction variant, size_t prior_num_rows)
    {
        if (!check_set(col, row, variant, prior_num_rows))
            return false;
        // The cell holds a new subtable: the cached accessor of the old one
        // becomes degenerate and re-reads the cell at the refresh.
        if (m_table) {
            if (TableRef subtable = m_table->cached_subtable_accessor(col, row)) {
                subtable->set_dirty_mark(true);
                subtable->drop_column_accessors();
            }
        }
        return true;
    }
    bool set_mixed(size_t col, size_t row, const Mixed&, Instruction variant, size_t prior_num_rows)
    {
        if (!check_set(col, row, variant, prior_num_rows))
            return false;
        // Unlike `set_table`, this drops the accessor outright, because the new value of a mixed
        // cell need not be a table.
        if (m_table)
            m_table->drop_cached_subtable_accessor(col, row);
        return true;
    }
    bool set_link(size_t col, size_t row, size_t, size_t target_table_ndx, Instruction variant,
                  size_t prior_num_rows)
    {
        if (!check_set(col, row, variant, prior_num_rows) || target_table_ndx >= m_num_tables)
            return false;
        // Setting a link also changes the backlinks kept in the target table, so that table has to
        // re-read its nodes too.
        mark_link_target(col);
        return true;
    }
    bool add_int(size_t col, size_t row, int64_t) { return check_cell(col, row); }
    bool nullify_link(size_t col, size_t row, size_t target_table_ndx)
    {
        return check_cell(col, row) && target_table_ndx < m_num_tables;
    }
    bool insert_substring(size_t col, size_t row, size_t, StringData) { return check_cell(col, row); }
    bool erase_substring(size_t col, size_t row, size_t, size_t) { return check_cell(col, row); }

    // ---- rows

    bool insert_empty_rows(size_t row, size_t num_rows, size_t prior_num_rows, bool unordered)
    {
        // In a rollback only the undoing of a removal inserts rows, last first.
        const uint64_t removal = m_removals_to_undo;
        // `removal` keeps the number before the decrement: with 3 removals to undo, the first
        // insert gets 3, the next 2, then 1, and later ones 0. The count goes down even when no
        // table is selected, so that the numbering stays in step with the log.
        if (m_removals_to_undo > 0)
            --m_removals_to_undo;
        if (!m_table)
            return true;
        Shape& shape = shape_of(*m_table);
        if (prior_num_rows != shape.rows)
            return false;
        if (unordered) {
            // The rows at `row` moved to the end to make room.
            if (num_rows != 1)
                return false;
            // The reverse of an unordered erase. With 5 rows and an insert at 2, the old row 2
            // goes to 5 and the new row takes 2.
            m_table->adjust_accessors_for_move_last_over(row, prior_num_rows);
        }
        else {
            m_table->adjust_accessors_for_insert_rows(row, num_rows, prior_num_rows);
        }
        // This comes after the accessors were moved; done earlier, the views' restored rows would
        // be shifted along with the rest.
        if (removal > 0)
            m_table->restore_erased_views(m_write, removal, row);
        shape.rows += num_rows;
        return true;
    }

    bool add_row_with_key(size_t, size_t prior_num_rows, size_t key_col, int64_t)
    {
        if (!m_table)
            return true;
        Shape& shape = shape_of(*m_table);
        if (prior_num_rows != shape.rows || key_col >= shape.types.size())
            return false;
        // Only the replayed count changes; no accessor is adjusted for the new row.
        ++shape.rows;
        return true;
    }

    bool erase_rows(size_t row, size_t num_rows, size_t prior_num_rows, bool unordered)
    {
        if (!m_table)
            return true;
        Shape& shape = shape_of(*m_table);
        if (prior_num_rows != shape.rows)
            return false;
        if (unordered) {
            if (num_rows != 1)
                return false;
            // The last row takes the place of the erased one: erasing row 2 of 6 moves row 5 to 2.
            m_table->adjust_accessors_for_move_last_over(prior_num_rows - 1, row);
        }
        else if (num_rows == 0) {
            m_table->mark_linked_tables();
        }
        else {
            // Highest row first, so the rows still to be erased keep their indexes. For 3 rows
            // from 4 the order is 6, 5, 4.
            for (size_t i = num_rows; i > 0; --i)
                m_table->adjust_accessors_for_erase_row(row + i - 1);
        }
        shape.rows -= num_rows;
        return true;
    }

    bool swap_rows(size_t row_1, size_t row_2)
    {
        if (!m_table)
            return true;
        // This instruction carries no prior row count, so both indexes are checked against the
        // replayed count instead.
        if (!rows_in_range(row_1, row_2))
            return false;
        m_table->adjust_accessors_for_swap_rows(row_1, row_2);
        return true;
    }

    bool move_row(size_t from, size_t to)
    {
        if (!m_table)
            return true;
        if (!rows_in_range(from, to))
            return false;
        m_table->adjust_accessors_for_move_row(from, to);
        return true;
    }

    bool merge_rows(size_t row, size_t into_row)
    {
        if (!m_table)
            return true;
        if (!rows_in_range(row, into_row))
            return false;
        m_table->adjust_accessors_for_merge_rows(row, into_row);
        return true;
    }

    bool clear_table(size_t prior_num_rows)
    {
        if (!m_table)
            return true;
        Shape& shape = shape_of(*m_table);
        if (prior_num_rows != shape.rows)
            return false;
        m_table->adjust_accessors_for_clear();
        // Later instructions in the same log are checked against an empty table from here on.
        shape.rows = 0;
        return true;
    }

    // The shape stays as it is. If a string column became an enumerated one, `comparable` still
    // makes the two equal.
    bool optimize_table() { return true; }

    // ---- schema

    bool select_descriptor(size_t levels, const size_t* path)
    {
        // An empty path means the table's own schema. It decides whether the column instructions
        // that follow change the selected table itself or its nested schemas.
        m_desc_path.assign(path, path + levels);
        if (!m_table || levels == 0)
            return true;
        if (path[0] >= shape_of(*m_table).types.size())
            return false;
        MarkDirtyUpdater updater;
        m_table->update_accessors(path, path + levels, updater);
        return true;
    }

    bool insert_column(size_t col, DataType type, StringData, bool)
    {
        // Set before the check for a cached table, because `on_schema_change` must also be called
        // for a change to a table without an accessor.
        m_schema_changed = true;
        if (!m_table)
            return true;
        if (!m_desc_path.empty()) {
            // For a nested schema the range is checked by the updater, against the slots of each
            // subtable accessor it reaches.
            InsertColumnUpdater updater(col, m_column_types_unknown);
            m_table->update_accessors(m_desc_path.data(), m_desc_path.data() + m_desc_path.size(), updater);
            return !updater.out_of_range;
        }
        if (!insert_slot(*m_table, col, m_column_types_unknown ? any_type : int(type)))
            return false;
        // `insert_slot` leaves this marking to its caller, whereas `erase_slot` does its own.
        m_table->mark_link_targets_from(col + 1);
        return true;
    }

    bool insert_link_column(size_t col, DataType type, StringData name, size_t target_table_ndx,
                            size_t backlink_col)
    {
        if (target_table_ndx >= m_num_tables)
            return false;
        if (!insert_column(col, type, name, false))
            return false;
        // The link column is already in place when the backlink slot goes in. This matters for a
        // table linking to itself: with 2 columns, the link goes in at 2 and its backlink then at
        // 3.
        if (Table* target = cached_table(target_table_ndx)) {
            if (!insert_slot(*target, backlink_col, int(col_type_BackLink)))
                return false;
            target->set_dirty_mark(true);
        }
        return true;
    }

    bool erase_column(size_t col)
    {
        m_schema_changed = true;
        if (!m_table)
            return true;
        if (!m_desc_path.empty()) {
            EraseColumnUpdater updater(col, m_column_types_unknown);
            m_table->update_accessors(m_desc_path.data(), m_desc_path.data() + m_desc_path.size(), updater);
            return !updater.out_of_range;
        }
        if (col >= shape_of(*m_table).types.size())
            return false;
        // A link column goes only together with its backlink column.
        if (is_link_or_backlink(current_column(col)))
            return false;
        erase_slot(*m_table, col);
        return true;
    }

    bool erase_link_column(size_t col, size_t target_table_ndx, size_t backlink_col)
    {
        m_schema_changed = true;
        if (target_table_ndx >= m_num_tables)
            return false;
        // Both ends are looked up and checked before either slot is erased, so a refused
        // instruction has changed no column.
        LinkColumnBase* link = nullptr;
        if (m_table && m_desc_path.empty()) {
            if (col >= shape_of(*m_table).types.size())
                return false;
            ColumnBase* column = current_column(col);
            link = dynamic_cast<LinkColumnBase*>(column);
            // A slot without an accessor is let through, as there is nothing to compare; an
            // accessor of another kind is refused.
            if (column && !link)
                return false;
        }
        Table* target = cached_table(target_table_ndx);
        BacklinkColumn* backlinks = nullptr;
        if (target) {
            if (backlink_col >= shape_of(*target).types.size())
                return false;
            ColumnBase* column = column_of(*target, backlink_col);
            backlinks = dynamic_cast<BacklinkColumn*>(column);
            if (column && !backlinks)
                return false;
        }
        // A link accessor is always paired with its backlink accessor.
        if (link && (!backlinks || !link->is_paired_with(*backlinks)))
            return false;
        // The backlink goes first, the reverse of `insert_link_column`. In a self-linking table
        // with the link at 2 and the backlink at 3, erasing 2 first would move the backlink to 2
        // and make `backlink_col` wrong.
        if (target) {
            erase_slot(*target, backlink_col);
            target->set_dirty_mark(true);
        }
        if (m_table && m_desc_path.empty())
            erase_slot(*m_table, col);
        return true;
    }

    bool rename_column(size_t col, StringData)
    {
        m_schema_changed = true;
        return check_column(col);
    }
    // Only the column is checked. `select_table` has already marked the table, so the refresh
    // re-reads it.
    bool add_search_index(size_t col) { return check_column(col); }
    bool remove_search_index(size_t col) { return check_column(col); }
    bool set_link_type(size_t col, int32_t) { return check_column(col); }

    // ---- link lists

    bool select_link_list(size_t col, size_t row, size_t target_table_ndx)
    {
        if (target_table_ndx >= m_num_tables || !check_cell(col, row))
            return false;
        // Edits to the list change backlinks in the target table. Marking it once at selection
        // covers the list instructions that follow.
        mark_link_target(col);
        return true;
    }
    // Positions inside a list reach no accessor here, so the list instructions have nothing to
    // check or adjust.
    bool link_list_set(size_t, size_t, size_t) { return true; }
    bool link_list_insert(size_t, size_t, size_t) { return true; }
    bool link_list_move(size_t, size_t) { return true; }
    bool link_list_swap(size_t, size_t) { return true; }
    bool link_list_erase(size_t, size_t) { return true; }
    bool link_list_nullify(size_t, size_t) { return true; }
    bool link_list_clear(size_t) { return true; }

    // Attaching and refreshing are left to `replay_transact`, once the parser has returned.
    void parse_complete() {}

private:
    // This is the group's own vector, not a copy: replayed inserts and removals take effect in the
    // group at once, which is why a failed replay has to release all accessors.
    std::vector<Table*>& m_tables;
    size_t m_num_tables;
    TableRef m_table;
    std::vector<size_t> m_desc_path;
    std::unordered_map<const Table*, Shape> m_shapes;
    bool m_schema_changed = false;
    const bool m_column_types_unknown;
    uint64_t m_write = 0;
    uint64_t m_removals_to_undo = 0;

    static bool is_link_or_backlink(const ColumnBase* column) noexcept
    {
        // A cast of a null pointer gives null, so a slot without an accessor counts as neither.
        return dynamic_cast<const LinkColumnBase*>(column) || dynamic_cast<const BacklinkColumn*>(column);
    }

    Table* cached_table(size_t ndx) const noexcept { return m_tables.empty() ? nullptr : m_tables[ndx]; }

    /// The table's replayed shape, taken from the accessor when the log first
    /// reaches it (the accessor still describes the old snapshot then).
    Shape& shape_of(const Table& table)
    {
        auto it = m_shapes.find(&table);
        if (it != m_shapes.end())
            return it->second;
        Shape shape{table.size(), {}};
        const ColumnSpec& spec = table.get_spec();
        const size_t n = spec.get_column_count();
        shape.types.reserve(n);
        for (size_t c = 0; c < n; ++c)
            shape.types.push_back(comparable(spec.get_column_type(c)));
        // References into an `unordered_map` survive later insertions, so a caller may keep its
        // `Shape&` while other tables are added.
        return m_shapes.emplace(&table, std::move(shape)).first->second;
    }

    void mark_tables_from(size_t first) noexcept
    {
        for (size_t i = first; i < m_tables.size(); ++i) {
            if (Table* table = m_tables[i]) {
                table->set_dirty_mark(true);
                // Tables joined to this one by links record its index, which has just changed, so
                // they are marked as well.
                table->mark_linked_tables();
            }
        }
    }

    bool check_column(size_t col)
    {
        // The shape describes the table's own columns, so the range is checked only when no nested
        // schema is selected.
        return !m_table || !m_desc_path.empty() || col < shape_of(*m_table).types.size();
    }
    bool cell_in_range(const Table& table, size_t col, size_t row)
    {
        const Shape& shape = shape_of(table);
        return col < shape.types.size() && row < shape.rows;
    }
    bool check_cell(size_t col, size_t row) { return !m_table || cell_in_range(*m_table, col, row); }
    bool check_set(size_t col, size_t row, Instruction variant, size_t prior_num_rows)
    {
        if (!m_table)
            return true;
        if (!cell_in_range(*m_table, col, row))
            return false;
        // The recorded row count is compared for `instr_SetUnique` alone; for the other variants
        // it is ignored.
        return variant != instr_SetUnique || prior_num_rows == shape_of(*m_table).rows;
    }
    bool rows_in_range(size_t row_1, size_t row_2)
    {
        const size_t rows = shape_of(*m_table).rows;
        return row_1 < rows && row_2 < rows;
    }
    static ColumnBase* column_of(const Table& table, size_t col) noexcept
    {
        return col < table.get_column_accessor_count() ? table.get_column_accessor(col) : nullptr;
    }
    /// The current table's accessor of column `col`, or null.
    ColumnBase* current_column(size_t col) const noexcept { return m_table ? column_of(*m_table, col) : nullptr; }
    void mark_link_target(size_t col) noexcept
    {
        if (auto* link = dynamic_cast<LinkColumnBase*>(current_column(col)))
            static_cast<Table&>(link->get_target_table()).set_dirty_mark(true);
    }

    // A rollback, the only replay whose column types are unknown, takes back
    // its write's column shifts.
    bool insert_slot(Table& table, size_t col, int type)
    {
        // The shape must be fetched before the slot is inserted, because on first use it is built
        // from the accessor as it stands.
        Shape& shape = shape_of(table);
        if (col > shape.types.size())
            return false;
        shape.types.insert(shape.types.begin() + std::ptrdiff_t(col), type);
        table.insert_column_accessor_slot(col, m_column_types_unknown);
        return true;
    }
    void erase_slot(Table& table, size_t col)
    {
        Shape& shape = shape_of(table);
        shape.types.erase(shape.types.begin() + std::ptrdiff_t(col));
        table.erase_column_accessor(col, m_column_types_unknown);
        table.mark_link_targets_from(col);
    }
};

} // namespace _impl

namespace {

/// Whether the stored table at `ref` has the shape the replay arrived at.
bool stored_table_has_shape(Allocator& alloc, NodeRef ref, const _impl::AccessorAdvancer::Shape& shape)
{
    // The stored nodes are read through temporary accessors, since the cached ones still describe
    // the old snapshot at this point.
    Array top(alloc);
    top.init_from_ref(ref);
    ColumnSpec spec(alloc);
    spec.init_from_ref(NodeRef(top.get(table_slot::spec)));
    const size_t n = spec.get_column_count();
    if (n != shape.types.size())
        return false;
    for (size_t c = 0; c < n; ++c) {
        if (shape.types[c] != _impl::AccessorAdvancer::any_type &&
            _impl::AccessorAdvancer::comparable(spec.get_column_type(c)) != shape.types[c])
            return false;
    }
    // Without columns there is nothing to take a row count from, and the table can only have zero
    // rows.
    if (n == 0)
        return shape.rows == 0;
    Array columns(alloc);
    columns.init_from_ref(NodeRef(top.get(table_slot::columns)));
    const bool nullable = (spec.get_column_attr(0) & col_attr_Nullable) != 0;
    // Each column has one entry per row, so the size of column 0 serves as the table's row count.
    return ColumnBase::get_size_from_type_and_ref(spec.get_column_type(0), NodeRef(columns.get(0)), alloc,
                                                  nullable) == shape.rows;
}

} // unnamed namespace

void Group::advance_transact(NodeRef new_top_ref, size_t new_file_size, _impl::NoCopyInputStream& logs)
{
    replay_transact(new_top_ref, new_file_size, logs, false);
}

void Group::rollback_transact(NodeRef old_top_ref, size_t old_file_size, _impl::NoCopyInputStream& inverse_log)
{
    replay_transact(old_top_ref, old_file_size, inverse_log, true);
}

void Group::replay_transact(NodeRef new_top_ref, size_t new_file_size, _impl::NoCopyInputStream& logs,
                            bool column_types_unknown)
{
    // Remembered for the failure path; 0 stands for a group without a top.
    const NodeRef old_top_ref = m_top.is_attached() ? m_top.get_ref() : 0;
    // The new nodes must be mapped before anything reads them. It stands outside the `try` because
    // no accessor has been adjusted yet, so a failure here need not release them.
    remap(new_file_size);
    bool schema_changed;
    try {
        // Made before the group attaches to the new top, because it takes the old snapshot's table
        // count as its starting point.
        _impl::AccessorAdvancer advancer(*this, column_types_unknown);
        // Only a rollback's inverse log leaves the column types unknown.
        if (column_types_unknown) {
            if (Replication* repl = m_alloc.get_replication())
                advancer.undo_removals(repl->write_count(), repl->row_removals());
        }
        _impl::TransactLogParser parser;
        // The whole log is replayed before `attach_top`: row counts and column types are taken
        // from accessors that still describe the old snapshot.
        parser.parse(logs, advancer);
        schema_changed = advancer.schema_changed();

        attach_top(new_top_ref, false);
        // The replayed table count must agree with the new directory, and a cache in use must have
        // one entry for each of its tables.
        if (size() != advancer.num_tables() || (!m_table_accessors.empty() && m_table_accessors.size() != size()))
            throw _impl::TransactLogParser::BadTransactLog();
        // Accessors built for one schema must not be re-seated on another.
        for (size_t i = 0; i < m_table_accessors.size(); ++i) {
            Table* table = m_table_accessors[i];
            if (!table)
                continue;
            auto it = advancer.shapes().find(table);
            // A table that no instruction reached has no shape and is not compared.
            if (it != advancer.shapes().end() &&
                !stored_table_has_shape(m_alloc, NodeRef(m_tables.get(i)), it->second))
                throw _impl::TransactLogParser::BadTransactLog();
        }

        m_alloc.bump_content_version();
        // Every index first: a refresh pairs link columns by table index.
        for (size_t i = 0; i < m_table_accessors.size(); ++i) {
            if (Table* table = m_table_accessors[i])
                table->set_ndx_in_parent(i);
        }
        for (size_t i = 0; i < m_table_accessors.size(); ++i) {
            Table* table = m_table_accessors[i];
            // Unmarked tables were not touched by the log and keep their accessors as they are.
            if (table && table->get_dirty_mark()) {
                table->refresh_accessor_tree();
                table->bump_version(false);
            }
        }
    }
    catch (...) {
        // The accessors may be half way between the snapshots: none of them
        // may be used again. The group goes back to the old snapshot, which
        // its session still holds.
        release_table_accessors();
        try {
            attach_top(old_top_ref, false);
        }
        catch (...) {
            // When even the old top cannot be attached, the group ends up unattached instead of
            // half set up.
            reset_tree_accessors();
            m_attached = false;
        }
        // Rethrows the error that stopped the replay, even if attaching to the old top failed as
        // well; that second error has already been handled.
        throw;
    }
    count_total_rows();
    // Called last and outside the `try`: the handler sees the group fully at its new snapshot, and
    // an exception from it does not detach the accessors.
    if (schema_changed && on_schema_change)
        on_schema_change();
}

} // namespace ombix
