/*
 * Searches a table for rows whose values in two columns satisfy a comparison. The search caches
 * one leaf per column and walks the rows that both leaves cover before it fetches again. Integer
 * leaves are unpacked in chunks, while floating leaves are read value by value. The column
 * accessors must be bound, normally by table_changed, before a search, which dereferences them
 * without a check.
 */
#include "core/query/query_engine_columns.hpp"

#include "core/alloc/node_header.hpp"
#include "core/array/array_direct.hpp"

#include <algorithm>
#include <cstring>

namespace ombix {

namespace {

/// Elements [from, from + count) of a leaf of `width` bits as signed 64-bit values.
void unpack(const char* data, size_t width, size_t from, size_t count, int64_t* out) noexcept
{
    // dispatch_width turns the run-time width into a compile-time constant W, so the width is
    // chosen once per call and not once per element.
    dispatch_width(width, [&](auto w) {
        constexpr size_t W = decltype(w)::value;
        for (size_t i = 0; i < count; ++i)
            out[i] = get_direct<W>(data, from + i);
    });
}

} // namespace

template <class ColType, class Cond>
TwoColumnsNode<ColType, Cond>::TwoColumnsNode(size_t left_column, size_t right_column) noexcept
    : m_left_column_idx(left_column)
    , m_right_column_idx(right_column)
{
    m_row_cost = 100.0;
}

// With patches the copy takes only the column indexes, read from the source's bound columns, and
// gets its accessors later from table_changed. Without patches it shares the source's accessors.
// The cached leaves are not copied in either case.
template <class ColType, class Cond>
TwoColumnsNode<ColType, Cond>::TwoColumnsNode(const TwoColumnsNode& from, QueryNodeHandoverPatches* patches)
    : ParentNode(from, patches)
    , m_left_column_idx(from.m_left_column_idx)
    , m_right_column_idx(from.m_right_column_idx)
{
    if (const ColType* left = from.m_left_getter.m_column) {
        if (patches)
            m_left_column_idx = left->get_column_index();
        else
            m_left_getter.m_column = left;
    }
    if (const ColType* right = from.m_right_getter.m_column) {
        if (patches)
            m_right_column_idx = right->get_column_index();
        else
            m_right_getter.m_column = right;
    }
}

template <class ColType, class Cond>
void TwoColumnsNode<ColType, Cond>::init()
{
    ParentNode::init();
    m_match_distance = 100.0;
    m_left_leaf = Leaf();
    m_right_leaf = Leaf();
}

// Fetches a leaf only when the row lies outside the cached range. An emptied leaf has begin and
// end 0, so it misses for every row.
template <class ColType, class Cond>
void TwoColumnsNode<ColType, Cond>::cache_leaf(const ColType& column, Leaf& leaf, size_t row) const
{
    if (row >= leaf.begin && row < leaf.end)
        return;
    if constexpr (std::is_same_v<ColType, Column<int64_t>>) {
        const BpTree<int64_t>& tree = column.get_tree();
        const char* header;
        size_t ndx = row;
        if (tree.root().is_inner_bptree_node()) {
            const std::pair<NodeHandle, size_t> p = tree.root_as_node().get_bptree_leaf(row);
            header = p.first.m_addr;
            ndx = p.second;
        }
        else {
            header = tree.root().get_header();
        }
        // row - ndx is the table row of the leaf's first element: row 1005 at index 5 of a leaf of
        // 1000 elements gives the range [1000, 2000).
        leaf = {header + NodeHeader::header_size, NodeHeader::get_width(header), row - ndx,
                row - ndx + NodeHeader::get_size(header)};
    }
    else {
        const auto span = column.get_tree().leaf_at(row);
        leaf = {span.data, 0, span.begin, span.end};
    }
}

template <class ColType, class Cond>
size_t TwoColumnsNode<ColType, Cond>::find_first_local(size_t start, size_t end)
{
    for (size_t s = start; s < end;) {
        cache_leaf(*m_left_getter.m_column, m_left_leaf, s);
        cache_leaf(*m_right_getter.m_column, m_right_leaf, s);
        const Leaf& a = m_left_leaf;
        const Leaf& b = m_right_leaf;
        // The two trees may split their rows at different points. With end 3000, a left leaf
        // ending at 2000 and a right one at 1500, rows are compared up to 1500, and then only the
        // right leaf is fetched anew.
        const size_t to = std::min({end, a.end, b.end});
        if (to <= s)
            return npos; // past the last row
        if constexpr (std::is_same_v<ColType, Column<int64_t>>) {
            // Unpacked a chunk at a time, so that each width is decoded by one
            // tight loop and the comparison runs on plain values.
            constexpr size_t chunk = 64;
            int64_t x[chunk];
            int64_t y[chunk];
            while (s < to) {
                const size_t n = std::min(chunk, to - s);
                unpack(a.data, a.width, s - a.begin, n, x);
                unpack(b.data, b.width, s - b.begin, n, y);
                for (size_t i = 0; i < n; ++i) {
                    if (compare<Cond>(x[i], y[i]))
                        return s + i;
                }
                s += n;
            }
        }
        else {
            using T = typename ColType::value_type;
            for (; s < to; ++s) {
                T x;
                T y;
                std::memcpy(&x, a.data + (s - a.begin) * sizeof(T), sizeof(T));
                std::memcpy(&y, b.data + (s - b.begin) * sizeof(T), sizeof(T));
                if (compare<Cond>(x, y))
                    return s;
            }
        }
    }
    return npos;
}

template <class ColType, class Cond>
std::unique_ptr<ParentNode> TwoColumnsNode<ColType, Cond>::clone(QueryNodeHandoverPatches* patches) const
{
    return std::make_unique<TwoColumnsNode>(*this, patches);
}

template <class ColType, class Cond>
void TwoColumnsNode<ColType, Cond>::verify_column() const
{
    verify_column_accessor(m_left_column_idx, m_left_getter.m_column);
    verify_column_accessor(m_right_column_idx, m_right_getter.m_column);
}

template <class ColType, class Cond>
std::string TwoColumnsNode<ColType, Cond>::describe(SerialisationState& state) const
{
    auto column_index = [](const ColType* column, size_t idx) { return column ? column->get_column_index() : idx; };
    return state.describe_column(m_table.get(), column_index(m_left_getter.m_column, m_left_column_idx)) + " " +
           condition_word<Cond>() + " " +
           state.describe_column(m_table.get(), column_index(m_right_getter.m_column, m_right_column_idx));
}

// The casts are unchecked, so both indexes must name columns of type ColType. The leaves have to
// go too: cache_leaf compares row numbers alone and would go on serving values of the former
// columns.
template <class ColType, class Cond>
void TwoColumnsNode<ColType, Cond>::table_changed()
{
    m_left_getter.m_column = static_cast<const ColType*>(&m_table->get_column_base(m_left_column_idx));
    m_right_getter.m_column = static_cast<const ColType*>(&m_table->get_column_base(m_right_column_idx));
    m_left_leaf = Leaf();
    m_right_leaf = Leaf();
}

// The member bodies are in this file alone, so each combination declared extern in the header must
// be instantiated here for other files to link.
#define OMBIX_TWO_COLUMN_NODES(Cond)                                                                          \
    template class TwoColumnsNode<Column<int64_t>, Cond>;                                                     \
    template class TwoColumnsNode<Column<float>, Cond>;                                                       \
    template class TwoColumnsNode<Column<double>, Cond>;
OMBIX_TWO_COLUMN_NODES(Equal)
OMBIX_TWO_COLUMN_NODES(NotEqual)
OMBIX_TWO_COLUMN_NODES(Greater)
OMBIX_TWO_COLUMN_NODES(GreaterEqual)
OMBIX_TWO_COLUMN_NODES(Less)
OMBIX_TWO_COLUMN_NODES(LessEqual)
#undef OMBIX_TWO_COLUMN_NODES

} // namespace ombix
