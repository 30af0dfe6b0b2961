/*
 * Checks tables and the views taken from them by running random or hand-picked changes on a real
 * table and on a plain C++ model side by side, then comparing the two. The model is a vector
 * indexed by row number, so every insert, removal, swap or move on the table needs the matching
 * edit on the vector before anything is compared. Views are read both while stale, when their
 * entries must follow the rows or turn into -1, and after a sync, when they must equal a list
 * computed afresh from the model. A search that finds nothing is written as size_t(-1) throughout,
 * in the model as in the table.
 */
#include "core/exceptions.hpp"
#include "core/query/query.hpp"
#include "core/query/table_view.hpp"
#include "core/table/table.hpp"

#include "test/support/group_test_util.hpp"
#include "test/support/test_allocator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace ombix;

namespace test_table_view {

namespace {

// Column indexes, used directly as the col argument of table calls. The order must stay that of
// the add_column calls in the Fixture constructor.
enum { col_key, col_i, col_f, col_d, col_t, col_s, col_bin };

// The model of one table row. An empty optional stands for a null cell; `key` has no optional
// because its column is not nullable.
struct Row {
    int64_t key;
    std::optional<int64_t> i;
    std::optional<float> f;
    std::optional<double> d;
    std::optional<std::pair<int64_t, int32_t>> t;
    std::optional<std::string> s;
    std::optional<std::string> bin;
};

/// A table of every value type and its model; `key` is indexed.
struct Fixture {
    TableRef table = Table::create();
    // rows[r] mirrors table row r. The two are kept in step by hand, so a test that changes the
    // table directly must edit this vector too.
    std::vector<Row> rows;

    Fixture()
    {
        table->add_column(type_Int, "key");
        table->add_column(type_Int, "i", true);
        table->add_column(type_Float, "f", true);
        table->add_column(type_Double, "d", true);
        table->add_column(type_Timestamp, "t", true);
        table->add_column(type_String, "s", true);
        table->add_column(type_Binary, "bin", true);
        // The distinct views in these tests are taken on this column, and searches on it go
        // through a column with an index while the other columns have none.
        table->add_search_index(col_key);
    }
    // Overwrites every cell of an existing row, nulls included, so nothing of the row's former
    // content survives. It leaves the model alone; callers other than insert() update `rows`
    // themselves.
    void write(size_t row, const Row& r)
    {
        table->set_int(col_key, row, r.key);
        table->set_optional_int(col_i, row, r.i ? util::Optional<int64_t>(*r.i) : util::none);
        table->set_optional_float(col_f, row, r.f ? util::Optional<float>(*r.f) : util::none);
        table->set_optional_double(col_d, row, r.d ? util::Optional<double>(*r.d) : util::none);
        // A default-constructed Timestamp is the null value, unlike Timestamp(0, 0), which is an
        // ordinary one.
        table->set_timestamp(col_t, row, r.t ? Timestamp(r.t->first, r.t->second) : Timestamp());
        if (r.s)
            table->set_string(col_s, row, StringData(*r.s));
        else
            table->set_null(col_s, row);
        // A std::string has a non-null data pointer even when its size is 0, so a present but
        // empty value is stored as such, while the default BinaryData stores null.
        table->set_binary(col_bin, row, r.bin ? BinaryData(r.bin->data(), r.bin->size()) : BinaryData());
    }
    // Inserts the row in the table and at the same place in the model. `row` may be at most
    // rows.size(), which appends.
    void insert(size_t row, const Row& r)
    {
        table->insert_empty_row(row);
        write(row, r);
        rows.insert(rows.begin() + row, r);
    }
};

// Draws values from very small ranges so that duplicates, ties and nulls turn up in almost any
// table. Each nullable cell is null one time in four. The caller chooses the key, since some tests
// need it unique and others need it repeated.
Row random_row(std::mt19937_64& rng, int64_t key)
{
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    Row r;
    r.key = key;
    // Gives -4 to 4, as pick(9) is 0 to 8.
    if (pick(4) != 0)
        r.i = pick(9) - 4;
    // Gives -1.5 to 1.5 in steps of one half. Such values are exact in binary, as are the quarters
    // used for `d`, so sums come out the same in whatever order they are added.
    if (pick(4) != 0)
        r.f = float(pick(7) - 3) / 2;
    if (pick(4) != 0)
        r.d = double(pick(7) - 3) / 4;
    if (pick(4) != 0)
        r.t = {pick(3) - 1, pick(3) - 1};
    // Lengths 0, 1 and 2 of one repeated letter: the content is fixed by the length, so a search
    // loop over the three lengths covers every non-null value.
    if (pick(4) != 0)
        r.s = std::string(size_t(pick(3)), 'x');
    if (pick(4) != 0)
        r.bin = std::string(size_t(pick(3)), 'y');
    return r;
}

// ---- whole-table searches and aggregates against the model

template <class T, class Get>
void expect_extremes(const std::vector<Row>& rows, Get get, T min, size_t min_row, T max, size_t max_row)
{
    // Empty until the first non-null value is met, so a column of nulls leaves the row at
    // size_t(-1) and compares the reported value with T{}.
    std::optional<T> lo, hi;
    size_t lo_row = size_t(-1), hi_row = size_t(-1);
    for (size_t r = 0; r < rows.size(); ++r) {
        const auto v = get(rows[r]);
        if (!v)
            continue;
        // The strict comparison keeps the first row among equal values: for 2, 1, 1 the minimum is
        // expected at row 1, not row 2. The maximum below works the same way.
        if (!lo || *v < *lo)
            lo = *v, lo_row = r;
        if (!hi || *v > *hi)
            hi = *v, hi_row = r;
    }
    EXPECT_EQ(min, lo.value_or(T{}));
    EXPECT_EQ(max, hi.value_or(T{}));
    EXPECT_EQ(min_row, lo_row);
    EXPECT_EQ(max_row, hi_row);
}

// Each round builds a fresh table of random rows, then compares every search and aggregate with a
// plain loop over the model.
TEST(TableSearch, FindFirstAndAggregatesAgreeWithRowModel)
{
    const uint64_t seed = test::test_seed();
    // Puts the seed into the message of any failure below, as the rows drawn depend on it alone.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 20; ++round) {
        Fixture f;
        // From 0 to 39 rows; the empty table is included on purpose of the bounds, where every
        // search must miss and every aggregate must report no row.
        const size_t n = rng() % 40;
        for (size_t r = 0; r < n; ++r)
            f.insert(r, random_row(rng, int64_t(rng() % 8)));
        const auto& rows = f.rows;
        // The model's search: the lowest row that satisfies the predicate, or size_t(-1), the same
        // value the table returns for a miss.
        auto first = [&](auto pred) {
            for (size_t r = 0; r < rows.size(); ++r)
                if (pred(rows[r]))
                    return r;
            return size_t(-1);
        };
        Table& t = *f.table;
        // Keys lie in 0 to 7, so -1 and 8 are sure misses on either side of the range.
        for (int64_t v = -1; v < 9; ++v) {
            EXPECT_EQ(t.find_first<int64_t>(col_key, v), first([&](const Row& r) { return r.key == v; }));
            // Comparing an optional with a plain value is false when the optional is empty, so a
            // null cell can't match here, not even for v == 0.
            EXPECT_EQ(t.find_first_integer(col_i, v), first([&](const Row& r) { return r.i == v; }));
            EXPECT_EQ(t.find_first(col_i, util::Optional<int64_t>(v)), first([&](const Row& r) { return r.i == v; }));
            // The same grid as in random_row: v = 1 searches for 0.5 and v = 3 for 1.5, while v
            // from 4 up lies beyond every stored value.
            EXPECT_EQ(t.find_first<float>(col_f, float(v) / 2), first([&](const Row& r) { return r.f == float(v) / 2; }));
            EXPECT_EQ(t.find_first<double>(col_d, double(v) / 4), first([&](const Row& r) { return r.d == double(v) / 4; }));
            EXPECT_EQ(t.find_first(col_t, Timestamp(v - 2, int32_t(v % 3) - 1)), first([&](const Row& r) {
                          return r.t == std::make_pair(v - 2, int32_t(v % 3) - 1);
                      }));
        }
        for (size_t len = 0; len < 3; ++len) {
            const std::string s(len, 'x'), b(len, 'y');
            EXPECT_EQ(t.find_first_string(col_s, StringData(s)), first([&](const Row& r) { return r.s == s; }));
            EXPECT_EQ(t.find_first(col_bin, BinaryData(b.data(), b.size())),
                      first([&](const Row& r) { return r.bin == b; }));
        }
        // A null argument is a search for the first null cell, not a search that fails. For the
        // nullable columns find_first_null must agree with it.
        EXPECT_EQ(t.find_first(col_i, util::Optional<int64_t>()), first([](const Row& r) { return !r.i; }));
        EXPECT_EQ(t.find_first(col_f, util::Optional<float>()), first([](const Row& r) { return !r.f; }));
        EXPECT_EQ(t.find_first(col_d, util::Optional<double>()), first([](const Row& r) { return !r.d; }));
        EXPECT_EQ(t.find_first(col_t, Timestamp()), first([](const Row& r) { return !r.t; }));
        EXPECT_EQ(t.find_first(col_s, StringData()), first([](const Row& r) { return !r.s; }));
        EXPECT_EQ(t.find_first(col_bin, BinaryData()), first([](const Row& r) { return !r.bin; }));
        EXPECT_EQ(t.find_first_null(col_i), first([](const Row& r) { return !r.i; }));
        EXPECT_EQ(t.find_first_null(col_s), first([](const Row& r) { return !r.s; }));
        EXPECT_EQ(t.find_first_null(col_t), first([](const Row& r) { return !r.t; }));

        int64_t isum = 0;
        double fsum = 0, dsum = 0;
        size_t icount = 0, fcount = 0, dcount = 0;
        for (const Row& r : rows) {
            if (r.i)
                isum += *r.i, ++icount;
            if (r.f)
                fsum += *r.f, ++fcount;
            if (r.d)
                dsum += *r.d, ++dcount;
        }
        // Exact equality is justified even for the floating-point columns, because multiples of
        // 0.5 and 0.25 this small add up without rounding.
        EXPECT_EQ(t.sum_int(col_i), isum);
        EXPECT_EQ(t.sum_float(col_f), fsum);
        EXPECT_EQ(t.sum_double(col_d), dsum);
        // No table here has 99 rows, so a call that left the count untouched would be noticed.
        size_t count = 99;
        // With no non-null value the sum is 0 and the divisor is raised to 1, which gives the
        // expected average of 0.0 instead of a division by zero.
        EXPECT_DOUBLE_EQ(t.average_int(col_i, &count), double(isum) / double(std::max<size_t>(icount, 1)));
        EXPECT_EQ(count, icount);
        EXPECT_DOUBLE_EQ(t.average_float(col_f, &count), fsum / double(std::max<size_t>(fcount, 1)));
        EXPECT_EQ(count, fcount);
        EXPECT_DOUBLE_EQ(t.average_double(col_d, &count), dsum / double(std::max<size_t>(dcount, 1)));
        EXPECT_EQ(count, dcount);

        // Both are set by the calls below and handed on as the reported rows; a column without
        // values must set them to size_t(-1).
        size_t lo = 0, hi = 0;
        int64_t imin = t.minimum_int(col_i, &lo), imax = t.maximum_int(col_i, &hi);
        expect_extremes<int64_t>(rows, [](const Row& r) { return r.i; }, imin, lo, imax, hi);
        float fmin = t.minimum_float(col_f, &lo), fmax = t.maximum_float(col_f, &hi);
        expect_extremes<float>(rows, [](const Row& r) { return r.f; }, fmin, lo, fmax, hi);
        double dmin = t.minimum_double(col_d, &lo), dmax = t.maximum_double(col_d, &hi);
        expect_extremes<double>(rows, [](const Row& r) { return r.d; }, dmin, lo, dmax, hi);
        Timestamp tmin = t.minimum_timestamp(col_t, &lo), tmax = t.maximum_timestamp(col_t, &hi);
        using TS = std::pair<int64_t, int32_t>;
        // Maps a null result to (0, 0), which is the TS{} that expect_extremes expects when no row
        // has a timestamp. The row number then tells that case from a real (0, 0).
        auto ts = [](Timestamp v) { return v.is_null() ? TS(0, 0) : TS(v.get_seconds(), v.get_nanoseconds()); };
        expect_extremes<TS>(rows, [](const Row& r) { return r.t; }, ts(tmin), lo, ts(tmax), hi);
    }
}

// Row 0 is null in every nullable column and row 1 differs from it only in `s` and `bin`, so each
// search has a single right answer and a mix-up of the two returns the other row.
TEST(TableSearch, EmptyAndNullValuesAreDistinct)
{
    Fixture f;
    Row r{};
    f.insert(0, r); // every cell null
    r.s = "";
    r.bin = "";
    f.insert(1, r);
    EXPECT_EQ(f.table->find_first(col_s, StringData("", 0)), 1u);
    EXPECT_EQ(f.table->find_first(col_s, StringData()), 0u);
    EXPECT_EQ(f.table->find_first(col_bin, BinaryData("", 0)), 1u);
    EXPECT_EQ(f.table->find_first(col_bin, BinaryData()), 0u);
    // The same searches on the string column once it is enumerated.
    f.table->optimize(true);
    // Stops the test if the column was not converted, since the searches below would otherwise
    // only repeat the earlier ones on a plain string column.
    ASSERT_EQ(f.table->get_spec().get_column_type(col_s), col_type_StringEnum);
    EXPECT_EQ(f.table->find_first_string(col_s, StringData("", 0)), 1u);
    EXPECT_EQ(f.table->find_first(col_s, StringData()), 0u);
    EXPECT_EQ(f.table->find_first(col_s, StringData("x", 1)), size_t(-1));
    // Starts at a wrong value on purpose: column `d` is null in both rows, so the call has to
    // write 0.
    size_t count = 7;
    EXPECT_EQ(f.table->average_double(col_d, &count), 0.0);
    EXPECT_EQ(count, 0u);
    // The key column is not nullable, so asking it for a null is a type mismatch rather than a
    // miss. FAIL() is reached only when nothing was thrown.
    try {
        f.table->find_first_null(col_key);
        FAIL();
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::type_mismatch);
    }
}

