#ifndef OMBIX_BPTREE_HPP
#define OMBIX_BPTREE_HPP

#include "core/array/array.hpp"
#include "core/array/array_basic.hpp"
#include "core/array/array_integer.hpp"
#include "core/array/bptree_insert_state.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

// The generic B+tree under every column. Leaves are typed nodes chosen by the
// column; inner nodes have a fixed integer format that is part of the file:
//
//   element 0       compact form: 2*E + 1, E the element count of every child but
//                   the last (which holds 1..E); general form: ref of an offsets
//                   node whose entry i is the end of child i (the last end is not
//                   stored, it is the total)
//   elements 1..k   child refs, 1 <= k <= 1000
//   element k + 1   2*T + 1, T the element count of the subtree
//
// All leaves lie at the same depth. The tree never merges underfull nodes, but it
// never keeps an inner root with one child or an empty inner node either. An empty
// tree is one empty leaf.
//
// Positions, counts and refs are trusted: callers pass positions below the element
// count (insertion: up to the count, or npos to append). Allocation and
// copy-on-write failures of the node layer propagate.

namespace ombix {

namespace _impl {
class ArrayWriterBase;
}

constexpr size_t bptree_max_children = 1000;
/// No tree of 2^64 elements is deeper: a descent that goes further is caught in
/// a cycle of a damaged file.
constexpr size_t bptree_max_depth = 64;

/// Accessor of an offsets node: a plain integer node parented to its inner node at 0.
class ArrayOffsets : public Array {
public:
    using Array::Array;
    ~ArrayOffsets() override = default;
};

/// Accessor of an inner node. The operations on a subtree are members; a child
/// is reached through a short-lived accessor whose parent is this node, so that
/// copy-on-write anywhere below propagates new refs upwards.
/// Every operation that changes a subtree moves the allocator's layout version
/// on, so that cursors kept on its nodes (`BpTreeCursor`) let go.
class BpTreeNode : public Array {
public:
    using Array::Array;
    ~BpTreeNode() override = default;

    /// Changes one element of a leaf in place.
    class UpdateHandler {
    public:
        /// Attach a leaf accessor to `leaf`, give it (`parent`, `ndx_in_parent`) and
        /// change element `elem_ndx_in_leaf`.
        virtual void update(NodeHandle leaf, ArrayParent& parent, size_t ndx_in_parent,
                            size_t elem_ndx_in_leaf) = 0;
        virtual ~UpdateHandler() = default;
    };

    /// Inserts one element into a leaf (one implementation per leaf type).
    class InsertHandler {
    public:
        /// The leaf insert of the column's leaf type at `elem_ndx_in_leaf` (npos:
        /// append). Answers 0, or the ref of the new right sibling after a split with
        /// the state's split fields filled.
        virtual NodeRef insert_leaf_elem(NodeHandle leaf, ArrayParent& parent, size_t ndx_in_parent,
                                         size_t elem_ndx_in_leaf, BpTreeInsertState& state) = 0;
        virtual ~InsertHandler() = default;
    };

    /// Appends a run of one value to the last leaf, never splitting it.
    class AppendHandler {
    public:
        /// Attach a leaf accessor to `leaf`, give it (`parent`, `ndx_in_parent`) and
        /// append up to `count` elements, as many as fit before the leaf is full by
        /// the rule of the leaf's insert. Answers how many went in (0: it is full).
        virtual size_t append_to_leaf(NodeHandle leaf, ArrayParent& parent, size_t ndx_in_parent,
                                      size_t count) = 0;
        virtual ~AppendHandler() = default;
    };

