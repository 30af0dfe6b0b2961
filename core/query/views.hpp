#ifndef OMBIX_VIEWS_HPP
#define OMBIX_VIEWS_HPP

#include "core/column/column_integer.hpp"
#include "core/query/sort_buffer.hpp"
#include "core/util/string_data.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Row lists and the sort and distinct orderings applied to them.
//
// `RowIndexes` is the base of table views: a list of row indexes of one table,
// kept in an integer column in the process-wide default allocator, where -1
// marks a detached entry (a row removed after the list was computed).
//
// An ordering is a sequence of steps applied in order: a sort step
// (`SortDescriptor`: keys, each ascending or descending) or a distinct step
// (`CommonDescriptor`: keys; one row is kept per combination of key values).
// A key is a column chain: a column of the listed table, or one reached through
// link columns (a link-list column does not lead on). Ties keep the order the
// list had before the step. A distinct step drops the rows whose chain meets a
// null link.

namespace ombix {

class ColumnBase;
class Table;
struct DescriptorOrderingHandoverPatch;

class RowIndexes {
public:
    /// A list without node in `alloc`; the first computation gives it one.
    explicit RowIndexes(Allocator& alloc = Allocator::default_instance());
    RowIndexes(const RowIndexes&) = delete;
    RowIndexes& operator=(const RowIndexes&) = delete;
    virtual ~RowIndexes() noexcept = default;

    /// The column accessor of the listed table at `col`.
    virtual ColumnBase& get_column_base(size_t col) = 0;
    /// Entries, detached entries included.
    virtual size_t size() const noexcept = 0;
    /// Brings the list up to date; answers the version it was computed at.
    virtual uint64_t sync_if_needed() = 0;
    virtual bool is_in_sync() const { return true; }

protected:
    /// Mutable so that a view reading it may first bring it up to date with
    /// its table's row changes.
    mutable IntegerColumn m_row_indexes;
};

/// Orders the entries of one row list by the keys of one step; built per step
/// and application, over the list as it stood before the ordering began.
class RowComparator {
public:
    static constexpr size_t npos = size_t(-1);

    /// An entry being ordered: its row, its current place in the order, and its
    /// position in the row list the comparator was built over.
    /// Rows, places and positions are below 2^32, which keeps a list of
    /// entries small: it is read again at every step of a sort.
    struct RowPosition {
        uint32_t row;
        uint32_t pos;
        uint32_t ndx;
        /// The first key's code (see set_prefixes), compared before the keys.
        uint64_t prefix = 0;
    };
    using Entries = SortBuffer<RowPosition>;
    /// How a key's `codes` order its entries.
    enum class Codes : uint8_t {
        /// No codes: the column compares its values itself.
        none,
        /// Equal codes are equal values.
        exact,
        /// Equal codes are decided by `details` (null before a value, then
        /// the rest of the value).
        detailed,
        /// Equal codes are decided by `strings`.
        strings,
    };
    struct Key {
        /// The last column of the key's chain.
        const ColumnBase* column;
        bool ascending;
        /// For a chain through links, per entry of the list: the row of the last
        /// column's table reached from the entry's row, or npos when the chain
        /// meets a null link. Empty for a chain of one column.
        SortBuffer<size_t> translated;
        Codes kind = Codes::none;
        /// Per entry of the list: a number whose order is the values' order
        /// (nulls lowest), read once rather than at every comparison.
        SortBuffer<uint64_t> codes;
        SortBuffer<int64_t> details;
        /// For a string column, per entry of the list: the value.
        SortBuffer<StringData> strings;
        /// For a string column: how many bytes, whole characters, every
        /// listed text that is not null starts with. Its codes are the
        /// prefixes of the text from there, which order it as the text does.
        size_t text_start = 0;
    };

