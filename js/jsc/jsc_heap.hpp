#ifndef OMBIX_JS_JSC_JSC_HEAP_HPP
#define OMBIX_JS_JSC_JSC_HEAP_HPP

// What the engine's collector cannot see for itself: the native memory that
// instances hold beyond their engine cells, and collections asked for by a
// run loop of our own. The engine's timed collections and its sweeping of dead
// cells run only on its own platform loop; a host that drives its thread by
// another loop collects through here when it is idle, or dead instances (and
// the row accessors and views they keep registered with their tables) stay
// until the next collection that allocation happens to bring.

#include "js/jsc/jsc_forward.hpp"

#include <cstddef>

namespace ombix {
namespace js {

/// On the thread of `ctx`, after an instance holding `bytes` of native memory
/// was made: counted towards the engine's next allocation-driven collection
/// (which may run during this call, as during any allocation) and towards
/// `native_memory_since_collection`.
void hold_native_memory(JSContextRef ctx, size_t bytes);

/// In a finalizer, after it unprotected engine values that `bytes` of native
/// memory held: they are left for the next collection, which is owed for
/// them. Calls nothing of the engine.
void released_in_finalizer(size_t bytes) noexcept;

/// The bytes `hold_native_memory` and `released_in_finalizer` counted on this thread since the last
/// `collect_while_idle` there; not 0 while what finalizers let go of waits for a full collection.
size_t native_memory_since_collection() noexcept;

/// A collection now, of a cost that follows what the thread did since the
/// last: of the young generation, what was made since the last collection,
/// whose dead instances are finalized as the engine reuses their cells; or a
/// full one, every dead instance finalized before it returns, at the first
/// call, once the thread has worked a few times as long as the last full
/// collection took, or once finalizers let go of engine values (which only a
/// full one frees) and many times that long has passed. Only on the thread of `ctx`, where no native frame keeps
/// an engine value it has not protected anywhere but on the stack (a loop
/// between tasks).
void collect_while_idle(JSContextRef ctx);

} // namespace js
} // namespace ombix

#endif