    /// Removes one element of a leaf and replaces the root when the tree shrinks.
    class EraseHandler {
    public:
        /// Answers true, and changes nothing, when the leaf holds only that element
        /// (the tree then removes the whole leaf); otherwise erases it and answers
        /// false. `elem_ndx_in_leaf` npos means the leaf's last element.
        virtual bool erase_leaf_elem(NodeHandle leaf, ArrayParent& parent, size_t ndx_in_parent,
                                     size_t elem_ndx_in_leaf) = 0;
        /// Frees the leaf's nodes.
        virtual void destroy_leaf(NodeHandle leaf) noexcept = 0;
        /// Makes a new accessor on `leaf` the tree's root (`BpTreeBase::replace_root`).
        virtual void replace_root_by_leaf(NodeHandle leaf) = 0;
        /// Makes a new empty leaf of the column's kind the tree's root.
        virtual void replace_root_by_empty_leaf() = 0;
        virtual ~EraseHandler() = default;
    };

    struct LeafInfo {
        NodeHandle m_mem;
        ArrayParent* m_parent;
        size_t m_ndx_in_parent;
        /// Tree position of the leaf's first element.
        size_t m_offset;
        size_t m_size;
    };

    class VisitHandler {
    public:
        /// Answers false to stop the walk.
        virtual bool visit(const LeafInfo& leaf) = 0;
        virtual ~VisitHandler() = default;
    };

    /// The leaf holding element `n` of this subtree and n's index in it. Reads node
    /// memory directly and creates nothing; `n` must be below the subtree's total.
    /// The leaf holds one element for each of its rows, after `header_elems`
    /// (a null marker); one too short for n is damage.
    std::pair<NodeHandle, size_t> get_bptree_leaf(size_t n, size_t header_elems = 0) const;
    /// As get_bptree_leaf, for leaves of strings or blobs: a leaf with refs is
    /// made of parts, which check n themselves.
    std::pair<NodeHandle, size_t> get_bptree_composite_leaf(size_t n) const;

    /// (child index, index in child) of element `n` by the lookup rule, for an
    /// inner node whose element 0 is `first_value`.
    static std::pair<size_t, size_t> locate_child(int64_t first_value, size_t n, const Allocator& alloc);

    size_t num_children() const noexcept { return size() - 2; }
    size_t get_tree_size() const { return size_t(get(size() - 1)) / 2; }
    bool is_compact() const noexcept { return (get(0) & 1) != 0; }

    /// Inserts at `n` (below or equal to the subtree's total). Answers 0, or the ref
    /// of this node's new right sibling with the state's split fields describing
    /// this node's split.
    NodeRef bptree_insert(size_t n, BpTreeInsertState& state, InsertHandler& handler, size_t depth = 0);
    /// Appends after the last element; never changes the form of a node.
    NodeRef bptree_append(BpTreeInsertState& state, InsertHandler& handler, size_t depth = 0);
    /// Appends up to `count` elements to the last leaf in one descent, leaving
    /// every node as that many single appends would until the leaf is full.
    /// Answers how many went in (0: the last leaf is full).
    size_t bptree_append_run(size_t count, AppendHandler& handler, size_t depth = 0);
    /// Links `new_sibling` (the right part of child `child_ndx`) in after that child.
    NodeRef insert_bptree_child(ArrayOffsets& offsets, size_t child_ndx, NodeRef new_sibling,
                                BpTreeInsertState& state);

    /// Turns a compact node into general form with a new offsets node holding
    /// E, 2E, ..., (k-1)E, attached to `offsets`.
    void create_bptree_offsets(ArrayOffsets& offsets, int64_t first_value);
    /// Attaches `offsets`, creating the offsets node first when the node is compact.
    void ensure_general_form(ArrayOffsets& offsets);

    void update_bptree_elem(size_t n, UpdateHandler& handler, size_t depth = 0);
    /// Calls the handler on every leaf in order, with element index 0.
    void update_all_leaves(UpdateHandler& handler, size_t depth = 0);

    /// Visits the leaves of this subtree (at tree position `offset`, holding `size`
    /// elements) from the one that holds position `start_offset`. Answers the last
    /// result of the handler.
    bool visit_bptree_leaves(size_t offset, size_t size, VisitHandler& handler, size_t start_offset,
                             size_t depth = 0);

