/*
 * Maps column values to row numbers through a tree keyed by four value bytes at a time. A node
 * keeps the ref of its sorted keys in element 0 and one slot per key after it; a leaf slot is a
 * tagged row, the ref of a row list, or the ref of a sub-index over the next four bytes. The
 * public methods hand the work to `Impl`, which reads whole values back through the target column
 * to compare them. During a call the column must therefore still give, for each indexed row, the
 * value it was entered under.
 */
#include "core/column/index_string.hpp"

#include "core/alloc/tagged_integer.hpp"
#include "core/array/array_direct.hpp"
#include "core/column/bptree.hpp"
#include "core/util/assert.hpp"
#include "core/util/case_insensitive.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace ombix {

namespace {

using Buffer = ColumnBase::IndexDataBuffer;

// The low bit tells a row number from a node ref, so refs stored in slots must be even. Slot 11 is
// row 5, while slot 16 is the ref 16.
inline bool is_tagged(int64_t slot) noexcept
{
    return (slot & 1) != 0;
}

inline size_t untag(int64_t slot) noexcept
{
    // The shift is done unsigned so that a set top bit is not copied down into the row number.
    return size_t(uint64_t(slot) >> 1);
}

// Tells apart the two kinds of ref a leaf slot can hold: the flag is set on a sub-index node and
// clear on a row list. It must not be asked of a tagged slot, which is no ref.
inline bool is_index_node(const Allocator& alloc, NodeRef ref)
{
    return NodeHeader::get_context_flag(alloc.translate(ref));
}

/// Accessor of a node's keys node, parented to the node so that a copy or a
/// move of the keys reaches element 0.
class Keys : public Array {
public:
    explicit Keys(Array& node)
        : Array(node.get_alloc())
    {
        set_parent(&node, 0);
        init_from_ref(NodeRef(node.get(0)));
    }
};

/// The largest key of the subtree at `ref`.
int32_t last_key(const Allocator& alloc, NodeRef ref)
{
    // For an inner node the last key is already the largest key of its last child, so one keys
    // node answers for the whole subtree.
    const char* keys = alloc.translate(NodeRef(Array::get_from_header(alloc.translate(ref), 0)));
    const size_t n = NodeHeader::get_size(keys);
    // An empty keys node would make n - 1 wrap around. Callers therefore remove an emptied child
    // before they ask for its last key.
    OMBIX_ASSERT_DEBUG(n > 0);
    return int32_t(Array::get_from_header(keys, n - 1));
}

size_t num_keys(const Array& node) noexcept
{
    // Element 0 is the ref of the keys node, so 5 elements mean 4 keys, and the slot of key i is
    // element i + 1.
    return node.size() - 1;
}

/// Appends `child` to an inner node under the child's largest key.
void node_add_key(Array& node, NodeRef child)
{
    Keys keys(node);
    // Nothing is sorted here: the caller must add children in ascending key order, or the binary
    // searches over the keys go wrong.
    keys.insert(keys.size(), last_key(node.get_alloc(), child));
    node.insert(node.size(), int64_t(child));
}

/// Inserts `child` at position `pos` of an inner node under its largest key.
void node_insert(Array& node, size_t pos, NodeRef child)
{
    Keys keys(node);
    keys.insert(pos, last_key(node.get_alloc(), child));
    node.insert(pos + 1, int64_t(child));
}

/// The width keys nodes keep, also when emptied.
void keep_key_width(Array& keys)
{
    // `key_lower_bound` reads 32-bit keys directly and falls back to a general accessor for other
    // widths, so keeping the width also keeps lookups on the short path.
    if (keys.get_width() < 32)
        keys.widen_for(std::numeric_limits<int32_t>::max());
}

// Takes key `pos` and its slot out together so that both stay aligned. What the slot refers to is
// not freed here; `do_delete` frees an emptied child or list before calling this.
void remove_key(Array& node, size_t pos)
{
    Keys keys(node);
    keys.erase(pos);
    keep_key_width(keys); // erasing the last key resets the node's width
    node.erase(pos + 1);
}

using RowList = BpTree<int64_t>;

/// The row list in slot `ndx` of `node`, parented to that slot.
RowList open_list(Array& node, size_t ndx)
{
    RowList list(node.get_alloc());
    list.init_from_ref(node.get_alloc(), NodeRef(node.get(ndx)));
    // Through this link a list whose root moves or is replaced writes its new ref into the slot.
    // The read-only variant below has no parent and must not be used for changes.
    list.set_parent(&node, ndx);
    return list;
}

/// A read-only view of the row list at `ref`.
RowList open_list(Allocator& alloc, NodeRef ref)
{
    RowList list(alloc);
    list.init_from_ref(alloc, ref);
    return list;
}

inline size_t row_at(const RowList& list, size_t ndx)
{
    return size_t(list.get(ndx));
}

} // namespace


// The algorithms, over one index and its target column.
class SearchIndex::Impl {
public:
    // What a parent must do after an insert. With insert_before and insert_after, `ref1` is a new
    // node to place next to the unchanged child. With split, `ref1` is the old child, now with
    // fewer keys, and `ref2` the new node that follows it.
    enum class Change { none, insert_before, insert_after, split };
    struct NodeChange {
        Change type = Change::none;
        NodeRef ref1 = 0;
        NodeRef ref2 = 0;
    };

    explicit Impl(const SearchIndex& index) noexcept
        : m_index(index)
        , m_alloc(index.m_array->get_alloc())
    {
    }

    // The returned string may point into `buffer`, so two values that are compared with each other
    // need a buffer each.
    StringData get(size_t row, Buffer& buffer) const { return m_index.get(row, buffer); }
    // A damaged leaf throws InvalidDatabase from the column.
    bool row_equals(size_t row, StringData value) const
    {
        Buffer buffer;
        return get(row, buffer) == value;
    }

