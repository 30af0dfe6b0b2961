#include "core/parser/exact_number.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>

namespace ombix::parser {

ExactNumber exact_number(long long value) noexcept
{
    const double nearest = double(value);
    // 2^63 is the only nearest double outside the range; every integer below
    // it is less.
    if (nearest >= 9223372036854775808.0)
        return {nearest, -1, true};
    const long long back = static_cast<long long>(nearest);
    return {nearest, value < back ? -1 : value > back ? 1 : 0, true};
}

ExactNumber exact_number(double value) noexcept
{
    return {value, 0, false};
}

std::optional<ExactNumber> exact_integer(const std::string& text)
{
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+'))
        digits.remove_prefix(1);
    const size_t dot = digits.find('.');
    if (dot != std::string_view::npos) {
        if (digits.find_first_not_of('0', dot + 1) != std::string_view::npos)
            return std::nullopt;
        digits = digits.substr(0, dot);
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const size_t first = digits.find_first_not_of('0');
    digits = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);

    unsigned long long small;
    const char* end = digits.data() + digits.size();
    const std::from_chars_result read = std::from_chars(digits.data(), end, small);
    if (read.ec == std::errc() && read.ptr == end && small <= (1ull << 63)) {
        if (small == (1ull << 63))
            return negative ? ExactNumber{-9223372036854775808.0, 0, true} : ExactNumber{9223372036854775808.0, 0, true};
        const long long magnitude = static_cast<long long>(small);
        return exact_number(negative ? -magnitude : magnitude);
    }

    // Longer than 64 bits: its nearest double is a whole number, whose exact
    // digits tell on which side of it the text lies.
    double nearest;
    int side;
    if (std::from_chars(digits.data(), end, nearest).ec != std::errc()) {
        nearest = std::numeric_limits<double>::max();
        side = 1;
    }
    else {
        char exact[400];
        const int length = std::snprintf(exact, sizeof exact, "%.0f", nearest);
        const std::string_view shown(exact, size_t(length));
        side = digits.size() != shown.size() ? (digits.size() < shown.size() ? -1 : 1)
                                              : digits.compare(shown) < 0 ? -1 : digits.compare(shown) > 0 ? 1 : 0;
    }
    return negative ? ExactNumber{-nearest, -side, true} : ExactNumber{nearest, side, true};
}

namespace {

// The neighbours of a number lying beside the value `at` of T, which is held
// exactly as a double.
template <class T>
Neighbours<T> beside(T at, int side) noexcept
{
    constexpr T infinity = std::numeric_limits<T>::infinity();
    if (side < 0)
        return {false, T(), std::nextafter(at, -infinity), at};
    return {false, T(), at, std::nextafter(at, infinity)};
}

} // namespace

template <>
Neighbours<double> neighbours_of<double>(const ExactNumber& number) noexcept
{
    if (number.side == 0)
        return {true, number.nearest, 0, 0};
    return beside(number.nearest, number.side);
}

template <>
Neighbours<float> neighbours_of<float>(const ExactNumber& number) noexcept
{
    constexpr double max = std::numeric_limits<float>::max();
    constexpr float infinity = std::numeric_limits<float>::infinity();
    const double x = number.nearest;
    if (std::isnan(x) || std::isinf(x))
        return {true, float(x), 0, 0};
    if (!number.integer) {
        // Up to half a step beyond the greatest float a number rounds to it;
        // a tie goes to infinity.
        const double rounds_to_max = max + std::ldexp(1.0, 103);
        if (x < rounds_to_max && x > -rounds_to_max)
            return {true, x > max ? float(max) : x < -max ? -float(max) : float(x), 0, 0};
    }
    if (x > max)
        return {false, 0, float(max), infinity};
    if (x < -max)
        return {false, 0, -infinity, -float(max)};
    const float nearest = float(x);
    if (double(nearest) == x) {
        if (number.side == 0)
            return {true, nearest, 0, 0};
        return beside(nearest, number.side);
    }
    // No float lies between x and the number, which lie within one step of
    // the doubles.
    if (double(nearest) < x)
        return {false, 0, nearest, std::nextafter(nearest, infinity)};
    return {false, 0, std::nextafter(nearest, -infinity), nearest};
}

} // namespace ombix::parser
