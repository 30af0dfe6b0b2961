// The test server's answers to query registrations, on two local groups: a
// reference file and a partial file with its "__ResultSets" rows.

#include "sync/test_server/server_partial_sync.hpp"

#include "core/table/link_view.hpp"
#include "sync/object.hpp"
#include "test/support/group_test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ombix;
using namespace ombix::sync;

namespace {

// Runs answer_registrations on a partial group and a reference group and compares each
// registration row, rendered as text, with the expected answer. SetUp fills both groups before
// each test, add_row registers a query in the partial, put changes the reference, and answer reads
// a row back with the people its list links to. The helpers address columns by number, so they
// depend on the order in which SetUp adds them. The last test needs no groups and checks how the
// reference path is cut out of a partial path.
class ServerPartialSync : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both groups get the same first three columns, id 0, name 1 and age 2, so put and answer
        // can use the same numbers on either side.
        for (Group* group : {&*m_reference, &*m_partial}) {
            TableRef people = create_table_with_primary_key(*group, "class_Person", type_Int, "id");
            people->add_column(type_String, "name");
            people->add_column(type_Int, "age", true);
        }
        // From column 3 on the two tables differ: a Bool in the reference, a String in the
        // partial. The server therefore meets tables that agree on only part of their columns, and
        // a query on nickname has nothing to refer to in the reference.
        m_reference->get_table_by_name("class_Person")->add_column(type_Bool, "reference_only");
        m_partial->get_table_by_name("class_Person")->add_column(type_String, "nickname");
        for (auto [id, age] : std::vector<std::pair<int64_t, int64_t>>{{1, 20}, {2, 31}, {3, 45}, {4, 30}})
            put(id, "p" + std::to_string(id), age);

        // The order of the add_column calls fixes the numbers used below: query 0,
        // matches_property 1, status 2, error_message 3, query_parse_counter 4, name 5 and the
        // link list 6. A column inserted in between would shift add_row and answer.
        TableRef sets = m_partial->add_table("class___ResultSets");
        sets->add_column(type_String, "query");
        sets->add_column(type_String, "matches_property");
        sets->add_column(type_Int, "status");
        sets->add_column(type_String, "error_message");
        sets->add_column(type_Int, "query_parse_counter");
        sets->add_column(type_String, "name");
        // The list links to the partial's own class_Person, which must exist by now. A row picks
        // this column by holding its name in matches_property.
        sets->add_column_link(type_LinkList, "Person_matches", *m_partial->get_table_by_name("class_Person"),
                              link_Weak);
    }

    // Adds or changes a person of the reference.
    void put(int64_t id, const std::string& name, int64_t age)
    {
        TableRef people = m_reference->get_table_by_name("class_Person");
        TableInfoCache cache(*m_reference);
        // Gives the row that already has this key if there is one, so put(3, "renamed", 46)
        // changes person 3 instead of adding a second.
        const size_t row = create_object_with_primary_key(cache, *people, util::Optional<int64_t>(id));
        people->set_string(1, row, name);
        people->set_int(2, row, age);
    }

    // Returns the row's index, which stays valid for answer because the tests delete no
    // registration rows. Status 0 marks a row not yet answered; an answered row then reads 1, or
    // -1 with an error.
    size_t add_row(const std::string& query, const std::string& matches = "Person_matches", int64_t status = 0)
    {
        TableRef sets = m_partial->get_table_by_name("class___ResultSets");
        const size_t row = sets->size();
        sets->insert_empty_row(row);
        sets->set_string(0, row, query);
        sets->set_string(1, row, matches);
        sets->set_int(2, row, status);
        return row;
    }

    // "status|error|id:name:age,..." of a row, the matches in list order.
    std::string answer(size_t row)
    {
        TableRef sets = m_partial->get_table_by_name("class___ResultSets");
        TableRef people = m_partial->get_table_by_name("class_Person");
        std::string text = std::to_string(sets->get_int(2, row)) + "|" + std::string(sets->get_string(3, row)) + "|";
        // The list yields row numbers of the partial's class_Person, so the values printed are the
        // copies there, not the reference's.
        LinkViewRef matches = sets->get_linklist(6, row);
        for (size_t i = 0; i < matches->size(); ++i) {
            const size_t person = matches->get(i);
            text += std::to_string(people->get_int(0, person)) + ":" + std::string(people->get_string(1, person)) +
                    ":" + std::to_string(people->get_int(2, person)) + ",";
        }
        return text;
    }

    test::TempGroup m_reference;
    test::TempGroup m_partial;
};

