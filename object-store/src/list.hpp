#ifndef OMBIX_OBJECT_STORE_LIST_HPP
#define OMBIX_OBJECT_STORE_LIST_HPP

// The accessor of one list property of one object: a list of objects (the
// row's link list) or a list of primitive values (a subtable whose column 0
// holds the values, one row per element, in list order).
//
// Every operation but the constructors, the destructor and `operator==`
// first checks the handle's thread (IncorrectThreadException), then that the
// list is still attached (InvalidatedException); changes then need a write
// transaction of the handle (InvalidTransactionException), and positions are
// checked against the size (OutOfBoundsIndexException), in that order. A list
// is used on its handle's thread only.
//
// Values are read and written as the cell value types of core/table/row_expr.hpp
// (bool, int64_t, float, double, StringData, BinaryData, Timestamp and the
// optional forms of the first four); objects as `RowExpr` rows of the target
// table. Object operations on a list of primitive values, and value writes on
// a list of objects, raise LogicError type mismatch before changing anything.

#include "core/query/query.hpp"
#include "core/table/link_view.hpp"
#include "core/table/row_expr.hpp"
#include "core/table/table.hpp"
#include "object-store/src/callback_token.hpp"
#include "object-store/src/property.hpp"
#include "object-store/src/results.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ombix {

class ObjectSchema;
class CollectionChangeCallback;

class List {
public:
    static constexpr size_t npos = size_t(-1);

    /// The list in column `col` of `row` of `parent`: a link-list column gives
    /// a list of objects, a subtable column a list of primitive values.
    List(SharedOmbix ombix, const Table& parent, size_t col, size_t row);
    /// Copies share the list; a copy makes a notifier of its own when asked
    /// for callbacks.
    List(const List& other);
    List& operator=(const List& other);
    /// Takes the notifier too; the source is left invalid.
    List(List&& other) noexcept;
    List& operator=(List&& other) noexcept;
    ~List();

    const SharedOmbix& get_ombix() const noexcept
    {
        return m_ombix;
    }

    // ---- checks

    /// False for a moved-from list, a detached one or one of a closed
    /// handle; throws
    /// IncorrectThreadException off the handle's thread.
    bool is_valid() const;
    void verify_attached() const;
    void verify_in_transaction() const;

    // ---- reads

    size_t size() const;
    /// Object for a list of objects; otherwise the element type, with its
    /// nullable flag (no list flag).
    PropertyType get_type() const;
    /// The object schema of the target type of a list of objects. Throws
    /// std::runtime_error when the handle's schema has no such type.
    const ObjectSchema& get_object_schema() const;
    /// Over the target table restricted to the list, or over the subtable.
    Query get_query() const;
    /// "<type>.<property>", the object property holding the list, for a
    /// refusal to name; empty once the list is detached.
    std::string get_property_path() const;

    /// The element at `ndx`: `RowExpr` gives the row of the target table; a
    /// value type reads column 0 of the table at that row (through the link
    /// list for a list of objects).
    template <class T>
    T get(size_t ndx) const;
    /// The position of the first element equal to `value` (column 0 of the
    /// subtable, or of the targets of a list of objects; an empty optional
    /// finds null), npos when none.
    template <class T>
    size_t find(const T& value) const;
    /// The first position holding `row`; npos at once for a detached row.
    /// Throws std::invalid_argument for a row of another table.
    size_t find(RowExpr row) const;

    // ---- changes

    template <class T>
    void add(const T& value);
    /// `ndx` may be the size (appends).
    template <class T>
    void insert(size_t ndx, const T& value);
    template <class T>
    void set(size_t ndx, const T& value);
    /// Throws std::invalid_argument "Object has been deleted or invalidated"
    /// for a detached row and "Object of type (%1) does not match List type
    /// (%2)" for a row of another table, before any other check.
    void add(RowExpr row);
    void insert(size_t ndx, RowExpr row);
    void set(size_t ndx, RowExpr row);
    /// The element at `from` ends at `to`; those between shift towards `from`.
    void move(size_t from, size_t to);
    void swap(size_t ndx_1, size_t ndx_2);
    /// A list of objects keeps the target object unless the link was its last
    /// strong link.
    void remove(size_t ndx);
    void remove_all();
    /// A list of objects deletes every target object as well.
    void delete_all();

