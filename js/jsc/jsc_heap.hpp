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

#include <chrono>
#include <cstddef>
#include <optional>

namespace ombix {
namespace js {

/// On the thread of `ctx`, after an instance holding `bytes` of native memory
/// was made: counted towards the engine's next allocation-driven collection
/// (which may run during this call, as during any allocation) and towards
/// `native_memory_since_collection`.
void hold_native_memory(JSContextRef ctx, size_t bytes);

/// In a finalizer, after it unprotected engine values that `bytes` of native
/// memory held: they are left for the next collection, which is owed for
/// them, and for the next full one. Calls nothing of the engine.
void released_in_finalizer(size_t bytes) noexcept;

/// On the thread of a context, after its script ran: what it let go of may
/// have lived through a collection, which only a full one frees, so a full
/// collection is owed.
void script_ran() noexcept;

/// Kept by something a script may drop without closing it (a database
/// handle), on the thread of its context, made with the object the script
/// opened it as. Until a collection looks at that object, full collections
/// come at their shortest spacing; the look is a young collection, made first
/// where a full one would be due only for this. One that finds the object in
/// use did what the opening asked, and one closed before needed none: a
/// script that keeps its handles for a screen's seconds, or opens, reads and
/// closes a file on every tick, pays what one that keeps a single handle open
/// pays. One found dropped young goes as the engine reuses its cells, which
/// a script that makes no more such objects never brings: a full collection
/// comes a few times as long as the last one took after the look, unless it
/// went before. Must not outlive the context's group.
class FullCollectionsSooner {
public:
    FullCollectionsSooner(JSContextRef ctx, JSObjectRef opened_as);
    ~FullCollectionsSooner();
    FullCollectionsSooner(const FullCollectionsSooner&) = delete;
    FullCollectionsSooner& operator=(const FullCollectionsSooner&) = delete;

    /// The script opened the same handle again, as `object`, on the thread of
    /// its context: if a collection found the object it was opened as
    /// dropped, the handle is in use again, and `object` is the one to look
    /// at.
    void opened_again(JSObjectRef object);

private:
    friend class ThreadCollections;

    JSContextGroupRef m_group;
    // Set until a collection looks at the object it names.
    JSWeakRef m_opened_as;
    // When a young collection found that object dropped, until the handle
    // goes, is opened again or a full collection comes.
    std::optional<std::chrono::steady_clock::time_point> m_found_dropped;
};

/// On the thread of a context, between two tasks, where the stack holds
/// nothing but the loop's own frames: zeroes the stack below them. The
/// collector takes any word on the stack that looks like one of its cells for
/// a reference, and the frames of later calls (an event loop's buffer of
/// events, a native function's locals) keep, unwritten, the words that
/// earlier and deeper calls left there: a result set read many tasks ago
/// would keep its handle open through every collection a later call makes.
void clear_stack_below() noexcept;

/// The bytes `hold_native_memory` and `released_in_finalizer` counted on this thread since the last
/// `collect_while_idle` or `collect_everything` there.
size_t native_memory_since_collection() noexcept;

/// How long until `collect_while_idle` makes a full collection (zero once it
/// is due); none while none is owed.
std::optional<std::chrono::milliseconds> full_collection_due_in() noexcept;

/// A collection now, of a cost that follows what the thread did since the
/// last: of the young generation, what was made since the last collection,
/// whose dead instances are finalized as the engine reuses their cells; or a
/// full one, every dead instance finalized before it returns, once one is
/// owed and due: at the first call, once the thread has worked a few times as
/// long as the last full collection took, or once many times that long has
/// passed since it. Those spans grow with the first full collections, and are
/// at their shortest while a `FullCollectionsSooner` no collection looked at
/// asks; one found dropped young brings a full collection a few times as long
/// as the last one took after the look, owed or not.
/// Only on the thread of `ctx`, where no native frame keeps an engine value it
/// has not protected anywhere but on the stack (a loop between tasks).
void collect_while_idle(JSContextRef ctx);

/// A full collection now, which the next `collect_while_idle` counts as its
/// last; what its finalizers let go of `native_memory_since_collection`
/// counts after it. On the thread of `ctx`, between tasks or inside a call of
/// its script (where the engine may collect at any allocation anyway): for a
/// call that needs what the script dropped gone.
void collect_everything(JSContextRef ctx);

} // namespace js
} // namespace ombix

#endif
