#ifndef OMBIX_VIEW_OBSERVER_HPP
#define OMBIX_VIEW_OBSERVER_HPP

#include <cstddef>

namespace ombix {

class Table;
template <class T>
class BasicTableRef;

/// What a table asks of each view registered with it. Row changes are not
/// told one by one: the table logs them (`Table::row_changes`) and a view takes
/// in what it has not yet seen when it is read. The table calls these under
/// its accessor lock, from the thread that changes it.
class ViewObserver {
public:
    /// Takes in every change of the table's row change log not yet applied.
    virtual void apply_row_changes() const noexcept = 0;
    /// The entries the view lists, which the table's bound on its log follows.
    virtual size_t listed_rows() const noexcept = 0;
    /// The table is going away: hands over the view's reference to it, which
    /// the table releases once it holds no lock.
    virtual BasicTableRef<Table> release_table() noexcept = 0;

protected:
    ViewObserver() = default;
    // A copy is listed, if at all, by its own registration: the slot stays with the view.
    ViewObserver(const ViewObserver&) noexcept {}
    ViewObserver& operator=(const ViewObserver&) noexcept { return *this; }
    ~ViewObserver() = default;

private:
    // Where the table lists this view, so that a view is moved or dropped from a
    // table that lists thousands without a search: a script may hold that many.
    // Only the table reads or writes it, under its accessor lock; a view not
    // listed (or listed by a table since detached) is told apart by the table
    // checking that the slot names this view.
    mutable size_t m_registry_slot = 0;
    friend class Table;
};

} // namespace ombix

#endif
