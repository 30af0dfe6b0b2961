#ifndef OMBIX_UTIL_ANY_HPP
#define OMBIX_UTIL_ANY_HPP

#include <any>

namespace ombix::util {

/// Holds at most one value of any copyable type; copying an Any copies the
/// value, moving it moves the value.
using Any = std::any;

/// The value held, when its type is exactly T. Throws std::bad_cast (as
/// std::bad_any_cast) for an empty Any or a value of another type.
template <class T>
T& any_cast(Any& any)
{
    return std::any_cast<T&>(any);
}

template <class T>
const T& any_cast(const Any& any)
{
    return std::any_cast<const T&>(any);
}

} // namespace ombix::util

#endif
