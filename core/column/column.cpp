/*
 * Builds column trees, reads a column's element count straight from its stored nodes, and supplies
 * the common parts of column accessors. An inner node holds a first slot describing child extents,
 * then the child refs, then a tagged total; build(), generic_size() and introduce_new_root()
 * depend on that layout. ColumnBase's defaults refuse, answer no or do nothing. ColumnBaseSimple
 * holds the root's accessor and, when the root is replaced, also updates the parent's slot.
 * ColumnBaseWithIndex forwards calls to an optional search index that points back to its column.
 */
#include "core/column/column.hpp"

#include "core/alloc/tagged_integer.hpp"
#include "core/column/bptree.hpp"
#include "core/column/index_string.hpp"
#include "core/exceptions.hpp"

#include <algorithm>

namespace ombix {

namespace {

// Builds a subtree from the shared count of remaining elements. Height 0 (the
// top call) stacks inner nodes while elements remain; a height h >= 1 builds a
// subtree of exactly that height, so a subtree may end with single-child nodes.
NodeRef build(size_t& remaining, size_t fixed_height, Allocator& alloc, ColumnBase::CreateHandler& handler)
{
    const size_t at_start = remaining;
    // With nothing remaining this is 0, so an empty column still gets a root: one empty leaf.
    const size_t leaf_size = std::min(remaining, Array::max_leaf_size);
    NodeRef node = handler.create_leaf(leaf_size);
    remaining -= leaf_size;

    uint64_t elems_per_child = Array::max_leaf_size;
    for (size_t height = 1;; ++height) {
        // Were leaf size and fan-out both 4, 17 elements would fill four leaves under one inner
        // node, leaving 1. The next round asks for a sibling of height 2: a leaf of 1 wrapped in a
        // single-child inner node, which keeps all leaves at the same depth.
        if (fixed_height == 0 ? remaining == 0 : height == fixed_height)
            return node;
        Array inner(alloc);
        try {
            inner.create(Array::NodeType::inner_bptree_node);
        }
        catch (...) {
            // Until its ref is inserted, the subtree has no owner and must be freed separately.
            // Once it is in the inner node, destroy_tree() on that node takes it along.
            Array::destroy_deep(node, alloc);
            throw;
        }
        try {
            inner.insert(0, tagged(elems_per_child));
            inner.insert(1, int64_t(node));
        }
        catch (...) {
            Array::destroy_deep(node, alloc);
            inner.destroy_tree();
            throw;
        }
        try {
            // The first slot is not a child, hence the minus one. The recursive calls lower the
            // same counter, which is what ends this loop.
            while (remaining > 0 && inner.size() - 1 < bptree_max_children) {
                const NodeRef child = build(remaining, height, alloc, handler);
                try {
                    inner.insert(inner.size(), int64_t(child));
                }
                catch (...) {
                    Array::destroy_deep(child, alloc);
                    throw;
                }
            }
            // The drop in the counter since entry is the number of elements under this node,
            // including those in the first leaf.
            inner.insert(inner.size(), tagged(at_start - remaining));
        }
        catch (...) {
            inner.destroy_tree();
            throw;
        }
        node = inner.get_ref();
        elems_per_child *= bptree_max_children;
    }
}

// Tagged total of an inner node, or the element count of a leaf.
size_t generic_size(const char* header)
{
    // Halving drops the tag bit: a total of 10 is stored as 21 and comes back as 10.
    if (NodeHeader::get_is_inner_bptree_node(header))
        return size_t(Array::get_from_header(header, NodeHeader::get_size(header) - 1)) / 2;
    return NodeHeader::get_size(header);
}

// Leaves of medium strings and small blobs keep their values' end offsets in the
// node that element 0 refers to; its count is the leaf's.
// These sizes are read from the file's nodes without accessors: an element
// asked for must be there.
int64_t first_element(const char* header, const Allocator& alloc)
{
    if (NodeHeader::get_size(header) == 0)
        alloc.report_damage("Column node without the elements its kind has");
    return Array::get_from_header(header, 0);
}

size_t size_of_first_child(const char* header, const Allocator& alloc)
{
    return NodeHeader::get_size(alloc.translate(NodeRef(first_element(header, alloc))));
}

} // namespace


// ---- ColumnBase

void ColumnBase::set_string(size_t, StringData)
{
    throw LogicError(LogicError::type_mismatch);
}

bool ColumnBase::is_nullable() const noexcept
{
    return false;
}

bool ColumnBase::is_null(size_t) const
{
    return false;
}

// A column type that takes nulls has to override this together with is_nullable() and is_null(),
// or the three contradict each other.
void ColumnBase::set_null(size_t)
{
    throw LogicError(LogicError::column_not_nullable);
}

bool ColumnBase::supports_search_index() const noexcept
{
    return false;
}

void ColumnBase::collect_cascade_from_row(size_t, CascadeContext&) {}
void ColumnBase::collect_cascade_from_all_rows(size_t, CascadeContext&) {}

Table* ColumnBase::get_subtable_accessor(size_t) const noexcept
{
    return nullptr;
}

void ColumnBase::discard_subtable_accessor(size_t) noexcept {}
void ColumnBase::adjust_accessors_insert_rows(size_t, size_t) noexcept {}
void ColumnBase::adjust_accessors_erase_row(size_t) noexcept {}
void ColumnBase::adjust_accessors_move_over(size_t, size_t) noexcept {}
void ColumnBase::adjust_accessors_swap_rows(size_t, size_t) noexcept {}
void ColumnBase::adjust_accessors_move_row(size_t, size_t) noexcept {}
void ColumnBase::adjust_accessors_merge_rows(size_t, size_t) noexcept {}
void ColumnBase::adjust_accessors_clear() noexcept {}
void ColumnBase::mark(int) noexcept {}
void ColumnBase::bump_link_origin_table_version() noexcept {}
bool ColumnBase::discard_child_accessors() noexcept
{
    return true;
}

void ColumnBase::verify_in_table(const Table&, size_t) const
{
    verify();
}

// The handler decides what a leaf looks like; the inner nodes are the same for every column type.
// The size is copied because build() counts it down.
NodeRef ColumnBase::create(Allocator& alloc, size_t size, CreateHandler& handler)
{
    size_t remaining = size;
    return build(remaining, 0, alloc, handler);
}

// Works on the nodes alone, with no column accessor. The caller must pass the right type and
// nullability, since the same header is read differently for each; nullable matters only for the
// integer-like types.
size_t ColumnBase::get_size_from_type_and_ref(ColumnType type, NodeRef ref, Allocator& alloc, bool nullable)
{
    const char* header = alloc.translate(ref);
    const bool inner = NodeHeader::get_is_inner_bptree_node(header);
    switch (type) {
        case col_type_Int:
        case col_type_Bool:
        case col_type_OldDateTime:
            // A nullable leaf keeps its null marker in element 0.
            if (nullable && !inner) {
                // Called only for its check: with a size of 0 the subtraction below would wrap
                // around to a huge count. Inner nodes skip the deduction and use their total as
                // stored.
                first_element(header, alloc);
                return NodeHeader::get_size(header) - 1;
            }
            return generic_size(header);
        case col_type_String:
            if (inner)
                return generic_size(header);
            // Refs without the context flag mean the leaf's own size is not the element count, so
            // the count comes from the offsets node. The other string leaves have one entry per
            // element.
            if (NodeHeader::get_has_refs(header) && !NodeHeader::get_context_flag(header))
                return size_of_first_child(header, alloc);
            return NodeHeader::get_size(header);
        case col_type_Binary:
            if (inner)
                return generic_size(header);
            if (NodeHeader::get_context_flag(header))
                return NodeHeader::get_size(header);
            return size_of_first_child(header, alloc);
        case col_type_Mixed:
            // Element 0 of the mixed column's top node is its types column.
            return generic_size(alloc.translate(NodeRef(first_element(header, alloc))));
        case col_type_Timestamp:
            // Element 0 of the timestamp column's top node is its seconds column,
            // a nullable integer tree.
            return get_size_from_type_and_ref(col_type_Int, NodeRef(first_element(header, alloc)), alloc, true);
        case col_type_StringEnum:
        case col_type_Table:
        case col_type_Float:
        case col_type_Double:
        case col_type_Link:
        case col_type_LinkList:
        case col_type_BackLink:
            return generic_size(header);
    }
    return 0; // 11 and codes above 14 name no column
}


// ---- ColumnBaseSimple

void ColumnBaseSimple::destroy() noexcept
{
    if (m_array->is_attached())
        m_array->destroy_tree();
}

// The new root must take over the parent and index while m_array still holds the old accessor. The
// old node itself is not freed, because introduce_new_root() has made it a child of the new root.
// Without a parent, only the accessor changes.
void ColumnBaseSimple::replace_root_array(std::unique_ptr<Array> new_root)
{
    new_root->set_parent(m_array->get_parent(), m_array->get_ndx_in_parent());
    if (ArrayParent* parent = new_root->get_parent())
        parent->update_child_ref(new_root->get_ndx_in_parent(), new_root->get_ref());
    m_array = std::move(new_root);
}

NodeHandle ColumnBaseSimple::clone_deep(Allocator& alloc) const
{
    return Array::clone_tree(get_mem(), get_alloc(), alloc);
}

void ColumnBaseSimple::detach() noexcept
{
    // A fresh accessor is detached; it keeps the column's place in its parent.
    auto detached = std::make_unique<Array>(m_array->get_alloc());
    detached->set_parent(m_array->get_parent(), m_array->get_ndx_in_parent());
    m_array = std::move(detached);
}

// Called after the root has split, to put both halves under a new root. m_split_offset is the
// number of elements in the left half and m_split_size the total of both.
void ColumnBaseSimple::introduce_new_root(NodeRef new_sibling, BpTreeInsertState& state, bool is_append)
{
    Allocator& alloc = get_alloc();
    // The compact form stores one element count for all children but the last, so it suits only
    // appends, and only if the old root is a leaf or compact itself. An odd first slot is a tagged
    // number, an even one a ref to offsets. Appending with offset 4 and size 5 gives tagged 4, old
    // root, sibling, tagged 5.
    const bool compact = is_append && (!m_array->is_inner_bptree_node() || (m_array->get(0) & 1) != 0);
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
        new_root->insert(1, int64_t(m_array->get_ref()));
        new_root->insert(2, int64_t(new_sibling));
        new_root->insert(3, tagged(state.m_split_size));
    }
    catch (...) {
        // The shallow free below does not follow refs, so the offsets node is released here
        // whether or not it was already linked. m_array is still the old root at this point.
        if (offsets.is_attached())
            offsets.destroy_tree();
        // Shallow: the children belong to the old root and the split.
        alloc.free(new_root->get_ref(), new_root->get_header());
        throw;
    }
    replace_root_array(std::move(new_root));
}


