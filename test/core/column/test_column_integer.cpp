/*
 * Runs the integer column, plain and nullable, against a std::vector that gets the same changes,
 * and pins down tree shapes, null handling and parent links with small fixed cases. The
 * differential run mixes random inserts, sets, erases, moves and swaps; after a batch it compares
 * rows, then searches and aggregates, then the search index, then a written-out copy, and finally
 * freezes the allocator's blocks. Column and index share a two-slot parent that must hold their
 * current root refs, so a root that splits, collapses or is copied has to report its new ref
 * there. The tree belongs to the fixture, whose destructor frees it; scratch columns and trees are
 * freed by hand.
 */
#include "core/column/column_integer.hpp"

#include "core/column/index_string.hpp"
#include "core/column/spec.hpp"
#include "core/exceptions.hpp"
#include "test/support/column_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <vector>

using namespace ombix;
using namespace ombix::test;

namespace test_column_integer {

namespace {

constexpr size_t npos = Array::npos;
using OptInt = util::Optional<int64_t>;

/// Stands in for a table's column-refs node: slot 0 holds the column's root,
/// slot 1 its search index's root.
struct ColumnSlots : ArrayParent {
    NodeRef refs[2] = {0, 0};
    void update_child_ref(size_t ndx, NodeRef new_ref) override { refs[ndx] = new_ref; }
    NodeRef get_child_ref(size_t ndx) const noexcept override { return refs[ndx]; }
    std::pair<NodeRef, size_t> get_child_ref_and_index(size_t ndx) const noexcept override { return {0, ndx}; }
};

// Owns one column and its parent slots. The allocator and the slots are declared before the
// column, so they are built first and still exist when the destructor calls destroy().
template <class T>
struct Fixture {
    TestAllocator alloc;
    ColumnSlots slots;
    Column<T> col;

    explicit Fixture(size_t size = 0, T fill = T(), Array::NodeType leaf_type = Array::NodeType::plain)
        : col(alloc, Column<T>::create(alloc, size, fill, leaf_type))
    {
        // The tree is created before it has a parent, so its first ref is stored by hand; from
        // then on the column reports a changed root through update_child_ref.
        slots.refs[0] = col.get_ref();
        col.set_parent(&slots, 0);
    }
    ~Fixture() { col.destroy(); }

