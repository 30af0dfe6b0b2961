/*
 * Walks the rows an index lists for one value, keeping a place between searches. `load` stores a
 * lone row directly or opens the index's list over a range, and `find_first` then moves a cursor
 * through that range, fetching one leaf at a time through `LeafCursor`. The listed rows must
 * ascend.
 */
#include "core/query/query_index_rows.hpp"

namespace ombix {

// ---- LeafCursor

void LeafCursor::bind(const BpTree<int64_t>& tree)
{
    m_tree = &tree;
    m_array.emplace(tree.get_alloc());
    m_leaf = nullptr;
    m_leaf_begin = m_leaf_end = 0;
}

void LeafCursor::unbind() noexcept
{
    m_tree = nullptr;
    m_array.reset();
    m_leaf = nullptr;
    m_leaf_begin = m_leaf_end = 0;
}

const Array& LeafCursor::fetch(size_t pos)
{
    if (m_tree->root_is_leaf()) {
        m_leaf = &m_tree->root();
        m_leaf_begin = 0;
    }
    else {
        const std::pair<NodeHandle, size_t> p = m_tree->root_as_node().get_bptree_leaf(pos);
        m_array->init_from_node(p.first);
        m_leaf = &*m_array;
        // `p.second` is the offset inside the leaf: position 1005 at offset 5 gives a leaf
        // beginning at 1000.
        m_leaf_begin = pos - p.second;
    }
    m_leaf_end = m_leaf_begin + m_leaf->size();
    return *m_leaf;
}

// ---- IndexRows

void IndexRows::load(SearchIndex::FindResult kind, const SearchIndex::InternalFindResult& found, Allocator& alloc)
{
    clear();
    switch (kind) {
        case SearchIndex::FindResult::not_found:
            return;
        case SearchIndex::FindResult::single:
            m_single = size_t(found.payload);
            m_end = 1;
            return;
        case SearchIndex::FindResult::column:
            m_list = std::make_unique<Column<int64_t>>(alloc, NodeRef(found.payload));
            m_list_getter.bind(m_list->get_tree());
            m_begin = m_cursor = found.start_ndx;
            m_end = found.end_ndx;
            return;
    }
}

void IndexRows::clear() noexcept
{
    m_single = npos;
    // Unbound before the list goes, since the getter points into the list's tree.
    m_list_getter.unbind();
    m_list.reset();
    m_begin = m_end = m_cursor = 0;
    m_last_start = npos;
}

size_t IndexRows::find_first(size_t start, size_t end)
{
    if (start >= end)
        return npos;
    if (!m_list)
        return m_single >= start && m_single < end ? m_single : npos;
    // A lower start may need entries already passed, so the walk begins again.
    if (start < m_last_start)
        m_cursor = m_begin;
    m_last_start = start;
    while (m_cursor < m_end) {
        const Array& leaf = m_list_getter.fetch(m_cursor);
        const size_t b = m_list_getter.leaf_begin();
        // The leaf can run past this value's range, so the scan is cut at `m_end`.
        const size_t e = std::min(m_list_getter.leaf_end(), m_end);
        const size_t p = leaf.find_first_ge(int64_t(start), m_cursor - b, e - b);
        if (p == npos) {
            m_cursor = e;
            continue;
        }
        // Every earlier entry is below start, and later calls start no lower.
        m_cursor = b + p;
        const size_t row = size_t(leaf.get(p));
        // The cursor stays on a row at or beyond `end`. With rows 3, 8, 20, searching [9, 15)
        // gives npos, and [15, 30) then finds 20 at once.
        return row < end ? row : npos;
    }
    return npos;
}

} // namespace ombix
