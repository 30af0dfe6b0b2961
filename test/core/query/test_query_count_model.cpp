/*
 * Builds two linked tables of random data twice, in the engine and in plain vectors, then checks
 * that engine operands over link paths agree with a recursive walk of the vectors. The fixture
 * draws from one generator, so data, paths and constants follow from the seed and the order of the
 * draws. A test draws a path, lays its steps on the base table's pending chain, builds the operand
 * that uses the chain, and derives the expected result from the rows the model reaches. That chain
 * is state held by the table, so the operand has to be built directly after its steps are laid.
 */
#include "core/group/group.hpp"
#include "core/query/query.hpp"
#include "core/query/query_columns.hpp"
#include "core/query/query_compare.hpp"
#include "core/query/query_link_count.hpp"
#include "core/query/query_size.hpp"
#include "core/query/query_sub_columns.hpp"
#include "core/query/query_subquery_count.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"

#include "test/support/group_test_util.hpp"
#include "test/support/query_test_util.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

// Counts, sizes, aggregates over link lists and sub-query counts against a
// reference evaluator. Two tables, each with a link and a link list to the
// other (so backlinks from the other), the first also with a link list to
// itself; null links, empty lists, duplicate, adjacent and far-apart targets;
// values with nulls, NaN, infinities and integers near the 64-bit limits.
// Every operand built on a random path of 1 to 3 steps is evaluated row by row
// against the reference, then compared with a constant in a query.

using namespace ombix;

namespace test_query_count_model {

namespace {

// Stands for a null link both in the model and in the call that sets the engine's link.
constexpr size_t npos = size_t(-1);
// The values are column indices, so they must follow the order of the add_column calls in the
// fixture's constructor. c_self is valid for table 0 alone; backlink columns have no fixed value
// here and are looked up.
enum Col : size_t { c_i, c_big, c_f, c_d, c_s, c_bin, c_l, c_ls, c_self };
// Indexed by table. Operands are evaluated from table 0, whose 1100 rows are not a multiple of
// eight, so the size evaluations near the end run past the last row.
const size_t table_rows[2] = {1100, 1030};

// Paths are drawn by casting 0 to 5 to this type, so adding a step also means changing that draw.
enum class Step { link, list, self, back_link, back_list, back_self };

// The two tables are 0 and 1, so 1 - table is the other one. The self steps stay where they are
// and make sense in table 0 alone, which random_path ensures.
size_t step_target(size_t table, Step s)
{
    return s == Step::self || s == Step::back_self ? table : 1 - table;
}

// A forward step reads a link column of the table it leaves. A backward step is defined by a
// column of the table it arrives in, so its operands need another factory.
bool is_forward(Step s)
{
    return s == Step::link || s == Step::list || s == Step::self;
}

// A route through the two tables. It may have no steps, in which case it stands for the starting
// row itself.
struct Path {
    size_t from = 0;
    std::vector<Step> steps;

    // Replays the table changes of the steps. From table 0, the steps link, list, self lead
    // through 1 and 0 to 0.
    size_t target() const
    {
        size_t t = from;
        for (Step s : steps)
            t = step_target(t, s);
        return t;
    }
    // True when a row can reach at most one other row. A backward step over a single link does not
    // qualify, since many rows may link to the same target. An empty path also gives true, so
    // callers that treat it differently must test for it first.
    bool single() const
    {
        return std::all_of(steps.begin(), steps.end(), [](Step s) { return s == Step::link; });
    }
};

// One table's contents by column, each vector indexed by row, with nullopt for null. The backlink
// vectors mirror the links: a list holding the same target twice puts its row twice in that
// target's origins.
struct Cells {
    std::vector<std::optional<int64_t>> i;
    std::vector<int64_t> big;
    std::vector<std::optional<float>> f;
    std::vector<std::optional<double>> d;
    std::vector<std::optional<std::string>> s;
    std::vector<std::optional<std::string>> bin;
    std::vector<size_t> l;
    std::vector<std::vector<size_t>> ls;
    std::vector<std::vector<size_t>> self; // table 0 only
    // Origins of the backlinks of each row, once per link, by origin column.
    std::vector<std::vector<size_t>> back_l, back_ls, back_self;
};

class Model {
public:
    Cells cells[2];

