#include "core/query/query.hpp"
#include "core/query/query_columns.hpp"
#include "core/query/query_compare.hpp"
#include "core/query/query_link_count.hpp"
#include "core/query/query_sub_columns.hpp"
#include "core/query/query_subquery_count.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"

#include "test/support/group_test_util.hpp"
#include "test/support/query_test_util.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

// Comparisons of constants with link operands, searched by reading the link
// cells and the target column directly: against a model where the target
// table's leaves are uneven (rows inserted and erased in the middle), so that
// a row's leaf is found through the table of leaves, and a sub-query count tested
// row by row in a short search and looked up after one run over its table in
// a long one.

using namespace ombix;

namespace test_query_link_compare {

namespace {

enum TargetCol : size_t { t_v, t_nv, t_d };
enum OriginCol : size_t { o_one, o_many };

struct Fixture {
    test::TempGroup g;
    TableRef target;
    TableRef origin;
    std::mt19937_64 rng;
    std::vector<int64_t> v;
    std::vector<std::optional<int64_t>> nv;
    std::vector<std::optional<double>> d;
    std::vector<std::optional<size_t>> one;
    std::vector<std::vector<size_t>> many;

    explicit Fixture(uint64_t seed)
        : rng(seed)
    {
        target = g->add_table("T");
        target->add_column(type_Int, "v");
        target->add_column(type_Int, "nv", true);
        target->add_column(type_Double, "d", true);
        // Appends fill leaves; erasing and inserting in the middle leaves
        // them of uneven sizes, their bounds off the leaf table's granules.
        target->insert_empty_row(0, 5000);
        for (int i = 0; i < 3500; ++i)
            target->remove(size_t(rng() % target->size()));
        for (int i = 0; i < 900; ++i)
            target->insert_empty_row(size_t(rng() % (target->size() + 1)));
        const size_t n = target->size();
        for (size_t r = 0; r < n; ++r) {
            v.push_back(int64_t(rng() % 40) - 20);
            target->set_int(t_v, r, v.back());
            if (rng() % 5 == 0)
                nv.emplace_back();
            else
                nv.emplace_back(int64_t(rng() % 40));
            if (nv.back())
                target->set_int(t_nv, r, *nv.back());
            else
                target->set_null(t_nv, r);
            if (rng() % 6 == 0)
                d.emplace_back();
            else
                d.emplace_back(double(rng() % 4000) / 100);
            if (d.back())
                target->set_double(t_d, r, *d.back());
            else
                target->set_null(t_d, r);
        }

        origin = g->add_table("O");
        origin->add_column_link(type_Link, "one", *target);
        origin->add_column_link(type_LinkList, "many", *target);
        origin->insert_empty_row(0, 3000);
        for (size_t r = 0; r < origin->size(); ++r) {
            if (rng() % 4 == 0) {
                one.emplace_back();
            }
            else {
                one.emplace_back(size_t(rng() % n));
                origin->set_link(o_one, r, *one.back());
            }
            // The first list is longer than a leaf: a tree of its own.
            many.emplace_back(r == 0 ? 1200 : rng() % 5);
            LinkViewRef list = origin->get_linklist(o_many, r);
            for (size_t& t : many.back()) {
                t = size_t(rng() % n);
                list->insert(list->size(), t);
            }
        }
    }
};

enum class Op { eq, ne, lt, le, gt, ge };
constexpr Op all_ops[] = {Op::eq, Op::ne, Op::lt, Op::le, Op::gt, Op::ge};

/// `constant op operand` as a comparison of type T.
template <class T, class C>
Query compare(Op op, C constant, const Subexpr& operand)
{
    // Integer constants are long long values (int64_t may be another type).
    using V = std::conditional_t<std::is_integral_v<C>, long long, C>;
    auto make = [&](auto cond) -> Query {
        using Cond = decltype(cond);
        return Query(
            std::make_unique<Compare<Cond, T>>(std::make_unique<Value<V>>(V(constant)), operand.clone(nullptr)));
    };
    switch (op) {
        case Op::eq:
            return make(Equal());
        case Op::ne:
            return make(NotEqual());
        case Op::lt:
            return make(Less());
        case Op::le:
            return make(LessEqual());
        case Op::gt:
            return make(Greater());
        default:
            return make(GreaterEqual());
    }
}

/// `constant op x` with a comparison's null rule.
template <class X, class C>
bool holds(Op op, C constant, const std::optional<X>& x)
{
    if (!x)
        return op == Op::ne;
    const double a = double(constant);
    const double b = double(*x);
    switch (op) {
        case Op::eq:
            return a == b;
        case Op::ne:
            return a != b;
        case Op::lt:
            return a < b;
        case Op::le:
            return a <= b;
        case Op::gt:
            return a > b;
        default:
            return a >= b;
    }
}

/// Checks `q` (a full search and a count) against the rows `want` picks.
void expect_rows(Query& q, size_t rows, const std::function<bool(size_t)>& want)
{
    std::vector<size_t> expected;
    for (size_t r = 0; r < rows; ++r) {
        if (want(r))
            expected.push_back(r);
    }
    ASSERT_EQ(test::found_rows(q), expected);
    ASSERT_EQ(q.count(), expected.size());
}

} // namespace

TEST(QueryLinkCompare, ColumnsCountsAndAggregatesThroughLinksAgreeWithModel)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    Fixture f(seed);
    const size_t rows = f.origin->size();
    Columns<long long> one_v = f.origin->link(o_one).column_operand<long long>(t_v);
    Columns<long long> one_nv = f.origin->link(o_one).column_operand<long long>(t_nv);
    Columns<long long> many_nv = f.origin->link(o_many).column_operand<long long>(t_nv);
    Columns<double> many_d = f.origin->link(o_many).column_operand<double>(t_d);
    Columns<Link> many = f.origin->column_operand<Link>(o_many);
    LinkCount count(many.link_map());
    auto sum_nv = many.column_operand<long long>(t_nv).sum();
    auto avg_d = many.column_operand<double>(t_d).average();
    auto max_v = many.column_operand<long long>(t_v).maximum();

