/*
 * Checks how objects get identities and how identities lead back to rows, through the functions
 * that create tables and objects and the `TableInfoCache` they consult. Integer keys are their own
 * identity, String keys are identified by a digest, and objects without key by a number the
 * history hands out. The latter two kinds are found through an "!OID" column holding a 64-bit
 * local value. Most tests run on a plain group, where helpers lay out that column by hand; the
 * last ones use a sync file, whose history supplies the values. A cache has to be cleared or
 * rebuilt once tables have been added or erased.
 */
#include "sync/object.hpp"

#include "core/exceptions.hpp"
#include "test/support/group_test_util.hpp"
#include "test/support/message_of.hpp"
#include "test/support/sync_history_test_util.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace ombix;
using namespace ombix::sync;

namespace test_object {

namespace {

// Stands for a missing row as well as for a missing column.
constexpr size_t npos = Table::npos;

// Used together with `message`: a test compares the text of the error thrown by `f` with the text
// of the kind it expects.
std::string logic_error_of(const std::function<void()>& f)
{
    return test::message_of<LogicError>(f);
}

std::string message(LogicError::ErrorKind kind)
{
    return LogicError::message(kind);
}

// Each "pk" row as "class:property", in row order.
std::vector<std::string> pk_rows(Group& group)
{
    // A group without a "pk" table gives an empty list, because the reference is tested before the
    // loop touches it.
    std::vector<std::string> rows;
    TableRef pk = group.get_table_by_name("pk");
    for (size_t row = 0; pk && row < pk->size(); ++row)
        rows.push_back(std::string(pk->get_string(0, row)) + ":" + std::string(pk->get_string(1, row)));
    return rows;
}

// A table laid out as a sync-replicated group makes it: "!OID" first and
// indexed, then an optional String key recorded in "pk".
TableRef make_table_with_object_ids(Group& group, StringData name, bool string_key)
{
    TableRef table = string_key ? create_table_with_primary_key(group, name, type_String, "name", true)
                                : create_table(group, name);
    // Inserting at 0 moves an existing String key to column 1. The tests therefore read and write
    // column 1 for the key, and for "value" in a table without key.
    table->insert_column(0, type_Int, "!OID");
    table->add_search_index(0);
    if (!string_key)
        table->add_column(type_String, "value");
    return table;
}

// Clears bit 63 of lo, so the value is never negative and two identities whose lo differ only in
// that bit share it. hi plays no part.
int64_t default_local_id(ObjectID id)
{
    return int64_t(id.lo & ~(uint64_t(1) << 63));
}

// Identity state as the client history keeps it: identities registered after
// a collision with the value each was given.
struct FakeProvider : ObjectIDProvider {
    // Holds only identities that have been through a collision; the others get their value
    // computed.
    std::map<ObjectID, int64_t> registered;
    // The first value given out after a collision, increased by one for each further one.
    int64_t next_collision_value = int64_t(1) << 62;
    // One entry per collision, with the table index, both identities and the value they met at, so
    // that a test can check the arguments and the number of calls.
    std::vector<std::string> calls;

