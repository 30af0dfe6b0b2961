#ifndef OMBIX_QUERY_INDEX_ROWS_HPP
#define OMBIX_QUERY_INDEX_ROWS_HPP

#include "core/array/array.hpp"
#include "core/column/bptree.hpp"
#include "core/column/column_integer.hpp"
#include "core/column/index_string.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

// Reading the rows a search index lists for one value. A condition that finds
// its rows through an index walks them in ascending order with a cursor that
// successive searches move forward, reading the index's own row list in place.

namespace ombix {

/// Reads an integer B+tree (an enumerated column's key indexes, a row list)
/// leaf by leaf.
class LeafCursor {
public:
    void bind(const BpTree<int64_t>& tree);
    void unbind() noexcept;
    bool is_bound() const noexcept { return m_tree != nullptr; }
    /// Makes the leaf holding position `pos` (below the tree's size) current.
    const Array& fetch(size_t pos);
    size_t leaf_begin() const noexcept { return m_leaf_begin; }
    size_t leaf_end() const noexcept { return m_leaf_end; }

private:
    const BpTree<int64_t>* m_tree = nullptr;
    std::optional<Array> m_array;
    const Array* m_leaf = nullptr;
    size_t m_leaf_begin = 0;
    size_t m_leaf_end = 0;
};

/// The rows of one value, as a search index's lookup (`find_all_no_copy`)
/// gave them: none, one, or a range of one of the index's row lists, which
/// is read and never changed or freed. Valid while the index is unchanged.
class IndexRows {
public:
    static constexpr size_t npos = size_t(-1);

    /// Takes what a lookup in an index of `alloc` found.
    void load(SearchIndex::FindResult kind, const SearchIndex::InternalFindResult& found, Allocator& alloc);
    /// Lists no rows.
    void clear() noexcept;
    /// How many rows are listed.
    size_t size() const noexcept { return m_end - m_begin; }
    /// The first listed row of [start, end), or npos. Calls with a start no
    /// lower than the last one's go on from where that one stopped.
    size_t find_first(size_t start, size_t end);

private:
    // One row is kept here rather than in a list.
    size_t m_single = npos;
    std::unique_ptr<Column<int64_t>> m_list;
    LeafCursor m_list_getter;
    size_t m_begin = 0;
    size_t m_end = 0;
    size_t m_cursor = 0;
    size_t m_last_start = npos;
};

} // namespace ombix

#endif
