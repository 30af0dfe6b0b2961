#include "core/column/bptree.hpp"

#include "core/alloc/alloc_slab.hpp"

#include "test/support/column_test_util.hpp"
#include "test/support/test_allocator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

using namespace ombix;

namespace test_bptree {
using ombix::test::MemoryWriter;
using ombix::test::RootSlot;
using ombix::test::TestAllocator;
using ombix::test::WrittenAllocator;

namespace {

constexpr size_t npos = Array::npos;

struct TreeShape {
    size_t height = 0; // 1 for a leaf root
    size_t leaves = 0;
    std::vector<NodeRef> nodes;
};

int64_t elem(const char* header, size_t i)
{
    return Array::get_from_header(header, i);
}

/// Checks every format rule of the tree under `ref` and answers its element
/// count. Records the depth of each leaf and every node ref (offsets included).
size_t check_subtree(const Allocator& alloc, NodeRef ref, bool is_root, size_t depth, TreeShape& shape,
                     size_t marker_elems)
{
    const char* h = alloc.translate(ref);
    shape.nodes.push_back(ref);
    const size_t n = NodeHeader::get_size(h);
    if (!NodeHeader::get_is_inner_bptree_node(h)) {
        EXPECT_GE(n, marker_elems);
        const size_t values = n - marker_elems;
        EXPECT_LE(values, 1000u);
        EXPECT_TRUE(is_root || values > 0) << "empty non-root leaf";
        if (shape.height == 0)
            shape.height = depth;
        EXPECT_EQ(shape.height, depth) << "leaves at different depths";
        ++shape.leaves;
        return values;
    }
    EXPECT_TRUE(NodeHeader::get_has_refs(h));
    EXPECT_FALSE(NodeHeader::get_context_flag(h));
    const size_t k = n - 2;
    EXPECT_GE(k, is_root ? 2u : 1u);
    EXPECT_LE(k, 1000u);
    const int64_t first = elem(h, 0);
    const int64_t total_tag = elem(h, n - 1);
    EXPECT_EQ(total_tag & 1, 1);
    std::vector<size_t> counts;
    size_t sum = 0;
    for (size_t i = 0; i < k; ++i) {
        counts.push_back(check_subtree(alloc, NodeRef(elem(h, i + 1)), false, depth + 1, shape, marker_elems));
        sum += counts.back();
    }
    EXPECT_EQ(size_t(total_tag / 2), sum);
    if (first & 1) {
        const size_t e = size_t(first / 2);
        for (size_t i = 0; i + 1 < k; ++i)
            EXPECT_EQ(counts[i], e) << "compact child " << i;
        EXPECT_GE(counts.back(), 1u);
        EXPECT_LE(counts.back(), e);
    }
    else {
        const char* off = alloc.translate(NodeRef(first));
        shape.nodes.push_back(NodeRef(first));
        EXPECT_FALSE(NodeHeader::get_is_inner_bptree_node(off));
        EXPECT_FALSE(NodeHeader::get_has_refs(off));
        EXPECT_EQ(NodeHeader::get_size(off), k - 1);
        size_t end = 0;
        for (size_t i = 0; i + 1 < k; ++i) {
            end += counts[i];
            EXPECT_EQ(size_t(elem(off, i)), end) << "offset " << i;
        }
    }
    return sum;
}

TreeShape check_tree(const Allocator& alloc, NodeRef root, size_t expected_size, size_t marker_elems = 0)
{
    TreeShape shape;
    EXPECT_EQ(check_subtree(alloc, root, true, 1, shape, marker_elems), expected_size);
    return shape;
}

/// A tree under a root slot in a test allocator.
template <class T>
struct TreeFixture {
    TestAllocator alloc;
    RootSlot slot;
    BpTree<T> tree{alloc};

    TreeFixture()
    {
        tree.create();
        tree.set_parent(&slot, 0);
        slot.ref = tree.get_ref();
    }
    ~TreeFixture() { tree.destroy(); }

