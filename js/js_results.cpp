/*
 * Presents native results to scripts as a class derived from the collection parent; one definition
 * serves the constructor, the instances and the recovery of the native results from a value.
 */
#include "js/js_results.hpp"

#include "js/js_collection.hpp"
#include "js/jsc/jsc_class.hpp"
#include "object-store/src/results.hpp"

#include <utility>

namespace ombix {
namespace js {

namespace {

struct ResultsClass : ClassDefinition<ombix::Results, CollectionParent> {
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "Results";
        return def;
    }
};

} // namespace

JSObjectRef create_results_constructor(JSContextRef ctx)
{
    return ObjectWrap<ResultsClass>::create_constructor(ctx);
}

JSObjectRef create_results_instance(JSContextRef ctx, ombix::Results results)
{
    // The wrapper takes over the heap object, and its finalizer deletes it with the instance.
    return ObjectWrap<ResultsClass>::create_instance(ctx, new ombix::Results(std::move(results)));
}

const ombix::Results* results_of_instance(JSContextRef ctx, JSValueRef value)
{
    if (!JSValueIsObjectOfClass(ctx, value, ObjectWrap<ResultsClass>::get_class()))
        return nullptr;
    // The class test has shown the value to be an object, so this conversion needs no exception
    // slot.
    return ObjectWrap<ResultsClass>::get_internal(ctx, JSValueToObject(ctx, value, nullptr));
}

} // namespace js
} // namespace ombix