    int64_t local_id_for_hashed_object_id(size_t, ObjectID id) override
    {
        // A registered value goes before the default one. Without this, a key placed after a
        // collision would be looked for under the value that another row holds.
        auto it = registered.find(id);
        return it == registered.end() ? default_local_id(id) : it->second;
    }
    int64_t assign_local_id_after_collision(size_t table_ndx, ObjectID incoming, ObjectID colliding,
                                            int64_t colliding_local) override
    {
        calls.push_back(std::to_string(table_ndx) + " " + incoming.to_string() + " " + colliding.to_string() + " " +
                        std::to_string(colliding_local));
        // Registered before returning, so the next lookup of `incoming` already gives the new
        // value.
        registered[incoming] = next_collision_value;
        return next_collision_value++;
    }
    // The remaining functions are needed only to complete the interface, since this provider is
    // passed to `place_string_key` alone.
    void forget_object_id(size_t, ObjectID) override {}
    ObjectID new_object_id(size_t) override { return ObjectID(); }
    void forget_table(size_t) override {}
    uint64_t client_file_ident() override { return 0; }
};

} // namespace

// From the lowest bits up, the local value holds bits 0-7 of lo, bits 0-7 of hi, bits 8-31 of lo
// and bits 8-31 of hi. Small identities thus give small values: lo 0xff stays 0xff, while lo 0x100
// becomes 0x10000.
TEST(ObjectIdentity, LocalValueInterleavesTheLowHalves)
{
    const struct {
        ObjectID id;
        uint64_t local;
    } cases[] = {
        {ObjectID(0, 0), 0},
        {ObjectID(0, 0xff), 0xff},
        {ObjectID(0xff, 0), 0xff00},
        {ObjectID(0, 0x100), 0x10000},
        {ObjectID(0x100, 0), uint64_t(1) << 40},
        {ObjectID(0x9abcdef0, 0x12345678), 0x9abcde123456f078},
        {ObjectID(0xffffffff, 0xffffffff), ~uint64_t(0)},
    };
    // Both directions are checked, as the mapping loses nothing while both halves fit in 32 bits.
    for (const auto& c : cases) {
        EXPECT_EQ(uint64_t(local_id_for_object_id(c.id)), c.local) << c.id;
        EXPECT_EQ(object_id_for_local_id(int64_t(c.local)), c.id) << c.id;
    }
    // Bits 32-63 of either half are lost.
    EXPECT_EQ(object_id_for_local_id(local_id_for_object_id(ObjectID(0x100000001, 0xf00000002))), ObjectID(1, 2));
}

TEST(ObjectIdentity, PrimaryKeysGiveTheirIdentity)
{
    // The null key has the same identity for either key type. Its hi of 1 sets it apart from the
    // integer key 0, which is ObjectID(0, 0).
    EXPECT_EQ(object_id_for_primary_key(util::Optional<int64_t>()), ObjectID(1, 0));
    EXPECT_EQ(object_id_for_primary_key(StringData()), ObjectID(1, 0));
    const struct {
        int64_t key;
        ObjectID id;
    } ints[] = {
        {0, ObjectID(0, 0)},
        {3, ObjectID(0, 3)},
        {-1, ObjectID(0, ~uint64_t(0))},
        {std::numeric_limits<int64_t>::min(), ObjectID(0, uint64_t(1) << 63)},
        {std::numeric_limits<int64_t>::max(), ObjectID(0, ~uint64_t(0) >> 1)},
    };
    // The key's 64 bits are taken as lo unchanged, so -1 gives all ones, and hi stays 0.
    for (const auto& c : ints)
        EXPECT_EQ(object_id_for_primary_key(util::Optional<int64_t>(c.key)), c.id) << c.key;

    // lo and hi are the first and second eight digest bytes, little-endian.
    const struct {
        const char* key;
        ObjectID id;
    } strings[] = {
        {"", ObjectID(0x90186095efbf5532, 0x0d4b6b5eeea339da)},
        {"abc", ObjectID(0x6cc2507871253eba, 0x6a810647363e99a9)},
        {"The quick brown fox jumps over the lazy dog", ObjectID(0x39e776bbe19e84ed, 0xfc282d7ac6e1d42f)},
    };
    // The empty string is hashed like other keys and does not share the identity of the null key
    // above.
    for (const auto& c : strings)
        EXPECT_EQ(object_id_for_primary_key(StringData(c.key)), c.id) << c.key;
}

TEST(ObjectIdentity, PkTableFollowsTableCreationAndErasure)
{
    test::TempGroup temp;
    Group& group = *temp;
    TableRef ints = create_table_with_primary_key(group, "class_Int", type_Int, "id", true);
    TableRef names = create_table_with_primary_key(group, "class_Name", type_String, "name", false);
    TableRef plain = create_table(group, "class_Plain");

    // The "pk" table comes into being with the first table that has a key.
    ASSERT_TRUE(group.has_table("pk"));
    TableRef pk = group.get_table_by_name("pk");
    EXPECT_EQ(pk->get_column_name(0), "pk_table");
    EXPECT_EQ(pk->get_column_name(1), "pk_property");
    EXPECT_TRUE(pk->has_search_index(0));
    // The "class_" prefix is left out of the recorded name, and the table without key has no row.
    EXPECT_EQ(pk_rows(group), (std::vector<std::string>{"Int:id", "Name:name"}));
    EXPECT_TRUE(ints->is_nullable(0));
    EXPECT_TRUE(ints->has_search_index(0));
    EXPECT_FALSE(names->is_nullable(0));
    // Without sync replication no "!OID" column is added, so a new table without key has no
    // columns.
    EXPECT_EQ(plain->get_column_count(), 0u);

    // An existing name gives the existing table whatever the request.
    EXPECT_EQ(create_table_with_primary_key(group, "class_Int", type_String, "other", false).get(), ints.get());
    EXPECT_EQ(create_table(group, "class_Name").get(), names.get());
    // The three class tables and "pk"; the repeated requests added nothing.
    EXPECT_EQ(group.size(), 4u);
    EXPECT_EQ(pk_rows(group), (std::vector<std::string>{"Int:id", "Name:name"}));

    // Erasing a table without key must leave the rows of the others alone.
    erase_table(group, "class_Plain");
    EXPECT_EQ(pk_rows(group), (std::vector<std::string>{"Int:id", "Name:name"}));
    // Erasing a keyed table also removes its "pk" row. A row left behind would give its key to a
    // later table of the same name.
    erase_table(group, "class_Int");
    EXPECT_FALSE(group.has_table("class_Int"));
    EXPECT_EQ(pk_rows(group), (std::vector<std::string>{"Name:name"}));

    EXPECT_EQ(logic_error_of([&] { erase_table(group, "class_Missing"); }),
              message(LogicError::table_index_out_of_range));
}

TEST(ObjectIdentity, TableInfoPicksTheStrategyFromPk)
{
    test::TempGroup temp;
    Group& group = *temp;
    // An integer-keyed table needs no "!OID": its key column serves as the object id column too,
    // hence 0 for both in the cases below.
    create_table_with_primary_key(group, "class_Int", type_Int, "id", false);
    make_table_with_object_ids(group, "class_Name", true);
    make_table_with_object_ids(group, "class_Plain", false);
    // A "pk" row naming a property the table lacks leaves it without a key.
    create_table(group, "class_Odd")->add_column(type_Int, "id");
    TableRef pk = group.get_table_by_name("pk");
    pk->insert_empty_row(pk->size());
    // Written without the "class_" prefix, the way "pk" names its tables, so the lookup does reach
    // this row and fails only on the property.
    pk->set_string(0, pk->size() - 1, "Odd");
    pk->set_string(1, pk->size() - 1, "missing");
    TableRef not_a_class = group.add_table("other");
    not_a_class->add_column(type_Int, "id");

    // Built after the tables, since it has slots only for those that exist at this point.
    TableInfoCache cache(group);
    const struct {
        const char* table;
        size_t object_id_column;
        size_t primary_key_column;
        // In the cases 0 goes with an Int key, 2 with a String key and -1 with no key.
        int32_t primary_key_type;
    } cases[] = {
        {"class_Int", 0, 0, 0}, {"class_Name", 0, 1, 2}, {"class_Plain", 0, npos, -1},
        {"pk", npos, 0, 2},     {"class_Odd", npos, npos, -1}, {"other", npos, npos, -1},
    };
    for (const auto& c : cases) {
        // The "pk" case shows that this table is itself keyed, by its String column 0, though it
        // has no row of its own and no object id column.
        const TableInfoCache::TableInfo& info = cache.get_table_info(group.find_table(c.table));
        EXPECT_EQ(info.table_name, c.table);
        EXPECT_EQ(info.object_id_column, c.object_id_column) << c.table;
        EXPECT_EQ(info.primary_key_column, c.primary_key_column) << c.table;
        EXPECT_EQ(info.primary_key_type, c.primary_key_type) << c.table;
    }
    // Slots are fixed when the cache is built; clear() takes in new tables.
    group.add_table("late");
    // The new table's index lies beyond the slots and is refused, although the group itself has
    // such a table.
    EXPECT_EQ(logic_error_of([&] { cache.get_table_info(group.size() - 1); }),
              message(LogicError::table_index_out_of_range));
    cache.clear();
    EXPECT_EQ(cache.get_table_info(group.size() - 1).table_name, "late");
}

TEST(ObjectIdentity, PkTableOfAnotherShapeGivesNoKeys)
{
    test::TempGroup temp;
    Group& group = *temp;
    // One Int column in place of the two String columns. Such a table is taken as recording no
    // keys.
    group.add_table("pk")->add_column(type_Int, "pk_table");
    TableRef table = create_table(group, "class_A");
    table->add_column(type_String, "pk_table");
    TableInfoCache cache(group);
    EXPECT_EQ(cache.get_table_info(*table).primary_key_column, npos);
    // Erasing still works, even though there is no usable "pk" row to remove along with the table.
    erase_table(group, "class_A");
    EXPECT_FALSE(group.has_table("class_A"));
}

TEST(ObjectIdentity, IntegerKeysFindTheirRows)
{
    test::TempGroup temp;
    Group& group = *temp;
    // Nullable, as the null key is among those created below.
    TableRef table = create_table_with_primary_key(group, "class_Int", type_Int, "id", true);
    TableInfoCache cache(group);
    const util::Optional<int64_t> keys[] = {util::none, 0, 3, -1, std::numeric_limits<int64_t>::min(),
                                            std::numeric_limits<int64_t>::max()};
    std::vector<size_t> rows;
    // The rows are kept in the order of `keys`, so `rows[0]` belongs to null, `rows[1]` to 0 and
    // `rows[2]` to 3.
    for (const auto& key : keys)
        rows.push_back(create_object_with_primary_key(cache, *table, key));
    for (size_t i = 0; i < rows.size(); ++i) {
        // Creating with a key already present returns its row. The size check after the loop
        // confirms that nothing was added.
        EXPECT_EQ(create_object_with_primary_key(cache, *table, keys[i]), rows[i]) << "again: " << i;
        const ObjectID id = object_id_for_row(cache, *table, rows[i]);
        EXPECT_EQ(id, object_id_for_primary_key(keys[i])) << i;
        // Completes the circle from key to row to identity and back to the row, including null and
        // both ends of the integer range.
        EXPECT_EQ(row_for_object_id(cache, *table, id), rows[i]) << id;
    }
    EXPECT_EQ(table->size(), rows.size());
    // Any hi with lo 0 names the null key, except hi 0, which names key 0.
    EXPECT_EQ(row_for_object_id(cache, *table, ObjectID(7, 0)), rows[0]);
    EXPECT_EQ(row_for_object_id(cache, *table, ObjectID(0, 0)), rows[1]);
    // With a lo other than 0 the hi half is ignored, and lo alone is the key.
    EXPECT_EQ(row_for_object_id(cache, *table, ObjectID(7, 3)), rows[2]);
    // An identity whose key is absent gives `npos`, and no row is created by looking.
    EXPECT_EQ(row_for_object_id(cache, *table, ObjectID(0, 4)), npos);
}

TEST(ObjectIdentity, NullKeyIntoRequiredKeyIsRefusedUnchanged)
{
    test::TempGroup temp;
    Group& group = *temp;
    TableRef ints = create_table_with_primary_key(group, "class_Int", type_Int, "id", false);
    TableRef names = create_table_with_primary_key(group, "class_Name", type_String, "name", false);
    TableInfoCache cache(group);
    // Gives the table one row, so the size check below can tell an untouched table from an emptied
    // one.
    create_object_with_primary_key(cache, *ints, util::Optional<int64_t>(5));
    EXPECT_EQ(logic_error_of([&] { create_object_with_primary_key(cache, *ints, util::none); }),
              message(LogicError::column_not_nullable));
    EXPECT_EQ(logic_error_of([&] { create_object_with_primary_key(cache, *names, StringData()); }),
              message(LogicError::column_not_nullable));
    // The refusal must come before a row is added, or a row with a default key would be left
    // behind.
    EXPECT_EQ(ints->size(), 1u);
    EXPECT_EQ(names->size(), 0u);
    // Looking up the null identity in a required column is no error; it just finds nothing.
    EXPECT_EQ(row_for_object_id(cache, *ints, ObjectID(1, 0)), npos);
}

TEST(ObjectIdentity, StringKeysAreUniqueWithoutSync)
{
    test::TempGroup temp;
    Group& group = *temp;
    TableRef table = create_table_with_primary_key(group, "class_Name", type_String, "name", true);
    TableInfoCache cache(group);
    // This table has no "!OID" column, so rows are found by the key in column 0 and identities are
    // computed from it.
    const size_t a = create_object_with_primary_key(cache, *table, StringData("a"));
    const size_t null_row = create_object_with_primary_key(cache, *table, StringData());
    EXPECT_EQ(create_object_with_primary_key(cache, *table, StringData("a")), a);
    // The null key is unique as well: asking again gives the same row.
    EXPECT_EQ(create_object_with_primary_key(cache, *table, StringData()), null_row);
    // An integer key on a String-keyed table stands for the null key.
    EXPECT_EQ(create_object_with_primary_key(cache, *table, util::Optional<int64_t>(9)), null_row);
    EXPECT_EQ(table->size(), 2u);
    EXPECT_EQ(object_id_for_row(cache, *table, a), object_id_for_primary_key(StringData("a")));
    EXPECT_EQ(object_id_for_row(cache, *table, null_row), ObjectID(1, 0));

    // The empty key is a key like any other, in either kind of column.
    TableRef required = create_table_with_primary_key(group, "class_Required", type_String, "name", false);
    // "class_Required" was added after the cache was built and has no slot until it is cleared.
    cache.clear();
    const size_t empty = create_object_with_primary_key(cache, *table, StringData(""));
    // `StringData("")` and `StringData()` are different keys, so the nullable column holds a row
    // for each.
    EXPECT_NE(empty, null_row);
    EXPECT_EQ(object_id_for_row(cache, *table, empty), object_id_for_primary_key(StringData("")));
    const size_t required_empty = create_object_with_primary_key(cache, *required, StringData(""));
    EXPECT_EQ(object_id_for_row(cache, *required, required_empty), object_id_for_primary_key(StringData("")));
}

TEST(ObjectIdentity, StringKeyedRowsAreFoundThroughObjectIdColumn)
{
    test::TempGroup temp;
    Group& group = *temp;
    TableRef table = make_table_with_object_ids(group, "class_Name", true);
    TableInfoCache cache(group);
    for (const char* key : {"a", "b", "c"}) {
        // Rows are made by hand with the value the lookup will compute. Another value in column 0
        // would leave the row unreachable by its identity.
        const size_t row = table->add_row_with_key(0, default_local_id(object_id_for_primary_key(StringData(key))));
        table->set_string(1, row, key);
    }
    for (size_t row = 0; row < table->size(); ++row) {
        const ObjectID id = object_id_for_row(cache, *table, row);
        // The identity comes from the key's text in column 1; the local value keeps neither hi nor
        // the top bit of lo and could not restore it.
        EXPECT_EQ(id, object_id_for_primary_key(table->get_string(1, row)));
        EXPECT_EQ(row_for_object_id(cache, *table, id), row);
    }
    // "d" has no row under its default value, so the result is `npos`.
    EXPECT_EQ(row_for_object_id(cache, *table, object_id_for_primary_key(StringData("d"))), npos);
}

TEST(ObjectIdentity, StringKeyCollisionTakesAValueFromTheProvider)
{
    test::TempGroup temp;
    Group& group = *temp;
    TableRef table = make_table_with_object_ids(group, "class_Name", true);
    TableInfoCache cache(group);
    FakeProvider provider;
    const ObjectID a = object_id_for_primary_key(StringData("a"));
    const ObjectID b = object_id_for_primary_key(StringData("b"));
    // "a" holds the value that "b" would take by default, as when their lo
    // halves agree in bits 0-62.
    const int64_t shared = default_local_id(b);
    // Row 0 thus has the key "a" under a value that is not its own default.
    table->add_row_with_key(0, shared);
    table->set_string(1, 0, "a");

    // `place_string_key` only decides where the key goes. The test adds the row itself afterwards,
    // under the value returned.
    const StringKeyPlacement placed_b = place_string_key(cache, *table, "b", provider);
    EXPECT_EQ(placed_b.id, b);
    EXPECT_EQ(placed_b.existing_row, npos);
    // The provider's first collision value, as the default one is taken by a row with another key.
    EXPECT_EQ(placed_b.local_id, int64_t(1) << 62);
    ASSERT_EQ(provider.calls.size(), 1u);
    // The colliding identity is that of "a". It must be derived from the key stored in the row,
    // since the row's local value is the default of "b".
    EXPECT_EQ(provider.calls[0], "0 " + b.to_string() + " " + a.to_string() + " " + std::to_string(shared));

    // Once stored under its new value, "b" is found there and nothing collides.
    table->add_row_with_key(0, placed_b.local_id);
    table->set_string(1, 1, "b");
    const StringKeyPlacement again = place_string_key(cache, *table, "b", provider);
    // The lookup goes through `registered` to the new value and finds row 1. Using the default
    // would meet "a" again and report a second collision.
    EXPECT_EQ(again.existing_row, 1u);
    EXPECT_EQ(provider.calls.size(), 1u);

    const StringKeyPlacement placed_c = place_string_key(cache, *table, "c", provider);
    EXPECT_EQ(placed_c.existing_row, npos);
    // The default value of "c" is free, so it is used as it is and the provider sees no further
    // collision.
    EXPECT_EQ(placed_c.local_id, default_local_id(object_id_for_primary_key(StringData("c"))));
    EXPECT_EQ(provider.calls.size(), 1u);
}

TEST(ObjectIdentity, ObjectsWithoutKeyRoundTripTheirIdentity)
{
    test::TempGroup temp;
    Group& group = *temp;
    TableRef table = make_table_with_object_ids(group, "class_Plain", false);
    TableInfoCache cache(group);
    // Both halves of these fit in 32 bits, so the local value in "!OID" can give the whole
    // identity back.
    const ObjectID ids[] = {ObjectID(0, 0), ObjectID(5, 0), ObjectID(0, 5), ObjectID(0xabcdef12, 0x12345678),
                            ObjectID(0xffffffff, 0xffffffff)};
    for (ObjectID id : ids) {
        const size_t row = create_object(cache, *table, id);
        EXPECT_EQ(object_id_for_row(cache, *table, row), id);
        EXPECT_EQ(row_for_object_id(cache, *table, id), row);
    }
    // hi with bits 0 and 32 set is stored as hi 1.
    const size_t row = create_object(cache, *table, ObjectID(0x100000001, 9));
    // Bit 32 of hi is lost in the local value, and the object is from then on known by the shorter
    // identity.
    EXPECT_EQ(object_id_for_row(cache, *table, row), ObjectID(1, 9));
    EXPECT_EQ(row_for_object_id(cache, *table, ObjectID(1, 9)), row);
    // Here hi counts, unlike with integer keys: the same lo under another hi is another object.
    EXPECT_EQ(row_for_object_id(cache, *table, ObjectID(2, 9)), npos);
}

TEST(ObjectIdentity, CreatingAnExistingIdentityKeepsTheObject)
{
    test::TempGroup temp;
    Group& group = *temp;
    TableRef table = make_table_with_object_ids(group, "class_Plain", false);
    TableInfoCache cache(group);
    const size_t first = create_object(cache, *table, ObjectID(3, 4));
    table->set_string(1, first, "kept");
    // A second object with the same hi, so that finding the first one again depends on the full
    // identity.
    create_object(cache, *table, ObjectID(3, 5));
    // A changeset applied a second time names the same identities again.
    EXPECT_EQ(create_object(cache, *table, ObjectID(3, 4)), first);
    // Still two rows, and the value set before shows that the row was kept and not made anew.
    EXPECT_EQ(table->size(), 2u);
    EXPECT_EQ(table->get_string(1, first), "kept");
}

TEST(ObjectIdentity, ObjectsAreCreatedOnlyWhereTheirKindFits)
{
    test::TempGroup temp;
    Group& group = *temp;
    TableRef ints = create_table_with_primary_key(group, "class_Int", type_Int, "id", false);
    TableRef bare = create_table(group, "class_Bare");
    bare->add_column(type_Int, "value");
    TableInfoCache cache(group);
    // An explicit identity needs an "!OID" column to be stored in. The first table is identified
    // by its key, and the second has no such column.
    for (Table* table : {ints.get(), bare.get()})
        EXPECT_EQ(logic_error_of([&] { create_object(cache, *table, ObjectID(0, 1)); }),
                  message(LogicError::illegal_combination))
            << table->get_name();
    // A key needs a table with a key column.
    EXPECT_EQ(logic_error_of([&] { create_object_with_primary_key(cache, *bare, util::Optional<int64_t>(1)); }),
              message(LogicError::illegal_combination));
    // A String key on an integer-keyed table is a type mismatch, while an integer key on a
    // String-keyed one is accepted as null.
    EXPECT_EQ(logic_error_of([&] { create_object_with_primary_key(cache, *ints, StringData("a")); }),
              message(LogicError::type_mismatch));
    // None of the refused calls left a row behind. For the other table the same shows below, where
    // its first object gets row 0.
    EXPECT_EQ(ints->size(), 0u);

    // Outside a synchronised group a table without key just grows.
    EXPECT_EQ(create_object(cache, *bare), 0u);
    EXPECT_EQ(create_object(cache, *bare), 1u);
    // Confirms the condition under which the two calls above may create objects without an
    // identity.
    EXPECT_FALSE(group_has_sync_replication(group));
}

TEST(ObjectIdentity, DetachedGroupIsRefused)
{
    Group detached;
    // Building the cache on a detached group is allowed; the error comes only when table
    // information is asked for.
    TableInfoCache cache(detached);
    // Held as a list of functions because each call must throw on its own: inside a single
    // function the first error would hide the others.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { create_table(detached, "class_A"); },
             [&] { create_table_with_primary_key(detached, "class_A", type_Int, "id"); },
             [&] { erase_table(detached, "class_A"); },
             [&] { cache.get_table_info(0); },
         })
        EXPECT_EQ(logic_error_of(call), message(LogicError::detached_accessor));
}

