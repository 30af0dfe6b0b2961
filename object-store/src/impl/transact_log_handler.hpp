#ifndef OMBIX_OBJECT_STORE_IMPL_TRANSACT_LOG_HANDLER_HPP
#define OMBIX_OBJECT_STORE_IMPL_TRANSACT_LOG_HANDLER_HPP

// What a handle or the coordinator learns from the transaction logs it moves
// over: the row, cell, list and column changes per table (for notifiers and
// the binding's observed rows), and the schema changes of another writer
// that an open handle or its notifiers cannot follow, which are refused
// before anything is applied (schema_in_use.hpp tells which). Every transaction of a handle, every advance of a notifier's read
// transaction and every rollback goes through the functions at the end.

#include "core/group/group_shared.hpp"
#include "object-store/src/binding_context.hpp"
#include "object-store/src/impl/change_set_builder.hpp"
#include "object-store/src/impl/schema_in_use.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace ombix {
namespace _impl {

class NotifierBatch;

/// A list whose changes are recorded, and the builder that receives them
/// (owned by whoever added the entry; it must outlive the advance).
struct ListChangeEntry {
    size_t table_ndx;
    size_t row_ndx;
    size_t col_ndx;
    ChangeSetBuilder* changes;
};

/// The changes of one advance. Prepared before it (which tables and lists
/// to record), filled during it, read after it.
struct TransactionChangeInfo {
    /// Tables whose row changes are recorded; a missing bit reads false.
    std::vector<bool> observed_tables;
    /// Tables whose builders also track moves.
    std::vector<bool> tables_needing_moves;
    std::vector<ListChangeEntry> lists;
    /// One builder per table index, made empty on demand.
    std::vector<ChangeSetBuilder> tables;
    /// Per table, for each column after the advance its index before it (npos
    /// for a new column); empty for unchanged. Past the end the mapping goes
    /// on with consecutive indexes.
    std::vector<std::vector<size_t>> column_maps;
    /// For each table index before the advance its index after; empty for unchanged.
    std::vector<size_t> table_map;
    /// Record every table, with moves, whatever the bits say.
    bool track_all_tables = false;
    /// The logs inserted or removed a table or a column.
    bool schema_changed = false;
    /// What the notifiers of the advancing group read: another writer's
    /// removals and renames of anything else are followed (owned by them).
    std::vector<const SchemaInUse*> readers;
};

/// Refuses the schema changes an open handle cannot follow; nothing else.
class SchemaChangeValidator : public NullInstructionObserver {
public:
    /// Refuses every removal and rename of a table or a column, as it reads it.
    SchemaChangeValidator() = default;
    /// Follows the removals and renames that leave what the `count` readers
    /// at `readers` use where it was, and refuses the others after the last
    /// log. `group` is the advancing group, read before the logs are applied;
    /// without one, as the default. The readers must outlive the advance.
    SchemaChangeValidator(Group* group, const SchemaInUse* const* readers, size_t count) noexcept
        : m_group(group)
        , m_readers(readers)
        , m_num_readers(count)
    {
    }

    bool select_table(size_t group_level_ndx, size_t, const size_t*) noexcept
    {
        m_current_table = group_level_ndx;
        m_descriptor_levels = 0;
        return true;
    }
    bool select_descriptor(size_t levels, const size_t*) noexcept
    {
        m_descriptor_levels = levels;
        return true;
    }
    bool insert_group_table(size_t table_ndx, size_t, StringData name);
    bool erase_group_table(size_t table_ndx, size_t);
    bool rename_group_table(size_t table_ndx, StringData name);
    bool insert_column(size_t col, DataType, StringData name, bool);
    bool insert_link_column(size_t col, DataType type, StringData name, size_t, size_t)
    {
        return insert_column(col, type, name, false);
    }
    bool erase_column(size_t col);
    bool erase_link_column(size_t col, size_t, size_t) { return erase_column(col); }
    bool rename_column(size_t col, StringData name);

    /// After the last log, before any is applied.
    void parse_complete();

