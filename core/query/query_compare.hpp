#ifndef OMBIX_QUERY_COMPARE_HPP
#define OMBIX_QUERY_COMPARE_HPP

#include "core/query/query_engine.hpp"
#include "core/query/query_expression.hpp"
#include "core/query/query_link_compare.hpp"
#include "core/query/query_string_compare.hpp"
#include "core/query/query_value.hpp"

#include <cstddef>
#include <memory>
#include <string>

// The comparison of two operands: a row matches when Cond(left value, right
// value) holds, both read as values of type T (bool, int, long long, float,
// double or Timestamp; bool and int with Equal and NotEqual only; StringData
// and BinaryData with the conditions and null rules of
// core/query/query_string_compare.hpp).
//
// Nulls: two nulls satisfy Equal, LessEqual and GreaterEqual; a null and a
// value only NotEqual. Floating values compare by IEEE rules (-0 equals +0, a
// NaN other than the null pattern satisfies only NotEqual); bool compares truth
// values, int the low 32 bits.
//
// Over a link list (values marked as from a link list) a row matches when the
// condition holds for at least one of the list's values against the other
// side's first value: an empty list never matches, nor do two lists.
// Otherwise both sides give consecutive rows and are tested pairwise, the scan
// advancing by the shorter side's count; a side without values ends the scan.
//
// A constant compared with a link operand (core/query/query_link_compare.hpp)
// is searched without value lists, with the same result.

namespace ombix {

template <class Cond, class T>
class Compare final : public Expression {
public:
    Compare(std::unique_ptr<Subexpr> left, std::unique_ptr<Subexpr> right) noexcept
        : m_left(std::move(left))
        , m_right(std::move(right))
    {
    }

    size_t find_first(size_t start, size_t end) override;
    void set_table(const Table* table) override
    {
        m_left->set_table(table);
        m_right->set_table(table);
        forget_link_search();
    }
    bool add_reads(QueryReads& reads) const override { return m_left->add_reads(reads) && m_right->add_reads(reads); }
    void verify_column() const override
    {
        m_left->verify_column();
        m_right->verify_column();
        if (m_link_search)
            m_link_search->reset();
    }
    /// The left operand's table, else the right one's.
    const Table* base_table() const override
    {
        const Table* left = m_left->base_table();
        const Table* right = m_right->base_table();
        return left ? left : right;
    }
    /// "<left> <operator> <right>"; the string conditions but equality name
    /// the right side first.
    std::string describe(SerialisationState& state) const override;
    std::unique_ptr<Expression> clone(QueryNodeHandoverPatches* patches) const override
    {
        std::unique_ptr<Subexpr> left = m_left->clone(patches);
        std::unique_ptr<Subexpr> right = m_right->clone(patches);
        return std::make_unique<Compare>(std::move(left), std::move(right));
    }
    /// The right operand first: the reverse of the cloning order.
    void apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group) override
    {
        m_right->apply_handover_patch(patches, group);
        m_left->apply_handover_patch(patches, group);
        forget_link_search();
    }

    Subexpr& get_left() const noexcept { return *m_left; }
    Subexpr& get_right() const noexcept { return *m_right; }

private:
    std::unique_ptr<Subexpr> m_left;
    std::unique_ptr<Subexpr> m_right;
    /// The search without value lists, made at the first search after the
    /// operands were bound; null where there is none.
    std::unique_ptr<LinkCompareSearch> m_link_search;
    bool m_link_search_made = false;

    void forget_link_search() noexcept
    {
        m_link_search.reset();
        m_link_search_made = false;
    }
};

#define OMBIX_COMPARE_CLASSES(X)                                                                              \
    X(Equal, bool)                                                                                            \
    X(NotEqual, bool)                                                                                         \
    X(Equal, int)                                                                                             \
    X(NotEqual, int)                                                                                          \
    OMBIX_COMPARE_ORDERED(X, long long)                                                                       \
    OMBIX_COMPARE_ORDERED(X, float)                                                                           \
    OMBIX_COMPARE_ORDERED(X, double)                                                                          \
    OMBIX_COMPARE_ORDERED(X, Timestamp)
#define OMBIX_COMPARE_ORDERED(X, T)                                                                           \
    X(Equal, T) X(NotEqual, T) X(Less, T) X(LessEqual, T) X(Greater, T) X(GreaterEqual, T)
#define OMBIX_EXTERN_COMPARE(Cond, T) extern template class Compare<Cond, T>;
#define OMBIX_EXTERN_BYTES_COMPARE(Cond) OMBIX_EXTERN_COMPARE(Cond, StringData) OMBIX_EXTERN_COMPARE(Cond, BinaryData)
OMBIX_COMPARE_CLASSES(OMBIX_EXTERN_COMPARE)
OMBIX_BYTES_CONDITIONS(OMBIX_EXTERN_BYTES_COMPARE)
#undef OMBIX_EXTERN_BYTES_COMPARE
#undef OMBIX_EXTERN_COMPARE

} // namespace ombix

#endif
