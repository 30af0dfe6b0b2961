#ifndef OMBIX_QUERY_SIZE_HPP
#define OMBIX_QUERY_SIZE_HPP

#include "core/query/query_expression.hpp"
#include "core/util/binary_data.hpp"
#include "core/util/string_data.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>

// The size operand ("name.@size"): the byte length of each string or binary
// value of its operand, as many values as the operand gives and with its link
// list mark; a null value has a null size.

namespace ombix {

/// The size operation of a value type (StringData, BinaryData).
template <class T>
struct Size {
    static_assert(std::is_same_v<T, StringData> || std::is_same_v<T, BinaryData>);
    using Type = T;
};

template <class Oper, class TExpr = Subexpr>
class SizeOperator final : public Subexpr2<long long> {
public:
    /// `operand` gives values of the type Oper measures.
    explicit SizeOperator(std::unique_ptr<TExpr> operand) noexcept
        : m_operand(std::move(operand))
    {
    }

    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches* patches) const override
    {
        return std::make_unique<SizeOperator>(m_operand ? m_operand->clone(patches) : nullptr);
    }
    void apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group) override
    {
        if (m_operand)
            m_operand->apply_handover_patch(patches, group);
    }
    void set_table(const Table* table) override
    {
        if (m_operand)
            m_operand->set_table(table);
    }
    void verify_column() const override
    {
        if (m_operand)
            m_operand->verify_column();
    }
    /// "<operand>.@size".
    std::string describe(SerialisationState& state) const override;
    const Table* base_table() const override { return m_operand ? m_operand->base_table() : nullptr; }
    void evaluate(size_t row, ValueBase& destination) override;

private:
    std::unique_ptr<TExpr> m_operand;
};

extern template class SizeOperator<Size<StringData>>;
extern template class SizeOperator<Size<BinaryData>>;

} // namespace ombix

#endif