    /// Whether the logs inserted or removed a table or a column: the indexes
    /// of what comes after it moved.
    bool schema_changed() const noexcept
    {
        return m_schema_changed;
    }

private:
    Group* m_group = nullptr;
    const SchemaInUse* const* m_readers = nullptr;
    size_t m_num_readers = 0;
    SchemaEdits m_edits;
    size_t m_current_table = 0;
    size_t m_descriptor_levels = 0;
    bool m_schema_changed = false;
};

/// Records the changes of the logs into a TransactionChangeInfo.
class ChangeInfoCollector : public SchemaChangeValidator {
public:
    /// Refuses every removal and rename of a table or a column.
    explicit ChangeInfoCollector(TransactionChangeInfo& info) noexcept
        : m_info(info)
    {
    }
    /// Follows the removals and renames that leave what the readers use where
    /// it was, in `group` (the advancing group; null refuses every one).
    ChangeInfoCollector(TransactionChangeInfo& info, Group* group, const SchemaInUse* const* readers,
                        size_t count) noexcept
        : SchemaChangeValidator(group, readers, count)
        , m_info(info)
    {
    }

    bool select_table(size_t group_level_ndx, size_t levels, const size_t* path);
    bool select_descriptor(size_t levels, const size_t* path);
    bool select_link_list(size_t col, size_t row, size_t target_table);
    bool insert_group_table(size_t table_ndx, size_t prior_num_tables, StringData name);
    bool erase_group_table(size_t table_ndx, size_t prior_num_tables);
    bool insert_column(size_t col, DataType, StringData, bool);
    bool insert_link_column(size_t col, DataType type, StringData name, size_t, size_t)
    {
        return insert_column(col, type, name, false);
    }
    bool erase_column(size_t col);
    bool erase_link_column(size_t col, size_t, size_t) { return erase_column(col); }

    // Every variant of a set is a write of the cell: a default set (sync
    // creating an object another device created first) or a unique set
    // changes the value as a plain set does, and the notifiers and listeners
    // that trust the recorded writes must see it.
    bool set_int(size_t c, size_t r, int64_t, Instruction, size_t) { return modify(c, r); }
    bool set_bool(size_t c, size_t r, bool, Instruction, size_t) { return modify(c, r); }
    bool set_float(size_t c, size_t r, float, Instruction, size_t) { return modify(c, r); }
    bool set_double(size_t c, size_t r, double, Instruction, size_t) { return modify(c, r); }
    bool set_string(size_t c, size_t r, StringData, Instruction, size_t) { return modify(c, r); }
    bool set_binary(size_t c, size_t r, BinaryData, Instruction, size_t) { return modify(c, r); }
    bool set_olddatetime(size_t c, size_t r, int64_t, Instruction, size_t) { return modify(c, r); }
    bool set_timestamp(size_t c, size_t r, int64_t, int32_t, Instruction, size_t) { return modify(c, r); }
    bool set_table(size_t c, size_t r, Instruction, size_t) { return modify(c, r); }
    bool set_mixed(size_t c, size_t r, const Mixed&, Instruction, size_t) { return modify(c, r); }
    bool set_link(size_t c, size_t r, size_t, size_t, Instruction, size_t) { return modify(c, r); }
    bool set_null(size_t c, size_t r, Instruction, size_t) { return modify(c, r); }
    bool add_int(size_t c, size_t r, int64_t) { return modify(c, r); }
    bool nullify_link(size_t c, size_t r, size_t) { return modify(c, r); }
    bool insert_substring(size_t c, size_t r, size_t, StringData) { return modify(c, r); }
    bool erase_substring(size_t c, size_t r, size_t, size_t) { return modify(c, r); }

    bool insert_empty_rows(size_t row, size_t num_rows, size_t, bool);
    bool add_row_with_key(size_t row, size_t, size_t, int64_t)
    {
        return insert_empty_rows(row, 1, 0, false);
    }
    bool erase_rows(size_t row, size_t, size_t prior_num_rows, bool unordered);
    bool swap_rows(size_t row_1, size_t row_2);
    bool move_row(size_t from_row, size_t to_row);
    bool merge_rows(size_t row, size_t into_row);
    bool clear_table(size_t);

    bool link_list_set(size_t ndx, size_t, size_t);
    bool link_list_insert(size_t ndx, size_t, size_t);
    bool link_list_erase(size_t ndx, size_t);
    bool link_list_nullify(size_t ndx, size_t prior_size)
    {
        return link_list_erase(ndx, prior_size);
    }
    bool link_list_move(size_t from, size_t to);
    bool link_list_swap(size_t ndx_1, size_t ndx_2);
    bool link_list_clear(size_t prior_size);

