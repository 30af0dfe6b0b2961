/*
 * Turns the JavaScript arguments of filter, sort and aggregate calls into operations on a Results.
 * Each entry point converts its arguments before it calls the collection: filtering passes query
 * text with a converter for the remaining arguments, sorting builds a list of key paths with
 * directions, and aggregation resolves a property name to a column. Unsuitable arguments are
 * reported by exceptions.
 */
#include "js/classes/js_collection_query.hpp"

#include "core/util/format.hpp"
#include "js/value/js_argument_converter.hpp"
#include "js/value/js_native_accessor.hpp"
#include "js/jsc/jsc_arguments.hpp"
#include "js/jsc/jsc_exception.hpp"
#include "js/jsc/jsc_object.hpp"
#include "object-store/src/object_schema.hpp"
#include "object-store/src/query_text.hpp"
#include "object-store/src/results.hpp"

#include <string>
#include <utility>
#include <vector>

namespace ombix {
namespace js {

namespace {

bool holds_objects(const Results& collection)
{
    return base_type(collection.get_type()) == PropertyType::Object;
}

std::string key_path_of(JSContextRef ctx, JSValueRef value)
{
    return ValueOps::validated_to_string(ctx, value).str();
}

// Appends one sort key as a pair of key path and ascending flag. A bare value is a key path in
// ascending order; an array is read as key path, then reverse. So 'age' gives ("age", true) and
// ['age', true] gives ("age", false).
void add_descriptor(JSContextRef ctx, JSValueRef element, std::vector<std::pair<std::string, bool>>& key_paths)
{
    if (!ValueOps::is_array(ctx, element)) {
        key_paths.emplace_back(key_path_of(ctx, element), true);
        return;
    }
    JSObjectRef descriptor = ValueOps::to_object(ctx, element);
    std::string key_path = key_path_of(ctx, ObjectOps::get_property(ctx, descriptor, 0));
    const bool reverse = ValueOps::validated_to_boolean(ctx, ObjectOps::get_property(ctx, descriptor, 1));
    key_paths.emplace_back(std::move(key_path), !reverse);
}

// Converts an aggregate's result to a JavaScript value. Numbers become doubles, so an integer
// beyond 2^53 in magnitude may be rounded. Binary and timestamp values go through the accessor,
// and a type without a case throws.
JSValueRef mixed_value(NativeAccessor& accessor, const Mixed& value)
{
    JSContextRef ctx = accessor.context();
    switch (value.get_type()) {
        case type_Int:
            return JSValueMakeNumber(ctx, double(value.get_int()));
        case type_Bool:
            return JSValueMakeBoolean(ctx, value.get_bool());
        case type_String:
            return ValueOps::from_string(ctx, value.get_string());
        case type_Binary:
            return accessor.from_native(value.get_binary());
        case type_Timestamp:
            return accessor.from_native(value.get_timestamp());
        case type_Float:
            return JSValueMakeNumber(ctx, double(value.get_float()));
        case type_Double:
            return JSValueMakeNumber(ctx, value.get_double());
        default:
            throw std::invalid_argument("Value not convertible.");
    }
}

} // namespace

Results filtered_collection(JSContextRef ctx, const Results& collection, const Arguments& args)
{
    if (!holds_objects(collection))
        throw std::runtime_error("Filtering non-object Lists and Results is not yet implemented.");
    const std::string predicate = ValueOps::validated_to_string(ctx, args[0], "predicate").str();
    // Placeholders name objects of any type (a link's target), so the accessor
    // expects none in particular; the query builder checks the table.
    NativeAccessor accessor(ctx, collection.get_ombix(), nullptr);
    std::vector<JSValueRef> extra;
    // The size test keeps the unsigned subtraction from wrapping round when there are no
    // arguments.
    extra.reserve(args.size() > 1 ? args.size() - 1 : 0);
    for (size_t i = 1; i < args.size(); ++i)
        extra.push_back(args[i]);
    // The predicate is left out, so args[1] is the converter's element 0. The converter gets a raw
    // pointer into the vector, which must therefore not be resized from here on.
    ArgumentConverter converter(accessor, extra.data(), extra.size());
    return filtered(collection, predicate, &converter);
}

Results sorted_collection(JSContextRef ctx, const Results& collection, const Arguments& args)
{
    args.validate_maximum(2);
    // Any other value would be taken for its truth: 'asc' would sort descending.
    const bool reverse_given = args.size() > 1 && !ValueOps::is_undefined(ctx, args[1]);
    // An array as first argument skips this check because the branch for arrays refuses a second
    // argument with its own message. An explicit undefined counts as left out here.
    if (reverse_given && !ValueOps::is_array(ctx, args[0]) && !ValueOps::is_boolean(ctx, args[1]))
        throw TypeErrorException("sorted(keyPath, reverse): reverse must be a boolean (true sorts descending) or left "
                                 "out, got (" + ValueOps::to_string(ctx, args[1]).str() + ")");
    std::vector<std::pair<std::string, bool>> key_paths;
    if (args.size() == 0) {
        // "self" sorts by the elements themselves. No arguments means ascending; a lone boolean is
        // taken as reverse, so sorted(true) yields ("self", false).
        key_paths.emplace_back("self", true);
    }
    else if (ValueOps::is_array(ctx, args[0])) {
        if (args.size() > 1)
            throw std::invalid_argument("Second argument is not allowed if passed an array of sort descriptors");
        JSObjectRef array = ValueOps::to_object(ctx, args[0]);
        const uint32_t length = ObjectOps::validated_get_length(ctx, array);
        key_paths.reserve(length);
        for (uint32_t i = 0; i < length; ++i) {
            // Tells a hole from a stored element: ['name', , 'age'] has length 3 but no index 1,
            // and throws instead of reading undefined as a key path. The length is read once, so
            // elements that a getter removes during the loop are caught here too.
            if (!JSObjectHasProperty(ctx, array, String(std::to_string(i))))
                throw std::out_of_range("Object missing expected property: " + std::to_string(i));
            add_descriptor(ctx, ObjectOps::get_property(ctx, array, i), key_paths);
        }
    }
    else if (ValueOps::is_boolean(ctx, args[0])) {
        key_paths.emplace_back("self", !ValueOps::to_boolean(ctx, args[0]));
    }
    else {
        std::string key_path = key_path_of(ctx, args[0]);
        const bool reverse = reverse_given && ValueOps::to_boolean(ctx, args[1]);
        // The pair stores ascending, the opposite of the argument: sorted('age', true) yields
        // ("age", false), and sorted('age') yields ("age", true).
        key_paths.emplace_back(std::move(key_path), !reverse);
    }
    // The descriptors' getters may have closed the handle.
    if (const SharedOmbix& ombix = collection.get_ombix())
        ombix->verify_open();
    return collection.sort(key_paths);
}

JSValueRef aggregate_collection(JSContextRef ctx, Results& collection, AggregateFunc func, const Arguments& args)
{
    // Stays 0 for a collection of plain values, which has no property to choose and so accepts no
    // arguments. For objects the first argument must name a property of their schema.
    size_t column = 0;
    if (holds_objects(collection)) {
        const std::string name = ValueOps::validated_to_string(ctx, args[0]).str();
        const ObjectSchema& object_schema = collection.get_object_schema();
        const Property* property = object_schema.property_for_name(name);
        if (!property)
            throw std::invalid_argument(
                util::format("Property '%1' does not exist on object '%2'", {name, object_schema.name}));
        column = property->table_column;
    }
    else {
        args.validate_maximum(0);
    }
    NativeAccessor accessor(ctx, collection.get_ombix(), nullptr);
    util::Optional<Mixed> value;
    switch (func) {
        case AggregateFunc::min:
            value = collection.min(column);
            break;
        case AggregateFunc::max:
            value = collection.max(column);
            break;
        case AggregateFunc::sum:
            value = collection.sum(column);
            break;
        // The average is an optional double and not a Mixed, so this case returns directly instead
        // of sharing the conversion below.
        case AggregateFunc::avg: {
            const util::Optional<double> average = collection.average(column);
            return average ? JSValueMakeNumber(ctx, *average) : JSValueMakeUndefined(ctx);
        }
    }
    // An aggregate that yields no value becomes undefined, not null or zero.
    return value ? mixed_value(accessor, *value) : JSValueMakeUndefined(ctx);
}

} // namespace js
} // namespace ombix
