#ifndef OMBIX_QUERY_ENGINE_VALUE_HPP
#define OMBIX_QUERY_ENGINE_VALUE_HPP

#include "core/column/column_basic.hpp"
#include "core/column/column_timestamp.hpp"
#include "core/query/query_engine.hpp"
#include "core/timestamp.hpp"

#include <cstddef>
#include <memory>
#include <string>

// Conditions of a float, double or timestamp column with a constant; Cond is
// Equal, NotEqual, Greater, GreaterEqual, Less or LessEqual.
//
// Null rules: null equals null and nothing else; NotEqual is the negation of
// Equal; the strict orders never match a null on either side; the non-strict
// orders are the strict order or equality, so a null constant matches exactly
// the null cells. A float or double is null only when all its bits are the
// column type's null pattern, and only in a nullable column; any other NaN is
// compared by IEEE rules (every condition but NotEqual is false).

namespace ombix {

template <class ColType, class Cond>
class FloatDoubleNode final : public ParentNode, public BlockScan {
public:
    using T = typename ColType::value_type;

    /// `value` may be the null pattern (`ColType::null_value()`).
    FloatDoubleNode(T value, size_t column_ndx) noexcept;
    FloatDoubleNode(const FloatDoubleNode& from, QueryNodeHandoverPatches* patches);

    void init() override;
    size_t find_first_local(size_t start, size_t end) override;
    void filter_block(size_t start, size_t end, uint8_t* matches) override;
    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override;
    void verify_column() const override;
    /// The column, the operator word and the value: "NULL" for the null
    /// pattern, else the shortest decimal text that reads back as the value.
    std::string describe(SerialisationState& state) const override;
    std::string describe_condition() const override { return condition_word<Cond>(); }
    void table_changed() override;

private:
    /// Calls `scan(accept)` with the test of a cell's value by the null rules.
    template <class Scan>
    auto with_test(Scan&& scan) const;

    T m_value;
    SequentialGetter<ColType> m_condition_column;
    /// The leaf read last; emptied by `init` and on binding.
    typename BpTree<T>::LeafSpan m_leaf{nullptr, 0, 0};
    /// The column is nullable: read at the start of each search.
    bool m_nullable = false;
};

template <class Cond>
class TimestampNode final : public ParentNode {
public:
    TimestampNode(Timestamp value, size_t column_ndx) noexcept;
    TimestampNode(const TimestampNode& from, QueryNodeHandoverPatches* patches);

    void init() override;
    size_t find_first_local(size_t start, size_t end) override;
    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override;
    void verify_column() const override;
    /// The column, the operator word and "T<seconds>:<nanoseconds>", or "NULL".
    std::string describe(SerialisationState& state) const override;
    std::string describe_condition() const override { return condition_word<Cond>(); }
    void table_changed() override;
    size_t indexed_rows() const noexcept override { return m_by_index ? m_index_rows.size() : npos; }

private:
    /// Equality: lets the column's search index, when it has one, list the
    /// rows of the value.
    void find_rows_by_index();

    Timestamp m_value;
    const TimestampColumn* m_condition_column = nullptr;
    IndexRows m_index_rows;
    bool m_by_index = false;
};

namespace _impl {

/// Shortest plain decimal text (no exponent) of `value` that reads back as the
/// same value. Throws SerialisationError for an infinity or NaN.
std::string float_text(float value);
std::string float_text(double value);

} // namespace _impl

#define OMBIX_VALUE_NODES(Cond)                                                                               \
    extern template class FloatDoubleNode<Column<float>, Cond>;                                               \
    extern template class FloatDoubleNode<Column<double>, Cond>;                                              \
    extern template class TimestampNode<Cond>;
OMBIX_VALUE_NODES(Equal)
OMBIX_VALUE_NODES(NotEqual)
OMBIX_VALUE_NODES(Greater)
OMBIX_VALUE_NODES(GreaterEqual)
OMBIX_VALUE_NODES(Less)
OMBIX_VALUE_NODES(LessEqual)
#undef OMBIX_VALUE_NODES

} // namespace ombix

#endif
