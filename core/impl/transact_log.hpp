#ifndef OMBIX_IMPL_TRANSACT_LOG_HPP
#define OMBIX_IMPL_TRANSACT_LOG_HPP

// The transaction log: a plain concatenation of instructions (one code byte,
// then the operands; no header, length, padding or checksum). Integers use a
// variable-length form: 7 bits per continuation byte (bit 0x80 set), then a
// last byte holding 6 bits and, in bit 0x40, the mark of a negative value
// stored as its complement. Strings and binary values are a length and the
// bytes; floats and doubles their little-endian IEEE bytes.
//
// Writers: `TransactLogEncoder` appends instructions to a `TransactLogStream`;
// `TransactLogConvenientEncoder` (the first half of every `Replication`) turns
// accessor-level changes into instructions and keeps the log free of repeated
// select instructions. Readers: `TransactLogParser` decodes a log from a
// `NoCopyInputStream` into a handler, checking everything it reads.

#include "core/data_type.hpp"
#include "core/impl/input_stream.hpp"
#include "core/mixed.hpp"
#include "core/util/binary_data.hpp"
#include "core/util/buffer.hpp"
#include "core/util/string_data.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>

namespace ombix {

class ColumnSpec;

namespace _impl {

static_assert(sizeof(size_t) == 8, "log operands and paths are 64-bit");

/// Instruction codes. 0, 4, 27 and 41..255 are never written and never read.
enum Instruction : unsigned char {
    instr_InsertGroupTable = 1,
    instr_EraseGroupTable = 2,
    instr_RenameGroupTable = 3,
    instr_SelectTable = 5,
    instr_Set = 6,
    instr_SetUnique = 7,
    instr_SetDefault = 8,
    instr_AddInt = 9,
    instr_NullifyLink = 10,
    instr_InsertSubstring = 11,
    instr_EraseSubstring = 12,
    instr_InsertEmptyRows = 13,
    instr_EraseRows = 14,
    instr_SwapRows = 15,
    instr_MoveRow = 16,
    instr_MergeRows = 17,
    instr_ClearTable = 18,
    instr_OptimizeTable = 19,
    instr_SelectDescriptor = 20,
    instr_InsertColumn = 21,
    instr_InsertLinkColumn = 22,
    instr_InsertNullableColumn = 23,
    instr_EraseColumn = 24,
    instr_EraseLinkColumn = 25,
    instr_RenameColumn = 26,
    instr_AddSearchIndex = 28,
    instr_RemoveSearchIndex = 29,
    instr_SetLinkType = 30,
    instr_SelectLinkList = 31,
    instr_LinkListSet = 32,
    instr_LinkListInsert = 33,
    instr_LinkListMove = 34,
    instr_LinkListSwap = 35,
    instr_LinkListErase = 36,
    instr_LinkListNullify = 37,
    instr_LinkListClear = 38,
    instr_LinkListSetAll = 39,
    instr_AddRowWithKey = 40,
};
using TransactLogInstruction = Instruction;

/// The type byte of a set instruction that makes the cell null.
constexpr int set_type_null = -1;

/// Where the encoder writes. The encoder keeps a free window [begin, end) in
/// the stream's buffer and writes into it directly; it calls these only when
/// the window is too small.
class TransactLogStream {
public:
    /// Makes at least `n` bytes free after the write position `*free_begin`
    /// and returns the new free window. Throws `util::BufferSizeOverflow` or an
    /// allocation failure, leaving the written bytes as they were.
    virtual void transact_log_reserve(size_t n, char** free_begin, char** free_end) = 0;
    /// Copies `size` bytes to the write position `*free_begin` and returns the
    /// free window after them. Failures as for `transact_log_reserve`.
    virtual void transact_log_append(const char* data, size_t size, char** free_begin, char** free_end) = 0;

protected:
    ~TransactLogStream() = default;
};

/// Byte-level writer: one append step per instruction shape, operands given
/// as indexes. Every step reserves its worst-case size once, then writes
/// without further checks. Not thread-safe; used by the thread holding the
/// write transaction.
class TransactLogEncoder {
public:
    explicit TransactLogEncoder(TransactLogStream& stream) noexcept
        : m_stream(&stream)
    {
    }