// ---- views

/// The view's entries, -1 for detached ones.
std::vector<int64_t> entries(const TableViewBase& v)
{
    // Reads through get_source_ndx without a sync, so a stale view shows its entries as they
    // stand.
    std::vector<int64_t> out;
    for (size_t i = 0; i < v.size(); ++i)
        out.push_back(v.get_source_ndx(i));
    return out;
}

// With 50 rows and keys 0 to 9 the view has many duplicates to leave out. The test then takes it
// through an insert, an overwrite, a removal and a clear, with a sync after each.
TEST(TableView, DistinctViewListsOneRowPerValueAndResyncsAfterChanges)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Fixture f;
    for (size_t r = 0; r < 50; ++r)
        f.insert(r, random_row(rng, int64_t(rng() % 10)));
    ConstTableView view = f.table->get_distinct_view(col_key);
    // Needs a synced view. Each listed row must bring a key not seen before, and the keys seen
    // must equal the model's set; together these mean exactly one row per key, whichever row the
    // view picked.
    auto check = [&] {
        ASSERT_TRUE(view.is_in_sync());
        std::set<int64_t> model, seen;
        for (const Row& r : f.rows)
            model.insert(r.key);
        for (int64_t row : entries(view)) {
            // Also rejects a detached entry, as -1 becomes the largest size_t, before it could be
            // used as an index into the model.
            ASSERT_LT(size_t(row), f.rows.size());
            EXPECT_TRUE(seen.insert(f.rows[size_t(row)].key).second);
        }
        EXPECT_EQ(seen, model);
    };
    check();
    EXPECT_TRUE(view.is_in_table_order());

    // A change of any kind makes the view stale; the rows follow in place until
    // the next sync.
    f.insert(3, random_row(rng, 42));
    EXPECT_FALSE(view.is_in_sync());
    view.sync_if_needed();
    check();
    // Goes past Fixture::insert, so the model is changed by hand on the next line.
    f.table->set_int(col_key, 0, 77);
    f.rows[0].key = 77;
    EXPECT_FALSE(view.is_in_sync());
    view.sync_if_needed();
    check();

    // Taken before the removal, while the entry still names a row; afterwards it reads -1 and
    // could not tell which model row to erase.
    const int64_t listed = view.get_source_ndx(0);
    const size_t before = view.size();
    f.table->remove(size_t(listed));
    f.rows.erase(f.rows.begin() + listed);
    // A removal detaches the entry but keeps its place, so size() and the positions of the other
    // entries hold until the next sync drops it.
    EXPECT_EQ(view.size(), before);
    EXPECT_EQ(view.get_source_ndx(0), -1);
    EXPECT_EQ(view.get_num_detached(), 1u);
    view.sync_if_needed();
    EXPECT_EQ(view.get_num_detached(), 0u);
    check();

    f.table->clear();
    f.rows.clear();
    // Clearing the table detaches every entry, again without shrinking the view.
    EXPECT_EQ(view.get_num_detached(), view.size());
    view.sync_if_needed();
    EXPECT_TRUE(view.is_empty());
}

