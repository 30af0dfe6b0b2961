#include "core/query/query.hpp"
#include "core/query/table_view.hpp"
#include "core/query/views.hpp"
#include "core/table/table.hpp"
#include "core/timestamp.hpp"

#include "test/support/group_test_util.hpp"
#include "test/support/query_test_util.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

// Equality through a search index against the same search without one: each
// kind of column is held twice, with the same values, once indexed; every
// search must list the same rows either way. Values are mostly rare (the index
// leads the search) and partly common (the scan does), with nulls, over
// several leaves, while rows are set, inserted and removed between searches.

using namespace ombix;

namespace test_query_index_equality {

namespace {

enum { col_int, col_int_ix, col_null, col_null_ix, col_bool, col_bool_ix, col_time, col_time_ix, col_other };

struct Kind {
    const char* name;
    size_t plain;
    size_t indexed;
    bool nullable;
    bool boolean;
    bool timestamp;
};

const Kind kinds[] = {
    {"int", col_int, col_int_ix, false, false, false},
    {"nullable int", col_null, col_null_ix, true, false, false},
    {"bool", col_bool, col_bool_ix, false, true, false},
    {"timestamp", col_time, col_time_ix, true, false, true},
};

using Value = std::optional<int64_t>;

/// Values two apart differ in seconds, neighbours in nanoseconds only.
Timestamp timestamp_of(int64_t v)
{
    return Timestamp(v >> 1, int32_t(v & 1) * 7);
}

struct Fixture {
    test::TempGroup group;
    TableRef t;
    std::mt19937_64 rng;

    explicit Fixture(uint64_t seed)
        : rng(seed)
    {
        t = group->add_table("t");
        t->add_column(type_Int, "int");
        t->add_column(type_Int, "int_ix");
        t->add_column(type_Int, "null", true);
        t->add_column(type_Int, "null_ix", true);
        t->add_column(type_Bool, "bool");
        t->add_column(type_Bool, "bool_ix");
        t->add_column(type_Timestamp, "time", true);
        t->add_column(type_Timestamp, "time_ix", true);
        t->add_column(type_Int, "other");
        for (size_t col : {col_int_ix, col_null_ix, col_bool_ix, col_time_ix})
            t->add_search_index(col);
    }

    /// Mostly one of many values, sometimes one of a few, sometimes null.
    Value random_value(const Kind& k)
    {
        if (k.boolean)
            return int64_t(rng() % 2);
        if (k.nullable && rng() % 10 == 0)
            return std::nullopt;
        if (rng() % 3 == 0)
            return int64_t(rng() % 4);
        return int64_t(rng() % 20000) - 10000;
    }

    void set(const Kind& k, size_t row, Value v)
    {
        for (size_t col : {k.plain, k.indexed}) {
            if (!v)
                t->set_null(col, row);
            else if (k.boolean)
                t->set_bool(col, row, *v != 0);
            else if (k.timestamp)
                t->set_timestamp(col, row, timestamp_of(*v));
            else
                t->set_int(col, row, *v);
        }
    }

    void fill_row(size_t row)
    {
        for (const Kind& k : kinds)
            set(k, row, random_value(k));
        t->set_int(col_other, row, int64_t(rng() % 100));
    }

    /// A value of a row, or any value.
    Value probe(const Kind& k)
    {
        if (t->size() != 0 && rng() % 4 != 0) {
            const size_t row = rng() % t->size();
            if (k.nullable && t->is_null(k.plain, row))
                return std::nullopt;
            if (k.boolean)
                return int64_t(t->get_bool(k.plain, row));
            if (k.timestamp) {
                const Timestamp ts = t->get_timestamp(k.plain, row);
                return ts.get_seconds() * 2 + (ts.get_nanoseconds() != 0 ? 1 : 0);
            }
            return t->get_int(k.plain, row);
        }
        return random_value(k);
    }

