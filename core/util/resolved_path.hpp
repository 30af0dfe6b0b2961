#ifndef OMBIX_UTIL_RESOLVED_PATH_HPP
#define OMBIX_UTIL_RESOLVED_PATH_HPP

#include <string>

namespace ombix {
namespace util {

/// The path of the file that `path` leads to: absolute, with no ".", ".." or
/// symbolic link left in it, a last name that is a link included, also where
/// that link's target does not exist yet (a link made before its file).
/// Whatever is named after a database file (its lock file and folder, the
/// coordinator of its handles in a process, its commit pipe) and whatever
/// deletes it goes by this path, so that every path to one file finds the same
/// companions however its links were when each opened it. A name that is not
/// there, or cannot be read, is kept as written, and so is a relative path
/// where the working directory's path is longer than PATH_MAX. The empty path
/// stays empty.
/// A path whose last name has a '/' after it ("x/", "x/.", or a link whose
/// target ends so) names a folder only, whatever is there: the result keeps
/// one '/' at its end, so that neither it nor a name made from it (".lock"
/// added) leads to the file "x" beside. A last ".." gives the folder's own
/// path, without the '/'; the root is "/".
/// Throws File::AccessError for a loop of links (more than the kernel follows
/// in one lookup) and where the working directory cannot be read.
std::string resolved_path(const std::string& path);

} // namespace util
} // namespace ombix

#endif // OMBIX_UTIL_RESOLVED_PATH_HPP
