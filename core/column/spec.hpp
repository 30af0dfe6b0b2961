#ifndef OMBIX_SPEC_HPP
#define OMBIX_SPEC_HPP

#include "core/array/array.hpp"
#include "core/array/array_integer.hpp"
#include "core/array/array_string.hpp"
#include "core/column/column_type.hpp"
#include "core/data_type.hpp"

#include <cstddef>
#include <memory>
#include <vector>

// A table's stored schema. Its top is a has-refs node of 3 to 5 slots:
//
//   0  column type codes (integer node), one per column, backlinks included
//   1  column names (short-string leaf), one per column except backlinks
//   2  attribute bits (integer node), one per column
//   3  subspecs (has-refs node, optional, may be 0): per column of type Table one
//      schema top ref; Link and LinkList one tagged target table index (0 until
//      set); BackLink two tagged elements, origin table then origin column
//   4  enumeration keys (has-refs node, optional): one key list ref per
//      enumerated string column, in column order
//
// Backlink columns follow every named column, so the names leaf's count is the
// public column count. Subspec and key positions are never stored; they are
// recomputed from the types of the columns before. When slot 4 exists it holds a
// ref, and slot 3 then exists too (possibly 0).
//
// A ColumnSpec raises no errors of its own; callers check names (shorter than 64
// bytes), column indexes, and that backlinks are only appended. Allocation
// failures propagate. A schema belongs to one group accessor and is used by one
// thread at a time.

namespace ombix {

/// The slots of a stored schema's top, as listed above.
namespace spec_slot {
constexpr size_t types = 0;
constexpr size_t names = 1;
constexpr size_t attributes = 2;
constexpr size_t subspecs = 3;
constexpr size_t enum_keys = 4;
} // namespace spec_slot

class ColumnSpec {
public:
    struct ColumnInfo {
        /// Position of the column's root ref in the table's column-refs node.
        size_t m_column_ref_ndx = 0;
        bool m_has_search_index = false;
    };

    /// Detached accessor on `alloc`. The schema of a table outside a group
    /// (a subtable, a table in a mixed cell, a free-standing table) can have no
    /// link or backlink columns: attaching to a stored one that lists one
    /// reports damage.
    explicit ColumnSpec(Allocator& alloc, bool outside_group = false) noexcept;
    ~ColumnSpec() noexcept;
    ColumnSpec(const ColumnSpec&) = delete;
    ColumnSpec& operator=(const ColumnSpec&) = delete;

    /// A new 3-slot schema top (empty types, names and attributes).
    static NodeHandle create_empty_spec(Allocator& alloc);

    /// Attaches to the schema top at `mem`.
    void init(NodeHandle mem);
    /// Attaches to `ref`; false, changing nothing, when already attached to it.
    bool init_from_ref(NodeRef ref);
    /// Re-reads refs after a commit moved nodes; false when the top did not move.
    bool update_from_parent(uint64_t old_baseline);
    /// Detaches and drops every cached subspec accessor.
    void detach() noexcept;
    bool is_attached() const noexcept { return m_attached; }

    void set_parent(ArrayParent* parent, size_t ndx_in_parent) noexcept { m_top.set_parent(parent, ndx_in_parent); }
    void set_ndx_in_parent(size_t ndx) noexcept { m_top.set_ndx_in_parent(ndx); }
    NodeRef get_ref() const noexcept { return m_top.get_ref(); }
    Allocator& get_alloc() const noexcept { return m_top.get_alloc(); }

    // ---- columns

    /// Inserts a column at `column_ndx` (at most the column count).
    void insert_column(size_t column_ndx, ColumnType type, StringData name, int attr);
    /// Removes a column and what it owns: a subtable schema tree, a key list.
    void erase_column(size_t column_ndx);
    size_t get_column_count() const noexcept { return m_types.size(); }
    /// Named columns only.
    size_t get_public_column_count() const noexcept { return m_names.size(); }
    ColumnType get_column_type(size_t column_ndx) const noexcept { return ColumnType(m_types.get(column_ndx)); }
    void set_column_type(size_t column_ndx, ColumnType type);
    int get_column_attr(size_t column_ndx) const noexcept { return int(m_attr.get(column_ndx)); }
    void set_column_attr(size_t column_ndx, int attr);
    /// Throws InvalidDatabase for a damaged name.
    StringData get_column_name(size_t column_ndx) const { return m_names.get(column_ndx); }
    /// The stored type, with an enumerated string reading as a string.
    DataType get_public_column_type(size_t column_ndx) const noexcept;
    /// The first named column called `name`, or npos.
    size_t get_column_index(StringData name) const;
    bool has_strong_link_columns() const noexcept { return m_has_strong_link_columns; }

    // ---- subspecs

    size_t get_subspec_ndx(size_t column_ndx) const noexcept;
    /// The accessor of the subtable schema at `subspec_ndx`, made on first use and
    /// owned by this schema.
    ColumnSpec* get_subspec_by_ndx(size_t subspec_ndx);
    /// Target table of a link column, origin table of a backlink column.
    size_t get_link_target_table_index(size_t column_ndx) const noexcept;
    void set_link_target_table_index(size_t column_ndx, size_t table_ndx);
    size_t get_backlink_origin_column(size_t backlink_column_ndx) const noexcept;
    void set_backlink_origin_column(size_t backlink_column_ndx, size_t origin_column_ndx);
    /// The backlink column for (origin table, origin column), or npos.
    size_t find_backlink_column(size_t origin_table_ndx, size_t origin_column_ndx) const noexcept;

    // ---- enumeration keys

    size_t get_enumkeys_ndx(size_t column_ndx) const noexcept;
    /// Makes a string column enumerated over the key list at `keys_ref`; answers
    /// the key list's parent and position in it.
    void upgrade_string_to_enum(size_t column_ndx, NodeRef keys_ref, ArrayParent*& keys_parent, size_t& keys_ndx);
    /// The key list of an enumerated column; the outputs are filled when given.
    NodeRef get_enumkeys_ref(size_t column_ndx, ArrayParent** keys_parent = nullptr,
                             size_t* keys_ndx = nullptr) noexcept;

    // ---- column refs

    /// The column index plus the number of indexed columns before it.
    size_t get_column_ndx_in_parent(size_t column_ndx) const noexcept;
    ColumnInfo get_column_info(size_t column_ndx) const noexcept;

private:
    struct SubspecPtr {
        std::unique_ptr<ColumnSpec> m_subspec;
        bool m_is_subtable = false;
    };

    Array m_top;
    ArrayInteger m_types;
    ArrayString m_names;
    ArrayInteger m_attr;
    Array m_subspecs;
    Array m_enumkeys;
    std::vector<SubspecPtr> m_subspec_ptrs;
    bool m_has_strong_link_columns = false;
    bool m_attached = false;
    bool m_has_subspecs = false;
    bool m_has_enumkeys = false;
    const bool m_outside_group;

    void check_layout() const;
    /// Throws InvalidDatabase unless the reads of `node`'s elements, at the
    /// header's width as `read_as` counts it, lie inside the node.
    void check_reads_inside(const Array& node, NodeHeader::WidthType read_as) const;
    void rebuild_subspec_cache();
    void renumber_subspecs() noexcept;
    void update_has_strong_link_columns() noexcept;
    /// Attaches the subspecs accessor, creating the node (slot 3) when missing.
    void ensure_subspecs();
};

} // namespace ombix

#endif
