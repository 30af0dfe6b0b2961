#include "core/array/array_blobs_big.hpp"
#include "core/util/chunked_binary.hpp"

#include "test/support/leaf_test_util.hpp"

#include <optional>

using namespace ombix;
using namespace ombix::test;

namespace test_array_blob {

namespace {

/// Joins a value's chunks (std::nullopt for null).
std::optional<std::string> read_all(const ArrayBigBlobs& a, size_t i)
{
    size_t pos = 0;
    BinaryData chunk = a.read_chunk_at(i, pos);
    if (chunk.is_null())
        return std::nullopt;
    std::string out(chunk.data(), chunk.size());
    while (pos) {
        chunk = a.read_chunk_at(i, pos);
        out.append(chunk.data(), chunk.size());
    }
    return out;
}

BinaryData as_data(const std::optional<std::string>& v)
{
    return v ? BinaryData(v->data(), v->size()) : BinaryData();
}

struct BigBlobsOps {
    using Value = std::optional<std::string>;
    bool can_erase = false;
    Allocator& alloc = Allocator::default_instance();

    ArrayBigBlobs at(NodeRef ref)
    {
        ArrayBigBlobs a(alloc, true);
        a.init_from_ref(ref);
        return a;
    }
    NodeRef create()
    {
        return ArrayBigBlobs::create_node(alloc).m_ref;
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
        return read_all(at(ref), i);
    }
    NodeRef insert_or_split(NodeRef& ref, size_t i, const Value& v, BpTreeInsertState& state)
    {
        ArrayBigBlobs a = at(ref);
        const KeepRef<ArrayBigBlobs> keep(a, ref);
        return a.leaf_insert_or_split(i, as_data(v), false, state);
    }
    void set(NodeRef& ref, size_t i, const Value& v)
    {
        ArrayBigBlobs a = at(ref);
        a.set(i, as_data(v));
        ref = a.get_ref();
    }
    void erase(NodeRef&, size_t) {}
    Value random_value(std::mt19937& rng)
    {
        if (rng() % 6 == 0)
            return std::nullopt;
        std::string s(rng() % 24, '\0');
        for (char& c : s)
            c = char(rng());
        return s;
    }
};

} // namespace

TEST(ArrayBigBlobs, DifferentialAgainstVector)
{
    BigBlobsOps ops;
    run_leaf_differential(ops, test_seed(), 4000);
}

// The value's own blob is allocated after the cut; failing there must leave
// the leaf whole.
TEST(ArrayBigBlobs, FailedSplitLeavesTheLeafWhole)
{
    TestAllocator alloc;
    BigBlobsOps ops{false, alloc};
    check_failed_splits<BigBlobsOps>(
        ops, alloc, [](size_t i) -> BigBlobsOps::Value { return std::string(1 + i % 3, char('a' + i % 26)); }, 600,
        std::string(40, 'b'));
}

TEST(ArrayBlob, GoldenLayoutAndReplace)
{
    ArrayBlob b(Allocator::default_instance());
    b.create();
    EXPECT_EQ(node_bytes(b.get_header()), (std::vector<uint8_t>{0x10, 0, 0, 0}));
    b.replace(0, 0, "0123456789", 10, true);
    // Raw-bytes width type (0x10) with width code 1; the zero byte counts in the size.
    EXPECT_EQ(node_bytes(b.get_header()),
              (std::vector<uint8_t>{0x11, 0, 0, 11, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0}));
    b.replace(2, 5, "ab", 2);
    EXPECT_EQ(std::string(b.get(0), b.size()), std::string("01ab56789\0", 10));
    b.replace(0, 0, "", 0);
    EXPECT_EQ(b.size(), 10u);
    size_t pos = 3;
    BinaryData rest = b.read_chunk_at(pos);
    EXPECT_EQ(std::string(rest.data(), rest.size()), std::string("b56789\0", 7));
    EXPECT_EQ(pos, 0u);
    pos = 10;
    BinaryData past = b.read_chunk_at(pos);
    EXPECT_FALSE(past.is_null());
    EXPECT_EQ(past.size(), 0u);
    b.destroy_tree();
}

TEST(ArrayBlob, UnchangedReplaceDoesNotCopyReadOnlyBlob)
{
    ArrayBlob w(Allocator::default_instance());
    w.create();
    w.replace(0, 0, "abc", 3, true);
    FrozenAllocator frozen;
    ArrayBlob b(frozen);
    b.init_from_ref(w.get_ref());
    EXPECT_EQ(b.replace(0, 4, "abc", 3, true), w.get_ref());
    EXPECT_NE(b.replace(0, 4, "abd", 3, true), w.get_ref());
    EXPECT_EQ(std::string(b.get(0), b.size()), std::string("abd\0", 4));
    b.destroy_tree();

    // The same bytes without the asked-for zero byte after them are a change.
    w.create();
    w.replace(0, 0, "abcX", 4);
    b.init_from_ref(w.get_ref());
    EXPECT_NE(b.replace(0, 4, "abc", 3, true), w.get_ref());
    EXPECT_EQ(std::string(b.get(0), b.size()), std::string("abc\0", 4));
    b.destroy_tree();
}

// A replace in a read-only blob builds the copy with the change in it: every
// range (at the start, inside, at the end, everything), growing, shrinking or
// keeping the size, with and without a zero byte, gives the bytes of a plain
// string edited alike; the parent gets the copy's ref, and the copy takes
// further edits in place.
TEST(ArrayBlob, ReplaceInReadOnlyBlobCopiesOnce)
{
    struct Case {
        size_t begin, end;
        std::string data;
        bool add_zero;
    };
    std::string original;
    for (int i = 0; i < 300; ++i)
        original += char('a' + i % 26);
    const Case cases[] = {
        {0, 1, "", false},           {0, 5, "XYZ", true},        {0, 0, "ins", false},
        {100, 145, "edited", true},  {100, 106, "0123456", false}, {150, 150, "", true},
        {140, 141, std::string(90, 'q'), false}, {299, 300, "end", true}, {0, 300, "all", true},
        {1, 299, "", false},         {200, 210, "same-size!", false},
    };
    Allocator& alloc = Allocator::default_instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.begin << ".." << c.end << " <- " << c.data.size() << " bytes");
        ArrayBlob w(alloc);
        w.create();
        w.replace(0, 0, original.data(), original.size());
        Array parent(alloc);
        parent.create(Array::NodeType::has_refs);
        parent.insert(0, int64_t(w.get_ref()));

