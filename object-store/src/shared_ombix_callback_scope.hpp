#ifndef OMBIX_OS_SHARED_OMBIX_CALLBACK_SCOPE_HPP
#define OMBIX_OS_SHARED_OMBIX_CALLBACK_SCOPE_HPP

// Private to the handle's own files: the calls of a handle that run code of
// the user's (callbacks, migration and initialization functions) hold one, so
// that a close from that code leaves the storage alive under them.

#include "object-store/src/shared_ombix.hpp"

#include <cstdint>

namespace ombix {

// Keeps the handle alive, and what a callback's close takes away, until the
// outermost call that may run callbacks returns.
class Ombix::CallbackScope {
public:
    explicit CallbackScope(Ombix& ombix)
        : m_ombix(ombix)
        , m_self(ombix.weak_from_this().lock())
    {
        // A nested call runs on the thread of the outer one: written over
        // with the same value, which costs less than asking whether to.
        m_ombix.m_callback_thread = current_thread();
        ++m_ombix.m_callback_depth;
    }
    ~CallbackScope()
    {
        if (--m_ombix.m_callback_depth == 0 && m_ombix.m_closed_parts)
            m_ombix.end_closed_parts();
    }
    /// Tells the threads apart as pthread_self does, as a read of the thread
    /// pointer where pthread_self is a call: every call of the handle pays it.
    static std::uintptr_t current_thread() noexcept
    {
        return std::uintptr_t(__builtin_thread_pointer());
    }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    Ombix& m_ombix;
    // Released last: a callback may have dropped the caller's reference.
    SharedOmbix m_self;
};

} // namespace ombix

#endif
