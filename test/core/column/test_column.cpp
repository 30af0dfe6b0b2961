/*
 * Exercises the parts of ColumnBase that work on bare node refs: building a tree from an element
 * count, and finding a column's size from its type and ref. FillHandler supplies the leaves while
 * ColumnBase::create adds the inner nodes, and small helpers read the result straight from the
 * node headers. The tests also check that no writable block stays behind, so whatever they build
 * must be destroyed first or, after a throw, have been freed by create itself.
 */
#include "core/column/column.hpp"

#include "core/column/bptree.hpp"
#include "test/support/test_allocator.hpp"

#include <gtest/gtest.h>

using namespace ombix;
using ombix::test::TestAllocator;

namespace {

/// Leaves of `count` copies of one integer.
class FillHandler : public ColumnBase::CreateHandler {
public:
    // The allocator is held by reference and must outlive the handler. It has to be the one passed
    // to ColumnBase::create, because the refs from create_leaf are resolved there.
    FillHandler(Allocator& alloc, int64_t value)
        : m_alloc(alloc)
        , m_value(value)
    {
    }
    NodeRef create_leaf(size_t count) override
    {
        return Array::create_node(Array::NodeType::plain, false, Array::WidthType::bit_count, count, m_value,
                                  m_alloc)
            .m_ref;
    }
private:
    Allocator& m_alloc;
    int64_t m_value;
};

// Returns the slot as stored. In an inner node that is either a child ref or a tagged integer
// 2*n+1, so 1000 reads as 2001.
int64_t elem(const Allocator& alloc, NodeRef ref, size_t i)
{
    return Array::get_from_header(alloc.translate(ref), i);
}
size_t count(const Allocator& alloc, NodeRef ref)
{
    return NodeHeader::get_size(alloc.translate(ref));
}
bool inner(const Allocator& alloc, NodeRef ref)
{
    return NodeHeader::get_is_inner_bptree_node(alloc.translate(ref));
}

// Frees the node and the nodes its slots refer to, so callers pass roots only; passing a child as
// well would free it twice.
void destroy(Allocator& alloc, NodeRef ref)
{
    Array a(alloc);
    a.init_from_ref(ref);
    a.destroy_tree();
}

} // namespace

TEST(ColumnBase, CreateBuildsCompactTrees)
{
    TestAllocator alloc;
    FillHandler fill(alloc, 7);

    const NodeRef empty = ColumnBase::create(alloc, 0, fill);
    EXPECT_FALSE(inner(alloc, empty));
    EXPECT_EQ(count(alloc, empty), 0u);

    const NodeRef full = ColumnBase::create(alloc, 1000, fill);
    EXPECT_FALSE(inner(alloc, full));
    EXPECT_EQ(count(alloc, full), 1000u);

    const NodeRef two = ColumnBase::create(alloc, 1001, fill);
    ASSERT_TRUE(inner(alloc, two));
    // One element over the leaf limit of 1000 gives four slots: the tagged elements per child
    // (2*1000+1), two child refs and the tagged total (2*1001+1).
    EXPECT_EQ(count(alloc, two), 4u);
    EXPECT_EQ(elem(alloc, two, 0), 2001);
    EXPECT_EQ(count(alloc, NodeRef(elem(alloc, two, 1))), 1000u);
    EXPECT_EQ(count(alloc, NodeRef(elem(alloc, two, 2))), 1u);
    EXPECT_EQ(elem(alloc, two, 3), 2003);

    // Two levels: the second child subtree has the full height, with one leaf.
    const NodeRef big = ColumnBase::create(alloc, 1000001, fill);
    ASSERT_TRUE(inner(alloc, big));
    EXPECT_EQ(count(alloc, big), 4u);
    EXPECT_EQ(elem(alloc, big, 0), 2 * 1000000 + 1);
    EXPECT_EQ(elem(alloc, big, 3), 2 * 1000001 + 1);
    const NodeRef left = NodeRef(elem(alloc, big, 1));
    const NodeRef right = NodeRef(elem(alloc, big, 2));
    ASSERT_TRUE(inner(alloc, left));
    // 1000 leaf refs plus the leading and trailing integer slots.
    EXPECT_EQ(count(alloc, left), 1002u);
    EXPECT_EQ(elem(alloc, left, 0), 2001);
    EXPECT_EQ(elem(alloc, left, 1001), 2 * 1000000 + 1);
    ASSERT_TRUE(inner(alloc, right));
    EXPECT_EQ(count(alloc, right), 3u);
    // The total covers this subtree alone: one element, tagged as 2*1+1.
    EXPECT_EQ(elem(alloc, right, 2), 3);
    EXPECT_EQ(count(alloc, NodeRef(elem(alloc, right, 1))), 1u);

    // The trees read back through the tree accessor.
    BpTree<int64_t> tree(alloc);
    tree.init_from_ref(alloc, big);
    EXPECT_EQ(tree.size(), 1000001u);
    // Row 1000000 is the lone element of the right subtree; row 123456 lies in the left one, in
    // leaf 123 at offset 456.
    EXPECT_EQ(tree.get(1000000), 7);
    EXPECT_EQ(tree.get(123456), 7);

    for (NodeRef r : {empty, full, two, big})
        destroy(alloc, r);
    EXPECT_EQ(alloc.live_writable(), 0u);
}