    // ---- result sets and aggregates
    //
    // A list of objects gives a result set over its link list, in list order;
    // a list of values one over its table, whose column 0 holds the values.

    Results as_results() const;
    /// The elements that also match `query` (a query on the same table), in
    /// list order.
    Results filter(Query query) const;
    /// Sorted by key paths, each with its ascending flag (as `Results::sort`).
    Results sort(const std::vector<std::pair<std::string, bool>>& key_paths) const;
    /// A frozen copy of the elements.
    Results snapshot() const;
    /// As the same aggregates of `as_results`; `column` names a column of the
    /// target table (column 0 of a list of values).
    util::Optional<Mixed> max(size_t column = 0) const;
    util::Optional<Mixed> min(size_t column = 0) const;
    util::Optional<double> average(size_t column = 0) const;
    /// Throws util::BadOptionalAccess when the result set has no sum.
    Mixed sum(size_t column = 0) const;

    // ---- notifications

    /// Registers `callback` on the list's notifier (made and registered with
    /// the coordinator on first use, and anew once all its callbacks went).
    CallbackToken add_notification_callback(CollectionChangeCallback callback);

    /// The same link list (or both none) and the same table accessor.
    bool operator==(const List& other) const noexcept;
    bool operator!=(const List& other) const noexcept
    {
        return !(*this == other);
    }

    class InvalidatedException : public std::logic_error {
    public:
        InvalidatedException()
            : std::logic_error("Access to invalidated List object")
        {
        }
    };

    /// "Requested index %1 greater than max %2" (%2 the largest valid
    /// position); "Requested index %1 in empty list" when there is none.
    class OutOfBoundsIndexException : public std::out_of_range {
    public:
        OutOfBoundsIndexException(size_t requested, size_t valid_count);
        size_t requested;
        size_t valid_count;
    };

private:
    SharedOmbix m_ombix;
    LinkViewRef m_link_view;
    TableRef m_table;
    std::shared_ptr<_impl::CollectionNotifier> m_notifier;

    void verify_valid_row(size_t ndx, bool insertion = false) const;
    /// The checks of `find(RowExpr)` and the object writes.
    void validate(RowExpr row) const;
    void verify_list_of_objects() const;
    void verify_list_of_values() const;
    void drop_notifier() noexcept;
    size_t target_row(size_t ndx) const
    {
        return m_link_view ? m_link_view->get(ndx) : ndx;
    }
    template <class T>
    void insert_value(size_t ndx, const T& value);
};

template <class T>
T List::get(size_t ndx) const
{
    verify_valid_row(ndx);
    const size_t row = target_row(ndx);
    if constexpr (std::is_same_v<T, RowExpr>)
        return RowExpr(m_table.get(), row);
    else
        return get_cell<T>(*m_table, 0, row);
}

template <class T>
size_t List::find(const T& value) const
{
    verify_attached();
    // Also checks the column's type, and spares the walk when no target matches.
    const size_t first = find_first_cell<T>(*m_table, 0, value);
    if (!m_link_view || first == npos)
        return first;
    // A list of objects: the position, in list order, of the first target
    // whose column 0 holds the value (as `get<T>` reads it).
    const size_t size = m_link_view->size();
    for (size_t ndx = 0; ndx < size; ++ndx) {
        if (get_cell<T>(*m_table, 0, m_link_view->get(ndx)) == value)
            return ndx;
    }
    return npos;
}

template <class T>
void List::add(const T& value)
{
    verify_in_transaction();
    verify_list_of_values();
    insert_value(m_table->size(), value);
}

template <class T>
void List::insert(size_t ndx, const T& value)
{
    verify_in_transaction();
    verify_list_of_values();
    verify_valid_row(ndx, true);
    insert_value(ndx, value);
}

// A value the column refuses (null into a required column, too long a string
// or binary) must not leave the empty row behind.
template <class T>
void List::insert_value(size_t ndx, const T& value)
{
    m_table->insert_empty_row(ndx);
    try {
        set_cell<T>(*m_table, 0, ndx, value);
    }
    catch (...) {
        m_table->erase_row(ndx, false);
        throw;
    }
}

template <class T>
void List::set(size_t ndx, const T& value)
{
    verify_in_transaction();
    verify_list_of_values();
    verify_valid_row(ndx);
    set_cell<T>(*m_table, 0, ndx, value);
}

} // namespace ombix

#endif
