#ifndef OMBIX_QUERY_ENGINE_COLUMNS_HPP
#define OMBIX_QUERY_ENGINE_COLUMNS_HPP

#include "core/column/column_basic.hpp"
#include "core/column/column_integer.hpp"
#include "core/query/query_engine.hpp"

#include <cstddef>
#include <memory>
#include <string>

// Conditions that compare two columns of the same row: the left column's value
// with the right one's. ColType is Column<int64_t> (also bool columns),
// Column<float> or Column<double>; Cond is Equal, NotEqual, Greater,
// GreaterEqual, Less or LessEqual. Integers compare as signed 64-bit values,
// floating values by IEEE rules (a NaN on either side matches only NotEqual).

namespace ombix {

template <class ColType, class Cond>
class TwoColumnsNode final : public ParentNode {
public:
    TwoColumnsNode(size_t left_column, size_t right_column) noexcept;
    TwoColumnsNode(const TwoColumnsNode& from, QueryNodeHandoverPatches* patches);

    void init() override;
    size_t find_first_local(size_t start, size_t end) override;
    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override;
    /// Checks the left column, then the right one.
    void verify_column() const override;
    bool add_reads(QueryReads& reads) const override
    {
        reads.columns.push_back(m_left_column_idx);
        reads.columns.push_back(m_right_column_idx);
        return true;
    }
    /// "left <word> right".
    std::string describe(SerialisationState& state) const override;
    std::string describe_condition() const override { return condition_word<Cond>(); }
    void table_changed() override;

private:
    size_t m_left_column_idx;
    size_t m_right_column_idx;
    SequentialGetter<ColType> m_left_getter;
    SequentialGetter<ColType> m_right_getter;

    /// A leaf read in place: its elements and the rows [begin, end) it holds.
    struct Leaf {
        const char* data = nullptr;
        size_t width = 0;
        size_t begin = 0;
        size_t end = 0;
    };
    // The leaves read last; emptied by `init` and on binding.
    Leaf m_left_leaf;
    Leaf m_right_leaf;

    void cache_leaf(const ColType& column, Leaf& leaf, size_t row) const;
};

#define OMBIX_TWO_COLUMN_NODES(Cond)                                                                          \
    extern template class TwoColumnsNode<Column<int64_t>, Cond>;                                              \
    extern template class TwoColumnsNode<Column<float>, Cond>;                                                \
    extern template class TwoColumnsNode<Column<double>, Cond>;
OMBIX_TWO_COLUMN_NODES(Equal)
OMBIX_TWO_COLUMN_NODES(NotEqual)
OMBIX_TWO_COLUMN_NODES(Greater)
OMBIX_TWO_COLUMN_NODES(GreaterEqual)
OMBIX_TWO_COLUMN_NODES(Less)
OMBIX_TWO_COLUMN_NODES(LessEqual)
#undef OMBIX_TWO_COLUMN_NODES

} // namespace ombix

#endif
