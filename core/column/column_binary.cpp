/*
 * Stores byte strings in a B+tree and chooses the leaf form by value size. A read goes through
 * `locate` to a leaf header and an index in that leaf, then takes the element straight from node
 * memory. A write works on the root accessor when the root is a leaf; otherwise a handler object
 * is passed down the tree and does the work at the leaf it reaches. The class of the accessor in
 * `m_array` must match the kind of the root node, because the static casts rely on it, so a step
 * that changes the root's kind also replaces the accessor.
 */
#include "core/column/column_binary.hpp"

#include "core/array/array_binary.hpp"
#include "core/array/array_blobs_big.hpp"
#include "core/column/bptree.hpp"
#include "core/exceptions.hpp"
#include "core/util/terminate.hpp"

#include <algorithm>
#include <cstring>

namespace ombix {

namespace {

/// Values up to this size fit a small-blob leaf.
constexpr size_t small_blob_max = 64;

// The context flag means "big leaf" only on a leaf node. On a value's own blob the same flag marks
// a chain of chunks, so pass leaf headers here and nothing else.
bool is_big_leaf(const char* header) noexcept
{
    return NodeHeader::get_context_flag(header);
}

/// An accessor of the node's kind attached to it.
std::unique_ptr<Array> make_accessor(Allocator& alloc, NodeHandle node, bool nullable)
{
    // The inner-node test comes first because the flag read by `is_big_leaf` tells the two leaf
    // kinds apart and says nothing about inner nodes.
    if (NodeHeader::get_is_inner_bptree_node(node.m_addr)) {
        auto inner = std::make_unique<BpTreeNode>(alloc);
        inner->init_from_node(node);
        return inner;
    }
    if (is_big_leaf(node.m_addr)) {
        auto big = std::make_unique<ArrayBigBlobs>(alloc, nullable);
        big->init_from_node(node);
        return big;
    }
    auto small = std::make_unique<ArrayBinary>(alloc);
    small->init_from_node(node);
    return small;
}

/// A new big-blob leaf holding the values of `small` byte for byte (nulls as
/// ref 0). `small` is left as it was.
NodeHandle copy_to_big_leaf(const ArrayBinary& small, bool nullable)
{
    ArrayBigBlobs big(small.get_alloc(), nullable);
    big.create();
    try {
        for (size_t i = 0; i < small.size(); ++i)
            big.add(small.get(i));
    }
    catch (...) {
        // Frees the new leaf together with the blobs already added to it, so a failure halfway
        // leaves only `small`.
        big.destroy_tree();
        throw;
    }
    // The accessor goes out of scope but its nodes stay allocated; from here on the caller owns
    // them and must attach or destroy them.
    return {big.get_header(), big.get_ref()};
}

/// Replaces the small-blob leaf at `leaf` (child `ndx_in_parent` of `parent`)
/// by a big-blob leaf with the same values; answers the new leaf.
NodeHandle upgrade_leaf(Allocator& alloc, NodeHandle leaf, ArrayParent& parent, size_t ndx_in_parent,
                        bool nullable)
{
    // The order keeps the tree whole: the copy is finished first, then the parent is pointed at
    // it, and only then is the old leaf freed. If the parent cannot be updated, the copy is
    // destroyed and the old leaf is still the attached one.
    ArrayBinary small(alloc);
    small.init_from_node(leaf);
    const NodeHandle big = copy_to_big_leaf(small, nullable);
    try {
        parent.update_child_ref(ndx_in_parent, big.m_ref);
    }
    catch (...) {
        Array b(alloc);
        b.init_from_node(big);
        b.destroy_tree();
        throw;
    }
    // After this the caller's old handle refers to freed nodes and must be replaced by the
    // returned one.
    small.destroy_tree();
    return big;
}

/// A copy of `src` (null stays null) that later writes cannot move.
struct ValueCopy {
    std::unique_ptr<char[]> bytes;
    BinaryData value;