    // ---- row lists

    /// First list position whose value is not less than `value`, from `begin`.
    size_t lower_bound_in_list(const RowList& list, StringData value, size_t begin = 0) const
    {
        size_t low = begin;
        size_t count = list.size() - begin;
        Buffer buffer;
        // Positions below `low` hold smaller values, and those from low + count on do not. For the
        // values a, b, b, c and a search for b, the probes at 2, 1 and 0 lead to position 1.
        while (count > 0) {
            const size_t half = count / 2;
            const size_t mid = low + half;
            if (value_less(get(row_at(list, mid), buffer), value)) {
                low = mid + 1;
                count -= half + 1;
            }
            else {
                count = half;
            }
        }
        return low;
    }

    /// First list position whose value is greater than `value`, from `begin`.
    size_t upper_bound_in_list(const RowList& list, StringData value, size_t begin = 0) const
    {
        size_t low = begin;
        size_t count = list.size() - begin;
        Buffer buffer;
        while (count > 0) {
            const size_t half = count / 2;
            const size_t mid = low + half;
            // The test is turned round, so equal values are skipped as well. In a, b, b, c the
            // search for b ends at 3, which with the lower bound 1 gives the run [1, 3).
            if (!value_less(value, get(row_at(list, mid), buffer))) {
                low = mid + 1;
                count -= half + 1;
            }
            else {
                count = half;
            }
        }
        return low;
    }

    /// First position in [begin, end) whose row number is not below `row`.
    static size_t lower_bound_row(const RowList& list, size_t row, size_t begin, size_t end)
    {
        // Row numbers ascend only within the run of one value, so [begin, end) must lie inside a
        // single run.
        size_t low = begin;
        size_t count = end - begin;
        while (count > 0) {
            const size_t half = count / 2;
            if (row_at(list, low + half) < row) {
                low += half + 1;
                count -= half + 1;
            }
            else {
                count = half;
            }
        }
        return low;
    }

    /// List position of `row`, which holds `value`; Array::npos when absent. Rows of
    /// one value are in ascending order, so this is two binary searches.
    size_t find_row_in_list(const RowList& list, size_t row, StringData value) const
    {
        const size_t lower = lower_bound_in_list(list, value);
        const size_t upper = upper_bound_in_list(list, value, lower);
        const size_t pos = lower_bound_row(list, row, lower, upper);
        // `pos` equals `upper` when the run is empty or its rows are all lower; the bounds test
        // must come first, as that position may be past the list's end.
        return pos < upper && row_at(list, pos) == row ? pos : Array::npos;
    }

    // The tree takes npos for an append, so a position equal to the size is translated.
    static void list_insert(RowList& list, size_t pos, size_t row)
    {
        list.insert(pos == list.size() ? Array::npos : pos, int64_t(row));
    }

    /// Inserts `row` among the rows equal to `value`, whose run starts at `lower`.
    void insert_to_existing_list_at_lower(RowList& list, size_t row, StringData value, size_t lower) const
    {
        // The run must hold at least one row, or upper - 1 would name a row of another value. Rows
        // are often added in ascending order, and the comparison with the run's last row then
        // saves the second search.
        const size_t upper = upper_bound_in_list(list, value, lower);
        if (row > row_at(list, upper - 1)) {
            list_insert(list, upper, row);
            return;
        }
        list_insert(list, lower_bound_row(list, row, lower, upper), row);
    }

    /// Inserts `row` at its value's place.
    void insert_to_existing_list(RowList& list, size_t row, StringData value) const
    {
        {
            Buffer buffer;
            // A value beyond the last one is appended without a search. The list must not be empty
            // here.
            if (value_less(get(row_at(list, list.size() - 1), buffer), value)) {
                list.insert(Array::npos, int64_t(row));
                return;
            }
        }
        // The last value is known not to be smaller than `value`, so `lower` is a valid position
        // and can be read without a bounds test.
        const size_t lower = lower_bound_in_list(list, value);
        if (row_equals(row_at(list, lower), value)) {
            insert_to_existing_list_at_lower(list, row, value, lower);
            return;
        }
        list_insert(list, lower, row);
    }

    // Stores the rows in the order given, so the caller must put them in list order: by value,
    // then by row number. The caller also takes over the nodes and has to store the ref in a slot.
    NodeRef new_list(size_t first, size_t second)
    {
        BpTree<int64_t> list(m_alloc);
        list.create();
        try {
            list.insert(Array::npos, int64_t(first));
            list.insert(Array::npos, int64_t(second));
        }
        catch (...) {
            list.destroy();
            throw;
        }
        return list.get_ref();
    }

    // ---- insertion

    /// Inserts into the (sub-)index whose root accessor is `root`; a new root is
    /// given to the root's parent.
    void tree_insert(IndexArray& root, size_t row, StringData value, size_t offset)
    {
        const int32_t key = create_key(value, offset);
        // `do_insert` handles the tree below and reports what does not fit. When the root itself
        // gets a sibling, a new inner root is put over the two, and this is how the tree grows in
        // height.
        const NodeChange change = do_insert(root, row, key, offset, value);
        if (change.type == Change::none)
            return;

        std::unique_ptr<IndexArray> new_root = create_node(m_alloc, false);
        try {
            switch (change.type) {
                case Change::insert_before:
                    node_add_key(*new_root, change.ref1);
                    node_add_key(*new_root, root.get_ref());
                    break;
                case Change::insert_after:
                    node_add_key(*new_root, root.get_ref());
                    node_add_key(*new_root, change.ref1);
                    break;
                case Change::split:
                    node_add_key(*new_root, change.ref1);
                    node_add_key(*new_root, change.ref2);
                    break;
                case Change::none:
                    break;
            }
        }
        catch (...) {
            new_root->truncate(1); // the children are still referred to elsewhere
            new_root->destroy_tree();
            throw;
        }
        // The caller's accessor moves on to the new root. A sub-index still under construction has
        // no parent, so `leaf_insert` reads its final ref from the accessor afterwards.
        root.init_from_ref(new_root->get_ref());
        if (ArrayParent* parent = root.get_parent())
            parent->update_child_ref(root.get_ndx_in_parent(), root.get_ref());
    }

