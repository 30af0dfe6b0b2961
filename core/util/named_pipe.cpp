#include "core/util/named_pipe.hpp"

#include "core/util/throw_errno.hpp"

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombix {
namespace util {

namespace {

// Names the fallback pipe. Every process that shares a file must compute the
// same value, so this is a fixed function of the bytes (FNV-1a), not the
// standard library's hash, which may differ between builds.
uint64_t path_hash(const std::string& s) noexcept
{
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// What mkfifo reports on file systems without named pipes (and in directories
// where we may not make one); ENOTSUP is EOPNOTSUPP here.
bool refuses_fifos(int err) noexcept
{
    return err == EPERM || err == EACCES || err == EINVAL || err == ENOTSUP;
}

int make_fifo(const std::string& path) noexcept
{
    return ::mkfifo(path.c_str(), 0600) == 0 ? 0 : errno;
}

std::string private_dir_name(const std::string& temp_dir)
{
    std::string dir = temp_dir.empty() ? "/tmp/" : temp_dir;
    if (dir.back() != '/')
        dir += '/';
    return dir + "ombix-" + std::to_string(::geteuid());
}

// The temporary directory is shared with other users and the names in it are
// predictable: the pipes live in a directory only this user can enter, so that
// nobody else can plant, open or remove them.
std::string private_dir(const std::string& temp_dir)
{
    const std::string dir = private_dir_name(temp_dir);
    const uid_t uid = ::geteuid();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw_errno(errno, "mkdir() failed");
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0)
        throw_errno(errno, "lstat() failed");
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0)
        throw std::runtime_error(dir + " is not a directory private to this user.");
    return dir;
}

[[noreturn]] void throw_not_a_fifo(const std::string& path)
{
    throw std::runtime_error(path + " exists and it is not a fifo.");
}

std::string fallback_name(const std::string& dir, const std::string& path, const char* ending)
{
    return dir + "/ombix_" + std::to_string(path_hash(path)) + ending;
}

} // namespace

NamedPipe open_named_pipe(const std::string& path, const char* ending, const std::string& temp_dir, bool create)
{
    NamedPipe pipe{-1, path};
    struct stat st;
    if (create) {
        int err = make_fifo(pipe.path);
        if (refuses_fifos(err)) {
            pipe.path = fallback_name(private_dir(temp_dir), path, ending);
            err = make_fifo(pipe.path);
        }
        if (err != 0 && err != EEXIST) {
            if (::lstat(pipe.path.c_str(), &st) != 0)
                throw_errno(err, "mkfifo() failed");
            if (!S_ISFIFO(st.st_mode))
                throw_not_a_fifo(pipe.path);
        }
    }
    else if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT &&
             ::lstat(fallback_name(private_dir_name(temp_dir), path, ending).c_str(), &st) == 0) {
        // Where it is made when the file system refuses pipes at `path`; the
        // folder is looked at as when it is made.
        pipe.path = fallback_name(private_dir(temp_dir), path, ending);
    }

    // Read and write, so that opening never blocks and no writer ever meets a
    // pipe without readers; never a device's side effects.
    pipe.fd = ::open(pipe.path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (pipe.fd == -1)
        throw_errno(errno, "open() failed");
    if (::fstat(pipe.fd, &st) != 0) {
        const int e = errno;
        ::close(pipe.fd);
        throw_errno(e, "fstat() failed");
    }
    if (!S_ISFIFO(st.st_mode)) {
        ::close(pipe.fd);
        throw_not_a_fifo(pipe.path);
    }
    // Whoever owns it may wake or starve this user's listeners, beside the
    // file as in the temporary directory.
    if (st.st_uid != ::geteuid()) {
        ::close(pipe.fd);
        throw std::runtime_error(pipe.path + " belongs to another user.");
    }
    pipe.device = uint64_t(st.st_dev);
    pipe.inode = uint64_t(st.st_ino);
    return pipe;
}

bool pipe_is_at_its_path(const NamedPipe& pipe) noexcept
{
    // A removal tells the pipe's watchers before its name stops giving the
    // pipe: one told early still finds it there, but already without links.
    struct stat open_st, named_st;
    return ::fstat(pipe.fd, &open_st) == 0 && open_st.st_nlink != 0 && ::lstat(pipe.path.c_str(), &named_st) == 0 &&
           open_st.st_dev == named_st.st_dev && open_st.st_ino == named_st.st_ino;
}

} // namespace util
} // namespace ombix
