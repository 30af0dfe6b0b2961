#include "core/util/path_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

namespace ombix {
namespace util {

PathWatch::PathWatch() noexcept
    : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
}

PathWatch::~PathWatch()
{
    if (m_fd != -1)
        ::close(m_fd);
}

bool PathWatch::watch(const std::string& path) noexcept
{
    if (m_fd == -1)
        return false;
    // A removal or a rename over the file changes its link count (IN_ATTRIB);
    // a rename of the file itself is IN_MOVE_SELF.
    const int watch = ::inotify_add_watch(m_fd, path.c_str(), IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF |
                                                                  IN_DONT_FOLLOW);
    // The same file again keeps its watch.
    if (m_watch != -1 && m_watch != watch)
        ::inotify_rm_watch(m_fd, m_watch);
    m_watch = watch;
    return watch != -1;
}

void PathWatch::clear() noexcept
{
    if (m_fd == -1)
        return;
    alignas(inotify_event) char buf[4096];
    while (::read(m_fd, buf, sizeof buf) > 0) {
    }
}

} // namespace util
} // namespace ombix
