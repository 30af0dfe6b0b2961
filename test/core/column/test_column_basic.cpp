#include "core/column/column_basic.hpp"

#include "test/support/column_test_util.hpp"
#include "test/support/test_allocator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

using namespace ombix;
using namespace ombix::test;

namespace test_column_basic {

namespace {

constexpr size_t npos = Array::npos;

template <class T>
using Model = std::vector<std::optional<T>>;

template <class T>
bool same_bits(T a, T b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <class T>
::testing::AssertionResult agrees(const BasicColumn<T>& col, const Model<T>& model, size_t offset = 0)
{
    if (col.size() != model.size())
        return ::testing::AssertionFailure() << "size " << col.size() << " vs " << model.size();
    for (size_t i = 0; i < model.size(); ++i) {
        const bool null = col.is_null(i);
        if (null != !model[i] || (!null && !same_bits(col.get(i), *model[i])))
            return ::testing::AssertionFailure() << "row " << offset + i << ": " << col.get(i);
    }
    return ::testing::AssertionSuccess();
}

/// Column under a root slot in a test allocator.
template <class T>
struct Fixture {
    TestAllocator alloc;
    RootSlot slot;
    Column<T> col;

    explicit Fixture(size_t size = 0, T fill = T())
        : col(alloc, Column<T>::create(alloc, size, fill))
    {
        slot.ref = col.get_ref();
        col.set_parent(&slot, 0);
    }
    ~Fixture() { col.destroy(); }
    size_t height() const { return tree_shape(alloc, slot.ref).first; }
};

/// Writes the whole column and a random slice, reads both back from the
/// written bytes and compares them with the model.
template <class T>
void check_write(const Column<T>& col, const Model<T>& model, std::mt19937& rng)
{
    const size_t n = model.size();
    const size_t offset = n ? rng() % n : 0;
    const size_t size = n ? rng() % (n - offset + 1) : 0;
    for (auto slice : {std::pair<size_t, size_t>{0, n}, {offset, size}}) {
        MemoryWriter out;
        SlabAlloc written;
        const NodeRef ref = attach_written(out, col.write(slice.first, slice.second, n, out), written);
        Column<T> copy(written, ref);
        const Model<T> expected(model.begin() + slice.first, model.begin() + slice.first + slice.second);
        ASSERT_TRUE(agrees<T>(copy, expected, slice.first)) << "slice " << slice.first << "+" << slice.second;
    }
}

template <class T>
std::optional<T> random_value(std::mt19937& rng)
{
    switch (rng() % 8) {
        case 0: return std::nullopt;
        case 1: return T(0.0);
        case 2: return T(-0.0);
        case 3: return std::numeric_limits<T>::quiet_NaN(); // a value, not null
        default: return T(int(rng() % 2001) - 1000) / T(8);
    }
}

template <class T>
void store(Column<T>& col, size_t row, std::optional<T> v)
{
    if (v)
        col.set(row, *v);
    else
        col.set_null(row);
}

template <class T>
class BasicColumnTest : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(BasicColumnTest, Types);

// Random row operations against a vector of optionals: the column grows over
// several leaves and an inner root, shrinks back to one leaf (root collapse)
// and grows again. After every batch the committed nodes are frozen, so the
// next batch copies before it writes, and the column is written out and read
// back from the written bytes.
TYPED_TEST(BasicColumnTest, DifferentialAgainstModel)
{
    using T = TypeParam;
    const unsigned seed = unsigned(test_seed());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Fixture<T> f;
    Model<T> model;
    size_t max_height = 1;
    bool collapsed = false;

    for (size_t batch = 0; batch < 24; ++batch) {
        // Grow for 8 batches, shrink for 8, grow again.
        const bool grow = batch < 8 || batch >= 16;
        for (size_t op = 0; op < 700; ++op) {
            const size_t n = model.size();
            const unsigned kind = rng() % 16;
            if (n == 0 || (grow ? kind < 8 : kind < 3)) {
                const size_t row = rng() % (n + 1);
                const auto v = random_value<T>(rng);
                const size_t count = rng() % 4 == 0 ? 1 + rng() % 40 : 1;
                if (v) {
                    f.col.insert(row == n && rng() % 2 ? npos : row, *v, count);
                }
                else {
                    f.col.insert_rows(row, count, n, true);
                }
                model.insert(model.begin() + row, count, v);
            }
            else if (kind < 11) {
                const size_t row = rng() % n;
                const auto v = random_value<T>(rng);
                store(f.col, row, v);
                model[row] = v;
            }
            else if (kind < 13) {
                const size_t row = rng() % n;
                const size_t count = std::min(n - row, size_t(1 + rng() % (grow ? 3 : 200)));
                f.col.erase_rows(row, count, n, false);
                model.erase(model.begin() + row, model.begin() + row + count);
            }
            else if (kind < 15) {
                const size_t row = rng() % n;
                f.col.move_last_row_over(row, n, false);
                model[row] = model.back();
                model.pop_back();
            }
            else {
                const size_t a = rng() % n, b = rng() % n;
                f.col.swap_rows(a, b);
                std::swap(model[a], model[b]);
            }
            const size_t h = f.height();
            collapsed |= h < max_height;
            max_height = std::max(max_height, h);
        }
        ASSERT_EQ(f.slot.ref, f.col.get_ref());
        ASSERT_TRUE(agrees<T>(f.col, model)) << "batch " << batch;
        check_write(f.col, model, rng);
        if (::testing::Test::HasFatalFailure())
            return;
        ASSERT_TRUE(f.alloc.frozen_blocks_unchanged());
        f.alloc.freeze();
    }
    EXPECT_GE(max_height, 2u);
    EXPECT_TRUE(collapsed) << "the run never collapsed the root";
}

// Inserting into a full inner node (1000 full leaves under the first child of
// the root) splits the inner node; erasing again collapses the tree, and every
// step keeps the values.
TYPED_TEST(BasicColumnTest, InnerNodeSplitsAndCollapses)
{
    using T = TypeParam;
    const unsigned seed = unsigned(test_seed());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const size_t n = 1000 * 1000 + 700;
    Fixture<T> f(n, T(0.5));
    Model<T> model(n, T(0.5));
    ASSERT_EQ(f.height(), 3u);
    f.alloc.freeze();
    const size_t root_children = NodeHeader::get_size(f.alloc.translate(f.slot.ref)) - 2;
    for (size_t i = 0; i < 300; ++i) {
        const size_t row = rng() % 1000000;
        const T v = T(int(i));
        f.col.insert(row, v);
        model.insert(model.begin() + row, v);
    }
    EXPECT_GT(NodeHeader::get_size(f.alloc.translate(f.slot.ref)) - 2, root_children)
        << "the full inner node did not split";
    ASSERT_TRUE(agrees<T>(f.col, model));
    // Everything but the first row goes again, from the end (the table's is-last
    // path). Only one row is sure to stay in the first leaf: an insert near the
    // start may have split that leaf a few rows in.
    f.col.erase_rows(1, model.size() - 1, model.size(), false);
    model.resize(1);
    EXPECT_EQ(f.height(), 1u);
    ASSERT_TRUE(agrees<T>(f.col, model));
    EXPECT_TRUE(f.alloc.frozen_blocks_unchanged());
}

// The in-band null, and stores that change a value's bits.
TYPED_TEST(BasicColumnTest, NullPatternAndSignedZeros)
{
    using T = TypeParam;
    Fixture<T> f(3, Column<T>::null_value());
    const T nan = std::numeric_limits<T>::quiet_NaN();
    ASSERT_FALSE(is_basic_null(nan));
    EXPECT_TRUE(f.col.is_nullable());
    EXPECT_TRUE(f.col.is_null(0));

    f.col.set(0, nan);
    EXPECT_FALSE(f.col.is_null(0)) << "another NaN is a value";
    EXPECT_TRUE(std::isnan(f.col.get(0)));
    EXPECT_EQ(f.col.find_first(nan), npos);
    EXPECT_EQ(f.col.count_not_null(), 1u);

    f.col.set(1, T(0.0));
    f.col.set(1, T(-0.0));
    EXPECT_TRUE(std::signbit(f.col.get(1))) << "-0.0 did not replace 0.0";
    f.col.set(2, T(0.0));
    EXPECT_EQ(f.col.find_first(T(0.0)), 1u);
    f.col.swap_rows(1, 2);
    EXPECT_FALSE(std::signbit(f.col.get(1)));
    EXPECT_TRUE(std::signbit(f.col.get(2)));

    // A store of the same bits into a committed leaf copies nothing; an equal
    // value of other bits is a change.
    f.alloc.freeze();
    const NodeRef committed = f.slot.ref;
    f.col.set(1, T(0.0));
    EXPECT_EQ(f.slot.ref, committed);
    f.col.set(1, T(-0.0));
    EXPECT_NE(f.slot.ref, committed);
    EXPECT_TRUE(std::signbit(f.col.get(1)));
    f.col.set_null(1);
    EXPECT_NE(f.slot.ref, committed);
    EXPECT_TRUE(f.col.is_null(1));
    EXPECT_TRUE(f.alloc.frozen_blocks_unchanged());

    f.col.insert_rows(0, 2, 3, false);
    EXPECT_FALSE(f.col.is_null(0));
    EXPECT_EQ(f.col.get(1), T(0.0));
    EXPECT_EQ(f.col.create_search_index(), nullptr);
    EXPECT_FALSE(f.col.has_search_index());
}

TYPED_TEST(BasicColumnTest, CompareValues)
{
    using T = TypeParam;
    Fixture<T> f;
    const std::optional<T> values[] = {std::nullopt, std::nullopt, T(1), T(2), T(2),
                                       std::numeric_limits<T>::quiet_NaN()};
    for (auto v : values) {
        if (v)
            f.col.add(*v);
        else
            f.col.insert_rows(f.col.size(), 1, f.col.size(), true);
    }
    struct Case {
        size_t a, b;
        int expected;
    };
    const Case cases[] = {{0, 1, 0}, {0, 2, 1}, {2, 0, -1}, {2, 3, 1}, {3, 2, -1},
                          {3, 4, 0}, {5, 2, -1}, {2, 5, -1}, {5, 0, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(f.col.compare_values(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

// Leaf node format: flags, sizes and capacity of new leaves.
TEST(BasicArray, LeafFormat)
{
    TestAllocator alloc;
    const NodeHandle f0 = BasicArray<float>::create_node(0, 0, alloc);
    EXPECT_EQ(NodeHeader::get_flags(f0.m_addr), 0x0B);
    EXPECT_EQ(NodeHeader::get_capacity(f0.m_addr), 128u);
    const NodeHandle d = BasicArray<double>::create_node(1000, 1.25, alloc);
    EXPECT_EQ(NodeHeader::get_flags(d.m_addr), 0x0C);
    EXPECT_EQ(NodeHeader::get_capacity(d.m_addr), 8008u);
    EXPECT_EQ(BasicArray<double>::get_from_header(d.m_addr, 999), 1.25);
    const NodeHandle f3 = BasicArray<float>::create_node(3, 2.0f, alloc);
    EXPECT_EQ(NodeHeader::get_byte_size(f3.m_addr), 24u);
    const unsigned char null_bytes[] = {0xaa, 0x00, 0xc0, 0x7f};
    BasicArray<float> leaf(alloc);
    leaf.init_from_node(f3);
    leaf.set_null(1);
    EXPECT_EQ(std::memcmp(f3.m_addr + 8 + 4, null_bytes, 4), 0);
    // Emptying keeps the width.
    leaf.clear();
    EXPECT_EQ(NodeHeader::get_flags(leaf.get_header()), 0x0B);
    leaf.add(1.0f);
    EXPECT_EQ(leaf.get(0), 1.0f);
    try {
        BasicArray<double>::create_node(size_t(-1) / 4, 0, alloc);
        ADD_FAILURE() << "no overflow reported";
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Byte size overflow");
    }
    for (NodeHandle h : {f0, d, NodeHandle{leaf.get_header(), leaf.get_ref()}})
        alloc.free(h.m_ref, h.m_addr);
}

} // namespace

} // namespace test_column_basic
