/*
 * Turns type descriptions written in JavaScript into ObjectSchema values, describes those back to
 * JavaScript, and checks both directions along with the messages of refused descriptions. Script
 * text is evaluated in the test's context and passed to the parser, which returns the schema and
 * also fills two maps held by the fixture, one of property defaults and one of constructors, both
 * keyed by type name. The maps last for a whole test, so a later parse meets what an earlier one
 * left; the tests of class forms and of repeated names depend on that order.
 */
#include "js/value/js_schema.hpp"

#include "js/jsc/jsc_object.hpp"
#include "test/support/js_test_util.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace ombix;
using ombix::test_util::JsContext;

namespace {

class JsSchemaTest : public ::testing::Test {
protected:
    // The parentheses make the text an expression: without them "{name: 'T'}" would be read as a
    // block and "class Dog {}" as a declaration. A bare name such as "person" works too and gives
    // the value of that global.
    ObjectSchema parse(const std::string& script)
    {
        return js::Schema::parse_object_schema(m_ctx, m_ctx.eval("(" + script + ")"), m_defaults, m_constructors);
    }
    // Returns an empty string when the description parses. No row of the refusal table expects an
    // empty message, so a description wrongly accepted fails its row.
    std::string error_of(const std::string& script)
    {
        try {
            parse(script);
        }
        catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    // The global is overwritten at each call. JSON.stringify writes members in the order they were
    // added, so comparing its text checks that order as well as the values.
    std::string json(JSObjectRef object)
    {
        m_ctx.set_global("described", object);
        return m_ctx.eval_string("JSON.stringify(described)");
    }

    // Declared before the maps so that it is destroyed after them: members are destroyed in
    // reverse order, and the maps hold values of this context.
    JsContext m_ctx;
    js::TypeDefaults m_defaults;
    js::TypeConstructors m_constructors;
};

TEST_F(JsSchemaTest, PropertyDescriptionsGiveTypesAndReadBack)
{
    using T = PropertyType;
    // The type combines a base type with flags. Nullable on a list speaks of its elements:
    // 'int?[]' reads back as a list of int with optional true. A link to an object is nullable
    // with or without "?", so 'Dog' and 'Dog?' give the same result, and a "?" in the type
    // outweighs optional: false.
    struct Case {
        const char* description;
        PropertyType type;
        const char* object_type;
        const char* read_back;
    } cases[] = {
        {"'int'", T::Int, "", R"({"name":"p","type":"int","indexed":false,"optional":false})"},
        {"'bool'", T::Bool, "", R"({"name":"p","type":"bool","indexed":false,"optional":false})"},
        {"'float'", T::Float, "", R"({"name":"p","type":"float","indexed":false,"optional":false})"},
        {"'double?'", T::Double | T::Nullable, "", R"({"name":"p","type":"double","indexed":false,"optional":true})"},
        {"'string?'", T::String | T::Nullable, "", R"({"name":"p","type":"string","indexed":false,"optional":true})"},
        {"'data'", T::Data, "", R"({"name":"p","type":"data","indexed":false,"optional":false})"},
        {"'date'", T::Date, "", R"({"name":"p","type":"date","indexed":false,"optional":false})"},
        {"'int?[]'", T::Int | T::Nullable | T::Array, "",
         R"({"name":"p","type":"list","objectType":"int","indexed":false,"optional":true})"},
        {"'Dog'", T::Object | T::Nullable, "Dog",
         R"({"name":"p","type":"object","objectType":"Dog","indexed":false,"optional":true})"},
        {"'Dog?'", T::Object | T::Nullable, "Dog",
         R"({"name":"p","type":"object","objectType":"Dog","indexed":false,"optional":true})"},
        {"'Dog[]'", T::Object | T::Array, "Dog",
         R"({"name":"p","type":"list","objectType":"Dog","indexed":false,"optional":false})"},
        // "?" goes before "[]": this is a link to a type named int[].
        {"'int[]?'", T::Object | T::Nullable, "int[]",
         R"({"name":"p","type":"object","objectType":"int[]","indexed":false,"optional":true})"},
        {"{type: 'object', objectType: 'Dog'}", T::Object | T::Nullable, "Dog",
         R"({"name":"p","type":"object","objectType":"Dog","indexed":false,"optional":true})"},
        {"{type: 'list', objectType: 'Dog'}", T::Object | T::Array, "Dog",
         R"({"name":"p","type":"list","objectType":"Dog","indexed":false,"optional":false})"},
        {"{type: '[]', objectType: 'Dog'}", T::Object | T::Array, "Dog",
         R"({"name":"p","type":"list","objectType":"Dog","indexed":false,"optional":false})"},
        {"{type: '?', objectType: 'Dog'}", T::Object | T::Nullable, "Dog",
         R"({"name":"p","type":"object","objectType":"Dog","indexed":false,"optional":true})"},
        {"{type: 'linkingObjects', objectType: 'Person', property: 'dogs'}", T::LinkingObjects | T::Array, "Person",
         R"({"name":"p","type":"linkingObjects","objectType":"Person","property":"dogs","indexed":false,"optional":false})"},
        {"{type: 'int?', optional: false}", T::Int | T::Nullable, "",
         R"({"name":"p","type":"int","indexed":false,"optional":true})"},
        {"{type: 'int', optional: true, indexed: true}", T::Int | T::Nullable, "",
         R"({"name":"p","type":"int","indexed":true,"optional":true})"},
    };
    for (const Case& c : cases) {
        // The description becomes the value of p: 'int?[]' is parsed as {name: 'T', properties:
        // {p: 'int?[]'}}.
        const ObjectSchema schema = parse(std::string("{name: 'T', properties: {p: ") + c.description + "}}");
        // Linking objects are kept apart from stored properties. base_type drops the flags first,
        // since the row's type also carries Array.
        const std::vector<Property>& list =
            base_type(c.type) == T::LinkingObjects ? schema.computed_properties : schema.persisted_properties;
        // Ends the test here if the property landed in the other list, because the checks below
        // index element 0.
        ASSERT_EQ(list.size(), 1u) << c.description;
        EXPECT_EQ(int(list[0].type), int(c.type)) << c.description;
        EXPECT_EQ(list[0].object_type, c.object_type) << c.description;
        EXPECT_EQ(json(js::Schema::object_for_property(m_ctx, list[0])), c.read_back) << c.description;
    }
}

TEST_F(JsSchemaTest, RefusalsSayWhatIsWrong)
{
    // Here the description is the whole type, not one property as in the table above. A missing
    // name, properties or class schema is reported behind "Failed to read"; a wrong member inside
    // a property is reported without it. The short form 'list' and the object form {type: 'list'}
    // lack the same objectType but get different messages.
    struct Case {
        const char* description;
        const char* expected;
    } cases[] = {
        {"{name: 'T', properties: {p: ''}}", "Property 'T.p' must have a non-empty type"},
        {"{name: 'T', properties: {p: 'list?'}}", "List property 'T.p' cannot be optional"},
        {"{name: 'T', properties: {p: 'list[]'}}", "List property 'T.p' must have a non-list value type"},
        {"{name: 'T', properties: {p: 'list'}}", "List property T.p must specify 'objectType'"},
        {"{name: 'T', properties: {p: '[]'}}", "List property T.p must specify 'objectType'"},
        {"{name: 'T', properties: {p: 'object'}}", "Object property T.p must specify 'objectType'"},
        {"{name: 'T', properties: {p: 'linkingObjects'}}", "Linking objects property T.p must specify 'objectType'"},
        {"{name: 'T', properties: {p: 5}}", "JS value must be of type 'string', got (5)"},
        {"{name: 'T', properties: {p: {type: 5}}}", "type must be of type 'string', got (5)"},
        {"{name: 'T', properties: {p: {type: 'int', optional: 1}}}", "optional must be of type 'boolean', got (1)"},
        {"{name: 'T', properties: {p: {type: 'int', indexed: 'yes'}}}",
         "JS value must be of type 'boolean', got (yes)"},
        {"{name: 'T', properties: {p: {type: 'list'}}}", "objectType must be of type 'string', got (undefined)"},
        {"{name: 'T', properties: {p: {type: 'linkingObjects', objectType: 'P'}}}",
         "property must be of type 'string', got (undefined)"},
        {"{name: 'T', properties: [5]}", "JS value must be of type 'object', got (5)"},
        {"{name: 'T', properties: [{type: 'int'}]}", "name must be of type 'string', got (undefined)"},
        {"{name: 'T'}", "Failed to read ObjectSchema: properties must be of type 'object', got (undefined)"},
        {"{properties: {}}", "Failed to read ObjectSchema: name must be of type 'string', got (undefined)"},
        {"class Dog {}", "Failed to read Ombix object constructor must have a 'schema' property.: schema must be "
                         "of type 'object', got (undefined)"},
        {"{name: 'T', properties: {p: 'int'}, primaryKey: 'q'}",
         "Schema named 'T' specifies primary key of 'q' but does not declare a property of that name."},
        {"{name: 'T', properties: {p: 'int'}, primaryKey: null}", "JS value must be of type 'string', got (null)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of(c.description), c.expected) << c.description;
}

TEST_F(JsSchemaTest, PlainAndClassFormsGiveTheSameTypeAndReadBackAsWritten)
{
    // Person.schema is the very object parsed as the plain form, so a difference between the two
    // results can come only from the form.
    m_ctx.eval("var person = {name: 'Person', primaryKey: 'id', properties: {"
               "  id: 'int', name: {type: 'string', default: 'anon', indexed: true},"
               "  dogs: {type: 'list', objectType: 'Dog', default: []}, best: 'Dog',"
               "  parents: {type: 'linkingObjects', objectType: 'Person', property: 'children'},"
               "  children: 'Person[]', scores: 'double?[]'}};"
               "class Person {}; Person.schema = person;");
    const ObjectSchema plain = parse("person");
    // Must be checked before the class is parsed, which adds the entry for Person.
    EXPECT_TRUE(m_constructors.empty());
    const ObjectSchema from_class = parse("Person");
    EXPECT_EQ(plain, from_class);
    ASSERT_EQ(m_constructors.count("Person"), 1u);
    // Compares identity: the map holds the class itself, not a copy or its schema.
    EXPECT_EQ(m_ctx.eval("Person"), m_constructors.at("Person").get());

    EXPECT_EQ(plain.primary_key, "id");
    EXPECT_TRUE(plain.persisted_properties[0].is_primary);
    // Linking objects are computed, and listed after every persisted property.
    EXPECT_EQ(plain.computed_properties.size(), 1u);
    // parents is written before children and scores but comes back last, being computed. Defaults
    // do not appear in the description.
    EXPECT_EQ(json(js::Schema::object_for_object_schema(m_ctx, plain)),
              R"({"name":"Person","properties":{)"
              R"("id":{"name":"id","type":"int","indexed":false,"optional":false},)"
              R"("name":{"name":"name","type":"string","indexed":true,"optional":false},)"
              R"("dogs":{"name":"dogs","type":"list","objectType":"Dog","indexed":false,"optional":false},)"
              R"("best":{"name":"best","type":"object","objectType":"Dog","indexed":false,"optional":true},)"
              R"("children":{"name":"children","type":"list","objectType":"Person","indexed":false,"optional":false},)"
              R"("scores":{"name":"scores","type":"list","objectType":"double","indexed":false,"optional":true},)"
              R"("parents":{"name":"parents","type":"linkingObjects","objectType":"Person","property":"children",)"
              R"("indexed":false,"optional":false}},"primaryKey":"id"})");

    // Defaults are kept as given, for lists too, and untested.
    const js::PropertyDefaults& defaults = m_defaults.at("Person");
    // Of the seven properties only name and dogs give a default; the others have no entry at all.
    ASSERT_EQ(defaults.size(), 2u);
    m_ctx.set_global("name_default", defaults.at("name"));
    m_ctx.set_global("dogs_default", defaults.at("dogs"));
    EXPECT_EQ(m_ctx.eval_string("name_default + ',' + Array.isArray(dogs_default)"), "anon,true");
}

TEST_F(JsSchemaTest, ArraysKeepTheirOrderAndTheFirstTypeOfANameKeepsItsDefaults)
{
    // In the array form each element carries its own name. The names run b, a, so sorting them
    // would show.
    const ObjectSchema dog = parse("{name: 'Dog', properties: [{name: 'b', type: 'int', default: 1}, "
                                   "{name: 'a', type: 'string'}]}");
    ASSERT_EQ(dog.persisted_properties.size(), 2u);
    EXPECT_EQ(dog.persisted_properties[0].name, "b");
    EXPECT_EQ(dog.persisted_properties[1].name, "a");
    EXPECT_EQ(m_defaults.at("Dog").count("b"), 1u);

    // A second type named Dog, with a default for another property: the entry made by the first
    // parse must stay as it was, with b and without c.
    m_ctx.eval("class Dog {}; Dog.schema = {name: 'Dog', properties: {c: {type: 'int', default: 2}}};");
    parse("Dog");
    EXPECT_EQ(m_defaults.at("Dog").count("b"), 1u);
    EXPECT_EQ(m_defaults.at("Dog").count("c"), 0u);
    // A type without defaults still has its entry.
    parse("{name: 'Cat', properties: {}}");
    // count tells an empty entry from a missing one, for which at() would throw.
    EXPECT_EQ(m_defaults.count("Cat"), 1u);
    EXPECT_TRUE(m_defaults.at("Cat").empty());
}

} // namespace
