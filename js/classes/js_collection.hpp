#ifndef OMBIX_JS_CLASSES_JS_COLLECTION_HPP
#define OMBIX_JS_CLASSES_JS_COLLECTION_HPP

// The abstract parents of the binding's classes: Observable (of the database and
// of collections) and Collection (of lists and results).

#include "js/jsc/jsc_forward.hpp"

namespace ombix {
namespace js {

/// The instance classes, for the classes that derive from them.
JSClassRef observable_class();
JSClassRef collection_class();

/// `Ombix.Collection` of a context. Throws js::Exception.
JSObjectRef create_collection_constructor(JSContextRef ctx);

struct ObservableParent {
    static JSClassRef get_class()
    {
        return observable_class();
    }
};
struct CollectionParent {
    static JSClassRef get_class()
    {
        return collection_class();
    }
};

} // namespace js
} // namespace ombix

#endif
