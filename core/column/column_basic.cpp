/*
 * Carries out row edits, comparison and attachment for float and double columns on one B+tree,
 * `m_tree`. Row operations turn table-level arguments into tree positions and hand them on.
 * Construction and both refresh paths attach or re-read the root before checking it, since the
 * check reads the root's header. Overrides that also exist in the indexed base call it as well, so
 * that base state and tree stay in step.
 */
#include "core/column/column_basic.hpp"

#include <algorithm>

namespace ombix {

// ---- BasicColumn

template <class T>
class BasicColumn<T>::CreateHandler final : public ColumnBase::CreateHandler {
public:
    CreateHandler(Allocator& alloc, T value) noexcept
        : m_alloc(alloc)
        , m_value(value)
    {
    }
    NodeRef create_leaf(size_t count) override { return BasicArray<T>::create_node(count, m_value, m_alloc).m_ref; }

private:
    Allocator& m_alloc;
    const T m_value;
};

template <class T>
BasicColumn<T>::BasicColumn(Allocator& alloc, NodeRef ref, size_t column_ndx)
    : m_tree(alloc)
{
    m_column_ndx = column_ndx;
    m_tree.init_from_ref(alloc, ref);
    check_root();
}

template <class T>
NodeRef BasicColumn<T>::create(Allocator& alloc, size_t size, T value)
{
    CreateHandler handler(alloc, value);
    return ColumnBase::create(alloc, size, handler);
}

template <class T>
void BasicColumn<T>::insert_rows(size_t row, size_t count, size_t prior_num_rows, bool insert_nulls)
{
    // The tree takes npos as append, so inserting at the row count is translated. New rows hold 0
    // unless nulls are asked for.
    m_tree.insert(row == prior_num_rows ? npos : row, insert_nulls ? null_value() : T(), count);
}

template <class T>
void BasicColumn<T>::erase_rows(size_t row, size_t count, size_t prior_num_rows, bool)
{
    const bool is_last = row + count == prior_num_rows;
    // Going from the highest row down keeps the lower row numbers valid. It also keeps `is_last`
    // true at each step: erasing rows 3 and 4 of 5 removes 4, then 3, each the last row at that
    // moment.
    for (size_t i = count; i-- > 0;)
        m_tree.erase(row + i, is_last);
}

template <class T>
void BasicColumn<T>::move_last_row_over(size_t row, size_t prior_num_rows, bool)
{
    m_tree.move_last_over(row, prior_num_rows - 1);
}

template <class T>
void BasicColumn<T>::clear(size_t, bool)
{
    m_tree.clear();
}

template <class T>
void BasicColumn<T>::swap_rows(size_t row_1, size_t row_2)
{
    const T a = m_tree.get(row_1);
    const T b = m_tree.get(row_2);
    m_tree.set(row_1, b);
    m_tree.set(row_2, a);
}

template <class T>
void BasicColumn<T>::destroy() noexcept
{
    ColumnBaseWithIndex::destroy();
    if (m_tree.is_attached())
        m_tree.destroy();
}

template <class T>
StringData BasicColumn<T>::get_index_data(size_t row, IndexDataBuffer& buffer) const
{
    const T value = m_tree.get(row);
    if (is_basic_null(value))
        return StringData();
    // The result points into the caller's buffer, so it is usable only while that buffer lives and
    // is unchanged.
    std::memcpy(buffer.data(), &value, sizeof value);
    return StringData(buffer.data(), sizeof value);
}

template <class T>
NodeHandle BasicColumn<T>::clone_deep(Allocator& alloc) const
{
    return Array::clone_tree(m_tree.get_mem(), m_tree.get_alloc(), alloc);
}

template <class T>
void BasicColumn<T>::detach() noexcept
{
    m_tree.detach();
}

template <class T>
void BasicColumn<T>::set_ndx_in_parent(size_t ndx) noexcept
{
    ColumnBaseWithIndex::set_ndx_in_parent(ndx);
    m_tree.set_ndx_in_parent(ndx);
}

template <class T>
void BasicColumn<T>::update_from_parent(uint64_t old_baseline)
{
    ColumnBaseWithIndex::update_from_parent(old_baseline);
    if (m_tree.root().refresh_from_parent(old_baseline))
        check_root();
}

template <class T>
int BasicColumn<T>::compare_values(size_t row_1, size_t row_2) const
{
    const T a = m_tree.get(row_1);
    const T b = m_tree.get(row_2);
    // Null is itself a NaN, so `==` would call two nulls unequal; they are settled first. Null
    // against 2.5 gives 1, 2.5 against null gives -1.
    const bool a_null = is_basic_null(a);
    const bool b_null = is_basic_null(b);
    if (a_null || b_null)
        return a_null == b_null ? 0 : (a_null ? 1 : -1);
    if (a == b)
        return 0;
    return a < b ? 1 : -1;
}

template <class T>
void BasicColumn<T>::refresh_accessor_tree(size_t column_ndx, const ColumnSpec& spec)
{
    m_tree.init_from_parent();
    check_root();
    ColumnBaseWithIndex::refresh_accessor_tree(column_ndx, spec);
}

// The header declares these instantiations extern, so other units link to the ones made here.
template class BasicColumn<float>;
template class BasicColumn<double>;

} // namespace ombix
