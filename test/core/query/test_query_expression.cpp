#include "core/exceptions.hpp"
#include "core/group/group_shared.hpp"
#include "core/query/query.hpp"
#include "core/query/query_columns.hpp"
#include "core/query/query_compare.hpp"
#include "core/query/query_description.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"
#include "core/util/file.hpp"

#include "test/support/group_test_util.hpp"
#include "test/support/query_test_util.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

using namespace ombix;

namespace test_query_expression {

namespace {

constexpr size_t npos = size_t(-1);
constexpr size_t not_found = Expression::not_found;

// Person: age, name, born, pets (list of Dog), dogs (list of Dog), friend
// (link to Person). Dog: age, weight, owner (link to Person).
enum PersonCol : size_t { p_age, p_name, p_born, p_pets, p_dogs, p_friend };
enum DogCol : size_t { d_age, d_weight, d_owner };

void make_schema(Group& g)
{
    TableRef person = g.add_table("Person");
    TableRef dog = g.add_table("Dog");
    person->add_column(type_Int, "age");
    person->add_column(type_String, "name");
    person->add_column(type_Timestamp, "born", true);
    person->add_column_link(type_LinkList, "pets", *dog);
    person->add_column_link(type_LinkList, "dogs", *dog);
    person->add_column_link(type_Link, "friend", *person);
    dog->add_column(type_Int, "age");
    dog->add_column(type_Double, "weight", true);
    dog->add_column_link(type_Link, "owner", *person);
}

/// Persons 0..3 aged 10 r; dogs 0..5 aged r, owned by person r % 3 (dog 5
/// by none); person r lists dogs r and r + 1 as pets (person 3: dog 2 twice,
/// then dog 4), dogs lists only person 0 (dogs 1, 1 and 5); friends in a ring
/// but person 2 has none.
void fill(Group& g)
{
    TableRef person = g.get_table_by_name("Person");
    TableRef dog = g.get_table_by_name("Dog");
    person->insert_empty_row(0, 4);
    dog->insert_empty_row(0, 6);
    for (size_t r = 0; r < 4; ++r) {
        person->set_int(p_age, r, int64_t(10 * r));
        person->set_timestamp(p_born, r, r == 1 ? Timestamp() : Timestamp(int64_t(r), 0));
        if (r != 2)
            person->set_link(p_friend, r, (r + 1) % 4);
    }
    for (size_t r = 0; r < 6; ++r) {
        dog->set_int(d_age, r, int64_t(r));
        dog->set_double(d_weight, r, 1.5 * double(r));
        if (r != 5)
            dog->set_link(d_owner, r, r % 3);
    }
    for (size_t r = 0; r < 3; ++r) {
        LinkViewRef pets = person->get_linklist(p_pets, r);
        pets->insert(0, r);
        pets->insert(1, r + 1);
    }
    LinkViewRef pets3 = person->get_linklist(p_pets, 3);
    pets3->insert(0, 2);
    pets3->insert(1, 2);
    pets3->insert(2, 4);
    LinkViewRef dogs0 = person->get_linklist(p_dogs, 0);
    dogs0->insert(0, 1);
    dogs0->insert(1, 1);
    dogs0->insert(2, 5);
}

template <class Cond, class T, class L, class R>
Query compare(L left, R right)
{
    return Query(std::make_unique<Compare<Cond, T>>(std::make_unique<L>(std::move(left)),
                                                    std::make_unique<R>(std::move(right))));
}

class QueryExpression : public ::testing::Test {
protected:
    test::TempGroup g;
    TableRef person;
    TableRef dog;