    // Goes depth first and appends a row for each route that leads to it, without removing
    // duplicates. The counts and sums depend on that: a list {5, 5} reaches row 5 twice.
    void walk(const Path& p, size_t step, size_t table, size_t row, std::vector<size_t>& out) const
    {
        if (step == p.steps.size()) {
            out.push_back(row);
            return;
        }
        const Cells& c = cells[table];
        const size_t next = step_target(table, p.steps[step]);
        // Continues with the following step in the table this one leads to, so each case below
        // merely supplies the rows to go on from.
        auto go = [&](size_t r) { walk(p, step + 1, next, r, out); };
        switch (p.steps[step]) {
            case Step::link:
                // A null link ends this branch and adds nothing to the result.
                if (c.l[row] != npos)
                    go(c.l[row]);
                break;
            case Step::list:
                std::for_each(c.ls[row].begin(), c.ls[row].end(), go);
                break;
            case Step::self:
                std::for_each(c.self[row].begin(), c.self[row].end(), go);
                break;
            case Step::back_link:
                std::for_each(c.back_l[row].begin(), c.back_l[row].end(), go);
                break;
            case Step::back_list:
                std::for_each(c.back_ls[row].begin(), c.back_ls[row].end(), go);
                break;
            case Step::back_self:
                std::for_each(c.back_self[row].begin(), c.back_self[row].end(), go);
                break;
        }
    }
    std::vector<size_t> reached(const Path& p, size_t row) const
    {
        std::vector<size_t> out;
        walk(p, 0, p.from, row, out);
        return out;
    }
    // Counts links rather than distinct linking rows. Table 0 also receives links from its own
    // list column, hence the extra term.
    size_t backlinks(size_t table, size_t row) const
    {
        const Cells& c = cells[table];
        return c.back_l[row].size() + c.back_ls[row].size() + (table == 0 ? c.back_self[row].size() : 0);
    }
};

// Ops are drawn by casting 0 to 5, so the number of values has to match those draws.
enum class Op { eq, ne, lt, le, gt, ge };

/// Op(x, y) with the comparison's null rules; NaN satisfies only ne.
template <class V>
bool holds(Op op, std::optional<V> x, std::optional<V> y)
{
    // Two nulls count as equal, so they satisfy eq, le and ge; a null against a value satisfies ne
    // alone. This must be settled before the optionals are dereferenced below.
    if (!x || !y) {
        if (!x && !y)
            return op == Op::eq || op == Op::le || op == Op::ge;
        return op == Op::ne;
    }
    if constexpr (std::is_floating_point_v<V>) {
        if (std::isnan(*x) || std::isnan(*y))
            return op == Op::ne;
    }
    switch (op) {
        case Op::eq:
            return *x == *y;
        case Op::ne:
            return *x != *y;
        case Op::lt:
            return *x < *y;
        case Op::le:
            return *x <= *y;
        case Op::gt:
            return *x > *y;
        default:
            return *x >= *y;
    }
}

// Turns an op known at run time into the matching Compare type, with T as the type compared in.
// Both operands are handed over to the new expression.
template <class T>
std::unique_ptr<Expression> make_compare(Op op, std::unique_ptr<Subexpr> l, std::unique_ptr<Subexpr> r)
{
    switch (op) {
        case Op::eq:
            return std::make_unique<Compare<Equal, T>>(std::move(l), std::move(r));
        case Op::ne:
            return std::make_unique<Compare<NotEqual, T>>(std::move(l), std::move(r));
        case Op::lt:
            return std::make_unique<Compare<Less, T>>(std::move(l), std::move(r));
        case Op::le:
            return std::make_unique<Compare<LessEqual, T>>(std::move(l), std::move(r));
        case Op::gt:
            return std::make_unique<Compare<Greater, T>>(std::move(l), std::move(r));
        default:
            return std::make_unique<Compare<GreaterEqual, T>>(std::move(l), std::move(r));
    }
}

/// Equal values, any NaN equal to any NaN.
template <class V>
bool same(std::optional<V> a, std::optional<V> b)
{
    if (!a || !b)
        return !a && !b;
    if constexpr (std::is_floating_point_v<V>) {
        if (std::isnan(*a) || std::isnan(*b))
            return std::isnan(*a) && std::isnan(*b);
    }
    // Zero and negative zero pass as equal, so a minimum or maximum may return either of them.
    return *a == *b;
}

/// Entry `i` of an engine value list as an optional.
template <class T>
std::optional<typename Value<T>::Entry> entry(const Value<T>& v, size_t i)
{
    // Null is tested first, so get() is called just for entries that hold a value.
    if (v.is_null(i))
        return std::nullopt;
    return v.get(i);
}

/// A sub-query on table `table`: i > threshold, or with `nested` at least
/// `at_least` rows reached through `inner` (from `table`) have i > inner_threshold.
struct Sub {
    // Without nesting, table and threshold decide alone; with it, threshold is ignored and the
    // inner fields decide.
    size_t table = 0;
    int64_t threshold = 0;
    bool nested = false;
    Path inner;
    int64_t inner_threshold = 0;
    // May be drawn as 0, and then each row satisfies the nested condition, even one that reaches
    // nothing.
    int64_t at_least = 1;
};

// Owns the engine tables, their model and the generator. Values are written to both sides
// together, so a new column needs its engine write and its model write in the same place.
class Fixture {
public:
    test::TempGroup group;
    TableRef tables[2];
    Model model;
    std::mt19937_64 rng;