        FrozenAllocator frozen;
        ArrayBlob b(frozen);
        b.set_parent(&parent, 0);
        b.init_from_ref(w.get_ref());
        const NodeRef ref = b.replace(c.begin, c.end, c.data.data(), c.data.size(), c.add_zero);
        std::string model = original;
        model.replace(c.begin, c.end - c.begin, c.data + (c.add_zero ? std::string(1, '\0') : std::string()));
        ASSERT_EQ(std::string(b.get(0), b.size()), model);
        EXPECT_EQ(b.get_ref(), ref);
        EXPECT_EQ(NodeRef(parent.get(0)), ref);
        const char* header = b.get_header();
        EXPECT_EQ(NodeHeader::get_size(header), model.size());
        EXPECT_EQ(NodeHeader::get_width(header), 1u);
        EXPECT_GE(NodeHeader::get_capacity(header), NodeHeader::header_size + model.size());
        EXPECT_TRUE(ArrayBlob::holds_bytes(header));

        // Now writable: a second edit of the copy stays where it is.
        ArrayBlob again(alloc);
        again.set_parent(&parent, 0);
        again.init_from_ref(ref);
        EXPECT_EQ(again.replace(0, 1, "#", 1), ref);
        model[0] = '#';
        EXPECT_EQ(std::string(again.get(0), again.size()), model);
        parent.destroy_tree();
    }
}

// The size limit of a small blob, the turn into a big blob, and reading it
// chunk by chunk.
TEST(ArrayBlob, BigBlob)
{
    Allocator& alloc = Allocator::default_instance();
    const size_t max = ArrayBlob::max_small_size;
    std::string data(max + 1, 'x');
    data[max] = 'y';

    ArrayBlob small(alloc);
    small.create();
    const NodeRef ref = small.replace(0, 0, data.data(), max);
    EXPECT_EQ(ref, small.get_ref());
    EXPECT_FALSE(small.is_big());
    EXPECT_EQ(small.size(), max);

    const NodeRef big_ref = small.replace(max, max, "y", 1);
    EXPECT_NE(big_ref, ref);
    EXPECT_TRUE(small.is_big());
    EXPECT_EQ(small.get_ref(), big_ref);
    ASSERT_EQ(small.size(), 2u);
    EXPECT_EQ(NodeRef(small.Array::get(0)), ref); // the former small blob is the first chunk
    EXPECT_EQ(small.total_size(), max + 1);
    EXPECT_EQ(node_bytes(small.get_header())[0], 0x60 | NodeHeader::width_code(small.get_width()));

    size_t pos = 0;
    BinaryData first = small.read_chunk_at(pos);
    EXPECT_EQ(first.size(), max);
    EXPECT_EQ(pos, max);
    BinaryData second = small.read_chunk_at(pos);
    EXPECT_EQ(std::string(second.data(), second.size()), "y");
    EXPECT_EQ(pos, 0u);

    // Replacing the whole content gives a small blob again.
    small.replace(0, max + 1, "abc", 3);
    EXPECT_FALSE(small.is_big());
    EXPECT_EQ(small.total_size(), 3u);
    small.destroy_tree();
}

