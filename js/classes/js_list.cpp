/*
 * Presents a native list to JavaScript as an array-like class whose callbacks work on a ListData,
 * the list paired with its listeners. A callback fetches that data from its receiver through
 * data_of, which throws when there is none. Reads convert elements with a NativeAccessor, while
 * writes pass through write_element, which gives the list either a native value or a row.
 * Conversions can run JavaScript that shrinks the list or closes its handle, so the writing code
 * checks the handle again and takes sizes after them. Queries and aggregates go to the shared
 * collection code with the list's result set.
 */
#include "js/classes/js_list.hpp"

#include "js/classes/js_collection.hpp"
#include "js/classes/js_json_form.hpp"
#include "js/value/js_collection_listeners.hpp"
#include "js/classes/js_collection_query.hpp"
#include "js/value/js_native_accessor.hpp"
#include "js/value/js_instances.hpp"
#include "js/value/js_property_access.hpp"
#include "js/jsc/jsc_class.hpp"
#include "js/jsc/jsc_heap.hpp"
#include "core/util/format.hpp"
#include "object-store/src/list.hpp"
#include "object-store/src/object.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace ombix {
namespace js {

namespace {
// Inside a namespace of its own: the other classes' files name their
// callbacks alike.
namespace list_class {

struct ListData {
    explicit ListData(ombix::List l)
        : list(std::move(l))
    {
    }
    ombix::List list;
    // Declared last: the registrations end before the list goes.
    CollectionListeners listeners;
};

// Declared ahead of their bodies because ListClass::definition() names them as template arguments.
void get_length(JSContextRef, JSObjectRef, ReturnValue&);
void get_type(JSContextRef, JSObjectRef, ReturnValue&);
void get_optional(JSContextRef, JSObjectRef, ReturnValue&);
void get_index(JSContextRef, JSObjectRef, uint32_t, ReturnValue&);
bool set_index(JSContextRef, JSObjectRef, uint32_t, JSValueRef);
void push(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void pop(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void unshift(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void shift(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void splice(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void snapshot(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void filtered(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void sorted(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void is_valid(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void to_json(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void index_of(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
template <AggregateFunc F>
void aggregate(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void add_listener(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void remove_listener(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);
void remove_all_listeners(JSContextRef, JSObjectRef, Arguments&, ReturnValue&);

// Binds the callbacks to their JavaScript names. The three properties are given a getter alone,
// while the index accessor has both directions, so `list[0] = x` arrives in set_index.
struct ListClass : ClassDefinition<ListData, CollectionParent> {
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "List";
        def.methods = {
            {"toJSON", wrap<to_json>},
            {"push", wrap<push>},
            {"pop", wrap<pop>},
            {"unshift", wrap<unshift>},
            {"shift", wrap<shift>},
            {"splice", wrap<splice>},
            {"snapshot", wrap<snapshot>},
            {"filtered", wrap<filtered>},
            {"sorted", wrap<sorted>},
            {"isValid", wrap<is_valid>},
            {"indexOf", wrap<index_of>},
            {"min", wrap<aggregate<AggregateFunc::min>>},
            {"max", wrap<aggregate<AggregateFunc::max>>},
            {"sum", wrap<aggregate<AggregateFunc::sum>>},
            {"avg", wrap<aggregate<AggregateFunc::avg>>},
            {"addListener", wrap<add_listener>},
            {"removeListener", wrap<remove_listener>},
            {"removeAllListeners", wrap<remove_all_listeners>},
        };
        def.properties = {
            {"length", {wrap<get_length>}},
            {"type", {wrap<get_type>}},
            {"optional", {wrap<get_optional>}},
        };
        def.index_accessor = {wrap<get_index>, wrap<set_index>};
        return def;
    }
};

using Wrap = ObjectWrap<ListClass>;

// The reference points into the data held by the receiver's wrapper, so it must not be kept beyond
// the life of that JavaScript object.
ListData& data_of(JSContextRef ctx, JSObjectRef this_object)
{
    ListData* data = Wrap::get_internal(ctx, this_object);
    if (!data)
        throw std::runtime_error("Receiver holds no list");
    return *data;
}

ombix::List& list_of(JSContextRef ctx, JSObjectRef this_object)
{
    return data_of(ctx, this_object).list;
}

bool holds_objects(const ombix::List& list)
{
    return base_type(list.get_type()) == PropertyType::Object;
}

// A constructor or valueOf the list call ran may have closed the handle: that
// is reported as such before the list is touched.
void verify_open(const ombix::List& list)
{
    list.get_ombix()->verify_open();
}

// Values of the wrong type are refused before anything is written; every
// value passes for a list of objects, whose conversion refuses its own. The
// check may run a date's valueOf.
void check_value(JSContextRef ctx, const ombix::List& list, JSValueRef value)
{
    if (!holds_objects(list)) {
        check_list_element(ctx, list, value);
        verify_open(list);
    }
}

/// Converts `value` by the list's element type and hands it to `write`
/// (insert or set at a position). A database object of the list's handle goes
/// to the list as its row, which the list checks for type and liveness; any
/// other object makes a new one.
template <class Write>
void write_element(NativeAccessor& accessor, const ombix::List& list, JSValueRef value, Write&& write)
{
    // Values that are not objects go straight to `write`; objects come to the lambda, which ends
    // in `write` with a row. So `write` must accept native values and a RowExpr alike, which is
    // why the callers pass generic lambdas.
    visit_element_value(accessor, list.get_type(), value, write, [&](JSValueRef object) {
        const Object* existing = object_of_instance(accessor.context(), object);
        // A row index has a meaning only within the tables of its own handle, so an object of
        // another handle must not be passed on as a row. It takes the to_row path below.
        if (existing && existing->ombix() == accessor.ombix()) {
            // The list would refuse it too, without saying which list.
            const std::string& type = existing->get_object_type();
            if (type != list.get_object_schema().name)
                throw std::invalid_argument(util::format("Object of type (%1) does not match List type (%2) for %3",
                                                         {type, list.get_object_schema().name,
                                                          list.get_property_path()}));
            return write(RowExpr(existing->row().get_table(), existing->row().get_index()));
        }
        // The first flag is true because writing may make a new object; find_in_list passes false
        // there, as a search must not add rows.
        return write(accessor.to_row(object, true, false));
    });
}

// At `index`, or at the end when the list is shorter by then: a new
// object's conversion runs JavaScript (a getter of its values), which may
// shrink the list after the object was made.
void insert_element(NativeAccessor& accessor, ombix::List& list, size_t index, JSValueRef value)
{
    try {
        // The size is read inside the lambda, thus after the conversion has run. push passes npos,
        // which min brings down to the current size, an append. For unshift, a position of 2 in a
        // list that has shrunk to one element becomes 1.
        write_element(accessor, list, value,
                      [&](const auto& native) { list.insert(std::min(index, list.size()), native); });
    }
    catch (const TypeErrorException& e) {
        // splice checks no value beforehand: a list of values refuses one
        // as it converts it (a list of objects names itself in to_row).
        if (holds_objects(list))
            throw;
        throw TypeErrorException(std::string(e.what()) + " for " + list.get_property_path());
    }
}

void get_length(JSContextRef ctx, JSObjectRef this_object, ReturnValue& result)
{
    // JavaScript gets the length as a 32-bit number, the same width as the indexes the accessors
    // take.
    result.set(uint32_t(list_of(ctx, this_object).size()));
}

void get_type(JSContextRef ctx, JSObjectRef this_object, ReturnValue& result)
{
    result.set(string_for_property_type(base_type(list_of(ctx, this_object).get_type())));
}

void get_optional(JSContextRef ctx, JSObjectRef this_object, ReturnValue& result)
{
    result.set(is_nullable(list_of(ctx, this_object).get_type()));
}

void get_index(JSContextRef ctx, JSObjectRef this_object, uint32_t index, ReturnValue& result)
{
    const ombix::List& list = list_of(ctx, this_object);
    NativeAccessor accessor(ctx, list);
    result.set(read_list_element(accessor, list, index));
}

bool set_index(JSContextRef ctx, JSObjectRef this_object, uint32_t index, JSValueRef value)
{
    ombix::List& list = list_of(ctx, this_object);
    check_value(ctx, list, value);
    NativeAccessor accessor(ctx, list);
    // Unlike in insert_element the index is not clamped: it reaches the list as given, so an
    // assignment never turns into an append at another position.
    write_element(accessor, list, value, [&](const auto& native) { list.set(index, native); });
    return true;
}

void push(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    ombix::List& list = list_of(ctx, this_object);
    // A first pass over the arguments keeps the call whole for a list of values: push(1, "x") on a
    // list of integers is refused before the 1 is written. For a list of objects this pass refuses
    // nothing, and the conversion in the second loop judges the arguments one at a time.
    for (size_t i = 0; i < args.size(); ++i)
        check_value(ctx, list, args[i]);
    NativeAccessor accessor(ctx, list);
    for (size_t i = 0; i < args.size(); ++i)
        insert_element(accessor, list, ombix::List::npos, args[i]);
    // Read back from the list rather than computed from the argument count, since JavaScript run
    // by a conversion may have changed the list as well.
    result.set(uint32_t(list.size()));
}

void unshift(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    ombix::List& list = list_of(ctx, this_object);
    for (size_t i = 0; i < args.size(); ++i)
        check_value(ctx, list, args[i]);
    NativeAccessor accessor(ctx, list);
    // Inserting argument i at position i keeps the arguments in their order: unshift(a, b) on [c]
    // gives [a, c] and then [a, b, c]. Inserting each at 0 would reverse them.
    for (size_t i = 0; i < args.size(); ++i)
        insert_element(accessor, list, i, args[i]);
    result.set(uint32_t(list.size()));
}

// pop and shift: the element at `last ? size - 1 : 0`, removed.
void remove_end(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result, bool last)
{
    args.validate_maximum(0);
    ombix::List& list = list_of(ctx, this_object);
    const uint32_t size = uint32_t(list.size());
    if (size == 0) {
        // An empty list answers undefined, as an array does, but the transaction is still
        // demanded: a call outside one would otherwise go unnoticed whenever the list happens to
        // be empty. Returning here also keeps size - 1 below from wrapping around.
        list.verify_in_transaction();
        return result.set_undefined();
    }
    const size_t index = last ? size - 1 : 0;
    NativeAccessor accessor(ctx, list);
    // The element is read before the removal because afterwards the index names its successor or
    // nothing. Making the JavaScript value may run a constructor, hence the check of the handle
    // between the two steps.
    result.set(read_list_element(accessor, list, index));
    verify_open(list);
    list.remove(index);
}

void pop(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    remove_end(ctx, this_object, args, result, true);
}

void shift(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    remove_end(ctx, this_object, args, result, false);
}

// The limits are tested before the cast because converting a double outside the range of int64_t
// is undefined in C++. The upper literal rounds to 2^63 as a double, itself one too large, so the
// comparison has to be >= and not >. Infinity gives INT64_MAX, 2.7 gives 2 and -2.7 gives -2.
int64_t truncated(JSContextRef ctx, JSValueRef value)
{
    const double number = ValueOps::to_number(ctx, value);
    if (number >= 9223372036854775807.0)
        return INT64_MAX;
    if (number <= -9223372036854775808.0)
        return INT64_MIN;
    return int64_t(std::trunc(number));
}

void splice(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    ombix::List& list = list_of(ctx, this_object);
    // The arguments' valueOf may change the list, or close its handle.
    const int64_t start_argument = truncated(ctx, args[0]);
    // A missing count means everything from the start on: INT64_MAX is cut down to size - start
    // below.
    const int64_t count_argument = args.size() > 1 ? truncated(ctx, args[1]) : INT64_MAX;
    verify_open(list);
    const int64_t size = int64_t(list.size());
    // A start beyond the end becomes the end, and a negative one counts back from it, stopping at
    // 0. With five elements, 8 gives 5, -2 gives 3 and -9 gives 0. Even INT64_MIN is no trouble,
    // as adding a size that is not negative cannot overflow.
    int64_t start = std::min(start_argument, size);
    if (start < 0)
        start = std::max(size + start, int64_t(0));
    // start now lies between 0 and size, so size - start is never negative. With five elements and
    // a start of 3, a count of 10 becomes 2 and a count of -1 becomes 0.
    const int64_t count = std::min(std::max(count_argument, int64_t(0)), size - start);

    NativeAccessor accessor(ctx, list);
    // Each removed value goes into the array as it is made: the collector
    // sees no value that only C++ memory holds.
    JSObjectRef removed = ObjectOps::make_array(ctx, 0, nullptr);
    // The position stays at start while the loop runs, since a removal moves the later elements
    // down by one: splice(1, 2) on [a, b, c, d] takes b, then c, and leaves [a, d]. The counter i
    // serves as the index in the returned array.
    for (uint32_t i = 0; i < uint32_t(count); ++i) {
        ObjectOps::set_property(ctx, removed, i, read_list_element(accessor, list, size_t(start)));
        verify_open(list);
        list.remove(size_t(start));
    }
    // The values to insert begin at the third argument, so j = 2 lands on start, j = 3 on start +
    // 1, and they keep their order in front of the elements that followed the removed ones.
    for (size_t j = 2; j < args.size(); ++j)
        insert_element(accessor, list, size_t(start) + j - 2, args[j]);
    result.set(removed);
}

void snapshot(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    args.validate_maximum(0);
    result.set(create_results_instance(ctx, list_of(ctx, this_object).snapshot()));
}

void filtered(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    // The arguments are passed on unread; filtered_collection checks them, and its result becomes
    // a JavaScript object separate from this list.
    result.set(create_results_instance(ctx, filtered_collection(ctx, list_of(ctx, this_object).as_results(), args)));
}

void sorted(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    result.set(create_results_instance(ctx, sorted_collection(ctx, list_of(ctx, this_object).as_results(), args)));
}

void is_valid(JSContextRef ctx, JSObjectRef this_object, Arguments&, ReturnValue& result)
{
    result.set(list_of(ctx, this_object).is_valid());
}

void to_json(JSContextRef ctx, JSObjectRef this_object, Arguments&, ReturnValue& result)
{
    result.set(list_json(ctx, list_of(ctx, this_object)));
}

size_t find_in_list(const ombix::List& list, NativeAccessor& accessor, JSValueRef value)
{
    return visit_element_value(
        accessor, list.get_type(), value, [&](const auto& native) { return list.find(native); },
        [&](JSValueRef object) {
            // A deleted object is simply not in the list.
            const Object* existing = object_of_instance(accessor.context(), object);
            if (existing && existing->ombix() == accessor.ombix() && !existing->is_valid())
                return ombix::List::npos;
            // A plain JavaScript object has no row to look for; the refusal thrown here is what
            // index_of catches and reports as -1.
            return list.find(accessor.to_row(object, false, false));
        });
}

void index_of(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    args.validate_maximum(1);
    const ombix::List& list = list_of(ctx, this_object);
    // Objects of any type are taken here: the list tells another type apart.
    NativeAccessor accessor(ctx, list.get_ombix(), nullptr);
    size_t position;
    try {
        position = find_in_list(list, accessor, args[0]);
    }
    catch (const NonOmbixObjectException&) {
        // An object that is not a database object cannot be an element, so this counts as not
        // found. Other exceptions pass through to the caller.
        return result.set(-1);
    }
    // npos has to be turned into -1 before the cast below, which would make a large positive
    // position of it.
    if (position == ombix::List::npos)
        return result.set(-1);
    result.set(uint32_t(position));
}

// One body serves min, max, sum and avg, with F fixed where the method table names it. The result
// set is a local variable because aggregate_collection takes a non-const reference, to which a
// temporary cannot bind.
template <AggregateFunc F>
void aggregate(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue& result)
{
    ombix::Results results = list_of(ctx, this_object).as_results();
    result.set(aggregate_collection(ctx, results, F, args));
}

void add_listener(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    ListData& data = data_of(ctx, this_object);
    // Registrations are kept in the data of this JavaScript object. Another object made for the
    // same list has listeners of its own, so removing through one leaves those of the other in
    // place.
    data.listeners.add(ctx, this_object, data.list, args);
}

void remove_listener(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    data_of(ctx, this_object).listeners.remove(ctx, args);
}

void remove_all_listeners(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    data_of(ctx, this_object).listeners.remove_all(args);
}

} // namespace list_class
} // namespace

JSObjectRef create_list_constructor(JSContextRef ctx)
{
    return list_class::Wrap::create_constructor(ctx);
}

// Takes the list by value and moves it into a new ListData, which is handed over to the instance.
JSObjectRef create_list_instance(JSContextRef ctx, ombix::List list)
{
    JSObjectRef instance = list_class::Wrap::create_instance(ctx, new list_class::ListData(std::move(list)));
    // Accounts for the native side of the instance, wrapper and data together, which the collector
    // does not see in the JavaScript object itself.
    hold_native_memory(ctx, sizeof(list_class::Wrap) + sizeof(list_class::ListData));
    return instance;
}

// Gives null for a value of another class and for an instance without data. The class is tested
// first because get_internal takes the object to be one of this class. The pointer belongs to the
// instance, so the caller must keep that JavaScript object alive while using it.
const ombix::List* list_of_instance(JSContextRef ctx, JSValueRef value)
{
    if (!JSValueIsObjectOfClass(ctx, value, list_class::Wrap::get_class()))
        return nullptr;
    // No exception slot is needed: the value is known to be an object by now, so the conversion
    // cannot fail.
    const list_class::ListData* data = list_class::Wrap::get_internal(ctx, JSValueToObject(ctx, value, nullptr));
    return data ? &data->list : nullptr;
}

} // namespace js
} // namespace ombix
