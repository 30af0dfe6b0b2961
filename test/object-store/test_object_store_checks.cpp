/*
 * Checks what is decided from a list of schema changes: the message of each change, whether a
 * migration is needed, and which lists each verify function refuses. The lists come from comparing
 * schemas built in memory, so no group or file takes part. A fixture pair of schemas supplies one
 * change of each kind, which the first test feeds in one at a time against a table of outcomes.
 * The second test passes longer lists to check order and combination, and the rest pin down
 * message and exception texts.
 */
#include "object-store/src/object_store.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace ombix;

namespace test_object_store_checks {

namespace {

using Kind = SchemaChange::Kind;
constexpr PropertyType Int = PropertyType::Int;
constexpr PropertyType Nullable = PropertyType::Nullable;

// The constructor call carries no column, so the position is written afterwards; the schemas here
// are never bound to a table that would supply it.
Property prop(std::string name, PropertyType type, size_t column, bool is_primary = false, bool is_indexed = false)
{
    Property p(std::move(name), type, is_primary, is_indexed);
    p.table_column = column;
    return p;
}

// An existing and a target schema whose comparison (with table removals) holds
// exactly one change of every kind.
struct EveryKind {
    // In type A, `n` turns optional, `r` required, `i` loses its index, `u` gains one, `g` goes
    // from string to int and `gone` disappears. The key moves from `x` to `added`, and `x` stays
    // flagged as indexed in the target so that losing the key does not bring a second index
    // change.
    Schema existing{
        ObjectSchema("A", {prop("x", Int, 0, true, true), prop("n", Int, 1), prop("r", Int | Nullable, 2),
                           prop("i", Int, 3, false, true), prop("u", Int, 4), prop("g", PropertyType::String, 5),
                           prop("gone", Int, 6)}),
        ObjectSchema("Old", {}),
    };
    // `New` accounts for two changes, one for the table and one for its initial properties, though
    // it has no properties at all.
    Schema target{
        ObjectSchema("A", {prop("x", Int, 0, false, true), prop("n", Int | Nullable, 1), prop("r", Int, 2),
                           prop("i", Int, 3), prop("u", Int, 4, false, true), prop("g", Int, 5),
                           prop("added", PropertyType::String, 6, true)}),
        ObjectSchema("New", {}),
    };
    // Must stay below both schemas: members are initialized in the order of declaration, and this
    // initializer reads the two above.
    std::vector<SchemaChange> changes = existing.compare(target, true);