    void SetUp() override
    {
        make_schema(*g);
        fill(*g);
        person = g->get_table_by_name("Person");
        dog = g->get_table_by_name("Dog");
    }
};

} // namespace

// Paths through links, link lists (duplicates kept) and backlinks, with the
// rows they reach and their descriptions.
TEST_F(QueryExpression, LinkPathsReachAndDescribe)
{
    // Dogs whose owner has a pet older than 2: person 2 (pets 2 and 3) owns
    // dog 2; dog 5 has no owner.
    Query q = compare<Greater, long long>(dog->link(d_owner).link(p_pets).column_operand<long long>(d_age),
                                          Value<long long>(2LL));
    EXPECT_EQ(test::found_rows(q), (std::vector<size_t>{2}));
    EXPECT_EQ(q.get_description(), "owner.pets.age > 2");

    // Dogs that some person lists in dogs: the backlink of Person.dogs.
    const size_t backlink = dog->get_spec().find_backlink_column(person->get_index_in_group(), p_dogs);
    Query aged = compare<Equal, long long>(Value<long long>(0LL),
                                           dog->link(backlink).column_operand<long long>(p_age));
    EXPECT_EQ(test::found_rows(aged), (std::vector<size_t>{1, 5}));
    EXPECT_EQ(aged.get_description(), "0 == @links.Person.dogs.age");

    // The link operand: rows reached, as row values.
    Columns<Link> pets = person->column_operand<Link>(p_pets);
    Value<RowIndex> reached;
    pets.evaluate(3, reached);
    ASSERT_EQ(reached.m_values, 3u);
    EXPECT_TRUE(reached.m_from_link_list);
    EXPECT_EQ(reached.get(0), RowIndex(2));
    EXPECT_EQ(reached.get(1), RowIndex(2));
    EXPECT_EQ(reached.get(2), RowIndex(4));
    Columns<Link> friend_ = person->column_operand<Link>(p_friend);
    friend_.evaluate(2, reached);
    ASSERT_EQ(reached.m_values, 1u);
    EXPECT_FALSE(reached.m_from_link_list);
    EXPECT_TRUE(reached.get(0).is_null());
    SerialisationState state;
    EXPECT_EQ(person->link(p_friend).column_operand<Link>(p_pets).describe(state), "friend.pets");
    EXPECT_EQ(dog->backlink_operand(*person, p_dogs).describe(state), "@links.Person.dogs");

    // Through single links a null link gives one null value: only
    // NotEqual of a non-null constant matches it.
    Query friends_age = compare<NotEqual, long long>(Value<long long>(20LL),
                                                     person->link(p_friend).column_operand<long long>(p_age));
    EXPECT_EQ(test::found_rows(friends_age), (std::vector<size_t>{0, 2, 3})); // person 2 has none, 1's friend is 20
    Query null_friend = compare<Equal, long long>(Value<null>(),
                                                  person->link(p_friend).column_operand<long long>(p_age));
    EXPECT_EQ(test::found_rows(null_friend), (std::vector<size_t>{2}));
    // Timestamps through links: person 0's friend (1) was born null.
    Query born = compare<Equal, Timestamp>(Value<null>(), person->link(p_friend).column_operand<Timestamp>(p_born));
    EXPECT_EQ(test::found_rows(born), (std::vector<size_t>{0, 2}));
}

TEST_F(QueryExpression, NullLinkTest)
{
    Query no_owner = dog->column_operand<Link>(d_owner).is_null();
    EXPECT_EQ(test::found_rows(no_owner), (std::vector<size_t>{5}));
    Query no_pets_listed = person->column_operand<Link>(p_dogs).is_null();
    EXPECT_EQ(test::found_rows(no_pets_listed), (std::vector<size_t>{1, 2, 3}));
    Query unlisted = dog->backlink_operand(*person, p_dogs).is_null();
    EXPECT_EQ(test::found_rows(unlisted), (std::vector<size_t>{0, 2, 3, 4}));
    Query no_friend = person->column_operand<Link>(p_friend).is_null();
    EXPECT_EQ(test::found_rows(no_friend), (std::vector<size_t>{2}));
    EXPECT_EQ(no_friend.get_description(), "friend == NULL");

    UnaryLinkCompare<false> test(person->column_operand<Link>(p_friend).link_map());
    SerialisationState state;
    state.m_subquery_variables = {"$y", "$x"};
    EXPECT_EQ(test.describe(state), "$x.friend == NULL");
    EXPECT_EQ(test.find_first(0, 2), not_found);
    EXPECT_EQ(test.find_first(3, 3), not_found);

    try {
        person->link(p_friend).column_operand<Link>(p_friend).is_null();
        FAIL();
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Combining link() and is_null() is currently not supported");
    }
}

// Every factory checks the column's type; the pending chain is consumed by
// each call, also when it throws, except by a backlink operand that finds no
// backlink column.
TEST_F(QueryExpression, FactoriesCheckTheirColumns)
{
    const auto kind_of = test::logic_error_kind;
    const int mismatch = LogicError::type_mismatch;
    EXPECT_EQ(kind_of([&] { dog->column_operand<float>(d_weight); }), mismatch);
    EXPECT_EQ(kind_of([&] { dog->column_operand<double>(d_weight); }), -1);
    EXPECT_EQ(kind_of([&] { dog->column_operand<bool>(d_age); }), mismatch);
    EXPECT_EQ(kind_of([&] { dog->column_operand<long long>(d_weight); }), mismatch);
    EXPECT_EQ(kind_of([&] { dog->column_operand<Timestamp>(d_age); }), mismatch);
    EXPECT_EQ(kind_of([&] { dog->column_operand<StringData>(d_age); }), mismatch);
    EXPECT_EQ(kind_of([&] { dog->column_operand<BinaryData>(d_age); }), mismatch);
    EXPECT_EQ(kind_of([&] { dog->column_operand<Link>(d_age); }), mismatch);
    EXPECT_EQ(kind_of([&] { person->column_operand<StringData>(p_name); }), -1);
    EXPECT_EQ(kind_of([&] { person->column_operand<Timestamp>(p_born); }), -1);
    EXPECT_EQ(kind_of([&] { dog->column_operand<long long>(9); }), int(LogicError::column_index_out_of_range));
    // A step before the last that is not a link.
    EXPECT_EQ(kind_of([&] { dog->link(d_age).column_operand<long long>(d_age); }), mismatch);
    EXPECT_TRUE(dog->take_link_chain().empty());
    EXPECT_EQ(kind_of([&] { dog->link(d_owner).column_operand<float>(p_age); }), mismatch);
    EXPECT_TRUE(dog->take_link_chain().empty());
    // A step past the columns, first or later, also past the hidden ones.
    const int out_of_range = LogicError::column_index_out_of_range;
    EXPECT_EQ(kind_of([&] { dog->link(99).column_operand<long long>(d_age); }), out_of_range);
    EXPECT_EQ(kind_of([&] { dog->link(d_owner).link(99).column_operand<Link>(0); }), out_of_range);
    EXPECT_TRUE(dog->take_link_chain().empty());
    EXPECT_EQ(kind_of([&] { dog->link(size_t(-2)).backlink_operand(*person, p_dogs); }), out_of_range);
    EXPECT_EQ(dog->take_link_chain(), std::vector<size_t>{size_t(-2)});

    // Dog keeps no backlinks of Dog.owner, Person none of Person.pets:
    // refused, the chain kept.
    EXPECT_EQ(kind_of([&] { dog->backlink_operand(*dog, d_owner); }), int(LogicError::column_does_not_exist));
    dog->link(d_owner);
    EXPECT_EQ(kind_of([&] { dog->backlink_operand(*person, p_pets); }), int(LogicError::column_does_not_exist));
    EXPECT_EQ(dog->take_link_chain(), (std::vector<size_t>{d_owner}));
    Columns<Link> owners_pets = dog->link(d_owner).backlink_operand(*dog, d_owner); // Person's backlink of Dog.owner
    SerialisationState state;
    EXPECT_EQ(owners_pets.describe(state), "owner.@links.Dog.owner");
}

TEST_F(QueryExpression, ColumnOperandEdges)
{
    // Past the last row a plain column gives no values, and the scan ends.
    Columns<long long> ages = dog->column_operand<long long>(d_age);
    Value<long long> out;
    ages.evaluate(6, out);
    EXPECT_EQ(out.m_values, 0u);
    Compare<NotEqual, long long> any(std::make_unique<Columns<long long>>(std::move(ages)),
                                     std::make_unique<Value<long long>>(-1LL));
    any.set_table(dog.get());
    EXPECT_EQ(any.find_first(6, 20), not_found);
    EXPECT_EQ(any.find_first(4, 20), 4u);

    // A timestamp column writes only the rows it has into the destination.
    Columns<Timestamp> born = person->column_operand<Timestamp>(p_born);
    Value<Timestamp> times(Timestamp(99, 9));
    born.evaluate(2, times);
    EXPECT_EQ(times.m_values, 8u);
    EXPECT_EQ(times.get(0), Timestamp(2, 0));
    EXPECT_EQ(times.get(1), Timestamp(3, 0));
    EXPECT_EQ(times.get(2), Timestamp(99, 9));
    // Into another type only as nulls: a list of the rows left.
    Value<null> nulls;
    born.evaluate(3, nulls);
    EXPECT_EQ(nulls.m_values, 1u);

    // A nullable bool column gives 0, 1 and nulls as integers.
    TableRef t = g->add_table("flags");
    t->add_column(type_Bool, "b", true);
    t->insert_empty_row(0, 3);
    t->set_bool(0, 0, true);
    t->set_bool(0, 1, false);
    Columns<bool> flags = t->column_operand<bool>(0);
    Value<long long> ints;
    flags.evaluate(0, ints);
    ASSERT_EQ(ints.m_values, 3u);
    EXPECT_EQ(ints.get(0), 1);
    EXPECT_EQ(ints.get(1), 0);
    EXPECT_TRUE(ints.is_null(2));
}

// A removed column (or link column of a path) makes the next search throw;
// one that only moved does not.
TEST_F(QueryExpression, RemovedColumnsAreFoundBeforeSearching)
{
    Query by_owner = compare<Greater, long long>(dog->link(d_owner).column_operand<long long>(p_age),
                                                 Value<long long>(5LL));
    Query by_weight = compare<Less, double>(dog->column_operand<double>(d_weight), Value<double>(4.0));
    Query by_age = compare<Less, long long>(dog->column_operand<long long>(d_age), Value<long long>(3LL));
    EXPECT_EQ(by_owner.count(), 3u); // dogs 1, 2, 4
    EXPECT_EQ(by_weight.count(), 3u);
    EXPECT_EQ(by_age.count(), 3u);

    dog->remove_column(d_age); // weight and owner move down by one
    EXPECT_EQ(by_owner.count(), 3u);
    EXPECT_EQ(by_weight.count(), 3u);
    EXPECT_EQ(by_weight.get_description(), "weight < 4");
    try {
        by_age.count();
        FAIL();
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::column_does_not_exist);
    }
    dog->remove_column(d_owner - 1);
    EXPECT_THROW(by_owner.count(), LogicError);
    EXPECT_EQ(by_weight.count(), 3u);
}

