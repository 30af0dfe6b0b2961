/*
 * Carries a width known only at run time into the per-width templates through dispatch_width, for
 * element reads, writes and value bounds; a width without a case of its own there is handled as
 * 64.
 */
#include "core/array/array_direct.hpp"

namespace ombix {

int64_t get_direct(const char* data, size_t width, size_t ndx) noexcept
{
    return dispatch_width(width, [&](auto w) { return get_direct<decltype(w)::value>(data, ndx); });
}

void set_direct(char* data, size_t width, size_t ndx, int64_t value) noexcept
{
    dispatch_width(width, [&](auto w) { set_direct<decltype(w)::value>(data, ndx, value); });
}

int64_t lbound_for_width(size_t width) noexcept
{
    return dispatch_width(width, [](auto w) { return lbound_for_width<decltype(w)::value>(); });
}

int64_t ubound_for_width(size_t width) noexcept
{
    return dispatch_width(width, [](auto w) { return ubound_for_width<decltype(w)::value>(); });
}

} // namespace ombix
