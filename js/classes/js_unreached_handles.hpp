#ifndef OMBIX_JS_CLASSES_JS_UNREACHED_HANDLES_HPP
#define OMBIX_JS_CLASSES_JS_UNREACHED_HANDLES_HPP

// A handle the script dropped without closing it keeps its file open until
// the collector finalizes it, which the loop's collections do only a while
// later. A call that an open handle of the file refuses (a delete, an open of
// another configuration) lets such handles go first, so that it refuses only
// for a handle something still reaches.

#include "js/jsc/jsc_forward.hpp"

#include <string>

namespace ombix {
namespace js {

/// On the thread of `ctx`, inside a call of its script: while a handle of the
/// file at `path` that this context opened is alive, full collections, until
/// none is or what stays is reached. Whether any such handle went. Costs nothing when the context has none of the file open.
bool let_go_of_unreached_handles(JSContextRef ctx, const std::string& path);

} // namespace js
} // namespace ombix

#endif