    const char* root_header() const { return alloc.translate(tree.get_ref()); }
    TreeShape check(size_t expected_size)
    {
        EXPECT_EQ(slot.ref, tree.get_ref());
        return check_tree(alloc, tree.get_ref(), expected_size, BpTree<T>::leaf_header_elems);
    }
};
using Fixture = TreeFixture<int64_t>;

template <class T>
T random_value(std::mt19937_64& rng)
{
    if constexpr (!std::is_same_v<T, int64_t>) {
        if (rng() % 5 == 0)
            return T();
        return T(random_value<int64_t>(rng));
    }
    switch (rng() % 5) {
        case 0: return int64_t(rng() % 4);
        case 1: return int64_t(rng() % 200) - 100;
        case 2: return int64_t(rng() % 100000);
        case 3: return int64_t(rng() % 3000000000) - 1500000000;
        default: return int64_t(rng());
    }
}

} // namespace

// The tree against a std::vector through inserts, sets and erases that cross
// leaf splits, an inner-node split and root collapses, with commits in between
// so that every path also runs through copy-on-write.
template <class T>
void differential_against_vector()
{
    const uint64_t seed = ombix::test::test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);

    TreeFixture<T> f;
    std::vector<T> model;
    const size_t full_leaf = 1000 + BpTree<T>::leaf_header_elems;
    size_t max_height = 0;
    size_t collapses = 0;
    size_t last_height = 1;

    auto verify = [&] {
        ASSERT_EQ(f.tree.size(), model.size());
        for (size_t i = 0; i < model.size(); ++i)
            ASSERT_EQ(f.tree.get(i), model[i]) << "at " << i;
        // First match over random ranges, for values present and absent.
        for (int k = 0; k < 8 && !model.empty(); ++k) {
            const T v = k % 2 ? model[rng() % model.size()] : random_value<T>(rng);
            const size_t b = rng() % (model.size() + 1);
            const size_t e = k % 3 == 0 ? npos : b + rng() % (model.size() - b + 1);
            const auto end = e == npos ? model.end() : model.begin() + e;
            const auto it = std::find(model.begin() + b, end, v);
            const size_t expected = it == end ? npos : size_t(it - model.begin());
            ASSERT_EQ(f.tree.find_first(v, b, e), expected) << "range " << b << ".." << e;
        }
        const TreeShape shape = f.check(model.size());
        // Checks come every few steps, so one gap may cover several collapses.
        if (shape.height < last_height)
            collapses += last_height - shape.height;
        last_height = shape.height;
        max_height = std::max(max_height, shape.height);
        // No leaks: every writable block is a node of the tree.
        const std::set<NodeRef> freed(f.alloc.m_freed_read_only.begin(), f.alloc.m_freed_read_only.end());
        size_t writable = 0;
        for (NodeRef r : shape.nodes) {
            writable += !f.alloc.is_read_only(r);
            ASSERT_EQ(freed.count(r), 0u) << "tree uses a freed node";
        }
        ASSERT_EQ(writable, f.alloc.live_writable());
    };

    // An insert that splits a full leaf at its last index leaves the old leaf full
    // and makes a one-element leaf, so leaves (and inner splits) come quickly.
    size_t last_hot = 0;
    auto hot_position = [&]() -> size_t {
        if (f.tree.root_is_leaf())
            return f.tree.size() == 1000 ? 999 : model.size();
        for (int attempt = 0; attempt < 20; ++attempt) {
            const size_t q = attempt == 0 && last_hot < model.size() ? last_hot : rng() % model.size();
            const auto p = f.tree.root_as_node().get_bptree_leaf(q);
            if (NodeHeader::get_size(p.first.m_addr) == full_leaf)
                return last_hot = q - p.second + 999;
        }
        return model.size(); // appends leave full leaves behind
    };

