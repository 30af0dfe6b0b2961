/*
 * Checks Query against a plain model and against results worked out by hand. The random tests keep
 * the same rows twice, in a Table and in a vector of optional cells, and the same conditions
 * twice, as a Query and as a list of Cond, then expect both sides to pick the same rows. Fixture
 * writes both copies of the data, add() hands a condition to the query, and holds() gives the
 * model's answer for one cell. The other tests pin down range ends, builder errors, moved and
 * removed columns, node chains, aggregates and the metrics a group records.
 */
#include "core/column/column_integer.hpp"
#include "core/exceptions.hpp"
#include "core/group/group.hpp"
#include "core/query/query.hpp"
#include "core/query/query_engine.hpp"
#include "core/table/table.hpp"
#include "core/util/metrics.hpp"

#include "test/support/test_allocator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace ombix;

namespace test_query {
using ombix::test::TestAllocator;

namespace {

// The largest size_t. It is both the "no row" result of a find and the open value for an end or a
// limit.
constexpr size_t npos = size_t(-1);
using Cell = std::optional<int64_t>;

// eq_null has to stay last: random_cond() casts 0..5 to an Op and so reaches the six comparisons
// but not eq_null, which it sets apart for nullable columns.
enum class Op { eq, ne, gt, ge, lt, le, eq_null };

struct Cond {
    size_t col;
    Op op;
    int64_t value;
};

/// The plain reading of one condition on one cell.
bool holds(const Cond& c, const Cell& v)
{
    // A null cell fails eq and the four orders but satisfies ne, since null differs from every
    // integer. With value 5, a null cell gives true for ne and false for le.
    switch (c.op) {
        case Op::eq_null:
            return !v;
        case Op::eq:
            return v && *v == c.value;
        case Op::ne:
            return !v || *v != c.value;
        case Op::gt:
            return v && *v > c.value;
        case Op::ge:
            return v && *v >= c.value;
        case Op::lt:
            return v && *v < c.value;
        case Op::le:
            return v && *v <= c.value;
    }
    return false;
}

// The query side of holds(). The two switches must agree case by case, or the random tests compare
// different conditions.
void add(Query& q, const Cond& c)
{
    switch (c.op) {
        case Op::eq:
            q.equal(c.col, c.value);
            break;
        case Op::ne:
            q.not_equal(c.col, c.value);
            break;
        case Op::gt:
            q.greater(c.col, c.value);
            break;
        case Op::ge:
            q.greater_equal(c.col, c.value);
            break;
        case Op::lt:
            q.less(c.col, c.value);
            break;
        case Op::le:
            q.less_equal(c.col, c.value);
            break;
        case Op::eq_null:
            // c.value is ignored here, as it is in holds(); the null() argument makes this a test
            // for null.
            q.equal(c.col, null());
            break;
    }
}

/// Columns: 0 "a" Int, 1 "b" Int nullable, 2 "c" Int (0..3), 3 "d" Bool,
/// 4 "e" Int nullable (wide values), 5 "s" String.
struct Fixture {
    // Declared before the table, so it is destroyed after the table that was created on it.
    TestAllocator alloc;
    TableRef table = Table::create(alloc);
    // The model: five cells a row, for columns 0 to 4. Flags are kept as 0 or 1, and the string
    // column has no cell because no random condition uses it.
    std::vector<std::vector<Cell>> rows;

    Fixture()
    {
        table->add_column(type_Int, "a");
        table->add_column(type_Int, "b", true);
        table->add_column(type_Int, "c");
        table->add_column(type_Bool, "d");
        table->add_column(type_Int, "e", true);
        table->add_column(type_String, "s");
    }