    void mutate()
    {
        for (int i = 0; i < 40; ++i) {
            const Kind& k = kinds[rng() % std::size(kinds)];
            set(k, rng() % t->size(), random_value(k));
        }
        for (int i = 0; i < 10; ++i) {
            const size_t row = rng() % (t->size() + 1);
            t->insert_empty_row(row);
            fill_row(row);
        }
        for (int i = 0; i < 10; ++i) {
            const size_t row = rng() % t->size();
            if (rng() % 2)
                t->move_last_over(row);
            else
                t->remove(row);
        }
    }
};

void add_equal(Query& q, const Kind& k, size_t col, Value v)
{
    if (!v)
        q.equal(col, null());
    else if (k.boolean)
        q.equal(col, *v != 0);
    else if (k.timestamp)
        q.equal(col, timestamp_of(*v));
    else
        q.equal(col, *v);
}

struct Probe {
    Value a, b, c;
    int64_t other;
};

struct Shape {
    const char* what;
    std::function<void(Query&, const Kind&, size_t col, const Probe&)> add;
};

const Shape shapes[] = {
    {"==", [](Query& q, const Kind& k, size_t col, const Probe& p) { add_equal(q, k, col, p.a); }},
    {"IN",
     [](Query& q, const Kind& k, size_t col, const Probe& p) {
         q.group();
         add_equal(q, k, col, p.a);
         q.Or();
         add_equal(q, k, col, p.b);
         q.Or();
         add_equal(q, k, col, p.c);
         q.end_group();
     }},
    {"other > AND IN AND other <",
     [](Query& q, const Kind& k, size_t col, const Probe& p) {
         q.greater(col_other, p.other / 2);
         q.group();
         add_equal(q, k, col, p.a);
         q.Or();
         add_equal(q, k, col, p.b);
         q.Or();
         add_equal(q, k, col, p.c);
         q.end_group();
         q.less(col_other, 50 + p.other / 2);
     }},
    {"(== OR ==) OR (== AND other >)",
     [](Query& q, const Kind& k, size_t col, const Probe& p) {
         q.group();
         add_equal(q, k, col, p.a);
         q.Or();
         add_equal(q, k, col, p.b);
         q.end_group();
         q.Or();
         add_equal(q, k, col, p.c);
         q.greater(col_other, p.other);
     }},
    {"== AND other >",
     [](Query& q, const Kind& k, size_t col, const Probe& p) {
         add_equal(q, k, col, p.a);
         q.greater(col_other, p.other);
     }},
    {"other > AND ==",
     [](Query& q, const Kind& k, size_t col, const Probe& p) {
         q.greater(col_other, p.other);
         add_equal(q, k, col, p.a);
     }},
    {"== AND ==",
     [](Query& q, const Kind& k, size_t col, const Probe& p) {
         add_equal(q, k, col, p.a);
         add_equal(q, k, col, p.b);
     }},
    {"NOT ==",
     [](Query& q, const Kind& k, size_t col, const Probe& p) {
         q.Not();
         add_equal(q, k, col, p.a);
     }},
    {"== OR other ==",
     [](Query& q, const Kind& k, size_t col, const Probe& p) {
         add_equal(q, k, col, p.a);
         q.Or().equal(col_other, p.other);
     }},
    {"(== OR ==) OR ==",
     [](Query& q, const Kind& k, size_t col, const Probe& p) {
         q.group();
         add_equal(q, k, col, p.a);
         q.Or();
         add_equal(q, k, col, p.b);
         q.end_group();
         q.Or();
         add_equal(q, k, col, p.c);
     }},
    {"NOT IN with a value twice",
     [](Query& q, const Kind& k, size_t col, const Probe& p) {
         q.Not();
         q.group();
         add_equal(q, k, col, p.a);
         q.Or();
         add_equal(q, k, col, p.b);
         q.Or();
         add_equal(q, k, col, p.a);
         q.end_group();
     }},
};

Query make_query(Table& t, const Shape& s, const Kind& k, size_t col, const Probe& p, TableViewBase* restriction = nullptr)
{
    Query q(t, restriction);
    s.add(q, k, col, p);
    return q;
}

std::vector<int64_t> rows_of(const TableView& view)
{
    std::vector<int64_t> out;
    for (size_t i = 0; i < view.size(); ++i)
        out.push_back(view.get_source_ndx(i));
    return out;
}

} // namespace

TEST(QueryIndexEquality, IndexedAndUnindexedColumnsFindTheSameRows)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    Fixture f(seed);
    f.t->insert_empty_row(0, 3000);
    for (size_t r = 0; r < f.t->size(); ++r)
        f.fill_row(r);