    const int phases[][7] = {
        // weights: append, insert, hot insert, set, erase, erase last, move last over
        {5, 5, 80, 4, 3, 2, 1},
        {10, 20, 0, 20, 25, 10, 15},
        {0, 5, 0, 10, 45, 20, 20},
    };
    // Growth goes on until the root has split as an inner node; shrinking until
    // the tree is empty again.
    const size_t phase_ops[] = {5000, 2000, 100000};
    for (size_t phase = 0; phase < 3; ++phase) {
        std::discrete_distribution<int> pick(std::begin(phases[phase]), std::end(phases[phase]));
        for (size_t step = 0; step < phase_ops[phase]; ++step) {
            if (phase == 0 && max_height >= 3 && step % 149 == 1)
                break;
            if (phase == 2 && model.empty())
                break;
            int op = pick(rng);
            if (model.empty())
                op = 0;
            const T v = random_value<T>(rng);
            switch (op) {
                case 0:
                    f.tree.insert(npos, v);
                    model.push_back(v);
                    break;
                case 1: {
                    const size_t n = rng() % (model.size() + 1);
                    f.tree.insert(n, v);
                    model.insert(model.begin() + n, v);
                    break;
                }
                case 2: {
                    // A burst at one place: each insert splits off another leaf.
                    const size_t n = hot_position();
                    for (int i = 0; i < 50; ++i) {
                        f.tree.insert(n, v);
                        model.insert(model.begin() + n, v);
                    }
                    break;
                }
                case 3: {
                    const size_t n = rng() % model.size();
                    f.tree.set(n, v);
                    model[n] = v;
                    break;
                }
                case 4: {
                    const size_t n = rng() % model.size();
                    f.tree.erase(n, n + 1 == model.size());
                    model.erase(model.begin() + n);
                    break;
                }
                case 5:
                    f.tree.erase(model.size() - 1, true);
                    model.pop_back();
                    break;
                case 6: {
                    const size_t n = rng() % model.size();
                    f.tree.move_last_over(n, model.size() - 1);
                    model[n] = model.back();
                    model.pop_back();
                    break;
                }
            }
            if (step % 149 == 0) {
                ASSERT_NO_FATAL_FAILURE(verify());
            }
            if (step % 499 == 0) {
                // A commit: everything so far becomes read-only.
                ASSERT_TRUE(f.alloc.frozen_blocks_unchanged());
                f.alloc.freeze();
            }
        }
        ASSERT_NO_FATAL_FAILURE(verify());
        if (phase == 0) {
            EXPECT_GE(max_height, 3u) << "no inner-node split happened";
        }
    }
    EXPECT_TRUE(model.empty());
    EXPECT_GE(collapses, 2u) << "the root never collapsed";
    EXPECT_TRUE(f.tree.root_is_leaf());
}

TEST(BpTree, DifferentialAgainstVector)
{
    differential_against_vector<int64_t>();
}

TEST(BpTree, NullableDifferentialAgainstVector)
{
    differential_against_vector<util::Optional<int64_t>>();
}

// Appending a run of one value, or a sequence of values, in a call leaves the
// tree as the same number of single appends would: the same leaves, forms,
// widths and totals, whether it fills a root leaf, crosses leaf boundaries or
// starts in a committed tree, with values of either sign.
template <class T>
void run_appends_match_single_appends(const std::vector<size_t>& runs)
{
    TreeFixture<T> by_run, by_sequence, one_by_one, sequence_one_by_one;
    auto expect_same = [](TreeFixture<T>& got, TreeFixture<T>& expected, size_t total) {
        got.check(total);
        ASSERT_EQ(ombix::test::tree_layout(got.alloc, got.tree.get_ref()),
                  ombix::test::tree_layout(expected.alloc, expected.tree.get_ref()));
        for (size_t i = 0; i < total; ++i)
            ASSERT_EQ(got.tree.get(i), expected.tree.get(i)) << "at " << i;
    };
    size_t total = 0;
    for (size_t k = 0; k < runs.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "run " << k);
        const T v = k % 3 == 1 ? T() : T(int64_t(k + 7));
        std::vector<T> sequence;
        for (size_t i = 0; i < runs[k]; ++i)
            sequence.push_back(i % 7 == 3 ? T() : T(i % 5 == 1 ? -int64_t(total + i) : int64_t(total + i)));
        by_run.tree.insert(npos, v, runs[k]);
        by_sequence.tree.append(sequence.data(), sequence.size());
        for (size_t i = 0; i < runs[k]; ++i) {
            one_by_one.tree.insert(npos, v);
            sequence_one_by_one.tree.insert(npos, sequence[i]);
        }
        total += runs[k];
        ASSERT_NO_FATAL_FAILURE(expect_same(by_run, one_by_one, total));
        ASSERT_NO_FATAL_FAILURE(expect_same(by_sequence, sequence_one_by_one, total));
        // A commit: the next run starts in read-only nodes.
        for (TreeFixture<T>* f : {&by_run, &by_sequence, &one_by_one, &sequence_one_by_one}) {
            ASSERT_TRUE(f->alloc.frozen_blocks_unchanged());
            f->alloc.freeze();
        }
    }
}

