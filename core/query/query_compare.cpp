/*
 * Finds the first row in a range where two operands satisfy a condition, and writes that
 * comparison as text. For the 64-bit integer and floating types, find_first first asks for a link
 * search and keeps the answer until the operands are bound again. Without one, it evaluates both
 * operands at the current row into value lists and tests pairs with a null-aware tester chosen by
 * type. The instantiations at the end provide the combinations the header declares extern.
 */
#include "core/query/query_compare.hpp"

#include "core/query/query_description.hpp"

#include <algorithm>

namespace ombix {

namespace {

/// Cond of entry i of `left` and entry j of `right`, with the null rules.
template <class Cond, class T>
struct PairTest {
    bool operator()(const Value<T>& left, size_t i, const Value<T>& right, size_t j) noexcept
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
        // The casts through unsigned types drop the high half before comparing, so 4294967297
        // (2^32 + 1) equals 1 here.
        if constexpr (std::is_same_v<T, bool>)
            return compare<Cond>(x != 0, y != 0);
        else if constexpr (std::is_same_v<T, int>)
            return compare<Cond>(int32_t(uint32_t(uint64_t(x))), int32_t(uint32_t(uint64_t(y))));
        else
            return compare<Cond>(x, y);
    }
};

/// Strings and binary values: the views themselves carry null.
template <class Cond>
struct BytesTest {
    BytesPairTest<Cond> test;

    template <class T>
    bool operator()(const Value<T>& left, size_t i, const Value<T>& right, size_t j)
    {
        return test(left.get(i), right.get(j));
    }
};

} // namespace

template <class Cond, class T>
size_t Compare<Cond, T>::find_first(size_t start, size_t end)
{
    if constexpr (std::is_same_v<T, long long> || std::is_same_v<T, float> || std::is_same_v<T, double>) {
        // The flag is kept apart from the pointer because null is a valid answer: without the
        // flag, an operand pair that has no link search would ask for one again on each call.
        if (!m_link_search_made) {
            m_link_search = make_link_compare_search<Cond, T>(*m_left, *m_right);
            m_link_search_made = true;
        }
        if (m_link_search)
            return m_link_search->find_first(start, end);
    }
    Value<T> left;
    Value<T> right;
    std::conditional_t<is_bytes_type<T>, BytesTest<Cond>, PairTest<Cond, T>> holds;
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
                // The lists may reach past the range. With start 10, end 12 and a first match at i
                // = 3, row 13 lies outside, and the rows before it have already failed, so nothing
                // is left to find.
                if (holds(left, i, right, i))
                    return start + i < end ? start + i : not_found;
            }
            start += n;
            continue;
        }
        if (left_list && !right_list) {
            if (nr == 0)
                return not_found;
            for (size_t k = 0; k < nl; ++k) {
                if (holds(left, k, right, 0))
                    return start;
            }
        }
        else if (right_list && !left_list) {
            if (nl == 0)
                return not_found;
            for (size_t k = 0; k < nr; ++k) {
                if (holds(left, 0, right, k))
                    return start;
            }
        }
        // A list belongs to a single row, so the scan moves on by one. Two lists also come here,
        // untested.
        ++start;
    }
    return not_found;
}

template <class Cond, class T>
std::string Compare<Cond, T>::describe(SerialisationState& state) const
{
    const std::string left = m_left->describe(state);
    const std::string right = m_right->describe(state);
    if constexpr (is_bytes_type<T>) {
        const std::string word = string_condition_word<Cond>();
        // These conditions read as "column word value", while the value is the left operand, hence
        // the swap.
        if constexpr (describes_right_first<Cond>)
            return util::to_text(right + " " + word + " " + left);
        return util::to_text(left + " " + word + " " + right);
    }
    else {
        return util::to_text(left + " " + condition_word<Cond>() + " " + right);
    }
}

#define OMBIX_COMPARE(Cond, T) template class Compare<Cond, T>;
#define OMBIX_BYTES_COMPARE(Cond) OMBIX_COMPARE(Cond, StringData) OMBIX_COMPARE(Cond, BinaryData)
OMBIX_COMPARE_CLASSES(OMBIX_COMPARE)
OMBIX_BYTES_CONDITIONS(OMBIX_BYTES_COMPARE)
#undef OMBIX_BYTES_COMPARE
#undef OMBIX_COMPARE

} // namespace ombix