    /// Erases element `n` (npos: the last) of the tree whose inner root is `root`,
    /// removing emptied leaves and collapsing the root. `root` may be destroyed (the
    /// handler replaces it) when the root becomes a leaf.
    static void erase_bptree_elem(BpTreeNode& root, size_t n, EraseHandler& handler);

private:
    friend class BpTreeCursor;

    template <bool composite>
    std::pair<NodeHandle, size_t> descend_to_leaf(size_t n, size_t header_elems) const;

    /// Answers whether the subtree became empty (then it changed nothing and the
    /// caller removes it whole).
    bool erase_in_subtree(size_t n, EraseHandler& handler, size_t depth = 0);
    /// Child `child_ndx` of this node `depth` levels below the root, for a change
    /// on the way down: a child that does not exist or a tree deeper than any tree
    /// can be is damage.
    NodeHandle child_for_write(size_t child_ndx, size_t depth) const;
    /// Frees a chain of single-child inner nodes with their offsets nodes; the
    /// leaf at the bottom goes to the handler.
    static void free_single_child_chain(Allocator& alloc, NodeHandle node, EraseHandler& handler) noexcept;
    /// After an erase left `root` with one child: re-roots at the first node below
    /// with two or more children, or at the leaf.
    static void collapse_root(BpTreeNode& root, EraseHandler& handler);

    void adjust_total(int64_t diff);
};

/// The path from an inner root to the leaf of a tree's latest change, kept so
/// that further changes of that leaf need no descent: a row written cell by
/// cell, or rows written in order, meet the same leaf again and again.
///
/// The accessors of the path are current only while no node moved or changed
/// shape through another accessor, so the cursor holds only while the
/// allocator's layout version is the one it saw (see
/// `Allocator::get_layout_version`) and the root accessor and its ref are the
/// ones it started from. Changes made through the path itself keep every
/// accessor of it current, and `renew` then takes the new version.
///
/// A tree whose owner is the only accessor of its nodes (a table's own column)
/// may count its own changes (`count_own_changes`): the changes made inside a
/// `ChangeScope` of the tree then move the tree's own counter instead of the
/// allocator's version, so the cursors of the other trees of the allocator
/// survive them. Everything else still moves the allocator's version.
class BpTreeCursor {
public:
    struct Found {
        NodeHandle leaf;
        ArrayParent* parent;
        size_t ndx_in_parent;
        size_t ndx_in_leaf;
    };

    /// Attributes the layout changes made while it lives to the tree of
    /// `cursor` when that tree counts its own changes, and to the allocator's
    /// version otherwise (so that a tree changed from within another tree's
    /// scope, such as a parent column taking a new child ref, is never counted
    /// as that other tree's change). A change that fails part way has moved
    /// the count before it changed anything (every change of shape counts
    /// first), so the cursor does not outlive it.
    class ChangeScope {
    public:
        ChangeScope(BpTreeCursor& cursor, Allocator& alloc) noexcept
            : m_alloc(alloc)
            , m_counting(alloc.get_layout_version() != 0)
        {
            if (m_counting)
                m_previous = alloc.exchange_tree_changes(cursor.m_counts_own ? &cursor.m_tree_changes : nullptr);
        }
        ~ChangeScope()
        {
            if (m_counting)
                m_alloc.exchange_tree_changes(m_previous);
        }
        ChangeScope(const ChangeScope&) = delete;
        ChangeScope& operator=(const ChangeScope&) = delete;

    private:
        Allocator& m_alloc;
        const bool m_counting;
        uint64_t* m_previous = nullptr;
    };

    BpTreeCursor() = default;
    /// A moved cursor holds nothing (its accessors' parents are the old
    /// owner's) and counts no changes of its own.
    BpTreeCursor(BpTreeCursor&&) noexcept {}
    BpTreeCursor& operator=(BpTreeCursor&&) noexcept
    {
        forget();
        m_counts_own = false;
        return *this;
    }

    /// Declares the tree's owner the only accessor of its nodes: see the class.
    void count_own_changes() noexcept { m_counts_own = true; }

