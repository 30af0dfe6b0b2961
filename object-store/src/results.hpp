#ifndef OMBIX_OBJECT_STORE_RESULTS_HPP
#define OMBIX_OBJECT_STORE_RESULTS_HPP

// A result set: every row of a table, the rows a query matches, the rows of a
// link list, or a fixed list of rows (a table view), optionally sorted and
// made distinct. A value, copied and moved freely, used on its handle's thread
// only.
//
// Lazy: a query runs the first time its rows are needed; from then on the
// rows are kept as a table view. A live result set whose handle can deliver
// notifications gets a background notifier at its first evaluation, which
// re-runs the query on the listener thread after commits and hands the new
// view back at delivery. A snapshot keeps the rows it had (rows deleted since
// read as detached entries) and never gets a notifier.
//
// Reads raise IncorrectThreadException off the handle's thread and
// InvalidatedException once the table is gone or the handle closed (inside a
// callback too); writes raise
// InvalidTransactionException outside a write transaction.

#include "core/mixed.hpp"
#include "core/query/query.hpp"
#include "core/query/table_view.hpp"
#include "core/query/views.hpp"
#include "core/table/link_view.hpp"
#include "core/table/row_expr.hpp"
#include "core/table/table.hpp"
#include "core/timestamp.hpp"
#include "core/util/optional.hpp"
#include "object-store/src/callback_token.hpp"
#include "object-store/src/collection_change_set.hpp"
#include "object-store/src/impl/results_observer.hpp"
#include "object-store/src/property.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ombix {

class ObjectSchema;

namespace _impl {
class ResultsNotifier;
}

class Results final : private _impl::ResultsObserver {
public:
    static constexpr size_t npos = size_t(-1);

    enum class Mode : uint32_t {
        Empty = 0,
        /// Every row of the table, in table order.
        Table = 1,
        /// The query's rows, not yet evaluated.
        Query = 2,
        /// The rows of a link list, in list order (then sorted, when an
        /// ordering is given).
        LinkView = 3,
        /// The rows of a table view.
        TableView = 4,
    };
    enum class UpdatePolicy : uint32_t {
        /// Follows the database.
        Live = 0,
        /// Frozen by `snapshot`.
        Snapshot = 1,
    };

    Results();
    Results(SharedOmbix ombix, Table& table);
    Results(SharedOmbix ombix, Query query, DescriptorOrdering ordering = {});
    /// A link list's rows; with a query, the query's rows (which the caller
    /// restricts to the list) instead. A sort with columns is kept.
    Results(SharedOmbix ombix, LinkViewRef list, util::Optional<Query> query = util::none,
            SortDescriptor sort = {});
    Results(SharedOmbix ombix, TableView view, DescriptorOrdering ordering = {});

    /// The copy has no notifier; it registers its own on first evaluation.
    Results(const Results& other);
    Results& operator=(const Results& other);
    /// The notifier follows, with its callbacks: its later deliveries reach
    /// the new object. The moved-from object holds nothing; it may only be
    /// destroyed or assigned. Never raises, so that a growing vector moves
    /// its result sets instead of copying them, which would leave the
    /// callbacks behind.
    Results(Results&& other) noexcept;
    Results& operator=(Results&& other) noexcept;
    ~Results();

    const SharedOmbix& get_ombix() const noexcept { return m_ombix; }
    Mode get_mode() const noexcept { return m_mode; }
    UpdatePolicy get_update_policy() const noexcept { return m_update_policy; }
    /// None in Empty mode; the list's target table in LinkView mode.
    Table* get_table() const noexcept { return m_table.get(); }
    const DescriptorOrdering& get_descriptor_ordering() const noexcept { return m_descriptor_ordering; }
    /// The list the rows come from in LinkView mode; none otherwise.
    const LinkViewRef& get_linkview() const noexcept { return m_link_view; }

    /// The object type of the rows: the table's name without its "class_"
    /// prefix; empty without a table, for an unnamed table or another name.
    StringData get_object_type() const noexcept;
    /// The object schema of the rows in the handle's current schema. Throws
    /// std::logic_error naming the type when the schema has no such type.
    const ObjectSchema& get_object_schema() const;
    /// Object (7) for objects and in Empty and LinkView mode; for the table
    /// of a list of values the type of its values.
    PropertyType get_type() const;
    /// A query equivalent to this result set.
    Query get_query() const;
    /// Whether rows are listed in table order (the notifier then looks for
    /// moves among inserted rows only).
    bool rows_in_table_order() const noexcept;

    /// Never raises InvalidatedException.
    bool is_valid() const;
    void validate_read() const;
    void validate_write() const;

    // ---- reads

    size_t size();
    /// The element at `row`: a `RowExpr` or a value of column 0 (bool,
    /// int64_t, float, double, StringData, BinaryData, Timestamp and the
    /// optional forms of the first four). OutOfBoundsIndexException when
    /// there is none. A deleted row of a snapshot reads as the type's default
    /// (a detached RowExpr, 0, null, none).
    template <class T = RowExpr>
    T get(size_t row);
    /// The first element, none when empty.
    template <class T = RowExpr>
    util::Optional<T> first();
    /// Position of the first row whose column 0 holds `value`, or npos.
    /// Refused (std::logic_error) for a link list: its rows are objects;
    /// LogicError type_mismatch when column 0 holds another type than T.
    template <class T>
    size_t index_of(const T& value);
    /// Position of `row`, or npos. DetatchedAccessorException for a detached
    /// row or one past the end of its table, IncorrectTableException for a row
    /// of another table.
    size_t index_of(RowExpr row);

