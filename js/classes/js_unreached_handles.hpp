#ifndef OMBIX_JS_CLASSES_JS_UNREACHED_HANDLES_HPP
#define OMBIX_JS_CLASSES_JS_UNREACHED_HANDLES_HPP

// A handle the script dropped without closing it keeps its file open until
// the collector finalizes it, which the loop's collections do only a while
// later. A call that an open handle of the file refuses (a delete, an open of
// another configuration) lets such handles go first, so that it refuses only
// for a handle something still reaches.

#include "js/jsc/jsc_forward.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <string>

namespace ombix {
namespace js {

/// The calls an open handle of their file refuses.
enum class RefusedCall { Delete, Open };

namespace detail {
// The file whose handles the last refused call found reached (its
// coordinator, compared and never followed), and whether the script used a
// handle of it since.
inline thread_local const _impl::OmbixCoordinator* t_reached_file = nullptr;
inline thread_local bool t_reached_file_used = false;
} // namespace detail

/// On the JavaScript thread, in every call of the script on a handle: the
/// script that calls it has it.
inline void handle_used(const Ombix& ombix) noexcept
{
    if (detail::t_reached_file && ombix.coordinator().get() == detail::t_reached_file) [[unlikely]]
        detail::t_reached_file_used = true;
}

/// On the thread of `ctx`, inside a call of its script that a handle of the
/// file at `path` refused or would refuse: while a handle of that file that
/// this context opened is alive, full collections, until none is or what
/// stays is reached. Whether any such handle went. Costs nothing when the
/// context has none of the file open, and nothing either within 10 seconds of
/// the same call that found this file's handles reached, when the script used
/// a handle of this file since (it still has one, then: a retry, a button
/// pressed twice).
bool let_go_of_unreached_handles(JSContextRef ctx, const std::string& path, RefusedCall call);

/// On the thread of `ctx`: whether a handle of the file at `path` that this
/// context opened is open, the one whose open is asking its compact-on-launch
/// function among them.
bool has_open_handle(JSContextRef ctx, const std::string& path);

} // namespace js
} // namespace ombix

#endif