// Several views of one table, each read on its own schedule (after every
// change, now and then, or only at the end, so that the changes reach it in
// batches of every size, past the table's bound on its log too), against a
// model of the key each entry lists.
TEST(TableView, ViewsFollowRowChangesWheneverTheyAreRead)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    Fixture f;
    // Keys are handed out once and not reused, so a key identifies one row for the whole test,
    // wherever swaps and moves take it.
    int64_t next_key = 0;
    auto add_rows = [&](size_t count) {
        for (size_t r = 0; r < count; ++r)
            f.insert(f.rows.size(), random_row(rng, next_key++));
    };
    add_rows(40);

    // One view with the key expected at each position. The keys are fixed when the watch starts;
    // after that an entry can only turn into -1, as nothing syncs the views inside the loop.
    struct Watched {
        std::unique_ptr<TableViewBase> view;
        std::vector<int64_t> keys; // -1 for a detached entry
        size_t read_one_in;        // 0: read only at the end
    };
    std::vector<Watched> watched;
    // Records the keys by reading the view itself, so it must be called while the view is known to
    // be right, or the caller must replace the keys afterwards.
    auto watch = [&](std::unique_ptr<TableViewBase> view, size_t read_one_in) {
        std::vector<int64_t> keys;
        for (int64_t row : entries(*view))
            keys.push_back(row == -1 ? -1 : f.table->get_int(col_key, size_t(row)));
        watched.push_back({std::move(view), std::move(keys), read_one_in});
    };
    // Compares position by position without syncing: a living entry must point at the row that now
    // holds its key, and a dead one must read -1. An ASSERT leaves only this lambda, so callers
    // have to test HasFatalFailure() themselves. `op` is just for the message.
    auto check = [&](Watched& w, int op) {
        const std::vector<int64_t> e = entries(*w.view);
        ASSERT_EQ(e.size(), w.keys.size()) << "op " << op;
        size_t detached = 0;
        for (size_t i = 0; i < e.size(); ++i) {
            if (w.keys[i] == -1) {
                ASSERT_EQ(e[i], -1) << "op " << op << " entry " << i;
                ++detached;
            }
            else {
                ASSERT_NE(e[i], -1) << "op " << op << " entry " << i;
                ASSERT_LT(size_t(e[i]), f.table->size()) << "op " << op;
                ASSERT_EQ(f.table->get_int(col_key, size_t(e[i])), w.keys[i]) << "op " << op << " entry " << i;
            }
        }
        ASSERT_EQ(w.view->get_num_detached(), detached) << "op " << op;
    };
    // Reading one time in 1 means after every change, as pick(1) is always 0.
    watch(std::make_unique<ConstTableView>(f.table->get_distinct_view(col_key)), 1);
    watch(std::make_unique<TableView>(Query(*f.table).greater_equal(col_key, 10)), 7);
    {
        DescriptorOrdering ordering;
        // Sorted by `i` descending, then by key ascending. The entries are thus out of row order,
        // so following the rows can't rely on ascending entries.
        ordering.append_sort(SortDescriptor(*f.table, {{col_i}, {col_key}}, {false, true}));
        watch(std::make_unique<TableView>(Query(*f.table), std::move(ordering)), 50);
    }
    watch(std::make_unique<TableView>(Query(*f.table).less(col_key, 30)), 0);

    // Marks the entry of a row about to go in every watched view. A key that a view does not list
    // changes nothing there.
    auto forget = [&](int64_t key) {
        for (Watched& w : watched)
            std::replace(w.keys.begin(), w.keys.end(), key, int64_t(-1));
    };
    // Reads the table, not the model, so it must be called before the row is removed.
    auto key_at = [&](size_t row) { return f.table->get_int(col_key, row); };
    for (int op = 0; op < 3000; ++op) {
        const size_t n = f.rows.size();
        // With fewer than two rows only an insert is possible. Otherwise an insert adds two rows
        // on average and the kinds 1 and 2 take one each, so the size drifts around a level; above
        // 60 rows kind 6 adds a second chance of removal, which keeps the table from growing on.
        const size_t kind = n < 2 ? 0 : pick(n > 60 ? 7 : 6);
        switch (kind) {
            case 0: {
                // Several rows at once, anywhere.
                const size_t at = pick(n + 1);
                const size_t count = 1 + pick(3);
                // The new rows are inserted in one call and filled afterwards, so the views see a
                // block of up to three rows shifting the rest, followed by the cell writes.
                f.table->insert_empty_row(at, count);
                for (size_t r = 0; r < count; ++r) {
                    const Row row = random_row(rng, next_key++);
                    f.write(at + r, row);
                    f.rows.insert(f.rows.begin() + std::ptrdiff_t(at + r), row);
                }
                break;
            }
            case 1: {
                const size_t row = pick(n);
                // Must come before the removal: afterwards this row number belongs to another row.
                forget(key_at(row));
                f.table->remove(row);
                f.rows.erase(f.rows.begin() + std::ptrdiff_t(row));
                break;
            }
            case 2:
            case 6: {
                const size_t row = pick(n);
                forget(key_at(row));
                f.table->move_last_over(row);
                // The last row takes the place of the removed one. When the row is itself the
                // last, the assignment changes nothing and pop_back removes it.
                f.rows[row] = f.rows.back();
                f.rows.pop_back();
                break;
            }
            case 3: {
                // The two may be equal, in which case neither table nor model changes.
                const size_t a = pick(n), b = pick(n);
                f.table->swap_rows(a, b);
                std::swap(f.rows[a], f.rows[b]);
                break;
            }
            case 4: {
                const size_t from = pick(n), to = pick(n);
                f.table->move_row(from, to);
                // Copied before the erase. `to` is the position after the row was taken out:
                // moving 0 to 2 turns A B C D into B C A D. As `to` is at most n - 1, it is a
                // valid place in the shortened vector.
                const Row moved = f.rows[from];
                f.rows.erase(f.rows.begin() + std::ptrdiff_t(from));
                f.rows.insert(f.rows.begin() + std::ptrdiff_t(to), moved);
                break;
            }
            case 5: {
                // A clear detaches everything the views list, and nothing is synced before the
                // end, so it is kept rare to leave the other operations something to test.
                if (pick(100) != 0)
                    continue;
                for (size_t row = 0; row < n; ++row)
                    forget(key_at(row));
                f.table->clear();
                f.rows.clear();
                // The new rows carry new keys and are not listed by the stale views, whose entries
                // must stay -1 even though their old row numbers exist again.
                add_rows(20);
                break;
            }
        }
        for (Watched& w : watched) {
            if (w.read_one_in != 0 && pick(w.read_one_in) == 0) {
                check(w, op);
                // The ASSERT in check() only returned from the lambda; without this the loop would
                // run on with a broken view and flood the output.
                if (HasFatalFailure())
                    return;
            }
        }
        // A copy taken while changes are pending follows from where its
        // source stood.
        if (op == 1500) {
            // watched[3] is the view read only at the end, so by now it has a long run of changes
            // pending.
            watch(watched[3].view->clone(), 0);
            // watch() took the keys from the copy's own entries. Replacing them with the source's
            // model makes the final check compare the copy with what is expected, not with itself.
            watched.back().keys = watched[3].keys;
        }
    }
    // The first look at the views with read_one_in 0. The -1 marks this last pass in failure
    // messages.
    for (Watched& w : watched) {
        check(w, -1);
        if (HasFatalFailure())
            return;
    }
    // Runs after every check, because a sync rebuilds the list and the recorded keys no longer
    // apply to it.
    for (Watched& w : watched) {
        w.view->sync_if_needed();
        EXPECT_EQ(w.view->get_num_detached(), 0u);
    }
}

