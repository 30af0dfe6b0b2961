/*
 * Hands native lists to scripts through the ObjectWrap of one definition, which the constructor,
 * the instances (each owning its list until it is finalized) and the lookup from a JavaScript
 * value back to the list all share.
 */
#include "js/js_list.hpp"

#include "js/js_collection.hpp"
#include "js/jsc/jsc_class.hpp"
#include "object-store/src/list.hpp"

#include <utility>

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

JSObjectRef create_list_instance(JSContextRef ctx, ombix::List list)
{
    return ObjectWrap<ListClass>::create_instance(ctx, new ombix::List(std::move(list)));
}

const ombix::List* list_of_instance(JSContextRef ctx, JSValueRef value)
{
    // Tested first because get_internal throws a TypeError for a value of another class, where
    // this function answers null.
    if (!JSValueIsObjectOfClass(ctx, value, ObjectWrap<ListClass>::get_class()))
        return nullptr;
    return ObjectWrap<ListClass>::get_internal(ctx, JSValueToObject(ctx, value, nullptr));
}

} // namespace js
} // namespace ombix