    auto through_one = [&](const auto& cells) {
        return [&](size_t r) -> std::optional<int64_t> {
            if (!f.one[r])
                return std::nullopt;
            return std::optional<int64_t>(cells[*f.one[r]]);
        };
    };
    auto one_v_model = through_one(f.v);
    auto one_nv_model = [&](size_t r) { return f.one[r] ? f.nv[*f.one[r]] : std::nullopt; };

    for (Op op : all_ops) {
        SCOPED_TRACE(int(op));
        for (int64_t c : {-25, -3, 0, 7, 19, 39}) {
            SCOPED_TRACE(c);
            {
                Query q = compare<long long>(op, c, one_v);
                expect_rows(q, rows, [&](size_t r) { return holds(op, c, one_v_model(r)); });
            }
            {
                Query q = compare<long long>(op, c, one_nv);
                expect_rows(q, rows, [&](size_t r) { return holds(op, c, one_nv_model(r)); });
            }
            {
                // Any of the list's values, nulls matching != only.
                Query q = compare<long long>(op, c, many_nv);
                expect_rows(q, rows, [&](size_t r) {
                    return std::any_of(f.many[r].begin(), f.many[r].end(),
                                       [&](size_t t) { return holds(op, c, f.nv[t]); });
                });
            }
            {
                // An integer constant compared as a double with integer cells.
                Query q = compare<double>(op, double(c) + 0.5, one_v);
                expect_rows(q, rows, [&](size_t r) { return holds(op, double(c) + 0.5, one_v_model(r)); });
            }
            {
                Query q = compare<long long>(op, c / 8, count);
                expect_rows(q, rows, [&](size_t r) {
                    return holds(op, c / 8, std::optional<int64_t>(int64_t(f.many[r].size())));
                });
            }
            {
                Query q = compare<long long>(op, c * 2, sum_nv);
                expect_rows(q, rows, [&](size_t r) {
                    int64_t sum = 0;
                    for (size_t t : f.many[r])
                        sum += f.nv[t].value_or(0);
                    return holds(op, c * 2, std::optional<int64_t>(sum));
                });
            }
            {
                // An empty list has no maximum: null.
                Query q = compare<long long>(op, c, max_v);
                expect_rows(q, rows, [&](size_t r) {
                    std::optional<int64_t> max;
                    for (size_t t : f.many[r])
                        max = std::max(max.value_or(f.v[t]), f.v[t]);
                    return holds(op, c, max);
                });
            }
            {
                const double limit = double(c + 20);
                Query q = compare<double>(op, limit, avg_d);
                expect_rows(q, rows, [&](size_t r) {
                    // Folded in ascending row order, as the operand folds it.
                    std::vector<size_t> targets = f.many[r];
                    std::sort(targets.begin(), targets.end());
                    double sum = 0;
                    size_t n = 0;
                    for (size_t t : targets) {
                        if (f.d[t]) {
                            sum += *f.d[t];
                            ++n;
                        }
                    }
                    return holds(op, limit, n == 0 ? std::nullopt : std::optional<double>(sum / double(n)));
                });
            }
            {
                // ANY many.d with the constant on the right: the condition mirrored.
                Query q(std::make_unique<Compare<Less, double>>(many_d.clone(nullptr),
                                                                std::make_unique<Value<double>>(double(c))));
                expect_rows(q, rows, [&](size_t r) {
                    return std::any_of(f.many[r].begin(), f.many[r].end(),
                                       [&](size_t t) { return f.d[t] && *f.d[t] < double(c); });
                });
            }
        }
    }

