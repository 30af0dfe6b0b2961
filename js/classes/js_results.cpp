/*
 * Exposes an object store result set to JavaScript as the class `Results`. Each script object owns
 * a ResultsData, which pairs the result set with the listeners registered on that very object. The
 * callbacks fetch it from their receiver and mostly delegate to helpers shared with other
 * collections, while element reads, indexOf and update are worked out here. Snapshots, filters and
 * sorts leave the receiver alone and return a new Results object with no listeners. Other code
 * enters through the functions at the end, which create instances, unwrap them and read single
 * elements.
 */
#include "js/classes/js_results.hpp"

#include "js/classes/js_collection.hpp"
#include "js/classes/js_json_form.hpp"
#include "js/value/js_collection_listeners.hpp"
#include "js/classes/js_collection_query.hpp"
#include "js/value/js_native_accessor.hpp"
#include "js/value/js_instances.hpp"
#include "js/sync/js_sync_subscription.hpp"
#include "js/jsc/jsc_class.hpp"
#include "js/jsc/jsc_heap.hpp"
#include "object-store/src/object.hpp"
#include "object-store/src/object_schema.hpp"
#include "object-store/src/results.hpp"
#include "object-store/src/sync/partial_sync.hpp"

#include <memory>
#include <utility>

namespace ombix {
namespace js {

namespace {
// Inside a namespace of its own: the other classes' files name their
// callbacks alike.
namespace results_class {

// The native half of a Results object, allocated in create_results_instance and handed to the
// wrapper.
struct ResultsData {
    explicit ResultsData(ombix::Results r)
        : results(std::move(r))
    {
    }
    ombix::Results results;
    // Declared last: the registrations end before the result set goes.
    CollectionListeners listeners;
};

// Declared ahead because the class definition names these callbacks as template arguments, while
// their bodies need Wrap, which in turn needs the class definition.
void get_length(JSContextRef, JSObjectRef, ReturnValue&);
void get_type(JSContextRef, JSObjectRef, ReturnValue&);
void get_optional(JSContextRef, JSObjectRef, ReturnValue&);
void get_index(JSContextRef, JSObjectRef, uint32_t, ReturnValue&);
void snapshot(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void filtered(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void sorted(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void is_valid(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void to_json(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void subscribe(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
template <AggregateFunc F>
void aggregate(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void add_listener(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void remove_listener(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void remove_all_listeners(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void index_of(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void update(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);

// Ties the script names to the callbacks. `length`, `type` and `optional` have getters only, and
// the index accessor has no setter, so elements are not written through this class.
struct ResultsClass : ClassDefinition<ResultsData, CollectionParent> {
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "Results";
        def.methods = {
            {"toJSON", wrap<to_json>},
            {"snapshot", wrap<snapshot>},
            {"filtered", wrap<filtered>},
            {"sorted", wrap<sorted>},
            {"isValid", wrap<is_valid>},
            {"subscribe", wrap<subscribe>},
            {"min", wrap<aggregate<AggregateFunc::min>>},
            {"max", wrap<aggregate<AggregateFunc::max>>},
            {"sum", wrap<aggregate<AggregateFunc::sum>>},
            {"avg", wrap<aggregate<AggregateFunc::avg>>},
            {"addListener", wrap<add_listener>},
            {"removeListener", wrap<remove_listener>},
            {"removeAllListeners", wrap<remove_all_listeners>},
            {"indexOf", wrap<index_of>},
            {"update", wrap<update>},
        };
        def.properties = {
            {"length", {wrap<get_length>}},
            {"type", {wrap<get_type>}},
            {"optional", {wrap<get_optional>}},
        };
        def.index_accessor = {wrap<get_index>, nullptr};
        return def;
    }
};

using Wrap = ObjectWrap<ResultsClass>;

// The checked way from receiver to native data, for callbacks a script can call on an object of
// its choice. A receiver without data becomes a JavaScript error instead of a null dereference.
ResultsData& data_of(JSContextRef ctx, JSObjectRef this_object)
{
    ResultsData* data = Wrap::get_internal(ctx, this_object);
    if (!data)
        throw std::runtime_error("Receiver holds no result set");
    return *data;
}

ombix::Results& results_of(JSContextRef ctx, JSObjectRef this_object)
{
    return data_of(ctx, this_object).results;
}

// In the class's own length and index callbacks, which run for every element
// a loop reads: no call into the engine to check the receiver.
ombix::Results& own_results_of(JSContextRef ctx, JSObjectRef this_object)
{
    ResultsData* data = Wrap::get_own_internal(ctx, this_object);
    if (!data)
        throw std::runtime_error("Receiver holds no result set");
    return data->results;
}

// The accessor of element reads: objects need the result set's object schema.
NativeAccessor accessor_for(JSContextRef ctx, const ombix::Results& results)
{
    // The table is tested before the schema is asked for, as a result set of objects may have no
    // table behind it. The accessor then has no schema, and read_results_element returns null for
    // objects. The accessor points at the schema of the result set, so it is made for immediate
    // use and not kept.
    const bool objects = base_type(results.get_type()) == PropertyType::Object && results.get_table();
    return NativeAccessor(ctx, results.get_ombix(), objects ? &results.get_object_schema() : nullptr);
}

void get_length(JSContextRef ctx, JSObjectRef this_object, ReturnValue& result)
{
    result.set(uint32_t(own_results_of(ctx, this_object).size()));
}

void get_type(JSContextRef ctx, JSObjectRef this_object, ReturnValue& result)
{
    // The nullable flag is stripped here and reported by `optional`, so a list of nullable strings
    // and one of plain strings have the same type.
    result.set(string_for_property_type(base_type(results_of(ctx, this_object).get_type())));
}

void get_optional(JSContextRef ctx, JSObjectRef this_object, ReturnValue& result)
{
    result.set(is_nullable(results_of(ctx, this_object).get_type()));
}

void get_index(JSContextRef ctx, JSObjectRef this_object, uint32_t index, ReturnValue& result)
{
    ombix::Results& results = own_results_of(ctx, this_object);
    NativeAccessor accessor = accessor_for(ctx, results);
    // The same reader serves native callers through read_results_element, so an element looks
    // alike whichever way it is reached.
    result.set(read_results_element(accessor, results, index));
}

// The copy keeps its rows when later writes change what the query matches. Rows deleted meanwhile
// stay in it as detached rows, which read as null.
void snapshot(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    args.validate_maximum(0);
    result.set(create_results_instance(ctx, results_of(ctx, this_object).snapshot()));
}

void filtered(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    result.set(create_results_instance(ctx, filtered_collection(ctx, results_of(ctx, this_object), args)));
}

void sorted(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    result.set(create_results_instance(ctx, sorted_collection(ctx, results_of(ctx, this_object), args)));
}

void is_valid(JSContextRef ctx, JSObjectRef this_object, Arguments&, ReturnValue& result)
{
    result.set(results_of(ctx, this_object).is_valid());
}

// Arguments are ignored on purpose: JSON.stringify calls toJSON with the key under which the value
// is found, so refusing arguments would break it.
void to_json(JSContextRef ctx, JSObjectRef this_object, Arguments&, ReturnValue& result)
{
    result.set(results_json(ctx, results_of(ctx, this_object)));
}

void subscribe(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    args.validate_maximum(1);
    util::Optional<std::string> name;
    // An explicitly passed undefined counts as one argument and goes through the string
    // validation; only a call without arguments leaves the name unset.
    if (args.size() == 1)
        name = ValueOps::validated_to_string(ctx, args[0]).str();
    partial_sync::Subscription subscription = partial_sync::subscribe(results_of(ctx, this_object), std::move(name));
    result.set(create_subscription_object(ctx, std::move(subscription)));
}

// The function is a template parameter because the class definition needs a separate callback for
// each of min, max, sum and avg, with nothing passed at run time to tell them apart.
template <AggregateFunc F>
void aggregate(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    result.set(aggregate_collection(ctx, results_of(ctx, this_object), F, args));
}

// Listeners belong to this script object and not to the query. One added here has to be removed
// through the same object, not through another Results with the same contents.
void add_listener(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    ResultsData& data = data_of(ctx, this_object);
    data.listeners.add(ctx, this_object, data.results, args);
}

void remove_listener(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    data_of(ctx, this_object).listeners.remove(ctx, args);
}

void remove_all_listeners(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    data_of(ctx, this_object).listeners.remove_all(args);
}

// Looks up a script value by the element type of the result set: primitives are converted and
// compared as native values, objects are first turned into a row. The exceptions for unsuitable
// objects are left to index_of, which decides what the script sees.
size_t find_in_results(ombix::Results& results, NativeAccessor& accessor, JSValueRef value)
{
    return visit_element_value(
        accessor, results.get_type(), value, [&](const auto& native) { return results.index_of(native); },
        [&](JSValueRef object) { return results.index_of(accessor.to_row(object, false, false)); });
}

// Gives the position of the first match, or -1. An object that belongs to no database cannot be an
// element, so it also gives -1, while a database object of another type is reported as an error.
void index_of(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    args.validate_maximum(1);
    ombix::Results& results = results_of(ctx, this_object);
    // Objects of any type are taken here: the result set tells another type apart.
    NativeAccessor accessor(ctx, results.get_ombix(), nullptr);
    size_t position;
    try {
        position = find_in_results(results, accessor, args[0]);
    }
    catch (const NonOmbixObjectException&) {
        return result.set(-1);
    }
    catch (const ombix::Results::IncorrectTableException&) {
        throw std::runtime_error("Object type does not match the type contained in result");
    }
    // Must be tested before the cast to 32 bits below, which would turn npos into something that
    // looks like a position.
    if (position == ombix::Results::npos)
        return result.set(-1);
    result.set(uint32_t(position));
}

// Assigns one value to a property of every object in the result set. Arguments, property and
// transaction are all checked before the first assignment. The transaction is the caller's:
// nothing here begins, commits or cancels it, so if an assignment throws, the rows already
// assigned stay changed until the caller rolls back.
void update(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    if (args.size() != 2)
        throw std::invalid_argument("Invalid arguments");
    const String name = ValueOps::validated_to_string(ctx, args[0], "property");
    ombix::Results& results = results_of(ctx, this_object);
    const std::string property_name = name.str();
    const bool objects = base_type(results.get_type()) == PropertyType::Object && results.get_table();
    // The objects made below point at the handle's own schema entry.
    const ObjectSchema* object_schema = objects ? &results.get_object_schema() : nullptr;
    // A result set of primitives, or one without a table, has no object schema and so ends here
    // with the same error as an unknown name.
    if (!object_schema || !object_schema->property_for_name(property_name))
        throw std::invalid_argument("No such property: " + property_name);
    SharedOmbix ombix = results.get_ombix();
    if (!ombix->is_in_transaction())
        throw std::runtime_error("Can only 'update' objects within a transaction.");
    // A live result set whose order or membership depends on the property
    // would move objects under the loop; a snapshot keeps the rows it began with.
    ombix::Results rows = results.snapshot();
    const size_t size = rows.size();
    // Runs from the last row to the first: for size 3 it visits 2, 1 and 0, and for size 0
    // nothing. The test comes before the decrement takes effect, so the unsigned index never wraps
    // inside the body.
    for (size_t i = size; i-- > 0;) {
        // The last object's constructor or assignment may have closed the handle.
        ombix->verify_open();
        const RowExpr row = rows.get(i);
        if (!row.get_table())
            continue; // deleted by an earlier assignment's side effects
        JSObjectRef object = create_object_instance(ctx, Object(ombix, *object_schema, row));
        // Goes through the script object, so the value gets the same conversion and checks as an
        // assignment written in JavaScript.
        ObjectOps::set_property(ctx, object, name, args[1]);
    }
}

} // namespace results_class
} // namespace

JSObjectRef create_results_constructor(JSContextRef ctx)
{
    return results_class::Wrap::create_constructor(ctx);
}

JSObjectRef create_results_instance(JSContextRef ctx, ombix::Results results)
{
    JSObjectRef instance =
        results_class::Wrap::create_instance(ctx, new results_class::ResultsData(std::move(results)));
    // Counts the fixed size of the wrapper and its data only; memory the result set allocates for
    // itself is not included.
    hold_native_memory(ctx, sizeof(results_class::Wrap) + sizeof(results_class::ResultsData));
    return instance;
}

// Gives null for values that are not Results objects, so callers can use it as a test. The class
// check comes first and also rejects non-objects, which makes the conversion below unable to fail.
// The pointer belongs to the script object and is valid only while that object lives.
const ombix::Results* results_of_instance(JSContextRef ctx, JSValueRef value)
{
    if (!JSValueIsObjectOfClass(ctx, value, results_class::Wrap::get_class()))
        return nullptr;
    const results_class::ResultsData* data =
        results_class::Wrap::get_internal(ctx, JSValueToObject(ctx, value, nullptr));
    return data ? &data->results : nullptr;
}

// Converts one element to a JavaScript value. The accessor is passed in so that a loop can use one
// for all its reads; for objects it must carry the object schema of the result set.
JSValueRef read_results_element(NativeAccessor& accessor, ombix::Results& results, size_t index)
{
    JSContextRef ctx = accessor.context();
    const PropertyType type = results.get_type();
    const bool nullable = is_nullable(type);
    // Takes an optional of whichever number type and gives null when it is empty. Integers become
    // doubles, so they are exact only up to 2^53: 9007199254740993 reads as 9007199254740992.
    auto number = [&](auto value) { return value ? JSValueMakeNumber(ctx, double(*value)) : JSValueMakeNull(ctx); };
    switch (base_type(type)) {
        case PropertyType::Bool: {
            // The type asked of the result set must match the column, so nullable and plain
            // columns are read through different template arguments, here and for the numbers
            // below.
            if (!nullable)
                return JSValueMakeBoolean(ctx, results.get<bool>(index));
            auto value = results.get<util::Optional<bool>>(index);
            return value ? JSValueMakeBoolean(ctx, *value) : JSValueMakeNull(ctx);
        }
        case PropertyType::Int:
            return nullable ? number(results.get<util::Optional<int64_t>>(index))
                            : JSValueMakeNumber(ctx, double(results.get<int64_t>(index)));
        case PropertyType::Float:
            return nullable ? number(results.get<util::Optional<float>>(index))
                            : JSValueMakeNumber(ctx, double(results.get<float>(index)));
        case PropertyType::Double:
            return nullable ? number(results.get<util::Optional<double>>(index))
                            : JSValueMakeNumber(ctx, results.get<double>(index));
        case PropertyType::String: {
            // StringData can itself be null, distinct from the empty string, so one read covers
            // nullable and plain strings.
            const StringData value = results.get<StringData>(index);
            return value.is_null() ? JSValueMakeNull(ctx) : ValueOps::from_string(ctx, value);
        }
        case PropertyType::Data:
            return accessor.from_native(results.get<BinaryData>(index));
        case PropertyType::Date:
            return accessor.from_native(results.get<Timestamp>(index));
        case PropertyType::Object: {
            const RowExpr row = results.get(index);
            // A row without a table is an object deleted since, which a snapshot still counts. It
            // reads as null, so the positions of the other elements do not shift.
            if (!row.get_table() || !accessor.object_schema())
                return JSValueMakeNull(ctx);
            auto object = std::make_unique<Object>(results.get_ombix(), *accessor.object_schema(), row);
            return create_object_instance(ctx, std::move(object));
        }
        default:
            throw std::runtime_error("'Any' type is unsupported");
    }
}

} // namespace js
} // namespace ombix