    explicit RowComparator(std::vector<Key> keys) noexcept
        : m_keys(std::move(keys))
        , m_prefixed(!m_keys.empty() && m_keys[0].kind != Codes::none && m_keys[0].translated.empty())
        , m_first_exact(m_prefixed && m_keys[0].kind == Codes::exact)
        , m_first_text(m_prefixed && m_keys[0].kind == Codes::strings)
    {
    }
    /// Stores in each entry its first key's code, reversed for a descending
    /// key, when that key has codes and is a column of the listed table
    /// itself: `less` then reads the keys only where those are equal.
    void set_prefixes(Entries& entries) const noexcept;
    /// Whether `a` comes before `b` by the keys; equal keys fall back on the
    /// positions when `total` is set, so that any sort gives a stable order. With
    /// an ascending key rows whose chain meets a null link come after all
    /// others, with a descending key before them.
    bool less(const RowPosition& a, const RowPosition& b, bool total) const
    {
        if (!m_prefixed)
            return less_by_keys(a, b, total, 0);
        if (a.prefix != b.prefix)
            return a.prefix < b.prefix;
        // Equal prefixes are equal codes: a text key goes on to the text.
        if (m_first_text)
            return less_by_text(a, b, total, 0);
        return less_by_keys(a, b, total, m_first_exact ? 1 : 0);
    }
    /// Orders `entries` as a sort by `less(a, b, true)` does, and leaves
    /// their prefixes undefined. Keys with codes are sorted by them a key at
    /// a time, the ties of one key by the next; text by the prefixes of its
    /// characters six at a time, the ties of one prefix by the next (a run
    /// whose prefixes all agree first passes the bytes its texts share), so
    /// that a comparison reads the text only where the prefixes run out (a
    /// run of equal text, a character without weight, or past a depth).
    void sort(Entries& entries) const;
    /// Below this many entries a comparison sort is always the quicker.
    static constexpr size_t min_entries_sorted_by_codes = 64;
    /// Whether `order_by_codes` applies to `entries` and is the quicker way to
    /// order them: every key is a column of the listed table itself whose
    /// codes, with its details, decide its order (no strings, no links), and
    /// the radix sort's passes are few for the entries' number.
    bool sorts_by_codes(const Entries& entries, bool in_position_order) const;
    /// The indexes of `entries` in the order a sort by `less(a, b, true)`
    /// gives them, by stable radix sorts of the keys' codes, least
    /// significant first. The keys must be ones `sorts_by_codes` takes, the
    /// entries fewer than 2^32 - 1, whatever their number otherwise. When
    /// `in_position_order` is false the entries are first put in the order of
    /// their positions, which breaks the keys' ties. Sets the prefixes as
    /// `set_prefixes` does.
    SortBuffer<uint32_t> order_by_codes(Entries& entries, bool in_position_order) const;
    /// Whether any key's chain meets a null link from `p`'s row.
    bool meets_null_link(const RowPosition& p) const noexcept;
    bool has_links() const noexcept;

private:
    std::vector<Key> m_keys;
    bool m_prefixed;
    bool m_first_exact;
    bool m_first_text;

    /// Whether `entries` are already as `sort` orders them; sets the
    /// prefixes of those it reads.
    bool in_order(Entries& entries) const;
    bool less_by_keys(const RowPosition& a, const RowPosition& b, bool total, size_t first_key) const;
    /// `less_by_keys` from text key `k` whose codes are known to be equal.
    bool less_by_text(const RowPosition& a, const RowPosition& b, bool total, size_t k) const;
    /// The steps of `sort` over [first, last) from key `k`, the keys before
    /// it equal; `offsets` per entry of the list, where a text key's next
    /// prefix starts.
    void sort_from_key(RowPosition* first, RowPosition* last, size_t k, SortBuffer<uint32_t>& offsets) const;
    void sort_text(RowPosition* first, RowPosition* last, size_t k, SortBuffer<uint32_t>& offsets) const;
};

/// A distinct step, and the base of sort steps. Throws `LogicError` detached
/// accessor when the table is not attached, type mismatch when a chain goes on
/// past a column that is not a link column. A degenerate subtable gives a step
/// without chains. Column indexes must be valid; that is the caller's to ensure.
class CommonDescriptor {
public:
    static constexpr size_t npos = size_t(-1);
    using Paths = std::vector<std::vector<size_t>>;

    CommonDescriptor() = default;
    CommonDescriptor(const Table& table, const Paths& column_indices);
    virtual ~CommonDescriptor() = default;

    virtual std::unique_ptr<CommonDescriptor> clone() const;
    /// A comparator over the entries of `rows`, link chains followed once per
    /// entry (-1 entries are skipped); every key ascending for a distinct step.
    virtual RowComparator make_comparator(const IntegerColumn& rows) const;
    /// One flag per chain for a sort step; empty for a distinct step.
    virtual std::vector<bool> get_ascending() const { return {}; }
    /// "DISTINCT(name, owner.age)".
    virtual std::string get_description(const Table& table) const;