    explicit Fixture(uint64_t seed)
        : rng(seed)
    {
        tables[0] = group->add_table("A");
        tables[1] = group->add_table("B");
        for (size_t t = 0; t < 2; ++t) {
            Table& tab = *tables[t];
            tab.add_column(type_Int, "i", true);
            tab.add_column(type_Int, "big");
            tab.add_column(type_Float, "f", true);
            tab.add_column(type_Double, "d", true);
            tab.add_column(type_String, "s", true);
            tab.add_column(type_Binary, "bin", true);
        }
        // The link columns come in a second pass, after both tables have their six value columns,
        // which gives them the indices 6 and 7, and 8 for the list from table 0 to itself.
        for (size_t t = 0; t < 2; ++t) {
            tables[t]->add_column_link(type_Link, "l", *tables[1 - t]);
            tables[t]->add_column_link(type_LinkList, "ls", *tables[1 - t]);
        }
        tables[0]->add_column_link(type_LinkList, "self", *tables[0]);
        // Rows and backlink vectors of both tables must exist before either is filled: filling
        // table 0 sets links to rows of table 1 and records their origins in the model of table 1.
        for (size_t t = 0; t < 2; ++t) {
            tables[t]->insert_empty_row(0, table_rows[t]);
            Cells& c = model.cells[t];
            c.back_l.resize(table_rows[t]);
            c.back_ls.resize(table_rows[t]);
            c.back_self.resize(table_rows[t]);
        }
        for (size_t t = 0; t < 2; ++t)
            fill(t);
    }

    // Gives 0 to n - 1. n must be at least 1, since n - 1 would wrap at 0. Adding or moving a call
    // changes all values drawn after it for the same seed.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng); }

    template <class F>
    F random_floating()
    {
        // The draw below uses a fixed 9, which has to match the length of this array.
        const F values[] = {F(0),
                            F(-0.0),
                            F(1.5),
                            F(-2.5),
                            std::numeric_limits<F>::quiet_NaN(),
                            std::numeric_limits<F>::infinity(),
                            -std::numeric_limits<F>::infinity(),
                            std::numeric_limits<F>::max(),
                            std::numeric_limits<F>::lowest()};
        // Half the values are special ones, the rest whole numbers from -3 to 3. The cast to int
        // comes before the subtraction because the drawn number is unsigned and would wrap below
        // zero.
        return chance(0.5) ? values[pick(9)] : F(int(pick(7)) - 3);
    }

    /// A list of targets: empty, or 1 to 6 of them with repeats and neighbours.
    std::vector<size_t> random_list(size_t targets)
    {
        std::vector<size_t> list;
        if (chance(0.25))
            return list;
        // At least one target, so empty lists come from the early return alone.
        const size_t len = 1 + pick(6);
        for (size_t k = 0; k < len; ++k) {
            size_t target = pick(targets);
            // Later entries repeat the previous target in 20% of cases and take its neighbour in
            // 16%, which is 20% of the rest. At the last row the neighbour is capped to that row
            // and so becomes a repeat too.
            if (k > 0 && chance(0.2))
                target = list[k - 1];
            else if (k > 0 && chance(0.2))
                target = std::min(list[k - 1] + 1, targets - 1);
            else if (chance(0.05))
                target = targets - 1;
            list.push_back(target);
        }
        return list;
    }