    /// Sets the free window (the stream does this when a transaction starts).
    void set_buffer(char* free_begin, char* free_end) noexcept
    {
        m_free_begin = free_begin;
        m_free_end = free_end;
    }
    /// The write position: the end of what was written so far.
    char* write_position() const noexcept
    {
        return m_free_begin;
    }

    void insert_group_table(size_t table_ndx, size_t prior_num_tables, StringData name);
    void erase_group_table(size_t table_ndx, size_t prior_num_tables);
    void rename_group_table(size_t table_ndx, StringData new_name);
    /// `path` holds 2 × `levels` entries: (column, row) pairs from the
    /// group-level table down to the subtable.
    void select_table(size_t group_level_ndx, size_t levels, const size_t* path);

    // Set instructions. `variant` is instr_Set, instr_SetDefault or
    // instr_SetUnique; only integer, string and null writes take
    // instr_SetUnique, which adds `prior_num_rows` (ignored otherwise).
    void set_int(size_t col, size_t row, int64_t value, Instruction variant, size_t prior_num_rows);
    void set_bool(size_t col, size_t row, bool value, Instruction variant);
    void set_float(size_t col, size_t row, float value, Instruction variant);
    void set_double(size_t col, size_t row, double value, Instruction variant);
    /// A null string writes what `set_null` writes.
    void set_string(size_t col, size_t row, StringData value, Instruction variant, size_t prior_num_rows);
    /// A null value writes what `set_null` writes.
    void set_binary(size_t col, size_t row, BinaryData value, Instruction variant);
    void set_olddatetime(size_t col, size_t row, int64_t value, Instruction variant);
    void set_timestamp(size_t col, size_t row, int64_t seconds, int32_t nanoseconds, Instruction variant);
    void set_table(size_t col, size_t row, Instruction variant);
    /// Ends the process when the value's type cannot be held by a Mixed.
    void set_mixed(size_t col, size_t row, const Mixed& value, Instruction variant);
    /// `target_row` is npos for the null link.
    void set_link(size_t col, size_t row, size_t target_row, size_t target_group_level_ndx, Instruction variant);
    void set_null(size_t col, size_t row, Instruction variant, size_t prior_num_rows);

    void add_int(size_t col, size_t row, int64_t amount);
    void nullify_link(size_t col, size_t row, size_t target_group_level_ndx);
    void insert_substring(size_t col, size_t row, size_t pos, StringData text);
    void erase_substring(size_t col, size_t row, size_t pos, size_t size);
    void insert_empty_rows(size_t row, size_t num_rows, size_t prior_num_rows, bool unordered);
    void add_row_with_key(size_t row, size_t prior_num_rows, size_t key_col, int64_t key);
    void erase_rows(size_t row, size_t num_rows, size_t prior_num_rows, bool unordered);
    void swap_rows(size_t row_1, size_t row_2);
    void move_row(size_t from_row, size_t to_row);
    void merge_rows(size_t row, size_t into_row);
    void clear_table(size_t prior_num_rows);
    void optimize_table();

    /// `path` holds `levels` column indexes from the root descriptor down.
    void select_descriptor(size_t levels, const size_t* path);
    void insert_column(size_t col, DataType type, StringData name, bool nullable);
    void insert_link_column(size_t col, DataType type, StringData name, size_t link_target_table_ndx,
                            size_t backlink_col);
    void erase_column(size_t col);
    void erase_link_column(size_t col, size_t link_target_table_ndx, size_t backlink_col);
    void rename_column(size_t col, StringData name);
    void add_search_index(size_t col);
    void remove_search_index(size_t col);
    void set_link_type(size_t col, int32_t link_type);

    void select_link_list(size_t col, size_t row, size_t target_group_level_ndx);
    void link_list_set(size_t link_ndx, size_t target_row, size_t prior_size);
    void link_list_insert(size_t link_ndx, size_t target_row, size_t prior_size);
    void link_list_move(size_t from_link_ndx, size_t to_link_ndx);
    void link_list_swap(size_t link_1_ndx, size_t link_2_ndx);
    void link_list_erase(size_t link_ndx, size_t prior_size);
    void link_list_nullify(size_t link_ndx, size_t prior_size);
    void link_list_clear(size_t prior_size);
    /// Writes `count` target rows, `get(i)` giving the i-th.
    template <class Get>
    void link_list_set_all(size_t count, Get&& get);

