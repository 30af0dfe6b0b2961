#ifndef OMBIX_ROW_CHANGE_LOG_HPP
#define OMBIX_ROW_CHANGE_LOG_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

// The row changes of one table that its views have yet to take in. A view
// notes the position it has taken in up to and applies everything after it in
// one pass when it is next read, so a removal costs the table one entry here
// whatever the size and number of its views.

namespace ombix {

struct RowChange {
    enum class Kind : uint8_t {
        insert_rows,    // `count` rows inserted at `row`
        erase_row,      // `row` removed, later rows shift down
        move_last_over, // `row` removed, the last row `other` takes its index
        swap_rows,      // `row` and `other` trade indexes
        move_row,       // `row` moves so that its new index is `other`
        clear,          // every row removed
    };
    Kind kind;
    size_t row;
    size_t other; // the count for insert_rows
};

class RowChangeLog {
public:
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

private:
    uint64_t m_base = 0;
    std::vector<RowChange> m_changes;
};

} // namespace ombix

#endif