    // Fills one table in the engine and the model, including the origins that its links add to the
    // target's model. It relies on both tables already having their rows.
    void fill(size_t t)
    {
        Table& tab = *tables[t];
        Cells& c = model.cells[t];
        Cells& other = model.cells[1 - t];
        const size_t targets = table_rows[1 - t];
        // Adding a few of these leaves the 64-bit range, so the sum aggregate is also tested where
        // it wraps.
        const int64_t bigs[] = {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() - 3,
                                std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min() + 7,
                                int64_t(1) << 62, -(int64_t(1) << 62)};
        // The model's vectors grow by one entry per pass, so rows have to be handled in ascending
        // order without skipping one.
        for (size_t r = 0; r < table_rows[t]; ++r) {
            std::optional<int64_t> i;
            if (!chance(0.15))
                i = int64_t(pick(11)) - 5;
            c.i.push_back(i);
            i ? tab.set_int(c_i, r, *i) : tab.set_null(c_i, r);

            // This column takes no nulls: 60% of its values are extremes, the others lie between
            // -5 and 5.
            const int64_t big = chance(0.6) ? bigs[pick(6)] : int64_t(pick(11)) - 5;
            c.big.push_back(big);
            tab.set_int(c_big, r, big);

            std::optional<float> f;
            if (!chance(0.15))
                f = random_floating<float>();
            c.f.push_back(f);
            f ? tab.set_float(c_f, r, *f) : tab.set_null(c_f, r);

            std::optional<double> d;
            if (!chance(0.15))
                d = random_floating<double>();
            c.d.push_back(d);
            d ? tab.set_double(c_d, r, *d) : tab.set_null(c_d, r);

            // Sizes: null, empty, ASCII, and multi-byte characters.
            const char* texts[] = {"", "a", "hello", "\xc3\xa6\xc3\xb8\xc3\xa5", "\xe2\x82\xac!"};
            std::optional<std::string> s;
            if (!chance(0.15))
                s = texts[pick(5)];
            c.s.push_back(s);
            tab.set_string(c_s, r, s ? StringData(*s) : StringData());
            std::optional<std::string> bin;
            // The length is 0 to 19. A binary of length 0 still passes a non-null data pointer and
            // is stored apart from null, which is a default-constructed BinaryData.
            if (!chance(0.15))
                bin = std::string(pick(20), char(r));
            c.bin.push_back(bin);
            tab.set_binary(c_bin, r, bin ? BinaryData(bin->data(), bin->size()) : BinaryData());

            const size_t link = chance(0.15) ? npos : pick(targets);
            c.l.push_back(link);
            tab.set_link(c_l, r, link);
            if (link != npos)
                other.back_l[link].push_back(r);
            c.ls.push_back(random_list(targets));
            LinkViewRef view = tab.get_linklist(c_ls, r);
            // Inserting at position k keeps the engine's list in the model's order. The origin is
            // recorded once per entry, so a repeated target gets this row repeatedly.
            for (size_t k = 0; k < c.ls[r].size(); ++k) {
                view->insert(k, c.ls[r][k]);
                other.back_ls[c.ls[r][k]].push_back(r);
            }
            if (t == 0) {
                c.self.push_back(random_list(table_rows[0]));
                LinkViewRef own = tab.get_linklist(c_self, r);
                for (size_t k = 0; k < c.self[r].size(); ++k) {
                    own->insert(k, c.self[r][k]);
                    // Origin and target are both in table 0, so the backlink goes into this
                    // table's own cells and not into the other's.
                    c.back_self[c.self[r][k]].push_back(r);
                }
            }
        }
    }

    /// 1 to 3 steps (0 to 2 with `allow_empty`); with `list_last` the last is
    /// a link list or backlinks.
    Path random_path(size_t from, bool allow_empty, bool list_last)
    {
        Path p;
        p.from = from;
        const size_t n = allow_empty ? pick(3) : 1 + pick(3);
        size_t t = from;
        for (size_t k = 0; k < n; ++k) {
            Step s;
            // Draws again until the step is allowed: self steps need table 0, and with list_last
            // the final step may not be a single link. The steps list, back_link and back_list are
            // allowed everywhere, so the loop can end in both tables.
            do {
                s = Step(pick(6));
            } while ((t != 0 && (s == Step::self || s == Step::back_self)) ||
                     (list_last && k + 1 == n && s == Step::link));
            p.steps.push_back(s);
            t = step_target(t, s);
        }
        return p;
    }

    /// The column of `s` in table `t`.
    size_t step_column(size_t t, Step s)
    {
        // A forward step uses the fixed column index. A backward step uses a backlink column in
        // the spec of t, found by the index of the origin table in the group and the column the
        // links are stored in.
        switch (s) {
            case Step::link:
                return c_l;
            case Step::list:
                return c_ls;
            case Step::self:
                return c_self;
            case Step::back_link:
                return tables[t]->get_spec().find_backlink_column(tables[1 - t]->get_index_in_group(), c_l);
            case Step::back_list:
                return tables[t]->get_spec().find_backlink_column(tables[1 - t]->get_index_in_group(), c_ls);
            default:
                return tables[t]->get_spec().find_backlink_column(tables[0]->get_index_in_group(), c_self);
        }
    }

