/*
 * Stores a column's elements in a tree of bounded nodes and reads, changes, searches and writes
 * them by position. An inner node holds a tagged count of elements per child (compact form) or the
 * ref of an offsets node (general form), then its child refs, then the tagged total. BpTreeNode
 * descends and hands leaves to handlers, which keep the value type out of the tree code; BpTree<T>
 * supplies them and treats a single-leaf root apart. Splits travel up through return values and
 * BpTreeInsertState until introduce_new_root adds a level. A cursor remembers one leaf, and the
 * allocator's layout version dates that memory.
 */
#include "core/column/bptree.hpp"

#include "core/alloc/tagged_integer.hpp"
#include "core/array/array_search.hpp"
#include "core/array/array_writer.hpp"
#include "core/util/assert.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace ombix {

namespace {

// A store of the bits already there is no change and copies no leaf; anything
// else is one, -0.0 over 0.0 included (they compare equal but read apart).
template <class T>
inline bool same_bits(T a, T b) noexcept
{
    // Compared as bytes, a NaN equals the same NaN, which == would deny, so storing it again
    // counts as no change.
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Refs are even and tagged integers odd, so the low bit tells the two forms of element 0 apart; 0
// refers to nothing.
inline bool is_ref(int64_t value) noexcept
{
    return value != 0 && (value & 1) == 0;
}

inline size_t node_size(const char* header) noexcept
{
    return NodeHeader::get_size(header);
}

inline bool is_inner(const char* header) noexcept
{
    return NodeHeader::get_is_inner_bptree_node(header);
}

// Number of elements <= value in a sorted node, read straight from memory.
// Conditional additions only, so the loop has no data-dependent branch.
template <size_t W>
size_t upper_bound_direct(const char* data, size_t size, int64_t value) noexcept
{
    // The entries before `low` are known to be <= value, and the answer lies in [low, low + n].
    // With {10, 20, 30} and value 20, entry 1 passes, so low becomes 2 and n becomes 1; entry 2
    // fails, n becomes 0 and the answer is 2.
    size_t low = 0;
    size_t n = size;
    while (n > 0) {
        const size_t half = n / 2;
        low += get_direct<W>(data, low + half) <= value ? n - half : 0;
        n = half;
    }
    return low;
}

// The width is looked up once per node, so the search loop itself runs with a width fixed at
// compile time.
size_t upper_bound_in_node(const char* header, int64_t value) noexcept
{
    const char* data = header + NodeHeader::header_size;
    const size_t size = node_size(header);
    return dispatch_width(NodeHeader::get_width(header), [&](auto w) {
        return upper_bound_direct<decltype(w)::value>(data, size, value);
    });
}

// Child and index in child of element `n`, by the lookup rule: in general form
// the first child whose end lies above n.
inline std::pair<size_t, size_t> locate(int64_t first_value, size_t n, const Allocator& alloc)
{
    // An odd first value is the tagged number of elements per child: 2001 means 1000, and n = 2500
    // then gives child 2, index 500. Whether the node has such a child is not checked here; the
    // descents compare the index with the node's size.
    if (first_value & 1) {
        const size_t elems_per_child = size_t(first_value) / 2;
        if (elems_per_child == 0)
            alloc.report_damage("B+tree node with no elements per child");
        return {n / elems_per_child, n % elems_per_child};
    }
    // An entry is the end of its child and the start of the next: with {10, 20}, n = 10 gives
    // child 1, index 0. The end of the last child is not stored, so an n past the entries lands
    // there.
    const char* offsets = alloc.translate(NodeRef(first_value));
    const size_t child_ndx = upper_bound_in_node(offsets, int64_t(n));
    const size_t child_begin = child_ndx == 0 ? 0 : size_t(Array::get_from_header(offsets, child_ndx - 1));
    if (child_begin > n)
        alloc.report_damage("Bad B+tree offsets");
    return {child_ndx, n - child_begin};
}

// Frees one node without looking at its children.
inline void free_node(Allocator& alloc, NodeRef ref) noexcept
{
    // Runs on cleanup paths that must not throw, so a ref that does not translate is passed over.
    if (char* header = alloc.translate_or_null(ref))
        alloc.free(ref, header);
}

// Frees an inner node and its offsets node; the children are left alone.
void free_inner_node(Allocator& alloc, NodeHandle node) noexcept
{
    // In general form element 0 is the ref of the offsets node, which has to be read before the
    // node itself is freed.
    const int64_t first = Array::get_from_header(node.m_addr, 0);
    if (is_ref(first))
        free_node(alloc, NodeRef(first));
    alloc.free(node.m_ref, node.m_addr);
}

NodeHandle translate(const Allocator& alloc, NodeRef ref)
{
    return {alloc.translate(ref), ref};
}

} // namespace


// ---- BpTreeNode

// A leaf of values holds one element a row (after `header_elems`), refs or
// not: a child ref that names a node outside the tree (its parent, the
// table's list of columns, say) is then found unless that node happens to be
// long enough, and a read or a search never runs past the node or stands still.
// A composite leaf (of strings or blobs) checks its own parts.
// Inlined into both callers: a read of an integer column pays no extra call.
template <bool composite>
[[gnu::always_inline]] inline std::pair<NodeHandle, size_t> BpTreeNode::descend_to_leaf(size_t n,
                                                                                        size_t header_elems) const
{
    // The node being looked at is kept in these locals, starting with this node's own fields, so
    // the descent sets up no accessor for the levels below.
    const Allocator& alloc = *m_alloc;
    const char* data = m_data;
    size_t width = m_width;
    size_t size = m_size;
    // On each level n becomes the index within the chosen child, until a leaf is reached. The
    // depth limit ends a descent through refs that lead back to an earlier node.
    for (size_t depth = 0;; ++depth) {
        const std::pair<size_t, size_t> p = locate(get_direct(data, width, 0), n, alloc);
        // Element 0 is the offsets, the last one the total: children lie between.
        if (p.first + 2 >= size || depth == bptree_max_depth)
            alloc.report_damage("Bad B+tree inner node");
        const NodeRef child_ref = NodeRef(get_direct(data, width, p.first + 1));
        char* child = alloc.translate(child_ref);
        if (!is_inner(child)) {
            if ((!composite || !NodeHeader::get_has_refs(child)) &&
                p.second + header_elems >= NodeHeader::get_size(child))
                alloc.report_damage("B+tree leaf shorter than its parent says");
            return {{child, child_ref}, p.second};
        }
        data = child + NodeHeader::header_size;
        width = NodeHeader::get_width(child);
        size = NodeHeader::get_size(child);
        n = p.second;
    }
}

std::pair<NodeHandle, size_t> BpTreeNode::get_bptree_leaf(size_t n, size_t header_elems) const
{
    return descend_to_leaf<false>(n, header_elems);
}

std::pair<NodeHandle, size_t> BpTreeNode::get_bptree_composite_leaf(size_t n) const
{
    return descend_to_leaf<true>(n, 0);
}

std::pair<size_t, size_t> BpTreeNode::locate_child(int64_t first_value, size_t n, const Allocator& alloc)
{
    return locate(first_value, n, alloc);
}

void BpTreeNode::adjust_total(int64_t diff)
{
    // BpTreeCursor::hold records this version, so a bump makes what a cursor remembers out of
    // date.
    m_alloc->bump_layout_version();
    // The total is stored as 2 * total + 1, so adding 2 * diff keeps the tag: 5 elements are
    // stored as 11, and one more gives 13. Only this level is adjusted; the callers see to the
    // levels above.
    const size_t last = size() - 1;
    set(last, get(last) + 2 * diff);
}

// Turns the compact form into the general one: with 1000 elements per child and three children the
// entries are 1000 and 2000, the end of the last child being left out. Element 0 is replaced last,
// so on failure the node is still compact and the new offsets node is freed.
void BpTreeNode::create_bptree_offsets(ArrayOffsets& offsets, int64_t first_value)
{
    m_alloc->bump_layout_version();
    const size_t elems_per_child = size_t(first_value) / 2;
    const size_t num_offsets = num_children() - 1;
    offsets.set_parent(nullptr, 0);
    offsets.create(NodeType::plain);
    try {
        for (size_t i = 0; i < num_offsets; ++i)
            offsets.insert(i, int64_t((i + 1) * elems_per_child));
        // The parent is set only now: a move while filling must not overwrite the
        // tagged element count that element 0 still holds.
        set_ref(0, offsets.get_ref());
    }
    catch (...) {
        offsets.destroy_tree();
        throw;
    }
    offsets.set_parent(this, 0);
}

// On return `offsets` is attached with this node as its parent, whichever form the node had, so a
// move of the offsets node reaches element 0. Changing the length of a child before the last
// requires this form, since one count per child cannot describe uneven children.
void BpTreeNode::ensure_general_form(ArrayOffsets& offsets)
{
    m_alloc->bump_layout_version();
    const int64_t first = get(0);
    if (first & 1) {
        create_bptree_offsets(offsets, first);
        return;
    }
    offsets.init_from_ref(NodeRef(first));
    offsets.set_parent(this, 0);
}

// Returns the ref of a new right sibling when this node had to split, otherwise 0. The recursion
// goes down first; offsets, total and child list are brought up to date on the way back, when it
// is known whether the child split.
NodeRef BpTreeNode::bptree_insert(size_t n, BpTreeInsertState& state, InsertHandler& handler, size_t depth)
{
    m_alloc->bump_layout_version();
    ArrayOffsets offsets(*m_alloc);
    ensure_general_form(offsets);
    // Insertion rule: a position equal to the end of child i goes to the end of
    // child i, not to the start of child i + 1.
    const size_t child_ndx = offsets.lower_bound(int64_t(n));
    if (offsets.size() + 1 != num_children())
        m_alloc->report_damage("Bad B+tree offsets");
    // With {10, 20}, n = 10 becomes index 10 of child 0, which is its end, and n = 11 becomes
    // index 1 of child 1.
    const size_t ndx_in_child = child_ndx == 0 ? n : n - size_t(offsets.get(child_ndx - 1));
    const NodeHandle child = child_for_write(child_ndx, depth);

    NodeRef new_sibling;
    if (is_inner(child.m_addr)) {
        BpTreeNode node(*m_alloc);
        node.init_from_node(child);
        // Child i sits at element i + 1, behind the offsets or count. Through this link a child
        // that moves gets its ref renewed here.
        node.set_parent(this, child_ndx + 1);
        new_sibling = node.bptree_insert(ndx_in_child, state, handler, depth + 1);
    }
    else {
        new_sibling = handler.insert_leaf_elem(child, *this, child_ndx + 1, ndx_in_child, state);
    }
    if (!new_sibling) {
        // Entries before child_ndx are below n, the rest are at least n.
        offsets.adjust_ge(int64_t(n), 1);
        // With {10, 20} and n = 10 the entries are now {11, 21}: child 0 grew by one and the
        // children after it moved up by one.
        adjust_total(1);
        return 0;
    }
    return insert_bptree_child(offsets, child_ndx, new_sibling, state);
}

// Works without ensure_general_form, because the last child of a compact node may hold fewer
// elements than the others. A tree filled by appends therefore stays compact.
NodeRef BpTreeNode::bptree_append(BpTreeInsertState& state, InsertHandler& handler, size_t depth)
{
    m_alloc->bump_layout_version();
    const size_t child_ndx = num_children() - 1;
    const NodeHandle child = child_for_write(child_ndx, depth);

    NodeRef new_sibling;
    if (is_inner(child.m_addr)) {
        BpTreeNode node(*m_alloc);
        node.init_from_node(child);
        node.set_parent(this, child_ndx + 1);
        new_sibling = node.bptree_append(state, handler, depth + 1);
    }
    else {
        new_sibling = handler.insert_leaf_elem(child, *this, child_ndx + 1, Array::npos, state);
    }
    if (!new_sibling) {
        // The end of the last child is not stored, so no offset changes.
        adjust_total(1);
        return 0;
    }
    ArrayOffsets offsets(*m_alloc);
    const int64_t first = get(0);
    // For a compact node `offsets` stays unattached, and insert_bptree_child touches it only in
    // general form.
    if (!(first & 1)) {
        offsets.init_from_ref(NodeRef(first));
        offsets.set_parent(this, 0);
    }
    return insert_bptree_child(offsets, child_ndx, new_sibling, state);
}

// Returns how many of the `count` elements went in. There is no way to report a new sibling from
// here, so the handler has to stay within the room of the last leaf and may take fewer than asked,
// even none; append_values then splits the leaf with a single insert.
size_t BpTreeNode::bptree_append_run(size_t count, AppendHandler& handler, size_t depth)
{
    m_alloc->bump_layout_version();
    const size_t child_ndx = num_children() - 1;
    const NodeHandle child = child_for_write(child_ndx, depth);

    size_t added;
    if (is_inner(child.m_addr)) {
        BpTreeNode node(*m_alloc);
        node.init_from_node(child);
        node.set_parent(this, child_ndx + 1);
        added = node.bptree_append_run(count, handler, depth + 1);
    }
    else {
        added = handler.append_to_leaf(child, *this, child_ndx + 1, count);
    }
    // The end of the last child is not stored, so no offset changes.
    if (added != 0)
        adjust_total(int64_t(added));
    return added;
}

// Links `new_sibling` in right after child `child_ndx`, which has just split. On entry `state`
// describes the split of that child; if this node is full and splits as well, it leaves describing
// the split of this node, whose new sibling is returned. Otherwise the answer is 0. In general
// form `offsets` must be attached.
NodeRef BpTreeNode::insert_bptree_child(ArrayOffsets& offsets, size_t child_ndx, NodeRef new_sibling,
                                        BpTreeInsertState& state)
{
    m_alloc->bump_layout_version();
    const size_t num_children = this->num_children();
    const int64_t first = get(0);
    const bool general = !(first & 1);

    if (num_children < bptree_max_children) {
        // The split child is at element child_ndx + 1, so its right part belongs one further on.
        insert(child_ndx + 2, int64_t(new_sibling));
        adjust_total(1);
        if (general) {
            // A compact node only ever splits its last child, whose left part keeps
            // exactly E elements, so only the general form has anything to record.
            const int64_t child_begin = child_ndx == 0 ? 0 : offsets.get(child_ndx - 1);
            // Example: entries {1000, 2000}, and child 0 splits with 401 values staying on the
            // left. Inserting 401 gives {401, 1000, 2000}, and the loop raises the later ends to
            // {401, 1001, 2001}.
            offsets.insert(child_ndx, child_begin + int64_t(state.m_split_offset));
            for (size_t i = child_ndx + 1; i < offsets.size(); ++i)
                offsets.set(i, offsets.get(i) + 1);
        }
        return 0;
    }

    // This node is full: it splits too.
    const size_t elems_before =
        child_ndx == 0 ? 0 : general ? size_t(offsets.get(child_ndx - 1)) : child_ndx * (size_t(first) / 2);
    Allocator& alloc = *m_alloc;
    BpTreeNode sibling(alloc);
    ArrayOffsets sibling_offsets(alloc);
    sibling.create(NodeType::inner_bptree_node);
    size_t new_left, new_total;
    // After the last child, the new one opens the sibling and this node keeps all its children, so
    // appends leave full nodes behind. Anywhere else the children after `child_ndx` move to the
    // sibling, and this node ends with the new child.
    const bool split_after_last = child_ndx + 1 == num_children;
    try {
        if (general) {
            sibling_offsets.create(NodeType::plain);
            sibling.insert(0, int64_t(sibling_offsets.get_ref()));
            sibling_offsets.set_parent(&sibling, 0);
        }
        else {
            sibling.insert(0, first);
        }
        if (split_after_last) {
            // The new child would be the 1001st: it starts the sibling alone.
            sibling.insert(1, int64_t(new_sibling));
            // Both counts include the new element. Appending to 1000 full leaves of 1000 gives
            // elems_before 999000, split_offset 1000 and split_size 1001, hence 1000000 on the
            // left and 1000001 in all.
            new_left = elems_before + size_t(state.m_split_offset);
            new_total = elems_before + size_t(state.m_split_size);
        }
        else {
            OMBIX_ASSERT(general);
            for (size_t i = child_ndx + 2; i <= num_children; ++i)
                sibling.insert(sibling.size(), get(i));
            // Moved ends grow by the new element and are then counted from the sibling's start. If
            // child 0 of 1000 values splits, split_size is 1001 and diff is -1000, so the old end
            // 2000 of child 1 becomes 1000.
            const int64_t diff = 1 - int64_t(elems_before + state.m_split_size);
            for (size_t i = child_ndx + 1; i < num_children - 1; ++i)
                sibling_offsets.insert(sibling_offsets.size(), offsets.get(i) + diff);
            new_left = elems_before + size_t(state.m_split_size);
            new_total = get_tree_size() + 1;
        }
        sibling.insert(sibling.size(), tagged(new_total - new_left));
    }
    catch (...) {
        // Freed node by node and not as trees, since the sibling may list children that this node
        // still holds. This node's own elements are not touched before the sibling is complete.
        if (sibling_offsets.is_attached())
            free_node(alloc, sibling_offsets.get_ref());
        free_node(alloc, sibling.get_ref());
        throw;
    }

    if (split_after_last) {
        // The total can shrink, because the last child passed its tail to the new one: an insert
        // at index 400 of a last leaf with 1000 values leaves 401 there, which is 599 fewer.
        adjust_total(int64_t(new_left) - int64_t(get_tree_size()));
    }
    else {
        // Keep children 0..child_ndx, then the new child; nothing here grows a node.
        truncate(child_ndx + 2);
        insert(child_ndx + 2, int64_t(new_sibling));
        insert(child_ndx + 3, tagged(new_left));
        // Entries 0 to child_ndx stay. The last of them becomes the end of the split child's left
        // part, and the new child, now the last one here, has no entry.
        offsets.truncate(child_ndx + 1);
        offsets.set(child_ndx, int64_t(elems_before + state.m_split_offset));
    }
    // The parent treats this node as its split child, so the counts are restated for the whole
    // subtree: what stays in this node, and what both nodes hold together.
    state.m_split_offset = new_left;
    state.m_split_size = new_total;
    return sibling.get_ref();
}

// Replacing a value changes no count, so offsets and totals stay as they are and a compact node
// stays compact.
void BpTreeNode::update_bptree_elem(size_t n, UpdateHandler& handler, size_t depth)
{
    m_alloc->bump_layout_version();
    const std::pair<size_t, size_t> p = locate(get(0), n, *m_alloc);
    const NodeHandle child = child_for_write(p.first, depth);
    if (is_inner(child.m_addr)) {
        BpTreeNode node(*m_alloc);
        node.init_from_node(child);
        node.set_parent(this, p.first + 1);
        node.update_bptree_elem(p.second, handler, depth + 1);
        return;
    }
    handler.update(child, *this, p.first + 1, p.second);
}

void BpTreeNode::update_all_leaves(UpdateHandler& handler, size_t depth)
{
    m_alloc->bump_layout_version();
    const size_t num_children = this->num_children();
    for (size_t i = 0; i < num_children; ++i) {
        const NodeHandle child = child_for_write(i, depth);
        if (is_inner(child.m_addr)) {
            BpTreeNode node(*m_alloc);
            node.init_from_node(child);
            node.set_parent(this, i + 1);
            node.update_all_leaves(handler, depth + 1);
        }
        else {
            // The element index is 0 for every leaf here and carries no position.
            handler.update(child, *this, i + 1, 0);
        }
    }
}

// Visits the leaves in order, from the one that contains `start_offset`. Positions count from the
// start of the whole tree, and `offset` is that of this subtree's first element. False from the
// handler passes up through all levels and ends the visit.
bool BpTreeNode::visit_bptree_leaves(size_t offset, size_t size, VisitHandler& handler, size_t start_offset,
                                     size_t depth)
{
    m_alloc->bump_layout_version();
    if (m_size < 3 || depth == bptree_max_depth)
        m_alloc->report_damage("Bad B+tree inner node");
    const size_t num_children = this->num_children();
    const int64_t first = get(0);
    const bool compact = (first & 1) != 0;
    const size_t elems_per_child = compact ? size_t(first) / 2 : 0;
    const char* offsets = compact ? nullptr : m_alloc->translate(NodeRef(first));
    // Entries are the ends of all children but the last, so num_children - 1 of them are needed. A
    // count of 0 per child would divide by zero below.
    if (compact ? elems_per_child == 0 : NodeHeader::get_size(offsets) + 1 < num_children)
        m_alloc->report_damage("Bad B+tree offsets");
    // Each child ends within its parent's range and no earlier than it begins.
    auto child_end = [&](size_t i) {
        if (i + 1 == num_children)
            return offset + size;
        const size_t end = offset + (compact ? (i + 1) * elems_per_child : size_t(get_from_header(offsets, i)));
        if (end > offset + size)
            m_alloc->report_damage("Bad B+tree offsets");
        return end;
    };

    size_t child_ndx = 0;
    size_t child_offset = offset;
    // With offset 0, 1000 elements per child and start_offset 2500, the visit begins at child 2,
    // whose offset is 2000. In the subtrees that follow the first one visited, start_offset no
    // longer lies past `offset` and nothing is skipped.
    if (start_offset > offset) {
        const size_t rel = start_offset - offset;
        if (compact) {
            child_ndx = rel / elems_per_child;
            child_offset = offset + child_ndx * elems_per_child;
        }
        else {
            child_ndx = upper_bound_in_node(offsets, int64_t(rel));
            child_offset = offset + (child_ndx == 0 ? 0 : size_t(get_from_header(offsets, child_ndx - 1)));
        }
    }
    for (; child_ndx < num_children; ++child_ndx) {
        const size_t end = child_end(child_ndx);
        if (end < child_offset)
            m_alloc->report_damage("Bad B+tree offsets");
        const NodeHandle child = translate(*m_alloc, get_child_ref(child_ndx + 1));
        bool go_on;
        if (is_inner(child.m_addr)) {
            BpTreeNode node(*m_alloc);
            node.init_from_node(child);
            node.set_parent(this, child_ndx + 1);
            go_on = node.visit_bptree_leaves(child_offset, end - child_offset, handler, start_offset, depth + 1);
        }
        else {
            // The size given is the length the parent claims for the leaf; it is not read from the
            // leaf.
            const LeafInfo info{child, this, child_ndx + 1, child_offset, end - child_offset};
            go_on = handler.visit(info);
        }
        if (!go_on)
            return false;
        child_offset = end;
    }
    return true;
}

// Erases element `n`, or the last one for Array::npos. True means that the subtree held nothing
// but this element; it is then still in place, and the caller has to unlink and free the subtree.
// Otherwise the counts of this level are already corrected.
bool BpTreeNode::erase_in_subtree(size_t n, EraseHandler& handler, size_t depth)
{
    m_alloc->bump_layout_version();
    const bool is_last = n == Array::npos;
    const size_t num_children = this->num_children();
    ArrayOffsets offsets(*m_alloc);
    size_t child_ndx, ndx_in_child;
    if (is_last) {
        child_ndx = num_children - 1;
        ndx_in_child = Array::npos;
    }
    else {
        // Erasing before the end can leave a child shorter than its neighbours, which the compact
        // form cannot express. An erase at Array::npos shortens only the last child and skips the
        // conversion.
        ensure_general_form(offsets);
        if (offsets.size() + 1 != num_children)
            m_alloc->report_damage("Bad B+tree offsets");
        // Upper bound, where insertion uses the lower one: with {10, 20}, element 10 is the first
        // of child 1, while an insert at 10 goes to the end of child 0.
        child_ndx = offsets.upper_bound(int64_t(n));
        ndx_in_child = child_ndx == 0 ? n : n - size_t(offsets.get(child_ndx - 1));
    }

    bool child_emptied;
    {
        const NodeHandle child = child_for_write(child_ndx, depth);
        if (is_inner(child.m_addr)) {
            BpTreeNode node(*m_alloc);
            node.init_from_node(child);
            node.set_parent(this, child_ndx + 1);
            child_emptied = node.erase_in_subtree(ndx_in_child, handler, depth + 1);
        }
        else {
            child_emptied = handler.erase_leaf_elem(child, *this, child_ndx + 1, ndx_in_child);
        }
    }

    if (!child_emptied) {
        // Entries from child_ndx on end above n (upper-bound rule); the end of the
        // last child is not stored, so an erase at Array::npos changes no entry.
        if (!is_last)
            offsets.adjust_ge(int64_t(n) + 1, -1);
        adjust_total(-1);
        return false;
    }
    // Nothing is unlinked here. The nearest ancestor with another child, or erase_bptree_elem at
    // the root, frees the whole chain down to the leaf.
    if (num_children == 1)
        return true;

    // An emptied inner child may have been copied on write (its new offsets node),
    // so its ref is read again.
    const NodeHandle child = translate(*m_alloc, get_child_ref(child_ndx + 1));
    // The ref goes out of this node before the nodes behind it are freed, so an erase that throws
    // leaves no ref to a freed node.
    erase(child_ndx + 1);
    free_single_child_chain(*m_alloc, child, handler);
    const int64_t first = get(0);
    if (!(first & 1)) {
        if (is_last) {
            offsets.init_from_ref(NodeRef(first));
            offsets.set_parent(this, 0);
        }
        // Removing the last child drops the stored end of the new last child.
        const size_t offsets_ndx = child_ndx < offsets.size() ? child_ndx : child_ndx - 1;
        // With {10, 11, 21}, removing child 1 drops the entry 11, and the loop lowers 21 to 20.
        // With {10, 20}, removing child 2 drops the entry 20. A compact node gets here only for
        // its last child, and its count per child stays true.
        offsets.erase(offsets_ndx);
        for (size_t i = offsets_ndx; i < offsets.size(); ++i)
            offsets.set(i, offsets.get(i) - 1);
    }
    adjust_total(-1);
    return false;
}

// Checks that the child exists and translates its ref. It changes nothing itself; the caller
// attaches an accessor with this node as parent, through which a later change reports a new ref.
NodeHandle BpTreeNode::child_for_write(size_t child_ndx, size_t depth) const
{
    // The smallest inner node has three elements: element 0, one child and the total.
    if (m_size < 3 || child_ndx + 2 >= m_size)
        m_alloc->report_damage("Bad B+tree inner node");
    if (depth == bptree_max_depth)
        m_alloc->report_damage("B+tree deeper than any tree can be");
    return translate(*m_alloc, get_child_ref(child_ndx + 1));
}

// ---- BpTreeCursor

BpTreeCursor::Found BpTreeCursor::seek(BpTreeNode& root, size_t n)
{
    // Dropped first, so that a throw on the way down leaves no leaf held. The caller calls `hold`
    // once its leaf accessor is attached.
    m_root = nullptr;
    m_at_end = true;
    Allocator& alloc = root.get_alloc();
    BpTreeNode* node = &root;
    for (size_t depth = 0;; ++depth) {
        const std::pair<size_t, size_t> p = locate(node->get(0), n, alloc);
        const NodeHandle child = node->child_for_write(p.first, depth);
        // An append descends into the last child on every level.
        m_at_end = m_at_end && p.first + 1 == node->num_children();
        if (!is_inner(child.m_addr)) {
            m_depth = depth;
            return {child, node, p.first + 1, p.second};
        }
        // Accessors from earlier descents are reused level by level; one of another allocator is
        // dropped with those below it. They are held by pointer, so growing m_path moves none of
        // them and the parent links between levels stay valid.
        if (m_path.size() == depth || &m_path[depth]->get_alloc() != &alloc) {
            m_path.resize(depth);
            m_path.push_back(std::make_unique<BpTreeNode>(alloc));
        }
        BpTreeNode& below = *m_path[depth];
        below.init_from_node(child);
        below.set_parent(node, p.first + 1);
        node = &below;
        n = p.second;
    }
}

// Remembers the range of the leaf that `seek` found: n = 2500 at index 500 means that the leaf
// starts at 2000. `leaf_size` is the leaf's own size, so an index the parent promised but the leaf
// lacks is reported before any access.
void BpTreeCursor::hold(const BpTreeNode& root, size_t n, size_t ndx_in_leaf, size_t leaf_size)
{
    if (ndx_in_leaf >= leaf_size)
        root.get_alloc().report_damage("B+tree leaf shorter than its parent says");
    const uint64_t version = root.get_alloc().get_layout_version();
    // At version 0 no root is remembered, so the next access seeks again.
    m_root = version == 0 ? nullptr : &root;
    m_root_ref = root.get_ref();
    m_version = version;
    m_seen_tree_changes = m_tree_changes;
    m_begin = n - ndx_in_leaf;
    m_leaf_size = leaf_size;
}

// To be called after the held leaf, the last of the tree, has taken one element. Only totals
// change, from the leaf's parent up to the root, because the end of a last child is not stored.
// Each adjustment bumps the layout version, so `renew` has to come last.
void BpTreeCursor::appended(BpTreeNode& root)
{
    ++m_leaf_size;
    for (size_t depth = m_depth; depth-- > 0;)
        m_path[depth]->adjust_total(1);
    root.adjust_total(1);
    renew(root);
}

// Follows element 1 downwards, so it fits only subtrees whose inner nodes have one child each, the
// shape for which erase_in_subtree answers true. Each child ref is read before the node that holds
// it is freed.
void BpTreeNode::free_single_child_chain(Allocator& alloc, NodeHandle node, EraseHandler& handler) noexcept
{
    while (is_inner(node.m_addr)) {
        const NodeRef child = NodeRef(get_from_header(node.m_addr, 1));
        free_inner_node(alloc, node);
        node.m_addr = alloc.translate_or_null(child);
        node.m_ref = child;
        if (!node.m_addr)
            return;
    }
    handler.destroy_leaf(node);
}

// Replaces a root with a single child by the first node below it that is a leaf or has several
// children, so one call may remove several levels.
void BpTreeNode::collapse_root(BpTreeNode& root, EraseHandler& handler)
{
    root.get_alloc().bump_layout_version();
    // Both are taken now, since replace_root_by_leaf destroys `root` while the loop at the end
    // still needs the allocator and the old top node.
    Allocator& alloc = root.get_alloc();
    const NodeHandle top{root.get_header(), root.get_ref()};
    NodeHandle node = top;
    // Three elements mean one child: element 0, the child and the total.
    while (is_inner(node.m_addr) && node_size(node.m_addr) == 3)
        node = translate(alloc, NodeRef(get_from_header(node.m_addr, 1)));

    if (is_inner(node.m_addr)) {
        // The accessor keeps its place in the parent and only changes its node, so the parent has
        // to be given the new ref.
        root.init_from_node(node);
        if (ArrayParent* parent = root.get_parent())
            parent->update_child_ref(root.get_ndx_in_parent(), node.m_ref);
    }
    else {
        handler.replace_root_by_leaf(node); // destroys `root`
    }

    // Free the single-child nodes passed on the way down.
    NodeHandle passed = top;
    // Runs after the new root is in place. free_inner_node also takes the offsets node but leaves
    // the child, whose ref is read beforehand for the next step.
    while (passed.m_ref != node.m_ref) {
        const NodeRef child = NodeRef(get_from_header(passed.m_addr, 1));
        free_inner_node(alloc, passed);
        passed = translate(alloc, child);
    }
}

// Erases element `n`, or the last one for Array::npos, and sees to it that the root does not stay
// an inner node with a single child.
void BpTreeNode::erase_bptree_elem(BpTreeNode& root, size_t n, EraseHandler& handler)
{
    Allocator& alloc = root.get_alloc();
    alloc.bump_layout_version();
    if (root.erase_in_subtree(n, handler)) {
        // The root's only child held only this element.
        const NodeHandle old_root{root.get_header(), root.get_ref()};
        // The empty leaf is created before the old nodes are freed, so if the allocation fails the
        // tree still holds its element.
        handler.replace_root_by_empty_leaf(); // destroys `root`
        free_single_child_chain(alloc, old_root, handler);
        return;
    }
    if (root.num_children() == 1)
        collapse_root(root, handler);
}


// ---- BpTreeBase

void BpTreeBase::replace_root(std::unique_ptr<Array> new_root)
{
    // The new root takes over the old one's place in the parent, which learns the new ref before
    // m_root changes. No node is freed here: introduce_new_root has just hung the old root under
    // the new one. m_root is null when create_root_from_mem moved it out, and that reused accessor
    // still has its parent.
    new_root->get_alloc().bump_layout_version();
    if (m_root)
        new_root->set_parent(m_root->get_parent(), m_root->get_ndx_in_parent());
    if (ArrayParent* parent = new_root->get_parent())
        parent->update_child_ref(new_root->get_ndx_in_parent(), new_root->get_ref());
    m_root = std::move(new_root);
}

// Adds a level after the root split: the old root becomes child 0 and `new_sibling` child 1.
// Appending to a full leaf of 1000 gives a root with 1000 per child, the two refs and a total of
// 1001.
void BpTreeBase::introduce_new_root(NodeRef new_sibling, BpTreeInsertState& state, bool is_append)
{
    get_alloc().bump_layout_version();
    Allocator& alloc = get_alloc();
    // An append leaves the left part full, so its count can serve as the count per child. Any
    // other insert may split in the middle, and an inner root in general form has uneven children;
    // both need an offsets node with the single entry split_offset.
    const bool compact = is_append && (root_is_leaf() || root_as_node().is_compact());
    auto new_root = std::make_unique<BpTreeNode>(alloc);
    new_root->create(Array::NodeType::inner_bptree_node);
    ArrayOffsets offsets(alloc);
    try {
        if (compact) {
            new_root->insert(0, tagged(state.m_split_offset));
        }
        else {
            offsets.create(Array::NodeType::plain);
            offsets.insert(0, int64_t(state.m_split_offset));
            new_root->insert(0, int64_t(offsets.get_ref()));
        }
        new_root->insert(1, int64_t(m_root->get_ref()));
        new_root->insert(2, int64_t(new_sibling));
        new_root->insert(3, tagged(state.m_split_size));
    }
    catch (...) {
        // The new nodes are freed without their children, so the old root survives and stays the
        // root.
        if (offsets.is_attached())
            free_node(alloc, offsets.get_ref());
        free_node(alloc, new_root->get_ref());
        throw;
    }
    replace_root(std::move(new_root));
}

std::unique_ptr<Array> BpTreeBase::create_root_from_mem(Allocator& alloc, NodeHandle mem)
{
    const bool inner = is_inner(mem.m_addr);
    // The present accessor is reused when it has the same allocator and the same kind, inner node
    // or leaf. It is then moved out, so m_root is null until the caller stores a root again.
    if (m_root && &m_root->get_alloc() == &alloc && (dynamic_cast<BpTreeNode*>(m_root.get()) != nullptr) == inner) {
        m_root->init_from_node(mem);
        return std::move(m_root);
    }
    std::unique_ptr<Array> root = inner ? std::make_unique<BpTreeNode>(alloc) : create_leaf_accessor(alloc);
    root->init_from_node(mem);
    return root;
}

void BpTreeBase::init_from_mem(Allocator& alloc, NodeHandle mem)
{
    replace_root(create_root_from_mem(alloc, mem));
}

void BpTreeBase::init_from_ref(Allocator& alloc, NodeRef ref)
{
    init_from_mem(alloc, translate(alloc, ref));
}

void BpTreeBase::init_from_parent()
{
    get_alloc().bump_layout_version();
    // Parent, index and allocator are fetched before create_root_from_mem, which may empty m_root.
    ArrayParent* parent = m_root->get_parent();
    const size_t ndx_in_parent = m_root->get_ndx_in_parent();
    Allocator& alloc = get_alloc();
    const NodeRef ref = parent->get_child_ref(ndx_in_parent);
    std::unique_ptr<Array> root =
        ref == 0 ? create_leaf_accessor(alloc) : create_root_from_mem(alloc, translate(alloc, ref));
    // The parent already holds this ref, so the root is stored directly and not through
    // replace_root, which would write the ref back.
    root->set_parent(parent, ndx_in_parent);
    m_root = std::move(root);
}


// ---- Writing a slice

namespace {

// Builds one inner node at a time of the written tree. Nodes live in the default
// allocator; the refs they hold are refs of the output, so they are only ever
// freed shallowly.
class SliceLevel {
public:
    explicit SliceLevel(uint64_t elems_per_child) noexcept
        : m_node(Allocator::default_instance())
        , m_offsets(Allocator::default_instance())
        , m_elems_per_child(elems_per_child)
    {
    }
    ~SliceLevel()
    {
        if (m_node.is_attached())
            free_node(m_node.get_alloc(), m_node.get_ref());
        if (m_offsets.is_attached())
            free_node(m_offsets.get_alloc(), m_offsets.get_ref());
    }

