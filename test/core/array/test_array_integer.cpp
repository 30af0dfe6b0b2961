/*
 * Checks the nullable integer leaf, which keeps a marker in element 0 and stores a null as a copy
 * of it. IntNullOps adapts the leaf to the shared leaf checks, which reach it by node ref, while
 * the remaining tests build leaves by hand and pin down widths, markers and bytes. Both sides
 * speak std::optional, with read() and as_value() translating to and from the leaf's own value
 * type. Leaves built by hand are freed by an explicit destroy_tree().
 */
#include "core/array/array_integer.hpp"

#include "test/support/leaf_test_util.hpp"

#include <optional>

using namespace ombix;
using namespace ombix::test;

namespace {

std::optional<int64_t> read(const ArrayIntNull& a, size_t i)
{
    const auto v = a.get(i);
    return v ? std::optional<int64_t>(*v) : std::nullopt;
}

ArrayIntNull::value_type as_value(const std::optional<int64_t>& v)
{
    return v ? ArrayIntNull::value_type(*v) : ArrayIntNull::value_type();
}

/// Below width 64 the marker is the width's upper bound. (That at 64 it
/// equals no value is what the comparison with the model shows.)
void check_marker(const ArrayIntNull& a)
{
    if (a.get_width() < 64) {
        EXPECT_EQ(a.null_value(), Array::max_value_for_width(a.get_width()));
    }
}

// Each call opens a new accessor on the ref it is given, so the ref is what carries a leaf from
// one call to the next. Calls that change the leaf take the ref by reference, because a change can
// move the node and the caller's copy has to follow.
struct IntNullOps {
    using Value = std::optional<int64_t>;
    // The aggregate IntNullOps{true, alloc} below fills the members in this order, so a new field
    // in front would shift both arguments.
    bool can_erase = true;
    Allocator& alloc = Allocator::default_instance();

    ArrayIntNull at(NodeRef ref)
    {
        ArrayIntNull a(alloc);
        a.init_from_ref(ref);
        return a;
    }
    NodeRef create()
    {
        return ArrayIntNull::create_node(Array::NodeType::plain, false, 0, util::none, alloc).m_ref;
    }
    void destroy(NodeRef ref)
    {
        at(ref).destroy_tree();
    }
    size_t size(NodeRef ref)
    {
        return at(ref).size();
    }
    Value get(NodeRef ref, size_t i)
    {
        ArrayIntNull a = at(ref);
        check_marker(a);
        return read(a, i);
    }
    NodeRef insert_or_split(NodeRef& ref, size_t i, const Value& v, BpTreeInsertState& state)
    {
        ArrayIntNull a = at(ref);
        // Built before the call, since the return expression itself changes the leaf and leaves no
        // later statement for a write-back like the one in set(). Being declared after a, it is
        // also destroyed before a.
        const KeepRef<ArrayIntNull> keep(a, ref);
        return a.leaf_insert_or_split(i, as_value(v), state);
    }
    void set(NodeRef& ref, size_t i, const Value& v)
    {
        ArrayIntNull a = at(ref);
        a.set(i, as_value(v));
        ref = a.get_ref();
    }
    void erase(NodeRef& ref, size_t i)
    {
        ArrayIntNull a = at(ref);
        a.erase(i);
        ref = a.get_ref();
    }
    Value random_value(std::mt19937& rng)
    {
        if (rng() % 6 == 0)
            return std::nullopt;
        // Mostly small values, now and then the bound of some width (the next
        // marker), a negative or a 64-bit value, so the marker keeps moving.
        switch (rng() % 8) {
            // The shift yields the widths 1, 2, 4 up to 64. Width 4 gives 15, for example, which a
            // leaf of width 4 cannot store without moving its marker.
            case 0: return Array::max_value_for_width(size_t(1) << (rng() % 7));
            // The cast comes before the minus, as negating the unsigned remainder would wrap
            // around.
            case 1: return -int64_t(rng() % 1000);
            case 2: return int64_t((uint64_t(rng()) << 32) | rng());
            default: return int64_t(rng() % 16);
        }
    }
};

} // namespace