// Keys 4 down to 0 are distinct, so each view lists all five rows and the loss of row 0 must show
// as one detached entry in each.
TEST(TableView, CopiesAndMovesStayRegisteredAndDetachWithTheTable)
{
    Fixture f;
    std::mt19937_64 rng(1);
    for (size_t r = 0; r < 5; ++r)
        f.insert(r, random_row(rng, int64_t(4 - r)));
    ConstTableView view = f.table->get_distinct_view(col_key);
    ConstTableView copy = view;
    std::unique_ptr<TableViewBase> cloned = view.clone();
    // The moved-from view is read on purpose on the next line: a move hands over the attachment
    // and leaves the source detached.
    ConstTableView moved = std::move(view);
    EXPECT_FALSE(view.is_attached());
    EXPECT_EQ(entries(copy), entries(moved));
    f.table->remove(0);
    for (const TableViewBase* v : std::vector<const TableViewBase*>{&copy, &moved, cloned.get()}) {
        EXPECT_EQ(v->get_num_detached(), 1u);
        EXPECT_FALSE(v->is_in_sync());
    }
    // Unlike the removal of a row, this cuts the views off from the table: they report themselves
    // as out of sync, and a sync throws instead of rebuilding.
    f.table->detach();
    EXPECT_FALSE(copy.is_attached());
    EXPECT_FALSE(copy.is_in_sync());
    try {
        copy.sync_if_needed();
        FAIL();
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::detached_accessor);
    }
}

// Views made, moved and dropped in any order leave the table listing exactly
// the living ones: each hears a row removal, and a detach reaches each of them
// and none that is gone.
TEST(TableView, ViewsMovedAndDroppedInAnyOrderStayListedOnceEach)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Fixture f;
    for (size_t r = 0; r < 5; ++r)
        f.insert(r, random_row(rng, int64_t(r)));
    std::vector<std::optional<ConstTableView>> views; // its growth moves every view it holds
    for (size_t step = 0; step < 3000; ++step) {
        // Half of the steps add a view; the others drop one and, unless it was the last, refill
        // its place with a copy (2) or a move (3).
        const size_t op = rng() % 4;
        if (op < 2 || views.empty()) {
            views.emplace_back(f.table->get_distinct_view(col_key));
        }
        else {
            // A view dropped from the middle, then a copy or the last view moved into its place.
            const size_t at = rng() % views.size();
            // The last element can't be refilled from views.back(), as that would be itself, so it
            // is simply dropped.
            if (at + 1 == views.size()) {
                views.pop_back();
                continue;
            }
            // Destroys the view before its place is filled, so leaving the table's list and
            // entering it again are two separate events.
            views[at].reset();
            if (op == 2) {
                views[at].emplace(*views.back());
            }
            else {
                // Moves from the last view and then destroys the emptied object, which must not
                // take the living view in the middle off the list.
                views[at].emplace(std::move(*views.back()));
                views.pop_back();
            }
        }
    }
    // An empty vector would let both loops below pass without checking anything.
    ASSERT_FALSE(views.empty());
    // Five distinct keys mean that every view, whenever it was made, lists row 0, so each must
    // count exactly one detached entry.
    f.table->remove(0);
    for (const std::optional<ConstTableView>& view : views)
        EXPECT_EQ(view->get_num_detached(), 1u);
    f.table->detach();
    for (const std::optional<ConstTableView>& view : views)
        EXPECT_FALSE(view->is_attached());
}

