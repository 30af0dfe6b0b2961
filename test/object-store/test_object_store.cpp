/*
 * Pins down the lookups that lead from an object type to its table, its primary key and its
 * properties. The name test works on strings alone, while the table tests build a temporary group
 * by hand with plain table calls, so the lookups meet a known layout. The column test first lists
 * columns that must yield no property and then compares every field of those that must yield one.
 */
#include "object-store/src/object_store.hpp"

#include "core/table/descriptor.hpp"
#include "core/exceptions.hpp"
#include "test/support/group_test_util.hpp"

#include <gtest/gtest.h>

using namespace ombix;

namespace {

TEST(ObjectStoreNames, TableNamesAndObjectTypes)
{
    EXPECT_EQ(ObjectStore::table_name_for_object_type("Dog"), "class_Dog");
    EXPECT_EQ(ObjectStore::table_name_for_object_type(""), "class_");
    EXPECT_EQ(ObjectStore::object_type_for_table_name("class_Dog"), "Dog");
    EXPECT_EQ(ObjectStore::object_type_for_table_name("class___User"), "__User");

    // The bare prefix still counts as a class table, so the result is empty but not null; null is
    // kept for names that belong to no object type.
    const StringData empty = ObjectStore::object_type_for_table_name("class_");
    EXPECT_FALSE(empty.is_null());
    EXPECT_EQ(empty.size(), 0u);
    // The prefix has to match in full and in case: "class" lacks the underscore and "Class_Dog"
    // differs in one capital.
    for (const char* name : {"pk", "metadata", "class", "Class_Dog", "clas_Dog"})
        EXPECT_TRUE(ObjectStore::object_type_for_table_name(name).is_null()) << name;
    EXPECT_TRUE(ObjectStore::object_type_for_table_name(StringData()).is_null());
}

TEST(ObjectStoreTables, LookupsAndPrimaryKeys)
{
    test::TempGroup group;
    EXPECT_FALSE(ObjectStore::table_for_object_type(*group, "Dog"));
    EXPECT_EQ(ObjectStore::get_primary_key_for_object(*group, "Dog"), ""); // no "pk" table

    TableRef dog = group->add_table("class_Dog");
    EXPECT_EQ(ObjectStore::table_for_object_type(*group, "Dog").get(), dog.get());

    TableRef pk = group->add_table("pk");
    pk->add_column(type_String, "pk_table");
    pk->add_column(type_String, "pk_property");
    // Column 0 holds the type and column 1 its key property. "Dog" sits in the second row, so a
    // lookup that took the first row would give "name" instead of "id".
    pk->insert_empty_row(0, 2);
    pk->set_string(0, 0, "Cat");
    pk->set_string(1, 0, "name");
    pk->set_string(0, 1, "Dog");
    pk->set_string(1, 1, "id");
    EXPECT_EQ(ObjectStore::get_primary_key_for_object(*group, "Dog"), "id");
    EXPECT_EQ(ObjectStore::get_primary_key_for_object(*group, "Cat"), "name");
    EXPECT_EQ(ObjectStore::get_primary_key_for_object(*group, "Cow"), "");

    Group detached;
    // The unary plus turns each lambda into a plain function pointer; two bare lambdas have
    // different types and could not share one braced list.
    for (auto call : {+[](Group& g) { ObjectStore::table_for_object_type(g, "Dog"); },
                      +[](Group& g) { ObjectStore::get_primary_key_for_object(g, "Dog"); }}) {
        try {
            call(detached);
            ADD_FAILURE() << "no error";
        }
        catch (const LogicError& e) {
            EXPECT_EQ(e.kind(), LogicError::detached_accessor);
        }
    }
}

TEST(ObjectStoreTables, PropertyForColumnSkipsHiddenColumns)
{
    test::TempGroup group;
    TableRef t = group->add_table("class_T");
    TableRef other = group->add_table("other");
    t->add_column(type_Int, "!OID");
    // Points at the subtable of the table column added last, so each `sub->add_column` below
    // belongs to the nearest `t->add_column` above it.
    DescriptorRef sub;
    t->add_column(type_Table, "values", &sub);
    sub->add_column(type_Int, "!ARRAY_VALUE", true);
    t->add_column(type_Table, "two", &sub);
    sub->add_column(type_Int, "!ARRAY_VALUE");
    sub->add_column(type_Int, "b");
    t->add_column(type_Table, "renamed", &sub);
    sub->add_column(type_Int, "value");
    t->add_column(type_Table, "empty", &sub);
    t->add_column_link(type_Link, "self", *t, link_Weak);
    t->add_column_link(type_LinkList, "out", *other, link_Weak);
    t->add_column(type_String, "s", true);
    t->add_search_index(t->get_column_index("s"));

    EXPECT_FALSE(ObjectStore::property_for_column(*t, 0));
    for (const char* hidden : {"two", "renamed", "empty"})
        EXPECT_FALSE(ObjectStore::property_for_column(*t, t->get_column_index(hidden))) << hidden;

    struct Case {
        const char* name;
        PropertyType type;
        // Empty for "out" as well: its target table is named "other", which has no class prefix
        // and so no object type.
        const char* object_type;
        bool indexed;
    };
    const Case cases[] = {
        {"values", PropertyType::Int | PropertyType::Nullable | PropertyType::Array, "", false},
        {"self", PropertyType::Object | PropertyType::Nullable, "T", false},
        {"out", PropertyType::Object | PropertyType::Array, "", false},
        {"s", PropertyType::String | PropertyType::Nullable, "", true},
    };
    for (const Case& c : cases) {
        const size_t col = t->get_column_index(c.name);
        util::Optional<Property> p = ObjectStore::property_for_column(*t, col);
        // Has to stop the test on failure, because `p` is dereferenced right after.
        ASSERT_TRUE(p) << c.name;
        EXPECT_EQ(p->name, c.name);
        EXPECT_EQ(p->type, c.type) << c.name;
        EXPECT_EQ(p->object_type, c.object_type) << c.name;
        EXPECT_EQ(p->is_indexed, c.indexed) << c.name;
        EXPECT_FALSE(p->is_primary);
        EXPECT_TRUE(p->link_origin_property_name.empty());
        EXPECT_EQ(p->table_column, col);
    }
}

} // namespace
