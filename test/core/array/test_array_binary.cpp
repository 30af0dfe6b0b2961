/*
 * Tests the leaf types ArrayBinary and ArrayStringLong, through refs as a tree would use them and
 * through the bytes of their nodes. BinaryOps and StringLongOps give the shared test drivers one
 * interface: a value is an optional string, and each call attaches a fresh accessor to a ref, so a
 * ref changed by an edit has to be handed back. The other tests pin the child nodes' layout, the
 * running offsets, nulls and splits, and destroy the trees they build.
 */
#include "core/array/array_binary.hpp"
#include "core/array/array_string_long.hpp"
#include "core/exceptions.hpp"

#include "test/support/leaf_test_util.hpp"

#include <optional>

using namespace ombix;
using namespace ombix::test;

namespace {

using Value = std::optional<std::string>;

// Keeps null and empty apart: a null becomes an empty optional, a value of size 0 an optional
// holding "". The bytes are copied, so the result outlives the node.
template <class Data>
Value as_value(Data d)
{
    return d.is_null() ? Value() : Value(std::string(d.data(), d.size()));
}

// Built on v's own buffer with no copy made here, so v should stay alive while the result is in
// use. An empty string still passes a non-null pointer with size 0, unlike a null.
template <class Data>
Data as_data(const Value& v)
{
    return v ? Data(v->data(), v->size()) : Data();
}

Value random_bytes(std::mt19937& rng, bool allow_null)
{
    // With nulls off the short circuit skips this draw, so one seed gives different values in the
    // two modes. Ordinary strings have 0 to 11 bytes, which makes empty ones common; long ones
    // have 300 to 599.
    if (allow_null && rng() % 6 == 0)
        return std::nullopt;
    // Now and then a long value, so that the offsets node widens to 16 bits.
    std::string s(rng() % 32 == 0 ? 300 + rng() % 300 : rng() % 12, '\0');
    for (char& c : s)
        c = char('a' + rng() % 26);
    return s;
}

struct BinaryOps {
    using Value = ::Value;
    bool can_erase = true;
    Allocator& alloc = Allocator::default_instance();

    ArrayBinary at(NodeRef ref)
    {
        ArrayBinary a(alloc);
        a.init_from_ref(ref);
        return a;
    }
    NodeRef create()
    {
        return ArrayBinary::create(0, alloc).m_ref;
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
        const Value v = as_value(at(ref).get(i));
        // Reads the value a second time straight from the node's header, so each get also checks
        // that the static lookup agrees with the attached accessor.
        EXPECT_EQ(as_value(ArrayBinary::get_from_header(alloc.translate(ref), i, alloc)), v);
        return v;
    }
    NodeRef insert_or_split(NodeRef& ref, size_t i, const Value& v, BpTreeInsertState& state)
    {
        ArrayBinary a = at(ref);
        // Declared after a, so it is destroyed first, while a is still alive, whether the insert
        // returns or throws.
        const KeepRef<ArrayBinary> keep(a, ref);
        return a.leaf_insert_or_split(i, as_data<BinaryData>(v), false, state);
    }
    void set(NodeRef& ref, size_t i, const Value& v)
    {
        ArrayBinary a = at(ref);
        a.set(i, as_data<BinaryData>(v));
        // An edit may move the node. The accessor from at() is given no parent, so the caller's
        // ref has to be updated here or it would still name the old node.
        ref = a.get_ref();
    }
    void erase(NodeRef& ref, size_t i)
    {
        ArrayBinary a = at(ref);
        a.erase(i);
        ref = a.get_ref();
    }
    Value random_value(std::mt19937& rng)
    {
        return random_bytes(rng, true);
    }
};

struct StringLongOps {
    using Value = ::Value;
    // Goes into the attach, the create and the header read alike, since a leaf must be read with
    // the setting it was made with. It comes first and has no default, so ops{nullable} sets it.
    bool nullable;
    bool can_erase = true;
    Allocator& alloc = Allocator::default_instance();