    // Meant for a table without rows. The new rows go in at the front while the model is replaced,
    // so a second call would leave old rows in the table that the model doesn't know.
    void fill(size_t n, std::mt19937_64& rng)
    {
        table->insert_empty_row(0, n);
        rows.assign(n, std::vector<Cell>(5));
        for (size_t r = 0; r < n; ++r) {
            auto& row = rows[r];
            row[0] = int64_t(rng() % 100) - 20;
            row[1] = rng() % 5 == 0 ? Cell() : Cell(int64_t(rng() % 40));
            row[2] = int64_t(rng() % 4);
            row[3] = int64_t(rng() % 2);
            // One row in eight is null and one in eight holds each end of the int64_t range; the
            // rest lie in -1000..999. The extremes make the column wide and meet the extreme
            // constants of random_cond().
            const uint64_t k = rng() % 8;
            row[4] = k == 0 ? Cell() : k == 1 ? Cell(INT64_MIN) : k == 2 ? Cell(INT64_MAX)
                                                               : Cell(int64_t(rng() % 2000) - 1000);
            table->set_int(0, r, *row[0]);
            if (row[1])
                table->set_int(1, r, *row[1]);
            else
                table->set_null(1, r);
            table->set_int(2, r, *row[2]);
            table->set_bool(3, r, *row[3] != 0);
            if (row[4])
                table->set_int(4, r, *row[4]);
            else
                table->set_null(4, r);
        }
    }
};

// Constants come from a range slightly wider than the column's values, except for the flag, so
// that some conditions match no row or all of them. Column 2 holds 0..3, for example, and its
// constants run from -1 to 4.
Cond random_cond(std::mt19937_64& rng)
{
    const size_t col = rng() % 5;
    Op op = Op(rng() % 6);
    const bool nullable = col == 1 || col == 4;
    // Null tests are drawn for columns 1 and 4 alone, because building one on a column that isn't
    // nullable throws, as BuilderErrors checks.
    if (nullable && rng() % 8 == 0)
        op = Op::eq_null;
    int64_t value;
    switch (col) {
        case 0:
            value = int64_t(rng() % 120) - 30;
            break;
        case 1:
            value = int64_t(rng() % 44) - 2;
            break;
        case 2:
            value = int64_t(rng() % 6) - 1;
            break;
        case 3:
            value = int64_t(rng() % 2);
            break;
        default: {
            const uint64_t k = rng() % 6;
            value = k == 0 ? INT64_MIN : k == 1 ? INT64_MAX : int64_t(rng() % 2400) - 1200;
        }
    }
    // The ends of the range, on any column.
    if (rng() % 10 == 0)
        value = rng() % 2 ? INT64_MIN : INT64_MAX;
    return {col, op, value};
}

} // namespace

// Random conjunctions, some inside nested groups, over a table of several
// leaves per column, against a row-by-row evaluation.
TEST(Query, RandomConjunctionsAgreeWithRowByRowEvaluation)
{
    // The seed goes into the trace so that a failing run can be repeated with the same rows and
    // conditions.
    const uint64_t seed = ombix::test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Fixture f;
    f.fill(2600, rng);
    const size_t n = f.rows.size();

    for (int round = 0; round < 150; ++round) {
        Query q(*f.table);
        std::vector<Cond> conds;
        const size_t count = 1 + rng() % 4;
        // Number of groups still open. Every condition is joined by "and", so the nesting can't
        // change the result and the model may stay a flat list.
        int open = 0;
        for (size_t i = 0; i < count; ++i) {
            // A group is opened just before a condition is added and closed just after one, so no
            // group is ever empty.
            if (rng() % 4 == 0) {
                q.group();
                ++open;
            }
            conds.push_back(random_cond(rng));
            add(q, conds.back());
            if (open > 0 && rng() % 3 == 0) {
                q.end_group();
                --open;
            }
        }
        // Closes what the loop left open, so that validate() sees balanced groups.
        while (open-- > 0)
            q.end_group();
        ASSERT_EQ(q.validate(), "");

        auto matches = [&](size_t r) {
            for (const Cond& c : conds)
                if (!holds(c, f.rows[r][c.col]))
                    return false;
            return true;
        };
        // start and end can reach n + 9, past the last row, and end can fall before start. The
        // limit can be 0. In such cases the model's loop simply takes no row.
        const size_t start = rng() % 3 == 0 ? rng() % (n + 10) : 0;
        const size_t end = rng() % 3 == 0 ? rng() % (n + 10) : npos;
        const size_t limit = rng() % 3 == 0 ? rng() % 50 : npos;
        SCOPED_TRACE(q.get_description() + " start " + std::to_string(start) + " end " + std::to_string(end) +
                     " limit " + std::to_string(limit));

        std::vector<int64_t> expected;
        for (size_t r = start; r < std::min(end, n) && expected.size() < limit; ++r)
            if (matches(r))
                expected.push_back(int64_t(r));
        // find() is given a start and nothing else, so its expected row ignores end and limit. It
        // can differ from the first entry of expected, for instance when limit is 0.
        size_t first = npos;
        for (size_t r = start; r < n; ++r)
            if (matches(r)) {
                first = r;
                break;
            }

        EXPECT_EQ(q.find(start), first);
        EXPECT_EQ(q.count(start, end, limit), expected.size());
        Column<int64_t> out(Allocator::default_instance(), Column<int64_t>::create(Allocator::default_instance()));
        q.find_all(out, start, end, limit);
        std::vector<int64_t> got;
        for (size_t i = 0; i < out.size(); ++i)
            got.push_back(out.get(i));
        // The column's nodes are released by hand, once the values have been copied into got.
        out.destroy();
        EXPECT_EQ(got, expected);

        // A copy searches the same; the original again gives the same.
        Query copy(q);
        EXPECT_EQ(copy.count(start, end, limit), expected.size());
        EXPECT_EQ(q.find(start), first);
    }
}

// Every integer is >= INT64_MIN and <= INT64_MAX, so these conditions look as if they were true
// everywhere. On a nullable column they must still drop the nulls; on column 0, which has none,
// they keep all 40 rows.
TEST(Query, EndsOfTheRangeStillRejectNulls)
{
    Fixture f;
    std::mt19937_64 rng(7);
    f.fill(40, rng);
    size_t non_null = 0;
    for (auto& row : f.rows)
        non_null += row[4] ? 1 : 0;
    // Without at least one null in column 4 the counts below would hold even if nulls were let
    // through.
    ASSERT_LT(non_null, f.rows.size());

    EXPECT_EQ(Query(*f.table).greater_equal(4, INT64_MIN).count(), non_null);
    EXPECT_EQ(Query(*f.table).less_equal(4, INT64_MAX).count(), non_null);
    EXPECT_EQ(Query(*f.table).greater_equal(0, INT64_MIN).count(), f.rows.size());
    EXPECT_EQ(Query(*f.table).greater_equal(4, INT64_MIN).get_description(), "e >= -9223372036854775808");
    EXPECT_EQ(Query(*f.table).less_equal(4, INT64_MAX).get_description(), "e <= 9223372036854775807");
    // The condition is a node of the chain: it joins the others.
    EXPECT_EQ(Query(*f.table).less_equal(4, INT64_MAX).equal(4, null()).count(), 0u);
}

TEST(Query, RangesPastTheEnd)
{
    Fixture f;
    std::mt19937_64 rng(3);
    f.fill(10, rng);
    Query all(*f.table);
    // Ten rows, so 9 is the last valid index. A start at or past 10 finds nothing, a reversed
    // range such as 5..3 is empty, and an end of 50 is cut to 10.
    EXPECT_EQ(all.find(9), 9u);
    EXPECT_EQ(all.find(10), npos);
    EXPECT_EQ(all.find(25), npos);
    EXPECT_EQ(all.count(25), 0u);
    EXPECT_EQ(all.count(5, 3), 0u);
    EXPECT_EQ(all.count(0, 50), 10u);
    // Rows 2..9 make eight candidates, of which the limit keeps four.
    EXPECT_EQ(all.count(2, npos, 4), 4u);

    Query some(*f.table);
    // Column 2 holds 0..3, so this matches every row. The same ranges are now searched with a
    // condition node in place.
    some.greater_equal(2, 0);
    EXPECT_EQ(some.find(25), npos);
    EXPECT_EQ(some.count(25), 0u);
    EXPECT_EQ(some.count(0, 50), 10u);
    Column<int64_t> out(Allocator::default_instance(), Column<int64_t>::create(Allocator::default_instance()));
    // The first call adds nothing, the second adds rows 8 and 9 to the same column, hence the size
    // of 2.
    some.find_all(out, 25);
    all.find_all(out, 8, 50);
    EXPECT_EQ(out.size(), 2u);
    out.destroy();

    Fixture empty;
    EXPECT_EQ(Query(*empty.table).find(0), npos);
    EXPECT_EQ(Query(*empty.table).count(), 0u);
}

// A query without conditions takes every row of its range, whatever the
// range's length and the rows the caller's column holds already.
TEST(Query, FindAllWithoutConditionsTakesTheWholeRange)
{
    Fixture f;
    // The rows' contents don't matter without conditions, so fill() is skipped and the model stays
    // empty.
    f.table->insert_empty_row(0, 2600);
    // held is the number of entries the output column has before the search.
    struct Case {
        size_t start, end, limit, held;
    };
    // The limit bounds the size of the whole column, held entries included. {10, npos, 700, 5}
    // adds 695 rows, 10 to 704; {0, npos, 300, 300} adds none; and with 400 held and a limit of
    // 300 the column stays at 400.
    const Case cases[] = {{0, npos, npos, 0},   {0, 256, npos, 0},  {0, 257, npos, 0},   {3, 2600, 1000, 0},
                          {255, 1300, npos, 0}, {0, npos, 513, 0},  {0, npos, 300, 300}, {0, npos, 300, 400},
                          {10, npos, 700, 5},   {2599, npos, 7, 0}, {40, 40, npos, 0},   {2700, npos, npos, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.start) + " end " + std::to_string(c.end) + " limit " +
                     std::to_string(c.limit) + " held " + std::to_string(c.held));
        Column<int64_t> out(Allocator::default_instance(), Column<int64_t>::create(Allocator::default_instance()));
        std::vector<int64_t> expected;
        for (size_t i = 0; i < c.held; ++i) {
            // -1 is no row index, so an entry that was overwritten or moved shows up in the
            // comparison.
            out.append(-1);
            expected.push_back(-1);
        }
        for (size_t r = c.start; r < std::min(c.end, size_t(2600)) && expected.size() < c.limit; ++r)
            expected.push_back(int64_t(r));
        Query(*f.table).find_all(out, c.start, c.end, c.limit);
        std::vector<int64_t> got;
        for (size_t i = 0; i < out.size(); ++i)
            got.push_back(out.get(i));
        out.destroy();
        EXPECT_EQ(got, expected);
    }
}

