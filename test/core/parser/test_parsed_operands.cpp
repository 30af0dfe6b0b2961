/*
 * Builds query operands by hand over a fixture with a Person and a Dog table and checks what they
 * keep and refuse, along with the integer and timestamp conversions. The state to watch is the
 * pending link chain of the person table: constructors must leave it empty, table_getter() may
 * append link steps, and take_link_chain() collects them. The tests therefore construct first,
 * check the chain, call the getter and then take the chain.
 */
#include "core/parser/collection_operator_expression.hpp"
#include "core/parser/property_expression.hpp"
#include "core/parser/subquery_expression.hpp"
#include "core/parser/value_expression.hpp"

#include "test/core/parser/operand_test_util.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace ombix;
using parser::PropertyExpression;
using Op = parser::Expression::KeyPathOp;
template <Op op>
using CollectionOperand = parser::CollectionOperatorExpression<op>;

namespace {

// Builds the path and the operand inside the lambda, so an exception from either reaches
// expect_error. A refused operand must leave no link steps behind, where the next getter call
// would find them.
template <Op op>
void expect_text_after_operator_error(test::PersonDogFixture& f, const std::string& path, const std::string& after,
                                      const std::string& message)
{
    SCOPED_TRACE(parser::collection_operator_name(op));
    test::expect_error<std::logic_error>(
        [&] { CollectionOperand<op>(PropertyExpression(f.person_query, path, f.mapping), after, f.mapping); },
        message);
    EXPECT_TRUE(f.person->pending_link_chain().empty());
}

// The grammar writes a property after every aggregate and none after a count
// or size; made by hand, the operands refuse the other forms.
TEST(ParsedOperands, TextAfterTheOperator)
{
    test::PersonDogFixture f;
    const std::string missing = "A property from object 'Dog' must be provided to perform operation ";
    expect_text_after_operator_error<Op::Min>(f, "dogs", "", missing + "'@min'");
    expect_text_after_operator_error<Op::Max>(f, "dogs", "", missing + "'@max'");
    expect_text_after_operator_error<Op::Avg>(f, "dogs", "", missing + "'@avg'");
    expect_text_after_operator_error<Op::Sum>(f, "dogs", "", missing + "'@sum'");
    // The list check comes first.
    expect_text_after_operator_error<Op::Min>(
        f, "favourite", "", "The '@min' operation must be used on a list property, but 'favourite' is not a list");

    // Dog does have an age, as the sum test below shows, and it is still refused: a count takes no
    // text after it, valid or not.
    expect_text_after_operator_error<Op::Count>(f, "dogs", "age",
                                                "An extraneous property 'age' was found for operation '@count'");
    expect_text_after_operator_error<Op::SizeString>(f, "name", "x.y",
                                                     "An extraneous property 'x.y' was found for operation '@size'");
    expect_text_after_operator_error<Op::SizeBinary>(f, "photo", "x",
                                                     "An extraneous property 'x' was found for operation '@size'");
    expect_text_after_operator_error<Op::BacklinkCount>(
        f, "", "x", "An extraneous property 'x' was found for operation '@links.@count'");

    // Counts and sizes take any path and keep its last type.
    const CollectionOperand<Op::Count> count(PropertyExpression(f.person_query, "age", f.mapping), "", f.mapping);
    // npos marks that no column follows the count, and the type comes from age itself. Age is no
    // list, so the list check that stops '@min' does not apply here.
    EXPECT_EQ(count.post_op_column, parser::KeyPathStep::npos);
    EXPECT_EQ(count.post_op_type, type_Int);
}

// Making a collection operand appends nothing to the pending link chain; its
// getter appends the steps before the list once per call, also from a copy
// whose source is gone.
TEST(ParsedOperands, CollectionOperandGetters)
{
    test::PersonDogFixture f;
    std::optional<CollectionOperand<Op::Sum>> sum;
    sum.emplace(PropertyExpression(f.person_query, "best_friend.best_friend.dogs", f.mapping), "age", f.mapping);
    EXPECT_TRUE(f.person->pending_link_chain().empty());
    EXPECT_EQ(sum->post_op_column, size_t(test::d_age));
    EXPECT_EQ(sum->post_op_type, type_Int);

    // The copy must own what its getter needs: a getter still bound to the source would read a
    // destroyed operand after the reset.
    const CollectionOperand<Op::Sum> copy = *sum;
    sum.reset();
    EXPECT_EQ(copy.table_getter(), f.person.get());
    // Of the three steps in the path, the last is the list being summed, so two columns are
    // expected. Taking the chain must also empty it, or these steps would show up in the backlink
    // check below.
    EXPECT_EQ(f.person->take_link_chain(), (std::vector<size_t>{test::p_best_friend, test::p_best_friend}));

    // Over an empty path the backlink count's getter leaves the chain as it is.
    const CollectionOperand<Op::BacklinkCount> backlinks(PropertyExpression(f.person_query, "", f.mapping), "",
                                                         f.mapping);
    EXPECT_TRUE(backlinks.path.link_chain.empty());
    EXPECT_EQ(backlinks.post_op_type, type_LinkList);
    // Puts a step on the chain by hand, because on an empty chain a getter that wrongly cleared it
    // would go unnoticed.
    f.person->link(test::p_dogs);
    EXPECT_EQ(backlinks.table_getter(), f.person.get());
    EXPECT_EQ(f.person->take_link_chain(), std::vector<size_t>{test::p_dogs});
}

TEST(ParsedOperands, SubqueryExpression)
{
    test::PersonDogFixture f;
    std::optional<parser::SubqueryExpression> subquery;
    subquery.emplace(f.person_query, "best_friend.dogs", "$x", f.mapping);
    EXPECT_EQ(subquery->var_name, "$x");
    EXPECT_EQ(subquery->query, &f.person_query);
    EXPECT_EQ(subquery->get_subquery().get_table().get(), f.dog.get());
    // The operand keeps both steps, the list included, but its getter later appends best_friend
    // alone.
    EXPECT_EQ(test::describe_steps(subquery->link_chain), "Person.best_friend:Link / Person.dogs:LinkList");
    EXPECT_TRUE(f.person->pending_link_chain().empty());
    EXPECT_FALSE(f.mapping.has_mapping(f.dog, "$x"));

    // A copy has its own inner query and its own getter.
    const parser::SubqueryExpression copy = *subquery;
    subquery.reset();
    EXPECT_EQ(copy.get_subquery().get_table().get(), f.dog.get());
    EXPECT_EQ(copy.table_getter(), f.person.get());
    EXPECT_EQ(f.person->take_link_chain(), std::vector<size_t>{test::p_best_friend});

    test::expect_error<std::logic_error>([&] { parser::SubqueryExpression(f.person_query, "", "$x", f.mapping); },
                                         "No property '' on object of type 'Person'");
    test::expect_error<std::logic_error>(
        [&] { parser::SubqueryExpression(f.person_query, "$pp", "$x", f.mapping); },
        "A subquery must operate on a list property, but '$pp' is a subquery variable for objects of type "
        "'Person', not a list");
    test::expect_error<std::logic_error>(
        [&] { parser::SubqueryExpression(f.person_query, "$pp.$pp", "$x", f.mapping); },
        "A subquery must operate on a list property, but '$pp.$pp' is a subquery variable for objects of type "
        "'Person', not a list");
    // The second spelling shows that @links is recognised in upper case too; the message quotes
    // the path as written but names the keyword in lower case.
    test::expect_error<std::logic_error>(
        [&] { parser::SubqueryExpression(f.person_query, "@links", "$x", f.mapping); },
        "A subquery must operate on a list property, but '@links' ends in '@links' without a type name and a "
        "property name");
    test::expect_error<std::logic_error>(
        [&] { parser::SubqueryExpression(f.person_query, "best_friend.@LINKS", "$x", f.mapping); },
        "A subquery must operate on a list property, but 'best_friend.@LINKS' ends in '@links' without a type "
        "name and a property name");
    // The last refused path starts with a valid link, so a constructor that appended steps while
    // walking the path would leave best_friend here.
    EXPECT_TRUE(f.person->pending_link_chain().empty());
}

TEST(ParsedOperands, ValueExpression)
{
    test::PersonDogFixture f;
    test::NullArguments arguments({true});
    parser::Expression argument;
    argument.kind = parser::Expression::Kind::Argument;
    argument.text = "0";
    const parser::ValueExpression value(f.dog_query, &arguments, &argument);
    // The operand keeps the address, not a copy, so the expression must outlive it.
    EXPECT_EQ(value.value, &argument);
    EXPECT_TRUE(value.is_null());
    EXPECT_EQ(value.table_getter(), f.dog.get());
    // The same operand now gives another answer, so is_null() reads the expression when called.
    // The text 0 has become a number instead of an argument index.
    argument.kind = parser::Expression::Kind::Number;
    EXPECT_FALSE(value.is_null());

    // The query's table at the time of the call.
    f.dog_query = Query(*f.person);
    EXPECT_EQ(value.table_getter(), f.person.get());

    // Leading blanks are skipped and reading stops at the first character that is no decimal
    // digit: -12 before abc, and 0 before the x.
    EXPECT_EQ(parser::string_to_int(" -12abc"), -12);
    EXPECT_EQ(parser::string_to_int("0x10"), 0);
    // 2147483648 is one more than the largest 32-bit int. It is refused, not wrapped, with the
    // same exception type as text that holds no digits.
    for (const char* text : {"", "abc", "2147483648"}) {
        test::expect_error<std::invalid_argument>([&] { parser::string_to_int(text); },
                                                  std::string("Cannot convert string '") + text + "'");
    }
}

// Readable timestamps: an exact instant for any 32-bit fields, both parts of
// one sign before 1970, and parts that are whole integers only.
TEST(ParsedOperands, ReadableTimestamps)
{
    using Parts = std::vector<std::string>;
    // The fields run from year to second, with optional nanoseconds in seventh place. 23:59:58 on
    // the last day of 1969 is -2 s; adding 500000000 ns gives -1.5 s, kept as -1 and -500000000.
    // At 23:59:59 with 5 ns the seconds become 0 and the nanoseconds alone carry the sign. Months
    // and days may leave their usual range: 2000-01-01 is day 10957 after 1970-01-01, and day
    // -2147483648 lies 2147483649 days before it.
    const std::pair<Parts, Timestamp> instants[] = {
        {{"1970", "1", "1", "0", "0", "1", "5"}, Timestamp(1, 5)},
        {{"1969", "12", "31", "23", "59", "58", "500000000"}, Timestamp(-1, -500000000)},
        {{"1969", "12", "31", "23", "59", "59", "5"}, Timestamp(0, -999999995)},
        {{"1969", "12", "31", "23", "59", "59", "0"}, Timestamp(-1, 0)},
        {{"1900", "1", "1", "0", "0", "0"}, Timestamp(-2208988800, 0)},
        {{"2038", "1", "19", "3", "14", "8"}, Timestamp(2147483648, 0)},
        {{"2000", "-2147483648", "1", "0", "0", "0"}, Timestamp(-5647335589411200, 0)},
        {{"2000", "1", "-2147483648", "0", "0", "0"}, Timestamp((10957 - 2147483649LL) * 86400, 0)},
        {{"2147483647", "2147483647", "2147483647", "2147483647", "2147483647", "2147483647"},
         Timestamp(73608717254617267, 0)},
    };
    for (const auto& [parts, expected] : instants) {
        SCOPED_TRACE(parts[0] + "-" + parts[1] + "-" + parts[2]);
        EXPECT_EQ(parser::parse_timestamp(parts), expected);
    }
    // Stricter than string_to_int, which reads 0x10 as 0 and skips a leading blank: here the whole
    // part must be an integer. The message quotes the bad part alone.
    const std::pair<Parts, const char*> malformed[] = {
        {{"1970", "1", "1", "0", "0", "1.5"}, "1.5"},   {{"2017.5", "1", "1", "0", "0", "0"}, "2017.5"},
        {{"1970", "1", "1", "0", "0", "0", "0x10"}, "0x10"}, {{"1970", "1", "1", "0", "0", " 1"}, " 1"},
        {{"1", "0.9"}, "0.9"}, {{"1", "0x10"}, "0x10"}, {{"1.0", "0"}, "1.0"}, {{"1", ""}, ""},
    };
    for (const auto& [parts, bad] : malformed) {
        // A C++17 lambda cannot capture a structured binding by name, so an init capture makes a
        // reference to it.
        test::expect_error<std::invalid_argument>([&parts = parts] { parser::parse_timestamp(parts); },
                                                  std::string("Cannot convert string '") + bad + "'");
    }
}

} // namespace