    /// Whether element `n` of the tree under `root` lies in the leaf held.
    bool holds(const BpTreeNode& root, size_t n) const noexcept
    {
        return is_current(root) && n - m_begin < m_leaf_size;
    }
    /// Whether the leaf held is the tree's last (the last child on every level),
    /// so that an append goes into it, as a descent would take it.
    bool holds_end(const BpTreeNode& root) const noexcept
    {
        return is_current(root) && m_at_end;
    }
    /// Index of element `n` in the leaf held.
    size_t index_in_leaf(size_t n) const noexcept { return n - m_begin; }

    /// Descends from `root` to the leaf of element `n` (below the tree's size),
    /// keeping an accessor of each inner node on the way below the root. The
    /// caller attaches its leaf accessor to the answer, then calls `hold`.
    Found seek(BpTreeNode& root, size_t n);
    /// Holds the leaf of the last seek, of `leaf_size` elements, which holds
    /// element `n` at `ndx_in_leaf`. A leaf too short for it is damage.
    void hold(const BpTreeNode& root, size_t n, size_t ndx_in_leaf, size_t leaf_size);
    /// After a change made through the held leaf's accessor.
    void renew(const BpTreeNode& root) noexcept
    {
        if (m_root == &root) {
            m_version = root.get_alloc().get_layout_version();
            m_seen_tree_changes = m_tree_changes;
            m_root_ref = root.get_ref();
        }
    }
    /// After one element was appended to the held leaf (`holds_end`) through
    /// its accessor: the totals of the path grow, from the bottom up as the
    /// descent of an append changes them.
    void appended(BpTreeNode& root);
    void forget() noexcept { m_root = nullptr; }

private:
    bool is_current(const BpTreeNode& root) const noexcept
    {
        return m_root == &root && m_version == root.get_alloc().get_layout_version() &&
               m_seen_tree_changes == m_tree_changes && m_root_ref == root.get_ref();
    }