TEST(ArrayIntNull, DifferentialAgainstVector)
{
    IntNullOps ops;
    run_leaf_differential(ops, test_seed(), 4000);
}

// A wider value widens the cut-back leaf; failing there must leave it whole.
TEST(ArrayIntNull, FailedSplitLeavesTheLeafWhole)
{
    TestAllocator alloc;
    IntNullOps ops{true, alloc};
    // The filler runs from 0 to 99 and fits width 8 below the marker 127, while 1 << 40 needs
    // width 64.
    check_failed_splits<IntNullOps>(
        ops, alloc, [](size_t i) -> IntNullOps::Value { return int64_t(i % 100); }, 600, int64_t(1) << 40);
}

TEST(ArrayIntNull, CreateWithDefault)
{
    Allocator& alloc = Allocator::default_instance();
    struct Case {
        std::optional<int64_t> value;
        size_t width;
        int64_t marker;
    };
    // The width must leave the marker free for nulls, so a value equal to a width's bound takes
    // the next width: 5 fits width 4 with marker 15, but 15 itself needs width 8. Zero needs width
    // 1 for the same reason, and -1 starts at width 8. INT64_MAX has no wider width to go to, so
    // the marker gives way and becomes INT64_MAX - 1.
    const Case cases[] = {
        {std::nullopt, 0, 0}, {0, 1, 1}, {5, 4, 15}, {15, 8, 127}, {127, 16, 32767}, {-1, 8, 127},
        {INT64_MAX, 64, INT64_MAX ^ 1},
    };
    for (const Case& c : cases) {
        ArrayIntNull a(alloc);
        a.create(Array::NodeType::plain, false, 3, as_value(c.value));
        EXPECT_EQ(a.size(), 3u);
        EXPECT_EQ(a.get_width(), c.width);
        EXPECT_EQ(a.null_value(), c.marker);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(read(a, i), c.value);
        a.destroy_tree();
    }
}

TEST(ArrayIntNull, GoldenLayout)
{
    ArrayIntNull a(Allocator::default_instance());
    a.create();
    EXPECT_EQ(node_bytes(a.get_header()), (std::vector<uint8_t>{0x00, 0, 0, 1})); // the marker alone, width 0
    // The 5 takes the leaf from width 0 to 4, and the null and the 0 then fit as they are. The
    // count byte ends at 4 because the marker counts as an element of the node.
    a.add(5);
    a.add(util::none);
    a.add(0);
    // Width 4 (code 3): marker 15, then 5, 15 (null), 0, low nibble first.
    EXPECT_EQ(node_bytes(a.get_header()), (std::vector<uint8_t>{0x03, 0, 0, 4, 0x5F, 0x0F}));
    a.destroy_tree();
}