TEST(BpTree, RunAppendsMatchSingleAppends)
{
    const std::vector<size_t> runs = {2, 997, 1, 1000, 1001, 2500, 3, 999};
    run_appends_match_single_appends<int64_t>(runs);
    run_appends_match_single_appends<util::Optional<int64_t>>(runs);
    run_appends_match_single_appends<double>(runs);
    // Past a million elements the root's children are inner nodes.
    run_appends_match_single_appends<int64_t>({5, 1000 * 1000 + 10, 2000});
}

TEST(BpTree, AppendsKeepCompactForm)
{
    Fixture f;
    for (int64_t i = 0; i < 1001; ++i)
        f.tree.insert(npos, i);
    f.check(1001);
    const char* root = f.root_header();
    ASSERT_TRUE(NodeHeader::get_is_inner_bptree_node(root));
    EXPECT_EQ(NodeHeader::get_size(root), 4u); // E, two children, total
    EXPECT_EQ(elem(root, 0), 2001);
    EXPECT_EQ(elem(root, 3), 2003);
    EXPECT_EQ(NodeHeader::get_size(f.alloc.translate(NodeRef(elem(root, 1)))), 1000u);
    EXPECT_EQ(NodeHeader::get_size(f.alloc.translate(NodeRef(elem(root, 2)))), 1u);

    // Erasing the last element keeps it compact; any other position turns the
    // path general.
    f.tree.erase(1000, true);
    EXPECT_EQ(f.tree.size(), 1000u);
    EXPECT_TRUE(f.tree.root_is_leaf()) << "root with one child collapses to the leaf";
    for (int64_t i = 1000; i < 2500; ++i)
        f.tree.insert(npos, i);
    f.tree.erase(npos, true);
    EXPECT_EQ(elem(f.root_header(), 0) & 1, 1);
    f.tree.erase(5);
    EXPECT_EQ(elem(f.root_header(), 0) & 1, 0);
    f.check(2498);
    EXPECT_EQ(f.tree.get(5), 6);
}

// A position at the end of a child goes to the end of that child on insertion,
// while a lookup of the same position finds the start of the next child.
TEST(BpTree, InsertAtChildBoundaryGoesLeft)
{
    Fixture f;
    for (int64_t i = 0; i < 2000; ++i)
        f.tree.insert(npos, i);
    f.tree.insert(1500, -1); // general form; children hold 1000 and 1001
    ASSERT_EQ(elem(f.root_header(), 0) & 1, 0);
    f.tree.insert(1000, -2);
    const TreeShape shape = f.check(2002);
    EXPECT_EQ(shape.leaves, 4u) << "the full first leaf split";
    EXPECT_EQ(f.tree.get(1000), -2);
    EXPECT_EQ(f.tree.get(999), 999);
    EXPECT_EQ(f.tree.get(1001), 1000);
    // The full first leaf split with the value alone in its new right sibling.
    const auto p = f.tree.root_as_node().get_bptree_leaf(1000);
    EXPECT_EQ(p.second, 0u);
    EXPECT_EQ(NodeHeader::get_size(p.first.m_addr), 1u);
}

