#ifndef OMBIX_JS_JSC_JSC_OBJECT_HPP
#define OMBIX_JS_JSC_JSC_OBJECT_HPP

// Property access and construction of engine objects, calls, and the context's
// global parts. An exception the engine reports becomes js::Exception.

#include "js/jsc/jsc_exception.hpp"
#include "js/jsc/jsc_string.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ombix {
namespace js {

/// Engine property attribute bits as the binding uses them.
constexpr JSPropertyAttributes read_only_hidden = kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum |
                                                   kJSPropertyAttributeDontDelete; // 14
constexpr JSPropertyAttributes hidden = kJSPropertyAttributeDontEnum | kJSPropertyAttributeDontDelete; // 12

struct ObjectOps {
    static JSValueRef get_property(JSContextRef ctx, JSObjectRef object, const String& name);
    static JSValueRef get_property(JSContextRef ctx, JSObjectRef object, uint32_t index);
    static void set_property(JSContextRef ctx, JSObjectRef object, const String& name, JSValueRef value,
                             JSPropertyAttributes attributes = kJSPropertyAttributeNone);
    static void set_property(JSContextRef ctx, JSObjectRef object, uint32_t index, JSValueRef value);

    /// The property as an object; with a description, a failed check reads
    /// "Failed to read %1: %2".
    static JSObjectRef validated_get_property(JSContextRef ctx, JSObjectRef object, const String& name,
                                              const char* description = nullptr);
    static JSObjectRef validated_get_object_at(JSContextRef ctx, JSObjectRef object, uint32_t index,
                                               const char* description = nullptr);
    /// The property as a constructor; with a description, a failed check reads
    /// "Failed to read %1: %2".
    static JSObjectRef validated_get_constructor(JSContextRef ctx, JSObjectRef object, const String& name,
                                                 const char* description = nullptr);
    /// The property as a string; with a description, a failed check reads
    /// "Failed to read %1: %2".
    static std::string validated_get_string(JSContextRef ctx, JSObjectRef object, const String& name,
                                            const char* description = nullptr);
    /// The names the engine enumerates for the object, in its order.
    static std::vector<String> get_property_names(JSContextRef ctx, JSObjectRef object);
    /// "length" as a count: truncated toward zero, clamped to [0, 4294967295].
    static uint32_t validated_get_length(JSContextRef ctx, JSObjectRef object);

    static JSObjectRef make_array(JSContextRef ctx, uint32_t count, const JSValueRef values[]);
    static JSObjectRef make_array(JSContextRef ctx, const std::vector<JSValueRef>& values)
    {
        return make_array(ctx, uint32_t(values.size()), values.data());
    }
    /// A Date from milliseconds since 1970 or from a date string.
    static JSObjectRef make_date(JSContextRef ctx, JSValueRef argument);
    static JSObjectRef make_error(JSContextRef ctx, const std::string& message);

    static void* get_private(JSObjectRef object) { return JSObjectGetPrivate(object); }
    static bool set_private(JSObjectRef object, void* data) { return JSObjectSetPrivate(object, data); }
};

struct FunctionOps {
    static JSValueRef call(JSContextRef ctx, JSObjectRef function, JSObjectRef this_object, size_t argc,
                           const JSValueRef argv[]);
    static JSValueRef call(JSContextRef ctx, JSObjectRef function, JSObjectRef this_object,
                           const std::vector<JSValueRef>& args)
    {
        return call(ctx, function, this_object, args.size(), args.data());
    }
    static JSObjectRef construct(JSContextRef ctx, JSObjectRef constructor, size_t argc, const JSValueRef argv[]);
};

struct ContextOps {
    static JSGlobalContextRef get_global_context(JSContextRef ctx) { return JSContextGetGlobalContext(ctx); }
    static JSObjectRef get_global_object(JSContextRef ctx) { return JSContextGetGlobalObject(ctx); }
};

} // namespace js
} // namespace ombix

#endif
