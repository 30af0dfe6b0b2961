#ifndef OMBIX_ROW_HPP
#define OMBIX_ROW_HPP

#include "core/table/handover_patch.hpp"

#include <cstddef>
#include <memory>

// The base of every handle on one row of a table. A row accessor registers with
// its table, which keeps it on the row through insertions, removals, swaps and
// moves, and detaches it (drops its table) when the row goes away or the table
// is detached. Row accessors are used by the thread that owns their group; the
// table's accessor mutex guards the registry.
//
// Hand-over to another session at the same version: the source side writes a
// `RowAccessorHandoverPatch` (`generate_patch`, or the hand-over constructor,
// which also makes the receiving side's detached copy); the receiving side
// binds an accessor to its own group with `apply_patch`.

namespace ombix {

class Group;
class Table;
struct ErasedRowAccessors;

class RowAccessor {
public:
    static constexpr size_t npos = size_t(-1);

    /// Detached accessor.
    RowAccessor() noexcept = default;
    /// Attached to `row` of `table` (which must be attached); takes a table reference.
    RowAccessor(Table& table, size_t row);
    RowAccessor(const RowAccessor& other);
    RowAccessor& operator=(const RowAccessor& other);
    virtual ~RowAccessor() noexcept;

    /// The receiving side's copy of `source`, detached until `patch` (filled
    /// here) is applied. Throws what `Table::generate_handover_patch` throws.
    RowAccessor(const RowAccessor& source, std::unique_ptr<RowAccessorHandoverPatch>& patch);

    bool is_attached() const noexcept { return m_table != nullptr; }
    Table* get_table() const noexcept { return m_table; }
    /// The row, npos when detached.
    size_t get_index() const noexcept { return m_table ? m_row_ndx : npos; }

    /// Binds the accessor to `row` of `table` (an attached table); a null table
    /// changes nothing, not even the row.
    void attach(Table* table, size_t row);
    /// Moves the accessor to `row` of `table` (null: detached); staying on the
    /// same table keeps the registration and changes only the row.
    void reattach(Table* table, size_t row);
    /// Leaves the table (unregisters and releases the reference).
    void detach() noexcept;

    // Hand-over is defined in core/group/table_handover.cpp, beside the table's.
    /// Replaces `patch` by a new one naming `source`'s table (none when it is
    /// detached) and row. Throws what `Table::generate_handover_patch` throws.
    static void generate_patch(const RowAccessor& source, std::unique_ptr<RowAccessorHandoverPatch>& patch);
    /// Binds this accessor to the table the patch names in `group` (releasing
    /// the table it had) and to the patch's row; the patch's table part is
    /// consumed. Throws what `Table::create_from_handover_patch` throws.
    void apply_patch(RowAccessorHandoverPatch& patch, Group& group);

private:
    Table* m_table = nullptr;
    size_t m_row_ndx = npos;
    RowAccessor* m_prev = nullptr;
    RowAccessor* m_next = nullptr;
    // Whether the registry files it under its row, or on its unindexed list.
    bool m_indexed = false;
    // Detached by a removal that the rollback of its write binds again: the
    // table's registry keeps it there (m_prev and m_next link it) until then.
    ErasedRowAccessors* m_erased = nullptr;

    /// attach for an accessor on no list yet.
    void bind_new(Table& table, size_t row);

    friend class Table;
    friend class RowAccessorRegistry;
};

} // namespace ombix

#endif