// The ordering belongs to the view and not to one run of it: a row added later has to be sorted in
// by the next sync.
TEST(TableView, OrderingIsAppliedOnEverySync)
{
    Fixture f;
    std::mt19937_64 rng(2);
    // The key 1 occurs twice, so eight rows give seven distinct entries.
    for (int64_t key : {3, 1, 4, 1, 5, 9, 2, 6})
        f.insert(f.rows.size(), random_row(rng, key));
    ConstTableView view = f.table->get_distinct_view(col_key);
    DescriptorOrdering o;
    o.append_sort(SortDescriptor(*f.table, {{col_key}}, {false}));
    view.apply_descriptor_ordering(o);
    EXPECT_FALSE(view.is_in_table_order());
    // Uses the entries as indexes into the model, so it may be called only when no entry is
    // detached.
    auto keys = [&] {
        std::vector<int64_t> out;
        for (int64_t row : entries(view))
            out.push_back(f.rows[size_t(row)].key);
        return out;
    };
    EXPECT_EQ(keys(), (std::vector<int64_t>{9, 6, 5, 4, 3, 2, 1}));
    // Row 0 pushes every other row down by one, and its key 7 belongs between 9 and 6, so neither
    // the old row numbers nor an append would give the right list.
    f.insert(0, random_row(rng, 7));
    view.sync_if_needed();
    EXPECT_EQ(keys(), (std::vector<int64_t>{9, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(TableView, QueryViewFollowsItsQueryAndClearsItsRows)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Fixture f;
    for (size_t r = 0; r < 40; ++r)
        f.insert(r, random_row(rng, int64_t(rng() % 10)));
    // The model of a ranged query: rows from `start` up to but not including `end`, stopping once
    // `limit` matches are found. An `end` past the table is cut to its size, so size_t(-1) means
    // no bound.
    auto matches = [&](size_t start, size_t end, size_t limit) {
        std::vector<int64_t> out;
        for (size_t r = start; r < std::min(end, f.rows.size()) && out.size() < limit; ++r)
            if (f.rows[r].key > 4)
                out.push_back(int64_t(r));
        return out;
    };
    Query q(*f.table);
    q.greater(col_key, 4);
    // Lists at most the first six matches among rows 5 to 29; the same three numbers are given to
    // matches() and to the model of the clear below.
    TableView limited(q, 5, 30, 6);
    EXPECT_EQ(entries(limited), matches(5, 30, 6));
    TableView view(q);
    EXPECT_EQ(entries(view), matches(0, size_t(-1), size_t(-1)));
    EXPECT_TRUE(view.is_in_table_order());

    // Row 0 lies outside the limited view's range, so only the unlimited one can gain an entry.
    // The row also survives the first clear and leaves a 9 for the last one to remove.
    f.table->set_int(col_key, 0, 9);
    f.rows[0].key = 9;
    EXPECT_FALSE(view.is_in_sync());
    view.sync_if_needed();
    limited.sync_if_needed();
    EXPECT_EQ(entries(view), matches(0, size_t(-1), size_t(-1)));
    EXPECT_EQ(entries(limited), matches(5, 30, 6));

    // Clearing removes the listed rows (and only those) from the table; the
    // limited view then lists the matches that moved into its range, the
    // other one follows the removals.
    limited.clear(RowRemovalMode::ordered);
    std::vector<Row> kept;
    // Drops a row if it is in range, matches, and has fewer than six matches before it in the
    // range: the sixth match has five before it and goes, the seventh has six and stays. The test
    // r >= 5 must come first, as count_if would otherwise get a range that ends before it begins.
    for (size_t r = 0; r < f.rows.size(); ++r)
        if (!(r >= 5 && r < 30 && f.rows[r].key > 4 &&
              std::count_if(f.rows.begin() + 5, f.rows.begin() + long(r), [](const Row& x) { return x.key > 4; }) < 6))
            kept.push_back(f.rows[r]);
    f.rows = kept;
    ASSERT_EQ(f.table->size(), f.rows.size());
    for (size_t r = 0; r < f.rows.size(); ++r)
        EXPECT_EQ(f.table->get_int(col_key, r), f.rows[r].key);
    // The rows were removed through another view, which makes this one stale like any other change
    // of the table.
    EXPECT_FALSE(view.is_in_sync());
    view.sync_if_needed();
    EXPECT_EQ(entries(view), matches(0, size_t(-1), size_t(-1)));
    limited.sync_if_needed();
    // The query is run again on the shortened table, so matches that slid into rows 5 to 29 appear
    // although the view had just been emptied.
    EXPECT_EQ(entries(limited), matches(5, 30, 6));
    view.clear();
    // Every row with a key above 4 is gone from the table itself, the 9 written to row 0 included.
    EXPECT_EQ(f.table->find_first_integer(col_key, 9), size_t(-1));
    // Clearing through a view leaves that view in sync, while other views of the table have to
    // catch up.
    EXPECT_TRUE(view.is_in_sync());
}

// ---- view searches and aggregates against the model, over a sorted view with
// detached entries

TEST(TableView, SearchAndAggregatesAgreeWithListedRows)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 20; ++round) {
        Fixture f;
        // At least one row, with the row number as key, so the distinct view lists them all.
        const size_t n = 1 + rng() % 30;
        for (size_t r = 0; r < n; ++r)
            f.insert(r, random_row(rng, int64_t(r)));
        ConstTableView view = f.table->get_distinct_view(col_key);
        DescriptorOrdering o;
        // The first flag is random, so nulls and ties in `i` are met from both directions; ties
        // are then ordered by descending key.
        o.append_sort(SortDescriptor(*f.table, {{col_i}, {col_key}}, {rng() % 2 == 0, false}));
        view.apply_descriptor_ordering(o);
        // A few removals leave detached entries; the rest of the list keeps its order.
        for (size_t k = rng() % 4; k > 0 && !f.rows.empty(); --k) {
            const size_t row = rng() % f.rows.size();
            f.table->move_last_over(row);
            f.rows[row] = f.rows.back();
            f.rows.pop_back();
        }
        // One pointer per view position, null for a detached entry. They point into f.rows, which
        // must not change from here to the end of the round.
        std::vector<const Row*> listed;
        for (int64_t row : entries(view))
            listed.push_back(row == -1 ? nullptr : &f.rows[size_t(row)]);
        // Returns a position in the view, not a row number. Detached entries are skipped first, so
        // they match no predicate, not even a search for null.
        auto first = [&](auto pred) {
            for (size_t p = 0; p < listed.size(); ++p)
                if (listed[p] && pred(*listed[p]))
                    return p;
            return size_t(-1);
        };
        // v + 4 runs over the keys 0 to 8, while v itself covers the whole range of `i`.
        for (int64_t v = -4; v < 5; ++v) {
            EXPECT_EQ(view.find_first<int64_t>(col_key, v + 4), first([&](const Row& r) { return r.key == v + 4; }));
            EXPECT_EQ(view.find_first(col_i, util::Optional<int64_t>(v)), first([&](const Row& r) { return r.i == v; }));
            EXPECT_EQ(view.find_first<float>(col_f, float(v) / 2), first([&](const Row& r) { return r.f == float(v) / 2; }));
            EXPECT_EQ(view.find_first(col_d, util::Optional<double>(double(v) / 4)),
                      first([&](const Row& r) { return r.d == double(v) / 4; }));
        }
        EXPECT_EQ(view.find_first(col_i, util::Optional<int64_t>()), first([](const Row& r) { return !r.i; }));
        EXPECT_EQ(view.find_first(col_f, util::Optional<float>()), first([](const Row& r) { return !r.f; }));
        EXPECT_EQ(view.find_first(col_t, Timestamp()), first([](const Row& r) { return !r.t; }));
        // The zero timestamp is a value, so it must not find the null cells that the search just
        // above finds.
        EXPECT_EQ(view.find_first(col_t, Timestamp(0, 0)), first([](const Row& r) { return r.t == std::make_pair(int64_t(0), 0); }));
        EXPECT_EQ(view.find_first(col_s, StringData("", 0)), first([](const Row& r) { return r.s == std::string(); }));
        EXPECT_EQ(view.find_first(col_s, StringData()), first([](const Row& r) { return !r.s; }));
        EXPECT_EQ(view.find_first(col_bin, BinaryData("y", 1)), first([](const Row& r) { return r.bin == std::string("y"); }));
        EXPECT_EQ(view.find_first(col_bin, BinaryData()), first([](const Row& r) { return !r.bin; }));

        // Sums, averages and the first listed extreme, per column.
        auto check = [&](auto get, auto sum, auto avg, auto min, auto max) {
            using V = std::decay_t<decltype(*get(*listed[0]))>;
            // V comes from an expression inside decltype, which is not evaluated, so a null
            // listed[0] does no harm there.
            double total = 0;
            size_t count = 0, lo = size_t(-1), hi = size_t(-1);
            for (size_t p = 0; p < listed.size(); ++p) {
                // Detached entries and null cells are both left out of the sum, the count and the
                // extremes.
                if (!listed[p] || !get(*listed[p]))
                    continue;
                const V v = *get(*listed[p]);
                total += double(v);
                ++count;
                // Strict comparison again, so the first listed of several equal values wins. This
                // is first in view order, which after the sort differs from row order.
                if (lo == size_t(-1) || v < *get(*listed[lo]))
                    lo = p;
                if (hi == size_t(-1) || v > *get(*listed[hi]))
                    hi = p;
            }
            EXPECT_EQ(double(sum()), total);
            // At most 30 entries are listed, so 99 can be neither a right count nor a right
            // position.
            size_t c = 99, p = 99;
            EXPECT_DOUBLE_EQ(avg(&c), count ? total / double(count) : 0.0);
            EXPECT_EQ(c, count);
            // With no value to compare, the result is zero and the position size_t(-1); only the
            // position tells this from a real zero.
            EXPECT_EQ(min(&p), lo == size_t(-1) ? V(0) : *get(*listed[lo]));
            EXPECT_EQ(p, lo);
            EXPECT_EQ(max(&p), hi == size_t(-1) ? V(0) : *get(*listed[hi]));
            EXPECT_EQ(p, hi);
        };
        if (listed.empty())
            continue;
        check([](const Row& r) { return r.i; }, [&] { return view.sum_int(col_i); },
              [&](size_t* c) { return view.average_int(col_i, c); }, [&](size_t* p) { return view.minimum_int(col_i, p); },
              [&](size_t* p) { return view.maximum_int(col_i, p); });
        check([](const Row& r) { return r.f; }, [&] { return view.sum_float(col_f); },
              [&](size_t* c) { return view.average_float(col_f, c); },
              [&](size_t* p) { return view.minimum_float(col_f, p); },
              [&](size_t* p) { return view.maximum_float(col_f, p); });
        check([](const Row& r) { return r.d; }, [&] { return view.sum_double(col_d); },
              [&](size_t* c) { return view.average_double(col_d, c); },
              [&](size_t* p) { return view.minimum_double(col_d, p); },
              [&](size_t* p) { return view.maximum_double(col_d, p); });

        using TS = std::pair<int64_t, int32_t>;
        // Timestamps have no sum or average and don't convert to double, so they can't go through
        // check() and get their own loop. The pairs compare by seconds first, then nanoseconds.
        size_t lo = size_t(-1), hi = size_t(-1);
        for (size_t p = 0; p < listed.size(); ++p) {
            if (!listed[p] || !listed[p]->t)
                continue;
            if (lo == size_t(-1) || *listed[p]->t < *listed[lo]->t)
                lo = p;
            if (hi == size_t(-1) || *listed[p]->t > *listed[hi]->t)
                hi = p;
        }
        size_t p = 99;
        const Timestamp tmin = view.minimum_timestamp(col_t, &p);
        EXPECT_EQ(p, lo);
        // Here the result itself shows that nothing was found: it is null rather than a zero
        // timestamp.
        EXPECT_EQ(tmin.is_null(), lo == size_t(-1));
        if (lo != size_t(-1)) {
            EXPECT_EQ(TS(tmin.get_seconds(), tmin.get_nanoseconds()), *listed[lo]->t);
        }
        const Timestamp tmax = view.maximum_timestamp(col_t, &p);
        EXPECT_EQ(p, hi);
        if (hi != size_t(-1)) {
            EXPECT_EQ(TS(tmax.get_seconds(), tmax.get_nanoseconds()), *listed[hi]->t);
        }
    }
}

// One row is listed and then removed, so the view has size 1 and no value at all. Every aggregate
// must treat it like an empty list.
TEST(TableView, AggregatesOverOnlyDetachedEntriesAreZero)
{
    Fixture f;
    std::mt19937_64 rng(3);
    f.insert(0, random_row(rng, 1));
    // random_row may have left `i` null or 0, and then a sum of 0 would prove nothing. With 5,
    // counting the removed row would show.
    f.rows[0].i = 5;
    f.write(0, f.rows[0]);
    ConstTableView view = f.table->get_distinct_view(col_key);
    f.table->remove(0);
    size_t p = 0, c = 9;
    EXPECT_EQ(view.sum_int(col_i), 0);
    EXPECT_EQ(view.maximum_int(col_i, &p), 0);
    EXPECT_EQ(p, size_t(-1));
    EXPECT_EQ(view.average_int(col_i, &c), 0.0);
    EXPECT_EQ(c, 0u);
    EXPECT_TRUE(view.maximum_timestamp(col_t, &p).is_null());
    EXPECT_EQ(p, size_t(-1));
}

// A NaN compares false with everything; it must not stick as the extreme when
// it comes first, and NaNs alone give no extreme.
TEST(TableView, NaNIsNeverAnExtreme)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    TableRef t = Table::create();
    t->add_column(type_Int, "key");
    t->add_column(type_Float, "f");
    t->add_column(type_Double, "d");
    // NaN comes first, between the numbers and last. The real extremes are 3 at position 1 and 1
    // at position 3.
    const double values[] = {nan, 3, nan, 1, nan};
    t->insert_empty_row(0, std::size(values));
    for (size_t r = 0; r < std::size(values); ++r) {
        // Column 0 holds the row number, which lets the query at the end pick row 0 alone.
        t->set_int(0, r, int64_t(r));
        t->set_float(1, r, float(values[r]));
        t->set_double(2, r, values[r]);
    }
    // The braces are needed: with parentheses this line would declare a function that takes a
    // Query pointer named t.
    TableView view{Query(*t)};
    size_t p = 99;
    EXPECT_EQ(view.maximum_double(2, &p), 3.0);
    EXPECT_EQ(p, 1u);
    EXPECT_EQ(view.minimum_double(2, &p), 1.0);
    EXPECT_EQ(p, 3u);
    EXPECT_EQ(view.maximum_float(1, &p), 3.0f);
    EXPECT_EQ(p, 1u);
    EXPECT_EQ(view.minimum_float(1, &p), 1.0f);
    EXPECT_EQ(p, 3u);

    // Matches only row 0, whose value is NaN, so the result must be the same as for a list without
    // values.
    TableView only_nan{Query(*t).equal(0, 0)};
    EXPECT_EQ(only_nan.maximum_double(2, &p), 0.0);
    EXPECT_EQ(p, size_t(-1));
}