    // Views made once on the indexed columns, followed through every change.
    struct Held {
        const Shape* shape;
        const Kind* kind;
        Probe probe;
        std::unique_ptr<TableView> view;
    };
    std::vector<Held> held;
    for (const Kind& k : kinds) {
        for (const Shape& s : shapes) {
            const Probe p{f.probe(k), f.probe(k), f.probe(k), int64_t(f.rng() % 100)};
            held.push_back({&s, &k, p, std::make_unique<TableView>(make_query(*f.t, s, k, k.indexed, p))});
        }
    }

    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round != 0)
            f.mutate();
        // A restricting view: rows with a small "other", in descending order of it.
        TableView small(Query(*f.t).less(col_other, 40));
        DescriptorOrdering by_other;
        by_other.append_sort(SortDescriptor(*f.t, {{col_other}}, {false}));
        small.apply_descriptor_ordering(by_other);

        for (const Kind& k : kinds) {
            for (const Shape& s : shapes) {
                SCOPED_TRACE(std::string(k.name) + " " + s.what);
                for (int n = 0; n < 4; ++n) {
                    const Probe p{f.probe(k), f.probe(k), f.probe(k), int64_t(f.rng() % 100)};
                    Query plain = make_query(*f.t, s, k, k.plain, p);
                    Query indexed = make_query(*f.t, s, k, k.indexed, p);
                    const std::vector<int64_t> expected = rows_of(TableView(plain));
                    ASSERT_EQ(rows_of(TableView(indexed)), expected);
                    EXPECT_EQ(indexed.count(), expected.size());
                    const size_t start = f.rng() % f.t->size();
                    EXPECT_EQ(indexed.find(start), plain.find(start));
                    EXPECT_EQ(indexed.find(0), plain.find(0));
                    const size_t end = start + f.rng() % 1500, limit = 1 + f.rng() % 3;
                    EXPECT_EQ(rows_of(TableView(indexed, start, end, limit)),
                              rows_of(TableView(plain, start, end, limit)));
                    EXPECT_EQ(indexed.count(start, end), plain.count(start, end));
                    EXPECT_EQ(rows_of(TableView(make_query(*f.t, s, k, k.indexed, p, &small))),
                              rows_of(TableView(make_query(*f.t, s, k, k.plain, p, &small))));
                }
            }
        }
        for (Held& h : held) {
            SCOPED_TRACE(std::string("held ") + h.kind->name + " " + h.shape->what);
            h.view->sync_if_needed();
            EXPECT_EQ(rows_of(*h.view), rows_of(TableView(make_query(*f.t, *h.shape, *h.kind, h.kind->plain, h.probe))));
        }
    }
}

// An IN of ids whose rows the index lists, each value held by a known number
// of rows spread over the table: sets of few rows in all (read up front),
// sets just past that, a value given twice, a value no row holds, the last
// row, an IN nested in another and one inside AND; each search against the
// same one on the unindexed copy of the column.
// A count of one indexed equality over the whole table is the index's own
// count: it still keeps to a limit, and a range or a second condition counts
// only what they leave, whatever the index lists.
TEST(QueryIndexEquality, ACountOfOneIndexedEqualityKeepsToLimitsRangesAndOtherConditions)
{
    TableRef t = Table::create();
    t->add_column(type_Int, "id");
    t->add_column(type_Int, "other");
    t->add_search_index(0);
    t->insert_empty_row(0, 1000);
    std::vector<size_t> sevens;
    for (size_t r = 0; r < t->size(); ++r) {
        const bool seven = r % 200 == 3;
        t->set_int(0, r, seven ? 7 : int64_t(r + 100));
        t->set_int(1, r, int64_t(r % 400 != 3)); // 0 for the sevens of rows 3, 403 and 803
        if (seven)
            sevens.push_back(r);
    }
    ASSERT_EQ(sevens.size(), 5u); // rows 3, 203, 403, 603, 803
    struct Case {
        size_t start, end, limit;
        bool other_is_one;
        size_t expected;
    };
    const Case cases[] = {
        {0, size_t(-1), size_t(-1), false, 5}, {0, size_t(-1), 3, false, 3}, {0, size_t(-1), 0, false, 0},
        {0, 1000, 5, false, 5},                 {4, size_t(-1), size_t(-1), false, 4},
        {0, 603, size_t(-1), false, 3},         {0, size_t(-1), size_t(-1), true, 2},
        {0, size_t(-1), 1, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end) + " limit " + std::to_string(c.limit));
        Query q = Query(*t).equal(0, int64_t(7));
        if (c.other_is_one)
            q.equal(1, int64_t(1));
        EXPECT_EQ(q.count(c.start, c.end, c.limit), c.expected);
    }
    // The index follows the rows: a removed row is counted no more.
    t->remove(203);
    EXPECT_EQ(Query(*t).equal(0, int64_t(7)).count(), 4u);
}