    // A descent through a damaged file must end: inner nodes below one key
    // offset are bounded like any B+tree's, and no sub-index lies past the
    // last key offset.
    void check_descent(size_t depth, size_t offset) const
    {
        if (depth > bptree_max_depth || offset > max_key_offset)
            m_alloc.report_damage("Search index deeper than any index can be");
    }

    NodeChange do_insert(IndexArray& node, size_t row, int32_t key, size_t offset, StringData value,
                         size_t depth = 0)
    {
        check_descent(depth, offset);
        if (node.is_inner_bptree_node())
            return do_insert_inner(node, row, key, offset, value, depth);

        // A full leaf still accepts a row whose key it already has, because the number of keys
        // stays the same. Only a new key makes `leaf_insert` refuse.
        if (leaf_insert(node, row, key, offset, value, num_keys(node) >= max_node_keys))
            return {};

        // The leaf is full and lacks the key: the new entry goes into a new leaf.
        std::unique_ptr<IndexArray> new_leaf = create_node(m_alloc, true);
        try {
            leaf_insert(*new_leaf, row, key, offset, value, false);
        }
        catch (...) {
            new_leaf->destroy_tree();
            throw;
        }
        Keys keys(node);
        const size_t n = keys.size();
        const size_t pos = keys.lower_bound(key);
        // When the new key lies before or after the whole leaf, the full leaf stays as it is and
        // the new leaf with its one entry goes beside it. No entries move.
        if (pos == 0)
            return {Change::insert_before, new_leaf->get_ref()};
        if (pos == n)
            return {Change::insert_after, new_leaf->get_ref()};
        // The upper entries follow the new one into the new leaf. If 10, 20, 30, 40 fill a leaf
        // and 25 arrives, `pos` is 2: the old leaf keeps 10, 20 and the new one holds 25, 30, 40.
        move_entries(node, keys, pos, *new_leaf);
        return {Change::split, node.get_ref(), new_leaf->get_ref()};
    }

    /// Moves keys and slots [pos, end) of `node` to the end of `target`.
    static void move_entries(IndexArray& node, Keys& keys, size_t pos, IndexArray& target)
    {
        // The keys already in `target` must be smaller than those moved, as entries are appended.
        Keys target_keys(target);
        const size_t n = keys.size();
        for (size_t i = pos; i < n; ++i) {
            target_keys.insert(target_keys.size(), keys.get(i));
            target.insert(target.size(), node.get(i + 1));
        }
        // The cut is shallow on purpose: the moved slots may be refs, and what they name now
        // belongs to `target`. `node` keeps its keys ref and `pos` slots, hence pos + 1.
        keys.truncate(pos);
        node.truncate(pos + 1);
    }

    NodeChange do_insert_inner(IndexArray& node, size_t row, int32_t key, size_t offset, StringData value,
                               size_t depth)
    {
        Keys keys(node);
        const size_t n = keys.size();
        // Finds the first child whose largest key is not below `key`. A key above them all goes to
        // the last child, whose recorded largest key then has to rise.
        size_t pos = keys.lower_bound(key);
        if (pos == n)
            pos = n - 1;

        IndexArray child(m_alloc);
        // The parent link lets a child that is moved by the change write its new ref into this
        // node.
        child.set_parent(&node, pos + 1);
        child.init_from_ref(node.get_child_ref(pos + 1));
        const NodeChange change = do_insert(child, row, key, offset, value, depth + 1);
        if (change.type == Change::none) {
            // The child may have gained a larger key, which happens when the last child was taken
            // for a key beyond it. Its recorded key must follow, or lookups for that key would
            // stop here.
            keys.set(pos, last_key(m_alloc, child.get_ref()));
            return {};
        }
        // The new child belongs behind the one descended into; from here `pos` is the place of the
        // new child, except after a split.
        if (change.type == Change::insert_after)
            ++pos;

        if (n < max_node_keys) {
            if (change.type == Change::split) {
                // After a split the old child ends at a smaller key. If its keys 10 to 40 became
                // 10, 20 and 25, 30, 40, the entry 40 here changes to 20 and the new child enters
                // behind it under 40.
                keys.set(pos, last_key(m_alloc, change.ref1));
                node_insert(node, pos + 1, change.ref2);
            }
            else {
                node_insert(node, pos, change.ref1);
            }
            return {};
        }

        // This node is full as well: the new child goes into a new node.
        std::unique_ptr<IndexArray> new_node = create_node(m_alloc, false);
        try {
            if (change.type == Change::split) {
                keys.set(pos, last_key(m_alloc, change.ref1));
                node_add_key(*new_node, change.ref2);
                // The shrunken old child stays in this node, so the entries to move begin one
                // place further on.
                ++pos;
            }
            else {
                node_add_key(*new_node, change.ref1);
            }
            if (pos == 0)
                return {Change::insert_before, new_node->get_ref()};
            if (pos == n) {
                // Nothing needs to move, but after a child's split this node's own largest key has
                // dropped. Reporting a split makes the parent read that key again, which it does
                // not do for insert_after.
                if (change.type == Change::split)
                    return {Change::split, node.get_ref(), new_node->get_ref()};
                return {Change::insert_after, new_node->get_ref()};
            }
            // The children from `pos` on come after the new child in key order, so they are
            // appended behind it in the new node.
            move_entries(node, keys, pos, *new_node);
        }
        catch (...) {
            new_node->truncate(1);
            new_node->destroy_tree();
            throw;
        }
        return {Change::split, node.get_ref(), new_node->get_ref()};
    }