// ---- link-list and backlink views against a model of two linked tables

// person: id (unique), dogs (link list into dog), best (link into dog); dog: w.
struct LinkModel {
    // Column indexes of the person table; the next enum is for the dog table and starts at 0
    // again. Both follow the order of the add_column calls.
    enum { col_id, col_dogs, col_best };
    enum { col_w };
    // Stands for no row: an unset `best`, a watched row that has gone, and the argument that makes
    // set_link clear a link.
    static constexpr size_t none = size_t(-1);

    // Must be declared before the two table references, which are initialised from it in the order
    // of declaration.
    test::TempGroup group;
    TableRef person = group->add_table("person");
    TableRef dog = group->add_table("dog");
    struct Person {
        int64_t id;
        // Dog row numbers in list order. The same dog may occur several times.
        std::vector<size_t> dogs;
        size_t best;
    };
    // Indexed by person row, as `weights` is by dog row. Every change of rows in a table must be
    // repeated here.
    std::vector<Person> persons;
    std::vector<int64_t> weights;

    LinkModel()
    {
        person->add_column(type_Int, "id");
        // The links are weak: persons are removed in these tests and the model expects the dogs
        // they pointed to to stay.
        person->add_column_link(type_LinkList, "dogs", *dog, link_Weak);
        person->add_column_link(type_Link, "best", *dog, link_Weak);
        dog->add_column(type_Int, "w");
    }
    /// Every reference to a dog is rewritten by `f` (none: the link goes).
    template <class F>
    void retarget(F&& f)
    {
        // `f` maps an old dog row to its new one and is not called with none, so an unset `best`
        // is left alone. The order of each list is kept and only removed dogs drop out.
        for (Person& p : persons) {
            std::vector<size_t> kept;
            for (size_t d : p.dogs) {
                if (f(d) != none)
                    kept.push_back(f(d));
            }
            p.dogs = kept;
            if (p.best != none)
                p.best = f(p.best);
        }
    }
    std::vector<int64_t> list_of(size_t p) const
    {
        // A list whose person has gone is empty, which is what its view must show after a sync.
        if (p == none)
            return {};
        return std::vector<int64_t>(persons[p].dogs.begin(), persons[p].dogs.end());
    }
    /// The persons linking to `d`, once per link, ordered by id.
    std::vector<int64_t> origins_of(size_t d, bool through_list) const
    {
        std::vector<std::pair<int64_t, int64_t>> found;
        for (size_t p = 0; p < persons.size() && d != none; ++p) {
            // A list may name the dog more than once and the view lists the person as often: dogs
            // {2, 0, 2} gives the person two entries for dog 2. A single link counts 0 or 1.
            const size_t n = through_list ? size_t(std::count(persons[p].dogs.begin(), persons[p].dogs.end(), d))
                                          : size_t(persons[p].best == d);
            found.insert(found.end(), n, {persons[p].id, int64_t(p)});
        }
        // Ids are unique, so sorting the (id, row) pairs puts the rows in the same order as a view
        // sorted by id.
        std::sort(found.begin(), found.end());
        std::vector<int64_t> rows;
        for (const auto& f : found)
            rows.push_back(f.second);
        return rows;
    }
};

