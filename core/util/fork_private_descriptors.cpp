#include "core/util/fork_private_descriptors.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace ombix {
namespace util {

namespace {

// Counted in memory the process shares with its children: the parent counts
// a fork, the child its copies replaced.
struct ForkCounts {
    std::atomic<uint64_t> forked;
    std::atomic<uint64_t> replaced;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared between processes");

struct Registry {
    // Held across fork(), so that the child finds the list whole.
    std::mutex mutex;
    /// In the order of opening.
    std::vector<int> fds;
    // What a child's copies are replaced with: a descriptor of the root
    // folder opened for its path alone, on which reads, writes, maps and
    // locks all fail.
    int refusing_fd = -1;
    // This process's, made with its first descriptor; a child makes its own.
    ForkCounts* counts = nullptr;
};

// Never destroyed: descriptors are closed by objects of static storage too.
Registry& registry()
{
    static Registry* r = new Registry;
    return *r;
}

void before_fork() noexcept
{
    Registry& r = registry();
    r.mutex.lock();
    if (r.counts && !r.fds.empty())
        r.counts->forked.fetch_add(1, std::memory_order_relaxed);
}

void after_fork_in_parent() noexcept
{
    registry().mutex.unlock();
}

void after_fork_in_child() noexcept
{
    Registry& r = registry();
    // dup3 drops the child's reference to the parent's description and
    // takes the number in one step. Newest first: a lock taken on a file
    // opened later is gone before that of one opened earlier, so that a
    // process that finds the earlier one free knows the later one is too.
    for (auto i = r.fds.rbegin(); i != r.fds.rend(); ++i)
        ::dup3(r.refusing_fd, *i, O_CLOEXEC);
    if (r.counts && !r.fds.empty())
        r.counts->replaced.fetch_add(1, std::memory_order_release);
    // The parent's: the child's own children are counted apart. Its copies
    // hold nothing, so counting starts with its next descriptor.
    r.counts = nullptr;
    r.mutex.unlock();
}

// Registered as the program starts, before the handlers of the layers above
// (which fork() runs first): a thread that holds one of their mutexes while it
// opens a file takes the registry's mutex too, so it must be taken last.
[[maybe_unused]] const int registered = ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

} // unnamed namespace

int open_fork_private(const char* path, int flags, mode_t mode) noexcept
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    if (r.refusing_fd < 0) {
        r.refusing_fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (r.refusing_fd < 0)
            return -1;
    }
    if (!r.counts) {
        void* page = ::mmap(nullptr, sizeof(ForkCounts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED)
            return -1;
        r.counts = new (page) ForkCounts();
    }
    try {
        r.fds.reserve(r.fds.size() + 1);
    }
    catch (...) {
        errno = ENOMEM;
        return -1;
    }
    const int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0)
        r.fds.push_back(fd);
    return fd;
}

bool forked_child_may_hold_copies() noexcept
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    return r.counts && r.counts->replaced.load(std::memory_order_acquire) !=
                           r.counts->forked.load(std::memory_order_relaxed);
}

int close_fork_private(int fd) noexcept
{
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    auto i = std::find(r.fds.begin(), r.fds.end(), fd);
    if (i != r.fds.end())
        r.fds.erase(i);
    return ::close(fd);
}

} // namespace util
} // namespace ombix
