/*
 * Checks how each side of a comparison is turned into an OperandHolder, and how two holders are
 * matched for type. Query text is parsed, one side is resolved against a query's table and the key
 * path mapping, and the holder keeps a kind together with a type-erased operand whose class
 * depends on that kind. Sub-queries add their variable to the shared mapping while they are being
 * built and take it out again, so holders can be built one after another. Links go through the
 * queried table's pending chain, filled by an operand's getter and emptied when the operand is
 * created.
 */
#include "core/parser/operand_holder.hpp"
#include "core/parser/parser.hpp"
#include "core/parser/query_builder.hpp"
#include "core/parser/value_expression.hpp"

#include "test/core/parser/operand_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>

using namespace ombix;
using query_builder::OperandHolder;
using Kind = OperandHolder::Kind;
using Op = parser::Expression::KeyPathOp;

namespace {

// A query, the kind its left side must resolve to and the text that describes the result. In rows
// that expect an error the kind is Value merely to fill the field; the test does not read it
// there.
struct HolderCase {
    const char* base;
    /// A comparison whose left side is resolved.
    const char* query;
    Kind kind;
    /// describe_holder of the holder, or the error text.
    const char* expected;
    // Tells which exception class must come out. Paths that do not resolve, or that are no list
    // where one is required, end in logic_error; @size or @count on an unsuitable type and
    // mismatched property types end in runtime_error.
    enum { ok, logic, runtime } outcome = ok;
};

// In the expected text an @ separates the list's path from the aggregated column, and a ? precedes
// the table a sub-query ranges over. @count and @size act alike, and the type of the path's last
// column picks the kind: dogs gives Count, while dogs.name gives SizeString. A path ending in
// @links gives BacklinkCount and loses that step, so a bare @links leaves an empty text. An
// aggregate takes exactly one property after the operator, counted after alias expansion: pal
// stands for one step and passes, pal2 stands for two and fails.
const HolderCase holder_cases[] = {
    {"Person", "age == 1", Kind::Property, "Person.age:Int"},
    {"Person", "dogs.owner.name == 'x'", Kind::Property,
     "Person.dogs:LinkList / Dog.owner:Link / Person.name:String"},
    {"Person", "5 == age", Kind::Value, "value"},
    {"Person", "$0 == age", Kind::Value, "value"},
    {"Person", "NULL == age", Kind::Value, "value"},
    {"Person", "dogs.@min.age == 1", Kind::Min, "Person.dogs:LinkList @ Dog.age:Int"},
    {"Person", "dogs.@MAX.weight == 1", Kind::Max, "Person.dogs:LinkList @ Dog.weight:Double"},
    {"Person", "best_friend.dogs.@sum.age == 1", Kind::Sum,
     "Person.best_friend:Link / Person.dogs:LinkList @ Dog.age:Int"},
    {"Person", "dogs.@avg.name == 1", Kind::Avg, "Person.dogs:LinkList @ Dog.name:String"},
    {"Dog", "@links.Person.dogs.@avg.height == 1", Kind::Avg, "<Person.dogs:LinkList @ Person.height:Float"},
    {"Dog", "owners.@max.born == 1", Kind::Max, "<Person.dogs:LinkList @ Person.born:Timestamp"},
    {"Dog", "walkers.@min.pal == 1", Kind::Min, "Dog.walkers:LinkList @ Person.best_friend:Link"},
    {"Person", "dogs.@count == 1", Kind::Count, "Person.dogs:LinkList"},
    {"Person", "dogs.@size == 1", Kind::Count, "Person.dogs:LinkList"},
    {"Person", "favourite.@count == 1", Kind::Count, "Person.favourite:Link"},
    {"Dog", "@links.Person.dogs.@size == 1", Kind::Count, "<Person.dogs:LinkList"},
    {"Person", "name.@size == 1", Kind::SizeString, "Person.name:String"},
    {"Person", "dogs.name.@count == 1", Kind::SizeString, "Person.dogs:LinkList / Dog.name:String"},
    {"Person", "nick.@size == 1", Kind::SizeString, "Person.nick:String"},
    {"Person", "photo.@size == 1", Kind::SizeBinary, "Person.photo:Binary"},
    {"Person", "@links.@count == 1", Kind::BacklinkCount, ""},
    {"Person", "favourite.@links.@count == 1", Kind::BacklinkCount, "Person.favourite:Link"},
    {"Person", "dogs.@links.@size == 1", Kind::BacklinkCount, "Person.dogs:LinkList"},
    {"Person", "SUBQUERY(dogs, $d, $d.age > 1).@count == 1", Kind::SubqueryCount, "Person.dogs:LinkList ? Dog"},
    {"Person", "SUBQUERY(best_friend.dogs, $d, $d.age > 1).@count == 1", Kind::SubqueryCount,
     "Person.best_friend:Link / Person.dogs:LinkList ? Dog"},
    {"Dog", "SUBQUERY(@links.Person.dogs, $p, $p.age > 1).@count == 1", Kind::SubqueryCount,
     "<Person.dogs:LinkList ? Person"},
    {"Dog", "SUBQUERY(owners, $p, $p.age > 1).@size == 1", Kind::SubqueryCount, "<Person.dogs:LinkList ? Person"},

    {"Person", "age.@count == 1", Kind::Value,
     "Invalid query: @size and @count can only operate on types list, binary, or string", HolderCase::runtime},
    {"Person", "misc.@size == 1", Kind::Value,
     "Invalid query: @size and @count can only operate on types list, binary, or string", HolderCase::runtime},
    {"Person", "favourite.@max.age == 1", Kind::Value,
     "The '@max' operation must be used on a list property, but 'favourite' is not a list", HolderCase::logic},
    {"Person", "age.@avg.age == 1", Kind::Value,
     "The '@avg' operation must be used on a list property, but 'age' is not a list", HolderCase::logic},
    {"Person", "bare.@sum.age == 1", Kind::Value,
     "The '@sum' operation must be used on a list property, but '@links' is not a list", HolderCase::logic},
    {"Person", "dogs.@min.owner.age == 1", Kind::Value,
     "Unable to use 'owner.age' because collection aggreate operations are only supported for direct properties at "
     "this time",
     HolderCase::logic},
    {"Dog", "walkers.@min.pal2 == 1", Kind::Value,
     "Unable to use 'pal2' because collection aggreate operations are only supported for direct properties at this "
     "time",
     HolderCase::logic},
    {"Person", "dogs.@min.nope.age == 1", Kind::Value, "No property 'nope' on object of type 'Dog'", HolderCase::logic},
    {"Person", "dogs.@sum.Age == 1", Kind::Value, "No property 'Age' on object of type 'Dog'", HolderCase::logic},
    {"Person", "nope.@count == 1", Kind::Value, "No property 'nope' on object of type 'Person'", HolderCase::logic},
    {"Person", "SUBQUERY(favourite, $d, $d.age > 1).@count == 1", Kind::Value,
     "A subquery must operate on a list property, but 'favourite' is type 'Link'", HolderCase::logic},
    {"Person", "SUBQUERY(age, $d, $d.age > 1).@count == 1", Kind::Value,
     "A subquery must operate on a list property, but 'age' is type 'Int'", HolderCase::logic},
    {"Person", "SUBQUERY(bare, $d, $d.age > 1).@count == 1", Kind::Value,
     "A subquery must operate on a list property, but 'bare' ends in '@links' without a type name and a property "
     "name",
     HolderCase::logic},
    {"Person", "SUBQUERY(name.dogs, $d, $d.age > 1).@count == 1", Kind::Value,
     "Property 'name' is not a link in object of type 'Person'", HolderCase::logic},
    {"Person", "SUBQUERY(nope.dogs, $d, $d.age > 1).@count == 1", Kind::Value,
     "No property 'nope' on object of type 'Person'", HolderCase::logic},
    {"Person", "SUBQUERY(dogs, $d, $d.nope > 1).@count == 1", Kind::Value,
     "No property 'nope' on object of type 'Dog'", HolderCase::logic},
    {"Person", "SUBQUERY(dogs, $d, $d > 1).@count == 1", Kind::Value, "No property '$d' on object of type 'Dog'",
     HolderCase::logic},
    {"Person", "SUBQUERY(dogs, $d, SUBQUERY($d, $e, $e.age > 1).@count > 0).@count == 1", Kind::Value,
     "A subquery must operate on a list property, but '$d' is a subquery variable for objects of type 'Dog', not a "
     "list",
     HolderCase::logic},
    {"Person", "SUBQUERY(dogs, $d, $d.age == 1 AND $d.name == $d.age).@count == 1", Kind::Value,
     "Comparison between properties of different types is not supported ('String' and 'Int').",
     HolderCase::runtime},
};

// Besides the kind and path or the error, each row checks the mapping and the pending chain. Those
// two are checked for failing rows as well, because a constructor that throws halfway has to leave
// the same state behind as one that succeeds.
TEST(OperandHolder, KindsAndResolvedPaths)
{
    test::PersonDogFixture f;
    test::NullArguments arguments({true});
    for (const HolderCase& c : holder_cases) {
        SCOPED_TRACE(std::string(c.base) + " " + c.query);
        Query& query = f.query_on(c.base);
        Table& table = *query.get_table();
        const parser::ParsedQuery parsed = parser::parse(c.query);
        const parser::Expression& left = test::comparison_of(parsed).left;
        // The constructor writes sub-query variables into the mapping it is given, so a copy made
        // now records which ones existed before.
        const parser::KeyPathMapping before = f.mapping;
        ASSERT_TRUE(table.pending_link_chain().empty());
        if (c.outcome == HolderCase::logic) {
            test::expect_error<std::logic_error>([&] { OperandHolder(query, left, &arguments, f.mapping); },
                                                 c.expected);
        }
        else if (c.outcome == HolderCase::runtime) {
            test::expect_error<std::runtime_error>([&] { OperandHolder(query, left, &arguments, f.mapping); },
                                                   c.expected);
        }
        else {
            const OperandHolder holder(query, left, &arguments, f.mapping);
            EXPECT_STREQ(test::kind_name(holder.kind), test::kind_name(c.kind));
            EXPECT_EQ(test::describe_holder(holder), c.expected);
        }
        // Sub-query variables come and go with their sub-query, also on failure.
        for (const char* variable : {"$d", "$e", "$p"}) {
            // Both tables are searched because a variable is stored under the table its sub-query
            // ranges over: $d under Dog, $p under Person.
            for (const TableRef& t : {f.person, f.dog})
                EXPECT_EQ(f.mapping.has_mapping(t, variable), before.has_mapping(t, variable)) << variable;
        }
        EXPECT_TRUE(table.pending_link_chain().empty());
    }
}

// Every operand's table getter leaves on the queried table exactly the steps
// before the operand's column, which the operand factory takes, errors
// included.
TEST(OperandHolder, TableGettersFeedOneOperandEach)
{
    test::PersonDogFixture f;
    // The paths vary in length and in where a backlink step falls, at the start or after forward
    // links. Plain values are left out, as they have no path to walk.
    const char* const cases[][2] = {
        {"Person", "favourite.owner.best_friend.age == 1"},
        {"Dog", "@links.Person.dogs.dogs.@links.Person.favourite.name == 'x'"},
        {"Person", "best_friend.dogs.@sum.age == 1"},
        {"Dog", "owner.@links.Dog.owner.@max.weight == 1"},
        {"Dog", "owners.@count == 1"},
        {"Person", "dogs.name.@size == 1"},
        {"Person", "best_friend.favourite.@links.@count == 1"},
        {"Person", "best_friend.pal.@links.@count == 1"},
        {"Person", "SUBQUERY(best_friend.best_friend.dogs, $d, $d.age > 1).@count == 1"},
        {"Dog", "SUBQUERY(owner.@links.Dog.owner.walkers, $p, $p.age > 1).@count == 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c[0]) + " " + c[1]);
        Query& query = f.query_on(c[0]);
        Table& table = *query.get_table();
        const parser::ParsedQuery parsed = parser::parse(c[1]);
        // No arguments are passed, which works because these queries use $ only for sub-query
        // variables, not for numbered arguments.
        const OperandHolder holder(query, test::comparison_of(parsed).left, nullptr, f.mapping);
        EXPECT_TRUE(table.pending_link_chain().empty());
        // The kind has to be tested first, because any_cast accepts only the class held and throws
        // std::bad_cast for another.
        if (holder.kind == Kind::Property) {
            const auto& property = util::any_cast<parser::PropertyExpression>(holder.operand);
            test::build_last_operand([&] { return property.table_getter(); }, property.link_chain, table);
        }
        else if (holder.kind == Kind::SubqueryCount) {
            const auto& subquery = util::any_cast<parser::SubqueryExpression>(holder.operand);
            test::build_last_operand([&] { return subquery.table_getter(); }, subquery.link_chain, table);
        }
        else {
            // The operand classes differ by operator, so a generic lambda receives the concrete
            // one. Its getter is a callable data member and can be passed as it stands, whereas
            // the two branches above wrap theirs in a lambda.
            test::visit_collection_operand(holder, [&](const auto& operand) {
                test::build_last_operand(operand.table_getter, operand.path.link_chain, table);
            });
        }
        EXPECT_TRUE(table.pending_link_chain().empty());
    }
}

// The operator is part of the operand's class, so an operand built for Min cannot be read as one
// for Max although both come from the same template. An empty Any fails in the same way as a wrong
// class, with std::bad_cast and not with a null result.
TEST(OperandHolder, AnyCastTakesOnlyTheHeldClass)
{
    test::PersonDogFixture f;
    const parser::ParsedQuery parsed = parser::parse("dogs.@min.age == 1");
    const OperandHolder holder(f.person_query, test::comparison_of(parsed).left, nullptr, f.mapping);
    EXPECT_NO_THROW(util::any_cast<parser::CollectionOperatorExpression<Op::Min>>(holder.operand));
    EXPECT_THROW(util::any_cast<parser::CollectionOperatorExpression<Op::Max>>(holder.operand), std::bad_cast);
    EXPECT_THROW(util::any_cast<parser::PropertyExpression>(holder.operand), std::bad_cast);
    EXPECT_THROW(util::any_cast<parser::PropertyExpression>(util::Any()), std::bad_cast);

    // A copy of the holder is independent and keeps a working getter.
    util::Any copy = holder.operand;
    const auto& min = util::any_cast<parser::CollectionOperatorExpression<Op::Min>>(copy);
    EXPECT_EQ(min.post_op_column, size_t(test::d_age));
    EXPECT_EQ(min.table_getter(), f.person.get());
    // The path to the list is the single step dogs. The operand reads that column itself, so there
    // is no step before it and the getter leaves nothing pending.
    EXPECT_TRUE(f.person->pending_link_chain().empty());
}

// Sibling sub-queries may reuse a variable, and so may a sub-query nested in
// one over another table; a nested path starts with the outer variable. The
// rows found agree with counts taken from the tables.
TEST(OperandHolder, NestedSubqueryVariablesAreScoped)
{
    test::PersonDogFixture f;
    // Reads one link list cell as row numbers of the target table, in list order. The expected
    // results come from such direct reads, so they do not depend on the query code being tested.
    const auto list = [](const TableRef& table, size_t col, size_t row) {
        std::vector<size_t> rows;
        const LinkViewRef links = table->get_linklist(col, row);
        for (size_t i = 0; i < links->size(); ++i)
            rows.push_back(links->get(i));
        return rows;
    };
    const auto count = [](const std::vector<size_t>& rows, const std::function<bool(size_t)>& keep) {
        return size_t(std::count_if(rows.begin(), rows.end(), keep));
    };
    const auto dog_age = [&](size_t d) { return f.dog->get_int(test::d_age, d); };
    const auto person_age = [&](size_t p) { return f.person->get_int(test::p_age, p); };
    const auto dogs = [&](size_t p) { return list(f.person, test::p_dogs, p); };
    const auto walkers = [&](size_t d) { return list(f.dog, test::d_walkers, d); };
    // The owner link is used as a row number at once, so this relies on dog d having an owner.
    const auto owners_dogs = [&](size_t d) { return dogs(f.dog->get_link(test::d_owner, d)); };
    // Each query text is paired with a predicate that repeats its meaning with plain reads of the
    // tables. The first text has two sibling sub-queries on the two sides of one comparison; the
    // next three nest them, and there a path such as $x.walkers is resolved through the outer
    // variable.
    const std::pair<const char*, std::function<bool(size_t)>> accepted[] = {
        {"SUBQUERY(dogs, $x, $x.age > 3).@count == SUBQUERY(dogs, $x, $x.age < 2).@count",
         [&](size_t p) {
             return count(dogs(p), [&](size_t d) { return dog_age(d) > 3; }) ==
                    count(dogs(p), [&](size_t d) { return dog_age(d) < 2; });
         }},
        {"SUBQUERY(dogs, $x, $x.age < 2 AND SUBQUERY($x.walkers, $w, $w.age > 15).@count > 0 AND "
         "SUBQUERY($x.walkers, $w, $w.age < 25).@count > 0).@count > 0",
         [&](size_t p) {
             // The two conditions on the walkers may be met by different persons, since each
             // sub-query counts on its own: walkers aged 10 and 30 pass together, though neither
             // age lies between 15 and 25.
             return count(dogs(p), [&](size_t d) {
                        return dog_age(d) < 2 && count(walkers(d), [&](size_t w) { return person_age(w) > 15; }) > 0 &&
                               count(walkers(d), [&](size_t w) { return person_age(w) < 25; }) > 0;
                    }) > 0;
         }},
        {"SUBQUERY(dogs, $x, $x.age > 1 AND SUBQUERY($x.walkers, $x, $x.age < 10).@count > 0).@count > 0",
         [&](size_t p) {
             // The name $x is used twice but for different tables: the outer one is stored for
             // Dog, the inner one for Person. Variables are kept per table, so the two do not
             // clash.
             return count(dogs(p), [&](size_t d) {
                        return dog_age(d) > 1 && count(walkers(d), [&](size_t w) { return person_age(w) < 10; }) > 0;
                    }) > 0;
         }},
        {"SUBQUERY(dogs, $x, SUBQUERY($x.owner.dogs, $y, $y.age > 2).@count > 0 OR "
         "SUBQUERY($x.owner.dogs, $y, $y.age < 1).@count > 0).@count > 1",
         [&](size_t p) {
             // The inner variable needs a name of its own because owner.dogs leads back to Dog,
             // where $x is still in use. The final > 1 asks for at least two such dogs.
             return count(dogs(p), [&](size_t d) {
                        return count(owners_dogs(d), [&](size_t y) { return dog_age(y) > 2; }) > 0 ||
                               count(owners_dogs(d), [&](size_t y) { return dog_age(y) < 1; }) > 0;
                    }) > 1;
         }},
        // ALL and NONE inside a sub-query, over a list reached from its variable.
        {"SUBQUERY(dogs, $x, $x.age > 2 AND (ALL $x.walkers.age > 5 OR NONE $x.walkers.age > 25)).@count > 0",
         [&](size_t p) {
             return count(dogs(p), [&](size_t d) {
                        const std::vector<size_t> w = walkers(d);
                        // With no walkers both counts are 0, so ALL holds as 0 == 0 and NONE holds
                        // too; for such a dog the age alone decides.
                        return dog_age(d) > 2 && (count(w, [&](size_t x) { return person_age(x) > 5; }) == w.size() ||
                                                  count(w, [&](size_t x) { return person_age(x) > 25; }) == 0);
                    }) > 0;
         }},
    };
    for (const auto& [text, keep] : accepted) {
        SCOPED_TRACE(text);
        const parser::ParsedQuery parsed = parser::parse(text);
        const auto& comparison = test::comparison_of(parsed);
        const OperandHolder left(f.person_query, comparison.left, nullptr, f.mapping);
        // The right side is built while the left holder still exists. This works for the shared $x
        // because the left constructor has already removed its variable from the mapping.
        const OperandHolder right(f.person_query, comparison.right, nullptr, f.mapping);
        EXPECT_EQ(left.kind, Kind::SubqueryCount);
        EXPECT_EQ(query_builder::deduce_comparison_type(left, right), type_Int);
        for (const char* v : {"$x", "$y", "$w"})
            EXPECT_FALSE(f.mapping.has_mapping(f.dog, v) || f.mapping.has_mapping(f.person, v)) << v;

        // Each text gets a new query, so that the conditions of one cannot narrow the rows found
        // for the next.
        Query q(*f.person);
        query_builder::apply_predicate(q, parsed.predicate, nullptr, f.mapping);
        std::vector<size_t> expected;
        for (size_t r = 0; r < f.person->size(); ++r)
            if (keep(r))
                expected.push_back(r);
        EXPECT_EQ(test::found_rows(q), expected);
    }
}

// A sub-query nested in one over the same table may not reuse its variable.
TEST(OperandHolder, SubqueryVariablesAreScoped)
{
    test::PersonDogFixture f;
    // Each query is paired with the variable that clashes. In the first, $x.owner.dogs leads from
    // Dog to Person and back to Dog, where $x is taken. In the second the same happens to $y on
    // Person. In the third the clash is with the outermost sub-query and not the direct parent, so
    // all enclosing variables count, not just the nearest.
    const char* const rejected[][2] = {
        {"SUBQUERY(dogs, $x, SUBQUERY($x.owner.dogs, $x, $x.age > 1).@count > 0).@count > 0", "$x"},
        {"SUBQUERY(dogs, $x, SUBQUERY($x.walkers, $y, SUBQUERY($y.favourite.walkers, $y, $y.age > 1).@count > 0)"
         ".@count > 0).@count > 0",
         "$y"},
        {"SUBQUERY(dogs, $x, SUBQUERY($x.walkers, $y, SUBQUERY($y.dogs, $x, $x.age > 1).@count > 0).@count > 0)"
         ".@count > 0",
         "$x"},
    };
    for (const auto& [text, variable] : rejected) {
        SCOPED_TRACE(text);
        const parser::ParsedQuery parsed = parser::parse(text);
        test::expect_error<std::logic_error>(
            [&] { OperandHolder(f.person_query, test::comparison_of(parsed).left, nullptr, f.mapping); },
            std::string("Unable to create a subquery expression with variable '") + variable +
                "' since an identical variable already exists in this context");
        // The exception is thrown two or three levels deep, and each enclosing sub-query must
        // remove its variable on the way out, or the next query in the list could fail for the
        // wrong reason.
        for (const char* v : {"$x", "$y"})
            EXPECT_FALSE(f.mapping.has_mapping(f.dog, v) || f.mapping.has_mapping(f.person, v));
    }

    // A variable already in the caller's mapping for the list's table.
    f.mapping.add_mapping(f.dog, "$z", "name");
    const parser::ParsedQuery parsed = parser::parse("SUBQUERY(dogs, $z, $z.age > 1).@count > 0");
    EXPECT_THROW(OperandHolder(f.person_query, test::comparison_of(parsed).left, nullptr, f.mapping),
                 std::logic_error);
    // The alias belongs to the caller. A sub-query may remove only a variable it added itself, so
    // the failed attempt has to leave $z in place.
    EXPECT_TRUE(f.mapping.has_mapping(f.dog, "$z"));
}

// A null value is either the written constant, NULL or nil, or an argument that reports itself as
// null, here $1 but not $0. A quoted 'NULL' is a string, 0 and FALSE are ordinary values, and
// paths, counts and sub-queries do not count as null values.
TEST(OperandHolder, NullValues)
{
    test::PersonDogFixture f;
    test::NullArguments arguments({false, true});
    const std::pair<const char*, bool> cases[] = {
        {"NULL == age", true}, {"nil == age", true},      {"$1 == age", true},     {"$0 == age", false},
        {"'NULL' == age", false}, {"0 == age", false},    {"FALSE == age", false}, {"age == 1", false},
        {"dogs.@count == 1", false}, {"SUBQUERY(dogs, $d, $d.age > 1).@count == 1", false},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const parser::ParsedQuery parsed = parser::parse(text);
        const OperandHolder holder(f.person_query, test::comparison_of(parsed).left, &arguments, f.mapping);
        EXPECT_EQ(query_builder::holds_null_value(holder), expected);
    }
    // Building the holder succeeds even though the number cannot be converted: the conversion
    // waits until the null check asks for the argument. The message quotes the digits without the
    // $.
    const parser::ParsedQuery parsed = parser::parse("$99999999999 == age");
    const OperandHolder holder(f.person_query, test::comparison_of(parsed).left, &arguments, f.mapping);
    test::expect_error<std::invalid_argument>([&] { query_builder::holds_null_value(holder); },
                                              "Cannot convert string '99999999999'");
    // The number 2 converts, but only arguments 0 and 1 exist, so the failure is std::out_of_range
    // and not std::invalid_argument.
    EXPECT_THROW(query_builder::holds_null_value(OperandHolder(
                     f.person_query, test::comparison_of(parser::parse("$2 == age")).left, &arguments, f.mapping)),
                 std::out_of_range);

    // A value operand reads the query's table when asked.
    const auto& value = util::any_cast<parser::ValueExpression>(holder.operand);
    EXPECT_EQ(value.table_getter(), f.person.get());
    // The holder keeps the caller's pointer and not a copy of the arguments, so the arguments must
    // outlive any use of it.
    EXPECT_EQ(value.arguments, &arguments);
}

// Both sides of a comparison of the Person table (Dog where the row says so)
// and the type in which they are compared, or the error.
struct TypeCase {
    const char* query;
    const char* expected; // a type name, or the runtime error's text
    const char* base = "Person";
};

const char* const M1 = "Comparison between properties of different types is not supported ";
// A property settles the type from whichever side it stands on, and the other side is checked
// against it. The mismatch text puts the settling type first: name.@size == weight gives 'Double'
// and 'Int' although weight is on the right; of two properties the left one settles. A count fits
// Int, Float and Double, so height == dogs.@count compares as Float, while the size of a string or
// binary fits Int alone. An aggregate has the type of its column, even @avg over age. Plain values
// are not checked, so age == 'text' still gives Int.
const TypeCase type_cases[] = {
    // rule 1 and 2: a property decides
    {"age == 5", "Int"},
    {"5 == age", "Int"},
    {"age == 'text'", "Int"},
    {"name == $0", "String"},
    {"born == age", "Comparison between properties of different types is not supported ('Timestamp' and 'Int')."},
    {"age == height", "Comparison between properties of different types is not supported ('Int' and 'Float')."},
    {"height == age", "Comparison between properties of different types is not supported ('Float' and 'Int')."},
    {"favourite == dogs", "Comparison between properties of different types is not supported ('Link' and 'LinkList')."},
    {"misc == 1", "Mixed"},
    {"legacy == age", "Comparison between properties of different types is not supported ('DateTime' and 'Int')."},
    {"history == 1", "Table"},
    {"nick == name", "String"},
    {"dogs.name == name", "String"},
    {"age == dogs.@min.age", "Int"},
    {"weight == dogs.@min.age", "Comparison between properties of different types is not supported ('Double' and 'Int')."},
    {"dogs.@count == weight", "Double"},
    {"height == dogs.@count", "Float"},
    {"dogs.@count == name", "The result of a @count or @size operation must be compaired to a numeric type (found type 'String')."},
    {"born == @links.@count", "The result of a @count or @size operation must be compaired to a numeric type (found type 'Timestamp')."},
    {"SUBQUERY(dogs, $d, $d.age > 1).@count == alive", "The result of a @count or @size operation must be compaired to a numeric type (found type 'Bool')."},
    {"SUBQUERY(dogs, $d, $d.age > 1).@count == weight", "Double"},
    {"name.@size == weight", "Comparison between properties of different types is not supported ('Double' and 'Int')."},
    {"photo.@size == age", "Int"},
    {"alive == photo.@size", "Comparison between properties of different types is not supported ('Bool' and 'Int')."},
    // rules 3 and 4: an aggregate decides
    {"dogs.@min.weight == dogs.@count", "Double"},
    {"dogs.@count == dogs.@max.weight", "Double"},
    {"dogs.@min.weight == name.@size", "Comparison between properties of different types is not supported ('Double' and 'Int')."},
    {"dogs.@avg.age == dogs.@sum.age", "Int"},
    {"dogs.@avg.age == dogs.@sum.weight", "Comparison between properties of different types is not supported ('Int' and 'Double')."},
    {"dogs.@max.name == 'a'", "String"},
    {"2.5 == dogs.@sum.weight", "Double"},
    {"@links.Person.dogs.@avg.height == owner.@links.@count", "Float", "Dog"},
    {"SUBQUERY(dogs, $d, $d.age > 1).@count == dogs.@min.name", "The result of a @count or @size operation must be compaired to a numeric type (found type 'String')."},
    // rule 5: a count or size on either side gives Int
    {"dogs.@count == 3", "Int"},
    {"3 == dogs.@count", "Int"},
    {"name.@size == 2.5", "Int"},
    {"dogs.@count == name.@size", "Int"},
    {"@links.@count == 'x'", "Int"},
    {"SUBQUERY(dogs, $d, $d.age > 1).@count == dogs.@count", "Int"},
    {"photo.@size == TRUE", "Int"},
    // rule 6
    {"1 == 2", "Unsupported query (type undeductable). A comparison must include at least one keypath."},
    {"1 == $0", "Unsupported query (type undeductable). A comparison must include at least one keypath."},
    {"NULL == 'x'", "Unsupported query (type undeductable). A comparison must include at least one keypath."},
};

// Puts the deduced type name or the error text into one string, so a single comparison covers both
// outcomes and an unexpected error shows its message. The holders are built outside the try block,
// so a path that does not resolve ends the test instead of being compared.
TEST(OperandHolder, DeduceComparisonType)
{
    test::PersonDogFixture f;
    test::NullArguments arguments({false});
    for (const TypeCase& c : type_cases) {
        SCOPED_TRACE(c.query);
        const parser::ParsedQuery parsed = parser::parse(c.query);
        const auto& comparison = test::comparison_of(parsed);
        Query& query = f.query_on(c.base);
        const OperandHolder left(query, comparison.left, &arguments, f.mapping);
        const OperandHolder right(query, comparison.right, &arguments, f.mapping);
        std::string result;
        try {
            result = parser::data_type_name(query_builder::deduce_comparison_type(left, right));
        }
        catch (const std::runtime_error& e) {
            result = e.what();
        }
        EXPECT_EQ(result, c.expected);
    }
}

// check_operand_type of each kind against every compared type.
TEST(OperandHolder, CheckOperandType)
{
    test::PersonDogFixture f;
    // The second text names the rule for the operand. Value fits each type, a property or
    // aggregate fits its own column type, a size fits Int only, and a count fits Int, Float and
    // Double. The labels Int and Int only lead to messages of the same form.
    const std::pair<const char*, const char*> operands[] = {
        {"1 == age", "Value"},
        {"age == 1", "Int"},
        {"dogs.@avg.weight == 1", "Double"},
        {"name.@size == 1", "Int only"},
        {"photo.@size == 1", "Int only"},
        {"dogs.@count == 1", "numeric"},
        {"@links.@count == 1", "numeric"},
        {"SUBQUERY(dogs, $d, $d.age > 1).@count == 1", "numeric"},
    };
    const DataType types[] = {type_Int,       type_Bool,   type_String, type_Binary, type_Table,
                              type_Mixed,     type_OldDateTime, type_Timestamp, type_Float, type_Double,
                              type_Link,      type_LinkList};
    for (const auto& [text, accepts] : operands) {
        const parser::ParsedQuery parsed = parser::parse(text);
        const OperandHolder holder(f.person_query, test::comparison_of(parsed).left, nullptr, f.mapping);
        for (DataType type : types) {
            SCOPED_TRACE(std::string(text) + " as " + parser::data_type_name(type));
            // A std::string is needed because == between two const char pointers would compare
            // addresses and not the text.
            const std::string accepts_s = accepts;
            const bool numeric = type == type_Int || type == type_Float || type == type_Double;
            // Stays empty when the type is accepted. Otherwise it becomes the full message:
            // name.@size checked as Double ends in ('Double' and 'Int'), with the requested type
            // first and the operand's type second.
            std::string expected;
            if (accepts_s == "numeric" && !numeric) {
                expected = std::string("The result of a @count or @size operation must be compaired to a numeric type "
                                       "(found type '") +
                           parser::data_type_name(type) + "').";
            }
            else if (accepts_s == "Int only" && type != type_Int) {
                expected = std::string(M1) + "('" + parser::data_type_name(type) + "' and 'Int').";
            }
            else if ((accepts_s == "Int" || accepts_s == "Double") && accepts_s != parser::data_type_name(type)) {
                expected = std::string(M1) + "('" + parser::data_type_name(type) + "' and '" + accepts + "').";
            }
            try {
                EXPECT_EQ(query_builder::check_operand_type(holder, type), type);
                // Reached only if nothing was thrown, so a message in expected makes the row fail
                // here. In the other direction, a throw for an accepted type fails in the handler,
                // where its text is compared with an empty string.
                EXPECT_EQ(expected, "");
            }
            catch (const std::runtime_error& e) {
                EXPECT_EQ(e.what(), expected);
            }
        }
    }
}

} // namespace