namespace {

/// A tree of values 0, 1, 2, ... of the given leaf sizes, built with general
/// inner nodes (inserting in the middle converts the path).
void build_leaves(Fixture& f, const std::vector<size_t>& leaf_sizes, std::vector<int64_t>& model)
{
    // Grow by appends into full leaves, then cut each leaf down from its end.
    size_t total = 0;
    for (size_t s : leaf_sizes)
        total += s;
    for (size_t i = 0; i < leaf_sizes.size() * 1000; ++i)
        f.tree.insert(npos, 0);
    size_t end = leaf_sizes.size() * 1000;
    for (size_t leaf = leaf_sizes.size(); leaf-- > 0;) {
        for (size_t n = 1000; n > leaf_sizes[leaf]; --n)
            f.tree.erase(leaf * 1000 + n - 1, --end == f.tree.size());
    }
    model.clear();
    for (size_t i = 0; i < total; ++i) {
        f.tree.set(i, int64_t(i) * 3 - 7);
        model.push_back(int64_t(i) * 3 - 7);
    }
}

std::vector<int64_t> read_written(const MemoryWriter& out, NodeRef ref, size_t expected_size)
{
    WrittenAllocator alloc(out);
    check_tree(alloc, ref, expected_size);
    BpTree<int64_t> tree(alloc);
    tree.init_from_ref(alloc, ref);
    std::vector<int64_t> values;
    for (size_t i = 0; i < tree.size(); ++i)
        values.push_back(tree.get(i));
    return values;
}

} // namespace

// Every slice of a multi-leaf tree is written as a valid self-contained tree
// holding exactly the slice's values.
TEST(BpTree, WriteSlices)
{
    Fixture f;
    std::vector<int64_t> model;
    build_leaves(f, {1000, 1000, 300, 1000, 999, 5, 1000}, model);
    const size_t n = model.size();
    f.check(n);
    struct Case {
        size_t offset, size;
        size_t expected_leaves; // 0: don't care
    };
    const Case cases[] = {
        {0, 0, 1},        {17, 0, 1},      {10, 20, 1},  {2300, 1000, 1}, {0, 1000, 1},
        {999, 2, 2},      {500, 2000, 4},  {0, n, 7},    {1, n - 1, 7},   {2000, 1310, 0},
        {4298, 7, 0},     {n - 1, 1, 1},
    };
    for (const Case& c : cases) {
        MemoryWriter out;
        const NodeRef ref = f.tree.write(c.offset, c.size, n, out);
        const std::vector<int64_t> expected(model.begin() + c.offset, model.begin() + c.offset + c.size);
        EXPECT_EQ(read_written(out, ref, c.size), expected) << "slice " << c.offset << "+" << c.size;
        if (c.expected_leaves) {
            WrittenAllocator alloc(out);
            EXPECT_EQ(check_tree(alloc, ref, c.size).leaves, c.expected_leaves)
                << "slice " << c.offset << "+" << c.size;
        }
    }
}

// Full leaves followed by a short one that is not last give a general node
// whose offsets are the cumulative ends; a slice starting inside a leaf does too.
TEST(BpTree, WriteSliceForms)
{
    Fixture f;
    std::vector<int64_t> model;
    build_leaves(f, {1000, 1000, 400, 1000}, model);
    {
        MemoryWriter out;
        const NodeRef ref = f.tree.write(0, model.size(), model.size(), out);
        WrittenAllocator alloc(out);
        const char* root = alloc.translate(ref);
        const int64_t first = elem(root, 0);
        ASSERT_EQ(first & 1, 0) << "expected general form";
        const char* offsets = alloc.translate(NodeRef(first));
        ASSERT_EQ(NodeHeader::get_size(offsets), 3u);
        EXPECT_EQ(elem(offsets, 0), 1000);
        EXPECT_EQ(elem(offsets, 1), 2000);
        EXPECT_EQ(elem(offsets, 2), 2400);
    }
    {
        // Only the first (partial) leaf is short: still general, since it is not last.
        MemoryWriter out;
        const NodeRef ref = f.tree.write(10, 2000, model.size(), out);
        WrittenAllocator alloc(out);
        EXPECT_EQ(elem(alloc.translate(ref), 0) & 1, 0);
    }
    {
        // Full leaves with a short last one stay compact.
        MemoryWriter out;
        const NodeRef ref = f.tree.write(0, 2200, model.size(), out);
        WrittenAllocator alloc(out);
        EXPECT_EQ(elem(alloc.translate(ref), 0), 2001);
        EXPECT_EQ(read_written(out, ref, 2200), std::vector<int64_t>(model.begin(), model.begin() + 2200));
    }
}