    std::vector<std::unique_ptr<BpTreeNode>> m_path;
    /// Entries of m_path on the way to the leaf held.
    size_t m_depth = 0;
    const BpTreeNode* m_root = nullptr;
    NodeRef m_root_ref = 0;
    uint64_t m_version = 0;
    uint64_t m_tree_changes = 0;
    uint64_t m_seen_tree_changes = 0;
    size_t m_begin = 0;
    size_t m_leaf_size = 0;
    bool m_at_end = false;
    bool m_counts_own = false;
};

/// The insert handler of every tree over value leaves: inserts one value into
/// the leaf, splitting it when it is full.
template <class Leaf, class T>
class LeafValueInserter final : public BpTreeNode::InsertHandler {
public:
    LeafValueInserter(Allocator& alloc, T value) noexcept
        : m_alloc(alloc)
        , m_value(value)
    {
    }
    NodeRef insert_leaf_elem(NodeHandle leaf, ArrayParent& parent, size_t ndx_in_parent, size_t elem_ndx_in_leaf,
                             BpTreeInsertState& state) override
    {
        Leaf node(m_alloc);
        node.init_from_node(leaf);
        node.set_parent(&parent, ndx_in_parent);
        return node.leaf_insert_or_split(elem_ndx_in_leaf, m_value, state);
    }

private:
    Allocator& m_alloc;
    const T m_value;
};

/// Appends `count` values to a value leaf, as many as it has room for (see
/// `leaf_insert_or_split`: a leaf takes values until it holds max_leaf_size):
/// values[0] each time when `repeat`, else values[0], values[1], ...
template <class Leaf, class T>
size_t append_to_value_leaf(Leaf& leaf, const T* values, bool repeat, size_t count)
{
    const size_t size = leaf.size();
    if (size >= Array::max_leaf_size)
        return 0;
    const size_t added = std::min(count, Array::max_leaf_size - size);
    if constexpr (std::is_same_v<Leaf, ArrayInteger> || std::is_floating_point_v<T>) {
        if (repeat) {
            leaf.append_repeated(values[0], added);
            return added;
        }
    }
    if constexpr (std::is_same_v<Leaf, ArrayInteger>) {
        leaf.append_values(values, added);
        return added;
    }
    for (size_t i = 0; i < added; ++i)
        leaf.insert(size + i, values[repeat ? 0 : i]);
    return added;
}

/// The append handler of every tree over value leaves (see
/// `append_to_value_leaf`); `values` must outlive it.
template <class Leaf, class T>
class LeafValueAppender final : public BpTreeNode::AppendHandler {
public:
    LeafValueAppender(Allocator& alloc, const T* values, bool repeat) noexcept
        : m_alloc(alloc)
        , m_values(values)
        , m_repeat(repeat)
    {
    }
    size_t append_to_leaf(NodeHandle leaf, ArrayParent& parent, size_t ndx_in_parent, size_t count) override
    {
        Leaf node(m_alloc);
        node.init_from_node(leaf);
        node.set_parent(&parent, ndx_in_parent);
        return append_to_value_leaf(node, m_values, m_repeat, count);
    }

private:
    Allocator& m_alloc;
    const T* const m_values;
    const bool m_repeat;
};

/// The update handler that nulls one value of a leaf with an in-band null.
template <class Leaf>
class LeafNullSetter final : public BpTreeNode::UpdateHandler {
public:
    explicit LeafNullSetter(Allocator& alloc) noexcept
        : m_alloc(alloc)
    {
    }
    void update(NodeHandle leaf, ArrayParent& parent, size_t ndx_in_parent, size_t elem_ndx_in_leaf) override
    {
        Leaf node(m_alloc);
        node.init_from_node(leaf);
        node.set_parent(&parent, ndx_in_parent);
        node.set_null(elem_ndx_in_leaf);
    }

private:
    Allocator& m_alloc;
};

/// Owner of a tree's root accessor: a `BpTreeNode` while the root is inner, the
/// column's leaf accessor while it is a leaf. The root accessor's parent is the
/// column's place in its table.
class BpTreeBase {
public:
    /// Copies a range of one leaf into a new leaf of the same kind, children deep.
    class SliceHandler {
    public:
        virtual NodeHandle slice_leaf(NodeHandle leaf, size_t offset, size_t count, Allocator& target) = 0;

    protected:
        ~SliceHandler() = default;
    };

    Allocator& get_alloc() const noexcept { return m_root->get_alloc(); }
    Array& root() const noexcept { return *m_root; }
    bool root_is_leaf() const noexcept { return !m_root->is_inner_bptree_node(); }
    BpTreeNode& root_as_node() const noexcept { return static_cast<BpTreeNode&>(*m_root); }
    bool is_attached() const noexcept { return m_root->is_attached(); }

    NodeRef get_ref() const noexcept { return m_root->get_ref(); }
    NodeHandle get_mem() const noexcept { return {m_root->get_header(), m_root->get_ref()}; }
    void set_parent(ArrayParent* parent, size_t ndx_in_parent) noexcept
    {
        m_root->set_parent(parent, ndx_in_parent);
    }
    ArrayParent* get_parent() const noexcept { return m_root->get_parent(); }
    size_t get_ndx_in_parent() const noexcept { return m_root->get_ndx_in_parent(); }
    void set_ndx_in_parent(size_t ndx) noexcept { m_root->set_ndx_in_parent(ndx); }

    /// Element count.
    size_t size() const
    {
        return root_is_leaf() ? leaf_size(*m_root) : root_as_node().get_tree_size();
    }

    /// Installs `new_root`: it takes the old root's parent and index, and the
    /// parent's child ref is set to the new node.
    void replace_root(std::unique_ptr<Array> new_root);
    /// After the root split into itself and `new_sibling`: a new inner root over the
    /// two, compact when appending to a leaf or compact root, general otherwise.
    void introduce_new_root(NodeRef new_sibling, BpTreeInsertState& state, bool is_append);

