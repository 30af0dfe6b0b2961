/*
 * Checks sort and distinct orderings on row lists against a simple model and against fixed
 * results. The fixture writes each row both to a real table and to a vector of plain structs; the
 * random test builds the same steps as a DescriptorOrdering and as model steps, runs both on one
 * list and compares the outcome. An entry of -1 is a detached row: it takes no part in sorting or
 * distinct and ends up at the back. The smaller tests pin down ties, nulls, merging of appended
 * steps and errors on construction.
 */
#include "core/exceptions.hpp"
#include "core/table.hpp"
#include "core/util/collation.hpp"
#include "core/views.hpp"

#include "test/core/test_allocator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ombix;

namespace {

// Columns of the fixture table: a nullable integer, a plain integer, a
// nullable string, a nullable double.
enum { col_a, col_b, col_name, col_d, num_cols };

// One table row as the model sees it; an empty optional stands for null. `b` has no optional
// because its column is not nullable.
struct Row {
    std::optional<int64_t> a;
    int64_t b;
    std::optional<std::string> name;
    std::optional<double> d;
};

/// -1, 0, 1: whether x's value sorts before (-1) or after (1) y's; null first.
int model_compare(const Row& x, const Row& y, size_t col)
{
    // Two nulls are equal, and a single null comes before any value. Equality is found by asking
    // `less` both ways, so -0.0 and 0.0 count as equal.
    auto cmp_opt = [](const auto& p, const auto& q, auto less) {
        if (!p || !q)
            return !p && !q ? 0 : !p ? -1 : 1;
        return less(*p, *q) ? -1 : less(*q, *p) ? 1 : 0;
    };
    switch (col) {
        case col_a:
            return cmp_opt(x.a, y.a, std::less<int64_t>());
        case col_b:
            return x.b < y.b ? -1 : x.b > y.b ? 1 : 0;
        case col_name:
            // Identical strings are ruled out first, so they compare as equal without relying on
            // the collation.
            return cmp_opt(x.name, y.name, [](const std::string& p, const std::string& q) {
                return p != q && utf8_collate_less(StringData(p), StringData(q));
            });
        default:
            return cmp_opt(x.d, y.d, std::less<double>());
    }
}

// One model step. `ascending` runs parallel to `cols` and is read only when `sort` is true; a
// distinct step just needs to know whether keys differ.
struct Step {
    bool sort;
    std::vector<size_t> cols;
    std::vector<bool> ascending;
};

/// A stable sort per sort step; the first of each key group per distinct step.
std::vector<int64_t> model_apply(const std::vector<Row>& rows, std::vector<int64_t> list, const std::vector<Step>& steps)
{
    size_t detached = 0;
    std::vector<int64_t> v;
    // Detached entries are counted and left out, since -1 cannot index `rows`. The comma
    // expression gives the push_back arm a value, which the conditional operator needs here.
    for (int64_t r : list)
        r == -1 ? ++detached : (v.push_back(r), 0);
    for (const Step& s : steps) {
        // The first column that differs decides, and later columns only break ties. Descending
        // flips the test on c instead of negating the whole result, so equal rows still give false
        // and the stable sort keeps their order.
        auto order = [&](int64_t x, int64_t y) {
            for (size_t k = 0; k < s.cols.size(); ++k) {
                const int c = model_compare(rows[size_t(x)], rows[size_t(y)], s.cols[k]);
                if (c != 0)
                    return s.sort && !s.ascending[k] ? c > 0 : c < 0;
            }
            return false;
        };
        if (s.sort) {
            std::stable_sort(v.begin(), v.end(), order);
            continue;
        }
        std::vector<int64_t> kept;
        for (int64_t r : v) {
            // Two rows have the same key when neither orders before the other. Checking against
            // the rows kept so far makes the first occurrence win.
            const bool seen = std::any_of(kept.begin(), kept.end(), [&](int64_t k) {
                return !order(k, r) && !order(r, k);
            });
            if (!seen)
                kept.push_back(r);
        }
        v = kept;
    }
    // As many -1 entries go back as were taken out, after all steps: {-1, 2, -1, 0} with no steps
    // becomes {2, 0, -1, -1}.
    v.insert(v.end(), detached, -1);
    return v;
}

struct Fixture {
    TableRef table = Table::create();
    std::vector<Row> rows;

