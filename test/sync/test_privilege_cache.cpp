/*
 * Checks how one user's effective privileges are worked out at file, class and object level, and
 * how long the answers are kept. At each level the masks of the grants naming a role the user
 * belongs to are ORed together. The fixture supplies users, roles and two classes, and the tests
 * add grants before or between queries on PrivilegeCache objects, each bound to one group and one
 * user name.
 */
#include "sync/privilege_cache.hpp"

#include "core/exceptions.hpp"
#include "sync/object.hpp"
#include "sync/permissions.hpp"
#include "test/support/group_test_util.hpp"
#include "test/support/message_of.hpp"

#include <string>

#include <gtest/gtest.h>

using namespace ombix;
using namespace ombix::sync;

namespace {

// The answer for a class that keeps no per-object list: ANDed with another mask, it leaves that
// mask unchanged.
constexpr uint32_t all_bits = ~uint32_t(0);

// A file with default grants, users "ann" (everyone, editors), "bob"
// (everyone) and "eve" (no role), and classes Dog (objects with their own
// permissions, list "acl") and Cat (no per-object permissions).
class PrivilegeCacheTest : public ::testing::Test {
protected:
    test::TempGroup m_group;
    TableRef m_dog;

    void SetUp() override
    {
        Group& group = *m_group;
        // The permission tables must exist first, because the acl column links to one of them.
        create_default_permissions(group, true);
        add_role_member(group, "ann", "everyone");
        add_role_member(group, "ann", "editors");
        add_role_member(group, "bob", "everyone");
        TableRef users = group.get_table_by_name("class___User");
        TableInfoCache user_cache(group);
        // eve is created directly, since add_role_member would give her a role.
        create_object_with_primary_key(user_cache, *users, StringData("eve"));

        m_dog = create_table_with_primary_key(group, "class_Dog", type_Int, "id");
        m_dog->add_column_link(type_LinkList, "acl", *group.get_table_by_name("class___Permission"), link_Weak);
        TableInfoCache cache(group);
        // Key 1 lands in row 0 and key 2 in row 1, so acl(0) in the tests belongs to ObjectID(0,
        // 1).
        for (int64_t id : {1, 2})
            create_object_with_primary_key(cache, *m_dog, util::Optional<int64_t>(id));
        create_table_with_primary_key(group, "class_Cat", type_Int, "id");
    }

