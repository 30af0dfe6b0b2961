#ifndef OMBIX_UTIL_NAMED_PIPE_HPP
#define OMBIX_UTIL_NAMED_PIPE_HPP

// The named pipes that carry wake-ups between the processes sharing a file.

#include <cstdint>
#include <string>

namespace ombix {
namespace util {

struct NamedPipe {
    /// Open for reading and writing, non-blocking, close-on-exec; the caller
    /// closes it.
    int fd;
    /// Where the pipe is.
    std::string path;
    /// The pipe's device and inode, as the opened descriptor has them.
    uint64_t device = 0;
    uint64_t inode = 0;
};

/// Opens the named pipe at `path`, which ends with `ending` (".note", ".cv"),
/// making it with mode 0600 when missing and `create`; an existing pipe is
/// used as it is. Without `create` nothing is made: a pipe missing at `path`
/// is looked for at the fallback name below, and one missing at both throws
/// std::system_error (ENOENT).
///
/// Where the file system refuses named pipes, the pipe is
/// "ombix_<hash of path><ending>" in the directory "ombix-<user id>" under
/// `temp_dir` ("/tmp/" when empty). That directory is made with mode 0700 and
/// must be a real directory of this user that nobody else may enter; the pipe
/// in it must belong to this user. Every process derives the same name from
/// the same `path` and `temp_dir`.
///
/// A symbolic link is never followed to the pipe. Throws std::system_error for
/// a failed system call (a link at the name: ELOOP) and std::runtime_error when
/// something that is not a usable pipe, or a directory that is not private,
/// sits at the name.
NamedPipe open_named_pipe(const std::string& path, const char* ending, const std::string& temp_dir,
                          bool create = true);

/// True while `pipe.path` names the pipe that `pipe.fd` has open; false once
/// it has been removed or renamed, another file took its name, or the name
/// cannot be looked at. Opening the same path again then gives the pipe that
/// the processes opening it from now on share.
bool pipe_is_at_its_path(const NamedPipe& pipe) noexcept;

} // namespace util
} // namespace ombix

#endif
