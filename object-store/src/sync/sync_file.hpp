#ifndef OMBIX_OBJECT_STORE_SYNC_SYNC_FILE_HPP
#define OMBIX_OBJECT_STORE_SYNC_SYNC_FILE_HPP

// Names and paths of synchronised files: the encoding that turns identities and
// server URLs into single path components, joining paths, and the timestamped
// and unique names of recovered files.

#include <cstdint>
#include <ctime>
#include <string>

namespace ombix {
namespace util {

enum class PathKind : int32_t { File = 0, Directory = 1 };

/// Every byte but A-Z, a-z, 0-9, "-", "." and "_" written as "%" and the byte in
/// upper-case hexadecimal, at least two characters wide and padded with a space
/// (so a tab is "% 9"). The result never holds a "/" or a NUL byte, so it is one
/// path component; it may still be "." or "..".
std::string percent_encode_name(const std::string& name);

/// `path` and `component` joined by exactly one "/"; a directory gets a trailing "/".
std::string append_path_component(const std::string& path, const std::string& component, PathKind kind);

/// `name` and `extension` joined by exactly one ".".
std::string append_file_extension(const std::string& name, const std::string& extension);

/// `prefix`, "-", the local time as "%Y%m%d-%H%M%S", "-" and `unique_chars`
/// (clamped to 6..20) "X" characters: a template for `reserve_unique_file_name`.
std::string timestamped_template(const std::string& prefix, int unique_chars = 8);

/// `time` in the local time zone formatted with strftime's `format`, which
/// must produce at least one character. A failed conversion is a
/// `std::system_error` with errno.
std::string format_local_time(std::time_t time, const char* format);

/// A path in `directory` named by `name_template` with its trailing "X"
/// characters replaced so that no file had that name. The name is taken with
/// an exclusive create and given back before the call returns, so whoever
/// makes the file must create it exclusively too. Throws `std::system_error`
/// (errno) when the file cannot be made, for example a missing directory.
std::string reserve_unique_file_name(const std::string& directory, const std::string& name_template);

} // namespace util
} // namespace ombix

#endif