    /// Puts the first `n` steps on the base table's pending chain; returns the
    /// table they reach.
    size_t apply_steps(const Path& p, size_t n)
    {
        // The calls go to the base table throughout, while the column index belongs to the table
        // reached so far. For the path link, self from table 1 this adds c_l of table 1, then
        // c_self of table 0, both on table 1.
        size_t t = p.from;
        for (size_t k = 0; k < n; ++k) {
            tables[p.from]->link(step_column(t, p.steps[k]));
            t = step_target(t, p.steps[k]);
        }
        return t;
    }

    /// The origin table and column of a backlink step into table `t`.
    std::pair<Table*, size_t> origin(size_t t, Step s)
    {
        // Links in the self column start in table 0, where they also end; the other two kinds come
        // from the opposite table.
        if (s == Step::back_self)
            return {tables[0].get(), c_self};
        return {tables[1 - t].get(), s == Step::back_link ? c_l : c_ls};
    }

    /// The link operand of a path, made by the factory its last step needs.
    Columns<Link> link_operand(const Path& p)
    {
        // The last step is left off the chain because the factory below adds it. The path needs at
        // least one step, or size() - 1 would wrap.
        const size_t t = apply_steps(p, p.steps.size() - 1);
        const Step last = p.steps.back();
        Table& base = *tables[p.from];
        if (is_forward(last))
            return base.column_operand<Link>(step_column(t, last));
        auto [table, col] = origin(t, last);
        return base.backlink_operand(*table, col);
    }

    // Builds the count like link_operand, with a condition on the rows reached. The sub-query is a
    // finished argument, so any chain used for its own nested path is done with before this path's
    // steps go on what may be the same table.
    SubQueryCount subquery_count(const Path& p, Query sub)
    {
        const size_t t = apply_steps(p, p.steps.size() - 1);
        const Step last = p.steps.back();
        Table& base = *tables[p.from];
        if (is_forward(last))
            return base.link_subquery_operand(step_column(t, last), std::move(sub)).count();
        auto [table, col] = origin(t, last);
        return base.backlink_subquery_operand(*table, col, std::move(sub)).count();
    }

    // Thresholds run from -5 to 3 while column i holds -5 to 5, so even the highest threshold can
    // be passed, by 4 and 5. The nested path starts at the sub-query's own table.
    Sub random_sub(size_t table, bool allow_nested)
    {
        Sub s;
        s.table = table;
        s.threshold = int64_t(pick(9)) - 5;
        if (allow_nested && chance(0.4)) {
            s.nested = true;
            s.inner = random_path(table, false, true);
            s.inner_threshold = int64_t(pick(9)) - 5;
            s.at_least = int64_t(pick(3));
        }
        return s;
    }

    // Builds the engine's form of the condition that satisfies() evaluates on the model; the two
    // must be changed together.
    Query engine_sub(const Sub& s)
    {
        Query q(*tables[s.table]);
        if (!s.nested)
            return std::move(q.greater(c_i, s.threshold));
        // Its nested flag stays false, so the recursive call below ends in a plain condition and
        // nesting goes one level deep.
        Sub inner;
        inner.table = s.inner.target();
        inner.threshold = s.inner_threshold;
        // The constant is the left operand, so "at least" is written as at_least <= count.
        q.add_expression_node(make_compare<long long>(
            Op::le, std::make_unique<Value<long long>>(s.at_least),
            std::make_unique<SubQueryCount>(subquery_count(s.inner, engine_sub(inner)))));
        return q;
    }

