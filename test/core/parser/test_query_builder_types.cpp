// Every operator, with and without "[c]", against a column of every type,
// nullable and not: the rows each query finds, or the exact refusal. A
// refusal must leave a query that already has a condition as it was, and the
// description of every built query must read back to the same rows.

#include "core/parser/parser.hpp"
#include "core/parser/query_builder.hpp"
#include "test/core/parser/schema_fixture.hpp"
#include "test/core/parser/test_arguments.hpp"

#include <optional>
#include <stdexcept>

namespace ombix::test {
namespace {

using Rows = std::vector<size_t>;

// What a refused query must throw: the class of the exception and its message. The message may
// contain "%1", which check() replaces by the column name just as in the query.
struct Refusal {
    // check_refusal maps these to std::logic_error, std::runtime_error and std::invalid_argument.
    // The last derives from std::logic_error, so it has a kind of its own to ask for the narrower
    // class.
    enum Kind { logic, runtime, conversion };
    Refusal(Kind k, std::string t)
        : kind(k)
        , text(std::move(t))
    {
    }
    Kind kind;
    std::string text;
};
Refusal logic(std::string text)
{
    return {Refusal::logic, std::move(text)};
}
Refusal runtime(std::string text)
{
    return {Refusal::runtime, std::move(text)};
}
// A literal that does not convert to the type of the column it is compared
// with ("%1" is the column).
Refusal conversion(std::string text, const std::string& type)
{
    // For example, conversion("2.5", "Int") run on column ni expects "Cannot convert string '2.5'
    // to compare with property 'ni' of type 'Int'".
    return {Refusal::conversion,
            "Cannot convert string '" + text + "' to compare with property '%1' of type '" + type + "'"};
}

// A placeholder whose argument is of another type than the column ("%1")
// it is compared with, which the refusal names with the placeholder.
Refusal placeholder(size_t n, const std::string& type)
{
    // The number appears twice in the message, once as the placeholder and once as the argument's
    // index.
    const std::string index = std::to_string(n);
    return {Refusal::conversion, "Cannot compare $" + index + " with property '%1' of type '" + type +
                                     "': argument " + index + " has another type"};
}

// "%1" in the query stands for the column; `nullable` are the rows found with
// the nullable column of the type, which holds null where the other holds its
// zero value (row 1) and the same value elsewhere.
struct Case {
    // For queries that find the same rows in both columns. An empty list in a case means no rows:
    // it cannot become a Refusal, which has no default constructor.
    Case(std::string q, Rows both)
        : query(std::move(q))
        , plain(both)
        , nullable(std::move(both))
    {
    }
    // For queries where the null in row 1 matters. "%1 < 2" finds rows 0 and 1 in i, where row 1
    // holds 0, but only row 0 in ni, since null is not less than anything.
    Case(std::string q, Rows p, Rows n)
        : query(std::move(q))
        , plain(std::move(p))
        , nullable(std::move(n))
    {
    }
    // A refusal is expected of both columns alike, so no rows are given.
    Case(std::string q, Refusal r)
        : query(std::move(q))
        , refusal(std::move(r))
    {
    }
    std::string query;
    // The order of declaration matters: the constructor that takes one list copies it into plain
    // first and then moves it into nullable. Declared the other way round, plain would copy a list
    // already moved from.
    Rows plain, nullable;
    // When set, check() does not look at the rows.
    std::optional<Refusal> refusal;
};

// The index is the row, and the text and binary columns both read it. A lower-case "b" occurs in
// rows 0, 2 and 4, while row 3 has only "B", which is how CONTAINS with and without "[c]" come to
// differ.
const char* const string_values[] = {"Abc", "", "abc", "aBd", "bcA"};

// One table, class_Item, of five rows:
//   i     -3, 0, 2, 2, 7              b     true, false, true, false, true
//   f     -1.5, 0, 0.25, 2.5, 3       d     -2.5, 0, 0.5, 1000000, 123456.75
//   s/bin "Abc", "", "abc", "aBd", "bcA"
//   t     T-1:0, T0:0, T1:5, T2:0, T100:0
//   link  -> 1, 2, none, 0, 4         items [1, 2], [], [2], [4, 0], []
// and ni, nb, nf, nd, ns, nbin, nt: nullable, null in row 1, else as above.
struct ItemFixture {
    TempGroup group;
    TableRef item;
    parser::KeyPathMapping mapping;
    // These are column indices, so they must follow the order in which the constructor adds the
    // columns. The nullable columns repeat the order of the plain ones, which puts each exactly ni
    // - i = 9 places after its twin.
    enum Col : size_t { i, b, f, d, s, bin, t, link, items, ni, nb, nf, nd, ns, nbin, nt };

