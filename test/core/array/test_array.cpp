/*
 * Tests the packed integer array node and its accessor: the eight-byte header, widths that grow
 * with the values, copy-on-write, leaf splits, ordered search, cloning and writing. Many tests
 * apply the same edits to an Array and to a std::vector model, then compare the two. An accessor
 * does not own its node, so nodes made on the default allocator are released by destroy_tree or
 * free, while TestAllocator lets a test freeze nodes, count live ones and make allocations fail.
 * In a node with refs, zero and odd numbers are plain values and other even numbers name children.
 * A child accessor needs set_parent before an edit that may move its node, because the new ref is
 * stored through the parent.
 */
#include "core/array/array.hpp"
#include "core/array/array_writer.hpp"
#include "core/array/bptree_insert_state.hpp"
#include "test/support/leaf_test_util.hpp"
#include "test/support/test_allocator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

using namespace ombix;
using ombix::test::MemoryWriter;
using ombix::test::TestAllocator;

namespace {

std::vector<int64_t> values_of(const Array& a)
{
    std::vector<int64_t> v;
    for (size_t i = 0; i < a.size(); ++i)
        v.push_back(a.get(i));
    return v;
}

// Appends and does not clear first. The node widens as larger values arrive, so its final width
// follows from the widest value inserted, in whatever order they come.
void fill(Array& a, const std::vector<int64_t>& values)
{
    for (int64_t v : values)
        a.insert(a.size(), v);
}

// Ascending, and used by index: `round % 8` takes in each width, while `1 + round % 7` leaves out
// width 0, at which a node can hold nothing but zeros.
const size_t all_widths[] = {0, 1, 2, 4, 8, 16, 32, 64};

/// A value of `width` bits (as it would be chosen for a node of that width),
/// mostly small ones and often the bounds.
int64_t random_value(std::mt19937_64& rng, size_t width)
{
    const int64_t lo = lbound_for_width(width), hi = ubound_for_width(width);
    switch (rng() % 4) {
        case 0: return lo;
        case 1: return hi;
        default: {
            // With 64 bits the range `hi - lo + 1` does not fit in int64_t, so the whole random
            // word is used as it is.
            if (width == 64)
                return int64_t(rng());
            // At width 4 the bounds are 0 and 15, so the modulus is 16. At width 0 both bounds are
            // 0, the modulus is 1 and the result is 0.
            return lo + int64_t(rng() % uint64_t(hi - lo + 1));
        }
    }
}

/// Checks the accessor against the model and against every way of reading a node.
void check_node(const Array& a, const std::vector<int64_t>& model)
{
    // The size is compared first because the loops below index the node by the model's size. A
    // failed ASSERT returns from this function only, so the caller needs ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    ASSERT_EQ(a.size(), model.size());
    ASSERT_EQ(NodeHeader::get_size(a.get_header()), model.size());
    ASSERT_EQ(NodeHeader::get_width(a.get_header()), a.get_width());
    for (size_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(a.get(i), model[i]) << "at " << i;
        ASSERT_EQ(Array::get_from_header(a.get_header(), i), model[i]);
        // The width may be larger than the present values need, since removing a wide value does
        // not narrow the node, but it must never be smaller.
        ASSERT_LE(Array::bit_width_for_value(model[i]), a.get_width());
    }
    // Steps of five with chunks of eight make the reads overlap and start at different places
    // within a byte: at width 1, elements 0, 5 and 10 begin at bits 0, 5 and 2.
    for (size_t i = 0; i < model.size(); i += 5) {
        int64_t chunk[8];
        a.get_chunk(i, chunk);
        // All eight slots are filled, with zeros past the end. For six elements and i = 5,
        // chunk[0] is the last element and the other seven slots are 0.
        for (size_t k = 0; k < 8; ++k)
            ASSERT_EQ(chunk[k], i + k < model.size() ? model[i + k] : 0);
        // The triple reads up to element i + 2, so the last two positions are left out; the pair
        // shares this bound although it needs one element less.
        if (i + 2 < model.size()) {
            auto p = Array::read_pair_from_header(a.get_header(), i);
            ASSERT_EQ(p.first, model[i]);
            ASSERT_EQ(p.second, model[i + 1]);
            int64_t t0, t1, t2;
            Array::read_triple_from_header(a.get_header(), i, t0, t1, t2);
            ASSERT_EQ(t0, model[i]);
            ASSERT_EQ(t1, model[i + 1]);
            ASSERT_EQ(t2, model[i + 2]);
        }
    }
}

} // namespace

// ---- node format

TEST(NodeHeader, BytesOfANewNode)
{
    Allocator& alloc = Allocator::default_instance();
    struct Case {
        Array::NodeType type;
        bool context;
        Array::WidthType width_type;
        size_t size;
        int64_t value;
        std::vector<uint8_t> header;
        size_t byte_size;
    };
    // Bytes 0 to 2 hold the capacity and bytes 5 to 7 the size, high byte first. Byte 4 joins a
    // width code in its low three bits with the width type and the flags: 0x62 is 0x40 for refs,
    // 0x20 for the context flag and code 2 for two bits. For 0x10203 one-bit elements, 66051 bits
    // take 8257 bytes; with the header that is 8265, rounded up to 8272, which is 0x2050.
    const Case cases[] = {
        {Array::NodeType::plain, false, Array::WidthType::bit_count, 0, 0, {0, 0, 128, 0, 0x00, 0, 0, 0}, 8},
        {Array::NodeType::has_refs, true, Array::WidthType::bit_count, 10, 3, {0, 0, 128, 0, 0x62, 0, 0, 10}, 16},
        {Array::NodeType::inner_bptree_node, false, Array::WidthType::bit_count, 3, -1, {0, 0, 128, 0, 0xC4, 0, 0, 3},
         16},
        {Array::NodeType::plain, false, Array::WidthType::bit_count, 0x10203, 1, {0, 0x20, 0x50, 0, 0x01, 1, 2, 3},
         0x2050},
        {Array::NodeType::plain, false, Array::WidthType::bit_count, 300, 1LL << 40, {0, 0x09, 0x68, 0, 0x07, 0, 1, 44},
         2408},
        {Array::NodeType::plain, false, Array::WidthType::byte_count, 0, 0, {0, 0, 128, 0, 0x08, 0, 0, 0}, 8},
        {Array::NodeType::plain, true, Array::WidthType::raw_bytes, 20, 0, {0, 0, 128, 0, 0x30, 0, 0, 20}, 32},
    };
    for (const Case& c : cases) {
        NodeHandle h = Array::create_node(c.type, c.context, c.width_type, c.size, c.value, alloc);
        auto bytes = reinterpret_cast<const uint8_t*>(h.m_addr);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), c.header) << c.size << " x " << c.value;
        // The byte size follows from the elements and not from the capacity: ten elements of 2
        // bits take 3 bytes, and 8 + 3 rounds up to 16, while the same header states a capacity of
        // 128.
        EXPECT_EQ(Array::get_byte_size_from_header(h.m_addr), c.byte_size);
        Array a(alloc);
        a.init_from_node(h);
        EXPECT_EQ(a.size(), c.size);
        EXPECT_EQ(a.has_refs(), c.type != Array::NodeType::plain);
        EXPECT_EQ(a.is_inner_bptree_node(), c.type == Array::NodeType::inner_bptree_node);
        EXPECT_EQ(a.get_context_flag(), c.context);
        // The width is a number of bits in bit_count nodes alone, so get is tried just there; the
        // other two types are checked by their header and byte size.
        if (c.width_type == Array::WidthType::bit_count) {
            EXPECT_EQ(a.get_byte_size(), c.byte_size);
            for (size_t i = 0; i < c.size; i += 7)
                ASSERT_EQ(a.get(i), c.value);
        }
        // The accessor does not release the node when it goes out of scope, so this has to be done
        // by hand. It frees the one node and does not look at its elements.
        alloc.free(h.m_ref, h.m_addr);
    }

    // Ten elements of 3 at width 2: two full bytes, then elements 8 and 9.
    NodeHandle h = Array::create_node(Array::NodeType::plain, false, Array::WidthType::bit_count, 10, 3, alloc);
    auto payload = reinterpret_cast<const uint8_t*>(h.m_addr + 8);
    EXPECT_EQ(payload[0], 0xFF);
    EXPECT_EQ(payload[1], 0xFF);
    // Ten elements use 20 bits, so the upper half of this byte lies past the last one and its
    // content is not defined.
    EXPECT_EQ(payload[2] & 0x0F, 0x0F);
    alloc.free(h.m_ref, h.m_addr);
}