// Four views on a randomly chosen person and dog are checked after each of 400 random changes,
// first stale and then synced. Sources get removed along the way, and watch() replaces them only
// later.
TEST(TableView, LinkListAndBacklinkViewsFollowTheirSourcesAfterResync)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    constexpr size_t none = LinkModel::none;
    LinkModel m;
    int64_t next_id = 0;
    for (int i = 0; i < 6; ++i) {
        m.dog->insert_empty_row(size_t(i));
        // The weights 0, 1, 2, 0, 1, 2 contain ties, which the sorted list view must leave in list
        // order.
        m.dog->set_int(LinkModel::col_w, size_t(i), int64_t(i % 3));
        m.weights.push_back(i % 3);
        m.person->insert_empty_row(size_t(i));
        m.person->set_int(LinkModel::col_id, size_t(i), next_id);
        m.persons.push_back({next_id++, {}, none});
    }

    size_t wp = none, wd = none; // the watched person and dog
    std::optional<TableView> list, list_by_w, best_of, listed_in;
    // Gives the backlink views the order that origins_of() produces, so the two can be compared
    // entry by entry.
    auto by_id = [&] {
        DescriptorOrdering o;
        o.append_sort(SortDescriptor(*m.person, {{LinkModel::col_id}}));
        return o;
    };
    // Makes new views only for a source that is gone, so a living pair of views keeps its history
    // across calls.
    auto watch = [&] {
        if (wp == none && !m.persons.empty()) {
            wp = pick(m.persons.size());
            list.emplace(m.person->get_linklist(LinkModel::col_dogs, wp));
            // Copied before the ordering is applied, so `list` keeps the order of the link list
            // while the copy is sorted by weight, heaviest first.
            list_by_w.emplace(*list);
            DescriptorOrdering o;
            o.append_sort(SortDescriptor(*m.dog, {{LinkModel::col_w}}, {false}));
            list_by_w->apply_descriptor_ordering(o);
        }
        if (wd == none && !m.weights.empty()) {
            wd = pick(m.weights.size());
            best_of.emplace(m.dog->get_backlink_view(wd, *m.person, LinkModel::col_best));
            best_of->apply_descriptor_ordering(by_id());
            listed_in.emplace(m.dog->get_backlink_view(wd, *m.person, LinkModel::col_dogs));
            listed_in->apply_descriptor_ordering(by_id());
        }
    };
    watch();

    for (int op = 0; op < 400; ++op) {
        SCOPED_TRACE("op " + std::to_string(op));
        const size_t num_dogs = m.weights.size();
        const size_t num_persons = m.persons.size();
        // Noted before the change, as the operation may remove the source itself. A view that
        // loses its source now still goes stale once; only one whose source was already gone stays
        // in sync.
        const bool watched_person = wp != none, watched_dog = wd != none;
        // How the list view's entries follow the dog rows before the next sync.
        std::vector<int64_t> stale = entries(*list);
        // Applies a change of dog rows to the expected entries. Once an entry is -1 it stays so
        // and is not passed to `f`.
        auto follow = [&](auto f) {
            for (int64_t& e : stale)
                e = e == -1 || f(size_t(e)) == none ? -1 : int64_t(f(size_t(e)));
        };
        const size_t kind = pick(10);
        SCOPED_TRACE("kind " + std::to_string(kind));
        // Fewer than two dogs force an insert, so the removals and swaps below have rows to work
        // on.
        if (kind == 0 || num_dogs < 2) {
            m.dog->insert_empty_row(num_dogs);
            m.dog->set_int(LinkModel::col_w, num_dogs, int64_t(pick(3)));
            m.weights.push_back(m.dog->get_int(LinkModel::col_w, num_dogs));
        }
        else if (kind == 1 || kind == 2) {
            // Removed by moving the last row over, or in order.
            const size_t k = pick(num_dogs), last = num_dogs - 1;
            // Where each dog row goes. With five dogs and k = 1, kind 1 sends 4 to 1 and leaves
            // the rest, while kind 2 sends 2, 3, 4 to 1, 2, 3. Testing d == k first also covers
            // the removal of the last row.
            auto f = [&](size_t d) {
                if (d == k)
                    return none;
                if (kind == 1)
                    return d == last ? k : d;
                return d > k ? d - 1 : d;
            };
            kind == 1 ? m.dog->move_last_over(k) : m.dog->remove(k);
            m.retarget(f);
            follow(f);
            if (kind == 1) {
                m.weights[k] = m.weights[last];
                m.weights.pop_back();
            }
            else {
                m.weights.erase(m.weights.begin() + k);
            }
            // none must not be passed to `f`: being larger than any row, it would come out as none
            // - 1 in the ordered case.
            wd = wd == none ? none : f(wd);
        }
        else if (kind == 3) {
            // Distinct rows: swapping a row with itself changes nothing.
            const size_t a = pick(num_dogs), b = (a + 1 + pick(num_dogs - 1)) % num_dogs;
            // Swaps the two row numbers and leaves all others, so no link and no entry is lost.
            auto f = [&](size_t d) { return d == a ? b : d == b ? a : d; };
            m.dog->swap_rows(a, b);
            m.retarget(f);
            follow(f);
            std::swap(m.weights[a], m.weights[b]);
            wd = wd == none ? none : f(wd);
        }
        else if (kind == 4 || num_persons < 2) {
            m.person->insert_empty_row(num_persons);
            m.person->set_int(LinkModel::col_id, num_persons, next_id);
            m.persons.push_back({next_id++, {}, none});
        }
        else if (kind == 5) {
            const size_t k = pick(num_persons), last = num_persons - 1;
            m.person->move_last_over(k);
            m.persons[k] = m.persons[last];
            m.persons.pop_back();
            // The removed person is tested first, so when k is also the last row the watch is lost
            // rather than moved to k.
            wp = wp == k ? none : wp == last ? k : wp;
        }
        else if (kind == 6) {
            // The offset runs from 1 to num_persons - 1, so b can't equal a: with five persons and
            // a = 3 it is one of 4, 0, 1, 2.
            const size_t a = pick(num_persons), b = (a + 1 + pick(num_persons - 1)) % num_persons;
            m.person->swap_rows(a, b);
            std::swap(m.persons[a], m.persons[b]);
            wp = wp == a ? b : wp == b ? a : wp;
        }
        else if (kind == 7) {
            // Mostly the watched list, at any position, sometimes the watched dog.
            const size_t p = wp != none && pick(2) ? wp : pick(num_persons);
            // One more than the size is allowed for, so the insert may also append.
            const size_t pos = pick(m.persons[p].dogs.size() + 1);
            const size_t d = wd != none && pick(3) == 0 ? wd : pick(num_dogs);
            m.person->get_linklist(LinkModel::col_dogs, p)->insert(pos, d);
            m.persons[p].dogs.insert(m.persons[p].dogs.begin() + pos, d);
        }
        else if (kind == 8) {
            const size_t p = wp != none && pick(2) ? wp : pick(num_persons);
            // Nothing would change, and the checks below expect a change in every round, so the
            // round is skipped.
            if (m.persons[p].dogs.empty())
                continue;
            const size_t pos = pick(m.persons[p].dogs.size());
            m.person->get_linklist(LinkModel::col_dogs, p)->remove(pos);
            m.persons[p].dogs.erase(m.persons[p].dogs.begin() + pos);
        }
        else {
            const size_t p = pick(num_persons);
            // One time in four the link is cleared; otherwise the watched dog is favoured. The dog
            // chosen may be the one already linked, and the views are expected to go stale even
            // then.
            const size_t d = pick(4) == 0 ? none : wd != none && pick(2) ? wd : pick(num_dogs);
            m.person->set_link(LinkModel::col_best, p, d);
            m.persons[p].best = d;
        }

        // A view whose source went stays in sync (lists nothing); every other
        // view is stale after any change, as both tables are linked.
        ASSERT_EQ(list->is_in_sync(), !watched_person);
        ASSERT_EQ(best_of->is_in_sync(), !watched_dog);
        ASSERT_EQ(listed_in->is_in_sync(), !watched_dog);
        // Before the sync the list view has followed the dog rows only. Inserts and removals in
        // the link list itself, and even the loss of its person, don't show yet.
        ASSERT_EQ(entries(*list), stale);
        for (TableView* v : {&*list, &*list_by_w, &*best_of, &*listed_in})
            v->sync_if_needed();
        // A second loop, so that syncing one view is also shown not to make another one stale.
        for (TableView* v : {&*list, &*list_by_w, &*best_of, &*listed_in})
            ASSERT_TRUE(v->is_in_sync());
        ASSERT_EQ(list->get_num_detached(), 0u);
        const std::vector<int64_t> expected = m.list_of(wp);
        ASSERT_EQ(entries(*list), expected);
        std::vector<int64_t> by_w = expected;
        // A stable sort keeps dogs of equal weight in list order, the same tie rule the view must
        // follow.
        std::stable_sort(by_w.begin(), by_w.end(),
                         [&](int64_t a, int64_t b) { return m.weights[size_t(a)] > m.weights[size_t(b)]; });
        ASSERT_EQ(entries(*list_by_w), by_w);
        ASSERT_EQ(entries(*best_of), m.origins_of(wd, false));
        ASSERT_EQ(entries(*listed_in), m.origins_of(wd, true));
        // Replaces lost sources only now and then, so views without a source live through several
        // changes before they are made anew.
        if (pick(8) == 0)
            watch();
    }
}

