#ifndef OMBIX_UTIL_TERMINATE_HPP
#define OMBIX_UTIL_TERMINATE_HPP

#include "core/util/format.hpp"

#include <cstdint>
#include <initializer_list>
#include <sstream>

namespace ombix {
namespace util {

/// Reports an internal inconsistency to standard error and the system log, then aborts.
[[noreturn]] void terminate(const char* message, const char* file, int64_t line,
                            std::initializer_list<Printable> values = {}) noexcept;
[[noreturn]] void terminate_with_values(const char* message, const char* file, int64_t line, const char* names,
                                        std::initializer_list<Printable> values) noexcept;
[[noreturn]] void abort_with_log(const std::ostringstream& report) noexcept;

} // namespace util
} // namespace ombix

#endif
