/*
 * Feeds query texts to parser::parse and compares the outcome as text. An accepted query is
 * checked through print_query, which writes its tree as nested brackets, and a refused one through
 * the what() text of its exception, either the first line or the lines below it. The helpers
 * return an empty string for an accepted query, so later tests compare with "" to say that a query
 * parses. Generated queries, long or deeply nested, check the nesting cap and the shape of the
 * tree.
 */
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
std::string full_parse_error_text(const std::string& query)
{
    // Catches just the library's parse_error, which parser::ParseError must therefore derive from.
    // Another exception passes through and fails the calling test.
    try {
        parser::parse(query);
    }
    catch (const tao::pegtl::parse_error& e) {
        return e.what();
    }
    return "";
}

// Its first line, which starts with the query: the place and the message.
std::string parse_error_text(const std::string& query)
{
    const std::string text = full_parse_error_text(query);
    // The query itself may hold a line break, so the search first skips as many bytes as the query
    // has. For an accepted query the text is empty, find returns npos and the result is empty too.
    return text.substr(0, text.find('\n', query.size()));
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
        // Turns an exception into a failure of this row, so the rows after it still run.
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
        // The table stores what follows the query on the first line: the line, the column, the
        // byte offset in brackets and the message.
        EXPECT_EQ(parse_error_text(c.text), std::string(c.text) + c.error_end);
    }
}