TEST(Query, BuilderErrors)
{
    Fixture f;
    std::mt19937_64 rng(1);
    f.fill(20, rng);

    Query q(*f.table);
    q.equal(0, 5);
    const size_t before = q.count();
    // The inner try checks the kind of error and throws it again, so that EXPECT_THROW still sees
    // it. Column 5 is a string and the constant an integer.
    EXPECT_THROW(
        try { q.equal(5, 1); } catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), LogicError::type_mismatch);
            throw;
        },
        LogicError);
    EXPECT_THROW(q.equal(0, null()), LogicError);
    // A builder call that throws must leave the query as it was: same count, same description.
    EXPECT_EQ(q.count(), before);
    EXPECT_EQ(q.get_description(), "a == 5");

    Query unbalanced(*f.table);
    // The stray end_group() doesn't throw. The error is kept and reported by validate(), and the
    // condition added afterwards doesn't clear it.
    unbalanced.end_group().equal(0, 1);
    EXPECT_EQ(unbalanced.validate(), "Unbalanced group");
    // A query without conditions gets this message from validate(), yet it can be searched, as
    // RangesPastTheEnd does.
    EXPECT_EQ(Query(*f.table).validate(), "Syntax error");

    // and_query with an empty query changes nothing; with conditions it adds them.
    Query base(*f.table);
    base.equal(2, 1);
    base.and_query(Query(*f.table));
    EXPECT_EQ(base.get_description(), "c == 1");
    Query other(*f.table);
    other.greater(0, 10);
    base.and_query(std::move(other));
    EXPECT_EQ(base.get_description(), "c == 1 and a > 10");
}

