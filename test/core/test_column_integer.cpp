/*
 * Runs an integer column and a std::vector through the same random changes and requires them to
 * stay equal, once for int64_t and once for the nullable OptInt. differential() drives the loop:
 * it changes both sides in step and after every 150 steps hands them to agrees(),
 * check_searches(), check_index() and check_write(). One seeded generator feeds both the changes
 * and the checks, so adding or removing a single draw shifts everything that follows it. Each
 * batch ends by freezing the allocator's blocks, and the next batch must leave those untouched.
 */
#include "core/column_integer.hpp"

#include "core/exceptions.hpp"
#include "core/index_string.hpp"
#include "core/spec.hpp"
#include "test/core/column_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <vector>

using namespace ombix;
using namespace ombix::test;

namespace {

// Used below as the "not found" result and also as an argument, where it means up to the end of
// the column or no limit.
constexpr size_t npos = Array::npos;
using OptInt = util::Optional<int64_t>;

/// Stands in for a table's column-refs node: slot 0 holds the column's root,
/// slot 1 its search index's root.
struct ColumnSlots : ArrayParent {
    // A root that moves has to be reported through update_child_ref, so after each batch these
    // must equal the refs that the column and the index give for themselves.
    NodeRef refs[2] = {0, 0};
    void update_child_ref(size_t ndx, NodeRef new_ref) override { refs[ndx] = new_ref; }
    NodeRef get_child_ref(size_t ndx) const noexcept override { return refs[ndx]; }
    std::pair<NodeRef, size_t> get_child_ref_and_index(size_t ndx) const noexcept override { return {0, ndx}; }
};

// Member order matters: col is built from alloc and has slots as its parent, so both are declared
// before it and outlive it.
template <class T>
struct Fixture {
    TestAllocator alloc;
    ColumnSlots slots;
    Column<T> col;

    explicit Fixture(size_t size = 0, T fill = T(), Array::NodeType leaf_type = Array::NodeType::plain)
        : col(alloc, Column<T>::create(alloc, size, fill, leaf_type))
    {
        // The slot is filled before the column is attached to it, so the parent holds the right
        // ref from the first change on.
        slots.refs[0] = col.get_ref();
        col.set_parent(&slots, 0);
    }
    // The destructor body runs before the members go away, so alloc still exists when the column
    // gives up its nodes.
    ~Fixture() { col.destroy(); }