// Below the first line, an error says what it found and what could stand
// there, and shows the place under the query's text.
TEST(Parser, SyntaxErrorsShowWhatWasFoundWhereAndWhatCouldStand)
{
    const std::string operand = "a value (a number, string, date, true, false, null or $0, $1, ...) or a property";
    const std::string comparison =
        "a comparison operator (==, !=, <, <=, >, >=, IN, BEGINSWITH, ENDSWITH, CONTAINS or LIKE)";
    const std::string predicate = "a predicate (a comparison, NOT, TRUEPREDICATE, FALSEPREDICATE or '(')";
    const std::string chain = "AND, OR, &&, ||, SORT(...), DISTINCT(...) or the end of the text";
    const std::string five = " && a == 1 && a == 1 && a == 1 && a == 1 && a == 1";
    // Six characters, ten repeats of ten and a final three make 109, with the error at the very
    // end. Its row expects the last 40 of them after three dots.
    const std::string long_query = "a == 1" + five + five + " &&";
    // For "age >" the error is at offset 5, and the query is printed with an indent of two, so the
    // caret follows 2 + 5 = 7 spaces. In a shortened query the three dots count as well: 2 + 3 +
    // 40 = 45 spaces.
    struct Case {
        std::string query;
        std::string details; // what follows the first line
    } cases[] = {
        {"age >", "Found the end of the text where " + operand + " could stand:\n  age >\n       ^"},
        {"age > && b", "Found '&&' where " + operand + " could stand:\n  age > && b\n        ^"},
        {"age IN", "Found the end of the text where " + operand + " could stand:\n  age IN\n        ^"},
        {"a == 1 && b", "Found the end of the text where " + comparison + " could stand:\n  a == 1 && b\n             ^"},
        {"name BEGINSWITHx 'a'",
         "Found 'BEGINSWITHx' where " + comparison + " could stand:\n  name BEGINSWITHx 'a'\n       ^"},
        {"a == 1 && ", "Found the end of the text where " + predicate + " could stand:\n  a == 1 && \n            ^"},
        {"+5 == a", "Found '+' where " + predicate + " could stand:\n  +5 == a\n  ^"},
        {"()", "Found ')' where " + predicate + " could stand:\n  ()\n   ^"},
        {"ANY(items.price > 5)", "Found '(' where a property holding a list could stand:\n  ANY(items.price > 5)\n     ^"},
        {"a == 1)", "Found ')' where " + chain + " could stand:\n  a == 1)\n        ^"},
        {"a == 1 SORT(b)", "Found 'SORT' not followed by (property ASCENDING|DESCENDING, ...):\n  a == 1 SORT(b)\n         ^"},
        {"(a == 1", "Found the end of the text where ')', AND or OR could stand:\n  (a == 1\n         ^"},
        {"a ==\n1", "Found a line break where " + operand + " could stand:\n  a ==\n      ^"},
        {"name == 'abc", "Found no closing quote for this string:\n  name == 'abc\n           ^"},
        {R"(a == '\x')", R"(Found 'x' where an escape (\" \' \/ \0 \\ \b \f \n \r \t or \u and four hexadecimal digits) could stand:)"
                         "\n  a == '\\x'\n         ^"},
        {R"(a == '\u12')", "Found ''' where four hexadecimal digits could stand:\n  a == '\\u12'\n            ^"},
        {"name == 'a\tb'", "Found a tab where a printable character or the closing quote could stand:\n"
                           "  name == 'a\tb'\n            ^"},
        {"a == '\x80'", "Found bytes that are not UTF-8 text:\n  a == '\x80'\n        ^"},
        {"a == B64\"SGV sbG8=\"",
         "Found ' ' where base64 text (letters, digits, +, / and =) up to the closing '\"' could stand:\n"
         "  a == B64\"SGV sbG8=\"\n              ^"},
        // The caret counts characters, not bytes, and keeps tabs.
        {"s == 'na\xC3\xAFve' &&",
         "Found the end of the text where " + predicate + " could stand:\n  s == 'na\xC3\xAFve' &&\n                 ^"},
        {"\ta ==", "Found the end of the text where " + operand + " could stand:\n  \ta ==\n  \t    ^"},
        // A long query is shown around the place.
        {long_query, "Found the end of the text where " + predicate + " could stand:\n  ..." +
                         long_query.substr(long_query.size() - 40) + "\n     " + std::string(40, ' ') + "^"},
        // An error that is about no token shows the place alone.
        {std::string(parser::max_nesting_depth + 1, '(') + "a",
         "  ..." + std::string(40, '(') + "a\n     " + std::string(40, ' ') + "^"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const std::string text = full_parse_error_text(c.query);
        const size_t details = text.find('\n', c.query.size());
        // Has to end the test here: npos + 1 wraps to 0, and the comparison below would then run
        // on the whole text.
        ASSERT_NE(details, std::string::npos) << text;
        EXPECT_EQ(text.substr(details + 1), c.details);
    }
}

// A control character of the query is shown as an escape: a zero byte would
// end the message for every caller reading it as C text.
TEST(Parser, ControlCharactersOfTheQueryAreShownEscaped)
{
    const std::string string_character = "a printable character or the closing quote";
    // The zero byte needs the explicit length 10, since a string built from the bare literal would
    // end before it. Positions count the query's own bytes, so the error stays at 7, and the caret
    // stands under the first of the six characters of the escape.
    struct Case {
        std::string query;
        std::string message;
    } cases[] = {
        {std::string("s == 'a\0b'", 10),
         "s == 'a\\u0000b':1:7(7): Invalid characters in string constant.\nFound a control character where " +
             string_character + " could stand:\n  s == 'a\\u0000b'\n         ^"},
        {"a == 1 \x01\x7F && b", "a == 1 \\u0001\\u007F && b:1:7(7): Invalid predicate.\nFound a control character "
                                "where AND, OR, &&, ||, SORT(...), DISTINCT(...) or the end of the text could "
                                "stand:\n  a == 1 \\u0001\\u007F && b\n         ^"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const std::string text = full_parse_error_text(c.query);
        EXPECT_EQ(std::string(text.c_str()), text);
        EXPECT_EQ(text, c.message);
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
        // Byte and column count from 0 but the line from 1. The text has nine characters, so 9 is
        // the place just after the last one.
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
        // Two comparisons directly under one node show a flat chain; a nested tree would put
        // another operator before the second comparison. Comparing just the start keeps a failure
        // report short.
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
    // A pair of parentheses keeps a node of its own in the tree, even around a single comparison.
    EXPECT_EQ(print_query(q), repeat("(AND ", max) + "(== a num:1)" + repeat(")", max));

    const std::string too_deep = "(" + deepest + ")";
    // Offsets count from 0, so max + 1 is the place right after the parenthesis that goes too
    // deep.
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
    // The opening "SUBQUERY(l, $v, " is 16 characters long, so the body that goes too deep would
    // start at 16 * (max + 1). The error stands one before that, on the blank after the comma: 16
    // * max + 15.
    EXPECT_EQ(parse_error_text(too_many),
              too_many + ":1:" + std::to_string(16 * max + 15) + "(" + std::to_string(16 * max + 15) +
                  "): Too many nested parentheses or subqueries.");

    // A look-ahead never recurses: quantified comparisons over nested
    // sub-queries cost time linear in the text.
    std::string quantified = "ANY x.y == 1";
    // Adds max - 1 levels, which stays within the cap. If a look-ahead read the nested body and
    // the real match read it again, the work would double with each level.
    for (size_t i = 0; i + 1 < max; ++i)
        quantified = "ANY x.y == SUBQUERY(l, $v, " + quantified + ").@count";
    EXPECT_EQ(parse_error_text(quantified), "");
}

TEST(Parser, CopiesShareTheSubqueryPredicate)
{
    parser::ParsedQuery q = parser::parse("SUBQUERY(items, $i, $i.a == 1).@count > 0");
    parser::Predicate copy = q.predicate;
    // Two null pointers would compare equal as well, so the pointer must be known to be set before
    // the next check means anything.
    ASSERT_TRUE(copy.comparison.left.subquery);
    EXPECT_EQ(copy.comparison.left.subquery, q.predicate.comparison.left.subquery);
}
