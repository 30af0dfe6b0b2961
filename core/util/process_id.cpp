#include "core/util/process_id.hpp"

#include <mutex>
#include <new>
#include <vector>

#include <unistd.h>

namespace ombix {
namespace util {

namespace detail {

std::atomic<pid_t> g_current_process_id{0};

namespace {

void set_in_child() noexcept
{
    g_current_process_id.store(::getpid(), std::memory_order_relaxed);
}

} // unnamed namespace

pid_t first_current_process_id() noexcept
{
    // Registered once; a fork before the store below finds 0 in the child,
    // which then reads its own id here.
    static const int registered = ::pthread_atfork(nullptr, nullptr, &set_in_child);
    (void)registered;
    const pid_t pid = ::getpid();
    g_current_process_id.store(pid, std::memory_order_relaxed);
    return pid;
}

bool is_current_process_slow(pid_t pid) noexcept
{
    return current_process_id() == pid;
}

} // namespace detail

namespace {

struct KeptObjects {
    std::mutex mutex;
    std::vector<std::shared_ptr<void>> objects;
};

} // unnamed namespace

void keep_for_life(std::shared_ptr<void> object) noexcept
{
    try {
        KeptObjects& kept = PerProcess<KeptObjects>::get();
        std::lock_guard<std::mutex> lock(kept.mutex);
        kept.objects.push_back(std::move(object));
    }
    catch (...) {
        // Out of memory: kept all the same, if unreachable.
        (void)new (std::nothrow) std::shared_ptr<void>(std::move(object));
    }
}

} // namespace util
} // namespace ombix
