/*
 * Checks the text that queries, single values and columns are turned into. Queries are built on a
 * small table and their description is compared with the expected string, while values go straight
 * to the printing function. Variable names and column prefixes both depend on the list of
 * sub-query variables in the serialisation state: a name pushed there counts as taken, and the
 * last one is put before column names.
 */
#include "core/query/query.hpp"
#include "core/query/query_description.hpp"
#include "core/table/table.hpp"

#include "test/support/test_allocator.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace ombix;
using ombix::test::TestAllocator;
namespace ser = ombix::util::serializer;

TEST(QueryDescription, QueriesOfIntegerConditions)
{
    TestAllocator alloc;
    TableRef t = Table::create(alloc);
    // The cases below refer to these columns by number, 0 to 3. Only score is nullable, so the
    // comparison with null uses it.
    t->add_column(type_Int, "age");
    t->add_column(type_Int, "score", true);
    t->add_column(type_Bool, "flag");
    t->add_column(type_OldDateTime, "when");
    t->insert_empty_row(0, 3);

    struct Case {
        std::function<void(Query&)> build;
        const char* text;
    };
    // For integers >= 5 is written as > 4 and <= 5 as < 6. At the limits of int64 there is no such
    // neighbour, since INT64_MIN - 1 would overflow, so >= and <= stay. Bool conditions print 1
    // and 0, a group joined by "and" gets no parentheses, and a query without conditions is
    // TRUEPREDICATE.
    const std::vector<Case> cases = {
        {[](Query&) {}, "TRUEPREDICATE"},
        {[](Query& q) { q.equal(0, 5); }, "age == 5"},
        {[](Query& q) { q.not_equal(0, -7); }, "age != -7"},
        {[](Query& q) { q.greater(0, -5); }, "age > -5"},
        {[](Query& q) { q.less(1, 0); }, "score < 0"},
        {[](Query& q) { q.greater_equal(0, 5); }, "age > 4"},
        {[](Query& q) { q.less_equal(0, 5); }, "age < 6"},
        {[](Query& q) { q.equal(1, null()); }, "score == NULL"},
        {[](Query& q) { q.equal(2, true); }, "flag == 1"},
        {[](Query& q) { q.equal(2, false); }, "flag == 0"},
        {[](Query& q) { q.equal(3, int64_t(1500000000)); }, "when == 1500000000"},
        {[](Query& q) { q.greater_equal(0, INT64_MIN); }, "age >= -9223372036854775808"},
        {[](Query& q) { q.less_equal(1, INT64_MAX); }, "score <= 9223372036854775807"},
        {[](Query& q) { q.equal(0, 1).greater(1, 2).less(0, 9); }, "age == 1 and score > 2 and age < 9"},
        {[](Query& q) { q.group().equal(0, 1).greater(1, 2).end_group().less(0, 9); },
         "age == 1 and score > 2 and age < 9"},
        {[](Query& q) { q.group().end_group(); }, "TRUEPREDICATE"},
    };
    for (const Case& c : cases) {
        // A new query for each case, since conditions add up on the same object.
        Query q(*t);
        c.build(q);
        EXPECT_EQ(q.get_description(), c.text);
    }

    // Inside a sub-query the column carries the innermost variable.
    Query q(*t);
    q.equal(0, 3);
    SerialisationState state;
    // The last entry is the innermost variable, hence $y and not $x.
    state.m_subquery_variables = {"$x", "$y"};
    EXPECT_EQ(q.get_description(state), "$y.age == 3");
}

TEST(QueryDescription, Values)
{
    EXPECT_EQ(ser::print_value(StringData()), "NULL");
    EXPECT_EQ(ser::print_value(BinaryData()), "NULL");
    // An empty string with a data pointer is not null, so it prints as two quotes instead of NULL.
    EXPECT_EQ(ser::print_value(StringData("", 0)), "\"\"");
    EXPECT_EQ(ser::print_value(StringData("a Z 9 {|}~:;<=>?@!#$%&()*+,-./[]^_`")),
              "\"a Z 9 {|}~:;<=>?@!#$%&()*+,-./[]^_`\"");
    EXPECT_EQ(ser::print_value(BinaryData("ab", 2)), "\"ab\"");
    EXPECT_EQ(ser::print_value(true), "true");
    EXPECT_EQ(ser::print_value(false), "false");
    EXPECT_EQ(ser::print_value(null()), "NULL");
    EXPECT_EQ(ser::print_value(Timestamp(1, 500)), "T1:500");
    EXPECT_EQ(ser::print_value(Timestamp(-1, 0)), "T-1:0");

    // Anything outside the allowed bytes is written whole in Base64.
    struct Case {
        // A std::string rather than a C string, so that the case with a single zero byte keeps its
        // length of 1.
        std::string in;
        const char* out;
    };
    const std::vector<Case> cases = {
        {"\"", "B64\"Ig==\""},       {"a'", "B64\"YSc=\""},       {"a\\b", "B64\"YVxi\""},
        {"\t", "B64\"CQ==\""},       {"x\ny", "B64\"eAp5\""},     {"\xc3\xa6", "B64\"w6Y=\""},
        {std::string(1, '\0'), "B64\"AA==\""},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(ser::contains_invalids(StringData(c.in.data(), c.in.size()))) << c.in;
        // For "a'" the bytes 61 27 are 16 bits, which make three Base64 digits and one padding
        // sign: YSc=.
        EXPECT_EQ(ser::print_value(StringData(c.in.data(), c.in.size())), c.out);
    }
    EXPECT_FALSE(ser::contains_invalids(StringData("", 0)));
    EXPECT_EQ(ser::value_separator, ".");
}

TEST(QueryDescription, VariableNamesAndColumns)
{
    TestAllocator alloc;
    TableRef t = Table::create(alloc);
    t->add_column(type_Int, "n");
    SerialisationState state;
    EXPECT_EQ(state.get_variable_name(t.get()), "$x");
    // A column with the name $x makes that name unusable for this table, so the next one is
    // chosen. Without a table there are no columns to avoid.
    t->add_column(type_Int, "$x");
    EXPECT_EQ(state.get_variable_name(t.get()), "$y");
    EXPECT_EQ(state.get_variable_name(nullptr), "$x");

    // The sequence: $x, $y, $z, $a ... $w, then $xx.
    std::vector<std::string> seen;
    // Asking for a name doesn't reserve it; pushing it does. Indices 0 to 2 are x to z, 3 to 25
    // are a to w, and with all 26 letters used the 27th name gets two.
    for (int i = 0; i < 27; ++i) {
        seen.push_back(state.get_variable_name(nullptr));
        state.m_subquery_variables.push_back(seen.back());
    }
    EXPECT_EQ(seen[0], "$x");
    EXPECT_EQ(seen[3], "$a");
    EXPECT_EQ(seen[25], "$w");
    EXPECT_EQ(seen[26], "$xx");

    SerialisationState plain;
    EXPECT_EQ(plain.describe_column(t.get(), 0), "n");
    // A column number out of range or a missing table gives an empty string.
    EXPECT_EQ(plain.describe_column(t.get(), 7), "");
    EXPECT_EQ(plain.describe_column(nullptr, 0), "");
    EXPECT_EQ(plain.describe_column(t.get(), size_t(-1)), "");
    plain.m_subquery_variables.push_back("$x");
    EXPECT_EQ(plain.describe_column(t.get(), 0), "$x.n");
}