    ArrayStringLong at(NodeRef ref)
    {
        ArrayStringLong a(alloc, nullable);
        a.init_from_ref(ref);
        return a;
    }
    NodeRef create()
    {
        return ArrayStringLong::create(0, alloc, nullable).m_ref;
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
        const Value v = as_value(at(ref).get(i));
        EXPECT_EQ(as_value(ArrayStringLong::get_from_header(alloc.translate(ref), i, alloc, nullable)), v);
        return v;
    }
    NodeRef insert_or_split(NodeRef& ref, size_t i, const Value& v, BpTreeInsertState& state)
    {
        ArrayStringLong a = at(ref);
        const KeepRef<ArrayStringLong> keep(a, ref);
        return a.leaf_insert_or_split(i, as_data<StringData>(v), state);
    }
    void set(NodeRef& ref, size_t i, const Value& v)
    {
        ArrayStringLong a = at(ref);
        a.set(i, as_data<StringData>(v));
        ref = a.get_ref();
    }
    void erase(NodeRef& ref, size_t i)
    {
        ArrayStringLong a = at(ref);
        a.erase(i);
        ref = a.get_ref();
    }
    Value random_value(std::mt19937& rng)
    {
        // A non-nullable leaf is only ever given values (a null would read back as "").
        return random_bytes(rng, nullable);
    }
};

// Slot i of the top node holds the ref of a child; translating it gives the address of that
// child's header, where the compared bytes begin.
std::vector<uint8_t> child_bytes(const Array& top, size_t i)
{
    return node_bytes(top.get_alloc().translate(NodeRef(top.Array::get(i))));
}

} // namespace

TEST(ArrayBinary, DifferentialAgainstVector)
{
    BinaryOps ops;
    run_leaf_differential(ops, test_seed(), 4000);
}

TEST(ArrayStringLong, DifferentialAgainstVector)
{
    for (bool nullable : {true, false}) {
        SCOPED_TRACE(nullable ? "nullable" : "not nullable");
        StringLongOps ops{nullable};
        run_leaf_differential(ops, test_seed(), 4000);
    }
}

// A value too big for the cut-back leaf's blob makes the split allocate after
// the cut; failing there must leave the leaf whole.
TEST(ArrayBinary, FailedSplitLeavesTheLeafWhole)
{
    TestAllocator alloc;
    const Value big = std::string(5000, 'v');
    auto fill = [](size_t i) -> Value { return std::string(1, char('a' + i % 26)); };
    // The braces fill the members in order, can_erase and then alloc, so the ops use the same
    // allocator that check_failed_splits is given.
    BinaryOps binary{true, alloc};
    check_failed_splits<BinaryOps>(binary, alloc, fill, 600, big);
    for (bool nullable : {true, false}) {
        StringLongOps strings{nullable, true, alloc};
        check_failed_splits<StringLongOps>(strings, alloc, fill, 600, big);
    }
}

TEST(ArrayBinary, GoldenLayout)
{
    ArrayBinary a(Allocator::default_instance());
    a.init_from_node(ArrayBinary::create(0, a.get_alloc()));
    a.add(BinaryData("xy", 2));
    a.add(BinaryData());
    a.add(BinaryData("", 0));
    // Counts the children of the top node (offsets, bytes, null flags), not the values, though
    // both are 3 here.
    EXPECT_EQ(a.Array::size(), 3u);
    EXPECT_EQ(node_bytes(a.get_header())[0], 0x40 | NodeHeader::width_code(a.get_width()));
    // A null and an empty value add no bytes; only the flags (1 = null) differ.
    EXPECT_EQ(child_bytes(a, 0), (std::vector<uint8_t>{0x02, 0, 0, 3, 0x2A})); // offsets 2, 2, 2 at width 2
    // The values lie end to end with no zero byte after them, so the blob's size is 2.
    EXPECT_EQ(child_bytes(a, 1), (std::vector<uint8_t>{0x11, 0, 0, 2, 'x', 'y'}));
    // One bit for each value, lowest bit first: 0, 1, 0 gives 0x02.
    EXPECT_EQ(child_bytes(a, 2), (std::vector<uint8_t>{0x01, 0, 0, 3, 0x02}));
    EXPECT_TRUE(a.get(1).is_null());
    EXPECT_FALSE(a.get(2).is_null());
    a.destroy_tree();
}