TEST(NodeHeader, FieldsRoundTrip)
{
    // The same eight bytes serve the whole test, so what one setter writes must survive the next.
    // The loop ends at width 64, whose code 7 is part of the 0x37 expected below, along with 0x20
    // for the context flag and 0x10 for raw_bytes.
    char h[8] = {};
    for (size_t width : all_widths) {
        NodeHeader::set_width(h, width);
        EXPECT_EQ(NodeHeader::get_width(h), width);
    }
    // The largest capacity is 0xFFFFF8, the last multiple of eight that a 24-bit field can hold,
    // and not 0xFFFFFF as for the size.
    NodeHeader::set_capacity(h, NodeHeader::max_capacity);
    NodeHeader::set_size(h, NodeHeader::max_size);
    NodeHeader::set_width_type(h, Array::WidthType::raw_bytes);
    NodeHeader::set_flag(h, NodeHeader::flag_context, true);
    const uint8_t expected[8] = {0xFF, 0xFF, 0xF8, 0, 0x37, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(h, expected, 8), 0);
    EXPECT_EQ(NodeHeader::get_capacity(h), 0xFFFFF8u);
    EXPECT_EQ(NodeHeader::get_size(h), 0xFFFFFFu);
    EXPECT_EQ(NodeHeader::get_width_type(h), Array::WidthType::raw_bytes);

    // A copied written node carries "AAAA" until its capacity is set again.
    std::memcpy(h, "AAAA", 4);
    // Byte 3 is not part of the 24-bit capacity, yet set_capacity must write it too, or the last
    // "A" would stay in the header.
    NodeHeader::set_capacity(h, 88);
    const uint8_t rewritten[4] = {0, 0, 88, 0};
    EXPECT_EQ(std::memcmp(h, rewritten, 4), 0);
}

// The last word of a node as a file gets it: each bit past the elements
// cleared, the header and the elements kept, whatever the node's memory held.
TEST(NodeHeader, ClearPastElements)
{
    struct Case {
        Array::WidthType type;
        size_t width;
        size_t size;
        // The expected end of the node: eight bytes, sixteen where the word before must be seen
        // intact as well, or none where the entire node stays as it was.
        std::vector<uint8_t> last_word;
    };
    const uint8_t f = 0xFF;
    // Seven elements of 2 bits are 14 bits: one full byte and 0x3F in the next. For byte_count the
    // width counts bytes, so three elements of width 4 take twelve bytes and fill half of the
    // second word, which is the one listed.
    const Case cases[] = {
        {Array::WidthType::bit_count, 0, 5, {}}, // the header alone, kept
        {Array::WidthType::bit_count, 1, 3, {0x07, 0, 0, 0, 0, 0, 0, 0}},
        {Array::WidthType::bit_count, 2, 7, {f, 0x3F, 0, 0, 0, 0, 0, 0}},
        {Array::WidthType::bit_count, 4, 17, {f, f, f, f, f, f, f, f, 0x0F, 0, 0, 0, 0, 0, 0, 0}},
        {Array::WidthType::bit_count, 16, 3, {f, f, f, f, f, f, 0, 0}},
        {Array::WidthType::bit_count, 64, 2, {f, f, f, f, f, f, f, f}},
        {Array::WidthType::byte_count, 4, 3, {f, f, f, f, 0, 0, 0, 0}},
        {Array::WidthType::raw_bytes, 0, 9, {f, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " x " + std::to_string(c.width));
        // Filling the node with ones plays the part of stale memory: any bit that should be
        // cleared and is not shows up in the comparison.
        std::vector<char> node(NodeHeader::byte_size(c.type, c.size, c.width), char(0xFF));
        NodeHeader::set_width_type(node.data(), c.type);
        NodeHeader::set_width(node.data(), c.width);
        NodeHeader::set_size(node.data(), c.size);
        // Copied after the header fields are set, so the last check covers both the header and the
        // elements ahead of the tail.
        const std::vector<char> before = node;
        // At width 0 the node is nothing but its header, so this word is the header itself and has
        // to come through unchanged.
        char* last_word = node.data() + node.size() - 8;
        NodeHeader::clear_past_elements(node.data(), node.size(), last_word);
        const size_t tail = c.last_word.size();
        ASSERT_LE(tail, node.size());
        EXPECT_EQ(std::vector<uint8_t>(node.end() - tail, node.end()), c.last_word);
        EXPECT_TRUE(std::equal(node.begin(), node.end() - tail, before.begin()));
    }
}

TEST(Array, WidthForValueAndBounds)
{
    struct Case {
        int64_t value;
        size_t width;
    };
    // The values sit on both sides of each change of width. Widths below 8 have no sign, so 15
    // fits 4 bits but -1 goes straight to 8; from 8 up one bit is the sign, so 127 fits 8 bits and
    // 128 needs 16.
    const Case cases[] = {
        {0, 0},          {1, 1},           {2, 2},           {3, 2},           {4, 4},
        {15, 4},         {16, 8},          {-1, 8},          {127, 8},         {-128, 8},
        {128, 16},       {-129, 16},       {32767, 16},      {-32768, 16},     {32768, 32},
        {-32769, 32},    {INT32_MAX, 32},  {INT32_MIN, 32},  {1LL << 31, 64},  {INT32_MIN - 1LL, 64},
        {INT64_MAX, 64}, {INT64_MIN, 64},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Array::bit_width_for_value(c.value), c.width) << c.value;
    const int64_t max_values[] = {0, 1, 3, 15, 127, 32767, INT32_MAX, INT64_MAX};
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(Array::max_value_for_width(all_widths[i]), max_values[i]);
    // A number that is not one of the eight widths gives 0 and no error.
    EXPECT_EQ(Array::max_value_for_width(3), 0);
}

// Every width's bounds are stored at that width, byte-exact, and one past them
// widens the node to the next width that holds the value.
TEST(Array, PackingAndWideningAtEveryWidth)
{
    struct Case {
        size_t width;
        int64_t value;    // stored at `width`
        std::vector<uint8_t> bytes; // payload of a one-element node
        int64_t past;     // one past the bound
        size_t widened;   // the width `past` needs
    };
    const Case cases[] = {
        {1, 1, {0x01}, 2, 2},
        {2, 3, {0x03}, 4, 4},
        {4, 15, {0x0F}, 16, 8},
        {4, 0, {0x00}, -1, 8},
        {8, 127, {0x7F}, 128, 16},
        {8, -128, {0x80}, -129, 16},
        {16, 32767, {0xFF, 0x7F}, 32768, 32},
        {16, -32768, {0x00, 0x80}, -32769, 32},
        {32, INT32_MAX, {0xFF, 0xFF, 0xFF, 0x7F}, 1LL << 31, 64},
        {32, INT32_MIN, {0x00, 0x00, 0x00, 0x80}, INT32_MIN - 1LL, 64},
        {64, INT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0, 64},
        {64, INT64_MIN, {0, 0, 0, 0, 0, 0, 0, 0x80}, 0, 64},
    };
    Allocator& alloc = Allocator::default_instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << " value " << c.value);
        Array a(alloc);
        // The node is created around a bound of the width, because the tested value alone might
        // get a narrower one: 0 in the case {4, 0} would give width 0, while 15 gives 4. Setting
        // the smaller value afterwards does not narrow the node.
        const int64_t widest = lbound_for_width(c.width) < 0 ? lbound_for_width(c.width) : ubound_for_width(c.width);
        a.init_from_node(Array::create_node(Array::NodeType::plain, false, Array::WidthType::bit_count, 1, widest, alloc));
        a.set(0, c.value);
        ASSERT_EQ(a.get_width(), c.width);
        std::vector<uint8_t> payload(a.get_data(), a.get_data() + c.bytes.size());
        if (c.width < 8)
            payload[0] &= uint8_t((1 << c.width) - 1); // the rest of the byte is not significant
        EXPECT_EQ(payload, c.bytes);

        // Two neighbours around the element to change, to see that widening keeps them.
        a.insert(0, 1);
        // The first insert moved the tested value to index 1, so index 2 is the end and this one
        // appends.
        a.insert(2, 1);
        // At width 64 there is nothing past the bound, so those cases set 0 and expect the width
        // to stay.
        a.set(1, c.past);
        EXPECT_EQ(a.get_width(), c.widened);
        EXPECT_EQ(values_of(a), (std::vector<int64_t>{1, c.past, 1}));
        a.destroy_tree();
    }
}