TEST(ObjectIdentity, SyncReplicatedTablesGetObjectIdColumn)
{
    test::SyncFile file;
    Group& group = file.sg().begin_write();
    EXPECT_TRUE(group_has_sync_replication(group));
    TableRef plain = create_table(group, "class_Plain");
    TableRef names = create_table_with_primary_key(group, "class_Name", type_String, "name", true);
    TableRef ints = create_table_with_primary_key(group, "class_Int", type_Int, "id");
    // Tables without key and tables with a String key need "!OID", here as the first column,
    // required and indexed, because lookups by identity search it.
    for (Table* table : {plain.get(), names.get()}) {
        EXPECT_EQ(table->get_column_name(0), "!OID") << table->get_name();
        EXPECT_EQ(table->get_column_type(0), type_Int);
        EXPECT_FALSE(table->is_nullable(0));
        EXPECT_TRUE(table->has_search_index(0));
    }
    // The String key follows "!OID" at column 1, the layout that `make_table_with_object_ids`
    // imitates.
    EXPECT_EQ(names->get_column_name(1), "name");
    EXPECT_EQ(ints->get_column_name(0), "id");
    // An integer key already identifies the object, so its column is the only one.
    EXPECT_EQ(ints->get_column_count(), 1u);
    file.sg().rollback();
}

