/*
 * Checks the query engine against plain C++ evaluation of the same conditions, and then checks
 * builder errors, descriptions, column changes and repeated searches. A random tree of conditions
 * takes two paths: add_conjunction and its helpers turn it into Query calls, while holds evaluates
 * it on Row copies of the table's data. Both paths must find the same rows, so a new kind of
 * condition has to be added to random_leaf, add_leaf and holds together. Fixture keeps the table
 * and its Row copies in step, row for row. The later tests use small hand-made tables with counts
 * and texts worked out in advance.
 */
#include "core/column/column_basic.hpp"
#include "core/exceptions.hpp"
#include "core/query/query.hpp"
#include "core/query/query_engine_logic.hpp"
#include "core/table/table.hpp"

#include "test/support/query_test_util.hpp"
#include "test/support/test_allocator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace ombix;

namespace test_query_logic {
using ombix::test::TestAllocator;

namespace {

// Stands for "no match" when a find returns it, and for "no bound" when passed as an end or a
// limit.
constexpr size_t npos = size_t(-1);

using test::from_bits;

// Compares the bytes because a null is stored as one particular NaN: == on it is false even
// against itself, and isnan could not tell it from nan_f or nan_d. The memcpy reads the bits
// without breaking the aliasing rules.
template <class T>
bool is_null_bits(T v)
{
    if constexpr (sizeof(T) == 4) {
        uint32_t b;
        std::memcpy(&b, &v, 4);
        return b == 0x7FC000AAu;
    }
    else {
        uint64_t b;
        std::memcpy(&b, &v, 8);
        return b == 0x7FF80000000000AAull;
    }
}

// The bit patterns here must stay the same as those in is_null_bits, otherwise the reference would
// treat these cells as ordinary NaNs.
const float null_f = from_bits<float>(0x7FC000AA);
const double null_d = from_bits<double>(0x7FF80000000000AA);
// Quiet NaNs that are not the null pattern.
const float nan_f = from_bits<float>(0x7FC00001);
const double nan_d = from_bits<double>(0x7FF8000000000001);

// The order matters twice: random_leaf casts a number from 0 to 5 to an Op, and add_leaf uses the
// Op as an index into lists written in this same order.
enum class Op { eq, ne, gt, ge, lt, le };

// Applies the built-in operator with no null handling. For floating types a NaN on either side
// therefore makes every operator false except ne, and -0.0 equals 0.0. It also serves integers and
// the seconds and nanoseconds pairs of timestamps.
template <class T>
bool ieee(Op op, T a, T b)
{
    switch (op) {
        case Op::eq:
            return a == b;
        case Op::ne:
            return a != b;
        case Op::gt:
            return a > b;
        case Op::ge:
            return a >= b;
        case Op::lt:
            return a < b;
        case Op::le:
            return a <= b;
    }
    return false;
}

/// The null rules: null equals null and nothing else, the strict orders never
/// match a null, the non-strict orders are the strict order or equality.
bool with_nulls(Op op, bool cell_null, bool constant_null, const std::function<bool()>& values)
{
    // Each Op returns inside this switch, so values() runs only when both sides are non-null, and
    // callers may dereference an optional in it. With a null cell and the constant 5, ne matches
    // while eq, gt, ge, lt and le do not; with null on both sides eq, ge and le match.
    if (constant_null || cell_null) {
        const bool both = cell_null && constant_null;
        switch (op) {
            case Op::eq:
            case Op::ge:
            case Op::le:
                return both;
            case Op::ne:
                return !both;
            case Op::gt:
            case Op::lt:
                return false;
        }
    }
    return values();
}

// Columns of the table of the differential test.
enum Col : size_t {
    // Each value is a column index, so the order must follow the add_column calls in Fixture's
    // constructor.
    c_int,     // Int
    c_nint,    // Int, nullable
    c_float,   // Float, nullable
    c_double,  // Double, nullable
    c_time,    // Timestamp, nullable
    c_pfloat,  // Float, not nullable (the null pattern stored there is a NaN)
    c_int2,    // Int
    c_pdouble, // Double, not nullable
    c_pfloat2, // Float, not nullable: the other side of two-column conditions
    c_pdouble2, // Double, not nullable: likewise
    c_count
};

// One table row as the test wrote it, read by holds in place of the table. Nulls are an empty
// optional in n, the null bit pattern in f and d, and a null Timestamp in t; the same pattern in
// pf, pf2, pd or pd2 is just a NaN.
struct Row {
    int64_t i;
    std::optional<int64_t> n;
    float f;
    double d;
    Timestamp t;
    float pf;
    int64_t j;
    double pd;
    float pf2;
    double pd2;
};

// One condition, where kind decides which of the other fields count: col2 is used by the
// two-column kinds alone, and i, f, d and t each by the value kind of their type. int_null and
// even ignore op.
struct Leaf {
    enum Kind { int_value, int_null, float_value, double_value, time_value, two_int, two_float, two_double, even };
    Kind kind;
    Op op;
    size_t col;
    size_t col2;
    int64_t i;
    float f;
    double d;
    Timestamp t;
};

// A tree of conditions. A leaf uses cond and has no children, negate uses children[0] alone, and
// all and any combine all of their children.
struct Node {
    enum Kind { leaf, all, any, negate };
    Kind kind;
    Leaf cond;
    std::vector<Node> children;
};

/// A query expression of its own: the rows whose integer column is even.
class EvenExpression final : public Expression {
public:
    // The default column 0 is c_int, the column that holds reads as row.i for Leaf::even. The two
    // must agree or the random trees would be compared on different data.
    explicit EvenExpression(size_t column = 0)
        : m_column(column)
    {
    }
    // Searches the half-open range from start to end and returns npos when nothing in it matches.
    // Negative values work too: -2 % 2 is 0, while -3 % 2 is -1 and so is not taken for even.
    size_t find_first(size_t start, size_t end) override
    {
        for (size_t r = start; r < end; ++r) {
            if (m_table->get_int(m_column, r) % 2 == 0)
                return r;
        }
        return npos;
    }
    void set_table(const Table* table) override { m_table = table; }
    void verify_column() const override {}
    const Table* base_table() const override { return m_table; }
    // The text is fixed whatever m_column is, so it fits the data only where the chosen column is
    // named "i".
    std::string describe(SerialisationState&) const override { return "i is even"; }
    std::unique_ptr<Expression> clone(QueryNodeHandoverPatches*) const override
    {
        // The copy takes both the table pointer and the column with it, so a copied expression can
        // search the same table at once.
        return std::make_unique<EvenExpression>(*this);
    }
    void apply_handover_patch(QueryNodeHandoverPatches&, Group&) override {}

