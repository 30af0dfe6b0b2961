#ifndef OMBIX_UTIL_PATH_WATCH_HPP
#define OMBIX_UTIL_PATH_WATCH_HPP

// Tells when a name may have stopped naming the file it named: the file was
// removed, renamed, or another took its name. Over inotify; where the system
// gives no more instances or watches, nothing is watched and the caller must
// look for itself now and then.

#include <string>

namespace ombix {
namespace util {

class PathWatch {
public:
    /// Never fails: a watch that cannot be had leaves fd() at -1.
    PathWatch() noexcept;
    ~PathWatch();
    PathWatch(const PathWatch&) = delete;
    PathWatch& operator=(const PathWatch&) = delete;

    /// Watches the file now at `path` (a symbolic link there is watched, not
    /// followed) instead of the one watched before. False when it cannot be
    /// watched; the one before is then no longer watched either. Ending the
    /// watch before may make fd() readable once more.
    bool watch(const std::string& path) noexcept;
    /// Non-blocking and close-on-exec; becomes readable when the watched file
    /// leaves its name, and also when its link count, mode, owner or times
    /// change otherwise. -1 when nothing can be watched.
    int fd() const noexcept
    {
        return m_fd;
    }
    /// Takes what made fd() readable.
    void clear() noexcept;

private:
    int m_fd;
    int m_watch = -1;
};

} // namespace util
} // namespace ombix

#endif
