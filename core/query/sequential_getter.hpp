#ifndef OMBIX_SEQUENTIAL_GETTER_HPP
#define OMBIX_SEQUENTIAL_GETTER_HPP

#include "core/array/array.hpp"
#include "core/array/array_basic.hpp"
#include "core/column/column_basic.hpp"
#include "core/column/column_integer.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

// A reader of one column that keeps the leaf of the last row it read, so that
// reading rows in order costs one leaf lookup per leaf. It reads only: the
// column must not change while a leaf is held, and `reset` forgets the leaf
// (a change of the table may move or free it) before the next search.

namespace ombix {

class SequentialGetterBase {
public:
    virtual ~SequentialGetterBase() = default;
};

/// ColumnType: Column<int64_t>, Column<util::Optional<int64_t>>, Column<float>
/// or Column<double>.
template <class ColumnType>
class SequentialGetter final : public SequentialGetterBase {
public:
    static constexpr bool is_floating = std::is_same_v<ColumnType, Column<float>> ||
                                        std::is_same_v<ColumnType, Column<double>>;
    static constexpr bool is_nullable_int = std::is_same_v<ColumnType, Column<util::Optional<int64_t>>>;
    /// Elements in front of a leaf's values (the null marker of a nullable leaf).
    static constexpr size_t leaf_header_elems = is_nullable_int ? 1 : 0;
    /// The accessor class of the own leaf; integer leaves of either kind are
    /// read through a plain node accessor (attaching one never writes).
    using LeafType = std::conditional_t<is_floating, BasicArray<typename ColumnType::value_type>, Array>;

    SequentialGetter() noexcept = default;
    explicit SequentialGetter(const ColumnType* column) { init(column); }
    SequentialGetter(const SequentialGetter&) = delete;
    SequentialGetter& operator=(const SequentialGetter&) = delete;

    /// Re-targets the getter at `column` (null: none) with no leaf held.
    void init(const ColumnType* column)
    {
        m_column = column;
        m_leaf = nullptr;
        m_leaf_start = 0;
        m_leaf_end = 0;
        m_array.reset();
        if (column)
            m_array.emplace(column->get_alloc());
    }
    void reset() noexcept
    {
        m_leaf = nullptr;
        m_leaf_start = 0;
        m_leaf_end = 0;
    }

    /// Holds the leaf that contains `row` (below the column's size); answers
    /// the row's position among the leaf's values.
    size_t cache_next(size_t row)
    {
        if (row < m_leaf_start || row >= m_leaf_end)
            position(row);
        return row - m_leaf_start;
    }

    /// Element `ndx` of the held leaf counted from its first value (for a
    /// nullable leaf its marker is `leaf_null_marker`).
    int64_t leaf_int(size_t ndx) const noexcept { return m_leaf->get(ndx + leaf_header_elems); }
    int64_t leaf_null_marker() const noexcept { return m_leaf->get(0); }
    typename ColumnType::value_type leaf_value(size_t ndx) const noexcept
    {
        return static_cast<const LeafType*>(m_leaf)->get(ndx);
    }

    /// Borrowed; null until bound.
    const ColumnType* m_column = nullptr;
    /// The held leaf: the column's root when that is a leaf, else `m_array`.
    const Array* m_leaf = nullptr;
    /// Rows [m_leaf_start, m_leaf_end) are in the held leaf.
    size_t m_leaf_start = 0;
    size_t m_leaf_end = 0;

private:
    std::optional<LeafType> m_array;

    void position(size_t row)
    {
        const auto& tree = m_column->get_tree();
        size_t ndx = row;
        if (tree.root_is_leaf()) {
            m_leaf = &tree.root();
        }
        else {
            std::pair<NodeHandle, size_t> leaf;
            if constexpr (is_floating)
                leaf = tree.get_leaf(row);
            else
                leaf = tree.root_as_node().get_bptree_leaf(row, leaf_header_elems);
            m_array->init_from_node(leaf.first);
            m_leaf = &*m_array;
            ndx = leaf.second;
        }
        m_leaf_start = row - ndx;
        m_leaf_end = m_leaf_start + m_leaf->size() - leaf_header_elems;
    }
};

} // namespace ombix

#endif