    // Not owned. It has to be set, by set_table or directly, before find_first runs.
    const Table* m_table = nullptr;
    size_t m_column;
};

// Reference result for a float or double cell. In a nullable column the null pattern follows the
// null rules, so null_f == null_f holds; in a non-nullable one it is an ordinary NaN, so the same
// comparison is false.
template <class T>
bool float_reference(Op op, T cell, T constant, bool nullable)
{
    if (!nullable)
        return ieee(op, cell, constant);
    return with_nulls(op, is_null_bits(cell), is_null_bits(constant), [&] { return ieee(op, cell, constant); });
}

// Evaluates one condition on one row without using the query engine, which makes it the
// independent answer the engine is compared with.
bool holds(const Leaf& c, const Row& row)
{
    switch (c.kind) {
        case Leaf::int_value:
            if (c.col == c_int)
                return ieee(c.op, row.i, c.i);
            // An integer constant cannot be null here, so only the cell can be. The lambda
            // dereferences row.n, which with_nulls permits by calling it for non-null cells alone.
            return with_nulls(c.op, !row.n, false, [&] { return ieee(c.op, *row.n, c.i); });
        case Leaf::int_null:
            return !row.n;
        case Leaf::float_value:
            return c.col == c_float ? float_reference(c.op, row.f, c.f, true)
                                    : float_reference(c.op, row.pf, c.f, false);
        case Leaf::double_value:
            return c.col == c_double ? float_reference(c.op, row.d, c.d, true)
                                     : float_reference(c.op, row.pd, c.d, false);
        case Leaf::time_value:
            return with_nulls(c.op, row.t.is_null(), c.t.is_null(), [&] {
                // Pairs compare by seconds first and by nanoseconds only when the seconds are
                // equal, so (1, 500) is above (1, 0) and below (2, 0). They are built inside the
                // lambda so that a null timestamp is not asked for its parts.
                const auto a = std::make_pair(row.t.get_seconds(), row.t.get_nanoseconds());
                const auto b = std::make_pair(c.t.get_seconds(), c.t.get_nanoseconds());
                return ieee(c.op, a, b);
            });
        case Leaf::two_int:
            return ieee(c.op, row.i, row.j);
        case Leaf::two_float:
            return ieee(c.op, row.pf, row.pf2);
        case Leaf::two_double:
            return ieee(c.op, row.pd, row.pd2);
        case Leaf::even:
            return row.i % 2 == 0;
    }
    return false;
}

// Combines the results with two-valued logic: a comparison that fails on a null is plainly false,
// so its negation is true. For a null n, "n > 3" is false and NOT of it matches the row.
bool holds(const Node& node, const Row& row)
{
    switch (node.kind) {
        case Node::leaf:
            return holds(node.cond, row);
        case Node::all:
            for (const Node& c : node.children)
                if (!holds(c, row))
                    return false;
            return true;
        case Node::any:
            for (const Node& c : node.children)
                if (holds(c, row))
                    return true;
            return false;
        case Node::negate:
            return !holds(node.children[0], row);
    }
    return false;
}

// Turns one Leaf into the matching Query call. Any change in what a kind means here needs the same
// change in holds.
void add_leaf(Query& q, const Leaf& c)
{
    // Picks the adder by position, so each list below must run eq, ne, gt, ge, lt, le. The lambdas
    // capture by reference, which is fine because the chosen one runs before the list is
    // destroyed.
    auto by_op = [&](auto&& adders) { adders[size_t(c.op)](); };
    switch (c.kind) {
        case Leaf::int_value:
            by_op(std::vector<std::function<void()>>{
                [&] { q.equal(c.col, c.i); }, [&] { q.not_equal(c.col, c.i); }, [&] { q.greater(c.col, c.i); },
                [&] { q.greater_equal(c.col, c.i); }, [&] { q.less(c.col, c.i); },
                [&] { q.less_equal(c.col, c.i); }});
            break;
        case Leaf::int_null:
            q.equal(c.col, null());
            break;
        case Leaf::float_value:
            by_op(std::vector<std::function<void()>>{
                [&] { q.equal(c.col, c.f); }, [&] { q.not_equal(c.col, c.f); }, [&] { q.greater(c.col, c.f); },
                [&] { q.greater_equal(c.col, c.f); }, [&] { q.less(c.col, c.f); },
                [&] { q.less_equal(c.col, c.f); }});
            break;
        case Leaf::double_value:
            by_op(std::vector<std::function<void()>>{
                [&] { q.equal(c.col, c.d); }, [&] { q.not_equal(c.col, c.d); }, [&] { q.greater(c.col, c.d); },
                [&] { q.greater_equal(c.col, c.d); }, [&] { q.less(c.col, c.d); },
                [&] { q.less_equal(c.col, c.d); }});
            break;
        case Leaf::time_value:
            by_op(std::vector<std::function<void()>>{
                [&] { q.equal(c.col, c.t); }, [&] { q.not_equal(c.col, c.t); }, [&] { q.greater(c.col, c.t); },
                [&] { q.greater_equal(c.col, c.t); }, [&] { q.less(c.col, c.t); },
                [&] { q.less_equal(c.col, c.t); }});
            break;
        case Leaf::two_int:
            by_op(std::vector<std::function<void()>>{
                [&] { q.equal_int(c.col, c.col2); }, [&] { q.not_equal_int(c.col, c.col2); },
                [&] { q.greater_int(c.col, c.col2); }, [&] { q.greater_equal_int(c.col, c.col2); },
                [&] { q.less_int(c.col, c.col2); }, [&] { q.less_equal_int(c.col, c.col2); }});
            break;
        case Leaf::two_float:
            by_op(std::vector<std::function<void()>>{
                [&] { q.equal_float(c.col, c.col2); }, [&] { q.not_equal_float(c.col, c.col2); },
                [&] { q.greater_float(c.col, c.col2); }, [&] { q.greater_equal_float(c.col, c.col2); },
                [&] { q.less_float(c.col, c.col2); }, [&] { q.less_equal_float(c.col, c.col2); }});
            break;
        case Leaf::two_double:
            by_op(std::vector<std::function<void()>>{
                [&] { q.equal_double(c.col, c.col2); }, [&] { q.not_equal_double(c.col, c.col2); },
                [&] { q.greater_double(c.col, c.col2); }, [&] { q.greater_equal_double(c.col, c.col2); },
                [&] { q.less_double(c.col, c.col2); }, [&] { q.less_equal_double(c.col, c.col2); }});
            break;
        case Leaf::even:
            q.add_expression_node(std::make_unique<EvenExpression>());
            break;
    }
}

// Declared ahead because add_single and add_conjunction call each other.
void add_conjunction(Query& q, const Node& node);

/// Adds one condition (a leaf or a closed group) to the current group.
void add_single(Query& q, const Node& node)
{
    switch (node.kind) {
        case Node::leaf:
            add_leaf(q, node.cond);
            break;
        case Node::all:
            // The group keeps these conjuncts together as one condition. Without it, a Not just
            // before would apply to the first of them alone.
            q.group();
            add_conjunction(q, node);
            q.end_group();
            break;
        case Node::any:
            q.group();
            for (size_t i = 0; i < node.children.size(); ++i) {
                if (i != 0)
                    q.Or();
                // Each child becomes one operand of the OR. An all child is spread out without a
                // group of its own, which relies on AND binding tighter than OR: (a and b) or c is
                // built as a, b, Or, c.
                add_conjunction(q, node.children[i]);
            }
            q.end_group();
            break;
        case Node::negate:
            // Not applies to the next condition added, and add_single adds exactly one: a leaf, a
            // closed group or another Not.
            q.Not();
            add_single(q, node.children[0]);
            break;
    }
}

/// Adds the node's conjuncts to the current group's chain (or OR operand).
void add_conjunction(Query& q, const Node& node)
{
    if (node.kind == Node::all) {
        for (const Node& c : node.children)
            add_single(q, c);
    }
    else {
        add_single(q, node);
    }
}

// Serves both as cells and as constants, so that null meets null, NaN meets NaN, and the two zeros
// and both infinities are compared with each other.
std::vector<float> float_values()
{
    const float inf = std::numeric_limits<float>::infinity();
    return {null_f, nan_f, -0.0f, 0.0f, 1.0f, 2.5f, -1.5f, inf, -inf};
}

// As float_values, plus 1.0 / 3, which has no exact binary form.
std::vector<double> double_values()
{
    const double inf = std::numeric_limits<double>::infinity();
    return {null_d, nan_d, -0.0, 0.0, 1.0, 2.5, -1.5, inf, -inf, 1.0 / 3};
}

// Draws from 5 seconds values, -2 to 2, and 4 nanosecond values, so that equal timestamps and ones
// differing only in nanoseconds turn up often. A fifth are null if allow_null is set.
Timestamp random_time(std::mt19937_64& rng, bool allow_null)
{
    if (allow_null && rng() % 5 == 0)
        return Timestamp(null());
    static const int32_t nanos[] = {0, 500, 999999999, -1};
    return Timestamp(int64_t(rng() % 5) - 2, nanos[rng() % 4]);
}

// Draws one condition whose constants fit the data of Fixture::fill, so that most comparisons
// split the rows. Of the 12 cases, integer, float, double and timestamp values get two each and
// the other choices one each.
Leaf random_leaf(std::mt19937_64& rng)
{
    Leaf c{};
    c.op = Op(rng() % 6);
    switch (rng() % 12) {
        case 0:
        case 1: {
            c.kind = Leaf::int_value;
            c.col = rng() % 2 ? c_int : c_nint;
            const uint64_t k = rng() % 8;
            // One constant in eight is each end of the 64-bit range; the rest run from -4 to 19.
            // Since cells run from -2 to 17, constants below, inside and above the data all occur.
            c.i = k == 0 ? INT64_MIN : k == 1 ? INT64_MAX : int64_t(rng() % 24) - 4;
            break;
        }
        case 2:
            c.kind = Leaf::int_null;
            c.col = c_nint;
            break;
        case 3:
        case 4: {
            c.kind = Leaf::float_value;
            // Two thirds go to the nullable column and one third to the plain one, where the null
            // pattern has to behave as a NaN.
            c.col = rng() % 3 ? c_float : c_pfloat;
            const auto values = float_values();
            c.f = values[rng() % values.size()];
            break;
        }
        case 5:
        case 6: {
            c.kind = Leaf::double_value;
            c.col = rng() % 3 ? c_double : c_pdouble;
            const auto values = double_values();
            c.d = values[rng() % values.size()];
            break;
        }
        case 7:
        case 8:
            c.kind = Leaf::time_value;
            c.col = c_time;
            c.t = random_time(rng, true);
            break;
        case 9:
            c.kind = Leaf::two_int;
            c.col = c_int;
            c.col2 = c_int2;
            break;
        case 10:
            c.kind = rng() % 2 ? Leaf::two_float : Leaf::two_double;
            c.col = c.kind == Leaf::two_float ? c_pfloat : c_pdouble;
            c.col2 = c.kind == Leaf::two_float ? c_pfloat2 : c_pdouble2;
            break;
        default:
            c.kind = Leaf::even;
            break;
    }
    return c;
}

// Draws a tree at most depth levels deep below its root. Of five equal chances, two give a leaf
// and one each an AND, an OR and a NOT; at depth 0 it is a leaf without a draw, which ends the
// recursion. From depth 3, with up to 3 children a node, a tree has at most 27 leaves.
Node random_tree(std::mt19937_64& rng, int depth)
{
    const uint64_t k = depth == 0 ? 0 : rng() % 5;
    if (k <= 1)
        return Node{Node::leaf, random_leaf(rng), {}};
    if (k == 4) {
        Node n{Node::negate, {}, {}};
        n.children.push_back(random_tree(rng, depth - 1));
        return n;
    }
    Node n{k == 2 ? Node::all : Node::any, {}, {}};
    const size_t count = 2 + rng() % 2;
    for (size_t i = 0; i < count; ++i)
        n.children.push_back(random_tree(rng, depth - 1));
    return n;
}

struct Fixture {
    // Declared before table, and so destroyed after it, because the table is created from this
    // allocator.
    TestAllocator alloc;
    TableRef table = Table::create(alloc);
    std::vector<Row> rows;

