#include "core/query/query.hpp"
#include "core/query/table_view.hpp"
#include "core/query/views.hpp"
#include "core/table/table.hpp"
#include "core/timestamp.hpp"

#include "test/support/group_test_util.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <functional>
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

} // namespace test_query_index_equality
