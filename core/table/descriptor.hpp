#ifndef OMBIX_DESCRIPTOR_HPP
#define OMBIX_DESCRIPTOR_HPP

#include "core/data_type.hpp"
#include "core/table/table.hpp"
#include "core/util/string_data.hpp"

#include <cstddef>
#include <memory>
#include <vector>

// The shared accessor of a table's schema. There is at most one live descriptor
// per root table (the table holds it weakly); callers that hold it keep it, and
// the table through it, alive. A descriptor holds no schema data of its own: it
// points at the table's `ColumnSpec` and hands schema changes to the table.
//
// A subtable column's schema has a subdescriptor, shared by every subtable of
// the column: its changes reach all of them. A subdescriptor keeps its parent
// alive; a parent caches its subdescriptors weakly, at most one per column.
//
// Every schema change checks, before anything changes: detached accessor (the
// table was detached), column index out of range, then the operation's own rules
// (see each call). Errors of the table layer pass through unchanged.
//
// Used by the thread that owns the table's group.

namespace ombix {

class Descriptor final : public std::enable_shared_from_this<Descriptor>, public _impl::TransactLogDescriptor {
public:
    /// Only the table makes descriptors (`Table::get_descriptor`).
    struct PrivateTag {
        explicit PrivateTag() = default;
    };
    Descriptor(PrivateTag, Table& root_table, ColumnSpec& spec, DescriptorRef parent = nullptr) noexcept;
    ~Descriptor() noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    bool is_attached() const noexcept { return bool(m_root_table); }
    bool is_root() const noexcept { return !m_parent; }
    /// The root table whose schema this descriptor is or lies under; null once
    /// detached.
    Table* get_root_table() const noexcept { return m_root_table.get(); }
    /// The schema described; throws detached accessor once detached (the schema
    /// may be gone with its table).
    const ColumnSpec& get_spec() const;
    ColumnSpec& get_spec_for_update();
    /// None for a root descriptor.
    DescriptorRef get_parent() const noexcept { return m_parent; }

    /// The descriptor of subtable column `col`'s schema, shared while held.
    /// Throws detached accessor, column index out of range, type mismatch (not a
    /// Table column).
    DescriptorRef get_subdescriptor(size_t col);
    /// The live cached subdescriptor of `col`, or none.
    DescriptorRef get_subdesc_accessor(size_t col) noexcept;

    /// Named columns.
    size_t get_column_count() const noexcept;
    /// Throws column index out of range.
    DataType get_column_type(size_t col) const;
    StringData get_column_name(size_t col) const;
    size_t get_column_index(StringData name) const;
    bool is_nullable(size_t col) const;
    /// False for an index at or above the named column count.
    bool has_search_index(size_t col) const noexcept;

    /// Inserts a column at `col` (at most the column count). Throws detached
    /// accessor, column index out of range, illegal type (Link, LinkList and
    /// the kinds this build has no column for), column name too long (64 bytes
    /// or more).
    void insert_column(size_t col, DataType type, StringData name, bool nullable = false);
    /// As above; for a Table column `subdesc` (when given) receives its subdescriptor.
    void insert_column(size_t col, DataType type, StringData name, DescriptorRef* subdesc, bool nullable = false);
    /// Appends a column; answers its index.
    size_t add_column(DataType type, StringData name, bool nullable = false);
    size_t add_column(DataType type, StringData name, DescriptorRef* subdesc, bool nullable = false);
    /// Throws detached accessor, column index out of range. Removing the last
    /// column of a table with rows clears the table first.
    void remove_column(size_t col);
    /// Both do nothing when the column already has (has no) index. Throw
    /// detached accessor, column index out of range; adding throws illegal
    /// combination for a column that cannot be indexed.
    void add_search_index(size_t col);
    void remove_search_index(size_t col);

    /// The path of subtable columns from the root descriptor down, written
    /// backwards ending at `end`; answers its start. A root descriptor's path is
    /// empty.
    size_t* record_subdescriptor_path(size_t* begin, size_t* end) const noexcept;

    /// Cached subdescriptors follow an inserted or erased column (the erased
    /// column's own subdescriptor is detached).
    void adjust_for_inserted_column(size_t col) noexcept;
    void adjust_for_erased_column(size_t col) noexcept;
    /// Detaches every cached subdescriptor, recursively, and empties the cache.
    void detach_subdesc_accessors() noexcept;
    /// Releases the table (and the subdescriptors); every schema change then
    /// throws detached accessor, and the descriptor reads as having no columns.
    void detach() noexcept;

    // ---- what the transaction log asks of a descriptor

    const _impl::TransactLogTable& log_root_table() const noexcept override { return *m_root_table; }
    const ColumnSpec* log_spec() const noexcept override { return m_spec; }
    size_t* log_record_path_backwards(size_t* begin, size_t* end) const noexcept override
    {
        return record_subdescriptor_path(begin, end);
    }
    DataType log_column_type(size_t col) const override { return m_spec->get_public_column_type(col); }

private:
    struct SubdescEntry {
        size_t m_column_ndx;
        std::weak_ptr<Descriptor> m_subdesc;
    };

    TableRef m_root_table;
    DescriptorRef m_parent;
    ColumnSpec* m_spec;
    std::vector<SubdescEntry> m_subdesc_map;

    void check_attached() const;
    /// Before a schema change: check_attached, then wrong transaction state
    /// when the table's allocator takes no changes.
    void check_changeable() const;
};

} // namespace ombix

#endif