    /// Adds the entry to a leaf; false (nothing changed) when the key is new and
    /// `no_new_key` is set.
    bool leaf_insert(IndexArray& leaf, size_t row, int32_t key, size_t offset, StringData value, bool no_new_key)
    {
        Keys keys(leaf);
        const size_t pos = keys.lower_bound(key);
        // A key seen for the first time needs no list or further level: the row number itself goes
        // into the slot.
        if (pos == keys.size() || keys.get(pos) != key) {
            if (no_new_key)
                return false;
            keys.insert(pos, key);
            leaf.insert(pos + 1, tagged(row));
            return true;
        }

        const int64_t slot = leaf.get(pos + 1);
        const size_t sub_offset = offset + 4;
        // The slot holds a lone row and now has to hold two. Equal values become a list. Different
        // values get a sub-index over the next four bytes: "abcdefgh" and "abcdefXY" share the key
        // "abcd" and part at offset 4. If the next keys are equal too, the nested insert adds
        // another level.
        if (is_tagged(slot)) {
            const size_t row_2 = untag(slot);
            Buffer buffer;
            const StringData value_2 = get(row_2, buffer);
            NodeRef ref;
            if (value_2 == value) {
                ref = new_list(std::min(row, row_2), std::max(row, row_2));
            }
            else if (sub_offset > max_key_offset) {
                // Past the last key offset no more bytes are keyed, so different values share one
                // list. It is ordered by value first, whichever row number is smaller.
                ref = value_less(value, value_2) ? new_list(row, row_2) : new_list(row_2, row);
            }
            else {
                std::unique_ptr<IndexArray> sub = create_node(m_alloc, true);
                try {
                    tree_insert(*sub, row_2, value_2, sub_offset);
                    tree_insert(*sub, row, value, sub_offset);
                }
                catch (...) {
                    sub->destroy_tree();
                    throw;
                }
                ref = sub->get_ref();
            }
            // The slot changes only when the list or sub-index is complete, so a failure while
            // building leaves the old row in place.
            leaf.set(pos + 1, int64_t(ref));
            return true;
        }

        const NodeRef ref = NodeRef(slot);
        if (is_index_node(m_alloc, ref)) {
            IndexArray sub(m_alloc);
            // With this parent link, a sub-index that gets a new root stores it in the leaf's slot
            // by itself.
            sub.set_parent(&leaf, pos + 1);
            sub.init_from_ref(ref);
            tree_insert(sub, row, value, sub_offset);
            return true;
        }

        RowList list = open_list(leaf, pos + 1);
        // Below the last key offset a list holds rows of one value, so this finds either that
        // value or proves that the new row has a different one.
        const size_t lower = lower_bound_in_list(list, value);
        if (lower < list.size() && row_equals(row_at(list, lower), value)) {
            insert_to_existing_list_at_lower(list, row, value, lower);
            return true;
        }
        if (sub_offset <= max_key_offset) {
            // The list holds one other value: both go one level deeper.
            std::unique_ptr<IndexArray> sub = create_node(m_alloc, true);
            try {
                Buffer buffer;
                const int32_t list_key = create_key(get(row_at(list, 0), buffer), sub_offset);
                Keys sub_keys(*sub);
                sub_keys.insert(0, list_key);
                // The existing list is not copied: it becomes the first entry of the new sub-index
                // under its value's next key. The new row is then inserted normally and goes down
                // further if that key is the same as well.
                sub->insert(1, int64_t(ref));
                tree_insert(*sub, row, value, sub_offset);
            }
            catch (...) {
                sub->truncate(1); // the list may still be the slot's
                sub->destroy_tree();
                throw;
            }
            leaf.set(pos + 1, int64_t(sub->get_ref()));
            return true;
        }
        // No deeper level exists, so the list takes the new value between its other values in
        // sorted order.
        insert_to_existing_list(list, row, value);
        return true;
    }

    // ---- deletion

    void do_delete(IndexArray& node, size_t row, StringData value, size_t offset, size_t depth = 0)
    {
        // `value` must be what the row was entered under, since it alone steers the descent.
        // `depth` counts inner nodes at one key offset and starts at 0 again in a sub-index.
        check_descent(depth, offset);
        const int32_t key = create_key(value, offset);
        Keys keys(node);
        const size_t pos = keys.lower_bound(key);
        if (pos >= keys.size())
            report_missing_row();

        if (node.is_inner_bptree_node()) {
            IndexArray child(m_alloc);
            child.set_parent(&node, pos + 1);
            child.init_from_ref(node.get_child_ref(pos + 1));
            do_delete(child, row, value, offset, depth + 1);
            // Nodes are not merged or refilled; a child goes away when its last key does.
            // Otherwise its largest key may have dropped and is recorded anew.
            if (num_keys_of(child) == 0) {
                child.destroy_tree();
                remove_key(node, pos);
            }
            else {
                keys.set(pos, last_key(m_alloc, child.get_ref()));
            }
            return;
        }

        if (keys.get(pos) != key)
            report_missing_row();
        const int64_t slot = node.get(pos + 1);
        if (is_tagged(slot)) {
            if (untag(slot) != row)
                report_missing_row();
            remove_key(node, pos);
            return;
        }
        const NodeRef ref = NodeRef(slot);
        if (is_index_node(m_alloc, ref)) {
            IndexArray sub(m_alloc);
            sub.set_parent(&node, pos + 1);
            sub.init_from_ref(ref);
            do_delete(sub, row, value, offset + 4);
            // An emptied sub-index is freed together with its key. One that still has a single row
            // stays a sub-index.
            if (num_keys_of(sub) == 0) {
                sub.destroy_tree();
                remove_key(node, pos);
            }
            return;
        }
        RowList list = open_list(node, pos + 1);
        const size_t list_pos = find_row_in_list(list, row, value);
        if (list_pos == Array::npos)
            report_missing_row();
        // Erasing can leave a list with one row, and it stays a list, so code that reads lists
        // must expect that size. Its last row takes the list and the key with it.
        if (list.size() == 1) {
            list.destroy();
            remove_key(node, pos);
            return;
        }
        list.erase(list_pos);
    }