TEST(QueryIndexEquality, InOfIdsAgreesWithTheUnindexedColumn)
{
    enum { col_plain, col_ix, col_side };
    test::TempGroup group;
    TableRef t = group->add_table("t");
    t->add_column(type_Int, "plain");
    t->add_column(type_Int, "ix");
    t->add_column(type_Int, "side");
    t->add_search_index(col_ix);
    // Value v < 100 is held by v rows; every other row holds an id of its own.
    std::vector<int64_t> values;
    for (int64_t v : {1, 2, 20, 21, 22, 23, 40})
        values.insert(values.end(), size_t(v), v);
    const size_t rows = 4000;
    for (size_t i = values.size(); i < rows; ++i)
        values.push_back(int64_t(1000 + i));
    std::shuffle(values.begin(), values.end(), std::mt19937_64(5));
    // The one row of value 1 is the last row.
    std::swap(*std::find(values.begin(), values.end(), 1), values.back());
    t->insert_empty_row(0, rows);
    for (size_t r = 0; r < rows; ++r) {
        t->set_int(col_plain, r, values[r]);
        t->set_int(col_ix, r, values[r]);
        t->set_int(col_side, r, int64_t(r % 7));
    }
    TableView restriction(Query(*t).less(col_side, 4));

    struct Case {
        const char* what;
        int64_t ids[3];
        bool nested;
        bool with_side;
    };
    const Case cases[] = {
        {"20 + 21 + 22 rows", {20, 21, 22}, false, false},
        {"21 + 22 + 23 rows", {21, 22, 23}, false, false},
        {"40 rows and ids", {40, 1500, 3999}, false, false},
        {"a value twice and the last row", {2, 1, 2}, false, false},
        {"a value no row holds", {1200, 999999, 1}, false, false},
        {"nested", {20, 2, 1}, true, false},
        {"nested past the few", {40, 23, 2}, true, false},
        {"inside AND", {20, 21, 1}, false, true},
    };
    auto make = [&](size_t col, const Case& c, TableViewBase* restrict_to) {
        Query q(*t, restrict_to);
        if (c.with_side)
            q.greater(col_side, 1);
        q.group();
        if (c.nested)
            q.group();
        q.equal(col, c.ids[0]).Or().equal(col, c.ids[1]);
        if (c.nested)
            q.end_group();
        q.Or().equal(col, c.ids[2]);
        q.end_group();
        if (c.with_side)
            q.less(col_side, 6);
        return q;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Query plain = make(col_plain, c, nullptr);
        Query indexed = make(col_ix, c, nullptr);
        const std::vector<int64_t> expected = rows_of(TableView(plain));
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(rows_of(TableView(indexed)), expected);
        EXPECT_EQ(indexed.count(), expected.size());
        // Starts at, just after and between the matches, and past the last.
        for (size_t start : {size_t(0), size_t(expected[0]), size_t(expected[0]) + 1,
                             size_t(expected[expected.size() / 2]), rows - 1}) {
            EXPECT_EQ(indexed.find(start), plain.find(start)) << start;
            EXPECT_EQ(indexed.count(start, start + 700), plain.count(start, start + 700)) << start;
            EXPECT_EQ(rows_of(TableView(indexed, start, rows, 3)), rows_of(TableView(plain, start, rows, 3))) << start;
        }
        EXPECT_EQ(indexed.count(0, rows, 5), plain.count(0, rows, 5));
        EXPECT_EQ(rows_of(TableView(make(col_ix, c, &restriction))),
                  rows_of(TableView(make(col_plain, c, &restriction))));
        // Run again, as a view does after a change: the same rows.
        EXPECT_EQ(rows_of(TableView(indexed)), expected);
    }
}

