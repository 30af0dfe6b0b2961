#ifndef OMBIX_JS_JSC_JSC_ARGUMENTS_HPP
#define OMBIX_JS_JSC_JSC_ARGUMENTS_HPP

// The arguments and the result of one native call; both live on the thunk's
// stack and point at the engine's own argument array.

#include "js/jsc/jsc_value.hpp"

#include <cstddef>
#include <string>

namespace ombix {
namespace js {

class Arguments {
public:
    Arguments(JSContextRef ctx, size_t count, const JSValueRef* values) noexcept
        : m_ctx(ctx)
        , m_count(count)
        , m_values(values)
    {
    }

    size_t size() const noexcept
    {
        return m_count;
    }
    /// The value at `index`, undefined past the end.
    JSValueRef operator[](size_t index) const noexcept
    {
        return index < m_count ? m_values[index] : JSValueMakeUndefined(m_ctx);
    }
    /// Throws std::invalid_argument "Invalid arguments: at most %1 expected, but %2 supplied."
    void validate_maximum(size_t maximum) const
    {
        if (m_count > maximum)
            throw std::invalid_argument("Invalid arguments: at most " + std::to_string(maximum) +
                                        " expected, but " + std::to_string(m_count) + " supplied.");
    }
    /// Throws std::invalid_argument "Invalid arguments: %1 expected, but %2 supplied."
    void validate_count(size_t expected) const
    {
        if (m_count != expected)
            throw std::invalid_argument("Invalid arguments: " + std::to_string(expected) + " expected, but " +
                                        std::to_string(m_count) + " supplied.");
    }

private:
    JSContextRef m_ctx;
    size_t m_count;
    const JSValueRef* m_values;
};

class ReturnValue {
public:
    explicit ReturnValue(JSContextRef ctx) noexcept
        : m_ctx(ctx)
    {
    }

    void set(JSValueRef value) noexcept
    {
        m_value = value;
    }
    void set(const std::string& s)
    {
        m_value = ValueOps::from_string(m_ctx, s);
    }
    void set(const char* s)
    {
        m_value = ValueOps::from_string(m_ctx, s);
    }
    void set(bool b) noexcept
    {
        m_value = JSValueMakeBoolean(m_ctx, b);
    }
    void set(double d) noexcept
    {
        m_value = JSValueMakeNumber(m_ctx, d);
    }
    void set(int32_t n) noexcept
    {
        set(double(n));
    }
    void set(uint32_t n) noexcept
    {
        set(double(n));
    }
    void set_null() noexcept
    {
        m_value = JSValueMakeNull(m_ctx);
    }
    void set_undefined() noexcept
    {
        m_value = JSValueMakeUndefined(m_ctx);
    }

    /// Null while nothing was set.
    JSValueRef get() const noexcept
    {
        return m_value;
    }

private:
    JSContextRef m_ctx;
    JSValueRef m_value = nullptr;
};

} // namespace js
} // namespace ombix

#endif