// A slice of a tree with two inner levels: written levels are compact where the
// source children are full.
TEST(BpTree, WriteTwoLevels)
{
    TestAllocator alloc;
    BpTree<int64_t> tree(alloc);
    tree.create();
    const size_t n = 1000 * 1000 + 1500;
    for (size_t i = 0; i < n; ++i)
        tree.insert(npos, int64_t(i % 7));
    MemoryWriter out;
    const NodeRef ref = tree.write(0, n, n, out);
    WrittenAllocator written(out);
    const TreeShape shape = check_tree(written, ref, n);
    EXPECT_EQ(shape.height, 3u);
    EXPECT_EQ(elem(written.translate(ref), 0), 2 * 1000000 + 1);
    BpTree<int64_t> copy(written);
    copy.init_from_ref(written, ref);
    for (size_t i : {size_t(0), size_t(999999), size_t(1000000), n - 1})
        EXPECT_EQ(copy.get(i), int64_t(i % 7));
    tree.destroy();
}

// Nullable trees: nulls survive splits, slices and erasure to an empty leaf that
// keeps its marker.
TEST(BpTree, NullableTreeEdges)
{
    using Opt = util::Optional<int64_t>;
    TreeFixture<Opt> f;
    std::vector<Opt> model;
    for (int64_t i = 0; i < 2500; ++i) {
        const Opt v = i % 3 == 0 ? Opt() : Opt(i % 3 == 1 ? i : -i * 1000000007);
        f.tree.insert(npos, v);
        model.push_back(v);
    }
    // A value equal to a leaf's current marker still reads as that value.
    const int64_t marker = Array::get_from_header(f.tree.root_as_node().get_bptree_leaf(1200).first.m_addr, 0);
    f.tree.set(1200, Opt(marker));
    model[1200] = Opt(marker);
    f.check(2500);
    for (size_t i = 0; i < model.size(); ++i)
        ASSERT_EQ(f.tree.get(i), model[i]) << i;

    MemoryWriter out;
    const NodeRef ref = f.tree.write(900, 1300, 2500, out);
    WrittenAllocator written(out);
    check_tree(written, ref, 1300, 1);
    BpTree<Opt> copy(written);
    copy.init_from_ref(written, ref);
    for (size_t i = 0; i < 1300; ++i)
        ASSERT_EQ(copy.get(i), model[900 + i]) << i;

    f.tree.clear();
    EXPECT_TRUE(f.tree.root_is_leaf());
    EXPECT_EQ(f.tree.size(), 0u);
    EXPECT_EQ(NodeHeader::get_size(f.root_header()), 1u) << "an empty nullable leaf holds its marker";
    f.tree.insert(npos, Opt());
    f.tree.insert(0, Opt(5));
    f.tree.erase(1);
    f.tree.erase(0);
    EXPECT_EQ(NodeHeader::get_size(f.root_header()), 1u);
    EXPECT_EQ(f.alloc.live_writable(), 1u);
}


