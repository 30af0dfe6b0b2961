#include "core/column/column_basic.hpp"

#include <algorithm>
#include <limits>

namespace ombix {

namespace {

enum class Kind { sum, max, min };

/// Walks the non-null values of [start, end) leaf by leaf, in place, until
/// `limit` of them were taken. Answers the sum or the extreme as a double (an
/// extreme is exact in its own type) and the count or the extreme's row.
template <Kind K, class T>
double aggregate(const BpTree<T>& tree, size_t start, size_t end, size_t limit, size_t& out)
{
    if (end == size_t(-1))
        end = tree.size();
    double sum = 0.0;
    T extreme = K == Kind::max ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
    size_t count = 0;
    size_t extreme_row = size_t(-1);
    for (size_t s = start; s < end && count < limit;) {
        const auto leaf = tree.leaf_at(s);
        const size_t to = std::min(leaf.end, end);
        if (to <= s)
            break; // past the last row
        for (; s < to && count < limit; ++s) {
            const T v = leaf.get(s);
            if (is_basic_null(v))
                continue;
            ++count;
            if constexpr (K == Kind::sum) {
                sum += double(v);
            }
            else {
                // The first value also counts when it equals the starting
                // infinity, so that a range of infinities names its row.
                const bool better = K == Kind::max ? extreme < v : v < extreme;
                if (better || (extreme_row == size_t(-1) && v == extreme)) {
                    extreme = v;
                    extreme_row = s;
                }
            }
        }
    }
    if constexpr (K == Kind::sum) {
        out = count;
        return sum;
    }
    else {
        out = extreme_row;
        return double(extreme);
    }
}

} // namespace

template <class T>
double BasicColumn<T>::sum(size_t start, size_t end, size_t limit, size_t* return_ndx) const
{
    size_t out;
    const double result = aggregate<Kind::sum>(m_tree, start, end, limit, out);
    if (return_ndx)
        *return_ndx = out;
    return result;
}

template <class T>
T BasicColumn<T>::maximum(size_t start, size_t end, size_t limit, size_t* return_ndx) const
{
    size_t out;
    const T result = T(aggregate<Kind::max>(m_tree, start, end, limit, out));
    if (return_ndx)
        *return_ndx = out;
    return result;
}

template <class T>
T BasicColumn<T>::minimum(size_t start, size_t end, size_t limit, size_t* return_ndx) const
{
    size_t out;
    const T result = T(aggregate<Kind::min>(m_tree, start, end, limit, out));
    if (return_ndx)
        *return_ndx = out;
    return result;
}

template <class T>
double BasicColumn<T>::average(size_t start, size_t end, size_t limit, size_t* value_count) const
{
    size_t count;
    const double total = aggregate<Kind::sum>(m_tree, start, end, limit, count);
    if (value_count)
        *value_count = count;
    return total / double(count == 0 ? 1 : count);
}

#define OMBIX_BASIC_AGGREGATES(T)                                                                             \
    template double BasicColumn<T>::sum(size_t, size_t, size_t, size_t*) const;                              \
    template T BasicColumn<T>::maximum(size_t, size_t, size_t, size_t*) const;                               \
    template T BasicColumn<T>::minimum(size_t, size_t, size_t, size_t*) const;                               \
    template double BasicColumn<T>::average(size_t, size_t, size_t, size_t*) const;
OMBIX_BASIC_AGGREGATES(float)
OMBIX_BASIC_AGGREGATES(double)
#undef OMBIX_BASIC_AGGREGATES

} // namespace ombix