    /// Writes `value` in the variable-length form at `ptr` and returns the
    /// position after it (at most 10 bytes for 64 bits, 5 for 32 bits).
    template <class T>
    static char* encode_int(char* ptr, T value) noexcept;

private:
    // Worst-case operand sizes.
    static constexpr size_t max_enc_bytes_per_int = 10;
    static constexpr size_t max_enc_bytes_per_double = sizeof(double);
    static constexpr size_t max_enc_bytes_per_num =
        max_enc_bytes_per_int < max_enc_bytes_per_double ? max_enc_bytes_per_double : max_enc_bytes_per_int;

    TransactLogStream* m_stream;
    char* m_free_begin = nullptr;
    char* m_free_end = nullptr;

    /// Makes `n` bytes free and answers the write position.
    char* reserve(size_t n)
    {
        if (size_t(m_free_end - m_free_begin) < n)
            m_stream->transact_log_reserve(n, &m_free_begin, &m_free_end);
        return m_free_begin;
    }
    void advance(char* ptr) noexcept
    {
        m_free_begin = ptr;
    }
    /// `a` + `b`, or util::BufferSizeOverflow when that overflows.
    static size_t add_size(size_t a, size_t b);

    template <class... Ints>
    void append_simple(Instruction instr, Ints... operands);
    char* write_set_head(char* ptr, Instruction variant, int type, size_t col, size_t row) noexcept;
    static char* write_bytes(char* ptr, const char* data, size_t size) noexcept
    {
        if (size)
            std::memcpy(ptr, data, size);
        return ptr + size;
    }
    void append_string_instr(Instruction instr, size_t col, StringData name, size_t extra);
    /// Writes a count-prefixed list of integers, reserving for 8 at a time.
    template <class Get>
    void append_list(Instruction instr, size_t count, Get&& get);
};


// What the convenient encoder needs of the accessors it is given. The table,
// descriptor and link-list accessors implement these; the encoder compares
// them by address (to remember selections) and asks only what is listed.

/// A table accessor, group-level or a subtable.
class TransactLogTable {
public:
    /// The current number of rows.
    virtual size_t log_row_count() const noexcept = 0;
    /// Writes the table's path into [begin, end) and answers the end of what
    /// was written, or null when it does not fit. The path is the table's
    /// index in its parent, then, for a subtable, the subtable column's index
    /// and the parent table's own path in turn; the last entry is the
    /// group-level table's index.
    virtual size_t* log_record_path(size_t* begin, size_t* end) const noexcept = 0;
    /// The group-level index of the target table of link column `col`.
    virtual size_t log_link_target_index(size_t col) const = 0;
    /// The index, in the target table, of the backlink column that mirrors
    /// link column `col`.
    virtual size_t log_link_backlink_column(size_t col) const = 0;
    /// The index of this table's backlink column for the link column
    /// `origin_col` of the group-level table `origin_table_ndx`.
    virtual size_t log_backlink_column(size_t origin_table_ndx, size_t origin_col) const = 0;

protected:
    ~TransactLogTable() = default;
};

/// A descriptor (table schema accessor), root or subtable descriptor.
class TransactLogDescriptor {
public:
    /// The table whose root descriptor this descriptor is or lies under.
    virtual const TransactLogTable& log_root_table() const noexcept = 0;
    /// The column specification; its address identifies the descriptor.
    virtual const ColumnSpec* log_spec() const noexcept = 0;
    /// Writes, ending at `end`, the subtable column indexes leading from the
    /// root descriptor down to this one, and answers where they begin (`end`
    /// for a root descriptor), or null when [begin, end) is too small.
    virtual size_t* log_record_path_backwards(size_t* begin, size_t* end) const noexcept = 0;
    /// The public type of column `col`.
    virtual DataType log_column_type(size_t col) const = 0;

protected:
    ~TransactLogDescriptor() = default;
};

/// A link list accessor (the list of one row's link-list cell).
class TransactLogLinkList {
public:
    virtual size_t log_size() const = 0;
    virtual const TransactLogTable& log_origin_table() const noexcept = 0;
    virtual size_t log_origin_column() const noexcept = 0;
    virtual size_t log_origin_row() const noexcept = 0;
    /// A group-level table.
    virtual const TransactLogTable& log_target_table() const noexcept = 0;

protected:
    ~TransactLogLinkList() = default;
};

/// The integer column that holds a link list's target rows.
class TransactLogRowColumn {
public:
    virtual size_t log_size() const = 0;
    virtual size_t log_get(size_t ndx) const = 0;

protected:
    ~TransactLogRowColumn() = default;
};


/// Accessor-level encoder: the first half of every `Replication`. Each
/// operation makes its accessor the selected one (writing a select
/// instruction only when the remembered selection differs), then appends one
/// instruction. Failures: what the stream throws (nothing of the instruction
/// is written), and std::runtime_error when a path is too deep to record.
/// Used by the thread holding the write transaction; only the remembered link
/// list may be cleared from another thread (`on_link_list_destroyed`).
class TransactLogConvenientEncoder {
public:
    virtual void insert_group_table(size_t table_ndx, size_t prior_num_tables, StringData name);
    virtual void erase_group_table(size_t table_ndx, size_t prior_num_tables);
    virtual void rename_group_table(size_t table_ndx, StringData new_name);
    /// A link column is given with its target table, which already has the
    /// backlink column for it.
    virtual void insert_column(const TransactLogDescriptor& desc, size_t col, DataType type, StringData name,
                               const TransactLogTable* link_target_table, bool nullable = false);
    virtual void erase_column(const TransactLogDescriptor& desc, size_t col);
    virtual void rename_column(const TransactLogDescriptor& desc, size_t col, StringData name);