// ---- ColumnBaseWithIndex

ColumnBaseWithIndex::ColumnBaseWithIndex() noexcept = default;
// Defined where SearchIndex is a complete type, as the unique_ptr holding it requires.
ColumnBaseWithIndex::~ColumnBaseWithIndex() = default;

void ColumnBaseWithIndex::destroy() noexcept
{
    if (m_search_index)
        m_search_index->destroy();
}

// Drops the accessor without calling its destroy(), whereas destroy() makes that call and keeps
// the accessor.
void ColumnBaseWithIndex::destroy_search_index() noexcept
{
    m_search_index.reset();
}

void ColumnBaseWithIndex::set_search_index_ref(NodeRef ref, ArrayParent* parent, size_t ndx_in_parent)
{
    m_search_index = std::make_unique<SearchIndex>(ref, parent, ndx_in_parent, this, get_alloc());
}

void ColumnBaseWithIndex::set_ndx_in_parent(size_t ndx) noexcept
{
    // The index's ref sits in the parent slot right after the column's: a column at 3 has its
    // index at 4.
    if (m_search_index)
        m_search_index->set_ndx_in_parent(ndx + 1);
}

void ColumnBaseWithIndex::update_from_parent(uint64_t old_baseline)
{
    if (m_search_index)
        m_search_index->update_from_parent(old_baseline);
}

void ColumnBaseWithIndex::refresh_accessor_tree(size_t column_ndx, const ColumnSpec&)
{
    m_column_ndx = column_ndx;
    if (m_search_index)
        m_search_index->refresh_accessor_tree();
}

// The index keeps a pointer to its column, so after the move it must be redirected here or it
// would still refer to the source. The index held before is destroyed first, and the source is
// left with none.
void ColumnBaseWithIndex::move_assign(ColumnBaseWithIndex& other) noexcept
{
    destroy();
    m_search_index = std::move(other.m_search_index);
    if (m_search_index)
        m_search_index->set_target_column(this);
}

} // namespace ombix