TEST(Query, StaleAndDetached)
{
    Fixture f;
    std::mt19937_64 rng(2);
    f.fill(30, rng);
    Query q(*f.table);
    q.greater(2, 1);
    const size_t n = q.count();

    // A column that moves keeps its condition; one that goes fails the search.
    f.table->insert_column(0, type_Int, "z");
    // Inserting "z" in front shifts "c" from 2 to 3, and the query built on index 2 must follow
    // it.
    EXPECT_EQ(q.count(), n);
    f.table->remove_column(3); // "c", now at 3
    // Written as a try block so that the kind can be checked; ADD_FAILURE covers the case where
    // nothing is thrown.
    try {
        q.count();
        ADD_FAILURE() << "no exception";
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::column_does_not_exist);
    }

    Query d(*f.table);
    // After the insertion and the removal the columns start z, a, b, so index 1 is now "a".
    d.equal(1, 1);
    f.table->detach();
    // With a limit of 0 the answer is 0 without an error even on a detached table. The same query
    // with an open limit throws.
    EXPECT_EQ(d.count(0, npos, 0), 0u);
    EXPECT_THROW(d.count(), LogicError);
    EXPECT_THROW(d.find(), LogicError);
}

// Every node of a chain sees the whole chain, itself first.
TEST(Query, GatheredChains)
{
    Fixture f;
    std::mt19937_64 rng(4);
    f.fill(5, rng);
    Query q(*f.table);
    q.equal(0, 1).equal(2, 1).equal(1, 1);
    // init() must come first: the test reads m_children straight after it. The pointers below
    // belong to the query's chain, so q has to outlive them.
    q.init();
    ParentNode* a = q.root_node();
    ParentNode* b = a->m_child.get();
    ParentNode* c = b->m_child.get();
    EXPECT_EQ(a->m_children, (std::vector<ParentNode*>{a, b, c}));
    EXPECT_EQ(b->m_children, (std::vector<ParentNode*>{b, a, c}));
    EXPECT_EQ(c->m_children, (std::vector<ParentNode*>{c, a, b}));
    // An empty range, start equal to end, gives npos.
    EXPECT_EQ(a->find_first_local(3, 3), npos);
}