TEST(Array, InsertWidensAroundTheNewValue)
{
    Array a(Allocator::default_instance());
    a.create();
    fill(a, {1, 2, 3});
    EXPECT_EQ(a.get_width(), 2u);
    // 200 is above 127, the largest signed 8-bit value, so the node goes from 2 bits to 16 in one
    // step, and the three old values are repacked on either side of the new one.
    a.insert(1, 200);
    EXPECT_EQ(a.get_width(), 16u);
    EXPECT_EQ(values_of(a), (std::vector<int64_t>{1, 200, 2, 3}));

    // Sub-byte widths shift element by element, straddling byte borders.
    Array b(Allocator::default_instance());
    b.create();
    fill(b, {1, 0, 1, 1, 0, 0, 1, 0, 1});
    // The nine one-bit values already reach into a second byte, so each insert has to carry the
    // top bit of the first byte over into it.
    b.insert(0, 0);
    b.insert(5, 1);
    EXPECT_EQ(b.get_width(), 1u);
    EXPECT_EQ(values_of(b), (std::vector<int64_t>{0, 1, 0, 1, 1, 1, 0, 0, 1, 0, 1}));
    a.destroy_tree();
    b.destroy_tree();
}

// Growth past what the 24-bit header fields hold is refused, and the node is
// left as it was (the header would otherwise wrap silently).
TEST(Array, GrowthStopsAtHeaderLimits)
{
    Allocator& alloc = Allocator::default_instance();

    Array full(alloc);
    // At one bit each, 2^24 - 1 elements need only about 2 MB, so here the size field is the limit
    // and not the capacity.
    full.init_from_node(
        Array::create_node(Array::NodeType::plain, false, Array::WidthType::bit_count, NodeHeader::max_size, 1, alloc));
    EXPECT_THROW(full.insert(0, 1), std::length_error);
    EXPECT_THROW(full.set(5, 200), std::length_error); // 16 bits x 2^24 elements
    // Size and width are kept in the header and reported by the accessor, so both are read: an
    // update made before the refusal would show in one of them.
    EXPECT_EQ(full.size(), NodeHeader::max_size);
    EXPECT_EQ(NodeHeader::get_size(full.get_header()), NodeHeader::max_size);
    EXPECT_EQ(full.get_width(), 1u);
    EXPECT_EQ(full.get(5), 1);
    EXPECT_EQ(full.get(NodeHeader::max_size - 1), 1);
    full.destroy_tree();

    // Exactly 0xFFFFF8 bytes is allowed; one more element is not.
    Array big(alloc);
    // The value 100 needs 8 bits, so each element is one byte: 0xFFFFF0 of them and the 8-byte
    // header make exactly 0xFFFFF8.
    big.init_from_node(Array::create_node(Array::NodeType::plain, false, Array::WidthType::bit_count,
                                          NodeHeader::max_capacity - 8, 100, alloc));
    EXPECT_EQ(NodeHeader::get_capacity(big.get_header()), NodeHeader::max_capacity);
    try {
        big.insert(big.size(), 5);
        FAIL() << "no exception";
    }
    catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "Array node cannot grow to 16777209 bytes (at most 16777208)");
    }
    EXPECT_EQ(big.size(), NodeHeader::max_capacity - 8);
    big.destroy_tree();

    // Doubling stops at the largest capacity the field holds.
    Array half(alloc);
    half.init_from_node(
        Array::create_node(Array::NodeType::plain, false, Array::WidthType::bit_count, 0x800000 - 8, 100, alloc));
    EXPECT_EQ(NodeHeader::get_capacity(half.get_header()), 0x800000u);
    // The node is full at 0x800000 bytes. Twice that is 0x1000000, which needs 25 bits, so the new
    // capacity is cut to 0xFFFFF8 and the insert still succeeds.
    half.insert(0, 7);
    EXPECT_EQ(NodeHeader::get_capacity(half.get_header()), 0xFFFFF8u);
    EXPECT_EQ(half.get(0), 7);
    EXPECT_EQ(half.get(1), 100);
    half.destroy_tree();

    EXPECT_THROW(Array::create_node(Array::NodeType::plain, false, Array::WidthType::bit_count,
                                    NodeHeader::max_size + 1, 0, alloc),
                 std::length_error);
    try {
        // INT64_MIN asks for 64 bits, so a quarter of the range of size_t is multiplied by 8 bytes
        // and overflows. This has to be noticed before the element count is held against its
        // limit, hence runtime_error here and not the length_error of the check above.
        Array::create_node(Array::NodeType::plain, false, Array::WidthType::bit_count, size_t(-1) / 4, INT64_MIN, alloc);
        FAIL() << "no exception";
    }
    catch (const std::length_error&) {
        FAIL() << "wrong exception";
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Byte size overflow");
    }
}

// ---- copy-on-write