    virtual void set_int(const TransactLogTable& t, size_t col, size_t row, int64_t value,
                         Instruction variant = instr_Set);
    virtual void add_int(const TransactLogTable& t, size_t col, size_t row, int64_t amount);
    virtual void set_bool(const TransactLogTable& t, size_t col, size_t row, bool value,
                          Instruction variant = instr_Set);
    virtual void set_float(const TransactLogTable& t, size_t col, size_t row, float value,
                           Instruction variant = instr_Set);
    virtual void set_double(const TransactLogTable& t, size_t col, size_t row, double value,
                            Instruction variant = instr_Set);
    virtual void set_string(const TransactLogTable& t, size_t col, size_t row, StringData value,
                            Instruction variant = instr_Set);
    virtual void set_binary(const TransactLogTable& t, size_t col, size_t row, BinaryData value,
                            Instruction variant = instr_Set);
    virtual void set_olddatetime(const TransactLogTable& t, size_t col, size_t row, int64_t value,
                                 Instruction variant = instr_Set);
    virtual void set_timestamp(const TransactLogTable& t, size_t col, size_t row, int64_t seconds,
                               int32_t nanoseconds, Instruction variant = instr_Set);
    virtual void set_table(const TransactLogTable& t, size_t col, size_t row, Instruction variant = instr_Set);
    virtual void set_mixed(const TransactLogTable& t, size_t col, size_t row, const Mixed& value,
                           Instruction variant = instr_Set);
    /// `target_row` is npos for the null link.
    virtual void set_link(const TransactLogTable& t, size_t col, size_t row, size_t target_row,
                          Instruction variant = instr_Set);
    virtual void set_null(const TransactLogTable& t, size_t col, size_t row, Instruction variant = instr_Set);
    virtual void set_link_list(const TransactLogLinkList& list, const TransactLogRowColumn& values);
    /// Nothing at all is written for empty text.
    virtual void insert_substring(const TransactLogTable& t, size_t col, size_t row, size_t pos, StringData text);
    /// Nothing at all is written for a length of 0.
    virtual void erase_substring(const TransactLogTable& t, size_t col, size_t row, size_t pos, size_t size);
    virtual void insert_empty_rows(const TransactLogTable& t, size_t row, size_t num_rows, size_t prior_num_rows);
    virtual void add_row_with_key(const TransactLogTable& t, size_t row, size_t prior_num_rows, size_t key_col,
                                  int64_t key);
    virtual void erase_rows(const TransactLogTable& t, size_t row, size_t num_rows, size_t prior_num_rows,
                            bool unordered);
    virtual void swap_rows(const TransactLogTable& t, size_t row_1, size_t row_2);
    virtual void move_row(const TransactLogTable& t, size_t from_row, size_t to_row);
    virtual void merge_rows(const TransactLogTable& t, size_t row, size_t into_row);
    virtual void add_search_index(const TransactLogDescriptor& desc, size_t col);
    virtual void remove_search_index(const TransactLogDescriptor& desc, size_t col);
    virtual void set_link_type(const TransactLogTable& t, size_t col, int32_t link_type);
    virtual void clear_table(const TransactLogTable& t, size_t prior_num_rows);
    virtual void optimize_table(const TransactLogTable& t);
    // Link-list operations read the list's size at the moment of the call:
    // `link_list_insert` is called after the insertion, `link_list_set`,
    // `link_list_erase`, `link_list_clear` and `link_list_nullify` before the
    // change, so the size written is always the size before it.
    virtual void link_list_set(const TransactLogLinkList& list, size_t link_ndx, size_t target_row);
    virtual void link_list_insert(const TransactLogLinkList& list, size_t link_ndx, size_t target_row);
    virtual void link_list_move(const TransactLogLinkList& list, size_t from_link_ndx, size_t to_link_ndx);
    virtual void link_list_swap(const TransactLogLinkList& list, size_t link_1_ndx, size_t link_2_ndx);
    virtual void link_list_erase(const TransactLogLinkList& list, size_t link_ndx);
    virtual void link_list_clear(const TransactLogLinkList& list);
    virtual void nullify_link(const TransactLogTable& t, size_t col, size_t row);
    virtual void link_list_nullify(const TransactLogLinkList& list, size_t link_ndx);

