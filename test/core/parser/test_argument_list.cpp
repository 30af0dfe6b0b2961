// The placeholders of a query given as a list of C++ values: every kind of
// value where its type is compared, and the refusals of a missing placeholder
// or a value of another kind.

#include "core/parser/argument_list.hpp"
#include "core/parser/parser.hpp"
#include "core/parser/query_builder.hpp"
#include "test/core/parser/schema_fixture.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace ombix::test {
namespace {

using query_builder::ArgumentList;

// Deriving from both the fixture and the test class gives each TEST_F freshly filled tables, so
// the columns one test writes are not seen by the other.
struct ArgumentListTest : PersonDogFixture, ::testing::Test {
    // Applies the parsed text to a new, unconditioned query on Person and returns the matching
    // rows in ascending order. An exception from parsing or from a placeholder leaves before any
    // row is searched, which is what the refusal test relies on.
    std::vector<size_t> build(const std::string& text, ArgumentList& arguments)
    {
        Query query(*person);
        query_builder::apply_predicate(query, parser::parse(text).predicate, &arguments, mapping);
        return found_rows(query);
    }
};

TEST_F(ArgumentListTest, EachKindOfValueFindsItsRows)
{
    // Person r: weight 1.5 r, born r seconds, alive and a photo {r} for even rows.
    for (size_t r = 0; r < num_persons; ++r) {
        // Weights become 0, 1.5, 3 and 4.5, so a bound of 2 separates rows 0 and 1 from rows 2 and
        // 3, whether it is given as 2.0 or as the integer 2.
        person->set_double(p_weight, r, 1.5 * double(r));
        person->set_timestamp(p_born, r, Timestamp(int64_t(r), 0));
        person->set_bool(p_alive, r, r % 2 == 0);
        // The single byte is the row number itself, so a binary argument holding the byte 2 can
        // match row 2 and no other.
        const char photo[] = {char(r)};
        if (r % 2 == 0)
            person->set_binary(p_photo, r, BinaryData(photo, 1));
    }
    // Placeholders are numbered by position in the list, not by where they stand in the text. In
    // the last case $1 is null and $0 is 5: rows 0 to 2 have a best friend, rows 1 to 3 are older
    // than 5, and both hold for 1 and 2.
    struct Case {
        const char* query;
        ArgumentList arguments;
        std::vector<size_t> rows;
    } cases[] = {
        {"name == $0 OR name == $1", {std::string("p2"), "p3"}, {2, 3}},
        {"age >= $0 AND age < $1", {int64_t(10), 30}, {1, 2}},
        {"weight > $0", {2.0}, {2, 3}},
        // An integer reads as a floating-point number.
        {"weight > $0 AND height == $1", {2, 0}, {2, 3}},
        {"alive == $0", {false}, {1, 3}},
        {"born > $0", {Timestamp(1, 0)}, {2, 3}},
        {"photo == $0", {ArgumentList::Binary{std::string(1, '\2')}}, {2}},
        {"favourite == $0", {ArgumentList::Object{dog.get(), 3}}, {3}},
        {"best_friend == $0", {null()}, {3}},
        {"best_friend != $1 AND age > $0", {5, null()}, {1, 2}},
    };
    // The loop takes a mutable reference because build needs a non-const argument list.
    for (Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(build(c.query, c.arguments), c.rows);
    }
}

TEST_F(ArgumentListTest, AMissingPlaceholderOrAValueOfAnotherKindIsRefused)
{
    // Each case sets exactly one of the two message pointers and leaves the other null; that
    // choice also decides which exception type is expected.
    struct Case {
        const char* query;
        ArgumentList arguments;
        // The whole text, whose ending depends on how many values were given: "($0)" for one, "($0
        // to $1)" for two.
        const char* out_of_range;
        const char* invalid_argument; // after what the placeholder was compared with
    } cases[] = {
        {"age == $0", {}, "Request for argument at index 0 but no arguments are provided", nullptr},
        {"age == $1", {1}, "Request for argument at index 1 but only 1 argument is provided ($0)", nullptr},
        {"age == $2 OR age == $0", {1, 2},
         "Request for argument at index 2 but only 2 arguments are provided ($0 to $1)", nullptr},
        {"age == $0", {1.5}, nullptr, "$0 with property 'age' of type 'Int': Argument $0 is not an integer"},
        {"age == $0", {"10"}, nullptr, "$0 with property 'age' of type 'Int': Argument $0 is not an integer"},
        {"weight == $0", {"1"}, nullptr, "$0 with property 'weight' of type 'Double': Argument $0 is not a number"},
        {"name == $1", {"p1", 1}, nullptr, "$1 with property 'name' of type 'String': Argument $1 is not a string"},
        {"alive == $0", {1}, nullptr, "$0 with property 'alive' of type 'Bool': Argument $0 is not a bool"},
        {"photo == $0", {"\1"}, nullptr,
         "$0 with property 'photo' of type 'Binary': Argument $0 is not binary data"},
        {"born == $0", {0}, nullptr, "$0 with property 'born' of type 'Timestamp': Argument $0 is not a timestamp"},
        {"favourite == $0", {3}, nullptr, "$0 with property 'favourite' of type 'Link': Argument $0 is not an object"},
        {"dogs.@sum.age > $0", {"x"}, nullptr, "$0 with 'dogs.@sum.age': Argument $0 is not an integer"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.query);
        // The shared beginning "Cannot compare " is added here for the wrong-kind cases, while the
        // text for a missing index is compared as it stands.
        if (c.out_of_range)
            expect_error<std::out_of_range>([&] { build(c.query, c.arguments); }, c.out_of_range);
        else
            expect_error<std::invalid_argument>([&] { build(c.query, c.arguments); },
                                                std::string("Cannot compare ") + c.invalid_argument);
    }
}

} // namespace
} // namespace ombix::test