    // A change between searches moves leaves: the next search reads afresh.
    Query q = compare<long long>(Op::eq, int64_t(1000), one_v);
    EXPECT_EQ(q.count(), 0u);
    const size_t linked = **std::find_if(f.one.begin(), f.one.end(), [](const auto& t) { return t.has_value(); });
    f.target->set_int(t_v, linked, 1000);
    f.target->insert_empty_row(0, 1500);
    EXPECT_EQ(q.count(), size_t(std::count(f.one.begin(), f.one.end(), std::optional<size_t>(linked))));
}

TEST(QueryLinkCompare, SubQueryCountsInShortAndLongSearches)
{
    const uint64_t seed = test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    Fixture f(seed);
    Query sub(*f.target);
    sub.greater(t_v, 4).less_equal(t_d, 20.0);
    auto sub_matches = [&](size_t t) { return f.v[t] > 4 && f.d[t] && *f.d[t] <= 20.0; };
    SubQueryCount count = f.origin->link_subquery_operand(o_many, sub).count();
    for (int64_t c : {0, 1, 2}) {
        SCOPED_TRACE(c);
        Query q = compare<long long>(Op::lt, c, count);
        auto want = [&](size_t r) {
            return c < std::count_if(f.many[r].begin(), f.many[r].end(), sub_matches);
        };
        // Finds from starts near the end test a few rows each; a whole
        // search runs the sub-query once over its table.
        for (size_t start = f.origin->size() - 40; start < f.origin->size(); start += 7) {
            size_t expected = start;
            while (expected < f.origin->size() && !want(expected))
                ++expected;
            EXPECT_EQ(q.find(start), expected < f.origin->size() ? expected : Query::npos);
        }
        expect_rows(q, f.origin->size(), want);
    }
}

// A path is walked step after step in a loop, not on the stack: one of any
// length is searched right, through single links, through lists (walked
// row by row) and through both in turn.
TEST(QueryLinkCompare, PathsOfAnyLengthAreFollowed)
{
    test::TempGroup g;
    TableRef t = g->add_table("T");
    t->add_column_link(type_Link, "next", *t);
    t->add_column_link(type_LinkList, "list", *t);
    t->add_column(type_Int, "v");
    constexpr size_t rows = 7;
    t->insert_empty_row(0, rows);
    for (size_t r = 0; r < rows; ++r) {
        t->set_link(0, r, (r + 1) % rows);
        t->get_linklist(1, r)->insert(0, (r + 1) % rows);
        t->set_int(2, r, int64_t(r));
    }
    struct Path {
        const char* through;
        size_t (*column)(size_t step);
    } paths[] = {
        {"links", [](size_t) { return size_t(0); }},
        {"lists", [](size_t) { return size_t(1); }},
        {"links and lists in turn", [](size_t step) { return step % 2; }},
    };
    for (const Path& path : paths) {
        for (const size_t steps : {size_t(1), size_t(1000), size_t(1001), size_t(100000)}) {
            SCOPED_TRACE(std::to_string(steps) + " steps through " + path.through);
            for (size_t i = 0; i < steps; ++i)
                t->link(path.column(i));
            Columns<long long> reached = t->column_operand<long long>(2);
            Query q = compare<long long>(Op::eq, 3, reached);
            expect_rows(q, rows, [&](size_t r) { return (r + steps) % rows == 3; });
        }
    }
}

} // namespace test_query_link_compare
