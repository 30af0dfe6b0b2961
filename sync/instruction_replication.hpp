#ifndef OMBIX_SYNC_INSTRUCTION_REPLICATION_HPP
#define OMBIX_SYNC_INSTRUCTION_REPLICATION_HPP

// The replication of a synchronised file. Every change of a write transaction
// is first recorded in the transaction log, as any replication does, and then
// described as sync instructions in this object's changeset encoder, whose
// output at commit is the transaction's local changeset.
//
// Only object tables ("class_" followed by the class name) are synchronised,
// named by their class name; a subtable whose one column is "!ARRAY_VALUE" is
// a list field of its parent object. Objects are named by identity, never by
// row, so row order is not synchronised. Changes that no instruction
// describes throw TransformError "Unsupported instruction"; the refused core
// operations throw before anything is logged. Either way the write
// transaction is to be rolled back.
//
// An object keeps its identity for good: a write that would change an
// object's primary key or "!OID" value throws TransformError before the table
// changes, since every replica names the object by that value.
//
// Used only by the thread holding the file's write transaction.

#include "core/impl/replication.hpp"
#include "core/table/table.hpp"
#include "core/util/optional.hpp"
#include "sync/changeset_encoder.hpp"
#include "sync/object.hpp"
#include "sync/object_id_provider.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ombix {

class SharedGroup;

namespace sync {

class InstructionReplication : public TrivialReplication, public ObjectIDProvider {
public:
    enum class TableBehavior { ClassTable, ArrayTable, IgnoredTable };

    explicit InstructionReplication(const std::string& database_path);
    ~InstructionReplication() override;

    /// Binds to the shared group and builds the identity cache over its group.
    void initialize(SharedGroup&) override;
    /// Each write transaction starts with an empty changeset (`reset`).
    void do_initiate_transact(version_type current_version, bool history_updated) override;
    void do_finalize_commit() noexcept override;
    void do_abort_transact() noexcept override;

    /// Empties the changeset and the interned strings and forgets the
    /// selection and the identity cache.
    virtual void reset();

    /// The instructions of the current write transaction.
    const ChangesetEncoder& get_instruction_encoder() const noexcept { return m_encoder; }

    /// While set, nothing is described as instructions (the transaction log is
    /// still written); used when changes that came from the server are applied.
    bool is_short_circuited() const noexcept { return m_short_circuit; }
    void set_short_circuit(bool value) noexcept { m_short_circuit = value; }

    // ---- hooks of the identity operations of sync/object. Table names begin
    // with "class_"; each hook is called before the change it describes.

    void add_class(StringData table_name);
    void add_class_with_primary_key(StringData table_name, DataType key_type, StringData key_field, bool nullable);
    void prepare_erase_class(StringData table_name);
    /// Throws TransformError when the table has a primary key or is a list.
    void create_object(const Table&, ObjectID);
    /// A string key (null: the null key); throws TransformError unless the
    /// table's key is a String (nullable for a null key).
    void create_object_with_primary_key(const Table&, ObjectID, StringData key);
    /// An integer key (none: the null key); throws TransformError unless the
    /// table's key is an Int (nullable for a null key).
    void create_object_with_primary_key(const Table&, ObjectID, util::Optional<int64_t> key);

    // ---- announced writes: throw TransformError when the cell holds its
    // object's primary key or "!OID" and the value would change, except for
    // the key's write into the row of an object whose creation was just
    // recorded with it

    void prepare_set_int(const _impl::TransactLogTable& t, size_t col, size_t row,
                         util::Optional<int64_t> value) override;
    void prepare_set_string(const _impl::TransactLogTable& t, size_t col, size_t row, StringData value) override;

    // ---- the core's encoding operations (search indexes and table
    // optimisation are logged only, by the base)

    void insert_group_table(size_t table_ndx, size_t prior_num_tables, StringData name) override;
    void erase_group_table(size_t table_ndx, size_t prior_num_tables) override;
    void rename_group_table(size_t table_ndx, StringData new_name) override;
    void insert_column(const _impl::TransactLogDescriptor& desc, size_t col, DataType type, StringData name,
                       const _impl::TransactLogTable* link_target_table, bool nullable = false) override;
    void erase_column(const _impl::TransactLogDescriptor& desc, size_t col) override;
    void rename_column(const _impl::TransactLogDescriptor& desc, size_t col, StringData name) override;

