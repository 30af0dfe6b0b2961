#ifndef OMBIX_IMPL_TRANSACT_LOG_HANDLER_HPP
#define OMBIX_IMPL_TRANSACT_LOG_HANDLER_HPP

#include "core/data_type.hpp"
#include "core/impl/transact_log_format.hpp"
#include "core/mixed.hpp"
#include "core/util/binary_data.hpp"
#include "core/util/string_data.hpp"

#include <cstddef>
#include <cstdint>

namespace ombix {
namespace _impl {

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

} // namespace _impl
} // namespace ombix

#endif
