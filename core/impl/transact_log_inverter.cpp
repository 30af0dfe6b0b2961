/*
 * Writes an undo log while the forward log is being parsed, by having each handler call encode its
 * opposite into one growing buffer. A handler encodes first and then closes the new bytes as a
 * range, either recorded at once or, for a selection, held back until what it governs has been
 * recorded. The shared start offset moves to the end of the log at each close, so a handler that
 * encodes without closing would have its bytes merged into the next range. Bytes inside a range
 * keep their written order; only the order of the ranges is reversed on reading.
 */
#include "core/impl/transact_log_inverter.hpp"

#include <cstring>

namespace ombix {
namespace _impl {

// TransactLogBufferStream

void TransactLogBufferStream::transact_log_reserve(size_t n, char** free_begin, char** free_end)
{
    // The write position is kept as an offset because growing may move the buffer; a null position
    // means nothing has been reserved yet and counts as 0.
    const size_t used = *free_begin ? size_t(*free_begin - m_buffer.data()) : 0;
    m_buffer.reserve_extra(used, n);
    *free_begin = m_buffer.data() + used;
    *free_end = m_buffer.data() + m_buffer.capacity();
}

void TransactLogBufferStream::transact_log_append(const char* data, size_t size, char** free_begin,
                                                  char** free_end)
{
    transact_log_reserve(size, free_begin, free_end);
    // An empty value may come with a null pointer, which memcpy does not permit even for zero
    // bytes.
    if (size)
        std::memcpy(*free_begin, data, size);
    *free_begin += size;
}

// Range bookkeeping

namespace transaction {

// Ranges are offsets and not pointers, so they stay correct when the buffer is reallocated.
void append_range(TransactLogInverter& inverter, uint64_t begin, uint64_t end)
{
    inverter.m_instructions.emplace_back(begin, end);
}

// Inner selections are recorded before outer ones because reading runs backwards: the reader then
// meets table, descriptor and link list in that order, each selected within the one before.
void flush_pending_inner_ranges(TransactLogInverter& inverter)
{
    inverter.flush_pending(inverter.m_pending_link_list_select);
    inverter.flush_pending(inverter.m_pending_descriptor_select);
}

void flush_pending_ranges(TransactLogInverter& inverter)
{
    flush_pending_inner_ranges(inverter);
    inverter.flush_pending(inverter.m_pending_table_select);
}

} // namespace transaction

// TransactLogInverter

TransactLogInverter::TransactLogInverter()
    : m_encoder(m_buffer)
{
}

// The flush comes first because it can add ranges and so reallocate the vector whose data pointer
// is handed over on the next line.
ReversedNoCopyInputStream TransactLogInverter::reversed_stream()
{
    transaction::flush_pending_ranges(*this);
    return ReversedNoCopyInputStream(m_buffer.data(), m_instructions.data(), m_instructions.size());
}

void TransactLogInverter::append_instruction()
{
    // A link-list selection governs only the link-list instructions after it:
    // a row or cell instruction on its table that follows them (the log does
    // not select the table again) must be undone before the list is selected,
    // since the list's row may be different until then.
    flush_pending(m_pending_link_list_select);
    // The held-back list selection has to be in the instruction list before this range. For a list
    // selection, a list insert and then a cell set, the recorded order is list erase, list
    // selection, cell set; read backwards, the cell is undone first, then the list is selected and
    // its entry erased.
    append_list_instruction();
}

void TransactLogInverter::append_list_instruction()
{
    const uint64_t end = log_size();
    transaction::append_range(*this, m_current_instr_start, end);
    m_current_instr_start = end;
}

// Overwrites the pending range, so callers flush the old one first or that selection would be
// lost. If a table selection fills bytes 0 to 3 and a cell set bytes 3 to 8, the pending range is
// (0, 3), the set is recorded as (3, 8), and a later flush adds (0, 3) behind it, so a backward
// read selects the table before undoing the set.
void TransactLogInverter::hold_back_selection(Range& pending)
{
    const uint64_t end = log_size();
    pending = Range(m_current_instr_start, end);
    m_current_instr_start = end;
}

void TransactLogInverter::flush_pending(Range& pending)
{
    // Only a range whose begin equals its end is empty: a selection written
    // first of all begins at 0.
    if (pending.first != pending.second)
        transaction::append_range(*this, pending.first, pending.second);
    // Emptying the range keeps a repeated flush from recording the same selection twice.
    pending = Range(0, 0);
}

// ---- group level

bool TransactLogInverter::insert_group_table(size_t table_ndx, size_t prior_num_tables, StringData)
{
    // Selections made before this point used the table numbering from before the insertion.
    // Recording them now makes a backward read erase the new table first and only then select by
    // the old indexes.
    transaction::flush_pending_ranges(*this);
    m_encoder.erase_group_table(table_ndx, prior_num_tables + 1);
    append_instruction();
    return true;
}

bool TransactLogInverter::erase_group_table(size_t table_ndx, size_t prior_num_tables)
{
    transaction::flush_pending_ranges(*this);
    // The count is the one in force when the undo runs: erasing one of 5 tables is undone by an
    // insertion into 4. The name is not among the operands, so an empty one is written.
    m_encoder.insert_group_table(table_ndx, prior_num_tables - 1, StringData(""));
    append_instruction();
    return true;
}

// Writes no inverse, yet still ends the current selections as the other group-level instructions
// do.
bool TransactLogInverter::rename_group_table(size_t, StringData)
{
    transaction::flush_pending_ranges(*this);
    return true;
}

// ---- selections

bool TransactLogInverter::select_table(size_t group_level_ndx, size_t levels, const size_t* path)
{
    transaction::flush_pending_ranges(*this);
    m_encoder.select_table(group_level_ndx, levels, path);
    hold_back_selection(m_pending_table_select);
    return true;
}

bool TransactLogInverter::select_descriptor(size_t levels, const size_t* path)
{
    // The table selection stays pending, since it governs this descriptor and whatever follows on
    // the same table.
    transaction::flush_pending_inner_ranges(*this);
    m_encoder.select_descriptor(levels, path);
    hold_back_selection(m_pending_descriptor_select);
    return true;
}

bool TransactLogInverter::select_link_list(size_t col, size_t row, size_t target_table)
{
    flush_pending(m_pending_link_list_select);
    m_encoder.select_link_list(col, row, target_table);
    hold_back_selection(m_pending_link_list_select);
    return true;
}

// ---- cells: a set is undone by a set of the same cell; the value written
// does not matter to accessors and observers, only that the cell changed.

bool TransactLogInverter::set_int(size_t col, size_t row, int64_t value, Instruction variant,
                                  size_t prior_num_rows)
{
    // The variant is passed on unchanged, and the row count goes with it because a unique set
    // carries one.
    m_encoder.set_int(col, row, value, variant, prior_num_rows);
    append_instruction();
    return true;
}

bool TransactLogInverter::set_bool(size_t col, size_t row, bool value, Instruction variant, size_t)
{
    m_encoder.set_bool(col, row, value, variant);
    append_instruction();
    return true;
}

bool TransactLogInverter::set_float(size_t col, size_t row, float value, Instruction variant, size_t)
{
    m_encoder.set_float(col, row, value, variant);
    append_instruction();
    return true;
}

bool TransactLogInverter::set_double(size_t col, size_t row, double value, Instruction variant, size_t)
{
    m_encoder.set_double(col, row, value, variant);
    append_instruction();
    return true;
}

bool TransactLogInverter::set_string(size_t col, size_t row, StringData value, Instruction variant,
                                     size_t prior_num_rows)
{
    m_encoder.set_string(col, row, value, variant, prior_num_rows);
    append_instruction();
    return true;
}

bool TransactLogInverter::set_binary(size_t col, size_t row, BinaryData value, Instruction variant, size_t)
{
    m_encoder.set_binary(col, row, value, variant);
    append_instruction();
    return true;
}

bool TransactLogInverter::set_olddatetime(size_t col, size_t row, int64_t value, Instruction variant, size_t)
{
    m_encoder.set_olddatetime(col, row, value, variant);
    append_instruction();
    return true;
}

bool TransactLogInverter::set_timestamp(size_t col, size_t row, int64_t seconds, int32_t nanoseconds,
                                        Instruction variant, size_t)
{
    m_encoder.set_timestamp(col, row, seconds, nanoseconds, variant);
    append_instruction();
    return true;
}

bool TransactLogInverter::set_table(size_t col, size_t row, Instruction variant, size_t)
{
    m_encoder.set_table(col, row, variant);
    append_instruction();
    return true;
}

bool TransactLogInverter::set_mixed(size_t col, size_t row, const Mixed& value, Instruction variant, size_t)
{
    m_encoder.set_mixed(col, row, value, variant);
    append_instruction();
    return true;
}

bool TransactLogInverter::set_link(size_t col, size_t row, size_t target_row_plus_one, size_t target_table,
                                   Instruction variant, size_t)
{
    // Converts the stored form back to a plain row for the encoder: 5 becomes row 4, and 0, the
    // null link, becomes size_t(-1).
    const size_t target_row = target_row_plus_one == 0 ? size_t(-1) : target_row_plus_one - 1;
    m_encoder.set_link(col, row, target_row, target_table, variant);
    append_instruction();
    return true;
}

bool TransactLogInverter::set_null(size_t col, size_t row, Instruction variant, size_t prior_num_rows)
{
    m_encoder.set_null(col, row, variant, prior_num_rows);
    append_instruction();
    return true;
}

// Undone by adding the negated amount, so 5 becomes -5. The negation is done unsigned because
// negating the smallest int64_t would overflow; that value maps to itself, and adding it twice
// wraps back to the start.
bool TransactLogInverter::add_int(size_t col, size_t row, int64_t amount)
{
    // Wraps like the addition it undoes.
    m_encoder.add_int(col, row, int64_t(0 - uint64_t(amount)));
    append_instruction();
    return true;
}

bool TransactLogInverter::nullify_link(size_t col, size_t row, size_t target_table)
{
    // The former target is not in the operands, so the link is set to row 0, a non-null
    // placeholder.
    m_encoder.set_link(col, row, 0, target_table, instr_Set);
    append_instruction();
    return true;
}

// ---- rows

bool TransactLogInverter::insert_empty_rows(size_t row, size_t num_rows, size_t prior_num_rows, bool unordered)
{
    // The erase sees the table after the insertion: 3 rows added to 10 are undone by erasing 3 of
    // 13.
    m_encoder.erase_rows(row, num_rows, prior_num_rows + num_rows, unordered);
    append_instruction();
    return true;
}

bool TransactLogInverter::add_row_with_key(size_t row, size_t prior_num_rows, size_t, int64_t)
{
    m_encoder.erase_rows(row, 1, prior_num_rows + 1, true);
    append_instruction();
    return true;
}

// Brings back the number and position of the rows but not their contents: erasing 3 of 10 rows is
// undone by inserting 3 empty ones into 7. The subtraction relies on num_rows not exceeding
// prior_num_rows.
bool TransactLogInverter::erase_rows(size_t row, size_t num_rows, size_t prior_num_rows, bool unordered)
{
    m_encoder.insert_empty_rows(row, num_rows, prior_num_rows - num_rows, unordered);
    append_instruction();
    return true;
}

bool TransactLogInverter::swap_rows(size_t row_1, size_t row_2)
{
    m_encoder.swap_rows(row_1, row_2);
    append_instruction();
    return true;
}

bool TransactLogInverter::move_row(size_t from_row, size_t to_row)
{
    // The ends are exchanged, so a move from 2 to 5 is undone by one from 5 to 2.
    m_encoder.move_row(to_row, from_row);
    append_instruction();
    return true;
}

bool TransactLogInverter::merge_rows(size_t row, size_t into_row)
{
    m_encoder.merge_rows(row, row);
    append_instruction();
    m_encoder.merge_rows(into_row, into_row);
    append_instruction();
    return true;
}

bool TransactLogInverter::clear_table(size_t prior_num_rows)
{
    m_encoder.insert_empty_rows(0, prior_num_rows, 0, false);
    append_instruction();
    return true;
}

// ---- columns

bool TransactLogInverter::insert_column(size_t col, DataType, StringData, bool)
{
    m_encoder.erase_column(col);
    append_instruction();
    return true;
}

bool TransactLogInverter::insert_link_column(size_t col, DataType, StringData, size_t target_table,
                                             size_t backlink_col)
{
    // The erase needs the target table and backlink column to name the other end of the link, and
    // both are operands of the insertion.
    m_encoder.erase_link_column(col, target_table, backlink_col);
    append_instruction();
    return true;
}

bool TransactLogInverter::erase_column(size_t col)
{
    m_encoder.insert_column(col, type_Int, StringData(""), false);
    append_instruction();
    return true;
}

bool TransactLogInverter::erase_link_column(size_t col, size_t target_table, size_t backlink_col)
{
    // The erase instruction does not say which link type the column had, so type_Link is written
    // in every case.
    m_encoder.insert_link_column(col, type_Link, StringData(""), target_table, backlink_col);
    append_instruction();
    return true;
}

// ---- link lists

bool TransactLogInverter::link_list_set(size_t link_ndx, size_t target_row, size_t prior_size)
{
    m_encoder.link_list_set(link_ndx, target_row, prior_size);
    append_list_instruction();
    return true;
}

bool TransactLogInverter::link_list_insert(size_t link_ndx, size_t, size_t prior_size)
{
    // Counts the entry being undone: an insertion into a list of 4 is undone by an erase from a
    // list of 5.
    m_encoder.link_list_erase(link_ndx, prior_size + 1);
    append_list_instruction();
    return true;
}

bool TransactLogInverter::link_list_move(size_t from_link_ndx, size_t to_link_ndx)
{
    m_encoder.link_list_move(from_link_ndx, to_link_ndx);
    append_list_instruction();
    return true;
}

bool TransactLogInverter::link_list_swap(size_t link_1_ndx, size_t link_2_ndx)
{
    m_encoder.link_list_swap(link_1_ndx, link_2_ndx);
    append_list_instruction();
    return true;
}

bool TransactLogInverter::link_list_erase(size_t link_ndx, size_t prior_size)
{
    // Needs a prior size of at least 1, or the subtraction would wrap around.
    m_encoder.link_list_insert(link_ndx, 0, prior_size - 1);
    append_list_instruction();
    return true;
}

bool TransactLogInverter::link_list_nullify(size_t link_ndx, size_t prior_size)
{
    // Nullifying removes the entry from the list, so its inverse is that of an erase.
    return link_list_erase(link_ndx, prior_size);
}

bool TransactLogInverter::link_list_clear(size_t prior_size)
{
    // Read backwards these insert at 0, 1, ..., each at the end of the list
    // rebuilt so far, so each carries its own index as the size before it.
    for (size_t i = 0; i < prior_size; ++i) {
        // A list of 3 gives the indexes 2, 1, 0. Each insertion is closed as its own range, since
        // several in one range would be read in written order, starting with index 2 on an empty
        // list. An empty list records nothing.
        const size_t ndx = prior_size - 1 - i;
        m_encoder.link_list_insert(ndx, 0, ndx);
        append_list_instruction();
    }
    return true;
}

} // namespace _impl
} // namespace ombix
