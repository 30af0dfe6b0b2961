#ifndef OMBIX_OBJECT_STORE_IMPL_SCHEMA_IN_USE_HPP
#define OMBIX_OBJECT_STORE_IMPL_SCHEMA_IN_USE_HPP

// Which of another writer's table and column removals and renames a reader
// of the file can follow. A handle, and each notifier it made, reads only the
// tables and columns of its schema: a removal of anything else leaves what it
// reads where it was, unless the removed column stood in front of a column it
// reads, whose index would then shift under the queries and sorts made with
// the old one. Names, unlike indexes, stay put while the logs renumber tables
// and columns; the logs name only what they insert, so the rest is read from
// the group before the logs are applied to it.

#include "core/util/string_data.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombix {

class Group;

namespace _impl {

/// Another writer erased or renamed a table or a column that a reader uses,
/// or erased one in front of a column that a reader uses.
class UnsupportedSchemaChange : public std::logic_error {
public:
    UnsupportedSchemaChange();
    explicit UnsupportedSchemaChange(const std::string& message);
};

/// An object type's table and the columns of its persisted properties.
struct TableInUse {
    std::string table;
    std::string object_type;
    std::vector<std::string> columns;
};

/// The tables and columns one schema reads.
class SchemaInUse {
public:
    explicit SchemaInUse(std::vector<TableInUse> tables);
    /// The entry of the table named `table`, or null.
    const TableInUse* find(StringData table) const noexcept;

private:
    std::vector<TableInUse> m_tables; // by table name
};

/// The table and column insertions, removals and renames of the logs of one
/// advance, in log order, judged after the last log against what readers use.
class SchemaEdits {
public:
    void insert_table(size_t table, StringData name);
    void erase_table(size_t table);
    void rename_table(size_t table, StringData name);
    /// `levels`: 0 for a table's own columns, more for those of its subtables.
    void insert_column(size_t table, size_t levels, size_t col, StringData name);
    void erase_column(size_t table, size_t levels, size_t col);
    void rename_column(size_t table, size_t levels, size_t col, StringData name);

    /// Whether a removal or a rename was recorded: without one nothing is refused.
    bool has_removals() const noexcept { return m_removals; }

    /// Throws `UnsupportedSchemaChange` at the first removal or rename of a
    /// table or column that one of the `count` readers uses, and at the first removal
    /// in front of a column that one uses. `group` is the group as it was
    /// before the logs.
    void check(const Group& group, const SchemaInUse* const* readers, size_t count) const;

private:
    enum class Kind { InsertTable, EraseTable, RenameTable, InsertColumn, EraseColumn, RenameColumn };
    struct Edit {
        Kind kind;
        size_t table;
        size_t levels;
        size_t col;
        std::string name;
    };
    std::vector<Edit> m_edits;
    bool m_removals = false;
};

} // namespace _impl
} // namespace ombix

#endif
