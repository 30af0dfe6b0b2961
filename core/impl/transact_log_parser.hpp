/*
 * Turns the bytes of a transaction log into calls on a handler, one instruction at a time. For
 * each instruction a code byte picks a case, which reads the operands in their order in the log,
 * checks them and calls the matching handler method. All readers advance one shared position, so
 * an operand skipped or read out of order shifts everything after it. Instructions are delivered
 * as they are decoded, so a handler may already have acted on earlier ones when an exception ends
 * the parse.
 */
#ifndef OMBIX_IMPL_TRANSACT_LOG_PARSER_HPP
#define OMBIX_IMPL_TRANSACT_LOG_PARSER_HPP

#include "core/data_type.hpp"
#include "core/impl/input_stream.hpp"
#include "core/impl/transact_log_format.hpp"
#include "core/mixed.hpp"
#include "core/util/binary_data.hpp"
#include "core/util/buffer.hpp"
#include "core/util/string_data.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>

namespace ombix {
namespace _impl {

/// Reads a transaction log and hands each instruction, decoded and checked,
/// to a handler with the interface of `NullInstructionObserver`. A log may be
/// cut anywhere into chunks, inside operands included. Strings and binary
/// values reach the handler as views valid until the next operand is read.
class TransactLogParser {
public:
    /// Every malformed log: an unknown instruction code, input ending inside
    /// an instruction, an integer too long or too large for its type, an
    /// operand outside what the instruction allows, or a handler answering
    /// false.
    class BadTransactLog : public std::exception {
    public:
        const char* what() const noexcept override;
    };

    static constexpr size_t input_buffer_size = 1024;

    TransactLogParser();
    ~TransactLogParser() noexcept;

    /// Parses instructions until the stream ends; end of input between
    /// instructions is the normal end. Throws BadTransactLog, or whatever the
    /// stream or the handler throws.
    template <class InstructionHandler>
    void parse(NoCopyInputStream& in, InstructionHandler& handler);

    /// The parser's own 1024-byte buffer, which a caller may lend to a stream
    /// that needs somewhere to assemble its chunks.
    char* get_input_buffer() noexcept
    {
        // The memory goes with the parser, so the parser must outlive a stream that borrowed it.
        return m_input_buffer.get();
    }

private:
    std::unique_ptr<char[]> m_input_buffer;
    // Not owned; parse() sets it and next_input_buffer() pulls chunks from it.
    NoCopyInputStream* m_input = nullptr;
    // The unread bytes of the current chunk run from here up to m_input_end. Equal pointers mean
    // that the chunk is used up; both are null before the first chunk and after the stream has
    // ended.
    const char* m_input_begin = nullptr;
    const char* m_input_end = nullptr;
    // Holds a payload that crosses a chunk end. The next such payload overwrites it.
    util::StringBuffer m_string_buffer;
    // Reused from one path to the next, and null until a path with at least one entry arrives.
    // Handlers receive this raw pointer, so they must copy entries they want to keep.
    std::unique_ptr<size_t[]> m_path;
    // The capacity of m_path in entries, not the length of the current path, which the handler is
    // given separately.
    size_t m_path_size = 0;

    template <class InstructionHandler>
    void parse_one(InstructionHandler& handler);
    template <class InstructionHandler>
    void parse_set(Instruction variant, InstructionHandler& handler);

    [[noreturn]] static void parser_error();
    // Reads and handler calls stand inside the argument, so this must stay an ordinary call: an
    // assertion that compiles away would drop them along with the test.
    static void check(bool ok)
    {
        if (!ok)
            parser_error();
    }