    // The index may be added to an empty or a filled column. Its root goes in slot 1, directly
    // after the column's, and the slot must be filled before the index is linked to it.
    void add_index()
    {
        SearchIndex* index = col.create_search_index();
        slots.refs[1] = index->get_ref();
        index->set_parent(&slots, 1);
    }
};

// The overload is picked by the argument's type and the value is ignored, so is_nullable(T())
// answers for the column type.
constexpr bool is_nullable(int64_t) { return false; }
constexpr bool is_nullable(OptInt) { return true; }

std::string show(int64_t v)
{
    return std::to_string(v);
}
std::string show(OptInt v)
{
    return v ? std::to_string(*v) : "null";
}

// Brings both element types to one form, so the checks below need a single version and can keep
// seen values, null included, in an ordered set.
std::optional<int64_t> as_std(int64_t v)
{
    return v;
}
std::optional<int64_t> as_std(OptInt v)
{
    return v ? std::optional<int64_t>(*v) : std::nullopt;
}

// Compares sizes first, since the loop indexes both sides by the model's size. The offset only
// shifts the row number in the failure message, for columns that hold a slice.
template <class T>
testing::AssertionResult agrees(const Column<T>& col, const std::vector<T>& model, size_t offset = 0)
{
    if (col.size() != model.size())
        return testing::AssertionFailure() << "size " << col.size() << ", model " << model.size();
    for (size_t i = 0; i < model.size(); ++i) {
        if (!(col.get(i) == model[i]))
            return testing::AssertionFailure()
                   << "row " << offset + i << ": " << show(col.get(i)) << ", model " << show(model[i]);
        // The right side is true just for a null, so a plain column must answer false for each
        // row, a stored 0 included.
        if (col.is_null(i) != !as_std(model[i]))
            return testing::AssertionFailure() << "is_null of row " << offset + i;
    }
    return testing::AssertionSuccess();
}

// The widths' bounds (and the values a nullable leaf takes as its marker) are
// the interesting values; a small pool makes repeats for the index's row lists.
int64_t random_int(std::mt19937_64& rng)
{
    static const int64_t edges[] = {0,      1,          3,          15,         127,        -128,
                                    32767,  -32768,     2147483647, -2147483648LL,
                                    INT64_MAX, INT64_MIN, 4294967296LL, -1};
    switch (rng() % 6) {
        case 0: return edges[rng() % std::size(edges)];
        case 1: return int64_t(rng() % 8);
        case 2: return int64_t(rng() % 200) - 100;
        case 3: return int64_t(rng() % 3000000000) - 1500000000;
        case 4: return int64_t(rng() % 40) << 33; // equal low four bytes, different high ones
        default: return int64_t(rng());
    }
}

template <class T>
T random_value(std::mt19937_64& rng)
{
    // The branch must be resolved at compile time, because util::none cannot be returned as
    // int64_t.
    if constexpr (std::is_same_v<T, OptInt>) {
        if (rng() % 6 == 0)
            return util::none;
    }
    return random_int(rng);
}

/// Searches and aggregates over random ranges against the model.
template <class T>
void check_searches(Fixture<T>& f, const std::vector<T>& model, std::mt19937_64& rng)
{
    const Column<T>& col = f.col;
    const size_t n = model.size();
    for (int round = 0; round < 4; ++round) {
        // A begin equal to n is allowed and gives an empty range.
        const size_t begin = n ? rng() % (n + 1) : 0;
        // Round 0 passes npos for "to the end"; later rounds draw an end from begin to n. With n =
        // 10 and begin = 7, the remainder is taken modulo 4 and end is 7 to 10.
        const size_t end = round == 0 ? npos : begin + (n - begin ? rng() % (n - begin + 1) : 0);
        const size_t e = end == npos ? n : end;
        // Three draws in four take a value that is in the model, since a random 64-bit value would
        // rarely be found.
        const T value = n && rng() % 4 ? model[rng() % n] : random_value<T>(rng);
        SCOPED_TRACE(testing::Message() << "range " << begin << ".." << e << " value " << show(value));

        std::vector<size_t> rows;
        for (size_t i = begin; i < e; ++i)
            if (model[i] == value)
                rows.push_back(i);
        EXPECT_EQ(col.find_first(value, begin, end), rows.empty() ? npos : rows.front());
        EXPECT_EQ(col.count(value, begin, end), rows.size());

        // One round in three has a limit of 0 to 3, so a limit of zero and one smaller than the
        // number of matches both occur.
        const size_t limit = rng() % 3 == 0 ? rng() % 4 : npos;
        Column<int64_t> found(f.alloc, Column<int64_t>::create(f.alloc));
        col.find_all(found, value, begin, end, limit);
        std::vector<int64_t> found_rows;
        for (size_t i = 0; i < found.size(); ++i)
            found_rows.push_back(found.get(i));
        // With no limit, npos is larger than the number of matches and min() keeps them whole.
        std::vector<int64_t> want(rows.begin(), rows.begin() + std::min(rows.size(), limit));
        EXPECT_EQ(found_rows, want);
        found.destroy();

        // Aggregates over the first `limit` values that are not null.
        uint64_t sum = 0;
        size_t taken = 0;
        std::optional<int64_t> max, min;
        size_t max_row = npos, min_row = npos;
        for (size_t i = begin; i < e && taken < limit; ++i) {
            const std::optional<int64_t> v = as_std(model[i]);
            if (!v)
                continue;
            ++taken;
            // Added as unsigned so that overflow wraps instead of being undefined: INT64_MAX plus
            // 1 becomes INT64_MIN after the cast back, and the column's sum is expected to wrap
            // alike.
            sum += uint64_t(*v);
            // The strict comparison keeps the first row among equal extremes, which is the row the
            // column must report.
            if (!max || *v > *max)
                max = *v, max_row = i;
            if (!min || *v < *min)
                min = *v, min_row = i;
        }
        EXPECT_EQ(col.sum(begin, end, limit), int64_t(sum));
        EXPECT_EQ(col.count_non_null(begin, end, limit), taken);
        // Starts at a value other than npos, so a call that leaves the row unwritten is noticed
        // when the range holds nothing but nulls. In that case the extreme itself is expected to
        // be 0.
        size_t row = 7;
        EXPECT_EQ(col.maximum(begin, end, limit, &row), max.value_or(0));
        EXPECT_EQ(row, max_row);
        EXPECT_EQ(col.minimum(begin, end, limit, &row), min.value_or(0));
        EXPECT_EQ(row, min_row);
        size_t count = 7;
        // The expected mean is taken from the wrapped sum, so it matches the column even after
        // overflow; with no value taken it is 0.0 rather than a division by zero.
        EXPECT_DOUBLE_EQ(col.average(begin, end, limit, &count), taken ? double(int64_t(sum)) / double(taken) : 0.0);
        EXPECT_EQ(count, taken);
    }
}

/// The index holds each row exactly once, under the row's value.
template <class T>
void check_index(Fixture<T>& f, const std::vector<T>& model, std::mt19937_64& rng, bool every_value)
{
    // The column must already have an index, as the pointer is not tested here.
    const SearchIndex& index = *f.col.get_search_index();
    EXPECT_EQ(f.slots.refs[1], index.get_ref());
    std::vector<T> values;
    if (every_value) {
        values = model;
    }
    else {
        // Twenty random picks keep the check cheap for large models; the set below drops repeated
        // picks.
        for (int i = 0; i < 20 && !model.empty(); ++i)
            values.push_back(model[rng() % model.size()]);
    }
    values.push_back(random_value<T>(rng));
    values.push_back(T()); // null, or 0
    std::set<std::optional<int64_t>> seen;
    for (const T& value : values) {
        if (!seen.insert(as_std(value)).second)
            continue;
        std::vector<int64_t> expected;
        for (size_t i = 0; i < model.size(); ++i)
            if (model[i] == value)
                expected.push_back(int64_t(i));
        EXPECT_EQ(f.col.find_first(value), expected.empty() ? npos : size_t(expected.front())) << show(value);
        BpTree<int64_t> result(f.alloc);
        result.create();
        ColumnBase::IndexDataBuffer buffer;
        // The lookup key is the value's eight bytes in memory order, while a null is looked up
        // with a null StringData. The key points into the buffer, which therefore has to stay
        // unchanged until find_all returns.
        std::optional<int64_t> v = as_std(value);
        StringData key;
        if (v) {
            std::memcpy(buffer.data(), &*v, 8);
            key = StringData(buffer.data(), 8);
        }
        index.find_all(result, key);
        std::vector<int64_t> got;
        for (size_t i = 0; i < result.size(); ++i)
            got.push_back(result.get(i));
        result.destroy();
        // The vectors are compared in order, so the index must deliver the rows of a value in
        // ascending order, without gaps or repeats.
        EXPECT_EQ(got, expected) << "index rows of " << show(value);
    }
}

/// Writes the whole column and a random slice, reads both back through a slab
/// allocator attached to the written image and compares them with the model.
template <class T>
void check_write(const Column<T>& col, const std::vector<T>& model, std::mt19937_64& rng)
{
    const size_t n = model.size();
    // The slice may be empty but stays inside the column: with n = 10 and offset = 7 the size is 0
    // to 3. For an empty column both numbers are 0, which avoids a remainder by zero.
    const size_t offset = n ? rng() % n : 0;
    const size_t size = n ? rng() % (n - offset + 1) : 0;
    for (auto slice : {std::pair<size_t, size_t>{0, n}, {offset, size}}) {
        MemoryWriter out;
        // The copy reads its nodes through this allocator, so it is declared first and outlives
        // the copy.
        SlabAlloc written;
        const NodeRef ref = attach_written(out, col.write(slice.first, slice.second, n, out), written);
        const Column<T> copy(written, ref);
        const std::vector<T> expected(model.begin() + slice.first, model.begin() + slice.first + slice.second);
        // A failed assertion leaves only this function; the caller goes on with its own checks.
        ASSERT_TRUE(agrees(copy, expected, slice.first)) << "slice " << slice.first << "+" << slice.second;
        // The size must also be readable from the bare ref, with no accessor on the tree.
        EXPECT_EQ(Column<T>::get_size_from_ref(ref, written), slice.second);
    }
}

// The column against a std::vector through thousands of changes that grow it
// past several leaves and shrink it back to one (root collapses), with
// commits in between so that every path also runs through copy-on-write.
// With `indexed` the index is created after the first batch and checked
// against the model throughout.
template <class T>
void differential(bool indexed)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed << (indexed ? " indexed" : ""));
    std::mt19937_64 rng(seed);
    Fixture<T> f;
    std::vector<T> model;
    Column<T>& col = f.col;
    bool growing = true;
    size_t peak = 0;
    size_t collapses = 0;
    for (int batch = 0; batch < 30; ++batch) {
        // Waiting one batch means the index is built over rows that already exist, and from then
        // on is kept up to date by the changes.
        if (indexed && batch == 1)
            f.add_index();
        for (int step = 0; step < 150; ++step) {
            const size_t n = model.size();
            // Two thresholds set the direction: growth turns to shrinking above 3000 rows and back
            // below 300, so the tree passes its leaf-split sizes in both directions.
            if (growing && n > 3000)
                growing = false;
            if (!growing && n < 300) {
                // Down to one row from the top: every leaf but the first empties
                // and the root collapses to that leaf.
                if (n > 1) {
                    const bool was_inner = !col.get_tree().root_is_leaf();
                    col.erase_rows(1, n - 1, n, false);
                    model.resize(1);
                    // Counted only if the root was an inner node; going from one leaf to the same
                    // leaf is no collapse.
                    collapses += was_inner;
                }
                growing = true;
                continue;
            }
            // Taken before the change so that the line at the end of the step can tell a collapse
            // from a root that was a leaf already.
            const bool was_inner = !col.get_tree().root_is_leaf();
            const unsigned op = unsigned(rng() % 100);
            // An empty column always gets an insertion, because the other branches take a
            // remainder by n or need a row to work on.
            if (op < 25 || n == 0) {
                // Insertion of a few equal values, often at the end.
                const size_t row = rng() % 3 == 0 ? n : rng() % (n + 1);
                const size_t count = growing ? 1 + rng() % 40 : 1 + rng() % 2;
                const T value = random_value<T>(rng);
                // A position of npos means append. Half of the insertions at the end use it and
                // the others pass n, and both must give the same result.
                col.insert(rng() % 2 && row == n ? npos : row, value, count);
                model.insert(model.begin() + row, count, value);
            }
            else if (op < 30) {
                const size_t row = rng() % (n + 1);
                const size_t count = 1 + rng() % 3;
                const bool nulls = rng() % 2;
                col.insert_rows(row, count, n, nulls);
                // A plain column has no nulls to insert, so it gets zeros whatever the flag says;
                // a nullable one gets zeros only when the flag is false.
                model.insert(model.begin() + row, count, is_nullable(T()) && nulls ? T() : T(int64_t(0)));
            }
            else if (op < 50) {
                const size_t row = rng() % n;
                const T value = random_value<T>(rng);
                col.set(row, value);
                model[row] = value;
            }
            else if (op < 53 && is_nullable(T())) {
                // For a plain column the second condition fails, and operations 50 to 52 fall
                // through to the erasure below.
                const size_t row = rng() % n;
                col.set_null(row);
                model[row] = T();
            }
            else if (op < 70) {
                // Erasure of a range; shrinking erases more, often at the end.
                const size_t count = std::min(n, growing ? 1 + rng() % 2 : 1 + rng() % 200);
                // The row is limited to n - count, so the erased range never reaches past the end.
                const size_t row = rng() % 3 == 0 ? n - count : rng() % (n - count + 1);
                col.erase_rows(row, count, n, false);
                model.erase(model.begin() + row, model.begin() + row + count);
            }
            else if (op < 82) {
                // One draw in four takes the last row itself, where there is nothing to move and
                // the row is just removed.
                const size_t row = rng() % 4 == 0 ? n - 1 : rng() % n;
                col.move_last_row_over(row, n, false);
                model[row] = model.back();
                model.pop_back();
            }
            else if (op < 97) {
                const size_t a = rng() % n;
                // Both rows may be the same, in which case the swap must change nothing.
                const size_t b = rng() % 3 == 0 ? n - 1 : rng() % n;
                col.swap_rows(a, b);
                std::swap(model[a], model[b]);
            }
            else if (op < 98) {
                const size_t row = rng() % n;
                col.erase(row);
                model.erase(model.begin() + row);
            }
            else if (growing && rng() % 8 == 0) {
                // Never while shrinking, so that every shrink ends in a root collapse.
                col.clear(n, false);
                model.clear();
                // Skips the count below, so a root lost to a clear is not taken for a collapse by
                // erasure.
                continue;
            }
            collapses += was_inner && col.get_tree().root_is_leaf();
            peak = std::max(peak, model.size());
        }
        ASSERT_TRUE(agrees(col, model)) << "batch " << batch;
        EXPECT_EQ(f.slots.refs[0], col.get_ref());
        check_searches(f, model, rng);
        // Looking up each distinct value scans the whole model every time, so the full check is
        // kept for the last batch and the earlier ones sample.
        if (col.has_search_index())
            check_index(f, model, rng, batch == 29);
        check_write(col, model, rng);
        // Checks the blocks frozen after earlier batches before freezing the current ones. A
        // change made in place, instead of on a copy, shows up here.
        ASSERT_TRUE(f.alloc.frozen_blocks_unchanged());
        f.alloc.freeze();
    }
    // Some seeds clear the column just before a shrink would have collapsed the
    // root; end every run with one collapse so that path is always covered.
    if (collapses == 0) {
        // A leaf holds 1000 rows, so even from an empty column the third round, at 1500 rows,
        // gives an inner root.
        while (col.get_tree().root_is_leaf()) {
            col.insert(npos, T(int64_t(1)), 500);
            model.insert(model.end(), 500, T(int64_t(1)));
        }
        col.erase_rows(1, model.size() - 1, model.size(), false);
        model.resize(1);
        collapses += col.get_tree().root_is_leaf();
        ASSERT_TRUE(agrees(col, model));
        if (col.has_search_index())
            check_index(f, model, rng, true);
    }
    EXPECT_GT(peak, 2000u);
    EXPECT_GT(collapses, 0u);
}

} // namespace