    bool satisfies(const Sub& s, size_t row) const
    {
        // The null test comes first: a row with a null i does not satisfy the condition, whatever
        // the threshold.
        if (!s.nested)
            return model.cells[s.table].i[row] && *model.cells[s.table].i[row] > s.threshold;
        int64_t n = 0;
        // Rows reached twice count twice. If a list holds row 7 twice and its i is above the
        // threshold, at_least = 2 is met by that row alone.
        for (size_t r : model.reached(s.inner, row))
            n += model.cells[s.inner.target()].i[r] && *model.cells[s.inner.target()].i[r] > s.inner_threshold;
        return n >= s.at_least;
    }
};

/// Checks `operand` row by row against `expected` (one value per row, never
/// from a link list), then in `queries` queries `constant <op> operand` for
/// random ops and constants drawn by `constant`.
template <class R, class Expected, class Constant>
void check_single_valued(Fixture& f, Subexpr& operand, Expected expected, Constant constant, int queries = 3)
{
    using V = typename Value<R>::Entry;
    // Row numbers and expected values refer to table 0, so the operand must start there.
    const size_t rows = table_rows[0];
    std::vector<std::optional<V>> values(rows);
    Value<R> got;
    // Evaluates the operand directly before it is used in a query, so an error in the operand
    // shows up here with its row. The expected values are kept for the queries below.
    for (size_t r = 0; r < rows; ++r) {
        values[r] = expected(r);
        operand.evaluate(r, got);
        ASSERT_EQ(got.m_values, 1u) << "row " << r;
        ASSERT_FALSE(got.m_from_link_list);
        ASSERT_TRUE(same(entry(got, 0), values[r])) << "row " << r;
    }
    for (int k = 0; k < queries; ++k) {
        // A failed assertion leaves this function alone, so the calling test goes on with its next
        // check or round.
        const Op op = Op(f.pick(6));
        const std::optional<V> c = constant();
        // A missing constant becomes the null operand, because a Value<R> built from a number
        // could not express it.
        std::unique_ptr<Subexpr> left = c ? std::unique_ptr<Subexpr>(std::make_unique<Value<R>>(R(*c)))
                                          : std::make_unique<Value<null>>();
        // The query receives a clone, so the caller's operand remains usable for the next pass.
        Query q(make_compare<R>(op, std::move(left), operand.clone(nullptr)));
        std::vector<size_t> want;
        // The constant is the first argument, as it is the left operand in the query. With
        // constant 3 and lt, the rows wanted are those whose value is above 3.
        for (size_t r = 0; r < rows; ++r)
            if (holds(op, c, values[r]))
                want.push_back(r);
        ASSERT_EQ(test::found_rows(q), want) << "op " << int(op);
        ASSERT_EQ(q.count(), want.size());
    }
}

// Names the seed and round in failure messages. Rounds share one generator, so repeating a failing
// round takes the same seed and all rounds before it.
std::string trace(uint64_t seed, int round)
{
    return "seed " + std::to_string(seed) + " round " + std::to_string(round);
}

} // namespace

TEST(QueryCountModel, LinkAndBacklinkCounts)
{
    const uint64_t seed = test::test_seed();
    Fixture f(seed);
    auto small = [&]() -> std::optional<int64_t> { return int64_t(f.pick(8)); };
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(trace(seed, round));
        const Path p = f.random_path(0, false, false);
        // The path's complete link map, last step included, is what gets counted.
        LinkCount count(f.link_operand(p).link_map());
        check_single_valued<long long>(
            f, count, [&](size_t r) { return std::optional<int64_t>(f.model.reached(p, r).size()); }, small);

        // Backlinks of the row itself (no step), or of the rows a path reaches.
        const Path q = f.random_path(0, true, false);
        // All steps go on the chain here, unlike in link_operand, since the count concerns the
        // rows at the end of the path. The next statement takes the chain off the table again.
        f.apply_steps(q, q.steps.size());
        BacklinkCount<long long> backlinks(f.tables[0].get(), f.tables[0]->take_link_chain());
        check_single_valued<long long>(
            f, backlinks,
            [&](size_t r) {
                // Adds up over the routes: a row reached twice with three backlinks contributes
                // six.
                size_t n = 0;
                for (size_t t : f.model.reached(q, r))
                    n += f.model.backlinks(q.target(), t);
                return std::optional<int64_t>(n);
            },
            small);
    }
}

