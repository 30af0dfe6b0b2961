#include "js/js_results.hpp"

#include "js/js_collection.hpp"
#include "js/jsc/jsc_class.hpp"
#include "object-store/src/results.hpp"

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

} // namespace js
} // namespace ombix