TEST(Array, ReadOnlyNodeIsCopiedAndParentTakesTheNewRef)
{
    TestAllocator alloc;
    Array parent(alloc);
    parent.create(Array::NodeType::has_refs);
    Array child(alloc);
    child.create();
    fill(child, {1, 2, 3, 100, 5}); // width 8: 8 + 5 bytes, byte size 16
    parent.insert(0, 3);            // a tagged integer before the child
    parent.insert(1, int64_t(child.get_ref()));
    // Tells the child which slot names it. When the child moves, its new ref is stored there;
    // otherwise the parent would go on naming the old node.
    child.set_parent(&parent, 1);
    alloc.freeze();

    const NodeRef old_child = child.get_ref(), old_parent = parent.get_ref();
    child.set(2, 3); // unchanged value: nothing is copied
    EXPECT_EQ(child.get_ref(), old_child);
    EXPECT_TRUE(child.is_read_only());

    // The changed value makes the child copy itself. Storing the new ref is in turn an edit of the
    // frozen parent, so the change runs up the tree and the parent is copied as well.
    child.set(2, 4);
    EXPECT_FALSE(child.is_read_only());
    EXPECT_NE(child.get_ref(), old_child);
    EXPECT_NE(parent.get_ref(), old_parent); // the parent was read-only too
    // Attached afresh by ref, so that the next checks read what is in the node and do not depend
    // on what the edit left in the accessor.
    parent.init_from_ref(parent.get_ref());
    EXPECT_EQ(NodeRef(parent.get(1)), child.get_ref());
    EXPECT_EQ(parent.get(0), 3);
    EXPECT_EQ(values_of(child), (std::vector<int64_t>{1, 2, 4, 100, 5}));
    // A copy gets the rounded byte size and 64 bytes of headroom: 13 bytes in use, 3 to reach a
    // multiple of eight and 64 more give 80.
    EXPECT_EQ(NodeHeader::get_capacity(child.get_header()), 13u + 3 + 64);
    EXPECT_TRUE(alloc.frozen_blocks_unchanged());
    // The order matters: the child's old node is released only after the new ref has been stored,
    // and storing it has already replaced the parent.
    EXPECT_EQ(alloc.m_freed_read_only, (std::vector<NodeRef>{old_parent, old_child}));

    // A read-only node of byte size 24 gets capacity 24 + 64.
    Array wide(alloc);
    wide.create();
    fill(wide, {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000});
    alloc.freeze();
    wide.init_from_ref(wide.get_ref());
    EXPECT_EQ(wide.get_byte_size(), 24u);
    wide.copy_on_write();
    EXPECT_EQ(NodeHeader::get_capacity(wide.get_header()), 88u);
    EXPECT_TRUE(alloc.frozen_blocks_unchanged());
}

TEST(Array, RefreshFromParent)
{
    TestAllocator alloc;
    Array parent(alloc);
    parent.create(Array::NodeType::has_refs);
    Array child(alloc);
    child.create();
    child.insert(0, 42);
    parent.insert(0, int64_t(child.get_ref()));
    child.set_parent(&parent, 0);
    alloc.freeze();
    // Taken after the freeze, so the refs of the nodes built so far lie below it and those of
    // later copies above it.
    const uint64_t old_baseline = alloc.get_baseline();

    // The parent still names the same ref, and a frozen node below the baseline cannot have
    // changed in place, so there is nothing to follow.
    EXPECT_FALSE(child.refresh_from_parent(old_baseline));

    // Another accessor changes the child; the first one follows the parent.
    Array other(alloc);
    other.init_from_ref(child.get_ref());
    other.set_parent(&parent, 0);
    // This copies the shared node and puts the copy's ref in the parent's slot 0. `child` still
    // points at the old node until it refreshes.
    other.set(0, 43);
    EXPECT_TRUE(child.refresh_from_parent(old_baseline));
    EXPECT_EQ(child.get_ref(), other.get_ref());
    EXPECT_EQ(child.get(0), 43);
    // Above the old baseline a node may have changed in place: always re-attach.
    EXPECT_TRUE(child.refresh_from_parent(old_baseline));
}

TEST(Array, DestroyTreeFreesOnlyChildren)
{
    TestAllocator alloc;
    Array root(alloc);
    root.create(Array::NodeType::has_refs);
    Array inner(alloc);
    inner.create(Array::NodeType::has_refs);
    Array leaf(alloc);
    leaf.create();
    fill(leaf, {5, 6});
    inner.insert(0, int64_t(leaf.get_ref()));
    inner.insert(1, 9); // tagged 4
    // Zero stands for no child and 7 is a tagged 3, so destroy_tree has to pass over both and
    // follow only the last element.
    fill(root, {0, 7, int64_t(inner.get_ref())});
    EXPECT_EQ(alloc.live_writable(), 3u);
    root.destroy_tree();
    EXPECT_FALSE(root.is_attached());
    EXPECT_EQ(alloc.live_writable(), 0u);
}

// ---- editing against a model

TEST(Array, RandomEditsMatchAVector)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    // Each of the seven widths gets four rounds, and every third round keeps the node small. As 3
    // and 7 have no common factor, each width is tried at both sizes.
    for (int round = 0; round < 28; ++round) {
        TestAllocator alloc;
        Array parent(alloc);
        parent.create(Array::NodeType::has_refs);
        Array a(alloc);
        a.create();
        parent.insert(0, int64_t(a.get_ref()));
        a.set_parent(&parent, 0);
        std::vector<int64_t> model;
        // Each round keeps to values of a few widths, so that every width is
        // reached and exercised for a while before the next widening.
        const size_t max_width = all_widths[1 + round % 7];
        const size_t max_size = round % 3 == 0 ? 20 : 300;

        for (int op = 0; op < 1500; ++op) {
            // The width is drawn again for each value and capped at the round's maximum, so narrow
            // values stay frequent even in wide nodes.
            auto value = [&] { return random_value(rng, std::min(all_widths[rng() % 8], max_width)); };
            const size_t before_width = a.get_width();
            switch (rng() % 10) {
                case 0:
                case 1:
                case 2:
                case 3: {
                    if (model.size() >= max_size)
                        break;
                    const size_t i = rng() % (model.size() + 1);
                    const int64_t v = value();
                    a.insert(i, v);
                    model.insert(model.begin() + i, v);
                    break;
                }
                case 4:
                case 5: {
                    if (model.empty())
                        break;
                    const size_t i = rng() % model.size();
                    a.erase(i);
                    model.erase(model.begin() + i);
                    break;
                }
                case 6: {
                    if (model.empty())
                        break;
                    const size_t i = rng() % model.size();
                    // About half of the values are taken from the model itself: the node can hold
                    // them without widening, and now and then the element already has that value,
                    // in which case set changes nothing.
                    const int64_t v = rng() % 2 ? value() : model[rng() % model.size()];
                    a.set(i, v);
                    model[i] = v;
                    break;
                }
                case 7: {
                    if (model.empty())
                        break;
                    const size_t begin = rng() % model.size();
                    const size_t end = begin + rng() % (model.size() - begin + 1);
                    // The destination is at or before the source, so a front-to-back copy never
                    // overwrites a value it has yet to read. The size does not change, and
                    // elements past the copied range keep their old values.
                    const size_t dest = rng() % (begin + 1);
                    a.move_range(begin, end, dest);
                    std::copy(model.begin() + begin, model.begin() + end, model.begin() + dest);
                    break;
                }
                case 9: {
                    if (rng() % 8 == 0) {
                        alloc.freeze(); // everything so far becomes read-only, as after a commit
                        break;
                    }
                    if (rng() % 30 != 0)
                        break;
                    // The division makes short results more frequent, and 0 is possible; an
                    // emptied node starts over from width 0.
                    const size_t n = model.empty() ? 0 : rng() % (model.size() + 1) / (rng() % 3 + 1);
                    a.truncate(n);
                    model.resize(n);
                    break;
                }
                case 8: {
                    // Rare in the sub-byte rounds, which would otherwise soon widen past them.
                    if (max_width < 8 && rng() % 8 != 0)
                        break;
                    // Either the elements >= a limit or those from an index on.
                    const bool by_index = rng() % 2 == 0;
                    const int64_t limit = value();
                    const size_t from = rng() % (model.size() + 1);
                    // Evaluated against the model as it is at the time of the call, so an element
                    // must be asked about before it is changed.
                    auto chosen = [&](size_t i) { return by_index ? i >= from : model[i] >= limit; };
                    // In the sub-byte rounds a step of 1 keeps the values close to their width. In
                    // the others, halving the value keeps the step inside the round's width.
                    int64_t diff = max_width < 8 ? 1 : value() / 2;
                    if (max_width == 64) // keep clear of signed overflow in the model
                        diff = int64_t(rng() % 2000) - 1000;
                    // A dry run over the chosen elements. If a single sum would not fit in int64_t
                    // the operation is dropped before either side has been touched, so node and
                    // model stay in step.
                    bool fits = true;
                    for (size_t i = 0; i < model.size(); ++i) {
                        int64_t sum;
                        if (chosen(i) && __builtin_add_overflow(model[i], diff, &sum))
                            fits = false;
                    }
                    if (!fits)
                        break;
                    if (by_index)
                        a.adjust(from, diff);
                    else
                        a.adjust_ge(limit, diff);
                    // One pass tests and changes each element once. A second look after the change
                    // could pick an element again, for instance one that a positive step has
                    // lifted over the limit.
                    for (size_t i = 0; i < model.size(); ++i)
                        if (chosen(i))
                            model[i] += diff;
                    break;
                }
            }
            // Without this wrapper a failed check would end only check_node, and the loop would
            // carry on with a node that no longer matches the model.
            ASSERT_NO_FATAL_FAILURE(check_node(a, model)) << "op " << op;
            // An empty node is left out because truncating to nothing resets the width to 0.
            if (!model.empty()) {
                ASSERT_GE(a.get_width(), before_width) << "widths only grow";
            }
            // Any of the edits may have moved the node, by growth, widening or copy-on-write, and
            // the parent's slot must name the present one after each.
            ASSERT_EQ(NodeRef(parent.get(0)), a.get_ref());
        }
        ASSERT_TRUE(alloc.frozen_blocks_unchanged());
    }
}

