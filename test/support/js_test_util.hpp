#ifndef OMBIX_TEST_SUPPORT_JS_TEST_UTIL_HPP
#define OMBIX_TEST_SUPPORT_JS_TEST_UTIL_HPP

// A JavaScript context for tests, and evaluation that hands back the result or
// the thrown value as text.

#include "js/jsc/jsc_object.hpp"
#include "js/jsc/jsc_value.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ombix {
namespace test_util {

class JsContext {
public:
    JsContext()
        : m_ctx(JSGlobalContextCreate(nullptr))
    {
    }
    ~JsContext()
    {
        if (m_ctx)
            JSGlobalContextRelease(m_ctx);
    }
    JsContext(const JsContext&) = delete;
    JsContext& operator=(const JsContext&) = delete;

    JSGlobalContextRef get() const
    {
        return m_ctx;
    }
    operator JSGlobalContextRef() const
    {
        return m_ctx;
    }
    /// Releases the context now; the engine finalises its objects.
    void release()
    {
        JSGlobalContextRelease(m_ctx);
        m_ctx = nullptr;
    }

    /// The script's value; a thrown value fails the test.
    JSValueRef eval(const std::string& script)
    {
        JSValueRef exception = nullptr;
        JSValueRef result = JSEvaluateScript(m_ctx, js::String(script), nullptr, nullptr, 1, &exception);
        if (exception) {
            ADD_FAILURE() << script << " threw " << js::ValueOps::to_string(m_ctx, exception).str();
            return JSValueMakeUndefined(m_ctx);
        }
        return result;
    }
    std::string eval_string(const std::string& script)
    {
        return js::ValueOps::to_string(m_ctx, eval(script));
    }
    /// The message of what the script throws ("" when it throws nothing).
    std::string thrown_message(const std::string& script)
    {
        return eval_string("(function() { try { " + script + "; } catch (e) { return String(e && e.message); } "
                           "return ''; })()");
    }
    void set_global(const char* name, JSValueRef value)
    {
        js::ObjectOps::set_property(m_ctx, JSContextGetGlobalObject(m_ctx), name, value);
    }

private:
    JSGlobalContextRef m_ctx;
};

} // namespace test_util
} // namespace ombix

#endif