TEST(QueryCountModel, ListAggregates)
{
    const uint64_t seed = test::test_seed();
    Fixture f(seed);
    // The round picks the aggregate by its remainder mod 4 and the column by its quotient, so 36
    // rounds cover all sixteen pairs at least twice. Round 22 gives aggregate 2, the sum, on
    // column 1, the large integers.
    for (int round = 0; round < 36; ++round) {
        SCOPED_TRACE(trace(seed, round));
        const Path p = f.random_path(0, false, true);
        const size_t target = p.target();
        const Cells& cells = f.model.cells[target];
        const int which = round % 4;
        // The folded values of a row in ascending order of target row.
        auto sorted_targets = [&](size_t r) {
            std::vector<size_t> t = f.model.reached(p, r);
            // Floating-point addition depends on order, so the reference has to add in one fixed
            // order. Max, max, lowest gives infinity, while max, lowest, max gives max.
            std::sort(t.begin(), t.end());
            return t;
        };
        // Runs the round's aggregate on one column. The tag supplies just the type T, cell reads
        // the model, and constant draws the value to compare with.
        auto run = [&](auto tag, auto cell, size_t col, auto constant) {
            using T = decltype(tag);
            // Leaves out nulls, so they neither take part in an aggregate nor count in the
            // average's divisor.
            auto values = [&](size_t r) {
                std::vector<T> v;
                for (size_t t : sorted_targets(r))
                    if (auto x = cell(t))
                        v.push_back(T(*x));
                return v;
            };
            SubColumns<T> sub = f.link_operand(p).template column_operand<T>(col);
            switch (which) {
                case 0:
                case 1: {
                    auto agg = which == 0 ? std::unique_ptr<Subexpr>(std::make_unique<decltype(sub.minimum())>(
                                                sub.minimum()))
                                          : std::make_unique<decltype(sub.maximum())>(sub.maximum());
                    check_single_valued<T>(
                        f, *agg,
                        [&](size_t r) -> std::optional<T> {
                            std::vector<T> v = values(r);
                            if (v.empty())
                                return std::nullopt;
                            // NaN is dropped as long as another value remains, because comparisons
                            // with it are false and would make the result depend on order. If
                            // nothing else was reached, the result is NaN.
                            std::vector<T> numbers;
                            for (T x : v)
                                if (!(x != x))
                                    numbers.push_back(x);
                            if (numbers.empty())
                                return v[0]; // only NaN
                            return which == 0 ? *std::min_element(numbers.begin(), numbers.end())
                                              : *std::max_element(numbers.begin(), numbers.end());
                        },
                        constant);
                    break;
                }
                // Over no values the sum is 0, whereas minimum, maximum and average are null.
                case 2: {
                    auto agg = sub.sum();
                    check_single_valued<T>(
                        f, agg,
                        [&](size_t r) -> std::optional<T> {
                            if constexpr (std::is_integral_v<T>) {
                                // Adds in 128 bits so that the reference itself does not overflow,
                                // then keeps the low 64 bits. Twice the largest value is 2^64 - 2,
                                // which becomes -2.
                                __int128 sum = 0;
                                for (T x : values(r))
                                    sum += x;
                                return T(uint64_t(static_cast<unsigned __int128>(sum)));
                            }
                            else {
                                // Adds in T itself, so two float maxima give infinity here,
                                // although their average stays finite.
                                T sum = 0;
                                for (T x : values(r))
                                    sum += x;
                                return sum;
                            }
                        },
                        constant);
                    break;
                }
                default: {
                    auto agg = sub.average();
                    check_single_valued<double>(
                        f, agg,
                        [&](size_t r) -> std::optional<double> {
                            std::vector<T> v = values(r);
                            if (v.empty())
                                return std::nullopt;
                            // Values are converted to double before they are added, so large
                            // integers do not wrap as they do in the sum.
                            double sum = 0;
                            for (T x : v)
                                sum += double(x);
                            return sum / double(v.size());
                        },
                        [&]() -> std::optional<double> { return f.chance(0.1) ? std::nullopt : constant(); });
                    break;
                }
            }
        };
        auto small = [&]() -> std::optional<int64_t> { return int64_t(f.pick(11)) - 5; };
        // Halves from -3 to 3, which float represents exactly, so converting the constant to the
        // compared type does not change it.
        auto small_floating = [&]() -> std::optional<double> { return double(int(f.pick(13)) - 6) / 2; };
        switch ((round / 4) % 4) {
            case 0:
                run((long long)0, [&](size_t t) { return cells.i[t]; }, c_i, small);
                break;
            case 1:
                run((long long)0, [&](size_t t) { return std::optional<int64_t>(cells.big[t]); }, c_big, small);
                break;
            case 2:
                run(float(), [&](size_t t) { return cells.f[t]; }, c_f, small_floating);
                break;
            default:
                run(double(), [&](size_t t) { return cells.d[t]; }, c_d, small_floating);
                break;
        }
    }
}

