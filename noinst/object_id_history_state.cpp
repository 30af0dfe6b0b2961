/*
 * Keeps, for each table, a counter that hands out sequence numbers and a sorted registry that maps
 * an ObjectID to a local value, all in nodes of the file. The accessors are tied to their parent
 * slots on construction but read nothing until attach, which calls refresh, has loaded their refs
 * from the top down. Both per-table nodes grow on demand, so a table beyond their end simply has
 * no state yet. Registry operations attach a temporary accessor below the registries node, find
 * the row by binary search and then read or change the three parallel columns together.
 */
#include "noinst/object_id_history_state.hpp"

namespace ombix {
namespace sync {
namespace {

using NodeType = Array::NodeType;

// A new node's elements are 0, which in a node with refs stands for no child.
NodeRef create_node(NodeType type, size_t size, Allocator& alloc)
{
    return Array::create_node(type, false, Array::WidthType::bit_count, size, 0, alloc).m_ref;
}

// Grows `array` with zeros to at least `size` elements.
void extend(Array& array, size_t size)
{
    // Appends only, so existing entries keep their index; a node that is long enough is unchanged.
    // The zeros mean a counter that starts at 0, or a table without a registry.
    while (array.size() < size)
        array.insert(array.size(), 0);
}

} // namespace

ObjectIdHistoryState::ObjectIdHistoryState(Allocator& alloc) noexcept
    : m_top(alloc)
    , m_sequence_numbers(alloc)
    , m_registries(alloc)
{
    // These slots must match the order in which create stores the children and refresh reads them.
    m_sequence_numbers.set_parent(&m_top, 0);
    m_registries.set_parent(&m_top, 1);
}

NodeRef ObjectIdHistoryState::create(Allocator& alloc)
{
    // The accessor goes out of scope but the nodes remain, so the caller has to store the returned
    // ref in the parent slot later given to attach.
    Array top(alloc);
    top.init_from_ref(create_node(NodeType::has_refs, 2, alloc));
    top.set(0, int64_t(create_node(NodeType::plain, 0, alloc)));
    top.set(1, int64_t(create_node(NodeType::has_refs, 0, alloc)));
    return top.get_ref();
}

void ObjectIdHistoryState::attach(ArrayParent& parent, size_t ndx_in_parent)
{
    // The parent must be set first, since refresh finds the top node through it.
    m_top.set_parent(&parent, ndx_in_parent);
    refresh();
}

void ObjectIdHistoryState::refresh()
{
    // The top comes first because the refs of both children are read from it.
    m_top.init_from_ref(m_top.get_parent()->get_child_ref(m_top.get_ndx_in_parent()));
    m_sequence_numbers.init_from_ref(NodeRef(m_top.get(0)));
    m_registries.init_from_ref(NodeRef(m_top.get(1)));
}

uint64_t ObjectIdHistoryState::allocate_sequence_number(size_t table_ndx)
{
    // Makes the table's slot exist. A table's first call returns 0 and stores 1; with 7 stored, it
    // returns 7 and stores 8.
    extend(m_sequence_numbers, table_ndx + 1);
    const uint64_t next = uint64_t(m_sequence_numbers.get(table_ndx));
    m_sequence_numbers.set(table_ndx, int64_t(next + 1));
    return next;
}

ObjectIdHistoryState::Registry::Registry(Allocator& alloc) noexcept
    : top(alloc)
    , lo(alloc)
    , hi(alloc)
    , value(alloc)
{
    // The columns point to the `top` of this very object, so a Registry has to stay where it was
    // constructed.
    lo.set_parent(&top, 0);
    hi.set_parent(&top, 1);
    value.set_parent(&top, 2);
}

void ObjectIdHistoryState::Registry::attach(Array& registries, size_t table_ndx)
{
    // The table's slot must hold a ref: register_collision creates a missing registry before it
    // calls this, and the other callers return early on 0.
    top.set_parent(&registries, table_ndx);
    top.init_from_ref(NodeRef(registries.get(table_ndx)));
    lo.init_from_ref(NodeRef(top.get(0)));
    hi.init_from_ref(NodeRef(top.get(1)));
    value.init_from_ref(NodeRef(top.get(2)));
}

// Rows before `begin` are below `id`, rows from `end` on are not. With rows (1,5), (2,3), (2,9)
// and id (2,4), it looks at row 1, then row 2, and returns 2. When all rows are below, the result
// is size().
size_t ObjectIdHistoryState::Registry::lower_bound(ObjectID id) const noexcept
{
    size_t begin = 0;
    size_t end = size();
    while (begin < end) {
        const size_t mid = begin + (end - begin) / 2;
        // The halves are stored signed; without the casts, one with its top bit set would sort as
        // negative and break the order.
        const ObjectID at(uint64_t(hi.get(mid)), uint64_t(lo.get(mid)));
        const bool below = at.hi < id.hi || (at.hi == id.hi && at.lo < id.lo);
        if (below)
            begin = mid + 1;
        else
            end = mid;
    }
    return begin;
}

bool ObjectIdHistoryState::Registry::holds(size_t row, ObjectID id) const noexcept
{
    // The bound is tested first because lower_bound may return size(), which is no valid row.
    return row < size() && uint64_t(hi.get(row)) == id.hi && uint64_t(lo.get(row)) == id.lo;
}

void ObjectIdHistoryState::register_collision(size_t table_ndx, ObjectID id, int64_t local_value)
{
    extend(m_registries, table_ndx + 1);
    Allocator& alloc = m_top.get_alloc();
    if (m_registries.get(table_ndx) == 0) {
        // Within a write transaction: what a failure leaves allocated goes
        // with the transaction's rollback.
        Array top(alloc);
        top.init_from_ref(create_node(NodeType::has_refs, 3, alloc));
        for (size_t i = 0; i < 3; ++i)
            top.set(i, int64_t(create_node(NodeType::plain, 0, alloc)));
        // Stored once the registry has all three columns, so the state does not refer to a partly
        // built one.
        m_registries.set(table_ndx, int64_t(top.get_ref()));
    }
    Registry registry(alloc);
    registry.attach(m_registries, table_ndx);
    const size_t row = registry.lower_bound(id);
    if (registry.holds(row, id))
        return;
    // Inserting at the lower bound keeps the rows sorted, and using the same row in all three
    // columns keeps them equally long.
    registry.lo.insert(row, int64_t(id.lo));
    registry.hi.insert(row, int64_t(id.hi));
    registry.value.insert(row, local_value);
}

util::Optional<int64_t> ObjectIdHistoryState::find_collision(size_t table_ndx, ObjectID id) const
{
    if (table_ndx >= m_registries.size() || m_registries.get(table_ndx) == 0)
        return util::none;
    Registry registry(m_top.get_alloc());
    // The cast is needed because attach takes a mutable parent; this lookup only reads.
    registry.attach(const_cast<Array&>(m_registries), table_ndx);
    const size_t row = registry.lower_bound(id);
    if (!registry.holds(row, id))
        return util::none;
    return registry.value.get(row);
}

void ObjectIdHistoryState::unregister_collision(size_t table_ndx, ObjectID id)
{
    if (table_ndx >= m_registries.size() || m_registries.get(table_ndx) == 0)
        return;
    Registry registry(m_top.get_alloc());
    registry.attach(m_registries, table_ndx);
    const size_t row = registry.lower_bound(id);
    if (!registry.holds(row, id))
        return;
    // All three columns lose the same row. A registry left empty stays in its slot and is used
    // again by the next registration.
    registry.lo.erase(row);
    registry.hi.erase(row);
    registry.value.erase(row);
}

void ObjectIdHistoryState::erase_table_state(size_t table_ndx)
{
    // The two nodes grow separately, so each is checked against its own size. The registry's nodes
    // are destroyed before the slot goes, since the slot holds their ref.
    if (table_ndx < m_registries.size()) {
        if (const NodeRef ref = NodeRef(m_registries.get(table_ndx)))
            Array::destroy_deep(ref, m_top.get_alloc());
        m_registries.erase(table_ndx);
    }
    if (table_ndx < m_sequence_numbers.size())
        m_sequence_numbers.erase(table_ndx);
}

} // namespace sync
} // namespace ombix