// A column of zeros is a width-0 leaf: the bounds settle every condition.
TEST(Query, WidthZeroLeaves)
{
    TestAllocator alloc;
    TableRef t = Table::create(alloc);
    t->add_column(type_Int, "z");
    t->insert_empty_row(0, 1500);
    // count is the expected number of matches over all 1500 rows. As the cells are equal, it is
    // either 1500 or 0.
    struct Case {
        std::function<void(Query&)> add;
        size_t count;
    };
    const std::vector<Case> cases = {
        {[](Query& q) { q.equal(0, 0); }, 1500},     {[](Query& q) { q.equal(0, 3); }, 0},
        {[](Query& q) { q.not_equal(0, 0); }, 0},    {[](Query& q) { q.not_equal(0, -3); }, 1500},
        {[](Query& q) { q.greater(0, -1); }, 1500},  {[](Query& q) { q.greater(0, 0); }, 0},
        {[](Query& q) { q.less(0, 1); }, 1500},      {[](Query& q) { q.less(0, 0); }, 0},
        {[](Query& q) { q.equal(0, 0).less(0, 1); }, 1500},
    };
    for (const Case& c : cases) {
        Query q(*t);
        c.add(q);
        EXPECT_EQ(q.count(), c.count) << q.get_description();
        // The range holds 1000 rows, so the limit of 600 decides: 600 when the condition matches,
        // otherwise 0.
        EXPECT_EQ(q.count(100, 1100, 600), std::min<size_t>(c.count, 600)) << q.get_description();
        EXPECT_EQ(q.find(1499), c.count ? 1499 : npos) << q.get_description();
    }
}

