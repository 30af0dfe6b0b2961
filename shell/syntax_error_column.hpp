#ifndef OMBIX_SHELL_SYNTAX_ERROR_COLUMN_HPP
#define OMBIX_SHELL_SYNTAX_ERROR_COLUMN_HPP

// The engine reports a script's syntax error with its line but no column. The
// column is found by checking the syntax of ever longer beginnings of the
// script, cut on the error's line: the first cut that fails the way the whole
// script fails, or that fails on a token rather than on text that merely ends
// too early, ends at the place.

#include "js/jsc/jsc_forward.hpp"

#include <string>

namespace ombix {
namespace shell {

/// On the JavaScript thread of `ctx`: when `exception` is an error with a line
/// and no column, sets its "column" (from 1) to the place in `script` as
/// described above, or to the end of the line for an error at the end of the
/// script. Anything else is left as it is.
void add_syntax_error_column(JSContextRef ctx, const std::string& script, JSValueRef exception);

} // namespace shell
} // namespace ombix

#endif
