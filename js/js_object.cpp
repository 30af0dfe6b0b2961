#include "js/js_object.hpp"

#include "js/jsc/jsc_class.hpp"
#include "object-store/src/object.hpp"

namespace ombix {
namespace js {

namespace {

struct OmbixObjectClass : ClassDefinition<ombix::Object> {
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "OmbixObject";
        return def;
    }
};

} // namespace

JSObjectRef create_object_constructor(JSContextRef ctx)
{
    return ObjectWrap<OmbixObjectClass>::create_constructor(ctx);
}

} // namespace js
} // namespace ombix