    ItemFixture()
    {
        item = group->add_table("class_Item");
        // Walked twice, once for the plain columns and once for the nullable ones, so both groups
        // keep the same order. Adding a type here means adding it to both halves of Col as well.
        const std::pair<DataType, const char*> columns[] = {
            {type_Int, "i"},       {type_Bool, "b"},   {type_Float, "f"}, {type_Double, "d"},
            {type_String, "s"},    {type_Binary, "bin"}, {type_Timestamp, "t"},
        };
        for (const auto& [type, name] : columns)
            item->add_column(type, name);
        // Both link columns point back to this table, so the same "%1" can be used on either side
        // of a link, as in "%1 > link.%1".
        item->add_column_link(type_Link, "link", *item);
        item->add_column_link(type_LinkList, "items", *item);
        for (const auto& [type, name] : columns)
            item->add_column(type, std::string("n") + name, true);

        // Row 1 holds the zero value of each type, and that is the row the nullable columns set to
        // null. The difference between zero and null therefore shows in a single row.
        const int64_t ints[] = {-3, 0, 2, 2, 7};
        // Each of these fractions is exact in binary, so a literal such as 0.25 can be found by
        // equality.
        const float floats[] = {-1.5f, 0, 0.25f, 2.5f, 3};
        const double doubles[] = {-2.5, 0, 0.5, 1e6, 123456.75};
        const Timestamp times[] = {Timestamp(-1, 0), Timestamp(0, 0), Timestamp(1, 5), Timestamp(2, 0),
                                   Timestamp(100, 0)};
        const size_t links[] = {1, 2, Table::npos, 0, 4};
        const std::vector<size_t> lists[] = {{1, 2}, {}, {2}, {4, 0}, {}};
        // All rows are created before any is filled, because rows 0 and 1 link to rows after them.
        item->insert_empty_row(0, 5);
        for (size_t r = 0; r < 5; ++r) {
            const StringData text = string_values[r];
            const BinaryData bytes(text.data(), text.size());
            // An offset of 0 writes the plain columns, and ni - i writes their nullable twins.
            for (size_t offset : {size_t(0), size_t(ni - i)}) {
                // Clears the whole nullable range at once and skips the setters, which would
                // otherwise write values over the nulls. This relies on ni to nt being contiguous.
                if (offset && r == 1) {
                    for (size_t c = ni; c <= nt; ++c)
                        item->set_null(c, r);
                    continue;
                }
                item->set_int(i + offset, r, ints[r]);
                item->set_bool(b + offset, r, r % 2 == 0);
                item->set_float(f + offset, r, floats[r]);
                item->set_double(d + offset, r, doubles[r]);
                item->set_string(s + offset, r, text);
                item->set_binary(bin + offset, r, bytes);
                item->set_timestamp(t + offset, r, times[r]);
            }
            // Row 2 is left as it was inserted, with no link, so paths through its link end in
            // null.
            if (links[r] != Table::npos)
                item->set_link(link, r, links[r]);
            // Appending at the end keeps the targets in the order of the table above.
            LinkViewRef list = item->get_linklist(items, r);
            for (size_t target : lists[r])
                list->insert(list->size(), target);
        }
    }
};

struct QueryBuilderTypes : ItemFixture, ::testing::Test {
    // $0 2, $1 0.5, $2 "aBd", $3 T1:5, $4 true, $5 the object in row 0, $6 null.
    const std::vector<Arg> args = {2LL, 0.5, std::string("aBd"), Timestamp(1, 5), true, ObjectArg{item.get(), 0},
                                   std::monostate()};

    // Resumes the search one row after each hit until find() reports npos, so the rows come out in
    // ascending order, as the cases list them.
    static Rows rows(Query& q)
    {
        Rows found;
        for (size_t r = q.find(0); r != Table::npos; r = q.find(r + 1))
            found.push_back(r);
        return found;
    }
    Rows build(const std::string& text)
    {
        TestArguments arguments(args);
        Query q(*item);
        query_builder::apply_predicate(q, parser::parse(text).predicate, &arguments, mapping);
        return rows(q);
    }

