// Query text to results: the key-path mapping of the schema (linking-objects
// aliases, backlinks by object type), placeholders, SORT and DISTINCT after an
// existing ordering, and the errors that pass through.

#include "object-store/src/query_text.hpp"

#include "core/group/group.hpp"
#include "test/core/parser/test_arguments.hpp"
#include "test/support/message_of.hpp"
#include "test/support/results_test_util.hpp"

#include <string>
#include <vector>

using namespace ombix;

namespace {

class QueryTextTest : public test::ResultsFixture {
protected:
    // Persons 0..4 aged 30, 10, 50, 20, 40; dogs "d0".."d2"; person i owns
    // dog i % 3 except person 4, who owns none.
    void SetUp() override
    {
        ResultsFixture::SetUp();
        m_ombix->begin_transaction();
        add_persons({30, 10, 50, 20, 40});
        TableRef dogs = table("Dog");
        dogs->insert_empty_row(0, 3);
        for (size_t d = 0; d < 3; ++d)
            dogs->set_string(dogs->get_column_index("name"), d, "d" + std::to_string(d));
        for (size_t p = 0; p < 4; ++p)
            person()->set_link(col("dog"), p, p % 3);
        m_ombix->commit_transaction();
    }

    Results persons()
    {
        return Results(m_ombix, *person());
    }
    Results dogs()
    {
        return Results(m_ombix, *table("Dog"));
    }
    static std::vector<std::string> dog_names(Results&& results)
    {
        std::vector<std::string> out;
        for (size_t i = 0; i < results.size(); ++i) {
            RowExpr row = results.get(i);
            out.emplace_back(row.get_table()->get_string(0, row.get_index()));
        }
        return out;
    }
};

using Names = std::vector<std::string>;
using Ids = std::vector<int64_t>;

TEST_F(QueryTextTest, LinkingObjectsAndBacklinksResolveByObjectType)
{
    // Dog 0 is owned by persons 0 (30) and 3 (20), dog 1 by person 1 (10),
    // dog 2 by person 2 (50).
    struct Case {
        const char* text;
        Names names;
    } cases[] = {
        {"owners.age > 25", {"d0", "d2"}},
        {"ANY owners.name == 'p1'", {"d1"}},
        {"owners.@count == 2", {"d0"}},
        {"owners.@max.age < 40", {"d0", "d1"}},
        {"@links.Person.dog.age == 50", {"d2"}},
        {"@LINKS.Person.dog.@count == 0", {}},
        {"SUBQUERY(owners, $o, $o.age < 25).@count > 0", {"d0", "d1"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dog_names(filtered(dogs(), c.text)), c.names) << c.text;

    // The same names through the table form, on the handle's group.
    QueryFromText built = query_from_text(*table("Dog"), m_ombix->schema(), "owners.age > 25 SORT(name DESC)");
    TableView view(built.query, std::move(built.ordering));
    ASSERT_EQ(view.size(), 2u);
    EXPECT_EQ(table("Dog")->get_string(0, view.get_source_ndx(0)), "d2");
}

TEST_F(QueryTextTest, PlaceholdersReadTheArguments)
{
    test::TestArguments arguments({20LL, std::string("p3")});
    EXPECT_EQ(ids(filtered(persons(), "age > $0 AND name != $1", &arguments)), (Ids{0, 2, 4}));
    EXPECT_EQ(ids(filtered(persons(), "age == $0", &arguments)), (Ids{3}));
    // No arguments: a placeholder is refused, as is one past the end.
    EXPECT_THROW(filtered(persons(), "age > $0"), std::exception);
    EXPECT_THROW(filtered(persons(), "age > $2", &arguments), std::out_of_range);
}

TEST_F(QueryTextTest, ClausesFollowTheOrderingOfTheResults)
{
    Results by_name_descending = persons().sort({{"name", false}});
    // Merged into one sort: the new key first, the earlier one breaking ties.
    Results merged = filtered(by_name_descending, "age >= 20 SORT(age DESC)");
    EXPECT_EQ(ids(merged), (Ids{2, 4, 0, 3}));
    EXPECT_EQ(merged.get_descriptor_ordering().size(), 1u);
    // DISTINCT comes after the sort already there.
    EXPECT_EQ(ids(filtered(persons().sort({{"age", true}}), "TRUEPREDICATE DISTINCT(dog)")), (Ids{1, 3, 4, 2}));
    // A filter of a list keeps the list's order.
    m_ombix->begin_transaction();
    LinkViewRef friends = person()->get_linklist(col("friends"), 0);
    for (size_t row : {4, 1, 2})
        friends->insert(friends->size(), row);
    m_ombix->commit_transaction();
    EXPECT_EQ(ids(filtered(Results(m_ombix, friends), "age > 15")), (Ids{4, 2}));
    // The results filtered are left as they were.
    EXPECT_EQ(ids(by_name_descending), (Ids{4, 3, 2, 1, 0}));
}

TEST_F(QueryTextTest, ErrorsPassThrough)
{
    Results all = persons();
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"age >", "age >:1:5(5): Invalid predicate.\nFound the end of the text where a value (a number, string, date, "
                  "true, false, null or $0, $1, ...) or a property could stand:\n  age >\n       ^"},
        {"height > 3", "No property 'height' on object of type 'Person'"},
        {"@links.Dog.name.age == 1", "No property 'name' found in type 'Dog' which links to type 'Person'"},
        {"TRUEPREDICATE SORT(height ASC)",
         "No property 'height' found on object type 'Person' specified in 'sort' clause"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(test::message_of<std::exception>([&] { filtered(all, c.text); }), c.message) << c.text;
    EXPECT_EQ(all.size(), 5u);

    m_ombix->begin_transaction();
    TableRef values = table("Values");
    values->insert_empty_row(0);
    m_ombix->commit_transaction();
    Results ints(m_ombix, *values->get_subtable(values->get_column_index("ints"), 0));
    EXPECT_EQ(test::message_of<std::exception>([&] { filtered(ints, "self > 1"); }),
              "Filtering non-object Lists and Results is not yet implemented.");
    // An empty result set stays empty, but the text is still read.
    EXPECT_EQ(filtered(Results(), "age > 1").size(), 0u);
    EXPECT_THROW(filtered(Results(), "age >"), std::exception);
}

} // namespace
