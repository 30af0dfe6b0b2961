#ifndef OMBIX_PARSER_EXACT_NUMBER_HPP
#define OMBIX_PARSER_EXACT_NUMBER_HPP

#include <optional>
#include <string>

// A number a query compares a float or double property with, held exactly
// enough to decide every such comparison: the double nearest to it and the
// side of that double it lies on when it is not one. A 64-bit integer or a
// decimal integer of any length lies within half a step of its nearest
// double, so no other double comes between the two.

namespace ombix::parser {

struct ExactNumber {
    double nearest;
    /// -1: just below `nearest`, 0: `nearest` itself, 1: just above it.
    int side;
    /// An integer keeps its value against a float property; any other number
    /// is first rounded to the nearest float, as storing it would round it.
    bool integer;
};

ExactNumber exact_number(long long value) noexcept;
ExactNumber exact_number(double value) noexcept;
/// `text` when it is a decimal integer (a sign allowed, a fraction of zeros
/// only, "12.0"), of any length; nullopt for any other text.
std::optional<ExactNumber> exact_integer(const std::string& text);

/// The values of T (float or double) around `number`: `held` when T holds it
/// (a number that is not an integer rounded to T when T is float, unless it
/// lies beyond every finite float), otherwise the greatest value of T below
/// it and the least above it (infinities beyond the finite range). NaN is
/// held as itself.
template <class T>
struct Neighbours {
    bool is_held;
    T held;
    T below;
    T above;
};
template <class T>
Neighbours<T> neighbours_of(const ExactNumber& number) noexcept;

} // namespace ombix::parser

#endif