    /// Forgets every remembered selection; called whenever a write
    /// transaction begins, so that each log starts with a select instruction.
    void reset_selection_caches() noexcept;

    /// An accessor going away (or being detached) calls these so that a new
    /// accessor at the same address is never taken for a remembered one.
    /// The link-list form may be called from any thread.
    void on_table_destroyed(const TransactLogTable& t) noexcept;
    void on_spec_destroyed(const ColumnSpec* spec) noexcept;
    void on_link_list_destroyed(const TransactLogLinkList& list) noexcept;

protected:
    explicit TransactLogConvenientEncoder(TransactLogStream& stream);
    virtual ~TransactLogConvenientEncoder();

    TransactLogEncoder& get_encoder() noexcept
    {
        return m_encoder;
    }
    const TransactLogEncoder& get_encoder() const noexcept
    {
        return m_encoder;
    }

private:
    TransactLogEncoder m_encoder;
    std::unique_ptr<size_t[]> m_path_buf;
    size_t m_path_buf_size;
    const TransactLogTable* m_selected_table = nullptr;
    const ColumnSpec* m_selected_spec = nullptr;
    std::atomic<const TransactLogLinkList*> m_selected_link_list{nullptr};

    void select_table(const TransactLogTable& t);
    void select_desc(const TransactLogDescriptor& desc);
    void select_link_list(const TransactLogLinkList& list);
    void unselect_all() noexcept;
    void do_select_table(const TransactLogTable& t);
    /// Records the table's path into the path buffer (growing it as needed)
    /// and answers the number of entries.
    size_t record_table_path(const TransactLogTable& t);
    size_t group_level_index(const TransactLogTable& t);
    void expand_path_buf(const char* too_deep_message);
};


/// Instruction handler that accepts everything and does nothing. It also
/// spells out the handler interface of `TransactLogParser::parse`: every
/// operation answers true to go on, false to reject the log.
class NullInstructionObserver {
public:
    bool insert_group_table(size_t, size_t, StringData) { return true; }
    bool erase_group_table(size_t, size_t) { return true; }
    bool rename_group_table(size_t, StringData) { return true; }
    /// `path` holds 2 × `levels` entries, (column, row) pairs.
    bool select_table(size_t, size_t, const size_t*) { return true; }
    // Set instructions: column, row, value, the instruction code as variant,
    // and the row count of instr_SetUnique (0 for the other variants).
    bool set_int(size_t, size_t, int64_t, Instruction, size_t) { return true; }
    bool set_bool(size_t, size_t, bool, Instruction, size_t) { return true; }
    bool set_float(size_t, size_t, float, Instruction, size_t) { return true; }
    bool set_double(size_t, size_t, double, Instruction, size_t) { return true; }
    bool set_string(size_t, size_t, StringData, Instruction, size_t) { return true; }
    bool set_binary(size_t, size_t, BinaryData, Instruction, size_t) { return true; }
    bool set_olddatetime(size_t, size_t, int64_t, Instruction, size_t) { return true; }
    bool set_timestamp(size_t, size_t, int64_t, int32_t, Instruction, size_t) { return true; }
    bool set_table(size_t, size_t, Instruction, size_t) { return true; }
    bool set_mixed(size_t, size_t, const Mixed&, Instruction, size_t) { return true; }
    /// The stored target: the target row plus one, 0 for the null link; then
    /// the target table's group-level index.
    bool set_link(size_t, size_t, size_t, size_t, Instruction, size_t) { return true; }
    bool set_null(size_t, size_t, Instruction, size_t) { return true; }
    bool add_int(size_t, size_t, int64_t) { return true; }
    bool nullify_link(size_t, size_t, size_t) { return true; }
    bool insert_substring(size_t, size_t, size_t, StringData) { return true; }
    bool erase_substring(size_t, size_t, size_t, size_t) { return true; }
    bool insert_empty_rows(size_t, size_t, size_t, bool) { return true; }
    bool add_row_with_key(size_t, size_t, size_t, int64_t) { return true; }
    bool erase_rows(size_t, size_t, size_t, bool) { return true; }
    bool swap_rows(size_t, size_t) { return true; }
    bool move_row(size_t, size_t) { return true; }
    bool merge_rows(size_t, size_t) { return true; }
    bool clear_table(size_t) { return true; }
    bool optimize_table() { return true; }
    /// `path` holds `levels` column indexes.
    bool select_descriptor(size_t, const size_t*) { return true; }
    bool insert_column(size_t, DataType, StringData, bool) { return true; }
    bool insert_link_column(size_t, DataType, StringData, size_t, size_t) { return true; }
    bool erase_column(size_t) { return true; }
    bool erase_link_column(size_t, size_t, size_t) { return true; }
    bool rename_column(size_t, StringData) { return true; }
    bool add_search_index(size_t) { return true; }
    bool remove_search_index(size_t) { return true; }
    bool set_link_type(size_t, int32_t) { return true; }
    bool select_link_list(size_t, size_t, size_t) { return true; }
    /// Also called once per target of instr_LinkListSetAll (positions 0, 1, …,
    /// each with the count as the prior size).
    bool link_list_set(size_t, size_t, size_t) { return true; }
    bool link_list_insert(size_t, size_t, size_t) { return true; }
    bool link_list_move(size_t, size_t) { return true; }
    bool link_list_swap(size_t, size_t) { return true; }
    bool link_list_erase(size_t, size_t) { return true; }
    bool link_list_nullify(size_t, size_t) { return true; }
    bool link_list_clear(size_t) { return true; }
    void parse_complete() {}
};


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
        return m_input_buffer.get();
    }

private:
    std::unique_ptr<char[]> m_input_buffer;
    NoCopyInputStream* m_input = nullptr;
    const char* m_input_begin = nullptr;
    const char* m_input_end = nullptr;
    util::StringBuffer m_string_buffer;
    std::unique_ptr<size_t[]> m_path;
    size_t m_path_size = 0;