TEST_F(ServerPartialSync, MatchesAreCopiedInQueryOrderAndFollowTheReference)
{
    // Ages 45 and 31 match and put person 3 before 2, the reverse of id order, so an ignored SORT
    // would show. Person 4, aged exactly 30, must stay out.
    const size_t older = add_row("age > 30 SORT(age DESC)");
    const size_t all = add_row("TRUEPREDICATE ");
    answer_registrations(*m_partial, *m_reference);
    EXPECT_EQ(answer(older), "1||3:p3:45,2:p2:31,");
    EXPECT_EQ(answer(all), "1||1:p1:20,2:p2:31,3:p3:45,4:p4:30,");
    // The two lists hold 2 + 4 = 6 links but only 4 objects: a person matched by both queries is
    // copied once.
    EXPECT_EQ(m_partial->get_table_by_name("class_Person")->size(), 4u);

    // Answered rows are answered again: new matches come, changed values
    // follow, and an object that stops matching leaves the list but stays.
    put(5, "p5", 50);
    put(3, "renamed", 46);
    // Drops person 2 from 31 to 10, out of "age > 30" but still within TRUEPREDICATE.
    put(2, "p2", 10);
    answer_registrations(*m_partial, *m_reference);
    EXPECT_EQ(answer(older), "1||5:p5:50,3:renamed:46,");
    EXPECT_EQ(m_partial->get_table_by_name("class_Person")->size(), 5u);
}

TEST_F(ServerPartialSync, QueriesTheServerCannotAnswerGetTheErrorText)
{
    // Each case breaks one thing: a comparison without a right side, a property found only in the
    // partial's table, and two matches_property values that name no column of the row's table.
    struct Case {
        const char* query;
        const char* matches;
        const char* error_part;
    } cases[] = {
        {"age >", "Person_matches", "age >"},
        {"nickname == 'x' ", "Person_matches", "nickname"},
        {"age > 1 ", "Dog_matches", "Dog_matches"},
        {"age > 1 ", "Person", "Person"},
    };
    // The rows are all registered before the single call, so one failing query must not keep the
    // others from being answered.
    std::vector<size_t> rows;
    for (const Case& c : cases)
        rows.push_back(add_row(c.query, c.matches));
    answer_registrations(*m_partial, *m_reference);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(cases[i].query);
        const std::string text = answer(rows[i]);
        EXPECT_EQ(text.compare(0, 3, "-1|"), 0) << text;
        EXPECT_NE(text.find(cases[i].error_part), std::string::npos) << text;
    }
    // "age > 1" would match all four people, yet with no valid list to put them in, none may be
    // copied.
    EXPECT_EQ(m_partial->get_table_by_name("class_Person")->size(), 0u);
}

TEST_F(ServerPartialSync, RowsInOtherStatesAreLeftAlone)
{
    // A rejected row stays rejected, and a status the server does not use is
    // not the server's to change.
    const size_t rejected = add_row("age > 30 ", "Person_matches", -1);
    const size_t other = add_row("age > 30 ", "Person_matches", 7);
    answer_registrations(*m_partial, *m_reference);
    // Had the row been answered, it would read "1||" followed by persons 2 and 3; the empty error
    // and list are as add_row left them.
    EXPECT_EQ(answer(rejected), "-1||");
    EXPECT_EQ(answer(other), "7||");

    // A partial file without registrations is left as it is.
    m_partial->remove_table(m_partial->find_table("class___ResultSets"));
    answer_registrations(*m_partial, *m_reference);
    EXPECT_FALSE(m_partial->has_table("class___ResultSets"));
}

TEST(ServerPartialSyncPaths, ReferencePathIsTheTextBeforeThePartialMarker)
{
    EXPECT_EQ(reference_path_of("/people/__partial/alice/0123"), "/people");
    EXPECT_EQ(reference_path_of("/a/b/__partial/x"), "/a/b");
    EXPECT_TRUE(reference_path_of("/people").is_null());
    // The marker must be a whole path segment, so "__partialx" does not count and the result is
    // null, as for an ordinary path.
    EXPECT_TRUE(reference_path_of("/people/__partialx").is_null());
}

} // namespace