    Fixture()
    {
        // The columns must be added in the order of the enum above, because the setters address
        // them by those numbers.
        table->add_column(type_Int, "a", true);
        table->add_column(type_Int, "b");
        table->add_column(type_String, "name", true);
        table->add_column(type_Double, "d", true);
    }
    void add(const Row& r)
    {
        // Table and vector both grow at the end, so a row has the same index in each. The model
        // relies on this when it looks up list entries in `rows`.
        const size_t row = table->size();
        table->insert_empty_row(row);
        table->set_optional_int(col_a, row, r.a ? util::Optional<int64_t>(*r.a) : util::none);
        table->set_int(col_b, row, r.b);
        if (r.name)
            table->set_string(col_name, row, StringData(*r.name));
        else
            table->set_null(col_name, row);
        table->set_optional_double(col_d, row, r.d ? util::Optional<double>(*r.d) : util::none);
        rows.push_back(r);
    }
};

/// A row list in the default allocator, freed on destruction.
struct RowList {
    IntegerColumn col{Allocator::default_instance(), IntegerColumn::create(Allocator::default_instance())};
    explicit RowList(const std::vector<int64_t>& v)
    {
        for (int64_t r : v)
            col.append(r);
    }
    ~RowList() { col.destroy(); }
    std::vector<int64_t> get() const
    {
        std::vector<int64_t> v;
        for (size_t i = 0; i < col.size(); ++i)
            v.push_back(col.get(i));
        return v;
    }
};

TEST(SortDistinct, RandomOrderingsAgreeWithStableSortAndFirstOccurrence)
{
    // The seed is part of every failure message, so a failing run can be repeated.
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // Gives a number from 0 to n - 1; n must be positive.
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    const char* names[] = {"", "a", "B", "b", "ab", "Zed", "\xc3\xa9t\xc3\xa9"};

    for (int round = 0; round < 40; ++round) {
        Fixture f;
        const int n = 1 + pick(60);
        for (int i = 0; i < n; ++i) {
            Row r;
            // About one value in five stays null, and the rest come from small ranges (-3 to 2
            // here), so that ties and duplicates are frequent.
            if (pick(5) != 0)
                r.a = pick(6) - 3;
            r.b = pick(4);
            if (pick(5) != 0)
                r.name = names[pick(7)];
            // Negative zero is mixed with the ordinary zero that the other arm can give; both must
            // land in the same key group.
            if (pick(5) != 0)
                r.d = pick(3) == 0 ? -0.0 : double(pick(5)) / 2;
            f.add(r);
        }
        // Rows picked with repeats, and a few detached entries.
        std::vector<int64_t> list;
        // The length runs from 0 to 2n, which includes the empty list.
        const int len = pick(2 * n + 1);
        for (int i = 0; i < len; ++i)
            list.push_back(pick(8) == 0 ? -1 : pick(n));

        DescriptorOrdering ordering;
        std::vector<Step> steps;
        const int num_steps = 1 + pick(3);
        for (int k = 0; k < num_steps; ++k) {
            Step s{pick(2) == 0, {}, {}};
            const int keys = 1 + pick(2);
            for (int j = 0; j < keys; ++j) {
                s.cols.push_back(size_t(pick(num_cols)));
                s.ascending.push_back(pick(2) == 0);
            }
            CommonDescriptor::Paths paths;
            for (size_t c : s.cols)
                paths.push_back({c});
            // Adjacent sorts are merged by the ordering, while the model runs them one after
            // another. The results must still agree, because a later stable sort leaves ties in
            // the order of the earlier one.
            if (s.sort)
                ordering.append_sort(SortDescriptor(*f.table, paths, s.ascending));
            else
                ordering.append_distinct(CommonDescriptor(*f.table, paths));
            steps.push_back(s);
        }
        RowList rows(list);
        DescriptorOrdering::apply(ordering, rows.col);
        ASSERT_EQ(rows.get(), model_apply(f.rows, list, steps)) << "round " << round << " "
                                                                << ordering.get_description(*f.table);
    }
}

TEST(SortDistinct, TiesKeepTheirPreviousOrderAndNullsSortFirstAscending)
{
    Fixture f;
    f.add({1, 0, {}, {}});
    f.add({{}, 1, {}, {}});
    f.add({1, 2, {}, {}});
    f.add({0, 3, {}, {}});
    f.add({{}, 4, {}, {}});
    {
        // Column a holds 1, null, 1, 0, null. Ascending from 4, 3, 2, 1, 0 puts the nulls first
        // (4, 1), then the zero (3), then the ones (2, 0), each group in its incoming order.
        RowList rows({4, 3, 2, 1, 0});
        DescriptorOrdering o;
        o.append_sort(SortDescriptor(*f.table, {{col_a}}));
        DescriptorOrdering::apply(o, rows.col);
        EXPECT_EQ(rows.get(), (std::vector<int64_t>{4, 1, 3, 2, 0}));
    }
    {
        RowList rows({0, 1, 2, 3, 4});
        DescriptorOrdering o;
        // Descending moves the nulls to the end but does not reverse ties: the ones stay 0, 2 and
        // the nulls 1, 4.
        o.append_sort(SortDescriptor(*f.table, {{col_a}}, {false}));
        DescriptorOrdering::apply(o, rows.col);
        EXPECT_EQ(rows.get(), (std::vector<int64_t>{0, 2, 3, 1, 4}));
    }
}

TEST(SortDistinct, DistinctKeepsTheFirstInCurrentOrderUnlessASortFollows)
{
    Fixture f;
    // The rows get b = 5, 3, 5, 1, 3 and a = b % 3 = 2, 0, 2, 1, 0.
    for (int64_t b : {5, 3, 5, 1, 3})
        f.add({b % 3, b, {}, {}});
    {
        // Read in this order, b is 3, 1, 5, 3, 5, so rows 1 and 0 are dropped as repeats. The
        // detached entry is no duplicate and stays.
        RowList rows({4, 3, 2, 1, 0, -1});
        DescriptorOrdering o;
        o.append_distinct(CommonDescriptor(*f.table, {{col_b}}));
        DescriptorOrdering::apply(o, rows.col);
        EXPECT_EQ(rows.get(), (std::vector<int64_t>{4, 3, 2, -1}));
    }
    {
        // SORT(b) then DISTINCT(a): for each a the row first by b, in b order.
        RowList rows({0, 1, 2, 3, 4});
        DescriptorOrdering o;
        // Sorting by b descending gives 0, 2, 1, 4, 3 with a = 2, 2, 0, 0, 1; distinct then keeps
        // 0, 1 and 3.
        o.append_sort(SortDescriptor(*f.table, {{col_b}}, {false}));
        o.append_distinct(CommonDescriptor(*f.table, {{col_a}}));
        DescriptorOrdering::apply(o, rows.col);
        EXPECT_EQ(rows.get(), (std::vector<int64_t>{0, 1, 3}));
    }
}

TEST(SortDistinct, AppendingMergesSortsAndIgnoresEmptySteps)
{
    Fixture f;
    DescriptorOrdering o;
    EXPECT_TRUE(o.is_empty());
    EXPECT_EQ(o.get_description(*f.table), "");
    // Default-constructed descriptors have no columns, and appending them adds no step.
    o.append_sort(SortDescriptor());
    o.append_distinct(CommonDescriptor());
    EXPECT_TRUE(o.is_empty());
    // The second sort joins the first and takes the lead: b decides and a breaks ties, just as if
    // the two had run in turn.
    o.append_sort(SortDescriptor(*f.table, {{col_a}}));
    o.append_sort(SortDescriptor(*f.table, {{col_b}}, {false}));
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o.get_description(*f.table), "SORT(b DESC, a ASC)");
    EXPECT_TRUE(o.will_apply_sort());
    EXPECT_FALSE(o.will_apply_distinct());
    // A distinct step between two sorts prevents merging, since which rows it keeps depends on the
    // order made before it.
    o.append_distinct(CommonDescriptor(*f.table, {{col_name}, {col_b}}));
    o.append_sort(SortDescriptor(*f.table, {{col_d}}));
    ASSERT_EQ(o.size(), 3u);
    EXPECT_TRUE(o.will_apply_distinct());
    EXPECT_EQ(o.get_description(*f.table), "SORT(b DESC, a ASC) DISTINCT(name, b) SORT(d ASC)");
    // Each key is a chain of column indices; both chains here have a single link, the column
    // itself.
    EXPECT_EQ(o[1].export_column_indices(), (CommonDescriptor::Paths{{col_name}, {col_b}}));
    EXPECT_TRUE(o[1].get_ascending().empty());
    EXPECT_EQ(o[0].get_ascending(), (std::vector<bool>{false, true}));
    EXPECT_THROW(o[3], std::out_of_range);

    DescriptorOrdering copy = o;
    // Self-assignment must leave the steps intact.
    copy = copy;
    EXPECT_EQ(copy.get_description(*f.table), o.get_description(*f.table));
    EXPECT_EQ(SortDescriptor().get_description(*f.table), "SORT()");
    EXPECT_EQ(CommonDescriptor().get_description(*f.table), "DISTINCT()");
}

TEST(SortDistinct, ConstructionChecksTheTableAndTheChains)
{
    Fixture f;
    try {
        // The inner braces make one chain through two columns, not two keys. A chain can only pass
        // through a link column, and col_a is an integer.
        CommonDescriptor(*f.table, {{col_a, col_b}});
        FAIL();
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::type_mismatch);
    }
    // Detaching comes last because the fixture's table is unusable afterwards.
    f.table->detach();
    try {
        SortDescriptor(*f.table, {{col_a}});
        FAIL();
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::detached_accessor);
    }
}

} // namespace