    void add_index()
    {
        SearchIndex* index = col.create_search_index();
        slots.refs[1] = index->get_ref();
        index->set_parent(&slots, 1);
    }
};

// Overload resolution uses only the argument's type, so is_nullable(T()) is fixed for each T
// whatever the value is.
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

// Brings both value types to one form, so the checks can test for null and order values without
// branching on T.
std::optional<int64_t> as_std(int64_t v)
{
    return v;
}
std::optional<int64_t> as_std(OptInt v)
{
    return v ? std::optional<int64_t>(*v) : std::nullopt;
}

// Sizes are compared first, so the row loop cannot run past the end of either side. offset only
// shifts the row number in the messages: with offset 100 a mismatch at i = 3 is reported as row
// 103.
template <class T>
testing::AssertionResult agrees(const Column<T>& col, const std::vector<T>& model, size_t offset = 0)
{
    if (col.size() != model.size())
        return testing::AssertionFailure() << "size " << col.size() << ", model " << model.size();
    for (size_t i = 0; i < model.size(); ++i) {
        if (!(col.get(i) == model[i]))
            return testing::AssertionFailure()
                   << "row " << offset + i << ": " << show(col.get(i)) << ", model " << show(model[i]);
        // For int64_t as_std() holds a value on every row, so is_null must be false throughout.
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
    // The classes differ in spread: 0 to 7 and -100 to 99 repeat often, case 3 stays within signed
    // 32 bits, and the default covers all 64 bits.
    switch (rng() % 6) {
        case 0: return edges[rng() % std::size(edges)];
        case 1: return int64_t(rng() % 8);
        case 2: return int64_t(rng() % 200) - 100;
        case 3: return int64_t(rng() % 3000000000) - 1500000000;
        // Only 40 values are possible, all with zero low bits: 1 gives 8589934592 and 2 gives
        // 17179869184.
        case 4: return int64_t(rng() % 40) << 33; // equal low four bytes, different high ones
        default: return int64_t(rng());
    }
}

template <class T>
T random_value(std::mt19937_64& rng)
{
    // For int64_t this branch is discarded at compile time, so util::none never has to convert to
    // an integer. For OptInt about one value in six is null.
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
        // begin can equal n, which gives an empty range at the very end. With n = 10 and begin =
        // 4, end is 4 plus 0 to 6, so it does not pass 10.
        const size_t begin = n ? rng() % (n + 1) : 0;
        const size_t end = round == 0 ? npos : begin + (n - begin ? rng() % (n - begin + 1) : 0);
        const size_t e = end == npos ? n : end;
        // Three draws in four take a value that occurs in the model, though it may still lie
        // outside the range.
        const T value = n && rng() % 4 ? model[rng() % n] : random_value<T>(rng);
        SCOPED_TRACE(testing::Message() << "range " << begin << ".." << e << " value " << show(value));

        std::vector<size_t> rows;
        for (size_t i = begin; i < e; ++i)
            if (model[i] == value)
                rows.push_back(i);
        EXPECT_EQ(col.find_first(value, begin, end), rows.empty() ? npos : rows.front());
        EXPECT_EQ(col.count(value, begin, end), rows.size());

        // One round in three is limited to 0 to 3 results, so a limit of zero is covered too.
        const size_t limit = rng() % 3 == 0 ? rng() % 4 : npos;
        // The result column takes its nodes from the fixture's allocator and has to be destroyed
        // before the round ends.
        Column<int64_t> found(f.alloc, Column<int64_t>::create(f.alloc));
        col.find_all(found, value, begin, end, limit);
        std::vector<int64_t> found_rows;
        for (size_t i = 0; i < found.size(); ++i)
            found_rows.push_back(found.get(i));
        // With rows {3, 5, 9} and limit 2 the column must return {3, 5}. For npos the minimum is
        // rows.size(), which keeps the whole list.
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
            // Added as unsigned because signed overflow is undefined. The sum wraps, so INT64_MAX
            // plus 1 becomes INT64_MIN after the cast below, and the column has to wrap in the
            // same way.
            sum += uint64_t(*v);
            // The strict comparison keeps the first row among equals: for {5, 9, 9} the maximum is
            // reported at the row of the first 9.
            if (!max || *v > *max)
                max = *v, max_row = i;
            if (!min || *v < *min)
                min = *v, min_row = i;
        }
        EXPECT_EQ(col.sum(begin, end, limit), int64_t(sum));
        EXPECT_EQ(col.count_non_null(begin, end, limit), taken);
        // Starts at a value other than npos, so a range without values passes only if maximum()
        // itself writes npos.
        size_t row = 7;
        EXPECT_EQ(col.maximum(begin, end, limit, &row), max.value_or(0));
        EXPECT_EQ(row, max_row);
        EXPECT_EQ(col.minimum(begin, end, limit, &row), min.value_or(0));
        EXPECT_EQ(row, min_row);
        // The wrapped sum is turned back to signed before the division, and a range without values
        // must average 0.0.
        EXPECT_DOUBLE_EQ(col.average(begin, end, limit), taken ? double(int64_t(sum)) / double(taken) : 0.0);
    }
}

/// The index holds each row exactly once, under the row's value.
template <class T>
void check_index(Fixture<T>& f, const std::vector<T>& model, std::mt19937_64& rng, bool every_value)
{
    const SearchIndex& index = *f.col.get_search_index();
    EXPECT_EQ(f.slots.refs[1], index.get_ref());
    std::vector<T> values;
    // Each value costs a scan of the whole model, so every value is tried only on request;
    // otherwise up to 20 sampled rows supply them.
    if (every_value) {
        values = model;
    }
    else {
        for (int i = 0; i < 20 && !model.empty(); ++i)
            values.push_back(model[rng() % model.size()]);
    }
    // This value may be absent from the model, in which case both lookups must come back empty.
    values.push_back(random_value<T>(rng));
    values.push_back(T()); // null, or 0
    // An empty optional is a key of its own here, so null is checked once, like any other repeated
    // value.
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
        std::optional<int64_t> v = as_std(value);
        // Null is looked up with the default-constructed key, while any other value uses its eight
        // bytes as they lie in memory.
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
        // expected is in ascending order, so the index must also deliver the rows of one value in
        // ascending order.
        EXPECT_EQ(got, expected) << "index rows of " << show(value);
    }
}