// Moving the values from an index on, at each whole-byte width: lengths that
// end inside and past a sixteen-byte block, and sums that pass the width's
// bounds at a chosen element (in a block or past the last one), which must
// widen the node with every value moved once.
TEST(Array, AdjustFromAnIndexAtEveryByteWidth)
{
    Allocator& alloc = Allocator::default_instance();
    struct Width {
        size_t bits;
        int64_t low, high;
    };
    const Width widths[] = {{8, INT8_MIN, INT8_MAX},
                            {16, INT16_MIN, INT16_MAX},
                            {32, INT32_MIN, INT32_MAX},
                            {64, INT64_MIN, INT64_MAX}};
    for (const Width& w : widths) {
        for (size_t size : {1, 7, 15, 16, 17, 31, 33, 40}) {
            // The values span the width, ascending, as a leaf's offsets do.
            std::vector<int64_t> base(size);
            for (size_t i = 0; i < size; ++i)
                base[i] = w.low / 2 + int64_t(i) * (w.high / int64_t(size + 1));
            base[0] = w.low; // wider than the rest need, so the node has this width
            // With one element this is also the first, so it has to stay at the low bound or the
            // node would get a narrower width.
            base[size - 1] = size > 1 ? w.high - 3 : w.low;
            std::vector<int64_t> diffs = {1, -1, 2, w.high / 4, -(w.high / 4)};
            if (w.bits < 64) {
                // Past the width at the last element only, at the one in the
                // middle, and by a step larger than the width holds.
                diffs.push_back(4);
                // Moves the middle element to exactly one above the upper bound; the next step
                // moves it to exactly one below the lower bound.
                diffs.push_back(w.high - base[size / 2] + 1);
                diffs.push_back(-(base[size / 2] - w.low) - 1);
                diffs.push_back(w.high + 200);
                // For 8 bits this is 127 * 2 + 2 = 256, whose low eight bits are all zero. A sum
                // made at the node's own width would leave the values unchanged, so widening has
                // to come from the full step.
                diffs.push_back(int64_t(w.high) * 2 + 2);
            }
            for (const int64_t diff : diffs) {
                // A start at `size` selects no element, and the node must come out as it went in.
                for (size_t from : {size_t(0), size / 2, size - 1, size}) {
                    Array a(alloc);
                    a.create();
                    fill(a, base);
                    ASSERT_EQ(a.get_width(), w.bits);
                    std::vector<int64_t> model = base;
                    // At 64 bits there is no wider width to move to, so sums are expected to wrap
                    // around; the model adds them unsigned because signed overflow is undefined.
                    // At the other widths the sums fit easily in int64_t.
                    for (size_t i = from; i < size; ++i) {
                        if (w.bits == 64)
                            model[i] = int64_t(uint64_t(model[i]) + uint64_t(diff));
                        else
                            model[i] += diff;
                    }
                    a.adjust(from, diff);
                    ASSERT_EQ(values_of(a), model) << w.bits << " bits, " << size << " values, from " << from
                                                   << ", diff " << diff;
                    a.destroy_tree();
                }
            }
        }
    }
}

TEST(Array, TruncateAndAdjustGe)
{
    Allocator& alloc = Allocator::default_instance();
    Array a(alloc);
    a.create();
    fill(a, {1, 5, 7});
    a.adjust_ge(5, 3);
    EXPECT_EQ(values_of(a), (std::vector<int64_t>{1, 8, 10}));
    a.adjust_ge(0, 0);
    EXPECT_EQ(values_of(a), (std::vector<int64_t>{1, 8, 10}));
    // The new values -12 and -10 are negative, and the narrowest width with a sign is 8 bits, so
    // the node widens from 4.
    a.adjust_ge(8, -20);
    EXPECT_EQ(values_of(a), (std::vector<int64_t>{1, -12, -10}));
    EXPECT_EQ(a.get_width(), 8u);

    // Truncating to nothing resets the width in the accessor and in the header alike, so the next
    // insert starts from 0 and the value 1 gets a single bit.
    a.truncate(0);
    EXPECT_EQ(a.get_width(), 0u);
    EXPECT_EQ(NodeHeader::get_width(a.get_header()), 0u);
    a.insert(0, 1);
    EXPECT_EQ(a.get_width(), 1u);
    a.destroy_tree();

    Array zeros(alloc);
    zeros.init_from_node(Array::create_node(Array::NodeType::plain, false, Array::WidthType::bit_count, 3, 0, alloc));
    // A node of width 0 stores no payload. No element reaches the limit of 1, so the step of 5
    // must not widen it.
    zeros.adjust_ge(1, 5);
    EXPECT_EQ(values_of(zeros), (std::vector<int64_t>{0, 0, 0}));
    EXPECT_EQ(zeros.get_width(), 0u);
    // Now each zero meets the limit, so the node has to go from no payload to one bit per element.
    zeros.adjust_ge(0, 1);
    EXPECT_EQ(values_of(zeros), (std::vector<int64_t>{1, 1, 1}));
    EXPECT_EQ(zeros.get_width(), 1u);
    zeros.destroy_tree();
}

TEST(Array, TruncateDeepReleasesRemovedSubtrees)
{
    TestAllocator alloc;
    Array root(alloc);
    root.create(Array::NodeType::has_refs);
    for (int i = 0; i < 4; ++i) {
        Array leaf(alloc);
        leaf.create();
        leaf.insert(0, i);
        root.insert(root.size(), int64_t(leaf.get_ref()));
    }
    // The root is now leaf 0, leaf 1, tagged 5, leaf 2, leaf 3. Cutting at 2 releases the last two
    // leaves and has to skip the tagged number, which leaves the root and two leaves alive.
    root.insert(2, 11);
    root.truncate_deep(2);
    EXPECT_EQ(alloc.live_writable(), 3u);
    EXPECT_EQ(Array::get_from_header(alloc.translate(NodeRef(root.get(1))), 0), 1);
    root.destroy_tree();
    EXPECT_EQ(alloc.live_writable(), 0u);
}