    /// After the last log: finalises the table and list builders.
    void parse_complete();

protected:
    static constexpr size_t npos = size_t(-1);
    TransactionChangeInfo& m_info;

private:
    size_t m_current_table = 0;
    ChangeSetBuilder* m_active_list = nullptr;
    // A table builder is named by its index in `m_info.tables` (npos for
    // none), since that vector grows; a list builder by its address.
    ChangeSetBuilder* m_active_list_table = nullptr;
    size_t m_active_table = npos;
    // The descriptor builder is the table builder selected with it.
    ChangeSetBuilder* m_active_descriptor_list = nullptr;
    size_t m_active_descriptor = npos;
    bool m_need_moves = false;
    bool m_top_level = true;
    bool m_table_map_started = false;

    ChangeSetBuilder* active_table() noexcept;
    ChangeSetBuilder* active_descriptor() noexcept;
    /// At the first table inserted or removed: the identity over the tables before it.
    void start_table_map(size_t prior_num_tables);
    bool modify(size_t col, size_t row);
    /// Applies `f` to every entry of `lists` of the current table.
    template <class F>
    void for_lists_of_current_table(F&& f);
};

/// A change collector over the rows the binding observes: it turns the
/// changes into per-column records of each observed row, reports them through
/// `BindingContext::will_change` after the last log, and through
/// `BindingContext::did_change` from `report`.
class ObservedRowsCollector : public ChangeInfoCollector {
public:
    /// Reads the schema of the observed rows' tables from the shared group's
    /// group (LogicError detached accessor when it is not attached). Another
    /// writer's removals and renames are followed as far as `reader` (the
    /// handle's schema) allows; without one every one is refused.
    ObservedRowsCollector(std::vector<BindingContext::ObservedRow>& observed, BindingContext* context,
                          NotifierBatch& batch, SharedGroup& shared_group, const SchemaInUse* reader);

    void parse_complete();

    /// `BindingContext::did_change` with the observed rows, the removed rows'
    /// binding objects and whether the version moved. What the binding throws
    /// passes on.
    void report();

private:
    struct ObservedListState {
        BindingContext::ObservedRow* row;
        ChangeSetBuilder changes;
        size_t col;
        /// The list's size before the advance; npos for link lists.
        size_t initial_size;
    };

    TransactionChangeInfo m_own_info;
    BindingContext* m_context;
    std::vector<BindingContext::ObservedRow>& m_observed;
    std::vector<void*> m_invalidated;
    std::vector<ObservedListState> m_list_states;
    VersionID m_version{uint64_t(-1), 0};
    NotifierBatch& m_batch;
    SharedGroup& m_shared_group;
    const SchemaInUse* m_reader;

    void fill_row_changes();
    void fill_list_changes();
};

namespace transaction {

/// Advances the read transaction to `version`, refusing the schema changes
/// that `readers` cannot follow.
void advance_plain(SharedGroup& sg, VersionID version, const std::vector<const SchemaInUse*>& readers);
/// Advances to `version`, recording into `info` and refusing the schema
/// changes its readers cannot follow; without any handler when `info` asks
/// for nothing and has no reader.
void advance_collecting_changes(SharedGroup& sg, TransactionChangeInfo& info, VersionID version);
/// Advances a handle's read transaction to the batch's version (the newest
/// when it has none), telling the binding and the notifiers. `holder` is the
/// handle's shared group, emptied when a callback closes the handle;
/// `reader` the handle's schema, whose tables and columns no other writer may
/// remove or rename (nor remove a column in front of them).
void advance_with_observers(std::unique_ptr<SharedGroup>& holder, BindingContext* context, NotifierBatch& batch,
                            const SchemaInUse& reader);
/// As `advance_with_observers`, promoting to a write transaction at the
/// newest version.
void begin_write_with_observers(std::unique_ptr<SharedGroup>& holder, BindingContext* context,
                                NotifierBatch& batch, const SchemaInUse& reader);
/// Promotes to a write transaction with no handler.
void begin_write_plain(SharedGroup& sg);
/// Commits and goes on reading the new version.
void commit(SharedGroup& sg);
/// Rolls the write transaction back, reading on at the version it started
/// from, and reports the undone changes of observed rows to the binding.
void cancel(SharedGroup& sg, BindingContext* context);

} // namespace transaction
} // namespace _impl
} // namespace ombix

#endif