    // Reached when the tree does not contain the row where its value leads. The callers rely on
    // this not returning, as they go on to use the position they tested.
    [[noreturn]] void report_missing_row() const
    {
        m_alloc.report_damage("Search index without a row of its column");
    }

    size_t num_keys_of(const Array& node) const
    {
        return NodeHeader::get_size(m_alloc.translate(NodeRef(node.get(0))));
    }

    // ---- renumbering

    void update_ref(IndexArray& node, StringData value, size_t old_row, size_t new_row, size_t offset,
                    size_t depth = 0)
    {
        check_descent(depth, offset);
        const int32_t key = create_key(value, offset);
        // Renumbering changes no keys, so the keys accessor is needed just for this search and the
        // recorded largest keys stay right.
        const size_t pos = Keys(node).lower_bound(key);
        if (pos >= num_keys(node))
            report_missing_row();
        if (node.is_inner_bptree_node()) {
            IndexArray child(m_alloc);
            child.set_parent(&node, pos + 1);
            child.init_from_ref(node.get_child_ref(pos + 1));
            update_ref(child, value, old_row, new_row, offset, depth + 1);
            return;
        }
        const int64_t slot = node.get(pos + 1);
        if (is_tagged(slot)) {
            if (untag(slot) != old_row)
                report_missing_row();
            node.set(pos + 1, tagged(new_row));
            return;
        }
        const NodeRef ref = NodeRef(slot);
        if (is_index_node(m_alloc, ref)) {
            IndexArray sub(m_alloc);
            sub.set_parent(&node, pos + 1);
            sub.init_from_ref(ref);
            update_ref(sub, value, old_row, new_row, offset + 4);
            return;
        }
        RowList list = open_list(node, pos + 1);
        const size_t list_pos = find_row_in_list(list, old_row, value);
        if (list_pos == Array::npos)
            report_missing_row();
        // A lone row is replaced in place, because `insert_to_existing_list` cannot work on the
        // empty list an erase would leave.
        if (list.size() == 1) {
            list.set(0, int64_t(new_row));
            return;
        }
        // The new number may belong elsewhere among the rows of its value, so the row is taken out
        // and inserted again. Renaming 9 to 3 in 2, 5, 9 gives 2, 3, 5.
        list.erase(list_pos);
        insert_to_existing_list(list, new_row, value);
    }

    void adjust_row_indexes(IndexArray& node, size_t min_row, int64_t diff)
    {
        // Rows are not found by number, so the whole index is walked, starting at 1 to skip the
        // keys ref. After an insert of 3 rows at 10, row 12 becomes 15 and row 9 stays. Rows keep
        // their relative order, so lists need no sorting.
        const size_t n = node.size();
        const bool inner = node.is_inner_bptree_node();
        for (size_t i = 1; i < n; ++i) {
            const int64_t slot = node.get(i);
            if (is_tagged(slot)) {
                const size_t row = untag(slot);
                if (row >= min_row)
                    node.set(i, tagged(size_t(int64_t(row) + diff)));
                continue;
            }
            const NodeRef ref = NodeRef(slot);
            if (inner || is_index_node(m_alloc, ref)) {
                IndexArray child(m_alloc);
                child.set_parent(&node, i);
                child.init_from_ref(ref);
                adjust_row_indexes(child, min_row, diff);
                continue;
            }
            RowList list = open_list(node, i);
            list.adjust_ge(int64_t(min_row), diff);
        }
    }

    // ---- lookups

    /// Follows the keys of `value` down to the slot that would hold it: a tagged
    /// row or the ref of a row list; 0 when a key is missing on the way.
    // A lookup reads a few nodes once each: it reads them through their
    // headers rather than setting up an accessor for each.
    int64_t find_slot(StringData value) const
    {
        const char* node = m_index.m_array->get_header();
        size_t offset = 0;
        // The result is a candidate, not a match: the path proves equal keys, and the caller still
        // compares the whole value. 0 can stand for a missing key because tagged rows are odd and
        // 0 is no node's ref.
        int32_t key = create_key(value, offset);
        size_t depth = 0;
        for (;;) {
            const size_t size = NodeHeader::get_size(node);
            if (size == 0)
                m_alloc.report_damage("Empty search index node");
            const NodeRef keys_ref = NodeRef(Array::get_from_header(node, 0));
            const char* keys = m_alloc.translate(keys_ref);
            const size_t pos = key_lower_bound(keys, keys_ref, key);
            if (pos == NodeHeader::get_size(keys))
                return 0;
            if (pos + 1 >= size)
                m_alloc.report_damage("Search index node with fewer slots than keys");
            const int64_t slot = Array::get_from_header(node, pos + 1);
            // Inner keys are upper limits, so no exact match is asked for here. The same key is
            // searched again in the child, and the exact test follows in the leaf.
            if (NodeHeader::get_is_inner_bptree_node(node)) {
                check_descent(++depth, offset);
                node = m_alloc.translate(NodeRef(slot));
                continue;
            }
            if (Array::get_from_header(keys, pos) != key)
                return 0;
            if (is_tagged(slot))
                return slot;
            const char* child = m_alloc.translate(NodeRef(slot));
            if (!NodeHeader::get_context_flag(child))
                return slot; // a row list
            // The four bytes are used up, so the sub-index is searched with the next four. The
            // depth count restarts because it limits the inner nodes at one offset.
            offset += 4;
            depth = 0;
            check_descent(depth, offset);
            node = child;
            key = create_key(value, offset);
        }
    }

