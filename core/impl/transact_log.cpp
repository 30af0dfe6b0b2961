/*
 * Turns changes to tables, columns and link lists into a compact byte log, and decodes the
 * primitive values of such a log again. The lowest layer reserves worst-case room for an
 * instruction, encodes its fields and passes the real end to advance. The layer above takes live
 * objects, writes a selection if the target differs from the remembered one, then forwards indexes
 * and values. Remembered selections are bare addresses, so they must be cleared when an object
 * dies or group indexes shift. The parser walks its input chunk by chunk, must read fields in the
 * order written, and throws BadTransactLog on malformed data.
 */
#include "core/impl/transact_log.hpp"

#include "core/util/assert.hpp"
#include "core/util/terminate.hpp"

#include <algorithm>
#include <stdexcept>

namespace ombix {
namespace _impl {

namespace {

// Floats and doubles travel as little-endian IEEE bytes whatever the host.
char* write_le(char* ptr, uint64_t bits, size_t size) noexcept
{
    // The lowest byte goes first: 1.0f has the bits 0x3F800000 and is written as 00 00 80 3F.
    // Shifting the integer, rather than copying its memory, is what makes the result independent
    // of the host's byte order.
    for (size_t i = 0; i < size; ++i)
        *ptr++ = char(bits >> (8 * i));
    return ptr;
}

uint64_t read_le(const char* bytes, size_t size) noexcept
{
    uint64_t bits = 0;
    // Plain char may be signed. Without the step through unsigned char, a byte such as 0x80 would
    // widen to a number with all its upper bits set, and the OR would spoil the bytes above it.
    for (size_t i = 0; i < size; ++i)
        bits |= uint64_t(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return bits;
}

uint32_t float_bits(float value) noexcept
{
    uint32_t bits;
    // Copying the bytes is the defined way to view a float as an integer; reading it through a
    // uint32_t pointer would break the aliasing rules.
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

uint64_t double_bits(double value) noexcept
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Worst-case sizes of the fixed parts of set instructions: code, type, column
// and row (32), plus the row count of instr_SetUnique (42).
constexpr size_t set_head_size = 32;
// An encoded 64-bit integer takes up to 10 bytes. One byte each for the code and a small type
// number, plus column and row, makes 22, which is what set_table reserves. So 32 leaves 10 bytes
// for one value or length, and 42 leaves another 10 for the row count.
constexpr size_t set_unique_head_size = 42;

} // namespace


// TransactLogEncoder

size_t TransactLogEncoder::add_size(size_t a, size_t b)
{
    // The test is arranged so that it cannot wrap itself, as a + b could. A sum that does not fit
    // throws before any room is reserved; otherwise a huge length could turn into a small
    // reservation that the following writes overrun.
    if (a > std::numeric_limits<size_t>::max() - b)
        throw util::BufferSizeOverflow();
    return a + b;
}

// Writes the fields that the set instructions share and returns the position just behind them.
// There is no bounds check, so the caller must already have reserved room for this head and for
// whatever it appends.
char* TransactLogEncoder::write_set_head(char* ptr, Instruction variant, int type, size_t col, size_t row) noexcept
{
    *ptr++ = char(variant);
    ptr = encode_int(ptr, int32_t(type));
    ptr = encode_int(ptr, col);
    return encode_int(ptr, row);
}

// The 21 bytes are one for the code and up to 10 each for index and length. The length has to come
// before the raw bytes, since nothing else marks where the text ends and the next field begins.
void TransactLogEncoder::append_string_instr(Instruction instr, size_t col, StringData name, size_t extra)
{
    // Code, index, length and the bytes, plus `extra` for what the caller adds.
    char* ptr = reserve(add_size(name.size(), 21 + extra));
    *ptr++ = char(instr);
    ptr = encode_int(ptr, col);
    ptr = encode_int(ptr, name.size());
    ptr = write_bytes(ptr, name.data(), name.size());
    advance(ptr);
}

void TransactLogEncoder::insert_group_table(size_t table_ndx, size_t prior_num_tables, StringData name)
{
    // One byte for the code and three integers of up to 10 bytes each make the 31; the name's own
    // bytes come on top.
    char* ptr = reserve(add_size(name.size(), 31));
    *ptr++ = char(instr_InsertGroupTable);
    ptr = encode_int(ptr, table_ndx);
    ptr = encode_int(ptr, prior_num_tables);
    ptr = encode_int(ptr, name.size());
    ptr = write_bytes(ptr, name.data(), name.size());
    advance(ptr);
}

void TransactLogEncoder::erase_group_table(size_t table_ndx, size_t prior_num_tables)
{
    append_simple(instr_EraseGroupTable, table_ndx, prior_num_tables);
}

void TransactLogEncoder::rename_group_table(size_t table_ndx, StringData new_name)
{
    append_string_instr(instr_RenameGroupTable, table_ndx, new_name, 0);
}

// The level count is written ahead of the group-level index, the reverse of the parameter order.
// The path must hold two entries per level: with 2 levels, four integers follow the index. With 0
// levels, as for a table directly in the group, path is not read.
void TransactLogEncoder::select_table(size_t group_level_ndx, size_t levels, const size_t* path)
{
    size_t num_entries = 2 * levels;
    char* ptr = reserve(add_size(21, num_entries * max_enc_bytes_per_int));
    *ptr++ = char(instr_SelectTable);
    ptr = encode_int(ptr, levels);
    ptr = encode_int(ptr, group_level_ndx);
    for (size_t i = 0; i < num_entries; ++i)
        ptr = encode_int(ptr, path[i]);
    advance(ptr);
}

void TransactLogEncoder::set_int(size_t col, size_t row, int64_t value, Instruction variant, size_t prior_num_rows)
{
    // Only instr_SetUnique carries the row count, placed between the head and the value. For other
    // variants prior_num_rows is ignored, so callers may pass 0. The reservation must follow the
    // same condition as the write below.
    bool unique = variant == instr_SetUnique;
    char* ptr = reserve(unique ? set_unique_head_size : set_head_size);
    ptr = write_set_head(ptr, variant, type_Int, col, row);
    if (unique)
        ptr = encode_int(ptr, prior_num_rows);
    ptr = encode_int(ptr, value);
    advance(ptr);
}

void TransactLogEncoder::set_bool(size_t col, size_t row, bool value, Instruction variant)
{
    // The 22 bytes of the head plus one for the value. A raw 0 or 1 is also a complete one-byte
    // integer in the log's encoding, which is why read_bool can decode it with the general integer
    // reader.
    char* ptr = reserve(23);
    ptr = write_set_head(ptr, variant, type_Bool, col, row);
    *ptr++ = char(value ? 1 : 0);
    advance(ptr);
}

void TransactLogEncoder::set_float(size_t col, size_t row, float value, Instruction variant)
{
    char* ptr = reserve(set_head_size);
    ptr = write_set_head(ptr, variant, type_Float, col, row);
    ptr = write_le(ptr, float_bits(value), sizeof(float));
    advance(ptr);
}

void TransactLogEncoder::set_double(size_t col, size_t row, double value, Instruction variant)
{
    char* ptr = reserve(set_head_size);
    ptr = write_set_head(ptr, variant, type_Double, col, row);
    ptr = write_le(ptr, double_bits(value), sizeof(double));
    advance(ptr);
}

void TransactLogEncoder::set_string(size_t col, size_t row, StringData value, Instruction variant,
                                    size_t prior_num_rows)
{
    // Null is not the same as empty: null goes out as a set-null instruction without a length,
    // while an empty string keeps its type and gets length 0. The unique row count is passed on,
    // so that variant keeps its extra field.
    if (value.is_null()) {
        set_null(col, row, variant, prior_num_rows);
        return;
    }
    bool unique = variant == instr_SetUnique;
    char* ptr = reserve(add_size(value.size(), unique ? set_unique_head_size : set_head_size));
    ptr = write_set_head(ptr, variant, type_String, col, row);
    if (unique)
        ptr = encode_int(ptr, prior_num_rows);
    ptr = encode_int(ptr, value.size());
    ptr = write_bytes(ptr, value.data(), value.size());
    advance(ptr);
}

void TransactLogEncoder::set_binary(size_t col, size_t row, BinaryData value, Instruction variant)
{
    if (value.is_null()) {
        set_null(col, row, variant, 0);
        return;
    }
    char* ptr = reserve(add_size(value.size(), set_head_size));
    ptr = write_set_head(ptr, variant, type_Binary, col, row);
    ptr = encode_int(ptr, value.size());
    ptr = write_bytes(ptr, value.data(), value.size());
    advance(ptr);
}

void TransactLogEncoder::set_olddatetime(size_t col, size_t row, int64_t value, Instruction variant)
{
    char* ptr = reserve(set_head_size);
    ptr = write_set_head(ptr, variant, type_OldDateTime, col, row);
    ptr = encode_int(ptr, value);
    advance(ptr);
}

void TransactLogEncoder::set_timestamp(size_t col, size_t row, int64_t seconds, int32_t nanoseconds,
                                       Instruction variant)
{
    // 22 bytes for the head and 10 for each of the two integers.
    char* ptr = reserve(42);
    ptr = write_set_head(ptr, variant, type_Timestamp, col, row);
    ptr = encode_int(ptr, seconds);
    ptr = encode_int(ptr, nanoseconds);
    advance(ptr);
}

void TransactLogEncoder::set_table(size_t col, size_t row, Instruction variant)
{
    char* ptr = reserve(22);
    ptr = write_set_head(ptr, variant, type_Table, col, row);
    advance(ptr);
}

void TransactLogEncoder::set_mixed(size_t col, size_t row, const Mixed& value, Instruction variant)
{
    // Head, the value's own type byte, and at most 15 bytes of value (or a
    // length and the payload).
    DataType type = value.get_type();
    // Stays 0 for types of bounded size, where the 43 fixed bytes are enough. The longest of these
    // is a timestamp: 22 for the head, 1 for the inner type, 10 for the seconds and 5 for the
    // nanoseconds, 38 in all.
    size_t payload = 0;
    if (type == type_String)
        payload = value.get_string().size();
    else if (type == type_Binary)
        payload = value.get_binary().size();
    char* ptr = reserve(add_size(payload, set_head_size + 1 + 10));
    ptr = write_set_head(ptr, variant, type_Mixed, col, row);
    ptr = encode_int(ptr, int32_t(type));
    switch (type) {
        case type_Int:
            ptr = encode_int(ptr, value.get_int());
            break;
        case type_Bool:
            *ptr++ = char(value.get_bool() ? 1 : 0);
            break;
        case type_String: {
            StringData s = value.get_string();
            ptr = encode_int(ptr, s.size());
            ptr = write_bytes(ptr, s.data(), s.size());
            break;
        }
        case type_Binary: {
            BinaryData b = value.get_binary();
            ptr = encode_int(ptr, b.size());
            ptr = write_bytes(ptr, b.data(), b.size());
            break;
        }
        // A subtable has no value here: its type code is the whole content, and read_mixed
        // likewise reads nothing after that code.
        case type_Table:
            break;
        case type_OldDateTime:
            ptr = encode_int(ptr, value.get_olddatetime());
            break;
        case type_Timestamp: {
            Timestamp ts = value.get_timestamp();
            ptr = encode_int(ptr, ts.get_seconds());
            ptr = encode_int(ptr, ts.get_nanoseconds());
            break;
        }
        case type_Float:
            ptr = write_le(ptr, float_bits(value.get_float()), sizeof(float));
            break;
        case type_Double:
            ptr = write_le(ptr, double_bits(value.get_double()), sizeof(double));
            break;
        case type_Mixed:
            // This type and the ones below are a programming error when they come from a live
            // Mixed, so the process is ended before advance is reached. In read_mixed the same
            // codes come from input data and raise BadTransactLog instead.
            util::terminate("Mixed in Mixed not possible", __FILE__, __LINE__);
        case type_Link:
        case type_LinkList:
            util::terminate("Link types in Mixed not supported.", __FILE__, __LINE__);
        default:
            util::terminate("Invalid Mixed.", __FILE__, __LINE__);
    }
    advance(ptr);
}

// The target row is stored plus one, which frees 0 for the null link: row 4 is written as 5, row 0
// as 1. A reader has to subtract one again, with the same wrap-around.
void TransactLogEncoder::set_link(size_t col, size_t row, size_t target_row, size_t target_group_level_ndx,
                                  Instruction variant)
{
    char* ptr = reserve(42);
    ptr = write_set_head(ptr, variant, type_Link, col, row);
    // The null link (npos) becomes 0 through the wrap-around.
    ptr = encode_int(ptr, size_t(target_row + 1));
    ptr = encode_int(ptr, target_group_level_ndx);
    advance(ptr);
}

void TransactLogEncoder::set_null(size_t col, size_t row, Instruction variant, size_t prior_num_rows)
{
    // The marker set_type_null takes the place of the column type in the head, so a reader learns
    // from that field that no value follows. As in the other setters, the unique variant adds the
    // row count, hence 41 bytes instead of 31.
    bool unique = variant == instr_SetUnique;
    char* ptr = reserve(unique ? 41 : 31);
    ptr = write_set_head(ptr, variant, set_type_null, col, row);
    if (unique)
        ptr = encode_int(ptr, prior_num_rows);
    advance(ptr);
}

void TransactLogEncoder::add_int(size_t col, size_t row, int64_t amount)
{
    append_simple(instr_AddInt, col, row, amount);
}

void TransactLogEncoder::nullify_link(size_t col, size_t row, size_t target_group_level_ndx)
{
    append_simple(instr_NullifyLink, col, row, target_group_level_ndx);
}

void TransactLogEncoder::insert_substring(size_t col, size_t row, size_t pos, StringData text)
{
    char* ptr = reserve(add_size(text.size(), 41));
    *ptr++ = char(instr_InsertSubstring);
    ptr = encode_int(ptr, col);
    ptr = encode_int(ptr, row);
    ptr = encode_int(ptr, pos);
    ptr = encode_int(ptr, text.size());
    ptr = write_bytes(ptr, text.data(), text.size());
    advance(ptr);
}

void TransactLogEncoder::erase_substring(size_t col, size_t row, size_t pos, size_t size)
{
    append_simple(instr_EraseSubstring, col, row, pos, size);
}

void TransactLogEncoder::insert_empty_rows(size_t row, size_t num_rows, size_t prior_num_rows, bool unordered)
{
    append_simple(instr_InsertEmptyRows, row, num_rows, prior_num_rows, unordered);
}

void TransactLogEncoder::add_row_with_key(size_t row, size_t prior_num_rows, size_t key_col, int64_t key)
{
    append_simple(instr_AddRowWithKey, row, prior_num_rows, key_col, key);
}

void TransactLogEncoder::erase_rows(size_t row, size_t num_rows, size_t prior_num_rows, bool unordered)
{
    append_simple(instr_EraseRows, row, num_rows, prior_num_rows, unordered);
}

void TransactLogEncoder::swap_rows(size_t row_1, size_t row_2)
{
    append_simple(instr_SwapRows, row_1, row_2);
}

void TransactLogEncoder::move_row(size_t from_row, size_t to_row)
{
    append_simple(instr_MoveRow, from_row, to_row);
}

void TransactLogEncoder::merge_rows(size_t row, size_t into_row)
{
    append_simple(instr_MergeRows, row, into_row);
}

void TransactLogEncoder::clear_table(size_t prior_num_rows)
{
    append_simple(instr_ClearTable, prior_num_rows);
}

void TransactLogEncoder::optimize_table()
{
    append_simple(instr_OptimizeTable);
}

void TransactLogEncoder::select_descriptor(size_t levels, const size_t* path)
{
    append_list(instr_SelectDescriptor, levels, [path](size_t i) {
        return path[i];
    });
}

void TransactLogEncoder::insert_column(size_t col, DataType type, StringData name, bool nullable)
{
    char* ptr = reserve(add_size(name.size(), 22));
    *ptr++ = char(nullable ? instr_InsertNullableColumn : instr_InsertColumn);
    ptr = encode_int(ptr, col);
    ptr = encode_int(ptr, int32_t(type));
    ptr = encode_int(ptr, name.size());
    ptr = write_bytes(ptr, name.data(), name.size());
    advance(ptr);
}

void TransactLogEncoder::insert_link_column(size_t col, DataType type, StringData name,
                                            size_t link_target_table_ndx, size_t backlink_col)
{
    char* ptr = reserve(add_size(name.size(), 42));
    *ptr++ = char(instr_InsertLinkColumn);
    ptr = encode_int(ptr, col);
    ptr = encode_int(ptr, int32_t(type));
    ptr = encode_int(ptr, link_target_table_ndx);
    ptr = encode_int(ptr, backlink_col);
    ptr = encode_int(ptr, name.size());
    ptr = write_bytes(ptr, name.data(), name.size());
    advance(ptr);
}

void TransactLogEncoder::erase_column(size_t col)
{
    append_simple(instr_EraseColumn, col);
}

void TransactLogEncoder::erase_link_column(size_t col, size_t link_target_table_ndx, size_t backlink_col)
{
    append_simple(instr_EraseLinkColumn, col, link_target_table_ndx, backlink_col);
}

void TransactLogEncoder::rename_column(size_t col, StringData name)
{
    append_string_instr(instr_RenameColumn, col, name, 0);
}

void TransactLogEncoder::add_search_index(size_t col)
{
    append_simple(instr_AddSearchIndex, col);
}

void TransactLogEncoder::remove_search_index(size_t col)
{
    append_simple(instr_RemoveSearchIndex, col);
}

void TransactLogEncoder::set_link_type(size_t col, int32_t link_type)
{
    append_simple(instr_SetLinkType, col, link_type);
}

void TransactLogEncoder::select_link_list(size_t col, size_t row, size_t target_group_level_ndx)
{
    append_simple(instr_SelectLinkList, col, row, target_group_level_ndx);
}

void TransactLogEncoder::link_list_set(size_t link_ndx, size_t target_row, size_t prior_size)
{
    append_simple(instr_LinkListSet, link_ndx, target_row, prior_size);
}

void TransactLogEncoder::link_list_insert(size_t link_ndx, size_t target_row, size_t prior_size)
{
    append_simple(instr_LinkListInsert, link_ndx, target_row, prior_size);
}

void TransactLogEncoder::link_list_move(size_t from_link_ndx, size_t to_link_ndx)
{
    append_simple(instr_LinkListMove, from_link_ndx, to_link_ndx);
}

void TransactLogEncoder::link_list_swap(size_t link_1_ndx, size_t link_2_ndx)
{
    append_simple(instr_LinkListSwap, link_1_ndx, link_2_ndx);
}

void TransactLogEncoder::link_list_erase(size_t link_ndx, size_t prior_size)
{
    append_simple(instr_LinkListErase, link_ndx, prior_size);
}

void TransactLogEncoder::link_list_nullify(size_t link_ndx, size_t prior_size)
{
    append_simple(instr_LinkListNullify, link_ndx, prior_size);
}

void TransactLogEncoder::link_list_clear(size_t prior_size)
{
    append_simple(instr_LinkListClear, prior_size);
}


// TransactLogConvenientEncoder

TransactLogConvenientEncoder::TransactLogConvenientEncoder(TransactLogStream& stream)
    : m_encoder(stream)
    , m_path_buf(new size_t[3])
    , m_path_buf_size(3)
{
}

TransactLogConvenientEncoder::~TransactLogConvenientEncoder() = default;

void TransactLogConvenientEncoder::reset_selection_caches() noexcept
{
    unselect_all();
}

// The three pointers mirror what a reader of the log has selected at this point. Null matches no
// object, so the next operation writes its selection in full. Clearing too often costs a few
// bytes; clearing too rarely makes later instructions apply to the wrong target.
void TransactLogConvenientEncoder::unselect_all() noexcept
{
    m_selected_table = nullptr;
    m_selected_spec = nullptr;
    m_selected_link_list.store(nullptr);
}

// Selections are compared by address alone. If the pointer stayed, a new table allocated at the
// same address would look already selected, its selection would be left out, and its changes would
// be logged against the old table.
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
    // The comparison and the clearing are one atomic step. With a separate load and store, another
    // list selected by a different thread in between would be wiped. Relaxed order is enough
    // because only the pointer value matters and no other data is handed over with it.
    m_selected_link_list.compare_exchange_strong(expected, nullptr, std::memory_order_relaxed);
}

// Doubles the capacity: 3, 6, 12 and so on. The limit is divided by twice the entry size, so
// neither the new count nor its size in bytes can overflow.
void TransactLogConvenientEncoder::expand_path_buf(const char* too_deep_message)
{
    // The content is not kept: the caller records the path again.
    if (m_path_buf_size > std::numeric_limits<size_t>::max() / (2 * sizeof(size_t)))
        throw std::runtime_error(too_deep_message);
    size_t new_size = m_path_buf_size * 2;
    m_path_buf.reset(new size_t[new_size]);
    // Updated only after the allocation has succeeded. If new throws, the old buffer and the old
    // size still belong together.
    m_path_buf_size = new_size;
}

// Fills m_path_buf from the front and returns the number of entries used. A null result means the
// path did not fit, so the buffer is enlarged and the whole path recorded again. The starting size
// of 3 holds one subtable level: a pair and the group-level index. Whatever the buffer held before
// is lost.
size_t TransactLogConvenientEncoder::record_table_path(const TransactLogTable& t)
{
    for (;;) {
        // Fetched anew in each round, because expand_path_buf replaces the buffer and frees the
        // old one.
        size_t* begin = m_path_buf.get();
        if (size_t* end = t.log_record_path(begin, begin + m_path_buf_size))
            return size_t(end - begin);
        expand_path_buf("Too many subtable nesting levels");
    }
}

// The path is recorded innermost first, so its last entry is the index of the enclosing table in
// the group. This overwrites m_path_buf; take the returned number, not a pointer into the buffer,
// across further calls.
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
    // With two levels, the recorded entries a b c d g become g d c b a. Then path[0] is the
    // group-level index g, the level count is (5 - 1) / 2 = 2, and path + 1 points at the four
    // remaining entries.
    std::reverse(path, path + n);
    m_encoder.select_table(path[0], (n - 1) / 2, path + 1);
    // Set only after the instruction has been written. If recording or encoding throws, the cache
    // still names the table that was selected before.
    m_selected_table = &t;
}

void TransactLogConvenientEncoder::select_table(const TransactLogTable& t)
{
    if (&t != m_selected_table)
        do_select_table(t);
    // Both are dropped even if the table was already selected. A column change that follows a row
    // change therefore writes its descriptor selection again.
    m_selected_spec = nullptr;
    m_selected_link_list.store(nullptr);
}

void TransactLogConvenientEncoder::select_desc(const TransactLogDescriptor& desc)
{
    const ColumnSpec* spec = desc.log_spec();
    // A remembered descriptor is taken to imply that its root table is selected too, so nothing is
    // written on a match. That holds because each caller of do_select_table clears or replaces
    // m_selected_spec afterwards; a new caller must do the same.
    if (spec != m_selected_spec) {
        const TransactLogTable& root = desc.log_root_table();
        if (&root != m_selected_table)
            do_select_table(root);
        // The newly selected table makes the old descriptor and list stale. Clearing them before
        // the path is recorded means that an exception below leaves no descriptor remembered,
        // rather than a wrong one.
        m_selected_spec = nullptr;
        m_selected_link_list.store(nullptr);
        for (;;) {
            size_t* buf_begin = m_path_buf.get();
            size_t* buf_end = buf_begin + m_path_buf_size;
            // This path is filled from the end of the buffer towards the front, so it occupies
            // begin up to buf_end and is passed on without being reversed. A null result means it
            // did not fit, and the loop tries again with twice the room.
            if (size_t* begin = desc.log_record_path_backwards(buf_begin, buf_end)) {
                m_encoder.select_descriptor(size_t(buf_end - begin), begin);
                break;
            }
            expand_path_buf("Too many table type descriptor nesting levels");
        }
        m_selected_spec = spec;
    }
    m_selected_link_list.store(nullptr);
}

void TransactLogConvenientEncoder::select_link_list(const TransactLogLinkList& list)
{
    // A list is identified in the log by its origin table, column and row, so the origin table
    // must be selected first. If the same list is still selected, no selection is written.
    if (m_selected_link_list.load() != &list) {
        const TransactLogTable& origin = list.log_origin_table();
        if (&origin != m_selected_table)
            do_select_table(origin);
        m_selected_spec = nullptr;
        m_selected_link_list.store(nullptr);
        // Must come after do_select_table, since both use m_path_buf. It can throw, which is why
        // the old list is forgotten beforehand and the new one remembered only once its
        // instruction is written.
        size_t target_ndx = group_level_index(list.log_target_table());
        m_encoder.select_link_list(list.log_origin_column(), list.log_origin_row(), target_ndx);
        m_selected_link_list.store(&list);
    }
    m_selected_spec = nullptr;
}

void TransactLogConvenientEncoder::insert_group_table(size_t table_ndx, size_t prior_num_tables, StringData name)
{
    // Table indexes may shift: no remembered selection survives.
    unselect_all();
    m_encoder.insert_group_table(table_ndx, prior_num_tables, name);
}

void TransactLogConvenientEncoder::erase_group_table(size_t table_ndx, size_t prior_num_tables)
{
    // As with insertion, erasing a table may change the index of others, so a remembered table
    // could no longer match its logged path.
    unselect_all();
    m_encoder.erase_group_table(table_ndx, prior_num_tables);
}

void TransactLogConvenientEncoder::rename_group_table(size_t table_ndx, StringData new_name)
{
    unselect_all();
    m_encoder.rename_group_table(table_ndx, new_name);
}

void TransactLogConvenientEncoder::insert_column(const TransactLogDescriptor& desc, size_t col, DataType type,
                                                 StringData name, const TransactLogTable* link_target_table,
                                                 bool nullable)
{
    // The descriptor has to be selected first, because the column instruction names only a column
    // index and applies to the current selection. Passing a target table is what makes this a link
    // column; the type itself is not examined here. In that case nullable is not logged.
    select_desc(desc);
    if (link_target_table) {
        // Both lookups record into m_path_buf, the second over the first, which is fine because
        // each returns a plain number.
        size_t origin_ndx = group_level_index(desc.log_root_table());
        size_t target_ndx = group_level_index(*link_target_table);
        size_t backlink_col = link_target_table->log_backlink_column(origin_ndx, col);
        m_encoder.insert_link_column(col, type, name, target_ndx, backlink_col);
    }
    else {
        m_encoder.insert_column(col, type, name, nullable);
    }
}

void TransactLogConvenientEncoder::erase_column(const TransactLogDescriptor& desc, size_t col)
{
    select_desc(desc);
    // The column's type, and for links its target, are read from the live table. So this must be
    // called while the column still exists at this index.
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
    // The row count is asked for only where the instruction carries it; the 0 in other cases never
    // reaches the log. It is read here as the prior count, so the table must not have gained or
    // lost rows for this change yet.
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
    // The log needs the target table's group-level index next to the target row. It comes from the
    // column, so callers supply only the row.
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
    // The values are fetched by index through the callback, so the column need not be copied into
    // an array first.
    m_encoder.link_list_set_all(values.log_size(), [&values](size_t i) {
        return values.log_get(i);
    });
}

void TransactLogConvenientEncoder::insert_substring(const TransactLogTable& t, size_t col, size_t row, size_t pos,
                                                    StringData text)
{
    // An empty insertion changes nothing, so it is dropped before select_table. This leaves both
    // the log and the remembered selection untouched. Erasing zero characters is handled the same
    // way.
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

void TransactLogConvenientEncoder::insert_empty_rows(const TransactLogTable& t, size_t row, size_t num_rows,
                                                     size_t prior_num_rows)
{
    select_table(t);
    // The unordered flag is fixed to false on this path, whereas erase_rows lets its caller
    // choose.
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
}

void TransactLogConvenientEncoder::optimize_table(const TransactLogTable& t)
{
    select_table(t);
    m_encoder.optimize_table();
}

void TransactLogConvenientEncoder::link_list_set(const TransactLogLinkList& list, size_t link_ndx, size_t target_row)
{
    select_link_list(list);
    // Replacing a link does not change the list's length, so the current size is also the prior
    // size.
    m_encoder.link_list_set(link_ndx, target_row, list.log_size());
}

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

void TransactLogConvenientEncoder::link_list_erase(const TransactLogLinkList& list, size_t link_ndx)
{
    select_link_list(list);
    // The current size is logged as the prior size, so this must be called before the link is
    // removed: erasing from a list of 4 logs 4. That is the opposite of link_list_insert, which
    // runs afterwards and subtracts one. Clearing and nullifying also log the size as it stands at
    // the call.
    m_encoder.link_list_erase(link_ndx, list.log_size());
}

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

void TransactLogConvenientEncoder::link_list_nullify(const TransactLogLinkList& list, size_t link_ndx)
{
    select_link_list(list);
    m_encoder.link_list_nullify(link_ndx, list.log_size());
}


// TransactLogParser

const char* TransactLogParser::BadTransactLog::what() const noexcept
{
    return "Bad transaction log";
}

TransactLogParser::TransactLogParser()
    : m_input_buffer(new char[input_buffer_size])
{
}

TransactLogParser::~TransactLogParser() noexcept = default;

// Control does not come back from here. read_mixed and read_column_type depend on that, since they
// call it where no usable value is left to return.
void TransactLogParser::parser_error()
{
    throw BadTransactLog();
}

bool TransactLogParser::next_input_buffer()
{
    // An empty chunk is skipped rather than trusted, so a stream that breaks
    // its contract cannot make the parser read past a chunk's end.
    const char* begin;
    const char* end;
    while (m_input->next_block(begin, end)) {
        if (begin != end) {
            m_input_begin = begin;
            m_input_end = end;
            return true;
        }
    }
    // Equal pointers make the remaining length 0, so a later read asks the stream again or fails,
    // and cannot go on using the previous chunk.
    m_input_begin = m_input_end = nullptr;
    return false;
}

// Decodes one variable-length integer. A byte with 0x80 set holds 7 bits, lowest group first, and
// more bytes follow. The last byte holds 6 bits, with 0x40 as the sign. So 300 is AC 02: 44 plus 2
// shifted left by 7. For a negative number the result is its complement: byte 44 hex gives 4 with
// negative set, and the caller turns that into -5.
uint64_t TransactLogParser::read_int_bits(unsigned max_bytes, uint64_t max, bool& negative)
{
    uint64_t value = 0;
    if (size_t(m_input_end - m_input_begin) >= max_bytes) {
        // The whole integer lies in this chunk: no end-of-chunk checks per byte.
        const unsigned char* p = reinterpret_cast<const unsigned char*>(m_input_begin);
        for (unsigned i = 0;; ++i) {
            unsigned char byte = p[i];
            unsigned shift = 7 * i;
            if (byte & 0x80) {
                // This bounds the encoding, and it also keeps p[i + 1] inside the chunk, since at
                // least max_bytes bytes were available. With at most 10 bytes the shift never
                // exceeds 63, which a 64-bit value still allows.
                check(i + 1 < max_bytes);
                value |= uint64_t(byte & 0x7F) << shift;
                continue;
            }
            uint64_t part = byte & 0x3F;
            // Looking at the last group alone is enough because each caller's max has all its low
            // bits set. For a 32-bit integer in five bytes the shift is 28, so the last group may
            // be at most 7.
            check(part <= (max >> shift));
            m_input_begin += i + 1;
            negative = (byte & 0x40) != 0;
            return value | (part << shift);
        }
    }
    // Taken when fewer than max_bytes bytes remain in the chunk, even if the integer turns out to
    // be short. It may continue in the next chunk, so every byte goes through read_byte. The
    // checks must stay the same as above, or the result would depend on where chunks end.
    for (unsigned i = 0;; ++i) {
        unsigned char byte = read_byte();
        unsigned shift = 7 * i;
        if (byte & 0x80) {
            // A continuation byte where the type allows no more bytes.
            check(i + 1 < max_bytes);
            value |= uint64_t(byte & 0x7F) << shift;
            continue;
        }
        uint64_t part = byte & 0x3F;
        check(part <= (max >> shift));
        value |= part << shift;
        negative = (byte & 0x40) != 0;
        return value;
    }
}

size_t TransactLogParser::read_uint_slow()
{
    bool negative;
    uint64_t value = read_int_bits(10, std::numeric_limits<uint64_t>::max(), negative);
    if (negative) {
        check(value != 0);
        value = ~value;
    }
    return size_t(value);
}

int64_t TransactLogParser::read_int64_slow()
{
    bool negative;
    uint64_t value = read_int_bits(10, uint64_t(std::numeric_limits<int64_t>::max()), negative);
    // The complement covers the full range without overflow: the value is at most the largest
    // int64_t, and its complement is the smallest one.
    return negative ? ~int64_t(value) : int64_t(value);
}

int32_t TransactLogParser::read_int32_slow()
{
    bool negative;
    // Five bytes suffice: four of 7 bits give 28, and the last adds the 3 that are left of the 31
    // value bits.
    uint64_t value = read_int_bits(5, uint64_t(std::numeric_limits<int32_t>::max()), negative);
    return negative ? ~int32_t(value) : int32_t(value);
}

bool TransactLogParser::read_bool()
{
    // Read as a signed 8-bit integer; any non-zero value is true.
    bool negative;
    uint64_t value = read_int_bits(2, uint64_t(std::numeric_limits<int8_t>::max()), negative);
    // The sign alone decides, because a negative number is never zero: the single byte 40 hex has
    // no value bits but stands for -1.
    return negative || value != 0;
}

void TransactLogParser::read_bytes(char* dst, size_t size)
{
    // Copies across chunk borders. The next chunk is requested only while bytes are still missing,
    // so a read that ends exactly at a border does not touch the stream. If the input ends early,
    // dst may be partly filled when the exception is thrown.
    while (size > 0) {
        if (m_input_begin == m_input_end && !next_input_buffer())
            parser_error();
        size_t n = std::min(size, size_t(m_input_end - m_input_begin));
        std::memcpy(dst, m_input_begin, n);
        m_input_begin += n;
        dst += n;
        size -= n;
    }
}

float TransactLogParser::read_float()
{
    char bytes[sizeof(float)];
    read_bytes(bytes, sizeof bytes);
    // The bytes are gathered first because a number may straddle two chunks. They are then joined
    // lowest first, the counterpart of write_le in the encoder.
    uint32_t bits = uint32_t(read_le(bytes, sizeof bytes));
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double TransactLogParser::read_double()
{
    char bytes[sizeof(double)];
    read_bytes(bytes, sizeof bytes);
    uint64_t bits = read_le(bytes, sizeof bytes);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

const char* TransactLogParser::read_payload(size_t size)
{
    // If the payload lies within the current chunk, the result points straight into it and nothing
    // is copied. Otherwise it is collected in m_string_buffer. Either way the pointer is borrowed:
    // use it before the next read, which may move to another chunk or reuse the buffer.
    size_t available = size_t(m_input_end - m_input_begin);
    if (size <= available) {
        const char* data = m_input_begin;
        m_input_begin += size;
        return data;
    }
    // The buffer grows with the bytes that actually arrive, not with the
    // declared size, so a corrupt length ends at the end of the input with
    // BadTransactLog instead of in a huge allocation.
    m_string_buffer.clear();
    for (;;) {
        // For 10 bytes with 4 left in this chunk, the first round appends 4. After the next chunk
        // arrives, the second appends min(6, available), and input continues right behind those
        // bytes.
        size_t n = std::min(size - m_string_buffer.size(), available);
        m_string_buffer.append(m_input_begin, n);
        m_input_begin += n;
        if (m_string_buffer.size() == size)
            return m_string_buffer.data();
        if (!next_input_buffer())
            parser_error();
        available = size_t(m_input_end - m_input_begin);
    }
}

StringData TransactLogParser::read_string()
{
    size_t size = read_uint();
    // The limit is tested before any byte is collected, so an oversized string is refused at once.
    // read_binary has no such limit and relies on read_payload stopping at the end of the input.
    check(size <= 0xFFFFEF);
    return StringData(read_payload(size), size);
}

BinaryData TransactLogParser::read_binary()
{
    size_t size = read_uint();
    return BinaryData(read_payload(size), size);
}

Mixed TransactLogParser::read_mixed()
{
    // The counterpart of set_mixed: the inner type comes first and decides which fields follow, so
    // both switches must change together. Strings and binaries are built over the borrowed bytes
    // of read_payload. Any code not listed, including Mixed and the link types, falls out of the
    // switch to the error.
    switch (read_int32()) {
        case type_Int:
            return Mixed(read_int64());
        case type_Bool:
            return Mixed(read_bool());
        case type_String:
            return Mixed(read_string());
        case type_Binary:
            return Mixed(read_binary());
        case type_Table:
            return Mixed(Mixed::SubtableTag());
        case type_OldDateTime:
            return Mixed(Mixed::OldDateTimeTag(), read_int64());
        case type_Timestamp: {
            // Read into locals because C++ does not fix the order in which function arguments are
            // evaluated; nested in the Timestamp call, the nanoseconds could be read before the
            // seconds.
            int64_t seconds = read_int64();
            int32_t nanoseconds = read_int32();
            return Mixed(Timestamp(seconds, nanoseconds));
        }
        case type_Float:
            return Mixed(read_float());
        case type_Double:
            return Mixed(read_double());
    }
    parser_error();
}

void TransactLogParser::read_path_entries(size_t n)
{
    // Grows to at least half as much again: with room for 8, a request for 9 allocates 12 and one
    // for 20 allocates 20. Old entries are not copied, since the loop below overwrites the first
    // n. Only those n are meaningful afterwards.
    if (n > m_path_size) {
        size_t new_size = std::max(n, m_path_size + m_path_size / 2);
        m_path.reset(new size_t[new_size]);
        m_path_size = new_size;
    }
    for (size_t i = 0; i < n; ++i)
        m_path[i] = read_uint();
}

// Checks the number before it becomes a DataType, so an unknown code cannot pass as a valid type.
// The flag states which kind the caller expects: with link false a link type is an error, and with
// link true anything else is. This matches the encoder's separate instructions for plain and link
// columns.
DataType TransactLogParser::read_column_type(bool link)
{
    int32_t type = read_int32();
    switch (type) {
        case type_Int:
        case type_Bool:
        case type_String:
        case type_Binary:
        case type_Table:
        case type_Mixed:
        case type_OldDateTime:
        case type_Timestamp:
        case type_Float:
        case type_Double:
            check(!link);
            break;
        case type_Link:
        case type_LinkList:
            check(link);
            break;
        default:
            parser_error();
    }
    return DataType(type);
}

} // namespace _impl
} // namespace ombix