TEST(ObjectIdentity, SyncReplicatedObjectsTakeIdentitiesFromTheHistory)
{
    test::SyncFile file;
    Group& group = file.sg().begin_write();
    TableRef gone = create_table(group, "class_Gone");
    TableRef plain = create_table(group, "class_Plain");
    TableInfoCache cache(group);
    // One object here makes this table's count differ from that of the next table, which matters
    // once this table is erased.
    create_object(cache, *gone);
    // Each table counts its own objects, from 0, with hi the client file ident.
    for (uint64_t n = 0; n < 3; ++n) {
        const size_t row = create_object(cache, *plain);
        EXPECT_EQ(object_id_for_row(cache, *plain, row), ObjectID(0, n));
        // "!OID" holds the interleaved form of the identity, and with hi 0 and a small lo that is
        // the number itself.
        EXPECT_EQ(plain->get_int(0, row), local_id_for_object_id(ObjectID(0, n)));
    }
    // The erased table's count goes, and the later table's count moves down
    // with its index.
    erase_table(group, "class_Gone");
    // A new cache, because erasing the first table moved the other to a lower index and the old
    // slots no longer match.
    TableInfoCache after(group);
    const size_t row = create_object(after, *plain);
    // Continues after 0, 1 and 2. Taking over the erased table's count, which stood at one object,
    // would have given ObjectID(0, 1), a duplicate.
    EXPECT_EQ(object_id_for_row(after, *plain, row), ObjectID(0, 3));
    // Needed so that the second history, opened on the same path, sees the table and its count.
    file.sg().commit();

    // The counts live in the file: another history of it goes on from them.
    auto other = create_client_history(file.path());
    SharedGroup sg(*other);
    Group& g = sg.begin_write();
    TableInfoCache other_cache(g);
    TableRef t = g.get_table_by_name("class_Plain");
    // The next number after 3, which was given out through the first history.
    EXPECT_EQ(object_id_for_row(other_cache, *t, create_object(other_cache, *t)), ObjectID(0, 4));
    sg.rollback();
}