    void set_int(const _impl::TransactLogTable& t, size_t col, size_t row, int64_t value,
                 _impl::Instruction variant = _impl::instr_Set) override;
    void add_int(const _impl::TransactLogTable& t, size_t col, size_t row, int64_t amount) override;
    void set_bool(const _impl::TransactLogTable& t, size_t col, size_t row, bool value,
                  _impl::Instruction variant = _impl::instr_Set) override;
    void set_float(const _impl::TransactLogTable& t, size_t col, size_t row, float value,
                   _impl::Instruction variant = _impl::instr_Set) override;
    void set_double(const _impl::TransactLogTable& t, size_t col, size_t row, double value,
                    _impl::Instruction variant = _impl::instr_Set) override;
    void set_string(const _impl::TransactLogTable& t, size_t col, size_t row, StringData value,
                    _impl::Instruction variant = _impl::instr_Set) override;
    void set_binary(const _impl::TransactLogTable& t, size_t col, size_t row, BinaryData value,
                    _impl::Instruction variant = _impl::instr_Set) override;
    void set_olddatetime(const _impl::TransactLogTable& t, size_t col, size_t row, int64_t value,
                         _impl::Instruction variant = _impl::instr_Set) override;
    void set_timestamp(const _impl::TransactLogTable& t, size_t col, size_t row, int64_t seconds,
                       int32_t nanoseconds, _impl::Instruction variant = _impl::instr_Set) override;
    void set_table(const _impl::TransactLogTable& t, size_t col, size_t row,
                   _impl::Instruction variant = _impl::instr_Set) override;
    void set_mixed(const _impl::TransactLogTable& t, size_t col, size_t row, const Mixed& value,
                   _impl::Instruction variant = _impl::instr_Set) override;
    void set_link(const _impl::TransactLogTable& t, size_t col, size_t row, size_t target_row,
                  _impl::Instruction variant = _impl::instr_Set) override;
    void set_null(const _impl::TransactLogTable& t, size_t col, size_t row,
                  _impl::Instruction variant = _impl::instr_Set) override;
    void set_link_list(const _impl::TransactLogLinkList& list, const _impl::TransactLogRowColumn& values) override;
    void insert_substring(const _impl::TransactLogTable& t, size_t col, size_t row, size_t pos,
                          StringData text) override;
    void erase_substring(const _impl::TransactLogTable& t, size_t col, size_t row, size_t pos,
                         size_t size) override;
    void insert_empty_rows(const _impl::TransactLogTable& t, size_t row, size_t num_rows,
                           size_t prior_num_rows) override;
    void add_row_with_key(const _impl::TransactLogTable& t, size_t row, size_t prior_num_rows, size_t key_col,
                          int64_t key) override;
    void erase_rows(const _impl::TransactLogTable& t, size_t row, size_t num_rows, size_t prior_num_rows,
                    bool unordered) override;
    void swap_rows(const _impl::TransactLogTable& t, size_t row_1, size_t row_2) override;
    void move_row(const _impl::TransactLogTable& t, size_t from_row, size_t to_row) override;
    void merge_rows(const _impl::TransactLogTable& t, size_t row, size_t into_row) override;
    void set_link_type(const _impl::TransactLogTable& t, size_t col, int32_t link_type) override;
    void clear_table(const _impl::TransactLogTable& t, size_t prior_num_rows) override;
    void link_list_set(const _impl::TransactLogLinkList& list, size_t link_ndx, size_t target_row) override;
    void link_list_insert(const _impl::TransactLogLinkList& list, size_t link_ndx, size_t target_row) override;
    void link_list_move(const _impl::TransactLogLinkList& list, size_t from_link_ndx, size_t to_link_ndx) override;
    void link_list_swap(const _impl::TransactLogLinkList& list, size_t link_1_ndx, size_t link_2_ndx) override;
    void link_list_erase(const _impl::TransactLogLinkList& list, size_t link_ndx) override;
    void link_list_clear(const _impl::TransactLogLinkList& list) override;
    void nullify_link(const _impl::TransactLogTable& t, size_t col, size_t row) override;
    void link_list_nullify(const _impl::TransactLogLinkList& list, size_t link_ndx) override;

protected:
    SharedGroup* m_sg = nullptr;

private:
    bool m_short_circuit = false;
    ChangesetEncoder m_encoder;
    std::unique_ptr<TableInfoCache> m_table_info_cache;
    ConstTableRef m_selected_table;
    TableBehavior m_selected_table_behavior = TableBehavior::IgnoredTable;
    // A table whose creation was recorded and whose key column is still to be
    // added (the key column is part of the recorded creation).
    std::string m_pending_class;
    std::string m_pending_primary_key;
    // The table being erased: its clearing and column removals are part of
    // the erasure.
    std::string m_erasing_table;
    // A cell of a table that is only compared, never read through.
    struct Cell {
        const Table* table = nullptr;
        size_t row = 0;
        size_t col = Table::npos;
        bool is(const Table& t, size_t c, size_t r) const noexcept
        {
            return table == &t && row == r && col == c;
        }
    };
    // The cell that is to receive the key of the object whose creation was
    // recorded last, until the key is written.
    Cell m_pending_key_write;
    // The "!OID" cell whose announced write keeps its value: the write that
    // follows is recorded as nothing. Every replica derives "!OID" from the
    // object's identity, and none takes a write of it.
    Cell m_unrecorded_write;

    TableBehavior select_table(const Table&);
    /// Selects the list's field; false when the list is not an object's.
    bool select_link_list(const _impl::TransactLogLinkList&);
    void unselect() noexcept;
    InternString intern_class_name(const Table&);
    ObjectID object_id_for(const Table&, size_t row);
    Payload link_payload(const Table& target, size_t target_row);
    /// The common path of the value setters; `make_payload` runs last, after
    /// everything that interns strings.
    template <class MakePayload>
    void set_value(const Table&, size_t col, size_t row, _impl::Instruction variant, MakePayload&& make_payload);
    TableBehavior select_for_object_creation(const Table&);
    void expect_key_write(const Table&, const TableInfoCache::TableInfo&);
    /// Whether the cell holds its object's identity, and this is not the
    /// creation's own write of it.
    bool holds_identity(const Table&, size_t col, size_t row);
    /// Refuses a write that would change the identity the cell holds; marks
    /// a "!OID" write that keeps it to be left unrecorded.
    template <class Value>
    void check_identity_write(const Table&, size_t col, size_t row, const Value& held, const Value& value);
    /// Whether the write announced last for this cell is to be left unrecorded.
    bool unrecorded(const Table&, size_t col, size_t row) noexcept;
    [[noreturn]] void refuse_identity_change(const Table&, size_t col, size_t row);
};

/// The group's replication when it records sync instructions, else null.
InstructionReplication* instruction_replication_of(const Group&) noexcept;

} // namespace sync
} // namespace ombix

#endif
