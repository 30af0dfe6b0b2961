/*
 * Gives string and binary comparisons their constants and their operand-to-operand form. A
 * constant keeps its bytes in a string of its own and points its base-class entries at them, so
 * the entries must be set again whenever that string is a new one. Comparing two operands clones
 * both into one expression, which becomes a query.
 */
#include "core/query/query_string_compare.hpp"

#include "core/query/query.hpp"
#include "core/query/query_columns.hpp"
#include "core/query/query_compare.hpp"

namespace ombix {

template <class T>
ConstantBytesValue<T>::ConstantBytesValue(T value)
{
    // An empty but non-null value still creates the string, which keeps it distinct from null.
    if (!value.is_null())
        m_bytes.emplace(value.data(), value.size());
    point_entries_at_bytes();
}

template <class T>
ConstantBytesValue<T>::ConstantBytesValue(const ConstantBytesValue& other)
    : Value<T>(other)
    , m_bytes(other.m_bytes)
{
    // The entries taken over view the other constant's bytes.
    point_entries_at_bytes();
}

template <class T>
void ConstantBytesValue<T>::point_entries_at_bytes() noexcept
{
    // The view points into this object's string, so this must run after m_bytes has its final
    // content.
    const T view = m_bytes ? T(m_bytes->data(), m_bytes->size()) : T();
    for (size_t i = 0; i < this->m_values; ++i)
        this->set(i, view);
}

template class ConstantBytesValue<StringData>;
template class ConstantBytesValue<BinaryData>;

template <class T>
template <class Cond, class CondIns>
Query StringOperations<T>::make_operand_compare(const Subexpr2<T>& other, bool case_sensitive) const
{
    // The other operand goes left because the tests take the needle there: a.begins_with(b)
    // becomes BeginsWith on the pair (b, a).
    std::unique_ptr<Subexpr> left = other.clone(nullptr);
    std::unique_ptr<Subexpr> right = self().clone(nullptr);
    if (case_sensitive)
        return Query(std::make_unique<Compare<Cond, T>>(std::move(left), std::move(right)));
    return Query(std::make_unique<Compare<CondIns, T>>(std::move(left), std::move(right)));
}

// Token pasting supplies the caseless partner, so Equal also brings in EqualIns. The template body
// is visible only here, so each pair that callers use needs an instantiation.
#define OMBIX_OPERAND_FORM(T, Cond)                                                                           \
    template Query StringOperations<T>::make_operand_compare<Cond, Cond##Ins>(const Subexpr2<T>&, bool) const;
#define OMBIX_OPERAND_FORMS(T)                                                                                \
    OMBIX_OPERAND_FORM(T, Equal)                                                                              \
    OMBIX_OPERAND_FORM(T, NotEqual)                                                                           \
    OMBIX_OPERAND_FORM(T, BeginsWith)                                                                         \
    OMBIX_OPERAND_FORM(T, EndsWith)                                                                           \
    OMBIX_OPERAND_FORM(T, Contains)
OMBIX_OPERAND_FORMS(StringData)
OMBIX_OPERAND_FORMS(BinaryData)
OMBIX_OPERAND_FORM(StringData, Like)
#undef OMBIX_OPERAND_FORMS
#undef OMBIX_OPERAND_FORM

} // namespace ombix
