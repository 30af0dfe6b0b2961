#ifndef OMBIX_JS_JSC_JSC_CLASS_HPP
#define OMBIX_JS_JSC_JSC_CLASS_HPP

// The class wrapping framework. A class body fills one JsClassDefinition with
// thunks of its native functions (js::wrap<F>); ObjectWrap<C> turns it, once per
// process, into an engine class for its constructor objects and one for its
// instances, makes the constructor object of each context, and owns the native
// object behind every instance. Everything here runs on the JavaScript thread of
// the context it is given.

#include "js/jsc/jsc_arguments.hpp"
#include "js/jsc/jsc_heap.hpp"
#include "js/jsc/jsc_index.hpp"
#include "js/jsc/jsc_object.hpp"

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace ombix {
namespace js {

// The shapes of native functions, each reached through its thunk js::wrap<F>.
using MethodFn = void (*)(JSContextRef, JSObjectRef this_object, Arguments&, ReturnValue&);
using GetterFn = void (*)(JSContextRef, JSObjectRef, ReturnValue&);
using SetterFn = void (*)(JSContextRef, JSObjectRef, JSValueRef);
using IndexGetterFn = void (*)(JSContextRef, JSObjectRef, uint32_t, ReturnValue&);
using IndexSetterFn = bool (*)(JSContextRef, JSObjectRef, uint32_t, JSValueRef);
using NameGetterFn = void (*)(JSContextRef, JSObjectRef, const String&, ReturnValue&);
using NameSetterFn = bool (*)(JSContextRef, JSObjectRef, const String&, JSValueRef);
using NameEnumeratorFn = std::vector<String> (*)(JSContextRef, JSObjectRef);

using ConstructorFn = void (*)(JSContextRef, JSObjectRef this_object, size_t argc, const JSValueRef argv[]);
using IndexGetterCallback = JSValueRef (*)(JSContextRef, JSObjectRef, uint32_t, JSValueRef* exception);
using IndexSetterCallback = bool (*)(JSContextRef, JSObjectRef, uint32_t, JSValueRef, JSValueRef* exception);

struct PropertyCallbacks {
    JSObjectGetPropertyCallback getter = nullptr;
    JSObjectSetPropertyCallback setter = nullptr; // none: read-only
};

struct IndexCallbacks {
    IndexGetterCallback getter = nullptr;
    IndexSetterCallback setter = nullptr;
};

struct NameCallbacks {
    JSObjectGetPropertyCallback getter = nullptr;
    JSObjectSetPropertyCallback setter = nullptr;
    JSObjectGetPropertyNamesCallback enumerator = nullptr;
};

struct JsClassDefinition {
    std::string name;
    ConstructorFn constructor = nullptr;
    std::map<std::string, JSObjectCallAsFunctionCallback> static_methods;
    std::map<std::string, PropertyCallbacks> static_properties;
    std::map<std::string, JSObjectCallAsFunctionCallback> methods;
    std::map<std::string, PropertyCallbacks> properties;
    IndexCallbacks index_accessor;
    NameCallbacks string_accessor;
};

/// Base of a class definition type: the native type each instance owns and the
/// parent (void: none), a type whose static get_class() gives the parent's
/// instance class: ObjectWrap<ParentDefinition>, or an adapter for a class made
/// in another unit. A definition type adds `static JsClassDefinition definition();`.
struct NoInternal {};
template <typename InternalType = NoInternal, typename ParentType = void>
struct ClassDefinition {
    using Internal = InternalType;
    using Parent = ParentType;
};

/// Makes an Error with `message` for an engine exception slot.
JSValueRef make_error_value(JSContextRef ctx, const std::string& message) noexcept;
/// Puts the engine value of `e` into the exception slot.
void set_exception(JSContextRef ctx, JSValueRef* exception, const std::exception& e) noexcept;
/// Throws a js::Exception carrying a new JavaScript TypeError with `message`.
[[noreturn]] void throw_type_error(JSContextRef ctx, const std::string& message);
/// The setter of every property a class gives none: fails with
/// "Cannot assign to read only property '<name>'".
bool set_read_only_property(JSContextRef ctx, JSObjectRef, JSStringRef name, JSValueRef, JSValueRef* exception);
/// Adds "0" to "count - 1" to the accumulator.
void add_index_names(JSPropertyNameAccumulatorRef accumulator, uint32_t count);
/// Whether `name` is "toJSON".
bool is_to_json(JSStringRef name) noexcept;

/// Marks, while it lives, a native function or constructor that a script
/// called on this thread. A callback into the script found with none marked
/// comes from the thread's event loop: no script is below it to catch what the
/// callback throws.
class ScriptCallScope {
public:
    ScriptCallScope() noexcept
    {
        ++t_depth;
    }
    ~ScriptCallScope()
    {
        --t_depth;
    }
    ScriptCallScope(const ScriptCallScope&) = delete;
    ScriptCallScope& operator=(const ScriptCallScope&) = delete;

    static bool any() noexcept
    {
        return t_depth != 0;
    }

private:
    static inline thread_local unsigned t_depth = 0;
};

// Thunks. Each catches every standard exception and hands it to the engine as
// its pending exception (a js::Exception as the value it carries).

template <MethodFn F>
JSValueRef wrap(JSContextRef ctx, JSObjectRef, JSObjectRef this_object, size_t argc, const JSValueRef argv[],
                JSValueRef* exception)
{
    ScriptCallScope scope;
    Arguments args(ctx, argc, argv);
    ReturnValue result(ctx);
    try {
        F(ctx, this_object, args, result);
    }
    catch (const std::exception& e) {
        set_exception(ctx, exception, e);
        return nullptr;
    }
    // A host function must hand back a value: none set is undefined.
    return result.get() ? result.get() : JSValueMakeUndefined(ctx);
}

template <GetterFn F>
JSValueRef wrap(JSContextRef ctx, JSObjectRef object, JSStringRef, JSValueRef* exception)
{
    ReturnValue result(ctx);
    try {
        F(ctx, object, result);
    }
    catch (const std::exception& e) {
        set_exception(ctx, exception, e);
        return nullptr;
    }
    return result.get();
}

template <SetterFn F>
bool wrap(JSContextRef ctx, JSObjectRef object, JSStringRef, JSValueRef value, JSValueRef* exception)
{
    try {
        F(ctx, object, value);
    }
    catch (const std::exception& e) {
        set_exception(ctx, exception, e);
        return false;
    }
    return true;
}

template <IndexGetterFn F>
JSValueRef wrap(JSContextRef ctx, JSObjectRef object, uint32_t index, JSValueRef* exception)
{
    ReturnValue result(ctx);
    try {
        F(ctx, object, index, result);
    }
    catch (const std::out_of_range&) {
        // Past the end of a collection there is no such property: the engine
        // goes on to the prototypes, so a read gives undefined and `in` false.
        return nullptr;
    }
    catch (const std::exception& e) {
        set_exception(ctx, exception, e);
        return nullptr;
    }
    return result.get();
}

template <IndexSetterFn F>
bool wrap(JSContextRef ctx, JSObjectRef object, uint32_t index, JSValueRef value, JSValueRef* exception)
{
    try {
        return F(ctx, object, index, value);
    }
    catch (const std::exception& e) {
        set_exception(ctx, exception, e);
        return false;
    }
}

template <NameGetterFn F>
JSValueRef wrap(JSContextRef ctx, JSObjectRef object, JSStringRef name, JSValueRef* exception)
{
    ReturnValue result(ctx);
    try {
        F(ctx, object, String(name), result);
    }
    catch (const std::exception& e) {
        set_exception(ctx, exception, e);
        return nullptr;
    }
    return result.get();
}

template <NameSetterFn F>
bool wrap(JSContextRef ctx, JSObjectRef object, JSStringRef name, JSValueRef value, JSValueRef* exception)
{
    try {
        return F(ctx, object, String(name), value);
    }
    catch (const std::exception& e) {
        set_exception(ctx, exception, e);
        return false;
    }
}

template <NameEnumeratorFn F>
void wrap(JSContextRef ctx, JSObjectRef object, JSPropertyNameAccumulatorRef accumulator)
{
    // The engine gives an enumerator no way to fail: a failing one adds nothing.
    std::vector<String> names;
    try {
        names = F(ctx, object);
    }
    catch (const std::exception&) {
        return;
    }
    for (const String& name : names)
        JSPropertyNameAccumulatorAddName(accumulator, name);
}

/// The private data of every instance: which class made it, so that a method
/// finds its own native object only in an object of its own class.
class ObjectWrapBase {
public:
    explicit ObjectWrapBase(const JsClassDefinition* cls) noexcept
        : m_class(cls)
    {
    }
    virtual ~ObjectWrapBase() = default;
    const JsClassDefinition* const m_class;
};

template <typename ClassType>
class ObjectWrap : public ObjectWrapBase {
public:
    using Internal = typename ClassType::Internal;
    using Parent = typename ClassType::Parent;

    static const JsClassDefinition s_class;

    explicit ObjectWrap(Internal* object) noexcept
        : ObjectWrapBase(&s_class)
        , m_object(object)
    {
    }

    /// The engine class of constructor objects, made on the first call.
    static JSClassRef get_constructor_class()
    {
        static const JSClassRef cls = create_constructor_class();
        return cls;
    }
    /// The engine class of instances, made on the first call.
    static JSClassRef get_class()
    {
        static const JSClassRef cls = create_instance_class();
        return cls;
    }

    /// A new constructor object whose "prototype" is the instance class's
    /// prototype object in this context. Throws js::Exception.
    static JSObjectRef create_constructor(JSContextRef ctx)
    {
        static const String prototype_name("prototype");
        JSObjectRef constructor = JSObjectMake(ctx, get_constructor_class(), nullptr);
        // Inherit the engine's function methods (call, apply, bind, ...).
        JSObjectRef function = JSObjectMakeFunctionWithCallback(ctx, nullptr, call_as_function);
        JSObjectSetPrototype(ctx, constructor, JSObjectGetPrototype(ctx, function));
        JSObjectRef temporary = JSObjectMakeConstructor(ctx, get_class(), call_as_constructor);
        JSObjectRef prototype = ObjectOps::validated_get_property(ctx, temporary, prototype_name);
        if constexpr (!std::is_void_v<Parent>) {
            // The accessor class between the instance class and the parent has
            // no prototype of its own: the engine left the parent's out.
            if (has_accessor_class()) {
                JSObjectRef parent_instance = JSObjectMake(ctx, Parent::get_class(), nullptr);
                JSObjectSetPrototype(ctx, prototype, JSObjectGetPrototype(ctx, parent_instance));
            }
        }
        ObjectOps::set_property(ctx, constructor, prototype_name, prototype, read_only_hidden);
        return constructor;
    }

    /// A new instance owning `internal` (may be null).
    static JSObjectRef create_instance(JSContextRef ctx, Internal* internal = nullptr)
    {
        std::unique_ptr<Internal> owned(internal);
        auto wrap = std::make_unique<ObjectWrap>(owned.release());
        JSObjectRef object = JSObjectMake(ctx, get_class(), wrap.get());
        wrap.release();
        return object;
    }

    /// The native object of an instance of this very class (or null when it
    /// owns none). Anything else is refused with a JavaScript TypeError before
    /// its private data is read.
    static Internal* get_internal(JSContextRef ctx, JSObjectRef object)
    {
        return checked_wrap(ctx, object).m_object.get();
    }
    /// The same for an object handed to one of this class's own property
    /// callbacks, which the engine calls only for objects of the class: the
    /// maker of the private data is checked without a call into the engine.
    static Internal* get_own_internal(JSContextRef ctx, JSObjectRef object)
    {
        auto base = static_cast<ObjectWrapBase*>(JSObjectGetPrivate(object));
        if (base && base->m_class == &s_class)
            return static_cast<ObjectWrap*>(base)->m_object.get();
        return get_internal(ctx, object);
    }
    /// Takes ownership of `internal`, destroying the previous object unless it
    /// is the same one.
    static void set_internal(JSContextRef ctx, JSObjectRef object, Internal* internal)
    {
        ObjectWrap& wrap = checked_wrap(ctx, object);
        if (wrap.m_object.get() != internal)
            wrap.m_object.reset(internal);
    }

    static bool has_instance(JSContextRef ctx, JSObjectRef, JSValueRef value, JSValueRef*)
    {
        return JSValueIsObjectOfClass(ctx, value, get_class());
    }

private:
    std::unique_ptr<Internal> m_object;

    static ObjectWrap& checked_wrap(JSContextRef ctx, JSObjectRef object)
    {
        if (object && JSValueIsObjectOfClass(ctx, object, get_class())) {
            auto base = static_cast<ObjectWrapBase*>(JSObjectGetPrivate(object));
            if (base && base->m_class == &s_class)
                return *static_cast<ObjectWrap*>(base);
        }
        throw_type_error(ctx, "Receiver is not an object of class '" + s_class.name + "'");
    }

    static std::vector<JSStaticFunction>
    function_table(const std::map<std::string, JSObjectCallAsFunctionCallback>& methods)
    {
        std::vector<JSStaticFunction> table;
        if (methods.empty())
            return table;
        for (const auto& [name, callback] : methods)
            table.push_back({name.c_str(), callback, read_only_hidden});
        table.push_back({nullptr, nullptr, 0});
        return table;
    }

    static std::vector<JSStaticValue> value_table(const std::map<std::string, PropertyCallbacks>& properties)
    {
        std::vector<JSStaticValue> table;
        if (properties.empty())
            return table;
        for (const auto& [name, callbacks] : properties)
            table.push_back({name.c_str(), callbacks.getter,
                             callbacks.setter ? callbacks.setter : set_read_only_property, hidden});
        table.push_back({nullptr, nullptr, nullptr, 0});
        return table;
    }

    static JSClassRef create_constructor_class()
    {
        const auto functions = function_table(s_class.static_methods);
        const auto values = value_table(s_class.static_properties);
        JSClassDefinition def = kJSClassDefinitionEmpty;
        def.className = "Function";
        def.attributes = kJSClassAttributeNoAutomaticPrototype;
        def.callAsFunction = call_as_function;
        if (s_class.constructor)
            def.callAsConstructor = call_as_constructor;
        def.hasInstance = has_instance;
        def.staticFunctions = functions.empty() ? nullptr : functions.data();
        def.staticValues = values.empty() ? nullptr : values.data();
        return JSClassCreate(&def);
    }

    // The engine asks a class's accessor before its static values, for every
    // name: a class with both keeps its accessor in a class of its own between
    // it and the parent, so that reading `length` costs one call, not two.
    static bool has_accessor_class()
    {
        const IndexCallbacks& index = s_class.index_accessor;
        const NameCallbacks& named = s_class.string_accessor;
        const bool accessor = index.getter || index.setter || named.getter || named.setter;
        return accessor && !s_class.properties.empty();
    }

    static JSClassRef parent_class()
    {
        if constexpr (!std::is_void_v<Parent>)
            return Parent::get_class();
        else
            return nullptr;
    }

    static JSClassRef create_accessor_class()
    {
        JSClassDefinition def = kJSClassDefinitionEmpty;
        def.className = s_class.name.c_str();
        def.attributes = kJSClassAttributeNoAutomaticPrototype;
        def.parentClass = parent_class();
        set_accessors(def);
        return JSClassCreate(&def);
    }

    static void set_accessors(JSClassDefinition& def)
    {
        const IndexCallbacks& index = s_class.index_accessor;
        const NameCallbacks& named = s_class.string_accessor;
        if (index.getter || named.getter)
            def.getProperty = get_property;
        if (index.getter || index.setter || named.getter || named.setter)
            def.setProperty = set_property;
    }

    static JSClassRef create_instance_class()
    {
        const auto functions = function_table(s_class.methods);
        const auto values = value_table(s_class.properties);
        JSClassDefinition def = kJSClassDefinitionEmpty;
        def.className = s_class.name.c_str();
        def.finalize = finalize;
        def.staticFunctions = functions.empty() ? nullptr : functions.data();
        def.staticValues = values.empty() ? nullptr : values.data();
        if (has_accessor_class()) {
            static const JSClassRef accessor_class = create_accessor_class();
            def.parentClass = accessor_class;
        }
        else {
            def.parentClass = parent_class();
            set_accessors(def);
        }
        // The names stay with the instance class: index names come before the
        // static values' names, as they would without the accessor class.
        if (s_class.index_accessor.getter || s_class.string_accessor.enumerator)
            def.getPropertyNames = get_property_names;
        return JSClassCreate(&def);
    }

    // Without `new`: runs the constructor on an instance of this class (as a
    // subclass's constructor would); any other receiver is refused.
    static JSValueRef call_as_function(JSContextRef ctx, JSObjectRef, JSObjectRef this_object, size_t argc,
                                       const JSValueRef argv[], JSValueRef* exception)
    {
        if (!this_object || !JSValueIsObjectOfClass(ctx, this_object, get_class())) {
            *exception = make_error_value(ctx, s_class.name + " cannot be called as a function");
            return nullptr;
        }
        if (s_class.constructor) {
            ScriptCallScope scope;
            try {
                s_class.constructor(ctx, this_object, argc, argv);
            }
            catch (const std::exception& e) {
                set_exception(ctx, exception, e);
                return nullptr;
            }
        }
        return JSValueMakeUndefined(ctx);
    }

    static JSObjectRef call_as_constructor(JSContextRef ctx, JSObjectRef, size_t argc, const JSValueRef argv[],
                                           JSValueRef* exception)
    {
        if (!s_class.constructor) {
            *exception = make_error_value(ctx, s_class.name + " is not a constructor");
            return nullptr;
        }
        ScriptCallScope scope;
        try {
            JSObjectRef this_object = create_instance(ctx);
            s_class.constructor(ctx, this_object, argc, argv);
            return this_object;
        }
        catch (const std::exception& e) {
            set_exception(ctx, exception, e);
            return nullptr;
        }
    }

    static JSValueRef get_property(JSContextRef ctx, JSObjectRef object, JSStringRef name, JSValueRef* exception)
    {
        if (IndexGetterCallback getter = s_class.index_accessor.getter) {
            if (auto index = parse_index(name)) {
                if (*index < 0 || *index > int64_t(UINT32_MAX))
                    return nullptr;
                return getter(ctx, object, uint32_t(*index), exception);
            }
            // The engine lists an object's names through a callback that
            // cannot fail, so JSON.stringify of one whose length cannot be
            // read (a closed collection) would give "{}" without a word. It
            // looks up toJSON first, which fails here as reading would.
            if (is_to_json(name)) {
                try {
                    ObjectOps::validated_get_length(ctx, object);
                }
                catch (const std::exception& e) {
                    set_exception(ctx, exception, e);
                    return nullptr;
                }
            }
        }
        if (JSObjectGetPropertyCallback getter = s_class.string_accessor.getter)
            return getter(ctx, object, name, exception);
        return nullptr;
    }

    static bool set_property(JSContextRef ctx, JSObjectRef object, JSStringRef name, JSValueRef value,
                             JSValueRef* exception)
    {
        const IndexCallbacks& accessor = s_class.index_accessor;
        if (accessor.getter || accessor.setter) {
            if (auto index = parse_index(name)) {
                if (*index < 0) {
                    *exception = make_error_value(ctx, "Index " + std::to_string(*index) +
                                                           " cannot be less than zero.");
                    return false;
                }
                if (*index > int64_t(UINT32_MAX)) {
                    *exception = make_error_value(ctx, "Index " + std::to_string(*index) + " cannot be greater than " +
                                                           std::to_string(UINT32_MAX) + ".");
                    return false;
                }
                if (accessor.setter)
                    return accessor.setter(ctx, object, uint32_t(*index), value, exception);
                *exception = make_error_value(ctx, "Cannot assign to read only index " +
                                                       std::to_string(uint32_t(*index)));
                return false;
            }
        }
        if (JSObjectSetPropertyCallback setter = s_class.string_accessor.setter)
            return setter(ctx, object, name, value, exception);
        return false;
    }

    static void get_property_names(JSContextRef ctx, JSObjectRef object, JSPropertyNameAccumulatorRef accumulator)
    {
        if (s_class.index_accessor.getter) {
            try {
                add_index_names(accumulator, ObjectOps::validated_get_length(ctx, object));
            }
            catch (const std::exception&) {
                // No length, no index names.
            }
        }
        if (JSObjectGetPropertyNamesCallback enumerator = s_class.string_accessor.enumerator)
            enumerator(ctx, object, accumulator);
    }

    // The engine calls the finalizer of each class in the chain, most derived
    // first; the private data belongs to the class that made the instance. It
    // is cleared before it goes, so the parents' finalizers find none.
    static void finalize(JSObjectRef object)
    {
        auto base = static_cast<ObjectWrapBase*>(JSObjectGetPrivate(object));
        if (base && base->m_class == &s_class) {
            JSObjectSetPrivate(object, nullptr);
            delete base;
        }
    }
};

template <typename ClassType>
const JsClassDefinition ObjectWrap<ClassType>::s_class = ClassType::definition();

} // namespace js

namespace jsc {
using js::ObjectWrap;
} // namespace jsc

} // namespace ombix

#endif