    uint64_t elems_per_child() const noexcept { return m_elems_per_child; }
    // The total is appended only at the flush, so while children are added one element is not a
    // child, where a finished node has two.
    size_t num_children() const noexcept { return m_node.size() == 0 ? 0 : m_node.size() - 1; }

    /// Adds a child; answers true with `flushed_ref`/`flushed_count` set when the
    /// node was completed and written.
    bool add_child(NodeRef ref, uint64_t count, bool child_is_compact, bool is_last, _impl::ArrayWriterBase& out,
                   NodeRef& flushed_ref, uint64_t& flushed_count, bool& flushed_compact)
    {
        const size_t held = num_children();
        // A compact node needs compact children of exactly m_elems_per_child elements, except in
        // its last place. That place is the last child of the whole slice or the one that fills
        // the node.
        const bool breaks_compact =
            !child_is_compact || (count != m_elems_per_child && !is_last && held != bptree_max_children - 1);
        if (held == 0) {
            if (!m_node.is_attached())
                m_node.create(Array::NodeType::inner_bptree_node);
            m_node.insert(0, 0); // element 0 is known only at the flush
            m_node.insert(1, int64_t(ref));
            m_general = breaks_compact;
            if (m_general)
                attach_offsets();
            m_count = count;
        }
        else {
            // The children so far were all of full length, so their ends follow from the count:
            // with three held at 1000 each, the loop adds 1000 and 2000, and the insert below adds
            // m_count, 3000.
            if (!m_general && breaks_compact) {
                m_general = true;
                attach_offsets();
                for (size_t j = 1; j < held; ++j)
                    m_offsets.insert(m_offsets.size(), int64_t(j * m_elems_per_child));
            }
            // The end of a child is recorded when its right neighbour arrives, so the last child
            // gets no entry.
            m_node.insert(m_node.size(), int64_t(ref));
            if (m_general)
                m_offsets.insert(m_offsets.size(), int64_t(m_count));
            m_count += count;
        }
        if (!is_last && num_children() < bptree_max_children)
            return false;

        // The offsets node is written first, because its ref in the output goes into element 0.
        m_node.set(0, m_general ? int64_t(m_offsets.write_shallow(out)) : tagged(m_elems_per_child));
        m_node.insert(m_node.size(), tagged(m_count));
        flushed_ref = m_node.write_shallow(out);
        flushed_count = m_count;
        flushed_compact = !m_general;
        // The same two nodes are emptied and used for the next inner node of this level. After the
        // last flush the destructor frees them.
        if (!is_last) {
            m_node.truncate(0);
            if (m_offsets.is_attached())
                m_offsets.truncate(0);
            m_count = 0;
            m_general = false;
        }
        return true;
    }

private:
    Array m_node;
    Array m_offsets;
    uint64_t m_elems_per_child;
    uint64_t m_count = 0;
    bool m_general = false;