// An IN of ids read straight from the indexes: the ids in any order, given
// twice, held by no row, by one row or by several, negative, at the ends of
// the range, sharing their low four bytes (the index tells them apart one
// level down), null in a nullable column, on two indexed columns at once, and
// with an operand the index cannot answer or past the few rows read up front;
// each search against the same one on unindexed copies of the columns.
TEST(QueryIndexEquality, InOfIdsOfEveryShapeAgreesWithTheUnindexedColumns)
{
    enum { col_int, col_int_ix, col_null, col_null_ix, col_side };
    test::TempGroup group;
    TableRef t = group->add_table("t");
    t->add_column(type_Int, "int");
    t->add_column(type_Int, "int_ix");
    t->add_column(type_Int, "null", true);
    t->add_column(type_Int, "null_ix", true);
    t->add_column(type_Int, "side");
    t->add_search_index(col_int_ix);
    t->add_search_index(col_null_ix);

    constexpr int64_t high = int64_t(1) << 32;
    const int64_t min = std::numeric_limits<int64_t>::min(), max = std::numeric_limits<int64_t>::max();
    // Rows of their own for most ids; a few values held by several rows.
    std::vector<Value> values;
    for (Value v : std::initializer_list<Value>{7, 7 + high, 7 - high, -7, min, max, 0, std::nullopt})
        values.push_back(v);
    for (int64_t v : {3, 3, 3, -3, -3})
        values.push_back(v);
    for (int i = 0; i < 70; ++i)
        values.push_back(int64_t(99)); // more rows than are read up front
    for (int i = 0; i < 4; ++i)
        values.push_back(std::nullopt);
    const size_t rows = 3000;
    for (size_t i = values.size(); i < rows; ++i)
        values.push_back(int64_t(i) * 977 - 1000000);
    std::shuffle(values.begin(), values.end(), std::mt19937_64(11));
    t->insert_empty_row(0, rows);
    for (size_t r = 0; r < rows; ++r) {
        for (size_t col : {col_null, col_null_ix}) {
            if (values[r])
                t->set_int(col, r, *values[r]);
            else
                t->set_null(col, r);
        }
        const int64_t v = values[r].value_or(-1);
        t->set_int(col_int, r, v);
        t->set_int(col_int_ix, r, v);
        t->set_int(col_side, r, int64_t(r % 5));
    }
    const int64_t first_own = -1000000 + 977 * 100, last_own = int64_t(rows - 1) * 977 - 1000000;
    TableView restriction(Query(*t).less(col_side, 3));

    // Each id tests `nullable ? null : int` (std::nullopt: null); `other`
    // marks an id that tests the other column.
    struct Id {
        Value value;
        bool other = false;
    };
    struct Case {
        const char* what;
        bool nullable;
        std::vector<Id> ids;
    };
    const Case cases[] = {
        {"ids in descending order", false, {{last_own}, {first_own + 977 * 500}, {first_own}}},
        {"ids given twice", false, {{first_own}, {last_own}, {first_own}, {last_own}}},
        {"ids no row holds", false, {{5}, {first_own}, {first_own + 1}, {last_own + 977}}},
        {"neighbouring ids", false, {{first_own + 977}, {first_own}, {first_own + 977 * 2}}},
        {"the same low four bytes", false, {{7 + high}, {7}, {7 - high}, {7 + 2 * high}}},
        {"negative and the ends of the range", false, {{-7}, {max}, {min}, {-3}}},
        {"ids of several rows", false, {{3}, {-3}, {0}, {3}}},
        {"past the rows read up front", false, {{99}, {3}}},
        {"two indexed columns", false, {{-3}, {7, true}, {std::nullopt, true}}},
        {"null and ids", true, {{std::nullopt}, {7}, {max}}},
        {"null alone twice", true, {{std::nullopt}, {std::nullopt}}},
        {"ids of several rows, nullable", true, {{-3}, {3}, {min}, {0}}},
    };
    auto make = [&](bool indexed, const Case& c, bool unindexed_operand, TableViewBase* restrict_to) {
        Query q(*t, restrict_to);
        q.group();
        for (size_t i = 0; i < c.ids.size(); ++i) {
            if (i != 0)
                q.Or();
            const Id& id = c.ids[i];
            const bool nullable = c.nullable != id.other;
            const size_t col = nullable ? (indexed ? col_null_ix : col_null) : (indexed ? col_int_ix : col_int);
            if (!id.value)
                q.equal(col, null());
            else
                q.equal(col, *id.value);
        }
        if (unindexed_operand)
            q.Or().equal(col_side, 9);
        q.end_group();
        return q;
    };
    for (const Case& c : cases) {
        for (bool unindexed_operand : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (unindexed_operand ? " with an unindexed operand" : ""));
            Query plain = make(false, c, unindexed_operand, nullptr);
            Query indexed = make(true, c, unindexed_operand, nullptr);
            const std::vector<int64_t> expected = rows_of(TableView(plain));
            EXPECT_EQ(rows_of(TableView(indexed)), expected);
            EXPECT_EQ(indexed.count(), expected.size());
            const size_t middle = expected.empty() ? rows / 2 : size_t(expected[expected.size() / 2]);
            for (size_t start : {size_t(0), middle, middle + 1, rows - 1}) {
                EXPECT_EQ(indexed.find(start), plain.find(start)) << start;
                EXPECT_EQ(indexed.count(start, start + 900), plain.count(start, start + 900)) << start;
                EXPECT_EQ(rows_of(TableView(indexed, start, rows, 2)), rows_of(TableView(plain, start, rows, 2)))
                    << start;
            }
            EXPECT_EQ(indexed.count(0, rows, 2), plain.count(0, rows, 2));
            EXPECT_EQ(rows_of(TableView(make(true, c, unindexed_operand, &restriction))),
                      rows_of(TableView(make(false, c, unindexed_operand, &restriction))));
        }
    }
}

