// Collection operators and sub-query counts over the Person/Dog fixture: the
// operand each makes for every compared type (or its refusal), the refusals
// of whole predicates with their exact texts (the query left as it was), and
// nested sub-queries whose variables are scoped.

#include "core/parser/collection_operator_expression.hpp"
#include "core/parser/operand_holder.hpp"
#include "core/parser/parser.hpp"
#include "core/parser/query_builder.hpp"
#include "core/parser/subquery_expression.hpp"
#include "test/core/parser/operand_test_util.hpp"
#include "test/core/parser/schema_fixture.hpp"
#include "test/core/parser/test_arguments.hpp"

#include <functional>
#include <stdexcept>
#include <typeinfo>

namespace ombix::test {
namespace {

using query_builder::OperandHolder;
using KeyPathOp = parser::Expression::KeyPathOp;

// The description of the operand `expression` makes for T, or its error.
template <class T, class Expression>
std::string operand_or_error(const Expression& expression)
{
    // Turns success and refusal alike into a string, so one table of expected texts can cover
    // both. Only the two exception types caught below become text; another one, such as
    // std::bad_function_call, escapes to the caller.
    try {
        // For some compared types make_operand returns void, and describe could not even be
        // compiled on that. The choice is made at compile time from the return type, and the void
        // version is called only for the exception it is expected to throw.
        if constexpr (std::is_void_v<decltype(expression.template make_operand<T>())>) {
            expression.template make_operand<T>();
            // Reached only if a void make_operand comes back without throwing. No expected text
            // equals this word, so such a case shows up as a mismatch.
            return "returned";
        }
        else {
            SerialisationState state;
            return expression.template make_operand<T>().describe(state);
        }
    }
    catch (const std::runtime_error& e) {
        return e.what();
    }
    catch (const LogicError& e) {
        return e.what();
    }
}

// Asks one expression for an operand of seven types. The order is part of the contract with
// refusals: three number types first, then bool, Timestamp, StringData and BinaryData. Changing it
// here means changing it there too.
template <class Expression>
std::vector<std::string> operands_for_every_type(const Expression& expression)
{
    return {operand_or_error<double>(expression),    operand_or_error<float>(expression),
            operand_or_error<long long>(expression), operand_or_error<bool>(expression),
            operand_or_error<Timestamp>(expression), operand_or_error<StringData>(expression),
            operand_or_error<BinaryData>(expression)};
}

// Completes an expected result: the caller gives the three texts for double, float and long long,
// and the four refusals for the other types are appended. With "@min" the fourth entry reads
// "Predicate error: comparison of type 'Bool' with result of '@min' is not supported."
std::vector<std::string> refusals(const std::string& op, const std::vector<std::string>& numeric)
{
    std::vector<std::string> out = numeric;
    // Same order as the last four operands in operands_for_every_type, since the two vectors are
    // compared element by element.
    for (const char* type : {"Bool", "Timestamp", "String", "Binary"}) {
        // Sub-queries have their own wording, without quotes around the operator; the name
        // "subquery" serves only to select it.
        out.push_back(op == "subquery"
                          ? std::string("Predicate error: comparison of type '") + type +
                                "' with result of a subquery count is not supported."
                          : std::string("Predicate error: comparison of type '") + type + "' with result of '" + op +
                                "' is not supported.");
    }
    return out;
}

// Sizes refuse Double and Float with the same sentence that refusals appends for the other types,
// while aggregates answer those with "Data type mismatch". Hence the separate helper for the first
// two entries of a size case.
std::string size_refusal(const char* type)
{
    return std::string("Predicate error: comparison of type '") + type + "' with result of '@size' is not supported.";
}

// Each operator's operand for double, float, long long, bool, Timestamp,
// StringData and BinaryData: the same count for every number type, an
// aggregate only of the aggregated column's own type (another would misread
// it), a size only as an integer.
TEST(CollectionOperands, EveryOperatorForEveryComparedType)
{
    // One fixture serves the whole test, so each case also depends on the earlier ones having left
    // its tables without pending links.
    PersonDogFixture f;
    // Only the left side of the query is turned into an operand; "== 1" is there to make the text
    // a complete comparison. The base is handed to query_on, which gives the Dog query for
    // anything but "Person".
    struct Case {
        const char* base;
        const char* query;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"Person", "dogs.@min.age == 1", refusals("@min", {"Data type mismatch", "Data type mismatch", "dogs.@min.age"})},
        {"Person", "best_friend.dogs.@max.weight == 1",
         refusals("@max", {"best_friend.dogs.@max.weight", "Data type mismatch", "Data type mismatch"})},
        {"Dog", "@links.Person.dogs.@sum.height == 1",
         refusals("@sum", {"Data type mismatch", "@links.class_Person.dogs.@sum.height", "Data type mismatch"})},
        {"Dog", "owners.@avg.age == 1",
         refusals("@avg", {"Data type mismatch", "Data type mismatch", "@links.class_Person.dogs.@avg.age"})},
        {"Person", "best_friend.dogs.@count == 1",
         refusals("@count", {"best_friend.dogs.@count", "best_friend.dogs.@count", "best_friend.dogs.@count"})},
        {"Person", "favourite.@count == 1",
         refusals("@count", {"favourite.@count", "favourite.@count", "favourite.@count"})},
        {"Person", "@links.@count == 1", refusals("@links.@count", {"@links.@count", "@links.@count", "@links.@count"})},
        {"Person", "dogs.@links.@count == 1",
         refusals("@links.@count", {"dogs.@links.@count", "dogs.@links.@count", "dogs.@links.@count"})},
        {"Person", "bare.@links.@count == 1",
         refusals("@links.@count", {"@links.@count", "@links.@count", "@links.@count"})},
        {"Person", "best_friend.name.@size == 1",
         refusals("@size", {size_refusal("Double"), size_refusal("Float"), "best_friend.name.@size"})},
        {"Person", "photo.@size == 1", refusals("@size", {size_refusal("Double"), size_refusal("Float"), "photo.@size"})},
        {"Dog", "SUBQUERY(owners, $p, $p.age > 1).@count == 1",
         refusals("subquery", {"SUBQUERY(@links.class_Person.dogs, $x, $x.age > 1).@count",
                               "SUBQUERY(@links.class_Person.dogs, $x, $x.age > 1).@count",
                               "SUBQUERY(@links.class_Person.dogs, $x, $x.age > 1).@count"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        Query& query = f.query_on(c.base);
        const parser::ParsedQuery parsed = parser::parse(c.query);
        // No arguments are passed, since none of these queries contains a placeholder.
        const OperandHolder holder(query, comparison_of(parsed).left, nullptr, f.mapping);
        std::vector<std::string> got;
        // A sub-query count is held as a single known type and can be cast directly. The other
        // operands differ in type by operator, so they are reached through a visitor with a
        // generic lambda.
        if (holder.kind == OperandHolder::Kind::SubqueryCount)
            got = operands_for_every_type(util::any_cast<parser::SubqueryExpression>(holder.operand));
        else
            visit_collection_operand(holder, [&](const auto& operand) { got = operands_for_every_type(operand); });
        EXPECT_EQ(got, c.expected);
        // Checked after seven attempts, refused ones included: neither a built operand nor an
        // exception may leave links pending on either table, or they would reach into the next
        // case.
        EXPECT_TRUE(f.person->pending_link_chain().empty());
        EXPECT_TRUE(f.dog->pending_link_chain().empty());
    }

    // Without a table getter: the refusal of the type first, then the call.
    const parser::ParsedQuery parsed = parser::parse("dogs.@max.age == 1");
    const OperandHolder holder(f.person_query, comparison_of(parsed).left, nullptr, f.mapping);
    // A copy, so that its getter can be cleared while the const holder keeps its own.
    auto max = util::any_cast<parser::CollectionOperatorExpression<KeyPathOp::Max>>(holder.operand);
    max.table_getter = nullptr;
    // The column age is an integer, so long long passes the type check and the empty getter is
    // really called.
    EXPECT_THROW(max.make_operand<long long>(), std::bad_function_call);
    // The refusal must come before the getter is used. Were the order reversed,
    // std::bad_function_call would be thrown, which operand_or_error does not catch, and the test
    // would fail.
    EXPECT_EQ(operand_or_error<StringData>(max),
              "Predicate error: comparison of type 'String' with result of '@max' is not supported.");
}

// Refused predicates, with the exception's type and text; the query keeps
// its condition and nothing else.
TEST(CollectionComparisons, RefusalsKeepTheQueryAsItWas)
{
    using Expect = std::function<void(const std::function<void()>&, const std::string&)>;
    // The three checkers let a table row name its exception type as a value. A derived exception
    // is accepted too, so this one would also pass a std::invalid_argument; rows that need the
    // narrower type use the third checker.
    const Expect logic = [](const auto& f, const std::string& m) { expect_error<std::logic_error>(f, m); };
    const Expect runtime = [](const auto& f, const std::string& m) { expect_error<std::runtime_error>(f, m); };
    const Expect invalid = [](const auto& f, const std::string& m) { expect_error<std::invalid_argument>(f, m); };
    const auto unsupported = [](const char* type, const char* op) {
        return std::string("Predicate error: comparison of type '") + type + "' with result of '" + op +
               "' is not supported.";
    };
    // Expected when the aggregated column is a link, whichever side the aggregate is on and even
    // when the other side is an object argument or another link property.
    const std::string objects = "Object comparisons are currently only supported between a property and an argument.";
    const std::string numeric_ops = "Unsupported operator for numeric queries.";
    // Whether null gets this text depends on the aggregated column. Integer, bool and link columns
    // do, while string and binary columns are refused for their type first, with a different
    // exception type.
    const std::string null_aggregate = "Comparing a collection aggregate operation to 'null' is not supported.";
    // Applies to literal null on either side and also to a placeholder whose argument is null, as
    // in name.@size == $1.
    const std::string null_count = "Invalid predicate: comparison between 'null' and @size or @count";
    // The type named is that of the side that is not the count, so dogs.@count == name reports
    // 'String'. The side on which the count stands makes no difference to the text.
    const auto count_type = [](const char* type) {
        return std::string("The result of a @count or @size operation must be compaired to a numeric type (found type '") +
               type + "').";
    };
    // The parameters follow the order in the message, which is not always left then right. For
    // name.@size == height the integer is on the left, yet the text names 'Float' first and 'Int'
    // second.
    const auto different = [](const char* a, const char* b) {
        return std::string("Comparison between properties of different types is not supported ('") + a + "' and '" +
               b + "').";
    };
    // The message is compared in full, and expect holds the checker for the exception type, so a
    // refusal with the right text but an unrelated type still fails.
    struct Case {
        const char* base;
        std::string query;
        std::string message;
        Expect expect;
    };
    const std::vector<Case> cases = {
        // An aggregate of a column that is no number, on the left: refused
        // whatever the right side (an unconvertible literal included).
        {"Dog", "walkers.@min.alive == TRUE", unsupported("Bool", "@min"), runtime},
        {"Dog", "walkers.@min.alive == 'no bool'", unsupported("Bool", "@min"), runtime},
        {"Dog", "walkers.@max.born > T0:0", unsupported("Timestamp", "@max"), runtime},
        {"Dog", "walkers.@sum.name == 'x'", unsupported("String", "@sum"), runtime},
        {"Dog", "walkers.@avg.photo == B64\"\"", unsupported("Binary", "@avg"), runtime},
        {"Dog", "walkers.@min.name == walkers.@max.name", unsupported("String", "@min"), runtime},
        {"Dog", "walkers.@min.best_friend == $0", objects, runtime},
        {"Dog", "walkers.@max.dogs == 3", "Object type 'LinkList' not supported", logic},
        {"Dog", "walkers.@sum.misc == 1", "Object type 'Mixed' not supported", logic},
        {"Dog", "walkers.@avg.legacy == 1", "Object type 'DateTime' not supported", logic},
        {"Dog", "walkers.@min.history == 1", "Object type 'Table' not supported", logic},
        // ... and on the right, after the left side was built.
        {"Dog", "name == walkers.@max.name", unsupported("String", "@max"), runtime},
        {"Dog", "'x' == walkers.@min.name", unsupported("String", "@min"), runtime},
        {"Dog", "TRUE == walkers.@sum.alive", unsupported("Bool", "@sum"), runtime},
        {"Dog", "T1:0 != walkers.@avg.born", unsupported("Timestamp", "@avg"), runtime},
        {"Dog", "$0 == walkers.@min.best_friend", objects, runtime},
        {"Dog", "owner == walkers.@max.best_friend", objects, runtime},
        // Null against aggregates and counts.
        {"Dog", "walkers.@max.age == NULL", null_aggregate, logic},
        {"Dog", "NULL != walkers.@avg.alive", null_aggregate, logic},
        {"Dog", "walkers.@min.best_friend == NULL", null_aggregate, logic},
        {"Dog", "walkers.@min.name == NULL", unsupported("String", "@min"), runtime},
        {"Dog", "nil == walkers.@sum.photo", unsupported("Binary", "@sum"), runtime},
        {"Dog", "walkers.@max.dogs == NULL", "Comparing a list property to 'null' is not supported", logic},
        {"Dog", "walkers.@avg.misc == NULL", "Object type 'Mixed' not supported", logic},
        {"Person", "dogs.@count == NULL", null_count, runtime},
        {"Person", "name.@size == $1", null_count, runtime},
        {"Person", "NULL != @links.@count", null_count, runtime},
        {"Person", "SUBQUERY(dogs, $d, $d.age > 1).@count == nil", null_count, runtime},
        // Types that do not meet.
        {"Person", "dogs.@count == name", count_type("String"), runtime},
        {"Person", "born < SUBQUERY(dogs, $d, $d.age > 1).@count", count_type("Timestamp"), runtime},
        {"Person", "@links.@count == alive", count_type("Bool"), runtime},
        {"Person", "SUBQUERY(dogs, $d, $d.age > 1).@count == best_friend", count_type("Link"), runtime},
        {"Person", "name.@size == height", different("Float", "Int"), runtime},
        {"Person", "weight == photo.@size", different("Double", "Int"), runtime},
        {"Person", "dogs.@min.age == weight", different("Double", "Int"), runtime},
        {"Person", "dogs.@sum.weight == dogs.@max.age", different("Double", "Int"), runtime},
        {"Person", "dogs.@avg.weight < name.@size", different("Double", "Int"), runtime},
        // Operators without a numeric meaning, refused after both operands;
        // a literal that does not convert is reported first.
        {"Person", "dogs.@min.age BEGINSWITH 3", numeric_ops, logic},
        {"Person", "dogs.@sum.weight CONTAINS 1.5", numeric_ops, logic},
        {"Person", "dogs.@avg.age LIKE dogs.@max.age", numeric_ops, logic},
        {"Person", "dogs.@count ENDSWITH 2", numeric_ops, logic},
        {"Person", "@links.@count CONTAINS 0", numeric_ops, logic},
        {"Person", "name.@size BEGINSWITH age", numeric_ops, logic},
        {"Person", "photo.@size LIKE 1", numeric_ops, logic},
        {"Person", "SUBQUERY(dogs, $d, $d.age > 1).@count CONTAINS dogs.@count", numeric_ops, logic},
        {"Person", "age ENDSWITH dogs.@max.age", numeric_ops, logic},
        {"Person", "3 BEGINSWITH dogs.@count", numeric_ops, logic},
        {"Person", "dogs.@min.age BEGINSWITH 'abc'", "Cannot convert string 'abc' to compare with 'dogs.@min.age'",
         invalid},
        {"Person", "dogs.@count > 2.5", "Cannot convert string '2.5' to compare with 'dogs.@count'", invalid},
        {"Person", "dogs.@count == TRUE", "Attempting to compare a numeric property to a non-numeric value", logic},
        // Quantifiers.
        {"Person", "ALL age > 5", "The keypath following 'ALL' must contain a list", logic},
        {"Person", "NONE dogs.walkers.age > 5", "The keypath following 'NONE' must contain only one list", logic},
        {"Person", "SOME dogs.walkers.age > 5", "The keypath following 'ANY' or 'SOME' must contain only one list",
         logic},
        {"Person", "NONE dogs.name == name", "The comparison in an 'NONE' clause must be between a keypath and a value",
         logic},
        {"Person", "ALL dogs.age == dogs.@count", "The comparison in an 'ALL' clause must be between a keypath and a value",
         logic},
        {"Person", "ALL dogs == $0", "The keypath following 'ALL' must name a property of the list's objects, but "
                                     "'dogs' ends in the list",
         logic},
        {"Dog", "NONE owners == NULL", "The keypath following 'NONE' must name a property of the list's objects, but "
                                       "'owners' ends in the list",
         logic},
        {"Person", "ALL dogs.age > 'abc'",
         "Cannot convert string 'abc' to compare with property 'dogs.age' of type 'Int'", invalid},
        {"Person", "NONE dogs.name < 'a'", "Unsupported operator for string queries.", logic},
        {"Person", "ALL dogs.age IN $0", "The expression following 'IN' must be a keypath to a list", logic},
        {"Dog", "ALL @links.Person.dogs.age == age",
         "The comparison in an 'ALL' clause must be between a keypath and a value", logic},
        // Sub-query paths that name no list.
        {"Person", "SUBQUERY(dogs, $d, SUBQUERY($d, $e, $e.age > 1).@count > 0).@count > 0",
         "A subquery must operate on a list property, but '$d' is a subquery variable for objects of type 'Dog', "
         "not a list",
         logic},
        {"Person", "SUBQUERY(best_friend.bare, $d, $d.age > 1).@count > 0",
         "A subquery must operate on a list property, but 'best_friend.bare' ends in '@links' without a type name "
         "and a property name",
         logic},
        {"Person", "SUBQUERY(favourite, $d, $d.age > 1).@count > 0",
         "A subquery must operate on a list property, but 'favourite' is type 'Link'", logic},
    };
    // Shared by the whole table of cases, which works because a refused predicate is expected to
    // change nothing; the queries and arguments are made anew for each case.
    PersonDogFixture f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        TestArguments arguments({ObjectArg{f.person.get(), 0}, std::monostate()});
        // The base is a C string, so one side is made a std::string to compare the characters and
        // not the pointers.
        Query q(*(c.base == std::string("Person") ? f.person : f.dog));
        // Starting from a real condition makes a lost one visible as well as an added one. It
        // keeps Person rows 1 to 3, with ages 10, 20 and 30, and Dog rows 2 to 4, with ages 2, 3
        // and 4.
        q.greater(d_age, int64_t(1)); // age is column 1 of both tables
        const std::vector<size_t> before = found_rows(q);
        // Rows alone would miss an added condition that happens to hold for the same rows, so the
        // text is kept for comparison too.
        const std::string description = q.get_description();
        // Parsed outside the checker, so that an error in parsing escapes and fails the test
        // instead of being taken for the expected refusal.
        const parser::Predicate predicate = parser::parse(c.query).predicate;
        // The predicate is applied to the query that already has its condition, and the exception
        // may come after one side has been built. The checks that follow therefore cover partly
        // finished work as well as early refusals.
        c.expect([&] { query_builder::apply_predicate(q, predicate, &arguments, f.mapping); }, c.message);
        EXPECT_EQ(found_rows(q), before);
        EXPECT_EQ(q.get_description(), description);
        // Both tables are looked at, whichever the query is on, because paths cross between them:
        // walkers leads from Dog to Person and dogs the other way.
        EXPECT_TRUE(f.person->pending_link_chain().empty());
        EXPECT_TRUE(f.dog->pending_link_chain().empty());
    }
}

} // namespace
} // namespace ombix::test
