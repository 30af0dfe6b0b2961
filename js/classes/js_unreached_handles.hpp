#ifndef OMBIX_JS_CLASSES_JS_UNREACHED_HANDLES_HPP
#define OMBIX_JS_CLASSES_JS_UNREACHED_HANDLES_HPP

// A handle the script dropped without closing it keeps its file open until
// the collector finalizes it, which the loop's collections do only a while
// later. A call that an open handle of the file refuses (a delete, an open of
// another configuration) lets such handles go first, so that it refuses only
// for a handle something still reaches.

#include "js/jsc/jsc_forward.hpp"

#include <cstdint>
#include <string>

namespace ombix {
namespace js {

namespace detail {
inline thread_local uint64_t t_handle_uses = 0;
} // namespace detail

/// On the JavaScript thread, in every call of the script on a handle: the
/// script that calls it has it.
inline void handle_used() noexcept
{
    ++detail::t_handle_uses;
}

/// On the thread of `ctx`, inside a call of its script: while a handle of the
/// file at `path` that this context opened is alive, full collections, until
/// none is or what stays is reached. Whether any such handle went. Costs
/// nothing when the context has none of the file open, and nothing either
/// within 10 seconds of a call that found this file's handles reached, when
/// the script used a handle since that call (it still has one, then: a retry,
/// a button pressed twice).
bool let_go_of_unreached_handles(JSContextRef ctx, const std::string& path);

} // namespace js
} // namespace ombix

#endif