// Person 0 lists the dogs 2 and 0, in that order, and person 1 has dog 2 as `best`. The rest of
// the test takes these sources away one by one.
TEST(TableView, SourcesAndTableOrderOfLinkedViews)
{
    LinkModel m;
    m.dog->insert_empty_row(0, 3);
    m.person->insert_empty_row(0, 2);
    LinkViewRef l = m.person->get_linklist(LinkModel::col_dogs, 0);
    l->insert(0, 2);
    l->insert(1, 0);
    m.person->set_link(LinkModel::col_best, 1, 2);
    TableView list(l);
    TableView best = m.dog->get_backlink_view(2, *m.person, LinkModel::col_best);
    // A link-list view lists rows of the target table, a backlink view rows of the origin table,
    // and get_parent names the table whose rows are listed.
    EXPECT_EQ(list.get_parent(), m.dog.get());
    EXPECT_EQ(best.get_parent(), m.person.get());
    EXPECT_EQ(entries(list), (std::vector<int64_t>{2, 0}));
    EXPECT_EQ(entries(best), (std::vector<int64_t>{1}));
    // Neither lists its rows in table order, even unsorted; a distinct view does.
    EXPECT_FALSE(list.is_in_table_order());
    EXPECT_FALSE(best.is_in_table_order());

    // Copies keep the source; clearing a backlink view removes its origins.
    TableView copy = best;
    EXPECT_EQ(entries(copy), entries(best));
    // Removes person 1, the only origin, from its table. Person 0 keeps its row number, which the
    // steps below rely on.
    best.clear();
    EXPECT_EQ(m.person->size(), 1u);
    EXPECT_TRUE(best.is_in_sync());
    EXPECT_EQ(best.size(), 0u);
    EXPECT_FALSE(copy.is_in_sync());

    // The target row goes: the backlink view lists nothing from then on and
    // stays in sync; so does a list view whose origin row goes.
    m.dog->move_last_over(2);
    EXPECT_FALSE(copy.is_in_sync());
    copy.sync_if_needed();
    EXPECT_EQ(copy.size(), 0u);
    // Removes the person who owns the list behind `l` and `list`.
    m.person->move_last_over(0);
    EXPECT_FALSE(list.is_in_sync());
    list.sync_if_needed();
    EXPECT_EQ(list.size(), 0u);
    // Both sources are gone, so a change of the dog table, which would make any other view of it
    // stale, leaves these two in sync.
    m.dog->insert_empty_row(0);
    EXPECT_TRUE(list.is_in_sync());
    EXPECT_TRUE(copy.is_in_sync());
    m.dog->add_search_index(LinkModel::col_w);
    EXPECT_TRUE(m.dog->get_distinct_view(LinkModel::col_w).is_in_table_order());
    try {
        // `l` still exists as an object, but its person was removed above, so building a view on
        // it must throw.
        TableView detached(l);
        FAIL();
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::detached_accessor);
    }
}

TEST(TableSearch, LinkChainTargetsAndBacklinkOrigins)
{
    test::TempGroup g;
    TableRef a = g->add_table("A");
    TableRef b = g->add_table("B");
    TableRef c = g->add_table("C");
    a->add_column_link(type_Link, "to_b", *b, link_Weak);
    b->add_column(type_String, "s");
    c->add_column_link(type_LinkList, "to_b", *b, link_Weak);
    c->add_column(type_String, "name");
    // Backlink columns have no name to look up; the index is found from the origin table and its
    // link column, so this has to come after the column was added to C.
    const size_t backlink_from_c = b->get_spec().find_backlink_column(c->get_index_in_group(), 0);
    ASSERT_NE(backlink_from_c, size_t(-1));

    // A chain starts at table A and each element is a column of the table reached so far. A column
    // that is no link may only come last, where it leaves the table unchanged: {0, 0} ends at B's
    // string column and gives B, while {0, 0, 0} tries to go through it and is a mismatch.
    struct Chain {
        std::vector<size_t> chain;
        Table* target; // null: type mismatch
    } chains[] = {
        {{}, a.get()},
        {{0}, b.get()},
        {{0, 0}, b.get()},
        {{0, backlink_from_c}, c.get()},
        {{0, backlink_from_c, 1}, c.get()},
        {{0, backlink_from_c, 0}, b.get()},
        {{0, 0, 0}, nullptr},
    };
    for (const Chain& t : chains) {
        try {
            EXPECT_EQ(a->get_link_chain_target(t.chain), t.target) << t.chain.size();
        }
        catch (const LogicError& e) {
            // Only the chain without a target may end up here; for any other the exception itself
            // is the failure.
            EXPECT_EQ(t.target, nullptr) << t.chain.size();
            EXPECT_EQ(e.kind(), LogicError::type_mismatch);
        }
    }

    // Names must match in full and the column must be a link to B: "name" exists but holds
    // strings, "CC" is no table, and "to_" is only the beginning of a column name.
    struct Origin {
        const char* table;
        const char* column;
        Table* origin; // null: not found
    } origins[] = {
        {"C", "to_b", c.get()}, {"A", "to_b", a.get()}, {"C", "name", nullptr},
        {"CC", "to_b", nullptr}, {"", "to_b", nullptr}, {"C", "to_", nullptr},
    };
    for (const Origin& t : origins) {
        const auto found = b->find_backlink_origin(StringData(t.table), StringData(t.column));
        // Fatal on a mismatch, so `found` is not dereferenced when it is empty.
        ASSERT_EQ(bool(found), t.origin != nullptr) << t.table << "." << t.column;
        if (found) {
            EXPECT_EQ(found->first.get(), t.origin);
            // The link column is the first one in both A and C.
            EXPECT_EQ(found->second, 0u);
        }
    }
    EXPECT_FALSE(b->find_backlink_origin(StringData(), StringData("to_b")));
}

} // namespace

// The entries copied leaf by leaf are those read one by one, across the
// leaves of a long view, in sorted order, and with the detached entries of
// rows removed since.
TEST(TableView, CopiedEntriesAreTheEntriesReadOneByOne)
{
    test::TempGroup group;
    TableRef t = group->add_table("t");
    t->add_column(type_Int, "v");
    const size_t n = 2600;
    t->insert_empty_row(0, n);
    // 7919 and 2600 have no common factor, so each value from 0 to 2599 occurs once, in scrambled
    // order: rows 0, 1, 2 get 0, 119, 238. Sorting by value therefore gives entries far from row
    // order.
    for (size_t row = 0; row < n; ++row)
        t->set_int(0, row, int64_t((row * 7919) % n));
    DescriptorOrdering by_v;
    by_v.append_sort(SortDescriptor(*t, {{0}}));
    TableView view(Query(*t).greater_equal(0, 3), by_v);
    // Row 0 holds 0, which the query left out, so its removal detaches nothing. Rows 1, 1500 and
    // 2000 hold 119, 1700 and 1400, are listed, and leave three detached entries.
    for (size_t row : {size_t(0), size_t(1), size_t(1500), size_t(2000)})
        t->move_last_over(row);
    // Starts with a leftover element, which copy_entries must replace and not append to.
    std::vector<uint64_t> entries{42};
    view.copy_entries(entries);
    ASSERT_EQ(entries.size(), view.size());
    size_t detached = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        // A detached entry is -1 when read singly and the largest uint64_t in the copy; the cast
        // makes the two comparable.
        EXPECT_EQ(entries[i], uint64_t(view.get_source_ndx(i))) << "entry " << i;
        detached += entries[i] == uint64_t(-1);
    }
    EXPECT_EQ(detached, view.get_num_detached());
    // Makes sure the detached case was really met, since the comparison above would also hold
    // without any.
    EXPECT_GT(detached, 0u);
    // No value is negative, so nothing matches. `entries` is still full from the first copy and
    // has to come back empty.
    TableView empty(Query(*t).less(0, 0));
    empty.copy_entries(entries);
    EXPECT_TRUE(entries.empty());
}

} // namespace test_table_view