    void init_from_ref(Allocator& alloc, NodeRef ref);
    void init_from_mem(Allocator& alloc, NodeHandle mem);
    /// An accessor attached to `mem`: the current root accessor when it has the
    /// same allocator and kind (then released from this tree), else a new one.
    std::unique_ptr<Array> create_root_from_mem(Allocator& alloc, NodeHandle mem);
    /// Re-reads the root ref from the parent; ref 0 leaves the root detached.
    void init_from_parent();
    /// Leaves the tree without a node; the root keeps its place in the parent.
    void detach()
    {
        get_alloc().bump_layout_version();
        std::unique_ptr<Array> root = create_leaf_accessor(get_alloc());
        root->set_parent(get_parent(), get_ndx_in_parent());
        m_root = std::move(root);
    }

    /// Writes elements [slice_offset, slice_offset + slice_size) of an inner-rooted
    /// tree of `table_size` elements as a self-contained tree; answers its root ref.
    /// Throws std::runtime_error "Overflow in number of elements per child" when a
    /// level would need more than 64 bits of elements per child.
    NodeRef write(size_t slice_offset, size_t slice_size, size_t table_size, SliceHandler& handler,
                  _impl::ArrayWriterBase& out) const
    {
        return write(root_as_node(), slice_offset, slice_size, table_size, handler, out);
    }
    /// The same for a column that keeps its inner root accessor itself.
    static NodeRef write(BpTreeNode& root, size_t slice_offset, size_t slice_size, size_t table_size,
                         SliceHandler& handler, _impl::ArrayWriterBase& out);

protected:
    explicit BpTreeBase(std::unique_ptr<Array> root) noexcept : m_root(std::move(root)) {}
    ~BpTreeBase() = default;
    BpTreeBase(BpTreeBase&&) noexcept = default;
    BpTreeBase& operator=(BpTreeBase&&) noexcept = default;

    /// A detached accessor of the column's leaf type.
    virtual std::unique_ptr<Array> create_leaf_accessor(Allocator& alloc) const = 0;
    /// Elements of a root leaf (nullable leaves do not count their marker).
    virtual size_t leaf_size(const Array& leaf) const { return leaf.size(); }

    std::unique_ptr<Array> m_root;
};

/// Tree of signed 64-bit integers (`T` = int64_t) over integer leaves, plain or,
/// for columns of refs, has-refs; of optional ones (`T` =
/// util::Optional<int64_t>) over nullable-integer leaves, whose element 0 is the
/// leaf's null marker; or of floats or doubles over `BasicArray` leaves, whose
/// null is kept in band (see `BasicNull`) and whose stores follow the equality
/// rule of float and double columns.
template <class T>
class BpTree final : public BpTreeBase {
public:
    using value_type = T;
    static constexpr bool is_floating = std::is_floating_point_v<T>;
    using LeafType = std::conditional_t<is_floating, BasicArray<T>,
                                        std::conditional_t<std::is_same_v<T, int64_t>, ArrayInteger, ArrayIntNull>>;
    using Leaf = LeafType;
    /// Elements in front of a leaf's values (the null marker).
    static constexpr size_t leaf_header_elems = std::is_same_v<T, util::Optional<int64_t>> ? 1 : 0;

    explicit BpTree(Allocator& alloc);
    ~BpTree() = default;
    BpTree(BpTree&&) noexcept = default;
    BpTree& operator=(BpTree&&) noexcept = default;

    /// Attaches to a new empty leaf (float and double leaves have one kind).
    void create(Array::NodeType leaf_type = Array::NodeType::plain);

    /// For an owner that is the only accessor of the tree's nodes: the tree's
    /// sets and inserts then keep the cursors of other trees (see `BpTreeCursor`).
    void count_own_changes() noexcept { m_cursor.count_own_changes(); }

