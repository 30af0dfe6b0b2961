/*
 * Turns changes to tables, descriptors and link lists into log instructions, writing a selection
 * instruction first when the target is not the one already selected. Row, column and list calls go
 * through select_table, select_desc or select_link_list, then pass their operands to m_encoder;
 * calls on group-level tables drop the selections instead. What is remembered is a table plus at
 * most one of a descriptor or a link list, all compared by address. Accessors must therefore
 * report their destruction through the on_..._destroyed methods. All path recording shares one
 * buffer, so a recorded path lasts only until the next recording.
 */
#include "core/impl/transact_log_convenient_encoder.hpp"

#include "core/util/assert.hpp"

#include <algorithm>
#include <stdexcept>

namespace ombix {
namespace _impl {

// TransactLogConvenientEncoder

TransactLogConvenientEncoder::TransactLogConvenientEncoder(TransactLogStream& stream)
    : m_encoder(stream)
    , m_path_buf(new size_t[3])
    , m_path_buf_size(3)
{
}

TransactLogConvenientEncoder::~TransactLogConvenientEncoder() = default;

// Makes the next operation encode its selection in full. Needed wherever a reader of the log would
// start without a current selection, since an instruction that relied on a remembered one would
// then have no target.
void TransactLogConvenientEncoder::reset_selection_caches() noexcept
{
    unselect_all();
    ++m_write_count;
    // Row removals are counted from the last reset; erase_rows and clear_table add to the count.
    m_row_removals = 0;
}

void TransactLogConvenientEncoder::unselect_all() noexcept
{
    m_selected_table = nullptr;
    m_selected_spec = nullptr;
    m_selected_link_list.store(nullptr, std::memory_order_relaxed);
}

// Must be called before the accessor's memory can be reused. A new table at the same address would
// otherwise compare equal in select_table, no selection would be written, and its instructions
// would apply to the old table.
void TransactLogConvenientEncoder::on_table_destroyed(const TransactLogTable& t) noexcept
{
    if (m_selected_table == &t)
        m_selected_table = nullptr;
}

void TransactLogConvenientEncoder::on_spec_destroyed(const ColumnSpec* spec) noexcept
{
    if (m_selected_spec == spec)
        m_selected_spec = nullptr;
}

void TransactLogConvenientEncoder::on_link_list_destroyed(const TransactLogLinkList& list) noexcept
{
    const TransactLogLinkList* expected = &list;
    // Compares and clears in one atomic step, so a different list stored in the meantime is not
    // wiped. On a mismatch the call overwrites expected, which is a local and is simply dropped.
    // Relaxed order suffices for the pointer value itself but orders no other memory.
    m_selected_link_list.compare_exchange_strong(expected, nullptr, std::memory_order_relaxed);
}

// Doubles the buffer, 3 to 6 to 12 entries. The check bounds the size in bytes, not just the entry
// count, so neither the doubling nor the allocation size can wrap around.
void TransactLogConvenientEncoder::expand_path_buf(const char* too_deep_message)
{
    // The content is not kept: the caller records the path again.
    if (m_path_buf_size > std::numeric_limits<size_t>::max() / (2 * sizeof(size_t)))
        throw std::runtime_error(too_deep_message);
    size_t new_size = m_path_buf_size * 2;
    m_path_buf.reset(new size_t[new_size]);
    // Updated after the allocation: if new throws, the old buffer and its size still match.
    m_path_buf_size = new_size;
}

// Retries with a larger buffer until the path fits, and answers its length; the entries stay in
// m_path_buf. A group-level table needs 1 entry and each subtable level 2 more, so two levels need
// 5 and force one expansion from 3 to 6. Answering a count rather than a pointer keeps the result
// meaningful across expansions.
size_t TransactLogConvenientEncoder::record_table_path(const TransactLogTable& t)
{
    for (;;) {
        size_t* begin = m_path_buf.get();
        if (size_t* end = t.log_record_path(begin, begin + m_path_buf_size))
            return size_t(end - begin);
        expand_path_buf("Too many subtable nesting levels");
    }
}

// Works for subtables too, because the path ends with the index of the enclosing group-level
// table. It overwrites the path buffer, so callers must be finished with any path recorded
// earlier.
size_t TransactLogConvenientEncoder::group_level_index(const TransactLogTable& t)
{
    size_t n = record_table_path(t);
    OMBIX_ASSERT(n > 0);
    return m_path_buf[n - 1];
}

void TransactLogConvenientEncoder::do_select_table(const TransactLogTable& t)
{
    size_t n = record_table_path(t);
    // One group-level index, then a (row, column) pair per subtable level,
    // innermost first; the log wants them outermost first.
    OMBIX_ASSERT(n % 2 == 1);
    size_t* path = m_path_buf.get();
    // For a subtable in row 7, column 2 of group-level table 4, the recorded path is 7, 2, 4.
    // Reversed it is 4, 2, 7: table index 4, then (3 - 1) / 2 = 1 level with the pair 2, 7.
    std::reverse(path, path + n);
    m_encoder.select_table(path[0], (n - 1) / 2, path + 1);
    // Set after encoding, so a table whose selection failed with an exception is not taken as
    // selected.
    m_selected_table = &t;
}

// Leaves t as the sole selection. A descriptor or link list chosen earlier is forgotten even when
// t was already the current table, so the next call on one encodes its selection again.
void TransactLogConvenientEncoder::select_table(const TransactLogTable& t)
{
    if (&t != m_selected_table)
        do_select_table(t);
    m_selected_spec = nullptr;
    m_selected_link_list.store(nullptr, std::memory_order_relaxed);
}

// Selects the root table if needed, then the descriptor below it. With the same root table,
// add_search_index, set_link_type, add_search_index writes one table selection but two descriptor
// selections, because select_table forgets the descriptor in between.
void TransactLogConvenientEncoder::select_desc(const TransactLogDescriptor& desc)
{
    const ColumnSpec* spec = desc.log_spec();
    if (spec != m_selected_spec) {
        const TransactLogTable& root = desc.log_root_table();
        // The descriptor path is relative to the root table, so that table has to be current
        // first. This also has to precede the path recording below, as both use the same buffer.
        if (&root != m_selected_table)
            do_select_table(root);
        // Forgotten before the new selection is written: if recording or encoding throws, the next
        // call starts the descriptor selection afresh.
        m_selected_spec = nullptr;
        m_selected_link_list.store(nullptr, std::memory_order_relaxed);
        for (;;) {
            size_t* buf_begin = m_path_buf.get();
            size_t* buf_end = buf_begin + m_path_buf_size;
            // The path is filled from the back and so begins somewhere inside the buffer. With 3
            // entries and a descriptor two levels down, begin is buf_begin + 1 and the count is 2;
            // a root descriptor gives a count of 0.
            if (size_t* begin = desc.log_record_path_backwards(buf_begin, buf_end)) {
                m_encoder.select_descriptor(size_t(buf_end - begin), begin);
                break;
            }
            expand_path_buf("Too many table type descriptor nesting levels");
        }
        m_selected_spec = spec;
    }
    m_selected_link_list.store(nullptr, std::memory_order_relaxed);
}

// Selects the origin table if needed, then the list by its column and row there. Position is not
// compared, only the accessor's address, so a second accessor for the same cell causes a new
// selection.
void TransactLogConvenientEncoder::select_link_list(const TransactLogLinkList& list)
{
    if (m_selected_link_list.load(std::memory_order_relaxed) != &list) {
        const TransactLogTable& origin = list.log_origin_table();
        if (&origin != m_selected_table)
            do_select_table(origin);
        m_selected_spec = nullptr;
        m_selected_link_list.store(nullptr, std::memory_order_relaxed);
        // Reuses the path buffer, which is possible because the origin table's path has already
        // been encoded.
        size_t target_ndx = group_level_index(list.log_target_table());
        m_encoder.select_link_list(list.log_origin_column(), list.log_origin_row(), target_ndx);
        m_selected_link_list.store(&list, std::memory_order_relaxed);
    }
    m_selected_spec = nullptr;
}

void TransactLogConvenientEncoder::insert_group_table(size_t table_ndx, size_t prior_num_tables, StringData name)
{
    // Table indexes may shift: no remembered selection survives.
    unselect_all();
    m_encoder.insert_group_table(table_ndx, prior_num_tables, name);
}

// Indexes above the erased one move down: after erasing table 1, the former table 2 is table 1, so
// a selection written earlier can't be relied on.
void TransactLogConvenientEncoder::erase_group_table(size_t table_ndx, size_t prior_num_tables)
{
    unselect_all();
    m_encoder.erase_group_table(table_ndx, prior_num_tables);
}

void TransactLogConvenientEncoder::rename_group_table(size_t table_ndx, StringData new_name)
{
    unselect_all();
    m_encoder.rename_group_table(table_ndx, new_name);
}

// A non-null link_target_table decides that a link column is written, not type. For a link column,
// nullable is not passed on. The target must already be able to answer for its backlink column, so
// that column has to exist by the time of this call.
void TransactLogConvenientEncoder::insert_column(const TransactLogDescriptor& desc, size_t col, DataType type,
                                                 StringData name, const TransactLogTable* link_target_table,
                                                 bool nullable)
{
    select_desc(desc);
    if (link_target_table) {
        // Both indexes are copied out as values, since the second lookup overwrites the path of
        // the first.
        size_t origin_ndx = group_level_index(desc.log_root_table());
        size_t target_ndx = group_level_index(*link_target_table);
        size_t backlink_col = link_target_table->log_backlink_column(origin_ndx, col);
        m_encoder.insert_link_column(col, type, name, target_ndx, backlink_col);
    }
    else {
        m_encoder.insert_column(col, type, name, nullable);
    }
}

// Call this while the column still exists: its type, and for links its target and backlink column,
// are read from the live accessors. The link lookups go to the root table with the same col, so
// they fit a column of the root descriptor.
void TransactLogConvenientEncoder::erase_column(const TransactLogDescriptor& desc, size_t col)
{
    select_desc(desc);
    DataType type = desc.log_column_type(col);
    if (type == type_Link || type == type_LinkList) {
        const TransactLogTable& origin = desc.log_root_table();
        m_encoder.erase_link_column(col, origin.log_link_target_index(col), origin.log_link_backlink_column(col));
    }
    else {
        m_encoder.erase_column(col);
    }
}

void TransactLogConvenientEncoder::rename_column(const TransactLogDescriptor& desc, size_t col, StringData name)
{
    select_desc(desc);
    m_encoder.rename_column(col, name);
}

void TransactLogConvenientEncoder::set_int(const TransactLogTable& t, size_t col, size_t row, int64_t value,
                                           Instruction variant)
{
    select_table(t);
    // The row count is looked up for instr_SetUnique alone; the other variants pass 0. set_string
    // and set_null follow the same rule.
    size_t prior_num_rows = variant == instr_SetUnique ? t.log_row_count() : 0;
    m_encoder.set_int(col, row, value, variant, prior_num_rows);
}

void TransactLogConvenientEncoder::add_int(const TransactLogTable& t, size_t col, size_t row, int64_t amount)
{
    select_table(t);
    m_encoder.add_int(col, row, amount);
}

void TransactLogConvenientEncoder::set_bool(const TransactLogTable& t, size_t col, size_t row, bool value,
                                            Instruction variant)
{
    select_table(t);
    m_encoder.set_bool(col, row, value, variant);
}

void TransactLogConvenientEncoder::set_float(const TransactLogTable& t, size_t col, size_t row, float value,
                                             Instruction variant)
{
    select_table(t);
    m_encoder.set_float(col, row, value, variant);
}

void TransactLogConvenientEncoder::set_double(const TransactLogTable& t, size_t col, size_t row, double value,
                                              Instruction variant)
{
    select_table(t);
    m_encoder.set_double(col, row, value, variant);
}

void TransactLogConvenientEncoder::set_string(const TransactLogTable& t, size_t col, size_t row, StringData value,
                                              Instruction variant)
{
    select_table(t);
    size_t prior_num_rows = variant == instr_SetUnique ? t.log_row_count() : 0;
    m_encoder.set_string(col, row, value, variant, prior_num_rows);
}

void TransactLogConvenientEncoder::set_binary(const TransactLogTable& t, size_t col, size_t row, BinaryData value,
                                              Instruction variant)
{
    select_table(t);
    m_encoder.set_binary(col, row, value, variant);
}

void TransactLogConvenientEncoder::set_olddatetime(const TransactLogTable& t, size_t col, size_t row, int64_t value,
                                                   Instruction variant)
{
    select_table(t);
    m_encoder.set_olddatetime(col, row, value, variant);
}

void TransactLogConvenientEncoder::set_timestamp(const TransactLogTable& t, size_t col, size_t row, int64_t seconds,
                                                 int32_t nanoseconds, Instruction variant)
{
    select_table(t);
    m_encoder.set_timestamp(col, row, seconds, nanoseconds, variant);
}

void TransactLogConvenientEncoder::set_table(const TransactLogTable& t, size_t col, size_t row, Instruction variant)
{
    select_table(t);
    m_encoder.set_table(col, row, variant);
}

void TransactLogConvenientEncoder::set_mixed(const TransactLogTable& t, size_t col, size_t row, const Mixed& value,
                                             Instruction variant)
{
    select_table(t);
    m_encoder.set_mixed(col, row, value, variant);
}

void TransactLogConvenientEncoder::set_link(const TransactLogTable& t, size_t col, size_t row, size_t target_row,
                                            Instruction variant)
{
    select_table(t);
    // The target table's group-level index is looked up on every call, so it is current even after
    // tables have been inserted or erased.
    m_encoder.set_link(col, row, target_row, t.log_link_target_index(col), variant);
}

void TransactLogConvenientEncoder::set_null(const TransactLogTable& t, size_t col, size_t row, Instruction variant)
{
    select_table(t);
    size_t prior_num_rows = variant == instr_SetUnique ? t.log_row_count() : 0;
    m_encoder.set_null(col, row, variant, prior_num_rows);
}

void TransactLogConvenientEncoder::set_link_list(const TransactLogLinkList& list, const TransactLogRowColumn& values)
{
    select_link_list(list);
    // Target rows are read one at a time through a reference to values, which must stay alive and
    // keep its size while the encoder calls the function.
    m_encoder.link_list_set_all(values.log_size(), [&values](size_t i) {
        return values.log_get(i);
    });
}

void TransactLogConvenientEncoder::insert_substring(const TransactLogTable& t, size_t col, size_t row, size_t pos,
                                                    StringData text)
{
    // Returns before selecting, so an empty insertion writes nothing at all and leaves the
    // remembered selections as they were. erase_substring treats size 0 the same way.
    if (text.size() == 0)
        return;
    select_table(t);
    m_encoder.insert_substring(col, row, pos, text);
}

void TransactLogConvenientEncoder::erase_substring(const TransactLogTable& t, size_t col, size_t row, size_t pos,
                                                   size_t size)
{
    if (size == 0)
        return;
    select_table(t);
    m_encoder.erase_substring(col, row, pos, size);
}

// The earlier row count comes from the caller instead of log_row_count, so the result does not
// depend on whether the rows have already been added.
void TransactLogConvenientEncoder::insert_empty_rows(const TransactLogTable& t, size_t row, size_t num_rows,
                                                     size_t prior_num_rows)
{
    select_table(t);
    m_encoder.insert_empty_rows(row, num_rows, prior_num_rows, false);
}

void TransactLogConvenientEncoder::add_row_with_key(const TransactLogTable& t, size_t row, size_t prior_num_rows,
                                                    size_t key_col, int64_t key)
{
    select_table(t);
    m_encoder.add_row_with_key(row, prior_num_rows, key_col, key);
}

void TransactLogConvenientEncoder::erase_rows(const TransactLogTable& t, size_t row, size_t num_rows,
                                              size_t prior_num_rows, bool unordered)
{
    select_table(t);
    m_encoder.erase_rows(row, num_rows, prior_num_rows, unordered);
    // Counts calls, not rows: erasing 5 rows adds 1. An exception from the encoder leaves the
    // count unchanged.
    ++m_row_removals;
}

void TransactLogConvenientEncoder::swap_rows(const TransactLogTable& t, size_t row_1, size_t row_2)
{
    select_table(t);
    m_encoder.swap_rows(row_1, row_2);
}

void TransactLogConvenientEncoder::move_row(const TransactLogTable& t, size_t from_row, size_t to_row)
{
    select_table(t);
    m_encoder.move_row(from_row, to_row);
}

void TransactLogConvenientEncoder::merge_rows(const TransactLogTable& t, size_t row, size_t into_row)
{
    select_table(t);
    m_encoder.merge_rows(row, into_row);
}

void TransactLogConvenientEncoder::add_search_index(const TransactLogDescriptor& desc, size_t col)
{
    select_desc(desc);
    m_encoder.add_search_index(col);
}

void TransactLogConvenientEncoder::remove_search_index(const TransactLogDescriptor& desc, size_t col)
{
    select_desc(desc);
    m_encoder.remove_search_index(col);
}

void TransactLogConvenientEncoder::set_link_type(const TransactLogTable& t, size_t col, int32_t link_type)
{
    select_table(t);
    m_encoder.set_link_type(col, link_type);
}

void TransactLogConvenientEncoder::clear_table(const TransactLogTable& t, size_t prior_num_rows)
{
    select_table(t);
    m_encoder.clear_table(prior_num_rows);
    // Counts as one removal however many rows there were, even for an empty table.
    ++m_row_removals;
}

void TransactLogConvenientEncoder::optimize_table(const TransactLogTable& t)
{
    select_table(t);
    m_encoder.optimize_table();
}

void TransactLogConvenientEncoder::link_list_set(const TransactLogLinkList& list, size_t link_ndx, size_t target_row)
{
    select_link_list(list);
    // Replacing a link leaves the size alone, so log_size gives the same number before and after
    // the change.
    m_encoder.link_list_set(link_ndx, target_row, list.log_size());
}

// With 3 links before the insertion, log_size answers 4 and 3 is written. The new link must
// already be in the list: a size of 0 would wrap to the largest size_t.
void TransactLogConvenientEncoder::link_list_insert(const TransactLogLinkList& list, size_t link_ndx,
                                                    size_t target_row)
{
    select_link_list(list);
    // Called after the insertion: the size before it is one less.
    m_encoder.link_list_insert(link_ndx, target_row, list.log_size() - 1);
}

void TransactLogConvenientEncoder::link_list_move(const TransactLogLinkList& list, size_t from_link_ndx,
                                                  size_t to_link_ndx)
{
    select_link_list(list);
    m_encoder.link_list_move(from_link_ndx, to_link_ndx);
}

void TransactLogConvenientEncoder::link_list_swap(const TransactLogLinkList& list, size_t link_1_ndx,
                                                  size_t link_2_ndx)
{
    select_link_list(list);
    m_encoder.link_list_swap(link_1_ndx, link_2_ndx);
}

// Unlike link_list_insert, this passes the size unadjusted, so it is the prior size only while the
// link is still in the list: 4 for a list of 4, but 3 once the link is gone.
void TransactLogConvenientEncoder::link_list_erase(const TransactLogLinkList& list, size_t link_ndx)
{
    select_link_list(list);
    m_encoder.link_list_erase(link_ndx, list.log_size());
}

// Call before emptying the list; afterwards log_size would answer 0 and the number of links
// removed would be lost.
void TransactLogConvenientEncoder::link_list_clear(const TransactLogLinkList& list)
{
    select_link_list(list);
    m_encoder.link_list_clear(list.log_size());
}

void TransactLogConvenientEncoder::nullify_link(const TransactLogTable& t, size_t col, size_t row)
{
    select_table(t);
    m_encoder.nullify_link(col, row, t.log_link_target_index(col));
}

// The size is again passed as it stands, so the call belongs before the link is taken out of the
// list.
void TransactLogConvenientEncoder::link_list_nullify(const TransactLogLinkList& list, size_t link_ndx)
{
    select_link_list(list);
    m_encoder.link_list_nullify(link_ndx, list.log_size());
}

} // namespace _impl
} // namespace ombix
