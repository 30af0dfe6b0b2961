#ifndef OMBIX_UTIL_ASSERT_HPP
#define OMBIX_UTIL_ASSERT_HPP

#include "core/util/terminate.hpp"

// Checks that stay in release builds: a failure means the engine's own state
// is inconsistent, and going on could corrupt a file.
#define OMBIX_ASSERT(cond)                                                                          \
    ((cond) ? static_cast<void>(0) : ::ombix::util::terminate("Assertion failed: " #cond, __FILE__, __LINE__))

#define OMBIX_ASSERT_EX(cond, ...)                                                                  \
    ((cond) ? static_cast<void>(0)                                                                  \
            : ::ombix::util::terminate_with_values("Assertion failed: " #cond, __FILE__, __LINE__,  \
                                                   "(" #__VA_ARGS__ ")", {__VA_ARGS__}))

// Checks too costly for hot paths; compiled in debug and sanitizer builds only.
#ifdef NDEBUG
#define OMBIX_ASSERT_DEBUG(cond) static_cast<void>(0)
#else
#define OMBIX_ASSERT_DEBUG(cond) OMBIX_ASSERT(cond)
#endif

#define OMBIX_UNREACHABLE() ::ombix::util::terminate("Unreachable code", __FILE__, __LINE__)

#endif
