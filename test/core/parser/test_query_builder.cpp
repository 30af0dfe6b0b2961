// Query strings built over the Person/Dog fixture and checked against rows
// computed directly from the tables; refusals with their exact texts, the
// query left as it was.

#include "core/parser/parser.hpp"
#include "core/parser/query_builder.hpp"
#include "core/query/views.hpp"
#include "test/core/parser/schema_fixture.hpp"
#include "test/core/parser/test_arguments.hpp"

#include <cstdint>
#include <functional>
#include <iterator>
#include <stdexcept>

namespace ombix::test {
namespace {

// Helpers over the Person table: build() turns text into matching rows, expected() derives the
// same kind of list from a row condition, and the two are compared directly.
struct QueryBuilderTest : PersonDogFixture, ::testing::Test {
    // Restarts the search one past each hit until npos, so the rows come out in ascending order
    // without repeats, the order expected() also yields.
    std::vector<size_t> rows(Query& q)
    {
        std::vector<size_t> found;
        for (size_t r = q.find(0); r != Table::npos; r = q.find(r + 1))
            found.push_back(r);
        return found;
    }
    // Parses, builds and runs a new query in one go. The arguments object lives until rows() has
    // run, so it outlasts both the building and the search.
    std::vector<size_t> build(const std::string& text, std::vector<Arg> args = {})
    {
        TestArguments arguments(std::move(args));
        Query q(*person);
        query_builder::apply_predicate(q, parser::parse(text).predicate, &arguments, mapping);
        return rows(q);
    }
    // Walks the table in row order, which makes the result comparable with rows() without sorting.
    std::vector<size_t> expected(const std::function<bool(size_t)>& keep)
    {
        std::vector<size_t> out;
        for (size_t r = 0; r < person->size(); ++r)
            if (keep(r))
                out.push_back(r);
        return out;
    }
};

TEST_F(QueryBuilderTest, QueriesMatchRowsComputedFromTheTable)
{
    // Heights r / 2, weights 1e6 * r, birthdays r seconds, alive for even rows.
    for (size_t r = 0; r < person->size(); ++r) {
        // Halves and whole multiples of 1e6 are exact in binary, so equality such as weight ==
        // 1000000.0 finds exactly row 1.
        person->set_float(p_height, r, float(r) / 2);
        person->set_double(p_weight, r, 1e6 * double(r));
        person->set_timestamp(p_born, r, Timestamp(int64_t(r), 0));
        person->set_bool(p_alive, r, r % 2 == 0);
    }
    // Gives the escaped quote in 'it\'s' a row to match, and leaves row 2 as a name that does not
    // begin with 'p', so the BEGINSWITH case differs from its age condition alone.
    person->set_string(p_name, 2, "it's");
    // Reads the table when a condition is evaluated, so the conditions follow the values stored
    // there, including the name just replaced.
    const auto age = [&](size_t r) { return person->get_int(p_age, r); };
    const auto name = [&](size_t r) { return std::string(person->get_string(p_name, r)); };
    struct Case {
        std::string query;
        std::vector<Arg> args;
        // Empty for a query that must be refused with std::invalid_argument.
        std::function<bool(size_t)> keep;
    };
    // Constants stand on either side of the operator and come as literals, quoted numbers or
    // placeholders. Bounds sit on stored values where strictness matters: born > T1:0 leaves out
    // row 1, which is exactly one second, while height >= 1 takes in row 2, which is exactly 1.
    // The conditions on best_friend rely on row r pointing to row r + 1 and the last row, 3,
    // having no friend.
    const std::vector<Case> cases = {
        {"age > 10", {}, [&](size_t r) { return age(r) > 10; }},
        {"10 < age", {}, [&](size_t r) { return age(r) > 10; }},
        {"age <= $0", {20LL}, [&](size_t r) { return age(r) <= 20; }},
        {"age == 1.9", {}, nullptr},
        {"age == '20'", {}, [&](size_t r) { return age(r) == 20; }},
        {"age > 5 AND name BEGINSWITH 'p'", {}, [&](size_t r) { return age(r) > 5 && name(r)[0] == 'p'; }},
        {"age == 0 OR age == 30", {}, [&](size_t r) { return age(r) == 0 || age(r) == 30; }},
        {"NOT (age == 0 OR age == 30)", {}, [&](size_t r) { return !(age(r) == 0 || age(r) == 30); }},
        {"TRUEPREDICATE", {}, [](size_t) { return true; }},
        {"NOT TRUEPREDICATE", {}, [](size_t) { return false; }},
        {"FALSEPREDICATE OR age == 10", {}, [&](size_t r) { return age(r) == 10; }},
        {"name == 'it\\'s'", {}, [&](size_t r) { return name(r) == "it's"; }},
        {"name ==[c] 'P1'", {}, [&](size_t r) { return name(r) == "p1"; }},
        {"'P1' ==[c] name", {}, [&](size_t r) { return name(r) == "p1"; }},
        {"name != $0", {std::string("p3")}, [&](size_t r) { return name(r) != "p3"; }},
        {"name CONTAINS[c] 'P'", {}, [&](size_t r) { return name(r)[0] == 'p'; }},
        {"name LIKE 'p?'", {}, [&](size_t r) { return name(r).size() == 2; }},
        {"alive == TRUE", {}, [](size_t r) { return r % 2 == 0; }},
        {"FALSE == alive", {}, [](size_t r) { return r % 2 == 1; }},
        {"height >= 1", {}, [](size_t r) { return r >= 2; }},
        {"weight == 1000000.0", {}, [](size_t r) { return r == 1; }},
        {"weight > $0", {1.5e6}, [](size_t r) { return r >= 2; }},
        {"born > T1:0", {}, [](size_t r) { return r > 1; }},
        {"born == NULL", {}, [](size_t) { return false; }},
        {"best_friend == NULL", {}, [](size_t r) { return r == 3; }},
        {"best_friend != nil", {}, [](size_t r) { return r != 3; }},
        {"best_friend.age > 15", {}, [&](size_t r) { return r < 3 && age(r + 1) > 15; }},
        {"best_friend == $0", {ObjectArg{person.get(), 2}}, [](size_t r) { return r == 1; }},
        {"$0 != best_friend", {ObjectArg{person.get(), 2}}, [](size_t r) { return r != 1; }},
        {"ANY dogs.age == 4", {}, [](size_t r) { return r == 3; }},
        {"age IN dogs.age", {}, [&](size_t r) { return age(r) == int64_t(r) || age(r) == int64_t(r + 1); }},
        {"age == age", {}, [](size_t) { return true; }},
        {"name == nick", {}, [](size_t) { return false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // An empty std::function tests false; such a case has no rows to compare, so the round
        // trip below is skipped too.
        if (!c.keep) {
            EXPECT_THROW(build(c.query, c.args), std::invalid_argument);
            continue;
        }
        EXPECT_EQ(build(c.query, c.args), expected(c.keep));
        // A description reads back to the same rows.
        TestArguments arguments(c.args);
        // Built a second time because build() hands back only rows, while the description has to
        // come from the query itself.
        Query q(*person);
        query_builder::apply_predicate(q, parser::parse(c.query).predicate, &arguments, mapping);
        std::string description;
        try {
            description = q.get_description();
        }
        catch (const SerialisationError&) {
            // The rows were already compared above, so leaving here skips only the round trip.
            continue; // object comparisons cannot be described
        }
        SCOPED_TRACE(description);
        // No arguments are passed, so a description must carry the values themselves where the
        // query text had placeholders such as $0.
        EXPECT_EQ(build(description), expected(c.keep));
    }
}

// Each predicate is applied to a query that already holds a condition; after the exception the
// query must still find the rows it found before.
TEST_F(QueryBuilderTest, RefusalsKeepTheQueryAsItWas)
{
    struct Case {
        std::string query;
        std::string message;
        // Wraps expect_error for one exception type, which lets a single table hold refusals of
        // different types.
        std::function<void(const std::function<void()>&, const std::string&)> expect;
    };
    // The exception type is a template argument and cannot be stored in a case, so each type gets
    // a small function of its own.
    const auto logic = [](const std::function<void()>& f, const std::string& m) { expect_error<std::logic_error>(f, m); };
    const auto runtime = [](const std::function<void()>& f, const std::string& m) {
        expect_error<std::runtime_error>(f, m);
    };
    // The texts are compared exactly, with the wording and spelling that the builder produces.
    // Mirrored cases such as '12abc' < best_friend.age show that the message names the property
    // whichever side it is on. In the placeholder cases, $1 lies past the single argument, and
    // 2147483648 is one more than a 32-bit int can hold.
    const std::vector<Case> cases = {
        {"5 == 6", "Predicate expressions must compare a keypath and another keypath or a constant value", logic},
        {"ANY age > 5", "The keypath following 'ANY' or 'SOME' must contain a list", logic},
        {"name IN 'abc'", "The expression following 'IN' must be a keypath to a list", logic},
        {"name < 'abc'", "Unsupported operator for string queries.", logic},
        {"'abc' BEGINSWITH name", "Unsupported operator for keypath substring queries.", logic},
        {"TRUE < alive", "Unsupported operator for numeric queries.", logic},
        {"age > NULL", "Only 'equal' and 'not equal' operators supported when comparing against 'null'.", logic},
        {"dogs == NULL", "Comparing a list property to 'null' is not supported", logic},
        {"best_friend.best_friend == NULL", "KeyPath queries not supported for object comparisons.", logic},
        {"best_friend < NULL", "Only 'equal' and 'not equal' operators supported for object comparison.", logic},
        {"best_friend == best_friend", "Object comparisons are currently only supported between a property and an argument.", runtime},
        {"best_friend == 0", "Object comparisons are currently only supported between a property and an argument.", runtime},
        {"favourite == $0", "The object of argument $0 is not an object of type 'Dog'.", logic},
        {"dogs == $0", "Object type 'LinkList' not supported", logic},
        {"misc == 1", "Object type 'Mixed' not supported", logic},
        {"age == 'abc'", "Cannot convert string 'abc' to compare with property 'age' of type 'Int'", logic},
        {"'12abc' < best_friend.age",
         "Cannot convert string '12abc' to compare with property 'best_friend.age' of type 'Int'", logic},
        {"dogs.@sum.age > 'x'", "Cannot convert string 'x' to compare with 'dogs.@sum.age'", logic},
        {"born > 2017-1-1@0:0:0.5",
         "Cannot convert string '0.5' to compare with property 'born' of type 'Timestamp'", logic},
        {"bare.@count == 1", "'@links' must be proceeded by type name and a property name", logic},
        {"bare.@size > 0", "'@links' must be proceeded by type name and a property name", logic},
        {"alive == 2", "Attempting to compare bool property to a non-bool value", logic},
        {"age == TRUE", "Attempting to compare a numeric property to a non-numeric value", logic},
        {"born == 1899-12-31@23:59:59", "Conversion of dates before 1900 is not supported.", logic},
        {"born == T1:-2", "Invalid timestamp format", runtime},
        {"born == T1:1000000000", "The nanoseconds of a Timestamp must be less than one second.", runtime},
        {"photo == B64\"a\"", "Invalid base64 value", runtime},
        {"SOME dogs.walkers.age > 1", "The keypath following 'ANY' or 'SOME' must contain only one list", logic},
        {"ALL age > 1", "The keypath following 'ALL' must contain a list", logic},
        {"NONE dogs.name == name", "The comparison in an 'NONE' clause must be between a keypath and a value", logic},
        {"ALL dogs.age == dogs.age", "The comparison in an 'ALL' clause must be between a keypath and a value", logic},
        {"dogs.age IN dogs.age",
         "The keypath preceeding 'IN' must not contain a list, list vs list comparisons are not currently supported",
         logic},
        {"age IN best_friend.age", "The keypath following 'IN' must contain a list", logic},
        {"age IN dogs.walkers.age", "The keypath following 'IN' must contain only one list", logic},
        {"NULL == NULL", "Predicate expressions must compare a keypath and another keypath or a constant value", logic},
        {"dogs.@count == NULL", "Invalid predicate: comparison between 'null' and @size or @count", runtime},
        {"nil != name.@size", "Invalid predicate: comparison between 'null' and @size or @count", runtime},
        {"alive == dogs.@count",
         "The result of a @count or @size operation must be compaired to a numeric type (found type 'Bool').", runtime},
        {"height == name.@size",
         "Comparison between properties of different types is not supported ('Float' and 'Int').", runtime},
        {"misc == NULL", "Object type 'Mixed' not supported", logic},
        {"legacy != nil", "Object type 'DateTime' not supported", logic},
        {"history == 1", "'history' is a list of values, and lists of values cannot be queried: keep the values in a "
                         "list of objects to query a property of those objects", logic},
        {"ANY history == 1", "'history' is a list of values, and lists of values cannot be queried: keep the values in a "
                             "list of objects to query a property of those objects", logic},
        {"1 IN history", "'history' is a list of values, and lists of values cannot be queried: keep the values in a "
                         "list of objects to query a property of those objects", logic},
        {"history == NULL", "'history' is a list of values, and lists of values cannot be queried: keep the values in a "
                            "list of objects to query a property of those objects", logic},
        {"age == $1", "no argument 1", logic},
        {"age == $2147483648", "Cannot convert string '2147483648'", logic},
        {"height == $0", "Cannot compare $0 with property 'height' of type 'Float': argument 0 has another type", logic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // The only argument is a Person object. This makes $0 the wrong object type for favourite,
        // which links to Dog, and the wrong kind of value for height.
        TestArguments arguments({ObjectArg{person.get(), 0}});
        Query q(*person);
        // An earlier condition makes the check stronger: both losing it and adding part of the
        // refused predicate could change the rows.
        q.greater(p_age, int64_t(5));
        const std::vector<size_t> before = rows(q);
        // Parsed outside the checked call, so a syntax error cannot pass for a refusal by the
        // builder.
        const parser::Predicate predicate = parser::parse(c.query).predicate;
        c.expect([&] { query_builder::apply_predicate(q, predicate, &arguments, mapping); }, c.message);
        EXPECT_EQ(rows(q), before);
    }
    // Without arguments every placeholder is refused.
    Query q(*person);
    // The first half of the OR is valid and comes first, so the refusal arrives when part of the
    // predicate has already been read.
    expect_error<std::out_of_range>(
        [&] { query_builder::apply_predicate(q, parser::parse("age > 5 OR age == $0").predicate, nullptr, mapping); },
        "Request for argument at index 0 but no arguments are provided");
    // A query without conditions finds the whole table; a leftover age > 5 would narrow it.
    EXPECT_EQ(rows(q).size(), person->size());
}

// Every description reads back, through a mapping without aliases, to a
// query that finds the same rows.
TEST_F(QueryBuilderTest, DescriptionsReadBackToTheSameRows)
{
    // Each entry names the table to query, then the text. The nested sub-queries reach their inner
    // list both through the outer variable ($d.walkers) and directly (walkers), and the backlink
    // counts appear at the top level, behind a link and inside sub-queries.
    const std::pair<const char*, const char*> cases[] = {
        {"Person", "15 < best_friend.age"},
        {"Person", "best_friend.best_friend.name == 'p3'"},
        {"Person", "dogs.@count > 1 AND @links.@count > 0"},
        {"Person", "dogs.@avg.age > 1.5 OR dogs.@min.age == 0"},
        {"Person", "ANY dogs.name == 'd2'"},
        {"Person", "ALL dogs.age > 1"},
        {"Person", "NONE dogs.owner.age == 0"},
        {"Person", "SUBQUERY(dogs, $d, @links.@count > 1).@count > 0"},
        {"Person", "SUBQUERY(dogs, $d, $d.owner.@links.@count > 1).@count > 0"},
        {"Person", "SUBQUERY(dogs, $d, SUBQUERY($d.walkers, $w, @links.@count > 2).@count > 1).@count > 0"},
        {"Person", "SUBQUERY(dogs, $x, $x.age > 0 AND SUBQUERY(walkers, $y, $y.age > 10).@count > 0).@count > 1"},
        {"Dog", "owners.@count == 1 OR @links.Person.favourite.@count > 0"},
        {"Dog", "SUBQUERY(owners, $p, @links.@count > 0 AND $p.age > 0).@count > 0"},
        {"Dog", "owner.@links.@count > 2"},
        {"Dog", "name.@size == 2 AND NOT owner.name ENDSWITH '1'"},
    };
    for (const auto& [type, text] : cases) {
        SCOPED_TRACE(text);
        Query q = query_on(type);
        query_builder::apply_predicate(q, parser::parse(text).predicate, nullptr, mapping);
        // The first query's own rows are the reference here; this test is about the round trip and
        // does not compute the rows independently.
        const std::vector<size_t> expected = rows(q);
        const std::string description = q.get_description();
        SCOPED_TRACE(description);
        // Starts from the same table as the first query, since a description holds conditions but
        // the table has to be supplied.
        Query again = Query(*q.get_table());
        // The default mapping knows no aliases, so a path written with one, such as owners, has to
        // be described in a form that reads without it.
        query_builder::apply_predicate(again, parser::parse(description).predicate, nullptr, parser::KeyPathMapping());
        EXPECT_EQ(rows(again), expected);
    }
}

// Columns inserted or removed in front of a path's links do not change what
// the built query says of itself.
TEST_F(QueryBuilderTest, DescriptionsFollowColumnsThatMove)
{
    // Covers a plain link, a chain of links, a list count, a quantifier, an aggregate and a
    // sub-query, since each refers to its columns in its own way.
    const char* const texts[] = {"15 < best_friend.age", "best_friend.best_friend.name == 'p3'",
                                 "dogs.@count > 1", "ANY dogs.owner.age > 5", "dogs.@max.age == 4",
                                 "SUBQUERY(dogs, $d, $d.owner.age > 5).@count > 0"};
    // The queries stay alive through all the schema changes below; they are described again but
    // not rebuilt.
    std::vector<Query> queries;
    std::vector<std::string> before;
    for (const char* text : texts) {
        queries.emplace_back(*person);
        query_builder::apply_predicate(queries.back(), parser::parse(text).predicate, nullptr, mapping);
        before.push_back(queries.back().get_description());
    }
    // A new column at index 0 of both tables moves each existing column up by one, so a query that
    // kept plain numbers would now describe its neighbours.
    person->insert_column(0, type_Int, "first");
    dog->insert_column(0, type_String, "first");
    for (size_t i = 0; i < queries.size(); ++i)
        EXPECT_EQ(queries[i].get_description(), before[i]) << texts[i];
    // Undoes the insertion first. Only then does p_history name its own column again; removing it
    // earlier would take out a different one.
    person->remove_column(0);
    dog->remove_column(0);
    // None of the texts uses this column, so its removal must leave each description as it was.
    person->remove_column(p_history);
    for (size_t i = 0; i < queries.size(); ++i)
        EXPECT_EQ(queries[i].get_description(), before[i]) << texts[i];
}

// Integer literals are read from their digits: no double rounds them, and a
// fraction other than zeros is refused however close to an integer it is.
TEST(QueryBuilderIntegers, LiteralsAreReadExactly)
{
    TempGroup group;
    TableRef t = group->add_table("class_Number");
    t->add_column(type_Int, "v");
    // The first two values are 2^53 and 2^53 + 1; a double cannot hold the second and rounds it to
    // the first. The third is what 4503599627370497.5 becomes as a double, where the spacing is 1
    // and ties go to the even number. The last two are the limits of the type.
    const int64_t values[] = {9007199254740992, 9007199254740993, 4503599627370498, INT64_MIN, INT64_MAX};
    t->insert_empty_row(0, std::size(values));
    for (size_t r = 0; r < std::size(values); ++r)
        t->set_int(0, r, values[r]);
    parser::KeyPathMapping mapping;
    const auto build = [&](const std::string& text) {
        Query q(*t);
        query_builder::apply_predicate(q, parser::parse(text).predicate, nullptr, mapping);
        return found_rows(q);
    };
    // Through a double, 9007199254740993.0 would find row 0 and not row 1, and
    // 9223372036854775806.00 would round to 2^63, so that INT64_MAX would no longer be greater. A
    // point followed by nothing or by zeros is accepted, quoted or not.
    const std::pair<const char*, std::vector<size_t>> found[] = {
        {"v == 9007199254740993.0", {1}},
        {"v == '9007199254740993.000'", {1}},
        {"v == 9007199254740992.", {0}},
        {"v == -9223372036854775808.0", {3}},
        {"v > 9223372036854775806.00", {4}},
    };
    for (const auto& [text, rows] : found) {
        SCOPED_TRACE(text);
        EXPECT_EQ(build(text), rows);
    }
    // Rounding to a double would turn the first literal into the value of row 2 and the second
    // into INT64_MIN, so both would wrongly find a row. 9223372036854775808.0 has no fraction but
    // is one above INT64_MAX, and exponent notation is refused even though 1e3 is a whole number.
    for (const char* text : {"v == 4503599627370497.5", "v == -9223372036854775808.8", "v == 9007199254740993.01",
                             "v == 9223372036854775808.0", "v == '1e3'"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(build(text), std::invalid_argument);
    }
}

// A default-constructed query belongs to no table, so there is nothing to look up the property in.
TEST(QueryBuilderDetached, QueryWithoutTableIsRefused)
{
    Query detached;
    try {
        // Caught by hand and not with EXPECT_THROW, because the kind stored in the exception has
        // to be checked as well.
        query_builder::apply_predicate(detached, parser::parse("age > 1").predicate, nullptr,
                                       parser::KeyPathMapping());
        ADD_FAILURE() << "no exception";
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::detached_accessor);
    }
}

TEST_F(QueryBuilderTest, SortAndDistinctThroughLinks)
{
    // Two sorts in a row, then a distinct, then a sort that the distinct keeps apart from the
    // first two.
    const parser::ParsedQuery parsed =
        parser::parse("TRUEPREDICATE SORT(age ASC) SORT(owner.name DESC) DISTINCT(owner.age) SORT(name ASC)");
    DescriptorOrdering ordering;
    query_builder::apply_ordering(ordering, *dog, parsed.orderings);
    // Four clauses become three steps, as the two adjacent sorts are merged into one.
    ASSERT_EQ(ordering.size(), 3u);
    // The later sort leads the merged one: owner.name comes before age, as if the rows had been
    // sorted by age and then stably by owner.name. Each path lists the column indices from the Dog
    // table onwards, with the link first.
    const auto paths = ordering[0].export_column_indices();
    EXPECT_EQ(paths, (CommonDescriptor::Paths{{d_owner, p_name}, {d_age}}));
    EXPECT_EQ(ordering[1].export_column_indices(), (CommonDescriptor::Paths{{d_owner, p_age}}));
    EXPECT_EQ(ordering[2].export_column_indices(), (CommonDescriptor::Paths{{d_name}}));

    DescriptorOrdering untouched;
    // Property names are case-sensitive: the table has name, not Name. The message also says which
    // clause the path came from.
    expect_error<std::runtime_error>(
        [&] { query_builder::apply_ordering(untouched, *dog, parser::parse("TRUEPREDICATE SORT(Name ASC)").orderings); },
        "No property 'Name' found on object type 'Dog' specified in 'sort' clause");
    // A step that is not a link to one object is named, with the type it belongs to.
    const struct {
        const char* query;
        const char* message;
    } refused_steps[] = {
        {"TRUEPREDICATE SORT(walkers.name ASC)",
         "Property 'walkers' of object type 'Dog' is a list, which a 'sort' clause cannot follow"},
        {"TRUEPREDICATE DISTINCT(walkers.name)",
         "Property 'walkers' of object type 'Dog' is a list, which a 'distinct' clause cannot follow"},
        {"TRUEPREDICATE SORT(age.name ASC)", "Property 'age' is not a link in object of type 'Dog'"},
    };
    for (const auto& c : refused_steps)
        expect_error<std::logic_error>(
            [&] { query_builder::apply_ordering(untouched, *dog, parser::parse(c.query).orderings); }, c.message);
}

} // namespace
} // namespace ombix::test