// A throw leaves the caller without a ref, so create has to free the leaves and inner nodes
// finished so far. 1002000 elements need 1002 leaves, 1000 under the first inner node and 2 under
// the second, so the larger values fail late in the build.
TEST(ColumnBase, CreateFreesPartialTreeOnFailure)
{
    TestAllocator alloc;
    FillHandler fill(alloc, 1);
    // Every allocation of a two-level build in turn: leaves and inner nodes.
    for (int fail_at : {0, 1, 2, 3, 5, 999, 1000, 1001, 1002, 1003, 1004, 1005, 1006}) {
        alloc.fail_after(fail_at);
        EXPECT_THROW(ColumnBase::create(alloc, 1002000, fill), std::bad_alloc) << fail_at;
        EXPECT_EQ(alloc.live_writable(), 0u) << "leak after failing allocation " << fail_at;
    }
    alloc.fail_after(-1);
}

TEST(ColumnBase, SizeFromTypeAndRef)
{
    TestAllocator alloc;
    FillHandler fill(alloc, 3);
    const NodeRef leaf = ColumnBase::create(alloc, 10, fill);
    const NodeRef tree = ColumnBase::create(alloc, 2500, fill);

    // An empty nullable-integer leaf holds only its null marker.
    const NodeRef nullable_empty =
        Array::create_node(Array::NodeType::plain, false, Array::WidthType::bit_count, 1, 0, alloc).m_ref;
    // A medium-string or small-blob leaf: element 0 refers to its offsets node.
    Array offsets(alloc);
    // Four offsets stand for four values, although the leaf that refers to them has a single slot.
    offsets.create();
    for (int64_t i = 0; i < 4; ++i)
        offsets.insert(size_t(i), i * 3);
    Array long_leaf(alloc);
    long_leaf.create(Array::NodeType::has_refs);
    long_leaf.insert(0, int64_t(offsets.get_ref()));
    // A big-blob leaf: has refs and the context flag.
    Array big_blobs(alloc);
    // The context flag tells this leaf from the previous one: its own slots are counted, giving 5,
    // instead of following slot 0.
    big_blobs.create(Array::NodeType::has_refs, true);
    for (int i = 0; i < 5; ++i)
        big_blobs.insert(size_t(i), 0);
    // Timestamp and mixed tops: element 0 is the sub-column that gives the count.
    const NodeRef seconds_leaf =
        Array::create_node(Array::NodeType::plain, false, Array::WidthType::bit_count, 8, 0, alloc).m_ref;
    Array top(alloc);
    top.create(Array::NodeType::has_refs);
    top.insert(0, int64_t(seconds_leaf));

    struct Case {
        ColumnType type;
        NodeRef ref;
        bool nullable;
        size_t expected;
    };
    // For a nullable column a root leaf counts one less, for its null marker: 10 gives 9, 1 gives
    // 0, and the sub-column of 8 gives 7. An inner root's total is taken as it is, so 2500 stays
    // 2500. The last three type values yield 0 even with a filled node.
    const Case cases[] = {
        {col_type_Int, leaf, false, 10},
        {col_type_Int, tree, false, 2500},
        {col_type_Bool, tree, true, 2500},
        {col_type_OldDateTime, leaf, true, 9},
        {col_type_Int, nullable_empty, true, 0},
        {col_type_Double, tree, false, 2500},
        {col_type_Link, leaf, false, 10},
        {col_type_String, leaf, false, 10},
        {col_type_String, long_leaf.get_ref(), false, 4},
        {col_type_String, tree, false, 2500},
        {col_type_Binary, long_leaf.get_ref(), false, 4},
        {col_type_Binary, big_blobs.get_ref(), false, 5},
        {col_type_Timestamp, top.get_ref(), true, 7},
        {col_type_Mixed, top.get_ref(), false, 8},
        {ColumnType(11), leaf, false, 0},
        {ColumnType(15), leaf, false, 0},
        {ColumnType(100), tree, false, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ColumnBase::get_size_from_type_and_ref(c.type, c.ref, alloc, c.nullable), c.expected)
            << "type " << c.type << " nullable " << c.nullable;

    // The offsets node and seconds_leaf are not listed, since destroying long_leaf and top frees
    // them too.
    for (NodeRef r : {leaf, tree, nullable_empty, long_leaf.get_ref(), big_blobs.get_ref(), top.get_ref()})
        destroy(alloc, r);
    EXPECT_EQ(alloc.live_writable(), 0u);
}
