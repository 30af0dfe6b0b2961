#ifndef OMBIX_IMPL_TRANSACT_LOG_CONVENIENT_ENCODER_HPP
#define OMBIX_IMPL_TRANSACT_LOG_CONVENIENT_ENCODER_HPP

#include "core/data_type.hpp"
#include "core/impl/transact_log_accessors.hpp"
#include "core/impl/transact_log_encoder.hpp"
#include "core/impl/transact_log_format.hpp"
#include "core/mixed.hpp"
#include "core/util/binary_data.hpp"
#include "core/util/string_data.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ombix {

class ColumnSpec;

namespace _impl {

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
    /// Counts the write and numbers its row removals from 1 again.
    void reset_selection_caches() noexcept;

    /// The write transactions begun, and the row removals (erase_rows and
    /// clear_table instructions) logged in the current one. A rollback undoes
    /// them last first: the views that a removal detached are bound again as
    /// its undoing brings the rows back (LinkListColumn).
    uint64_t write_count() const noexcept
    {
        return m_write_count;
    }
    uint64_t row_removals() const noexcept
    {
        return m_row_removals;
    }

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
    /// Atomic only so that a link list's accessor ending on another thread may
    /// clear it (on_link_list_destroyed); nothing is published through it, so
    /// every access is relaxed: a store here is then a plain one, not a fence
    /// on each logged change.
    std::atomic<const TransactLogLinkList*> m_selected_link_list{nullptr};
    uint64_t m_write_count = 0;
    uint64_t m_row_removals = 0;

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

} // namespace _impl
} // namespace ombix

#endif
