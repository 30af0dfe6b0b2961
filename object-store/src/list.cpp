/*
 * Presents a list stored in one cell as a bounds-checked sequence, either of links to rows of
 * another table or of plain values. Which kind it is depends on m_link_view: when set, it holds
 * the links and m_table is their target table; when null, m_table is itself the subtable of
 * values. Most methods branch on that after confirming that the handle is open and the accessor
 * attached, and changes also need a write transaction. Sorting, snapshots and aggregates are
 * delegated to a result set built from the list. Change callbacks share one notifier, created on
 * first use and dropped with the list.
 */
#include "object-store/src/list.hpp"

#include "core/group/group.hpp"
#include "core/table/column_linklist.hpp"
#include "core/util/format.hpp"
#include "core/util/process_id.hpp"
#include "object-store/src/impl/list_notifier.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_schema.hpp"
#include "object-store/src/object_store.hpp"

#include <string>

namespace ombix {

// The second argument is a count of valid indexes, not the greatest one: r = 5 with c = 3 reports
// "greater than max 2". Zero has its own message because c - 1 would wrap around.
List::OutOfBoundsIndexException::OutOfBoundsIndexException(size_t r, size_t c)
    : std::out_of_range(c == 0 ? util::format("Requested index %1 in empty list", {uint64_t(r)})
                               : util::format("Requested index %1 greater than max %2", {uint64_t(r), uint64_t(c - 1)}))
    , requested(r)
    , valid_count(c)
{
}

List::List(SharedOmbix ombix, const Table& parent, size_t col, size_t row)
    : m_ombix(std::move(ombix))
{
    // The accessors of a cell are shared state of the group, not of the
    // parent accessor.
    Table& table = const_cast<Table&>(parent);
    if (table.get_column_type(col) == type_LinkList) {
        m_link_view = table.get_linklist(col, row);
        m_table = TableRef(table.get_link_target_table(col));
    }
    else {
        // For a value list this is the cell's own subtable, one row per element, with the values
        // in column 0.
        m_table = table.get_subtable(col, row);
    }
}

// The notifier is deliberately left behind: a copy starts without one and creates its own when a
// callback is first added to it.
List::List(const List& other)
    : m_ombix(other.m_ombix)
    , m_link_view(other.m_link_view)
    , m_table(other.m_table)
{
}

List& List::operator=(const List& other)
{
    if (this != &other) {
        // The present notifier watches the list being replaced, so it has to go before the
        // accessors change. Callbacks registered through this object end here and none are taken
        // from the other list.
        drop_notifier();
        m_ombix = other.m_ombix;
        m_link_view = other.m_link_view;
        m_table = other.m_table;
    }
    return *this;
}

// Unlike a copy, a move takes the notifier along, so registered callbacks carry on under the new
// object.
List::List(List&& other) noexcept
    : m_ombix(std::move(other.m_ombix))
    , m_link_view(std::move(other.m_link_view))
    , m_table(std::move(other.m_table))
    , m_notifier(std::move(other.m_notifier))
{
}

List& List::operator=(List&& other) noexcept
{
    if (this != &other) {
        // Has to precede the assignment of m_notifier below, which would otherwise overwrite the
        // old notifier without unregistering it.
        drop_notifier();
        m_ombix = std::move(other.m_ombix);
        m_link_view = std::move(other.m_link_view);
        m_table = std::move(other.m_table);
        m_notifier = std::move(other.m_notifier);
    }
    return *this;
}

List::~List()
{
    drop_notifier();
}

void List::drop_notifier() noexcept
{
    if (m_notifier) {
        // After a fork the child holds a notifier made by its parent process. That one is neither
        // unregistered nor destroyed here, but handed over to be kept for the life of the process.
        if (!m_notifier->made_in_this_process()) {
            util::keep_for_life(std::move(m_notifier));
            return;
        }
        m_notifier->unregister();
        m_notifier.reset();
    }
}

// ---- checks

bool List::is_valid() const
{
    // Tested first because everything below goes through the handle.
    if (!m_ombix)
        return false;
    m_ombix->verify_thread();
    // A handle closed inside a callback keeps its group until the callback
    // returns: the list still looks attached then.
    if (m_ombix->is_closed())
        return false;
    if (m_link_view)
        return m_link_view->is_attached();
    return m_table && m_table->is_attached();
}

void List::verify_attached() const
{
    if (!is_valid())
        throw InvalidatedException();
}

void List::verify_in_transaction() const
{
    // Attachment comes first, so a dead list reports InvalidatedException whether or not a write
    // is open.
    verify_attached();
    m_ombix->verify_in_write();
}

// An insertion may also name the position just past the end. With 3 elements, index 3 passes for
// an insertion but not for an access; inserting at 4 passes a count of 4 to the exception, which
// then reports a max of 3.
void List::verify_valid_row(size_t ndx, bool insertion) const
{
    const size_t s = size();
    if (ndx < s || (insertion && ndx == s))
        return;
    throw OutOfBoundsIndexException(ndx, s + (insertion ? 1 : 0));
}

void List::verify_list_of_objects() const
{
    verify_attached();
    if (!m_link_view)
        throw LogicError(LogicError::type_mismatch);
}

// Looks only at the kind of list; unlike its counterpart for objects, it does not check
// attachment.
void List::verify_list_of_values() const
{
    if (m_link_view)
        throw LogicError(LogicError::type_mismatch);
}

void List::validate(RowExpr row) const
{
    if (!row.is_attached())
        throw std::invalid_argument("Object has been deleted or invalidated");
    // Tables are compared by accessor identity; the type names are fetched only for the message.
    // m_table must be set, which callers ensure by running verify_list_of_objects first.
    if (row.get_table() != m_table.get()) {
        std::string row_type(ObjectStore::object_type_for_table_name(row.get_table()->get_name()));
        std::string list_type(ObjectStore::object_type_for_table_name(m_table->get_name()));
        throw std::invalid_argument(
            util::format("Object of type (%1) does not match List type (%2)", {row_type, list_type}));
    }
}

// ---- reads

size_t List::size() const
{
    verify_attached();
    return m_link_view ? m_link_view->size() : m_table->size();
}

PropertyType List::get_type() const
{
    verify_attached();
    if (m_link_view)
        return PropertyType::Object;
    return property_type_for_column(*m_table->get_descriptor(), 0);
}

// Gives the object type and column that own the list, joined by a dot, such as "Person.dogs". A
// detached list yields an empty string instead of throwing, since attachment is tested directly
// and not through verify_attached.
std::string List::get_property_path() const
{
    ConstTableRef parent;
    size_t col = npos;
    if (m_link_view) {
        if (!m_link_view->is_attached())
            return std::string();
        parent = m_ombix->read_group().get_table_by_index(m_link_view->get_origin_table().link_index_in_group());
        col = m_link_view->get_origin_column().get_column_index();
    }
    else if (m_table && m_table->is_attached()) {
        // The call also fills in col with the subtable's column in the parent.
        parent = ConstTableRef(m_table->get_parent_table(&col));
    }
    if (!parent)
        return std::string();
    return std::string(ObjectStore::object_type_for_table_name(parent->get_name())) + "." +
           std::string(parent->get_column_name(col));
}

const ObjectSchema& List::get_object_schema() const
{
    verify_list_of_objects();
    // Looked up each time: a schema change of another writer replaces the
    // handle's schema, which would leave a cached pointer dangling.
    StringData type = ObjectStore::object_type_for_table_name(m_table->get_name());
    const Schema& schema = m_ombix->schema();
    auto it = schema.find(type);
    if (it == schema.end())
        throw std::runtime_error(util::format("Object type '%1' not found in schema.", {std::string(type)}));
    return *it;
}

Query List::get_query() const
{
    verify_attached();
    // Passing the link view restricts the query to linked rows; m_table alone would cover the
    // whole target table.
    if (m_link_view)
        return Query(*m_table, m_link_view);
    return Query(*m_table);
}

size_t List::find(RowExpr row) const
{
    verify_list_of_objects();
    // A deleted row is simply not found. This has to come before validate, which throws for a
    // detached row; a row of another table still throws.
    if (!row.is_attached())
        return npos;
    validate(row);
    return m_link_view->find(row.get_index());
}

// ---- changes

void List::add(RowExpr row)
{
    verify_list_of_objects();
    validate(row);
    verify_in_transaction();
    // Inserting at the current size appends, so no index check is needed.
    m_link_view->insert(m_link_view->size(), row.get_index());
}

void List::insert(size_t ndx, RowExpr row)
{
    verify_list_of_objects();
    validate(row);
    verify_in_transaction();
    verify_valid_row(ndx, true);
    m_link_view->insert(ndx, row.get_index());
}

void List::set(size_t ndx, RowExpr row)
{
    verify_list_of_objects();
    validate(row);
    verify_in_transaction();
    verify_valid_row(ndx);
    m_link_view->set(ndx, row.get_index());
}

void List::move(size_t from, size_t to)
{
    verify_in_transaction();
    verify_valid_row(from);
    // The destination must be an existing position too: in a list of 3 the last valid target is 2,
    // not 3.
    verify_valid_row(to);
    if (m_link_view)
        m_link_view->move(from, to);
    else
        m_table->move_row(from, to);
}

void List::swap(size_t ndx_1, size_t ndx_2)
{
    verify_in_transaction();
    verify_valid_row(ndx_1);
    verify_valid_row(ndx_2);
    if (m_link_view)
        m_link_view->swap(ndx_1, ndx_2);
    else
        m_table->swap_rows(ndx_1, ndx_2);
}

void List::remove(size_t ndx)
{
    verify_in_transaction();
    verify_valid_row(ndx);
    if (m_link_view)
        m_link_view->remove(ndx);
    else
        m_table->erase_row(ndx, false);
}

// For links this empties the list but leaves the linked objects in their table; delete_all removes
// those as well. For values the two do the same.
void List::remove_all()
{
    verify_in_transaction();
    if (m_link_view)
        m_link_view->clear();
    else
        m_table->clear();
}

void List::delete_all()
{
    verify_in_transaction();
    if (m_link_view)
        m_link_view->remove_all_target_rows();
    else
        m_table->clear();
}

// ---- result sets and aggregates

Results List::as_results() const
{
    verify_attached();
    if (m_link_view)
        return Results(m_ombix, m_link_view);
    return Results(m_ombix, *m_table);
}

Results List::filter(Query query) const
{
    verify_attached();
    Query q = get_query();
    // The caller's conditions are added to the list's own query, so matches stay confined to this
    // list.
    q.and_query(std::move(query));
    if (m_link_view)
        return Results(m_ombix, m_link_view, std::move(q));
    return Results(m_ombix, std::move(q));
}

Results List::sort(const std::vector<std::pair<std::string, bool>>& key_paths) const
{
    return as_results().sort(key_paths);
}

Results List::snapshot() const
{
    return as_results().snapshot();
}

util::Optional<Mixed> List::max(size_t column) const
{
    return as_results().max(column);
}

util::Optional<Mixed> List::min(size_t column) const
{
    return as_results().min(column);
}

util::Optional<double> List::average(size_t column) const
{
    return as_results().average(column);
}

Mixed List::sum(size_t column) const
{
    // The other aggregates pass on an empty optional; this one returns a plain Mixed and so
    // unwraps the result.
    return as_results().sum(column).value();
}

// ---- notifications

CallbackToken List::add_notification_callback(CollectionChangeCallback callback)
{
    verify_attached();
    // A notifier whose callbacks all went is not reused.
    if (m_notifier && !m_notifier->has_callbacks())
        drop_notifier();
    // The transaction check applies only when a notifier has to be created; further callbacks can
    // join an existing one during a write.
    if (!m_notifier) {
        // Refused as a result set refuses it: the notifier would start at a
        // version the write has not committed.
        if (m_ombix->is_in_transaction())
            throw InvalidTransactionException("Cannot create asynchronous query while in a write transaction");
        if (m_link_view)
            m_notifier = std::make_shared<_impl::ListNotifier>(m_link_view, m_ombix);
        else
            m_notifier = std::make_shared<_impl::PrimitiveListNotifier>(m_table, m_ombix);
        _impl::OmbixCoordinator::register_notifier(m_notifier);
    }
    return CallbackToken(m_notifier, m_notifier->add_callback(std::move(callback)));
}

// Compares which accessors the lists refer to, not their elements; notifiers play no part.
bool List::operator==(const List& other) const noexcept
{
    return m_link_view == other.m_link_view && m_table.get() == other.m_table.get();
}

} // namespace ombix
