/*
 * Exercises the Object accessor on a small database file: it stays on its row while rows move,
 * refuses use after deletion or from another thread, finds its type again once the handle's schema
 * is replaced, and adds users to roles. A test that needs a database calls open first, because
 * table and schema_of go through the handle that open sets. Two tests put a second handle on the
 * same file, so that a schema change reaches the object through refresh.
 */
#include "object-store/src/object.hpp"

#include "core/group/group.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_schema.hpp"
#include "object-store/src/object_store.hpp"
#include "sync/object.hpp"
#include "test/support/fork_test_util.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

using namespace ombix;

namespace {

class ObjectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        disable_sync_to_disk();
        m_dir = test::make_temp_dir("ombix_object_");
    }
    void TearDown() override
    {
        // The handle goes first, then the coordinator's caches and the directory last, so that the
        // fixture no longer holds the file when it is deleted.
        m_ombix.reset();
        _impl::OmbixCoordinator::clear_all_caches();
        util::remove_dir_recursive(m_dir);
    }
    void open(Schema schema)
    {
        Ombix::Config c;
        c.path = m_dir + "/db.ombix";
        c.schema = std::move(schema);
        c.schema_version = 1;
        m_ombix = Ombix::get_shared_ombix(c);
    }
    Schema people()
    {
        return Schema{ObjectSchema("Person", {{"value", PropertyType::Int}},
                                   {Property("parents", PropertyType::LinkingObjects | PropertyType::Array, "Parent",
                                             "children")}),
                      ObjectSchema("Parent", {Property("children", PropertyType::Object | PropertyType::Array,
                                                       "Person")})};
    }
    Schema people_and(std::vector<ObjectSchema> more)
    {
        // The range-for binds the temporary Schema to a reference, so it lives until the loop
        // ends. The types passed in come first and the two of people after them.
        for (const ObjectSchema& type : people())
            more.push_back(type);
        return Schema(std::move(more));
    }
    TableRef table(const char* type)
    {
        return ObjectStore::table_for_object_type(m_ombix->read_group(), type);
    }
    const ObjectSchema& schema_of(const char* type)
    {
        // The type has to be in the schema, since the result of find is dereferenced at once. The
        // reference points into the handle's present schema, so take it afresh after
        // update_schema.
        return *m_ombix->schema().find(type);
    }

    std::string m_dir;
    SharedOmbix m_ombix;
};

