#include "core/parser/parser.hpp"

#include "test/core/parser/predicate_printer.hpp"
#include "test/core/parser/query_cases.hpp"

#include <gtest/gtest.h>

#include <tao/pegtl/parse_error.hpp>

#include <string>

using namespace ombix;
using ombix::test::print_query;

namespace {

// The error text, or "" when the query parses.
std::string parse_error_text(const std::string& query)
{
    try {
        parser::parse(query);
    }
    catch (const tao::pegtl::parse_error& e) {
        return e.what();
    }
    return "";
}

std::string repeat(const std::string& s, size_t n)
{
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

} // namespace

TEST(Parser, AcceptedQueriesGiveTheirTrees)
{
    for (const auto& c : test::accepted_queries) {
        SCOPED_TRACE(c.text);
        try {
            EXPECT_EQ(print_query(parser::parse(c.text)), c.tree);
        }
        catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

TEST(Parser, RejectedQueriesReportWhereAndWhy)
{
    for (const auto& c : test::rejected_queries) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_error_text(c.text), std::string(c.text) + c.error_end);
    }
}

TEST(Parser, ErrorCarriesOnePositionAndTheBareMessage)
{
    try {
        parser::parse("a == 1 &&");
        FAIL();
    }
    catch (const parser::ParseError& e) {
        ASSERT_EQ(e.positions().size(), 1u);
        EXPECT_EQ(e.positions()[0].byte, 9u);
        EXPECT_EQ(e.positions()[0].line, 1u);
        EXPECT_EQ(e.positions()[0].column, 9u);
        EXPECT_EQ(e.positions()[0].source, "a == 1 &&");
        EXPECT_EQ(e.message(), "Invalid predicate.");
    }
}

// Long generated chains are read in a loop: neither the grammar nor the tree
// recurses per operator.
TEST(Parser, LongChainsOfAndAndOr)
{
    const size_t n = 100000;
    for (const char* op : {" || ", " && "}) {
        SCOPED_TRACE(op);
        const std::string query = "a == 1" + repeat(std::string(op) + "a == 1", n - 1);
        parser::ParsedQuery q = parser::parse(query);
        const std::string tree = print_query(q);
        const std::string head = op[1] == '|' ? "(OR (== a num:1) (== a num:1) " : "(AND (== a num:1) (== a num:1) ";
        EXPECT_EQ(tree.substr(0, head.size()), head);
        EXPECT_EQ(q.predicate.children.size(), n);
    }

    // Alternating operators make one And per OR operand.
    const std::string query = "a == 1" + repeat(" && b == 2 || a == 1", n / 2);
    parser::ParsedQuery q = parser::parse(query);
    ASSERT_EQ(q.predicate.children.size(), n / 2 + 1);
    EXPECT_EQ(print_query(q).substr(0, 45), "(OR (AND (== a num:1) (== b num:2)) (AND (== ");
}

TEST(Parser, NestingIsCapped)
{
    const size_t max = parser::max_nesting_depth;
    const std::string deepest = repeat("(", max) + "a == 1" + repeat(")", max);
    parser::ParsedQuery q = parser::parse(deepest);
    EXPECT_EQ(print_query(q), repeat("(AND ", max) + "(== a num:1)" + repeat(")", max));

    const std::string too_deep = "(" + deepest + ")";
    EXPECT_EQ(parse_error_text(too_deep), too_deep + ":1:" + std::to_string(max + 1) + "(" + std::to_string(max + 1) +
                                              "): Too many nested parentheses or subqueries.");

    // Sub-query bodies count as levels too; the cap is checked where a body
    // starts, so a key path spelled SUBQUERY at the limit is still a key path.
    std::string nested_subqueries = "a == 1";
    for (size_t i = 0; i < max; ++i)
        nested_subqueries = "SUBQUERY(l, $v, " + nested_subqueries + ").@count > 0";
    EXPECT_EQ(parse_error_text(nested_subqueries), "");
    EXPECT_EQ(parse_error_text(repeat("(", max) + "SUBQUERY == 1" + repeat(")", max)), "");
    const std::string too_many = "SUBQUERY(l, $v, " + nested_subqueries + ").@count > 0";
    EXPECT_EQ(parse_error_text(too_many),
              too_many + ":1:" + std::to_string(16 * max + 15) + "(" + std::to_string(16 * max + 15) +
                  "): Too many nested parentheses or subqueries.");

    // A look-ahead never recurses: quantified comparisons over nested
    // sub-queries cost time linear in the text.
    std::string quantified = "ANY x.y == 1";
    for (size_t i = 0; i + 1 < max; ++i)
        quantified = "ANY x.y == SUBQUERY(l, $v, " + quantified + ").@count";
    EXPECT_EQ(parse_error_text(quantified), "");
}

TEST(Parser, CopiesShareTheSubqueryPredicate)
{
    parser::ParsedQuery q = parser::parse("SUBQUERY(items, $i, $i.a == 1).@count > 0");
    parser::Predicate copy = q.predicate;
    ASSERT_TRUE(copy.comparison.left.subquery);
    EXPECT_EQ(copy.comparison.left.subquery, q.predicate.comparison.left.subquery);
}
