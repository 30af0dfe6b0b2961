#include "js/classes/js_unreached_handles.hpp"

#include "js/jsc/jsc_heap.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"

#include <JavaScriptCore/JavaScript.h>

#include <chrono>
#include <memory>
#include <optional>

namespace ombix {
namespace js {

namespace {

using Coordinator = _impl::OmbixCoordinator;

// What a dead object's finalizer lets go of (the linking-objects results it
// kept, which hold the handle too) goes only with the next collection: a few
// rounds reach the end of such chains.
constexpr int most_collections = 4;

// A full collection stops the thread for as long as it marks all the script
// keeps: a refused call repeated while the script goes on using its handle
// does not make one again for this long.
constexpr std::chrono::seconds reached_lately{10};

// The last call that collected and found handles of its file still reached.
// The file is held weakly: a coordinator that went (every handle of the file
// closed) is never taken for another made at its address.
struct Reached {
    std::weak_ptr<Coordinator> file;
    RefusedCall call;
    std::chrono::steady_clock::time_point at;
};
thread_local std::optional<Reached> t_reached;

ExecutionIdentity identity_of(JSContextRef ctx)
{
    return ExecutionIdentity::of_context(std::uintptr_t(JSContextGetGlobalContext(ctx)));
}

size_t open_handles(const ExecutionIdentity& identity, const std::string& path)
{
    const std::shared_ptr<Coordinator> file = Coordinator::get_coordinator_holding(path);
    return file ? file->handles_of(identity).size() : 0;
}

bool same_file(const std::weak_ptr<Coordinator>& remembered, const std::shared_ptr<Coordinator>& file) noexcept
{
    return !remembered.owner_before(file) && !file.owner_before(remembered);
}

// Whether the script used a handle of this file since the same call found
// the file's handles reached, a little while ago: it has one still. A script
// that dropped its handle since uses none of the file (another file's handles
// say nothing of it), and the next call looks again.
bool reached_still(const std::shared_ptr<Coordinator>& file, RefusedCall call)
{
    if (!t_reached || t_reached->call != call || !same_file(t_reached->file, file) ||
        std::chrono::steady_clock::now() - t_reached->at >= reached_lately || !detail::t_reached_file_used)
        return false;
    detail::t_reached_file_used = false;
    return true;
}

void remember_reached(const std::shared_ptr<Coordinator>& file, RefusedCall call)
{
    t_reached = Reached{file, call, std::chrono::steady_clock::now()};
    detail::t_reached_file = file.get();
    detail::t_reached_file_used = false;
}

void forget_reached() noexcept
{
    t_reached.reset();
    detail::t_reached_file = nullptr;
}

} // namespace

bool let_go_of_unreached_handles(JSContextRef ctx, const std::string& path, RefusedCall call)
{
    const ExecutionIdentity identity = identity_of(ctx);
    const std::shared_ptr<Coordinator> file = Coordinator::get_coordinator_holding(path);
    const size_t before = file ? file->handles_of(identity).size() : 0;
    if (before == 0 || reached_still(file, call))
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
        remember_reached(file, call);
    else
        forget_reached();
    return now < before;
}

bool has_open_handle(JSContextRef ctx, const std::string& path)
{
    const std::shared_ptr<Coordinator> file = Coordinator::get_coordinator_holding(path);
    return file && file->has_handle_of(identity_of(ctx));
}

} // namespace js
} // namespace ombix
