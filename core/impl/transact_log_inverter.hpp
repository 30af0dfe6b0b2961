#ifndef OMBIX_IMPL_TRANSACT_LOG_INVERTER_HPP
#define OMBIX_IMPL_TRANSACT_LOG_INVERTER_HPP

// The inverse of a write transaction's log, for rolling it back. The log is
// parsed once, start to end, into a `TransactLogInverter`, which writes for
// each instruction the instructions that undo it and records each written
// instruction as a byte range. Read from the last range to the first (through
// `reversed_stream`), the ranges form a log of the undoing changes in reverse
// order in which every selection still comes before what it governs: a
// selection is held back as pending and recorded only when the next selection
// of its level (or an outer one), a group-level instruction or the end of the
// log comes, so that it lands after everything it governed. A link-list
// selection is also recorded before the next instruction that is not a
// link-list instruction, which it does not govern.

#include "core/impl/input_stream.hpp"
#include "core/impl/transact_log_encoder.hpp"
#include "core/impl/transact_log_handler.hpp"
#include "core/util/buffer.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace ombix {
namespace _impl {

/// A growable log buffer behind an encoder. Growth is to the larger of the
/// size needed and one and a half times the capacity; a size that would
/// overflow throws util::BufferSizeOverflow ("Buffer size overflow").
class TransactLogBufferStream : public TransactLogStream {
public:
    void transact_log_reserve(size_t n, char** free_begin, char** free_end) override;
    void transact_log_append(const char* data, size_t size, char** free_begin, char** free_end) override;

    const char* data() const noexcept
    {
        return m_buffer.data();
    }

private:
    util::ByteBuffer m_buffer;
};

class TransactLogInverter;

namespace transaction {
/// Appends the range [begin, end) (offsets into the inverter's buffer) to its
/// instruction list.
void append_range(TransactLogInverter& inverter, uint64_t begin, uint64_t end);
/// Records the pending link-list selection, then the pending descriptor
/// selection; a pending table selection stays.
void flush_pending_inner_ranges(TransactLogInverter& inverter);
/// As `flush_pending_inner_ranges`, then the pending table selection.
void flush_pending_ranges(TransactLogInverter& inverter);
} // namespace transaction

/// Instruction handler (the interface of NullInstructionObserver) that writes
/// the inverse of each instruction. Operands come from a parser that checked
/// them; what an instruction's inverse needs beyond its operands is not in the
/// log, so erased columns come back as integer columns without a name and
/// restored links and list entries point at row 0: only the fact of the change
/// matters to the accessors and observers that read the inverse.
class TransactLogInverter {
public:
    using Range = ReversedNoCopyInputStream::Range;

    TransactLogInverter();
    TransactLogInverter(const TransactLogInverter&) = delete;
    TransactLogInverter& operator=(const TransactLogInverter&) = delete;

    /// The inverse log read backwards. Flushes the pending selections first,
    /// so it may be built any number of times; each starts at the last
    /// recorded instruction. Valid while the inverter lives.
    ReversedNoCopyInputStream reversed_stream();

    const std::vector<Range>& instructions() const noexcept
    {
        return m_instructions;
    }

