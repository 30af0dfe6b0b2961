#ifndef OMBIX_ROW_ACCESSOR_REGISTRY_HPP
#define OMBIX_ROW_ACCESSOR_REGISTRY_HPP

#include "core/table/row.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The row accessors of one table, found by their row. A program may hold an
// accessor on most rows of a table (a binding keeps every object it has read
// until its collector runs) while it removes rows one by one, so moving or
// removing a row must cost what that row's own accessors cost, not a walk over
// all of them.
//
// Accessors are made and dropped on an unindexed list (making one costs a
// push, as reading an object should); the first change of one row that finds
// many listed, or an index already there, files them in a hash index from row
// to that row's accessors, so a program that never moves or removes a row
// never pays for one. Changes that shift every row after a position
// (insertion, removal in order, a long move) walk every accessor anyway, and
// return them all to the list, to be filed again by the next change of one
// row. Removing rows in order while many accessors are held therefore still
// costs their product; adding rows at the end moves no accessor, and the
// table does not call for it. Growing the index may fail for memory; the
// accessors left on the list are then found by walking it, as before there
// was an index.
//
// A row removal of a write may be rolled back, and the rollback brings the row
// back: the accessors it detached are then kept aside (`erase`), detached, and
// the rollback's undoing of that removal binds them to their row again
// (`restore`). Only those of the latest write that removed rows are kept.
//
// Not synchronised: the table calls it under its accessor mutex. The calls that
// detach accessors clear their table and answer how many they detached, so the
// table can release their references once the mutex is let go.

namespace ombix {

class Table;

/// The accessors that one row removal detached, as the log numbers the write
/// and the removal (TransactLogConvenientEncoder); a removal logged after the
/// rows went (a clear) has 0 until `RowAccessorRegistry::number_cleared`.
struct ErasedRowAccessors {
    const Table* table;
    uint64_t write;
    uint64_t removal;
    size_t row;
    RowAccessor* head;
};

class RowAccessorRegistry {
public:
    RowAccessorRegistry() noexcept = default;
    RowAccessorRegistry(const RowAccessorRegistry&) = delete;
    RowAccessorRegistry& operator=(const RowAccessorRegistry&) = delete;
    ~RowAccessorRegistry() noexcept;

    /// Registers `row`, whose row index is set.
    void add(RowAccessor* row) noexcept;
    void remove(RowAccessor* row) noexcept;
    /// Moves registered `row` to `new_row`.
    void set_row(RowAccessor* row, size_t new_row) noexcept;

    /// Detaches every accessor.
    size_t detach_all() noexcept;
    /// The accessors at `from` are detached when `to` is npos, else move to
    /// `to` (joining those there). Answers how many were detached.
    size_t move_row(size_t from, size_t to) noexcept;
    /// Removal of `removed` by moving the last row, `last`, into its place.
    size_t move_last_over(size_t last, size_t removed) noexcept;
    void swap_rows(size_t row_1, size_t row_2) noexcept;
    /// The row at `from` goes to `to`, the rows between shift by one.
    void move_row_in_order(size_t from, size_t to) noexcept;
    /// Runs `f` on the row index of every accessor; one for which it answers
    /// false is detached. Answers how many were detached.
    template <class F>
    size_t shift(F&& f) noexcept;

    /// Detaches the accessors of `row` of `table`, which removal `removal` of
    /// write `write` takes out, keeping them for `restore`. Answers how many
    /// were detached. `in_order`: the removal shifts every later row, which
    /// walks every accessor anyway, so they are not indexed first.
    size_t erase(const Table& table, size_t row, uint64_t write, uint64_t removal, bool in_order) noexcept;
    /// Detaches every accessor, for a clear of write `write` not logged yet,
    /// keeping them for `restore`. Answers how many were detached.
    size_t erase_all(const Table& table, uint64_t write) noexcept;
    /// The clear of the accessors `erase_all` kept is logged as removal `removal`.
    void number_cleared(uint64_t removal) noexcept;
    /// While a rollback undoes removal `removal` of write `write`, the row back:
    /// the accessors it detached are on their row again. Answers how many.
    size_t restore(Table& table, uint64_t write, uint64_t removal) noexcept;
    /// `row`, kept by `erase`, goes away (or is bound elsewhere).
    void forget(RowAccessor* row) noexcept;

private:
    static constexpr size_t npos = size_t(-1);
    // Fewer accessors than this are walked rather than indexed.
    static constexpr size_t min_indexed = 16;

