#ifndef OMBIX_UTIL_ERROR_CATEGORY_HPP
#define OMBIX_UTIL_ERROR_CATEGORY_HPP

#include <system_error>

namespace ombix {
namespace util {

/// Category "ombix.basic_system": values are errno numbers, messages the
/// platform's texts for them.
const std::error_category& system_category() noexcept;

/// Category "quarnel.misc": code 1 ("Unknown error") stands for a system call
/// that failed without setting errno; every other code has an empty message.
const std::error_category& misc_category() noexcept;

enum { misc_unknown_error = 1 };

inline std::error_code system_error_code(int errno_value) noexcept
{
    return std::error_code(errno_value, system_category());
}

inline std::error_code misc_error_code(int value) noexcept
{
    return std::error_code(value, misc_category());
}

} // namespace util
} // namespace ombix

#endif