    // Runs every case against one column. `nullable` tells which of the two row lists applies and
    // has to agree with the column given.
    void check(const std::string& column, const std::vector<Case>& cases, bool nullable)
    {
        for (const Case& c : cases) {
            std::string text = c.query;
            // Replaces every "%1", since some queries name the column twice. The search starts
            // from the front each time and ends because no column name contains "%1".
            for (size_t at; (at = text.find("%1")) != std::string::npos;)
                text.replace(at, 2, column);
            SCOPED_TRACE(text);
            if (c.refusal) {
                // A copy, because the same cases are run again for the other column and need their
                // "%1" intact.
                Refusal refusal = *c.refusal;
                for (size_t at; (at = refusal.text.find("%1")) != std::string::npos;)
                    refusal.text.replace(at, 2, column);
                check_refusal(text, refusal);
            }
            else
                check_rows(text, nullable ? c.nullable : c.plain);
        }
    }

    // Checks the query itself first, then builds it a second time to take its description and runs
    // that as a query of its own.
    void check_rows(const std::string& text, const Rows& expected)
    {
        EXPECT_EQ(build(text), expected);
        TestArguments arguments(args);
        Query q(*item);
        query_builder::apply_predicate(q, parser::parse(text).predicate, &arguments, mapping);
        std::string description;
        try {
            description = q.get_description();
        }
        catch (const SerialisationError&) {
            return; // an object given as argument has no text
        }
        SCOPED_TRACE(description);
        EXPECT_EQ(build(description), expected);
    }

    // The query starts with a condition of its own, so that a predicate refused halfway would show
    // up as a change in the rows it finds.
    void check_refusal(const std::string& text, const Refusal& refusal)
    {
        TestArguments arguments(args);
        Query q(*item);
        // Leaves rows 0, 1 and 4, whose i is -3, 0 and 7. With some rows in and some out, a
        // condition added or lost by the refused call can change the result.
        q.not_equal(i, int64_t(2));
        const Rows before = rows(q);
        // Parsed outside the lambda, so the expected exception has to come from apply_predicate. A
        // text the parser itself rejects fails the test instead of passing as a refusal.
        const parser::Predicate predicate = parser::parse(text).predicate;
        const auto apply = [&] { query_builder::apply_predicate(q, predicate, &arguments, mapping); };
        switch (refusal.kind) {
            case Refusal::logic:
                expect_error<std::logic_error>(apply, refusal.text);
                break;
            case Refusal::runtime:
                expect_error<std::runtime_error>(apply, refusal.text);
                break;
            case Refusal::conversion:
                expect_error<std::invalid_argument>(apply, refusal.text);
                break;
        }
        // Reached after the exception has been caught, so this reads the query in the state the
        // refused call left it in.
        EXPECT_EQ(rows(q), before);
    }