    T get(size_t n) const
    {
        if (root_is_leaf())
            return root_leaf().get(n);
        if constexpr (is_floating) {
            std::pair<NodeHandle, size_t> p = get_leaf(n);
            return Leaf::get_from_header(p.first.m_addr, p.second);
        }
        else {
            const std::pair<NodeHandle, size_t> p = root_as_node().get_bptree_leaf(n, leaf_header_elems);
            return get_from_leaf_header(p.first.m_addr, p.second);
        }
    }
    /// Element `ndx` of the integer leaf with header `header`.
    template <class U = T, class = std::enable_if_t<!std::is_floating_point_v<U>>>
    static T get_from_leaf_header(const char* header, size_t ndx)
    {
        const int64_t v = Array::get_from_header(header, ndx + leaf_header_elems);
        if constexpr (std::is_same_v<T, int64_t>)
            return v;
        else
            return v == Array::get_from_header(header, 0) ? T() : T(v);
    }
    /// The leaf holding element `n` (of an inner root) and n's index in it;
    /// float and double trees check the leaf (see `check_leaf`).
    std::pair<NodeHandle, size_t> get_leaf(size_t n) const
    {
        std::pair<NodeHandle, size_t> p = root_as_node().get_bptree_leaf(n, leaf_header_elems);
        if constexpr (is_floating)
            check_leaf(p.first.m_addr);
        return p;
    }
    /// Values are read at their own width, whatever the header says: a float or
    /// double leaf of a damaged file that says another width is reported before
    /// it is read.
    template <class U = T, class = std::enable_if_t<std::is_floating_point_v<U>>>
    void check_leaf(const char* header) const
    {
        if (NodeHeader::get_width_type(header) != NodeHeader::WidthType::byte_count ||
            NodeHeader::get_width(header) != sizeof(T))
            get_alloc().report_damage("Leaf of floats or doubles with a bad header");
    }
    /// Float and double trees: whether element `n` is the null pattern.
    template <class U = T, class = std::enable_if_t<std::is_floating_point_v<U>>>
    bool is_null(size_t n) const
    {
        return is_basic_null(get(n));
    }
    /// Float and double trees store `value` unless it compares equal to the
    /// stored one.
    void set(size_t n, T value);
    /// Float and double trees only.
    template <class U = T, class = std::enable_if_t<std::is_floating_point_v<U>>>
    void set_null(size_t n)
    {
        if (root_is_leaf()) {
            root_leaf().set_null(n);
            return;
        }
        LeafNullSetter<Leaf> handler(get_alloc());
        root_as_node().update_bptree_elem(n, handler);
    }
    /// Inserts `count` copies of `value` at `n` (npos: append).
    void insert(size_t n, T value, size_t count = 1);
    /// Appends values[0..count).
    void append(const T* values, size_t count) { append_values(values, false, count); }
    /// Erases element `n`, or the last element when `is_last`.
    void erase(size_t n, bool is_last = false);
    /// Stores the last element at `n` (with `set`), then erases the last element.
    void move_last_over(size_t n, size_t last);
    /// Frees every node but a root leaf, which keeps its kind; an inner root gives
    /// way to a new empty plain leaf. Children of has-refs leaves are freed.
    void clear();
    /// Frees every node of the tree; the root accessor is left detached.
    void destroy() noexcept;

    /// The first position in [begin, end) holding `value`, or npos; end = npos
    /// means the size. In integer trees none finds a null; float and double
    /// trees compare as floating-point numbers (never a NaN, so never a null).
    size_t find_first(T value, size_t begin = 0, size_t end = Array::npos) const;
    /// Float and double trees: non-null values in [begin, end), counting stops
    /// at `limit`.
    template <class U = T, class = std::enable_if_t<std::is_floating_point_v<U>>>
    size_t count_not_null(size_t begin = 0, size_t end = Array::npos, size_t limit = Array::npos) const
    {
        if (end == npos)
            end = size();
        size_t count = 0;
        while (begin < end && count < limit) {
            const char* header;
            size_t ndx, stop;
            if (root_is_leaf()) {
                header = root_leaf().get_header();
                ndx = begin;
                stop = end;
            }
            else {
                const std::pair<NodeHandle, size_t> p = get_leaf(begin);
                header = p.first.m_addr;
                ndx = p.second;
                stop = std::min(end - (begin - ndx), NodeHeader::get_size(header));
            }
            for (size_t i = ndx; i < stop && count < limit; ++i)
                count += !is_basic_null(Leaf::get_from_header(header, i));
            begin += stop - ndx;
        }
        return count;
    }

