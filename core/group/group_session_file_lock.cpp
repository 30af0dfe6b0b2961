#include "core/group/group_session_file_lock.hpp"

#include "core/util/fork_private_descriptors.hpp"
#include "core/util/time.hpp"

#include <chrono>

namespace ombix {

std::atomic<uint32_t> SessionFileLock::s_exclusive_wait_ms{default_exclusive_wait_ms};

void SessionFileLock::set_exclusive_wait_ms(uint32_t milliseconds) noexcept
{
    s_exclusive_wait_ms.store(milliseconds, std::memory_order_relaxed);
}

bool SessionFileLock::open(const std::string& path)
{
    // Read-only suffices for flock, and works on a file this process may
    // only read. A pipe put there would hold a reader until a writer came.
    bool found = false;
    m_file.open_path(path, util::File::access_ReadOnly, util::File::create_Never,
                     util::File::flag_ForkPrivate | util::File::flag_RegularOnly, &found);
    return found;
}

bool SessionFileLock::try_lock_exclusive(bool wait_for_forked_child)
{
    if (m_file.lock(true, true))
        return true;
    if (!wait_for_forked_child)
        return false;
    // A child forked from a session's process holds the session's description
    // between fork() and its fork handler: a matter of microseconds, unless
    // the machine is loaded. A live session holds it for good, and so is not
    // waited for unless a child of this process may be in that gap.
    using Clock = std::chrono::steady_clock;
    const auto limit = Clock::now() + std::chrono::milliseconds(s_exclusive_wait_ms.load(std::memory_order_relaxed));
    uint64_t pause_ms = 1;
    while (Clock::now() < limit) {
        // Looked at before the lock is tried: a child that replaced its
        // copies since has let it go.
        const bool child_may_hold = util::forked_child_may_hold_copies();
        if (m_file.lock(true, true))
            return true;
        if (!child_may_hold)
            return false;
        util::sleep_ms(pause_ms);
        if (pause_ms < 64)
            pause_ms *= 2;
    }
    return false;
}

bool SessionFileLock::try_lock_shared()
{
    return m_file.lock(false, true);
}

} // namespace ombix
