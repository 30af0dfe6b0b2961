/*
 * Keeps integers, nullable or not, in a B+tree and carries changes over to a search index when
 * there is one. Both variants come from one template, and `if constexpr` separates the steps where
 * null matters. Changes must reach the tree and the index in a fixed order, which differs between
 * methods. Range searches, counts and aggregates all pass through `search`, which visits the
 * leaves in row order and lets a kernel collect the result in one `QueryState`.
 */
#include "core/column/column_integer.hpp"

#include "core/array/array_search.hpp"
#include "core/column/index_string.hpp"

#include <algorithm>
#include <cstring>

namespace ombix {

template <class T>
NodeRef IntegerColumnBase<T>::CreateHandler::create_leaf(size_t count)
{
    if constexpr (nullable)
        return ArrayIntNull::create_node(m_leaf_type, false, count, m_value, m_alloc).m_ref;
    else
        return Array::create_node(m_leaf_type, false, Array::WidthType::bit_count, count, m_value, m_alloc).m_ref;
}

template <class T>
IntegerColumnBase<T>::IntegerColumnBase(Allocator& alloc)
    : m_tree(alloc)
{
}

template <class T>
IntegerColumnBase<T>::IntegerColumnBase(Allocator& alloc, NodeRef ref, size_t column_ndx)
    : m_tree(alloc)
{
    m_tree.init_from_ref(alloc, ref);
    m_column_ndx = column_ndx;
}

template <class T>
NodeRef IntegerColumnBase<T>::create(Allocator& alloc, size_t size, T value, Array::NodeType leaf_type)
{
    CreateHandler handler(alloc, leaf_type, value);
    return ColumnBase::create(alloc, size, handler);
}

// Reads the row count from the nodes alone, without an accessor. In an inner node the last element
// holds the count in its upper bits, so halving it drops the lowest bit: a stored 2001 means 1000
// rows. In a leaf, the leading elements that are not rows are taken off.
template <class T>
size_t IntegerColumnBase<T>::get_size_from_ref(NodeRef ref, const Allocator& alloc)
{
    const char* header = alloc.translate(ref);
    const size_t n = NodeHeader::get_size(header);
    if (NodeHeader::get_is_inner_bptree_node(header))
        return size_t(Array::get_from_header(header, n - 1)) / 2;
    // Without this check the subtraction below would wrap around to a huge row count.
    if (n < BpTree<T>::leaf_header_elems)
        alloc.report_damage("Leaf of nullable integers without its null marker");
    return n - BpTree<T>::leaf_header_elems;
}

// The key is the value's eight bytes as they lie in memory, and null becomes a null string. The
// result points into `buffer`, so the buffer must outlive every use of the key.
template <class T>
StringData IntegerColumnBase<T>::key_of(T value, IndexDataBuffer& buffer) noexcept
{
    int64_t v;
    if constexpr (nullable) {
        if (!value)
            return StringData();
        v = *value;
    }
    else {
        v = value;
    }
    std::memcpy(buffer.data(), &v, sizeof v);
    return StringData(buffer.data(), sizeof v);
}

template <class T>
StringData IntegerColumnBase<T>::get_index_data(size_t row, IndexDataBuffer& buffer) const
{
    return key_of(get(row), buffer);
}

// Every change below keeps the index consistent with the tree at each step:
// the index reads the values of other rows back from this column while it
// works, so it must never see a row number that names a different value.

template <class T>
void IntegerColumnBase<T>::set(size_t row, T value)
{
    // The index goes first, while the tree still holds the row's old value.
    if (SearchIndex* index = value_index()) {
        IndexDataBuffer buffer;
        index->set(row, key_of(value, buffer));
    }
    m_tree.set(row, value);
}

template <class T>
void IntegerColumnBase<T>::insert(size_t row, T value, size_t count)
{
    // Taken before the tree grows, because it is the number of the first appended row. With 5
    // rows, an insert at npos or at row 5 is an append, and the index receives row 5.
    const size_t old_size = size();
    const bool is_append = row == npos || row == old_size;
    m_tree.insert(is_append ? npos : row, value, count);
    if (SearchIndex* index = value_index()) {
        IndexDataBuffer buffer;
        index->insert(is_append ? old_size : row, key_of(value, buffer), count, is_append);
    }
}

template <class T>
void IntegerColumnBase<T>::append(const T* values, size_t count)
{
    const size_t old_size = size();
    // All values are in the tree before the first index entry is made, so each row number given to
    // the index can already be read back.
    m_tree.append(values, count);
    if (SearchIndex* index = value_index()) {
        IndexDataBuffer buffer;
        for (size_t i = 0; i < count; ++i)
            index->insert(old_size + i, key_of(values[i], buffer), 1, true);
    }
}

template <class T>
void IntegerColumnBase<T>::erase(size_t row)
{
    erase_rows(row, 1, size(), false);
}

template <class T>
void IntegerColumnBase<T>::insert_rows(size_t row, size_t count, size_t prior_num_rows, bool insert_nulls)
{
    // The default is null for a nullable column and 0 otherwise. Only a nullable column asked not
    // to insert nulls has to be switched to 0.
    T value{};
    if constexpr (nullable) {
        if (!insert_nulls)
            value = int64_t(0);
    }
    else {
        (void)insert_nulls;
    }
    insert(row == prior_num_rows ? npos : row, value, count);
}

template <class T>
void IntegerColumnBase<T>::erase_rows(size_t row, size_t count, size_t prior_num_rows, bool)
{
    // From the top down, so that with is_last every erased row is the last one.
    const bool is_last = row + count == prior_num_rows;
    for (size_t i = row + count; i-- > row;) {
        // The index entry goes while the row's value can still be read from the tree.
        if (m_search_index)
            m_search_index->erase(i, is_last);
        m_tree.erase(i, is_last);
    }
}

// The order matters when there is an index. The entry of `row` is removed while its old value is
// in place, then the last value is written to `row`, then the entry for `last` is pointed at
// `row`, and finally the tree drops its last row. With 10 rows and `row` 3, the entry for 9
// becomes one for 3.
template <class T>
void IntegerColumnBase<T>::move_last_row_over(size_t row, size_t prior_num_rows, bool)
{
    const size_t last = prior_num_rows - 1;
    if (!m_search_index) {
        m_tree.move_last_over(row, last);
        return;
    }
    m_search_index->erase(row, true);
    // If the row is itself the last one, its index entry is already gone and nothing has to be
    // moved.
    if (row != last) {
        const T value = get(last);
        m_tree.set(row, value);
        IndexDataBuffer buffer;
        m_search_index->update_ref(key_of(value, buffer), last, row);
    }
    m_tree.erase(last, true);
}

template <class T>
void IntegerColumnBase<T>::clear(size_t, bool)
{
    if (m_search_index)
        m_search_index->clear();
    m_tree.clear();
}

template <class T>
void IntegerColumnBase<T>::swap_rows(size_t row_1, size_t row_2)
{
    // Both values are read before the first write, which would otherwise overwrite one of them.
    // Going through `set` keeps the index in step with each change.
    const T value_1 = get(row_1);
    const T value_2 = get(row_2);
    set(row_1, value_2);
    set(row_2, value_1);
}

template <class T>
void IntegerColumnBase<T>::destroy() noexcept
{
    ColumnBaseWithIndex::destroy();
    m_tree.destroy();
}

template <class T>
SearchIndex* IntegerColumnBase<T>::create_search_index()
{
    // Filled before it replaces the old one, so a failure leaves the column as it was.
    auto index = std::make_unique<SearchIndex>(this, get_alloc());
    try {
        IndexDataBuffer buffer;
        const size_t n = size();
        // Rows are inserted in ascending order, reading each value back from the tree.
        for (size_t row = 0; row < n; ++row)
            index->insert_with_offset(row, key_of(get(row), buffer), 0);
    }
    catch (...) {
        // The nodes of a partly filled index are freed explicitly; deleting the accessor alone
        // would leave them allocated.
        index->destroy();
        throw;
    }
    m_search_index = std::move(index);
    return m_search_index.get();
}

template <class T>
NodeHandle IntegerColumnBase<T>::clone_deep(Allocator& alloc) const
{
    return Array::clone_tree(get_mem(), get_alloc(), alloc);
}

template <class T>
void IntegerColumnBase<T>::set_ndx_in_parent(size_t ndx) noexcept
{
    ColumnBaseWithIndex::set_ndx_in_parent(ndx);
    m_tree.set_ndx_in_parent(ndx);
}

template <class T>
void IntegerColumnBase<T>::update_from_parent(uint64_t old_baseline)
{
    ColumnBaseWithIndex::update_from_parent(old_baseline);
    Array& root = m_tree.root();
    if (!root.refresh_from_parent(old_baseline))
        return;
    // The root may have turned from a leaf into an inner node or back; then it
    // needs an accessor of the other kind.
    const bool is_node_accessor = dynamic_cast<const BpTreeNode*>(&root) != nullptr;
    // The two sides are equal exactly when accessor and node disagree: a node accessor over a
    // leaf, or a leaf accessor over an inner node. When they agree, the refresh above was enough.
    if (is_node_accessor == m_tree.root_is_leaf())
        m_tree.init_from_parent();
}

template <class T>
void IntegerColumnBase<T>::refresh_accessor_tree(size_t column_ndx, const ColumnSpec& spec)
{
    m_tree.init_from_parent();
    ColumnBaseWithIndex::refresh_accessor_tree(column_ndx, spec);
}

template <class T>
int IntegerColumnBase<T>::compare_values(size_t row_1, size_t row_2) const
{
    // As in the binary column, 1 means `row_1` sorts first: 3 against 7 gives 1, and null comes
    // before every value. Comparing instead of subtracting avoids overflow for values far apart.
    const T a = get(row_1);
    const T b = get(row_2);
    int64_t va, vb;
    if constexpr (nullable) {
        if (!a || !b)
            return !a && !b ? 0 : !a ? 1 : -1;
        va = *a;
        vb = *b;
    }
    else {
        va = a;
        vb = b;
    }
    return va == vb ? 0 : va < vb ? 1 : -1;
}

template <class T>
void IntegerColumnBase<T>::move_assign(IntegerColumnBase& other)
{
    // The column keeps its own place in its parent while taking over the other's nodes. The place
    // is saved first because moving the tree replaces it, and the parent is then given the ref of
    // the new root.
    ArrayParent* parent = m_tree.get_parent();
    const size_t ndx_in_parent = m_tree.get_ndx_in_parent();
    ColumnBaseWithIndex::move_assign(other);
    m_tree = std::move(other.m_tree);
    m_tree.set_parent(parent, ndx_in_parent);
    if (parent)
        parent->update_child_ref(ndx_in_parent, m_tree.get_ref());
}


// ---- searching

template <class T>
template <class C>
void IntegerColumnBase<T>::search(uint32_t action, int64_t value, bool find_null, size_t begin, size_t end,
                                  QueryState<int64_t>& state) const
{
    if (end == npos)
        end = size();
    if (state.m_limit == 0)
        return; // the kernels are entered only below the limit
    // Hands the kernel the raw payload with its width. `from` and `to` count rows within the leaf,
    // and `base` turns them back into column rows.
    auto search_leaf = [&](const char* header, size_t from, size_t to, size_t base) {
        return search_payload<C>(action, header + NodeHeader::header_size, NodeHeader::get_size(header),
                                 NodeHeader::get_width(header), value, from, to, base, state, nullable, find_null);
    };
    if (m_tree.root_is_leaf()) {
        if (begin < end)
            search_leaf(m_tree.root().get_header(), begin, end, 0);
        return;
    }
    while (begin < end) {
        const std::pair<NodeHandle, size_t> p =
            m_tree.root_as_node().get_bptree_leaf(begin, BpTree<T>::leaf_header_elems);
        // Takes the position inside the leaf off the row to find where the leaf begins. For row
        // 1500 at position 500 in a leaf of 1000 rows, the leaf covers 1000 to 2000; with `end` at
        // 1700 the kernel searches 500 to 700.
        const size_t leaf_begin = begin - p.second;
        const size_t leaf_end = leaf_begin + NodeHeader::get_size(p.first.m_addr) - BpTree<T>::leaf_header_elems;
        // A false result means the search is finished, for instance because the limit was reached,
        // so the remaining leaves are not visited.
        if (!search_leaf(p.first.m_addr, p.second, std::min(end, leaf_end) - leaf_begin, leaf_begin))
            return;
        begin = leaf_end;
    }
}

namespace {

// The needle of an equality search: a value, or a search for null.
std::pair<int64_t, bool> needle_of(int64_t value) noexcept
{
    return {value, false};
}

std::pair<int64_t, bool> needle_of(util::Optional<int64_t> value) noexcept
{
    // For null the number is only a filler, and the flag is what selects the search.
    return value ? std::make_pair(*value, false) : std::make_pair(int64_t(0), true);
}

} // namespace

template <class T>
size_t IntegerColumnBase<T>::find_first(T value, size_t begin, size_t end) const
{
    // The index knows nothing of ranges, so it answers only for the whole column; a narrower
    // request is searched in the tree.
    if (const SearchIndex* index = value_index(); index && begin == 0 && end == npos) {
        IndexDataBuffer buffer;
        return index->find_first(key_of(value, buffer));
    }
    return m_tree.find_first(value, begin, end);
}

template <class T>
SearchIndex::FindResult IntegerColumnBase<T>::find_all_no_copy(T value, SearchIndex::InternalFindResult& result) const
{
    IndexDataBuffer buffer;
    // Needs a search index to be present, since the pointer is used without a test.
    return value_index()->find_all_no_copy(key_of(value, buffer), result);
}

template <class T>
void IntegerColumnBase<T>::find_all(Column<int64_t>& result, T value, size_t begin, size_t end, size_t limit) const
{
    const std::pair<int64_t, bool> needle = needle_of(value);
    // Matching row numbers are written to `result` through its sink interface, and `limit` bounds
    // how many are taken.
    QueryState<int64_t> state(static_cast<IntegerSink&>(result), limit);
    search<Equal>(uint32_t(Action::FindAll), needle.first, needle.second, begin, end, state);
}

template <class T>
size_t IntegerColumnBase<T>::count(T value, size_t begin, size_t end) const
{
    const std::pair<int64_t, bool> needle = needle_of(value);
    QueryState<int64_t> state(Action::Count);
    search<Equal>(uint32_t(Action::Count), needle.first, needle.second, begin, end, state);
    return size_t(state.m_state);
}

// Values that are not null: every element of a plain leaf.
template <class T>
using AnyValue = std::conditional_t<std::is_same_v<T, int64_t>, Always, NotNull>;

// Runs one action over the values that are not null. When there are none, the result is 0 and the
// row is npos, so a caller that must tell this from a real 0 has to look at `return_ndx`.
template <class T>
template <Action A>
int64_t IntegerColumnBase<T>::aggregate(size_t begin, size_t end, size_t limit, size_t* return_ndx) const
{
    QueryState<int64_t> state(A, limit);
    search<AnyValue<T>>(uint32_t(A), 0, false, begin, end, state);
    if (state.m_match_count == 0) {
        if (return_ndx)
            *return_ndx = npos;
        return 0;
    }
    if (return_ndx) {
        *return_ndx = state.m_minmax_index;
        // The state starts at the extreme of int64_t and only a strictly better
        // value records a row, so when every value taken equals that start no
        // row was recorded: it is the first value of the range.
        if constexpr (A == Action::Max || A == Action::Min) {
            // For example, a maximum over rows that all hold the smallest int64_t never improves
            // on the start value, and the first such row is looked up here.
            if (*return_ndx == npos)
                *return_ndx = m_tree.find_first(T(state.m_state), begin, end);
        }
    }
    return state.m_state;
}

template <class T>
int64_t IntegerColumnBase<T>::sum(size_t begin, size_t end, size_t limit) const
{
    return aggregate<Action::Sum>(begin, end, limit, nullptr);
}

template <class T>
int64_t IntegerColumnBase<T>::maximum(size_t begin, size_t end, size_t limit, size_t* return_ndx) const
{
    return aggregate<Action::Max>(begin, end, limit, return_ndx);
}

template <class T>
int64_t IntegerColumnBase<T>::minimum(size_t begin, size_t end, size_t limit, size_t* return_ndx) const
{
    return aggregate<Action::Min>(begin, end, limit, return_ndx);
}

template <class T>
double IntegerColumnBase<T>::average(size_t begin, size_t end, size_t limit, size_t* value_count) const
{
    QueryState<int64_t> state(Action::Sum, limit);
    search<AnyValue<T>>(uint32_t(Action::Sum), 0, false, begin, end, state);
    const size_t count = state.m_match_count;
    if (value_count)
        *value_count = count;
    // Dividing by 1 when nothing was counted gives 0.0 instead of NaN; `value_count` tells the
    // caller that the range had no values. Nulls add neither to the sum nor to the count.
    return double(state.m_state) / double(count == 0 ? 1 : count);
}

template <class T>
size_t IntegerColumnBase<T>::count_non_null(size_t begin, size_t end, size_t limit) const
{
    if constexpr (!nullable) {
        if (end == npos)
            end = size();
        // Without nulls every row counts, so no leaf is read: rows 10 to 50 with a limit of 25
        // give 25. An empty or reversed range gives 0 instead of wrapping around.
        return begin < end ? std::min(end - begin, limit) : 0;
    }
    else {
        QueryState<int64_t> state(Action::Count, limit);
        search<NotNull>(uint32_t(Action::Count), 0, false, begin, end, state);
        return size_t(state.m_state);
    }
}

// The member definitions live in this source file, so other files can link only against the two
// variants instantiated here.
template class IntegerColumnBase<int64_t>;
template class IntegerColumnBase<util::Optional<int64_t>>;

} // namespace ombix
