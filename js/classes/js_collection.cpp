/*
 * Defines two JavaScript classes that carry only a name and serve as parents for others. The class
 * definitions stay private to this file, and the functions at the end expose their class
 * references and the Collection constructor.
 */
#include "js/classes/js_collection.hpp"

#include "js/jsc/jsc_class.hpp"

namespace ombix {
namespace js {

namespace {

struct ObservableClass : ClassDefinition<> {
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "Observable";
        return def;
    }
};

// The second template argument makes Observable the parent, so what derives from Collection is an
// Observable as well.
struct CollectionClass : ClassDefinition<NoInternal, ObjectWrap<ObservableClass>> {
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "Collection";
        return def;
    }
};

} // namespace

JSClassRef observable_class()
{
    return ObjectWrap<ObservableClass>::get_class();
}

JSClassRef collection_class()
{
    return ObjectWrap<CollectionClass>::get_class();
}

JSObjectRef create_collection_constructor(JSContextRef ctx)
{
    return ObjectWrap<CollectionClass>::create_constructor(ctx);
}

} // namespace js
} // namespace ombix
