/*
 * Pairs each protect or retain with one release over the life of a C++ object. Copies add a count
 * of their own, moves hand theirs over, and an empty or moved-from holder releases nothing. A held
 * value does not keep its context alive: that context must outlast the holder, whose destructor
 * still uses it.
 */
#ifndef OMBIX_JS_JSC_JSC_PROTECTED_HPP
#define OMBIX_JS_JSC_JSC_PROTECTED_HPP

// Keeps an engine value alive beyond the current call: the value is protected
// from the garbage collector through the global context it was made in, once per
// copy. The global context's form retains the context itself.

#include <JavaScriptCore/JavaScript.h>

#include <utility>

namespace ombix {
namespace js {

template <typename T>
class Protected {
public:
    Protected() noexcept = default;
    // A null `ctx` goes only with a null value, for which protect() makes no engine call.
    Protected(JSContextRef ctx, T value)
        : m_context(ctx ? JSContextGetGlobalContext(ctx) : nullptr)
        , m_value(value)
    {
        protect();
    }
    Protected(const Protected& other)
        : m_context(other.m_context)
        , m_value(other.m_value)
    {
        protect();
    }
    Protected(Protected&& other) noexcept
        : m_context(std::exchange(other.m_context, nullptr))
        , m_value(std::exchange(other.m_value, nullptr))
    {
    }
    // `other` is already a copy or a moved-in holder, so after the swap its destructor lets go of
    // the old value, and assigning a holder to itself leaves the count as it was.
    Protected& operator=(Protected other) noexcept
    {
        std::swap(m_context, other.m_context);
        std::swap(m_value, other.m_value);
        return *this;
    }
    ~Protected()
    {
        if (m_value)
            JSValueUnprotect(m_context, m_value);
    }

    T get() const noexcept
    {
        return m_value;
    }
    operator T() const noexcept
    {
        return m_value;
    }
    explicit operator bool() const noexcept
    {
        return m_value != nullptr;
    }
    JSGlobalContextRef context() const noexcept
    {
        return m_context;
    }

private:
    JSGlobalContextRef m_context = nullptr;
    T m_value = nullptr;

    void protect()
    {
        if (m_value)
            JSValueProtect(m_context, m_value);
    }
};

template <>
class Protected<JSGlobalContextRef> {
public:
    Protected() noexcept = default;
    explicit Protected(JSGlobalContextRef ctx) noexcept
        : m_context(ctx)
    {
        if (m_context)
            JSGlobalContextRetain(m_context);
    }
    Protected(const Protected& other) noexcept
        : Protected(other.m_context)
    {
    }
    Protected(Protected&& other) noexcept
        : m_context(std::exchange(other.m_context, nullptr))
    {
    }
    Protected& operator=(Protected other) noexcept
    {
        std::swap(m_context, other.m_context);
        return *this;
    }
    ~Protected()
    {
        // This may be the last reference to the context, so values protected through it must be
        // released first: as members, they belong after this holder, since members are destroyed
        // in reverse order.
        if (m_context)
            JSGlobalContextRelease(m_context);
    }

    JSGlobalContextRef get() const noexcept
    {
        return m_context;
    }
    operator JSGlobalContextRef() const noexcept
    {
        return m_context;
    }

private:
    JSGlobalContextRef m_context = nullptr;
};

} // namespace js
} // namespace ombix

#endif