TEST_F(ObjectTest, ExceptionsCarryTheirFieldsAndTexts)
{
    struct Case {
        std::function<void()> raise;
        const char* message;
    } cases[] = {
        {[] { throw InvalidatedObjectException("Dog"); },
         "Accessing object of type Dog which has been invalidated or deleted"},
        {[] { throw InvalidPropertyException("Dog", "age"); }, "Property 'Dog.age' does not exist"},
        {[] { throw MissingPropertyValueException("Dog", "age"); }, "Missing value for property 'Dog.age'"},
        {[] { throw MissingPrimaryKeyException("Dog"); }, "'Dog' does not have a primary key defined"},
        {[] { throw ReadOnlyPropertyException("Dog", "owners"); }, "Cannot modify read-only property 'Dog.owners'"},
    };
    // The catch is by std::logic_error, so an exception outside that family would leave the loop
    // and fail the test.
    for (const Case& c : cases) {
        try {
            c.raise();
        }
        catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    const InvalidPropertyException e("Dog", "age");
    EXPECT_EQ(e.object_type, "Dog");
    EXPECT_EQ(e.property_name, "age");
}

TEST_F(ObjectTest, AnObjectFollowsItsRowAndReportsItsDeletion)
{
    open(people());
    m_ombix->begin_transaction();
    TableRef person = table("Person");
    // Rows 0, 1 and 2 get the values 0, 100 and 200, so the value still tells a row's origin after
    // it has moved.
    person->insert_empty_row(0, 3);
    for (size_t r = 0; r < 3; ++r)
        person->set_int(0, r, int64_t(r) * 100);
    Object first(m_ombix, schema_of("Person"), RowExpr(person.get(), 0));
    Object last(m_ombix, "Person", 2);
    first.verify_attached();
    last.verify_attached();

    // The last row takes the place of the first: the accessor of the last
    // follows it, the one of the first is invalidated.
    person->move_last_over(0);
    EXPECT_FALSE(first.is_valid());
    EXPECT_EQ(last.row().get_index(), 0u);
    EXPECT_EQ(person->get_int(0, last.row().get_index()), 200);
    try {
        first.verify_attached();
        ADD_FAILURE() << "no exception";
    }
    catch (const InvalidatedObjectException& e) {
        EXPECT_STREQ(e.what(), "Accessing object of type Person which has been invalidated or deleted");
        EXPECT_EQ(e.object_type, "Person");
    }

    // Copies and moves are accessors of their own.
    auto copy = std::make_unique<Object>(last);
    Object moved(std::move(*copy));
    copy.reset();
    moved.verify_attached();
    EXPECT_EQ(moved.row().get_index(), 0u);
    // A copy of an invalidated object is invalidated too, and assigning a valid one to it brings
    // it back into use.
    Object assigned = first;
    EXPECT_FALSE(assigned.is_valid());
    assigned = moved;
    EXPECT_TRUE(assigned.is_valid());
    m_ombix->commit_transaction();

    // A detached row gives an invalidated object; another thread is refused
    // before the object is even looked at.
    Object none(m_ombix, schema_of("Person"), RowExpr());
    EXPECT_THROW(none.verify_attached(), InvalidatedObjectException);
    std::thread([&] {
        // On its own thread this object throws InvalidatedObjectException, so the different
        // exception here shows that the thread check runs first.
        EXPECT_THROW(none.verify_attached(), IncorrectThreadException);
        EXPECT_THROW(moved.verify_attached(), IncorrectThreadException);
    }).join();

    // Types unknown to the schema are refused by name.
    try {
        Object unknown(m_ombix, "Dog", 0);
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Object type 'Dog' not found in schema.");
    }
}

TEST_F(ObjectTest, PropertiesAreFoundPersistedFirstThenComputed)
{
    open(people());
    m_ombix->begin_transaction();
    table("Person")->insert_empty_row(0);
    Object person(m_ombix, "Person", 0);
    EXPECT_EQ(person.property_for_name("value").type, PropertyType::Int);
    EXPECT_EQ(person.property_for_name("parents").type, PropertyType::LinkingObjects | PropertyType::Array);
    try {
        person.property_for_name("age");
        ADD_FAILURE() << "no exception";
    }
    catch (const InvalidPropertyException& e) {
        EXPECT_STREQ(e.what(), "Property 'Person.age' does not exist");
    }
    m_ombix->cancel_transaction();
}

TEST_F(ObjectTest, AnObjectFindsItsTypeAgainAfterItsHandleReplacesTheSchema)
{
    open(people());
    m_ombix->begin_transaction();
    table("Person")->insert_empty_row(0);
    table("Person")->set_int(0, 0, 7);
    m_ombix->commit_transaction();

    // A handle without a schema of its own takes the file's, and takes it
    // anew when another handle adds a type.
    Ombix::Config c;
    c.path = m_dir + "/db.ombix";
    // The reader has to be a handle apart from m_ombix, so that the new schema comes to it from
    // outside; caching is switched off for it.
    c.cache = false;
    SharedOmbix reader = Ombix::get_shared_ombix(c);
    Object person(reader, "Person", 0);
    const Object copy = person;
    // Asking for the schema before the change lets the object remember it, so the checks below
    // would catch a remembered schema that went stale.
    ASSERT_EQ(person.get_object_schema().name, "Person");

    m_ombix->update_schema(people_and({ObjectSchema("Pet", {{"name", PropertyType::String}})}), 2);
    reader->refresh();
    for (const Object* object : std::initializer_list<const Object*>{&person, &copy}) {
        // Addresses are compared, not contents: an equal schema left over from before the refresh
        // would not do.
        EXPECT_EQ(&object->get_object_schema(), &*reader->schema().find("Person"));
        EXPECT_EQ(object->property_for_name("value").table_column, 0u);
    }

    // An update of the handle's own schema replaces it too.
    Object writer_person(m_ombix, "Person", 0);
    // This handle was given its schema by open, so the replacement happens inside update_schema
    // and needs no refresh.
    m_ombix->update_schema(people_and({ObjectSchema("Pet", {{"name", PropertyType::String}}),
                                       ObjectSchema("Toy", {{"kind", PropertyType::Int}})}),
                           3);
    EXPECT_EQ(&writer_person.get_object_schema(), &*m_ombix->schema().find("Person"));
    EXPECT_EQ(writer_person.property_for_name("parents").type, PropertyType::LinkingObjects | PropertyType::Array);

    // A type the new schema leaves out is reported by name.
    m_ombix->update_schema(Schema{ObjectSchema("Pet", {{"name", PropertyType::String}})}, 3);
    try {
        writer_person.get_object_schema();
        ADD_FAILURE() << "no exception";
    }
    catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Object type 'Person' is not in the schema");
    }
    // Losing the schema entry is not a deletion: the row is still attached, and the type name can
    // be told without the schema.
    writer_person.verify_attached();
    EXPECT_EQ(writer_person.get_object_type(), "Person");
}

