// The object store's tables in a synchronised file: creations are logged as
// instructions, tables without an integer key get their object-identity
// column, primary keys are recorded with the tables only, and a partially
// synchronised file's user gets its roles and privileges.

#include "object-store/src/object_store.hpp"

#include "sync/object.hpp"
#include "sync/privilege_cache.hpp"
#include "test/support/message_of.hpp"
#include "test/support/object_store_test_util.hpp"
#include "test/support/sync_history_test_util.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ombix;
using T = PropertyType;

namespace test_object_store_sync_tables {
namespace {

// The three classes differ in their key: Person has a string key, Dog has none and holds a
// nullable link to Person, and Counter has an integer key. The expectations below depend on those
// differences, so a changed property here means changing the expected instructions, columns and
// keys too.
Schema person_dog_counter()
{
    return Schema{
        ObjectSchema("Person", {{"name", T::String, true}, {"age", T::Int}}),
        ObjectSchema("Dog", {{"name", T::String}, Property("owner", T::Object | T::Nullable, "Person")}),
        ObjectSchema("Counter", {{"id", T::Int, true}, {"count", T::Int}}),
    };
}

// Applies `target` to the file's current schema in one write transaction;
// the version committed.
uint64_t apply(test::SyncFile& file, Schema& target, SchemaMode mode = SchemaMode::Automatic,
               const util::Optional<std::string>& sync_user = util::none)
{
    // The existing schema is read inside the write transaction, so the computed changes match the
    // state they are applied to. The target version is fixed at 1, so a later call on the same
    // file moves it to no higher version.
    return test::commit_write(file, [&](Group& group) {
        const Schema existing = ObjectStore::schema_from_group(group);
        ObjectStore::apply_schema_changes(group, ObjectStore::get_schema_version(group), target, 1, mode,
                                          existing.compare(target), sync_user);
    });
}

TEST(ObjectStoreSyncTables, CreationIsLoggedAndTablesGetObjectIdentities)
{
    test::SyncFile file;
    Schema schema = person_dog_counter();
    const uint64_t version = apply(file, schema);

    // The order matters: the tables come first, in name order, then the columns of each table.
    // Dog's link column can therefore name Person, whose table already exists by then. A primary
    // key belongs to its AddTable line and gets no AddColumn line, which is why Person lists only
    // age and Counter only count.
    const std::vector<std::string> expected = {
        "AddTable Counter key id 0",
        "AddTable Dog",
        "AddTable Person key name 2",
        "SelectTable Counter",
        "AddColumn count 0",
        "SelectTable Dog",
        "AddColumn name 2",
        "AddColumn owner 12 nullable -> Person",
        "SelectTable Person",
        "AddColumn age 0",
    };
    EXPECT_EQ(test::changeset_lines(test::stored_changeset(file.history(), version)), expected);

    // The cast drops const, but this is a read transaction and the checks only read. The group and
    // its tables may be used only until end_read().
    Group& group = const_cast<Group&>(file.sg().begin_read());
    // The object identity comes first, except where an integer key is the identity.
    EXPECT_EQ(test::columns_of(*group.get_table_by_name("class_Counter")), "id int idx, count int");
    EXPECT_EQ(test::columns_of(*group.get_table_by_name("class_Dog")), "!OID int idx, name string, owner ->class_Person");
    EXPECT_EQ(test::columns_of(*group.get_table_by_name("class_Person")), "!OID int idx, name string idx, age int");
    // Dog has no primary key, so it is absent from the list rather than shown with an empty one.
    EXPECT_EQ(test::primary_keys_of(group), "Counter.id Person.name");
    // The identity column is no property: the file reads back as the schema.
    EXPECT_EQ(ObjectStore::schema_from_group(group), person_dog_counter());
    file.sg().end_read();

    // Applying the same schema again changes nothing and logs nothing.
    Schema again = person_dog_counter();
    const uint64_t next = apply(file, again);
    // The second commit still yields a version whose changeset can be looked up; that changeset
    // must hold no instructions.
    EXPECT_EQ(test::changeset_lines(test::stored_changeset(file.history(), next)), std::vector<std::string>{});
}

TEST(ObjectStoreSyncTables, PrimaryKeyRecordsAreNotWrittenBesideTheTables)
{
    test::SyncFile file;
    Schema schema = person_dog_counter();
    apply(file, schema);
    // The three calls try to add a key, clear one and move one to another property. The check runs
    // in the same transaction and must still find the keys that were set when the tables were
    // created.
    test::commit_write(file, [&](Group& group) {
        ObjectStore::set_primary_key_for_object(group, "Dog", "name");
        ObjectStore::set_primary_key_for_object(group, "Person", "");
        ObjectStore::set_primary_key_for_object(group, "Counter", "count");
        EXPECT_EQ(test::primary_keys_of(group), "Counter.id Person.name");
    });

    // A local file's records are written as asked.
    test::TempSharedGroup local;
    local.write([&](Group& group) {
        Schema target = person_dog_counter();
        // The local file starts empty, so the changes are computed against an empty Schema and the
        // old version is not_versioned.
        ObjectStore::apply_schema_changes(group, ObjectStore::not_versioned, target, 1, SchemaMode::Automatic,
                                          Schema().compare(target));
        ObjectStore::set_primary_key_for_object(group, "Dog", "name");
        ObjectStore::set_primary_key_for_object(group, "Person", "");
        // Here the calls take effect: the keys begin as Counter.id and Person.name, then Dog gains
        // name and Person loses its entry.
        EXPECT_EQ(test::primary_keys_of(group), "Counter.id Dog.name");
    });
}

// Every client names a class's objects by their primary key: a migration
// that would change it is refused with a message that says so, and the file
// keeps its keys.
TEST(ObjectStoreSyncTables, MigrationsCannotChangeAPrimaryKey)
{
    test::SyncFile file;
    Schema schema = person_dog_counter();
    apply(file, schema);
    struct Case {
        const char* what;
        const char* type;
        // Edits only primary_key; the loop below brings the is_primary flags into line with it.
        std::function<void(ObjectSchema&)> change;
        std::string message;
    };
    const std::string why = ": the primary key of a synchronized class cannot change.";
    // Together the cases replace a key, remove one and add a first one. The messages write an
    // absent key as none, without quotes, on either side.
    const Case cases[] = {
        {"another property", "Counter", [](ObjectSchema& o) { o.primary_key = "count"; },
         "Cannot change the primary key of class 'Counter' from 'id' to 'count'" + why},
        {"none", "Person", [](ObjectSchema& o) { o.primary_key = ""; },
         "Cannot change the primary key of class 'Person' from 'name' to none" + why},
        {"a first one", "Dog", [](ObjectSchema& o) { o.primary_key = "name"; },
         "Cannot change the primary key of class 'Dog' from none to 'name'" + why},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Schema base = person_dog_counter();
        // The classes are copied into a vector so that one can be edited before the target Schema
        // is built from them.
        std::vector<ObjectSchema> types(base.begin(), base.end());
        for (ObjectSchema& type : types) {
            if (type.name == c.type) {
                c.change(type);
                // The flags must agree with primary_key. For Counter, id loses its flag and count
                // gains it; for Person the key is empty, no property name matches, and every flag
                // becomes false.
                for (Property& property : type.persisted_properties)
                    property.is_primary = property.name == type.primary_key;
            }
        }
        Schema target(types);
        Group& group = file.sg().begin_write();
        const Schema existing = ObjectStore::schema_from_group(group);
        bool migrated = false;
        EXPECT_EQ(test::message_of<std::logic_error>([&] {
                      // The file is at version 1 after the first apply, and asking for version 2
                      // makes this a migration. The last argument is the migration callback, which
                      // merely records that it ran.
                      ObjectStore::apply_schema_changes(group, 1, target, 2, SchemaMode::Automatic,
                                                        existing.compare(target), util::none,
                                                        [&] { migrated = true; });
                  }),
                  c.message);
        // The refusal has to come before the callback, so that no migration code runs for a change
        // that cannot be made.
        EXPECT_FALSE(migrated);
        // message_of has caught the exception, but the write transaction is still open. Rolling it
        // back lets the next case begin its own write from the same unchanged file.
        file.sg().rollback();
    }
    Group& group = const_cast<Group&>(file.sg().begin_read());
    EXPECT_EQ(test::primary_keys_of(group), "Counter.id Person.name");
    EXPECT_EQ(ObjectStore::schema_from_group(group), person_dog_counter());
    file.sg().end_read();
}

TEST(ObjectStoreSyncTables, PartialSyncUserGetsRolesAndPrivileges)
{
    test::SyncFile file;
    Schema schema = person_dog_counter();
    // Passing a user is what sets this call apart from those in the other tests: roles and users
    // are set up along with the schema.
    apply(file, schema, SchemaMode::AdditiveOnly, std::string("alice"));
    // A second user, and the first again: nothing is made twice.
    Schema again = person_dog_counter();
    // Bob arrives when the class tables already exist, whereas alice was there when they were
    // created. Both must end up with the same result.
    apply(file, again, SchemaMode::AdditiveOnly, std::string("bob"));
    apply(file, again, SchemaMode::AdditiveOnly, std::string("alice"));

    Group& group = const_cast<Group&>(file.sg().begin_read());
    TableRef roles = group.get_table_by_name("class___Role");
    TableRef users = group.get_table_by_name("class___User");
    ASSERT_TRUE(roles && users);
    for (const char* identity : {"alice", "bob"}) {
        SCOPED_TRACE(identity);
        // Each user has a role of their own, named by prefixing the identity: alice gets
        // "__User:alice".
        const std::string role_name = std::string("__User:") + identity;
        const size_t name_col = roles->get_column_index("name");
        const size_t role = roles->find_first_string(name_col, role_name);
        ASSERT_NE(role, Table::npos);
        size_t same_name = 0;
        // find_first_string stops at the first match and would miss a duplicate, so every row is
        // counted. Each comparison adds 0 or 1.
        for (size_t row = 0; row < roles->size(); ++row)
            same_name += roles->get_string(name_col, row) == role_name;
        EXPECT_EQ(same_name, 1u);
        const size_t user = users->find_first_string(users->get_column_index("id"), identity);
        ASSERT_NE(user, Table::npos);
        // The link is checked in both directions: the user row points to its role, and the role's
        // member list holds that user row and no other.
        EXPECT_EQ(users->get_link(users->get_column_index("role"), user), role);
        LinkViewRef members = roles->get_linklist(roles->get_column_index("members"), role);
        ASSERT_EQ(members->size(), 1u);
        EXPECT_EQ(members->get(0), user);

        // The cache is built for one identity at a time, so the privileges are worked out from the
        // stored roles separately for alice and for bob.
        sync::PrivilegeCache privileges(group, identity);
        for (const char* type : {"Person", "Dog", "Counter"})
            EXPECT_EQ(privileges.class_privileges(type), 127u) << type;
    }
    file.sg().end_read();
}

} // namespace
} // namespace test_object_store_sync_tables