    // Runs the same cases on a column and on its nullable twin. `nullable` may be a null pointer
    // for a type without a twin. The inner block ends the first trace before the second begins.
    void check_type(const char* plain, const char* nullable, const std::vector<Case>& cases)
    {
        {
            SCOPED_TRACE(plain);
            check(plain, cases, false);
        }
        if (nullable) {
            SCOPED_TRACE(nullable);
            check(nullable, cases, true);
        }
    }
};

const std::string numeric_operators = "Unsupported operator for numeric queries.";
// Takes precedence over the message above: "%1 BEGINSWITH NULL" is refused for the null, not for
// the text operator.
const std::string null_operators = "Only 'equal' and 'not equal' operators supported when comparing against 'null'.";

// Cases every column of a number-like type shares: the text operators are
// refused, null is compared for equality only, and "[c]" changes nothing.
std::vector<Case> with_common_number_cases(std::vector<Case> cases, const std::string& value)
{
    // `value` must be a literal that the column's type accepts; otherwise the refusal would be
    // about the value and not about the operator. Each operator is tried with the column on either
    // side.
    for (const char* op : {"BEGINSWITH", "ENDSWITH", "CONTAINS", "LIKE", "BEGINSWITH[c]", "LIKE[c]"}) {
        cases.emplace_back("%1 " + std::string(op) + " " + value, logic(numeric_operators));
        cases.emplace_back(value + " " + op + " %1", logic(numeric_operators));
    }
    for (const char* op : {"<", "<=", ">", ">=", "BEGINSWITH"})
        cases.emplace_back("%1 " + std::string(op) + " NULL", logic(null_operators));
    // The plain column finds nothing, as its row 1 holds a zero value and not null. The lists are
    // spelled out as Rows because emplace_back cannot deduce a type from bare braces.
    cases.emplace_back("%1 == NULL", Rows{}, Rows{1});
    cases.emplace_back("%1 ==[c] nil", Rows{}, Rows{1});
    cases.emplace_back("NULL == %1", Rows{}, Rows{1});
    // $6 is the null argument, which must behave like the word NULL.
    cases.emplace_back("%1 == $6", Rows{}, Rows{1});
    cases.emplace_back("%1 != NULL", Rows{0, 1, 2, 3, 4}, Rows{0, 2, 3, 4});
    cases.emplace_back("NULL != %1", Rows{0, 1, 2, 3, 4}, Rows{0, 2, 3, 4});
    // Null equals null here, so row 1 is found in the nullable column too, and the opposite query
    // below finds nothing.
    cases.emplace_back("%1 == %1", Rows{0, 1, 2, 3, 4});
    cases.emplace_back("%1 != %1", Rows{});
    return cases;
}

// Null differs from every number, so "%1 != 2" finds row 1 in both columns. Text converts if its
// value is whole and fits 64 bits: 2.000 does, but 2.5 and 2.0000000000000000001 do not, so no
// rounding is accepted. Averages skip nulls: row 0 lists rows 1 and 2, which gives (0 + 2) / 2 = 1
// for i but 2 for ni, and so only ni finds row 0 with an average above 1.5.
TEST_F(QueryBuilderTypes, Int)
{
    const std::vector<Case> cases = with_common_number_cases(
        {
            {"%1 == 2", {2, 3}},
            {"%1 ==[c] 2", {2, 3}},
            {"%1 != 2", {0, 1, 4}},
            {"%1 !=[c] 2", {0, 1, 4}},
            {"%1 < 2", {0, 1}, {0}},
            {"%1 <= 0", {0, 1}, {0}},
            {"%1 > 0", {2, 3, 4}},
            {"%1 >= -3", {0, 1, 2, 3, 4}, {0, 2, 3, 4}},
            {"2 == %1", {2, 3}},
            {"2 != %1", {0, 1, 4}},
            {"2 < %1", {4}},
            {"2 >= %1", {0, 1, 2, 3}, {0, 2, 3}},
            {"%1 == $0", {2, 3}},
            {"$0 <= %1", {2, 3, 4}},
            {"%1 == '2'", {2, 3}},
            {"%1 == 9223372036854775807", {}},
            {"%1 > link.%1", {3}},
            {"link.%1 == 2", {1}},
            {"%1 IN items.%1", {2}},
            {"%1 == 2.000", {2, 3}},
            {"%1 == '2.'", {2, 3}},
            {"%1 == -3.0", {0}},
            {"%1 == 2.5", conversion("2.5", "Int")},
            {"%1 == 2.0000000000000000001", conversion("2.0000000000000000001", "Int")},
            {"%1 == '2x'", conversion("2x", "Int")},
            {"%1 == 'old'", conversion("old", "Int")},
            {"%1 == 0x2", conversion("0x2", "Int")},
            {"%1 == 9223372036854775808", conversion("9223372036854775808", "Int")},
            {"%1 == -9223372036854775808.8", conversion("-9223372036854775808.8", "Int")},
            {"%1 > -9223372036854775808.0", {0, 1, 2, 3, 4}, {0, 2, 3, 4}},
            // An average is compared as a double, whatever it averages.
            {"items.@avg.%1 > 1.5", {2, 3}, {0, 2, 3}},
            {"1.5 < items.@avg.%1", {2, 3}, {0, 2, 3}},
            {"items.@avg.%1 >= $1", {0, 2, 3}},
            {"items.@avg.%1 == '2.0'", {2, 3}, {0, 2, 3}},
            {"items.@avg.%1 == 'x'",
             Refusal(Refusal::conversion, "Cannot convert string 'x' to compare with 'items.@avg.%1'")},
            {"%1 == TRUE", logic("Attempting to compare a numeric property to a non-numeric value")},
            {"%1 == T1:0", logic("Attempting to compare a numeric property to a non-numeric value")},
            {"%1 == $1", placeholder(1, "Int")},
            {"%1 == d", runtime("Comparison between properties of different types is not supported ('Int' and "
                                "'Double').")},
        },
        "2");
    check_type("i", "ni", cases);
}

// 1 and 0 stand for TRUE and FALSE, while 2 and the quoted 'true' are refused. A null is neither
// value: "%1 == FALSE" finds rows 1 and 3 in b but only row 3 in nb, and "%1 != FALSE" adds row 1
// in nb. Orderings are refused with the message of the numeric text operators, even between two
// columns.
TEST_F(QueryBuilderTypes, Bool)
{
    const std::vector<Case> cases = with_common_number_cases(
        {
            {"%1 == TRUE", {0, 2, 4}},
            {"%1 ==[c] true", {0, 2, 4}},
            {"%1 != true", {1, 3}},
            {"%1 == FALSE", {1, 3}, {3}},
            {"%1 != FALSE", {0, 2, 4}, {0, 1, 2, 4}},
            {"%1 == 1", {0, 2, 4}},
            {"%1 == 0", {1, 3}, {3}},
            {"TRUE == %1", {0, 2, 4}},
            {"FALSE != %1", {0, 2, 4}, {0, 1, 2, 4}},
            {"%1 == $4", {0, 2, 4}},
            {"%1 == 2", logic("Attempting to compare bool property to a non-bool value")},
            {"%1 == 'true'", logic("Attempting to compare bool property to a non-bool value")},
            {"%1 < TRUE", logic(numeric_operators)},
            {"%1 >= FALSE", logic(numeric_operators)},
            {"TRUE < %1", logic(numeric_operators)},
            {"%1 < %1", logic(numeric_operators)},
            {"%1 == i", runtime("Comparison between properties of different types is not supported ('Bool' and "
                                "'Int').")},
        },
        "TRUE");
    check_type("b", "nb", cases);
}

// The double argument $1 is accepted for a float column, whereas a double column is not. "%1 <
// link.%1" shows null on both sides: f finds row 0 (-1.5 < 0) and row 1 (0 < 0.25), but in nf row
// 0 links to a null and row 1 is one, so neither is found.
TEST_F(QueryBuilderTypes, Float)
{
    const std::vector<Case> cases = with_common_number_cases(
        {
            {"%1 == 0.25", {2}},
            {"%1 ==[c] 0.25", {2}},
            {"%1 != 0.25", {0, 1, 3, 4}},
            {"%1 < 0.25", {0, 1}, {0}},
            {"%1 <= 0", {0, 1}, {0}},
            {"%1 > 0", {2, 3, 4}},
            {"%1 >= 2.5", {3, 4}},
            {"0.25 < %1", {3, 4}},
            {"-1.5 >= %1", {0}},
            {"%1 > $1", {3, 4}},
            {"%1 == '2.5'", {3}},
            {"%1 == 3", {4}},
            {"%1 < link.%1", {0, 1}, {}},
            // Beyond every float, and no float holds it.
            {"%1 == 1000000000000000000000000000000000000000", {}},
            {"%1 == 'x'", conversion("x", "Float")},
            {"%1 == d", runtime("Comparison between properties of different types is not supported ('Float' and "
                                "'Double').")},
        },
        "0.25");
    check_type("f", "nf", cases);
}

// The integer argument $0 is accepted here, although the Int test refuses the double $1, and the
// bool $4 is refused. In "%1 > link.%1" only row 3 is found, as 1000000 exceeds the -2.5 of row 0;
// row 4 links to itself and is not greater than its own value.
TEST_F(QueryBuilderTypes, Double)
{
    const std::vector<Case> cases = with_common_number_cases(
        {
            {"%1 == 0.5", {2}},
            {"%1 ==[c] 1000000", {3}},
            {"%1 != 0.5", {0, 1, 3, 4}},
            {"%1 < 0.5", {0, 1}, {0}},
            {"%1 <= 0", {0, 1}, {0}},
            {"%1 > 0.5", {3, 4}},
            {"%1 >= 123456.75", {3, 4}},
            {"123456.75 == %1", {4}},
            {"0 > %1", {0}},
            {"%1 > $1", {3, 4}},
            {"%1 <= '-2.5'", {0}},
            {"%1 == 1000000000000000000000000000000000000000", {}},
            {"%1 < '1e39'", {0, 1, 2, 3, 4}, {0, 2, 3, 4}},
            {"%1 > link.%1", {3}},
            {"%1 == 'x'", conversion("x", "Double")},
            {"%1 > $0", {3, 4}},
            {"%1 == $4", placeholder(4, "Double")},
        },
        "0.5");
    check_type("d", "nd", cases);
}

// Both notations are covered: seconds and nanoseconds after a T, and a date with an optional
// fourth part for nanoseconds. A part that does not convert is named alone in the refusal, so
// 1970-01-01@00:00:01.5 complains about '01.5'. Month 13 of 1969 is January 1970, which is T0:0
// and finds row 1 in t; in nt that row is null and nothing is found.
TEST_F(QueryBuilderTypes, Timestamp)
{
    const std::vector<Case> cases = with_common_number_cases(
        {
            {"%1 == T1:5", {2}},
            {"%1 ==[c] T1:5", {2}},
            {"%1 != T1:5", {0, 1, 3, 4}},
            {"%1 < T1:5", {0, 1}, {0}},
            {"%1 <= T0:0", {0, 1}, {0}},
            {"%1 > T1:5", {3, 4}},
            {"%1 >= T1:5", {2, 3, 4}},
            {"T1:5 < %1", {3, 4}},
            {"T0:0 >= %1", {0, 1}, {0}},
            {"%1 == 1970-01-01@00:00:01:5", {2}},
            {"%1 < 1970-01-01@00:00:00", {0}},
            {"%1 == 1969-12-31@23:59:59", {0}},
            {"%1 == 1969-12-31@23:59:59:0", {0}},
            // Half a second before 1970 lies between T-1:0 and T0:0.
            {"%1 > 1969-12-31@23:59:59:500000000", {1, 2, 3, 4}, {2, 3, 4}},
            {"%1 < 1969-12-31@23:59:59:500000000", {0}},
            {"%1 >= 1969-12-31@23:59:58:999999999", {0, 1, 2, 3, 4}, {0, 2, 3, 4}},
            // Months far outside 1 to 12 move the year, in either direction.
            {"%1 < 2000--2147483648-1@0:0:0", {}},
            {"%1 > 1970-2147483647-1@0:0:0", {}},
            {"%1 == 1969-13-1@0:0:0", {1}, {}},
            {"%1 == 1970-01-01@00:00:01.5", conversion("01.5", "Timestamp")},
            {"%1 == 2017.5-1-1@0:0:0", conversion("2017.5", "Timestamp")},
            {"%1 == 1970-01-01@00:00:00:0x10", conversion("0x10", "Timestamp")},
            {"%1 == T1:0.9", conversion("0.9", "Timestamp")},
            {"%1 == T1:0x10", conversion("0x10", "Timestamp")},
            {"%1 == T1.0:5", conversion("1.0", "Timestamp")},
            {"%1 > $3", {3, 4}},
            {"%1 > link.%1", {3}},
            {"%1 == 1", logic("Attempting to compare Timestamp property to a non-Timestamp value")},
            {"%1 == '1'", logic("Attempting to compare Timestamp property to a non-Timestamp value")},
            {"%1 == T1:-2", runtime("Invalid timestamp format")},
            {"%1 == 1970-01-01@00:00:00:-1", logic("The nanoseconds of a Timestamp cannot be negative.")},
            {"%1 == 1899-01-01@00:00:00", logic("Conversion of dates before 1900 is not supported.")},
        },
        "T1:5");
    check_type("t", "nt", cases);
}

// Two refusals are told apart: an ordering with the column on the left, and anything but equality
// with a constant on the left, where even "<" gives the key path message. In "link.%1 CONTAINS[c]
// NULL" row 2 drops out for both columns because it has no link, and row 0 drops out for ns
// because it links to row 1, which is null there.
TEST_F(QueryBuilderTypes, String)
{
    const std::string unsupported = "Unsupported operator for string queries.";
    const std::string keypath = "Unsupported operator for keypath substring queries.";
    const std::vector<Case> cases = {
        {"%1 == 'abc'", {2}},
        {"%1 ==[c] 'ABC'", {0, 2}},
        {"%1 != 'abc'", {0, 1, 3, 4}},
        {"%1 !=[c] 'abc'", {1, 3, 4}},
        {"%1 BEGINSWITH 'a'", {2, 3}},
        {"%1 BEGINSWITH[c] 'a'", {0, 2, 3}},
        {"%1 ENDSWITH 'c'", {0, 2}},
        {"%1 ENDSWITH 'C'", {}},
        {"%1 ENDSWITH[c] 'A'", {4}},
        {"%1 CONTAINS 'b'", {0, 2, 4}},
        {"%1 CONTAINS[c] 'B'", {0, 2, 3, 4}},
        {"%1 LIKE 'a?c'", {2}},
        {"%1 LIKE[c] 'A?C'", {0, 2}},
        {"%1 LIKE '*A'", {4}},
        {"%1 == ''", {1}, {}},
        {"%1 == $2", {3}},
        {"%1 ==[c] $2", {3}},
        {"%1 == B64\"YWJj\"", {2}},
        {"'abc' == %1", {2}},
        {"'ABC' ==[c] %1", {0, 2}},
        {"'abc' != %1", {0, 1, 3, 4}},
        {"'abc' IN items.%1", {0, 2}},
        {"%1 == link.%1", {4}},
        {"%1 ==[c] %1", {0, 1, 2, 3, 4}},
        {"%1 BEGINSWITH %1", {0, 1, 2, 3, 4}},
        {"%1 == NULL", {}, {1}},
        {"NULL == %1", {}, {1}},
        {"%1 != NULL", {0, 1, 2, 3, 4}, {0, 2, 3, 4}},
        // Ignoring case a null needle is found in every value but null, on the
        // column itself as through a link.
        {"%1 CONTAINS[c] NULL", {0, 1, 2, 3, 4}, {0, 2, 3, 4}},
        {"%1 CONTAINS[c] $6", {0, 1, 2, 3, 4}, {0, 2, 3, 4}},
        {"link.%1 CONTAINS[c] NULL", {0, 1, 3, 4}, {1, 3, 4}},
        {"%1 < 'abc'", logic(unsupported)},
        {"%1 <= 'abc'", logic(unsupported)},
        {"%1 > 'abc'", logic(unsupported)},
        {"%1 >= 'abc'", logic(unsupported)},
        {"%1 < NULL", logic(unsupported)},
        {"%1 IN items.%1", logic(unsupported)},
        {"%1 > %1", logic(unsupported)},
        {"'abc' BEGINSWITH %1", logic(keypath)},
        {"'abc' ENDSWITH %1", logic(keypath)},
        {"'abc' CONTAINS[c] %1", logic(keypath)},
        {"'abc' LIKE %1", logic(keypath)},
        {"'abc' < %1", logic(keypath)},
        {"NULL BEGINSWITH %1", logic(keypath)},
        {"%1 == 5", logic("Attempting to compare String property to a non-String value")},
        {"%1 == TRUE", logic("Attempting to compare String property to a non-String value")},
        {"5 == %1", logic("Attempting to compare String property to a non-String value")},
        {"%1 == $0", placeholder(0, "String")},
        {"%1 == B64\"a\"", runtime("Invalid base64 value")},
        {"%1 == bin", runtime("Comparison between properties of different types is not supported ('String' and "
                              "'Binary').")},
    };
    // The list is used without the common number cases, since strings accept the text operators
    // that those expect to be refused.
    check_type("s", "ns", cases);
}

// Quoted strings, base64 literals and string arguments are all accepted as binary values, while
// numbers, timestamps and the bool $4 are refused. Substring operators need a constant on the
// right: "%1 LIKE %1" is refused as an operator, and "'abc' LIKE %1" with the key path message.
// Only "ENDSWITH[c]" is tried between two columns and finds every row, null included.
TEST_F(QueryBuilderTypes, Binary)
{
    const std::string unsupported = "Unsupported operator for binary queries.";
    const std::string keypath = "Substring comparison not supported for keypath substrings.";
    const std::vector<Case> cases = {
        {"%1 == B64\"YWJj\"", {2}},
        {"%1 ==[c] B64\"QUJD\"", {0, 2}},
        {"%1 != 'abc'", {0, 1, 3, 4}},
        {"%1 !=[c] 'abc'", {1, 3, 4}},
        {"%1 BEGINSWITH 'a'", {2, 3}},
        {"%1 BEGINSWITH[c] 'a'", {0, 2, 3}},
        {"%1 ENDSWITH 'c'", {0, 2}},
        {"%1 ENDSWITH[c] 'A'", {4}},
        {"%1 CONTAINS 'b'", {0, 2, 4}},
        {"%1 CONTAINS[c] 'B'", {0, 2, 3, 4}},
        {"%1 LIKE 'a?c'", {2}},
        {"%1 LIKE[c] 'A?C'", {0, 2}},
        {"%1 == ''", {1}, {}},
        {"%1 == $2", {3}},
        {"B64\"YWJj\" == %1", {2}},
        {"'ABC' ==[c] %1", {}},
        {"'abc' != %1", {0, 1, 3, 4}},
        {"'abc' IN items.%1", {0, 2}},
        {"%1 == link.%1", {4}},
        {"%1 == %1", {0, 1, 2, 3, 4}},
        {"%1 ENDSWITH[c] %1", {0, 1, 2, 3, 4}},
        {"%1 == NULL", {}, {1}},
        {"NULL != %1", {0, 1, 2, 3, 4}, {0, 2, 3, 4}},
        {"%1 CONTAINS[c] NULL", {0, 1, 2, 3, 4}, {0, 2, 3, 4}},
        {"link.%1 CONTAINS[c] NULL", {0, 1, 3, 4}, {1, 3, 4}},
        {"%1 < 'abc'", logic(unsupported)},
        {"%1 >= 'abc'", logic(unsupported)},
        {"%1 < NULL", logic(unsupported)},
        {"%1 LIKE %1", logic(unsupported)},
        {"%1 IN items.%1", logic(unsupported)},
        {"'abc' CONTAINS %1", logic(keypath)},
        {"'abc' BEGINSWITH[c] %1", logic(keypath)},
        {"'abc' LIKE %1", logic(keypath)},
        {"'abc' > %1", logic(keypath)},
        {"NULL CONTAINS %1", logic(keypath)},
        {"%1 == 5", logic("Binary properties must be compared against a binary argument.")},
        {"%1 == T1:0", logic("Binary properties must be compared against a binary argument.")},
        {"%1 == $4", placeholder(4, "Binary")},
        {"%1 == B64\"a\"", runtime("Invalid base64 value")},
    };
    // As for strings, the common number cases do not apply here.
    check_type("bin", "nbin", cases);
}

// $5 is the object in row 0, to which only row 3 links. Row 2 has no link, so it is found by != $5
// and by == NULL. The argument list ends at $6, so $7 is missing, and $2147483648 is one more than
// a 32-bit signed integer holds, so its number does not convert. That message names no column, so
// it is written out in full instead of through conversion().
TEST_F(QueryBuilderTypes, Link)
{
    const std::string object_operators = "Only 'equal' and 'not equal' operators supported for object comparison.";
    const std::string object_shape = "Object comparisons are currently only supported between a property and an argument.";
    const std::vector<Case> cases = {
        {"%1 == $5", {3}},
        {"%1 ==[c] $5", {3}},
        {"$5 == %1", {3}},
        {"%1 != $5", {0, 1, 2, 4}},
        {"$5 != %1", {0, 1, 2, 4}},
        {"%1 == NULL", {2}},
        {"NULL == %1", {2}},
        {"%1 != nil", {0, 1, 3, 4}},
        {"%1 == $6", {2}},
        {"%1.%1 == NULL", logic("KeyPath queries not supported for object comparisons.")},
        {"%1.%1 == $5", logic("KeyPath queries not supported for object comparisons.")},
        {"%1 < $5", logic(object_operators)},
        {"$5 >= %1", logic(object_operators)},
        {"%1 BEGINSWITH $5", logic(object_operators)},
        {"%1 > NULL", logic(object_operators)},
        {"%1 == %1", runtime(object_shape)},
        {"%1 == 0", runtime(object_shape)},
        {"'x' == %1", runtime(object_shape)},
        {"%1 == $0", placeholder(0, "Link")},
        {"%1 == $7", logic("no argument 7")},
        {"%1 == $2147483648", Refusal(Refusal::conversion, "Cannot convert string '2147483648'")},
        {"items == $5", logic("Object type 'LinkList' not supported")},
        {"items == NULL", logic("Comparing a list property to 'null' is not supported")},
    };
    // There is no second link column to run the cases on, so only the plain row lists are used.
    check_type("link", nullptr, cases);
}

} // namespace
} // namespace ombix::test