TEST(Array, SetTypeCopiesAReadOnlyNode)
{
    TestAllocator alloc;
    Array a(alloc);
    a.create(Array::NodeType::plain, true);
    a.insert(0, 8);
    alloc.freeze();
    a.init_from_ref(a.get_ref());
    a.set_type(Array::NodeType::inner_bptree_node);
    EXPECT_FALSE(a.is_read_only());
    // The mask keeps the three flag bits and drops the width parts of the byte. 0xE0 is the inner
    // and refs flags with the context flag, 0x20 the context flag alone, so changing the type must
    // not disturb the context.
    EXPECT_EQ(NodeHeader::get_flags(a.get_header()) & 0xE0, 0xE0);
    a.set_type(Array::NodeType::plain);
    EXPECT_EQ(NodeHeader::get_flags(a.get_header()) & 0xE0, 0x20);
    EXPECT_TRUE(alloc.frozen_blocks_unchanged());
}

// ---- leaf split

TEST(Array, LeafInsertOrSplit)
{
    struct Case {
        size_t size;
        size_t ndx;
        size_t offset; // 0: no split
        size_t new_leaf_size;
    };
    // A leaf of 999 still has room; one of 1000 splits at the insert position, and the new value
    // ends the left leaf. At 400 the left keeps 400 old values and the new one, so the offset is
    // 401 and 600 move right. An append leaves the old leaf whole and puts the new value alone on
    // the right. An index past the end, such as npos or 5000, counts as an append.
    const Case cases[] = {
        {999, 500, 0, 0},          {1000, 400, 401, 600},  {1000, Array::npos, 1000, 1},
        {1000, 1000, 1000, 1},     {1000, 0, 1, 1000},     {1000, 999, 1000, 1},
        {1000, 5000, 1000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " at " << c.ndx);
        TestAllocator alloc;
        Array leaf(alloc);
        leaf.create(Array::NodeType::has_refs);
        std::vector<int64_t> model;
        for (size_t i = 0; i < c.size; ++i) {
            // Odd numbers, as the leaf is of the kind that holds refs and an even number would be
            // taken for a child.
            model.push_back(int64_t(2 * i + 1));
            leaf.insert(i, model.back());
        }
        alloc.freeze(); // a leaf from the file
        leaf.init_from_ref(leaf.get_ref());

        BpTreeInsertState state;
        // Marks both fields with a number that none of the cases produces, so it can be seen that
        // an insert without a split leaves the state alone.
        state.m_split_offset = state.m_split_size = 77;
        const NodeRef new_ref = leaf.leaf_insert_or_split(c.ndx, -3, state);
        const size_t at = std::min(c.ndx, c.size);
        // The model gets the value in one piece; after a split, its first `offset` values must be
        // the left leaf and the rest the right one.
        model.insert(model.begin() + at, -3);
        if (c.offset == 0) {
            EXPECT_EQ(new_ref, 0u);
            EXPECT_EQ(state.m_split_offset, 77u);
            EXPECT_EQ(values_of(leaf), model);
            continue;
        }
        ASSERT_NE(new_ref, 0u);
        EXPECT_EQ(state.m_split_offset, c.offset);
        EXPECT_EQ(state.m_split_size, c.size + 1);
        Array right(alloc);
        right.init_from_ref(new_ref);
        EXPECT_TRUE(right.has_refs());
        EXPECT_FALSE(right.is_inner_bptree_node());
        EXPECT_EQ(right.size(), c.new_leaf_size);
        EXPECT_EQ(values_of(leaf), std::vector<int64_t>(model.begin(), model.begin() + c.offset));
        EXPECT_EQ(values_of(right), std::vector<int64_t>(model.begin() + c.offset, model.end()));
        EXPECT_TRUE(alloc.frozen_blocks_unchanged());
    }
}

// ---- ordered search

TEST(Array, OrderedSearchMatchesStdAlgorithms)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    Allocator& alloc = Allocator::default_instance();
    for (int round = 0; round < 200; ++round) {
        const size_t width = all_widths[round % 8];
        std::vector<int64_t> model(rng() % (round % 3 ? 40 : 300));
        for (int64_t& v : model)
            v = random_value(rng, width);
        std::sort(model.begin(), model.end());
        Array a(alloc);
        a.init_from_node(Array::create_node(Array::NodeType::plain, false, Array::WidthType::bit_count, 0, 0, alloc));
        fill(a, model);
        // Not an equality, because the random values may all need less than the chosen width, and
        // an empty node has width 0.
        ASSERT_LE(a.get_width(), width);

        for (int q = 0; q < 40; ++q) {
            // A third of the targets may be any 64-bit number and the others fit a random width,
            // so many lie outside what the node can store. Every fifth one is then taken from the
            // model, if it has any, to meet equal values.
            int64_t target = q % 3 == 0 ? int64_t(rng()) : random_value(rng, all_widths[rng() % 8]);
            if (q % 5 == 0 && !model.empty()) {
                target = model[rng() % model.size()];
            }
            ASSERT_EQ(a.lower_bound(target),
                      size_t(std::lower_bound(model.begin(), model.end(), target) - model.begin()));
            ASSERT_EQ(a.upper_bound(target),
                      size_t(std::upper_bound(model.begin(), model.end(), target) - model.begin()));
            // Both ends may lie past the last element, and the range may be empty or reversed. The
            // end is cut to the size, and with begin at or after it the expected answer is npos.
            const size_t begin = rng() % (model.size() + 2);
            const size_t end = q % 4 == 0 ? Array::npos : rng() % (model.size() + 3);
            const size_t last = std::min(end, model.size());
            size_t expected = Array::npos;
            if (begin < last) {
                auto it = std::lower_bound(model.begin() + begin, model.begin() + last, target);
                if (it != model.begin() + last)
                    expected = size_t(it - model.begin());
            }
            ASSERT_EQ(a.find_first_ge(target, begin, end), expected)
                << "target " << target << " in [" << begin << ", " << end << ") width " << a.get_width();
        }
        a.destroy_tree();
    }
}

TEST(Array, OrderedSearchExamples)
{
    Allocator& alloc = Allocator::default_instance();
    Array a(alloc);
    a.create();
    fill(a, {10, 20, 30});
    EXPECT_EQ(a.find_first_ge(20, 0, Array::npos), 1u);
    EXPECT_EQ(a.find_first_ge(31), Array::npos);
    EXPECT_EQ(a.find_first_ge(-5), 0u);
    a.truncate(0);
    // The two bounds answer with a position, which is the size when no element qualifies, whereas
    // find_first_ge answers npos.
    EXPECT_EQ(a.lower_bound(5), 0u);
    EXPECT_EQ(a.upper_bound(-5), 0u);
    fill(a, {10, 20, 20, 30});
    EXPECT_EQ(a.lower_bound(20), 1u);
    EXPECT_EQ(a.upper_bound(20), 3u);
    a.truncate(0);
    fill(a, {1, 2, 15});
    EXPECT_EQ(a.get_width(), 4u);
    // 16 is more than a 4-bit element can hold, so no element can qualify, whatever the node
    // contains.
    EXPECT_EQ(a.find_first_ge(16), Array::npos);
    // Elements of the unsigned widths are never negative, so every one is >= -1.
    EXPECT_EQ(a.find_first_ge(-1), 0u);
    EXPECT_EQ(a.find_first_ge(INT64_MIN, 1), 1u);
    a.destroy_tree();

    Array zeros(alloc);
    zeros.init_from_node(Array::create_node(Array::NodeType::plain, false, Array::WidthType::bit_count, 5, 0, alloc));
    EXPECT_EQ(zeros.find_first_ge(0, 2), 2u);
    EXPECT_EQ(zeros.find_first_ge(1), Array::npos);
    // Starting at the size leaves nothing to look at, so even a target that each element would
    // meet gives npos.
    EXPECT_EQ(zeros.find_first_ge(0, 5), Array::npos);
    EXPECT_EQ(zeros.lower_bound(0), 0u);
    EXPECT_EQ(zeros.lower_bound(1), 5u);
    EXPECT_EQ(zeros.upper_bound(0), 5u);
    EXPECT_EQ(zeros.upper_bound(-1), 0u);
    zeros.destroy_tree();
}