    // Picks the changes of one kind and reports when there is not exactly one. The check does not
    // stop the test, since a fatal assertion needs a function returning void, so callers that read
    // element 0 depend on the fixture yielding that kind.
    std::vector<SchemaChange> only(Kind kind) const
    {
        std::vector<SchemaChange> list;
        for (const SchemaChange& c : changes) {
            if (c.kind == kind)
                list.push_back(c);
        }
        EXPECT_EQ(list.size(), 1u) << int(kind);
        return list;
    }
};

const char* const mismatch_header = "Migration is required due to the following errors:";
const char* const additive_header = "The following changes cannot be made in additive-only schema mode:";
const char* const external_header =
    "Unsupported schema changes were made by another client or process. For a synchronized Ombix, this may be due "
    "to the server reverting schema changes which the local user did not have permission to make.";

// The text of the exception `check` throws, or "" when it throws none.
template <class Exception, class Check>
std::string thrown_by(Check check)
{
    // Only `Exception` and types derived from it are caught. Anything else escapes and fails the
    // test, so the template argument checks the kind of error along with the text.
    try {
        check();
    }
    catch (const Exception& e) {
        return e.what();
    }
    return "";
}

// Gives the whole text expected for a list with a single refused change: the header, a line break,
// then "- " and the message.
std::string list_text(const char* header, const std::string& line)
{
    return std::string(header) + "\n- " + line;
}

TEST(SchemaChangeChecks, EveryKindAgainstEveryCheck)
{
    // `refused` throws and `ignored` returns false without an error. `marks_other` returns true
    // whatever the index flag is, while `marks_index` returns true only when index updates are
    // asked for.
    enum Additive { refused, marks_other, marks_index, ignored };
    struct Case {
        Kind kind;
        const char* message; // null: never described
        bool needs_migration;
        bool no_changes_refuses;
        Additive additive;
        bool external_refuses;
        bool readonly_refuses;
    };
    // The row with a null message must not expect a refusal in any column, because the expected
    // text would then be built from the null pointer.
    const Case cases[] = {
        {Kind::AddTable, "Class 'New' has been added.", false, true, marks_other, false, false},
        {Kind::RemoveTable, "Class 'Old' has been removed.", false, false, ignored, true, false},
        {Kind::AddInitialProperties, nullptr, false, false, marks_other, false, false},
        {Kind::AddProperty, "Property 'A.added' has been added.", true, true, marks_other, false, true},
        {Kind::RemoveProperty, "Property 'A.gone' has been removed.", true, true, ignored, true, false},
        {Kind::ChangePropertyType, "Property 'A.g' has been changed from 'string' to 'int'.", true, true, refused,
         true, true},
        {Kind::MakePropertyNullable, "Property 'A.n' has been made optional.", true, true, refused, true, true},
        {Kind::MakePropertyRequired, "Property 'A.r' has been made required.", true, true, refused, true, true},
        {Kind::AddIndex, "Property 'A.u' has been made indexed.", false, true, marks_index, false, false},
        {Kind::RemoveIndex, "Property 'A.i' has been made unindexed.", false, true, marks_index, false, false},
        {Kind::ChangePrimaryKey, "Primary Key for class 'A' has changed from 'x' to 'added'.", true, true, refused,
         true, true},
    };
    EveryKind every;
    // Together with the count check in `only`, this ties the table to the fixture: a further
    // change in the comparison without a row of its own breaks the equality.
    ASSERT_EQ(every.changes.size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        const std::vector<SchemaChange> list = every.only(c.kind);
        if (c.message)
            EXPECT_STREQ(ObjectStore::change_error(list[0]).what(), c.message);
        else
            EXPECT_THROW(ObjectStore::change_error(list[0]), std::logic_error);

        // This answer and the next differ for a new table and for both index changes: none of them
        // needs a migration, yet each is refused where no change at all is allowed.
        EXPECT_EQ(ObjectStore::needs_migration(list), c.needs_migration);
        EXPECT_EQ(thrown_by<SchemaMismatchException>([&] { ObjectStore::verify_no_changes_required(list); }),
                  c.no_changes_refuses ? list_text(mismatch_header, c.message) : "");
        EXPECT_EQ(thrown_by<InvalidExternalSchemaChangeException>(
                      [&] { ObjectStore::verify_valid_external_changes(list, true); }),
                  c.external_refuses ? list_text(external_header, c.message) : "");
        // Refuses with the same exception type and the same header as the additive check below,
        // but for its own set of kinds: an added property is refused here and accepted there.
        EXPECT_EQ(thrown_by<InvalidSchemaChangeException>(
                      [&] { ObjectStore::verify_compatible_for_immutable_and_readonly(list); }),
                  c.readonly_refuses ? list_text(additive_header, c.message) : "");

        for (bool update_indexes : {false, true}) {
            // Keeps this value when the call throws, which is why a refused row expects false
            // below.
            bool apply = false;
            const std::string error = thrown_by<InvalidSchemaChangeException>(
                [&] { apply = ObjectStore::verify_valid_additive_changes(list, update_indexes); });
            EXPECT_EQ(error, c.additive == refused ? list_text(additive_header, c.message) : "");
            const bool expected = c.additive == marks_other || (c.additive == marks_index && update_indexes);
            EXPECT_EQ(apply, expected) << update_indexes;
        }
    }
}

TEST(SchemaChangeChecks, WholeListsReportEveryRefusalInOrder)
{
    EveryKind every;
    EXPECT_TRUE(ObjectStore::needs_migration(every.changes));
    // Four of the eleven changes are refused, and their lines follow the order of the change list,
    // not that of the case table above.
    EXPECT_EQ(thrown_by<InvalidSchemaChangeException>(
                  [&] { ObjectStore::verify_valid_additive_changes(every.changes); }),
              std::string(additive_header) + "\n- Property 'A.n' has been made optional." +
                  "\n- Property 'A.r' has been made required." +
                  "\n- Property 'A.g' has been changed from 'string' to 'int'." +
                  "\n- Primary Key for class 'A' has changed from 'x' to 'added'.");
    // Refuses the same four changes and the two removals, of a table and of a property. The
    // removals land at opposite ends because the list is walked once and not grouped by kind.
    EXPECT_EQ(thrown_by<InvalidExternalSchemaChangeException>(
                  [&] { ObjectStore::verify_valid_external_changes(every.changes, true); }),
              std::string(external_header) + "\n- Class 'Old' has been removed." +
                  "\n- Property 'A.n' has been made optional." + "\n- Property 'A.r' has been made required." +
                  "\n- Property 'A.g' has been changed from 'string' to 'int'." +
                  "\n- Primary Key for class 'A' has changed from 'x' to 'added'." +
                  "\n- Property 'A.gone' has been removed.");

    // With nothing to do no check may throw, and the additive check has to answer false even with
    // index updates asked for.
    const std::vector<SchemaChange> none;
    EXPECT_FALSE(ObjectStore::needs_migration(none));
    EXPECT_NO_THROW(ObjectStore::verify_no_changes_required(none));
    EXPECT_NO_THROW(ObjectStore::verify_valid_external_changes(none, true));
    EXPECT_NO_THROW(ObjectStore::verify_valid_external_changes(none, false));
    EXPECT_NO_THROW(ObjectStore::verify_compatible_for_immutable_and_readonly(none));
    EXPECT_FALSE(ObjectStore::verify_valid_additive_changes(none, true));

    // For a list of index changes alone, the flag by itself decides whether additive mode has
    // something to apply.
    std::vector<SchemaChange> indexes = every.only(Kind::AddIndex);
    indexes.push_back(every.only(Kind::RemoveIndex)[0]);
    EXPECT_FALSE(ObjectStore::needs_migration(indexes));
    EXPECT_FALSE(ObjectStore::verify_valid_additive_changes(indexes, false));
    EXPECT_TRUE(ObjectStore::verify_valid_additive_changes(indexes, true));
    EXPECT_EQ(thrown_by<SchemaMismatchException>([&] { ObjectStore::verify_no_changes_required(indexes); }),
              std::string(mismatch_header) + "\n- Property 'A.u' has been made indexed." +
                  "\n- Property 'A.i' has been made unindexed.");

    // The check for required changes passes each of these kinds singly, so it must pass them side
    // by side too.
    std::vector<SchemaChange> harmless = every.only(Kind::RemoveTable);
    harmless.push_back(every.only(Kind::AddInitialProperties)[0]);
    EXPECT_NO_THROW(ObjectStore::verify_no_changes_required(harmless));
}

TEST(SchemaChangeChecks, MessagesOfTypeAndPrimaryKeyChanges)
{
    struct Case {
        Schema existing;
        Schema target;
        // In the order the comparison gives them. A key counts as indexed even when only its
        // primary flag is set, so gaining or losing the key brings an index message ahead of the
        // key message.
        std::vector<std::string> messages;
    };
    // Type texts leave out the optional mark: `int` to optional `string` reads "from 'int' to
    // 'string'", with no separate line about the property becoming optional.
    const Case cases[] = {
        {Schema{ObjectSchema("A", {prop("v", Int, 0)})},
         Schema{ObjectSchema("A", {prop("v", PropertyType::String | Nullable, 0)})},
         {"Property 'A.v' has been changed from 'int' to 'string'."}},
        {Schema{ObjectSchema("A", {Property("v", PropertyType::Object | Nullable, "Dog")})},
         Schema{ObjectSchema("A", {Property("v", PropertyType::Object | PropertyType::Array, "Dog")})},
         {"Property 'A.v' has been changed from '<Dog>' to 'array<Dog>'."}},
        {Schema{ObjectSchema("A", {prop("v", Int, 0)})}, Schema{ObjectSchema("A", {prop("v", Int, 0, true)})},
         {"Property 'A.v' has been made indexed.", "Primary Key for class 'A' has been added."}},
        {Schema{ObjectSchema("A", {prop("v", Int, 0, true, true)})}, Schema{ObjectSchema("A", {prop("v", Int, 0)})},
         {"Property 'A.v' has been made unindexed.", "Primary Key for class 'A' has been removed."}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> messages;
        for (const SchemaChange& change : c.existing.compare(c.target))
            messages.push_back(ObjectStore::change_error(change).what());
        EXPECT_EQ(messages, c.messages);
    }

    // A target key that names no property reads "removed", even when the type had none.
    Schema existing{ObjectSchema("A", {prop("v", Int, 0)})};
    ObjectSchema renamed("A", {prop("v", Int, 0)});
    // Written straight into the member, since the key is to be a name that none of the properties
    // has.
    renamed.primary_key = "missing";
    Schema target{renamed};
    const std::vector<SchemaChange> changes = existing.compare(target);
    // Stops the test on a wrong count, because element 0 is read next.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].property, nullptr);
    EXPECT_STREQ(ObjectStore::change_error(changes[0]).what(), "Primary Key for class 'A' has been removed.");
}

TEST(SchemaChangeChecks, ExceptionTexts)
{
    // The old version comes first here but last in the message. The value is one below the largest
    // unsigned 64-bit number, so a detour through a signed type would show up as -2.
    InvalidSchemaVersionException version(18446744073709551614ull, 3);
    EXPECT_STREQ(version.what(), "Provided schema version 3 is less than last set version 18446744073709551614.");
    EXPECT_EQ(version.old_version(), 18446744073709551614ull);
    EXPECT_EQ(version.new_version(), 3u);

    DuplicatePrimaryKeyValueException duplicate("Person", "id");
    EXPECT_STREQ(duplicate.what(), "Primary key property 'Person.id' has duplicate values after migration.");
    EXPECT_EQ(duplicate.object_type(), "Person");
    EXPECT_EQ(duplicate.property(), "id");
}

} // namespace

} // namespace test_object_store_checks
