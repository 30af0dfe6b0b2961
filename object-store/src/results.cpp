/*
 * Presents a table, a query, a list of links or an evaluated view as one collection that can be
 * read, searched, aggregated, sorted, filtered and cleared. m_mode names the current source, and
 * row reads of a query pass through evaluate_query_if_needed, which turns it into a table view and
 * keeps that view in step with the data. A notifier may be registered on the way; fresh views come
 * in through receive_table_view. Sorting and filtering leave the present object's query and
 * ordering alone and build a new result set from copies of them. Public reads validate the handle
 * and table before they touch either.
 */
#include "object-store/src/results.hpp"

#include "core/util/format.hpp"
#include "core/util/process_id.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/impl/results_notifier.hpp"
#include "object-store/src/object_schema.hpp"
#include "object-store/src/object_store.hpp"

#include <new>

namespace ombix {

namespace {

std::string out_of_bounds_message(size_t requested, size_t valid_count)
{
    // Nothing is valid in an empty collection: "max -1" would read as the
    // largest 64-bit number once printed unsigned.
    if (valid_count == 0)
        return util::format("Requested index %1 in empty Results", {requested});
    // Positions count from 0: with 3 valid rows, a request for 5 reads "greater than max 2".
    return util::format("Requested index %1 greater than max %2", {requested, valid_count - 1});
}

PropertyType column_property_type(const Table& table, size_t column)
{
    return property_type_for_column(*const_cast<Table&>(table).get_descriptor(), column);
}

std::string unsupported_column_message(size_t column, const Table& table, const char* operation)
{
    const char* type = string_for_property_type(column_property_type(table, column));
    // A table in a group has named properties to report. One outside a group holds a list's
    // values, so only the type is named, as in "Cannot sum 'string' array: operation not
    // supported".
    if (table.get_parent_group())
        return util::format("Cannot %1 property '%2': operation not supported for '%3' properties",
                            {operation, std::string(table.get_column_name(column)), type});
    return util::format("Cannot %1 '%2' array: operation not supported", {operation, type});
}

// Column 0 of `row`, or the row itself, as `T`.
template <class T>
T read_value(Table& table, size_t row)
{
    // Resolved at compile time, so the cell read is never instantiated for RowExpr.
    if constexpr (std::is_same_v<T, RowExpr>)
        return RowExpr(&table, row);
    else
        return get_cell<T>(table, 0, row);
}

} // namespace

Results::OutOfBoundsIndexException::OutOfBoundsIndexException(size_t requested, size_t valid_count)
    : std::out_of_range(out_of_bounds_message(requested, valid_count))
    , requested_index(requested)
    , row_count(valid_count)
{
}

Results::UnsupportedColumnTypeException::UnsupportedColumnTypeException(size_t column, const Table& table,
                                                                        const char* operation)
    : std::logic_error(unsupported_column_message(column, table, operation))
    , column_index(column)
    , column_name(table.get_column_name(column))
    , property_type(column_property_type(table, column))
{
}


// ---- construction, copying and moving

Results::Results() = default;

// No query or view is held in this mode: positions are the table's own row numbers.
Results::Results(SharedOmbix ombix, Table& table)
    : m_ombix(std::move(ombix))
    , m_table(&table)
    , m_mode(Mode::Table)
{
}

// The table is taken from the member m_query, as the parameter has been moved from by then. This
// needs m_query to be declared before m_table.
Results::Results(SharedOmbix ombix, Query query, DescriptorOrdering ordering)
    : m_ombix(std::move(ombix))
    , m_query(std::move(query))
    , m_table(m_query.get_table())
    , m_descriptor_ordering(std::move(ordering))
    , m_mode(Mode::Query)
{
}

Results::Results(SharedOmbix ombix, LinkViewRef list, util::Optional<Query> query, SortDescriptor sort)
    : m_ombix(std::move(ombix))
    , m_link_view(std::move(list))
    , m_mode(Mode::LinkView)
{
    // A detached list leaves m_table null, which get_query() allows for.
    if (m_link_view->is_attached())
        m_table = TableRef(&static_cast<Table&>(m_link_view->get_target_table()));
    // The sort is only stored here. The list keeps its own order, and prepare_link_view_read()
    // switches to a sorted view when rows are first read.
    m_descriptor_ordering.append_sort(std::move(sort));
    // With a query the list is no longer read directly: the mode becomes Query and the rows come
    // from a view.
    if (query) {
        m_query = std::move(*query);
        m_mode = Mode::Query;
    }
}

Results::Results(SharedOmbix ombix, TableView view, DescriptorOrdering ordering)
    : m_ombix(std::move(ombix))
    , m_table_view(std::move(view))
    , m_table(m_table_view->get_parent())
    , m_descriptor_ordering(std::move(ordering))
    , m_mode(Mode::TableView)
{
}

// The notifier is not copied, since it delivers to a single observer; the copy registers its own
// when it needs one. The in-step mark is not copied either, so the view's first read goes through
// a sync.
Results::Results(const Results& other)
    : ResultsObserver()
    , m_ombix(other.m_ombix)
    , m_query(other.m_query)
    , m_table_view(other.m_table_view)
    , m_link_view(other.m_link_view)
    , m_table(other.m_table)
    , m_descriptor_ordering(other.m_descriptor_ordering)
    , m_mode(other.m_mode)
    , m_update_policy(other.m_update_policy)
    , m_view_used(other.m_view_used)
    , m_wants_updates(other.m_wants_updates)
{
}

Results& Results::operator=(const Results& other)
{
    // The copy is completed before the old state is given up, so a copy that throws leaves this
    // object as it was.
    if (this != &other)
        *this = Results(other);
    return *this;
}

Results::Results(Results&& other) noexcept
    : m_ombix(std::move(other.m_ombix))
    , m_query(std::move(other.m_query))
    , m_table_view(std::move(other.m_table_view))
    , m_link_view(std::move(other.m_link_view))
    , m_table(std::move(other.m_table))
    , m_descriptor_ordering(std::move(other.m_descriptor_ordering))
    , m_notifier(std::move(other.m_notifier))
    , m_mode(other.m_mode)
    , m_update_policy(other.m_update_policy)
    , m_view_used(other.m_view_used)
    , m_wants_updates(other.m_wants_updates)
{
    // Moving out of an optional can leave it engaged with a moved-from value, so the view is
    // dropped explicitly, and the in-step mark that described it goes too.
    other.m_table_view.reset();
    other.m_in_step = false;
    // The notifier refers to the object it was made for. Without this it would go on delivering to
    // the old address.
    if (m_notifier)
        m_notifier->target_results_moved(other, *this);
}

Results& Results::operator=(Results&& other) noexcept
{
    // The object is destroyed and rebuilt in place, which lets the destructor unregister the old
    // notifier. The self check is essential, as the source would otherwise be destroyed before it
    // is read. The move constructor is noexcept, so the rebuilding cannot stop halfway.
    if (this != &other) {
        this->~Results();
        new (this) Results(std::move(other));
    }
    return *this;
}

Results::~Results()
{
    // First, so that the notifier never delivers into a dying object.
    if (m_notifier) {
        // A notifier made in another process, as after a fork, is neither unregistered nor
        // destroyed here but handed to keep_for_life.
        if (!m_notifier->made_in_this_process()) {
            util::keep_for_life(std::move(m_notifier));
            return;
        }
        m_notifier->unregister();
        m_notifier.reset();
    }
}


// ---- checks and descriptions

void Results::validate_read() const
{
    // As is_valid(), without the call on every read.
    if (m_ombix) {
        // The thread is checked before the handle's closed state is read.
        m_ombix->verify_thread();
        if (m_ombix->is_closed())
            throw InvalidatedException();
    }
    // A null table passes, so an empty result set can still be read.
    if (m_table && !m_table->is_attached())
        throw InvalidatedException();
}

void Results::validate_write() const
{
    validate_read();
    // A result set without a handle has no transaction to be in and is refused as well.
    if (!m_ombix || !m_ombix->is_in_transaction())
        throw InvalidTransactionException("Must be in a write transaction");
}

bool Results::is_valid() const
{
    if (m_ombix) {
        m_ombix->verify_thread();
        // Closed inside a callback, the handle keeps its group (and so the
        // table attached) until the callback returns, while the rows went
        // with the close.
        if (m_ombix->is_closed())
            return false;
    }
    // Having no table counts as valid: there is nothing that could become detached.
    return !m_table || m_table->is_attached();
}

StringData Results::get_object_type() const noexcept
{
    if (!m_table)
        return StringData();
    return ObjectStore::object_type_for_table_name(m_table->get_name());
}

const ObjectSchema& Results::get_object_schema() const
{
    // Looked up each time: a schema change of another writer replaces the
    // handle's schema, which would leave a cached pointer dangling.
    if (!m_ombix)
        throw std::logic_error("Results without a database have no object schema");
    // Taken from the table's name. Without a table it is a null name, which is then looked up in
    // the schema like any other.
    const StringData type = get_object_type();
    auto it = m_ombix->schema().find(type);
    if (it == m_ombix->schema().end())
        throw std::logic_error(util::format("Object type '%1' is not in the schema", {std::string(type)}));
    return *it;
}

PropertyType Results::get_type() const
{
    validate_read();
    // A table with an index in the group holds objects. One without such an index holds a list's
    // values in column 0, and their type is reported instead. Empty result sets and lists of links
    // count as objects without a look at the table.
    if (m_mode == Mode::Empty || m_mode == Mode::LinkView || !m_table ||
        m_table->get_index_in_group() != Table::npos)
        return PropertyType::Object;
    return column_property_type(*m_table, 0);
}

Query Results::get_query() const
{
    validate_read();
    // The ordering is not part of the returned query. Callers that build a new result set must
    // pass m_descriptor_ordering along themselves, as filter() and sort() do.
    switch (m_mode) {
        case Mode::Empty:
        case Mode::Query:
            return m_query;
        case Mode::Table:
            return Query(*m_table);
        case Mode::LinkView:
            // A list detached before this result set was made has no table.
            return m_table ? Query(*m_table, m_link_view) : Query();
        case Mode::TableView:
            break;
    }
    // A view that came from a query gives that query back, so it can be narrowed and run again on
    // current data. The view is present here, because validate_read() raises for the closed handle
    // that would have dropped it.
    if (m_table_view->get_query().get_table())
        return m_table_view->get_query();
    // A view of rows from elsewhere: the query is restricted to a copy of it.
    if (m_update_policy == UpdatePolicy::Live)
        m_table_view->sync_if_needed();
    // The clone gives the new query its own set of rows, independent of later changes to this
    // view. A live view is synced first so that the clone holds current rows; a snapshot is cloned
    // as it stands.
    return Query(*m_table, m_table_view->clone());
}

bool Results::rows_in_table_order() const noexcept
{
    switch (m_mode) {
        case Mode::Empty:
        case Mode::Table:
            return true;
        case Mode::LinkView:
            return false;
        case Mode::Query:
            // A restriction to a list or view can bring its own order, and a sort replaces table
            // order. A distinct clause is not asked about, since dropping rows does not reorder
            // the rest.
            return !m_query.is_restricted() && !m_descriptor_ordering.will_apply_sort();
        case Mode::TableView:
            // None once the handle closed.
            return m_table_view && m_table_view->is_in_table_order();
    }
    return false;
}


// ---- evaluation

void Results::register_notifier()
{
    // The notifier is tied to this object's address, which is why the move constructor has to
    // report each move. It is given the query and ordering as they are now.
    _impl::ResultsObserver& observer = *this;
    m_notifier = std::make_shared<_impl::ResultsNotifier>(observer, m_ombix, get_query(), m_descriptor_ordering,
                                                         rows_in_table_order());
    _impl::OmbixCoordinator::register_notifier(m_notifier);
}

void Results::evaluate_query_if_needed(bool wants_notifications)
{
    // A live view read again with nothing changed since it was last in step
    // (and its notifier made, when one is wanted): the read of every row of a
    // list being drawn.
    if (m_in_step && (m_notifier || !wants_notifications) &&
        m_table->get_alloc().get_content_version() == m_in_step_version) {
        // Marked on this short path too: receive_table_view() reads the flag to tell whether the
        // rows it replaces were looked at.
        m_view_used = true;
        return;
    }
    // A snapshot keeps its rows: no new run, no sync and no notifier. Its view must exist already,
    // which snapshot() ensures by evaluating before it sets this policy.
    if (m_update_policy == UpdatePolicy::Snapshot)
        return;
    switch (m_mode) {
        case Mode::Empty:
        case Mode::Table:
        // Tables and lists are read directly, so there is no view to bring up to date.
        case Mode::LinkView:
            return;
        case Mode::Query:
            // Whatever view the query is restricted to must be current before a new view is built
            // from the query.
            m_query.sync_view_if_needed();
            m_table_view.emplace(m_query, m_descriptor_ordering);
            m_mode = Mode::TableView;
            m_in_step = false;
            // The new view goes through the same registration and sync as one that was there
            // before.
            [[fallthrough]];
        case Mode::TableView:
            // Registration is skipped quietly when it is not possible now, for instance inside a
            // write transaction, and a later read tries again. prepare_async() raises for such a
            // state instead.
            if (wants_notifications && !m_notifier && m_ombix && !m_ombix->is_in_transaction() &&
                m_ombix->can_deliver_notifications())
                register_notifier();
            m_view_used = true;
            sync_view();
            return;
    }
}

void Results::sync_view()
{
    // Reached with a current view when only the notifier was missing: the caller's short path
    // failed on that alone, and the sync can still be skipped.
    if (m_in_step && m_table->get_alloc().get_content_version() == m_in_step_version)
        return;
    // Cleared before the sync, so a sync that throws does not leave the view marked as current.
    // Inside a write transaction it stays cleared, and each read syncs again.
    m_in_step = false;
    m_table_view->sync_if_needed();
    // Inside a write transaction observing the version would make each later
    // change of any table pass a new version on to the tables linked to it.
    // Outside one nothing changes until a refresh, which moves the version.
    if (m_table && m_ombix && !m_ombix->is_in_transaction()) {
        // If the version noted here is 41, reads return early while it stays 41. Once a refresh
        // moves it to 42, the next read syncs and notes the new version.
        m_in_step_version = m_table->get_alloc().observe_content_version();
        m_in_step = true;
    }
}

void Results::convert_link_view_to_view()
{
    // get_query() must run while the mode is still LinkView, as that is what restricts the query
    // to the list. The change is lasting: no method sets the mode back to LinkView.
    m_query = get_query();
    m_mode = Mode::Query;
    evaluate_query_if_needed(true);
}

bool Results::prepare_link_view_read()
{
    // True means the list can be read in its own order. After false the object is in view mode,
    // and callers must fall through to their view branch.
    if (m_descriptor_ordering.is_empty())
        return true;
    convert_link_view_to_view();
    return false;
}

void Results::receive_table_view(TableView&& view)
{
    // Suppose view A was read before B arrives: updates stay wanted. If C then arrives with B
    // unread, they no longer are. In Query mode no view is being replaced, so the true set by
    // prepare_async() is kept.
    if (m_mode == Mode::TableView)
        m_wants_updates = m_view_used;
    m_table_view.emplace(std::move(view));
    m_mode = Mode::TableView;
    // The new view has not been read yet, and the in-step mark belonged to the one it replaces.
    m_view_used = false;
    m_in_step = false;
}
// The mode is left at TableView although the view is gone, so code that can run after this must
// check m_table_view first, as rows_in_table_order() does.
void Results::handle_closed() noexcept
{
    // Every read raises from now on (the table is detached with the group):
    // nothing needs the rows, which may be many.
    m_table_view.reset();
    m_wants_updates = false;
    m_in_step = false;
}


// ---- reads

size_t Results::table_view_size()
{
    // Called only in Query and TableView mode, where evaluation leaves a view in place.
    evaluate_query_if_needed(true);
    return m_table_view->size();
}

size_t Results::size()
{
    validate_read();
    switch (m_mode) {
        case Mode::Empty:
            return 0;
        case Mode::Table:
            return m_table->size();
        case Mode::LinkView:
            // The list's own count is right even with a sort pending, since sorting drops no rows.
            // No view is built for it.
            return m_link_view->size();
        case Mode::Query:
            m_query.sync_view_if_needed();
            // Distinct drops rows, so the number of matches would be too high: 5 matches with 3
            // distinct values must give 3. Only the view knows that number.
            if (m_descriptor_ordering.will_apply_distinct())
                return table_view_size();
            // A sort does not change the count, so the matches are counted without building a view
            // and the mode stays Query.
            return m_query.count(0, npos, npos);
        case Mode::TableView:
            return table_view_size();
    }
    return 0;
}

template <class T>
util::Optional<T> Results::lookup(size_t row)
{
    // None means that the position does not exist. get() turns it into an exception, while first()
    // passes it on.
    validate_read();
    switch (m_mode) {
        case Mode::Empty:
            return util::none;
        case Mode::Table:
            if (row < m_table->size())
                return read_value<T>(*m_table, row);
            return util::none;
        case Mode::LinkView:
            // An unsorted list is read in place. A sorted one has just become a view, and the read
            // goes on in the branch below.
            if (prepare_link_view_read()) {
                if (row < m_link_view->size())
                    return read_value<T>(*m_table, m_link_view->get(row));
                return util::none;
            }
            [[fallthrough]];
        case Mode::Query:
        case Mode::TableView: {
            // Evaluated before the bounds check, because the sync can change the number of rows.
            evaluate_query_if_needed(true);
            if (row >= m_table_view->size())
                return util::none;
            // The view stores table row numbers. A negative one still fills a position of the
            // view, so the read gives a default T rather than none.
            const int64_t source = m_table_view->get_source_ndx(row);
            // A row deleted since a snapshot was taken.
            if (source < 0)
                return T{};
            return read_value<T>(*m_table, size_t(source));
        }
    }
    return util::none;
}

template <class T>
T Results::get(size_t row)
{
    // When T is itself an Optional, the outer one says whether the row exists and the inner one
    // whether its value is null. A null value is therefore returned and not reported as out of
    // bounds.
    util::Optional<T> value = lookup<T>(row);
    if (!value)
        throw OutOfBoundsIndexException(row, size());
    return std::move(*value);
}

template <class T>
util::Optional<T> Results::first()
{
    // An empty collection gives none here, where get(0) would throw.
    return lookup<T>(0);
}

namespace {

// The type of the column a value of T is sought in.
template <class T>
struct ColumnTypeOf;
template <>
struct ColumnTypeOf<bool> : std::integral_constant<DataType, type_Bool> {};
template <>
struct ColumnTypeOf<int64_t> : std::integral_constant<DataType, type_Int> {};
template <>
struct ColumnTypeOf<float> : std::integral_constant<DataType, type_Float> {};
template <>
struct ColumnTypeOf<double> : std::integral_constant<DataType, type_Double> {};
template <>
struct ColumnTypeOf<StringData> : std::integral_constant<DataType, type_String> {};
template <>
struct ColumnTypeOf<BinaryData> : std::integral_constant<DataType, type_Binary> {};
template <>
struct ColumnTypeOf<Timestamp> : std::integral_constant<DataType, type_Timestamp> {};
// Nullability is not part of the column type, so an optional value is sought in the same type of
// column as the plain one.
template <class T>
struct ColumnTypeOf<util::Optional<T>> : ColumnTypeOf<T> {};

// The column searchers read the leaves as the type asked for, unchecked.
template <class T>
void check_value_column(const Table& table)
{
    // Must come before the type check, which reads column 0.
    if (table.get_column_count() == 0)
        throw LogicError(LogicError::column_index_out_of_range);
    if (table.get_column_type(0) != ColumnTypeOf<T>::value)
        throw LogicError(LogicError::type_mismatch);
}

} // namespace

template <class T>
size_t Results::index_of(const T& value)
{
    validate_read();
    // The two modes left out never search a column: an empty result set may have no table, and a
    // list of objects gets its own error below.
    if (m_mode != Mode::Empty && m_mode != Mode::LinkView)
        check_value_column<T>(*m_table);
    switch (m_mode) {
        case Mode::Empty:
            return npos;
        case Mode::Table:
            // In table mode the row found is also the position in the collection.
            return m_table->find_first(0, value);
        case Mode::LinkView:
            throw std::logic_error("A list of objects has no values to find; find its objects by row instead");
        case Mode::Query:
        case Mode::TableView:
            evaluate_query_if_needed(true);
            // The result is a position in the view, not a row number of the table.
            return m_table_view->find_first(0, value);
    }
    return npos;
}

size_t Results::index_of(RowExpr row)
{
    validate_read();
    // Checked first, since the lines below use the row's table.
    if (!row.is_attached())
        throw DetatchedAccessorException();
    // Equal row numbers in two tables are different objects, so a row of another table is refused
    // rather than reported as not found. Without a table of its own this result set has nothing to
    // compare with.
    if (m_table && row.get_table() != m_table.get())
        throw IncorrectTableException(get_object_type(),
                                      ObjectStore::object_type_for_table_name(row.get_table()->get_name()));
    // A row past the end of its table is no object at all.
    if (row.get_index() >= row.get_table()->size())
        throw DetatchedAccessorException();
    switch (m_mode) {
        case Mode::Empty:
            return npos;
        case Mode::Table:
            return row.get_index();
        case Mode::LinkView:
            // An unsorted list is searched for the table row directly, giving its position in the
            // list. A sorted one continues with the view it has just become.
            if (prepare_link_view_read())
                return m_link_view->find(row.get_index());
            [[fallthrough]];
        case Mode::Query:
        case Mode::TableView:
            evaluate_query_if_needed(true);
            // Translates a table row to a position: in a view of table rows 7, 2, 5, row 2 is at
            // position 1.
            return m_table_view->find_by_source_ndx(row.get_index());
    }
    return npos;
}

// The template bodies are in this source file, so code elsewhere can link only to the types
// instantiated here. A new value type needs an entry below and a ColumnTypeOf for index_of.
#define OMBIX_RESULTS_TYPE(T)                                                                                       \
    template T Results::get<T>(size_t);                                                                             \
    template util::Optional<T> Results::first<T>();
// Rows get no index_of instance from the template, as the RowExpr overload does that work.
OMBIX_RESULTS_TYPE(RowExpr)
#define OMBIX_RESULTS_VALUE_TYPE(T)                                                                                 \
    OMBIX_RESULTS_TYPE(T)                                                                                           \
    template size_t Results::index_of<T>(const T&);
OMBIX_RESULTS_VALUE_TYPE(bool)
OMBIX_RESULTS_VALUE_TYPE(int64_t)
OMBIX_RESULTS_VALUE_TYPE(float)
OMBIX_RESULTS_VALUE_TYPE(double)
OMBIX_RESULTS_VALUE_TYPE(StringData)
OMBIX_RESULTS_VALUE_TYPE(BinaryData)
OMBIX_RESULTS_VALUE_TYPE(Timestamp)
OMBIX_RESULTS_VALUE_TYPE(util::Optional<bool>)
OMBIX_RESULTS_VALUE_TYPE(util::Optional<int64_t>)
OMBIX_RESULTS_VALUE_TYPE(util::Optional<float>)
OMBIX_RESULTS_VALUE_TYPE(util::Optional<double>)
#undef OMBIX_RESULTS_VALUE_TYPE
#undef OMBIX_RESULTS_TYPE


// ---- aggregates

void Results::check_aggregate_column(size_t column, const char* operation)
{
    // Checked before any evaluation, so a bad column does not cost a run of the query.
    if (column >= m_table->get_column_count())
        throw OutOfBoundsIndexException(column, m_table->get_column_count());
    // After this switch the rows are either the table itself or a current view, the two sources
    // that over_rows() can read.
    switch (m_mode) {
        case Mode::Query:
        case Mode::TableView:
            evaluate_query_if_needed(true);
            break;
        case Mode::LinkView:
            // Aggregates are computed on a table or a view, so even an unsorted list becomes a
            // view here and stays one.
            convert_link_view_to_view();
            break;
        case Mode::Empty:
        case Mode::Table:
            break;
    }
    // Timestamps pass because min and max take them; sum and average turn them away in their own
    // default branches.
    switch (m_table->get_column_type(column)) {
        case type_Int:
        case type_Timestamp:
        case type_Float:
        case type_Double:
            return;
        default:
            throw UnsupportedColumnTypeException(column, *m_table, operation);
    }
}

template <class F>
auto Results::over_rows(F&& f)
{
    // Relies on check_aggregate_column() having run, which leaves a view in place in every mode
    // but Table for callers that have a table. `f` is a generic lambda called with either class,
    // and both calls must return the same type.
    if (m_mode == Mode::Table)
        return f(static_cast<const Table&>(*m_table));
    return f(static_cast<const TableViewBase&>(*m_table_view));
}

util::Optional<Mixed> Results::extreme(size_t column, bool maximum)
{
    validate_read();
    // Without a table there are no columns to check, so any column number gives none.
    if (!m_table)
        return util::none;
    check_aggregate_column(column, maximum ? "max" : "min");
    // The row number serves only to tell whether a value was found. If it is still npos afterwards
    // the result is none, so a true minimum of 0 is not mistaken for no value.
    size_t found = npos;
    Mixed value;
    switch (m_table->get_column_type(column)) {
        case type_Int:
            value = over_rows([&](auto& rows) {
                return maximum ? rows.maximum_int(column, &found) : rows.minimum_int(column, &found);
            });
            break;
        case type_Float:
            value = over_rows([&](auto& rows) {
                return maximum ? rows.maximum_float(column, &found) : rows.minimum_float(column, &found);
            });
            break;
        case type_Double:
            value = over_rows([&](auto& rows) {
                return maximum ? rows.maximum_double(column, &found) : rows.minimum_double(column, &found);
            });
            break;
        // Only timestamps get here, as check_aggregate_column() has refused the other types.
        default:
            value = over_rows([&](auto& rows) {
                return maximum ? rows.maximum_timestamp(column, &found) : rows.minimum_timestamp(column, &found);
            });
            break;
    }
    if (found == npos)
        return util::none;
    return value;
}

util::Optional<Mixed> Results::max(size_t column)
{
    return extreme(column, true);
}

util::Optional<Mixed> Results::min(size_t column)
{
    return extreme(column, false);
}

util::Optional<Mixed> Results::sum(size_t column)
{
    validate_read();
    if (!m_table)
        return util::none;
    check_aggregate_column(column, "sum");
    // No count is consulted, unlike in average(): none is returned only when there is no table,
    // and otherwise the rows' sum is returned as it comes.
    switch (m_table->get_column_type(column)) {
        case type_Int:
            return Mixed(over_rows([&](auto& rows) { return rows.sum_int(column); }));
        case type_Float:
            return Mixed(over_rows([&](auto& rows) { return rows.sum_float(column); }));
        case type_Double:
            return Mixed(over_rows([&](auto& rows) { return rows.sum_double(column); }));
        // Reached for timestamps, which the shared check lets through.
        default:
            throw UnsupportedColumnTypeException(column, *m_table, "sum");
    }
}

util::Optional<double> Results::average(size_t column)
{
    validate_read();
    if (!m_table)
        return util::none;
    check_aggregate_column(column, "average");
    size_t count = 0;
    // Left without an initial value, so each branch below must assign it or throw.
    double value;
    switch (m_table->get_column_type(column)) {
        case type_Int:
            value = over_rows([&](auto& rows) { return rows.average_int(column, &count); });
            break;
        case type_Float:
            value = over_rows([&](auto& rows) { return rows.average_float(column, &count); });
            break;
        case type_Double:
            value = over_rows([&](auto& rows) { return rows.average_double(column, &count); });
            break;
        default:
            throw UnsupportedColumnTypeException(column, *m_table, "average");
    }
    // The count tells how many values were averaged. With none there is no average, and the value
    // computed above is discarded.
    if (count == 0)
        return util::none;
    return value;
}


// ---- deletion

void Results::clear()
{
    switch (m_mode) {
        // Clearing an empty result set needs no write transaction, since it returns before
        // validate_write().
        case Mode::Empty:
            return;
        case Mode::Table:
            validate_write();
            // A partially synchronised file removes rows one by one, so that
            // each removal is checked against the user's privileges.
            if (m_ombix->is_partial())
                Results(m_ombix, Query(*m_table)).clear();
            else
                m_table->clear();
            return;
        case Mode::LinkView:
            validate_write();
            // Removes the objects the list points to, not just the links. Their order does not
            // matter, so a sorted list needs no view for this.
            m_link_view->remove_all_target_rows();
            return;
        case Mode::Query:
        case Mode::TableView:
            validate_write();
            // Brings a live view up to date, so that the rows deleted are those matching now.
            evaluate_query_if_needed(true);
            if (m_update_policy == UpdatePolicy::Live) {
                m_table_view->clear(RowRemovalMode::unordered);
            }
            else {
                // The removal runs on a copy so that the snapshot's own view keeps its positions.
                // Reading one of them afterwards gives the default value for a deleted row.
                TableView rows(*m_table_view);
                rows.clear(RowRemovalMode::unordered);
            }
            return;
    }
}


// ---- derived result sets

std::vector<size_t> Results::resolve_sort_key_path(const std::string& key_path, const ObjectSchema& start) const
{
    // Always throws. The code after each call counts on that, for example when it uses `property`
    // after the null check.
    auto fail = [&](const std::string& reason) {
        throw std::invalid_argument(util::format("Cannot sort on key path '%1': %2.", {key_path, reason}));
    };
    if (key_path.empty())
        fail("missing property name");
    // sort() has already called get_object_schema(), which refuses a result set without a handle,
    // so m_ombix is set.
    const Schema& schema = m_ombix->schema();
    const ObjectSchema* current = &start;
    std::vector<size_t> columns;
    // Each pass handles one name. For "owner.name" the first covers characters 0 to 4, follows the
    // link to its object type and sets begin to 6. The second finds no further dot, takes the rest
    // and returns the two columns in path order.
    for (size_t begin = 0;;) {
        size_t end = key_path.find('.', begin);
        const bool last = end == std::string::npos;
        if (last)
            end = key_path.size();
        // The first test catches a leading or doubled dot, as in ".name" or "a..b"; the second
        // catches a trailing one: in "a." end is 1 and the size is 2.
        if (end == begin || end + 1 == key_path.size())
            fail("missing property name");
        const std::string name = key_path.substr(begin, end - begin);
        const Property* property = current->property_for_name(name);
        if (!property)
            fail(util::format("property '%1.%2' does not exist", {current->name, name}));
        const PropertyType base = base_type(property->type);
        // Lists are refused here whatever their elements, so an Object property that gets past
        // this line is a single link.
        if (is_array(property->type) || base == PropertyType::LinkingObjects || base == PropertyType::Data)
            fail(util::format("property '%1.%2' is of unsupported type '%3'",
                              {current->name, name, string_for_property_type(property->type)}));
        const bool link = base == PropertyType::Object;
        // A link must be followed by a property of its target, while any other type must end the
        // path.
        if (link && last)
            fail(util::format("property '%1.%2' of type 'object' cannot be the final property in the key path",
                              {current->name, name}));
        if (!link && !last)
            fail(util::format("property '%1.%2' of type '%3' may only be the final property in the key path",
                              {current->name, name, property->type_string()}));
        columns.push_back(property->table_column);
        if (last)
            return columns;
        // The next name is looked up in the linked type, so that type has to be in the schema as
        // well.
        auto target = schema.find(property->object_type);
        if (target == schema.end())
            fail(util::format("property '%1.%2' links to '%3', which is not in the schema",
                              {current->name, name, property->object_type}));
        current = &*target;
        begin = end + 1;
    }
}

Results Results::sort(const std::vector<std::pair<std::string, bool>>& key_paths) const
{
    // With nothing to sort by, the result is a plain copy that keeps the present ordering.
    if (key_paths.empty())
        return *this;
    // Called before the mode is looked at, so an invalidated result set raises even when it is
    // empty.
    const PropertyType type = get_type();
    if (m_mode == Mode::Empty)
        return Results();
    if (base_type(type) != PropertyType::Object) {
        const char* name = string_for_property_type(type);
        if (key_paths.size() != 1)
            throw std::invalid_argument(util::format("Cannot sort array of '%1' on more than one key path", {name}));
        if (key_paths[0].first != "self")
            throw std::invalid_argument(util::format(
                "Cannot sort on key path '%1': arrays of '%2' can only be sorted on 'self'", {key_paths[0].first, name}));
        // A list of values keeps them in column 0, so "self" becomes the one-column path {0}.
        return sort(SortDescriptor(*m_table, {{0}}, {key_paths[0].second}));
    }
    const ObjectSchema& object_schema = get_object_schema();
    CommonDescriptor::Paths columns;
    std::vector<bool> ascending;
    // The two vectors run in parallel: entry i of `ascending` is the direction of path i, and the
    // order of the key paths is kept.
    for (const auto& key_path : key_paths) {
        columns.push_back(resolve_sort_key_path(key_path.first, object_schema));
        ascending.push_back(key_path.second);
    }
    return sort(SortDescriptor(*m_table, columns, std::move(ascending)));
}

Results Results::sort(SortDescriptor&& sort) const
{
    if (m_mode == Mode::Empty)
        return Results();
    // The new result set still reads from the list, with the sort set aside until its rows are
    // first needed.
    if (m_mode == Mode::LinkView)
        return Results(m_ombix, m_link_view, util::none, std::move(sort));
    // Worked on as a copy, so this result set keeps its own ordering.
    DescriptorOrdering ordering = m_descriptor_ordering;
    ordering.append_sort(std::move(sort));
    return Results(m_ombix, get_query(), std::move(ordering));
}

Results Results::filter(Query&& query) const
{
    if (m_mode == Mode::Empty)
        return Results();
    // Held by value, so narrowing it does not touch this result set. Rows must satisfy both the
    // old and the new conditions.
    Query filtered = get_query();
    filtered.and_query(std::move(query));
    return Results(m_ombix, std::move(filtered), m_descriptor_ordering);
}

Results Results::apply_ordering(DescriptorOrdering&& ordering) const
{
    if (m_mode == Mode::Empty)
        return Results();
    DescriptorOrdering combined = m_descriptor_ordering;
    // The steps are added in their given order, since a distinct before a sort can keep other rows
    // than one after it.
    for (size_t i = 0; i < ordering.size(); ++i) {
        const CommonDescriptor& step = ordering[i];
        // A step that is not a SortDescriptor is taken as a distinct clause.
        if (auto sort = dynamic_cast<const SortDescriptor*>(&step))
            combined.append_sort(*sort);
        else
            combined.append_distinct(step);
    }
    return Results(m_ombix, get_query(), std::move(combined));
}

Results Results::snapshot() const&
{
    validate_read();
    // The copy is the one turned into a snapshot; this object stays live and keeps its notifier.
    return Results(*this).snapshot();
}

Results Results::snapshot() &&
{
    validate_read();
    switch (m_mode) {
        case Mode::Empty:
            return Results();
        case Mode::Table:
        case Mode::LinkView:
            // Tables and lists are read directly and would follow later changes. Made into a
            // query, they get a view whose rows can be held still.
            m_query = get_query();
            m_mode = Mode::Query;
            break;
        case Mode::Query:
        case Mode::TableView:
            break;
    }
    // Must come before the policy is set, because evaluation does nothing for a snapshot and would
    // leave it without a view. No notifier is asked for, as a snapshot takes no updates.
    evaluate_query_if_needed(false);
    // A moved-in result set may bring its notifier along, which could later replace the rows that
    // are to be kept.
    if (m_notifier) {
        m_notifier->unregister();
        m_notifier.reset();
    }
    m_update_policy = UpdatePolicy::Snapshot;
    return std::move(*this);
}


// ---- change callbacks

void Results::prepare_async()
{
    // An existing notifier is enough, and without a handle there is nothing to register with. The
    // checks below therefore apply only when a notifier has to be made.
    if (m_notifier || !m_ombix)
        return;
    if (m_ombix->is_frozen())
        throw InvalidTransactionException("Cannot create asynchronous query for immutable Ombixs");
    if (m_ombix->is_in_transaction())
        throw InvalidTransactionException("Cannot create asynchronous query while in a write transaction");
    if (m_update_policy == UpdatePolicy::Snapshot)
        throw std::logic_error("Cannot create asynchronous query for snapshotted Results.");
    // Asking for callbacks counts as wanting updates even if no row has been read yet.
    m_wants_updates = true;
    register_notifier();
}

CallbackToken Results::add_notification_callback(CollectionChangeCallback callback) &
{
    // The notifier let go of a closed handle: a callback added to it would
    // never be called.
    if (m_ombix)
        m_ombix->verify_open();
    // Inside a write only a result set with callbacks takes another, as a
    // list does: whether a notifier was left by an earlier evaluation or by
    // callbacks since removed is nothing its user can see.
    if (m_ombix && m_ombix->is_in_transaction() && !(m_notifier && m_notifier->has_callbacks()))
        throw InvalidTransactionException("Cannot create asynchronous query while in a write transaction");
    // Inside a write transaction this is reached only with a notifier that has callbacks, so it
    // returns at once instead of raising.
    prepare_async();
    // Still missing only for a result set without a handle. Its token is empty and the callback is
    // not kept.
    if (!m_notifier)
        return CallbackToken(nullptr, 0);
    const uint64_t id = m_notifier->add_callback(std::move(callback));
    // The id picks out this callback among those sharing the notifier.
    return CallbackToken(m_notifier, id);
}

} // namespace ombix
