#include "core/column/column_binary.hpp"

#include "core/array/array_blob.hpp"
#include "core/column/spec.hpp"
#include "core/exceptions.hpp"
#include "core/util/chunked_binary.hpp"
#include "test/support/column_test_util.hpp"
#include "test/support/test_allocator.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace ombix;
using namespace ombix::test;

namespace test_column_binary {

namespace {

constexpr size_t npos = Array::npos;
using Model = std::vector<std::optional<std::string>>;

BinaryData bin(const std::optional<std::string>& v)
{
    return v ? BinaryData(v->data(), v->size()) : BinaryData();
}

/// Whether the value read piece by piece through `get_at` is `expected`
/// (none: null).
bool pieces_equal(const BinaryColumn& col, size_t row, const std::string* expected)
{
    size_t pos = 0;
    BinaryData piece = col.get_at(row, pos);
    if (piece.is_null() || !expected)
        return piece.is_null() && !expected;
    size_t at = 0;
    for (;;) {
        if (at + piece.size() > expected->size() ||
            (piece.size() && std::memcmp(piece.data(), expected->data() + at, piece.size()) != 0))
            return false;
        at += piece.size();
        if (pos == 0)
            return at == expected->size();
        piece = col.get_at(row, pos);
    }
}

::testing::AssertionResult agrees(const BinaryColumn& col, const Model& model, size_t offset = 0)
{
    if (col.size() != model.size())
        return ::testing::AssertionFailure() << "size " << col.size() << " vs " << model.size();
    static const std::string empty;
    for (size_t i = 0; i < model.size(); ++i) {
        // A non-nullable column reads null as empty.
        const std::string* expected = model[i] ? &*model[i] : col.is_nullable() ? nullptr : &empty;
        const BinaryData v = col.get(i);
        const bool same = expected ? v == BinaryData(expected->data(), expected->size()) : v.is_null();
        if (!same || col.is_null(i) != !expected || !pieces_equal(col, i, expected))
            return ::testing::AssertionFailure() << "row " << offset + i;
    }
    return ::testing::AssertionSuccess();
}

struct Fixture {
    TestAllocator alloc;
    RootSlot slot;
    BinaryColumn col;