// Holds no state; the typed tests take just the element type from it and build their own Fixture.
template <class T>
class IntegerColumnTest : public testing::Test {};
using IntegerTypes = testing::Types<int64_t, OptInt>;
TYPED_TEST_SUITE(IntegerColumnTest, IntegerTypes);

TYPED_TEST(IntegerColumnTest, DifferentialAgainstVector)
{
    differential<TypeParam>(false);
}

TYPED_TEST(IntegerColumnTest, DifferentialWithSearchIndex)
{
    differential<TypeParam>(true);
}

TEST(IntegerColumn, NullIsRefusedByThePlainColumn)
{
    Fixture<int64_t> f(3, 7);
    EXPECT_FALSE(f.col.is_nullable());
    try {
        f.col.set_null(1);
        FAIL() << "no exception";
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::column_not_nullable);
        EXPECT_STREQ(e.what(), "Attempted to insert null into non-nullable column");
    }
    // The refused call must leave the row as it was.
    EXPECT_EQ(f.col.get(1), 7);
    // The null flag of an insertion is ignored: zeros.
    f.col.insert_rows(1, 2, 3, true);
    EXPECT_TRUE(agrees(f.col, std::vector<int64_t>{7, 0, 0, 7, 7}));
    EXPECT_EQ(f.col.find_first(0), 1u);
}

