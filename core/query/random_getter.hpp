#ifndef OMBIX_RANDOM_GETTER_HPP
#define OMBIX_RANDOM_GETTER_HPP

#include "core/alloc/node_header.hpp"
#include "core/array/array_basic.hpp"
#include "core/array/array_direct.hpp"
#include "core/column/column_basic.hpp"
#include "core/column/column_integer.hpp"
#include "core/column/bptree.hpp"

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

// A reader of one column at rows in any order, as the targets of links are
// read. It keeps the leaf it read last; once a search has descended the tree
// more often than the column has leaves to spare, it lists every leaf once and
// finds a row's leaf through a table of row granules instead of a descent.
// Like a sequential getter it reads only: `reset` forgets what it holds (a
// change may move or free leaves) and runs before every search.

namespace ombix {

/// Element `ndx` of a bit-packed payload of `width`, inline (the runtime-width
/// `get_direct` is a call).
inline int64_t read_packed(const char* data, size_t width, size_t ndx) noexcept
{
    switch (width) {
        case 0:
            return 0;
        case 1:
            return get_direct<1>(data, ndx);
        case 2:
            return get_direct<2>(data, ndx);
        case 4:
            return get_direct<4>(data, ndx);
        case 8:
            return get_direct<8>(data, ndx);
        case 16:
            return get_direct<16>(data, ndx);
        case 32:
            return get_direct<32>(data, ndx);
        default:
            return get_direct<64>(data, ndx);
    }
}

/// ColumnType: Column<int64_t>, Column<util::Optional<int64_t>>, Column<float>
/// or Column<double>.
template <class ColumnType>
class RandomGetter {
public:
    static constexpr bool is_floating = std::is_same_v<ColumnType, Column<float>> ||
                                        std::is_same_v<ColumnType, Column<double>>;
    static constexpr bool is_nullable_int = std::is_same_v<ColumnType, Column<util::Optional<int64_t>>>;
    /// What a cell reads as: the value of a float or double, else an integer.
    using Cell = std::conditional_t<is_floating, typename ColumnType::value_type, int64_t>;

    RandomGetter() = default;
    RandomGetter(const RandomGetter&) = delete;
    RandomGetter& operator=(const RandomGetter&) = delete;

    /// Re-targets the getter at `column` (null: none) with nothing held.
    void init(const ColumnType* column) noexcept
    {
        m_column = column;
        reset();
    }
    void reset() noexcept
    {
        m_held = Leaf();
        m_leaves.clear();
        m_jump.clear();
        m_size = npos;
        m_descents = 0;
        m_no_directory = false;
    }

    /// Reads the cell of `row`: false for a null, else true with its value in
    /// `value`. A row past the column's end is reported as damage (links of a
    /// sound file never reach one).
    bool get(size_t row, Cell& value)
    {
        const Leaf& leaf = leaf_of(row);
        const size_t ndx = row - leaf.start;
        if constexpr (is_floating) {
            value = BasicArray<Cell>::get_from_header(leaf.data - NodeHeader::header_size, ndx);
            return !is_basic_null(value);
        }
        else {
            value = read_packed(leaf.data, leaf.width, ndx + header_elems);
            return !is_nullable_int || value != leaf.null_marker;
        }
    }

    /// The leaf holding `row` of an integer column: its payload, the width of
    /// its elements and the rows [start, end) it holds. Reported as `get`.
    struct LeafView {
        const char* data;
        size_t width;
        size_t start;
        size_t end;
    };
    LeafView leaf_at(size_t row)
    {
        static_assert(!is_floating && !is_nullable_int);
        const Leaf& leaf = leaf_of(row);
        return {leaf.data, leaf.width, leaf.start, leaf.end};
    }

private:
    static constexpr size_t npos = size_t(-1);
    /// Elements in front of a leaf's values (the null marker of a nullable leaf).
    static constexpr size_t header_elems = is_nullable_int ? 1 : 0;
    /// Rows of a granule of the jump table, at least (a power of two).
    static constexpr unsigned min_granule_shift = 6;

    struct Leaf {
        size_t start = 0;
        size_t end = 0;
        const char* data = nullptr;
        size_t width = 0;
        int64_t null_marker = 0;
    };