    /// Float and double trees: the leaf that holds row `n`, read in place: rows
    /// [begin, end) of the tree.
    struct LeafSpan {
        const char* data;
        size_t begin;
        size_t end;
        T get(size_t row) const
        {
            T v;
            std::memcpy(&v, data + (row - begin) * sizeof(T), sizeof(T));
            return v;
        }
    };
    template <class U = T, class = std::enable_if_t<std::is_floating_point_v<U>>>
    LeafSpan leaf_at(size_t n) const
    {
        const char* header;
        size_t ndx = n;
        if (root_is_leaf()) {
            header = root().get_header();
        }
        else {
            const std::pair<NodeHandle, size_t> p = get_leaf(n);
            header = p.first.m_addr;
            ndx = p.second;
        }
        return {header + NodeHeader::header_size, n - ndx, n - ndx + NodeHeader::get_size(header)};
    }

    /// Adds `diff` to every element >= `limit` (trees of plain integers only).
    template <class U = T, class = std::enable_if_t<std::is_same_v<U, int64_t>>>
    void adjust_ge(int64_t limit, int64_t diff)
    {
        if (root_is_leaf()) {
            m_root->adjust_ge(limit, diff);
            return;
        }
        AdjustGEHandler handler(get_alloc(), limit, diff);
        root_as_node().update_all_leaves(handler);
    }

    /// Writes [slice_offset, slice_offset + slice_size) as a self-contained tree.
    NodeRef write(size_t slice_offset, size_t slice_size, size_t table_size, _impl::ArrayWriterBase& out) const;

protected:
    std::unique_ptr<Array> create_leaf_accessor(Allocator& alloc) const override;
    size_t leaf_size(const Array& leaf) const override { return leaf.size() - leaf_header_elems; }

private:
    static constexpr size_t npos = Array::npos;
    using LeafInserter = LeafValueInserter<LeafType, T>;
    using LeafAppender = LeafValueAppender<LeafType, T>;

    /// Appends `count` values (see `append_to_value_leaf`), filling the last
    /// leaf in one descent and splitting it only when full: the tree ends as
    /// after as many single appends.
    void append_values(const T* values, bool repeat, size_t count);
    class EraseHandler;
    class SliceHandler;

    Leaf& root_leaf() const noexcept { return static_cast<Leaf&>(*m_root); }
    /// Sets of an inner-rooted tree go through the cursor and its leaf accessor.
    BpTreeCursor m_cursor;
    std::unique_ptr<LeafType> m_cursor_leaf;
    /// Copies values [offset, offset + count) of `leaf`, children deep.
    static NodeHandle slice_leaf(const Leaf& leaf, size_t offset, size_t count, Allocator& target)
    {
        if constexpr (is_floating)
            return leaf.slice(offset, count, target);
        else
            return leaf.slice_deep(offset, count, target);
    }

    /// Renumbers row lists leaf by leaf.
    class AdjustGEHandler final : public BpTreeNode::UpdateHandler {
    public:
        AdjustGEHandler(Allocator& alloc, int64_t limit, int64_t diff) noexcept
            : m_alloc(alloc)
            , m_limit(limit)
            , m_diff(diff)
        {
        }
        void update(NodeHandle leaf, ArrayParent& parent, size_t ndx_in_parent, size_t) override
        {
            Array node(m_alloc);
            node.init_from_node(leaf);
            node.set_parent(&parent, ndx_in_parent);
            node.adjust_ge(m_limit, m_diff);
        }

    private:
        Allocator& m_alloc;
        const int64_t m_limit, m_diff;
    };
};

extern template class BpTree<int64_t>;
extern template class BpTree<util::Optional<int64_t>>;
extern template class BpTree<float>;
extern template class BpTree<double>;

} // namespace ombix

#endif
