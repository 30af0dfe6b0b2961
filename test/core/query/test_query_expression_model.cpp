/*
 * Builds random queries and checks that the engine finds the same rows as a plain row-by-row
 * evaluation of the same condition. Fixture writes each random cell twice, into an engine table
 * and into the vectors of Model, so both sides hold equal data. Each round draws a Node tree;
 * build turns it into a Query through engine_comparison and engine_operand, while evaluate judges
 * it per row through reference, values_of, Model::walk and convert. The two sides share only the
 * tree and the cell values, so a change to data layout, link direction or operand kinds has to be
 * made in both. One random generator drives data and queries, which makes a run repeatable from
 * its seed.
 */
#include "core/group/group.hpp"
#include "core/query/query.hpp"
#include "core/query/query_columns.hpp"
#include "core/query/query_compare.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"

#include "test/support/test_seed.hpp"
#include "test/support/group_test_util.hpp"
#include "test/support/query_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

// Query expressions against a reference evaluator: three linked tables in a
// ring (each with a link and a link list to the next, hence backlinks from the
// previous), random comparisons of columns reached through 0 to 3 link steps
// with constants and with other columns, in random AND/OR/NOT trees mixed with
// native conditions. The reference walks the links row by row in plain C++.

using namespace ombix;

namespace test_query_expression_model {

namespace {

// Stands for a null link, both in Cells::link and in the value handed to set_link.
constexpr size_t npos = size_t(-1);

// Column indexes, the same in every table.
enum Col : size_t { c_int, c_nint, c_bool, c_float, c_double, c_time, c_link, c_list, c_num_public };
// With three tables the next and the previous table of any table differ, so a step followed in the
// wrong direction lands in another table.
constexpr size_t num_tables = 3;
// Indexed by table number. Link targets are drawn below the count of the next table, so these
// counts also bound the values in Cells::link and Cells::list.
const size_t table_rows[num_tables] = {1100, 1050, 1020};

/// A cell: empty optional for null.
struct Cells {
    std::vector<int64_t> i;
    std::vector<std::optional<int64_t>> ni;
    std::vector<std::optional<bool>> b;
    std::vector<float> f; // the null pattern for null
    std::vector<double> d;
    std::vector<Timestamp> t;
    std::vector<size_t> link; // npos: null
    std::vector<std::vector<size_t>> list;
};

// The pattern is a NaN, so it never compares equal to itself with ==; null has to be recognised by
// its bits, through same_bits.
float float_null()
{
    const uint32_t bits = 0x7fc000aa;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

double double_null()
{
    const uint64_t bits = 0x7ff80000000000aa;
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// Compares representations, not values: 0.0 and -0.0 differ here, while two NaNs with identical
// bits are the same. That separates the null pattern from a NaN stored as an ordinary value.
bool same_bits(double a, double b)
{
    return std::memcmp(&a, &b, 8) == 0;
}

bool same_bits(float a, float b)
{
    return std::memcmp(&a, &b, 4) == 0;
}

/// A link step from a table: its own link or list (to the next table), or the
/// backlinks of the previous table's link or list.
enum class Step { link, list, back_link, back_list };

// A base table and the steps taken from it; an empty step list means a column of the base table
// itself.
struct Path {
    size_t from = 0; // the base table
    std::vector<Step> steps;

    // The table in which the path ends. From table 0, the steps link, link, back_list go 0, 1, 2,
    // 1.
    size_t target() const
    {
        size_t t = from;
        // Adding num_tables before subtracting 1 keeps the unsigned arithmetic from wrapping: for
        // t = 0 it gives (0 + 3 - 1) % 3 = 2.
        for (Step s : steps)
            t = (s == Step::link || s == Step::list) ? (t + 1) % num_tables : (t + num_tables - 1) % num_tables;
        return t;
    }
    // True when the path can reach at most one row, which includes the path without steps.
    // values_of relies on this to choose between one value and a list.
    bool single() const
    {
        for (Step s : steps)
            if (s != Step::link)
                return false;
        return true;
    }
};

/// A reference value: a number (as long double is not exact for int64, kept
/// by kind), a timestamp, or null.
struct Num {
    // Selects the member that counts: i for int_ and bool_, d for float_ and double_, t for time_.
    // A default Num is null.
    enum Kind { null_, int_, float_, double_, bool_, time_ } kind = null_;
    int64_t i = 0;
    double d = 0; // float values widened exactly
    Timestamp t;
};

enum class Cmp { b, i32, i64, f, d, ts }; // the comparison type
// The two equality operators have to stay first: random_comparison casts a number below 2 to Op
// when the type allows only those.
enum class Op { eq, ne, lt, le, gt, ge };

/// Operand kinds: a column of some type through a path, or a constant.
struct Operand {
    // When set, only value is used; otherwise only path and col are.
    bool constant = false;
    Path path;
    Col col = c_int;
    Num value; // the constant
};

class Model {
public:
    // Indexed by table number, then by row inside each vector.
    Cells cells[num_tables];

    /// The rows reached from `row` of path.from.
    void walk(const Path& path, size_t step, size_t table, size_t row, std::vector<size_t>& out) const
    {
        // The recursion goes depth first and appends a row for every route that leads to it, so a
        // row reached twice appears twice. Callers start with step 0 and table equal to path.from;
        // out is not cleared here.
        if (step == path.steps.size()) {
            out.push_back(row);
            return;
        }
        const size_t next = (table + 1) % num_tables;
        const size_t prev = (table + num_tables - 1) % num_tables;
        switch (path.steps[step]) {
            // A null link ends this route without adding anything; values_of later decides whether
            // that means a null value or an empty list.
            case Step::link:
                if (cells[table].link[row] != npos)
                    walk(path, step + 1, next, cells[table].link[row], out);
                break;
            case Step::list:
                for (size_t t : cells[table].list[row])
                    walk(path, step + 1, next, t, out);
                break;
            // Backlinks are not stored in the model, so every row of the previous table is
            // searched for links to this row.
            case Step::back_link:
                for (size_t o = 0; o < cells[prev].link.size(); ++o)
                    if (cells[prev].link[o] == row)
                        walk(path, step + 1, prev, o, out);
                break;
            // There is no break after a match: an origin whose list names this row twice, such as
            // {5, 5} for row 5, is followed twice, just as its two entries would be in the forward
            // direction.
            case Step::back_list:
                for (size_t o = 0; o < cells[prev].list.size(); ++o)
                    for (size_t t : cells[prev].list[o])
                        if (t == row)
                            walk(path, step + 1, prev, o, out);
                break;
        }
    }

    // Reads one value column; a null cell leaves the kind at null_. The default branch reads the
    // timestamp, so the link and list columns must not be passed.
    Num cell(size_t table, Col col, size_t row) const
    {
        const Cells& c = cells[table];
        Num n;
        switch (col) {
            case c_int:
                n.kind = Num::int_;
                n.i = c.i[row];
                break;
            case c_nint:
                if (c.ni[row]) {
                    n.kind = Num::int_;
                    n.i = *c.ni[row];
                }
                break;
            case c_bool:
                if (c.b[row]) {
                    n.kind = Num::bool_;
                    n.i = *c.b[row];
                }
                break;
            case c_float:
                // Tested by bits, because std::isnan would also turn the ordinary NaN values from
                // fill into nulls.
                if (!same_bits(c.f[row], float_null())) {
                    n.kind = Num::float_;
                    n.d = c.f[row];
                }
                break;
            case c_double:
                if (!same_bits(c.d[row], double_null())) {
                    n.kind = Num::double_;
                    n.d = c.d[row];
                }
                break;
            default:
                if (!c.t[row].is_null()) {
                    n.kind = Num::time_;
                    n.t = c.t[row];
                }
                break;
        }
        return n;
    }
};

// The reference conversions, written from the conversion rules.
int64_t clamp_trunc(double v, int64_t lo, int64_t hi)
{
    // NaN has to be caught first: it fails both range tests below, and casting it to an integer is
    // undefined.
    if (std::isnan(v))
        return 0;
    const double t = std::trunc(v);
    if (t <= double(lo))
        return lo;
    // The upper bound is written as -double(lo) because that power of two is exact, while
    // INT64_MAX is not representable as a double. For 32 bits the bound is 2147483648, so 1e10
    // gives INT32_MAX, while 2.9 gives 2 and -2.9 gives -2.
    if (t >= -double(lo))
        return hi;
    return int64_t(t);
}

/// `n` as a value of the comparison type: an integer, a double (float values
/// are rounded to float first), or a timestamp; nullopt for null.
struct Conv {
    bool null = true;
    int64_t i = 0;
    double d = 0;
    Timestamp t;
};

// Both operands of a comparison pass through here with the same target type, so holds never has to
// deal with mixed kinds.
Conv convert(const Num& n, Cmp to)
{
    Conv c;
    if (n.kind == Num::null_)
        return c;
    c.null = false;
    // Assumes that a non-null operand is a timestamp; random_operand pairs this comparison type
    // only with the timestamp column and with timestamp or null constants.
    if (to == Cmp::ts) {
        c.t = n.t;
        return c;
    }
    const bool is_floating = n.kind == Num::float_ || n.kind == Num::double_;
    switch (to) {
        case Cmp::b:
            // NaN counts as true, and both zeros count as false.
            c.i = is_floating ? (n.d != 0 || std::isnan(n.d)) : n.i != 0;
            break;
        case Cmp::i32:
            // Floating values are clamped, but integers keep only their low 32 bits: the double
            // 4294967296.0 becomes INT32_MAX, whereas the integer 4294967301 would become 5.
            c.i = is_floating ? clamp_trunc(n.d, INT32_MIN, INT32_MAX) : int64_t(int32_t(uint32_t(uint64_t(n.i))));
            break;
        case Cmp::i64:
            c.i = is_floating ? clamp_trunc(n.d, INT64_MIN, INT64_MAX) : n.i;
            break;
        case Cmp::f:
            // Rounding to float can make values equal that differ as doubles: a double 2.9 matches
            // a float 2.9 here, but under Cmp::d the widened float differs from it. Float cells
            // are unaffected, since they were widened exactly.
            c.d = is_floating ? double(float(n.d)) : double(float(n.i));
            break;
        case Cmp::d:
            c.d = is_floating ? n.d : double(n.i);
            break;
        case Cmp::ts:
            break;
    }
    return c;
}

bool ordered(Op op, int cmp) // cmp: -1, 0, 1
{
    switch (op) {
        case Op::eq:
            return cmp == 0;
        case Op::ne:
            return cmp != 0;
        case Op::lt:
            return cmp < 0;
        case Op::le:
            return cmp <= 0;
        case Op::gt:
            return cmp > 0;
        default:
            return cmp >= 0;
    }
}

// Applies the operator to one pair of converted values. Null equals null, so eq, le and ge hold
// for two nulls; with a single null only ne holds.
bool holds(Op op, Cmp type, const Conv& x, const Conv& y)
{
    if (x.null || y.null) {
        if (x.null && y.null)
            return op == Op::eq || op == Op::le || op == Op::ge;
        return op == Op::ne;
    }
    switch (type) {
        case Cmp::b:
        case Cmp::i32:
        case Cmp::i64:
            // The nested conditional yields -1, 0 or 1, since the bool of the second test converts
            // to 0 or 1.
            return ordered(op, x.i < y.i ? -1 : x.i > y.i);
        case Cmp::f:
        case Cmp::d:
            // Without this test a NaN would be neither less nor greater and so pass as equal. With
            // it only ne holds, even for NaN against NaN.
            if (std::isnan(x.d) || std::isnan(y.d))
                return op == Op::ne;
            return ordered(op, x.d < y.d ? -1 : x.d > y.d);
        default: {
            const Timestamp& a = x.t;
            const Timestamp& b = y.t;
            // Seconds decide first; nanoseconds matter only when the seconds are equal.
            const int c = a.get_seconds() != b.get_seconds() ? (a.get_seconds() < b.get_seconds() ? -1 : 1)
                          : a.get_nanoseconds() != b.get_nanoseconds()
                              ? (a.get_nanoseconds() < b.get_nanoseconds() ? -1 : 1)
                              : 0;
            return ordered(op, c);
        }
    }
}

struct Comparison {
    Op op;
    Cmp type;
    Operand left;
    Operand right;
};

/// The values of an operand for one row, and whether they are a list.
std::pair<std::vector<Conv>, bool> values_of(const Model& m, const Operand& o, Cmp type, size_t row)
{
    // A constant is a single value and does not depend on the row.
    if (o.constant)
        return {{convert(o.value, type)}, false};
    std::vector<size_t> rows;
    m.walk(o.path, 0, o.path.from, row, rows);
    const size_t target = o.path.target();
    std::vector<Conv> out;
    for (size_t r : rows)
        out.push_back(convert(m.cell(target, o.col, r), type));
    // A path of single links yields exactly one value, null if a link on the way is null. Any
    // other path yields a list that may be empty, and a null link inside such a path just
    // contributes no entry.
    if (o.path.single()) {
        if (out.empty())
            out.push_back(Conv());
        return {out, false};
    }
    return {out, true};
}

bool reference(const Model& m, const Comparison& c, size_t row)
{
    auto [x, x_list] = values_of(m, c.left, c.type, row);
    auto [y, y_list] = values_of(m, c.right, c.type, row);
    // Two lists never match, whatever they contain.
    if (x_list && y_list)
        return false;
    // A list matches if at least one entry does, so {1, 7} > 5 holds through 7, {20, 30} != 20
    // holds through 30, and an empty list fails for every operator. The other side is not a list
    // here and therefore has exactly one value, which is why index 0 exists.
    if (x_list) {
        for (const Conv& v : x)
            if (holds(c.op, c.type, v, y[0]))
                return true;
        return false;
    }
    if (y_list) {
        // The list entry stays the right-hand argument; swapping the two would reverse lt, le, gt
        // and ge.
        for (const Conv& v : y)
            if (holds(c.op, c.type, x[0], v))
                return true;
        return false;
    }
    return holds(c.op, c.type, x[0], y[0]);
}

// ---- building the engine's operands

class Fixture {
public:
    test::TempGroup group;
    TableRef tables[num_tables];
    Model model;
    // Held by reference, so the generator must outlive the fixture. Data and queries draw from the
    // same sequence, and adding or reordering a draw changes all later ones for a given seed.
    std::mt19937_64& rng;

    explicit Fixture(std::mt19937_64& r)
        : rng(r)
    {
        const char* names[num_tables] = {"A", "B", "C"};
        for (size_t t = 0; t < num_tables; ++t)
            tables[t] = group->add_table(names[t]);
        // The order of these calls fixes the column indexes and has to match enum Col: six value
        // columns here, then the link and the list.
        for (size_t t = 0; t < num_tables; ++t) {
            Table& tab = *tables[t];
            tab.add_column(type_Int, "i");
            tab.add_column(type_Int, "ni", true);
            tab.add_column(type_Bool, "b", true);
            tab.add_column(type_Float, "f", true);
            tab.add_column(type_Double, "d", true);
            tab.add_column(type_Timestamp, "t", true);
        }
        // A separate loop, because a link column needs its target table to exist, and table 0
        // links to table 1, which is created after it.
        for (size_t t = 0; t < num_tables; ++t) {
            tables[t]->add_column_link(type_Link, "l", *tables[(t + 1) % num_tables]);
            tables[t]->add_column_link(type_LinkList, "ls", *tables[(t + 1) % num_tables]);
        }
        // Rows are inserted in all tables before any is filled, since fill sets links to rows of
        // the next table, whose own turn may come later.
        for (size_t t = 0; t < num_tables; ++t)
            tables[t]->insert_empty_row(0, table_rows[t]);
        for (size_t t = 0; t < num_tables; ++t)
            fill(t);
    }

    // Gives a number from 0 to n - 1; n must be at least 1, because n - 1 would wrap for 0.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng); }

    // Draws each cell once and stores it both in the model and in the engine table. The vectors
    // grow by one entry per row, so their index equals the row number.
    void fill(size_t t)
    {
        Table& tab = *tables[t];
        Cells& c = model.cells[t];
        const size_t n = table_rows[t];
        const size_t targets = table_rows[(t + 1) % num_tables];
        // Chosen to reach the edges of the conversions: signed zeros, fractions to truncate, NaN,
        // and two values beyond the 32-bit range. The draws below use pick(10), which has to match
        // the number of entries.
        const double floats[] = {0.0, -0.0, 1.5, -2.5, 3.0, 2.9, -2.9, 1e10,
                                 std::numeric_limits<double>::quiet_NaN(), 4294967296.0};
        for (size_t r = 0; r < n; ++r) {
            const int64_t i = int64_t(pick(11)) - 5;
            c.i.push_back(i);
            tab.set_int(c_int, r, i);
            std::optional<int64_t> ni;
            if (!chance(0.15))
                ni = int64_t(pick(11)) - 5;
            c.ni.push_back(ni);
            if (ni)
                tab.set_int(c_nint, r, *ni);
            else
                tab.set_null(c_nint, r);
            std::optional<bool> b;
            if (!chance(0.15))
                b = chance(0.5);
            c.b.push_back(b);
            if (b)
                tab.set_bool(c_bool, r, *b);
            else
                tab.set_null(c_bool, r);
            // About 15 percent nulls; the rest is split between the special values and whole
            // numbers from -3 to 3, which are few enough to make equal values frequent.
            const float f = chance(0.15) ? float_null() : float(chance(0.5) ? floats[pick(10)] : double(pick(7)) - 3);
            c.f.push_back(f);
            if (same_bits(f, float_null()))
                tab.set_null(c_float, r);
            else
                tab.set_float(c_float, r, f);
            const double d = chance(0.15) ? double_null() : (chance(0.5) ? floats[pick(10)] : double(pick(7)) - 3);
            c.d.push_back(d);
            if (same_bits(d, double_null()))
                tab.set_null(c_double, r);
            else
                tab.set_double(c_double, r, d);
            // A null is written through set_timestamp as a default Timestamp, so no set_null
            // branch is needed. The small ranges, seconds -2 to 2 and nanoseconds 0 to 2, make
            // ties in the seconds common.
            const Timestamp ts = chance(0.15) ? Timestamp() : Timestamp(int64_t(pick(5)) - 2, int32_t(pick(3)));
            c.t.push_back(ts);
            tab.set_timestamp(c_time, r, ts);
            const size_t link = chance(0.15) ? npos : pick(targets);
            c.link.push_back(link);
            tab.set_link(c_link, r, link);
            std::vector<size_t> list;
            // About 30 percent of the lists stay empty; the others get 1 to 4 entries. The test k
            // > 0 comes first because the first entry has no predecessor to repeat.
            if (!chance(0.3)) {
                const size_t len = 1 + pick(4);
                for (size_t k = 0; k < len; ++k)
                    list.push_back(k > 0 && chance(0.2) ? list[k - 1] : pick(targets)); // duplicates too
            }
            LinkViewRef view = tab.get_linklist(c_list, r);
            for (size_t k = 0; k < list.size(); ++k)
                view->insert(k, list[k]);
            c.list.push_back(std::move(list));
        }
    }

    // Draws 0 to 3 steps, each a single link with probability 3/6. Over the four lengths, (1 + 1/2
    // + 1/4 + 1/8) / 4, or about 47 percent, of the paths have one value.
    Path random_path(size_t from)
    {
        Path p;
        p.from = from;
        const size_t n = pick(4);
        for (size_t k = 0; k < n; ++k) {
            // Mostly single links, so that one-value paths are common too.
            const size_t s = pick(6);
            p.steps.push_back(s < 3 ? Step::link : s == 3 ? Step::list : s == 4 ? Step::back_link : Step::back_list);
        }
        return p;
    }

    /// Puts the path's steps on the base table's pending chain.
    void apply_path(const Path& p)
    {
        Table& base = *tables[p.from];
        // The steps are all put on the base table, but t follows the table reached so far, because
        // a backlink column must be looked up in the table where that step starts.
        size_t t = p.from;
        for (Step s : p.steps) {
            const size_t prev = (t + num_tables - 1) % num_tables;
            switch (s) {
                case Step::link:
                    base.link(c_link);
                    break;
                case Step::list:
                    base.link(c_list);
                    break;
                case Step::back_link:
                case Step::back_list: {
                    const size_t origin_col = s == Step::back_link ? c_link : c_list;
                    // prev serves as the origin table's index in the group, which relies on the
                    // constructor adding the tables in the order of their numbers.
                    base.link(tables[t]->get_spec().find_backlink_column(prev, origin_col));
                    break;
                }
            }
            t = (s == Step::link || s == Step::list) ? (t + 1) % num_tables : prev;
        }
    }

    // Makes the engine's counterpart of an operand. Constants keep their own kind instead of the
    // comparison type, so the conversion is left to the comparison being tested.
    std::unique_ptr<Subexpr> engine_operand(const Operand& o)
    {
        if (o.constant) {
            switch (o.value.kind) {
                case Num::null_:
                    return std::make_unique<Value<null>>();
                case Num::int_:
                    return std::make_unique<Value<long long>>(o.value.i);
                case Num::bool_:
                    return std::make_unique<Value<bool>>(o.value.i != 0);
                case Num::float_:
                    return std::make_unique<Value<float>>(float(o.value.d));
                case Num::double_:
                    return std::make_unique<Value<double>>(o.value.d);
                default:
                    return std::make_unique<Value<Timestamp>>(o.value.t);
            }
        }
        // The pending chain must be consumed by the column_operand call that follows; a chain left
        // behind would be prefixed to the next operand built from this table.
        apply_path(o.path);
        Table& base = *tables[o.path.from];
        switch (o.col) {
            case c_int:
            case c_nint:
                return std::make_unique<Columns<long long>>(base.column_operand<long long>(o.col));
            case c_bool:
                return std::make_unique<Columns<bool>>(base.column_operand<bool>(o.col));
            case c_float:
                return std::make_unique<Columns<float>>(base.column_operand<float>(o.col));
            case c_double:
                return std::make_unique<Columns<double>>(base.column_operand<double>(o.col));
            default:
                return std::make_unique<Columns<Timestamp>>(base.column_operand<Timestamp>(o.col));
        }
    }

    // With allow_constant false the result is always a column.
    Operand random_operand(Cmp type, bool allow_constant)
    {
        Operand o;
        if (allow_constant && chance(0.5)) {
            o.constant = true;
            // Leaves the default Num, which is null and valid for every comparison type.
            if (chance(0.1))
                return o; // null
            if (type == Cmp::ts) {
                o.value.kind = Num::time_;
                o.value.t = Timestamp(int64_t(pick(5)) - 2, int32_t(pick(3)));
                return o;
            }
            const size_t k = pick(4);
            o.value.kind = k == 0 ? Num::int_ : k == 1 ? Num::bool_ : k == 2 ? Num::float_ : Num::double_;
            o.value.i = k == 1 ? int64_t(pick(2)) : int64_t(pick(11)) - 5;
            // Gives -2 to 2 in steps of one half, for example 5 / 2.0 - 2 = 0.5. These are exact
            // in float, so the cast in engine_operand loses nothing.
            o.value.d = k >= 2 ? double(pick(9)) / 2 - 2 : 0;
            return o;
        }
        // Paths start at table 0 because the query is run on that table and its row numbers are
        // passed to evaluate.
        o.path = random_path(0);
        const Col numeric[] = {c_int, c_nint, c_bool, c_float, c_double};
        o.col = type == Cmp::ts ? c_time : numeric[pick(5)];
        return o;
    }

    Comparison random_comparison()
    {
        Comparison c;
        // The 64-bit integer and double types are listed twice, so each is drawn in a quarter of
        // the cases; pick(8) must match the number of entries.
        const Cmp types[] = {Cmp::b, Cmp::i32, Cmp::i64, Cmp::i64, Cmp::f, Cmp::d, Cmp::d, Cmp::ts};
        c.type = types[pick(8)];
        const bool only_equality = c.type == Cmp::b || c.type == Cmp::i32;
        c.op = Op(pick(only_equality ? 2 : 6));
        // Constants on either side; at least one column.
        c.left = random_operand(c.type, true);
        c.right = random_operand(c.type, !c.left.constant);
        return c;
    }

    // Turns the run-time type and operator into the matching Compare instantiation, with the
    // operands on the same sides as in the reference.
    std::unique_ptr<Expression> engine_comparison(const Comparison& c)
    {
        // Both operands may use the same base table. Each call applies its path and consumes it
        // before returning, so the right operand starts with an empty chain.
        std::unique_ptr<Subexpr> l = engine_operand(c.left);
        std::unique_ptr<Subexpr> r = engine_operand(c.right);
        // The tag's value is ignored and only its type is used. The operands are captured by
        // reference and moved out, so the lambda can be called just once.
        auto with_type = [&](auto tag) -> std::unique_ptr<Expression> {
            using T = decltype(tag);
            switch (c.op) {
                case Op::eq:
                    return std::make_unique<Compare<Equal, T>>(std::move(l), std::move(r));
                case Op::ne:
                    return std::make_unique<Compare<NotEqual, T>>(std::move(l), std::move(r));
                default:
                    break;
            }
            // Keeps the ordering comparisons from being instantiated for bool and int.
            // random_comparison draws only eq and ne for these, so arriving here means that it and
            // this switch no longer agree.
            if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int>) {
                ADD_FAILURE();
                return nullptr;
            }
            else {
                switch (c.op) {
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
        };
        switch (c.type) {
            case Cmp::b:
                return with_type(bool());
            case Cmp::i32:
                return with_type(int());
            case Cmp::i64:
                // A cast is written here because long long, being two words, cannot be used in the
                // form T().
                return with_type((long long)0);
            case Cmp::f:
                return with_type(float());
            case Cmp::d:
                return with_type(double());
            default:
                return with_type(Timestamp());
        }
    }
};

/// A predicate tree: a comparison, a native condition (i > v on the base
/// table), or AND / OR / NOT of subtrees.
struct Node {
    // Has no default, so whoever creates a node must set it. It decides which of the members below
    // are meaningful: comparison, native_value or children.
    enum Kind { compare, native, all, any, negate } kind;
    Comparison comparison;
    int64_t native_value = 0;
    std::vector<Node> children;
};

// Each level passes depth - 1 to its children and depth 0 always gives a leaf, which ends the
// recursion. Inner nodes have at most 3 children, so depth 2 gives at most 9 leaves.
Node random_tree(Fixture& f, int depth)
{
    Node n;
    const size_t k = depth == 0 ? f.pick(4) : f.pick(3);
    if (depth == 0 || k == 0) {
        // One leaf in five is a native condition, so that expression nodes also get combined with
        // the engine's own ones.
        if (f.chance(0.2)) {
            n.kind = Node::native;
            n.native_value = int64_t(f.pick(11)) - 5;
        }
        else {
            n.kind = Node::compare;
            n.comparison = f.random_comparison();
        }
        return n;
    }
    n.kind = k == 1 ? Node::all : k == 2 ? Node::any : Node::negate;
    const size_t children = n.kind == Node::negate ? 1 : 2 + f.pick(2);
    for (size_t i = 0; i < children; ++i)
        n.children.push_back(random_tree(f, depth - 1));
    return n;
}

// Adds the tree to the query in the same shape that evaluate walks.
void build(Fixture& f, Query& q, const Node& n)
{
    switch (n.kind) {
        case Node::compare:
            q.add_expression_node(f.engine_comparison(n.comparison));
            return;
        case Node::native:
            q.greater(c_int, n.native_value);
            return;
        case Node::all:
            // Conditions placed side by side are joined by AND. The group keeps an Or of the
            // surrounding level from splitting them.
            q.group();
            for (const Node& c : n.children)
                build(f, q, c);
            q.end_group();
            return;
        case Node::any:
            q.group();
            for (size_t i = 0; i < n.children.size(); ++i) {
                // Or goes between two children, not before the first. The enclosing group limits
                // its reach: a AND (b OR c) would otherwise read as (a AND b) OR c.
                if (i > 0)
                    q.Or();
                build(f, q, n.children[i]);
            }
            q.end_group();
            return;
        case Node::negate:
            q.Not();
            // The group makes Not cover the whole child, whatever that child adds to the query.
            q.group();
            build(f, q, n.children[0]);
            q.end_group();
            return;
    }
}

// Judges one row of table 0, the table on which the query runs.
bool evaluate(const Model& m, const Node& n, size_t row)
{
    switch (n.kind) {
        case Node::compare:
            return reference(m, n.comparison, row);
        case Node::native:
            return m.cells[0].i[row] > n.native_value;
        case Node::all:
            for (const Node& c : n.children)
                if (!evaluate(m, c, row))
                    return false;
            return true;
        case Node::any:
            for (const Node& c : n.children)
                if (evaluate(m, c, row))
                    return true;
            return false;
        default:
            // Plain two-valued negation: a row failing x > 3 because x is null satisfies the
            // negated condition.
            return !evaluate(m, n.children[0], row);
    }
}

} // namespace

TEST(QueryExpressionModel, AgreesWithReferenceEvaluator)
{
    const uint64_t seed = ombix::test::test_seed();
    // Printed with any failure, together with the round, so that the failing case can be found
    // again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // The data is filled once and shared by all rounds; only the queries change.
    Fixture f(rng);
    const size_t rows = table_rows[0];

    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Node tree = random_tree(f, int(f.pick(3)));
        Query q(*f.tables[0]);
        build(f, q, tree);
        // Checked before searching, so that a badly built query is reported as such and not as a
        // difference in rows.
        ASSERT_EQ(q.validate(), "");

        // Filled in ascending row order, and the assertion below compares the order as well as the
        // rows.
        std::vector<size_t> expected;
        for (size_t r = 0; r < rows; ++r)
            if (evaluate(f.model, tree, r))
                expected.push_back(r);
        ASSERT_EQ(test::found_rows(q), expected);
        ASSERT_EQ(q.count(), expected.size());
        // A sub-range, and a plain copy of the query.
        const size_t start = f.pick(rows);
        // The added 1 allows end to equal rows, and a draw of 0 gives an empty range. With 1100
        // rows and start 1000, end lies between 1000 and 1100.
        const size_t end = start + f.pick(rows - start + 1);
        size_t in_range = 0;
        for (size_t r : expected)
            in_range += r >= start && r < end;
        ASSERT_EQ(q.count(start, end), in_range);
        // Copied after the original has already searched, so the copy must work from a used query
        // as well.
        Query copy(q);
        ASSERT_EQ(test::found_rows(copy), expected);
    }
}

} // namespace test_query_expression_model