    // Moves to the next non-empty chunk, or returns false at the end of the stream. Unread bytes
    // of the current chunk would be lost, so callers use up the range first.
    bool next_input_buffer();
    bool has_next()
    {
        // Asked between instructions, where the end of input is allowed. The same condition in
        // read_byte() throws, because there a byte is required.
        return m_input_begin != m_input_end || next_input_buffer();
    }
    unsigned char read_byte()
    {
        if (m_input_begin == m_input_end && !next_input_buffer())
            parser_error();
        return static_cast<unsigned char>(*m_input_begin++);
    }
    /// The magnitude of an integer of at most `max_bytes` bytes whose value
    /// may not exceed `max`, and its negative mark.
    uint64_t read_int_bits(unsigned max_bytes, uint64_t max, bool& negative);
    // Most operands are one byte: those are decoded inline.
    size_t read_uint()
    {
        if (m_input_begin != m_input_end) {
            unsigned char byte = static_cast<unsigned char>(*m_input_begin);
            // Below 0x40 both the continuation bit and the negative mark are clear, so the byte is
            // the value itself. Any other byte is left unconsumed, because read_uint_slow()
            // decodes the integer from its first byte.
            if (byte < 0x40) {
                ++m_input_begin;
                return byte;
            }
        }
        return read_uint_slow();
    }
    int64_t read_int64()
    {
        if (m_input_begin != m_input_end) {
            unsigned char byte = static_cast<unsigned char>(*m_input_begin);
            if (byte < 0x80) {
                ++m_input_begin;
                // Bit 7 is clear, so this is the whole integer: 0x05 gives 5, 0x40 gives ~0 = -1
                // and 0x43 gives ~3 = -4.
                return byte & 0x40 ? ~int64_t(byte & 0x3F) : int64_t(byte);
            }
        }
        return read_int64_slow();
    }
    int32_t read_int32()
    {
        if (m_input_begin != m_input_end) {
            unsigned char byte = static_cast<unsigned char>(*m_input_begin);
            if (byte < 0x80) {
                ++m_input_begin;
                // A one-byte magnitude is at most 63, so no range check is needed here; longer
                // encodings get theirs in read_int32_slow().
                return byte & 0x40 ? ~int32_t(byte & 0x3F) : int32_t(byte);
            }
        }
        return read_int32_slow();
    }
    size_t read_uint_slow();
    int64_t read_int64_slow();
    int32_t read_int32_slow();
    bool read_bool();
    float read_float();
    double read_double();
    void read_bytes(char* dst, size_t size);
    StringData read_string();
    BinaryData read_binary();
    /// The payload of `size` bytes: in place when the current chunk holds it,
    /// else assembled in the string buffer (zero-terminated).
    const char* read_payload(size_t size);
    Mixed read_mixed();
    /// Reads `n` unsigned entries into the path buffer.
    void read_path_entries(size_t n);
    DataType read_column_type(bool link);
};


// Implementation

template <class InstructionHandler>
void TransactLogParser::parse(NoCopyInputStream& in, InstructionHandler& handler)
{
    // Clearing the range as well drops what an earlier parse left unread when it threw, so the
    // same parser can be used again.
    m_input = &in;
    m_input_begin = m_input_end = nullptr;
    // Apart from the position, nothing carries over between instructions. Which table, descriptor
    // or link list is selected is for the handler to remember.
    while (has_next())
        parse_one(handler);
}

// Serves the three set instructions, which share one layout: type, column, row, value. Only
// instr_SetUnique has a row count between the row and the value; for the others the handler
// receives 0 in that place, and variant tells it which instruction it was.
template <class InstructionHandler>
void TransactLogParser::parse_set(Instruction variant, InstructionHandler& handler)
{
    // This is the type of the value in the log. The parser knows nothing of the table's columns,
    // so whether the type suits the column is for the handler to judge.
    int32_t type = read_int32();
    size_t col = read_uint();
    size_t row = read_uint();
    size_t prior_num_rows = variant == instr_SetUnique ? read_uint() : 0;
    bool ok;
    switch (type) {
        case type_Int:
            ok = handler.set_int(col, row, read_int64(), variant, prior_num_rows);
            break;
        case type_Bool:
            ok = handler.set_bool(col, row, read_bool(), variant, prior_num_rows);
            break;
        case type_Float:
            ok = handler.set_float(col, row, read_float(), variant, prior_num_rows);
            break;
        case type_Double:
            ok = handler.set_double(col, row, read_double(), variant, prior_num_rows);
            break;
        case type_String:
            ok = handler.set_string(col, row, read_string(), variant, prior_num_rows);
            break;
        case type_Binary:
            ok = handler.set_binary(col, row, read_binary(), variant, prior_num_rows);
            break;
        case type_OldDateTime:
            ok = handler.set_olddatetime(col, row, read_int64(), variant, prior_num_rows);
            break;
        case type_Timestamp: {
            // Each operand gets its own statement, which fixes the order in which the two are
            // read.
            int64_t seconds = read_int64();
            int32_t nanoseconds = read_int32();
            ok = handler.set_timestamp(col, row, seconds, nanoseconds, variant, prior_num_rows);
            break;
        }
        case type_Table:
            ok = handler.set_table(col, row, variant, prior_num_rows);
            break;
        case type_Mixed:
            ok = handler.set_mixed(col, row, read_mixed(), variant, prior_num_rows);
            break;
        case type_Link: {
            // Both numbers reach the handler as read; nothing is subtracted here.
            size_t target_row_plus_one = read_uint();
            size_t target_table = read_uint();
            ok = handler.set_link(col, row, target_row_plus_one, target_table, variant, prior_num_rows);
            break;
        }
        case set_type_null:
            ok = handler.set_null(col, row, variant, prior_num_rows);
            break;
        default:
            // The length of the value depends on its type, so after an unknown type the start of
            // the next instruction cannot be found.
            parser_error();
    }
    check(ok);
}

// C++ leaves the evaluation order of arguments unspecified, so at most one read stands inside a
// handler call and the other operands go into locals first. A string is read after the other
// operands, because a later read could replace the chunk or the buffer that its view points into.
template <class InstructionHandler>
void TransactLogParser::parse_one(InstructionHandler& handler)
{
    // The relations checked between operands hold in every log a sound writer
    // produces; a log that breaks them would make a handler index past the
    // end of a table, a row range or a list.
    Instruction instr = Instruction(read_byte());
    switch (instr) {
        case instr_InsertGroupTable: {
            size_t table_ndx = read_uint();
            size_t prior_num_tables = read_uint();
            // Equality is allowed: with 3 tables, index 3 appends. Erasing needs an existing
            // table, so the test in the next case is strict.
            check(table_ndx <= prior_num_tables);
            check(handler.insert_group_table(table_ndx, prior_num_tables, read_string()));
            return;
        }
        case instr_EraseGroupTable: {
            size_t table_ndx = read_uint();
            size_t prior_num_tables = read_uint();
            check(table_ndx < prior_num_tables);
            check(handler.erase_group_table(table_ndx, prior_num_tables));
            return;
        }
        case instr_RenameGroupTable: {
            size_t table_ndx = read_uint();
            check(handler.rename_group_table(table_ndx, read_string()));
            return;
        }
        case instr_SelectTable: {
            int32_t levels = read_int32();
            // The sign is tested before the conversion to size_t, which would turn -1 into a huge
            // count. The upper limit keeps the path at 2048 entries or fewer.
            check(0 <= levels && levels <= 1024);
            size_t group_level_ndx = read_uint();
            // A level takes two entries, so 3 levels read 6 numbers. The handler is told the
            // number of levels, not of entries, and with 0 levels its pointer may be null.
            read_path_entries(size_t(levels) * 2);
            check(handler.select_table(group_level_ndx, size_t(levels), m_path.get()));
            return;
        }
        case instr_Set:
        case instr_SetUnique:
        case instr_SetDefault:
            parse_set(instr, handler);
            return;
        case instr_AddInt: {
            size_t col = read_uint();
            size_t row = read_uint();
            check(handler.add_int(col, row, read_int64()));
            return;
        }
        case instr_NullifyLink: {
            size_t col = read_uint();
            size_t row = read_uint();
            check(handler.nullify_link(col, row, read_uint()));
            return;
        }
        case instr_InsertSubstring: {
            size_t col = read_uint();
            size_t row = read_uint();
            size_t pos = read_uint();
            check(handler.insert_substring(col, row, pos, read_string()));
            return;
        }
        case instr_EraseSubstring: {
            size_t col = read_uint();
            size_t row = read_uint();
            size_t pos = read_uint();
            check(handler.erase_substring(col, row, pos, read_uint()));
            return;
        }
        case instr_InsertEmptyRows: {
            size_t row = read_uint();
            size_t num_rows = read_uint();
            size_t prior_num_rows = read_uint();
            bool unordered = read_bool();
            // The second half makes sure that prior_num_rows + num_rows still fits in size_t. It
            // is written as a subtraction because the sum could wrap and pass the test.
            check(row <= prior_num_rows && num_rows <= std::numeric_limits<size_t>::max() - prior_num_rows);
            check(handler.insert_empty_rows(row, num_rows, prior_num_rows, unordered));
            return;
        }
        case instr_EraseRows: {
            size_t row = read_uint();
            size_t num_rows = read_uint();
            size_t prior_num_rows = read_uint();
            bool unordered = read_bool();
            // The order of the two halves matters: the first keeps prior_num_rows - row from
            // wrapping. With 10 rows and row 8, at most 2 rows may be erased; row 10 passes with 0
            // rows.
            check(row <= prior_num_rows && num_rows <= prior_num_rows - row);
            check(handler.erase_rows(row, num_rows, prior_num_rows, unordered));
            return;
        }
        case instr_SwapRows: {
            size_t row_1 = read_uint();
            check(handler.swap_rows(row_1, read_uint()));
            return;
        }
        case instr_MoveRow: {
            size_t from_row = read_uint();
            check(handler.move_row(from_row, read_uint()));
            return;
        }
        case instr_MergeRows: {
            size_t row = read_uint();
            check(handler.merge_rows(row, read_uint()));
            return;
        }
        case instr_ClearTable:
            check(handler.clear_table(read_uint()));
            return;
        case instr_OptimizeTable:
            check(handler.optimize_table());
            return;
        case instr_SelectDescriptor: {
            int32_t levels = read_int32();
            check(0 <= levels && levels <= 1024);
            // One entry a level here, against two in instr_SelectTable.
            read_path_entries(size_t(levels));
            check(handler.select_descriptor(size_t(levels), m_path.get()));
            return;
        }
        case instr_InsertColumn:
        case instr_InsertNullableColumn: {
            size_t col = read_uint();
            // Passing false turns link types away: they need the target table and backlink column
            // that instr_InsertLinkColumn carries.
            DataType type = read_column_type(false);
            StringData name = read_string();
            bool nullable = instr == instr_InsertNullableColumn;
            // A nullable Mixed column is treated as a malformed log, so the handler is never asked
            // to create one.
            check(!(nullable && type == type_Mixed));
            check(handler.insert_column(col, type, name, nullable));
            return;
        }
        case instr_InsertLinkColumn: {
            size_t col = read_uint();
            DataType type = read_column_type(true);
            size_t link_target_table_ndx = read_uint();
            size_t backlink_col = read_uint();
            // In the log the name follows the two indices, although the handler takes it before
            // them. The reads must keep the order of the log.
            check(handler.insert_link_column(col, type, read_string(), link_target_table_ndx, backlink_col));
            return;
        }
        case instr_EraseColumn:
            check(handler.erase_column(read_uint()));
            return;
        case instr_EraseLinkColumn: {
            size_t col = read_uint();
            size_t link_target_table_ndx = read_uint();
            check(handler.erase_link_column(col, link_target_table_ndx, read_uint()));
            return;
        }
        case instr_RenameColumn: {
            size_t col = read_uint();
            check(handler.rename_column(col, read_string()));
            return;
        }
        case instr_AddSearchIndex:
            check(handler.add_search_index(read_uint()));
            return;
        case instr_RemoveSearchIndex:
            check(handler.remove_search_index(read_uint()));
            return;
        case instr_SetLinkType: {
            size_t col = read_uint();
            int32_t link_type = read_int32();
            // Any other code is stopped here, so the handler has two values to deal with.
            check(link_type == 0 || link_type == 1);
            check(handler.set_link_type(col, link_type));
            return;
        }
        case instr_SelectLinkList: {
            size_t col = read_uint();
            size_t row = read_uint();
            check(handler.select_link_list(col, row, read_uint()));
            return;
        }
        case instr_LinkListSet:
        case instr_LinkListInsert:
        case instr_LinkListNullify:
        case instr_LinkListErase: {
            size_t link_ndx = read_uint();
            // The nullify and erase forms have no target row in the log; reading one for them
            // would swallow prior_size. Their 0 is a filler that the handler does not receive.
            size_t target_row = instr == instr_LinkListSet || instr == instr_LinkListInsert ? read_uint() : 0;
            size_t prior_size = read_uint();
            // An insertion may append; every other operation names an existing link.
            check(instr == instr_LinkListInsert ? link_ndx <= prior_size : link_ndx < prior_size);
            bool ok;
            if (instr == instr_LinkListSet)
                ok = handler.link_list_set(link_ndx, target_row, prior_size);
            else if (instr == instr_LinkListInsert)
                ok = handler.link_list_insert(link_ndx, target_row, prior_size);
            else if (instr == instr_LinkListNullify)
                ok = handler.link_list_nullify(link_ndx, prior_size);
            else
                ok = handler.link_list_erase(link_ndx, prior_size);
            check(ok);
            return;
        }
        case instr_LinkListMove: {
            size_t from_link_ndx = read_uint();
            check(handler.link_list_move(from_link_ndx, read_uint()));
            return;
        }
        case instr_LinkListSwap: {
            size_t link_1_ndx = read_uint();
            check(handler.link_list_swap(link_1_ndx, read_uint()));
            return;
        }
        case instr_LinkListClear:
            check(handler.link_list_clear(read_uint()));
            return;
        case instr_LinkListSetAll: {
            // Values are read one at a time: a corrupt count runs into the end
            // of the input instead of into a huge allocation.
            size_t count = read_uint();
            // The handler sees separate link_list_set calls with count as the prior size, and a
            // count of 0 makes none. If a later value is missing or refused, the earlier calls
            // have already been made.
            for (size_t i = 0; i < count; ++i)
                check(handler.link_list_set(i, read_uint(), count));
            return;
        }
        case instr_AddRowWithKey: {
            size_t row = read_uint();
            size_t prior_num_rows = read_uint();
            size_t key_col = read_uint();
            int64_t key = read_int64();
            // Equality places the new row after the last one.
            check(row <= prior_num_rows);
            check(handler.add_row_with_key(row, prior_num_rows, key_col, key));
            return;
        }
    }
    // Reached by a code that matches no case, since each case returns by itself. Its operands are
    // unknown, so it cannot be skipped.
    parser_error();
}

} // namespace _impl
} // namespace ombix

#endif
