#include "core/query/query_compare.hpp"

#include "core/query/query_description.hpp"

#include <algorithm>

namespace ombix {

namespace {

/// Cond of entry i of `left` and entry j of `right`, with the null rules.
template <class Cond, class T>
bool holds(const Value<T>& left, size_t i, const Value<T>& right, size_t j) noexcept
{
    const bool left_null = left.is_null(i);
    const bool right_null = right.is_null(j);
    if (left_null || right_null) {
        if (left_null && right_null)
            return std::is_same_v<Cond, Equal> || std::is_same_v<Cond, LessEqual> ||
                   std::is_same_v<Cond, GreaterEqual>;
        return std::is_same_v<Cond, NotEqual>;
    }
    const auto x = left.get(i);
    const auto y = right.get(j);
    if constexpr (std::is_same_v<T, bool>)
        return compare<Cond>(x != 0, y != 0);
    else if constexpr (std::is_same_v<T, int>)
        return compare<Cond>(int32_t(uint32_t(uint64_t(x))), int32_t(uint32_t(uint64_t(y))));
    else
        return compare<Cond>(x, y);
}

} // namespace

template <class Cond, class T>
size_t Compare<Cond, T>::find_first(size_t start, size_t end)
{
    Value<T> left;
    Value<T> right;
    while (start < end) {
        m_left->evaluate(start, left);
        m_right->evaluate(start, right);
        const size_t nl = left.m_values;
        const size_t nr = right.m_values;
        const bool left_list = left.m_from_link_list;
        const bool right_list = right.m_from_link_list;
        if (!left_list && !right_list) {
            const size_t n = std::min(nl, nr);
            // An operand without values has no rows left to give: stepping by
            // zero rows would never end.
            if (n == 0)
                return not_found;
            for (size_t i = 0; i < n; ++i) {
                if (holds<Cond>(left, i, right, i))
                    return start + i < end ? start + i : not_found;
            }
            start += n;
            continue;
        }
        if (left_list && !right_list) {
            if (nr == 0)
                return not_found;
            for (size_t k = 0; k < nl; ++k) {
                if (holds<Cond>(left, k, right, 0))
                    return start;
            }
        }
        else if (right_list && !left_list) {
            if (nl == 0)
                return not_found;
            for (size_t k = 0; k < nr; ++k) {
                if (holds<Cond>(left, 0, right, k))
                    return start;
            }
        }
        ++start;
    }
    return not_found;
}

template <class Cond, class T>
std::string Compare<Cond, T>::describe(SerialisationState& state) const
{
    return util::to_text(m_left->describe(state) + " " + condition_word<Cond>() + " " + m_right->describe(state));
}

#define OMBIX_COMPARE(Cond, T) template class Compare<Cond, T>;
OMBIX_COMPARE_CLASSES(OMBIX_COMPARE)
#undef OMBIX_COMPARE

} // namespace ombix
