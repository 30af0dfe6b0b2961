/*
 * Checks how dotted key paths are resolved into link chains, from the alias and backlink rules up
 * to the query operands built from them. A table of paths feeds PropertyExpression, which resolves
 * each path from a query's table; further tests call process_keypath and apply_link_chain
 * directly. The shared state is the chain of pending link columns on the Table accessor: a table
 * getter fills it and the operand built next empties it. A leftover would be walked by the next
 * operand, so the tests keep asking whether that chain is empty.
 */
#include "core/parser/keypath_mapping.hpp"
#include "core/parser/property_expression.hpp"

#include "test/core/parser/schema_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ombix;
using parser::KeyPathStep;
using parser::PropertyExpression;

namespace {

// One path with the outcome it must have. The order of the fields matters to the rows: an error
// row stops at true, and a resolved row has to spell out false to reach the operand. In the
// expected text each step reads Table.column:Type, and a leading < marks a backlink step, whose
// table is the one the links come from.
struct KeyPathCase {
    const char* base; // "Person" or "Dog"
    const char* path;
    /// describe_steps of the resolved path, or the text of the std::logic_error.
    const char* expected;
    bool fails = false;
    /// The description of the last step's operand; "" when it has none.
    const char* operand = "";
};

// The fixture's aliases: Dog owners = "@links.Person.dogs", Person pal =
// "best_friend", pal2 = "best_friend.best_friend", self = "self.name", bare =
// "@links", $pp = "" and Dog $dd = "".
const KeyPathCase key_path_cases[] = {
    {"Person", "name", "Person.name:String", false, "name"},
    {"Person", "nick", "Person.nick:String", false, "nick"}, // enumerated strings read as String
    {"Person", "alive", "Person.alive:Bool", false, "alive"},
    {"Person", "height", "Person.height:Float", false, "height"},
    {"Person", "weight", "Person.weight:Double", false, "weight"},
    {"Person", "born", "Person.born:Timestamp", false, "born"},
    {"Person", "photo", "Person.photo:Binary", false, "photo"},
    {"Person", "misc", "Person.misc:Mixed"},
    {"Person", "legacy", "Person.legacy:DateTime"},
    {"Person", "history", "Person.history:Table"},
    {"Person", "favourite", "Person.favourite:Link", false, "favourite"},
    {"Person", "dogs.name", "Person.dogs:LinkList / Dog.name:String", false, "dogs.name"},
    {"Person", "favourite.owner.best_friend.born",
     "Person.favourite:Link / Dog.owner:Link / Person.best_friend:Link / Person.born:Timestamp", false,
     "favourite.owner.best_friend.born"},
    {"Person", "dogs.walkers.dogs.age", "Person.dogs:LinkList / Dog.walkers:LinkList / Person.dogs:LinkList / Dog.age:Int",
     false, "dogs.walkers.dogs.age"},
    {"Dog", "@links.Person.dogs", "<Person.dogs:LinkList", false, "@links.class_Person.dogs"},
    {"Dog", "@LINKS.Person.favourite.age", "<Person.favourite:LinkList / Person.age:Int", false,
     "@links.class_Person.favourite.age"},
    {"Dog", "@Links.Person.dogs.dogs.@links.Person.favourite.name",
     "<Person.dogs:LinkList / Person.dogs:LinkList / <Person.favourite:LinkList / Person.name:String", false,
     "@links.class_Person.dogs.dogs.@links.class_Person.favourite.name"},
    {"Person", "@links.Dog.walkers.owner", "<Dog.walkers:LinkList / Dog.owner:Link", false,
     "@links.class_Dog.walkers.owner"},
    {"Person", "@links", "Person.@links:LinkList"},
    {"Person", "@links.Dog.owner.@links", "<Dog.owner:LinkList / Dog.@links:LinkList"},
    {"Dog", "owners.name", "<Person.dogs:LinkList / Person.name:String", false, "@links.class_Person.dogs.name"},
    {"Person", "pal.pal.name", "Person.best_friend:Link / Person.best_friend:Link / Person.name:String", false,
     "best_friend.best_friend.name"},
    {"Person", "pal2.name", "Person.best_friend:Link / Person.best_friend:Link / Person.name:String", false,
     "best_friend.best_friend.name"},
    {"Person", "bare", "Person.@links:LinkList"},
    {"Person", "$pp.age", "Person.age:Int", false, "age"},
    // The piece after an empty alias is looked up too.
    {"Dog", "$dd.owners.age", "<Person.dogs:LinkList / Person.age:Int", false, "@links.class_Person.dogs.age"},
    {"Person", "$pp.$pp.pal.name", "Person.best_friend:Link / Person.name:String", false, "best_friend.name"},

    {"Person", "@linkz", "No property '@linkz' on object of type 'Person'", true},
    {"Person", "@link", "No property '@link' on object of type 'Person'", true},
    {"Person", "@links.Dog", "'@links' must be proceeded by type name and a property name", true},
    {"Dog", "@links.Person.age", "No property 'age' found in type 'Person' which links to type 'Dog'", true},
    {"Dog", "@links.class_Person.dogs", "No property 'dogs' found in type 'Person' which links to type 'Dog'", true},
    {"Dog", "@links.Cat.dogs", "No property 'dogs' found in type 'Cat' which links to type 'Dog'", true},
    {"Dog", "@links.Person.walkers", "No property 'walkers' found in type 'Person' which links to type 'Dog'", true},
    {"Person", "age.name", "Property 'age' is not a link in object of type 'Person'", true},
    {"Person", "dogs.name.x", "Property 'name' is not a link in object of type 'Dog'", true},
    {"Person", "history.x", "Property 'history' is not a link in object of type 'Person'", true},
    {"Person", "Name", "No property 'Name' on object of type 'Person'", true},
    {"Person", "dogs..name", "No property '' on object of type 'Dog'", true},
    {"Person", ".name", "No property '' on object of type 'Person'", true},
    {"Dog", "dogs", "No property 'dogs' on object of type 'Dog'", true},
    {"Person", "favourite.dogs", "No property 'dogs' on object of type 'Dog'", true},
    // An alias's first piece is taken as written: "self" names no column.
    {"Person", "self", "No property 'self' on object of type 'Person'", true},
    // An empty alias on the last piece leaves nothing to resolve.
    {"Person", "$pp", "No property '$pp' on object of type 'Person'", true},
    {"Person", "dogs.$dd", "No property '$dd' on object of type 'Dog'", true},
    {"Person", "$pp.$pp", "No property '$pp' on object of type 'Person'", true},
    // Aliases belong to one table.
    {"Person", "$dd.name", "No property '$dd' on object of type 'Person'", true},
    {"Person", "owners", "No property 'owners' on object of type 'Person'", true},
};

// Resolves each row from its base table and compares the steps, then builds an operand from the
// last step. The two texts differ in spelling: @links.Person.dogs names the table Person in the
// steps but class_Person in the operand. Rows ending in a Mixed, DateTime or Table column or in a
// bare @links give no operand text.
TEST(KeyPathMapping, ResolvesTheTableOfKeyPaths)
{
    test::PersonDogFixture f;
    for (const KeyPathCase& c : key_path_cases) {
        SCOPED_TRACE(std::string(c.base) + " " + c.path);
        Query& query = f.query_on(c.base);
        Table& table = *query.get_table();
        ASSERT_TRUE(table.pending_link_chain().empty());
        if (c.fails) {
            test::expect_error<std::logic_error>([&] { PropertyExpression(query, c.path, f.mapping); }, c.expected);
            // A path can fail after some links have resolved, as dogs.name.x does at name, and
            // even then nothing may stay pending.
            EXPECT_TRUE(table.pending_link_chain().empty());
            continue;
        }
        const PropertyExpression property(query, c.path, f.mapping);
        EXPECT_EQ(test::describe_steps(property.link_chain), c.expected);
        EXPECT_TRUE(table.pending_link_chain().empty());
        EXPECT_EQ(test::build_last_operand([&] { return property.table_getter(); }, property.link_chain, table),
                  c.operand);
    }
}

// The link chain a getter leaves is the path the operand walks: through a
// backlink step in the middle it reaches the rows a walk by hand reaches.
TEST(KeyPathMapping, LinkChainWalksThePath)
{
    test::PersonDogFixture f;
    const PropertyExpression property(f.dog_query, "@links.Person.dogs.best_friend.age", f.mapping);
    // The chain is the backlink of Person.dogs, then best_friend, then age. The getter leaves the
    // first two pending and column_operand takes them, so the age column is passed by itself and
    // the getter must run directly before it.
    Columns<long long> ages = property.table_getter()->column_operand<long long>(property.link_chain.back().column);
    for (size_t dog = 0; dog < test::num_dogs; ++dog) {
        Value<long long> values;
        ages.evaluate(dog, values);
        std::vector<long long> got;
        for (size_t i = 0; i < values.m_values; ++i)
            got.push_back(values.get(i));
        // Person r lists dogs r and r + 1; its best friend r + 1 is aged 10 (r + 1).
        std::vector<long long> expected;
        // With at least three persons, dog 1 is listed by persons 0 and 1, whose friends 1 and 2
        // are aged 10 and 20, while dog 0 is listed by person 0 alone and gives just 10. The last
        // person has no best friend and adds nothing.
        for (size_t r = 0; r < test::num_persons; ++r) {
            if ((dog == r || dog == r + 1) && r + 1 < test::num_persons)
                expected.push_back(10 * (long long)(r + 1));
        }
        // Backlinks need not come back in row order, so the ages are sorted; expected is already
        // ascending because r grows.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected) << "dog " << dog;
    }
}

// Aliases are stored under the pair of a table and a name, and both have to match exactly: the
// lookup is case sensitive, and an alias of Person is unknown to Dog. Adding a name that is
// already taken returns false and leaves the first path in force, which is why buddy still
// resolves to best_friend below.
TEST(KeyPathMapping, AliasesAreKeptPerTableAccessor)
{
    test::PersonDogFixture f;
    parser::KeyPathMapping& m = f.mapping;
    EXPECT_TRUE(m.add_mapping(f.person, "buddy", "best_friend"));
    EXPECT_FALSE(m.add_mapping(f.person, "buddy", "name"));
    EXPECT_TRUE(m.has_mapping(f.person, "buddy"));
    EXPECT_FALSE(m.has_mapping(f.dog, "buddy"));
    EXPECT_FALSE(m.has_mapping(f.person, "Buddy"));
    EXPECT_EQ(test::describe_steps(PropertyExpression(f.person_query, "buddy", m).link_chain),
              "Person.best_friend:Link");

    // A copy is independent of its source.
    parser::KeyPathMapping copy = m;
    copy.remove_mapping(f.person, "buddy");
    EXPECT_FALSE(copy.has_mapping(f.person, "buddy"));
    EXPECT_TRUE(m.has_mapping(f.person, "buddy"));

    // Two free-standing tables share their (empty) name and their hashes, not their aliases.
    TableRef t1 = Table::create();
    TableRef t2 = Table::create();
    t1->add_column(type_Int, "x");
    t2->add_column(type_Int, "y");
    t2->add_column(type_Int, "x");
    parser::KeyPathMapping::hash hash;
    // The hash cannot tell these two keys apart, so that is left to the comparison of the table
    // accessors.
    EXPECT_EQ(hash({t1, "a"}), hash({t2, "a"}));
    EXPECT_TRUE(m.add_mapping(t1, "a", "x"));
    EXPECT_TRUE(m.add_mapping(t2, "a", "y"));
    for (const TableRef& t : {t1, t2}) {
        std::vector<std::string> pieces = {"a"};
        size_t index = 0;
        // Column 0 is x in t1 but y in t2. Had t2 picked up the alias of t1, it would resolve to x
        // and give column 1.
        EXPECT_EQ(m.process_keypath(t, pieces, index).column, 0u);
        EXPECT_EQ(index, 1u);
    }
}

// process_keypath resolves one step at a time and changes both pieces and index. An alias is
// replaced in the vector itself, and index moves past the pieces used, so the next call can carry
// on from there with the table just reached.
TEST(KeyPathMapping, ProcessKeypathRewritesPiecesAndMovesTheCursor)
{
    test::PersonDogFixture f;
    std::vector<std::string> pieces = {"owners", "pal2", "name"};
    size_t index = 0;
    KeyPathStep step = f.mapping.process_keypath(f.dog, pieces, index);
    EXPECT_TRUE(step.backlink);
    EXPECT_EQ(step.table.get(), f.person.get());
    EXPECT_EQ(step.column, size_t(test::p_dogs));
    EXPECT_EQ(step.type, type_LinkList);
    EXPECT_EQ(pieces, (std::vector<std::string>{"@links", "Person", "dogs", "pal2", "name"}));
    EXPECT_EQ(index, 3u);

    // "pal2" expands in the table reached, its first piece taken as written.
    step = f.mapping.process_keypath(f.person, pieces, index);
    EXPECT_EQ(step.column, size_t(test::p_best_friend));
    // Just the first of the two new pieces is used up, so index goes from 3 to 4 and the second
    // best_friend waits for the next call.
    EXPECT_EQ(pieces, (std::vector<std::string>{"@links", "Person", "dogs", "best_friend", "best_friend", "name"}));
    EXPECT_EQ(index, 4u);

    // A failed resolution keeps the substitution made before it.
    pieces = {"$pp", "nope"};
    index = 0;
    test::expect_error<std::logic_error>([&] { f.mapping.process_keypath(f.person, pieces, index); },
                                         "No property 'nope' on object of type 'Person'");
    // The empty alias $pp was erased, not replaced by an empty piece, so nope moved to position 0
    // and index did not have to change. A caller that needs the path as it was written must keep
    // its own copy.
    EXPECT_EQ(pieces, (std::vector<std::string>{"nope"}));
    EXPECT_EQ(index, 0u);
    EXPECT_TRUE(f.mapping.has_mapping(f.person, "$pp"));
}

// The prefix of the mapping is put before the class name written after @links to get the table
// name. Without one, class_Person has to be written in full; the fixture's mapping takes Person
// instead.
TEST(KeyPathMapping, BacklinkClassPrefixAndRestriction)
{
    test::PersonDogFixture f;
    parser::KeyPathMapping plain; // no prefix: the class name is the table name
    std::vector<std::string> pieces = {"@links", "class_Person", "dogs"};
    size_t index = 0;
    EXPECT_EQ(plain.process_keypath(f.dog, pieces, index).column, size_t(test::p_dogs));
    pieces = {"@links", "Person", "dogs"};
    index = 0;
    test::expect_error<std::logic_error>([&] { plain.process_keypath(f.dog, pieces, index); },
                                         "No property 'dogs' found in type 'Person' which links to type 'Dog'");

    // The restriction also covers backlinks reached through an alias: owners stands for
    // @links.Person.dogs and gives the same error text as the path written out.
    f.mapping.set_allow_backlinks(false);
    for (const char* path : {"@links.Person.dogs.name", "owners"}) {
        test::expect_error<parser::BacklinksRestrictedError>(
            [&] { PropertyExpression(f.dog_query, path, f.mapping); },
            "Querying over backlinks is disabled but backlinks were found in the inverse relationship of property "
            "'dogs' on type 'Person'");
    }
    // A bare "@links" finds no backlink, and an unknown one is reported as such.
    EXPECT_EQ(PropertyExpression(f.dog_query, "@links", f.mapping).link_chain.size(), 1u);
    test::expect_error<std::logic_error>([&] { PropertyExpression(f.dog_query, "@links.Person.age", f.mapping); },
                                         "No property 'age' found in type 'Person' which links to type 'Dog'");
}

// apply_link_chain puts each step except the last on the table's pending chain, because the last
// step is the column the operand itself reads. It returns the table it was given and adds to
// whatever is already pending instead of clearing it.
TEST(KeyPathMapping, ApplyLinkChainExtendsWhatIsPending)
{
    test::PersonDogFixture f;
    const PropertyExpression one(f.person_query, "age", f.mapping);
    const PropertyExpression two(f.dog_query, "@links.Person.dogs.age", f.mapping);

    // One step appends nothing, whatever is pending.
    f.person->link(test::p_dogs);
    EXPECT_EQ(parser::apply_link_chain(f.person, one.link_chain), f.person.get());
    EXPECT_EQ(f.person->pending_link_chain(), std::vector<size_t>{test::p_dogs});
    EXPECT_EQ(parser::apply_link_chain(f.person, {}), f.person.get());
    EXPECT_EQ(f.person->pending_link_chain(), std::vector<size_t>{test::p_dogs});

    // A backlink step finds its backlink column in the table the pending chain
    // reaches (Dog, through Person.dogs), not in the table it starts from.
    parser::apply_link_chain(f.person, two.link_chain);
    const std::vector<size_t> chain = f.person->take_link_chain();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[1], f.dog->get_spec().find_backlink_column(f.person->get_index_in_group(), test::p_dogs));
    EXPECT_EQ(f.person->get_link_chain_target(chain), f.person.get());
}

} // namespace