    template <class InstructionHandler>
    void parse_one(InstructionHandler& handler);
    template <class InstructionHandler>
    void parse_set(Instruction variant, InstructionHandler& handler);

    [[noreturn]] static void parser_error();
    static void check(bool ok)
    {
        if (!ok)
            parser_error();
    }

    bool next_input_buffer();
    bool has_next()
    {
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

template <class T>
char* TransactLogEncoder::encode_int(char* ptr, T value) noexcept
{
    static_assert(std::numeric_limits<T>::is_integer, "integers only");
    uint64_t magnitude;
    bool negative = false;
    if constexpr (std::numeric_limits<T>::is_signed) {
        negative = value < 0;
        // The complement of a negative value is -value - 1, which never overflows.
        magnitude = negative ? uint64_t(~int64_t(value)) : uint64_t(value);
    }
    else {
        magnitude = uint64_t(value);
    }
    while (magnitude >= 0x40) {
        *ptr++ = char(0x80 | (magnitude & 0x7F));
        magnitude >>= 7;
    }
    *ptr++ = char(negative ? (magnitude | 0x40) : magnitude);
    return ptr;
}

template <class... Ints>
void TransactLogEncoder::append_simple(Instruction instr, Ints... operands)
{
    char* ptr = reserve(1 + sizeof...(Ints) * max_enc_bytes_per_int);
    *ptr++ = char(instr);
    ((ptr = encode_int(ptr, operands)), ...);
    advance(ptr);
}

template <class Get>
void TransactLogEncoder::append_list(Instruction instr, size_t count, Get&& get)
{
    // Code, count and the first 8 values, then 8 more values at a time.
    char* ptr = reserve(1 + 9 * max_enc_bytes_per_int);
    *ptr++ = char(instr);
    ptr = encode_int(ptr, count);
    for (size_t i = 0; i < count; ++i) {
        if (i > 0 && i % 8 == 0) {
            advance(ptr);
            ptr = reserve(8 * max_enc_bytes_per_int);
        }
        ptr = encode_int(ptr, size_t(get(i)));
    }
    advance(ptr);
}

template <class Get>
void TransactLogEncoder::link_list_set_all(size_t count, Get&& get)
{
    append_list(instr_LinkListSetAll, count, std::forward<Get>(get));
}

template <class InstructionHandler>
void TransactLogParser::parse(NoCopyInputStream& in, InstructionHandler& handler)
{
    m_input = &in;
    m_input_begin = m_input_end = nullptr;
    while (has_next())
        parse_one(handler);
}

template <class InstructionHandler>
void TransactLogParser::parse_set(Instruction variant, InstructionHandler& handler)
{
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
            size_t target_row_plus_one = read_uint();
            size_t target_table = read_uint();
            ok = handler.set_link(col, row, target_row_plus_one, target_table, variant, prior_num_rows);
            break;
        }
        case set_type_null:
            ok = handler.set_null(col, row, variant, prior_num_rows);
            break;
        default:
            parser_error();
    }
    check(ok);
}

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
            check(0 <= levels && levels <= 1024);
            size_t group_level_ndx = read_uint();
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
            check(row <= prior_num_rows && num_rows <= std::numeric_limits<size_t>::max() - prior_num_rows);
            check(handler.insert_empty_rows(row, num_rows, prior_num_rows, unordered));
            return;
        }
        case instr_EraseRows: {
            size_t row = read_uint();
            size_t num_rows = read_uint();
            size_t prior_num_rows = read_uint();
            bool unordered = read_bool();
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
            read_path_entries(size_t(levels));
            check(handler.select_descriptor(size_t(levels), m_path.get()));
            return;
        }
        case instr_InsertColumn:
        case instr_InsertNullableColumn: {
            size_t col = read_uint();
            DataType type = read_column_type(false);
            StringData name = read_string();
            bool nullable = instr == instr_InsertNullableColumn;
            check(!(nullable && type == type_Mixed));
            check(handler.insert_column(col, type, name, nullable));
            return;
        }
        case instr_InsertLinkColumn: {
            size_t col = read_uint();
            DataType type = read_column_type(true);
            size_t link_target_table_ndx = read_uint();
            size_t backlink_col = read_uint();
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
            for (size_t i = 0; i < count; ++i)
                check(handler.link_list_set(i, read_uint(), count));
            return;
        }
        case instr_AddRowWithKey: {
            size_t row = read_uint();
            size_t prior_num_rows = read_uint();
            size_t key_col = read_uint();
            int64_t key = read_int64();
            check(row <= prior_num_rows);
            check(handler.add_row_with_key(row, prior_num_rows, key_col, key));
            return;
        }
    }
    parser_error();
}

} // namespace _impl
} // namespace ombix

#endif