// An IN of ids built before its table's columns changed: a column that moves,
// an index dropped or added, keep their rows; the column removed fails the
// search as any condition on it does, also once the IN has read its rows
// straight from the index.
TEST(QueryIndexEquality, InOfIdsFollowsTheColumnsOfItsTable)
{
    test::TempGroup group;
    TableRef t = group->add_table("t");
    t->add_column(type_Int, "ix");
    t->add_column(type_Int, "side");
    t->add_search_index(0);
    t->insert_empty_row(0, 500);
    for (size_t r = 0; r < 500; ++r)
        t->set_int(0, r, int64_t(r % 250));
    Query q(*t);
    q.group().equal(0, 7).Or().equal(0, 240).Or().equal(0, 7).end_group();
    const std::vector<int64_t> expected{7, 240, 257, 490};
    auto check = [&] {
        EXPECT_EQ(rows_of(TableView(q)), expected);
        EXPECT_EQ(q.count(), expected.size());
        EXPECT_EQ(q.find(8), 240u);
        EXPECT_EQ(q.count(100, 300), 2u);
    };
    check();
    t->insert_column(0, type_Int, "z");
    check();
    t->remove_search_index(1);
    check();
    t->add_search_index(1);
    check();
    t->remove_column(1);
    for (auto search : std::initializer_list<std::function<void()>>{
             [&] { q.count(); }, [&] { q.find(); }, [&] { TableView view(q); }})
        EXPECT_EQ(test::logic_error_kind(search), int(LogicError::column_does_not_exist));
}

} // namespace test_query_index_equality