// Storing the marker's own value (or one the width cannot hold) moves the
// marker to the next width's bound and rewrites every null; from 32 bits on
// a 64-bit marker that equals no value is searched.
TEST(ArrayIntNull, NullMarkerMoves)
{
    struct Case {
        std::vector<int64_t> values; // before the null and the trigger
        int64_t trigger;
        size_t width_before, width_after;
        int64_t marker_after; // 0 for "searched"
    };
    const Case cases[] = {
        {{3}, 15, 4, 8, 127},
        {{3}, -1, 4, 8, 127},
        {{100}, 127, 8, 16, 32767},
        {{-100}, 200, 8, 16, 32767},
        {{1000}, 32767, 16, 32, INT32_MAX},
        {{-40000}, INT32_MAX, 32, 64, 0},
        {{int64_t(1) << 40}, 7, 64, 64, 0}, // trigger replaced by the marker itself below
    };
    for (const Case& c : cases) {
        ArrayIntNull a(Allocator::default_instance());
        a.create();
        for (int64_t v : c.values)
            a.add(v);
        // Two nulls, so that a rewrite reaching just the first one would show.
        a.add(util::none);
        a.add(util::none);
        ASSERT_EQ(a.get_width(), c.width_before);
        const int64_t old_marker = a.null_value();
        // At width 64 the marker is not known beforehand, so the colliding value is read from the
        // leaf, and before add() moves the marker.
        const int64_t trigger = c.width_before == 64 ? old_marker : c.trigger;
        a.add(trigger);
        EXPECT_EQ(a.get_width(), c.width_after);
        EXPECT_NE(a.null_value(), old_marker);
        if (c.marker_after)
            EXPECT_EQ(a.null_value(), c.marker_after);
        else
            EXPECT_TRUE(a.null_value() < INT32_MIN || a.null_value() > INT32_MAX);
        // The fixed positions rely on each case holding exactly one value in front of the two
        // nulls.
        EXPECT_EQ(read(a, 0), c.values[0]);
        EXPECT_EQ(read(a, 1), std::nullopt);
        EXPECT_EQ(read(a, 2), std::nullopt);
        EXPECT_EQ(read(a, 3), trigger);
        // A null never widens the node.
        const size_t width = a.get_width();
        a.add(util::none);
        EXPECT_EQ(a.get_width(), width);
        a.destroy_tree();
    }
}

TEST(ArrayIntNull, SplitKeepsNullsAndSlicesKeepTheMarker)
{
    Allocator& alloc = Allocator::default_instance();
    ArrayIntNull a(alloc);
    a.create();
    for (int i = 0; i < 1000; ++i)
        a.add(i % 3 == 0 ? ArrayIntNull::value_type() : ArrayIntNull::value_type(i));
    BpTreeInsertState state;
    // The new element ends the left leaf: a keeps 0 to 199 plus -5, which makes 201, and the 800
    // elements from 200 on move to the fresh leaf. Old position i is therefore found at i - 200 in
    // b, with no shift for the insert.
    const NodeRef fresh = a.leaf_insert_or_split(200, -5, state);
    EXPECT_EQ(state.m_split_offset, 201u);
    EXPECT_EQ(state.m_split_size, 1001u);
    ArrayIntNull b(alloc);
    b.init_from_ref(fresh);
    ASSERT_EQ(a.size(), 201u);
    ASSERT_EQ(b.size(), 800u);
    EXPECT_EQ(read(a, 200), -5);
    for (int i = 0; i < 1000; ++i) {
        const auto want = i % 3 == 0 ? std::nullopt : std::optional<int64_t>(i);
        EXPECT_EQ(i < 200 ? read(a, i) : read(b, i - 200), want) << i;
    }

    ArrayIntNull s(alloc);
    // The accessor takes element 0 of the node as marker, so the slice has to bring b's marker
    // along in front of its three elements.
    s.init_from_node(b.slice(0, 3, alloc)); // 200, null, 202
    EXPECT_EQ(s.null_value(), b.null_value());
    EXPECT_EQ(read(s, 0), 200);
    EXPECT_EQ(read(s, 1), std::nullopt);
    EXPECT_EQ(read(s, 2), 202);
    a.destroy_tree();
    b.destroy_tree();
    s.destroy_tree();
}

TEST(ArrayIntNull, FindFirstEqualSearchesValues)
{
    ArrayIntNull a(Allocator::default_instance());
    a.create();
    for (int64_t v : {4, 9, 4})
        a.add(v);
    a.add(util::none);
    QueryState<int64_t> state(Action::FindFirst);
    a.find_first_equal(4, 1, Array::npos, 10, state, {}, true, false);
    EXPECT_EQ(state.m_state, 12); // value 2, reported with base 10
    QueryState<int64_t> nulls(Action::FindFirst);
    // The value 0 does not occur in the leaf, so the hit at 3 can come from the null alone.
    a.find_first_equal(0, 0, Array::npos, 0, nulls, {}, true, true);
    EXPECT_EQ(nulls.m_state, 3);
    a.destroy_tree();
}