    explicit Fixture(bool nullable, size_t size = 0)
        : col(alloc, BinaryColumn::create(alloc, size, nullable), nullable)
    {
        slot.ref = col.get_ref();
        col.set_parent(&slot, 0);
    }
    ~Fixture() { col.destroy(); }
    size_t height() const { return tree_shape(alloc, slot.ref).first; }
    bool root_is_big() const
    {
        const char* h = alloc.translate(slot.ref);
        return !NodeHeader::get_is_inner_bptree_node(h) && NodeHeader::get_context_flag(h);
    }
};

void check_write(const BinaryColumn& col, const Model& model, std::mt19937& rng)
{
    const size_t n = model.size();
    const size_t offset = n ? rng() % n : 0;
    const size_t size = n ? rng() % (n - offset + 1) : 0;
    for (auto slice : {std::pair<size_t, size_t>{0, n}, {offset, size}}) {
        MemoryWriter out;
        SlabAlloc written;
        const NodeRef ref = attach_written(out, col.write(slice.first, slice.second, n, out), written);
        BinaryColumn copy(written, ref, col.is_nullable());
        const Model expected(model.begin() + slice.first, model.begin() + slice.first + slice.second);
        ASSERT_TRUE(agrees(copy, expected, slice.first)) << "slice " << slice.first << "+" << slice.second;
    }
}

std::optional<std::string> random_value(std::mt19937& rng)
{
    static const size_t sizes[] = {0, 1, 7, 63, 64, 64, 65, 200};
    const unsigned k = rng() % 10;
    if (k == 0)
        return std::nullopt;
    // Mostly short values, so that many leaves stay small-blob leaves.
    const size_t size = k < 8 ? rng() % 20 : sizes[rng() % 8];
    std::string s(size, '\0');
    for (char& c : s)
        c = char(rng());
    return s;
}

class BinaryColumnTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Nullable, BinaryColumnTest, ::testing::Bool());

// Random row operations against a vector of optional strings while the
// column grows over small- and big-blob leaves and an inner root, shrinks back
// to one leaf and grows again; committed nodes are frozen after every batch,
// and the column is written out and read back from the written bytes.
TEST_P(BinaryColumnTest, DifferentialAgainstModel)
{
    const bool nullable = GetParam();
    const unsigned seed = unsigned(test_seed());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Fixture f(nullable);
    Model model;
    size_t max_height = 1;
    bool collapsed = false;

    for (size_t batch = 0; batch < 18; ++batch) {
        const bool grow = batch < 6 || batch >= 12;
        for (size_t op = 0; op < 600; ++op) {
            const size_t n = model.size();
            const unsigned kind = rng() % 16;
            if (n == 0 || (grow ? kind < 8 : kind < 3)) {
                const size_t row = rng() % (n + 1);
                std::optional<std::string> v = random_value(rng);
                if (!v && !nullable)
                    v = std::string();
                const size_t count = rng() % 4 == 0 ? 1 + rng() % 30 : 1;
                if (rng() % 3 == 0 && (v ? v->empty() : true)) {
                    f.col.insert_rows(row, count, n, false); // the column's default value
                    v = nullable ? std::nullopt : std::optional<std::string>(std::string());
                }
                else {
                    f.col.do_insert(row == n && rng() % 2 ? npos : row, bin(v), false, count);
                }
                model.insert(model.begin() + row, count, v);
            }
            else if (kind < 11) {
                const size_t row = rng() % n;
                std::optional<std::string> v = random_value(rng);
                if (!v)
                    f.col.set_null(row);
                else if (rng() % 4 == 0) {
                    f.col.set_string(row, StringData(v->data(), v->size()));
                    v->push_back('\0');
                }
                else
                    f.col.set(row, bin(v));
                model[row] = v;
            }
            else {
                test::erase_move_or_swap_rows(f.col, model, rng, kind, grow);
            }
            const size_t h = f.height();
            collapsed |= h < max_height;
            max_height = std::max(max_height, h);
        }
        ASSERT_EQ(f.slot.ref, f.col.get_ref());
        ASSERT_TRUE(agrees(f.col, model)) << "batch " << batch;
        check_write(f.col, model, rng);
        if (::testing::Test::HasFatalFailure())
            return;
        ASSERT_TRUE(f.alloc.frozen_blocks_unchanged());
        f.alloc.freeze();
    }
    EXPECT_GE(max_height, 2u);
    EXPECT_TRUE(collapsed) << "the run never collapsed the root";
    f.col.clear(model.size(), false);
    EXPECT_EQ(f.col.size(), 0u);
    EXPECT_FALSE(f.root_is_big()) << "a cleared inner root gives way to a small-blob leaf";
}

// A value longer than one blob node is a chained blob; it reads back whole
// (not as null) through `get`, piece by piece through `get_at`, survives row
// moves and swaps in leaf and inner roots, and is written out deep.
TEST(BinaryColumn, ChainedValues)
{
    {
        Fixture f(true);
        std::string huge(ArrayBlob::max_small_size + 1000, '\0');
        for (size_t i = 0; i < huge.size(); ++i)
            huge[i] = char((i * 2654435761u) >> 13);
        Model model;
        f.col.add(BinaryData("ab", 2));
        f.col.add(bin(huge));
        model = {std::string("ab"), huge};
        ASSERT_TRUE(f.root_is_big());
        const BinaryData whole = f.col.get(1);
        ASSERT_FALSE(whole.is_null());
        ASSERT_EQ(whole.size(), huge.size());
        EXPECT_EQ(std::memcmp(whole.data(), huge.data(), huge.size()), 0);
        size_t pos = 0;
        const BinaryData first = f.col.get_at(1, pos);
        EXPECT_EQ(first.size(), ArrayBlob::max_small_size);
        EXPECT_EQ(pos, ArrayBlob::max_small_size);
        EXPECT_EQ(ChunkedBinaryValue(f.col, 1).size(), huge.size());

        // "ab" against the huge value: decided by the first bytes.
        const int expected = int8_t(huge[0]) < int8_t('a') ? -1 : 1;
        EXPECT_EQ(f.col.compare_values(0, 1), huge[0] == 'a' ? 0 : expected);
        EXPECT_EQ(f.col.compare_values(1, 1), 0);

        f.col.swap_rows(0, 1);
        std::swap(model[0], model[1]);
        // Into an inner root: the chained value moves over a row of another leaf.
        for (size_t i = 0; i < 1500; ++i) {
            f.col.add(BinaryData("xyz", 3));
            model.push_back(std::string("xyz"));
        }
        ASSERT_GE(f.height(), 2u);
        f.col.swap_rows(0, 1200);
        std::swap(model[0], model[1200]);
        f.col.move_last_row_over(3, model.size(), false);
        model[3] = model.back();
        model.pop_back();
        std::mt19937 wrng(1);
        check_write(f.col, model, wrng);
        f.col.erase(1200, false);
        model.erase(model.begin() + 1200);
        ASSERT_TRUE(agrees(f.col, model));
    }
}

// With a chunk bound, every value written through the accessor, added or set,
// in a leaf root or an inner one, is stored in pieces of at most that many
// bytes (a zero byte counted in the last piece) and reads back whole, piece by
// piece, after a row move and from the written-out copy; values stored whole
// before the bound was set read as before.
TEST(BinaryColumn, BoundedChunks)
{
    constexpr size_t max_chunk = 100;
    struct Case {
        size_t size;
        bool add_zero;
        size_t pieces;
    };
    const Case cases[] = {{0, false, 1},  {1, false, 1},   {100, false, 1}, {101, false, 2}, {250, false, 3},
                          {300, false, 3}, {99, true, 1},  {100, true, 2},  {250, true, 3}};
    auto value_of = [](size_t size, char salt) {
        std::string v(size, '\0');
        for (size_t i = 0; i < size; ++i)
            v[i] = char(i * 7 + salt);
        return v;
    };
    auto stored = [](const std::string& v, bool add_zero) { return add_zero ? v + '\0' : v; };
    // The pieces `get_at` gives: their number (each within the bound when
    // there are several), and the bytes.
    auto check_pieces = [&](const BinaryColumn& col, size_t row, const std::string& expected, size_t pieces) {
        SCOPED_TRACE("row " + std::to_string(row));
        size_t pos = 0, n = 0;
        std::string joined;
        do {
            const BinaryData piece = col.get_at(row, pos);
            EXPECT_TRUE(pieces == 1 || piece.size() <= max_chunk) << piece.size();
            joined.append(piece.data(), piece.size());
            ++n;
        } while (pos != 0);
        EXPECT_EQ(n, pieces);
        EXPECT_EQ(joined, expected);
        EXPECT_EQ(col.get(row), BinaryData(expected.data(), expected.size()));
    };

    for (const bool inner : {false, true}) {
        SCOPED_TRACE(inner ? "inner root" : "leaf root");
        Fixture f(false);
        const std::string whole = value_of(300, 'w');
        f.col.add(bin(whole)); // stored before the bound: one piece
        for (size_t i = 0; inner && i < 1500; ++i)
            f.col.add(BinaryData("xyz", 3));
        ASSERT_EQ(f.height() >= 2, inner);
        f.col.set_max_chunk_size(max_chunk);
        Model model(f.col.size(), std::string("xyz"));
        model[0] = whole;
        check_pieces(f.col, 0, whole, 1);

        for (const Case& c : cases) {
            SCOPED_TRACE("size " + std::to_string(c.size) + (c.add_zero ? " and a zero" : ""));
            const std::string v = value_of(c.size, 'a');
            f.col.add(BinaryData(v.data(), v.size()), c.add_zero);
            model.push_back(stored(v, c.add_zero));
            check_pieces(f.col, model.size() - 1, *model.back(), c.pieces);
            // Set over a value stored whole, then over one in pieces.
            const std::string w = value_of(c.size, 'b');
            f.col.set(0, BinaryData(w.data(), w.size()), c.add_zero);
            model[0] = stored(w, c.add_zero);
            check_pieces(f.col, 0, *model[0], c.pieces);
            f.col.set(model.size() - 1, BinaryData(w.data(), w.size()), c.add_zero);
            model.back() = model[0];
            check_pieces(f.col, model.size() - 1, *model.back(), c.pieces);
            f.col.set(0, bin(whole));
            model[0] = whole;
            check_pieces(f.col, 0, whole, 3);
        }
        f.col.move_last_row_over(1, model.size(), false);
        model[1] = model.back();
        model.pop_back();
        ASSERT_TRUE(agrees(f.col, model));
        std::mt19937 wrng(1);
        check_write(f.col, model, wrng);
    }
}

// A value of many chunks read in order, as a stored changeset is: every chunk
// node is looked up a bounded number of times, not once for each chunk before
// it on every step, and the bytes come out in order. Reading from a position
// before the last one read starts the search over.
TEST(BinaryColumn, InOrderReadLooksUpEachChunkOnce)
{
    struct CountingAllocator : TestAllocator {
        mutable size_t translations = 0;
        char* translate(NodeRef ref) const noexcept override
        {
            ++translations;
            return TestAllocator::translate(ref);
        }
    };
    CountingAllocator alloc;
    RootSlot slot;
    BinaryColumn col(alloc, BinaryColumn::create(alloc, 0, false), false);
    slot.ref = col.get_ref();
    col.set_parent(&slot, 0);
    constexpr size_t chunks = 2000;
    col.set_max_chunk_size(64);
    std::string value(chunks * 64, '\0');
    for (size_t i = 0; i < value.size(); ++i)
        value[i] = char(i / 64);
    col.add(BinaryData(value.data(), value.size()));

    alloc.translations = 0;
    std::ostringstream out;
    ChunkedBinaryValue(col, 0).write_to_stream(out);
    EXPECT_EQ(out.str(), value);
    EXPECT_LT(alloc.translations, 4 * chunks);

    // Back to the start of chunk 5 after chunk 10, with one view.
    ChunkedBinaryValue view(col, 0);
    BinaryData chunk;
    for (size_t i = 0; i <= 10; ++i)
        ASSERT_TRUE(view.next_chunk(chunk));
    EXPECT_EQ(chunk.data()[0], char(10));
    size_t pos = 5 * 64;
    BinaryChunkSource::ReadPlace place{10, 10 * 64};
    chunk = col.get_in_order(0, pos, place);
    ASSERT_EQ(chunk.size(), 64u);
    EXPECT_EQ(chunk.data()[0], char(5));
    EXPECT_EQ(pos, 6 * 64u);
    EXPECT_EQ(place.chunk, 5u);
    col.destroy();
}

// Leaf kinds: 64 bytes stay in a small-blob leaf, 65 turn it big for good;
// created rows, nulls in non-nullable columns and strings with their zero byte.
TEST(BinaryColumn, LeafKindsAndDefaults)
{
    {
        Fixture f(false, 2);
        EXPECT_EQ(f.col.get(0), BinaryData("", 0));
        EXPECT_FALSE(f.col.get(1).is_null());
        f.col.set(0, BinaryData(std::string(64, 'a').data(), 64));
        EXPECT_FALSE(f.root_is_big());
        f.col.set(0, BinaryData(std::string(65, 'a').data(), 65));
        EXPECT_TRUE(f.root_is_big());
        f.col.set(0, BinaryData("a", 1));
        EXPECT_TRUE(f.root_is_big());
        f.col.set_null(1);
        EXPECT_EQ(f.col.get(1), BinaryData("", 0));
        EXPECT_FALSE(f.col.is_null(1));
        try {
            f.col.set_string(1, StringData());
            ADD_FAILURE() << "a null string was stored";
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), LogicError::column_not_nullable);
        }
        f.col.set_string(1, StringData("abc", 3));
        EXPECT_EQ(f.col.get(1), BinaryData("abc", 4));
    }
    {
        Fixture f(true, 2);
        EXPECT_TRUE(f.col.get(0).is_null());
        EXPECT_TRUE(f.col.is_null(1));
        f.col.set_string(1, StringData());
        EXPECT_TRUE(f.col.is_null(1));
        size_t pos = 5;
        f.col.set(0, BinaryData("hello", 5));
        EXPECT_EQ(f.col.get_at(0, pos), BinaryData("hello", 5));
        EXPECT_EQ(pos, 0u);
    }
}