// Sets that walk the rows in order, as a bulk write does, find their leaf
// without a descent while nothing else changed; between the runs of sets come
// the changes that move rows or nodes: inserts and erases before, inside and
// after the leaf just written, values that widen that leaf, sets of another
// tree on the same allocator, and commits. Every set must land on its row.
//
// With `own_changes` both trees count their own changes, as a table's columns
// do, so that the cursor of one outlives the changes of the other; appends at
// the end then go through the cursor too, and a second accessor over the
// tree's nodes changes them behind the first one's back.
template <class T>
void sets_in_order_follow_changes(size_t initial, size_t rounds, bool own_changes = false)
{
    const uint64_t seed = ombix::test::test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed << (own_changes ? ", own changes" : ""));
    std::mt19937_64 rng(seed);

    TreeFixture<T> f;
    RootSlot other_slot;
    BpTree<T> other(f.alloc);
    other.create();
    other.set_parent(&other_slot, 0);
    if (own_changes) {
        f.tree.count_own_changes();
        other.count_own_changes();
    }
    f.tree.insert(npos, T(), initial);
    other.insert(npos, T(), 3000);
    std::vector<T> model(initial, T());

    auto check_window = [&](size_t center) {
        ASSERT_EQ(f.tree.size(), model.size());
        const size_t begin = center > 1500 ? center - 1500 : 0;
        for (size_t i = begin; i < std::min(model.size(), center + 1500); ++i)
            ASSERT_EQ(f.tree.get(i), model[i]) << "row " << i;
    };
    size_t row = rng() % model.size();
    for (size_t round = 0; round < rounds; ++round) {
        for (size_t k = rng() % 60; k-- > 0;) {
            row %= model.size();
            const T v = random_value<T>(rng);
            f.tree.set(row, v);
            model[row] = v;
            ++row;
        }
        const size_t back = row - std::min<size_t>(row, rng() % 1200);
        const T v = random_value<T>(rng);
        switch (rng() % (own_changes ? 9 : 6)) {
            case 0: // rows move up under the next sets
                f.tree.insert(back, v);
                model.insert(model.begin() + back, v);
                break;
            case 1: // and down
                if (back < model.size() && model.size() > 1) {
                    f.tree.erase(back, back + 1 == model.size());
                    model.erase(model.begin() + back);
                }
                break;
            case 2:
                other.set(rng() % other.size(), v);
                break;
            case 3:
                ASSERT_TRUE(f.alloc.frozen_blocks_unchanged());
                f.alloc.freeze();
                break;
            case 4: // a burst that splits the leaf being written
                for (int i = 0; i < 40; ++i)
                    f.tree.insert(back, v);
                model.insert(model.begin() + back, 40, v);
                break;
            case 6: // rows appended one by one, the other tree's between them
                for (size_t i = rng() % 700; i-- > 0;) {
                    f.tree.insert(npos, v);
                    model.push_back(v);
                    other.insert(npos, v);
                    other.set(other.size() - 1, random_value<T>(rng));
                }
                row = model.size() - 1;
                break;
            case 7: { // a second accessor changes the nodes under the cursor
                BpTree<T> second(f.alloc);
                second.init_from_ref(f.alloc, f.slot.ref);
                second.set_parent(&f.slot, 0);
                const size_t at = std::min(row, model.size() - 1);
                f.tree.set(at, model[at]); // the cursor holds again after the attach
                if (second.get_ref() != f.slot.ref)
                    break;
                second.insert(back, v);
                model.insert(model.begin() + back, v);
                second.set(back, random_value<T>(rng));
                model[back] = second.get(back);
                // The first accessor's root follows (without a move of the
                // version of its own: the second accessor's changes must do that).
                f.tree.root().init_from_ref(f.slot.ref);
                break;
            }
            case 8: // the other tree's leaf splits
                for (int i = 0; i < 1000; ++i)
                    other.insert(i % 3 == 0 ? npos : other.size() / 2, v);
                break;
            default:
                break;
        }
        if (round % 50 == 0) {
            ASSERT_NO_FATAL_FAILURE(check_window(row));
        }
    }
    f.check(model.size());
    for (size_t i = 0; i < model.size(); ++i)
        ASSERT_EQ(f.tree.get(i), model[i]) << "row " << i;
    other.destroy();
}

