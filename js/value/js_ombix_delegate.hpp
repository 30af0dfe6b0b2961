#ifndef OMBIX_JS_VALUE_JS_OMBIX_DELEGATE_HPP
#define OMBIX_JS_VALUE_JS_OMBIX_DELEGATE_HPP

// The binding context of every handle opened from JavaScript: its "change"
// listeners, and the defaults and classes of the schema it was last opened
// with. Lives exactly as long as the handle's binding context; JavaScript
// thread only, nothing is locked.

#include "js/value/js_schema.hpp"
#include "js/jsc/jsc_protected.hpp"
#include "object-store/src/binding_context.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <vector>

namespace ombix {
namespace js {

class OmbixDelegate : public BindingContext {
public:
    /// Retains the global context of `ctx` for the delegate's life.
    OmbixDelegate(const SharedOmbix& ombix, JSContextRef ctx);

    /// Delivers "change" after every commit and advance of the handle.
    void did_change(const std::vector<ObservedRow>&, const std::vector<void*>&, bool) override;

    /// Calls every listener, in order, over a copy of the list, with a new
    /// database object as `this` and first argument and `name` second. Throws
    /// std::runtime_error "Ombix no longer exists" once the handle is gone,
    /// and js::Exception with what a listener throws (the later ones of this
    /// delivery are not called).
    void call_listeners(const char* name);

    /// A function is held at most once; adding it again, or removing one that
    /// is not held, does nothing.
    void add_listener(JSObjectRef function);
    void remove_listener(JSObjectRef function);
    void remove_all_listeners();

private:
    // First, so that it goes last: everything below is protected in it.
    Protected<JSGlobalContextRef> m_global_context;

public:
    TypeDefaults m_type_defaults;
    TypeConstructors m_type_constructors;

private:
    std::vector<Protected<JSObjectRef>> m_change_listeners;
    std::weak_ptr<Ombix> m_handle;
};

/// The delegate of a handle opened from JavaScript; null for any other handle.
OmbixDelegate* delegate_of(const Ombix& ombix) noexcept;

} // namespace js
} // namespace ombix

#endif
