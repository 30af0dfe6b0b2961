/*
 * Draws random comparisons, runs each as a real query and checks the rows found against a plain
 * in-memory evaluation. The fixture writes the same random cells and links to the database tables
 * and to the reference, and then draws descriptions of comparisons. Each description goes two
 * ways: through templates that turn its run-time types and condition into a typed creator call,
 * and through the reference, which works out the answer row by row. The tables, the links and the
 * comparisons all draw from one random generator, so adding, dropping or moving a single draw
 * changes everything drawn after it.
 */
#include "core/query/query.hpp"
#include "core/query/query_columns.hpp"
#include "core/query/query_compare.hpp"
#include "core/query/query_engine_logic.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"

#include "test/support/group_test_util.hpp"
#include "test/support/query_test_util.hpp"
#include "test/support/string_compare_test_util.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

// The comparison creators against a reference evaluator on random data: every
// creator (constant, null, operand; numbers of one type and mixed, strings and
// binary values with each condition, exact or ignoring case) on nullable and
// non-nullable columns of the queried table itself (the engine's own nodes)
// and through a link, a link list and backlinks (expressions). Each comparison
// on a plain column is also run through a link from each row to itself, which
// takes the expression path, and both must find the same rows.

using namespace ombix;

namespace test_query_creators_model {

namespace {

// Value columns, the same in both tables.
enum Col : size_t { c_i, c_ni, c_b, c_nb, c_f, c_nf, c_d, c_nd, c_t, c_s, c_bin, c_values };
// A: link and list to B, a link to itself; B: a link to A (A's backlinks).
constexpr size_t c_link = c_values, c_list = c_values + 1, c_self = c_values + 2, c_owner = c_values;
constexpr size_t rows_a = 260, rows_b = 120;

// The first three reach one value per row, which is null when the link is null. The last two reach
// zero or more values and make their side of a comparison a list.
enum class Path { none, self, link, list, back };
enum class Type { b, i, f, d, t, s, bin };

/// A cell or a constant.
struct Val {
    // Starts as true, so a default Val is a null cell; random_value clears it.
    bool null = true;
    int64_t i = 0;   // ints and bools
    double d = 0;    // floats (exactly) and doubles
    Timestamp t;
    std::string s;   // strings and binary values
};

/// How a value of `type` reads as a number in the compared type: bool, int
/// (for a bool against an int), double, float or the type itself.
enum class As { truth, int32, int64, single, dbl, time, bytes };

// A copy of the two tables in plain vectors. The first index of cells is 0 for A and 1 for B. The
// fixture appends to it while writing the tables, so a change to one must be made to the other as
// well.
struct Reference {
    std::vector<Val> cells[2][c_values];
    std::vector<size_t> link, self, owner; // npos: null
    // Targets in list order. The same row of B can appear more than once, since the targets are
    // drawn independently.
    std::vector<std::vector<size_t>> list;

