/*
 * Maps rows to ObjectIDs and back, and creates and erases tables and objects so that a sync
 * replication, when the group has one, records the change as instructions. A TableInfoCache works
 * out how a table's objects are identified (stored id, integer key or hashed string key) and keeps
 * the strategy that converts. With a replication in place, creation first looks for an existing
 * table or object and returns it unrecorded, then records the instruction, then changes the data.
 * The "pk" table names the key column of a class, so creating and erasing keyed tables keeps it in
 * step. Cache entries do not follow schema changes: a cache held across one must be cleared by its
 * owner.
 */
#include "sync/object.hpp"

#include "core/exceptions.hpp"
#include "core/impl/replication.hpp"
#include "core/util/terminate.hpp"
#include "sync/instruction_replication.hpp"
#include "sync/sha1.hpp"

#include <algorithm>
#include <string>

namespace ombix {
namespace sync {
namespace {

using TableInfo = TableInfoCache::TableInfo;

// One row per keyed class: pk_table holds the class name without its prefix, pk_property the name
// of its key column.
constexpr const char* pk_table_name = "pk";
constexpr const char* pk_table_column = "pk_table";
constexpr const char* pk_property_column = "pk_property";
const StringData class_prefix = class_table_prefix;

// The identity of a null primary key, integer or string.
constexpr ObjectID null_key_id(1, 0);

// The name must be longer than the prefix: "class_" alone names no class.
bool is_class_name(StringData name) noexcept
{
    return name.size() > class_prefix.size() && name.begins_with(class_prefix);
}

// The replication serves as the provider of identity state when it keeps one.
ObjectIDProvider* object_id_provider(Group& group) noexcept
{
    // The cast gives null both when the group has no replication and when its replication is not a
    // provider, so callers must be ready for null.
    return dynamic_cast<ObjectIDProvider*>(_impl::GroupFriend::get_alloc(group).get_replication());
}

ObjectIDProvider* object_id_provider(const Table& table) noexcept
{
    Group* group = table.get_parent_group();
    return group ? object_id_provider(*group) : nullptr;
}

// The replication of a table whose creations are recorded as sync instructions.
InstructionReplication* sync_replication_of(const Table& table) noexcept
{
    const Group* group = table.get_parent_group();
    return group ? instruction_replication_of(*group) : nullptr;
}

// Without a provider no collision can have been registered, so every
// string-keyed object is stored under its default value.
int64_t default_local_id(ObjectID id) noexcept
{
    // Clears the top bit, so the result is not negative. Two identities whose lo differs only in
    // that bit, such as 5 and 2^63 + 5, both give 5; place_string_key() deals with such pairs.
    return int64_t(id.lo & ~(uint64_t(1) << 63));
}

size_t find_local_id(const TableInfo& info, const Table& table, int64_t local)
{
    if (info.object_id_column == Table::npos)
        return Table::npos;
    return table.find_first_integer(info.object_id_column, local);
}

// Objects without a key: the identity itself is packed into the object id column, and both
// directions are plain bit moves with no provider involved.
struct NoPrimaryKey final : TableInfo::VTable {
    ObjectID object_id_for_row(const TableInfo& info, const Table& table, size_t row) const override
    {
        return object_id_for_local_id(table.get_int_or_zero(info.object_id_column, row));
    }
    size_t row_for_object_id(const TableInfo& info, const Table& table, ObjectID id) const override
    {
        return find_local_id(info, table, local_id_for_object_id(id));
    }
};

// The key is the identity: lo carries its 64 bits and hi is 0, so no separate id column is needed.
struct IntPrimaryKey final : TableInfo::VTable {
    ObjectID object_id_for_row(const TableInfo& info, const Table& table, size_t row) const override
    {
        if (info.primary_key_nullable && table.is_null(info.primary_key_column, row))
            return null_key_id;
        return object_id_for_primary_key(util::Optional<int64_t>(table.get_int(info.primary_key_column, row)));
    }
    size_t row_for_object_id(const TableInfo& info, const Table& table, ObjectID id) const override
    {
        // Any hi with lo 0 names the null key, except hi 0, which is key 0.
        if (id.lo != 0 || id.hi == 0)
            return table.find_first_integer(info.primary_key_column, int64_t(id.lo));
        return info.primary_key_nullable ? table.find_first_null(info.primary_key_column) : Table::npos;
    }
};

// The identity is a hash of the key, which cannot be turned back into the key. Row to identity
// therefore hashes again, while identity to row goes through the local value stored in the object
// id column.
struct StringPrimaryKey final : TableInfo::VTable {
    ObjectID object_id_for_row(const TableInfo& info, const Table& table, size_t row) const override
    {
        return object_id_for_primary_key(table.get_string(info.primary_key_column, row));
    }
    size_t row_for_object_id(const TableInfo& info, const Table& table, ObjectID id) const override
    {
        if (info.object_id_column == Table::npos)
            return Table::npos;
        // The provider comes first because an identity that collided is stored under a value only
        // it can tell; the default would lead to the other object's row.
        ObjectIDProvider* provider = object_id_provider(table);
        const int64_t local = provider ? provider->local_id_for_hashed_object_id(table.get_index_in_group(), id)
                                       : default_local_id(id);
        return find_local_id(info, table, local);
    }
};

// The strategies have no state, so one instance of each serves all caches. TableInfo points at
// them, which is why they have static lifetime.
const NoPrimaryKey no_primary_key;
const IntPrimaryKey int_primary_key;
const StringPrimaryKey string_primary_key;

// Returns the index of the key column, or npos for a table without one. The "pk" table counts as
// keyed by its own pk_table column; another table without the class prefix has no key. For
// "class_Dog" the row searched for is "Dog", and its property names the column.
size_t key_column_of(const Group& group, const Table& table, StringData name)
{
    if (name == pk_table_name)
        return table.get_column_index(pk_table_column);
    if (!is_class_name(name))
        return Table::npos;
    ConstTableRef pk = group.get_table_by_name(pk_table_name);
    if (!pk)
        return Table::npos;
    // The searches below do not check their columns, and a file may hold a
    // "pk" table of another shape.
    const size_t table_col = pk->get_column_index(pk_table_column);
    const size_t property_col = pk->get_column_index(pk_property_column);
    if (table_col == Table::npos || property_col == Table::npos || pk->get_column_type(table_col) != type_String ||
        pk->get_column_type(property_col) != type_String)
        return Table::npos;
    const size_t row = pk->find_first_string(table_col, class_name_of(name));
    if (row == Table::npos)
        return Table::npos;
    return table.get_column_index(pk->get_string(property_col, row));
}

// The search index serves find_local_id(), which looks objects up by this column's value.
void add_object_id_column(Table& table)
{
    const size_t col = table.add_column(type_Int, object_id_column_name);
    table.add_search_index(col);
}

// Keeps the keyed creation functions from using npos as a column: a table without a key column
// throws here, before anything is changed or recorded.
const TableInfo& keyed_table_info(TableInfoCache& cache, const Table& table)
{
    const TableInfo& info = cache.get_table_info(table);
    if (info.primary_key_column == Table::npos)
        throw LogicError(LogicError::illegal_combination);
    return info;
}

} // namespace

TableInfoCache::TableInfoCache(const Group& group)
    : m_group(group)
{
    clear();
}

// Makes one empty slot per table present now. References handed out earlier by get_table_info()
// die here, and a table added later is out of range until the next call. A detached group gets no
// slots.
void TableInfoCache::clear()
{
    m_slots.clear();
    m_slots.resize(m_group.is_attached() ? m_group.size() : 0);
}

const TableInfo& TableInfoCache::get_table_info(const Table& table)
{
    return get_table_info(table.get_index_in_group());
}

// Fills the slot on first use and answers from it afterwards, so the key column is searched for
// once per table between two calls of clear(). The returned reference points into the slot.
const TableInfo& TableInfoCache::get_table_info(size_t table_ndx)
{
    check_attached(m_group);
    if (table_ndx >= m_slots.size())
        throw LogicError(LogicError::table_index_out_of_range);
    std::optional<TableInfo>& slot = m_slots[table_ndx];
    if (slot)
        return *slot;

    ConstTableRef table = m_group.get_table_by_index(table_ndx);
    TableInfo info;
    info.table_name = m_group.get_table_name(table_ndx);
    const size_t key_col = key_column_of(m_group, *table, info.table_name);
    if (key_col == Table::npos) {
        info.strategy = &no_primary_key;
        info.object_id_column = table->get_column_index(object_id_column_name);
    }
    else {
        const DataType type = table->get_column_type(key_col);
        if (type == type_Int) {
            info.strategy = &int_primary_key;
            // An integer key doubles as the object id column, which is why tables with such keys
            // are made without a separate one.
            info.object_id_column = key_col;
        }
        else if (type == type_String) {
            info.strategy = &string_primary_key;
            info.object_id_column = table->get_column_index(object_id_column_name);
        }
        else {
            util::terminate("Unsupported PK type.", __FILE__, __LINE__);
        }
        info.primary_key_column = key_col;
        info.primary_key_type = int32_t(type);
        info.primary_key_nullable = table->is_nullable(key_col);
    }
    // Stored last, so an exception during the look-up leaves the slot empty and the next call
    // starts afresh.
    slot = info;
    return *slot;
}

// Packs the low 32 bits of each half into one integer, with the low bytes of lo and hi in the
// bottom 16 bits, then 24 bits of lo, then 24 of hi. Example: hi 1, lo 0x203 gives 0x20103. Higher
// bits of either half are dropped, so only an identity whose halves both fit 32 bits comes back
// unchanged from object_id_for_local_id().
int64_t local_id_for_object_id(ObjectID id) noexcept
{
    const uint64_t lo = id.lo;
    const uint64_t hi = id.hi;
    return int64_t((lo & 0xff) | (hi & 0xff) << 8 | (lo & 0xffffff00) << 8 | (hi & 0xffffff00) << 32);
}

// The exact inverse of the packing: 0x20103 gives lo 0x03 | 0x200 = 0x203 and hi 1. Both halves
// come out below 2^32.
ObjectID object_id_for_local_id(int64_t local) noexcept
{
    const uint64_t v = uint64_t(local);
    const uint64_t lo = (v & 0xff) | (v >> 8 & 0xffffff00);
    const uint64_t hi = (v >> 8 & 0xff) | (v >> 32 & 0xffffff00);
    return ObjectID(hi, lo);
}

// A negative key keeps its bit pattern: -1 becomes lo with all bits set, and the cast back to
// int64_t restores it. Null has hi 1, which sets it apart from key 0 at (0, 0).
ObjectID object_id_for_primary_key(util::Optional<int64_t> key) noexcept
{
    return key ? ObjectID(0, uint64_t(*key)) : null_key_id;
}

// Takes lo from digest bytes 0 to 7 and hi from bytes 8 to 15; the last four are unused. The bytes
// are put together by shifts, so the identity depends on the key alone and not on the byte order
// of the machine.
ObjectID object_id_for_primary_key(StringData key)
{
    if (key.is_null())
        return null_key_id;
    unsigned char digest[20];
    sync::sha1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    auto little_endian = [&](size_t at) {
        uint64_t v = 0;
        for (size_t i = 0; i < 8; ++i)
            v |= uint64_t(digest[at + i]) << (8 * i);
        return v;
    };
    return ObjectID(little_endian(8), little_endian(0));
}

bool group_has_sync_replication(const Group& group) noexcept
{
    return instruction_replication_of(group) != nullptr;
}

TableRef create_table(Group& group, StringData name)
{
    check_attached(group);
    if (TableRef existing = group.get_table_by_name(name))
        return existing;
    InstructionReplication* repl = instruction_replication_of(group);
    if (repl)
        repl->add_class(name);
    TableRef table = group.add_table(name);
    // Only recorded tables get the object id column. Without it, create_object() with a given
    // identity refuses the table.
    if (repl)
        add_object_id_column(*table);
    return table;
}

// A table that already has this name is returned as it stands; the key arguments are then not
// looked at.
TableRef create_table_with_primary_key(Group& group, StringData name, DataType key_type, StringData key_property,
                                       bool nullable)
{
    check_attached(group);
    if (TableRef existing = group.get_table_by_name(name))
        return existing;
    // Checked before anything changes so that no half-made table is left.
    if (!is_class_name(name))
        util::terminate("Only Object Store tables can have primary keys (must begin with 'class_').", __FILE__,
                        __LINE__);

    InstructionReplication* repl = instruction_replication_of(group);
    if (repl)
        repl->add_class_with_primary_key(name, key_type, key_property, nullable);
    TableRef table = group.add_table(name);
    // For an integer key the key column itself holds the identity, so only other key types need
    // the extra column.
    if (key_type != type_Int && repl)
        add_object_id_column(*table);
    const size_t key_col = table->add_column(key_type, key_property, nullable);
    table->add_search_index(key_col);

    TableRef pk = group.get_table_by_name(pk_table_name);
    // The first keyed class of a group brings the "pk" table into being, with the column names and
    // string types that key_column_of() requires.
    if (!pk) {
        pk = group.add_table(pk_table_name);
        pk->insert_column(0, type_String, pk_table_column);
        pk->insert_column(1, type_String, pk_property_column);
        pk->add_search_index(0);
    }
    const size_t table_col = pk->get_column_index(pk_table_column);
    pk->insert_empty_row(pk->size());
    // The property goes to the row this call returns, which is not assumed to be the one just
    // appended.
    const size_t row = pk->set_string_unique(table_col, pk->size() - 1, class_name_of(name));
    pk->set_string(pk->get_column_index(pk_property_column), row, key_property);
    return table;
}

// Throws when no table has this name. The replication is told before the table goes, while it can
// still be examined, and again once its index is free.
void erase_table(Group& group, StringData name)
{
    check_attached(group);
    const size_t table_ndx = group.find_table(name);
    if (table_ndx == Table::npos)
        throw LogicError(LogicError::table_index_out_of_range);
    InstructionReplication* repl = instruction_replication_of(group);
    if (repl)
        repl->prepare_erase_class(name);

    // A new cache reads the schema as it is now. The name test matters for "pk", which has a key
    // column of its own but no row describing it.
    TableInfoCache cache(group);
    if (cache.get_table_info(table_ndx).primary_key_column != Table::npos && is_class_name(name)) {
        // `name` may view the group's own storage, so the "pk" row goes first.
        if (TableRef pk = group.get_table_by_name(pk_table_name)) {
            // The table has a key, so "pk" has the shape the look-up checked.
            const size_t row = pk->find_first_string(pk->get_column_index(pk_table_column), class_name_of(name));
            if (row != Table::npos)
                pk->move_last_over(row);
        }
    }
    group.remove_table(table_ndx);
    if (repl)
        repl->forget_table(table_ndx);
}

ObjectID object_id_for_row(TableInfoCache& cache, const Table& table, size_t row)
{
    return cache.get_table_info(table).object_id_for_row(table, row);
}

size_t row_for_object_id(TableInfoCache& cache, const Table& table, ObjectID id)
{
    return cache.get_table_info(table).row_for_object_id(table, id);
}

// Adds the string key to the text, because the identity holds only its hash. An integer key is
// already there: the overload for identities reads it from lo.
std::string describe_object(TableInfoCache& cache, const Table& table, size_t row)
{
    const TableInfo& info = cache.get_table_info(table);
    std::string text = describe_object(cache, table, info.object_id_for_row(table, row));
    if (info.primary_key_type != type_String)
        return text;
    const StringData key = table.get_string(info.primary_key_column, row);
    if (key.is_null())
        return text + " (key null)";
    return text + " (key '" + std::string(key) + "')";
}

std::string describe_object(TableInfoCache& cache, const Table& table, ObjectID id)
{
    const TableInfo& info = cache.get_table_info(table);
    std::string text = "object " + id.to_string() + " of class '" + std::string(class_name_of(table.get_name())) + "'";
    if (info.primary_key_type != type_Int)
        return text;
    // The integer strategy's reading: lo 0 with hi other than 0 is the null key.
    if (id.lo == 0 && id.hi != 0)
        return text + " (key null)";
    return text + " (key " + std::to_string(int64_t(id.lo)) + ")";
}

// With a sync replication the object gets a new identity and takes the path of the overload below.
// Otherwise an empty row is appended and no identity is stored.
size_t create_object(TableInfoCache& cache, Table& table)
{
    if (InstructionReplication* repl = sync_replication_of(table))
        return create_object(cache, table, repl->new_object_id(table.get_index_in_group()));
    table.insert_empty_row(table.size());
    return table.size() - 1;
}

// Only for tables without a primary key that have the object id column; others throw. Where a key
// exists, the identity must come from the key.
size_t create_object(TableInfoCache& cache, Table& table, ObjectID id)
{
    const TableInfo& info = cache.get_table_info(table);
    if (info.primary_key_column != Table::npos || info.object_id_column == Table::npos)
        throw LogicError(LogicError::illegal_combination);
    const int64_t local = local_id_for_object_id(id);
    // A changeset applied twice names the same identity again: keep the object
    // that holds it rather than adding a second one.
    const size_t existing = table.find_first_integer(info.object_id_column, local);
    // Returns before the replication is called, so a repeated creation records no second
    // instruction.
    if (existing != Table::npos)
        return existing;
    if (InstructionReplication* repl = sync_replication_of(table))
        repl->create_object(table, id);
    return table.add_row_with_key(info.object_id_column, local);
}

// Returns the row already holding the key, if there is one, and then records nothing. A null key
// is looked up in the same way, so it too names a single object.
size_t create_object_with_primary_key(TableInfoCache& cache, Table& table, util::Optional<int64_t> key)
{
    const TableInfo& info = keyed_table_info(cache, table);
    if (info.primary_key_type == type_String)
        return create_object_with_primary_key(cache, table, StringData());

    const size_t col = info.primary_key_column;
    InstructionReplication* repl = sync_replication_of(table);
    if (key) {
        const size_t found = table.find_first_integer(col, *key);
        if (found != Table::npos)
            return found;
        if (repl)
            repl->create_object_with_primary_key(table, object_id_for_primary_key(key), key);
        if (!info.primary_key_nullable)
            return table.add_row_with_key(col, *key);
        table.insert_empty_row(table.size());
        return table.set_int_unique(col, table.size() - 1, *key);
    }
    // Refused before a row is added, so a failed call leaves the table as it was.
    if (!info.primary_key_nullable)
        throw LogicError(LogicError::column_not_nullable);
    const size_t found = table.find_first_null(col);
    if (found != Table::npos)
        return found;
    if (repl)
        repl->create_object_with_primary_key(table, null_key_id, key);
    table.insert_empty_row(table.size());
    return table.set_null_unique(col, table.size() - 1);
}

// Both checks come before any change, so a wrong key type or a null for a column that forbids it
// leaves table and replication as they were.
size_t create_object_with_primary_key(TableInfoCache& cache, Table& table, StringData key)
{
    const TableInfo& info = keyed_table_info(cache, table);
    if (info.primary_key_type != type_String)
        throw LogicError(LogicError::type_mismatch);
    const size_t col = info.primary_key_column;
    if (key.is_null() && !info.primary_key_nullable)
        throw LogicError(LogicError::column_not_nullable);

    InstructionReplication* repl = sync_replication_of(table);
    // Without a replication there is no local value to choose; uniqueness rests on
    // set_string_unique(), whose returned row is the answer.
    if (!repl) {
        table.insert_empty_row(table.size());
        return table.set_string_unique(col, table.size() - 1, key);
    }
    const StringKeyPlacement placement = place_string_key(cache, table, key, *repl);
    if (placement.existing_row != Table::npos)
        return placement.existing_row;
    repl->create_object_with_primary_key(table, placement.id, key);
    // The row is added under its local value first and given its key second. The value must be the
    // one from the placement, or later look-ups by identity would miss the row.
    const size_t row = table.add_row_with_key(info.object_id_column, placement.local_id);
    return table.set_string_unique(col, row, key);
}

// Decides where an object with this key belongs, without adding a row: existing_row is set when
// the object is there, otherwise local_id is the value to store the new one under. On a collision
// the provider is asked to assign a value, so the caller should go on to create the object.
StringKeyPlacement place_string_key(TableInfoCache& cache, const Table& table, StringData key,
                                    ObjectIDProvider& provider)
{
    const TableInfo& info = cache.get_table_info(table);
    const size_t table_ndx = table.get_index_in_group();
    StringKeyPlacement placement;
    placement.id = object_id_for_primary_key(key);
    const size_t found =
        find_local_id(info, table, provider.local_id_for_hashed_object_id(table_ndx, placement.id));
    if (found == Table::npos) {
        placement.local_id = default_local_id(placement.id);
        return placement;
    }
    // A matching local value does not prove a matching key. Hashing the found row's key again
    // gives its full identity, and only if that is equal is it the same object.
    const ObjectID found_id = info.object_id_for_row(table, found);
    if (found_id == placement.id) {
        placement.existing_row = found;
        placement.local_id = table.get_int(info.object_id_column, found);
        return placement;
    }
    // Two identities share one local value: the newcomer gets a fresh one.
    placement.local_id = provider.assign_local_id_after_collision(table_ndx, placement.id, found_id,
                                                                  table.get_int(info.object_id_column, found));
    return placement;
}

// Cuts by length without checking the prefix: "class_Dog" gives "Dog", and a name shorter than the
// prefix, such as "pk", gives an empty one. Call is_class_name() first where that matters.
StringData class_name_of(StringData table_name) noexcept
{
    const size_t cut = std::min(StringData(class_table_prefix).size(), table_name.size());
    return table_name.substr(cut, table_name.size() - cut);
}

// Run before the group is used, so that a detached group ends in an exception rather than in an
// access to its tables.
void check_attached(const Group& group)
{
    if (!group.is_attached())
        throw LogicError(LogicError::detached_accessor);
}

} // namespace sync
} // namespace ombix
