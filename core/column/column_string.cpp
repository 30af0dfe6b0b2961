/*
 * Implements a string column on a B+-tree whose leaves come in three kinds, chosen by the longest
 * value they have to hold. The root accessor `m_array` is either an inner node or a single leaf,
 * so most operations have one branch for each; the tree branch descends with a small handler
 * object and works on the leaf it reaches. A write first converts the leaf to a longer kind when
 * the value does not fit, then stores it through the overload for that kind. The public operations
 * also keep `m_search_index` in step, while the `_without_index` variants touch the tree alone.
 */
#include "core/column/column_string.hpp"

#include "core/array/array_blobs_big.hpp"
#include "core/array/array_string.hpp"
#include "core/array/array_string_long.hpp"
#include "core/array/array_writer.hpp"
#include "core/column/bptree.hpp"
#include "core/exceptions.hpp"
#include "core/util/assert.hpp"
#include "core/util/collation.hpp"

#include <algorithm>
#include <string>
#include <type_traits>

namespace ombix {

namespace {

using LeafType = StringColumn::LeafType;

/// Longest value each leaf kind holds.
constexpr size_t max_small_size = 15;
// Both limits are inclusive and count the bytes without a terminating zero: 15 bytes still fit a
// short leaf, 16 to 63 need a medium one, and 64 or more a big one.
constexpr size_t max_medium_size = 63;

LeafType required_type(size_t value_size) noexcept
{
    if (value_size <= max_small_size)
        return LeafType::small;
    return value_size <= max_medium_size ? LeafType::medium : LeafType::big;
}

// The view covers the characters only. Calls that store or look up such a view in a big leaf pass
// a separate `true` for the terminating zero.
inline BinaryData as_binary(StringData value) noexcept
{
    return BinaryData(value.data(), value.size());
}

// ---- one operation per leaf kind, so that the leaf visitors stay generic

size_t leaf_size(const ArrayString& leaf)
{
    return leaf.size();
}
size_t leaf_size(const ArrayStringLong& leaf)
{
    // This is the number of values, unlike the size in the node header of a medium leaf, which
    // counts its child nodes.
    return leaf.size();
}
size_t leaf_size(const ArrayBigBlobs& leaf)
{
    return leaf.size();
}

/// A long leaf's value: its blob less the terminating zero. A chained blob,
/// which a string never needs, reads as null.
StringData big_get_from_header(const char* header, size_t ndx, const Allocator& alloc)
{
    // Each slot of a big leaf is a ref to a blob, and ref 0 stands for null. An empty string
    // therefore still needs a blob of one byte, its zero, which gives length 1 - 1 = 0.
    const NodeRef ref = NodeRef(Array::get_from_header(header, ndx));
    if (ref == 0)
        return StringData();
    const char* blob = alloc.translate(ref);
    if (NodeHeader::get_context_flag(blob))
        return StringData();
    // A stored string holds at least its zero byte.
    if (NodeHeader::get_size(blob) == 0 || !ArrayBlob::holds_bytes(blob))
        alloc.report_damage("Bad blob of a long string");
    return StringData(blob + NodeHeader::header_size, NodeHeader::get_size(blob) - 1);
}

StringData leaf_get(const ArrayString& leaf, size_t ndx)
{
    return leaf.get(ndx);
}
StringData leaf_get(const ArrayStringLong& leaf, size_t ndx)
{
    return leaf.get(ndx);
}
StringData leaf_get(const ArrayBigBlobs& leaf, size_t ndx)
{
    return big_get_from_header(leaf.get_header(), ndx, leaf.get_alloc());
}

void leaf_set(ArrayString& leaf, size_t ndx, StringData value)
{
    leaf.set(ndx, value);
}
void leaf_set(ArrayStringLong& leaf, size_t ndx, StringData value)
{
    leaf.set(ndx, value);
}
void leaf_set(ArrayBigBlobs& leaf, size_t ndx, StringData value)
{
    // `true` stores the value with its terminating zero, which big_get_from_header() takes off
    // again.
    leaf.set(ndx, as_binary(value), true);
}

// Answers 0 when the value went into this leaf, or the ref of a new sibling when the leaf had to
// split; `state` then carries what the parent level needs to link the sibling.
NodeRef leaf_insert(ArrayString& leaf, size_t ndx, StringData value, BpTreeInsertState& state)
{
    return leaf.leaf_insert_or_split(ndx, value, state);
}
NodeRef leaf_insert(ArrayStringLong& leaf, size_t ndx, StringData value, BpTreeInsertState& state)
{
    return leaf.leaf_insert_or_split(ndx, value, state);
}
NodeRef leaf_insert(ArrayBigBlobs& leaf, size_t ndx, StringData value, BpTreeInsertState& state)
{
    return leaf.leaf_insert_or_split(ndx, as_binary(value), true, state);
}

/// Appends copies of `value` while the leaf has room by the rule of its insert
/// (a leaf takes values until it holds max_leaf_size).
template <class Leaf>
size_t append_run_to_string_leaf(Leaf& leaf, StringData value, size_t count)
{
    if constexpr (std::is_same_v<Leaf, ArrayString>) {
        const size_t size = leaf_size(leaf);
        if (size >= Array::max_leaf_size)
            return 0;
        // Short values are written in bulk. The count is cut to the room left, so the caller has
        // to go on with the rest after making a new leaf.
        const size_t added = std::min(count, Array::max_leaf_size - size);
        leaf.append_repeated(value, added);
        return added;
    }
    // The longer kinds take one value at a time. The size test before each insert rules out a
    // split, so the answer of leaf_insert() and the state can be dropped.
    size_t added = 0;
    for (; added < count && leaf_size(leaf) < Array::max_leaf_size; ++added) {
        BpTreeInsertState state;
        leaf_insert(leaf, Array::npos, value, state);
    }
    return added;
}

void leaf_erase(ArrayString& leaf, size_t ndx)
{
    leaf.erase(ndx);
}
void leaf_erase(ArrayStringLong& leaf, size_t ndx)
{
    leaf.erase(ndx);
}
void leaf_erase(ArrayBigBlobs& leaf, size_t ndx)
{
    leaf.erase(ndx);
}

size_t leaf_find(const ArrayString& leaf, StringData value, size_t begin, size_t end) noexcept
{
    return leaf.find_first(value, begin, end);
}
size_t leaf_find(const ArrayStringLong& leaf, StringData value, size_t begin, size_t end)
{
    return leaf.find_first(value, begin, end);
}
size_t leaf_find(const ArrayBigBlobs& leaf, StringData value, size_t begin, size_t end)
{
    // `true` makes the search compare with the terminating zero included, matching how leaf_set()
    // and leaf_insert() store the values.
    return leaf.find_first(as_binary(value), true, begin, end);
}

NodeHandle leaf_slice(const ArrayString& leaf, size_t offset, size_t count, Allocator& target)
{
    return leaf.slice(offset, count, target);
}
NodeHandle leaf_slice(const ArrayStringLong& leaf, size_t offset, size_t count, Allocator& target)
{
    return leaf.slice(offset, count, target);
}
NodeHandle leaf_slice(const ArrayBigBlobs& leaf, size_t offset, size_t count, Allocator& target)
{
    // The slots of a big leaf are refs, so the slice has to copy the blobs too; a flat copy would
    // point into the source allocator.
    return leaf.slice_deep(offset, count, target);
}

/// Calls `f` with an accessor of the right kind attached to the leaf at `mem`
/// and parented to (`parent`, `ndx_in_parent`).
template <class F>
decltype(auto) visit_leaf(Allocator& alloc, bool nullable, NodeHandle mem, ArrayParent* parent,
                          size_t ndx_in_parent, F&& f)
{
    // The accessor lives on the stack of this call, so `f` must not keep a reference to it.
    // Callers that only read pass a null parent; writers pass the real one, so that a leaf that
    // moves can have its ref updated there.
    switch (StringColumn::leaf_type_of(mem.m_addr)) {
        case LeafType::small: {
            ArrayString leaf(alloc, nullable);
            leaf.init_from_node(mem);
            leaf.set_parent(parent, ndx_in_parent);
            return f(leaf);
        }
        case LeafType::medium: {
            ArrayStringLong leaf(alloc, nullable);
            leaf.set_parent(parent, ndx_in_parent);
            leaf.init_from_node(mem);
            return f(leaf);
        }
        case LeafType::big:
            break;
    }
    ArrayBigBlobs leaf(alloc, nullable);
    leaf.init_from_node(mem);
    leaf.set_parent(parent, ndx_in_parent);
    return f(leaf);
}

/// Calls `f` with the root leaf accessor cast to its kind.
template <class F>
decltype(auto) visit_root_leaf(Array& root, F&& f)
{
    // The casts are unchecked: the class of the root accessor must agree with the kind in the node
    // header. Code that puts in a root of another kind therefore has to replace the accessor as
    // well, as upgrade_root_leaf() does.
    switch (StringColumn::leaf_type_of(root.get_header())) {
        case LeafType::small:
            return f(static_cast<ArrayString&>(root));
        case LeafType::medium:
            return f(static_cast<ArrayStringLong&>(root));
        case LeafType::big:
            break;
    }
    return f(static_cast<ArrayBigBlobs&>(root));
}

/// A new accessor of the leaf's kind attached to `mem`.
std::unique_ptr<Array> attach_leaf(Allocator& alloc, bool nullable, NodeHandle mem)
{
    switch (StringColumn::leaf_type_of(mem.m_addr)) {
        case LeafType::small: {
            auto leaf = std::make_unique<ArrayString>(alloc, nullable);
            leaf->init_from_node(mem);
            return leaf;
        }
        case LeafType::medium: {
            auto leaf = std::make_unique<ArrayStringLong>(alloc, nullable);
            leaf->init_from_node(mem);
            return leaf;
        }
        case LeafType::big:
            break;
    }
    auto leaf = std::make_unique<ArrayBigBlobs>(alloc, nullable);
    leaf->init_from_node(mem);
    return leaf;
}

std::unique_ptr<Array> attach_root(Allocator& alloc, bool nullable, NodeRef ref)
{
    const NodeHandle mem{alloc.translate(ref), ref};
    if (NodeHeader::get_is_inner_bptree_node(mem.m_addr)) {
        auto node = std::make_unique<BpTreeNode>(alloc);
        node->init_from_node(mem);
        return node;
    }
    return attach_leaf(alloc, nullable, mem);
}

// A plain Array accessor is enough to free a node with everything below it, so this serves leaves
// of every kind as well as whole inner trees.
void destroy_deep(Allocator& alloc, NodeHandle mem) noexcept
{
    Array node(alloc);
    node.init_from_node(mem);
    node.destroy_tree();
}

/// A new leaf of kind `to` with the values of the leaf at `mem`; short slots
/// read as null become empty strings in a non-nullable column.
NodeHandle copy_leaf(Allocator& alloc, bool nullable, NodeHandle mem, LeafType to)
{
    // `to` is medium or big here, since upgrades only go to a longer kind; anything but medium
    // gives a big leaf. The old leaf is left as it was, and freeing it is up to the caller once
    // nothing refers to it.
    return visit_leaf(alloc, nullable, mem, nullptr, 0, [&](auto& old) -> NodeHandle {
        const size_t n = leaf_size(old);
        if (to == LeafType::medium) {
            ArrayStringLong fresh(alloc, nullable);
            fresh.create();
            try {
                for (size_t i = 0; i < n; ++i)
                    fresh.add(leaf_get(old, i));
            }
            catch (...) {
                // The new leaf is not linked anywhere yet, so it has to be freed here or its nodes
                // would leak.
                fresh.destroy_tree();
                throw;
            }
            return {fresh.get_header(), fresh.get_ref()};
        }
        ArrayBigBlobs fresh(alloc, nullable);
        fresh.create();
        try {
            for (size_t i = 0; i < n; ++i)
                fresh.add(as_binary(leaf_get(old, i)), true);
        }
        catch (...) {
            fresh.destroy_tree();
            throw;
        }
        return {fresh.get_header(), fresh.get_ref()};
    });
}

/// Replaces a leaf inside the tree by one of a kind that holds `value_size`
/// bytes when it cannot; answers the leaf to write to.
NodeHandle upgrade_leaf_in_tree(Allocator& alloc, bool nullable, NodeHandle mem, ArrayParent& parent,
                                size_t ndx_in_parent, size_t value_size)
{
    // The comparison relies on LeafType being ordered small, medium, big. A 20-byte value turns a
    // short leaf into a medium one but leaves a big leaf as it is, so writing a short value does
    // not convert a leaf back.
    const LeafType need = required_type(value_size);
    if (need <= StringColumn::leaf_type_of(mem.m_addr))
        return mem;
    const NodeHandle fresh = copy_leaf(alloc, nullable, mem, need);
    try {
        // The parent is switched to the copy before the old leaf is freed. If the switch throws,
        // the copy goes and the tree still refers to the intact old leaf.
        parent.update_child_ref(ndx_in_parent, fresh.m_ref);
    }
    catch (...) {
        destroy_deep(alloc, fresh);
        throw;
    }
    destroy_deep(alloc, mem);
    return fresh;
}

} // namespace


// ---- handlers

class StringColumn::LeafInserter final : public BpTreeNode::InsertHandler {
public:
    LeafInserter(Allocator& alloc, bool nullable, StringData value) noexcept
        : m_alloc(alloc)
        , m_nullable(nullable)
        , m_value(value)
    {
    }
    // The upgrade may replace the leaf, so the handle is overwritten before the insert uses it.
    // The answer is the new sibling's ref when the leaf splits, else 0.
    NodeRef insert_leaf_elem(NodeHandle leaf, ArrayParent& parent, size_t ndx_in_parent, size_t elem_ndx_in_leaf,
                             BpTreeInsertState& state) override
    {
        leaf = upgrade_leaf_in_tree(m_alloc, m_nullable, leaf, parent, ndx_in_parent, m_value.size());
        return visit_leaf(m_alloc, m_nullable, leaf, &parent, ndx_in_parent,
                          [&](auto& node) { return leaf_insert(node, elem_ndx_in_leaf, m_value, state); });
    }

private:
    Allocator& m_alloc;
    const bool m_nullable;
    // This is a view, not a copy: the caller's characters must stay in place until the descent is
    // over.
    const StringData m_value;
};

// Fills the last leaf with as many copies of one value as fit and answers how many that was. A
// full leaf gives 0, and the caller then makes room with an ordinary append.
class StringColumn::LeafRunAppender final : public BpTreeNode::AppendHandler {
public:
    LeafRunAppender(Allocator& alloc, bool nullable, StringData value) noexcept
        : m_alloc(alloc)
        , m_nullable(nullable)
        , m_value(value)
    {
    }
    size_t append_to_leaf(NodeHandle leaf, ArrayParent& parent, size_t ndx_in_parent, size_t count) override
    {
        leaf = upgrade_leaf_in_tree(m_alloc, m_nullable, leaf, parent, ndx_in_parent, m_value.size());
        return visit_leaf(m_alloc, m_nullable, leaf, &parent, ndx_in_parent,
                          [&](auto& node) { return append_run_to_string_leaf(node, m_value, count); });
    }

private:
    Allocator& m_alloc;
    const bool m_nullable;
    const StringData m_value;
};

// Overwrites one value in the leaf that the descent reaches, after converting the leaf if the new
// value is too long for it. The number of rows stays the same, so there is no split to report.
class StringColumn::SetLeafElem final : public BpTreeNode::UpdateHandler {
public:
    SetLeafElem(Allocator& alloc, bool nullable, StringData value) noexcept
        : m_alloc(alloc)
        , m_nullable(nullable)
        , m_value(value)
    {
    }
    void update(NodeHandle leaf, ArrayParent& parent, size_t ndx_in_parent, size_t elem_ndx_in_leaf) override
    {
        leaf = upgrade_leaf_in_tree(m_alloc, m_nullable, leaf, parent, ndx_in_parent, m_value.size());
        visit_leaf(m_alloc, m_nullable, leaf, &parent, ndx_in_parent,
                   [&](auto& node) { leaf_set(node, elem_ndx_in_leaf, m_value); });
    }

private:
    Allocator& m_alloc;
    const bool m_nullable;
    const StringData m_value;
};

// Removes one value from a leaf of the tree and supplies the root replacements needed when the
// tree shrinks to one leaf or to nothing. It holds the column itself, not just the allocator,
// because those replacements change `m_array`.
class StringColumn::EraseLeafElem final : public BpTreeNode::EraseHandler {
public:
    explicit EraseLeafElem(StringColumn& column) noexcept
        : m_column(column)
        , m_alloc(column.get_alloc())
    {
    }
    bool erase_leaf_elem(NodeHandle leaf, ArrayParent& parent, size_t ndx_in_parent, size_t elem_ndx_in_leaf) override
    {
        return visit_leaf(m_alloc, m_column.m_nullable, leaf, &parent, ndx_in_parent, [&](auto& node) {
            // A leaf's only value is not erased here; `true` tells the tree that the whole leaf is
            // to go. Otherwise npos means the last value of the leaf.
            const size_t n = leaf_size(node);
            if (n == 1)
                return true;
            leaf_erase(node, elem_ndx_in_leaf == npos ? n - 1 : elem_ndx_in_leaf);
            return false;
        });
    }
    void destroy_leaf(NodeHandle leaf) noexcept override { destroy_deep(m_alloc, leaf); }
    void replace_root_by_leaf(NodeHandle leaf) override
    {
        // The accessor is made for the kind the leaf has, because visit_root_leaf() later casts
        // the root by that kind.
        m_column.replace_root_array(attach_leaf(m_alloc, m_column.m_nullable, leaf));
    }
    void replace_root_by_empty_leaf() override
    {
        // An emptied column starts over with a short leaf, whatever kind its leaves had before.
        auto leaf = std::make_unique<ArrayString>(m_alloc, m_column.m_nullable);
        leaf->create();
        m_column.replace_root_array(std::move(leaf));
    }

private:
    StringColumn& m_column;
    Allocator& m_alloc;
};

class StringColumn::CreateHandler final : public ColumnBase::CreateHandler {
public:
    explicit CreateHandler(Allocator& alloc) noexcept
        : m_alloc(alloc)
    {
    }
    NodeRef create_leaf(size_t count) override
    {
        // The node has `count` slots of width 0 and so needs no bytes for values. get_from_leaf()
        // reads such slots as null in a nullable column and as empty strings otherwise, which
        // gives new rows their default.
        return Array::create_node(Array::NodeType::plain, false, Array::WidthType::byte_count, count, 0, m_alloc)
            .m_ref;
    }

private:
    Allocator& m_alloc;
};

// Lets the tree writer cut leaves by way of slice_leaf(), which knows the leaf kinds.
class StringColumn::SliceHandler final : public BpTreeBase::SliceHandler {
public:
    explicit SliceHandler(const StringColumn& column) noexcept
        : m_column(column)
    {
    }
    NodeHandle slice_leaf(NodeHandle leaf, size_t offset, size_t count, Allocator& target) override
    {
        return m_column.slice_leaf(leaf, offset, count, target);
    }

private:
    const StringColumn& m_column;
};

// ---- StringColumn

StringColumn::StringColumn(Allocator& alloc, NodeRef ref, bool nullable, size_t column_ndx)
    : ColumnBaseSimple(attach_root(alloc, nullable, ref))
    , m_nullable(nullable)
{
    m_column_ndx = column_ndx;
}

// Releases the accessors but not the nodes, which only destroy() frees. auto_enumerate() depends
// on this when it hands out the ref of a local column.
StringColumn::~StringColumn() = default;

NodeRef StringColumn::create(Allocator& alloc, size_t size)
{
    CreateHandler handler(alloc);
    return ColumnBase::create(alloc, size, handler);
}

// An inner root keeps the row total of its tree, so no leaf has to be visited; a root leaf is
// asked through leaf_size(), as a medium leaf's header does not give its rows.
size_t StringColumn::size() const
{
    if (m_array->is_inner_bptree_node())
        return static_cast<const BpTreeNode&>(*m_array).get_tree_size();
    return visit_root_leaf(*m_array, [](auto& leaf) { return leaf_size(leaf); });
}

StringData StringColumn::get_from_leaf(const char* header, size_t ndx, Allocator& alloc, bool nullable)
{
    // A medium leaf's own size counts its children; its offsets are checked below.
    const LeafType type = leaf_type_of(header);
    if (type != LeafType::medium && ndx >= NodeHeader::get_size(header))
        alloc.report_damage("String row past its leaf");
    switch (type) {
        case LeafType::small: {
            const size_t width = NodeHeader::get_width(header);
            if (width != 0) {
                const char* slot = header + NodeHeader::header_size + ndx * width;
                // The last byte of a slot counts its unused bytes. In a slot of width 8, "abc" has
                // 4 there, so its length is 8 - 1 - 4 = 3, and a full 7 bytes have 0, which also
                // ends the string. A count equal to the width marks null.
                const size_t spare = static_cast<unsigned char>(slot[width - 1]);
                if (spare < width)
                    return StringData(slot, width - 1 - spare);
                if (spare > width)
                    alloc.report_damage("Short string longer than its slot");
            }
            // Reached for slots of width 0 and for slots marked null. In a non-nullable column
            // both read as an empty string, so callers never see a null there.
            return nullable ? StringData() : StringData("", 0);
        }
        case LeafType::medium:
            return ArrayStringLong::get_from_header(header, ndx, alloc, nullable);
        case LeafType::big:
            break;
    }
    return big_get_from_header(header, ndx, alloc);
}

StringData StringColumn::get(size_t row) const
{
    if (!m_array->is_inner_bptree_node())
        return get_from_leaf(m_array->get_header(), row, m_array->get_alloc(), m_nullable);
    // The pair is the leaf and the row's index within it. The result is a view into that leaf, so
    // a later write to the column can invalidate it; move_last_over() and swap_rows() copy for
    // this reason.
    const std::pair<NodeHandle, size_t> p =
        static_cast<const BpTreeNode&>(*m_array).get_bptree_composite_leaf(row);
    return get_from_leaf(p.first.m_addr, p.second, m_array->get_alloc(), m_nullable);
}

const char* StringColumn::get_leaf_header(size_t row, size_t& begin, size_t& end) const
{
    const char* header = m_array->get_header();
    begin = 0;
    if (m_array->is_inner_bptree_node()) {
        // A leaf of medium strings holds its values in children: its own size
        // is theirs, not its rows'.
        const std::pair<NodeHandle, size_t> p =
            static_cast<const BpTreeNode&>(*m_array).get_bptree_composite_leaf(row);
        header = p.first.m_addr;
        // Subtracting the index in the leaf gives the leaf's first row: row 1005 at index 5 means
        // that the leaf begins at row 1000.
        begin = row - p.second;
    }
    size_t values = NodeHeader::get_size(header);
    // A medium leaf holds its offsets, values and null flags in children.
    if (leaf_type_of(header) == LeafType::medium) {
        if (values == 0)
            get_alloc().report_damage("Leaf of strings without its children");
        // The first child holds one offset per value, so its size is the number of rows.
        values = NodeHeader::get_size(get_alloc().translate(NodeRef(Array::get_from_header(header, 0))));
    }
    end = begin + values;
    return header;
}

// The caller gets a separate accessor of its own, even when the root is the leaf. No parent is set
// on it, so it is for reading.
std::unique_ptr<Array> StringColumn::get_leaf(size_t row, size_t& ndx_in_leaf, LeafType& type) const
{
    NodeHandle mem{m_array->get_header(), m_array->get_ref()};
    ndx_in_leaf = row;
    if (m_array->is_inner_bptree_node()) {
        const std::pair<NodeHandle, size_t> p =
            static_cast<const BpTreeNode&>(*m_array).get_bptree_composite_leaf(row);
        mem = p.first;
        ndx_in_leaf = p.second;
    }
    type = leaf_type_of(mem.m_addr);
    return attach_leaf(get_alloc(), m_nullable, mem);
}

StringColumn::LeafType StringColumn::upgrade_root_leaf(size_t value_size)
{
    const LeafType have = leaf_type_of(m_array->get_header());
    const LeafType need = required_type(value_size);
    if (need <= have)
        return have;
    Allocator& alloc = get_alloc();
    // The old handle is taken before the root accessor is replaced, because it is needed
    // afterwards to free the old leaf. Callers must read `m_array` anew after this call, as any
    // earlier reference to the accessor is gone.
    const NodeHandle old = get_mem();
    const NodeHandle fresh = copy_leaf(alloc, m_nullable, old, need);
    try {
        replace_root_array(attach_leaf(alloc, m_nullable, fresh));
    }
    catch (...) {
        destroy_deep(alloc, fresh);
        throw;
    }
    destroy_deep(alloc, old);
    return need;
}

void StringColumn::set(size_t row, StringData value)
{
    // The index reads the row's old value, so it goes first.
    if (m_search_index)
        m_search_index->set(row, value);
    set_without_index(row, value);
}

void StringColumn::set_without_index(size_t row, StringData value)
{
    BpTreeCursor::ChangeScope scope(m_cursor, get_alloc());
    if (!m_array->is_inner_bptree_node()) {
        upgrade_root_leaf(value.size());
        visit_root_leaf(*m_array, [&](auto& leaf) { leaf_set(leaf, row, value); });
        return;
    }
    BpTreeNode& root = static_cast<BpTreeNode&>(*m_array);
    // A short value whose row is in a short leaf is written through the kept leaf accessor, which
    // saves the descent for repeated writes nearby. Longer values may need an upgrade that
    // replaces the leaf, so they take the handler path, as do rows in medium and big leaves.
    if (required_type(value.size()) == LeafType::small && (m_cursor.holds(root, row) || hold_short_leaf(root, row))) {
        m_cursor_leaf->set(m_cursor.index_in_leaf(row), value);
        // The write went straight to the leaf and may have moved nodes, so the cursor has to be
        // brought up to date before its next use.
        m_cursor.renew(root);
        return;
    }
    SetLeafElem handler(get_alloc(), m_nullable, value);
    root.update_bptree_elem(row, handler);
}

// Points the cursor and `m_cursor_leaf` at the leaf with `row` and answers true if that leaf is
// short. On false the cursor has not been told to hold this leaf, and the caller must descend.
bool StringColumn::hold_short_leaf(BpTreeNode& root, size_t row)
{
    const BpTreeCursor::Found found = m_cursor.seek(root, row);
    if (leaf_type_of(found.leaf.m_addr) != LeafType::small)
        return false;
    // An accessor is bound to its allocator, so the kept one is made on first use and again when
    // the column's allocator is another one.
    if (!m_cursor_leaf || &m_cursor_leaf->get_alloc() != &get_alloc())
        m_cursor_leaf = std::make_unique<ArrayString>(get_alloc(), m_nullable);
    m_cursor_leaf->init_from_node(found.leaf);
    m_cursor_leaf->set_parent(found.parent, found.ndx_in_parent);
    // The cursor takes hold only after the accessor is attached and parented, since
    // set_without_index() writes through that accessor as soon as holds() is true.
    m_cursor.hold(root, row, found.ndx_in_leaf, m_cursor_leaf->size());
    return true;
}

void StringColumn::set_null(size_t row)
{
    if (!m_nullable)
        throw LogicError(LogicError::column_not_nullable);
    set(row, StringData());
}

void StringColumn::insert(size_t row, StringData value, size_t num_rows)
{
    // The size is read before the tree grows: it decides whether this is an append, and it is the
    // row number the index gets in place of npos.
    const size_t old_size = size();
    const bool is_append = row == npos || row == old_size;
    // Here the tree goes first and the index second, unlike in set() and erase(), because there is
    // no old value the index would have to read.
    insert_without_index(row, value, num_rows, is_append);
    if (m_search_index)
        m_search_index->insert(is_append ? old_size : row, value, num_rows, is_append);
}

void StringColumn::insert_without_index(size_t row, StringData value, size_t num_rows, bool is_append)
{
    BpTreeCursor::ChangeScope scope(m_cursor, get_alloc());
    for (size_t k = 0; k < num_rows; ++k) {
        if (is_append && num_rows - k > 1) {
            // A run goes into the last leaf one leaf-full per descent; only the
            // append that finds the leaf full takes the splitting path below.
            if (m_array->is_inner_bptree_node()) {
                LeafRunAppender appender(get_alloc(), m_nullable, value);
                // With room for 2 in the last leaf and 5 copies to append, `k` becomes 2 here, the
                // single append below splits and makes it 3, and the next turn adds the other 2 in
                // bulk and leaves the loop.
                k += static_cast<BpTreeNode&>(*m_array).bptree_append_run(num_rows - k, appender);
            }
            else {
                upgrade_root_leaf(value.size());
                k += visit_root_leaf(*m_array, [&](auto& leaf) {
                    return append_run_to_string_leaf(leaf, value, num_rows - k);
                });
            }
            if (k == num_rows)
                break;
        }
        // Copies inserted in the middle go in one behind the other, so a run of 3 at row 7 lands
        // on rows 7, 8 and 9.
        const size_t at = is_append ? npos : row + k;
        BpTreeInsertState state;
        NodeRef new_sibling;
        if (m_array->is_inner_bptree_node()) {
            BpTreeNode& root = static_cast<BpTreeNode&>(*m_array);
            // The room test matters: a split would need the inner nodes to take in a sibling, and
            // this path does not go through them.
            if (is_append && m_cursor.holds_end(root) && required_type(value.size()) == LeafType::small &&
                m_cursor_leaf->size() < Array::max_leaf_size) {
                // The held leaf is the one the descent would reach, short, with room.
                new_sibling = m_cursor_leaf->leaf_insert_or_split(npos, value, state);
                OMBIX_ASSERT(new_sibling == 0);
                // The leaf was filled without a descent from the root, so the new row still has to
                // be recorded by way of the cursor.
                m_cursor.appended(root);
                continue;
            }
            LeafInserter inserter(get_alloc(), m_nullable, value);
            new_sibling = is_append ? root.bptree_append(state, inserter) : root.bptree_insert(at, state, inserter);
        }
        else {
            upgrade_root_leaf(value.size());
            new_sibling = visit_root_leaf(*m_array, [&](auto& leaf) { return leaf_insert(leaf, at, value, state); });
        }
        // A sibling here means that the root itself was split, so a new inner root is put above
        // both halves. `m_array` may thus turn from a leaf into an inner node within the loop,
        // which is why its kind is tested on each turn.
        if (new_sibling)
            introduce_new_root(new_sibling, state, is_append);
    }
}

void StringColumn::erase(size_t row, bool is_last)
{
    // The index reads the row's value, so it goes first.
    if (m_search_index)
        m_search_index->erase(row, is_last);
    erase_without_index(row, is_last);
}

void StringColumn::erase_without_index(size_t row, bool is_last)
{
    if (!m_array->is_inner_bptree_node()) {
        visit_root_leaf(*m_array, [&](auto& leaf) { leaf_erase(leaf, row); });
        return;
    }
    EraseLeafElem handler(*this);
    // npos tells the tree to erase the last row. A root leaf, handled above, takes the row number
    // as it is and may become empty, while a leaf below an inner node is dropped when it loses its
    // only value.
    BpTreeNode::erase_bptree_elem(static_cast<BpTreeNode&>(*m_array), is_last ? npos : row, handler);
}

void StringColumn::move_last_over(size_t row, size_t last_row)
{
    // The writes below may move node memory, so the value is copied first.
    const StringData last_value = get(last_row);
    // A std::string cannot tell null from empty, so nullness is kept apart and put back when the
    // view is rebuilt.
    const bool is_null = last_value.is_null();
    const std::string copy(last_value);
    const StringData value = is_null ? StringData() : StringData(copy);

    if (m_search_index) {
        // With 10 rows and row 3 removed, the index loses the entry of row 3, and the entry of the
        // last value is changed from row 9 to row 3. `true` is passed since no later rows move
        // down by one. When row 9 itself is removed, erasing its entry is enough.
        m_search_index->erase(row, true);
        if (row != last_row)
            m_search_index->update_ref(value, last_row, row);
    }
    set_without_index(row, value);
    erase_without_index(last_row, true);
}

void StringColumn::insert_rows(size_t row, size_t count, size_t prior_num_rows, bool)
{
    // The column's own nullability picks the value of new rows; the unnamed flag is not consulted.
    const StringData value = m_nullable ? StringData() : StringData("", 0);
    insert(row == prior_num_rows ? npos : row, value, count);
}

void StringColumn::erase_rows(size_t row, size_t count, size_t prior_num_rows, bool)
{
    const bool is_last = row + count == prior_num_rows;
    // Rows go from back to front, so those still to be erased keep their numbers. If the range
    // reaches the end, each row is the last one at its turn: for rows 5 to 7 of 8, first 7, then
    // 6, then 5. A count of 0 does nothing.
    for (size_t i = row + count; i-- > row;)
        erase(i, is_last);
}

void StringColumn::move_last_row_over(size_t row, size_t prior_num_rows, bool)
{
    move_last_over(row, prior_num_rows - 1);
}

void StringColumn::clear(size_t, bool)
{
    if (m_array->is_inner_bptree_node()) {
        const NodeHandle old = get_mem();
        // A tree is swapped for an empty short leaf, and its nodes are freed only after the new
        // root is in place. A root that is a leaf is emptied below and keeps its kind.
        auto leaf = std::make_unique<ArrayString>(get_alloc(), m_nullable);
        leaf->create();
        replace_root_array(std::move(leaf));
        destroy_deep(get_alloc(), old);
    }
    else {
        switch (leaf_type_of(m_array->get_header())) {
            case LeafType::small:
                m_array->truncate(0);
                break;
            case LeafType::medium: {
                ArrayStringLong& leaf = static_cast<ArrayStringLong&>(*m_array);
                // Erasing from the back takes the last value each time, so no remaining values
                // have to be shifted.
                for (size_t i = leaf.size(); i-- > 0;)
                    leaf.erase(i);
                break;
            }
            case LeafType::big:
                // The blobs belong to the slots, so they are freed along with them.
                m_array->truncate_deep(0);
                break;
        }
    }
    if (m_search_index)
        m_search_index->clear();
}

void StringColumn::swap_rows(size_t row_1, size_t row_2)
{
    const StringData a = get(row_1);
    const StringData b = get(row_2);
    if (a.is_null() && b.is_null())
        return;
    // Owned copies: the first write may move the second value.
    const bool a_null = a.is_null();
    const bool b_null = b.is_null();
    const std::string a_copy(a);
    const std::string b_copy(b);
    set(row_2, a_null ? StringData() : StringData(a_copy));
    set(row_1, b_null ? StringData() : StringData(b_copy));
}

// Answers the row number in the column, or npos. The search index covers the whole column and
// serves only the default range; any other range is searched leaf by leaf.
size_t StringColumn::find_first(StringData value, size_t begin, size_t end) const
{
    // No row of a non-nullable column reads as null.
    if (value.is_null() && !m_nullable)
        return npos;
    if (m_search_index && begin == 0 && end == npos)
        return m_search_index->find_first(value);

    Allocator& alloc = get_alloc();
    if (!m_array->is_inner_bptree_node())
        return visit_root_leaf(*m_array, [&](auto& leaf) { return leaf_find(leaf, value, begin, end); });

    if (end == npos)
        end = size();
    const BpTreeNode& root = static_cast<const BpTreeNode&>(*m_array);
    while (begin < end) {
        const std::pair<NodeHandle, size_t> p = root.get_bptree_composite_leaf(begin);
        const size_t i = p.second;
        size_t leaf_end = 0;
        size_t found = npos;
        visit_leaf(alloc, m_nullable, p.first, nullptr, 0, [&](auto& leaf) {
            // The search stops at the end of the leaf or of the range, whichever comes first,
            // counted in indexes of this leaf.
            leaf_end = std::min(leaf_size(leaf), i + (end - begin));
            found = leaf_find(leaf, value, i, leaf_end);
        });
        // `found` counts from the start of the leaf and `begin` matches index `i`. With `begin`
        // 1005 at index 5, a hit at index 8 is row 1005 + 3 = 1008.
        if (found != npos)
            return begin + (found - i);
        begin += leaf_end - i;
    }
    return npos;
}

SearchIndex::FindResult StringColumn::find_all_no_copy(StringData value,
                                                        SearchIndex::InternalFindResult& result) const
{
    // There is no fallback to a scan here, so the caller must make sure that the column has an
    // index.
    OMBIX_ASSERT(m_search_index);
    if (value.is_null() && !m_nullable)
        return SearchIndex::FindResult::not_found;
    return m_search_index->find_all_no_copy(value, result);
}

// Binary search that needs the rows to be sorted by SearchIndex::value_less(). It answers the
// first row not less than `value`, or the size when every row is less. Rows before `low` are known
// to be less, and rows from `low + count` on are known not to be.
size_t StringColumn::lower_bound_string(StringData value) const
{
    size_t low = 0;
    size_t count = size();
    while (count > 0) {
        const size_t half = count / 2;
        const size_t mid = low + half;
        if (SearchIndex::value_less(get(mid), value)) {
            low = mid + 1;
            count -= half + 1;
        }
        else {
            count = half;
        }
    }
    return low;
}

// Builds a sorted column of the distinct values and a second tree that gives each row its position
// among them. This column is not changed. On true the caller owns the nodes behind both refs; on
// false or an exception everything built is freed and the refs are left as they were.
bool StringColumn::auto_enumerate(NodeRef& keys_ref, NodeRef& key_indexes_ref, bool enforce) const
{
    Allocator& alloc = get_alloc();
    StringColumn keys(alloc, create(alloc), m_nullable);
    const size_t n = size();
    try {
        for (size_t row = 0; row < n; ++row) {
            const StringData value = get(row);
            const size_t pos = keys.lower_bound_string(value);
            if (pos != keys.size() && keys.get(pos) == value)
                continue;
            // Without `enforce`, this gives up once a further distinct value turns up and the keys
            // already exceed half the rows. With 10 rows, 6 keys pass and a seventh ends the
            // attempt.
            if (!enforce && keys.size() > (n >> 1)) {
                keys.destroy();
                return false;
            }
            keys.insert(pos, value);
        }
    }
    catch (...) {
        keys.destroy();
        throw;
    }

    // The positions need a second pass: a key inserted in the middle moves all later keys, so
    // positions taken during the first pass would not stay right.
    BpTree<int64_t> key_indexes(alloc);
    try {
        key_indexes.create();
        for (size_t row = 0; row < n; ++row)
            key_indexes.insert(npos, int64_t(keys.lower_bound_string(get(row))));
    }
    catch (...) {
        // create() itself may have thrown, in which case there is no tree to free.
        if (key_indexes.is_attached())
            key_indexes.destroy();
        keys.destroy();
        throw;
    }
    keys_ref = keys.get_ref();
    key_indexes_ref = key_indexes.get_ref();
    return true;
}

int StringColumn::compare_values(size_t row_1, size_t row_2) const
{
    const StringData a = get(row_1);
    const StringData b = get(row_2);
    // Null against a value gives 1, a value against null gives -1, and two nulls give 0. Other
    // pairs get the result of utf8_collate_compare() with its sign turned round.
    if (a.is_null() || b.is_null()) {
        if (!b.is_null())
            return 1;
        return a.is_null() ? 0 : -1;
    }
    return -utf8_collate_compare(a, b);
}

SearchIndex* StringColumn::create_search_index()
{
    m_search_index = std::make_unique<SearchIndex>(this, get_alloc());
    try {
        populate_search_index();
    }
    catch (...) {
        // A partly filled index would give wrong answers, so its nodes are freed and the column
        // goes back to having none.
        m_search_index->destroy();
        m_search_index.reset();
        throw;
    }
    return m_search_index.get();
}

// Attaches to index nodes that exist already, so unlike create_search_index() it adds no rows.
void StringColumn::set_search_index_ref(NodeRef ref, ArrayParent* parent, size_t ndx_in_parent)
{
    m_search_index = std::make_unique<SearchIndex>(ref, parent, ndx_in_parent, this, get_alloc());
}

void StringColumn::populate_search_index()
{
    const size_t n = size();
    for (size_t row = 0; row < n; ++row)
        m_search_index->insert_with_offset(row, get(row), 0);
}

void StringColumn::destroy() noexcept
{
    // Frees the nodes of both the column and its index, as the index has a tree of its own.
    ColumnBaseSimple::destroy();
    if (m_search_index)
        m_search_index->destroy();
}

// The slice is made in `target` and belongs to the caller, who has to free it there.
NodeHandle StringColumn::slice_leaf(NodeHandle mem, size_t offset, size_t count, Allocator& target) const
{
    return visit_leaf(get_alloc(), m_nullable, mem, nullptr, 0,
                      [&](auto& leaf) { return leaf_slice(leaf, offset, count, target); });
}

NodeRef StringColumn::write(size_t slice_offset, size_t slice_size, size_t table_size,
                            _impl::ArrayWriterBase& out) const
{
    if (m_array->is_inner_bptree_node()) {
        SliceHandler handler(*this);
        return BpTreeBase::write(static_cast<BpTreeNode&>(*m_array), slice_offset, slice_size, table_size, handler,
                                 out);
    }
    // A root leaf is first sliced into scratch memory, then written from there, so the column's
    // own nodes stay untouched. The scratch copy is freed on success and on failure alike.
    Allocator& scratch = Allocator::default_instance();
    Array copy(scratch);
    copy.init_from_node(slice_leaf(get_mem(), slice_offset, slice_size, scratch));
    NodeRef ref;
    try {
        // Medium and big leaves refer to child nodes, which have to be written as well; a short
        // leaf is one node.
        ref = copy.has_refs() ? copy.write_deep(out, false) : copy.write_shallow(out);
    }
    catch (...) {
        copy.destroy_tree();
        throw;
    }
    copy.destroy_tree();
    return ref;
}

void StringColumn::set_ndx_in_parent(size_t ndx) noexcept
{
    m_array->set_ndx_in_parent(ndx);
    // The ref of the index sits in the slot right after the column's root, so both have to move
    // together.
    if (m_search_index)
        m_search_index->set_ndx_in_parent(ndx + 1);
}

void StringColumn::update_from_parent(uint64_t old_baseline)
{
    if (m_array->refresh_from_parent(old_baseline) && !m_array->is_inner_bptree_node() &&
        leaf_type_of(m_array->get_header()) == LeafType::medium) {
        // The children of a moved medium leaf are read again as well.
        ArrayStringLong& leaf = static_cast<ArrayStringLong&>(*m_array);
        // The cast needs an accessor that was medium already. A root whose kind has changed is the
        // business of refresh_root_accessor().
        leaf.init_from_node({leaf.get_header(), leaf.get_ref()});
    }
    if (m_search_index)
        m_search_index->update_from_parent(old_baseline);
}

void StringColumn::refresh_accessor_tree(size_t column_ndx, const ColumnSpec&)
{
    m_column_ndx = column_ndx;
    refresh_root_accessor();
    if (m_search_index)
        m_search_index->refresh_accessor_tree();
}

// Reads the root ref from the parent again and fits the accessor to whatever kind of node is there
// now. The column must have a parent, as the ref comes from there.
void StringColumn::refresh_root_accessor()
{
    ArrayParent* parent = m_array->get_parent();
    const size_t ndx_in_parent = m_array->get_ndx_in_parent();
    Allocator& alloc = get_alloc();
    const NodeRef ref = parent->get_child_ref(ndx_in_parent);
    const NodeHandle mem{alloc.translate(ref), ref};

    bool same_kind;
    if (NodeHeader::get_is_inner_bptree_node(mem.m_addr)) {
        // The class of the accessor is tested, not the header of its old node, because the
        // question is whether this very object can be attached to the new node.
        same_kind = dynamic_cast<BpTreeNode*>(m_array.get()) != nullptr;
    }
    else {
        switch (leaf_type_of(mem.m_addr)) {
            case LeafType::small:
                same_kind = dynamic_cast<ArrayString*>(m_array.get()) != nullptr;
                break;
            case LeafType::big:
                same_kind = dynamic_cast<ArrayBigBlobs*>(m_array.get()) != nullptr;
                break;
            case LeafType::medium:
            default:
                // Its nullability follows from whether it has the nulls child.
                same_kind = false;
                break;
        }
    }
    if (same_kind) {
        // Attaching in place keeps the accessor object, and with it its parent and its index
        // there.
        m_array->init_from_node(mem);
        return;
    }
    std::unique_ptr<Array> root;
    if (NodeHeader::get_is_inner_bptree_node(mem.m_addr)) {
        root = std::make_unique<BpTreeNode>(alloc);
        root->init_from_node(mem);
    }
    else {
        // A medium leaf has three children when it has null flags, so its own node decides how to
        // read it; the other kinds go by the column's setting.
        const bool nullable = leaf_type_of(mem.m_addr) == LeafType::medium ? NodeHeader::get_size(mem.m_addr) == 3
                                                                           : m_nullable;
        root = attach_leaf(alloc, nullable, mem);
    }
    // The new accessor is complete before it replaces the old one, so an exception above leaves
    // `m_array` in place.
    root->set_parent(parent, ndx_in_parent);
    m_array = std::move(root);
}

} // namespace ombix
