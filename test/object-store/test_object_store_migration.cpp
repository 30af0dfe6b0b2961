/*
 * Runs schema updates on temporary databases and compares the resulting layout, version and cell
 * values with expected texts. Each test stores an initial schema through the local `apply`, mostly
 * adds rows, applies a target schema and then reads the file back. The tests go from new files
 * through additive, same-version, automatic and manual updates to a table of refusals that must
 * leave the file as it was. The last test applies a long random series of schemas and keeps a
 * model of the values in step with the file.
 */
#include "object-store/src/object_store.hpp"

#include "test/support/test_seed.hpp"
#include "test/support/object_store_test_util.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

using namespace ombix;

namespace test_object_store_migration {
using test::columns_of;
using test::layout_of;

namespace {

constexpr PropertyType Int = PropertyType::Int;
constexpr PropertyType String = PropertyType::String;
constexpr PropertyType Double = PropertyType::Double;
constexpr PropertyType Float = PropertyType::Float;
constexpr PropertyType Object = PropertyType::Object;
constexpr PropertyType Nullable = PropertyType::Nullable;
constexpr PropertyType Array = PropertyType::Array;

// A mode left out of this list is not covered by the new-file test, which loops over it.
constexpr SchemaMode all_modes[] = {SchemaMode::Automatic, SchemaMode::Immutable,    SchemaMode::ReadOnly,
                                    SchemaMode::ResetFile, SchemaMode::AdditiveOnly, SchemaMode::Manual};

using Migration = std::function<void(Group&)>;

// What a handle does for a schema update: compares the file's schema with the
// target in the write transaction and applies the changes; commits, or rolls
// back when anything throws.
void apply(test::TempSharedGroup& db, Schema& target, uint64_t version, SchemaMode mode,
           const Migration& migration = nullptr)
{
    db.write([&](Group& group) {
        // Read inside the same write as the update, so the comparison and the stored version
        // describe the state that is about to be changed.
        const Schema existing = ObjectStore::schema_from_group(group);
        // Stays empty when no migration is given. Wrapping the null function in the lambda would
        // look like a real migration function and then throw std::bad_function_call when called.
        ObjectStore::MigrationFunction function;
        if (migration)
            function = [&] { migration(group); };
        // `target` is handed on as a mutable object: the update writes column positions into it,
        // which the tests read after the call.
        ObjectStore::apply_schema_changes(group, ObjectStore::get_schema_version(group), target, version, mode,
                                          existing.compare(target), util::none, function);
    });
}

std::string layout(test::TempSharedGroup& db)
{
    return db.read([](Group& group) { return layout_of(group); });
}

// The file's schema reads back as the target, and the target is bound to the
// file's columns.
void expect_round_trip(test::TempSharedGroup& db, const Schema& target)
{
    db.read([&](Group& group) {
        const Schema read = ObjectStore::schema_from_group(group);
        EXPECT_TRUE(read.compare(target).empty());
        // Goes through the persisted properties, the ones that own a column, and compares each
        // bound position with where the column is now. This catches a target that was bound before
        // columns moved and not bound again.
        for (const ObjectSchema& object_schema : target) {
            TableRef table = ObjectStore::table_for_object_type(group, object_schema.name);
            for (const Property& property : object_schema.persisted_properties)
                EXPECT_EQ(property.table_column, table->get_column_index(property.name))
                    << object_schema.name << "." << property.name;
        }
    });
}

Schema people_and_dogs()
{
    // For plain properties the values after the type are the primary and index flags; for links
    // the third value names the target type. `Person` is listed ahead of the `Dog` it links to, so
    // the update has to cope with a link whose target comes later in the declaration.
    return Schema{
        ObjectSchema("Person", {{"id", Int, true},
                                {"name", String},
                                {"age", Int | Nullable, false, true},
                                {"dog", Object | Nullable, "Dog"},
                                {"dogs", Object | Array, "Dog"},
                                {"tags", String | Nullable | Array}}),
        ObjectSchema("Dog", {{"name", String | Nullable, false, true}, {"weight", Float}}),
    };
}

TEST(ObjectStoreApply, NewFileInEveryMode)
{
    for (SchemaMode mode : all_modes) {
        SCOPED_TRACE("mode " + std::to_string(int(mode)));
        test::TempSharedGroup db;
        Schema target = people_and_dogs();
        apply(db, target, 1, mode);
        // `id` shows an index although the schema sets only its primary flag. Links are written
        // with the name of the target table, and the list of strings appears as a subtable with
        // the single column "!ARRAY_VALUE".
        EXPECT_EQ(layout(db), "Dog: name string? idx, weight float\n"
                              "Person: id int idx, name string, age int? idx, dog ->class_Dog, "
                              "dogs [->class_Dog], tags [!ARRAY_VALUE string?]\n"
                              "pk: Person.id\n"
                              "version: 1");
        expect_round_trip(db, target);

        // Applying it again changes nothing, whatever the version.
        const uint64_t version = db.latest_version();
        Schema again = people_and_dogs();
        apply(db, again, mode == SchemaMode::Manual ? 1 : 2, mode);
        // The database version counts commits, not schema versions, so it rises even though the
        // update had nothing to change.
        EXPECT_GT(db.latest_version(), version);
        expect_round_trip(db, again);
    }
}

// Appends rows and fills the integer and string columns the table has at that moment, so tests
// with different schemas can share it. Numbers start at 1 and go on from the rows already present:
// for the first row `id` gets 1, any other integer column 10, and a string column its own name
// plus the number, such as "name1". Columns of other types keep their default.
void add_people(Group& group, size_t count)
{
    TableRef table = ObjectStore::table_for_object_type(group, "Person");
    const size_t first = table->size();
    table->insert_empty_row(first, count);
    for (size_t i = 0; i < count; ++i) {
        const size_t row = first + i;
        for (size_t col = 0; col < table->get_column_count(); ++col) {
            const StringData name = table->get_column_name(col);
            if (table->get_column_type(col) == type_Int)
                table->set_int(col, row, int64_t(row + 1) * (name == "id" ? 1 : 10));
            else if (table->get_column_type(col) == type_String)
                table->set_string(col, row, std::string(name) + std::to_string(row + 1));
        }
    }
}

// Joins the cells of one column with spaces. Strings are put in quotes, so an empty one shows as
// '' and cannot be taken for a null. A column that is neither integer nor double is read as a
// string, so this must not be used on links, lists or floats.
std::string column_text(Group& group, StringData type, StringData column)
{
    TableRef table = ObjectStore::table_for_object_type(group, type);
    const size_t col = table->get_column_index(column);
    std::string text;
    for (size_t row = 0; row < table->size(); ++row) {
        text += row ? " " : "";
        // Comes before the typed getters, so that a null is written as such and not as whatever a
        // getter would give for it.
        if (table->is_null(col, row))
            text += "null";
        else if (table->get_column_type(col) == type_Int)
            text += std::to_string(table->get_int(col, row));
        else if (table->get_column_type(col) == type_Double)
            text += std::to_string(table->get_double(col, row));
        else
            text += "'" + std::string(table->get_string(col, row)) + "'";
    }
    return text;
}

// Opens a read of its own, for use between transactions; code running inside a migration function
// calls the overload that takes the group.
std::string column_text(test::TempSharedGroup& db, StringData type, StringData column)
{
    return db.read([&](Group& group) { return column_text(group, type, column); });
}

TEST(ObjectStoreApply, AdditiveModeOnlyAdds)
{
    test::TempSharedGroup db;
    Schema initial{ObjectSchema("Person", {{"name", String}, {"age", Int}, {"score", Int}})};
    apply(db, initial, 2, SchemaMode::Automatic);
    db.write([](Group& group) { add_people(group, 2); });

    // A removed property and a type change are left alone, a new type and a
    // new property are added, the index is made; the version never goes down.
    Schema target{ObjectSchema("Person",
                               {{"name", String, false, true}, {"age", String}, {"email", String | Nullable}}),
                  ObjectSchema("Cat", {{"lives", Int}})};
    // Version 1 is lower than the stored 2, which additive mode accepts and leaves at 2.
    apply(db, target, 1, SchemaMode::AdditiveOnly);
    EXPECT_EQ(layout(db), "Person: name string idx, age int, score int, email string?\n"
                          "Cat: lives int\n"
                          "pk: \n"
                          "version: 2");
    EXPECT_EQ(column_text(db, "Person", "name"), "'name1' 'name2'");
    // The column is still an integer although the target calls it a string. File and target differ
    // on purpose here, so this test does not use `expect_round_trip`.
    EXPECT_EQ(column_text(db, "Person", "age"), "10 20");
    EXPECT_EQ(column_text(db, "Person", "score"), "10 20");
    EXPECT_EQ(column_text(db, "Person", "email"), "null null");
    // `email` is third in the target but gets position 3, behind `name`, `age` and the `score`
    // that the target no longer mentions.
    EXPECT_EQ(target.find("Person")->property_for_name("email")->table_column, 3u);
    EXPECT_EQ(target.find("Person")->property_for_name("name")->table_column, 0u);

    // Index removals are applied too.
    Schema higher{ObjectSchema("Person", {{"name", String}})};
    // This target names neither `Cat` nor three of the columns, and all of them have to survive;
    // only the index on `name` goes.
    apply(db, higher, 5, SchemaMode::AdditiveOnly);
    EXPECT_EQ(layout(db), "Person: name string, age int, score int, email string?\n"
                          "Cat: lives int\n"
                          "pk: \n"
                          "version: 5");
}

TEST(ObjectStoreApply, SameVersionAddsTablesAndIndexesOnly)
{
    test::TempSharedGroup db;
    Schema initial{ObjectSchema("Person", {{"name", String}, {"age", Int, false, true}})};
    apply(db, initial, 3, SchemaMode::Automatic);
    db.write([](Group& group) { add_people(group, 2); });

    // Moves the index from `age` to `name` and adds a type. No property is added, removed or
    // retyped, since at an unchanged version that would be refused.
    Schema target{ObjectSchema("Person", {{"name", String, false, true}, {"age", Int}}),
                  ObjectSchema("Cat", {{"lives", Int}})};
    apply(db, target, 3, SchemaMode::Automatic);
    EXPECT_EQ(layout(db), "Person: name string idx, age int\n"
                          "Cat: lives int\n"
                          "pk: \n"
                          "version: 3");
    // Building the index must not disturb the rows stored before it.
    EXPECT_EQ(column_text(db, "Person", "name"), "'name1' 'name2'");
    expect_round_trip(db, target);
}

// Without a migration function the second pass applies the removals of the
// given list; a type change drops the old values, a change of nullability
// keeps them.
TEST(ObjectStoreApply, MigrationWithoutFunction)
{
    test::TempSharedGroup db;
    Schema initial{ObjectSchema("Person", {{"id", Int, true},
                                           {"name", String},
                                           {"age", Int},
                                           {"score", Int | Nullable},
                                           {"nick", String}})};
    apply(db, initial, 1, SchemaMode::Automatic);
    db.write([](Group& group) {
        add_people(group, 3);
        TableRef table = ObjectStore::table_for_object_type(group, "Person");
        // Gives the change from optional to required one null to replace: 10, null, 30 has to come
        // out as 10, 0, 30.
        table->set_null(table->get_column_index("score"), 1);
    });

    Schema target{ObjectSchema("Person", {{"id", Int, true},
                                          {"name", String | Nullable},
                                          {"age", String},
                                          {"score", Int},
                                          {"email", String}})};
    apply(db, target, 2, SchemaMode::Automatic);
    // Rewritten columns keep their places: `name`, `age` and `score` stay between `id` and the new
    // `email`, while `nick` is gone.
    EXPECT_EQ(layout(db), "Person: id int idx, name string?, age string, score int, email string\n"
                          "pk: Person.id\n"
                          "version: 2");
    EXPECT_EQ(column_text(db, "Person", "id"), "1 2 3");
    EXPECT_EQ(column_text(db, "Person", "name"), "'name1' 'name2' 'name3'");
    EXPECT_EQ(column_text(db, "Person", "age"), "'' '' ''");
    EXPECT_EQ(column_text(db, "Person", "score"), "10 0 30");
    EXPECT_EQ(column_text(db, "Person", "email"), "'' '' ''");
    expect_round_trip(db, target);
}

// A key retyped or made required without a migration function: each object
// gets the default for the key, refused once two objects share it (the
// refusals above leave the file as it was), kept while it names one object
// or a function gives them their keys.
TEST(ObjectStoreApply, KeyRewrittenWithoutFunctionStaysUnique)
{
    struct Case {
        const char* what;
        PropertyType from, to;
        // One entry for each object: true stores a null key, false stores the row number, counted
        // from 0.
        std::vector<bool> nulls;
        Migration migration;
        // Null when the update has to succeed, in which case `keys` holds the expected column
        // text; otherwise `keys` is unused.
        const char* error;
        const char* keys;
    };
    // Writes strings to column 0, the only property of the type, so the key must already have its
    // new type when the function runs.
    const Migration number_keys = [](Group& group) {
        TableRef table = ObjectStore::table_for_object_type(group, "Person");
        for (size_t row = 0; row < table->size(); ++row)
            table->set_string(0, row, std::to_string(row + 1));
    };
    const char* duplicate = "Primary key property 'Person.id' has duplicate values after migration.";
    // In the case with a null, row 0 holds 0 and row 1 is null; making the key required turns the
    // null into 0 and two objects share a key. Without the null the keys 0 and 1 stay apart. A
    // single retyped object is accepted because one '' cannot repeat.
    const Case cases[] = {
        {"retyped, one object", Int, String, {false}, nullptr, nullptr, "''"},
        {"retyped, keys written by the function", Int, String, {false, false, false}, number_keys, nullptr,
         "'1' '2' '3'"},
        {"made required, a zero beside a null", Int | Nullable, Int, {false, true}, nullptr, duplicate, nullptr},
        {"made required, no null", Int | Nullable, Int, {false, false}, nullptr, nullptr, "0 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempSharedGroup db;
        Schema initial{ObjectSchema("Person", {{"id", c.from, true}})};
        apply(db, initial, 1, SchemaMode::Automatic);
        db.write([&](Group& group) {
            TableRef table = ObjectStore::table_for_object_type(group, "Person");
            table->insert_empty_row(0, c.nulls.size());
            for (size_t row = 0; row < c.nulls.size(); ++row) {
                if (c.nulls[row])
                    table->set_null(0, row);
                else
                    table->set_int(0, row, int64_t(row));
            }
        });
        const std::string before = layout(db);
        Schema target{ObjectSchema("Person", {{"id", c.to, true}})};
        if (c.error) {
            // The inner handler compares the text and throws again, so that the outer macro still
            // sees the exception and checks its type.
            EXPECT_THROW(
                {
                    try {
                        apply(db, target, 2, SchemaMode::Automatic, c.migration);
                    }
                    catch (const DuplicatePrimaryKeyValueException& e) {
                        EXPECT_STREQ(e.what(), c.error);
                        throw;
                    }
                },
                DuplicatePrimaryKeyValueException);
            // The text covers column types, key and schema version, so it shows that neither the
            // retyped column nor the new version was kept.
            EXPECT_EQ(layout(db), before);
        }
        else {
            apply(db, target, 2, SchemaMode::Automatic, c.migration);
            EXPECT_EQ(column_text(db, "Person", "id"), c.keys);
            expect_round_trip(db, target);
        }
    }
}

// A migration that renames "name" to "fullName" (copying the values), adds
// "city", removes "id" and makes a new property "ssn" the primary key. Inside
// the function the old columns are still there beside the new ones, and the
// target schema is bound to the columns as they are then.
TEST(ObjectStoreApply, MigrationFunctionSeesOldAndNewColumns)
{
    test::TempSharedGroup db;
    Schema initial{ObjectSchema("Person", {{"id", Int, true}, {"name", String}, {"age", Int}})};
    apply(db, initial, 1, SchemaMode::Automatic);
    db.write([](Group& group) { add_people(group, 3); });

    Schema target{ObjectSchema("Person", {{"ssn", String, true},
                                          {"fullName", String},
                                          {"age", Int},
                                          {"city", String | Nullable}})};
    // The old schema as a handle reads it before the update.
    const Schema old_schema = db.read([](Group& group) { return ObjectStore::schema_from_group(group); });
    // Makes sure the checks inside the function really ran; without it a function that is never
    // called would let them pass unseen.
    bool called = false;
    apply(db, target, 2, SchemaMode::Automatic, [&](Group& group) {
        called = true;
        TableRef table = ObjectStore::table_for_object_type(group, "Person");
        // The old columns stay in front and the new ones follow as `city`, `fullName`, `ssn`, not
        // in the order of the target. `id` still has its index although it is no longer the key.
        EXPECT_EQ(columns_of(*table),
                  "id int idx, name string, age int, city string?, fullName string, ssn string idx");
        // The recorded key has already moved to the new property, whereas the stored version is
        // still the old one until the function is done.
        EXPECT_EQ(test::primary_keys_of(group), "Person.ssn");
        EXPECT_EQ(ObjectStore::get_schema_version(group), 1u);

        // The old schema still addresses the old columns.
        const ObjectSchema& old_person = *old_schema.find("Person");
        const ObjectSchema& person = *target.find("Person");
        for (const char* name : {"ssn", "fullName", "age", "city"})
            EXPECT_EQ(person.property_for_name(name)->table_column, table->get_column_index(name)) << name;
        // Two schemas are needed to find the columns: `id` and `name` exist only in the old one,
        // `ssn` and `fullName` only in the target. The old positions still hold because new
        // columns were added behind them.
        const size_t id = old_person.property_for_name("id")->table_column;
        const size_t name = old_person.property_for_name("name")->table_column;
        const size_t ssn = person.property_for_name("ssn")->table_column;
        const size_t full_name = person.property_for_name("fullName")->table_column;
        for (size_t row = 0; row < table->size(); ++row) {
            // The new key must be filled with distinct values here. Left alone, all three objects
            // would have the same default string and the update would be refused for duplicate
            // keys.
            table->set_string(ssn, row, "ssn-" + std::to_string(table->get_int(id, row)));
            table->set_string(full_name, row, table->get_string(name, row));
        }
    });
    EXPECT_TRUE(called);
    // With `id` and `name` removed, `age` moves from position 2 to 0. The round trip check below
    // therefore also shows that the target was bound again after the function had run.
    EXPECT_EQ(layout(db), "Person: age int, city string?, fullName string, ssn string idx\n"
                          "pk: Person.ssn\n"
                          "version: 2");
    EXPECT_EQ(column_text(db, "Person", "ssn"), "'ssn-1' 'ssn-2' 'ssn-3'");
    EXPECT_EQ(column_text(db, "Person", "fullName"), "'name1' 'name2' 'name3'");
    EXPECT_EQ(column_text(db, "Person", "age"), "10 20 30");
    EXPECT_EQ(column_text(db, "Person", "city"), "null null null");
    expect_round_trip(db, target);
}

// After the migration function the schema is read again: a table it removed
// comes back with its columns, a removed property's column goes, an index it
// added stays unless the target says otherwise.
TEST(ObjectStoreApply, MigrationFunctionChangesAreReconciled)
{
    test::TempSharedGroup db;
    Schema initial{ObjectSchema("Person", {{"name", String}, {"age", Int}}),
                   ObjectSchema("Log", {{"text", String}}, {})};
    apply(db, initial, 1, SchemaMode::Automatic);
    db.write([](Group& group) { add_people(group, 2); });

    Schema target{ObjectSchema("Person", {{"name", String}}), ObjectSchema("Log", {{"text", String}})};
    apply(db, target, 2, SchemaMode::Automatic, [](Group& group) {
        // Removes a table that the target still contains, so a list of changes made before the
        // function ran would not mention it.
        ObjectStore::delete_data_for_object(group, "Log");
        TableRef person = ObjectStore::table_for_object_type(group, "Person");
        // The target leaves `name` without an index, so this one has to be gone again in the
        // layout below.
        person->add_search_index(person->get_column_index("name"));
        // Still readable: removed properties go after the function.
        EXPECT_EQ(column_text(group, "Person", "age"), "10 20");
    });
    EXPECT_EQ(layout(db), "Person: name string\n"
                          "Log: text string\n"
                          "pk: \n"
                          "version: 2");
    EXPECT_EQ(column_text(db, "Person", "name"), "'name1' 'name2'");
    expect_round_trip(db, target);
}

TEST(ObjectStoreApply, ManualModeRunsOnlyTheFunction)
{
    test::TempSharedGroup db;
    Schema initial{ObjectSchema("Person", {{"name", String}})};
    apply(db, initial, 1, SchemaMode::Manual);

    Schema target{ObjectSchema("Person", {{"name", String}, {"age", Int}})};
    apply(db, target, 4, SchemaMode::Manual, [&](Group& group) {
        TableRef table = ObjectStore::table_for_object_type(group, "Person");
        // Nothing from the target has been applied yet: manual mode leaves `age` to the function,
        // which adds it in the next statement.
        EXPECT_EQ(columns_of(*table), "name string");
        ObjectStore::add_column(group, *table, *target.find("Person")->property_for_name("age"), 1);
    });
    EXPECT_EQ(layout(db), "Person: name string, age int\n"
                          "pk: \n"
                          "version: 4");
    // The function has to reach the target completely; a remaining difference would be refused, as
    // the manual rows of the refusal table show.
    expect_round_trip(db, target);
}

// ---- refusals: the exact text, and nothing reaches the file

struct Refusal {
    const char* what;
    // Builds a new schema for every run, because `apply` needs one it can modify and this table is
    // const.
    std::function<Schema()> initial;
    std::function<Schema()> target;
    // The file is at version 1 before each refused update, so 1 stands for an update without a
    // migration and 2 for one with it.
    uint64_t target_version;
    SchemaMode mode;
    Migration migration;
    // Compared with the exact type of the thrown object; a type derived from it does not count.
    const std::type_info* kind;
    const char* message;
};

// Each row runs on a `Person` table with two objects whose `id` values are 1 and 2 and whose other
// integer columns hold 10 twice. The rows about repeated keys depend on that data.
const Refusal refusals[] = {
    {"same version, properties changed",
     [] {
         return Schema{ObjectSchema("Person", {{"id", Int, true}, {"name", String}, {"age", Int}})};
     },
     [] {
         // The new type `Cat` and the index on `name` do not appear in the message, because an
         // update at the same version may make both.
         return Schema{ObjectSchema("Person", {{"name", String | Nullable, false, true}, {"email", String}}),
                       ObjectSchema("Cat", {{"lives", Int}})};
     },
     1, SchemaMode::Automatic, nullptr, &typeid(SchemaMismatchException),
     "Migration is required due to the following errors:\n"
     "- Property 'Person.email' has been added.\n"
     "- Property 'Person.name' has been made optional.\n"
     "- Primary Key for class 'Person' has been removed.\n"
     "- Property 'Person.age' has been removed.\n"
     "- Property 'Person.id' has been removed."},
    {"same version, type changed", [] { return Schema{ObjectSchema("Person", {{"age", Int}})}; },
     [] { return Schema{ObjectSchema("Person", {{"age", String | Nullable}})}; }, 1, SchemaMode::ResetFile, nullptr,
     &typeid(SchemaMismatchException),
     "Migration is required due to the following errors:\n"
     "- Property 'Person.age' has been changed from 'int' to 'string'."},
    {"manual, function leaves a difference", [] { return Schema{ObjectSchema("Person", {{"name", String}})}; },
     [] {
         // Manual mode accepts no difference that is left over, so here the new class and the
         // index are listed as well. The index line comes from `name` becoming the key; no index
         // flag is set.
         return Schema{ObjectSchema("Person", {{"name", String, true}, {"age", Int}}),
                       ObjectSchema("Cat", {{"lives", Int}})};
     },
     2, SchemaMode::Manual, [](Group&) {}, &typeid(SchemaMismatchException),
     "Migration is required due to the following errors:\n"
     "- Class 'Cat' has been added.\n"
     "- Property 'Person.name' has been made indexed.\n"
     "- Primary Key for class 'Person' has been added.\n"
     "- Property 'Person.age' has been added."},
    {"manual, no function", [] { return Schema{ObjectSchema("Person", {{"name", String}})}; },
     [] { return Schema{ObjectSchema("Person", {{"name", Int}})}; }, 2, SchemaMode::Manual, nullptr,
     &typeid(SchemaMismatchException),
     "Migration is required due to the following errors:\n"
     "- Property 'Person.name' has been changed from 'string' to 'int'."},
    {"new key repeats, no function", [] { return Schema{ObjectSchema("Person", {{"name", String}, {"age", Int}})}; },
     [] { return Schema{ObjectSchema("Person", {{"name", String}, {"age", Int, true}})}; }, 2,
     SchemaMode::Automatic, nullptr, &typeid(DuplicatePrimaryKeyValueException),
     "Primary key property 'Person.age' has duplicate values after migration."},
    {"key retyped, no function",
     [] { return Schema{ObjectSchema("Person", {{"id", Int, true}, {"name", String}})}; },
     [] { return Schema{ObjectSchema("Person", {{"id", String, true}, {"name", String}})}; }, 2,
     SchemaMode::Automatic, nullptr, &typeid(DuplicatePrimaryKeyValueException),
     "Primary key property 'Person.id' has duplicate values after migration."},
    {"new key repeats after the function", [] { return Schema{ObjectSchema("Person", {{"name", String}})}; },
     [] { return Schema{ObjectSchema("Person", {{"name", String}, {"code", Int, true}})}; }, 2,
     SchemaMode::Automatic, [](Group&) {}, &typeid(DuplicatePrimaryKeyValueException),
     "Primary key property 'Person.code' has duplicate values after migration."},
    {"function makes an old key repeat",
     [] { return Schema{ObjectSchema("Person", {{"id", Int, true}, {"name", String}})}; },
     [] { return Schema{ObjectSchema("Person", {{"id", Int, true}, {"name", String}, {"x", Int}})}; }, 2,
     SchemaMode::Immutable,
     [](Group& group) {
         // Copies the first key over the second, so 1 and 2 become 1 and 1. The update itself only
         // adds `x`, which shows that keys are checked after the function even when the key
         // property did not change.
         TableRef table = ObjectStore::table_for_object_type(group, "Person");
         table->set_int(0, 1, table->get_int(0, 0));
     },
     &typeid(DuplicatePrimaryKeyValueException),
     "Primary key property 'Person.id' has duplicate values after migration."},
    {"function renames to an unknown name", [] { return Schema{ObjectSchema("Person", {{"name", String}})}; },
     [] { return Schema{ObjectSchema("Person", {{"fullName", String}})}; }, 2, SchemaMode::Automatic,
     [](Group& group) {
         // The target knows `fullName` but not `nickname`. A column that first turns up in the
         // function is treated as the new name of a renamed property, hence the wording of the
         // message.
         TableRef table = ObjectStore::table_for_object_type(group, "Person");
         table->add_column(type_String, "nickname");
     },
     &typeid(std::logic_error), "Renamed property 'Person.nickname' does not exist."},
    {"function adds a column to a new type", [] { return Schema{ObjectSchema("Person", {{"name", String}})}; },
     [] { return Schema{ObjectSchema("Person", {{"name", String}}), ObjectSchema("Cat", {{"lives", Int}})}; }, 2,
     SchemaMode::Automatic,
     [](Group& group) { ObjectStore::table_for_object_type(group, "Cat")->add_column(type_Int, "extra"); },
     &typeid(std::logic_error), "Renamed property 'Cat.extra' does not exist."},
    {"function throws", [] { return Schema{ObjectSchema("Person", {{"name", String}})}; },
     [] { return Schema{ObjectSchema("Person", {{"age", Int}})}; }, 2, SchemaMode::Automatic,
     [](Group&) { throw std::runtime_error("stopped by the migration"); }, &typeid(std::runtime_error),
     "stopped by the migration"},
};

TEST(ObjectStoreApply, RefusalsLeaveTheFileUnchanged)
{
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        test::TempSharedGroup db;
        Schema initial = r.initial();
        apply(db, initial, 1, SchemaMode::Automatic);
        db.write([](Group& group) {
            add_people(group, 2);
            // Every integer column but a primary key repeats its value.
            TableRef table = ObjectStore::table_for_object_type(group, "Person");
            // Without this step `age` would hold 10 and 20 and pass as a new key, and the row that
            // expects a refusal there would fail. `id` is spared because it is a key before the
            // update and must start out unique.
            for (size_t col = 0; col < table->get_column_count(); ++col) {
                if (table->get_column_type(col) == type_Int && table->get_column_name(col) != "id")
                    table->set_int(col, 1, table->get_int(col, 0));
            }
        });
        const std::string before = layout(db);
        // Taken after the rows are written, so only the update under test could move it.
        const uint64_t version = db.latest_version();

        Schema target = r.target();
        try {
            apply(db, target, r.target_version, r.mode, r.migration);
            // Records the failure without leaving the loop, so the comparisons below and the
            // remaining rows still run.
            ADD_FAILURE() << "no error";
        }
        catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), r.message);
            EXPECT_TRUE(typeid(e) == *r.kind) << typeid(e).name();
        }
        // A rolled back write creates no new version. This catches a commit whose effect the
        // layout text would not show, such as changed cell values.
        EXPECT_EQ(db.latest_version(), version);
        EXPECT_EQ(layout(db), before);
    }
}