    void attach_offsets()
    {
        if (m_offsets.is_attached())
            m_offsets.truncate(0);
        else
            m_offsets.create(Array::NodeType::plain);
    }
};

// A leaf that holds refs is written together with the nodes it refers to, a plain one alone.
NodeRef write_leaf(NodeHandle leaf, Allocator& alloc, _impl::ArrayWriterBase& out)
{
    Array node(alloc);
    node.init_from_node(leaf);
    return node.has_refs() ? node.write_deep(out, false) : node.write_shallow(out);
}

class WriteSliceHandler final : public BpTreeNode::VisitHandler {
public:
    WriteSliceHandler(size_t begin, size_t end, Allocator& alloc, BpTreeBase::SliceHandler& slicer,
                      _impl::ArrayWriterBase& out) noexcept
        : m_begin(begin)
        , m_end(end)
        , m_alloc(alloc)
        , m_slicer(slicer)
        , m_out(out)
    {
    }

    NodeRef result() const noexcept { return m_result; }

    // Writes the part of the leaf inside [m_begin, m_end) and passes its ref to the lowest level.
    // For a slice [500, 2500) over leaves of 1000, the parts have 500, 1000 and 500 values; the
    // short first one makes the parent general, with entries {500, 1500} and total 2000.
    bool visit(const BpTreeNode::LeafInfo& leaf) override
    {
        const size_t leaf_begin = leaf.m_offset;
        const size_t leaf_end = leaf.m_offset + leaf.m_size;
        NodeRef ref;
        size_t count;
        if (leaf_begin >= m_begin && leaf_end <= m_end) {
            ref = write_leaf(leaf.m_mem, m_alloc, m_out);
            count = leaf.m_size;
        }
        else {
            // A leaf at either edge is cut to a copy in the default allocator. An Array does not
            // free its nodes by itself here, so the copy is destroyed on both the normal and the
            // failing path.
            const size_t from = std::max(m_begin, leaf_begin);
            count = std::min(m_end, leaf_end) - from;
            Allocator& scratch = Allocator::default_instance();
            Array copy(scratch);
            copy.init_from_node(m_slicer.slice_leaf(leaf.m_mem, from - leaf_begin, count, scratch));
            try {
                ref = write_leaf({copy.get_header(), copy.get_ref()}, scratch, m_out);
            }
            catch (...) {
                copy.destroy_tree();
                throw;
            }
            copy.destroy_tree();
        }
        const bool is_last = leaf_end >= m_end;
        // No level exists yet, so no leaf came before this one, and the leaf itself becomes the
        // root of the output.
        if (is_last && m_levels.empty()) {
            m_result = ref; // the slice fits in one leaf
            return false;
        }
        add_to_level(0, ref, count, true, is_last);
        // False after the leaf that reaches m_end keeps the visit from going further.
        return !is_last;
    }

private:
    const size_t m_begin, m_end;
    Allocator& m_alloc;
    BpTreeBase::SliceHandler& m_slicer;
    _impl::ArrayWriterBase& m_out;
    std::vector<std::unique_ptr<SliceLevel>> m_levels;
    NodeRef m_result = 0;

