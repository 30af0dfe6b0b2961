/*
 * Turns single data changes into bytes of the transaction log. Each method reserves the worst-case
 * size of its instruction through the stream, writes the instruction code and its operands through
 * a local pointer, and publishes the new write position with advance(), so what was written before
 * that point does not yet count as log content. Integers take the variable-length form of
 * encode_int, while strings and binaries are a length followed by raw bytes. Row and cell operands
 * do not name their table, descriptor or link list: they apply to the one selected by the latest
 * select instruction, which the caller must have written first. The state shared between calls is
 * the free window, so one call must finish before the next begins.
 */
#include "core/impl/transact_log_encoder.hpp"

#include "core/util/buffer.hpp"
#include "core/util/terminate.hpp"

namespace ombix {
namespace _impl {

namespace {

// Floats and doubles travel as little-endian IEEE bytes whatever the host.
char* write_le(char* ptr, uint64_t bits, size_t size) noexcept
{
    // The lowest byte goes first: 1.0f has the bits 0x3F800000 and is written as 00 00 80 3F.
    // Shifting the value instead of copying its memory makes the result independent of host byte
    // order.
    for (size_t i = 0; i < size; ++i)
        *ptr++ = char(bits >> (8 * i));
    return ptr;
}

// Copying the bytes keeps the exact bit pattern, including negative zero and NaN payloads, without
// breaking aliasing rules. The 32 bits are widened when passed to write_le, whose size argument of
// 4 drops the zero upper half.
uint32_t float_bits(float value) noexcept
{
    uint32_t bits;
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
// Both sizes already include ten bytes for one integer operand, the value or a length: 1 + 1 + 10
// + 10 is 22 for code, type, column and row, and 32 with that operand. The row count of the unique
// variant adds ten more.
constexpr size_t set_unique_head_size = 42;

} // namespace


// TransactLogEncoder

size_t TransactLogEncoder::add_size(size_t a, size_t b)
{
    // Comparing against the maximum minus b keeps the test itself from wrapping. With b = 32, the
    // largest accepted a is the maximum minus 32. The exception leaves before anything is reserved
    // or written.
    if (a > std::numeric_limits<size_t>::max() - b)
        throw util::BufferSizeOverflow();
    return a + b;
}

// Writes the part shared by the set instructions and returns the position after it. It neither
// reserves nor advances, so the caller must have reserved room for the head together with its own
// value, and must call advance() at the end.
char* TransactLogEncoder::write_set_head(char* ptr, Instruction variant, int type, size_t col, size_t row) noexcept
{
    *ptr++ = char(variant);
    // The reserved sizes count one byte for the type, which holds as long as the code lies between
    // -64 and 63. A code outside that range would take more bytes and the sizes would have to
    // grow.
    ptr = encode_int(ptr, int32_t(type));
    ptr = encode_int(ptr, col);
    return encode_int(ptr, row);
}

// The fixed 21 bytes are the code plus two integers of up to ten bytes. The index is a column or a
// group-level table, depending on the instruction.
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
    // One code byte and three integers of at most ten bytes give 31. The name's own size is added
    // with the overflow check because it comes from the caller.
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

// Each level contributes a column and a row. The subtable at column 3, row 7 of group-level table
// 2 is written as the code followed by 1, 2, 3, 7; with levels = 0 the path is not read and the
// table itself is selected.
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

// Setting column 2, row 5 to 300 gives the code, the type, 02, 05 and then AC 02: the low seven
// bits of 300 with the continuation bit, then the remaining 2.
void TransactLogEncoder::set_int(size_t col, size_t row, int64_t value, Instruction variant, size_t prior_num_rows)
{
    bool unique = variant == instr_SetUnique;
    char* ptr = reserve(unique ? set_unique_head_size : set_head_size);
    ptr = write_set_head(ptr, variant, type_Int, col, row);
    // The row count stands before the value and is present only in the unique variant, so a reader
    // has to look at the instruction code before it can interpret the operand after the row.
    if (unique)
        ptr = encode_int(ptr, prior_num_rows);
    ptr = encode_int(ptr, value);
    advance(ptr);
}

void TransactLogEncoder::set_bool(size_t col, size_t row, bool value, Instruction variant)
{
    // The head needs 22 bytes and the value is one raw byte.
    char* ptr = reserve(23);
    ptr = write_set_head(ptr, variant, type_Bool, col, row);
    *ptr++ = char(value ? 1 : 0);
    advance(ptr);
}

void TransactLogEncoder::set_float(size_t col, size_t row, float value, Instruction variant)
{
    char* ptr = reserve(set_head_size);
    ptr = write_set_head(ptr, variant, type_Float, col, row);
    // Always four bytes, with no length or continuation bits, so the 26 bytes in total fit the 32
    // reserved.
    ptr = write_le(ptr, float_bits(value), sizeof(float));
    advance(ptr);
}

void TransactLogEncoder::set_double(size_t col, size_t row, double value, Instruction variant)
{
    char* ptr = reserve(set_head_size);
    ptr = write_set_head(ptr, variant, type_Double, col, row);
    // Eight fixed bytes after a head of at most 22 make 30, within the 32 reserved.
    ptr = write_le(ptr, double_bits(value), sizeof(double));
    advance(ptr);
}

void TransactLogEncoder::set_string(size_t col, size_t row, StringData value, Instruction variant,
                                    size_t prior_num_rows)
{
    // Null has to be told apart before the size is used. An empty but non-null string goes on
    // below and is written as a string of length 0, so the two remain distinct in the log.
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
        // The row count of 0 is a filler: set_null writes it only for instr_SetUnique, which is
        // not a variant meant for binaries.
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
    // The value is signed, so times below zero are kept: -1 takes the single byte 0x40, where bit
    // 6 of the last byte marks a negative number.
    ptr = encode_int(ptr, value);
    advance(ptr);
}

void TransactLogEncoder::set_timestamp(size_t col, size_t row, int64_t seconds, int32_t nanoseconds,
                                       Instruction variant)
{
    // Head 22, seconds up to 10 and 32-bit nanoseconds up to 5 come to 37, which fits.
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
    // The payload size must be known before the single reservation. It stays 0 for types whose
    // value fits in the fixed allowance.
    size_t payload = 0;
    if (type == type_String)
        payload = value.get_string().size();
    else if (type == type_Binary)
        payload = value.get_binary().size();
    char* ptr = reserve(add_size(payload, set_head_size + 1 + 10));
    ptr = write_set_head(ptr, variant, type_Mixed, col, row);
    // This second type is that of the contained value; the one in the head only says that the
    // column is mixed. A reader needs it to choose how to decode what follows.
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
        // A subtable has no value bytes, so the instruction ends after the type.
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
        // These cases end the process before advance() is reached, so they have no break and the
        // half-written bytes do not become part of the log.
        case type_Mixed:
            util::terminate("Mixed in Mixed not possible", __FILE__, __LINE__);
        case type_Link:
        case type_LinkList:
            util::terminate("Link types in Mixed not supported.", __FILE__, __LINE__);
        default:
            util::terminate("Invalid Mixed.", __FILE__, __LINE__);
    }
    advance(ptr);
}

void TransactLogEncoder::set_link(size_t col, size_t row, size_t target_row, size_t target_group_level_ndx,
                                  Instruction variant)
{
    char* ptr = reserve(42);
    ptr = write_set_head(ptr, variant, type_Link, col, row);
    // The null link (npos) becomes 0 through the wrap-around.
    ptr = encode_int(ptr, size_t(target_row + 1));
    // The target table is written for the null link too, so the instruction has the same shape in
    // both cases. Target row 4 is stored as 5, which leaves 0 free for null.
    ptr = encode_int(ptr, target_group_level_ndx);
    advance(ptr);
}

// The null marker takes the place of the type and no value follows. Null strings and null binaries
// arrive here as well, so a null is logged the same way whichever setter was called.
void TransactLogEncoder::set_null(size_t col, size_t row, Instruction variant, size_t prior_num_rows)
{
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
    // Code and four integers make 41: column, row, position and text length. The text is last,
    // directly after its length.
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

// The flag passes through encode_int like the numbers and becomes one byte, 0 or 1. The same holds
// in erase_rows, where row 2, one row, five prior rows and unordered give the code and then 02 01
// 05 01.
void TransactLogEncoder::insert_empty_rows(size_t row, size_t num_rows, size_t prior_num_rows, bool unordered)
{
    append_simple(instr_InsertEmptyRows, row, num_rows, prior_num_rows, unordered);
}

// The key is signed and may be negative, unlike the three indexes and counts before it.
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
    // With no operands the instruction is its code byte alone.
    append_simple(instr_OptimizeTable);
}

void TransactLogEncoder::select_descriptor(size_t levels, const size_t* path)
{
    // The path is read during this call only, so the caller may reuse its buffer afterwards. With
    // levels = 0 the code and a count of 0 are written, which selects the root descriptor.
    append_list(instr_SelectDescriptor, levels, [path](size_t i) {
        return path[i];
    });
}

void TransactLogEncoder::insert_column(size_t col, DataType type, StringData name, bool nullable)
{
    // Nullability is carried by the choice of instruction code, not by an operand; the operands
    // are the same for both. The 22 bytes are code, column, a one-byte type and the name's length.
    char* ptr = reserve(add_size(name.size(), 22));
    *ptr++ = char(nullable ? instr_InsertNullableColumn : instr_InsertColumn);
    ptr = encode_int(ptr, col);
    ptr = encode_int(ptr, int32_t(type));
    ptr = encode_int(ptr, name.size());
    ptr = write_bytes(ptr, name.data(), name.size());
    advance(ptr);
}

// The target table and backlink column stand between the type and the name, adding two integers to
// the plain form: 22 + 20 = 42. The backlink column must already be known, since its index is part
// of the instruction.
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

// Repeats the target table and backlink column, so the caller has to look both up while the column
// still exists.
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

// The link-list instructions below carry only positions within a list, so they refer to the list
// chosen here until another one is selected.
void TransactLogEncoder::select_link_list(size_t col, size_t row, size_t target_group_level_ndx)
{
    append_simple(instr_SelectLinkList, col, row, target_group_level_ndx);
}

void TransactLogEncoder::link_list_set(size_t link_ndx, size_t target_row, size_t prior_size)
{
    append_simple(instr_LinkListSet, link_ndx, target_row, prior_size);
}

// prior_size is the number of links before the insertion. It is written as given, with no check
// against link_ndx; inserting at the end of a list of three passes 3 for both.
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

// Has the same operands as link_list_erase; only the code tells a reader that the link was
// nullified rather than erased.
void TransactLogEncoder::link_list_nullify(size_t link_ndx, size_t prior_size)
{
    append_simple(instr_LinkListNullify, link_ndx, prior_size);
}

void TransactLogEncoder::link_list_clear(size_t prior_size)
{
    append_simple(instr_LinkListClear, prior_size);
}

} // namespace _impl
} // namespace ombix
