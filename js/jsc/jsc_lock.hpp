#ifndef OMBIX_JS_JSC_JSC_LOCK_HPP
#define OMBIX_JS_JSC_JSC_LOCK_HPP

// The engine's lock, held across one native callback.
//
// The engine releases its lock entirely before it calls a native callback,
// and every call of its C API then takes the lock and releases it again: a
// full acquisition, with its bookkeeping of the thread's stack and of heap
// access, for each value made or property read. A callback that holds the
// lock from its start makes those calls take it recursively, which costs a
// counter. The C API offers no such hold: this uses the lock holder the
// engine's library exports for its own embedders, whose one member (a
// reference to the engine's VM) fits the storage reserved here many times.

#include <JavaScriptCore/JavaScript.h>

namespace JSC {

class JSGlobalObject;

class JSLockHolder {
public:
    explicit JSLockHolder(JSGlobalObject*);
    ~JSLockHolder();
    JSLockHolder(const JSLockHolder&) = delete;
    JSLockHolder& operator=(const JSLockHolder&) = delete;

private:
    void* m_storage[8];
};

} // namespace JSC

namespace ombix {
namespace js {

class EngineLock {
public:
    /// `ctx` as the engine hands it to a callback: its global object.
    explicit EngineLock(JSContextRef ctx)
        : m_holder(reinterpret_cast<JSC::JSGlobalObject*>(const_cast<OpaqueJSContext*>(ctx)))
    {
    }

private:
    JSC::JSLockHolder m_holder;
};

} // namespace js
} // namespace ombix

#endif