// Sums and extremes of a source column over the matches, through the kernel
// (lone condition on the source itself) and through the per-match routines.
TEST(Query, AggregatesOverASourceColumn)
{
    const uint64_t seed = ombix::test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Fixture f;
    f.fill(2200, rng);
    // The casts must fit how the columns were added: "a" isn't nullable and is a Column<int64_t>,
    // "b" is nullable and stores optional values.
    const auto& a_col = static_cast<const Column<int64_t>&>(f.table->get_column_base(0));
    const auto& b_col = static_cast<const Column<util::Optional<int64_t>>&>(f.table->get_column_base(1));
    SequentialGetter<Column<int64_t>> a_getter(&a_col);
    SequentialGetter<Column<util::Optional<int64_t>>> b_getter(&b_col);

    for (int round = 0; round < 40; ++round) {
        std::vector<Cond> conds;
        for (size_t i = 0, n = 1 + rng() % 2; i < n; ++i)
            conds.push_back(random_cond(rng));
        const bool nullable_source = rng() % 2;
        const size_t src = nullable_source ? 1 : 0;
        for (Action action : {Action::Sum, Action::Max, Action::Min}) {
            Query q(*f.table);
            for (const Cond& c : conds)
                add(q, c);
            SCOPED_TRACE(q.get_description() + (nullable_source ? " over b" : " over a"));
            // best starts at the worst value for the action. The sources hold -20..79 or 0..39, so
            // the first row taken replaces it and sets best_row.
            int64_t sum = 0, best = action == Action::Max ? INT64_MIN : INT64_MAX;
            size_t taken = 0, best_row = npos;
            for (size_t r = 0; r < f.rows.size(); ++r) {
                bool ok = true;
                for (const Cond& c : conds)
                    ok = ok && holds(c, f.rows[r][c.col]);
                // A row whose source cell is null counts for nothing, not even in the match count,
                // although its conditions hold.
                const Cell v = f.rows[r][src];
                if (!ok || !v)
                    continue;
                ++taken;
                sum += *v;
                // The comparison is strict, so among equal extremes the first row stays.
                // m_minmax_index is held to the same rule.
                if (action == Action::Max ? *v > best : *v < best) {
                    best = *v;
                    best_row = r;
                }
            }
            // aggregate_internal() is called directly with the root node, so the test prepares the
            // query itself.
            q.init();
            QueryState<int64_t> state(action);
            SequentialGetterBase* getter = nullable_source ? static_cast<SequentialGetterBase*>(&b_getter) : &a_getter;
            q.aggregate_internal(action, type_Int, nullable_source, q.root_node(), &state, 0, npos, getter);
            EXPECT_EQ(state.m_match_count, taken);
            if (action == Action::Sum) {
                EXPECT_EQ(state.m_state, sum);
            }
            else if (taken != 0) {
                // The extreme and its row are compared after at least one match; with none there
                // is no row to name.
                EXPECT_EQ(state.m_state, best);
                EXPECT_EQ(state.m_minmax_index, best_row);
            }
        }
    }
}

namespace {

/// Holds one table's top ref for a group, as the group's table list would.
struct GroupSlot : Table::Parent {
    // Not owned. It is handed out by owning_group(), which links the table to the group's metrics.
    Group* group;
    // The current top ref, replaced through update_child_ref(). The index is ignored because the
    // slot has a single table.
    NodeRef ref;
    GroupSlot(Group& g, NodeRef r) : group(&g), ref(r) {}
    void update_child_ref(size_t, NodeRef new_ref) override { ref = new_ref; }
    NodeRef get_child_ref(size_t) const noexcept override { return ref; }
    std::pair<NodeRef, size_t> get_child_ref_and_index(size_t) const noexcept override { return {0, 0}; }
    Group* owning_group() noexcept override { return group; }
};

} // namespace

// Searches of a table in a group that keeps metrics are timed under the
// query's description.
TEST(Query, SearchesAreTimedInTheGroupsMetrics)
{
    TestAllocator alloc;
    Group group;
    auto m = std::make_shared<metrics::Metrics>();
    group.set_metrics(m);
    GroupSlot slot(group, Table::make_empty_table_nodes(alloc));
    {
        TableRef t(new Table(alloc));
        // The slot is passed as the parent, which ties this table to the group. The inner block
        // ends the table's use before the records are read.
        t->init_from_ref(slot.ref, &slot, 0);
        t->add_column(type_Int, "n");
        t->insert_empty_row(0, 4);
        Query q(*t);
        q.greater(0, -1);
        EXPECT_EQ(q.count(), 4u);
        EXPECT_EQ(q.find(2), 2u);
        // Even a search with a limit of 0 must leave a record, described as TRUEPREDICATE because
        // it has no conditions.
        Query(*t).count(0, npos, 0);
        Column<int64_t> rows(alloc, Column<int64_t>::create(alloc));
        q.find_all(rows);
        EXPECT_EQ(rows.size(), 4u);
        rows.destroy();
        t->detach();
    }
    const auto& records = m->get_query_records();
    // One record for each of the four searches, in call order: count, find, the unconditional
    // count, find_all. The assertion stops the test before a shorter list is indexed.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].get_description(), "n > -1");
    EXPECT_EQ(records[0].get_kind(), metrics::QueryRecord::Kind::count);
    EXPECT_EQ(records[1].get_kind(), metrics::QueryRecord::Kind::find);
    EXPECT_EQ(records[2].get_description(), "TRUEPREDICATE");
    EXPECT_EQ(records[3].get_description(), "n > -1");
    EXPECT_EQ(records[3].get_kind(), metrics::QueryRecord::Kind::find_all);
}

} // namespace test_query
