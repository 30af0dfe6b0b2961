#include "js/classes/js_unreached_handles.hpp"

#include "js/jsc/jsc_heap.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>

namespace ombix {
namespace js {

namespace {

// What a dead object's finalizer lets go of (the linking-objects results it
// kept, which hold the handle too) goes only with the next collection: a few
// rounds reach the end of such chains.
constexpr int most_collections = 4;

// None is kept: a handle held here would be reached by this call.
size_t open_handles(const ExecutionIdentity& identity, const std::string& path)
{
    const auto coordinator = _impl::OmbixCoordinator::get_existing_coordinator(path);
    return coordinator ? coordinator->handles_of(identity).size() : 0;
}

} // namespace

bool let_go_of_unreached_handles(JSContextRef ctx, const std::string& path)
{
    const auto identity = ExecutionIdentity::of_context(std::uintptr_t(JSContextGetGlobalContext(ctx)));
    const size_t before = open_handles(identity, path);
    size_t now = before;
    for (int round = 0; now != 0 && round < most_collections; ++round) {
        collect_everything(ctx);
        now = open_handles(identity, path);
        // No finalizer left anything for another collection: what stays is reached.
        if (native_memory_since_collection() == 0)
            break;
    }
    return now < before;
}

} // namespace js
} // namespace ombix
