/*
 * Wraps native objects for scripts in a class without a parent: instances own the native object
 * moved into them, and a class test guards the way back to it.
 */
#include "js/js_object.hpp"

#include "js/jsc/jsc_class.hpp"
#include "object-store/src/object.hpp"

#include <utility>

namespace ombix {
namespace js {

namespace {

struct OmbixObjectClass : ClassDefinition<ombix::Object> {
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        // This name appears in messages such as "Receiver is not an object of class
        // 'OmbixObject'"; the constructor itself hangs from Ombix as "Object".
        def.name = "OmbixObject";
        return def;
    }
};

} // namespace

JSObjectRef create_object_constructor(JSContextRef ctx)
{
    return ObjectWrap<OmbixObjectClass>::create_constructor(ctx);
}

JSObjectRef create_object_instance(JSContextRef ctx, ombix::Object object)
{
    return ObjectWrap<OmbixObjectClass>::create_instance(ctx, new ombix::Object(std::move(object)));
}

const ombix::Object* object_of_instance(JSContextRef ctx, JSValueRef value)
{
    if (!JSValueIsObjectOfClass(ctx, value, ObjectWrap<OmbixObjectClass>::get_class()))
        return nullptr;
    return ObjectWrap<OmbixObjectClass>::get_internal(ctx, JSValueToObject(ctx, value, nullptr));
}

} // namespace js
} // namespace ombix