TEST(Array, LowestSetBit)
{
    // The lower 32 bits are all zero here, so the search has to carry on into the upper half.
    EXPECT_EQ(lowest_set_bit64(uint64_t(1) << 32), 32u);
    EXPECT_EQ(lowest_set_bit64(0x80), 7u);
    std::mt19937_64 rng(7);
    for (size_t bit = 0; bit < 64; ++bit) {
        // The lowest bit is set before the shift, so after it the lowest set bit is exactly `bit`,
        // with random ones above it.
        const uint64_t word = (rng() | 1) << bit;
        ASSERT_EQ(lowest_set_bit64(word), bit);
    }
}

// ---- copying

namespace {

/// A three-level tree: root [0, tagged 3, inner, leaf(5)], inner [leaf(1,2), 0, tagged 9].
NodeRef build_tree(Allocator& alloc)
{
    // Built from the leaves up, since a parent can only be filled with refs that exist already.
    // The accessors end with the function and the nodes stay; the returned root ref is the one
    // handle on them.
    Array leaf1(alloc), leaf2(alloc), inner(alloc), root(alloc);
    leaf1.create();
    fill(leaf1, {1, 2});
    leaf2.create();
    fill(leaf2, {5});
    inner.create(Array::NodeType::inner_bptree_node, true);
    fill(inner, {int64_t(leaf1.get_ref()), 0, 19});
    root.create(Array::NodeType::has_refs);
    fill(root, {0, 7, int64_t(inner.get_ref()), int64_t(leaf2.get_ref())});
    return root.get_ref();
}

/// The tree under `ref` written out as nested lists; children become "{...}".
std::string dump(const char* header, const std::function<const char*(NodeRef)>& resolve)
{
    // `resolve` turns a ref into the address of a header, which lets the same walk serve trees in
    // an allocator and trees in a writer's buffer. The flags come first, without the width bits,
    // so trees compare equal even if their refs need different widths.
    std::string s = "{";
    s += std::to_string(NodeHeader::get_flags(header) & 0xE0) + ":";
    const size_t n = NodeHeader::get_size(header);
    for (size_t i = 0; i < n; ++i) {
        const int64_t v = Array::get_from_header(header, i);
        s += " ";
        // A child has to pass all three tests: the node holds refs, the element is not zero and it
        // is even. Anything else is written as a number, so 7 appears as itself and not as the 3
        // it is tagged for.
        if (NodeHeader::get_has_refs(header) && v != 0 && (v & 1) == 0)
            s += dump(resolve(NodeRef(v)), resolve);
        else
            s += std::to_string(v);
    }
    return s + "}";
}

std::string dump(Allocator& alloc, NodeRef ref)
{
    return dump(alloc.translate(ref), [&](NodeRef r) { return alloc.translate(r); });
}

// 64 is the flag for refs alone, 224 adds the inner-node and context flags, and 0 is a plain leaf.
// No ref appears in the text, so copies at other addresses give the same string.
const char* const tree_text = "{64: 0 7 {224: {0: 1 2} 0 19} {0: 5}}";

} // namespace

TEST(Array, CloneTreeAndSlices)
{
    TestAllocator source;
    const NodeRef root_ref = build_tree(source);
    source.freeze();
    ASSERT_EQ(dump(source, root_ref), tree_text);

    Allocator& heap = Allocator::default_instance();
    NodeHandle clone = Array::clone_tree({source.translate(root_ref), root_ref}, source, heap);
    EXPECT_EQ(dump(heap, clone.m_ref), tree_text);
    Array copy(heap);
    copy.init_from_node(clone);
    // A leaf is copied byte for byte with no headroom.
    const char* leaf = heap.translate(NodeRef(copy.get(3)));
    // One 4-bit element takes a byte, and 8 + 1 rounds up to 16. A node made by create_node starts
    // with at least 128.
    EXPECT_EQ(NodeHeader::get_capacity(leaf), 16u);
    copy.destroy_tree();

    Array root(source);
    root.init_from_ref(root_ref);
    // The arguments are a start and a count, so this takes elements 1 and 2 and leaves the leaf at
    // index 3 out.
    NodeHandle shallow = root.slice(1, 2, heap);
    Array s(heap);
    s.init_from_node(shallow);
    EXPECT_TRUE(s.has_refs());
    EXPECT_EQ(values_of(s), (std::vector<int64_t>{7, root.get(2)})); // refs copied as numbers
    // The copied refs belong to `source`, so only the node itself may be freed; destroy_tree would
    // look for the children in `heap`.
    heap.free(s.get_ref(), s.get_header());

    NodeHandle deep = root.slice_deep(1, 3, heap);
    EXPECT_EQ(dump(heap, deep.m_ref), "{64: 7 {224: {0: 1 2} 0 19} {0: 5}}");
    Array d(heap);
    d.init_from_node(deep);
    d.destroy_tree();
    EXPECT_TRUE(source.frozen_blocks_unchanged());
}

TEST(Array, FailedCloneReleasesWhatItBuilt)
{
    TestAllocator source;
    const NodeRef root_ref = build_tree(source);
    source.freeze();
    bool done = false;
    // The allowance grows by one each time until the clone succeeds, so each allocation made on
    // the way gets its turn to fail, and none of the nodes built before it may remain.
    for (int fail_at = 0; !done; ++fail_at) {
        TestAllocator target;
        target.fail_after(fail_at);
        try {
            NodeHandle clone = Array::clone_tree({source.translate(root_ref), root_ref}, source, target);
            done = true;
            EXPECT_EQ(dump(target, clone.m_ref), tree_text);
            EXPECT_EQ(target.live_writable(), 4u);
        }
        catch (const std::bad_alloc&) {
            EXPECT_EQ(target.live_writable(), 0u) << "failure at allocation " << fail_at;
        }
    }
}

// ---- writing