TEST(BinaryColumn, CompareValues)
{
    Fixture f(true);
    const std::optional<std::string> values[] = {std::nullopt, std::string("\xff"), std::string("\x01"),
                                                 std::string("ab"), std::string("abc"), std::nullopt,
                                                 std::string("ab")};
    for (const auto& v : values)
        f.col.add(bin(v));
    struct Case {
        size_t a, b;
        int expected;
    };
    const Case cases[] = {{0, 5, 0}, {0, 1, 1}, {1, 0, -1}, {1, 2, 1}, {2, 1, -1},
                          {3, 4, 1}, {4, 3, -1}, {3, 6, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(f.col.compare_values(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

} // namespace

namespace {

// A second accessor on the same column follows the first one's changes: the
// root turns big, grows inner and is cleared back to a small-blob leaf.
TEST(BinaryColumn, RefreshFollowsRootKind)
{
    TestAllocator alloc;
    RootSlot slot;
    BinaryColumn a(alloc, BinaryColumn::create(alloc, 1, true), true);
    slot.ref = a.get_ref();
    a.set_parent(&slot, 0);
    BinaryColumn b(alloc, slot.ref, true);
    b.set_parent(&slot, 0);
    ColumnSpec spec(alloc);
    Model model{std::nullopt};
    auto step = [&](const char* what) {
        b.refresh_accessor_tree(0, spec);
        EXPECT_TRUE(agrees(b, model)) << what;
    };
    const std::string long_value(100, 'q');
    a.set(0, bin(long_value));
    model[0] = long_value;
    step("big root");
    for (size_t i = 0; i < 1200; ++i) {
        a.add(BinaryData("v", 1));
        model.push_back(std::string("v"));
    }
    step("inner root");
    a.set(5, BinaryData("w", 1));
    model[5] = std::string("w");
    b.update_from_parent(alloc.get_baseline());
    EXPECT_TRUE(agrees(b, model)) << "same kind";
    a.clear(model.size(), false);
    model.clear();
    step("cleared");
    a.add(BinaryData("x", 1));
    model.push_back(std::string("x"));
    b.update_from_parent(alloc.get_baseline());
    EXPECT_TRUE(agrees(b, model)) << "small root children re-read";
    a.destroy();
}

} // namespace

} // namespace test_column_binary
