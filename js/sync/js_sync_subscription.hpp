#ifndef OMBIX_JS_SYNC_JS_SYNC_SUBSCRIPTION_HPP
#define OMBIX_JS_SYNC_JS_SYNC_SUBSCRIPTION_HPP

// `Subscription`: one partial-sync query subscription as JavaScript sees it,
// made only by `Results.subscribe`. It reads the subscription's state (a
// number) and error text, removes it with `unsubscribe()`, and calls listeners
// with (subscription, state) whenever the registration or its row changes.
// JavaScript thread only: the subscription delivers on its handle's thread.

#include "js/jsc/jsc_forward.hpp"

namespace ombix {

namespace partial_sync {
class Subscription;
}

namespace js {

/// A new `Subscription` object owning `subscription`, with no listeners.
JSObjectRef create_subscription_object(JSContextRef ctx, partial_sync::Subscription subscription);

} // namespace js
} // namespace ombix

#endif
