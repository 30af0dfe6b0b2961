#ifndef OMBIX_JS_CLASSES_JS_DEFAULT_PATH_HPP
#define OMBIX_JS_CLASSES_JS_DEFAULT_PATH_HPP

// The process's default database path, and the reset behind the test hook.
// JavaScript thread only; nothing here is locked.

#include <string>

namespace ombix {
namespace js {

/// The default path; while none is set, "default.ombix" in the documents
/// directory, made and kept on first use.
std::string default_path();
/// Replaces the default path, unchecked; an empty path makes the next read
/// compute the documents default again.
void set_default_path(std::string path);

/// Closes every cached database handle of the process and deletes every
/// database file below the documents directory with its companions. Throws
/// what the deletion throws; nothing is restored then.
void delete_all_database_files();

/// The reset of `Ombix.clearTestState()`.
void clear_test_state();

} // namespace js
} // namespace ombix

#endif
