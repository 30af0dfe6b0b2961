#ifndef OMBIX_JS_VALUE_JS_COLLECTION_LISTENERS_HPP
#define OMBIX_JS_VALUE_JS_COLLECTION_LISTENERS_HPP

// The listeners of one List or Results object: `addListener(callback)`,
// `removeListener(callback)` and `removeAllListeners()`. Each registration
// keeps its callback protected and its token, which keeps it registered with
// the collection's notifier, until it is removed or its database closes (the
// handle's delegate then ends both). A delivery calls the callback on the JavaScript
// thread with the collection as `this` and as first argument, then
// {deletions, insertions, modifications}; when the notifier failed, the change
// set is empty and an Error with the failure's text follows as third argument
// (the object store then ends the registration).

#include "js/jsc/jsc_exception.hpp"
#include "js/jsc/jsc_protected.hpp"
#include "object-store/src/callback_token.hpp"
#include "object-store/src/collection_change_set.hpp"
#include "object-store/src/ombix_config.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace ombix {
namespace js {

class Arguments;
struct ListenerRegistration;

/// The change-set object of a delivery: "deletions" (the single element null
/// when the set covers every position), "insertions", and "modifications" at
/// positions before the change. Throws js::Exception.
JSObjectRef change_set_object(JSContextRef ctx, const CollectionChangeSet& changes);

/// The object store's side of one registration: calls `callback` with
/// `collection` as described above, keeping both and the global context alive
/// while the notifier holds it.
CollectionChangeCallback make_change_callback(JSContextRef ctx, JSObjectRef collection, JSObjectRef callback);

/// For a host whose JavaScript thread ends once idle: on this thread, `hold`
/// is called for every listener registration made from now on, and what it
/// returns is kept until that registration ends, so that the thread waits for
/// deliveries while someone listens. None (the default) holds nothing.
void set_listener_hold(std::function<std::shared_ptr<void>()> hold);

/// What the host's hold gives for one more thing the JavaScript thread must
/// wait for (keep it while waiting); null without a hold.
std::shared_ptr<void> hold_host_thread();

/// The registrations made on this thread whose callback has not had its first
/// call yet (and that have not ended): a host that collects when idle waits
/// until there are none, so that no collection lands between a listener's
/// registration and the first call that shows its collection.
size_t listeners_awaiting_first_call() noexcept;

/// For a host that reports uncaught exceptions itself: on this thread, what a
/// listener throws during a delivery is handed to `report`, and the delivery
/// goes on to the other listeners. None (the default): the exception leaves
/// the delivery.
void set_listener_error_reporter(std::function<void(JSContextRef, const Exception&)> report);

/// Hands what a listener threw to this thread's reporter; false when there is
/// none, and the caller lets it go on.
bool report_listener_error(JSContextRef ctx, const Exception& e);

class CollectionListeners {
public:
    CollectionListeners() = default;
    CollectionListeners(const CollectionListeners&) = delete;
    CollectionListeners& operator=(const CollectionListeners&) = delete;
    /// The last registered goes first.
    ~CollectionListeners();

    /// `collection.add_notification_callback` registers the adapter and
    /// returns its token; its refusals leave nothing registered.
    template <class Collection>
    void add(JSContextRef ctx, JSObjectRef this_object, Collection& collection, const Arguments& args)
    {
        JSObjectRef callback = checked_callback(ctx, args);
        CallbackToken token = collection.add_notification_callback(make_change_callback(ctx, this_object, callback));
        add_registration(ctx, callback, std::move(token), collection.get_ombix());
    }
    /// Ends every registration of a function strictly equal to the argument.
    void remove(JSContextRef ctx, const Arguments& args);
    void remove_all(const Arguments& args);

private:
    std::vector<std::shared_ptr<ListenerRegistration>> m_registrations;

    static JSObjectRef checked_callback(JSContextRef ctx, const Arguments& args);
    void add_registration(JSContextRef ctx, JSObjectRef callback, CallbackToken token, const SharedOmbix& ombix);
};

} // namespace js
} // namespace ombix

#endif
