#ifndef OMBIX_UTIL_THROW_ERRNO_HPP
#define OMBIX_UTIL_THROW_ERRNO_HPP

#include <system_error>

namespace ombix {
namespace util {

/// Throws std::system_error (system category) for the errno value `err` of the
/// call that `what` names.
[[noreturn]] inline void throw_errno(int err, const char* what)
{
    throw std::system_error(err, std::system_category(), what);
}

} // namespace util
} // namespace ombix

#endif