    Fixture()
    {
        // These calls must keep the order of Col, since the tests address columns by those
        // indexes.
        table->add_column(type_Int, "i");
        table->add_column(type_Int, "n", true);
        table->add_column(type_Float, "f", true);
        table->add_column(type_Double, "d", true);
        table->add_column(type_Timestamp, "t", true);
        table->add_column(type_Float, "pf");
        table->add_column(type_Int, "j");
        table->add_column(type_Double, "pd");
        table->add_column(type_Float, "pf2");
        table->add_column(type_Double, "pd2");
    }

    // Writes each random row to the table and to rows. It expects an empty fixture: a second call
    // would insert at the front of the table but append to rows, and the indexes would no longer
    // match.
    void fill(size_t count, std::mt19937_64& rng)
    {
        const auto fs = float_values();
        const auto ds = double_values();
        table->insert_empty_row(0, count);
        for (size_t r = 0; r < count; ++r) {
            Row row;
            row.i = int64_t(rng() % 20) - 2;
            row.n = rng() % 5 == 0 ? std::optional<int64_t>() : int64_t(rng() % 20) - 2;
            row.f = fs[rng() % fs.size()];
            row.d = ds[rng() % ds.size()];
            row.t = random_time(rng, true);
            row.pf = fs[rng() % fs.size()];
            // Two thirds are small values like those of i, and the rest are split between the two
            // ends of the 64-bit range, so that comparing two columns also meets the widest
            // differences.
            row.j = rng() % 3 ? int64_t(rng() % 20) - 2 : rng() % 2 ? INT64_MIN : INT64_MAX;
            row.pd = ds[rng() % ds.size()];
            row.pf2 = fs[rng() % fs.size()];
            row.pd2 = ds[rng() % ds.size()];
            table->set_int(c_int, r, row.i);
            if (row.n)
                table->set_int(c_nint, r, *row.n);
            else
                table->set_null(c_nint, r);
            table->set_float(c_float, r, row.f);
            table->set_double(c_double, r, row.d);
            table->set_timestamp(c_time, r, row.t);
            table->set_float(c_pfloat, r, row.pf);
            table->set_int(c_int2, r, row.j);
            table->set_double(c_pdouble, r, row.pd);
            table->set_float(c_pfloat2, r, row.pf2);
            table->set_double(c_pdouble2, r, row.pd2);
            rows.push_back(row);
        }
    }
};

// Runs Query::find_all into a temporary column and copies the row indexes to a vector, which the
// tests can compare directly. The copy comes before out.destroy(), after which the column must not
// be read.
std::vector<int64_t> find_all(Query& q, size_t start, size_t end, size_t limit)
{
    Column<int64_t> out(Allocator::default_instance(), Column<int64_t>::create(Allocator::default_instance()));
    q.find_all(out, start, end, limit);
    std::vector<int64_t> got;
    for (size_t i = 0; i < out.size(); ++i)
        got.push_back(out.get(i));
    out.destroy();
    return got;
}

} // namespace

// Random trees of AND, OR and NOT over integer, float, double (NaN and null),
// timestamp (null), two-column and expression conditions, over a table of
// several leaves per column, against a row-by-row evaluation.
TEST(QueryLogic, RandomTreesAgreeWithRowByRowEvaluation)
{
    const uint64_t seed = ombix::test::test_seed();
    // Puts the seed in the message of any failure, so that the failing run can be repeated.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Fixture f;
    f.fill(2300, rng);
    const size_t n = f.rows.size();

    for (int round = 0; round < 120; ++round) {
        const Node tree = random_tree(rng, 3);
        Query q(*f.table);
        // An OR at the top goes straight into the query's own group.
        if (tree.kind == Node::any && rng() % 2) {
            for (size_t i = 0; i < tree.children.size(); ++i) {
                if (i != 0)
                    q.Or();
                add_conjunction(q, tree.children[i]);
            }
        }
        else {
            // An any node passed here is closed in a group by add_single, so both ways of building
            // a top-level OR get tested. An all node adds its children to the query's own group.
            add_conjunction(q, tree);
        }
        ASSERT_EQ(q.validate(), "");

        // Start and end run up to n + 9 and are drawn independently, so ranges past the last row
        // and ranges with end before start occur; both must give no rows. A limit of 0 can also be
        // drawn.
        const size_t start = rng() % 3 == 0 ? rng() % (n + 10) : 0;
        const size_t end = rng() % 3 == 0 ? rng() % (n + 10) : npos;
        const size_t limit = rng() % 3 == 0 ? rng() % 40 : npos;
        std::string text;
        // The text is used only in failure messages. An infinity or a non-null NaN as constant
        // makes get_description throw, which must not stop the round.
        try {
            text = q.get_description();
        }
        catch (const SerialisationError&) {
            text = "(a constant with no text)";
        }
        SCOPED_TRACE(text + " start " + std::to_string(start) + " end " + std::to_string(end) +
                     " limit " + std::to_string(limit));

        std::vector<int64_t> expected;
        // Rows are collected in ascending order and stop at the limit, so find_all is held to the
        // first matches in row order and not merely to the right number of them.
        for (size_t r = start; r < std::min(end, n) && expected.size() < limit; ++r)
            if (holds(tree, f.rows[r]))
                expected.push_back(int64_t(r));
        // Worked out apart from expected, because find takes a start but neither an end nor a
        // limit.
        size_t first = npos;
        for (size_t r = start; r < n && first == npos; ++r)
            if (holds(tree, f.rows[r]))
                first = r;

        EXPECT_EQ(q.find(start), first);
        EXPECT_EQ(q.count(start, end, limit), expected.size());
        EXPECT_EQ(find_all(q, start, end, limit), expected);
        // A copy searches the same, and so does the original searched again.
        Query copy(q);
        EXPECT_EQ(copy.count(start, end, limit), expected.size());
        // Repeats the first search after a count, a find_all and a copy, to show that none of them
        // left state behind that changes the result.
        EXPECT_EQ(q.find(start), first);
    }
}

// The conditions that every non-null value meets stay nodes: they reject nulls
// under NOT and join ORs like any other condition.
TEST(QueryLogic, EndsOfTheIntegerRangeUnderNotAndOr)
{
    std::mt19937_64 rng(11);
    Fixture f;
    f.fill(300, rng);
    size_t nulls = 0;
    for (const Row& row : f.rows)
        nulls += row.n ? 0 : 1;
    // Without a null in the data the counts below would be 0 or all for a trivial reason, so the
    // test stops here.
    ASSERT_GT(nulls, 0u);
    const size_t all = f.rows.size();

    // Each non-null value is at least INT64_MIN and a null is not, so the negation leaves just the
    // nulls. On c_int, which has no nulls, the same negation below leaves nothing.
    EXPECT_EQ(Query(*f.table).Not().greater_equal(c_nint, INT64_MIN).count(), nulls);
    EXPECT_EQ(Query(*f.table).Not().less_equal(c_nint, INT64_MAX).count(), nulls);
    EXPECT_EQ(Query(*f.table).greater_equal(c_nint, INT64_MIN).Or().equal(c_nint, null()).count(), all);
    EXPECT_EQ(Query(*f.table).Not().greater_equal(c_int, INT64_MIN).count(), 0u);
    Query neither(*f.table);
    // The group covers non-null and null cells alike, so its negation matches no row.
    neither.Not().group().less_equal(c_nint, INT64_MAX).Or().equal(c_nint, null()).end_group();
    EXPECT_EQ(neither.count(), 0u);
}

TEST(QueryLogic, BuilderStructure)
{
    TestAllocator alloc;
    TableRef t = Table::create(alloc);
    t->add_column(type_Int, "a");
    t->add_column(type_Int, "b");
    t->add_column(type_String, "s");
    t->add_column(type_Float, "f");
    t->add_column(type_Int, "n", true);
    t->add_column(type_Float, "nf", true);
    t->add_column(type_Double, "nd", true);
    t->add_column(type_Double, "pd");
    t->insert_empty_row(0, 4);
    // Column a holds 0, 1, 2, 3 and column b holds 0, 1, 0, 1. For example, "!(a == 1) and b == 1"
    // leaves row 3 alone.
    for (size_t r = 0; r < 4; ++r) {
        t->set_int(0, r, int64_t(r));
        t->set_int(1, r, int64_t(r % 2));
    }

    // One way of building a query with what it should report. An empty error means the query is
    // valid, and count is compared only then; the text is compared for invalid queries as well.
    struct Case {
        std::function<void(Query&)> build;
        const char* error;
        const char* text;
        size_t count;
    };
    const std::vector<Case> cases = {
        {[](Query& q) { q.equal(0, 1).Or().equal(0, 2); }, "", "(a == 1 or a == 2)", 2},
        {[](Query& q) { q.equal(0, 1).equal(1, 1).Or().equal(0, 2).equal(1, 0); }, "",
         "(a == 1 and b == 1 or a == 2 and b == 0)", 2},
        {[](Query& q) { q.equal(0, 1).Or().equal(0, 2).Or().equal(0, 3); }, "", "(a == 1 or a == 2 or a == 3)", 3},
        {[](Query& q) { q.Not().equal(0, 1); }, "", "!(a == 1)", 3},
        {[](Query& q) { q.Not().group().equal(0, 1).equal(1, 1).end_group(); }, "", "!(a == 1 and b == 1)", 3},
        {[](Query& q) { q.Not().equal(0, 1).equal(1, 1); }, "", "!(a == 1) and b == 1", 1},
        {[](Query& q) { q.Not().Not().equal(0, 1); }, "", "!(!(a == 1))", 1},
        {[](Query& q) { q.group().equal(0, 0).Or().equal(0, 3).end_group().equal(1, 1); }, "",
         "(a == 0 or a == 3) and b == 1", 1},
        {[](Query& q) { q.equal(0, 1).Or(); }, "Missing right-hand side of OR", "a == 1", 1},
        {[](Query& q) { q.Or().equal(0, 1); }, "Missing right-hand side of OR", "a == 1", 1},
        {[](Query& q) { q.Or(); }, "Missing left-hand side of OR", "", 0},
        {[](Query& q) { q.Not().group().end_group(); }, "Missing argument to Not", "!()", 4},
        {[](Query& q) { q.equal(0, 1).Or().Or().equal(0, 2); }, "Missing right-hand side of OR", "(a == 1 or a == 2)",
         0},
        {[](Query& q) { q.Not().Or().equal(0, 1); }, "Missing left-hand side of OR", "!() and a == 1", 0},
    };
    for (const Case& c : cases) {
        Query q(*t);
        c.build(q);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(q.validate(), c.error);
        EXPECT_EQ(q.get_description(), c.text);
        if (*c.error == 0) {
            EXPECT_EQ(q.count(), c.count);
        }
    }

    // Wrong column types throw and leave the query as it was.
    const auto kind_of = test::logic_error_kind;
    Query q(*t);
    q.equal(0, 1);
    // A constant must have the column's exact type: a float is refused for an Int column, and in
    // the next line a double for a Float column, with no conversion. Two-column conditions also
    // refuse nullable columns, such as column 4 here.
    EXPECT_EQ(kind_of([&] { q.equal(0, 1.5f); }), LogicError::type_mismatch);
    EXPECT_EQ(kind_of([&] { q.greater(3, 1.5); }), LogicError::type_mismatch);
    EXPECT_EQ(kind_of([&] { q.less(3, Timestamp(1, 0)); }), LogicError::type_mismatch);
    EXPECT_EQ(kind_of([&] { q.equal_int(0, 2); }), LogicError::type_mismatch);
    EXPECT_EQ(kind_of([&] { q.equal_int(0, 4); }), LogicError::type_mismatch);
    EXPECT_EQ(kind_of([&] { q.equal_float(3, 0); }), LogicError::type_mismatch);
    // Nullable columns of either floating type are refused as the integer ones are.
    EXPECT_EQ(kind_of([&] { q.equal_float(3, 5); }), LogicError::type_mismatch);
    EXPECT_EQ(kind_of([&] { q.not_equal_float(5, 3); }), LogicError::type_mismatch);
    EXPECT_EQ(kind_of([&] { q.equal_double(7, 6); }), LogicError::type_mismatch);
    EXPECT_EQ(kind_of([&] { q.less_double(6, 7); }), LogicError::type_mismatch);
    // Still the one condition added at the start, so no refused call left a part of itself behind.
    EXPECT_EQ(q.get_description(), "a == 1");
}

// The description of float and double constants reads back as the same value;
// null constants read "NULL".
TEST(QueryLogic, Descriptions)
{
    TestAllocator alloc;
    TableRef t = Table::create(alloc);
    t->add_column(type_Float, "f", true);
    t->add_column(type_Double, "d", true);
    t->add_column(type_Timestamp, "t", true);
    t->add_column(type_Int, "i");
    t->add_column(type_Int, "j");
    t->add_column(type_Float, "g");
    t->add_column(type_Float, "h");
    t->add_column(type_Double, "e");
    t->insert_empty_row(0, 3);

    // The texts show the shortest digits that read back as the same value in the column's type: a
    // third is 0.33333334 as a float and 0.3333333333333333 as a double. Large values such as 1e20
    // are written out without an exponent.
    struct Case {
        std::function<void(Query&)> build;
        const char* text;
    };
    const std::vector<Case> cases = {
        {[](Query& q) { q.equal(0, 2.5f); }, "f == 2.5"},
        {[](Query& q) { q.greater(0, 1.0f / 3); }, "f > 0.33333334"},
        {[](Query& q) { q.less(1, 0.1); }, "d < 0.1"},
        {[](Query& q) { q.not_equal(1, 1.0 / 3); }, "d != 0.3333333333333333"},
        {[](Query& q) { q.equal(1, 123456789.125); }, "d == 123456789.125"},
        {[](Query& q) { q.greater_equal(1, 1e20); }, "d >= 100000000000000000000"},
        {[](Query& q) { q.greater(1, 0.0001); }, "d > 0.0001"},
        {[](Query& q) { q.less_equal(1, -0.0); }, "d <= -0"},
        {[](Query& q) { q.equal(0, null()); }, "f == NULL"},
        {[](Query& q) { q.equal(1, null()); }, "d == NULL"},
        {[](Query& q) { q.greater_equal(1, null_d); }, "d >= NULL"},
        {[](Query& q) { q.equal(2, null()); }, "t == NULL"},
        {[](Query& q) { q.greater(2, Timestamp(1, 500)); }, "t > T1:500"},
        {[](Query& q) { q.less_equal(2, Timestamp(-1, 0)); }, "t <= T-1:0"},
        {[](Query& q) { q.greater_int(3, 4); }, "i > j"},
        {[](Query& q) { q.less_equal_float(5, 6); }, "g <= h"},
        {[](Query& q) { q.not_equal_double(7, 7); }, "e != e"},
        {[](Query& q) { q.equal(0, 2.5f).Or().Not().equal(3, 1); }, "(f == 2.5 or !(i == 1))"},
        {[](Query& q) { q.add_expression_node(std::make_unique<EvenExpression>(3)).equal(3, 2); },
         "i is even and i == 2"},
        {[](Query& q) { q.add_expression_node(nullptr); }, "empty expression"},
    };
    for (const Case& c : cases) {
        Query q(*t);
        c.build(q);
        EXPECT_EQ(q.get_description(), c.text);
    }
    // The query language has no text for an infinity or a NaN.
    EXPECT_THROW(Query(*t).less(1, -std::numeric_limits<double>::infinity()).get_description(), SerialisationError);
    EXPECT_THROW(Query(*t).not_equal(1, nan_d).get_description(), SerialisationError);
    EXPECT_THROW(Query(*t).equal(0, std::numeric_limits<float>::infinity()).get_description(), SerialisationError);

    // A query made from an expression is bound to the expression's table.
    auto expression = std::make_unique<EvenExpression>(3);
    // Has to be set before the expression is moved into the query, which takes its table from
    // there.
    expression->m_table = t.get();
    Query from_expression(std::move(expression));
    EXPECT_EQ(from_expression.get_table().get(), t.get());
    EXPECT_EQ(from_expression.get_description(), "i is even");
    // The three rows were inserted empty, so column i holds 0 in each, and 0 is even.
    EXPECT_EQ(from_expression.count(), 3u);

    // Random values read back bit for bit.
    std::mt19937_64 rng(5);
    for (int i = 0; i < 200; ++i) {
        const double d = from_bits<double>(rng());
        const float f = from_bits<float>(rng());
        // Random bits can form an infinity or a NaN, which have no text, so such pairs are
        // skipped.
        if (!std::isfinite(d) || !std::isfinite(f))
            continue;
        const std::string dt = Query(*t).greater(1, d).get_description();
        const std::string ft = Query(*t).greater(0, f).get_description();
        // The prefix is exactly four characters, a name, a space, the operator and a space, which
        // is why the number is parsed from offset 4. This is an ASSERT because a different prefix
        // would make the parsing meaningless.
        ASSERT_EQ(dt.substr(0, 4), "d > ");
        EXPECT_EQ(std::strtod(dt.c_str() + 4, nullptr), d) << dt;
        EXPECT_EQ(std::strtof(ft.c_str() + 4, nullptr), f) << ft;
    }
}

// Columns that move keep their conditions; a removed column fails the search,
// also inside an OR or a NOT.
TEST(QueryLogic, MovedAndRemovedColumns)
{
    // Column numbers here, in build and in removed, are those before the move.
    struct Case {
        const char* name;
        std::function<void(Query&)> build; // conditions on "f", "t" or "d" and "e"
        size_t removed;                     // column removed after the move
    };
    const std::vector<Case> cases = {
        {"float", [](Query& q) { q.greater(1, 0.5f); }, 1},
        {"timestamp", [](Query& q) { q.less_equal(2, Timestamp(5, 0)); }, 2},
        {"two columns, left", [](Query& q) { q.less_double(3, 4); }, 3},
        {"two columns, right", [](Query& q) { q.less_double(3, 4); }, 4},
        {"or", [](Query& q) { q.equal(0, 100).Or().greater(1, 0.5f); }, 1},
        {"not", [](Query& q) { q.Not().greater(1, 0.5f); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestAllocator alloc;
        TableRef t = Table::create(alloc);
        t->add_column(type_Int, "i");
        t->add_column(type_Float, "f");
        t->add_column(type_Timestamp, "t");
        t->add_column(type_Double, "d");
        t->add_column(type_Double, "e");
        t->insert_empty_row(0, 10);
        // The values make each case match some rows but not all: f > 0.5 holds for rows 3 to 9, t
        // up to 5 seconds for rows 0 to 5, and d < e, that is r < 9 - r, for rows 0 to 4.
        for (size_t r = 0; r < 10; ++r) {
            t->set_float(1, r, float(r) / 4);
            t->set_timestamp(2, r, Timestamp(int64_t(r), 0));
            t->set_double(3, r, double(r));
            t->set_double(4, r, 9.0 - double(r));
        }
        Query q(*t);
        c.build(q);
        const size_t n = q.count();
        const std::string text = q.get_description();
        // A count of 0 or 10 could come out right even if the query read a wrong column, so
        // neither is accepted as a starting point.
        ASSERT_GT(n, 0u);
        ASSERT_LT(n, 10u);

        t->insert_column(0, type_Int, "z");
        EXPECT_EQ(q.count(), n);
        EXPECT_EQ(q.get_description(), text);
        // The column inserted at 0 moved the others up by one, hence the + 1.
        t->remove_column(c.removed + 1);
        try {
            q.count();
            // Reached only if count returned normally; a removed column has to raise an exception
            // and not just match nothing. In the "or" case the other operand's column still
            // exists, and the search must fail all the same.
            ADD_FAILURE() << "no exception";
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), LogicError::column_does_not_exist);
        }
    }
}

// A query searched again after its table changed reads the new leaves.
TEST(QueryLogic, SearchAgainAfterChanges)
{
    TestAllocator alloc;
    TableRef t = Table::create(alloc);
    t->add_column(type_Int, "i");
    t->add_column(type_Int, "j");
    t->add_column(type_Double, "d");
    t->add_column(type_Double, "e");
    t->add_column(type_Float, "f");
    std::vector<Query> queries;
    // The queries are built once, while the table is still empty, and the same objects are
    // searched after each step, so anything they kept from an earlier search would show as a wrong
    // count.
    for (int k = 0; k < 4; ++k)
        queries.emplace_back(*t);
    queries[0].less_int(0, 1);
    queries[1].less_double(2, 3);
    queries[2].greater(4, 0.5f);
    queries[3].greater(2, 0.5).Or().less_int(0, 1);

    std::mt19937_64 rng(8);
    std::vector<int64_t> i, j;
    std::vector<double> d, e;
    std::vector<float> f;
    for (int step = 0; step < 6; ++step) {
        // Insert rows at random places (splitting leaves), then change some.
        const size_t count = 700;
        for (size_t k = 0; k < count; ++k) {
            // Ranges from 0 to the current size, so a row may also go at the very end. The vectors
            // get a 0 at the same place to mirror the empty row, and after six steps both hold
            // 4200 rows.
            const size_t row = rng() % (i.size() + 1);
            t->insert_empty_row(row);
            i.insert(i.begin() + std::ptrdiff_t(row), 0);
            j.insert(j.begin() + std::ptrdiff_t(row), 0);
            d.insert(d.begin() + std::ptrdiff_t(row), 0);
            e.insert(e.begin() + std::ptrdiff_t(row), 0);
            f.insert(f.begin() + std::ptrdiff_t(row), 0);
        }
        for (size_t k = 0; k < i.size() / 2; ++k) {
            const size_t row = rng() % i.size();
            i[row] = int64_t(rng() % 7) - 3;
            // A third of the values go up to 99999, next to others from -3 to 3, so the size of
            // the numbers in a leaf changes as the steps go on.
            j[row] = rng() % 3 ? int64_t(rng() % 7) - 3 : int64_t(rng() % 100000);
            // Quarters from 0 to 1 are exact in both float and double. Equal pairs and the bound
            // 0.5 itself come up often, so a strict comparison that let equality through would be
            // caught.
            d[row] = double(rng() % 5) / 4;
            e[row] = double(rng() % 5) / 4;
            f[row] = float(rng() % 5) / 4;
            t->set_int(0, row, i[row]);
            t->set_int(1, row, j[row]);
            t->set_double(2, row, d[row]);
            t->set_double(3, row, e[row]);
            t->set_float(4, row, f[row]);
        }
        size_t expected[4] = {};
        for (size_t r = 0; r < i.size(); ++r) {
            // Each comparison adds 1 or 0. The four sums follow the order in which the queries
            // were built above.
            expected[0] += i[r] < j[r];
            expected[1] += d[r] < e[r];
            expected[2] += f[r] > 0.5f;
            expected[3] += d[r] > 0.5 || i[r] < j[r];
        }
        for (size_t k = 0; k < 4; ++k)
            EXPECT_EQ(queries[k].count(), expected[k]) << queries[k].get_description() << " step " << step;
    }
}

} // namespace test_query_logic
