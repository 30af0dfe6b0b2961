/*
 * Keeps timestamps as two parallel integer trees, seconds and nanoseconds, under one root node,
 * with an optional search index over 12-byte keys built from both parts. A null is recorded in the
 * seconds tree, with 0 beside it in the other. The index reads rows back through this column, so
 * the order of steps matters: sets and erases go to the index while the trees still hold the old
 * value, whereas inserts go to the trees first. Swapping two rows takes both entries out, changes
 * the trees and puts the entries back.
 */
#include "core/column/column_timestamp.hpp"

#include "core/array/array_integer.hpp"
#include "core/column/index_string.hpp"

#include <utility>

namespace ombix {

namespace {

// Byte i receives the eight bits from 8 * i up, whatever the machine's own byte order: 258 in 4
// bytes becomes 2, 1, 0, 0. `bytes` may be at most 8, since a shift by 64 is undefined.
void store_le(char* to, uint64_t v, size_t bytes) noexcept
{
    for (size_t i = 0; i < bytes; ++i)
        to[i] = char(uint8_t(v >> (8 * i)));
}

/// 1 when a sorts before b, 0 when equal, -1 otherwise (non-null values).
int compare_non_null(Timestamp a, Timestamp b) noexcept
{
    if (a.get_seconds() == b.get_seconds() && a.get_nanoseconds() == b.get_nanoseconds())
        return 0;
    const bool less = a.get_seconds() < b.get_seconds() ||
                      (a.get_seconds() == b.get_seconds() && a.get_nanoseconds() < b.get_nanoseconds());
    return less ? 1 : -1;
}

} // namespace

// The result points into `buffer`, which must outlive it. Low bytes come first, so key order is
// not time order: 256 seconds begins 0, 1 and sorts before 1 second, which begins 1, 0. The index
// therefore serves equality, and `extreme` scans the rows instead.
StringData timestamp_index_bytes(Timestamp value, ColumnBase::IndexDataBuffer& buffer) noexcept
{
    store_le(buffer.data(), uint64_t(value.get_seconds()), 8);
    store_le(buffer.data() + 8, uint32_t(value.get_nanoseconds()), 4);
    return StringData(buffer.data(), 12);
}

// Makes the leaves for `ColumnBase::create`, filled with `count` copies of one value. The tree's
// value type picks the leaf format: plain integers for the nanoseconds, nullable ones for the
// seconds.
template <class Tree>
class TimestampColumn::CreateHandler final : public ColumnBase::CreateHandler {
public:
    CreateHandler(Allocator& alloc, typename Tree::value_type value) noexcept
        : m_alloc(alloc)
        , m_value(value)
    {
    }
    NodeRef create_leaf(size_t count) override
    {
        if constexpr (std::is_same_v<typename Tree::value_type, int64_t>)
            return Array::create_node(Array::NodeType::plain, false, Array::WidthType::bit_count, count, m_value,
                                      m_alloc)
                .m_ref;
        else
            return ArrayIntNull::create_node(Array::NodeType::plain, false, count, m_value, m_alloc).m_ref;
    }

private:
    Allocator& m_alloc;
    const typename Tree::value_type m_value;
};

TimestampColumn::TimestampColumn(bool nullable, Allocator& alloc, NodeRef ref, size_t column_ndx)
    : ColumnBaseSimple(std::make_unique<Array>(alloc))
    , m_seconds(alloc)
    , m_nanoseconds(alloc)
    , m_nullable(nullable)
{
    m_column_ndx = column_ndx;
    m_array->init_from_ref(ref);
    attach_trees();
}

TimestampColumn::~TimestampColumn() = default;

void TimestampColumn::attach_trees()
{
    if (m_array->size() < 2)
        get_alloc().report_damage("Timestamp column without its seconds or nanoseconds");
    // The trees keep a pointer to the root accessor, so this must run again whenever `m_array` is
    // replaced. Parents are set before the reads because `init_from_parent` takes the ref from the
    // parent's slot.
    m_seconds.set_parent(m_array.get(), 0);
    m_nanoseconds.set_parent(m_array.get(), 1);
    m_seconds.init_from_parent();
    m_nanoseconds.init_from_parent();
    // Rows are counted by the seconds; each reads its nanoseconds too.
    if (m_seconds.size() != m_nanoseconds.size())
        get_alloc().report_damage("Timestamp column whose seconds and nanoseconds disagree");
}

NodeRef TimestampColumn::create(Allocator& alloc, size_t size, bool nullable)
{
    Array root(alloc);
    root.create(Array::NodeType::has_refs);
    try {
        CreateHandler<BpTree<util::Optional<int64_t>>> seconds(alloc,
                                                              nullable ? util::Optional<int64_t>() : int64_t(0));
        const NodeRef seconds_ref = ColumnBase::create(alloc, size, seconds);
        // Until its ref is in the root, the new tree has no owner and is freed here. Once
        // inserted, it is freed with the root by the outer handler.
        try {
            root.insert(0, int64_t(seconds_ref));
        }
        catch (...) {
            Array::destroy_deep(seconds_ref, alloc);
            throw;
        }
        CreateHandler<BpTree<int64_t>> nanoseconds(alloc, 0);
        const NodeRef nanoseconds_ref = ColumnBase::create(alloc, size, nanoseconds);
        try {
            root.insert(1, int64_t(nanoseconds_ref));
        }
        catch (...) {
            Array::destroy_deep(nanoseconds_ref, alloc);
            throw;
        }
    }
    catch (...) {
        root.destroy_tree();
        throw;
    }
    return root.get_ref();
}

size_t TimestampColumn::get_size_from_ref(NodeRef ref, Allocator& alloc)
{
    return ColumnBase::get_size_from_type_and_ref(col_type_Timestamp, ref, alloc, true);
}

void TimestampColumn::set(size_t row, Timestamp value)
{
    if (value.is_null()) {
        set_null(row);
        return;
    }
    // The index goes first: its `set` reads the row's old value through this column to find the
    // entry it must remove.
    if (m_search_index) {
        IndexDataBuffer buffer;
        m_search_index->set(row, timestamp_index_bytes(value, buffer));
    }
    m_seconds.set(row, value.get_seconds());
    m_nanoseconds.set(row, value.get_nanoseconds());
}

void TimestampColumn::set_null(size_t row)
{
    if (m_search_index)
        m_search_index->set_null(row);
    m_seconds.set(row, util::none);
    m_nanoseconds.set(row, 0);
}

void TimestampColumn::insert_rows(size_t row, size_t count, size_t, bool insert_nulls)
{
    const bool is_append = row == size();
    const size_t at = is_append ? npos : row;
    m_seconds.insert(at, insert_nulls ? util::Optional<int64_t>() : int64_t(0), count);
    m_nanoseconds.insert(at, 0, count);
    // The index comes after the trees here. It shifts its row numbers, then compares neighbours
    // through the column by their new numbers: with 2 rows inserted at 3, old row 3 is looked up
    // as 5 and must already be there.
    if (m_search_index) {
        IndexDataBuffer buffer;
        const StringData key = insert_nulls ? StringData() : timestamp_index_bytes(Timestamp(0, 0), buffer);
        m_search_index->insert(row, key, count, is_append);
    }
}

void TimestampColumn::erase(size_t row, bool is_last)
{
    if (m_search_index)
        m_search_index->erase(row, is_last);
    m_seconds.erase(row, is_last);
    m_nanoseconds.erase(row, is_last);
}

void TimestampColumn::erase_rows(size_t row, size_t count, size_t, bool)
{
    // Rows go from the highest down, so those still to be erased keep their numbers. When the
    // range ends the column, each erased row is the last at that moment and the index need not
    // renumber: of 10 rows, 7 to 9 go as 9, 8, 7.
    const bool is_last = row + count == size();
    for (size_t k = count; k-- > 0;)
        erase(row + k, is_last);
}

void TimestampColumn::move_last_row_over(size_t row, size_t prior_num_rows, bool)
{
    const size_t last = prior_num_rows - 1;
    if (m_search_index) {
        // Passing true skips renumbering, since no rows shift here. The last row's entry is
        // renamed next, while the trees still hold its value at `last`, where the index reads it.
        m_search_index->erase(row, true);
        if (row != last) {
            IndexDataBuffer buffer;
            m_search_index->update_ref(get_index_data(last, buffer), last, row);
        }
    }
    m_seconds.move_last_over(row, last);
    m_nanoseconds.move_last_over(row, last);
}

void TimestampColumn::swap_rows(size_t row_1, size_t row_2)
{
    if (row_1 == row_2)
        return;
    // Both entries go before the values move and come back after, so the index
    // never meets a row whose stored value differs from its entry's key.
    if (m_search_index) {
        m_search_index->erase(row_1, true);
        m_search_index->erase(row_2, true);
    }
    // Both values are read before the first write, which would otherwise overwrite one of them.
    const util::Optional<int64_t> s1 = m_seconds.get(row_1), s2 = m_seconds.get(row_2);
    const int64_t n1 = m_nanoseconds.get(row_1), n2 = m_nanoseconds.get(row_2);
    m_seconds.set(row_1, s2);
    m_seconds.set(row_2, s1);
    m_nanoseconds.set(row_1, n2);
    m_nanoseconds.set(row_2, n1);
    if (m_search_index) {
        IndexDataBuffer buffer;
        m_search_index->insert_with_offset(row_1, get_index_data(row_1, buffer), 0);
        m_search_index->insert_with_offset(row_2, get_index_data(row_2, buffer), 0);
    }
}

void TimestampColumn::clear(size_t, bool)
{
    m_seconds.clear();
    m_nanoseconds.clear();
    if (m_search_index)
        m_search_index->clear();
}

void TimestampColumn::destroy() noexcept
{
    // The root node's children are the two trees.
    ColumnBaseSimple::destroy();
    if (m_search_index)
        m_search_index->destroy();
}

template <bool Greater>
Timestamp TimestampColumn::extreme(size_t* return_ndx) const
{
    const size_t n = size();
    Timestamp best;
    size_t best_row = npos;
    for (size_t row = 0; row < n; ++row) {
        const Timestamp v = get(row);
        if (v.is_null())
            continue;
        // `compare_non_null` gives -1 when `v` sorts after `best`, so the maximum looks for -1 and
        // the minimum for 1. Equal values give 0 and keep the earlier row: for seconds 5, 7, 7 the
        // maximum is at row 1.
        if (best.is_null() || compare_non_null(v, best) == (Greater ? -1 : 1)) {
            best = v;
            best_row = row;
        }
    }
    if (return_ndx)
        *return_ndx = best_row;
    return best;
}

Timestamp TimestampColumn::maximum(size_t* return_ndx) const
{
    return extreme<true>(return_ndx);
}

Timestamp TimestampColumn::minimum(size_t* return_ndx) const
{
    return extreme<false>(return_ndx);
}

StringData TimestampColumn::get_index_data(size_t row, IndexDataBuffer& buffer) const
{
    const Timestamp value = get(row);
    if (value.is_null())
        return StringData();
    return timestamp_index_bytes(value, buffer);
}

SearchIndex* TimestampColumn::create_search_index()
{
    m_search_index = std::make_unique<SearchIndex>(this, get_alloc());
    try {
        populate_search_index();
    }
    catch (...) {
        // A partly filled index is freed, nodes first and then the accessor, which leaves the
        // column without an index.
        m_search_index->destroy();
        m_search_index.reset();
        throw;
    }
    return m_search_index.get();
}

void TimestampColumn::destroy_search_index() noexcept
{
    m_search_index.reset();
}

void TimestampColumn::set_search_index_ref(NodeRef ref, ArrayParent* parent, size_t ndx_in_parent)
{
    m_search_index = std::make_unique<SearchIndex>(ref, parent, ndx_in_parent, this, get_alloc());
}

void TimestampColumn::populate_search_index()
{
    const size_t n = size();
    IndexDataBuffer buffer;
    for (size_t row = 0; row < n; ++row)
        m_search_index->insert_with_offset(row, get_index_data(row, buffer), 0);
}

void TimestampColumn::replace_root_array(std::unique_ptr<Array> new_root)
{
    ColumnBaseSimple::replace_root_array(std::move(new_root));
    attach_trees();
}

NodeRef TimestampColumn::write(size_t slice_offset, size_t slice_size, size_t table_size,
                               _impl::ArrayWriterBase& out) const
{
    // Both slices are written before the root, because the root stores the refs they received in
    // the output.
    const NodeRef seconds = m_seconds.write(slice_offset, slice_size, table_size, out);
    const NodeRef nanoseconds = m_nanoseconds.write(slice_offset, slice_size, table_size, out);
    Allocator& scratch = Allocator::default_instance();
    Array root(scratch);
    root.create(Array::NodeType::has_refs);
    NodeRef ref;
    try {
        root.insert(0, int64_t(seconds));
        root.insert(1, int64_t(nanoseconds));
        ref = root.write_shallow(out);
    }
    catch (...) {
        scratch.free(root.get_ref(), root.get_header());
        throw;
    }
    // Shallow: the children refs name written nodes, not nodes of `scratch`.
    scratch.free(root.get_ref(), root.get_header());
    return ref;
}

void TimestampColumn::set_ndx_in_parent(size_t ndx) noexcept
{
    ColumnBaseSimple::set_ndx_in_parent(ndx);
    // The index root sits in the slot right after the column's root: a column at 4 has its index
    // at 5.
    if (m_search_index)
        m_search_index->set_ndx_in_parent(ndx + 1);
}

void TimestampColumn::update_from_parent(uint64_t old_baseline)
{
    // The root goes first, as the two trees take their new refs from its elements.
    m_array->refresh_from_parent(old_baseline);
    m_seconds.root().refresh_from_parent(old_baseline);
    m_nanoseconds.root().refresh_from_parent(old_baseline);
    if (m_search_index)
        m_search_index->update_from_parent(old_baseline);
}

void TimestampColumn::refresh_accessor_tree(size_t column_ndx, const ColumnSpec&)
{
    m_column_ndx = column_ndx;
    m_array->init_from_ref(m_array->get_parent()->get_child_ref(m_array->get_ndx_in_parent()));
    m_seconds.init_from_parent();
    m_nanoseconds.init_from_parent();
    if (m_search_index)
        m_search_index->refresh_accessor_tree();
}

int TimestampColumn::compare_values(size_t row_1, size_t row_2) const
{
    const Timestamp a = get(row_1);
    const Timestamp b = get(row_2);
    // A positive result means that `row_1` sorts first, as in `compare_non_null`, so a null
    // against a value gives 1.
    if (a.is_null() || b.is_null())
        return a.is_null() == b.is_null() ? 0 : (a.is_null() ? 1 : -1);
    return compare_non_null(a, b);
}

} // namespace ombix