    LinkViewRef acl(size_t row)
    {
        return m_dog->get_linklist(1, row);
    }
};

TEST_F(PrivilegeCacheTest, FileAndClassPrivilegesByRole)
{
    Group& group = *m_group;
    grant_class_privileges(group, "Dog", "everyone", CanRead);
    grant_class_privileges(group, "Dog", "editors", CanUpdate | CanCreate);

    // eve exists without a role and nobody has no user object at all; both must end up with
    // nothing.
    PrivilegeCache ann(group, "ann"), bob(group, "bob"), eve(group, "eve"), nobody(group, "nobody");
    EXPECT_EQ(ann.file_privileges(), 127u);
    EXPECT_EQ(ann.class_privileges("Dog"), uint32_t(CanRead | CanUpdate | CanCreate)); // both roles
    EXPECT_EQ(bob.class_privileges("Dog"), uint32_t(CanRead));
    EXPECT_EQ(bob.class_privileges("__Permission"), 35u);
    EXPECT_EQ(bob.class_privileges("__Role"), 59u);
    // Not a member of the role the lists name: nothing anywhere.
    for (PrivilegeCache* cache : {&eve, &nobody}) {
        EXPECT_EQ(cache->file_privileges(), 0u);
        EXPECT_EQ(cache->class_privileges("Dog"), 0u);
        EXPECT_EQ(cache->class_privileges("__User"), 0u);
    }
    // No class object: 0.
    EXPECT_EQ(ann.class_privileges("Cat"), 0u);
}

TEST(PrivilegeCache, RestrictiveDefaultsGiveNoFilePrivileges)
{
    test::TempGroup group;
    create_default_permissions(*group, false);
    add_role_member(*group, "ann", "everyone");
    PrivilegeCache ann(*group, "ann");
    // The role matches, but restrictive defaults make no file object, so there is no list to read.
    EXPECT_EQ(ann.file_privileges(), 0u);
    EXPECT_EQ(ann.class_privileges("__Class"), 17u);
}

TEST_F(PrivilegeCacheTest, ObjectPrivileges)
{
    Group& group = *m_group;
    set_role_privileges(group, *acl(0), "editors", CanRead | CanDelete);
    set_role_privileges(group, *acl(0), "everyone", CanQuery);

    PrivilegeCache ann(group, "ann"), bob(group, "bob");
    // ann is in both roles: 5 from editors and 16 from everyone give 21.
    EXPECT_EQ(ann.object_privileges("Dog", ObjectID(0, 1)), uint32_t(CanRead | CanDelete | CanQuery));
    EXPECT_EQ(bob.object_privileges("Dog", ObjectID(0, 1)), uint32_t(CanQuery));
    // An empty list grants nothing, whereas a class without such a list, like Cat, does not
    // restrict its objects, even for a key that was never created.
    EXPECT_EQ(ann.object_privileges("Dog", ObjectID(0, 2)), 0u);  // an empty list
    EXPECT_EQ(ann.object_privileges("Dog", ObjectID(0, 99)), 0u); // no such object
    EXPECT_EQ(ann.object_privileges("Cat", ObjectID(0, 1)), all_bits);
    EXPECT_EQ(ann.object_privileges("Cat", ObjectID(0, 12345)), all_bits);
    EXPECT_EQ(ann.object_privileges("Nothing", ObjectID(0, 1)), 0u);
}

TEST_F(PrivilegeCacheTest, ResultsLastUntilCleared)
{
    Group& group = *m_group;
    PrivilegeCache ann(group, "ann");
    // This grant is made after the cache object but before its first query, and still counts:
    // answers are worked out on demand.
    set_role_privileges(group, *acl(0), "editors", CanRead);
    EXPECT_EQ(ann.file_privileges(), 127u);
    EXPECT_EQ(ann.object_privileges(std::string("Dog"), ObjectID(0, 1)), uint32_t(CanRead));
    EXPECT_EQ(ann.class_privileges("__Role"), 59u);
    // Missing class objects are not kept.
    EXPECT_EQ(ann.class_privileges("Dog"), 0u);

    TableRef file = group.get_table_by_name("class___Ombix");
    // The sources of all three stored answers are changed here, yet the old values must come back
    // until clear(). Dog's class mask differs: its earlier 0 was not stored, so the new grant
    // shows at once.
    file->get_linklist(1, 0)->clear();
    set_role_privileges(group, *acl(0), "editors", CanUpdate);
    grant_class_privileges(group, "__Role", "everyone", CanQuery);
    grant_class_privileges(group, "Dog", "everyone", CanRead);
    EXPECT_EQ(ann.file_privileges(), 127u);
    // The class names given earlier were temporaries; the entries keep their own.
    EXPECT_EQ(ann.object_privileges(std::string("Dog"), ObjectID(0, 1)), uint32_t(CanRead));
    EXPECT_EQ(ann.class_privileges("__Role"), 59u);
    EXPECT_EQ(ann.class_privileges("Dog"), uint32_t(CanRead));

    ann.clear();
    EXPECT_EQ(ann.file_privileges(), 0u);
    EXPECT_EQ(ann.object_privileges("Dog", ObjectID(0, 1)), uint32_t(CanUpdate));
    EXPECT_EQ(ann.class_privileges("__Role"), uint32_t(CanQuery));
}

TEST(PrivilegeCache, MissingSchemaGivesNothing)
{
    test::TempGroup group;
    PrivilegeCache cache(*group, "ann");
    EXPECT_EQ(cache.file_privileges(), 0u);
    EXPECT_EQ(cache.class_privileges("Dog"), 0u);
    Group detached;
    // Construction must succeed on a detached group; it is the queries that throw.
    PrivilegeCache on_detached(detached, "ann");
    EXPECT_EQ(test::message_of<LogicError>([&] { on_detached.file_privileges(); }), "Detached accessor");
    EXPECT_EQ(test::message_of<LogicError>([&] { on_detached.class_privileges("A"); }), "Detached accessor");
}

} // namespace
