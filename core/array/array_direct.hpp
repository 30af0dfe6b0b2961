#ifndef OMBIX_ARRAY_DIRECT_HPP
#define OMBIX_ARRAY_DIRECT_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// Element access on the payload of a bit-packed node, one instantiation per
// width. Widths 1, 2 and 4 are unsigned, packed from the least significant bit
// of each byte; widths 8 to 64 are signed two's complement, little-endian.
// These are the only places that know the packing; the node accessor, the
// leaves and the search kernels all go through them.

namespace ombix {

template <size_t W>
inline int64_t get_direct(const char* data, size_t ndx) noexcept
{
    static_assert(W == 0 || W == 1 || W == 2 || W == 4 || W == 8 || W == 16 || W == 32 || W == 64);
    if constexpr (W == 0) {
        return 0;
    }
    else if constexpr (W < 8) {
        const size_t bit = ndx * W;
        const unsigned byte = static_cast<unsigned char>(data[bit >> 3]);
        return int64_t((byte >> (bit & 7)) & ((1u << W) - 1));
    }
    else if constexpr (W == 8) {
        return static_cast<int8_t>(data[ndx]);
    }
    else {
        using T = std::conditional_t<W == 16, int16_t, std::conditional_t<W == 32, int32_t, int64_t>>;
        T v;
        std::memcpy(&v, data + ndx * (W / 8), sizeof v);
        return int64_t(v);
    }
}

template <size_t W>
inline void set_direct(char* data, size_t ndx, int64_t value) noexcept
{
    static_assert(W == 0 || W == 1 || W == 2 || W == 4 || W == 8 || W == 16 || W == 32 || W == 64);
    if constexpr (W == 0) {
        (void)data, (void)ndx, (void)value;
    }
    else if constexpr (W < 8) {
        const size_t bit = ndx * W;
        unsigned char& byte = reinterpret_cast<unsigned char&>(data[bit >> 3]);
        const unsigned shift = unsigned(bit & 7);
        const unsigned mask = ((1u << W) - 1) << shift;
        byte = static_cast<unsigned char>((byte & ~mask) | ((unsigned(value) << shift) & mask));
    }
    else if constexpr (W == 8) {
        data[ndx] = static_cast<char>(static_cast<int8_t>(value));
    }
    else {
        using T = std::conditional_t<W == 16, int16_t, std::conditional_t<W == 32, int32_t, int64_t>>;
        const T v = static_cast<T>(value);
        std::memcpy(data + ndx * (W / 8), &v, sizeof v);
    }
}

/// Runtime-width forms for cold paths; hot loops instantiate the templates.
int64_t get_direct(const char* data, size_t width, size_t ndx) noexcept;
void set_direct(char* data, size_t width, size_t ndx, int64_t value) noexcept;

template <size_t W>
constexpr int64_t lbound_for_width() noexcept
{
    if constexpr (W < 8)
        return 0;
    else if constexpr (W == 64)
        return INT64_MIN;
    else
        return -(int64_t(1) << (W - 1));
}

template <size_t W>
constexpr int64_t ubound_for_width() noexcept
{
    if constexpr (W == 0)
        return 0;
    else if constexpr (W < 8)
        return (int64_t(1) << W) - 1;
    else if constexpr (W == 64)
        return INT64_MAX;
    else
        return (int64_t(1) << (W - 1)) - 1;
}

int64_t lbound_for_width(size_t width) noexcept;
int64_t ubound_for_width(size_t width) noexcept;

/// Calls `fn.template operator()<W>()`-style dispatch: `f(std::integral_constant<size_t, W>{})`
/// for the runtime width, so width-generic code is written once.
template <class F>
inline decltype(auto) dispatch_width(size_t width, F&& f)
{
    switch (width) {
        case 0: return f(std::integral_constant<size_t, 0>{});
        case 1: return f(std::integral_constant<size_t, 1>{});
        case 2: return f(std::integral_constant<size_t, 2>{});
        case 4: return f(std::integral_constant<size_t, 4>{});
        case 8: return f(std::integral_constant<size_t, 8>{});
        case 16: return f(std::integral_constant<size_t, 16>{});
        case 32: return f(std::integral_constant<size_t, 32>{});
        default: return f(std::integral_constant<size_t, 64>{});
    }
}

} // namespace ombix

#endif