TEST_F(QueryExpression, QueriesFromExpressions)
{
    EXPECT_THROW(Query(std::unique_ptr<Expression>()), std::invalid_argument);
    Query all(*dog);
    all.add_expression_node(std::make_unique<TrueExpression>());
    EXPECT_EQ(test::found_rows(all), (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(all.get_description(), "TRUEPREDICATE");
    Query none(*dog);
    none.add_expression_node(std::make_unique<FalseExpression>());
    EXPECT_EQ(none.count(), 0u);
    Query unbound(std::make_unique<TrueExpression>());
    EXPECT_FALSE(unbound.get_table());
    Query empty(*dog);
    empty.add_expression_node(nullptr);
    EXPECT_EQ(empty.get_description(), "empty expression");
    // The constant's side comes first in the text, as built.
    Query q = compare<LessEqual, double>(Value<double>(1.5), dog->column_operand<double>(d_weight));
    EXPECT_EQ(q.get_table().get(), dog.get());
    EXPECT_EQ(q.get_description(), "1.5 <= weight");
    // Mixed with native conditions.
    q.less(d_age, 4);
    EXPECT_EQ(test::found_rows(q), (std::vector<size_t>{1, 2, 3}));
}

// A query holding expressions, handed over to another thread's transaction at
// the same version, finds the same rows there; link paths add no patch.
TEST(QueryExpressionHandover, FindsTheSameRows)
{
    char tmpl[] = "/tmp/ombix_expr_handover_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string path = dir + "/db.ombix";
    {
        SharedGroup sg(path);
        Group& g = sg.begin_write();
        make_schema(g);
        fill(g);
        sg.commit();
    }
    {
        SharedGroup source(path), target(path);
        source.begin_read();
        target.begin_read();
        TableRef dog = source.get_group().get_table_by_name("Dog");
        TableRef person = source.get_group().get_table_by_name("Person");
        const size_t backlink = dog->get_spec().find_backlink_column(person->get_index_in_group(), p_pets);

        Query q = compare<Greater, long long>(dog->link(backlink).column_operand<long long>(p_age),
                                              Value<long long>(15LL));
        q.Or();
        q.and_query(dog->column_operand<Link>(d_owner).is_null());
        q.Or();
        q.and_query(compare<Equal, double>(dog->column_operand<double>(d_weight), Value<long long>(0LL)));
        const std::vector<size_t> expected = test::found_rows(q);
        EXPECT_EQ(expected, (std::vector<size_t>{0, 2, 3, 4, 5}));

        QueryHandoverPatch patch;
        Query copy(static_cast<const Query&>(q), patch, ConstPayloadMode::stay);
        EXPECT_TRUE(patch.m_node_data.empty());
        std::vector<size_t> received;
        std::string description;
        std::thread([&] {
            copy.apply_patch(patch, target.get_group());
            received = test::found_rows(copy);
            description = copy.get_description();
        }).join();
        EXPECT_EQ(copy.get_table().get(), target.get_group().get_table_by_name("Dog").get());
        EXPECT_EQ(received, expected);
        EXPECT_EQ(description, q.get_description());
        EXPECT_EQ(test::found_rows(q), expected);
    }
    util::remove_dir_recursive(dir);
}

// Searching again after the tables changed (the columns' roots now inner
// nodes): the operands read the current leaves.
TEST_F(QueryExpression, SearchesAgainAfterChanges)
{
    Query by_owner = compare<Greater, long long>(dog->link(d_owner).column_operand<long long>(p_age),
                                                 Value<long long>(5LL));
    Query by_age = compare<Greater, long long>(dog->column_operand<long long>(d_age), Value<long long>(4LL));
    Query by_weight = compare<GreaterEqual, double>(dog->column_operand<double>(d_weight), Value<double>(0.0));
    EXPECT_EQ(by_owner.count(), 3u);
    EXPECT_EQ(by_age.count(), 1u);
    EXPECT_EQ(by_weight.count(), 6u);

    dog->insert_empty_row(3, 2500);
    for (size_t r = 3; r < 2503; ++r) {
        dog->set_int(d_age, r, 7);
        dog->set_link(d_owner, r, r % 2 ? 3 : 0); // ages 30 and 0
        if (r % 5 != 0)
            dog->set_double(d_weight, r, 1.0); // else null
    }
    EXPECT_EQ(by_owner.count(), 3u + 1250u);
    EXPECT_EQ(by_age.count(), 1u + 2500u);
    EXPECT_EQ(by_weight.count(), 6u + 2000u);
    dog->set_link(d_owner, 1, npos); // was person 1 (age 10)
    dog->remove(2502);               // owner person 0 (age 0)
    EXPECT_EQ(by_owner.count(), 2u + 1250u);
    EXPECT_EQ(by_age.count(), 1u + 2499u);
}

} // namespace test_query_expression
