#ifndef OMBIX_COLUMN_MIXED_HPP
#define OMBIX_COLUMN_MIXED_HPP

#include "core/column/column.hpp"
#include "core/column/column_binary.hpp"
#include "core/column/column_integer.hpp"
#include "core/column/column_timestamp.hpp"
#include "core/data_type.hpp"
#include "core/mixed.hpp"
#include "core/table/column_table.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

// A column whose rows hold values of any type, under a has-refs top node of
// two to four refs:
//
//   0  type codes      one stored type code per row (`MixedStoredType`)
//   1  data cells      one 64-bit cell per row (`RefsColumn`, has-refs leaves)
//   2  binary payloads the bytes of strings (with a terminating zero) and of
//                      binary values; made with the first of them
//   3  timestamps      timestamp payloads (nullable); made with the first one,
//                      after slot 2
//
// A data cell is a tagged integer (payload P stored as 2P + 1), except for a
// Table value, whose cell is the (never zero) ref of the subtable's top node.
// P is the value itself for ints (bits 0-62; the type code keeps bit 63), bools,
// old date-times, floats (their 32 bits) and doubles (bits 0-62 of their bits),
// and the payload's position for strings, binaries and timestamps.
//
// A value that is replaced or removed gives up what it owns: its payload is
// erased when it is the last one of its payload column and overwritten with
// null otherwise (the positions held by other rows never change), and a
// subtable's nodes are freed. Payload columns are never compacted.
//
// Rows are trusted (the table checks them). Allocation failures propagate; a
// change that fails part-way is not undone. A mixed column has no search index
// and accepts no null.

namespace ombix {

enum class MixedStoredType : int64_t {
    int_pos = 0,
    boolean = 1,
    string = 2,
    binary = 4,
    table = 5,
    old_date_time = 7,
    timestamp = 8,
    float_ = 9,
    double_pos = 10,
    double_neg = 11,
    int_neg = 12,
};

class MixedColumn : public ColumnBaseSimple {
public:
    /// The data cells. A cell is an integer or the ref of a subtable's top node;
    /// the column keeps the accessors of those subtables.
    class RefsColumn : public SubtableColumnBase {
    public:
        RefsColumn(Allocator& alloc, NodeRef ref, Table* table, size_t column_ndx)
            : SubtableColumnBase(alloc, ref, table, column_ndx)
        {
        }
    };

    /// Nodes of a new column of `size` rows, each holding the integer 0.
    static NodeRef create(Allocator& alloc, size_t size = 0);
    /// Attaches to the column at `ref`. `table` owns the column (none for a
    /// free-standing one).
    MixedColumn(Allocator& alloc, NodeRef ref, Table* table, size_t column_ndx);
    ~MixedColumn() override;

    // ---- reading

    /// The public type: Int and Double whatever the sign bit.
    DataType get_type(size_t row) const;
    MixedStoredType get_stored_type(size_t row) const { return MixedStoredType(m_types->get(row)); }
    /// The raw data cell.
    int64_t get_data(size_t row) const { return m_data->get(row); }
    // Each getter needs a row of its type.
    int64_t get_int(size_t row) const;
    bool get_bool(size_t row) const { return get_data(row) > 1; }
    int64_t get_olddatetime(size_t row) const { return get_data(row) >> 1; }
    float get_float(size_t row) const;
    double get_double(size_t row) const;
    /// Points into node memory until the next change of the column.
    StringData get_string(size_t row) const;
    BinaryData get_binary(size_t row) const;
    Timestamp get_timestamp(size_t row) const;
    /// The top ref of a Table value's subtable.
    NodeRef get_subtable_ref(size_t row) const { return NodeRef(get_data(row)); }
    /// The accessor of a Table value's subtable, made on first use.
    TableRef get_subtable_tableref(size_t row) { return m_data->get_subtable_tableref(row); }
    /// The row's value (a subtable reads as a value of type Table).
    Mixed get(size_t row) const;

    // ---- writing

    void set_int(size_t row, int64_t value);
    void set_bool(size_t row, bool value);
    /// Throws std::out_of_range, before changing anything, for a value outside
    /// [-2^62, 2^62), which the cell cannot hold.
    void set_olddatetime(size_t row, int64_t value);
    static void check_olddatetime(int64_t value);
    void set_float(size_t row, float value);
    void set_double(size_t row, double value);
    /// Throws LogicError "Attempted to insert null into non-nullable column" for
    /// a null string, before changing anything.
    void set_string(size_t row, StringData value) override;
    /// A null value stays null (payload leaves of existing files that hold no
    /// nulls refuse it with LogicError column not nullable).
    void set_binary(size_t row, BinaryData value);
    void set_timestamp(size_t row, Timestamp value);
    /// Makes the row a Table value over the table nodes at `top_ref` (not 0),
    /// which the column owns from then on.
    void set_subtable(size_t row, NodeRef top_ref);
    /// Stores `value` by its type. A Table value carries no nodes: it goes
    /// through `set_subtable` instead.
    void set(size_t row, const Mixed& value);

