#ifndef OMBIX_SYNC_OBJECT_HPP
#define OMBIX_SYNC_OBJECT_HPP

// Object identities of a synchronised group and the operations that create
// tables and objects so that identities and primary keys stay consistent.
//
// An object's identity comes from its primary key when its table has one
// (the key itself for integer keys, the SHA-1 of the key for string keys) and
// otherwise from the hidden Int column "!OID". Primary keys are recorded in the
// group-level table "pk" (class name, key property name). Object tables are
// named "class_" followed by the class name.
//
// Everything here runs on the thread that owns the group; the operations that
// change it run inside its write transaction. Every operation that looks up
// tables throws LogicError "Detached accessor" on a detached group.

#include "core/group/group.hpp"
#include "core/util/optional.hpp"
#include "sync/object_id.hpp"
#include "sync/object_id_provider.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombix {
namespace sync {

/// The hidden Int column of a table without primary key, holding each object's
/// identity.
inline constexpr const char* object_id_column_name = "!OID";
/// Object tables are named this prefix followed by the class name.
inline constexpr char class_table_prefix[] = "class_";

/// `table_name` without the class prefix; a name shorter than the prefix gives
/// an empty name rather than a read past its end.
StringData class_name_of(StringData table_name) noexcept;

/// Throws LogicError "Detached accessor" for a detached group.
void check_attached(const Group&);

/// The column that holds the elements of a list of primitive values: the one
/// column of the subtable in each cell of the list's subtable column.
inline constexpr const char* array_value_column_name = "!ARRAY_VALUE";

/// The identity rules of each table of one group, computed on first request.
/// Holds one slot per table of the group as it was when built or cleared;
/// asking for a table beyond those is a caller error. Not shared between
/// threads.
class TableInfoCache {
public:
    struct TableInfo {
        /// How a table maps rows to identities and back.
        struct VTable {
            virtual ObjectID object_id_for_row(const TableInfo&, const Table&, size_t row) const = 0;
            /// npos when no row holds `id`.
            virtual size_t row_for_object_id(const TableInfo&, const Table&, ObjectID id) const = 0;

        protected:
            ~VTable() = default;
        };

        /// Points into the group's storage: valid while its tables are unchanged.
        StringData table_name;
        const VTable* strategy = nullptr;
        /// "!OID", or the key column for integer keys; npos when absent.
        size_t object_id_column = Table::npos;
        size_t primary_key_column = Table::npos;
        /// 0 (Int), 2 (String), or -1 without a key.
        int32_t primary_key_type = -1;
        bool primary_key_nullable = false;

        ObjectID object_id_for_row(const Table& table, size_t row) const
        {
            return strategy->object_id_for_row(*this, table, row);
        }
        size_t row_for_object_id(const Table& table, ObjectID id) const
        {
            return strategy->row_for_object_id(*this, table, id);
        }
    };

    explicit TableInfoCache(const Group&);

    const TableInfo& get_table_info(const Table&);
    const TableInfo& get_table_info(size_t table_ndx);
    /// Empties every slot and resizes to the group's current table count.
    void clear();
    /// One more empty slot, for a table appended to the group.
    void push_back() { m_slots.emplace_back(); }
    /// Empties one slot (its table's columns changed); nothing for an index
    /// beyond the slots.
    void reset(size_t table_ndx) noexcept
    {
        if (table_ndx < m_slots.size())
            m_slots[table_ndx].reset();
    }

private:
    const Group& m_group;
    std::vector<std::optional<TableInfo>> m_slots;
};

/// The local value a table without primary key stores in "!OID" for `id`:
/// the low 32 bits of both halves interleaved (lo 0-7, hi 0-7, lo 8-31,
/// hi 8-31 from the lowest bit up). Bits 32-63 of either half are dropped.
int64_t local_id_for_object_id(ObjectID id) noexcept;
/// Undoes the interleaving: both halves come back with at most 32 bits.
ObjectID object_id_for_local_id(int64_t local) noexcept;

/// The identity of an integer key (hi 0, lo the key's bits; null: hi 1, lo 0).
ObjectID object_id_for_primary_key(util::Optional<int64_t> key) noexcept;
/// The identity of a string key (lo and hi the little-endian first and second
/// eight bytes of its SHA-1; null: hi 1, lo 0).
ObjectID object_id_for_primary_key(StringData key);

/// True when the group records its changes as sync instructions; only then do
/// new tables get "!OID" and are creations recorded.
bool group_has_sync_replication(const Group&) noexcept;

/// The existing table of this name, or a new empty one appended to the group
/// (with "!OID" when the group is sync-replicated).
TableRef create_table(Group&, StringData name);

/// The existing table of this name (its key is not compared), or a new one
/// with an indexed key column (after "!OID" for a String key in a
/// sync-replicated group), recorded in "pk" (created when missing). `name`
/// must begin with "class_": the process ends otherwise.
TableRef create_table_with_primary_key(Group&, StringData name, DataType key_type, StringData key_property,
                                       bool nullable = false);

/// Removes the table, and its "pk" row when it has a primary key. The table
/// must exist.
void erase_table(Group&, StringData name);

ObjectID object_id_for_row(TableInfoCache&, const Table&, size_t row);
/// npos when no row holds `id`.
size_t row_for_object_id(TableInfoCache&, const Table&, ObjectID id);

/// The text with which errors name the object of `row` in a table that has
/// "!OID" or a primary key: "object {hi-lo} of class 'Name'", followed by
/// " (key 5)", " (key 'text')" or " (key null)" when the table has a key.
std::string describe_object(TableInfoCache&, const Table&, size_t row);
/// As above, for an identity that no row of the table may hold: the key is
/// named only for an integer key, the one kind an identity gives back.
std::string describe_object(TableInfoCache&, const Table&, ObjectID id);

/// Appends a new object to a table without primary key and answers its row.
size_t create_object(TableInfoCache&, Table&);
/// The row of the object `id` in a table with "!OID": the existing row when
/// an object of that identity exists, else a new one whose "!OID" holds the
/// identity's local value.
size_t create_object(TableInfoCache&, Table&, ObjectID id);

/// The row holding the integer key (null for none), created when missing.
/// For a table with a String key the integer is ignored and a null key used.
size_t create_object_with_primary_key(TableInfoCache&, Table&, util::Optional<int64_t> key);
/// The row holding the string key (a null StringData for null), created when
/// missing. The table must have a String key.
size_t create_object_with_primary_key(TableInfoCache&, Table&, StringData key);

/// Where a string key belongs in a table with "!OID": its identity, the local
/// value for it, and the row already holding it (npos when it is new). Two keys
/// whose default local values collide get a fresh value from `provider`.
struct StringKeyPlacement {
    ObjectID id;
    int64_t local_id = 0;
    size_t existing_row = Table::npos;
};
StringKeyPlacement place_string_key(TableInfoCache&, const Table&, StringData key, ObjectIDProvider& provider);

} // namespace sync
} // namespace ombix

#endif