TEST(ObjectIdentity, SyncReplicatedStringKeyCollisionIsRegisteredInTheHistory)
{
    test::SyncFile file;
    Group& group = file.sg().begin_write();
    TableRef table = create_table_with_primary_key(group, "class_Name", type_String, "name");
    TableInfoCache cache(group);
    const ObjectID b = object_id_for_primary_key(StringData("b"));
    // "a" holds the value "b" would take by default, as when their lo halves
    // agree in bits 0-62. Made unrecorded, as a received object is: a
    // recorded write could not give an object a key after its creation.
    file.history().set_short_circuit(true);
    // Puts "a" where "b" would go, as in the test with the fake provider, but here the file's own
    // history has to resolve the collision.
    const size_t a_row = table->add_row_with_key(0, default_local_id(b));
    table->set_string(1, a_row, "a");
    // Recording is on again before the creation under test, which is to go through the usual
    // recorded path.
    file.history().set_short_circuit(false);

    const size_t b_row = create_object_with_primary_key(cache, *table, "b");
    EXPECT_NE(b_row, a_row);
    const uint64_t b_local = uint64_t(table->get_int(0, b_row));
    EXPECT_EQ(b_local, uint64_t(1) << 63); // the table's first sequence number, top bit set
    // The lookup by identity finds "b" under its new value, not under the default that leads to
    // "a".
    EXPECT_EQ(row_for_object_id(cache, *table, b), b_row);
    // "a" is found by its own identity although its row holds the default value of "b", so the
    // lookup cannot rely on the default value of "a" alone.
    EXPECT_EQ(row_for_object_id(cache, *table, object_id_for_primary_key(StringData("a"))), a_row);
    // Asking again finds the object; nothing more is created or recorded.
    const size_t encoded = file.history().get_instruction_encoder().size();
    // The encoder's size is taken just before this call. An unchanged size afterwards shows that
    // finding an existing object adds no instruction for other clients.
    EXPECT_EQ(create_object_with_primary_key(cache, *table, "b"), b_row);
    EXPECT_EQ(table->size(), 2u);
    EXPECT_EQ(file.history().get_instruction_encoder().size(), encoded);
    file.sg().rollback();
}

} // namespace test_object