    /// Frees what the row's value owns, stores `new_type` and a zero data cell;
    /// answers the old stored type.
    MixedStoredType release_value(size_t row, MixedStoredType new_type);
    /// Creates the binary payload column when it is missing.
    void ensure_binary_column();
    void ensure_timestamp_column();

    const IntegerColumn& get_type_column() const noexcept { return *m_types; }
    const RefsColumn& get_data_column() const noexcept { return *m_data; }
    RefsColumn& get_data_column() noexcept { return *m_data; }
    /// None until the first string or binary value.
    const BinaryColumn* get_binary_column() const noexcept { return m_binary.get(); }
    /// None until the first timestamp value.
    const TimestampColumn* get_timestamp_column() const noexcept { return m_timestamps.get(); }

    // ---- the column interface

    size_t size() const override { return m_types->size(); }
    void insert_rows(size_t row, size_t count, size_t prior_num_rows, bool insert_nulls) override;
    void erase_rows(size_t row, size_t count, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void move_last_row_over(size_t row, size_t prior_num_rows, bool broken_reciprocal_backlinks) override;
    void clear(size_t num_rows, bool broken_reciprocal_backlinks) override;
    void swap_rows(size_t row_1, size_t row_2) override;
    /// A mixed column has no search index: calling this is an internal error.
    StringData get_index_data(size_t row, IndexDataBuffer& buffer) const override;
    /// Rows [slice_offset, slice_offset + slice_size) of the type and data
    /// columns, and the payload columns whole.
    NodeRef write(size_t slice_offset, size_t slice_size, size_t table_size,
                  _impl::ArrayWriterBase& out) const override;
    void update_from_parent(uint64_t old_baseline) override;
    void refresh_accessor_tree(size_t column_ndx, const ColumnSpec& spec) override;
    int compare_values(size_t, size_t) const override { return 0; }
    Table* get_subtable_accessor(size_t row) const noexcept override { return m_data->get_subtable_accessor(row); }
    void discard_subtable_accessor(size_t row) noexcept override { m_data->discard_subtable_accessor(row); }
    void adjust_accessors_insert_rows(size_t row, size_t count) noexcept override
    {
        m_data->adjust_accessors_insert_rows(row, count);
    }
    void adjust_accessors_erase_row(size_t row) noexcept override { m_data->adjust_accessors_erase_row(row); }
    void adjust_accessors_move_over(size_t from, size_t to) noexcept override
    {
        m_data->adjust_accessors_move_over(from, to);
    }
    void adjust_accessors_swap_rows(size_t row_1, size_t row_2) noexcept override
    {
        m_data->adjust_accessors_swap_rows(row_1, row_2);
    }
    void adjust_accessors_move_row(size_t from, size_t to) noexcept override
    {
        m_data->adjust_accessors_move_row(from, to);
    }
    void adjust_accessors_clear() noexcept override { m_data->adjust_accessors_clear(); }
    void mark(int flags) noexcept override { m_data->mark(flags); }
    bool discard_child_accessors() noexcept override { return m_data->discard_child_accessors(); }
    void verify() const override {}
    void diagnostic_hook_a() const override {}
    void diagnostic_hook_b() const override {}
    void diagnostic_hook_c() const override {}

private:
    std::unique_ptr<IntegerColumn> m_types;
    std::unique_ptr<RefsColumn> m_data;
    std::unique_ptr<BinaryColumn> m_binary;
    std::unique_ptr<TimestampColumn> m_timestamps;

    /// Binds the payload accessors to the slots the top holds.
    void attach_payload_columns();
    /// Stores a value that owns nothing: its type and tagged payload.
    void set_plain(size_t row, MixedStoredType type, int64_t payload);
    void set_type(size_t row, MixedStoredType type);
    /// The payload position a data cell names.
    size_t payload_ndx(size_t row) const { return size_t(uint64_t(get_data(row)) >> 1); }
    /// The same, checked against `payloads` (the binary or timestamp column,
    /// none when the top lacks it): a position it does not have is damage.
    size_t checked_payload_ndx(size_t row, const ColumnBase* payloads) const;
    void set_payload_ndx(size_t row, size_t ndx) { m_data->set(row, int64_t(ndx) * 2 + 1); }
};

} // namespace ombix

#endif
