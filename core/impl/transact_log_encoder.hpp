#ifndef OMBIX_IMPL_TRANSACT_LOG_ENCODER_HPP
#define OMBIX_IMPL_TRANSACT_LOG_ENCODER_HPP

#include "core/data_type.hpp"
#include "core/impl/transact_log_format.hpp"
#include "core/mixed.hpp"
#include "core/util/binary_data.hpp"
#include "core/util/string_data.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace ombix {
namespace _impl {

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

} // namespace _impl
} // namespace ombix

#endif