// Appending to a big blob whose list of chunks has no room left: the list
// grows as a list of refs (eight bytes each here), not as bytes, which wrote
// the new chunk's ref past the node (a heap overflow on this allocator).
TEST(ArrayBlob, AppendGrowsAFullListOfChunks)
{
    Allocator& alloc = Allocator::default_instance();
    const size_t max = ArrayBlob::max_small_size;
    for (size_t chunks = 2; chunks <= 40; ++chunks) {
        std::string value(chunks * 8, 'a');
        for (size_t i = 0; i < value.size(); ++i)
            value[i] = char('a' + i % 26);
        ArrayBlob blob(alloc);
        blob.init_from_ref(ArrayBlob::create_in_chunks(alloc, value.data(), value.size(), false, 8));
        ASSERT_TRUE(blob.is_big());
        if (NodeHeader::get_capacity(blob.get_header()) != NodeHeader::get_byte_size(blob.get_header())) {
            blob.destroy_tree();
            continue;
        }
        SCOPED_TRACE(std::to_string(chunks) + " chunks, the list full");
        // Fills the last chunk and starts another one.
        const std::string more(max, 'z');
        blob.replace(value.size(), value.size(), more.data(), more.size());
        value += more;
        ASSERT_EQ(blob.size(), chunks + 1);
        ASSERT_EQ(blob.total_size(), value.size());
        std::string read;
        size_t pos = 0;
        do {
            const BinaryData chunk = blob.read_chunk_at(pos);
            read.append(chunk.data(), chunk.size());
        } while (pos != 0);
        EXPECT_TRUE(read == value);
        blob.destroy_tree();
        return;
    }
    FAIL() << "no list of chunks was full";
}

TEST(ArrayBigBlobs, GoldenLayoutFindAndNulls)
{
    Allocator& alloc = Allocator::default_instance();
    ArrayBigBlobs a(alloc, true);
    a.create();
    EXPECT_EQ(node_bytes(a.get_header()), (std::vector<uint8_t>{0x60, 0, 0, 0})); // has refs, context flag
    a.add(BinaryData("ab", 2), true);
    a.add(BinaryData());
    a.add(BinaryData("", 0), true);
    a.add(BinaryData("", 0));
    EXPECT_EQ(a.Array::get(1), 0);
    EXPECT_EQ(node_bytes(alloc.translate(NodeRef(a.Array::get(0)))),
              (std::vector<uint8_t>{0x11, 0, 0, 3, 'a', 'b', 0}));

    size_t pos = 0;
    EXPECT_TRUE(a.read_chunk_at(1, pos).is_null());
    BinaryData empty = a.read_chunk_at(3, pos);
    EXPECT_FALSE(empty.is_null());
    EXPECT_EQ(empty.size(), 0u);

    EXPECT_EQ(a.find_first(BinaryData()), 1u);
    EXPECT_EQ(a.find_first(BinaryData("", 0), true), 2u);
    EXPECT_EQ(a.find_first(BinaryData("", 0), false), 3u);
    EXPECT_EQ(a.find_first(BinaryData("ab", 2), true), 0u);
    EXPECT_EQ(a.find_first(BinaryData("ab", 2), false), Array::npos);
    EXPECT_EQ(a.find_first(BinaryData("ab", 2), true, 1), Array::npos);

    a.set(1, BinaryData("new", 3));
    EXPECT_EQ(read_all(a, 1), "new");
    a.set(0, BinaryData()); // releases the blob (the leak checker sees it)
    EXPECT_EQ(a.find_first(BinaryData()), 0u);
    a.destroy_tree();
}