TEST(IntegerColumn, NullableRowsAndTheLeafMarker)
{
    Fixture<OptInt> f;
    f.add_index();
    // The index is attached while the column is empty, so these insertions also have to enter
    // their nulls and the zero into it.
    f.col.insert_rows(0, 2, 0, true);
    f.col.insert_rows(2, 1, 2, false);
    std::vector<OptInt> model{util::none, util::none, int64_t(0)};
    ASSERT_TRUE(agrees(f.col, model));
    // Values that a leaf of each width takes as its marker: storing one moves
    // the marker, and the row keeps reading its value, not null.
    for (int64_t v : {int64_t(0), int64_t(1), int64_t(3), int64_t(15), int64_t(127), int64_t(32767),
                      int64_t(2147483647), INT64_MAX, INT64_MIN, int64_t(-1)}) {
        // Element 0 of a nullable leaf is its null marker. The ref is read anew in each round
        // because a write may replace the leaf, and with at most 13 rows the root stays a single
        // leaf, as this read requires.
        const int64_t marker = Array::get_from_header(f.alloc.translate(f.col.get_ref()), 0);
        // The worst case for the leaf: the new value equals the current marker and would read as
        // null if the marker stayed.
        f.col.append(marker);
        model.push_back(marker);
        f.col.set(1, v);
        model[1] = v;
        ASSERT_TRUE(agrees(f.col, model)) << v;
    }
    f.col.set_null(1);
    model[1] = util::none;
    ASSERT_TRUE(agrees(f.col, model));
    EXPECT_EQ(f.col.find_first(util::none), 0u);
    EXPECT_EQ(f.col.find_first(util::none, 1), 1u);
    // Only rows 0 and 1 are null; the zero in row 2 and the appended former markers must not be
    // counted.
    EXPECT_EQ(f.col.count(util::none), 2u);
    EXPECT_EQ(f.col.count_non_null(), model.size() - 2);
    std::mt19937_64 rng(1);
    check_index(f, model, rng, true);
    ColumnBase::IndexDataBuffer buffer;
    // A null row gives a null key, while the zero in row 2 gives a full eight-byte key, so the
    // index can tell the two apart.
    EXPECT_TRUE(f.col.get_index_data(0, buffer).is_null());
    const StringData key = f.col.get_index_data(2, buffer);
    EXPECT_EQ(key.size(), 8u);
}