    bool is_valid() const noexcept { return !m_columns.empty(); }
    size_t num_chains() const noexcept { return m_columns.size(); }
    /// The column-index path of each chain, where the columns are now.
    Paths export_column_indices() const;

protected:
    /// One column of a chain: its table and its index there; every step but
    /// the last is a link column. The column's accessor is looked up at each
    /// use, as the table replaces it when it changes the column's kind (a
    /// string column made enumerated) while a view keeps its ordering.
    /// `index` is as of the table's first `shifts_seen` column shifts: a
    /// column inserted or removed in front, by this session or by another
    /// writer's transaction it took in, moves it (`follow_column_shifts`).
    struct ChainStep {
        const Table* table;
        mutable size_t index;
        mutable size_t shifts_seen;
        const ColumnBase& column() const noexcept;
    };
    using Chain = std::vector<ChainStep>;
    std::vector<Chain> m_columns;

    /// Brings every step's index up to its table's column shifts. Throws
    /// `LogicError` column does not exist when a key's column was removed.
    void follow_column_shifts() const;

    /// The key of `chain` over `rows`.
    RowComparator::Key make_key(const Chain& chain, bool ascending, const IntegerColumn& rows) const;
    /// The chain's column names joined by ".", starting at `table`.
    static std::string describe_chain(const Table& table, const Chain& chain);
};

class SortDescriptor : public CommonDescriptor {
public:
    SortDescriptor() = default;
    /// An empty `ascending` list means every key ascending; otherwise one flag per path.
    SortDescriptor(const Table& table, const Paths& column_indices, std::vector<bool> ascending = {});

    std::unique_ptr<CommonDescriptor> clone() const override;
    RowComparator make_comparator(const IntegerColumn& rows) const override;
    std::vector<bool> get_ascending() const override { return m_ascending; }
    /// "SORT(name ASC, owner.age DESC)".
    std::string get_description(const Table& table) const override;

    /// Puts `other`'s keys before this step's own, which then break ties.
    void merge_with(SortDescriptor&& other);

    /// Whether every key is a column of the listed table itself.
    bool is_flat() const noexcept;
    /// For a flat step: whether `row_a` comes before `row_b` in the order the
    /// step gives rows listed in table order (equal keys by row index).
    /// Reads the keys' columns where they were last followed to (by
    /// `export_column_indices`, a comparator or a description).
    bool row_before(size_t row_a, size_t row_b) const;

private:
    std::vector<bool> m_ascending;
};

class DescriptorOrdering {
public:
    DescriptorOrdering() = default;
    DescriptorOrdering(const DescriptorOrdering& other);
    DescriptorOrdering& operator=(const DescriptorOrdering& other);
    DescriptorOrdering(DescriptorOrdering&&) = default;
    DescriptorOrdering& operator=(DescriptorOrdering&&) = default;

    /// A step without chains is ignored; a sort after a sort merges into it,
    /// its keys first.
    void append_sort(SortDescriptor sort);
    void append_distinct(CommonDescriptor distinct);

    /// Throws std::out_of_range when `i` is not below `size()`.
    const CommonDescriptor& operator[](size_t i) const;
    size_t size() const noexcept { return m_descriptors.size(); }
    bool is_empty() const noexcept { return m_descriptors.empty(); }
    bool will_apply_sort() const noexcept;
    bool will_apply_distinct() const noexcept;
    /// The steps' descriptions joined by spaces.
    std::string get_description(const Table& table) const;

    /// Orders `rows` in place. Detached entries (-1) end up last, in the same
    /// number. Errors from reading values leave the list unchanged.
    static void apply(const DescriptorOrdering& ordering, IntegerColumn& rows);

    // Hand-over (table_view_handover.cpp).
    /// Replaces `patch` by the steps' column-index paths and flags; an empty
    /// ordering leaves `patch` as it is.
    static void generate_patch(const DescriptorOrdering& ordering,
                               std::unique_ptr<DescriptorOrderingHandoverPatch>& patch);
    /// The ordering `patch` describes, over `table`'s columns (an empty one
    /// without patch); the patch is consumed. Throws as the step constructors.
    static DescriptorOrdering create_from_and_consume_patch(std::unique_ptr<DescriptorOrderingHandoverPatch>& patch,
                                                            const Table& table);

private:
    std::vector<std::unique_ptr<CommonDescriptor>> m_descriptors;
};

} // namespace ombix

#endif
