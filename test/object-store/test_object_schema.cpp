/*
 * Checks which errors validate reports for an object schema, how properties are looked up by name,
 * and whether the tables of a file are read back as the types they stand for. The validation tests
 * build schemas in memory, name the type under test T, and compare the whole list of messages
 * through errors_of, so order counts. The reading tests share a fixture that lays out tables by
 * hand, hidden columns included, and compare the result with expected_person and expected_dog.
 */
#include "object-store/src/object_schema.hpp"

#include "core/table/descriptor.hpp"
#include "core/exceptions.hpp"
#include "test/support/group_test_util.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/schema.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ombix;

namespace test_object_schema {

namespace {

constexpr PropertyType Nullable = PropertyType::Nullable;
constexpr PropertyType Array = PropertyType::Array;

Property primary(std::string name, PropertyType type)
{
    return Property(std::move(name), type, true);
}
Property indexed(std::string name, PropertyType type)
{
    return Property(std::move(name), type, false, true);
}
// Nullable is part of a valid link, since a single link without it is reported as an error. A list
// of objects is the other way round and must not have it.
Property link(std::string name, std::string target)
{
    return Property(std::move(name), PropertyType::Object | Nullable, std::move(target));
}
Property list(std::string name, std::string target)
{
    return Property(std::move(name), PropertyType::Object | Array, std::move(target));
}
// The flags argument replaces the default Array as a whole, so a caller that wants both writes
// Array | Nullable.
Property backlinks(std::string name, std::string origin_type, std::string origin_property,
                   PropertyType flags = Array)
{
    return Property(std::move(name), PropertyType::LinkingObjects | flags, std::move(origin_type),
                    std::move(origin_property));
}

// The errors `ObjectSchema::validate` reports for type "T" of `schema`.
std::vector<std::string> errors_of(const Schema& schema)
{
    std::vector<ObjectSchemaValidationException> errors;
    // Just the type T is validated, with the schema passed along to look up the types it links to.
    // The schema must contain T, as the result of find is dereferenced at once.
    schema.find("T")->validate(schema, errors);
    std::vector<std::string> texts;
    for (const auto& e : errors)
        texts.push_back(e.what());
    return texts;
}

// The other type, "O", that links of type "T" point to.
ObjectSchema origin_type(std::vector<Property> properties)
{
    return ObjectSchema("O", std::move(properties));
}

TEST(ObjectSchemaValidation, MessagesOfEveryPropertyCheck)
{
    struct Case {
        const char* what;
        Schema schema;
        std::vector<std::string> errors;
    };
    // One mistake may give several messages: an empty origin name is reported as missing and again
    // as the nonexistent property 'O.'. Persisted properties come before computed ones, as T.i
    // before T.from. In the messages the type name leaves out Nullable, so Data | Nullable reads
    // as data; Int | Array is written array<int>, while Object | Array is plain array.
    const Case cases[] = {
        {"valid types of every kind",
         {ObjectSchema("T", {primary("id", PropertyType::String | Nullable), indexed("d", PropertyType::Date),
                             indexed("b", PropertyType::Bool), link("o", "O"), list("l", "O"),
                             Property("n", PropertyType::Double | Nullable | Array)},
                       {backlinks("from", "O", "to")}),
          origin_type({list("to", "T")})},
         {}},
        {"linking objects that are not an array report only that",
         {ObjectSchema("T", {}, {backlinks("from", "O", "to", PropertyType::Required)}),
          origin_type({link("to", "T")})},
         {"Linking Objects property 'T.from' must be an array."}},
        {"nullable linking objects",
         {ObjectSchema("T", {}, {backlinks("from", "O", "to", Array | Nullable)}), origin_type({link("to", "T")})},
         {"Property 'T.from' of type 'linking objects' cannot be nullable."}},
        {"nullable list of objects",
         {ObjectSchema("T", {Property("l", PropertyType::Object | Array | Nullable, "O")}), origin_type({})},
         {"Property 'T.l' of type 'array' cannot be nullable."}},
        {"required link",
         {ObjectSchema("T", {Property("o", PropertyType::Object, "O")}), origin_type({})},
         {"Property 'T.o' of type 'object' must be nullable."}},
        {"link without object type",
         {ObjectSchema("T", {link("o", "")})},
         {"Property 'T.o' of type 'object' has unknown object type ''"}},
        {"link to a missing type",
         {ObjectSchema("T", {list("o", "Nowhere")})},
         {"Property 'T.o' of type 'array' has unknown object type 'Nowhere'"}},
        {"primary keys of other types than int and string",
         {ObjectSchema("T", {primary("b", PropertyType::Bool)})},
         {"Property 'T.b' of type 'bool' cannot be made the primary key."}},
        {"the flags of a primary key are not looked at",
         {ObjectSchema("T", {primary("i", PropertyType::Int | Array)})},
         {}},
        {"two primary keys",
         {ObjectSchema("T", {primary("a", PropertyType::Int), primary("b", PropertyType::String)})},
         {"Properties 'b' and 'a' are both marked as the primary key of 'T'."}},
        {"three primary keys: each is reported with the one before",
         {ObjectSchema("T", {primary("a", PropertyType::Int), primary("b", PropertyType::Int),
                             primary("c", PropertyType::Int)})},
         {"Properties 'b' and 'a' are both marked as the primary key of 'T'.",
          "Properties 'c' and 'b' are both marked as the primary key of 'T'."}},
        {"indexes only on int, bool, string and date (flags aside)",
         {ObjectSchema("T", {indexed("f", PropertyType::Float), indexed("s", PropertyType::String | Array),
                             indexed("x", PropertyType::Data | Nullable)})},
         {"Property 'T.f' of type 'float' cannot be indexed.",
          "Property 'T.x' of type 'data' cannot be indexed."}},
        {"origin property names",
         {ObjectSchema("T", {Property("i", PropertyType::Int, "", "from")}, {backlinks("from", "O", "")}),
          origin_type({link("to", "T")})},
         {"Property 'T.i' of type 'int' cannot have an origin property name.",
          "Property 'T.from' of type 'linking objects' must have an origin property name.",
          "Property 'O.' declared as origin of linking objects property 'T.from' does not exist"}},
        {"object types of values; a list shows its element type here only",
         {ObjectSchema("T", {Property("i", PropertyType::Int, "O"), Property("l", PropertyType::Int | Array, "O")}),
          origin_type({})},
         {"Property 'T.i' of type 'int' cannot have an object type.",
          "Property 'T.l' of type 'array<int>' cannot have an object type."}},
        {"origin property missing",
         {ObjectSchema("T", {}, {backlinks("from", "O", "to")}), origin_type({})},
         {"Property 'O.to' declared as origin of linking objects property 'T.from' does not exist"}},
        {"origin property that is not a link",
         {ObjectSchema("T", {}, {backlinks("from", "O", "to")}), origin_type({Property("to", PropertyType::Int)})},
         {"Property 'O.to' declared as origin of linking objects property 'T.from' is not a link"}},
        {"origin property that links elsewhere",
         {ObjectSchema("T", {}, {backlinks("from", "O", "to")}), origin_type({link("to", "O")})},
         {"Property 'O.to' declared as origin of linking objects property 'T.from' links to type 'O'"}},
        {"origin found among the computed properties of the origin type",
         {ObjectSchema("T", {link("back", "O")}, {backlinks("from", "O", "to")}),
          ObjectSchema("O", {}, {backlinks("to", "T", "back")})},
         {"Property 'O.to' declared as origin of linking objects property 'T.from' is not a link"}},
        {"one property with several problems reports them in check order",
         {ObjectSchema("T", {Property("f", PropertyType::Float | Nullable, true, true)})},
         {"Property 'T.f' of type 'float' cannot be made the primary key.",
          "Property 'T.f' of type 'float' cannot be indexed."}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errors_of(c.schema), c.errors) << c.what;
}

TEST(ObjectSchemaValidation, PrimaryKeyName)
{
    ObjectSchema missing("T", {Property("a", PropertyType::Int)});
    // The name is set after construction, because the constructor derives it from the marked
    // properties and here there are none.
    missing.primary_key = "id";
    EXPECT_EQ(errors_of(Schema{missing}), std::vector<std::string>{"Specified primary key 'T.id' does not exist."});

    // A key that names an existing property not marked primary is not reported.
    ObjectSchema unmarked("T", {Property("id", PropertyType::Int)});
    unmarked.primary_key = "id";
    EXPECT_EQ(errors_of(Schema{unmarked}), std::vector<std::string>{});

    // The constructor takes the first property marked primary.
    ObjectSchema two("T", {Property("a", PropertyType::Int), primary("b", PropertyType::Int),
                           primary("c", PropertyType::String)});
    // Property a comes earlier but is not marked, so b is taken, and c is then reported against
    // it.
    EXPECT_EQ(two.primary_key, "b");
    EXPECT_EQ(errors_of(Schema{two}),
              std::vector<std::string>{"Properties 'c' and 'b' are both marked as the primary key of 'T'."});
}

TEST(ObjectSchema, PropertyLookupAndComputedProperties)
{
    // The name b stands in both lists, so the lookups show which list wins; c is the computed
    // property at position 1.
    ObjectSchema os("T", {Property("a", PropertyType::Int), Property("b", PropertyType::Bool)},
                    {backlinks("b", "O", "to"), backlinks("c", "O", "to")});
    EXPECT_EQ(os.property_for_name("a"), &os.persisted_properties[0]);
    EXPECT_EQ(os.property_for_name("b"), &os.persisted_properties[1]); // persisted first
    EXPECT_EQ(os.property_for_name("c"), &os.computed_properties[1]);
    EXPECT_EQ(os.property_for_name("d"), nullptr);
    // A null name finds nothing, just like an unknown one.
    EXPECT_EQ(os.property_for_name(StringData()), nullptr);
    // The argument is a fresh Property and not the element of the list, so the answer cannot come
    // from comparing addresses.
    EXPECT_TRUE(os.property_is_computed(backlinks("c", "O", "to")));
    EXPECT_FALSE(os.property_is_computed(os.persisted_properties[1]));

    os.primary_key = "a";
    // Assigning the name does not mark the property by itself; this call carries the name over to
    // is_primary.
    os.set_primary_key_property();
    EXPECT_TRUE(os.persisted_properties[0].is_primary);
    ObjectSchema other = os;
    EXPECT_EQ(os, other);
    // Dropping one computed property must be enough to make the two unequal, so the comparison has
    // to cover more than the persisted ones.
    other.computed_properties.pop_back();
    EXPECT_NE(os, other);
}

// The tables of a file, built with the storage core the way the object store lays
// them out, are read back as the object schemas they were made for.
class ObjectSchemaFromGroup : public ::testing::Test {
protected:
    test::TempGroup m_group;

    void SetUp() override
    {
        Group& g = *m_group;
        // Tables are numbered in the order they are added: pk 0, metadata 1, class_Person 2,
        // class_Dog 3 and NotAType 4. The tests pass 2 and 3 to the constructor, so a table added
        // in between would shift those numbers.
        TableRef pk = g.add_table("pk");
        pk->add_column(type_String, "pk_table");
        pk->add_column(type_String, "pk_property");
        pk->add_search_index(0);
        TableRef metadata = g.add_table("metadata");
        metadata->add_column(type_Int, "version");

        // The tables are all made before their link columns, since Person and Dog link to each
        // other and a link column needs its target table to exist.
        TableRef person = g.add_table("class_Person");
        TableRef dog = g.add_table("class_Dog");
        TableRef plain = g.add_table("NotAType");

        person->add_column(type_String, "name");
        person->add_search_index(0);
        person->add_column(type_Int, "!OID"); // hidden: never a property
        person->add_column(type_Int, "age", true);
        person->add_column_link(type_LinkList, "dogs", *dog, link_Weak);
        DescriptorRef sub;
        // A subtable with the single column !ARRAY_VALUE is read as a list of values, and that
        // column being nullable makes the property nullable. The variable sub receives the
        // subtable's descriptor and is used again for the next such column.
        person->add_column(type_Table, "nicknames", &sub);
        sub->add_column(type_String, "!ARRAY_VALUE", true);
        person->add_column(type_Table, "pairs", &sub); // not a list of values: hidden
        sub->add_column(type_Int, "a");
        sub->add_column(type_Int, "b");
        person->add_column(type_Timestamp, "born", true);
        // Column 6 is born: the hidden columns, !OID at 1 and pairs at 5, count too.
        person->add_search_index(6);

        dog->add_column_link(type_Link, "owner", *person, link_Weak);
        dog->add_column(type_Double, "weight");
        dog->add_column_link(type_Link, "elsewhere", *plain, link_Weak);

        // The pk table holds the type name without its class_ prefix, and the name of the key
        // property. Dog gets no row and so has no primary key.
        pk->insert_empty_row(0, 1);
        pk->set_string_unique(0, 0, "Person");
        pk->set_string(1, 0, "name");
    }

    static ObjectSchema expected_person()
    {
        std::vector<Property> props = {primary("name", PropertyType::String),
                                       Property("age", PropertyType::Int | Nullable),
                                       list("dogs", "Dog"),
                                       Property("nicknames", PropertyType::String | Nullable | Array),
                                       indexed("born", PropertyType::Date | Nullable)};
        // The primary key's column has a search index as well, which the helper primary does not
        // ask for.
        props[0].is_indexed = true;
        // The gaps are the hidden columns 1 and 5: table_column is the place in the table, not in
        // the list of properties.
        const size_t columns[] = {0, 2, 3, 4, 6};
        for (size_t i = 0; i < props.size(); ++i)
            props[i].table_column = columns[i];
        return ObjectSchema("Person", props);
    }

    static ObjectSchema expected_dog()
    {
        // A link to a table outside the object store has an empty object type.
        std::vector<Property> props = {link("owner", "Person"), Property("weight", PropertyType::Double),
                                       link("elsewhere", "")};
        for (size_t i = 0; i < props.size(); ++i)
            props[i].table_column = i;
        return ObjectSchema("Dog", props);
    }

    static void expect_same(const ObjectSchema& read, const ObjectSchema& expected)
    {
        EXPECT_EQ(read, expected);
        // Stops here if the counts differ, as the loop indexes both lists with the same i.
        ASSERT_EQ(read.persisted_properties.size(), expected.persisted_properties.size());
        for (size_t i = 0; i < read.persisted_properties.size(); ++i) {
            const Property& p = read.persisted_properties[i];
            // Column and index are checked on their own, so that the result does not depend on
            // whether the comparison of whole schemas looks at them.
            EXPECT_EQ(p.table_column, expected.persisted_properties[i].table_column) << p.name;
            EXPECT_EQ(p.is_indexed, expected.persisted_properties[i].is_indexed) << p.name;
        }
        // Dog.owner links to Person, yet no computed property comes of it: the tables are read
        // back as persisted properties alone.
        EXPECT_TRUE(read.computed_properties.empty());
    }
};

TEST_F(ObjectSchemaFromGroup, ReadsByIndexAndByNameFromAReopenedFile)
{
    // The process id keeps test processes that run side by side from sharing the file.
    const std::string copy =
        std::string(::testing::TempDir()) + "ombix_object_schema_" + std::to_string(::getpid()) + ".ombix";
    std::remove(copy.c_str());
    m_group->write_to_file(copy);
    Group reopened(copy);
    // On POSIX systems an open file stays readable after its name is removed, so nothing is left
    // behind if a check below fails.
    std::remove(copy.c_str());

    for (Group* g : {&*m_group, &reopened}) {
        expect_same(ObjectSchema(*g, "Person", 2), expected_person());
        expect_same(ObjectSchema(*g, "Dog", 3), expected_dog());
        // An index that is not known, size_t(-1), or one past the five tables, such as 99, must
        // lead to a search by name.
        expect_same(ObjectSchema(*g, "Dog", size_t(-1)), expected_dog());
        expect_same(ObjectSchema(*g, "Dog", 99), expected_dog());
    }

    // The object schemas read back validate as a schema once the foreign link is gone.
    ObjectSchema dog = ObjectSchema(reopened, "Dog", 3);
    // This takes off the property elsewhere, whose empty object type validation would report as
    // unknown.
    dog.persisted_properties.pop_back();
    Schema({ObjectSchema(reopened, "Person", 2), dog}).validate();
}

TEST_F(ObjectSchemaFromGroup, MissingTableAndDetachedGroup)
{
    try {
        ObjectSchema(*m_group, "Cat", size_t(-1));
        FAIL() << "no error";
    }
    catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Object type 'Cat' has no table.");
    }
    Group detached;
    try {
        ObjectSchema(detached, "Dog", 0);
        FAIL() << "no error";
    }
    catch (const LogicError& e) {
        EXPECT_EQ(e.kind(), LogicError::detached_accessor);
    }
}

TEST_F(ObjectSchemaFromGroup, OldDateTimeColumnIsAnErrorNotAnAbort)
{
    // Dog alone gets the column of the old date type, so a failure of that one type can be told
    // from a failure of the whole file.
    m_group->get_table_by_name("class_Dog")->add_column(type_OldDateTime, "born");
    EXPECT_THROW(ObjectSchema(*m_group, "Dog", 3), std::runtime_error);
    // The other types of the file stay readable.
    expect_same(ObjectSchema(*m_group, "Person", 2), expected_person());
}

} // namespace

} // namespace test_object_schema
