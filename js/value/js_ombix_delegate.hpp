#ifndef OMBIX_JS_VALUE_JS_OMBIX_DELEGATE_HPP
#define OMBIX_JS_VALUE_JS_OMBIX_DELEGATE_HPP

// The binding context of every handle opened from JavaScript: its "change"
// listeners, and the defaults and classes of the schema it was last opened
// with. Lives exactly as long as the handle's binding context; JavaScript
// thread only, nothing is locked. While it has a listener it keeps its handle
// open, as a collection's listener keeps its collection: a script that keeps
// only the listener of a handle it opened in a function hears every version
// until it removes the listener or closes the handle.

#include "js/value/js_schema.hpp"
#include "js/jsc/jsc_heap.hpp"
#include "js/jsc/jsc_protected.hpp"
#include "object-store/src/binding_context.hpp"
#include "object-store/src/callback_token.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ombix {
namespace js {

/// What keeps one listener of a collection or a subscription going: its
/// function, its registrations with the notifiers and the host's hold. The
/// handle's close ends all three: a function that refers to its collection
/// would otherwise keep the collection, and what it holds of the closed
/// handle, for good.
struct ListenerRegistration {
    Protected<JSObjectRef> callback; // declared first: the tokens end before it goes
    std::shared_ptr<void> hold;
    std::vector<CallbackToken> tokens;
};

class OmbixDelegate : public BindingContext {
public:
    /// Retains the global context of `ctx` for the delegate's life;
    /// `opened_as` is the object the script opened the handle as.
    OmbixDelegate(const SharedOmbix& ombix, JSContextRef ctx, JSObjectRef opened_as);
    /// The handle closed (or went): ends the listener registrations of its
    /// collections, which will hear nothing more.
    ~OmbixDelegate() override;

    /// The script opened the handle again, as `object`.
    void opened_again(JSObjectRef object);

    /// Ends `registration` with the handle, should it still live then.
    void end_with_handle(const std::shared_ptr<ListenerRegistration>& registration);

    /// Delivers "change" once for every version a commit or an advance of the
    /// handle brings.
    void did_change(const std::vector<ObservedRow>&, const std::vector<void*>&, bool) override;

    /// Calls every listener, in order, over a copy of the list, with a new
    /// database object as `this` and first argument and `name` second; one
    /// removed by an earlier listener is not called (even when added again:
    /// it hears the next version), and none once a listener
    /// closed the handle. Throws
    /// std::runtime_error "Ombix no longer exists" once the handle is gone.
    /// What a listener throws during a script's call (its commit) is thrown
    /// as js::Exception, and the later listeners of this delivery are not
    /// called; during a delivery from the event loop it goes to the thread's
    /// listener error reporter and the delivery goes on (without a reporter,
    /// it is thrown as from a script's call).
    void call_listeners(const char* name);

    /// A function is held at most once; adding it again, or removing one that
    /// is not held, does nothing. The handle is held from the first listener
    /// added until the last is removed or the handle closes.
    void add_listener(JSObjectRef function);
    void remove_listener(JSObjectRef function);
    void remove_all_listeners();

private:
    // First, so that it goes last: everything below is protected in it.
    Protected<JSGlobalContextRef> m_global_context;

public:
    TypeDefaults m_type_defaults;
    TypeConstructors m_type_constructors;
    /// The prototype of the handle's database objects without a class of
    /// their own, in the delegate's context; set by the first object made.
    Protected<JSObjectRef> m_object_prototype;
    /// The string value that last named a type to this handle, and the name:
    /// a loop of creations passes the very same engine string each time, so
    /// that comparing values spares converting the name. The value is held so
    /// that no other string can take its place.
    Protected<JSValueRef> m_last_type_value;
    std::string m_last_type_name;

    JSGlobalContextRef global_context() const noexcept
    {
        return m_global_context;
    }

private:
    // One registration of a listener: removing it and adding the function
    // again makes another, which a delivery under way does not call.
    struct ChangeListener {
        uint64_t registration;
        Protected<JSObjectRef> function;
    };
    std::vector<ChangeListener> m_change_listeners;
    uint64_t m_last_registration = 0;

    bool is_registered(uint64_t registration) const noexcept;
    void hold_handle_while_listened();
    std::weak_ptr<Ombix> m_handle;
    // Set while a listener is registered. The handle owns this delegate, so
    // the two keep each other until the last listener goes or the close
    // destroys the delegate.
    SharedOmbix m_held_handle;
    std::vector<std::weak_ptr<ListenerRegistration>> m_listener_registrations;
    // What the script opens it may drop without closing it: the collections
    // that would let it go come soon again until one found it in use.
    FullCollectionsSooner m_collections_sooner;
};

/// The delegate of a handle opened from JavaScript; null for any other handle.
OmbixDelegate* delegate_of(const Ombix& ombix) noexcept;

} // namespace js
} // namespace ombix

#endif
