#ifndef OMBIX_JS_JSC_JSC_FORWARD_HPP
#define OMBIX_JS_JSC_JSC_FORWARD_HPP

// The engine's handle types, for headers that pass them along without using
// the engine's API (its headers are costly to compile).

typedef const struct OpaqueJSContext* JSContextRef;
typedef struct OpaqueJSContext* JSGlobalContextRef;
typedef struct OpaqueJSValue* JSObjectRef;
typedef const struct OpaqueJSValue* JSValueRef;
typedef struct OpaqueJSClass* JSClassRef;
typedef const struct OpaqueJSContextGroup* JSContextGroupRef;
typedef const struct OpaqueJSWeak* JSWeakRef;

#endif
