#ifndef OMBIX_QUERY_LINK_COMPARE_HPP
#define OMBIX_QUERY_LINK_COMPARE_HPP

#include <cstddef>
#include <memory>

// The search of a comparison between a constant and an operand that reads
// through links, done by reading cells directly: a numeric column reached
// through links ("pet.age > 15", "ANY dogs.age > 18"), a link count
// ("dogs.@count > 2"), an aggregate over a link list ("dogs.@avg.weight >
// 30.0") or a sub-query count. It walks the path's link and link-list cells
// and reads the target column at the rows reached, with no value lists, and
// gives what the comparison's general evaluation gives, nulls and all.
//
// The search borrows the operands' bound columns and paths: it is made again
// whenever they are bound again, and reset before every search.

namespace ombix {

class Subexpr;

class LinkCompareSearch {
public:
    static constexpr size_t not_found = size_t(-1);

    virtual ~LinkCompareSearch() = default;
    /// First matching row of [start, end), or not_found.
    virtual size_t find_first(size_t start, size_t end) = 0;
    /// Forgets the leaves and state of the last search.
    virtual void reset() noexcept = 0;
};

/// The search of `left Cond right` compared as T (long long, float or double)
/// when one side is a constant that is not null and the other a bound operand
/// of the kinds above; null otherwise (the comparison evaluates it itself).
template <class Cond, class T>
std::unique_ptr<LinkCompareSearch> make_link_compare_search(Subexpr& left, Subexpr& right);

} // namespace ombix

#endif
