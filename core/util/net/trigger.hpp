#ifndef OMBIX_UTIL_NET_TRIGGER_HPP
#define OMBIX_UTIL_NET_TRIGGER_HPP

#include "core/util/net/service.hpp"

#include <atomic>
#include <cstdint>
#include <utility>

namespace ombix {
namespace util {

/// A reference count that deletes its object when the last reference goes.
class AtomicRefCountBase {
public:
    void bind_ptr() const noexcept
    {
        m_ref_count.fetch_add(1, std::memory_order_acq_rel);
    }
    void unbind_ptr() const noexcept
    {
        if (m_ref_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

protected:
    AtomicRefCountBase() noexcept = default;
    virtual ~AtomicRefCountBase() = default;

private:
    mutable std::atomic<uint64_t> m_ref_count{1};
};

namespace network {

/// The queued execution of a trigger's handler. Its detached and in-use
/// flags are guarded by the service mutex.
// The count comes first: the object is deleted through it.
class TriggerExecOperBase : public AtomicRefCountBase, public AsyncOper {
public:
    void execute() override;
    void discard() noexcept override
    {
        unbind_ptr();
    }
    void detach_owner() noexcept override;
    /// Queues the handler unless it is queued already. Any thread.
    void trigger() noexcept;

protected:
    explicit TriggerExecOperBase(Service& service) noexcept
        : AsyncOper(0, false)
        , m_service(service)
    {
    }
    virtual void run_handler() = 0;

private:
    Service& m_service;
    bool m_detached = false; // the Trigger is gone

};

/// Runs a handler on the loop's thread each time it is triggered; triggers
/// coalesce until the handler starts, so one made while it runs schedules it
/// again. trigger() may be called from any thread; the Trigger must be
/// destroyed before its service.
class Trigger {
public:
    template <class H>
    Trigger(Service& service, H handler)
        : m_oper(new ExecOper<H>(service, std::move(handler)))
    {
    }
    /// A queued execution that runs afterwards does nothing.
    ~Trigger()
    {
        m_oper->detach_owner();
        m_oper->unbind_ptr();
    }
    Trigger(const Trigger&) = delete;
    Trigger& operator=(const Trigger&) = delete;

    void trigger() noexcept
    {
        m_oper->trigger();
    }

private:
    template <class H>
    class ExecOper final : public TriggerExecOperBase {
    public:
        ExecOper(Service& service, H&& handler)
            : TriggerExecOperBase(service)
            , m_handler(std::move(handler))
        {
        }

    private:
        void run_handler() override
        {
            m_handler();
        }
        H m_handler;
    };

    TriggerExecOperBase* m_oper;
};

} // namespace network
} // namespace util
} // namespace ombix

#endif
