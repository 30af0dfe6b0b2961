/*
 * Builds the tree of constructors a script reaches through the global Ombix. Each class's own unit
 * makes its constructor, and this code hangs them from the Ombix constructor as read-only, hidden
 * properties. The global is defined last, once the tree is complete, so an exception on the way
 * leaves the context without a partly filled Ombix.
 */
#include "js/js_ombix.hpp"

#include "core/util/disable_sync_to_disk.hpp"
#include "js/js_collection.hpp"
#include "js/js_list.hpp"
#include "js/js_object.hpp"
#include "js/js_results.hpp"
#include "js/js_sync.hpp"
#include "js/jsc/jsc_class.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <cstdlib>

namespace ombix {
namespace js {

namespace {

struct OmbixClass : ClassDefinition<SharedOmbix, ObservableParent> {
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "Ombix";
        return def;
    }
};

} // namespace

JSObjectRef create_ombix_constructor(JSContextRef ctx)
{
    // Made once and reused for every context; the constructors below are made anew on each call,
    // because they belong to the context.
    static const String collection_name("Collection");
    static const String list_name("List");
    static const String results_name("Results");
    static const String object_name("Object");
    static const String sync_name("Sync");

    // The engine's collector scans the stack, so these locals keep the new constructors alive
    // until they hang from ombix.
    JSObjectRef ombix = ObjectWrap<OmbixClass>::create_constructor(ctx);
    JSObjectRef collection = create_collection_constructor(ctx);
    JSObjectRef list = create_list_constructor(ctx);
    JSObjectRef results = create_results_constructor(ctx);
    JSObjectRef object = create_object_constructor(ctx);
    ObjectOps::set_property(ctx, ombix, collection_name, collection, read_only_hidden);
    ObjectOps::set_property(ctx, ombix, list_name, list, read_only_hidden);
    ObjectOps::set_property(ctx, ombix, results_name, results, read_only_hidden);
    ObjectOps::set_property(ctx, ombix, object_name, object, read_only_hidden);
    ObjectOps::set_property(ctx, ombix, sync_name, create_sync_constructor(ctx), read_only_hidden);

    // Read at every installation; once off, syncing stays off for the process.
    if (std::getenv("OMBIX_DISABLE_SYNC_TO_DISK"))
        disable_sync_to_disk();
    return ombix;
}

void install_global_constructor(JSGlobalContextRef ctx)
{
    static const String ombix_name("Ombix");
    JSObjectRef constructor = create_ombix_constructor(ctx);
    ObjectOps::set_property(ctx, JSContextGetGlobalObject(ctx), ombix_name, constructor, read_only_hidden);
}

} // namespace js
} // namespace ombix