TEST(ArrayStringLong, GoldenLayout)
{
    ArrayStringLong a(Allocator::default_instance(), true);
    a.create();
    a.add("ab");
    a.add("");
    a.add(StringData());
    // Each end offset includes the zero byte: "ab" ends at 2 + 1 = 3, and the empty and the null
    // value add one each. At width 4 the first two share a byte, 3 in the low half and 4 in the
    // high half, giving 0x43.
    EXPECT_EQ(child_bytes(a, 0), (std::vector<uint8_t>{0x03, 0, 0, 3, 0x43, 0x05})); // offsets 3, 4, 5
    EXPECT_EQ(child_bytes(a, 1), (std::vector<uint8_t>{0x11, 0, 0, 5, 'a', 'b', 0, 0, 0}));
    // The flags have the opposite sense to those of ArrayBinary: 1, 1, 0 from the lowest bit up
    // gives 0x03.
    EXPECT_EQ(child_bytes(a, 2), (std::vector<uint8_t>{0x01, 0, 0, 3, 0x03})); // 1 = not null
    EXPECT_EQ(a.get(0).size(), 2u);
    EXPECT_FALSE(a.get(1).is_null());
    EXPECT_TRUE(a.get(2).is_null());
    // The empty value and the null have the same stored bytes, so only the flags tell the search
    // which one to return. The search for "a" shows that a mere prefix of "ab" is no match.
    EXPECT_EQ(a.find_first(""), 1u);
    EXPECT_EQ(a.find_first(StringData()), 2u);
    EXPECT_EQ(a.find_first("ab"), 0u);
    EXPECT_EQ(a.find_first("a"), Array::npos);
    a.destroy_tree();

    ArrayStringLong plain(Allocator::default_instance(), false);
    plain.create();
    plain.add(StringData());
    // Without nulls there is no child for flags, only offsets and bytes. The added null is stored
    // as an empty value, a lone zero byte, so a search for null finds nothing.
    EXPECT_EQ(plain.Array::size(), 2u);
    EXPECT_EQ(child_bytes(plain, 1), (std::vector<uint8_t>{0x11, 0, 0, 1, 0}));
    EXPECT_FALSE(plain.get(0).is_null());
    EXPECT_EQ(plain.find_first(StringData()), Array::npos);
    plain.destroy_tree();
}

// A leaf created with values holds well-formed ones: null when nullable, else
// empty, each with its zero byte.
TEST(ArrayStringLong, CreateWithSize)
{
    Allocator& alloc = Allocator::default_instance();
    for (bool nullable : {true, false}) {
        ArrayStringLong a(alloc, nullable);
        a.init_from_node(ArrayStringLong::create(3, alloc, nullable));
        ASSERT_EQ(a.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(a.get(i).is_null(), nullable);
            EXPECT_EQ(a.get(i).size(), 0u);
        }
        // An append relies on the last offset being right: three values of one zero byte each end
        // at 1, 2 and 3, so "x" has to start at byte 3.
        a.add("x");
        EXPECT_EQ(as_value(a.get(3)), "x");
        a.destroy_tree();
    }
}