    /// The first position of the keys node at `keys` whose key is not below `key`.
    size_t key_lower_bound(const char* keys, NodeRef ref, int32_t key) const
    {
        // Keys nodes are written 32 bits wide; any other width is read the general way.
        if (NodeHeader::get_width(keys) != 32) {
            Array array(m_alloc);
            array.init_from_ref(ref);
            return array.lower_bound(key);
        }
        const char* data = keys + NodeHeader::header_size;
        size_t low = 0;
        size_t n = NodeHeader::get_size(keys);
        while (n > 0) {
            const size_t half = n / 2;
            // Both outcomes continue with `half` entries. For an even count the probed key may be
            // looked at again, which does no harm. With 10, 20, 30, 40 and key 35, `low` goes from
            // 0 to 2, stays, and ends at 3.
            low = get_direct<32>(data, low + half) < key ? low + (n - half) : low;
            n = half;
        }
        return low;
    }

    // ---- case-insensitive search

    struct WorkItem {
        // One step still to do: search the node at `ref` for `key`, which was formed from the
        // value bytes at `offset`.
        NodeRef ref;
        size_t offset;
        int32_t key;
        size_t depth; // of inner nodes below this key offset
    };

    struct CaseForms {
        std::string upper;
        std::string lower;
    };

    // Folds just the ASCII letters a to z of `text`; other bytes must match as they are. `upper`
    // must already be in upper case.
    static bool equals_upper(StringData text, const std::string& upper) noexcept
    {
        if (text.size() != upper.size())
            return false;
        for (size_t i = 0; i < upper.size(); ++i) {
            char c = text[i];
            if (c >= 'a' && c <= 'z')
                c = char(c - 'a' + 'A');
            if (c != upper[i])
                return false;
        }
        return true;
    }

    /// Pushes every distinct mix of the two forms' key bytes at `offset`.
    static void add_case_variant_keys(std::vector<WorkItem>& work, NodeRef ref, size_t offset,
                                      const CaseForms& forms)
    {
        const uint32_t upper = uint32_t(create_key(StringData(forms.upper), offset));
        const uint32_t lower = uint32_t(create_key(StringData(forms.lower), offset));
        int32_t seen[16];
        size_t num_seen = 0;
        // Bit j of `i` chooses the lower or upper form for byte j, which gives 16 mixes. For "a1"
        // the two forms differ in one byte, so 2 distinct keys remain.
        for (uint32_t i = 0; i < 16; ++i) {
            uint32_t key = 0;
            for (uint32_t j = 0; j < 4; ++j) {
                const uint32_t mask = uint32_t(0xFF) << (8 * j);
                key |= ((i >> j) & 1 ? lower : upper) & mask;
            }
            // Without this test a key with fewer than four letters would be searched several times
            // and its rows reported more than once.
            if (std::find(seen, seen + num_seen, int32_t(key)) != seen + num_seen)
                continue;
            seen[num_seen++] = int32_t(key);
            work.push_back({ref, offset, int32_t(key), 0});
        }
    }

    void find_all_case_insensitive(std::vector<int64_t>& rows, StringData value) const
    {
        const CaseForms forms{change_ascii_case_or_empty(value, true), change_ascii_case_or_empty(value, false)};
        std::vector<WorkItem> work;
        add_case_variant_keys(work, m_index.m_array->get_ref(), 0, forms);
        Buffer buffer;
        // The vector serves as a stack in place of recursion. An inner node passes its key on to
        // one child, while a sub-index adds up to 16 new keys for the next four bytes.
        while (!work.empty()) {
            const WorkItem item = work.back();
            work.pop_back();
            check_descent(item.depth, item.offset);
            Array node(m_alloc);
            node.init_from_ref(item.ref);
            Array keys(m_alloc);
            keys.init_from_ref(NodeRef(node.get(0)));
            const size_t pos = keys.lower_bound(item.key);
            if (pos == keys.size())
                continue;
            const int64_t slot = node.get(pos + 1);
            if (node.is_inner_bptree_node()) {
                work.push_back({NodeRef(slot), item.offset, item.key, item.depth + 1});
                continue;
            }
            if (keys.get(pos) != item.key)
                continue;
            if (is_tagged(slot)) {
                if (equals_upper(get(untag(slot), buffer), forms.upper))
                    rows.push_back(int64_t(untag(slot)));
                continue;
            }
            if (is_index_node(m_alloc, NodeRef(slot))) {
                add_case_variant_keys(work, NodeRef(slot), item.offset + 4, forms);
                continue;
            }
            from_list_all_ins(open_list(m_alloc, NodeRef(slot)), forms.upper, rows);
        }
        // Rows were collected in the order the variants were taken up, so they are sorted to give
        // ascending row numbers.
        std::sort(rows.begin(), rows.end());
    }

    void from_list_all_ins(const RowList& list, const std::string& upper, std::vector<int64_t>& rows) const
    {
        const size_t n = list.size();
        Buffer first_buffer, last_buffer;
        const StringData first = get(row_at(list, 0), first_buffer);
        if (first == get(row_at(list, n - 1), last_buffer)) {
            // Sorted by value: one value throughout.
            if (equals_upper(first, upper)) {
                for (size_t i = 0; i < n; ++i)
                    rows.push_back(list.get(i));
            }
            return;
        }
        // The list mixes several values, so the rows are compared one by one. `first` is no longer
        // used, which frees its buffer for this loop.
        for (size_t i = 0; i < n; ++i) {
            if (equals_upper(get(row_at(list, i), first_buffer), upper))
                rows.push_back(list.get(i));
        }
    }

