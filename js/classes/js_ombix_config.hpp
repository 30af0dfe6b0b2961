#ifndef OMBIX_JS_CLASSES_JS_OMBIX_CONFIG_HPP
#define OMBIX_JS_CLASSES_JS_OMBIX_CONFIG_HPP

// `new Ombix(...)`: a configuration read from JavaScript, the handle opened
// for the calling context, its delegate installed. JavaScript thread only.

#include "js/jsc/jsc_forward.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace ombix {
namespace js {

/// A relative path that does not start with "." lies in the documents
/// directory; every other path (absolute, "."-relative) is unchanged. The
/// empty path names no file: std::runtime_error, before anything is read,
/// made or removed for it.
std::string resolve_database_path(const std::string& path);

/// An encryption key given from JavaScript is 64 bytes, or refused with
/// InvalidEncryptionKeyException: also an empty one (a key store that gave
/// back nothing), which the object store takes for no key and so would write
/// the file in the clear.
void refuse_unless_encryption_key(const std::vector<char>& key);

/// The constructor of the class `Ombix`: no argument opens the default path,
/// one string is a path, one object a configuration. Throws
/// std::runtime_error "Invalid arguments when constructing 'Ombix'" for two or
/// more arguments and for a single argument of another kind, the type errors
/// of the configuration's keys, std::invalid_argument for keys that cannot be
/// combined, js::Exception with what the migration or compact-on-launch
/// function throws (or with the "IncompatibleSyncedOmbixError" object), and
/// what the object store's opening throws.
void construct_ombix(JSContextRef ctx, JSObjectRef this_object, size_t argc, const JSValueRef argv[]);

} // namespace js
} // namespace ombix

#endif