TEST(ArrayBinary, OffsetsFollowSetAndErase)
{
    ArrayBinary a(Allocator::default_instance());
    a.init_from_node(ArrayBinary::create(0, a.get_alloc()));
    a.add(BinaryData("abc", 3));
    a.add(BinaryData("de", 2));
    a.add(BinaryData("f", 1));
    a.set(1, BinaryData("ghijk", 5));
    ArrayInteger offsets(a.get_alloc());
    offsets.init_from_ref(NodeRef(a.Array::get(0)));
    // The ends were 3, 5 and 6. Growing the middle value from 2 to 5 bytes moves its own end and
    // each later one by 3, to 8 and 9.
    EXPECT_EQ(offsets.get(1), 8);
    EXPECT_EQ(offsets.get(2), 9);
    a.erase(0);
    // Attached again because the erase may have replaced the offsets node. Removing "abc" takes 3
    // off the remaining ends: 8 becomes 5.
    offsets.init_from_ref(NodeRef(a.Array::get(0)));
    EXPECT_EQ(offsets.get(0), 5);
    EXPECT_EQ(as_value(a.get(0)), "ghijk");
    a.destroy_tree();
}

TEST(ArrayBinary, NullIntoLeafWithoutNullsThrows)
{
    Allocator& alloc = Allocator::default_instance();
    // A two-child leaf, as older files hold.
    ArrayBinary full(alloc);
    full.init_from_node(ArrayBinary::create(0, alloc));
    Array nulls(alloc);
    // The ref of the flags node has to be read before the truncate drops the slot that holds it.
    nulls.init_from_ref(NodeRef(full.Array::get(2)));
    nulls.destroy_tree();
    full.Array::truncate(2);
    ArrayBinary a(alloc);
    // A fresh accessor takes over the cut node, so that it sees two children from the start. From
    // here on only this one is used, and it destroys the tree.
    a.init_from_ref(full.get_ref());
    ASSERT_FALSE(a.is_nullable());
    a.add(BinaryData("x", 1));
    for (int i = 0; i < 2; ++i) {
        try {
            if (i == 0)
                a.add(BinaryData());
            else
                a.set(0, BinaryData());
            FAIL() << "no exception";
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), LogicError::column_not_nullable);
            EXPECT_STREQ(e.what(), "Attempted to insert null into non-nullable column");
        }
    }
    // Both refused edits, the add and the set, must leave the single value as it was.
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(as_value(a.get(0)), "x");
    a.destroy_tree();
}

TEST(ArrayBinary, SplitAtEnds)
{
    Allocator& alloc = Allocator::default_instance();
    for (size_t at : {size_t(0), size_t(1000)}) {
        ArrayStringLong a(alloc, true);
        a.create();
        for (int i = 0; i < 1000; ++i)
            a.add(std::to_string(i));
        BpTreeInsertState state;
        // Inserting at either end leaves the 1000 old values together and puts the new one in a
        // leaf alone. The original accessor keeps the left half, and the returned ref is the right
        // half.
        const NodeRef fresh = a.leaf_insert_or_split(at, "new", state);
        ArrayStringLong b(alloc, true);
        b.init_from_ref(fresh);
        if (at == 0) {
            EXPECT_EQ(a.size(), 1u);
            EXPECT_EQ(as_value(a.get(0)), "new");
            EXPECT_EQ(b.size(), 1000u);
            // The split offset is the number of values in the left leaf after the insert: 1 when
            // the new value went in front, 1000 when it went last. The split size counts both
            // leaves, 1000 + 1.
            EXPECT_EQ(state.m_split_offset, 1u);
        }
        else {
            EXPECT_EQ(a.size(), 1000u);
            EXPECT_EQ(b.size(), 1u);
            EXPECT_EQ(state.m_split_offset, 1000u);
        }
        EXPECT_EQ(state.m_split_size, 1001u);

        ArrayStringLong s(alloc, true);
        // Sliced from whichever half kept the 1000 values.
        s.init_from_node((at == 0 ? b : a).slice(1, 2, alloc));
        EXPECT_EQ(s.size(), 2u);
        // The two halves and the slice are separate trees, so each is destroyed by itself.
        a.destroy_tree();
        b.destroy_tree();
        s.destroy_tree();
    }
}
