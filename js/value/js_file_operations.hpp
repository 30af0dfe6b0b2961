#ifndef OMBIX_JS_VALUE_JS_FILE_OPERATIONS_HPP
#define OMBIX_JS_VALUE_JS_FILE_OPERATIONS_HPP

// What the binding needs of the file system: the documents directory (home of
// relative database paths and of the default path), parent directories made
// before a file is opened, database files copied from the application's
// resources, and database files deleted. All paths are UTF-8. Called on the
// JavaScript thread only; the two settings are not locked.

#include <string>

namespace ombix {
namespace js {

/// The documents directory, without a trailing slash: the one the host set,
/// otherwise the process's current directory.
std::string documents_directory_path();
/// Set by the host (and by tests); an empty path goes back to the current directory.
void set_documents_directory_path(std::string path);

/// The resource directory whose database files `copy_database_files_from_bundles`
/// copies: the one the host set; none by default, and then nothing is copied.
std::string bundle_resource_directory_path();
void set_bundle_resource_directory_path(std::string path);

/// Makes the directory that holds `path`, with every missing directory above
/// it; an existing directory (or file) of that name is left alone. A path
/// whose last name is "." or "..", or has a '/' after it, names a directory
/// rather than a file in one: nothing is made for it. Throws
/// std::runtime_error with the system's text on failure.
void create_parent_directories(const std::string& path);

/// Copies every entry below the resource directory whose relative path
/// contains ".ombix" to the same relative path in the documents directory,
/// never overwriting what exists there. Throws std::runtime_error "Failed to
/// copy file at path <relative> to path <destination>" on the first failure
/// (what was copied stays).
void copy_database_files_from_bundles();

/// Deletes, below `directory` and recursively, every entry named "*.ombix",
/// "*.ombix.lock" or "*.ombix.management" (a directory with its contents);
/// nothing else. Throws std::runtime_error "Failed to delete file at path
/// <relative>" on the first failure (what was deleted stays deleted).
void remove_database_files_in_directory(const std::string& directory);

} // namespace js
} // namespace ombix

#endif
