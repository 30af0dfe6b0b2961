#include "js/js_list.hpp"

#include "js/js_collection.hpp"
#include "js/jsc/jsc_class.hpp"
#include "object-store/src/list.hpp"

namespace ombix {
namespace js {

namespace {

struct ListClass : ClassDefinition<ombix::List, CollectionParent> {
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "List";
        return def;
    }
};

} // namespace

JSObjectRef create_list_constructor(JSContextRef ctx)
{
    return ObjectWrap<ListClass>::create_constructor(ctx);
}

} // namespace js
} // namespace ombix