    struct Slot {
        size_t row;
        RowAccessor* head; // null: free
    };

    RowAccessor* m_unindexed = nullptr;
    size_t m_unindexed_count = 0;
    std::unique_ptr<Slot[]> m_slots;
    size_t m_capacity = 0; // a power of two, or 0
    int m_bits = 0;
    size_t m_used = 0;     // occupied slots
    size_t m_indexed = 0;  // accessors in the index

    void push_unindexed(RowAccessor* row) noexcept;
    void unlink(RowAccessor* row, RowAccessor*& head) noexcept;
    void remove_indexed(RowAccessor* row) noexcept;
    /// Moves the unindexed accessors into the index, growing it as needed;
    /// stops (leaving the rest listed) when memory runs out.
    void index_unindexed() noexcept;
    bool reserve(size_t used) noexcept;
    size_t home(size_t row) const noexcept;
    /// The slot holding `row`, or npos.
    size_t find(size_t row) const noexcept;
    /// Takes the accessors of `row` out of the index and the list, as one chain.
    RowAccessor* take(size_t row) noexcept;
    /// Sets the row of every accessor of `chain` and files them under it.
    void put(RowAccessor* chain, size_t row) noexcept;
    void erase_slot(size_t slot) noexcept;
    static size_t detach_chain(RowAccessor* chain) noexcept;
    // Those of the latest write that removed rows, in the order of its removals.
    std::vector<std::unique_ptr<ErasedRowAccessors>> m_erased;

    /// Keeps `chain`, detached, as the accessors of `row` erased by removal
    /// `removal` of write `write`; detaches them for good when memory runs out.
    size_t keep_erased(const Table& table, RowAccessor* chain, size_t row, uint64_t write, uint64_t removal) noexcept;
    /// Lets every kept accessor go, detached.
    void forget_erased() noexcept;
    /// Returns every indexed accessor to the list.
    void unindex_all() noexcept;
};

// Making and dropping an accessor is the cost of every object a program reads,
// so the unindexed paths are inline.

inline void RowAccessorRegistry::push_unindexed(RowAccessor* row) noexcept
{
    row->m_indexed = false;
    row->m_prev = nullptr;
    row->m_next = m_unindexed;
    if (m_unindexed)
        m_unindexed->m_prev = row;
    m_unindexed = row;
    ++m_unindexed_count;
}

inline void RowAccessorRegistry::unlink(RowAccessor* row, RowAccessor*& head) noexcept
{
    if (row->m_prev)
        row->m_prev->m_next = row->m_next;
    else
        head = row->m_next;
    if (row->m_next)
        row->m_next->m_prev = row->m_prev;
    row->m_prev = row->m_next = nullptr;
}

inline void RowAccessorRegistry::add(RowAccessor* row) noexcept
{
    push_unindexed(row);
}

inline void RowAccessorRegistry::remove(RowAccessor* row) noexcept
{
    if (row->m_indexed) {
        remove_indexed(row);
        return;
    }
    unlink(row, m_unindexed);
    --m_unindexed_count;
}

template <class F>
size_t RowAccessorRegistry::shift(F&& f) noexcept
{
    unindex_all();
    size_t detached = 0;
    for (RowAccessor* row = m_unindexed; row;) {
        RowAccessor* next = row->m_next;
        if (!f(row->m_row_ndx)) {
            unlink(row, m_unindexed);
            --m_unindexed_count;
            row->m_table = nullptr;
            ++detached;
        }
        row = next;
    }
    return detached;
}

} // namespace ombix

#endif
