/*
 * Checks how ObjectStore lays object schemas out as tables of a Group and reads them back. The
 * tests write through ObjectStore calls and then compare the tables with short texts from
 * columns_of and primary_keys_of, or with properties and schemas read back from the columns. Each
 * test builds its own TempGroup, so no table carries over from one test to another. The
 * nullability test goes further: it fills a column through a table of write and read functions per
 * value type, keeps a model of what each cell reads, and compares column and model after each
 * conversion. Table creation runs in two steps, the table with its key column first and the other
 * columns second.
 */
#include "object-store/src/object_store.hpp"

#include "core/exceptions.hpp"
#include "test/support/test_seed.hpp"
#include "test/support/group_test_util.hpp"
#include "test/support/object_store_test_util.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace ombix;

namespace test_object_store_tables {
using test::columns_of;
using test::primary_keys_of;

namespace {

// Short names for the two flags, so that a property type reads as a combination such as
// PropertyType::String | Nullable.
constexpr PropertyType Nullable = PropertyType::Nullable;
constexpr PropertyType Array = PropertyType::Array;

// Walks one file through its version states: no tables, tables without a version, version 7, a
// lost row, then version 3. The steps build on each other, so their order matters.
TEST(ObjectStoreMetadata, SchemaVersionAndBookkeepingTables)
{
    test::TempGroup group;
    // A file without bookkeeping tables and a file whose tables were just made give the same
    // answer, not_versioned; creating the tables alone does not version a file.
    EXPECT_EQ(ObjectStore::get_schema_version(*group), ObjectStore::not_versioned);
    ObjectStore::create_metadata_tables(*group);
    EXPECT_EQ(ObjectStore::get_schema_version(*group), ObjectStore::not_versioned);
    ASSERT_EQ(group->size(), 2u);
    EXPECT_EQ(group->get_table_name(0), "pk");
    EXPECT_EQ(group->get_table_name(1), "metadata");
    EXPECT_EQ(columns_of(*group->get_table_by_name("pk")), "pk_table string idx, pk_property string");
    EXPECT_EQ(columns_of(*group->get_table_by_name("metadata")), "version int");

    ObjectStore::set_schema_version(*group, 7);
    EXPECT_EQ(ObjectStore::get_schema_version(*group), 7u);

    // Again: no second row, and the index of "pk" comes back.
    TableRef pk = group->get_table_by_name("pk");
    // Dropping the index by hand gives the second create_metadata_tables call something to repair.
    // The call has to restore it without adding a table, adding a row or resetting version 7.
    pk->remove_search_index(0);
    ObjectStore::create_metadata_tables(*group);
    EXPECT_EQ(group->get_table_by_name("metadata")->size(), 1u);
    EXPECT_EQ(ObjectStore::get_schema_version(*group), 7u);
    EXPECT_TRUE(pk->has_search_index(0));
    EXPECT_EQ(group->size(), 2u);

    // A file whose "metadata" lost its row reads, and is written, as unversioned.
    group->get_table_by_name("metadata")->clear();
    // With no row to read, the version falls back to not_versioned, and the next
    // set_schema_version has to supply the row again before 3 can be read back.
    EXPECT_EQ(ObjectStore::get_schema_version(*group), ObjectStore::not_versioned);
    ObjectStore::set_schema_version(*group, 3);
    EXPECT_EQ(ObjectStore::get_schema_version(*group), 3u);

    // set_schema_version makes the tables of a new file.
    test::TempGroup other;
    // Version 0 is a real version, distinct from not_versioned, so a file set to 0 counts as
    // versioned.
    ObjectStore::set_schema_version(*other, 0);
    EXPECT_EQ(ObjectStore::get_schema_version(*other), 0u);
    EXPECT_TRUE(other->has_table("pk"));

    // On this group the calls that need the bookkeeping throw LogicError, while the two that only
    // look at object tables answer as they would for a file with no object types.
    Group detached;
    EXPECT_THROW(ObjectStore::get_schema_version(detached), LogicError);
    EXPECT_THROW(ObjectStore::create_metadata_tables(detached), LogicError);
    EXPECT_THROW(ObjectStore::set_primary_key_for_object(detached, "A", "id"), LogicError);
    EXPECT_TRUE(ObjectStore::schema_from_group(detached).empty());
    EXPECT_TRUE(ObjectStore::is_empty(detached));
}

TEST(ObjectStoreMetadata, PrimaryKeyRecords)
{
    test::TempGroup group;
    // Recording a key creates the bookkeeping of a file that has none; an
    // empty key does not.
    ObjectStore::set_primary_key_for_object(*group, "A", "");
    EXPECT_FALSE(group->has_table("pk"));
    // Creating the bookkeeping on the way must not make the file look versioned, which the check
    // of the schema version below confirms.
    ObjectStore::set_primary_key_for_object(*group, "A", "id");
    EXPECT_EQ(ObjectStore::get_primary_key_for_object(*group, "A"), "id");
    EXPECT_EQ(ObjectStore::get_schema_version(*group), ObjectStore::not_versioned);

    ObjectStore::set_primary_key_for_object(*group, "B", "name");
    ObjectStore::set_primary_key_for_object(*group, "C", "code");
    // A second key for "A" overwrites its row in place: the order stays A, B, C and no duplicate
    // record appears.
    ObjectStore::set_primary_key_for_object(*group, "A", "uuid");
    EXPECT_EQ(primary_keys_of(*group), "A.uuid B.name C.code");

    // Removal moves the last row into the gap.
    ObjectStore::set_primary_key_for_object(*group, "A", "");
    // The rows were A, B, C. Removing row 0 puts C there and leaves B at row 1, so the records
    // read C, B; callers cannot rely on the order in which keys were recorded.
    EXPECT_EQ(primary_keys_of(*group), "C.code B.name");
    EXPECT_EQ(ObjectStore::get_primary_key_for_object(*group, "A"), "");
    // Clearing the key of a type that has no record changes nothing.
    ObjectStore::set_primary_key_for_object(*group, "Z", "");
    EXPECT_EQ(primary_keys_of(*group), "C.code B.name");
}

// A file counts as empty until a table of a user's object type holds a row. The name after
// "class_" decides: "class___User" leaves "__User", whose two leading underscores keep it out of
// the count, while "class__x" leaves "_x", which counts. A bare "class_" leaves no name and does
// not count.
TEST(ObjectStoreMetadata, IsEmptyCountsOnlyUserObjectTypes)
{
    struct Case {
        const char* table;
        // The expected is_empty answer once the table has a row; before that the answer is true in
        // each case.
        bool empty_with_a_row;
    };
    const Case cases[] = {
        {"pk", true}, {"metadata", true}, {"class___User", true}, {"class_", true}, {"other", true},
        {"class_A", false}, {"class__", false}, {"class__x", false}, {"class_Dog", false},
    };
    for (const Case& c : cases) {
        test::TempGroup group;
        ObjectStore::create_metadata_tables(*group);
        TableRef table = group->get_or_add_table(c.table);
        // "pk" and "metadata" already have their columns from create_metadata_tables; the other
        // tables are new and get one before a row is inserted.
        if (table->get_column_count() == 0)
            table->add_column(type_Int, "x");
        // The "metadata" table already holds its version row here, so this also shows that
        // bookkeeping rows do not count.
        EXPECT_TRUE(ObjectStore::is_empty(*group)) << c.table;
        table->insert_empty_row(0);
        EXPECT_EQ(ObjectStore::is_empty(*group), c.empty_with_a_row) << c.table;
    }
}

TEST(ObjectStoreTables, AddColumnLayouts)
{
    struct Case {
        Property property;
        // The text columns_of gives for the new column alone; the loop appends the column that was
        // there before.
        const char* layout;
    };
    Property primary("id", PropertyType::Int, true);
    Property indexed("s", PropertyType::String | Nullable, false, true);
    const Case cases[] = {
        {indexed, "s string? idx"},
        {primary, "id int idx"},
        {Property("b", PropertyType::Bool), "b bool"},
        {Property("d", PropertyType::Data | Nullable), "d data?"},
        {Property("t", PropertyType::Date), "t date"},
        {Property("f", PropertyType::Float | Nullable), "f float?"},
        {Property("g", PropertyType::Double), "g double"},
        {Property("ints", PropertyType::Int | Nullable | Array), "ints [!ARRAY_VALUE int?]"},
        {Property("strs", PropertyType::String | Array), "strs [!ARRAY_VALUE string]"},
        {Property("link", PropertyType::Object | Nullable, "Target"), "link ->class_Target"},
        {Property("links", PropertyType::Object | Array, "Target"), "links [->class_Target]"},
    };
    for (const Case& c : cases) {
        test::TempGroup group;
        // Link columns need the table of their target to exist, so it is made before any property
        // is added.
        group->add_table("class_Target");
        TableRef table = group->add_table("class_T");
        table->add_column(type_Int, "first");
        // Inserting at 0 in front of an existing column shows that the position is honoured:
        // "first" moves to column 1, and for the property "b" the layout reads "b bool, first
        // int".
        ObjectStore::add_column(*group, *table, c.property, 0);
        EXPECT_EQ(columns_of(*table), std::string(c.layout) + ", first int") << c.property.name;
        // What was written reads back as the property.
        util::Optional<Property> back = ObjectStore::property_for_column(*table, 0);
        ASSERT_TRUE(back);
        Property expected = c.property;
        // A column does not record that it is the primary key, only that it is indexed. The key
        // "id" therefore reads back as a plain property with is_indexed set, since requires_index
        // is asked of the original property, where is_primary still holds.
        expected.is_primary = false;
        expected.is_indexed = c.property.requires_index();
        EXPECT_EQ(*back, expected) << c.property.name;
    }

    test::TempGroup group;
    TableRef table = group->add_table("class_T");
    // Returns the message of the logic_error that add_column throws, or "no error", so a call that
    // wrongly succeeds shows up as a text mismatch.
    auto error = [&](const Property& property) {
        try {
            ObjectStore::add_column(*group, *table, property, 0);
        }
        catch (const std::logic_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(error(Property("link", PropertyType::Object | Nullable, "Missing")),
              "Property 'link' links to object type 'Missing', which has no table.");
    EXPECT_EQ(error(Property("any", PropertyType::Any)), "Property 'any' of type 'any' has no column.");
    EXPECT_EQ(error(Property("back", PropertyType::LinkingObjects | Array, "T", "x")),
              "Property 'back' of type 'linking objects<T>' has no column.");
    // The refused properties left no column behind, so a failed call does not half-change the
    // table.
    EXPECT_EQ(table->get_column_count(), 0u);
}

// Follows two linked types from creation to deletion. Tables come first and remaining columns
// second, because the "pet" column of Person can only be added once the table of Dog exists.
TEST(ObjectStoreTables, CreateTableAddInitialColumnsAndDelete)
{
    test::TempGroup group;
    ObjectSchema person("Person", {
                                      {"name", PropertyType::String},
                                      {"id", PropertyType::String | Nullable, true},
                                      {"pet", PropertyType::Object | Nullable, "Dog"},
                                  });
    ObjectSchema dog("Dog", {{"age", PropertyType::Int}});

    TableRef dog_table = ObjectStore::create_table(*group, dog);
    // Dog has no primary key, so its table starts without columns; "age" arrives with
    // add_initial_columns.
    EXPECT_EQ(dog_table->get_column_count(), 0u);
    ObjectStore::add_initial_columns(*group, dog);
    TableRef table = ObjectStore::create_table(*group, person);
    // The key column is made together with the table, so "id" lands at column 0 although "name" is
    // declared before it. Column order can thus differ from declaration order.
    EXPECT_EQ(columns_of(*table), "id string? idx");
    ObjectStore::add_initial_columns(*group, person);
    EXPECT_EQ(columns_of(*table), "id string? idx, name string, pet ->class_Dog");
    EXPECT_EQ(primary_keys_of(*group), "Person.id");

    // An existing table is left alone.
    EXPECT_EQ(ObjectStore::create_table(*group, person).get(), table.get());
    EXPECT_EQ(table->get_column_count(), 3u);
    EXPECT_EQ(primary_keys_of(*group), "Person.id");

    // Cat has no table, and below "gone" gets no column and "owners" is computed. Each of these
    // must end up with npos, rather than a column that belongs to something else.
    Schema schema{person, dog, ObjectSchema("Cat", {{"x", PropertyType::Int}})};
    schema.find("Person")->computed_properties.push_back(
        Property("owners", PropertyType::LinkingObjects | Array, "Person", "pet"));
    schema.find("Person")->persisted_properties.push_back(Property("gone", PropertyType::Int));
    // Looks columns up by their names in the tables, which is why "id" gets 0 and "name" gets 1
    // here, against the order of the schema.
    ObjectStore::set_schema_columns(*group, schema);
    const ObjectSchema& bound = *schema.find("Person");
    EXPECT_EQ(bound.property_for_name("id")->table_column, 0u);
    EXPECT_EQ(bound.property_for_name("name")->table_column, 1u);
    EXPECT_EQ(bound.property_for_name("pet")->table_column, 2u);
    EXPECT_EQ(bound.property_for_name("gone")->table_column, Property::npos);
    EXPECT_EQ(bound.property_for_name("owners")->table_column, Property::npos);
    EXPECT_EQ(schema.find("Dog")->property_for_name("age")->table_column, 0u);
    EXPECT_EQ(schema.find("Cat")->property_for_name("x")->table_column, Property::npos);

    // The schema reads back as written (columns in table order).
    Schema read = ObjectStore::schema_from_group(*group);
    EXPECT_TRUE(read.compare(Schema{person, dog}, true).empty());

    // A table others link to stays, with its key record.
    EXPECT_THROW(ObjectStore::delete_data_for_object(*group, "Dog"), CrossTableLinkTarget);
    // Removing Person also removes its link column and its key record, and with the link gone Dog
    // can be deleted below.
    ObjectStore::delete_data_for_object(*group, "Person");
    EXPECT_FALSE(group->has_table("class_Person"));
    EXPECT_EQ(primary_keys_of(*group), "");
    // Deleting a type whose table is already gone does nothing and does not throw.
    ObjectStore::delete_data_for_object(*group, "Person");
    ObjectStore::delete_data_for_object(*group, "Dog");
    EXPECT_FALSE(group->has_table("class_Dog"));
    // Initial columns need an existing table; they do not create one.
    EXPECT_THROW(ObjectStore::add_initial_columns(*group, dog), std::logic_error);
}

// ---- nullability conversion, against a model of every cell

// One cell of any of the value types, null when `null`.
struct Cell {
    bool null = false;
    // Carries an int, a bool as 0 or 1, or the seconds of a date. Strings and binary data use s,
    // floats and doubles use d, and the nanoseconds of a date use ns.
    int64_t i = 0;
    std::string s;
    double d = 0;
    int32_t ns = 0;
};

Cell null_cell()
{
    Cell c;
    c.null = true;
    return c;
}

// The values follow the field order of Cell. Fields that a type does not use stay at zero or
// empty, so comparing all fields still works for each type.
Cell value_cell(int64_t i, std::string s = {}, double d = 0, int32_t ns = 0)
{
    return Cell{false, i, std::move(s), d, ns};
}

// Lets one test body run over all value types. Both functions take the table, the column and the
// row; for a list the table is the subtable and the column is 0.
struct ValueType {
    PropertyType type;
    std::function<void(Table&, size_t, size_t, const Cell&)> write;
    std::function<Cell(const Table&, size_t, size_t)> read;
};

std::vector<ValueType> value_types()
{
    // Wraps a plain setter so that a null cell goes to set_null instead. The setter is captured by
    // value because the returned function outlives this call.
    auto nullable_write = [](auto set) {
        return [set](Table& t, size_t col, size_t row, const Cell& c) {
            if (c.null)
                t.set_null(col, row);
            else
                set(t, col, row, c);
        };
    };
    return {
        {PropertyType::Int,
         nullable_write([](Table& t, size_t col, size_t row, const Cell& c) { t.set_int(col, row, c.i); }),
         [](const Table& t, size_t col, size_t row) {
             // The optional getter is used on nullable and required columns alike, so the same
             // reader serves before and after a conversion.
             auto v = t.get_optional_int(col, row);
             return v ? value_cell(*v) : null_cell();
         }},
        {PropertyType::Bool,
         nullable_write([](Table& t, size_t col, size_t row, const Cell& c) { t.set_bool(col, row, c.i != 0); }),
         [](const Table& t, size_t col, size_t row) {
             auto v = t.get_optional_bool(col, row);
             return v ? value_cell(*v ? 1 : 0) : null_cell();
         }},
        {PropertyType::String,
         nullable_write([](Table& t, size_t col, size_t row, const Cell& c) { t.set_string(col, row, c.s); }),
         [](const Table& t, size_t col, size_t row) {
             StringData v = t.get_string(col, row);
             // An empty string is a value and not a null, so is_null decides rather than the
             // length.
             return v.is_null() ? null_cell() : value_cell(0, std::string(v));
         }},
        {PropertyType::Data,
         nullable_write([](Table& t, size_t col, size_t row, const Cell& c) {
             t.set_binary(col, row, BinaryData(c.s.data(), c.s.size()));
         }),
         [](const Table& t, size_t col, size_t row) {
             BinaryData v = t.get_binary(col, row);
             return v.is_null() ? null_cell() : value_cell(0, std::string(v.data(), v.size()));
         }},
        {PropertyType::Date,
         nullable_write([](Table& t, size_t col, size_t row, const Cell& c) {
             t.set_timestamp(col, row, Timestamp(c.i, c.ns));
         }),
         [](const Table& t, size_t col, size_t row) {
             Timestamp v = t.get_timestamp(col, row);
             return v.is_null() ? null_cell() : value_cell(v.get_seconds(), "", 0, v.get_nanoseconds());
         }},
        {PropertyType::Float,
         nullable_write([](Table& t, size_t col, size_t row, const Cell& c) { t.set_float(col, row, float(c.d)); }),
         [](const Table& t, size_t col, size_t row) {
             auto v = t.get_optional_float(col, row);
             return v ? value_cell(0, "", *v) : null_cell();
         }},
        {PropertyType::Double,
         nullable_write([](Table& t, size_t col, size_t row, const Cell& c) { t.set_double(col, row, c.d); }),
         [](const Table& t, size_t col, size_t row) {
             auto v = t.get_optional_double(col, row);
             return v ? value_cell(0, "", v.value()) : null_cell();
         }},
    };
}

// Two nulls are equal whatever their other fields hold, and a null never equals a value, not even
// a zero one.
bool operator==(const Cell& a, const Cell& b)
{
    if (a.null || b.null)
        return a.null == b.null;
    return a.i == b.i && a.s == b.s && a.d == b.d && a.ns == b.ns;
}

std::ostream& operator<<(std::ostream& out, const Cell& c)
{
    if (c.null)
        return out << "null";
    return out << "{" << c.i << ",'" << c.s << "'," << c.d << "," << c.ns << "}";
}

// About one cell in three is null when nulls are allowed. Lengths run from 0 to 3, so empty
// strings turn up beside nulls, and the fractions are quarters from 0 to 24.75, which a float
// holds exactly.
Cell random_cell(std::mt19937& rng, bool nullable)
{
    if (nullable && rng() % 3 == 0)
        return null_cell();
    const size_t len = rng() % 4;
    return value_cell(int64_t(rng() % 2000) - 1000, std::string(len, char('a' + rng() % 26)),
                      double(int(rng() % 100)) / 4, int32_t(rng() % 1000));
}

// A null read through a required column: the type's default.
Cell required_value(const Cell& c)
{
    // value_cell(0) has zero or empty in each field, so it serves as the default for all the
    // types: 0, false, an empty string or a zero date.
    return c.null ? value_cell(0) : c;
}

// Each value type, as a column and as the element of a list, converted from
// required to optional and back (and from optional to required): every value
// and list element stays, and a null becomes the default value.
TEST(ObjectStoreTables, NullabilityConversionKeepsValues)
{
    const unsigned seed = ombix::test::test_seed();
    // Puts the seed into failure messages, so that a failing run can be repeated with the same
    // values.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    constexpr size_t rows = 30;

    for (const ValueType& vt : value_types()) {
        for (bool list : {false, true}) {
            SCOPED_TRACE(std::string(string_for_property_type(vt.type)) + (list ? " list" : ""));
            test::TempGroup group;
            TableRef table = group->add_table("class_T");
            // The columns on both sides guard against a conversion that shifts or overwrites its
            // neighbours. The tested column goes in at 1, so "after" ends up at column 2.
            table->add_column(type_Int, "before");
            table->add_column(type_Int, "after");
            Property property("p", list ? vt.type | Array | Nullable : vt.type | Nullable);
            ObjectStore::add_column(*group, *table, property, 1);
            // Tells the conversion which column to work on; the property was built without one.
            property.table_column = 1;
            table->insert_empty_row(0, rows);

            // model[row] holds the cells of a list, or the one cell of a column.
            std::vector<std::vector<Cell>> model(rows);
            for (size_t row = 0; row < rows; ++row) {
                table->set_int(0, row, int64_t(row));
                table->set_int(2, row, -int64_t(row));
                // The model keeps what a cell reads after the write: only the
                // fields of its type, a bool as 0 or 1.
                if (!list) {
                    vt.write(*table, 1, row, random_cell(rng, true));
                    model[row].push_back(vt.read(*table, 1, row));
                    continue;
                }
                TableRef sub = table->get_subtable(1, row);
                // Zero elements is a wanted case: an empty list must stay empty, and not turn into
                // a list with a default element.
                const size_t n = rng() % 4;
                if (n)
                    sub->insert_empty_row(0, n);
                for (size_t i = 0; i < n; ++i) {
                    vt.write(*sub, 0, i, random_cell(rng, true));
                    model[row].push_back(vt.read(*sub, 0, i));
                }
            }
            // Compares type, neighbours and cells with the model. An ASSERT inside a lambda leaves
            // only the lambda, so the test goes on to its next step after a mismatch.
            auto check = [&](bool nullable) {
                EXPECT_EQ(ObjectStore::property_for_column(*table, 1)->type,
                          (list ? vt.type | Array : vt.type) | (nullable ? Nullable : PropertyType::Required));
                for (size_t row = 0; row < rows; ++row) {
                    ASSERT_EQ(table->get_int(0, row), int64_t(row));
                    ASSERT_EQ(table->get_int(2, row), -int64_t(row));
                    if (!list) {
                        ASSERT_EQ(vt.read(*table, 1, row), model[row][0]) << "row " << row;
                        continue;
                    }
                    TableRef sub = table->get_subtable(1, row);
                    ASSERT_EQ(sub->size(), model[row].size()) << "row " << row;
                    for (size_t i = 0; i < model[row].size(); ++i)
                        ASSERT_EQ(vt.read(*sub, 0, i), model[row][i]) << "row " << row << " element " << i;
                }
            };

            // The property passed describes the column as it is before the conversion: nullable
            // here, and without the flag for the way back.
            ObjectStore::make_property_required(*group, *table, property);
            for (std::vector<Cell>& cells : model) {
                for (Cell& cell : cells)
                    cell = required_value(cell);
            }
            check(false);
            property.type = property.type & ~Nullable;
            ObjectStore::make_property_optional(*group, *table, property);
            // The model is not changed again: what was null became a default value and stays one,
            // since the way back cannot tell it from a real zero.
            check(true);
        }
    }
}

// A float or double whose bits are the null marker would read as null from a
// nullable column; the conversion writes 0 instead.
TEST(ObjectStoreTables, NullMarkerBitsBecomeZeroWhenMadeOptional)
{
    test::TempGroup group;
    TableRef table = group->add_table("class_T");
    table->add_column(type_Float, "f");
    table->add_column(type_Double, "d");
    table->insert_empty_row(0, 2);
    float f;
    double d;
    const uint32_t fbits = 0x7fc000aa;
    const uint64_t dbits = 0x7ff80000000000aa;
    // Copying the bytes keeps the exact bit pattern; assigning the integer would convert its
    // numeric value instead.
    std::memcpy(&f, &fbits, sizeof f);
    std::memcpy(&d, &dbits, sizeof d);
    table->set_float(0, 0, f);
    table->set_double(1, 0, d);
    table->set_float(0, 1, 2.5f);
    table->set_double(1, 1, -1.5);

    // Both properties are declared required, matching the columns before the change, and name
    // their columns by index.
    Property pf("f", PropertyType::Float);
    pf.table_column = 0;
    Property pd("d", PropertyType::Double);
    pd.table_column = 1;
    ObjectStore::make_property_optional(*group, *table, pf);
    ObjectStore::make_property_optional(*group, *table, pd);
    EXPECT_EQ(columns_of(*table), "f float?, d double?");
    // An empty Optional does not equal one holding 0, so these checks tell a stored zero from a
    // null. Row 1 shows that ordinary values pass through unchanged.
    EXPECT_EQ(table->get_optional_float(0, 0), util::Optional<float>(0.0f));
    EXPECT_EQ(table->get_optional_double(1, 0), util::Optional<double>(0.0));
    EXPECT_EQ(table->get_float(0, 1), 2.5f);
    EXPECT_EQ(table->get_double(1, 1), -1.5);
}

} // namespace

} // namespace test_object_store_tables
