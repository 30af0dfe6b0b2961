#ifndef OMBIX_TEST_PARSER_SCHEMA_FIXTURE_HPP
#define OMBIX_TEST_PARSER_SCHEMA_FIXTURE_HPP

// Two object types as the object store names their tables ("class_" prefix):
// Person with a column of every value type, a link list and two links, and
// Dog with a link back and a link list of walkers. Every link gives its
// target a backlink column. A mapping set up as the binding sets one up, with
// aliases the key-path tests need.

#include "core/group/group.hpp"
#include "core/parser/keypath_mapping.hpp"
#include "core/parser/parser_utils.hpp"
#include "core/query/query.hpp"
#include "core/query/query_columns.hpp"
#include "core/query/query_description.hpp"
#include "core/table/link_view.hpp"
#include "core/table/table.hpp"

#include "test/support/group_test_util.hpp"
#include "test/support/person_dog_schema.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace ombix::test {

enum PersonCol : size_t {
    p_name,
    p_age,
    p_alive,
    p_height,
    p_weight,
    p_born,
    p_photo,
    p_misc,
    p_legacy,
    p_history,
    p_nick, // enumerated strings
    p_dogs,
    p_favourite,
    p_best_friend,
};
enum DogCol : size_t { d_name, d_age, d_weight, d_owner, d_walkers };

constexpr size_t num_persons = 4;
constexpr size_t num_dogs = 5;

struct PersonDogFixture {
    TempGroup group;
    TableRef person;
    TableRef dog;
    Query person_query;
    Query dog_query;
    parser::KeyPathMapping mapping;

    PersonDogFixture()
    {
        std::tie(person, dog) = add_person_dog_tables(*group, false);

        // Person r: age 10 r, best friend r + 1 (the last has none), dogs r
        // and r + 1, favourite dog r. Dog r: age r, owner r % 3, walked by
        // persons r % 4 and (r + 2) % 4.
        person->insert_empty_row(0, num_persons);
        dog->insert_empty_row(0, num_dogs);
        for (size_t r = 0; r < num_persons; ++r) {
            person->set_string(p_name, r, "p" + std::to_string(r));
            person->set_int(p_age, r, int64_t(10 * r));
            person->set_string(p_nick, r, r % 2 ? "odd" : "even");
            if (r + 1 < num_persons)
                person->set_link(p_best_friend, r, r + 1);
            person->set_link(p_favourite, r, r);
            LinkViewRef dogs = person->get_linklist(p_dogs, r);
            dogs->insert(0, r);
            dogs->insert(1, r + 1);
        }
        for (size_t r = 0; r < num_dogs; ++r) {
            dog->set_string(d_name, r, "d" + std::to_string(r));
            dog->set_int(d_age, r, int64_t(r));
            dog->set_link(d_owner, r, r % 3);
            LinkViewRef walkers = dog->get_linklist(d_walkers, r);
            walkers->insert(0, r % 4);
            walkers->insert(1, (r + 2) % 4);
        }
        person->optimize(true);
        person_query = Query(*person);
        dog_query = Query(*dog);

        mapping.set_backlink_class_prefix("class_");
        mapping.add_mapping(dog, "owners", "@links.Person.dogs");
        mapping.add_mapping(person, "pal", "best_friend");
        mapping.add_mapping(person, "pal2", "best_friend.best_friend");
        mapping.add_mapping(person, "self", "self.name");
        mapping.add_mapping(person, "bare", "@links");
        mapping.add_mapping(person, "$pp", "");
        mapping.add_mapping(dog, "$dd", "");
    }

    Query& query_on(const std::string& type) { return type == "Person" ? person_query : dog_query; }
};

/// The rows `query` finds, in order.
inline std::vector<size_t> found_rows(Query& query)
{
    std::vector<size_t> found;
    for (size_t r = query.find(0); r != Table::npos; r = query.find(r + 1))
        found.push_back(r);
    return found;
}

/// Sets the link, or clears it for none.
inline void set_link_or_null(Table& table, size_t col, size_t row, std::optional<size_t> target)
{
    if (target)
        table.set_link(col, row, *target);
    else
        table.nullify_link(col, row);
}

/// Steps as "Table.column:Type" joined by " / "; a backlink step starts with
/// "<", a bare "@links" reads "Table.@links:LinkList".
inline std::string describe_steps(const std::vector<parser::KeyPathStep>& steps)
{
    std::string text;
    for (const parser::KeyPathStep& step : steps) {
        if (!text.empty())
            text += " / ";
        if (step.backlink)
            text += "<";
        text += std::string(parser::printable_table_name(*step.table)) + "." + parser::step_column_name(step) + ":" +
                parser::data_type_name(step.type);
    }
    return text;
}

/// Expects `body` to throw exactly E (or a class derived from it) with `message`.
template <class E, class F>
void expect_error(F&& body, const std::string& message)
{
    try {
        body();
        ADD_FAILURE() << "no exception; expected: " << message;
    }
    catch (const E& e) {
        EXPECT_EQ(e.what(), message);
    }
}

/// Builds, as the query builder does, the operand of a resolved path's last
/// step on the table its getter returns (`getter` is called once per operand)
/// and answers the operand's description; "" when no operand reads that
/// column (Mixed, DateTime and Table columns, a bare "@links": the factory
/// refuses it). Then makes the factory refuse a column of the wrong type.
/// Checks the table's pending link chain before, between and after: empty,
/// every step but the last, empty again, errors included.
template <class Getter>
std::string build_last_operand(Getter&& getter, const std::vector<parser::KeyPathStep>& chain, Table& base)
{
    EXPECT_TRUE(base.pending_link_chain().empty());
    const parser::KeyPathStep& last = chain.back();
    Table* table = getter();
    EXPECT_EQ(table, &base);
    EXPECT_EQ(table->pending_link_chain().size(), chain.size() - 1);
    SerialisationState state;
    std::string description;
    if (last.backlink) {
        description = table->backlink_operand(*last.table, last.column).describe(state);
    }
    else if (last.column == parser::KeyPathStep::npos) {
        EXPECT_THROW(table->column_operand<Link>(last.column), LogicError);
    }
    else {
        switch (last.type) {
            case type_Int:
                description = table->column_operand<long long>(last.column).describe(state);
                break;
            case type_Bool:
                description = table->column_operand<bool>(last.column).describe(state);
                break;
            case type_Float:
                description = table->column_operand<float>(last.column).describe(state);
                break;
            case type_Double:
                description = table->column_operand<double>(last.column).describe(state);
                break;
            case type_Timestamp:
                description = table->column_operand<Timestamp>(last.column).describe(state);
                break;
            case type_String:
                description = table->column_operand<StringData>(last.column).describe(state);
                break;
            case type_Binary:
                description = table->column_operand<BinaryData>(last.column).describe(state);
                break;
            case type_Link:
            case type_LinkList:
                description = table->column_operand<Link>(last.column).describe(state);
                break;
            default:
                EXPECT_THROW(table->column_operand<long long>(last.column), LogicError);
        }
    }
    EXPECT_TRUE(base.pending_link_chain().empty());

    table = getter();
    if (last.type == type_Double)
        EXPECT_THROW(table->column_operand<float>(last.column), LogicError);
    else
        EXPECT_THROW(table->column_operand<double>(last.column), LogicError);
    EXPECT_TRUE(base.pending_link_chain().empty());
    return description;
}

} // namespace ombix::test

#endif