    // ---- distinct

    void distinct(const Array& node, BpTree<int64_t>& result) const
    {
        // Collects one row per distinct value, in the order of the index rather than of the rows.
        // A tagged row is the sole row of its value.
        const size_t n = node.size();
        const bool inner = node.is_inner_bptree_node();
        for (size_t i = 1; i < n; ++i) {
            const int64_t slot = node.get(i);
            if (is_tagged(slot)) {
                result.insert(Array::npos, int64_t(untag(slot)));
                continue;
            }
            const NodeRef ref = NodeRef(slot);
            if (inner || is_index_node(m_alloc, ref)) {
                Array child(m_alloc);
                child.init_from_ref(ref);
                distinct(child, result);
                continue;
            }
            const RowList list = open_list(m_alloc, ref);
            const size_t size = list.size();
            Buffer buffer;
            // Takes the first row of a run, which is its lowest, and jumps to the end of the run.
            // A list with the values a, a, b and the rows 1, 4, 2 gives 1 and 2.
            for (size_t pos = 0; pos < size;) {
                result.insert(Array::npos, list.get(pos));
                if (size == 1)
                    break;
                pos = upper_bound_in_list(list, get(row_at(list, pos), buffer), pos);
            }
        }
    }

private:
    // Held by reference, so an `Impl` must not outlive its index. The methods of `SearchIndex`
    // create one for the length of a call.
    const SearchIndex& m_index;
    Allocator& m_alloc;
};


SearchIndex::SearchIndex(NodeRef ref, ArrayParent* parent, size_t ndx_in_parent, const ColumnBase* target,
                         Allocator& alloc)
    : m_array(std::make_unique<IndexArray>(alloc))
    , m_target_column(target)
{
    m_array->init_from_ref(ref);
    m_array->set_parent(parent, ndx_in_parent);
}

// Creates an empty leaf as root. It has no parent yet, so until one is set a new root is known to
// this accessor alone.
SearchIndex::SearchIndex(const ColumnBase* target, Allocator& alloc)
    : m_array(create_node(alloc, true))
    , m_target_column(target)
{
}

// The pointer owns the accessor, not the nodes: these outlive it, as `create_empty` relies on, and
// a caller that gives up must free them with `destroy_tree`.
std::unique_ptr<IndexArray> SearchIndex::create_node(Allocator& alloc, bool is_leaf)
{
    auto node = std::make_unique<IndexArray>(alloc);
    node->create(is_leaf ? Array::NodeType::has_refs : Array::NodeType::inner_bptree_node, true);
    Array keys(alloc);
    try {
        keys.create(Array::NodeType::plain);
        // Keys are signed 32-bit values; the node starts at that width so that
        // inserting keys never widens it.
        keep_key_width(keys);
        node->insert(0, int64_t(keys.get_ref()));
    }
    catch (...) {
        // The keys node is not yet part of `node` when the insert fails, so it is freed
        // separately.
        if (keys.is_attached())
            keys.destroy_tree();
        node->destroy_tree();
        throw;
    }
    return node;
}

NodeRef SearchIndex::create_empty(Allocator& alloc)
{
    return create_node(alloc, true)->get_ref();
}

int32_t SearchIndex::create_key(StringData value, size_t offset) noexcept
{
    // A null, or an offset past the end, gives 0. An empty string at offset 0 gets an 'X' key
    // instead, so null and empty have different keys.
    if (value.is_null() || offset > value.size())
        return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(value.data()) + offset;
    const size_t tail = value.size() - offset;
    // The first byte goes into the highest bits. The result is signed, so values whose first byte
    // is 0x80 or more get negative keys and come first.
    if (tail >= 4)
        return int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]));
    // An 'X' right after the last byte marks the end, and zeros fill the rest: "ab" gives
    // 0x61625800. Where a value of four more bytes has the same key, the next offset separates
    // them, as the shorter value gives 0 there and the longer one does not.
    uint32_t key = uint32_t('X') << (24 - 8 * tail);
    for (size_t i = 0; i < tail; ++i)
        key |= uint32_t(p[i]) << (24 - 8 * i);
    return int32_t(key);
}