    const ColumnType* m_column = nullptr;
    Leaf m_held;
    /// Every leaf in order, once listed; `m_jump[g]` is the leaf holding row
    /// g << m_shift.
    std::vector<Leaf> m_leaves;
    std::vector<uint32_t> m_jump;
    unsigned m_shift = 0;
    size_t m_size = npos;
    size_t m_descents = 0;
    /// The leaves disagree with their parents: keep descending, where the
    /// descent reports what it meets.
    bool m_no_directory = false;

    Leaf make_leaf(const char* header, size_t start) const
    {
        if constexpr (is_floating)
            m_column->get_tree().check_leaf(header);
        Leaf leaf;
        leaf.start = start;
        leaf.data = header + NodeHeader::header_size;
        leaf.width = NodeHeader::get_width(header);
        const size_t elems = NodeHeader::get_size(header);
        if constexpr (is_nullable_int) {
            if (elems == 0)
                m_column->get_alloc().report_damage("Nullable integer leaf without its null marker");
            leaf.null_marker = read_packed(leaf.data, leaf.width, 0);
        }
        leaf.end = start + elems - header_elems;
        return leaf;
    }

    const Leaf& leaf_of(size_t row)
    {
        if (row - m_held.start < m_held.end - m_held.start)
            return m_held;
        if (m_size == npos)
            m_size = m_column->size();
        if (row >= m_size)
            m_column->get_alloc().report_damage("Link to a row past the end of its table");
        if (!m_leaves.empty()) {
            size_t k = m_jump[row >> m_shift];
            while (row >= m_leaves[k].end)
                ++k;
            return m_leaves[k];
        }
        const auto& tree = m_column->get_tree();
        if (tree.root_is_leaf()) {
            m_held = make_leaf(tree.root().get_header(), 0);
        }
        else {
            const std::pair<NodeHandle, size_t> leaf = tree.get_leaf(row);
            m_held = make_leaf(leaf.first.m_addr, row - leaf.second);
            // A descent costs about what listing a leaf does: list them all
            // once the descents could have paid for it.
            if (++m_descents > (m_size >> 9) + 16 && !m_no_directory)
                list_leaves();
        }
        if (row >= m_held.end)
            m_column->get_alloc().report_damage("B+tree leaf shorter than its parent says");
        return m_held;
    }

    void list_leaves()
    {
        struct Lister final : BpTreeNode::VisitHandler {
            RandomGetter& getter;
            bool sound = true;
            explicit Lister(RandomGetter& g)
                : getter(g)
            {
            }
            bool visit(const BpTreeNode::LeafInfo& info) override
            {
                const Leaf leaf = getter.make_leaf(info.m_mem.m_addr, info.m_offset);
                const size_t expected = getter.m_leaves.empty() ? 0 : getter.m_leaves.back().end;
                sound = leaf.start == expected && leaf.end - leaf.start == info.m_size && info.m_size > 0;
                if (sound)
                    getter.m_leaves.push_back(leaf);
                return sound;
            }
        } lister(*this);
        m_column->get_tree().root_as_node().visit_bptree_leaves(0, m_size, lister, 0);
        if (!lister.sound || m_leaves.empty() || m_leaves.back().end != m_size) {
            m_leaves.clear();
            m_no_directory = true;
            return;
        }
        // Every leaf but the last holds a granule's rows at least, so a granule
        // spans two leaves at most (more only where leaves are tiny).
        size_t smallest = m_size;
        for (size_t k = 0; k + 1 < m_leaves.size(); ++k)
            smallest = std::min(smallest, m_leaves[k].end - m_leaves[k].start);
        m_shift = min_granule_shift;
        while (m_shift < 63 && (size_t(2) << m_shift) <= smallest)
            ++m_shift;
        m_jump.resize(((m_size - 1) >> m_shift) + 1);
        size_t k = 0;
        for (size_t g = 0; g < m_jump.size(); ++g) {
            const size_t first = g << m_shift;
            while (first >= m_leaves[k].end)
                ++k;
            m_jump[g] = uint32_t(k);
        }
    }
};

} // namespace ombix

#endif