TEST(BpTree, SetsInOrderFollowChanges)
{
    sets_in_order_follow_changes<int64_t>(5000, 3000);
    sets_in_order_follow_changes<util::Optional<int64_t>>(5000, 3000);
    sets_in_order_follow_changes<double>(5000, 3000);
    // Past a million elements the leaves hang from inner nodes below the root.
    sets_in_order_follow_changes<int64_t>(1000 * 1000 + 500, 600);
    sets_in_order_follow_changes<int64_t>(5000, 2000, true);
    sets_in_order_follow_changes<util::Optional<int64_t>>(5000, 1000, true);
    sets_in_order_follow_changes<double>(5000, 1000, true);
    sets_in_order_follow_changes<int64_t>(1000 * 1000 + 500, 300, true);
}

// A tree that counts its own changes keeps its cursor while another tree on
// the same allocator is written: a set or an append after the other tree's
// inserts, splits and sets reaches the held leaf without reading the root.
// The test turns the root's slot of that leaf to a copy of it, so that a
// descent would write into the copy.
template <class T>
void cursor_outlives_other_trees_changes(const char* what, void (*change_other)(BpTree<T>&, T))
{
    SCOPED_TRACE(what);
    TreeFixture<T> f;
    RootSlot other_slot;
    BpTree<T> other(f.alloc);
    other.create();
    other.set_parent(&other_slot, 0);
    f.tree.count_own_changes();
    other.count_own_changes();
    std::vector<T> model(2500, T(1));
    f.tree.insert(npos, T(1), model.size());
    other.insert(npos, T(1), 2990);
    ASSERT_FALSE(f.tree.root_is_leaf());
    ombix::test::DecoyLastLeaf decoy(f.tree.root());

    f.tree.set(2400, T(7)); // the cursor holds the last leaf
    model[2400] = T(7);
    change_other(other, T(3));

    decoy.aim();
    f.tree.set(2401, T(8));
    f.tree.insert(npos, T(9));
    f.tree.set(2500, T(10));
    decoy.restore();
    model[2401] = T(8);
    model.push_back(T(10));

    f.check(model.size());
    for (size_t i = 0; i < model.size(); ++i)
        ASSERT_EQ(f.tree.get(i), model[i]) << "row " << i;
    other.destroy();
}

template <class T>
void cursor_outlives_other_trees_changes_cases()
{
    cursor_outlives_other_trees_changes<T>("appends that split the last leaf", [](BpTree<T>& t, T v) {
        for (int i = 0; i < 20; ++i)
            t.insert(npos, v);
    });
    cursor_outlives_other_trees_changes<T>("inserts in the middle, a leaf split among them", [](BpTree<T>& t, T v) {
        for (int i = 0; i < 20; ++i)
            t.insert(500, v);
    });
    cursor_outlives_other_trees_changes<T>("sets that widen a leaf", [](BpTree<T>& t, T) {
        t.set(10, T(int64_t(1) << 40));
        t.set(2000, T(-5));
    });
}

TEST(BpTree, CursorOutlivesOtherTreesChanges)
{
    cursor_outlives_other_trees_changes_cases<int64_t>();
    cursor_outlives_other_trees_changes_cases<util::Optional<int64_t>>();
    cursor_outlives_other_trees_changes_cases<double>();
}

// A leaf holding fewer values than its parent counts (a damaged file) is
// reported on a set as on a read, and nothing is written past its end.
TEST(BpTree, SetInLeafShorterThanItsParentSaysIsDamage)
{
    Fixture f;
    f.tree.insert(npos, 7, 2500);
    char* leaf = f.tree.root_as_node().get_bptree_leaf(1500).first.m_addr;
    NodeHeader::set_size(leaf, 900);
    EXPECT_THROW(f.tree.get(1950), InvalidDatabase);
    EXPECT_THROW(f.tree.set(1950, 8), InvalidDatabase);
    EXPECT_EQ(Array::get_from_header(leaf, 950), 7);
    f.tree.set(1500, 9);
    EXPECT_EQ(f.tree.get(1500), 9);
    NodeHeader::set_size(leaf, 1000);
}

} // namespace test_bptree