// A value over one node's size is kept as a big blob; storing null releases
// every chunk, and a value asked to end in a zero byte keeps it.
TEST(ArrayBigBlobs, BigValues)
{
    Allocator& alloc = Allocator::default_instance();
    const size_t max = ArrayBlob::max_small_size;
    ArrayBigBlobs a(alloc, true);
    a.create();
    std::string data(max + 10, 'q');
    a.add(BinaryData(data.data(), data.size()));
    EXPECT_EQ(read_all(a, 0), data);
    EXPECT_EQ(a.find_first(BinaryData("q", 1)), Array::npos);
    a.set(0, BinaryData());
    EXPECT_TRUE(a.is_null(0));

    // Read through a chunked value view, without joining the chunks.
    a.add(BinaryData(data.data(), data.size()));
    struct LeafSource : BinaryChunkSource {
        const ArrayBigBlobs& leaf;
        explicit LeafSource(const ArrayBigBlobs& l)
            : leaf(l)
        {
        }
        BinaryData get_at(size_t row, size_t& pos) const override
        {
            return leaf.read_chunk_at(row, pos);
        }
    } source(a);
    ChunkedBinaryValue chunked(source, 1);
    EXPECT_EQ(chunked.size(), data.size());
    EXPECT_EQ(chunked.first_chunk().size(), max);
    char window[20];
    EXPECT_EQ(chunked.copy_range_to(window, sizeof window, max - 10), 20u);
    EXPECT_EQ(std::string(window, 20), std::string(20, 'q'));
    EXPECT_TRUE(ChunkedBinaryValue(source, 0).is_null());
    a.set(1, BinaryData());

    a.add(BinaryData(data.data(), max), true);
    const std::optional<std::string> with_zero = read_all(a, 2);
    ASSERT_TRUE(with_zero);
    ASSERT_EQ(with_zero->size(), max + 1);
    EXPECT_EQ((*with_zero)[max], '\0');
    a.destroy_tree();
}

// A value kept as a big blob is found by its bytes: a value of the same size
// that differs only in a later chunk, or one byte shorter, is not it.
TEST(ArrayBigBlobs, BigValuesAreFoundByTheirBytes)
{
    Allocator& alloc = Allocator::default_instance();
    const size_t max = ArrayBlob::max_small_size;
    ArrayBigBlobs a(alloc, true);
    a.create();
    const std::string value(max + 10, 'q');
    std::string later_differs = value;
    later_differs[max + 5] = 'r';
    a.add(BinaryData(later_differs.data(), later_differs.size()));
    a.add(BinaryData(value.data(), value.size() - 1));
    a.add(BinaryData(value.data(), value.size()));
    a.add(BinaryData(value.data(), max), true); // the zero byte opens a second chunk

    EXPECT_EQ(a.find_first(BinaryData(value.data(), value.size())), 2u);
    EXPECT_EQ(a.find_first(BinaryData(later_differs.data(), later_differs.size())), 0u);
    EXPECT_EQ(a.find_first(BinaryData(value.data(), value.size() - 1)), 1u);
    EXPECT_EQ(a.find_first(BinaryData(value.data(), value.size()), false, 3), Array::npos);
    EXPECT_EQ(a.find_first(BinaryData(value.data(), max), true), 3u);
    EXPECT_EQ(a.find_first(BinaryData(value.data(), max)), Array::npos);
    EXPECT_EQ(a.find_first(BinaryData(value.data(), max + 1)), Array::npos);
    a.destroy_tree();
}

TEST(ArrayBigBlobs, SplitMovesRefsOnly)
{
    Allocator& alloc = Allocator::default_instance();
    ArrayBigBlobs a(alloc, true);
    a.create();
    for (int i = 0; i < 1000; ++i)
        a.add(BinaryData("v", 1));
    const NodeRef ref_500 = NodeRef(a.Array::get(500));
    BpTreeInsertState state;
    const NodeRef fresh = a.leaf_insert_or_split(400, BinaryData(), false, state);
    EXPECT_EQ(state.m_split_offset, 401u);
    EXPECT_EQ(state.m_split_size, 1001u);
    ArrayBigBlobs b(alloc, true);
    b.init_from_ref(fresh);
    EXPECT_EQ(a.size(), 401u);
    EXPECT_TRUE(a.is_null(400));
    EXPECT_EQ(b.size(), 600u);
    EXPECT_EQ(NodeRef(b.Array::get(100)), ref_500);
    a.destroy_tree();
    b.destroy_tree();
}

} // namespace test_array_blob
