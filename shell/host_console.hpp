#ifndef OMBIX_SHELL_HOST_CONSOLE_HPP
#define OMBIX_SHELL_HOST_CONSOLE_HPP

// The script's `console`: `log` writes to stdout and `error` to stderr, each
// call one line of its arguments separated by blanks. A string argument is
// written as it is; any other value as readable text: arrays and plain objects
// as JSON-like text (nested two levels deep, cycles marked), a database object
// as its type's name and its properties, a collection (List or Results) as its
// kind, its length and its first elements.

#include "js/jsc/jsc_forward.hpp"

namespace ombix {
namespace shell {

/// On the JavaScript thread of `ctx`. Returns the function that gives the text
/// of a thrown value as console.log writes it alone, and undefined for an
/// Error, whose text and place its reporter writes itself. Throws js::Exception.
JSObjectRef install_console(JSGlobalContextRef ctx);

} // namespace shell
} // namespace ombix

#endif