    // ---- aggregates over one column (Int, Float, Double, Timestamp)

    /// None without rows (or with only nulls); otherwise a Mixed of the
    /// column's type.
    util::Optional<Mixed> max(size_t column = 0);
    util::Optional<Mixed> min(size_t column = 0);
    /// An Int column sums to an integer, Float and Double to a double; 0 for
    /// no rows. Timestamp is refused.
    util::Optional<Mixed> sum(size_t column = 0);
    /// None when there are no values. Timestamp is refused.
    util::Optional<double> average(size_t column = 0);

    // ---- changes and derived result sets

    /// Deletes every row from the database. A snapshot keeps its size, its
    /// entries becoming detached.
    void clear();
    /// Sorted by key paths ("name", "owner.age"; "self" for a list of
    /// values), each with its ascending flag, the first being the primary key.
    /// std::invalid_argument for a key path that cannot be sorted on.
    Results sort(const std::vector<std::pair<std::string, bool>>& key_paths) const;
    Results sort(SortDescriptor&& sort) const;
    /// The rows of this result set's query (or list) that also match `query`
    /// (a query on the same table), with this result set's sort and distinct
    /// applied after the filter: a distinct keeps the first row of each value
    /// among the rows that match, which need not be a row of this result set.
    Results filter(Query&& query) const;
    /// With the sort and distinct steps of `ordering` appended.
    Results apply_ordering(DescriptorOrdering&& ordering) const;
    /// A frozen copy.
    Results snapshot() const&;
    Results snapshot() &&;

    /// Creates the background notifier when there is none.
    void prepare_async();
    /// Registered until the token is destroyed. Refused inside a write
    /// transaction unless the result set has callbacks already, on an
    /// immutable handle, on a snapshot, and with
    /// ClosedOmbixException once the handle closed.
    CallbackToken add_notification_callback(CollectionChangeCallback callback) &;

    // ---- errors

    class InvalidatedException : public std::logic_error {
    public:
        InvalidatedException()
            : std::logic_error("Access to invalidated Results objects")
        {
        }
    };

    class OutOfBoundsIndexException : public std::out_of_range {
    public:
        OutOfBoundsIndexException(size_t requested, size_t valid_count);
        const size_t requested_index;
        const size_t row_count;
    };

    class DetatchedAccessorException : public std::logic_error {
    public:
        DetatchedAccessorException()
            : std::logic_error("Atempting to access an invalid object")
        {
        }
    };

    class IncorrectTableException : public std::logic_error {
    public:
        IncorrectTableException(StringData expected, StringData actual)
            : std::logic_error("Attempting to get the index of a Row of the wrong type")
            , expected_type(expected)
            , actual_type(actual)
        {
        }
        const StringData expected_type;
        const StringData actual_type;
    };

    class UnsupportedColumnTypeException : public std::logic_error {
    public:
        /// `operation` is "max", "min", "sum" or "average".
        UnsupportedColumnTypeException(size_t column, const Table& table, const char* operation);
        const size_t column_index;
        const StringData column_name;
        const PropertyType property_type;
    };

private:
    SharedOmbix m_ombix;
    Query m_query;
    // None stands for the empty view. Mutable: `get_query` brings a live view
    // up to date before copying it.
    mutable std::optional<TableView> m_table_view;
    LinkViewRef m_link_view;
    TableRef m_table;
    DescriptorOrdering m_descriptor_ordering;
    std::shared_ptr<_impl::ResultsNotifier> m_notifier;
    Mode m_mode = Mode::Empty;
    UpdatePolicy m_update_policy = UpdatePolicy::Live;
    // Whether the current view has been read since it was computed or handed
    // over; a view nobody read stops the background re-runs.
    bool m_view_used = false;
    // Read by the notifier on the listener thread under its handle mutex;
    // written on this thread only while no notifier exists, or under that
    // mutex in `receive_table_view` and `handle_closed`.
    bool m_wants_updates = true;
    // Whether the live view was found in step outside a write transaction at
    // content version `m_in_step_version` of its table's allocator, observed
    // then, so that any later change, refresh or rollback moves it: until it
    // moves, reads need not ask the view again (which walks what it depends on).
    bool m_in_step = false;
    uint64_t m_in_step_version = 0;

    // The notifier's calls, with its handle mutex held.
    bool wants_updates() const noexcept override
    {
        return m_wants_updates;
    }
    /// On this thread, during delivery.
    void receive_table_view(TableView&& view) override;
    void handle_closed() noexcept override;

    void evaluate_query_if_needed(bool wants_notifications = true);
    /// Brings the live view in step unless nothing changed since it last was.
    void sync_view();
    /// False when the link list was turned into a sorted view to read from.
    bool prepare_link_view_read();
    /// The link list re-expressed as a query over its target table, evaluated.
    void convert_link_view_to_view();
    template <class T>
    util::Optional<T> lookup(size_t row);
    size_t table_view_size();

    /// Evaluates as the aggregates need; raises the column's errors.
    void check_aggregate_column(size_t column, const char* operation);
    /// `f` applied to the table in Table mode, to the view otherwise.
    template <class F>
    auto over_rows(F&& f);
    util::Optional<Mixed> extreme(size_t column, bool maximum);

    std::vector<size_t> resolve_sort_key_path(const std::string& key_path, const ObjectSchema& start) const;
    void register_notifier();
};

} // namespace ombix

#endif