// ---- schema evolution against a model

struct ModelProperty {
    // What the file is expected to hold for one property. `values` has to keep exactly one entry
    // for each row, since the comparison reads it by row number.
    std::string name;
    PropertyType type;
    // Never set for a double: creation, index-only steps and migrations each keep the flag off for
    // that type.
    bool indexed;
    /// Each row's value as `column_text` writes it.
    std::vector<std::string> values;
};

// Gives the text of a cell nobody has written: null for any optional type, otherwise the zero or
// empty value of the base type. The last branch stands for strings, the only other base type the
// random test draws.
std::string default_text(PropertyType type)
{
    if (is_nullable(type))
        return "null";
    switch (base_type(type)) {
        case PropertyType::Int:
            return "0";
        case PropertyType::Double:
            // Uses the same conversion as `column_text`, so both write zero as "0.000000".
            return std::to_string(0.0);
        default:
            return "''";
    }
}

// Random versions of one object type, each a few changes away from the last
// (properties removed, added, retyped, made optional or required, indexed or
// not), applied as migrations (with and without a migration function) and as
// index-only updates at the same version. After each the file's schema reads
// back as the target, every kept value is where the model says, retyped and
// new columns hold their default value, and a value of a column made required
// that was null holds the default.
TEST(ObjectStoreApply, RandomSchemaEvolutionKeepsValues)
{
    const unsigned seed = ombix::test::test_seed();
    // Puts the seed into each failure report, as the sequence of schemas and values depends on it.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // True in about one of `in` draws. Each call uses up a random number, so adding, removing or
    // moving a call changes everything that follows for a given seed.
    auto chance = [&](unsigned in) { return rng() % in == 0; };
    constexpr size_t rows = 8;
    const PropertyType base_types[] = {Int, String, Double};

    test::TempSharedGroup db;
    std::vector<ModelProperty> model;
    // Only counts up, so the name of a removed property never returns and a new column cannot be
    // confused with an old one.
    size_t next_name = 0;
    auto new_property = [&] {
        const PropertyType type = base_types[rng() % 3] | (chance(2) ? Nullable : PropertyType::Required);
        const bool indexed = base_type(type) != Double && chance(3);
        // The values start as defaults, which is what a column holds when it is added to rows that
        // already exist.
        return ModelProperty{"p" + std::to_string(next_name++), type, indexed,
                             std::vector<std::string>(rows, default_text(type))};
    };
    // The key column never changes, so that the table always keeps its rows.
    auto target_of = [&] {
        // Not flagged as primary despite its name. All eight rows leave it at 0, and as a primary
        // key that would be refused for duplicates.
        std::vector<Property> properties{Property("key", Int)};
        for (const ModelProperty& p : model)
            properties.emplace_back(p.name, p.type, false, p.indexed);
        return Schema{ObjectSchema("T", std::move(properties))};
    };

    for (int i = 0; i < 3; ++i)
        model.push_back(new_property());
    Schema first = target_of();
    apply(db, first, 1, SchemaMode::Automatic);
    db.write([&](Group& group) {
        ObjectStore::table_for_object_type(group, "T")->insert_empty_row(0, rows);
    });

    // Follows the version stored in the file: index-only steps keep it and all others raise it by
    // one.
    uint64_t version = 1;
    for (int step = 0; step < 40; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const bool index_only = chance(4);
        if (index_only) {
            // Only index flags may move here, because the version stays the same and any change to
            // a property would be refused.
            for (ModelProperty& p : model) {
                if (base_type(p.type) != Double && chance(3))
                    p.indexed = !p.indexed;
            }
        }
        else {
            std::vector<ModelProperty> next;
            for (ModelProperty& p : model) {
                // A property that is skipped does not reach `next`, so the target lacks it and its
                // column is expected to go.
                if (chance(6))
                    continue;
                // Both values are taken before `type` is overwritten: `nullable` keeps the present
                // setting and `toggled` is its opposite.
                const PropertyType nullable = p.type & Nullable;
                const PropertyType toggled = is_nullable(p.type) ? PropertyType::Required : Nullable;
                if (chance(6)) {
                    // A new column: its nullability comes with it.
                    const PropertyType base = base_type(p.type);
                    // Adds 1 or 2, modulo 3, to the position of the present type in `base_types`,
                    // so the base type always changes: a string at 1 goes to 2 or 0, a double at 2
                    // to 0 or 1. The numbers in the expression must match the order of that array.
                    p.type = base_types[(size_t(base == Int ? 0 : base == String ? 1 : 2) + 1 + rng() % 2) % 3] |
                             (chance(4) ? toggled : nullable);
                    p.values.assign(rows, default_text(p.type));
                }
                else if (chance(4)) {
                    p.type = base_type(p.type) | toggled;
                    // Values survive a change of nullability, apart from nulls in a column made
                    // required. In the other direction the loop finds nothing to replace, since a
                    // required property has no nulls and strings are stored with their quotes.
                    for (std::string& value : p.values) {
                        if (value == "null")
                            value = default_text(p.type);
                    }
                }
                if (chance(5))
                    p.indexed = !p.indexed;
                // Comes after the retyping and the index draw, either of which can leave a double
                // flagged as indexed.
                if (base_type(p.type) == Double)
                    p.indexed = false;
                next.push_back(std::move(p));
            }
            // The draw is made once, before the loop, and gives none, one or two new properties.
            for (unsigned n = rng() % 3; n > 0; --n)
                next.push_back(new_property());
            model = std::move(next);
            // Rises even if the draws happened to change nothing, so a higher version with an
            // unchanged schema is covered too.
            ++version;
        }

        Schema target = target_of();
        Migration migration;
        // An empty function must give the same result as none. It sends about half of the
        // migrations through the path that reads the schema again after the function.
        if (!index_only && chance(2))
            migration = [](Group&) {};
        apply(db, target, version, SchemaMode::Automatic, migration);
        expect_round_trip(db, target);
        db.read([&](Group& group) {
            EXPECT_EQ(ObjectStore::get_schema_version(group), version);
            for (const ModelProperty& p : model) {
                // Built from the model in the format of `column_text`, so one comparison covers
                // the values and their order by row.
                std::string expected;
                for (size_t row = 0; row < rows; ++row)
                    expected += (row ? " " : "") + p.values[row];
                EXPECT_EQ(column_text(group, "T", p.name), expected) << p.name;
            }
        });

        // New values, nulls among them, for the next step to carry.
        db.write([&](Group& group) {
            TableRef table = ObjectStore::table_for_object_type(group, "T");
            for (ModelProperty& p : model) {
                // Looked up anew in every step, because removed and added columns shift the
                // positions.
                const size_t col = table->get_column_index(p.name);
                for (size_t row = 0; row < rows; ++row) {
                    // The type is tested first, so a null is never written to a required column.
                    // The model takes the same null, and a later change to required then has to
                    // turn it into the default.
                    if (is_nullable(p.type) && chance(4)) {
                        table->set_null(col, row);
                        p.values[row] = "null";
                        continue;
                    }
                    // Ranges from -50 to 49, so negative numbers take part as well.
                    const int value = int(rng() % 100) - 50;
                    switch (base_type(p.type)) {
                        case PropertyType::Int:
                            table->set_int(col, row, value);
                            p.values[row] = std::to_string(value);
                            break;
                        case PropertyType::Double:
                            // Quarters are exact in binary and have at most two decimals, so the
                            // six digits of std::to_string lose nothing: -7 becomes -1.75 and
                            // reads "-1.750000" on both sides.
                            table->set_double(col, row, value / 4.0);
                            p.values[row] = std::to_string(value / 4.0);
                            break;
                        default:
                            // The file gets the bare digits while the model adds the quotes that
                            // `column_text` puts around strings: -7 is stored as -7 and expected
                            // as '-7'.
                            table->set_string(col, row, std::to_string(value));
                            p.values[row] = "'" + std::to_string(value) + "'";
                            break;
                    }
                }
            }
        });
    }
}

} // namespace

} // namespace test_object_store_migration
