#ifndef OMBIX_UTIL_PROCESS_ID_HPP
#define OMBIX_UTIL_PROCESS_ID_HPP

// Who the calling process is, and objects each process has its own of.

#include <atomic>
#include <memory>

#include <pthread.h>
#include <sys/types.h>

namespace ombix {
namespace util {

namespace detail {
extern std::atomic<pid_t> g_current_process_id;
pid_t first_current_process_id() noexcept;
/// is_current_process where the id in memory is not `pid` (or not read yet):
/// out of line, so that the callers' common path saves nothing for a call.
bool is_current_process_slow(pid_t pid) noexcept;
} // namespace detail

/// getpid() of the calling process, read from memory: a handler that fork()
/// runs in the child sets it there. A handle compares it with the id of the
/// process that opened it on every call, which a system call each time would
/// make measurable.
inline pid_t current_process_id() noexcept
{
    const pid_t pid = detail::g_current_process_id.load(std::memory_order_relaxed);
    return pid != 0 ? pid : detail::first_current_process_id();
}

/// current_process_id() == `pid`: one load and one compare where it holds,
/// the check a handle makes on every call. A process that read its id keeps
/// it in memory (a child forked since has its own there), so the id in memory
/// differs from a `pid` that current_process_id answered only in another
/// process, or before this process read it at all.
inline bool is_current_process(pid_t pid) noexcept
{
    return detail::g_current_process_id.load(std::memory_order_relaxed) == pid ||
           detail::is_current_process_slow(pid);
}

/// Whether the id in memory is `pid`: is_current_process's common path alone,
/// for a caller whose other path is its own. A `pid` that current_process_id
/// answered in this process passes.
inline bool is_process_id_in_memory(pid_t pid) noexcept
{
    return detail::g_current_process_id.load(std::memory_order_relaxed) == pid;
}

/// One T per process: a process forked from this one starts with a new,
/// default-made T, made by fork()'s handler while the child has its only
/// thread. The parent's T, whose mutexes a thread the child does not have may
/// hold, and whose entries name what the parent's threads opened, stays in the
/// child's memory, reachable but unused and never destroyed. A registry of
/// what a process has open (of each path, say) is one.
template <class T>
class PerProcess {
public:
    /// Any thread.
    static T& get()
    {
        static const bool registered = start();
        (void)registered;
        return s_node.load(std::memory_order_acquire)->object;
    }

private:
    struct Node {
        T object;
        Node* parents = nullptr;
    };
    static std::atomic<Node*> s_node;

    static bool start()
    {
        // The handler first: a fork between the two makes the child's own.
        ::pthread_atfork(nullptr, nullptr, &renew_in_child);
        s_node.store(new Node, std::memory_order_release);
        return true;
    }
    static void renew_in_child() noexcept
    {
        Node* node = new Node;
        node->parents = s_node.load(std::memory_order_relaxed);
        s_node.store(node, std::memory_order_release);
    }
};

template <class T>
std::atomic<typename PerProcess<T>::Node*> PerProcess<T>::s_node{nullptr};

/// Keeps `object` alive, and reachable, until the process ends: for what a
/// process must not destroy, as its parent's objects in a forked child (a
/// thread the child does not have may hold a mutex of theirs).
void keep_for_life(std::shared_ptr<void> object) noexcept;

} // namespace util
} // namespace ombix

#endif