    explicit ValueCopy(BinaryData src)
    {
        if (src.is_null())
            return;
        // An empty value still gets a buffer of one byte, so it is copied as a value with an
        // address and size 0. A null source returned above and left `value` default-constructed,
        // which keeps the two apart.
        bytes.reset(new char[std::max<size_t>(src.size(), 1)]);
        if (src.size())
            std::memcpy(bytes.get(), src.data(), src.size());
        value = BinaryData(bytes.get(), src.size());
    }
};

} // namespace


// ---- handlers

class BinaryColumn::InsertLeafElem final : public BpTreeNode::InsertHandler {
public:
    // Carries one value down to the leaf that takes it. The handler is built for a single
    // insertion and keeps the value as a view, so the caller's bytes must stay in place until the
    // insertion is done.
    InsertLeafElem(Allocator& alloc, BinaryData value, bool add_zero, bool nullable, size_t max_chunk,
                   ChunkCopyObserver* observer) noexcept
        : m_alloc(alloc)
        , m_value(value)
        , m_add_zero(add_zero)
        , m_nullable(nullable)
        , m_max_chunk(max_chunk)
        , m_observer(observer)
    {
    }
    // A small leaf stays small for a value of up to 64 bytes: 64 bytes are packed in, 65 bytes
    // convert the leaf first. A leaf that is already big takes values of every size, so a 10-byte
    // value gets a blob of its own there. The result is the ref of the new sibling when the leaf
    // was split, and 0 otherwise.
    NodeRef insert_leaf_elem(NodeHandle leaf, ArrayParent& parent, size_t ndx_in_parent, size_t elem_ndx_in_leaf,
                             BpTreeInsertState& state) override
    {
        if (!is_big_leaf(leaf.m_addr)) {
            if (m_value.size() <= small_blob_max) {
                ArrayBinary small(m_alloc);
                small.init_from_node(leaf);
                // The leaf needs its place in the parent before it is written, since a write may
                // give it a new ref that the parent has to record.
                small.set_parent(&parent, ndx_in_parent);
                return small.leaf_insert_or_split(elem_ndx_in_leaf, m_value, m_add_zero, state);
            }
            // The handle is overwritten because the old leaf no longer exists; the code below must
            // work on the big one.
            leaf = upgrade_leaf(m_alloc, leaf, parent, ndx_in_parent, m_nullable);
        }
        ArrayBigBlobs big(m_alloc, m_nullable);
        big.init_from_node(leaf);
        big.set_parent(&parent, ndx_in_parent);
        return big.leaf_insert_or_split(elem_ndx_in_leaf, m_value, m_add_zero, state, m_max_chunk, m_observer);
    }

private:
    Allocator& m_alloc;
    const BinaryData m_value;
    const bool m_add_zero;
    const bool m_nullable;
    const size_t m_max_chunk;
    ChunkCopyObserver* const m_observer;
};

// Replaces one value in a leaf under an inner root, with the same size rule as insertion.
// Replacing never adds an element, so there is no split to report, but the leaf may still be
// converted and its ref in the parent changed.
class BinaryColumn::SetLeafElem final : public BpTreeNode::UpdateHandler {
public:
    SetLeafElem(Allocator& alloc, BinaryData value, bool add_zero, bool nullable, size_t max_chunk) noexcept
        : m_alloc(alloc)
        , m_value(value)
        , m_add_zero(add_zero)
        , m_nullable(nullable)
        , m_max_chunk(max_chunk)
    {
    }
    void update(NodeHandle leaf, ArrayParent& parent, size_t ndx_in_parent, size_t elem_ndx_in_leaf) override
    {
        if (!is_big_leaf(leaf.m_addr)) {
            if (m_value.size() <= small_blob_max) {
                ArrayBinary small(m_alloc);
                small.init_from_node(leaf);
                small.set_parent(&parent, ndx_in_parent);
                small.set(elem_ndx_in_leaf, m_value, m_add_zero);
                return;
            }
            leaf = upgrade_leaf(m_alloc, leaf, parent, ndx_in_parent, m_nullable);
        }
        ArrayBigBlobs big(m_alloc, m_nullable);
        big.init_from_node(leaf);
        big.set_parent(&parent, ndx_in_parent);
        big.set(elem_ndx_in_leaf, m_value, m_add_zero, m_max_chunk);
    }

private:
    Allocator& m_alloc;
    const BinaryData m_value;
    const bool m_add_zero;
    const bool m_nullable;
    const size_t m_max_chunk;
};

// Removes one element from a leaf and gives the tree code the means to drop leaves and shrink the
// root. It holds the column itself, not just the allocator, because a shrinking tree needs a new
// root accessor.
class BinaryColumn::EraseLeafElem final : public BpTreeNode::EraseHandler {
public:
    explicit EraseLeafElem(BinaryColumn& column) noexcept
        : m_column(column)
        , m_alloc(column.get_alloc())
    {
    }
    // A leaf with one element is left untouched and true is returned, which tells the tree code to
    // remove the whole leaf. In the other cases the element is erased here and the answer is
    // false. An element index of npos stands for the last element.
    bool erase_leaf_elem(NodeHandle leaf, ArrayParent& parent, size_t ndx_in_parent, size_t elem_ndx_in_leaf) override
    {
        if (is_big_leaf(leaf.m_addr)) {
            ArrayBigBlobs big(m_alloc, m_column.m_nullable);
            big.init_from_node(leaf);
            if (big.size() == 1)
                return true;
            big.set_parent(&parent, ndx_in_parent);
            big.erase(elem_ndx_in_leaf == npos ? big.size() - 1 : elem_ndx_in_leaf);
            return false;
        }
        ArrayBinary small(m_alloc);
        small.init_from_node(leaf);
        if (small.size() == 1)
            return true;
        small.set_parent(&parent, ndx_in_parent);
        small.erase(elem_ndx_in_leaf == npos ? small.size() - 1 : elem_ndx_in_leaf);
        return false;
    }
    void destroy_leaf(NodeHandle leaf) noexcept override
    {
        // A plain `Array` is enough for both leaf kinds, because destroying the tree follows the
        // child refs whatever the leaf means by them.
        Array node(m_alloc);
        node.init_from_node(leaf);
        node.destroy_tree();
    }
    void replace_root_by_leaf(NodeHandle leaf) override
    {
        // The root was an inner node until now, so its accessor has the wrong class and a new one
        // is made for the kind of leaf that remains.
        m_column.replace_root_array(make_accessor(m_alloc, leaf, m_column.m_nullable));
    }
    void replace_root_by_empty_leaf() override
    {
        // An emptied tree starts again with a small leaf, even if the last leaf removed was a big
        // one.
        m_column.replace_root_array(make_accessor(m_alloc, ArrayBinary::create(0, m_alloc), m_column.m_nullable));
    }

private:
    BinaryColumn& m_column;
    Allocator& m_alloc;
};

class BinaryColumn::CreateHandler final : public ColumnBase::CreateHandler {
public:
    CreateHandler(Allocator& alloc, BinaryData value) noexcept
        : m_alloc(alloc)
        , m_value(value)
    {
    }
    // New leaves can always be small here: `BinaryColumn::create` passes only a null or an empty
    // value, and both are within the 64-byte limit.
    NodeRef create_leaf(size_t count) override { return ArrayBinary::create(count, m_alloc, m_value).m_ref; }

private:
    Allocator& m_alloc;
    const BinaryData m_value;
};

class BinaryColumn::SliceHandler final : public BpTreeBase::SliceHandler {
public:
    explicit SliceHandler(Allocator& alloc) noexcept
        : m_alloc(alloc)
    {
    }
    // The slice is allocated in `target`, not in the column's allocator, and belongs to the
    // caller.
    NodeHandle slice_leaf(NodeHandle leaf, size_t offset, size_t count, Allocator& target) override
    {
        if (is_big_leaf(leaf.m_addr)) {
            // A big leaf has one element per row, so a generic deep slice by element is also a
            // slice by row. A small leaf packs its values together and needs `ArrayBinary` to cut
            // it.
            Array big(m_alloc);
            big.init_from_node(leaf);
            return big.slice_deep(offset, count, target);
        }
        ArrayBinary small(m_alloc);
        small.init_from_node(leaf);
        return small.slice(offset, count, target);
    }

private:
    Allocator& m_alloc;
};


// ---- BinaryColumn

BinaryColumn::BinaryColumn(Allocator& alloc, NodeRef ref, bool nullable, size_t column_ndx)
    : ColumnBaseSimple(make_accessor(alloc, {alloc.translate(ref), ref}, nullable))
    , m_nullable(nullable)
    , m_max_chunk(ArrayBlob::max_small_size)
{
    m_column_ndx = column_ndx;
}

BinaryColumn::~BinaryColumn() = default;

NodeRef BinaryColumn::create(Allocator& alloc, size_t size, bool nullable)
{
    CreateHandler handler(alloc, nullable ? BinaryData() : BinaryData("", 0));
    return ColumnBase::create(alloc, size, handler);
}

size_t BinaryColumn::size() const
{
    if (!root_is_leaf())
        return static_cast<const BpTreeNode&>(*m_array).get_tree_size();
    // In a big leaf the node's element count is the row count. A small leaf keeps its rows in
    // child arrays, so `ArrayBinary` has to work out the number.
    if (m_array->get_context_flag())
        return m_array->size();
    return static_cast<const ArrayBinary&>(*m_array).size();
}

// With a leaf root the row is its own index. Otherwise the tree is descended and the index is
// relative to the leaf found: row 1200 in a leaf that begins at row 1000 gives index 200. The
// header points into node memory, so it must not be used after a change to the column.
std::pair<const char*, size_t> BinaryColumn::locate(size_t row) const
{
    if (root_is_leaf())
        return {m_array->get_header(), row};
    const std::pair<NodeHandle, size_t> p =
        static_cast<const BpTreeNode&>(*m_array).get_bptree_composite_leaf(row);
    return {p.first.m_addr, p.second};
}

bool BinaryColumn::is_null(size_t row) const
{
    // Must agree with `get`, which shows a stored null as an empty value in a column that is not
    // nullable.
    if (!m_nullable)
        return false;
    const std::pair<const char*, size_t> p = locate(row);
    // A big leaf stores a null as ref 0 and an empty value as a ref to a blob, so the ref alone
    // decides.
    if (is_big_leaf(p.first))
        return Array::get_from_header(p.first, p.second) == 0;
    return ArrayBinary::get_from_header(p.first, p.second, get_alloc()).is_null();
}

// Works in two passes: the first adds up the chunk sizes, the second copies. Chunks of 100, 100
// and 30 bytes give a total of 230, and a buffer that already has 256 bytes is used again without
// allocating. Each call overwrites the value joined before it.
BinaryData BinaryColumn::join_chunks(const char* chained) const
{
    Allocator& alloc = get_alloc();
    const size_t chunks = NodeHeader::get_size(chained);
    size_t total = 0;
    for (size_t i = 0; i < chunks; ++i) {
        const char* chunk = alloc.translate(NodeRef(Array::get_from_header(chained, i)));
        // Checked before the size is used, so that the copy below cannot read past the end of a
        // chunk's node.
        if (!ArrayBlob::holds_bytes(chunk))
            alloc.report_damage("Blob shorter than its size");
        total += NodeHeader::get_size(chunk);
    }
    if (total > m_joined_capacity) {
        // The capacity is updated only after the allocation has succeeded; if it throws, the old
        // buffer and its size still belong together.
        m_joined.reset(new char[total]);
        m_joined_capacity = total;
    }
    char* to = m_joined.get();
    for (size_t i = 0; i < chunks; ++i) {
        const char* chunk = alloc.translate(NodeRef(Array::get_from_header(chained, i)));
        const size_t n = NodeHeader::get_size(chunk);
        if (n) // an empty chunk may be the last one of a value with no bytes
            std::memcpy(to, chunk + NodeHeader::header_size, n);
        to += n;
    }
    // With no bytes there may be no buffer at all, and a null pointer would turn an empty value
    // into a null one.
    return BinaryData(total ? m_joined.get() : "", total);
}

// Returns what is stored, including a null in a column that is not nullable; `get` does that
// translation. The row-moving methods call this directly so that a stored null is carried over as
// null.
BinaryData BinaryColumn::get_from_leaf(const char* leaf, size_t ndx) const
{
    Allocator& alloc = get_alloc();
    if (!is_big_leaf(leaf))
        return ArrayBinary::get_from_header(leaf, ndx, alloc);
    const NodeRef ref = NodeRef(Array::get_from_header(leaf, ndx));
    if (ref == 0)
        return BinaryData();
    const char* blob = alloc.translate(ref);
    // On the blob of a single value the flag means that its elements are refs to chunks rather
    // than bytes.
    if (NodeHeader::get_context_flag(blob))
        return join_chunks(blob);
    // The view is handed out: its size must not run past the node.
    if (!ArrayBlob::holds_bytes(blob))
        alloc.report_damage("Blob shorter than its size");
    return BinaryData(blob + NodeHeader::header_size, NodeHeader::get_size(blob));
}

BinaryData BinaryColumn::get(size_t row) const
{
    const std::pair<const char*, size_t> p = locate(row);
    const BinaryData value = get_from_leaf(p.first, p.second);
    if (value.is_null() && !m_nullable)
        return BinaryData("", 0);
    return value;
}

BinaryData BinaryColumn::get_at(size_t row, size_t& pos) const
{
    // A fresh place on every call means nothing is remembered from the previous piece.
    // `get_in_order` lets the caller keep the place between calls when reading a value from front
    // to back.
    ReadPlace place;
    return get_in_order(row, pos, place);
}

BinaryData BinaryColumn::get_in_order(size_t row, size_t& pos, ReadPlace& place) const
{
    const std::pair<const char*, size_t> p = locate(row);
    BinaryData value;
    if (!is_big_leaf(p.first)) {
        value = ArrayBinary::get_from_header(p.first, p.second, get_alloc());
        // A value in a small leaf is always one piece, so 0 tells the reader that nothing follows.
        pos = 0;
    }
    else if (const NodeRef ref = NodeRef(Array::get_from_header(p.first, p.second))) {
        return ArrayBlob::read_chunk_at(get_alloc().translate(ref), get_alloc(), pos, place.chunk, place.chunk_begin);
    }
    if (value.is_null() && !m_nullable)
        return BinaryData("", 0);
    return value;
}

// Requires a leaf root, since the casts here assume one. As in `upgrade_leaf`, the copy is
// complete and installed before the old nodes are freed, so a failure leaves the column on its old
// root.
bool BinaryColumn::upgrade_root_leaf(size_t value_size)
{
    if (m_array->get_context_flag())
        return true;
    if (value_size <= small_blob_max)
        return false;
    Allocator& alloc = get_alloc();
    // Remembered now because replacing the accessor drops the old one but not its nodes, which are
    // destroyed by hand at the end.
    const NodeHandle old_root = get_mem();
    auto big = std::make_unique<ArrayBigBlobs>(alloc, m_nullable);
    big->init_from_node(copy_to_big_leaf(static_cast<ArrayBinary&>(*m_array), m_nullable));
    // Also taken in advance: once `big` has been moved from, this handle is the only way to free
    // the new nodes if the replacement throws.
    const NodeHandle new_root = NodeHandle{big->get_header(), big->get_ref()};
    try {
        replace_root_array(std::move(big));
    }
    catch (...) {
        Array b(alloc);
        b.init_from_node(new_root);
        b.destroy_tree();
        throw;
    }
    Array old(alloc);
    old.init_from_node(old_root);
    old.destroy_tree();
    return true;
}

void BinaryColumn::set(size_t row, BinaryData value, bool add_zero)
{
    if (root_is_leaf()) {
        // The conversion runs first and its answer selects the cast, because `m_array` may be an
        // accessor of another class after the call.
        if (upgrade_root_leaf(value.size()))
            static_cast<ArrayBigBlobs&>(*m_array).set(row, value, add_zero, m_max_chunk);
        else
            static_cast<ArrayBinary&>(*m_array).set(row, value, add_zero);
        return;
    }
    SetLeafElem handler(get_alloc(), value, add_zero, m_nullable, m_max_chunk);
    static_cast<BpTreeNode&>(*m_array).update_bptree_elem(row, handler);
}

void BinaryColumn::set_string(size_t row, StringData value)
{
    if (value.is_null() && !m_nullable)
        throw LogicError(LogicError::column_not_nullable);
    set(row, BinaryData(value.data(), value.size()), true);
}

void BinaryColumn::do_insert(size_t row, BinaryData value, bool add_zero, size_t count, ChunkCopyObserver* observer)
{
    const bool is_append = row == npos;
    // The copies go in one by one, and the root's kind is tested again each time, since a split
    // can turn a leaf root into an inner node between two copies. With `row` 7 and `count` 3 they
    // are inserted at 7, 8 and 9; an append passes npos each time.
    for (size_t i = 0; i < count; ++i) {
        const size_t at = is_append ? npos : row + i;
        BpTreeInsertState state;
        NodeRef new_sibling;
        if (root_is_leaf()) {
            if (upgrade_root_leaf(value.size()))
                new_sibling = static_cast<ArrayBigBlobs&>(*m_array).leaf_insert_or_split(at, value, add_zero, state,
                                                                                         m_max_chunk, observer);
            else
                new_sibling = static_cast<ArrayBinary&>(*m_array).leaf_insert_or_split(at, value, add_zero, state);
        }
        else {
            InsertLeafElem inserter(get_alloc(), value, add_zero, m_nullable, m_max_chunk, observer);
            auto& root = static_cast<BpTreeNode&>(*m_array);
            new_sibling = is_append ? root.bptree_append(state, inserter) : root.bptree_insert(at, state, inserter);
        }
        // A sibling at this level means the root itself was split, so a new root is put above both
        // halves, using what the split left in `state`.
        if (new_sibling)
            introduce_new_root(new_sibling, state, is_append);
    }
}

// With an inner root, `is_last` makes the tree remove its last element and `row` is not used. With
// a leaf root `row` is always used, so callers must pass the real index in both cases.
void BinaryColumn::erase(size_t row, bool is_last)
{
    if (!root_is_leaf()) {
        EraseLeafElem handler(*this);
        BpTreeNode::erase_bptree_elem(static_cast<BpTreeNode&>(*m_array), is_last ? npos : row, handler);
        return;
    }
    if (m_array->get_context_flag())
        static_cast<ArrayBigBlobs&>(*m_array).erase(row);
    else
        static_cast<ArrayBinary&>(*m_array).erase(row);
}

void BinaryColumn::move_last_over(size_t row, size_t last_row)
{
    // The copy is taken first: storing may move the node memory it came from.
    const std::pair<const char*, size_t> p = locate(last_row);
    // Uses the stored value rather than `get`, so a null stays null. If the value is chained, the
    // view points into the join buffer until it is copied here.
    const ValueCopy last(get_from_leaf(p.first, p.second));
    set(row, last.value, false);
    erase(last_row, true);
}

void BinaryColumn::clear()
{
    if (!root_is_leaf()) {
        Allocator& alloc = get_alloc();
        // The empty leaf is allocated before the old tree is destroyed, so a failed allocation
        // leaves the column's contents alone.
        std::unique_ptr<Array> leaf = make_accessor(alloc, ArrayBinary::create(0, alloc), m_nullable);
        m_array->destroy_tree();
        replace_root_array(std::move(leaf));
        return;
    }
    if (m_array->get_context_flag()) {
        // A big root is emptied together with its blobs but stays a big leaf, so later short
        // values also get blobs of their own.
        m_array->truncate_deep(0);
        return;
    }
    auto& small = static_cast<ArrayBinary&>(*m_array);
    // Going backwards, each step removes the element that is last at that moment, and the
    // remaining indices stay valid.
    for (size_t i = small.size(); i-- > 0;)
        small.erase(i);
}

void BinaryColumn::insert_rows(size_t row, size_t count, size_t prior_num_rows, bool)
{
    // The column's own nullability selects the filler value; the flag in the last parameter is
    // ignored.
    do_insert(row == prior_num_rows ? npos : row, m_nullable ? BinaryData() : BinaryData("", 0), false, count);
}

void BinaryColumn::erase_rows(size_t row, size_t count, size_t prior_num_rows, bool)
{
    const bool is_last = row + count == prior_num_rows;
    // From the top down, so lower rows keep their numbers. Erasing 3 rows from row 3 of 6 removes
    // 5, 4 and 3, each of them the last row at its turn, which is why one `is_last` serves the
    // whole loop.
    for (size_t i = count; i-- > 0;)
        erase(row + i, is_last);
}

void BinaryColumn::move_last_row_over(size_t row, size_t prior_num_rows, bool)
{
    move_last_over(row, prior_num_rows - 1);
}

void BinaryColumn::clear(size_t, bool)
{
    clear();
}

void BinaryColumn::swap_rows(size_t row_1, size_t row_2)
{
    // Both values are copied before either row is written, because the first write may move or
    // free the memory that the second view points to.
    const std::pair<const char*, size_t> p1 = locate(row_1);
    const ValueCopy a(get_from_leaf(p1.first, p1.second));
    const std::pair<const char*, size_t> p2 = locate(row_2);
    const ValueCopy b(get_from_leaf(p2.first, p2.second));
    if (a.value.is_null() && b.value.is_null())
        return;
    set(row_2, a.value, false);
    set(row_1, b.value, false);
}

StringData BinaryColumn::get_index_data(size_t, IndexDataBuffer&) const
{
    util::terminate("Unreachable code", __FILE__, __LINE__);
}

NodeRef BinaryColumn::write(size_t slice_offset, size_t slice_size, size_t table_size,
                            _impl::ArrayWriterBase& out) const
{
    Allocator& alloc = get_alloc();
    if (!root_is_leaf()) {
        SliceHandler handler(alloc);
        return BpTreeBase::write(static_cast<BpTreeNode&>(*m_array), slice_offset, slice_size, table_size, handler,
                                 out);
    }
    // A leaf root is cut to the requested rows in scratch memory, written from there, and the
    // scratch copy is freed whether or not writing succeeds. The column's own nodes are not
    // changed.
    SliceHandler handler(alloc);
    Allocator& scratch = Allocator::default_instance();
    Array copy(scratch);
    copy.init_from_node(handler.slice_leaf(get_mem(), slice_offset, slice_size, scratch));
    NodeRef ref;
    try {
        ref = copy.write_deep(out, false);
    }
    catch (...) {
        copy.destroy_tree();
        throw;
    }
    copy.destroy_tree();
    return ref;
}

void BinaryColumn::update_from_parent(uint64_t old_baseline)
{
    if (!m_array->refresh_from_parent(old_baseline))
        return;
    if (auto* small = dynamic_cast<ArrayBinary*>(m_array.get()))
        small->init_from_node(get_mem()); // its children moved too
}

void BinaryColumn::refresh_accessor_tree(size_t column_ndx, const ColumnSpec&)
{
    m_column_ndx = column_ndx;
    // The parent holds the current ref of the root; the ref known to the accessor may be out of
    // date.
    refresh_root_accessor(m_array->get_parent()->get_child_ref(m_array->get_ndx_in_parent()));
}

// Keeps the accessor object when its class still fits the node and only attaches it anew. Each
// branch tests the class with a dynamic cast, and a mismatch falls through to the replacement
// below.
void BinaryColumn::refresh_root_accessor(NodeRef ref)
{
    Allocator& alloc = get_alloc();
    const NodeHandle node{alloc.translate(ref), ref};
    Array* current = m_array.get();
    if (NodeHeader::get_is_inner_bptree_node(node.m_addr)) {
        if (dynamic_cast<BpTreeNode*>(current)) {
            current->init_from_node(node);
            return;
        }
    }
    else if (is_big_leaf(node.m_addr)) {
        if (dynamic_cast<ArrayBigBlobs*>(current)) {
            current->init_from_node(node);
            return;
        }
    }
    else if (auto* small = dynamic_cast<ArrayBinary*>(current)) {
        small->init_from_node(node);
        return;
    }
    std::unique_ptr<Array> fresh = make_accessor(alloc, node, m_nullable);
    // Parent and index are read from the old accessor, so this must come before the assignment
    // that deletes it.
    fresh->set_parent(current->get_parent(), current->get_ndx_in_parent());
    m_array = std::move(fresh);
}

// A positive result means `row_1` sorts first, a negative one that `row_2` does. So null against a
// value gives 1, and "ab" against "abc" gives 1 as well.
int BinaryColumn::compare_values(size_t row_1, size_t row_2) const
{
    const bool null_1 = is_null(row_1);
    const bool null_2 = is_null(row_2);
    if (null_1 || null_2)
        return null_1 == null_2 ? 0 : (null_1 ? 1 : -1);
    // Piece by piece, so that chained values are compared without joining them.
    size_t pos_1 = 0, pos_2 = 0, at_1 = 0, at_2 = 0;
    BinaryData a = get_at(row_1, pos_1);
    BinaryData b = get_at(row_2, pos_2);
    for (;;) {
        // A loop and not a single test, because the piece fetched may itself be empty. A position
        // of 0 after a read means the value has no further piece.
        while (at_1 == a.size() && pos_1 != 0) {
            a = get_at(row_1, pos_1);
            at_1 = 0;
        }
        while (at_2 == b.size() && pos_2 != 0) {
            b = get_at(row_2, pos_2);
            at_2 = 0;
        }
        const bool end_1 = at_1 == a.size();
        const bool end_2 = at_2 == b.size();
        if (end_1 || end_2)
            return end_1 == end_2 ? 0 : (end_1 ? 1 : -1);
        // Only the stretch available on both sides is compared. For chunks of 100 and 30 bytes
        // against one piece of 120, the steps are 100 and then 20 bytes; if all are equal the
        // second value has ended first and the result is -1.
        const size_t n = std::min(a.size() - at_1, b.size() - at_2);
        const char* x = a.data() + at_1;
        const char* y = b.data() + at_2;
        const auto diff = std::mismatch(x, x + n, y);
        // The cast fixes the signed order whatever the platform's `char` is: byte 0x80 counts as
        // -128 and sorts before 0x01.
        if (diff.first != x + n)
            return int8_t(*diff.first) < int8_t(*diff.second) ? 1 : -1;
        at_1 += n;
        at_2 += n;
    }
}

} // namespace ombix