    // Adds a child at `level`; when that completes a node, the node becomes a child one level up,
    // and so on. The last leaf of the slice completes the open node of each level in turn.
    void add_to_level(size_t level, NodeRef ref, uint64_t count, bool compact, bool is_last)
    {
        for (;;) {
            if (level == m_levels.size()) {
                uint64_t elems_per_child = bptree_max_children;
                if (level > 0) {
                    const uint64_t below = m_levels[level - 1]->elems_per_child();
                    if (below > std::numeric_limits<uint64_t>::max() / bptree_max_children)
                        throw std::runtime_error("Overflow in number of elements per child");
                    // Level 0 counts 1000 elements per child, level 1 a million, and so on by the
                    // same factor.
                    elems_per_child = below * bptree_max_children;
                }
                m_levels.push_back(std::make_unique<SliceLevel>(elems_per_child));
            }
            NodeRef flushed_ref;
            uint64_t flushed_count;
            bool flushed_compact;
            if (!m_levels[level]->add_child(ref, count, compact, is_last, m_out, flushed_ref, flushed_count,
                                            flushed_compact))
                return;
            // At the last leaf the node of the top level is the root. Without this stop a level
            // with a single child would be put above it.
            if (is_last && level + 1 == m_levels.size()) {
                m_result = flushed_ref;
                return;
            }
            ++level;
            ref = flushed_ref;
            count = flushed_count;
            compact = flushed_compact;
        }
    }
};

} // namespace

NodeRef BpTreeBase::write(BpTreeNode& root, size_t slice_offset, size_t slice_size, size_t table_size,
                          SliceHandler& handler, _impl::ArrayWriterBase& out)
{
    // An empty slice is taken at 0, so the visit meets the first leaf whatever slice_offset was,
    // cuts it to nothing and yields an empty leaf as the result.
    const size_t begin = slice_size == 0 ? 0 : slice_offset;
    const size_t end = begin + slice_size;
    WriteSliceHandler writer(begin, end, root.get_alloc(), handler, out);
    root.visit_bptree_leaves(0, table_size, writer, begin);
    return writer.result();
}


// ---- BpTree<T>

template <class T>
class BpTree<T>::EraseHandler final : public BpTreeNode::EraseHandler {
public:
    explicit EraseHandler(BpTree<T>& tree) noexcept
        : m_tree(tree)
        , m_alloc(tree.get_alloc())
    {
    }
    bool erase_leaf_elem(NodeHandle leaf, ArrayParent& parent, size_t ndx_in_parent, size_t elem_ndx_in_leaf) override
    {
        LeafType node(m_alloc);
        node.init_from_node(leaf);
        // A leaf with one element is reported as emptied and left untouched. Whether it holds refs
        // is noted, so that the empty leaf of a tree that loses its last element can be of the
        // same kind.
        if (node.size() == 1) {
            if constexpr (!is_floating)
                m_leaves_have_refs = node.has_refs();
            return true;
        }
        node.set_parent(&parent, ndx_in_parent);
        node.erase(elem_ndx_in_leaf == Array::npos ? node.size() - 1 : elem_ndx_in_leaf);
        return false;
    }
    // Frees the leaf node alone; what its element may refer to is not followed.
    void destroy_leaf(NodeHandle leaf) noexcept override { m_alloc.free(leaf.m_ref, leaf.m_addr); }
    void replace_root_by_leaf(NodeHandle leaf) override
    {
        auto root = std::make_unique<LeafType>(m_alloc);
        root->init_from_node(leaf);
        m_tree.replace_root(std::move(root));
    }
    void replace_root_by_empty_leaf() override
    {
        auto root = std::make_unique<LeafType>(m_alloc);
        if constexpr (is_floating)
            root->create();
        else
            root->create(m_leaves_have_refs ? Array::NodeType::has_refs : Array::NodeType::plain);
        m_tree.replace_root(std::move(root));
    }

private:
    BpTree<T>& m_tree;
    Allocator& m_alloc;
    bool m_leaves_have_refs = false;
};

template <class T>
class BpTree<T>::SliceHandler final : public BpTreeBase::SliceHandler {
public:
    explicit SliceHandler(Allocator& alloc) noexcept
        : m_alloc(alloc)
    {
    }
    NodeHandle slice_leaf(NodeHandle leaf, size_t offset, size_t count, Allocator& target) override
    {
        LeafType node(m_alloc);
        node.init_from_node(leaf);
        return BpTree::slice_leaf(node, offset, count, target);
    }

private:
    Allocator& m_alloc;
};

template <class T>
BpTree<T>::BpTree(Allocator& alloc)
    : BpTreeBase(std::make_unique<LeafType>(alloc))
{
}

template <class T>
std::unique_ptr<Array> BpTree<T>::create_leaf_accessor(Allocator& alloc) const
{
    return std::make_unique<LeafType>(alloc);
}

// The new leaf takes the old root's place in the parent. Nodes of the old root are not freed here,
// which is why `clear` destroys them first. Floating-point leaves take no `leaf_type`.
template <class T>
void BpTree<T>::create(Array::NodeType leaf_type)
{
    auto leaf = std::make_unique<LeafType>(get_alloc());
    if constexpr (is_floating)
        leaf->create();
    else
        leaf->create(leaf_type);
    replace_root(std::move(leaf));
}

template <class T>
void BpTree<T>::set(size_t n, T value)
{
    BpTreeCursor::ChangeScope scope(m_cursor, get_alloc());
    if (root_is_leaf()) {
        Leaf& leaf = root_leaf();
        if constexpr (is_floating) {
            if (same_bits(leaf.get(n), value))
                return;
        }
        leaf.set(n, value);
        return;
    }
    BpTreeNode& root = root_as_node();
    // When the cursor already holds the leaf with `n`, the descent is saved. Otherwise the leaf
    // accessor is attached before `hold`, which needs the leaf's real size.
    if (!m_cursor.holds(root, n)) {
        const BpTreeCursor::Found found = m_cursor.seek(root, n);
        if (!m_cursor_leaf || &m_cursor_leaf->get_alloc() != &get_alloc())
            m_cursor_leaf = std::make_unique<LeafType>(get_alloc());
        m_cursor_leaf->init_from_node(found.leaf);
        m_cursor_leaf->set_parent(found.parent, found.ndx_in_parent);
        m_cursor.hold(root, n, found.ndx_in_leaf, leaf_size(*m_cursor_leaf));
    }
    LeafType& leaf = *m_cursor_leaf;
    const size_t ndx = m_cursor.index_in_leaf(n);
    if constexpr (is_floating) {
        if (same_bits(leaf.get(ndx), value))
            return;
    }
    leaf.set(ndx, value);
    // Writing to the leaf may copy nodes and thereby change refs or the version, so the cursor is
    // brought up to date afterwards.
    m_cursor.renew(root);
}

template <class T>
void BpTree<T>::insert(size_t n, T value, size_t count)
{
    const bool is_append = n == Array::npos;
    // Appending several equal values goes leaf by leaf. append_values calls back with a count of
    // 1, which does not enter this branch again.
    if (is_append && count > 1) {
        append_values(&value, true, count);
        return;
    }
    // The remaining inserts go one at a time, the i-th at n + i, and any of them may split the
    // root and change its kind, so the root is looked at anew in each round.
    BpTreeCursor::ChangeScope scope(m_cursor, get_alloc());
    for (size_t i = 0; i < count; ++i) {
        BpTreeInsertState state;
        NodeRef new_sibling;
        if (root_is_leaf()) {
            new_sibling = root_leaf().leaf_insert_or_split(is_append ? npos : n + i, value, state);
        }
        else if (is_append && m_cursor.holds_end(root_as_node()) && m_cursor_leaf->size() < Array::max_leaf_size) {
            // The held leaf is the one the descent would reach, and it has room.
            new_sibling = m_cursor_leaf->leaf_insert_or_split(npos, value, state);
            // The size check above leaves room for one more value, so no split can happen, and
            // only the totals above the leaf need adjusting.
            OMBIX_ASSERT(new_sibling == 0);
            m_cursor.appended(root_as_node());
        }
        else {
            LeafInserter inserter(get_alloc(), value);
            new_sibling = is_append ? root_as_node().bptree_append(state, inserter)
                                    : root_as_node().bptree_insert(n + i, state, inserter);
        }
        if (new_sibling)
            introduce_new_root(new_sibling, state, is_append);
    }
}

// Fills the last leaf, then lets one insert split it, and repeats. With 900 of 1000 places taken
// and 2500 values, 100 go in, one opens a new leaf and 999 fill it, and so on. With `repeat`,
// `values` points to a single value and does not advance.
template <class T>
void BpTree<T>::append_values(const T* values, bool repeat, size_t count)
{
    while (count != 0) {
        size_t added;
        if (root_is_leaf()) {
            added = append_to_value_leaf(root_leaf(), values, repeat, count);
        }
        else {
            LeafAppender appender(get_alloc(), values, repeat);
            added = root_as_node().bptree_append_run(count, appender);
        }
        count -= added;
        if (!repeat)
            values += added;
        if (count != 0) {
            // The last leaf is full: this append splits it.
            insert(npos, *values, 1);
            --count;
            if (!repeat)
                ++values;
        }
    }
}

// `n` must be the real index even when `is_last` is set, since a leaf root erases by it. For an
// inner root `is_last` selects the path along the last children, which keeps compact nodes
// compact.
template <class T>
void BpTree<T>::erase(size_t n, bool is_last)
{
    if (root_is_leaf()) {
        root_leaf().erase(n);
        return;
    }
    EraseHandler handler(*this);
    BpTreeNode::erase_bptree_elem(root_as_node(), is_last ? Array::npos : n, handler);
}

// Fills the gap at `n` with the last value and then erases the last place, so the order changes
// but no other value moves. `last` must be the index of the final element; with n == last the
// value is simply erased.
template <class T>
void BpTree<T>::move_last_over(size_t n, size_t last)
{
    set(n, get(last));
    erase(last, true);
}

template <class T>
void BpTree<T>::clear()
{
    if constexpr (is_floating) {
        if (root_is_leaf()) {
            root_leaf().clear();
            return;
        }
        // The new leaf comes first, so that a failed allocation leaves the tree whole.
        auto leaf = std::make_unique<Leaf>(get_alloc());
        leaf->create();
        m_root->destroy_tree();
        replace_root(std::move(leaf));
    }
    else {
        if (root_is_leaf()) {
            if constexpr (std::is_same_v<T, int64_t>)
                m_root->truncate_deep(0);
            else
                root_leaf().truncate(0); // keeps the null marker
            return;
        }
        m_root->destroy_tree();
        // A tree with several leaves comes back as one plain leaf, also when its leaves held refs.
        create(Array::NodeType::plain);
    }
}

// Frees the nodes but tells the parent nothing, and the accessor still names the freed root. The
// tree has to be created or attached again before further use.
template <class T>
void BpTree<T>::destroy() noexcept
{
    m_root->destroy_tree();
}

template <class T>
size_t BpTree<T>::find_first(T value, size_t begin, size_t end) const
{
    if constexpr (is_floating) {
        if (end == npos)
            end = size();
        if (root_is_leaf())
            return root_leaf().find_first(value, begin, end);
        while (begin < end) {
            const std::pair<NodeHandle, size_t> p = get_leaf(begin);
            const char* header = p.first.m_addr;
            const size_t leaf_offset = begin - p.second;
            // With leaves of 1000, begin 1500 and end 2300, the first round covers indexes 500 to
            // 999 of leaf 1, and the second one indexes 0 to 299 of leaf 2.
            const size_t stop = std::min(end - leaf_offset, NodeHeader::get_size(header));
            // Compared with ==, so in this loop a NaN is not found and 0.0 matches -0.0, unlike
            // the bitwise test in `set`.
            for (size_t i = p.second; i < stop; ++i) {
                if (Leaf::get_from_header(header, i) == value)
                    return leaf_offset + i;
            }
            begin = leaf_offset + stop;
        }
        return npos;
    }
    else {
        constexpr bool nullable = leaf_header_elems != 0;
        int64_t needle;
        bool find_null = false;
        if constexpr (nullable) {
            // A null has no value to compare, so the needle is set to 0 and find_null tells the
            // search what is wanted.
            find_null = !value.has_value();
            needle = find_null ? 0 : *value;
        }
        else {
            needle = value;
        }
        // Searches values [from, to) of one leaf whose first value is at `base`.
        auto search_leaf = [&](const char* header, size_t from, size_t to, size_t base) {
            QueryState<int64_t> state(Action::FindFirst);
            search_payload<Equal>(uint32_t(Action::FindFirst), header + NodeHeader::header_size,
                                  NodeHeader::get_size(header), NodeHeader::get_width(header), needle, from, to,
                                  base, state, nullable, find_null);
            // The match count tells a hit from a miss. The row in m_state already includes `base`,
            // so it is a position in the whole tree.
            return state.m_match_count != 0 ? size_t(state.m_state) : npos;
        };

        if (end == npos)
            end = size();
        if (root_is_leaf())
            return begin < end ? search_leaf(m_root->get_header(), begin, end, 0) : npos;
        while (begin < end) {
            const std::pair<NodeHandle, size_t> p = root_as_node().get_bptree_leaf(begin, leaf_header_elems);
            const size_t leaf_begin = begin - p.second;
            // The node's size counts its header elements too. With one header element, a node of
            // 1001 elements covers 1000 rows.
            const size_t leaf_end = leaf_begin + NodeHeader::get_size(p.first.m_addr) - leaf_header_elems;
            const size_t found =
                search_leaf(p.first.m_addr, p.second, std::min(end, leaf_end) - leaf_begin, leaf_begin);
            if (found != npos)
                return found;
            begin = leaf_end;
        }
        return npos;
    }
}

template <class T>
NodeRef BpTree<T>::write(size_t slice_offset, size_t slice_size, size_t table_size,
                         _impl::ArrayWriterBase& out) const
{
    if (!root_is_leaf()) {
        SliceHandler handler(get_alloc());
        return BpTreeBase::write(slice_offset, slice_size, table_size, handler, out);
    }
    // A root that is a leaf is cut to the slice in the default allocator, written and freed again,
    // also when writing throws. table_size is needed only for a root that is an inner node.
    Allocator& scratch = Allocator::default_instance();
    Array copy(scratch);
    copy.init_from_node(slice_leaf(root_leaf(), slice_offset, slice_size, scratch));
    NodeRef ref;
    try {
        ref = copy.has_refs() ? copy.write_deep(out, false) : copy.write_shallow(out);
    }
    catch (...) {
        copy.destroy_tree();
        throw;
    }
    copy.destroy_tree();
    return ref;
}

// The member templates are defined in this source file, so these instantiations provide them for
// the four value types.
template class BpTree<int64_t>;
template class BpTree<util::Optional<int64_t>>;
template class BpTree<float>;
template class BpTree<double>;

} // namespace ombix