/// Writes the whole column and a random slice, reads both back through a slab
/// allocator attached to the written image and compares them with the model.
template <class T>
void check_write(const Column<T>& col, const std::vector<T>& model, std::mt19937_64& rng)
{
    const size_t n = model.size();
    const size_t offset = n ? rng() % n : 0;
    const size_t size = n ? rng() % (n - offset + 1) : 0;
    // The slice may be empty, as size runs from 0 to n - offset, and on an empty model both pairs
    // are {0, 0}.
    for (auto slice : {std::pair<size_t, size_t>{0, n}, {offset, size}}) {
        // Declared before copy, so the written image and its allocator outlast the column that
        // reads them.
        MemoryWriter out;
        SlabAlloc written;
        const NodeRef ref = attach_written(out, col.write(slice.first, slice.second, n, out), written);
        const Column<T> copy(written, ref);
        const std::vector<T> expected(model.begin() + slice.first, model.begin() + slice.first + slice.second);
        ASSERT_TRUE(agrees(copy, expected, slice.first)) << "slice " << slice.first << "+" << slice.second;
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
    for (int batch = 0; batch < 30; ++batch) {
        // Waiting for batch 1 means the index is built from rows that are already there and then
        // kept up to date by the later changes.
        if (indexed && batch == 1)
            f.add_index();
        for (int step = 0; step < 150; ++step) {
            const size_t n = model.size();
            // Between the two bounds the direction holds: past 4000 rows the model shrinks until
            // it is under 300, then it grows again.
            if (growing && n > 4000)
                growing = false;
            if (!growing && n < 300)
                growing = true;
            const unsigned op = unsigned(rng() % 100);
            // An empty model always lands here, so the branches below may use rng() % n and n - 1
            // without n being zero.
            if (op < 25 || n == 0) {
                // Insertion of a few equal values, often at the end.
                const size_t row = rng() % 3 == 0 ? n : rng() % (n + 1);
                const size_t count = growing ? 1 + rng() % 40 : 1 + rng() % 2;
                const T value = random_value<T>(rng);
                // At the end, npos is passed about half of the time as the other way to append.
                col.insert(rng() % 2 && row == n ? npos : row, value, count);
                model.insert(model.begin() + row, count, value);
            }
            else if (op < 30) {
                const size_t row = rng() % (n + 1);
                const size_t count = 1 + rng() % 3;
                const bool nulls = rng() % 2;
                col.insert_rows(row, count, n, nulls);
                // The new rows are null only if the type allows it and nulls was drawn; in the
                // other cases the column must fill them with 0.
                model.insert(model.begin() + row, count, is_nullable(T()) && nulls ? T() : T(int64_t(0)));
            }
            else if (op < 50) {
                const size_t row = rng() % n;
                const T value = random_value<T>(rng);
                col.set(row, value);
                model[row] = value;
            }
            else if (op < 53 && is_nullable(T())) {
                // For int64_t this branch is skipped and draws 50 to 52 go to the erasure below,
                // which then gets 20 draws in 100 rather than 17.
                const size_t row = rng() % n;
                col.set_null(row);
                model[row] = T();
            }
            else if (op < 70) {
                // Erasure of a range; shrinking erases more, often at the end.
                const size_t count = std::min(n, growing ? 1 + rng() % 2 : 1 + rng() % 60);
                // row is at most n - count, so the range fits: with n = 10 and count = 4 it lies
                // between 0 and 6.
                const size_t row = rng() % 3 == 0 ? n - count : rng() % (n - count + 1);
                col.erase_rows(row, count, n, false);
                model.erase(model.begin() + row, model.begin() + row + count);
            }
            else if (op < 82) {
                const size_t row = rng() % 4 == 0 ? n - 1 : rng() % n;
                col.move_last_row_over(row, n, false);
                // If row is the last row this assigns it to itself, and the step is then a plain
                // removal of the last row.
                model[row] = model.back();
                model.pop_back();
            }
            else if (op < 97) {
                const size_t a = rng() % n;
                const size_t b = rng() % 3 == 0 ? n - 1 : rng() % n;
                col.swap_rows(a, b);
                std::swap(model[a], model[b]);
            }
            else if (op < 98) {
                const size_t row = rng() % n;
                col.erase(row);
                model.erase(model.begin() + row);
            }
            else if (rng() % 8 == 0) {
                // Reached by about one draw in 400, 2 in 100 and then 1 in 8; the remaining draws
                // of 98 and 99 change nothing.
                col.clear(n, false);
                model.clear();
            }
            peak = std::max(peak, model.size());
        }
        ASSERT_TRUE(agrees(col, model)) << "batch " << batch;
        EXPECT_EQ(f.slots.refs[0], col.get_ref());
        check_searches(f, model, rng);
        if (col.has_search_index())
            check_index(f, model, rng, batch == 29);
        check_write(col, model, rng);
        // The blocks frozen after the previous batch must be intact, as changes have to copy them
        // instead of writing in place. The test comes before freeze(), which then takes in the
        // current blocks as well.
        ASSERT_TRUE(f.alloc.frozen_blocks_unchanged());
        f.alloc.freeze();
    }
    // Fails a run that stayed small, since it would have said little about columns of several
    // leaves.
    EXPECT_GT(peak, 2000u);
}

} // namespace

// Carries only the type parameter; differential() builds its own column and model for each run.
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