TEST(Array, WriteShallowAndDeep)
{
    TestAllocator alloc;
    const NodeRef root_ref = build_tree(alloc);
    Array root(alloc);
    root.init_from_ref(root_ref);

    MemoryWriter all;
    // With false every node is written, changed or not: leaf, inner node, leaf, root. The root's
    // own ref is what the call returns.
    const NodeRef written = root.write_deep(all, false);
    EXPECT_EQ(all.m_writes.size(), 4u);
    EXPECT_EQ(all.m_writes.back(), written); // children come first
    for (NodeRef r : all.m_writes)
        EXPECT_EQ(std::string(all.at(r), 4), "AAAA");
    EXPECT_EQ(dump(all.at(written), [&](NodeRef r) { return all.at(r); }), tree_text);
    EXPECT_EQ(dump(alloc, root_ref), tree_text); // the tree in memory keeps its refs
    // Apart from the checksum word, a written leaf is the node's own header and
    // element (4 bits, the low half of its first byte), and zeros to its end.
    const char* leaf = alloc.translate(NodeRef(root.get(3)));
    // The length is given because the expected bytes contain zeros, at which a plain C string
    // would end. The comparison starts at byte 4, past the four bytes that were replaced by
    // "AAAA".
    EXPECT_EQ(std::string(all.at(all.m_writes[2]) + 4, 12), std::string(leaf + 4, 4) + std::string("\x05\0\0\0\0\0\0\0", 8));

    // After a commit only what changed since is written again.
    alloc.freeze();
    MemoryWriter none;
    root.write_deep(none, true);
    // The root is written even though nothing below it has changed, so one write is expected and
    // not none.
    EXPECT_EQ(none.m_writes.size(), 1u);
    // Attaches a second accessor to the same ref, to see that writing has altered neither the node
    // nor the first accessor.
    EXPECT_EQ(values_of(root), values_of([&] {
                  Array w(alloc);
                  w.init_from_ref(root_ref);
                  return w;
              }()));

    Array inner(alloc);
    inner.init_from_ref(NodeRef(root.get(2)));
    inner.set_parent(&root, 2);
    // Both nodes are frozen, so this copies the inner node and, through set_parent, the root.
    // Their two leaves stay as they are.
    inner.set(2, 21);
    MemoryWriter changed;
    const NodeRef r2 = root.write_deep(changed, true);
    EXPECT_EQ(changed.m_writes.size(), 2u); // the inner node and the root
    const char* out = changed.at(r2);
    EXPECT_EQ(Array::get_from_header(out, 3), root.get(3)); // unchanged leaf keeps its file ref
    // The written root names the inner node by the ref that the writer returned, not by its ref in
    // memory, which is why children have to be written before their parent.
    EXPECT_EQ(NodeRef(Array::get_from_header(out, 2)), changed.m_writes[0]);
    EXPECT_EQ(Array::get_from_header(changed.at(changed.m_writes[0]), 2), 21);

    MemoryWriter shallow;
    Array leaf_acc(alloc);
    leaf_acc.init_from_ref(NodeRef(root.get(3)));
    const NodeRef ls = leaf_acc.write_shallow(shallow);
    // The node ends the buffer, so the difference is its written length. That is the byte size, 8
    // + 1 rounded up to 16, and not the larger capacity the node has in memory.
    EXPECT_EQ(shallow.m_buffer.size() - ls, 16u);
    EXPECT_EQ(std::string(shallow.at(ls), 4), "AAAA");
    EXPECT_EQ(NodeHeader::get_size(shallow.at(ls)), 1u);

    // A failing writer leaves nothing allocated behind (ASan reports leaks).
    for (int fail_at = 0; fail_at < 4; ++fail_at) {
        MemoryWriter failing;
        failing.m_fail_countdown = fail_at;
        EXPECT_THROW(root.write_deep(failing, false), std::runtime_error);
    }
    EXPECT_TRUE(alloc.frozen_blocks_unchanged());
}

// A written parent takes the narrowest width that holds every value it keeps,
// whichever value that is: a small or large one, above zero or below.
TEST(Array, WrittenParentIsAsWideAsItsWidestValue)
{
    struct Case {
        std::vector<int64_t> values; // odd or zero: values, not children
        size_t width;
    };
    // The widest value comes first, last or in between, and may be negative: {301, -70001, 3}
    // needs 32 bits because of -70001, although 301 alone would fit 16.
    const Case cases[] = {
        {{0, 0}, 0},
        {{1, 0, 1}, 1},
        {{1, 3, 0}, 2},
        {{3, 15, 1}, 4},
        {{-1, 5}, 8},
        {{5, -1}, 8},
        {{-3, 301, 1}, 16},
        {{301, -70001, 3}, 32},
        {{-129, 127}, 16},
        {{7, -1, (int64_t(1) << 40) | 1, 0}, 64},
        {{-(int64_t(1) << 40) - 1, 1}, 64},
    };
    for (const Case& c : cases) {
        TestAllocator alloc;
        Array parent(alloc);
        parent.create(Array::NodeType::has_refs);
        for (size_t i = 0; i < c.values.size(); ++i)
            parent.insert(i, c.values[i]);
        MemoryWriter out;
        const char* written = out.at(parent.write_deep(out, false));
        EXPECT_EQ(NodeHeader::get_width(written), c.width) << ::testing::PrintToString(c.values);
        for (size_t i = 0; i < c.values.size(); ++i)
            EXPECT_EQ(Array::get_from_header(written, i), c.values[i]) << ::testing::PrintToString(c.values);
        parent.destroy_tree();
    }
}

// A failed allocation while growing, widening or copying leaves the node as it was.
TEST(Array, FailedAllocationLeavesTheNodeIntact)
{
    TestAllocator alloc;
    Array parent(alloc);
    parent.create(Array::NodeType::has_refs);
    Array a(alloc);
    a.create();
    std::vector<int64_t> model;
    for (int64_t i = 0; i < 120; ++i) // 120 bytes of payload: the first 128 bytes are full
        model.push_back(i);
    fill(a, model);
    parent.insert(0, int64_t(a.get_ref()));
    a.set_parent(&parent, 0);

    alloc.fail_after(0);
    // The node has no room left, so the insert needs a larger block before it can move anything.
    // The set that follows fits by count but needs 16 bits per element, which also takes a new
    // block.
    EXPECT_THROW(a.insert(3, 5), std::bad_alloc);
    alloc.fail_after(0);
    EXPECT_THROW(a.set(3, 1000), std::bad_alloc);
    // Both the values and the parent's slot are compared, since a failure halfway could have
    // stored a ref to a block that was never obtained.
    EXPECT_EQ(values_of(a), model);
    EXPECT_EQ(NodeRef(parent.get(0)), a.get_ref());

    alloc.freeze();
    alloc.fail_after(0);
    // The element at 3 has the value 3, so this is a real change and must copy the frozen node;
    // setting an equal value would return before any allocation.
    EXPECT_THROW(a.set(3, 4), std::bad_alloc);
    EXPECT_TRUE(a.is_read_only());
    EXPECT_EQ(values_of(a), model);
    EXPECT_TRUE(alloc.frozen_blocks_unchanged());
}

namespace {

// Gives the shared split check the leaf operations it needs, in terms of refs. Each call attaches
// a new accessor, so its results come from the node and not from what an earlier call left behind.
struct IntLeafOps {
    using Value = int64_t;
    Allocator& alloc;

    NodeRef create()
    {
        Array a(alloc);
        a.create();
        return a.get_ref();
    }
    Array at(NodeRef ref)
    {
        Array a(alloc);
        a.init_from_ref(ref);
        return a;
    }
    void destroy(NodeRef ref) { at(ref).destroy_tree(); }
    size_t size(NodeRef ref) { return at(ref).size(); }
    Value get(NodeRef ref, size_t i) { return at(ref).get(i); }
    NodeRef insert_or_split(NodeRef& ref, size_t i, Value v, BpTreeInsertState& state)
    {
        Array a = at(ref);
        // The insert may move the leaf, so `keep` ties the accessor to the caller's `ref`. It is
        // declared after `a` and so destroyed before it, on a return as well as on an exception.
        const test::KeepRef<Array> keep(a, ref);
        return a.leaf_insert_or_split(i, v, state);
    }
};

} // namespace

// A wider value widens the cut-back leaf; failing there must leave it whole.
TEST(Array, FailedSplitLeavesTheLeafWhole)
{
    TestAllocator alloc;
    IntLeafOps ops{alloc};
    // The leaf's values run from 0 to 99 and fit 8 bits, while 2^40 needs 64, so storing it widens
    // the elements eightfold.
    test::check_failed_splits<IntLeafOps>(
        ops, alloc, [](size_t i) { return int64_t(i % 100); }, 600, int64_t(1) << 40);
}