// This is the order in which row lists are stored, so the binary searches depend on it staying the
// same. Nulls come first, a prefix comes before the longer string, and bytes compare as signed:
// 0xE9 is -23 and sorts before 'a'.
bool SearchIndex::value_less(StringData a, StringData b) noexcept
{
    if (a.is_null() || b.is_null())
        return a.is_null() && !b.is_null();
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const signed char x = static_cast<signed char>(a[i]);
        const signed char y = static_cast<signed char>(b[i]);
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

void SearchIndex::refresh_accessor_tree()
{
    const NodeRef ref = m_array->get_parent()->get_child_ref(m_array->get_ndx_in_parent());
    m_array->init_from_ref(ref);
}

void SearchIndex::insert(size_t row, StringData value, size_t count, bool is_append)
{
    // One shift by count moves every later row as far as count shifts by one.
    if (!is_append && count > 0)
        adjust_row_indexes(row, int64_t(count));
    // The column must already have the new rows and the shifted ones in place, because these
    // inserts read neighbouring rows by their new numbers.
    for (size_t i = 0; i < count; ++i)
        insert_with_offset(row + i, value, 0);
}

void SearchIndex::insert_with_offset(size_t row, StringData value, size_t offset)
{
    Impl(*this).tree_insert(*m_array, row, value, offset);
}

void SearchIndex::set(size_t row, StringData value)
{
    {
        ColumnBase::IndexDataBuffer buffer;
        // An unchanged value needs no work. Otherwise the column must still hold the old value,
        // since `erase` reads it again to find the entry.
        if (get(row, buffer) == value)
            return;
    }
    // True here means that no other row changes its number, not that the row is the last one.
    erase(row, true);
    insert_with_offset(row, value, 0);
}

void SearchIndex::erase(size_t row, bool is_last)
{
    {
        ColumnBase::IndexDataBuffer buffer;
        const StringData value = get(row, buffer);
        Impl(*this).do_delete(*m_array, row, value, 0);
    }

    // An inner root left with one child gives way to that child.
    while (m_array->is_inner_bptree_node() && m_array->size() == 2) {
        // Two elements are the keys ref and one child. The loop repeats because that child may
        // itself be an inner node with a single child.
        const NodeRef child = m_array->get_child_ref(1);
        ArrayParent* parent = m_array->get_parent();
        const size_t ndx_in_parent = m_array->get_ndx_in_parent();
        m_array->set(1, 1); // a tagged number: freeing the old root leaves the child alone
        m_array->destroy_tree();
        m_array->init_from_ref(child);
        m_array->set_parent(parent, ndx_in_parent);
        if (parent)
            parent->update_child_ref(ndx_in_parent, child);
    }

    // The row's own entry is gone by now, so moving the later rows down by one cannot make two
    // entries share a number.
    if (!is_last)
        adjust_row_indexes(row, -1);
}

void SearchIndex::update_ref(StringData value, size_t old_row, size_t new_row)
{
    Impl(*this).update_ref(*m_array, value, old_row, new_row, 0);
}

void SearchIndex::adjust_row_indexes(size_t min_row, int64_t diff)
{
    Impl(*this).adjust_row_indexes(*m_array, min_row, diff);
}

void SearchIndex::clear()
{
    {
        Keys keys(*m_array);
        keys.truncate(0);
        keep_key_width(keys);
    }
    m_array->truncate_deep(1);
    // The root may have been an inner node. Without children it has to be a leaf again, because an
    // insert into an inner node needs a child to go down to.
    m_array->set_type(Array::NodeType::has_refs);
}

size_t SearchIndex::find_first(StringData value) const
{
    const Impl impl(*this);
    const int64_t slot = impl.find_slot(value);
    if (slot == 0)
        return Array::npos;
    // A key matches four bytes only: every candidate is checked against the column.
    if (is_tagged(slot))
        return impl.row_equals(untag(slot), value) ? untag(slot) : Array::npos;
    const RowList list = open_list(m_array->get_alloc(), NodeRef(slot));
    const size_t lower = impl.lower_bound_in_list(list, value);
    if (lower == list.size() || !impl.row_equals(row_at(list, lower), value))
        return Array::npos;
    // Rows of one value are in ascending order, so the start of the run is the lowest matching
    // row.
    return row_at(list, lower);
}

void SearchIndex::find_all(BpTree<int64_t>& result, StringData value, bool case_insensitive) const
{
    const Impl impl(*this);
    // A null has no letters to fold and takes the exact path. Matches are appended to `result`,
    // whose earlier contents stay.
    if (case_insensitive && !value.is_null()) {
        std::vector<int64_t> rows;
        impl.find_all_case_insensitive(rows, value);
        for (int64_t row : rows)
            result.insert(Array::npos, row);
        return;
    }
    const int64_t slot = impl.find_slot(value);
    if (slot == 0)
        return;
    if (is_tagged(slot)) {
        if (impl.row_equals(untag(slot), value))
            result.insert(Array::npos, int64_t(untag(slot)));
        return;
    }
    const RowList list = open_list(m_array->get_alloc(), NodeRef(slot));
    const size_t lower = impl.lower_bound_in_list(list, value);
    if (lower == list.size() || !impl.row_equals(row_at(list, lower), value))
        return;
    const size_t upper = impl.upper_bound_in_list(list, value, lower);
    for (size_t i = lower; i < upper; ++i)
        result.insert(Array::npos, list.get(i));
}

SearchIndex::FindResult SearchIndex::find_all_no_copy(StringData value, InternalFindResult& result) const
{
    const Impl impl(*this);
    const int64_t slot = impl.find_slot(value);
    if (slot == 0)
        return FindResult::not_found;
    if (is_tagged(slot)) {
        if (!impl.row_equals(untag(slot), value))
            return FindResult::not_found;
        result.payload = int64_t(untag(slot));
        return FindResult::single;
    }
    const RowList list = open_list(m_array->get_alloc(), NodeRef(slot));
    const size_t size = list.size();
    const size_t lower = impl.lower_bound_in_list(list, value);
    if (lower == size || !impl.row_equals(row_at(list, lower), value))
        return FindResult::not_found;
    // A run that starts at the list's last position has one row, which is returned directly. A
    // single match further forward is reported as a range of length one instead.
    if (lower + 1 == size) {
        result.payload = list.get(lower);
        return FindResult::single;
    }
    // Hands out the list's own ref with the range [start_ndx, end_ndx) rather than copying rows,
    // so the result is usable until the index changes.
    result.payload = slot;
    result.start_ndx = lower;
    // When the last row also has the value, the run reaches the end of the list and the second
    // binary search is saved.
    result.end_ndx = impl.row_equals(row_at(list, size - 1), value) ? size : impl.upper_bound_in_list(list, value, lower);
    return FindResult::column;
}

void SearchIndex::distinct(BpTree<int64_t>& result) const
{
    Impl(*this).distinct(*m_array, result);
}

} // namespace ombix