    bool insert_group_table(size_t table_ndx, size_t prior_num_tables, StringData name);
    bool erase_group_table(size_t table_ndx, size_t prior_num_tables);
    bool rename_group_table(size_t table_ndx, StringData name);
    bool select_table(size_t group_level_ndx, size_t levels, const size_t* path);
    bool set_int(size_t col, size_t row, int64_t value, Instruction variant, size_t prior_num_rows);
    bool set_bool(size_t col, size_t row, bool value, Instruction variant, size_t prior_num_rows);
    bool set_float(size_t col, size_t row, float value, Instruction variant, size_t prior_num_rows);
    bool set_double(size_t col, size_t row, double value, Instruction variant, size_t prior_num_rows);
    bool set_string(size_t col, size_t row, StringData value, Instruction variant, size_t prior_num_rows);
    bool set_binary(size_t col, size_t row, BinaryData value, Instruction variant, size_t prior_num_rows);
    bool set_olddatetime(size_t col, size_t row, int64_t value, Instruction variant, size_t prior_num_rows);
    bool set_timestamp(size_t col, size_t row, int64_t seconds, int32_t nanoseconds, Instruction variant,
                       size_t prior_num_rows);
    bool set_table(size_t col, size_t row, Instruction variant, size_t prior_num_rows);
    bool set_mixed(size_t col, size_t row, const Mixed& value, Instruction variant, size_t prior_num_rows);
    bool set_link(size_t col, size_t row, size_t target_row_plus_one, size_t target_table, Instruction variant,
                  size_t prior_num_rows);
    bool set_null(size_t col, size_t row, Instruction variant, size_t prior_num_rows);
    bool add_int(size_t col, size_t row, int64_t amount);
    bool nullify_link(size_t col, size_t row, size_t target_table);
    bool insert_substring(size_t, size_t, size_t, StringData) { return true; }
    bool erase_substring(size_t, size_t, size_t, size_t) { return true; }
    bool insert_empty_rows(size_t row, size_t num_rows, size_t prior_num_rows, bool unordered);
    bool add_row_with_key(size_t row, size_t prior_num_rows, size_t key_col, int64_t key);
    bool erase_rows(size_t row, size_t num_rows, size_t prior_num_rows, bool unordered);
    bool swap_rows(size_t row_1, size_t row_2);
    bool move_row(size_t from_row, size_t to_row);
    bool merge_rows(size_t row, size_t into_row);
    bool clear_table(size_t prior_num_rows);
    bool optimize_table() { return true; }
    bool select_descriptor(size_t levels, const size_t* path);
    bool insert_column(size_t col, DataType type, StringData name, bool nullable);
    bool insert_link_column(size_t col, DataType type, StringData name, size_t target_table, size_t backlink_col);
    bool erase_column(size_t col);
    bool erase_link_column(size_t col, size_t target_table, size_t backlink_col);
    bool rename_column(size_t, StringData) { return true; }
    bool add_search_index(size_t) { return true; }
    bool remove_search_index(size_t) { return true; }
    bool set_link_type(size_t, int32_t) { return true; }
    bool select_link_list(size_t col, size_t row, size_t target_table);
    bool link_list_set(size_t link_ndx, size_t target_row, size_t prior_size);
    bool link_list_insert(size_t link_ndx, size_t target_row, size_t prior_size);
    bool link_list_move(size_t from_link_ndx, size_t to_link_ndx);
    bool link_list_swap(size_t link_1_ndx, size_t link_2_ndx);
    bool link_list_erase(size_t link_ndx, size_t prior_size);
    bool link_list_nullify(size_t link_ndx, size_t prior_size);
    bool link_list_clear(size_t prior_size);
    void parse_complete() {}

private:
    TransactLogBufferStream m_buffer;
    TransactLogEncoder m_encoder;
    std::vector<Range> m_instructions;
    uint64_t m_current_instr_start = 0;
    Range m_pending_table_select{0, 0};
    Range m_pending_descriptor_select{0, 0};
    Range m_pending_link_list_select{0, 0};

    friend void transaction::append_range(TransactLogInverter&, uint64_t, uint64_t);
    friend void transaction::flush_pending_inner_ranges(TransactLogInverter&);
    friend void transaction::flush_pending_ranges(TransactLogInverter&);

    uint64_t log_size() const noexcept
    {
        const char* begin = m_buffer.data();
        return begin ? uint64_t(m_encoder.write_position() - begin) : 0;
    }
    /// Records what was written since the last record as one instruction.
    void append_instruction();
    /// The same for an instruction governed by the pending link-list selection.
    void append_list_instruction();
    /// Makes what was written since the last record the pending selection `pending`.
    void hold_back_selection(Range& pending);
    void flush_pending(Range& pending);
};

} // namespace _impl
} // namespace ombix

#endif
