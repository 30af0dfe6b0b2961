#ifndef OMBIX_ROW_CHANGE_LOG_HPP
#define OMBIX_ROW_CHANGE_LOG_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// The row changes of one table that its views have yet to take in. A view
// notes the position it has taken in up to and applies everything after it in
// one pass when it is next read, so a removal costs the table one entry here
// whatever the size and number of its views.
//
// A removal made by a write may be undone by that write's rollback, which puts
// the very rows back. The log keeps the positions of the removals of the latest
// write that logged one, so that the rollback can log which rows came back
// (`restore_row`, `restore_cleared`) and a view can list them again at its
// entries, where it
// would otherwise only see new rows inserted. A position names its change for
// good: dropping the changes every view has taken in keeps the numbering.

namespace ombix {

struct RowChange {
    enum class Kind : uint8_t {
        insert_rows,    // `count` rows inserted at `row`
        erase_row,      // `row` removed, later rows shift down
        move_last_over, // `row` removed, the last row `other` takes its index
        swap_rows,      // `row` and `other` trade indexes
        move_row,       // `row` moves so that its new index is `other`
        clear,          // every row removed; `other` of them, if restorable
        restore_row,    // the row at `row` is the one that the removal at
                        // position `other` took out
        restore_cleared, // the first `row` rows are those that the clear at
                         // position `other` took out, in their order then
    };
    Kind kind;
    size_t row;
    size_t other; // the count for insert_rows
};

class RowChangeLog {
public:
    /// A removal of the latest write that logged one, which its rollback may undo.
    struct Restorable {
        uint64_t write;
        uint64_t removal;  // as the transaction log numbers it; 0 until known
        uint64_t position; // of its change in this log
        size_t rows;       // 1, or those of a clear
    };

    /// The position after the last change logged; a view that has taken in
    /// everything holds this.
    uint64_t end() const noexcept { return m_base + m_changes.size(); }
    /// The changes from position `from` (not before the oldest kept) to the end.
    const RowChange* changes_from(uint64_t from) const noexcept { return m_changes.data() + (from - m_base); }
    const RowChange* changes_end() const noexcept { return m_changes.data() + m_changes.size(); }
    size_t size() const noexcept { return m_changes.size(); }

    void append(const RowChange& change) { m_changes.push_back(change); }
    /// Drops every change kept: every view has taken them in.
    void drop_all() noexcept
    {
        m_base = end();
        m_changes.clear();
    }

    /// The change appended last, a removal of `rows` rows, is removal
    /// `removal` of write `write`. Those of an earlier write are past undoing.
    void note_restorable(uint64_t write, uint64_t removal, size_t rows)
    {
        if (!m_restorable.empty() && m_restorable.front().write != write)
            m_restorable.clear();
        m_restorable.push_back(Restorable{write, removal, end() - 1, rows});
    }
    /// A clear noted before the transaction log numbered it is removal `removal`.
    void number_cleared(uint64_t removal) noexcept
    {
        for (auto it = m_restorable.rbegin(); it != m_restorable.rend() && it->removal == 0; ++it)
            it->removal = removal;
    }
    /// Removal `removal` of write `write`, if logged here.
    const Restorable* restorable(uint64_t write, uint64_t removal) const noexcept
    {
        // The write numbers its removals in order, so they are sorted here.
        if (m_restorable.empty() || m_restorable.front().write != write)
            return nullptr;
        auto it = std::lower_bound(m_restorable.begin(), m_restorable.end(), removal,
                                   [](const Restorable& r, uint64_t n) { return r.removal < n; });
        return it != m_restorable.end() && it->removal == removal ? &*it : nullptr;
    }
    /// The removal logged at `position`, if it may still be undone.
    const Restorable* restorable_at(uint64_t position) const noexcept
    {
        auto it = std::lower_bound(m_restorable.begin(), m_restorable.end(), position,
                                   [](const Restorable& r, uint64_t p) { return r.position < p; });
        return it != m_restorable.end() && it->position == position ? &*it : nullptr;
    }
    /// Removals logged before this position can no longer be undone.
    uint64_t restorable_from() const noexcept { return m_restorable.empty() ? end() : m_restorable.front().position; }

private:
    uint64_t m_base = 0;
    std::vector<RowChange> m_changes;
    // In the order logged, so by position.
    std::vector<Restorable> m_restorable;
};

} // namespace ombix

#endif
