#ifndef OMBIX_VIEW_OBSERVER_HPP
#define OMBIX_VIEW_OBSERVER_HPP

#include <cstddef>

namespace ombix {

class Table;
template <class T>
class BasicTableRef;

/// What a table tells each view registered with it when its rows change. The
/// table calls these under its accessor lock, from the thread that changes it.
class ViewObserver {
public:
    virtual void adjust_for_insert_rows(size_t row, size_t count) = 0;
    virtual void adjust_for_erase_row(size_t row) = 0;
    /// Row `to` is removed and the last row `from` takes its index.
    virtual void adjust_for_move_last_over(size_t from, size_t to) = 0;
    virtual void adjust_for_swap_rows(size_t row_1, size_t row_2) = 0;
    /// Row `from` moves so that its new index is `to`.
    virtual void adjust_for_move_row(size_t from, size_t to) = 0;
    virtual void adjust_for_clear() = 0;
    /// The table is going away: hands over the view's reference to it, which
    /// the table releases once it holds no lock.
    virtual BasicTableRef<Table> release_table() noexcept = 0;

protected:
    ~ViewObserver() = default;
};

} // namespace ombix

#endif