    /// The values of column `col` the path reaches from row r of A, and
    /// whether they are a list.
    std::pair<std::vector<Val>, bool> values(Path p, size_t col, size_t r) const
    {
        // A null link gives one null value rather than no value at all. A comparison through it
        // therefore follows the null rules: == null holds there, while over an empty list nothing
        // holds.
        auto one = [&](size_t table, size_t target) {
            return std::make_pair(std::vector<Val>{target == npos ? Val() : cells[table][col][target]}, false);
        };
        switch (p) {
            case Path::none:
                return one(0, r);
            case Path::self:
                return one(0, self[r]);
            case Path::link:
                return one(1, link[r]);
            case Path::list: {
                std::vector<Val> out;
                for (size_t t : list[r])
                    out.push_back(cells[1][col][t]);
                return {out, true};
            }
            // Backlinks are found by scanning all owners in B. A null owner is npos, which equals
            // no row number of A, so it is never counted.
            default: {
                std::vector<Val> out;
                for (size_t o = 0; o < owner.size(); ++o)
                    if (owner[o] == r)
                        out.push_back(cells[1][col][o]);
                return {out, true};
            }
        }
    }
    static constexpr size_t npos = size_t(-1);
};

// eq and ne must stay first: Op(pick(2)) draws just these two for bools and nulls, and Op(pick(6))
// draws from all six.
enum Op { eq, ne, lt, le, gt, ge };

template <class T>
int order(T a, T b)
{
    // Two values of which neither is less come out as 0. That would also be the result for NaN, so
    // holds deals with NaN before it calls this.
    return a < b ? -1 : b < a ? 1 : 0;
}

bool ordered(Op op, int c)
{
    // Each condition is a test on the sign of the three-way result, so one ordering per type
    // serves all six.
    switch (op) {
        case eq:
            return c == 0;
        case ne:
            return c != 0;
        case lt:
            return c < 0;
        case le:
            return c <= 0;
        case gt:
            return c > 0;
        default:
            return c >= 0;
    }
}

/// x op y with the null rules, both read as `as`.
bool holds(Op op, As as, const Val& x, const Val& y)
{
    // Two nulls count as equal, so ==, <= and >= hold. With one null only != holds: null < 3 is
    // false and null != 3 is true.
    if (x.null || y.null) {
        if (x.null && y.null)
            return op == eq || op == le || op == ge;
        return op == ne;
    }
    switch (as) {
        case As::truth:
            return ordered(op, order(x.i != 0, y.i != 0));
        // For int32, convert has already cut both values to 32 bits, so comparing them as 64-bit
        // integers gives the same answer.
        case As::int32:
        case As::int64:
            return ordered(op, order(x.i, y.i));
        case As::single:
        case As::dbl:
            // NaN equals nothing, itself included, so NaN == NaN is false and NaN != NaN is true.
            // Without this check order would return 0 and make them equal.
            if (std::isnan(x.d) || std::isnan(y.d))
                return op == ne;
            return ordered(op, order(x.d, y.d));
        default: {
            // Nanoseconds decide only when the seconds are equal. Binary and string comparisons
            // don't get here, because expected sends them to bytes_holds.
            const int c = x.t.get_seconds() != y.t.get_seconds()
                              ? order(x.t.get_seconds(), y.t.get_seconds())
                              : order(x.t.get_nanoseconds(), y.t.get_nanoseconds());
            return ordered(op, c);
        }
    }
}

char fold(char c)
{
    // Folds ASCII letters only. Bytes from 0x80 up stay as they are, so C3 89 and C3 A9, the
    // capital and small e with acute, remain different even when case is ignored.
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool same_folded(const std::string& a, size_t from, const std::string& b, bool cs)
{
    // Compares b.size() bytes of a starting at from. Callers must make sure that from + b.size()
    // does not pass the end of a. An empty b matches at any such offset.
    for (size_t k = 0; k < b.size(); ++k)
        if (cs ? a[from + k] != b[k] : fold(a[from + k]) != fold(b[k]))
            return false;
    return true;
}

size_t char_length(const std::string& s, size_t at)
{
    // A byte below 0x80 is a character by itself. Otherwise the following bytes of the form
    // 10xxxxxx are counted in, up to the end of the text: C3 A9 gives 2.
    size_t n = 1;
    if (static_cast<unsigned char>(s[at]) >= 0x80)
        while (at + n < s.size() && (static_cast<unsigned char>(s[at + n]) & 0xC0) == 0x80)
            ++n;
    return n;
}

/// LIKE by plain recursion: "*" any bytes, "?" one UTF-8 character.
bool like(const std::string& text, size_t t, const std::string& pat, size_t p, bool cs)
{
    // The pattern must use up the whole text, so "a" does not match "ab".
    if (p == pat.size())
        return t == text.size();
    // Either the star stands for nothing and is dropped, or it takes one byte and stays. For "a*"
    // on "abc" the star takes b, then c, and is dropped at the end of the text. Each call advances
    // the text or the pattern, so the recursion ends.
    if (pat[p] == '*')
        return like(text, t, pat, p + 1, cs) || (t < text.size() && like(text, t + 1, pat, p, cs));
    // Comes after the star, which can still match an empty rest, and before the code below, which
    // reads text[t].
    if (t == text.size())
        return false;
    if (pat[p] == '?')
        return like(text, t + char_length(text, t), pat, p + 1, cs);
    return (cs ? pat[p] == text[t] : fold(pat[p]) == fold(text[t])) && like(text, t + 1, pat, p + 1, cs);
}

/// Needle `l` (left) against value `r` (right), string operation op 0..5.
bool bytes_holds(size_t op, bool cs, const Val& l, const Val& r)
{
    const bool ln = l.null, rn = r.null;
    // The operations in order are equal, not equal, begins with, ends with, contains and LIKE. The
    // same number goes to test::apply_string_operation, so the two numberings must agree.
    switch (op) {
        case 0:
        case 1: {
            // Null equals null but not the empty string. The sizes must be compared as well, since
            // same_folded looks at no more bytes than the needle has and would take "ab" as equal
            // to "abc".
            const bool equal = ln || rn ? ln && rn : l.s.size() == r.s.size() && same_folded(r.s, 0, l.s, cs);
            return op == 0 ? equal : !equal;
        }
        case 2:
        case 3:
            // A null needle begins and ends any value, even a null one. An empty needle matches
            // any value except null.
            if (ln)
                return true;
            // The size test comes before the subtraction, which would wrap round for a needle
            // longer than the value. For "bc" at the end of "abc" the offset is 3 - 2 = 1.
            return !rn && l.s.size() <= r.s.size() &&
                   same_folded(r.s, op == 2 ? 0 : r.s.size() - l.s.size(), l.s, cs);
        case 4:
            // The two case modes differ here: with exact case a null needle is contained in null
            // as well, while ignoring case it is contained in non-null values only.
            if (ln)
                return cs || !rn;
            if (rn)
                return false;
            // Written as a sum so that a long needle cannot make an unsigned difference wrap. An
            // empty needle is found at offset 0, even in an empty value.
            for (size_t at = 0; at + l.s.size() <= r.s.size(); ++at)
                if (same_folded(r.s, at, l.s, cs))
                    return true;
            return false;
        default:
            // In LIKE a null pattern matches null and nothing else; not even "*" matches a null
            // value.
            if (ln || rn)
                return ln && rn;
            // The sides swap here: the left side is the pattern and the right side is the text.
            return like(r.s, 0, l.s, 0, cs);
    }
}

/// `v` of a column of `type` as a value of the compared type.
Val convert(const Val& v, Type type, As as)
{
    Val out = v;
    // A null has no number to convert and must stay null for the null rules in holds.
    if (v.null)
        return out;
    // Numbers of different types meet as doubles. An int reads its value from i, the others from
    // d. A float 0.1 was rounded to float when it was drawn, so as a double it differs from the
    // double 0.1, while 1.5 is the same in both.
    const bool integral = type == Type::b || type == Type::i;
    if (as == As::single)
        out.d = integral ? double(float(v.i)) : double(float(v.d));
    else if (as == As::dbl)
        out.d = integral ? double(v.i) : v.d;
    else if (as == As::int32)
        out.i = int32_t(v.i);
    return out;
}

/// long long, float or double: the types that mix.
template <class T>
constexpr bool is_number = std::is_same_v<T, long long> || std::is_same_v<T, float> || std::is_same_v<T, double>;

// Carries a type as an ordinary argument. A generic lambda gets it back through decltype, and no
// object of the type itself has to be created.
template <class C>
struct Tag {
    using type = C;
};

template <class F>
auto with_cond(Op op, F&& f)
{
    // Turns a run-time condition into a compile-time one. The lambda is compiled for all six
    // conditions whatever op is, and its results must have one type, so callers rule out
    // combinations that have no creator with if constexpr.
    switch (op) {
        case eq:
            return f(Tag<Equal>());
        case ne:
            return f(Tag<NotEqual>());
        case lt:
            return f(Tag<Less>());
        case le:
            return f(Tag<LessEqual>());
        case gt:
            return f(Tag<Greater>());
        default:
            return f(Tag<GreaterEqual>());
    }
}

template <class F>
auto with_type(Type t, F&& f)
{
    // Works like with_cond, for types. One call inside another, as in build, compiles the
    // innermost code for all 7 x 7 = 49 pairs of types.
    switch (t) {
        case Type::b:
            return f(Tag<bool>());
        case Type::i:
            return f(Tag<long long>());
        case Type::f:
            return f(Tag<float>());
        case Type::d:
            return f(Tag<double>());
        case Type::t:
            return f(Tag<Timestamp>());
        case Type::s:
            return f(Tag<StringData>());
        default:
            return f(Tag<BinaryData>());
    }
}

Type type_of_column(size_t col)
{
    // One entry for each value column, in the order of Col. A new column needs its place here, in
    // the enum and in the add_column calls of the fixture.
    const Type types[] = {Type::i, Type::i, Type::b, Type::b, Type::f, Type::f,
                          Type::d, Type::d, Type::t, Type::s, Type::bin};
    return types[col];
}

/// A side of a comparison: a column through a path, or a constant.
struct Side {
    bool constant = false;
    Path path = Path::none;
    size_t col = 0;
    // The default counts for null comparisons, which never set the type of their left side. It
    // leads build to a left type that isn't a string or binary one, as the null branch of
    // build_typed requires.
    Type type = Type::i;
    Val value;
};

struct Comparison {
    // The two bytes kinds must stay last, because text() tests kind >= bytes_value to choose which
    // operation number to print.
    enum Kind { value, null_, operand, bytes_value, bytes_operand } kind;
    Op op = eq;
    size_t bytes_op = 0;
    bool cs = true;
    Side left, right; // the creator's left and right
    As as = As::int64;
    // Names the columns and paths for failure messages. The value of a constant isn't included; it
    // has to be found by repeating the run with the same seed.
    std::string text() const
    {
        auto side = [](const Side& s) {
            if (s.constant)
                return std::string("const");
            return "col" + std::to_string(s.col) + "/p" + std::to_string(int(s.path));
        };
        return "kind " + std::to_string(kind) + " op " + std::to_string(kind >= bytes_value ? bytes_op : size_t(op)) +
               (cs ? "" : "[c]") + " " + side(left) + " " + side(right);
    }
};

// Holds the tables, their reference copy and the code that draws and builds comparisons. The
// generator is held by reference and must outlive the fixture.
class Fixture {
public:
    // Declared before a and b, so on destruction the references to the tables go before the group
    // does.
    test::TempGroup g;
    TableRef a, b;
    Reference ref;
    std::mt19937_64& rng;

    explicit Fixture(std::mt19937_64& r)
        : rng(r)
    {
        a = g->add_table("A");
        b = g->add_table("B");
        // Both tables get the same columns in the order of Col, so one column number fits A, B and
        // the reference. The columns added without true are never null.
        for (TableRef t : {a, b}) {
            t->add_column(type_Int, "i");
            t->add_column(type_Int, "ni", true);
            t->add_column(type_Bool, "b");
            t->add_column(type_Bool, "nb", true);
            t->add_column(type_Float, "f");
            t->add_column(type_Float, "nf", true);
            t->add_column(type_Double, "d");
            t->add_column(type_Double, "nd", true);
            t->add_column(type_Timestamp, "t", true);
            t->add_column(type_String, "s", true);
            t->add_column(type_Binary, "bin", true);
        }
        // The link columns must follow the value columns in this order. They get the numbers 11,
        // 12 and 13 in A and 11 in B, which c_link, c_list, c_self and c_owner stand for.
        a->add_column_link(type_Link, "link", *b);
        a->add_column_link(type_LinkList, "list", *b);
        a->add_column_link(type_Link, "self", *a);
        b->add_column_link(type_Link, "owner", *a);
        // The rows of both tables must exist before the loops below set links between them.
        a->insert_empty_row(0, rows_a);
        b->insert_empty_row(0, rows_b);
        fill(0, *a, rows_a);
        fill(1, *b, rows_b);
        for (size_t r = 0; r < rows_a; ++r) {
            const size_t l = chance(0.15) ? npos : pick(rows_b);
            ref.link.push_back(l);
            a->set_link(c_link, r, l);
            // Each row links to itself, so a column read through this link has the same values as
            // the column read directly.
            ref.self.push_back(r);
            a->set_link(c_self, r, r);
            std::vector<size_t> list;
            // About 30 percent of the lists are empty, and the others have 1 to 3 targets.
            const size_t n = chance(0.3) ? 0 : 1 + pick(3);
            for (size_t k = 0; k < n; ++k)
                list.push_back(pick(rows_b));
            LinkViewRef view = a->get_linklist(c_list, r);
            for (size_t k = 0; k < list.size(); ++k)
                view->insert(k, list[k]);
            // Moved only now, after the targets have been copied into the table's list; the local
            // vector must not be read afterwards.
            ref.list.push_back(std::move(list));
        }
        for (size_t r = 0; r < rows_b; ++r) {
            const size_t o = chance(0.2) ? npos : pick(rows_a);
            ref.owner.push_back(o);
            b->set_link(c_owner, r, o);
        }
    }

    static constexpr size_t npos = size_t(-1);
    // The bounds are inclusive, so the result is 0 to n - 1. n must not be 0, since n - 1 would
    // wrap to the largest size_t.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng); }

    Val random_value(Type type)
    {
        // The result is never null; callers decide whether a null is wanted.
        Val v;
        v.null = false;
        switch (type) {
            case Type::b:
                v.i = int64_t(pick(2));
                break;
            case Type::i: {
                // Mostly -3 to 3, so that equal pairs are frequent. One in ten is a special value:
                // the limits of int64, or 2^24 and 2^24 + 1, which become the same number if an
                // int is wrongly passed through float.
                const int64_t special[] = {(int64_t(1) << 24) + 1, int64_t(1) << 24, INT64_MIN, INT64_MAX};
                v.i = chance(0.1) ? special[pick(4)] : int64_t(pick(7)) - 3;
                break;
            }
            case Type::f:
            case Type::d: {
                // Whole numbers from -3 to 3 also meet the int cells in mixed comparisons. Among
                // the special values -0.0 must equal 0, 0.1 differs between float and double,
                // 16777216 is the 2^24 of the int cells, and NaN tests its own rule.
                const double special[] = {-0.0, 1.5, -2.5, 0.1, 16777216.0, std::nan("")};
                v.d = chance(0.3) ? special[pick(6)] : double(pick(7)) - 3;
                // Rounded here so that the reference holds the very value that set_float is given.
                if (type == Type::f)
                    v.d = double(float(v.d));
                break;
            }
            case Type::t:
                // Nine possible values, so equal seconds with different nanoseconds come up often.
                v.t = Timestamp(int64_t(pick(3)) - 1, int32_t(pick(3)));
                break;
            default: {
                using namespace std::string_literals;
                // The s suffix keeps the zero byte in "a\0b"; a plain literal would end there.
                // Strings with * and ? serve both as LIKE patterns and as text, where these are
                // ordinary bytes.
                const std::string texts[] = {""s, "a"s, "A"s, "ab"s, "aB"s, "ba"s, "abc"s, "\xC3\xA9"s,
                                             "\xC3\x89"s, "a\0b"s, "xAb"s, "a*"s, "?b"s, "*"s};
                v.s = texts[pick(std::size(texts))];
                break;
            }
        }
        return v;
    }

    void fill(size_t ti, Table& t, size_t rows)
    {
        for (size_t col = 0; col < c_values; ++col) {
            // Asked of the table itself, so the share of about 20 percent nulls applies just to
            // columns created as nullable.
            const bool nullable = t.is_nullable(col);
            const Type type = type_of_column(col);
            for (size_t r = 0; r < rows; ++r) {
                Val v = nullable && chance(0.2) ? Val() : random_value(type);
                if (!nullable && v.null)
                    v = random_value(type);
                if (v.null)
                    t.set_null(col, r);
                else if (type == Type::i)
                    t.set_int(col, r, v.i);
                else if (type == Type::b)
                    t.set_bool(col, r, v.i != 0);
                else if (type == Type::f)
                    t.set_float(col, r, float(v.d));
                else if (type == Type::d)
                    t.set_double(col, r, v.d);
                else if (type == Type::t)
                    t.set_timestamp(col, r, v.t);
                else if (type == Type::s)
                    t.set_string(col, r, StringData(v.s.data(), v.s.size()));
                else
                    t.set_binary(col, r, BinaryData(v.s.data(), v.s.size()));
                // Appended once per row in ascending order, so the position in the vector is the
                // row number.
                ref.cells[ti][col].push_back(v);
            }
        }
    }

    Side random_column(Type type, bool plain)
    {
        Side s;
        s.type = type;
        // Path::none is listed twice, so a third of the free draws still read a column of A
        // directly.
        const Path paths[] = {Path::none, Path::none, Path::self, Path::link, Path::list, Path::back};
        s.path = plain ? Path::none : paths[pick(6)];
        switch (type) {
            case Type::b:
                s.col = chance(0.5) ? c_b : c_nb;
                break;
            case Type::i:
                s.col = chance(0.5) ? c_i : c_ni;
                break;
            case Type::f:
                s.col = chance(0.5) ? c_f : c_nf;
                break;
            case Type::d:
                s.col = chance(0.5) ? c_d : c_nd;
                break;
            case Type::t:
                s.col = c_t;
                break;
            case Type::s:
                s.col = c_s;
                break;
            default:
                s.col = c_bin;
                break;
        }
        return s;
    }

    Side random_constant(Type type)
    {
        Side s;
        s.constant = true;
        s.type = type;
        s.value = random_value(type);
        // Only string and binary constants can be null here, about one in ten. Nulls against the
        // other types are covered by the null_ kind.
        if (type == Type::s || type == Type::bin)
            s.value.null = chance(0.1);
        else if ((type == Type::f || type == Type::d) && std::isnan(s.value.d))
            s.value.d = 2; // a NaN constant has no creator's meaning to test
        return s;
    }

    Comparison random_comparison()
    {
        Comparison c;
        c.kind = Comparison::Kind(pick(5));
        const Type numbers[] = {Type::b, Type::i, Type::f, Type::d, Type::t};
        // One draw for both sides. Drawn separately, two plain columns would seldom meet, and
        // those are needed to reach the engine's own column-to-column nodes.
        const bool plain = chance(0.3);
        switch (c.kind) {
            case Comparison::value: {
                const Type t = numbers[pick(5)];
                c.right = random_column(t, plain);
                // The constant types each operand type has a creator for.
                Type r = t;
                if (t == Type::b)
                    r = chance(0.5) ? Type::b : Type::i;
                else if (t == Type::i || t == Type::d)
                    r = std::vector<Type>{Type::i, Type::f, Type::d}[pick(3)];
                // An int constant against a bool operand is drawn as a bool, so it is 0 or 1. The
                // next line then sets its type back to int, which makes build choose the int
                // creator.
                c.left = random_constant(r == Type::i && t == Type::b ? Type::b : r);
                c.left.type = r;
                c.as = t == Type::b ? (r == Type::b ? As::truth : As::int32) : compared(t, r);
                c.op = t == Type::b ? Op(pick(2)) : Op(pick(6));
                break;
            }
            case Comparison::null_: {
                const Type t = numbers[pick(5)];
                c.right = random_column(t, plain);
                // The value stays a default Val, which is null, so expected needs no special case
                // for this kind.
                c.left.constant = true;
                c.as = t == Type::b ? As::truth : compared(t, t);
                c.op = Op(pick(2));
                break;
            }
            case Comparison::operand: {
                const Type t = numbers[pick(5)];
                Type r = t;
                // Float mixes with the other numbers here, whereas a constant against a float
                // column must itself be a float.
                if (t == Type::i || t == Type::f || t == Type::d)
                    r = std::vector<Type>{Type::i, Type::f, Type::d}[pick(3)];
                c.left = random_column(t, plain);
                c.right = random_column(r, plain);
                c.as = t == Type::b ? As::truth : compared(t, r);
                c.op = t == Type::b ? Op(pick(2)) : Op(pick(6));
                break;
            }
            default: {
                const Type t = chance(0.5) ? Type::s : Type::bin;
                c.bytes_op = pick(6);
                c.cs = chance(0.5);
                c.right = random_column(t, plain);
                if (c.kind == Comparison::bytes_value) {
                    c.left = random_constant(t);
                }
                else {
                    // Drawn without regard to plain, so the needle may come through a link while
                    // the value column is read directly.
                    c.left = random_column(t, false);
                    if (t == Type::bin && c.bytes_op == 5)
                        c.bytes_op = 4; // no LIKE between binary operands
                }
                c.as = As::bytes;
                break;
            }
        }
        return c;
    }

    static As compared(Type t, Type r)
    {
        // Unequal types reach this for numbers only, and they meet as doubles: a float against an
        // int is compared as double, not as float. Bools are handled by the callers and never get
        // here.
        if (t != r)
            return As::dbl;
        switch (t) {
            case Type::i:
                return As::int64;
            case Type::f:
                return As::single;
            case Type::d:
                return As::dbl;
            default:
                return As::time;
        }
    }

    /// Whether row r of A matches by the reference.
    bool expected(const Comparison& c, size_t r) const
    {
        auto side = [&](const Side& s) {
            if (s.constant)
                return std::make_pair(std::vector<Val>{convert(s.value, s.type, c.as)}, false);
            // values returns copies, so converting them below leaves the reference unchanged.
            auto [vals, list] = ref.values(s.path, s.col, r);
            for (Val& v : vals)
                v = convert(v, s.type, c.as);
            return std::make_pair(vals, list);
        };
        auto [x, xl] = side(c.left);
        auto [y, yl] = side(c.right);
        // The argument order matters: the left side is the needle or pattern and the right side is
        // the value searched.
        auto test = [&](const Val& l, const Val& v) {
            if (c.as != As::bytes)
                return holds(c.op, c.as, l, v);
            return bytes_holds(c.bytes_op, c.cs, l, v);
        };
        // Two lists match no row, whatever they hold.
        if (xl && yl)
            return false;
        // The side that isn't a list has exactly one value, so y[0] exists. One matching element
        // is enough, and an empty list matches nothing, not even with !=.
        if (xl) {
            for (const Val& v : x)
                if (test(v, y[0]))
                    return true;
            return false;
        }
        // Serves both a list and a single value on the right; the left side has one value here.
        for (const Val& v : y)
            if (test(x[0], v))
                return true;
        return false;
    }

    template <class T>
    Columns<T> operand(const Side& s, bool via_self)
    {
        // Only a direct column is redirected through the link to its own row; other paths stay as
        // they are, and so do the rows expected.
        const Path p = via_self && s.path == Path::none ? Path::self : s.path;
        // The path is set on the table and picked up by the next column_operand call, so nothing
        // may come between the two. Past a link, s.col is a column of the target table.
        if (p == Path::self)
            a->link(c_self);
        else if (p == Path::link)
            a->link(c_link);
        else if (p == Path::list)
            a->link(c_list);
        else if (p == Path::back)
            return a->link(a->get_spec().find_backlink_column(b->get_index_in_group(), c_owner))
                .column_operand<T>(s.col);
        return a->column_operand<T>(s.col);
    }

    template <class T>
    T constant(const Side& s)
    {
        // Only string and binary constants need a null check. An empty std::string still has a
        // data pointer, so null must be made explicitly as T().
        if constexpr (std::is_same_v<T, bool>)
            return s.value.i != 0;
        else if constexpr (std::is_same_v<T, int>)
            return int(s.value.i);
        else if constexpr (std::is_same_v<T, long long>)
            return s.value.i;
        else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>)
            return T(s.value.d);
        else if constexpr (std::is_same_v<T, Timestamp>)
            return s.value.t;
        else
            return s.value.null ? T() : T(s.value.s.data(), s.value.s.size());
    }

    template <class L, class R>
    Query build_typed(const Comparison& c, bool via_self)
    {
        // Compiled for all pairs of types, so pairs without a creator must be ruled out at compile
        // time. A comparison that gets to the end of the function has types that don't fit its
        // kind, and it fails the test.
        if constexpr (is_bytes_type<R>) {
            if constexpr (std::is_same_v<L, R>) {
                Columns<R> column = operand<R>(c.right, via_self);
                if (c.kind == Comparison::bytes_value)
                    return test::apply_string_operation(c.bytes_op, c.cs, column, constant<R>(c.left));
                return test::apply_string_operation(c.bytes_op, c.cs, column, operand<R>(c.left, via_self));
            }
        }
        else if constexpr (!is_bytes_type<L>) {
            // Must come before the other kinds: the left type is just the default here and says
            // nothing about the comparison.
            if (c.kind == Comparison::null_) {
                if (c.op == eq)
                    return Overloads<R, null>::template make_null_compare<Equal>(operand<R>(c.right, via_self));
                return Overloads<R, null>::template make_null_compare<NotEqual>(operand<R>(c.right, via_self));
            }
            if (c.kind == Comparison::value)
                return value_compare<L, R>(c, via_self);
            if constexpr (valid_operand_pair<L, R>())
                return with_cond(c.op, [&](auto cond) {
                    using Cond = typename decltype(cond)::type;
                    if constexpr (std::is_same_v<L, bool> &&
                                  !(std::is_same_v<Cond, Equal> || std::is_same_v<Cond, NotEqual>)) {
                        ADD_FAILURE();
                        return Query();
                    }
                    else {
                        // The left operand is finished before the right one is started, because
                        // both set their link path on the same table.
                        Columns<L> left = operand<L>(c.left, via_self);
                        return left.template make_operand_compare<Cond>(operand<R>(c.right, via_self));
                    }
                });
        }
        ADD_FAILURE() << c.text();
        return Query();
    }

    template <class L, class R>
    static constexpr bool valid_operand_pair()
    {
        return std::is_same_v<L, R> ? !is_bytes_type<L> : is_number<L> && is_number<R>;
    }

    /// The constant's type is L (int when a bool operand meets an int); the
    /// operand's R.
    template <class C, class R>
    Query value_compare(const Comparison& c, bool via_self)
    {
        using K = std::conditional_t<std::is_same_v<R, bool> && std::is_same_v<C, long long>, int, C>;
        // These pairs must match the constant types that random_comparison draws: bool or int for
        // a bool operand, float for float, any number for int and double, and otherwise the
        // operand's own type.
        constexpr bool exists = std::is_same_v<R, bool>   ? std::is_same_v<K, bool> || std::is_same_v<K, int>
                                : std::is_same_v<R, float> ? std::is_same_v<K, float>
                                : std::is_same_v<R, long long> || std::is_same_v<R, double> ? is_number<K>
                                                                                             : std::is_same_v<K, R>;
        if constexpr (!exists) {
            ADD_FAILURE();
            return Query();
        }
        else {
            return with_cond(c.op, [&](auto cond) {
                using Cond = typename decltype(cond)::type;
                if constexpr (std::is_same_v<R, bool> &&
                              !(std::is_same_v<Cond, Equal> || std::is_same_v<Cond, NotEqual>)) {
                    ADD_FAILURE();
                    return Query();
                }
                else {
                    // The template takes the operand's type first, but the call takes the constant
                    // first. With Less, a constant 2 means 2 < column, the same order that
                    // expected uses.
                    return Overloads<R, K>::template make_value_compare<Cond>(constant<K>(c.left),
                                                                                operand<R>(c.right, via_self));
                }
            });
        }
    }

    /// The query the creators build; with `via_self` every plain column is
    /// read through the link to its own row instead.
    Query build(const Comparison& c, bool via_self)
    {
        // The right side fixes the outer type and the left side the inner one. The inner lambda
        // states its return type because its branches must all give a Query.
        return with_type(c.right.type, [&](auto rt) {
            using R = typename decltype(rt)::type;
            return with_type(c.left.constant ? c.left.type : c.left.type, [&](auto lt) -> Query {
                using L = typename decltype(lt)::type;
                return build_typed<L, R>(c, via_self);
            });
        });
    }
};

bool uses_plain_columns(const Comparison& c)
{
    // A constant has no path to check. Null and bytes comparisons count as plain too, even where
    // the engine uses an expression for them.
    return (c.left.constant || c.left.path == Path::none) && c.right.path == Path::none;
}

} // namespace

TEST(QueryCreatorsModel, AgreeWithReferenceAndFastPathWithExpressions)
{
    const uint64_t seed = ombix::test::test_seed();
    // Any failure below shows the seed, which is enough to repeat the tables and the whole series
    // of comparisons.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // Built once for all rounds and never changed afterwards. It goes on drawing from rng, so a
    // round depends on all the draws before it.
    Fixture f(rng);

    for (int round = 0; round < 400; ++round) {
        const Comparison c = f.random_comparison();
        SCOPED_TRACE("round " + std::to_string(round) + ": " + c.text());
        Query q = f.build(c, false);
        const bool plain = uses_plain_columns(c);
        // Only a constant against a plain column, or two plain non-nullable
        // numeric columns of one type, are the engine's own nodes.
        const bool native = dynamic_cast<const ExpressionNode*>(q.root_node()) == nullptr;
        // Both columns are looked up in A. The result is used for plain comparisons only, where
        // they really are A's columns.
        const bool nullable_side = f.a->is_nullable(c.right.col) || (!c.left.constant && f.a->is_nullable(c.left.col));
        // A constant of another number type needs an expression, such as an int against a double
        // column, but an int against a bool does not. Null comparisons and two string or binary
        // columns are expressions even when plain, and so are two timestamps.
        const bool expect_native =
            plain && ((c.kind == Comparison::value && (c.left.type == c.right.type || c.right.type == Type::b)) ||
                      c.kind == Comparison::bytes_value ||
                      (c.kind == Comparison::operand && c.left.type == c.right.type && c.left.type != Type::t &&
                       !nullable_side));
        // Pins down which way the engine takes, so a comparison that moves from one to the other
        // fails here even if its rows are still right.
        ASSERT_EQ(native, expect_native);

        // Collected in ascending row order, so the query must report its rows in that order too.
        std::vector<size_t> expected;
        for (size_t r = 0; r < rows_a; ++r)
            if (f.expected(c, r))
                expected.push_back(r);
        ASSERT_EQ(test::found_rows(q), expected);
        // Copied after the original has run, so this also checks that a used query can be copied
        // and that count agrees with the rows found.
        Query copy(q);
        ASSERT_EQ(copy.count(), expected.size());

        if (plain) {
            // The same predicate through each row's link to itself.
            Query through_link = f.build(c, true);
            // Without this check a plain query built by mistake would pass, and the expression
            // path would go untested.
            ASSERT_NE(dynamic_cast<const ExpressionNode*>(through_link.root_node()), nullptr);
            std::vector<size_t> by_expression;
            for (size_t r = 0; r < rows_a; ++r)
                if (f.expected(c, r))
                    by_expression.push_back(r);
            ASSERT_EQ(test::found_rows(through_link), by_expression);
        }
    }
}

} // namespace test_query_creators_model