// A deleted object still tells its type after its handle replaced the schema.
TEST_F(ObjectTest, ADeletedObjectTellsItsTypeAfterItsHandleReplacesTheSchema)
{
    open(people());
    m_ombix->begin_transaction();
    table("Person")->insert_empty_row(0, 2);
    m_ombix->commit_transaction();

    Ombix::Config c;
    c.path = m_dir + "/db.ombix";
    c.cache = false;
    SharedOmbix reader = Ombix::get_shared_ombix(c);
    Object kept(reader, "Person", 0), deleted(reader, "Person", 1);

    m_ombix->begin_transaction();
    // Row 1 is the last one, so nothing moves into its place and row 0, which kept stands on, is
    // untouched.
    table("Person")->move_last_over(1);
    m_ombix->commit_transaction();
    m_ombix->update_schema(people_and({ObjectSchema("Pet", {{"name", PropertyType::String}})}), 2);
    // One refresh brings the reader both the deletion and the new schema, so the deleted object
    // has to find its type again with no row to go by.
    reader->refresh();

    EXPECT_EQ(&kept.get_object_schema(), &*reader->schema().find("Person"));
    ASSERT_FALSE(deleted.is_valid());
    EXPECT_EQ(deleted.get_object_type(), "Person");
    EXPECT_EQ(&deleted.get_object_schema(), &*reader->schema().find("Person"));
    try {
        deleted.verify_attached();
        ADD_FAILURE() << "no exception";
    }
    catch (const InvalidatedObjectException& e) {
        EXPECT_STREQ(e.what(), "Accessing object of type Person which has been invalidated or deleted");
    }
}

TEST_F(ObjectTest, NewUsersGetTheirPrivateRoleOnce)
{
    open(Schema{ObjectSchema("__User", {{"id", PropertyType::String, true},
                                        Property("role", PropertyType::Object | PropertyType::Nullable, "__Role")}),
                ObjectSchema("__Role", {{"name", PropertyType::String, true},
                                        Property("members", PropertyType::Object | PropertyType::Array, "__User")})});
    m_ombix->begin_transaction();
    TableRef users = table("__User");
    TableRef roles = table("__Role");
    sync::TableInfoCache cache(m_ombix->read_group());
    sync::create_object_with_primary_key(cache, *users, StringData("bob"));
    // The user bob is not asked for a role, so the role count of 1 below also shows that none was
    // made for that row.
    const size_t carol = sync::create_object_with_primary_key(cache, *users, StringData("carol"));
    Object user(m_ombix, "__User", carol);
    // The second call has to find what the first one made: two calls must leave one role with one
    // member.
    user.ensure_private_role();
    user.ensure_private_role();

    ASSERT_EQ(roles->size(), 1u);
    // The name is the type, a colon and the primary key, here __User and carol.
    EXPECT_EQ(roles->get_string(roles->get_column_index("name"), 0), "__User:carol");
    EXPECT_EQ(users->get_link(users->get_column_index("role"), carol), 0u);
    LinkViewRef members = roles->get_linklist(roles->get_column_index("members"), 0);
    ASSERT_EQ(members->size(), 1u);
    EXPECT_EQ(members->get(0), carol);
    m_ombix->cancel_transaction();
}

TEST_F(ObjectTest, NewUsersJoinTheEveryoneRoleOnce)
{
    const ObjectSchema user("__User", {{"id", PropertyType::String}});
    const ObjectSchema role("__Role", {{"name", PropertyType::String},
                                       Property("members", PropertyType::Object | PropertyType::Array, "__User")});
    // The last case does not read role_name or members; it just requires the calls to get by
    // without a __Role table.
    struct Case {
        const char* what;
        bool with_roles;
        const char* role_name;
        size_t members; // of the first role afterwards
    } cases[] = {
        {"everyone role", true, "everyone", 2},
        {"no everyone role", true, "admins", 0},
        {"no role table", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a fresh file. SetUp has already run once for the test, so its directory
        // is removed first; the last case's directory is left to the normal TearDown.
        TearDown();
        SetUp();
        open(c.with_roles ? Schema{user, role} : Schema{user});
        m_ombix->begin_transaction();
        if (c.with_roles) {
            table("__Role")->insert_empty_row(0, 2);
            table("__Role")->set_string(0, 0, c.role_name);
            table("__Role")->set_string(0, 1, "other");
        }
        TableRef users = table("__User");
        users->insert_empty_row(0, 2);
        // Two users with two calls each make four calls, yet the everyone role must end up with
        // two members.
        for (size_t r = 0; r < 2; ++r) {
            Object u(m_ombix, "__User", r);
            u.ensure_user_in_everyone_role();
            u.ensure_user_in_everyone_role();
        }
        if (c.with_roles) {
            const size_t col = table("__Role")->get_column_index("members");
            LinkViewRef members = table("__Role")->get_linklist(col, 0);
            ASSERT_EQ(members->size(), c.members);
            // The users joined in row order, so member 0 is row 0 and member 1 is row 1. With no
            // members expected the loop does not run.
            for (size_t i = 0; i < c.members; ++i)
                EXPECT_EQ(members->get(i), i);
            EXPECT_EQ(table("__Role")->get_linklist(col, 1)->size(), 0u);
        }
        m_ombix->commit_transaction();
    }
}

} // namespace
