/*
 * Exercises the tables that hold access grants, and the functions that fill them. A grant is
 * reached from a class or file object through its list of permission objects, each of which links
 * to a role and holds one boolean per privilege; users are members of roles. The tests write
 * through the grant and role functions and read back with class_grants or as a dump of the whole
 * group, which also shows unwanted extra rows. Each test makes its own groups, so none depends on
 * another.
 */
#include "sync/permissions.hpp"

#include "core/exceptions.hpp"
#include "sync/object.hpp"
#include "test/support/applier_test_util.hpp"
#include "test/support/group_test_util.hpp"
#include "test/support/message_of.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace ombix;
using namespace ombix::sync;

namespace test_permissions {

namespace {

constexpr size_t npos = Table::npos;

// The masks of the permission objects in a class's list, as "role=mask" in
// list order.
std::string class_grants(Group& group, const char* class_name)
{
    // The path is the class row by name, then its list, then each permission object's role; the
    // mask is rebuilt from the boolean columns. A class without a row gives its own text, so it
    // can be told from one with an empty list, which gives an empty string.
    TableRef classes = group.get_table_by_name("class___Class");
    TableRef permission = group.get_table_by_name("class___Permission");
    TableRef role = group.get_table_by_name("class___Role");
    const size_t row = classes->find_first_string(classes->get_column_index("name"), class_name);
    if (row == npos)
        return "no class object";
    const PermissionColumns cols(*permission);
    LinkViewRef list = classes->get_linklist(classes->get_column_index("permissions"), row);
    std::string out;
    for (size_t i = 0; i < list->size(); ++i) {
        const size_t grant = list->get(i);
        const size_t role_row = permission->get_link(cols.role, grant);
        out += (i ? " " : "") + std::string(role->get_string(role->get_column_index("name"), role_row)) + "=" +
               std::to_string(cols.privileges_of(*permission, grant));
    }
    return out;
}

TEST(Permissions, SchemaIsCreatedOnceWhateverIsThere)
{
    test::TempGroup group;
    // A user table made earlier, without its role link, is completed.
    create_table_with_primary_key(*group, "class___User", type_String, "id");
    create_permission_tables(*group);
    const std::string schema = test::dump_group(*group);
    // The number after a column name is its type: User's id, made as a string above, shows 2, the
    // role link 12 and the link lists 13. User and its key entry come first because that table
    // existed before the call, and role is appended after id.
    EXPECT_EQ(schema, "class___User: id:2 role:12?\n"
                      "pk: pk_table:2 pk_property:2\n"
                      "  0: '__User' 'id'\n"
                      "  1: '__Role' 'name'\n"
                      "  2: '__Ombix' 'id'\n"
                      "  3: '__Class' 'name'\n"
                      "class___Role: name:2 members:13\n"
                      "class___Permission: role:12? canRead:1 canUpdate:1 canDelete:1 canSetPermissions:1 "
                      "canQuery:1 canCreate:1 canModifySchema:1\n"
                      "class___Ombix: id:0 permissions:13\n"
                      "class___Class: name:2 permissions:13\n");
    create_permission_tables(*group);
    EXPECT_EQ(test::dump_group(*group), schema);
    // Every link of the schema is weak: removing a role removes no user.
    TableRef user = group->get_table_by_name("class___User");
    EXPECT_EQ(user->get_link_target_table(1), group->get_table_by_name("class___Role").get());
}

TEST(Permissions, DefaultsPermissiveOrNot)
{
    for (bool permissive : {true, false}) {
        SCOPED_TRACE(permissive);
        test::TempGroup group;
        create_default_permissions(*group, permissive);
        // The flag changes the mask on these four classes and decides whether a file object
        // exists, while __Permission gets 35 either way.
        const std::string classes = permissive ? "everyone=59" : "everyone=17";
        for (const char* name : {"__User", "__Role", "__Ombix", "__Class"})
            EXPECT_EQ(class_grants(*group, name), classes) << name;
        EXPECT_EQ(class_grants(*group, "__Permission"), "everyone=35");

        TableRef file = group->get_table_by_name("class___Ombix");
        if (permissive) {
            ASSERT_EQ(file->size(), 1u);
            EXPECT_EQ(file->get_int(0, 0), 0);
            LinkViewRef list = file->get_linklist(1, 0);
            ASSERT_EQ(list->size(), 1u);
            TableRef permission = group->get_table_by_name("class___Permission");
            // 127 is 1111111 in binary: all seven privilege booleans are set.
            EXPECT_EQ(PermissionColumns(*permission).privileges_of(*permission, list->get(0)), 127u);
        }
        else {
            EXPECT_EQ(file->size(), 0u);
        }

        // Again: nothing is added, and a file object is left as it is.
        const std::string before = test::dump_group(*group);
        create_default_permissions(*group, permissive);
        EXPECT_EQ(test::dump_group(*group), before);
    }
}

TEST(Permissions, GrantsOverwriteAndZeroRemoves)
{
    test::TempGroup group;
    create_default_permissions(*group, false);
    grant_class_privileges(*group, "Dog", "owners", CanRead | CanDelete);
    grant_class_privileges(*group, "Dog", "everyone", CanQuery);
    EXPECT_EQ(class_grants(*group, "Dog"), "owners=5 everyone=16");

    // A new mask replaces the old one: owners goes from 5 to 2, not to 7, and keeps its place
    // ahead of everyone in the list.
    grant_class_privileges(*group, "Dog", "owners", CanUpdate);
    EXPECT_EQ(class_grants(*group, "Dog"), "owners=2 everyone=16");

    TableRef permission = group->get_table_by_name("class___Permission");
    const size_t objects = permission->size();
    // A zero mask takes the grant out of the list and also deletes the permission object itself,
    // hence one row fewer. This may renumber rows of that table, which is why other lists are read
    // again below.
    grant_class_privileges(*group, "Dog", "owners", 0);
    EXPECT_EQ(class_grants(*group, "Dog"), "everyone=16");
    EXPECT_EQ(permission->size(), objects - 1);
    // The other lists still name the objects they named.
    EXPECT_EQ(class_grants(*group, "__Permission"), "everyone=35");
    EXPECT_EQ(class_grants(*group, "__User"), "everyone=17");

    const std::string before = test::dump_group(*group);
    // With no grant left to remove, the call must not add an empty permission object either.
    grant_class_privileges(*group, "Dog", "owners", 0);
    EXPECT_EQ(test::dump_group(*group), before);
}

TEST(Permissions, RolesAndMembers)
{
    test::TempGroup group;
    create_permission_tables(*group);
    // The result is the role's row number; asking for "a" again finds row 0 instead of adding
    // another role.
    EXPECT_EQ(ensure_role(*group, "a"), 0u);
    EXPECT_EQ(ensure_role(*group, "b"), 1u);
    EXPECT_EQ(ensure_role(*group, "a"), 0u);

    // Users are created on first mention, ann as row 0 and bob as row 1, and a repeated membership
    // is dropped, so b lists [0,1] after three calls.
    add_role_member(*group, "ann", "b");
    add_role_member(*group, "ann", "b");
    add_role_member(*group, "bob", "b");
    add_role_member(*group, "bob", "c"); // a new role
    TableRef role = group->get_table_by_name("class___Role");
    EXPECT_EQ(test::dump_row(*role, 1), " 'b' [0,1]");
    EXPECT_EQ(test::dump_row(*role, 2), " 'c' [1]");
    EXPECT_EQ(test::dump_row(*role, 0), " 'a' []");
    EXPECT_EQ(group->get_table_by_name("class___User")->size(), 2u);
}

TEST(Permissions, FindPermissionsColumn)
{
    test::TempGroup group;
    TableRef dog = create_table_with_primary_key(*group, "class_Dog", type_Int, "id");
    EXPECT_EQ(find_permissions_column(*group, *dog), npos); // no permission table yet
    create_permission_tables(*group);
    TableRef other = create_table(*group, "class_Other");
    // Neither this list nor the next column counts: the list points at another table, and the
    // other is a single link. With id as column 0 they take 1 and 2, so acl is 3, and it wins over
    // acl2 as the first match.
    dog->add_column_link(type_LinkList, "others", *other, link_Weak);
    dog->add_column_link(type_Link, "one", *group->get_table_by_name("class___Permission"), link_Weak);
    EXPECT_EQ(find_permissions_column(*group, *dog), npos);
    dog->add_column_link(type_LinkList, "acl", *group->get_table_by_name("class___Permission"), link_Weak);
    dog->add_column_link(type_LinkList, "acl2", *group->get_table_by_name("class___Permission"), link_Weak);
    EXPECT_EQ(find_permissions_column(*group, *dog), 3u);
}

TEST(Permissions, PrivilegesRoundTripAndNullsCountAsFalse)
{
    test::TempGroup group;
    create_permission_tables(*group);
    TableRef permission = group->get_table_by_name("class___Permission");
    permission->insert_empty_row(0);
    const PermissionColumns cols(*permission);
    ASSERT_TRUE(cols.complete());
    // Seven booleans give 128 masks. The same row is reused, so each write must also clear bits:
    // going from 3 to 4 turns two columns off and one on.
    for (uint32_t mask = 0; mask < 128; ++mask) {
        write_privileges(*permission, 0, mask);
        ASSERT_EQ(cols.privileges_of(*permission, 0), mask);
    }

    // A file whose booleans are nullable reads a null as no privilege.
    TableRef loose = group->add_table("loose");
    loose->add_column(type_Int, "role");
    for (const char* name : {"canRead", "canUpdate", "canDelete", "canSetPermissions", "canQuery", "canCreate",
                             "canModifySchema"})
        loose->add_column(type_Bool, name, true);
    loose->insert_empty_row(0);
    const PermissionColumns loose_cols(*loose);
    EXPECT_EQ(loose_cols.privileges_of(*loose, 0), 0u);
    loose->set_bool(loose_cols.can_query, 0, true);
    EXPECT_EQ(loose_cols.privileges_of(*loose, 0), uint32_t(CanQuery));
    // Looking up the columns in a table that lacks them does not throw; complete() is what reports
    // it.
    EXPECT_FALSE(PermissionColumns(*group->get_table_by_name("class___Role")).complete());
}

TEST(Permissions, DetachedGroup)
{
    // A default-constructed group is attached to no file, and each function must report that as a
    // LogicError with this text.
    Group detached;
    const std::string detached_text = "Detached accessor";
    EXPECT_EQ(test::message_of<LogicError>([&] { create_permission_tables(detached); }), detached_text);
    EXPECT_EQ(test::message_of<LogicError>([&] { create_default_permissions(detached, true); }), detached_text);
    EXPECT_EQ(test::message_of<LogicError>([&] { grant_class_privileges(detached, "A", "r", 1); }), detached_text);
    EXPECT_EQ(test::message_of<LogicError>([&] { ensure_role(detached, "r"); }), detached_text);
    EXPECT_EQ(test::message_of<LogicError>([&] { add_role_member(detached, "u", "r"); }), detached_text);
}

} // namespace

} // namespace test_permissions
