#ifndef OMBIX_NULL_HPP
#define OMBIX_NULL_HPP

#include "core/util/optional.hpp"

namespace ombix {

/// The tag of the null value: converts to an empty optional of any type, and
/// `StringData` / `BinaryData` made from it are null views.
struct null {
    constexpr null() noexcept = default;

    template <class T>
    operator util::Optional<T>() const noexcept
    {
        return util::none;
    }
};

} // namespace ombix

#endif
