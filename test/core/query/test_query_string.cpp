/*
 * Tests string and binary query conditions: equality, prefix, suffix, substring and LIKE, with and
 * without case. The large random test keeps a plain copy of the cells beside the table, reads each
 * condition row by row with holds(), and compares the answer with find, count and find_all on
 * plain, indexed and enumerated columns. Many needles are cut from stored values so that matches
 * occur, and rows change between rounds so that indexes and enumerations must keep up. Smaller
 * tests fix cases by hand: the index cursor, folding, LIKE, descriptions, type checks and columns
 * that move or disappear.
 */
#include "core/column/column_integer.hpp"
#include "core/column/column_type.hpp"
#include "core/column/spec.hpp"
#include "core/exceptions.hpp"
#include "core/query/query.hpp"
#include "core/query/query_engine_string.hpp"
#include "core/table/table.hpp"

#include "test/support/query_test_util.hpp"
#include "test/support/test_allocator.hpp"
#include "test/support/wildcard_reference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace ombix;

namespace test_query_string {
using ombix::test::TestAllocator;

namespace {

constexpr size_t npos = size_t(-1);
using Cell = std::optional<std::string>;

// The order matters: a random number from 0 to 5 is cast to Op, and op_names is indexed by it. A
// new value needs a name, a case in each switch and a larger modulus.
enum class Op { eq, ne, begins, ends, contains, like };
const char* const op_names[] = {"==", "!=", "BEGINSWITH", "ENDSWITH", "CONTAINS", "LIKE"};

// ---- the reference: a plain reading of each condition on one value

std::string fold(const std::string& s)
{
    std::string r = s;
    // Changes only the bytes A to Z, one byte for one, so multi-byte characters stay as they are
    // and the length is kept. É and é therefore remain different.
    for (char& c : r)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return r;
}

// Reads one condition on cell v with needle n, where an empty optional is null. Since folding
// keeps lengths, the size tests can use the unfolded strings.
bool holds(Op op, bool ins, const Cell& v, const Cell& n)
{
    auto f = [ins](const std::string& s) { return ins ? fold(s) : s; };
    switch (op) {
        case Op::eq:
            // Null equals null and nothing else, not even the empty string. Once both sides agree
            // on having a value, !v means that both are null.
            return v.has_value() == n.has_value() && (!v || f(*v) == f(*n));
        case Op::ne:
            return !holds(Op::eq, ins, v, n);
        case Op::begins:
            // A null needle is a prefix of everything, null included, whereas an empty needle
            // needs a value that is not null.
            return !n || (v && v->size() >= n->size() && f(v->substr(0, n->size())) == f(*n));
        case Op::ends:
            // The size test must come before the subtraction, which would wrap for a short value.
            // For abc and bc the offset is 3 - 2 = 1, and the rest is bc.
            return !n || (v && v->size() >= n->size() && f(v->substr(v->size() - n->size())) == f(*n));
        case Op::contains:
            // Ignoring case, a null needle is found in every value but null.
            if (ins)
                return v && (!n || f(*v).find(f(*n)) != std::string::npos);
            return !n || (v && f(*v).find(f(*n)) != std::string::npos);
        case Op::like:
            // LIKE treats null as equality does: a null pattern accepts a null cell and no other.
            if (!v || !n)
                return !v && !n;
            return test::wildcard_reference(f(*v), f(*n));
    }
    return false;
}

// Keeps null and empty apart: an absent cell becomes the default StringData, which is null, while
// an empty string stays a value.
StringData sd(const Cell& c)
{
    return c ? StringData(*c) : StringData();
}

BinaryData bd(const Cell& c)
{
    return c ? BinaryData(c->data(), c->size()) : BinaryData();
}

// One switch serves StringData and BinaryData, with the overload chosen by V. The flag is the
// opposite of ins in holds(), so callers pass !ins.
template <class V>
void add(Query& q, size_t col, Op op, V value, bool case_sensitive)
{
    switch (op) {
        case Op::eq:
            q.equal(col, value, case_sensitive);
            break;
        case Op::ne:
            q.not_equal(col, value, case_sensitive);
            break;
        case Op::begins:
            q.begins_with(col, value, case_sensitive);
            break;
        case Op::ends:
            q.ends_with(col, value, case_sensitive);
            break;
        case Op::contains:
            q.contains(col, value, case_sensitive);
            break;
        case Op::like:
            q.like(col, value, case_sensitive);
            break;
    }
}

// ---- random values

// Bytes that make the folding, the wildcards and UTF-8 characters matter: two
// cases of ASCII letters, "*" and "?" as plain text, a zero byte, and the
// two-byte characters é, É and ß.
const std::vector<std::string> pieces = {"a", "A", "b", "B", "c", "*", "?", std::string(1, '\0'),
                                         "\xC3\xA9", "\xC3\x89", "\xC3\x9F"};
// The literals are split after a hex escape because the escape would otherwise take a following a
// or e as another hex digit.
const std::vector<std::string> words = {"abc", "ABC", "aBc", "Abc", "xabcx", "\xC3\xA9" "a", "\xC3\x89" "a",
                                        "stra\xC3\x9F" "e", "STRA\xC3\x9F" "E"};

std::string random_word(std::mt19937_64& rng, size_t max_pieces)
{
    std::string s;
    const size_t count = rng() % (max_pieces + 1);
    for (size_t i = 0; i < count; ++i)
        s += pieces[rng() % pieces.size()];
    return s;
}

std::string flip_case(std::string s, std::mt19937_64& rng)
{
    for (char& c : s) {
        // Bit 0x20 is the difference between the two ASCII cases: a is 0x61 and A is 0x41. The
        // letter test keeps other bytes, such as those of é, unchanged.
        if (rng() % 2 == 0 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            c = char(c ^ 0x20);
    }
    return s;
}

/// Row values: up to 15 bytes in the first thousand rows, up to 63 in the
/// second, longer after, so that every leaf kind of a string column occurs.
Cell random_value(std::mt19937_64& rng, bool nullable, size_t row)
{
    if (nullable && rng() % 8 == 0)
        return std::nullopt;
    std::string s;
    const uint64_t k = rng() % 10;
    if (k == 0)
        s = "";
    else if (k < 6)
        s = random_word(rng, 5);
    else if (k < 8)
        s = words[rng() % words.size()];
    else
        while (s.size() < 30 + rng() % 60)
            s += words[rng() % words.size()];
    const size_t max = row < 1000 ? 15 : row < 2000 ? 63 : 200;
    // The cut counts bytes, so it can split a two-byte character; values are not necessarily valid
    // UTF-8.
    if (s.size() > max)
        s.resize(max);
    return s;
}

/// A needle for `op`: often taken from a row (a part of it, case changed),
/// sometimes null, empty or random; LIKE patterns get stars and question marks.
Cell random_needle(std::mt19937_64& rng, Op op, const std::vector<Cell>& column)
{
    // Of the twelve draws, 0 gives null, 1 an empty needle, 2 to 7 text from a row and the rest a
    // random word. A null row also falls through to the random word. A null needle is drawn even
    // for columns that are not nullable.
    const uint64_t k = rng() % 12;
    if (k == 0)
        return std::nullopt;
    if (k == 1)
        return std::string();
    std::string s;
    const Cell& from = column[rng() % column.size()];
    if (k < 8 && from) {
        s = *from;
        if (op != Op::eq && op != Op::ne && !s.empty() && rng() % 2) {
            // For abcd and a = 1 the length is drawn from 0 to 3, so the part can be empty or
            // reach the end of the value.
            const size_t a = rng() % s.size();
            s = s.substr(a, rng() % (s.size() - a + 1));
        }
        if (rng() % 4)
            s = flip_case(s, rng);
    }
    else {
        s = random_word(rng, 4);
    }
    if (op == Op::like) {
        for (size_t i = 0; i < s.size(); ++i) {
            // After an insertion the original character sits at i + 1 and is visited again, so it
            // can gain another star or turn into a question mark: b may become *b, then **b.
            const uint64_t r = rng() % 8;
            if (r == 0)
                s[i] = '?';
            else if (r == 1)
                s.insert(i, "*");
        }
        if (rng() % 3 == 0)
            s += rng() % 2 ? "*" : "**";
        if (rng() % 3 == 0)
            s.insert(0, "*");
    }
    return s;
}

enum class Kind { plain, indexed, enumerated, enumerated_indexed };
const char* const kind_names[] = {"plain", "indexed", "enumerated", "enumerated and indexed"};

/// Columns: 0 "s" String of the kind given, 1 "b" Binary, 2 "i" Int (0..3).
struct Fixture {
    // Declared before table so that it is destroyed after it.
    TestAllocator alloc;
    TableRef table = Table::create(alloc);
    // The reference reads these copies and not the table. They hold one entry per row, and after a
    // change to an entry set_row must be called for that row.
    std::vector<Cell> strings, binaries;
    std::vector<int64_t> ints;
    bool nullable;

    Fixture(Kind kind, bool nullable_, size_t n, std::mt19937_64& rng)
        : nullable(nullable_)
    {
        table->add_column(type_String, "s", nullable);
        table->add_column(type_Binary, "b", nullable);
        table->add_column(type_Int, "i");
        table->insert_empty_row(0, n);
        for (size_t r = 0; r < n; ++r) {
            strings.push_back(random_value(rng, nullable, r));
            binaries.push_back(random_value(rng, nullable, r));
            ints.push_back(int64_t(rng() % 4));
            set_row(r);
        }
        if (kind == Kind::enumerated || kind == Kind::enumerated_indexed) {
            // The forced optimisation turns the strings into an enumerated column, which the check
            // confirms; without it the enumerated runs would repeat the plain ones. The index
            // comes afterwards, on the column that resulted.
            table->optimize(true);
            EXPECT_EQ(table->get_spec().get_column_type(0), col_type_StringEnum);
        }
        if (kind == Kind::indexed || kind == Kind::enumerated_indexed)
            table->add_search_index(0);
    }

    void set_row(size_t r)
    {
        if (strings[r])
            table->set_string(0, r, StringData(*strings[r]));
        else
            table->set_null(0, r);
        if (binaries[r])
            table->set_binary(1, r, bd(binaries[r]));
        else
            table->set_null(1, r);
        table->set_int(2, r, ints[r]);
    }
};

std::vector<int64_t> collect(Query& q, size_t start, size_t end, size_t limit)
{
    Column<int64_t> out(Allocator::default_instance(), Column<int64_t>::create(Allocator::default_instance()));
    q.find_all(out, start, end, limit);
    std::vector<int64_t> rows;
    for (size_t i = 0; i < out.size(); ++i)
        rows.push_back(out.get(i));
    out.destroy();
    return rows;
}

} // namespace

// Random string and binary conditions, alone, negated, joined by AND or OR,
// over every kind of string column, against a row-by-row reading; rows
// change between rounds.
TEST(QueryString, RandomConditionsAgreeWithRowByRowEvaluation)
{
    const uint64_t seed = ombix::test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // Enough rows to pass both length limits in random_value: the 600 rows from 2000 on may hold
    // up to 200 bytes.
    const size_t n = 2600;

    for (Kind kind : {Kind::plain, Kind::indexed, Kind::enumerated, Kind::enumerated_indexed}) {
        for (bool nullable : {true, false}) {
            SCOPED_TRACE(std::string(kind_names[size_t(kind)]) + (nullable ? ", nullable" : ""));
            Fixture f(kind, nullable, n, rng);
            for (int round = 0; round < 60; ++round) {
                struct Cond {
                    size_t col;
                    Op op;
                    bool ins;
                    Cell needle;
                };
                std::vector<Cond> conds;
                // Each term is one condition, a negated one, or two joined by OR.
                struct Term {
                    // A slice of conds: count conditions from index first, joined by OR when there
                    // are two.
                    size_t first, count;
                    bool negated;
                };
                std::vector<Term> terms;
                Query q(*f.table);
                auto add_random = [&] {
                    const size_t col = rng() % 4 == 0 ? 1 : 0; // mostly the string column
                    const Op op = Op(rng() % 6);
                    const bool ins = rng() % 2;
                    // The needle is local and gone before the query runs, so the test relies on
                    // the query not reading it later. conds keeps a copy for the reference.
                    Cell needle = random_needle(rng, op, col == 0 ? f.strings : f.binaries);
                    if (col == 0)
                        add(q, col, op, sd(needle), !ins);
                    else
                        add(q, col, op, bd(needle), !ins);
                    conds.push_back({col, op, ins, needle});
                };
                const size_t count = rng() % 3 ? 1 : 2 + rng() % 2;
                for (size_t i = 0; i < count; ++i) {
                    const uint64_t shape = rng() % 8;
                    // Recorded before the conditions are added, so conds.size() is the index of
                    // the first one. With one condition present, shape 7 stores first 1 and count
                    // 2, covering conds[1] and conds[2].
                    terms.push_back({conds.size(), shape == 7 ? 2u : 1u, shape == 6});
                    if (shape == 6) {
                        q.Not();
                        add_random();
                    }
                    else if (shape == 7) {
                        q.group();
                        add_random();
                        q.Or();
                        add_random();
                        q.end_group();
                    }
                    else {
                        add_random();
                    }
                }
                ASSERT_EQ(q.validate(), "");
                const bool with_int = rng() % 3 == 0;
                const int64_t int_value = int64_t(rng() % 4);
                if (with_int)
                    q.equal(2, int_value);

                auto matches = [&](size_t r) {
                    for (const Term& t : terms) {
                        bool any = false;
                        for (size_t i = t.first; i < t.first + t.count; ++i) {
                            const Cond& c = conds[i];
                            any = any || holds(c.op, c.ins, c.col == 0 ? f.strings[r] : f.binaries[r],
                                               c.needle);
                        }
                        // Rejects in both failing cases: a plain term with no condition met, and a
                        // negated term whose condition is met.
                        if (any == t.negated)
                            return false;
                    }
                    return !with_int || f.ints[r] == int_value;
                };
                // Start and end are drawn independently and may pass the last row or cross, as in
                // start 500 and end 20. The expected list is then empty, and the query has to
                // agree.
                const size_t start = rng() % 3 == 0 ? rng() % (n + 10) : 0;
                const size_t end = rng() % 3 == 0 ? rng() % (n + 10) : npos;
                const size_t limit = rng() % 3 == 0 ? rng() % 50 : npos;
                SCOPED_TRACE(testing::PrintToString(q.get_description()) + " start " + std::to_string(start) +
                             " end " + std::to_string(end) + " limit " + std::to_string(limit));

                std::vector<int64_t> expected;
                for (size_t r = start; r < std::min(end, n) && expected.size() < limit; ++r)
                    if (matches(r))
                        expected.push_back(int64_t(r));
                size_t first = npos;
                for (size_t r = start; r < n && first == npos; ++r)
                    if (matches(r))
                        first = r;

                ASSERT_EQ(q.find(start), first);
                ASSERT_EQ(q.count(start, end, limit), expected.size());
                ASSERT_EQ(collect(q, start, end, limit), expected);
                Query copy(q);
                ASSERT_EQ(collect(copy, start, end, limit), expected);

                // The functors of the "[c]" conditions give the nodes' answers.
                for (const Cond& c : conds) {
                    // The functors are tried directly on binary conditions that ignore case, each
                    // on one random row. They take the needle first and the value second.
                    if (c.col != 1 || !c.ins)
                        continue;
                    const size_t r = rng() % n;
                    const BinaryData needle = bd(c.needle), value = bd(f.binaries[r]);
                    bool got = false;
                    switch (c.op) {
                        case Op::eq:
                            got = EqualIns()(needle, value);
                            break;
                        case Op::ne:
                            got = NotEqualIns()(needle, value);
                            break;
                        case Op::begins:
                            got = BeginsWithIns()(needle, value);
                            break;
                        case Op::ends:
                            got = EndsWithIns()(needle, value);
                            break;
                        case Op::contains:
                            got = ContainsIns()(needle, value);
                            break;
                        case Op::like:
                            got = LikeIns()(needle, value);
                            break;
                    }
                    ASSERT_EQ(got, holds(c.op, true, f.binaries[r], c.needle)) << op_names[int(c.op)];
                }

                // Change some rows: the next searches must see the new values.
                for (int i = 0; i < 5; ++i) {
                    const size_t r = rng() % n;
                    // Passing r keeps the row within its length limit. set_row writes through to a
                    // column that may be indexed or enumerated, so the next round also checks that
                    // these stay up to date.
                    f.strings[r] = random_value(rng, nullable, r);
                    f.binaries[r] = random_value(rng, nullable, r);
                    f.set_row(r);
                }
            }
        }
    }
}

// The equality node walks the index's row list with a cursor: successive
// calls move forward, a lower start goes back, and a range that ends before
// a match finds nothing without losing it for the next call.
TEST(QueryString, EqualityThroughTheIndexResumesAndRestarts)
{
    TestAllocator alloc;
    TableRef t = Table::create(alloc);
    t->add_column(type_String, "s");
    t->insert_empty_row(0, 3000);
    std::vector<size_t> rows;
    // Rows 0, 7, 14 and so on up to 2996 hold x. Row 1500 is not a multiple of 7, so writing
    // single there takes away no match.
    for (size_t r = 0; r < 3000; r += 7) {
        t->set_string(0, r, "x");
        rows.push_back(r);
    }
    t->set_string(0, 1500, "single");
    t->add_search_index(0);

    StringNode<Equal> many(StringData("x"), 0);
    StringNode<Equal> one(StringData("single"), 0);
    StringNode<Equal> none(StringData("nowhere"), 0);
    for (StringNode<Equal>* node : {&many, &one, &none}) {
        node->set_table(*t);
        node->init();
    }
    // The end is exclusive, so 0 to 1500 misses row 1500. The next call has the same start and
    // must still find it.
    EXPECT_EQ(one.find_first_local(0, 1500), npos);
    EXPECT_EQ(one.find_first_local(0, 1501), 1500u);
    EXPECT_EQ(none.find_first_local(0, 3000), npos);

    size_t r = 0;
    for (size_t expected : rows) {
        r = many.find_first_local(r, 3000);
        ASSERT_EQ(r, expected);
        ++r;
    }
    EXPECT_EQ(many.find_first_local(r, 3000), npos);
    EXPECT_EQ(many.find_first_local(10, 3000), 14u); // a lower start restarts
    // No multiple of 7 lies in 15 to 19. The next call shows that the match at 21 was not used up
    // by the short range.
    EXPECT_EQ(many.find_first_local(15, 20), npos);
    EXPECT_EQ(many.find_first_local(15, 3000), 21u);
}

// Ignoring case, equality finds every spelling of the needle on an enumerated
// column too, with and without a search index.
TEST(QueryString, CaseInsensitiveEqualityOnAnEnumeratedColumnFindsEverySpelling)
{
    for (bool indexed : {false, true}) {
        TestAllocator alloc;
        TableRef t = Table::create(alloc);
        t->add_column(type_String, "s");
        // ß is left alone by the folding and is not the same as ss, so strasse must not match. The
        // needle finds rows 0, 1, 3 and 6, which hold three different spellings.
        const char* const values[] = {"Straße", "STRAßE", "other", "straße", "strasse", "Other", "straße"};
        t->insert_empty_row(0, 7);
        for (size_t r = 0; r < 7; ++r)
            t->set_string(0, r, values[r]);
        t->optimize(true);
        ASSERT_EQ(t->get_spec().get_column_type(0), col_type_StringEnum);
        if (indexed)
            t->add_search_index(0);

        Query q(*t);
        q.equal(0, StringData("sTRAßE"), false);
        std::vector<int64_t> expected = {0, 1, 3, 6};
        EXPECT_EQ(collect(q, 0, npos, npos), expected) << (indexed ? "indexed" : "not indexed");
        Query o(*t);
        o.equal(0, StringData("other"), false);
        EXPECT_EQ(o.count(), 2u);
        Query exact(*t);
        exact.equal(0, StringData("straße"));
        EXPECT_EQ(exact.count(), 2u);
    }
}

// LIKE keeps one restart point, so many stars over a long text take time
// proportional to text times pattern, not exponential in the stars.
TEST(QueryString, LikeWithManyStarsStaysFast)
{
    TestAllocator alloc;
    TableRef t = Table::create(alloc);
    t->add_column(type_String, "s");
    t->add_column(type_Binary, "b");
    t->insert_empty_row(0, 4);
    const std::string text(20000, 'a');
    for (size_t r = 0; r < 4; ++r) {
        // Rows 1 and 3 end in b and match. The other rows and the binary column have no b, so the
        // final star finds nothing, the costly case for a matcher that backtracks over each star.
        t->set_string(0, r, text + (r % 2 ? "b" : ""));
        t->set_binary(1, r, BinaryData(text.data(), text.size()));
    }
    std::string pattern;
    // The finished pattern has 122 bytes, so against 20000 characters text times pattern is about
    // 2.4 million steps per value.
    for (int i = 0; i < 60; ++i)
        pattern += "*a";
    pattern += "*b";

    const auto start = std::chrono::steady_clock::now();
    Query s(*t);
    s.like(0, StringData(pattern));
    EXPECT_EQ(s.count(), 2u);
    Query si(*t);
    si.like(0, StringData(pattern), false);
    EXPECT_EQ(si.count(), 2u);
    Query b(*t);
    b.like(1, BinaryData(pattern.data(), pattern.size()));
    EXPECT_EQ(b.count(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Single LIKE cases whose answers are easy to get wrong.
TEST(QueryString, LikeCases)
{
    struct Case {
        std::string pattern, text;
        bool case_sensitive, expected;
    };
    const std::string zero(1, '\0');
    // A question mark stands for a whole character: one matches é and two do not. A lone lead byte
    // counts as a character of its own. Percent and underscore are plain text.
    const Case cases[] = {
        {"**", "", true, true}, // trailing stars all match the end of the text
        {"a**", "a", true, true},
        {"a**", "ab", true, true},
        {"", "", true, true},
        {"", "a", true, false},
        {"?", "\xC3\xA9", true, true},
        {"??", "\xC3\xA9", true, false},
        {"?a", "\xC3" "a", true, true},
        {"%", "x", true, false},
        {"_", "_", true, true},
        {"A?C", "abc", false, true},
        {"A?C", "abc", true, false},
        {"\xC3\x89", "\xC3\xA9", false, false}, // only ASCII letters fold
        // A zero byte is an ordinary pattern byte, also ignoring case.
        {"ab" + zero + "c", "ab", false, false},
        {"ab" + zero + "c", "AB" + zero + "C", false, true},
    };
    for (const Case& c : cases) {
        TestAllocator alloc;
        TableRef t = Table::create(alloc);
        t->add_column(type_String, "s");
        t->insert_empty_row(0, 1);
        t->set_string(0, 0, StringData(c.text));
        Query q(*t);
        q.like(0, StringData(c.pattern), c.case_sensitive);
        EXPECT_EQ(q.count(), c.expected ? 1u : 0u) << testing::PrintToString(c.pattern) << " on "
                                                    << testing::PrintToString(c.text);
    }
}

// Compares the text of each kind of condition with a fixed string. A [c] marks conditions that
// ignore case, and NULL differs from the empty string.
TEST(QueryString, Descriptions)
{
    TestAllocator alloc;
    TableRef t = Table::create(alloc);
    t->add_column(type_String, "name", true);
    t->add_column(type_Binary, "data", true);
    t->add_column(type_Int, "age");
    t->insert_empty_row(0, 2);

    struct Case {
        std::function<void(Query&)> build;
        const char* text;
    };
    // In these cases a space stays in quotes, while a double quote, a byte above ASCII or a
    // control byte turns the value into base64: the bytes C3 A9 become w6k=.
    const std::vector<Case> cases = {
        {[](Query& q) { q.equal(0, StringData("Bob")); }, "name == \"Bob\""},
        {[](Query& q) { q.equal(0, StringData("Bob"), false); }, "name ==[c] \"Bob\""},
        {[](Query& q) { q.not_equal(0, StringData("")); }, "name != \"\""},
        {[](Query& q) { q.not_equal(0, StringData("x"), false); }, "name !=[c] \"x\""},
        {[](Query& q) { q.begins_with(0, StringData("ab"), false); }, "name BEGINSWITH[c] \"ab\""},
        {[](Query& q) { q.ends_with(0, StringData("z")); }, "name ENDSWITH \"z\""},
        {[](Query& q) { q.contains(0, StringData("a b")); }, "name CONTAINS \"a b\""},
        {[](Query& q) { q.like(0, StringData("a*?"), false); }, "name LIKE[c] \"a*?\""},
        {[](Query& q) { q.equal(0, null()); }, "name == NULL"},
        {[](Query& q) { q.begins_with(0, StringData()); }, "name BEGINSWITH NULL"},
        {[](Query& q) { q.equal(0, StringData("\xC3\xA9")); }, "name == B64\"w6k=\""},
        {[](Query& q) { q.contains(0, StringData("say \"hi\"")); }, "name CONTAINS B64\"c2F5ICJoaSI=\""},
        {[](Query& q) { q.equal(1, BinaryData("xy", 2)); }, "data == \"xy\""},
        {[](Query& q) { q.equal(1, null()); }, "data == NULL"},
        {[](Query& q) { q.not_equal(1, BinaryData("\x01", 1), false); }, "data !=[c] B64\"AQ==\""},
        {[](Query& q) { q.begins_with(1, BinaryData("a", 1)); }, "data BEGINSWITH \"a\""},
        {[](Query& q) { q.ends_with(1, BinaryData("a", 1), false); }, "data ENDSWITH[c] \"a\""},
        {[](Query& q) { q.contains(1, BinaryData()); }, "data CONTAINS NULL"},
        {[](Query& q) { q.like(1, BinaryData("*", 1)); }, "data LIKE \"*\""},
        {[](Query& q) { q.equal(1, BinaryData("", 0), false); }, "data ==[c] \"\""},
        {[](Query& q) { q.equal(2, 3).contains(0, StringData("x"), false).like(1, BinaryData("?", 1), false); },
         "age == 3 and name CONTAINS[c] \"x\" and data LIKE[c] \"?\""},
    };
    for (const Case& c : cases) {
        Query q(*t);
        c.build(q);
        EXPECT_EQ(q.get_description(), c.text);
    }

    // A column that moves is still named by its current index.
    Query q(*t);
    q.contains(1, BinaryData("a", 1));
    t->insert_column(0, type_Int, "first");
    EXPECT_EQ(q.get_description(), "data CONTAINS \"a\"");
}

TEST(QueryString, BuilderChecksAndStaleColumns)
{
    TestAllocator alloc;
    TableRef t = Table::create(alloc);
    t->add_column(type_String, "s", true);
    t->add_column(type_Binary, "b", true);
    t->add_column(type_Int, "i");
    t->insert_empty_row(0, 3);
    t->set_string(0, 1, "x");
    t->set_binary(1, 2, BinaryData("x", 1));

    const auto kind_of = test::logic_error_kind;
    Query q(*t);
    const int mismatch = int(LogicError::type_mismatch);
    // A builder call on a column of another type throws and adds no condition, which is why q
    // still describes itself as TRUEPREDICATE after four refusals.
    EXPECT_EQ(kind_of([&] { q.equal(2, StringData("x")); }), mismatch);
    EXPECT_EQ(kind_of([&] { q.like(1, StringData("x")); }), mismatch);
    EXPECT_EQ(kind_of([&] { q.contains(0, BinaryData("x", 1), false); }), mismatch);
    EXPECT_EQ(kind_of([&] { q.begins_with(2, BinaryData("x", 1)); }), mismatch);
    EXPECT_EQ(q.get_description(), "TRUEPREDICATE");

    // A string literal is a string: found on the string column, refused on others.
    EXPECT_EQ(Query(*t).equal(0, "x").count(), 1u);
    EXPECT_EQ(Query(*t).equal(0, "X", false).count(), 1u);
    EXPECT_EQ(kind_of([&] { q.equal(2, "x"); }), mismatch);

    q.equal(0, null());
    EXPECT_EQ(q.count(), 2u);
    Query b(*t);
    b.equal(1, null());
    EXPECT_EQ(b.count(), 2u);

    // A column that moves keeps its conditions; one that goes fails the search.
    Query s(*t);
    // Both conditions must hold on one row, but the string x is in row 1 and the binary x in row
    // 2, so the count is 0.
    s.equal(0, StringData("X"), false).contains(1, BinaryData("X", 1), false);
    EXPECT_EQ(s.count(), 0u);
    // Shifts s to index 1 and b to index 2. Queries built earlier follow their columns, while s2,
    // built afterwards, uses the new index.
    t->insert_column(0, type_Int, "z");
    Query s2(*t);
    s2.equal(1, StringData("X"), false);
    EXPECT_EQ(s2.count(), 1u);
    EXPECT_EQ(q.count(), 2u);
    t->remove_column(2); // "b"
    // s also uses the string column, but one missing column is enough to fail the search. s2
    // refers to the surviving column alone and keeps working.
    EXPECT_EQ(kind_of([&] { s.count(); }), int(LogicError::column_does_not_exist));
    EXPECT_EQ(kind_of([&] { b.count(); }), int(LogicError::column_does_not_exist));
    EXPECT_EQ(s2.count(), 1u);
}

} // namespace test_query_string
