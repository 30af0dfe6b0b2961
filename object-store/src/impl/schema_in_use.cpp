/*
 * Decides whether readers that address columns by index can follow the table and column edits of
 * another writer. SchemaInUse holds the names one schema reads, sorted so that find can search by
 * halves. SchemaEdits stores the edits in log order without judging them; check then replays them
 * over a model of the group's table and column names and tests each removal or rename against the
 * readers before applying it to the model. A refused edit leaves check as an exception, with
 * nothing but the model altered.
 */
#include "object-store/src/impl/schema_in_use.hpp"

#include "core/group/group.hpp"
#include "core/table/table.hpp"

#include <algorithm>

namespace ombix {
namespace _impl {

UnsupportedSchemaChange::UnsupportedSchemaChange()
    : std::logic_error(
          "Schema mismatch detected: another process has modified the Ombix file's schema in an incompatible way")
{
}

UnsupportedSchemaChange::UnsupportedSchemaChange(const std::string& message)
    : std::logic_error(message)
{
}

// ---- SchemaInUse

SchemaInUse::SchemaInUse(std::vector<TableInUse> tables)
    : m_tables(std::move(tables))
{
    // find searches by halves and depends on this order, so std::string and StringData must order
    // names the same way.
    std::sort(m_tables.begin(), m_tables.end(),
              [](const TableInUse& a, const TableInUse& b) { return a.table < b.table; });
}

const TableInUse* SchemaInUse::find(StringData table) const noexcept
{
    // lower_bound stops at the first entry not less than the name: with tables a and c, a search
    // for b stops at c, and the equality test turns that into null. The result points into
    // m_tables and lives no longer than this object.
    auto it = std::lower_bound(m_tables.begin(), m_tables.end(), table,
                               [](const TableInUse& t, StringData name) { return StringData(t.table) < name; });
    return it != m_tables.end() && StringData(it->table) == table ? &*it : nullptr;
}

// ---- SchemaEdits

void SchemaEdits::insert_table(size_t table, StringData name)
{
    // Insertions leave m_removals alone but are stored all the same, because they shift the
    // indexes in which later removals are given.
    m_edits.push_back({Kind::InsertTable, table, 0, 0, std::string(name)});
}

void SchemaEdits::erase_table(size_t table)
{
    m_edits.push_back({Kind::EraseTable, table, 0, 0, {}});
    m_removals = true;
}

void SchemaEdits::rename_table(size_t table, StringData name)
{
    m_edits.push_back({Kind::RenameTable, table, 0, 0, std::string(name)});
    m_removals = true;
}

void SchemaEdits::insert_column(size_t table, size_t levels, size_t col, StringData name)
{
    m_edits.push_back({Kind::InsertColumn, table, levels, col, std::string(name)});
}

void SchemaEdits::erase_column(size_t table, size_t levels, size_t col)
{
    m_edits.push_back({Kind::EraseColumn, table, levels, col, {}});
    m_removals = true;
}

void SchemaEdits::rename_column(size_t table, size_t levels, size_t col, StringData name)
{
    m_edits.push_back({Kind::RenameColumn, table, levels, col, std::string(name)});
    m_removals = true;
}

namespace {

constexpr size_t npos = size_t(-1);

/// A table as the logs leave it so far: its name and, once an edit needed
/// them, its columns' names.
struct ModelTable {
    std::string name;
    /// Its index in the group before the logs; npos for a table they inserted.
    size_t original;
    // True from the start for a table the logs inserted: its columns arrive through later
    // insert_column edits, so original is not used to look them up.
    bool columns_known;
    std::vector<std::string> columns;
};

} // namespace

void SchemaEdits::check(const Group& group, const SchemaInUse* const* readers_begin, size_t count) const
{
    if (!m_removals)
        return;
    const SchemaInUse* const* readers_end = readers_begin + count;
    auto uses_table = [&](const std::string& table) {
        return std::any_of(readers_begin, readers_end, [&](const SchemaInUse* r) { return r->find(table); });
    };
    // The type of the first reader that uses the column, or null.
    auto user_of = [&](const std::string& table, const std::string& column) -> const TableInUse* {
        for (auto reader = readers_begin; reader != readers_end; ++reader) {
            const TableInUse* used = (*reader)->find(table);
            if (used && std::find(used->columns.begin(), used->columns.end(), column) != used->columns.end())
                return used;
        }
        return nullptr;
    };

    std::vector<ModelTable> tables;
    tables.reserve(group.size());
    for (size_t i = 0; i < group.size(); ++i)
        tables.push_back({std::string(group.get_table_name(i)), i, false, {}});
    // The group is asked through original, since the table's index in the model may have shifted
    // by now. A table's first column edit comes through here before it is applied, so the names
    // start as they were before the logs.
    auto columns_of = [&](ModelTable& table) -> std::vector<std::string>& {
        if (!table.columns_known) {
            table.columns_known = true;
            ConstTableRef t = group.get_table_by_index(table.original);
            for (size_t col = 0; col < t->get_column_count(); ++col)
                table.columns.emplace_back(t->get_column_name(col));
        }
        return table.columns;
    };

    // Each edit counts its indexes from the state the earlier ones left, so the model is brought
    // up to date after each accepted edit. With tables a, b and c, erasing 0 makes b the table 0
    // of the next edit.
    for (const Edit& edit : m_edits) {
        // Indexes past what the group has come from a log this model does
        // not follow: nothing is left to judge by.
        if (edit.table > tables.size() || (edit.kind != Kind::InsertTable && edit.table == tables.size()))
            throw UnsupportedSchemaChange();
        if (edit.kind == Kind::InsertTable) {
            tables.insert(tables.begin() + std::ptrdiff_t(edit.table), ModelTable{edit.name, npos, true, {}});
            continue;
        }
        ModelTable& table = tables[edit.table];
        switch (edit.kind) {
            case Kind::EraseTable:
            case Kind::RenameTable:
                // Tested under the name the table has at this point in the logs; after a rename,
                // later edits are tested under the new one.
                if (uses_table(table.name))
                    throw UnsupportedSchemaChange();
                if (edit.kind == Kind::EraseTable)
                    tables.erase(tables.begin() + std::ptrdiff_t(edit.table));
                else
                    table.name = edit.name;
                break;
            case Kind::InsertColumn: {
                // The model holds no subtable columns, so there is nothing to shift.
                if (edit.levels != 0)
                    break;
                std::vector<std::string>& columns = columns_of(table);
                if (edit.col > columns.size())
                    throw UnsupportedSchemaChange();
                columns.insert(columns.begin() + std::ptrdiff_t(edit.col), edit.name);
                break;
            }
            case Kind::EraseColumn:
            case Kind::RenameColumn: {
                // A subtable's columns are the values of a list a reader may hold.
                if (edit.levels != 0) {
                    if (uses_table(table.name))
                        throw UnsupportedSchemaChange();
                    break;
                }
                std::vector<std::string>& columns = columns_of(table);
                if (edit.col >= columns.size() || user_of(table.name, columns[edit.col]))
                    throw UnsupportedSchemaChange();
                if (edit.kind == Kind::RenameColumn) {
                    columns[edit.col] = edit.name;
                    break;
                }
                // With columns a, b and c and a reader of b, erasing c passes, while erasing a is
                // refused here because b would drop from index 1 to 0. A rename shifts no index
                // and has already left the switch.
                for (size_t later = edit.col + 1; later < columns.size(); ++later) {
                    if (const TableInUse* user = user_of(table.name, columns[later])) {
                        throw UnsupportedSchemaChange(
                            "Another process or handle removed the property '" + user->object_type + "." +
                            columns[edit.col] + "', which this schema does not have, from in front of '" +
                            user->object_type + "." + columns[later] +
                            "', which it has: this handle cannot follow its properties to their new places. "
                            "Open the file again to go on.");
                    }
                }
                columns.erase(columns.begin() + std::ptrdiff_t(edit.col));
                break;
            }
            case Kind::InsertTable:
                break;
        }
    }
}

} // namespace _impl
} // namespace ombix
