#include "js/classes/js_unreached_handles.hpp"

#include "js/jsc/jsc_heap.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"

#include <JavaScriptCore/JavaScript.h>

#include <chrono>
#include <optional>

namespace ombix {
namespace js {

namespace {

// What a dead object's finalizer lets go of (the linking-objects results it
// kept, which hold the handle too) goes only with the next collection: a few
// rounds reach the end of such chains.
constexpr int most_collections = 4;

// A full collection stops the thread for as long as it marks all the script
// keeps: a refused call repeated while the script goes on using its handle
// does not make one again for this long.
constexpr std::chrono::seconds reached_lately{10};

// The last call that collected and found handles of its file still reached.
struct Reached {
    std::string path;
    std::chrono::steady_clock::time_point at;
    uint64_t uses;
};
thread_local std::optional<Reached> t_reached;

// None is kept: a handle held here would be reached by this call.
size_t open_handles(const ExecutionIdentity& identity, const std::string& path)
{
    const auto coordinator = _impl::OmbixCoordinator::get_existing_coordinator(path);
    return coordinator ? coordinator->handles_of(identity).size() : 0;
}

// Whether the script used a handle since a call found this file's handles
// reached, a little while ago: it has one still. A script that dropped its
// handle since uses none, and the next call looks again.
bool reached_still(const std::string& path)
{
    if (!t_reached || t_reached->path != path ||
        std::chrono::steady_clock::now() - t_reached->at >= reached_lately)
        return false;
    if (t_reached->uses == detail::t_handle_uses)
        return false;
    t_reached->uses = detail::t_handle_uses;
    return true;
}

} // namespace

bool let_go_of_unreached_handles(JSContextRef ctx, const std::string& path)
{
    const auto identity = ExecutionIdentity::of_context(std::uintptr_t(JSContextGetGlobalContext(ctx)));
    const size_t before = open_handles(identity, path);
    if (before == 0 || reached_still(path))
        return false;
    size_t now = before;
    for (int round = 0; now != 0 && round < most_collections; ++round) {
        collect_everything(ctx);
        now = open_handles(identity, path);
        // No finalizer left anything for another collection: what stays is reached.
        if (native_memory_since_collection() == 0)
            break;
    }
    if (now != 0)
        t_reached = Reached{path, std::chrono::steady_clock::now(), detail::t_handle_uses};
    else
        t_reached.reset();
    return now < before;
}

} // namespace js
} // namespace ombix
