/*
 * Checks the text forms of property types, the equality of properties, and the reading of a
 * property type from a table column. The first tests work on values alone; the column tests build
 * tables in a TempGroup and pass their descriptor to property_type_for_column. Types are often
 * written as raw bytes, in which 0x40 marks nullable and 0x80 marks a list, added to the number of
 * the base type.
 */
#include "object-store/src/property.hpp"

#include "core/table/descriptor.hpp"
#include "test/support/group_test_util.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace ombix;

namespace test_property {

namespace {

constexpr PropertyType Nullable = PropertyType::Nullable;
constexpr PropertyType Array = PropertyType::Array;

// Nullability does not show in the text, so 0x06 and 0x46 both give "double". The list flag
// replaces the name of the type by "array", except for linking objects, which keep their own name
// under each flag.
TEST(PropertyType, TextOfEveryTypeAndFlagCombination)
{
    struct Case {
        uint8_t type;
        const char* text;
    };
    const Case cases[] = {
        {0x00, "int"},    {0x01, "bool"},   {0x02, "string"},          {0x03, "data"},
        {0x04, "date"},   {0x05, "float"},  {0x06, "double"},          {0x07, "object"},
        {0x08, "linking objects"},          {0x09, "any"},             {0x46, "double"},
        {0x48, "linking objects"},          {0x88, "linking objects"}, {0xC8, "linking objects"},
        {0x80, "array"},  {0xC0, "array"},  {0x87, "array"},           {0xC9, "array"},
    };
    // The byte is printed as an int because a stream would show a uint8_t as a character.
    for (const Case& c : cases)
        EXPECT_STREQ(string_for_property_type(PropertyType(c.type)), c.text) << int(c.type);
}

// Unlike string_for_property_type, this form names the element of a list and the target type of a
// link. Nullability is left out here too, so a list of optional doubles reads "array<double>".
TEST(PropertyType, TypeStringShowsObjectTypesAndListElements)
{
    struct Case {
        Property property;
        const char* text;
    };
    const Case cases[] = {
        {Property("a", PropertyType::Object | Nullable, "Dog"), "<Dog>"},
        {Property("a", PropertyType::Object | Array, "Dog"), "array<Dog>"},
        {Property("a", PropertyType::LinkingObjects | Array, "Dog", "owner"), "linking objects<Dog>"},
        {Property("a", PropertyType::LinkingObjects, "Dog", "owner"), "linking objects<Dog>"},
        {Property("a", PropertyType::Double | Nullable | Array), "array<double>"},
        {Property("a", PropertyType::Int | Array), "array<int>"},
        {Property("a", PropertyType::String | Nullable), "string"},
        {Property("a", PropertyType::Date), "date"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.property.type_string(), c.text);
}

TEST(Property, EqualityIgnoresColumnAndIndexFlagOfPrimaryKeys)
{
    Property a("x", PropertyType::Int);
    Property b = a;
    // The column is where a property happens to be stored, not part of what it is, so a bound and
    // an unbound copy compare equal.
    b.table_column = 7;
    EXPECT_EQ(a, b);

    // A primary key is indexed anyway, so its own index flag makes no difference; for the ordinary
    // property below it does.
    Property key_indexed("x", PropertyType::Int, true, true);
    Property key_plain("x", PropertyType::Int, true, false);
    EXPECT_EQ(key_indexed, key_plain);

    Property indexed("x", PropertyType::Int, false, true);
    EXPECT_NE(a, indexed);
    EXPECT_NE(a, key_plain);

    // These vary the name, the nullable flag, the list flag, and the type with its target or
    // origin property, each compared with the plain int "x".
    const Property differing[] = {
        Property("y", PropertyType::Int),
        Property("x", PropertyType::Int | Nullable),
        Property("x", PropertyType::Int | Array),
        Property("x", PropertyType::Object | Nullable, "T"),
        Property("x", PropertyType::LinkingObjects | Array, "", "o"),
    };
    for (const Property& other : differing)
        EXPECT_NE(a, other) << other.type_string();
    EXPECT_NE(Property("x", PropertyType::Object | Nullable, "T"), Property("x", PropertyType::Object | Nullable, "U"));
}

TEST(PropertyType, ForColumnOfEveryColumnKind)
{
    test::TempGroup group;
    TableRef target = group->add_table("class_Target");
    TableRef t = group->add_table("class_T");
    struct Case {
        const char* name;
        // The base type plus flags: "strings?" is 0x02 + 0x40 + 0x80 = 0xC2. A single link reads
        // as nullable, 0x47, while a list of links has only the list flag, 0x87.
        uint8_t expected;
    };
    t->add_column(type_Int, "int");
    t->add_column(type_Int, "int?", true);
    t->add_column(type_Bool, "bool");
    t->add_column(type_String, "string?", true);
    t->add_column(type_Binary, "data");
    t->add_column(type_Timestamp, "date?", true);
    t->add_column(type_Float, "float");
    t->add_column(type_Double, "double?", true);
    t->add_column(type_Mixed, "any");
    t->add_column_link(type_Link, "link", *target, link_Weak);
    t->add_column_link(type_LinkList, "list", *target, link_Weak);
    // Receives the descriptor of each new subtable column, through which its element column is
    // then added.
    DescriptorRef sub;
    // The outer column's nullability is ignored; the element's counts.
    t->add_column(type_Table, "strings?", &sub, true);
    sub->add_column(type_String, "!ARRAY_VALUE", true);
    t->add_column(type_Table, "ints", &sub, true);
    sub->add_column(type_Int, "!ARRAY_VALUE", false);
    // A string column that became enumerated still reads as a string.
    t->add_column(type_String, "enum");
    // Equal strings in ten rows, followed by the optimize call, turn "enum" into an enumerated
    // column.
    t->insert_empty_row(0, 10);
    t->optimize(true);

    const Case cases[] = {
        {"int", 0x00},    {"int?", 0x40},     {"bool", 0x01},     {"string?", 0x42}, {"data", 0x03},
        {"date?", 0x44},  {"float", 0x05},    {"double?", 0x46},  {"any", 0x09},     {"link", 0x47},
        {"list", 0x87},   {"strings?", 0xC2}, {"ints", 0x80},     {"enum", 0x02},
    };
    // Makes sure that the column really changed its kind; otherwise the "enum" case would only
    // repeat the plain string case.
    ASSERT_EQ(t->get_spec().get_column_type(t->get_column_index("enum")), col_type_StringEnum);
    DescriptorRef desc = t->get_descriptor();
    for (const Case& c : cases)
        EXPECT_EQ(int(property_type_for_column(*desc, t->get_column_index(c.name))), c.expected) << c.name;
}

// Files of the oldest formats may hold old date-time columns, which no property
// type stores: reading their type is an error naming the column, not an abort.
TEST(PropertyType, ForOldDateTimeColumnIsAClearError)
{
    test::TempGroup group;
    TableRef t = group->add_table("class_Event");
    t->add_column(type_Int, "id");
    t->add_column(type_OldDateTime, "when", true);
    DescriptorRef desc = t->get_descriptor();
    try {
        // Column 1 is asked for, so the message has to name "when" and not "id". If nothing is
        // thrown, FAIL reports it.
        property_type_for_column(*desc, 1);
        FAIL() << "no error";
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Column 'when' of table 'class_Event' has a type (7) that no property type can hold.");
    }
}

} // namespace

} // namespace test_property