TEST(IntegerColumn, CompareValuesPutsNullFirst)
{
    Fixture<OptInt> f;
    for (OptInt v : {OptInt(), OptInt(-5), OptInt(3), OptInt(), OptInt(3)})
        f.col.append(v);
    struct Case {
        size_t a, b;
        int expected;
    };
    // The result is 1 when the first row is the smaller one and -1 when it is the larger: rows 1
    // and 2 hold -5 and 3 and give 1. A null counts as smaller than any number, and two nulls are
    // equal.
    for (const Case& c : {Case{0, 3, 0}, Case{0, 1, 1}, Case{1, 0, -1}, Case{1, 2, 1}, Case{2, 1, -1},
                          Case{2, 4, 0}}) {
        EXPECT_EQ(f.col.compare_values(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    }
    Fixture<int64_t> g;
    for (int64_t v : {INT64_MIN, int64_t(0), INT64_MAX})
        g.col.append(v);
    // The distance between these two does not fit in 64 signed bits, so a comparison by
    // subtraction would get the sign wrong.
    EXPECT_EQ(g.col.compare_values(0, 2), 1);
    EXPECT_EQ(g.col.compare_values(2, 0), -1);
    EXPECT_EQ(g.col.compare_values(1, 1), 0);
}

// Extremes equal to the aggregate's starting value still report their row.
TEST(IntegerColumn, ExtremesAtTheLimitsOfTheRangeReportTheirRow)
{
    Fixture<OptInt> f;
    for (OptInt v : {OptInt(), OptInt(INT64_MAX), OptInt(INT64_MAX), OptInt(INT64_MIN), OptInt()})
        f.col.append(v);
    size_t row = 0;
    // Rows 1 and 2 both hold INT64_MAX; the null in row 0 is skipped and the first of the two is
    // reported.
    EXPECT_EQ(f.col.minimum(0, 3, npos, &row), INT64_MAX);
    EXPECT_EQ(row, 1u);
    EXPECT_EQ(f.col.maximum(3, npos, npos, &row), INT64_MIN);
    EXPECT_EQ(row, 3u);
    // Row 4 is null and the only row in the range, so there is no extreme: the value is 0 and the
    // row npos.
    EXPECT_EQ(f.col.maximum(4, 5, npos, &row), 0);
    EXPECT_EQ(row, npos);
}

TEST(IntegerColumn, CreateBuildsCompactTrees)
{
    struct Case {
        size_t rows;
        size_t height;
    };
    // Leaves and inner nodes both hold up to 1000 entries. 1000 rows fit one leaf, 1001 need a
    // root above two leaves, and 1000 * 1000 is the limit of height 2, so one more row gives
    // height 3. Zero rows still have one empty leaf.
    for (const Case& c : {Case{0, 1}, Case{1000, 1}, Case{1001, 2}, Case{1000001, 3}}) {
        Fixture<int64_t> f(c.rows, 5);
        EXPECT_EQ(f.col.size(), c.rows);
        EXPECT_EQ(tree_shape(f.alloc, f.col.get_ref()).first, c.height) << c.rows;
        EXPECT_EQ(Column<int64_t>::get_size_from_ref(f.col.get_ref(), f.alloc), c.rows);
        EXPECT_EQ(f.col.sum(), int64_t(5 * c.rows));
        // With no rows, c.rows - 1 would wrap around to a huge index.
        if (c.rows) {
            EXPECT_EQ(f.col.get(c.rows - 1), 5);
        }
    }
    Fixture<OptInt> n(1001);
    EXPECT_EQ(n.col.count(util::none), 1001u);
    // The marker element in each leaf must be left out of the size, which is why the empty
    // nullable column below has to report 0.
    EXPECT_EQ(Column<OptInt>::get_size_from_ref(n.col.get_ref(), n.alloc), 1001u);
    Fixture<OptInt> empty;
    EXPECT_EQ(Column<OptInt>::get_size_from_ref(empty.col.get_ref(), empty.alloc), 0u);
}

// A full root over 1000 full leaves splits when a leaf splits; erasing what
// went to the new right side collapses the root again.
TEST(IntegerColumn, InnerNodeSplitsAndRootCollapse)
{
    // The first row lies in the last leaf, the second in one near the middle, so the root's split
    // is tried at its end and inside.
    for (size_t row : {size_t(999500), size_t(500500)}) {
        SCOPED_TRACE(row);
        Fixture<int64_t> f(1000000, 0);
        ASSERT_EQ(tree_shape(f.alloc, f.col.get_ref()), std::make_pair(size_t(2), size_t(1000)));
        // The leaf at this row is full, so two more rows split it into a 1001st leaf. The root
        // already has 1000 children and splits too, which adds a level.
        f.col.insert(row, 9, 2);
        EXPECT_EQ(tree_shape(f.alloc, f.col.get_ref()), std::make_pair(size_t(3), size_t(1001)));
        EXPECT_EQ(f.col.size(), 1000002u);
        EXPECT_EQ(f.col.find_first(9), row);
        EXPECT_EQ(f.col.find_first(9, row + 1), row + 1);
        EXPECT_EQ(f.col.get(row + 2), 0);
        EXPECT_EQ(f.col.sum(), 18);
        EXPECT_EQ(f.col.count(0), 1000000u);
        EXPECT_EQ(f.slots.refs[0], f.col.get_ref());
        if (row == 999500) {
            // The new leaf is the right root child's only child.
            f.col.erase_rows(row, 502, 1000002, false);
            // The erased tail is 1000002 - 999500 = 502 rows, the two nines and the 500 zeros
            // behind them. That leaves 999 full leaves and one of 500 rows, for which a single
            // inner node is enough.
            EXPECT_EQ(tree_shape(f.alloc, f.col.get_ref()), std::make_pair(size_t(2), size_t(1000)));
            EXPECT_EQ(f.col.size(), 999500u);
            EXPECT_EQ(f.col.count(0), 999500u);
        }
    }
}

TEST(IntegerColumn, ErasingTheLastRowsKeepsTreesCompact)
{
    Fixture<int64_t> f;
    for (int64_t i = 0; i < 3500; ++i)
        f.col.append(i);
    // Keeps 1200 of 3500 rows: one full leaf and 200 rows of the second. The later leaves go as a
    // whole.
    f.col.erase_rows(1200, 2300, 3500, false);
    const char* root = f.alloc.translate(f.col.get_ref());
    ASSERT_TRUE(NodeHeader::get_is_inner_bptree_node(root));
    EXPECT_EQ(Array::get_from_header(root, 0), 2001); // still compact, E = 1000
    EXPECT_EQ(f.col.size(), 1200u);
    EXPECT_EQ(f.col.get(1199), 1199);
    // Empties the second leaf exactly, so the root has one child left and must give way to it. The
    // remaining rows are 0 to 999.
    f.col.erase_rows(1000, 200, 1200, false);
    EXPECT_FALSE(NodeHeader::get_is_inner_bptree_node(f.alloc.translate(f.col.get_ref())));
    EXPECT_EQ(f.col.sum(), 999 * 1000 / 2);
}

TEST(IntegerColumn, ClearLeavesAnEmptyLeaf)
{
    // An inner root gives way to a plain leaf, even over has-refs leaves.
    Fixture<int64_t> f(1500, 0, Array::NodeType::has_refs);
    f.col.clear(1500, false);
    EXPECT_EQ(f.col.size(), 0u);
    EXPECT_EQ(f.slots.refs[0], f.col.get_ref());
    EXPECT_FALSE(NodeHeader::get_has_refs(f.alloc.translate(f.col.get_ref())));
    // A root leaf keeps its kind.
    Fixture<int64_t> g(3, 1, Array::NodeType::has_refs);
    g.col.clear(3, false);
    EXPECT_TRUE(NodeHeader::get_has_refs(g.alloc.translate(g.col.get_ref())));
    Fixture<OptInt> n(2000, OptInt(4));
    n.add_index();
    n.col.clear(2000, false);
    EXPECT_EQ(n.col.size(), 0u);
    n.col.append(OptInt(4));
    // Entries left in the index from before the clear would turn up in this search; the new row
    // must be the first match.
    EXPECT_EQ(n.col.find_first(OptInt(4)), 0u);
}

// The column is the sink of the kernels' find-all action.
TEST(IntegerColumn, FindAllSinkOfTheKernels)
{
    TestAllocator alloc;
    Array leaf(alloc);
    leaf.create();
    for (int64_t v : {4, 1, 4, 4, 0, 4})
        leaf.insert(leaf.size(), v);
    Column<int64_t> result(alloc, Column<int64_t>::create(alloc));
    QueryState<int64_t> state(result, 3);
    // The limit of 3 is reached at leaf position 3, so the kernel returns false to stop and the 4
    // at position 5 is not reported. The base index 100 is added to the positions: 0, 2 and 3
    // become 100, 102 and 103.
    EXPECT_FALSE(leaf.find(uint32_t(Equal::code), uint32_t(Action::FindAll), 4, 0, npos, 100, state));
    EXPECT_TRUE(agrees(result, std::vector<int64_t>{100, 102, 103}));
    result.destroy();
    leaf.destroy_tree();
}

// A second accessor changes the tree; the first one follows through the
// parent, whether the root changed its kind or not.
TEST(IntegerColumn, AccessorsFollowTheirParent)
{
    Fixture<int64_t> f(10, 1);
    // Two accessors now share one tree and one parent slot. After a change through one, the other
    // may hold an outdated root and must be updated before it is used.
    Column<int64_t> other(f.alloc, f.slots.refs[0]);
    other.set_parent(&f.slots, 0);
    const uint64_t baseline = f.alloc.get_baseline();
    // Takes the column from 10 to 2010 rows, so the root turns from a leaf into an inner node
    // behind the first accessor's back.
    for (int i = 0; i < 2000; ++i)
        other.append(i);
    f.col.update_from_parent(baseline);
    EXPECT_EQ(f.col.size(), 2010u);
    EXPECT_EQ(f.col.get(2009), 1999);
    other.clear(2010, false);
    other.append(42);
    f.col.update_from_parent(baseline);
    EXPECT_EQ(f.col.size(), 1u);
    EXPECT_EQ(f.col.get(0), 42);
    for (int i = 0; i < 1500; ++i)
        other.append(i);
    ColumnSpec spec(f.alloc);
    // Re-reads the root, which has become an inner node again, and also gives the accessor its new
    // column index.
    f.col.refresh_accessor_tree(3, spec);
    EXPECT_EQ(f.col.get_column_index(), 3u);
    EXPECT_EQ(f.col.get(1500), 1499);
    // Lets go of the tree without freeing it, as the fixture's column will destroy it. The
    // position in the parent survives the detaching.
    other.detach();
    EXPECT_FALSE(other.is_attached());
    EXPECT_EQ(other.get_ndx_in_parent(), 0u);
}

TEST(IntegerColumn, MoveAssignTakesOverTreeAndIndex)
{
    Fixture<int64_t> f(5, 1);
    f.add_index();
    TestAllocator& alloc = f.alloc;
    // This column never gets a parent. After the move its tree and index belong to the fixture's
    // column, which is why it is not destroyed here.
    Column<int64_t> other(alloc, Column<int64_t>::create(alloc, 1200, 8));
    other.create_search_index();
    f.col.move_assign(other);
    // The slot must name the tree taken over, not the five-row tree it replaced.
    EXPECT_EQ(f.slots.refs[0], f.col.get_ref());
    EXPECT_EQ(f.col.size(), 1200u);
    EXPECT_EQ(f.col.find_first(8), 0u);
    f.col.set(7, 9);
    EXPECT_EQ(f.col.find_first(9), 7u);
    // The index was built for the other column and has to be pointed at its new owner, or it would
    // go on reading values from the old accessor.
    EXPECT_EQ(f.col.get_search_index()->get_target_column(), &f.col);
}

TEST(IntegerColumn, IndexPositionFollowsTheColumn)
{
    Fixture<int64_t> f(3, 2);
    f.add_index();
    f.col.set_ndx_in_parent(4);
    EXPECT_EQ(f.col.get_ndx_in_parent(), 4u);
    // The index's root sits one slot after the column's, so moving the column to 4 must take the
    // index to 5.
    EXPECT_EQ(f.col.get_search_index()->get_root_array().get_ndx_in_parent(), 5u);
    // The parent has just two slots. The positions go back to 0 and 1 before the fixture's
    // destructor runs, since an access at 4 or 5 would fall outside the array.
    f.col.set_ndx_in_parent(0);
}

} // namespace test_column_integer