// Sizes of strings and binaries of the row itself (eight rows per evaluation),
// through single links (one value) and through lists (one per row reached).
TEST(QueryCountModel, Sizes)
{
    const uint64_t seed = test::test_seed();
    Fixture f(seed);
    const size_t rows = table_rows[0];
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(trace(seed, round));
        const Path p = f.random_path(0, true, false);
        const bool binary = round % 2;
        // Lays the whole path on table 0's chain, so the column operand created below reads the
        // column in the table at the path's end.
        const size_t target = f.apply_steps(p, p.steps.size());
        const Cells& cells = f.model.cells[target];
        std::unique_ptr<Subexpr> size;
        if (binary)
            size = std::make_unique<SizeOperator<Size<BinaryData>>>(
                f.tables[0]->column_operand<BinaryData>(c_bin).clone(nullptr));
        else
            size = std::make_unique<SizeOperator<Size<StringData>>>(
                f.tables[0]->column_operand<StringData>(c_s).clone(nullptr));
        // A null value has a null size, an empty one has size 0. Strings count in bytes, so the
        // three two-byte characters give 6.
        auto size_of = [&](size_t t) -> std::optional<int64_t> {
            const std::optional<std::string>& v = binary ? cells.bin[t] : cells.s[t];
            return v ? std::optional<int64_t>(v->size()) : std::nullopt;
        };
        // The sizes a row gives, and whether they are a list.
        auto expected = [&](size_t r) -> std::pair<std::vector<std::optional<int64_t>>, bool> {
            // Must come before the test of single(), which is true for a path without steps as
            // well.
            if (p.steps.empty())
                return {{size_of(r)}, false};
            std::vector<std::optional<int64_t>> out;
            for (size_t t : f.model.reached(p, r))
                out.push_back(size_of(t));
            // A null link on a single path yields one null, which a null constant can equal. An
            // empty list yields no value at all, so it matches nothing, not even null.
            if (p.single())
                return {out.empty() ? std::vector<std::optional<int64_t>>{std::nullopt} : out, false};
            return {out, true};
        };
        Value<long long> got;
        for (size_t r = 0; r < rows; ++r) {
            size->evaluate(r, got);
            auto [want, list] = expected(r);
            ASSERT_EQ(got.m_from_link_list, list) << "row " << r;
            if (p.steps.empty()) {
                // Eight sizes; those past the table's end are null.
                ASSERT_EQ(got.m_values, 8u);
                // Evaluation starts at each row and not just at multiples of eight. At row 1098 of
                // 1100 this compares two entries.
                for (size_t k = 0; k < std::min<size_t>(8, rows - r); ++k)
                    ASSERT_TRUE(same(entry(got, k), size_of(r + k))) << "row " << r + k;
                continue;
            }
            std::vector<std::optional<int64_t>> values;
            for (size_t k = 0; k < got.m_values; ++k)
                values.push_back(entry(got, k));
            // Compares the lists regardless of order, duplicates included; nullopt sorts before
            // the numbers.
            std::sort(values.begin(), values.end());
            std::sort(want.begin(), want.end());
            ASSERT_EQ(values, want) << "row " << r;
        }
        const Op op = Op(f.pick(6));
        const std::optional<int64_t> c = f.chance(0.1) ? std::nullopt : std::optional<int64_t>(f.pick(8));
        std::unique_ptr<Subexpr> left = c ? std::unique_ptr<Subexpr>(std::make_unique<Value<long long>>(*c))
                                          : std::make_unique<Value<null>>();
        Query q(make_compare<long long>(op, std::move(left), size->clone(nullptr)));
        std::vector<size_t> want;
        for (size_t r = 0; r < rows; ++r) {
            auto [values, list] = expected(r);
            // One matching value is enough. Sizes 1 and 2 against constant 1 satisfy both eq and
            // ne, and a row without values satisfies no op.
            if (std::any_of(values.begin(), values.end(), [&](auto v) { return holds(op, c, v); }))
                want.push_back(r);
        }
        ASSERT_EQ(test::found_rows(q), want);
    }
}

TEST(QueryCountModel, SubQueryCounts)
{
    const uint64_t seed = test::test_seed();
    Fixture f(seed);
    // Each probe of a sub-query is a search of its own: fewer rounds.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(trace(seed, round));
        const Path p = f.random_path(0, false, true);
        // The condition applies to the rows the path ends in, so it is drawn for the path's target
        // table.
        const Sub sub = f.random_sub(p.target(), true);
        SubQueryCount count = f.subquery_count(p, f.engine_sub(sub));
        check_single_valued<long long>(
            f, count,
            [&](size_t r) {
                // Counts over the routes, so a satisfying row that is reached twice adds two.
                int64_t n = 0;
                for (size_t t : f.model.reached(p, r))
                    n += f.satisfies(sub, t);
                return std::optional<int64_t>(n);
            },
            [&]() -> std::optional<int64_t> { return int64_t(f.pick(4)); }, 1);
    }
}

} // namespace test_query_count_model
