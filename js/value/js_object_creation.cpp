#include "js/value/js_object_creation.hpp"

#include "core/table/table.hpp"
#include "core/util/format.hpp"
#include "js/value/js_instances.hpp"
#include "js/value/js_native_accessor.hpp"
#include "js/value/js_number_conversion.hpp"
#include "js/value/js_ombix_delegate.hpp"
#include "js/value/js_property_access.hpp"
#include "js/jsc/jsc_object.hpp"
#include "js/jsc/jsc_value.hpp"
#include "object-store/src/list.hpp"
#include "object-store/src/object_schema.hpp"
#include "object-store/src/object_store.hpp"
#include "sync/object.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

namespace ombix {
namespace js {

namespace {

// Every engine call takes the engine's lock, which costs more than most
// conversions: a value's type is asked once and handed on.

// The value `values` carries for `property` (null when it has none), and its
// type: present means found by the engine's has-property test, inherited
// ones included, so a present undefined counts and is type-tested like any
// value.
JSValueRef value_from_object(NativeAccessor& accessor, JSObjectRef values, const Property& property, JSType& type)
{
    JSContextRef ctx = accessor.context();
    const String& name = property_name(property);
    JSValueRef value = ObjectOps::get_property(ctx, values, name);
    type = JSValueGetType(ctx, value);
    // Only an undefined value needs the second look.
    if (type == kJSTypeUndefined && !JSObjectHasProperty(ctx, values, name))
        return nullptr;
    if (!fits_property_type(ctx, value, type, property.type, property.object_type))
        throw accessor.property_type_error(accessor.object_schema()->name, property, value);
    return value;
}

// The validated conversions, for a value whose type is known. NaN is a
// number to the type check, so its refusal names the property here.
double number_of(JSContextRef ctx, JSValueRef value, JSType type, const Object& object, const Property& property)
{
    if (type != kJSTypeNumber)
        return ValueOps::validated_to_number(ctx, value, "Property");
    const double number = JSValueToNumber(ctx, value, nullptr);
    if (std::isnan(number))
        throw std::invalid_argument("Value 'NaN' not convertible to a number for " + object.get_object_type() + "." +
                                    property.name);
    return number;
}

bool boolean_of(JSContextRef ctx, JSValueRef value, JSType type)
{
    return type == kJSTypeBoolean ? ValueOps::to_boolean(ctx, value)
                                  : ValueOps::validated_to_boolean(ctx, value, "Property");
}

JSValueRef default_value(const NativeAccessor& accessor, const Property& property)
{
    OmbixDelegate* delegate = delegate_of(*accessor.ombix());
    if (!delegate)
        return nullptr;
    auto type = delegate->m_type_defaults.find(accessor.object_schema()->name);
    if (type == delegate->m_type_defaults.end())
        return nullptr;
    auto value = type->second.find(property.name);
    return value == type->second.end() ? nullptr : value->second.get();
}

// A key for a message that quotes it: a string's text, else the key as
// messages describe values.
std::string key_text(NativeAccessor& accessor, JSValueRef key)
{
    if (JSValueIsString(accessor.context(), key))
        return ValueOps::to_string(accessor.context(), key).str();
    return accessor.describe_value(key);
}

// An integer key as given, refused as the query text refuses "id == 2.5": a
// truncated key would name another object than the one asked for.
int64_t integer_key(NativeAccessor& accessor, const Property& primary_key, JSValueRef value)
{
    JSContextRef ctx = accessor.context();
    auto type = [&] { return accessor.object_schema() ? accessor.object_schema()->name : std::string(); };
    double number;
    if (JSValueIsNumber(ctx, value)) {
        // Named as objectForPrimaryKey names it: the accessor of a link would
        // name the link, not the key.
        number = JSValueToNumber(ctx, value, nullptr);
        if (std::isnan(number))
            throw std::invalid_argument(util::format(
                "Value 'NaN' not convertible to a number for the primary key '%1.%2'.", {type(), primary_key.name}));
    }
    else {
        number = accessor.to_native<double>(value);
    }
    if (const std::optional<int64_t> key = exact_int64(number))
        return *key;
    throw std::invalid_argument(util::format("Value '%1' not convertible to an integer for the primary key '%2.%3'.",
                                             {ValueOps::to_string(ctx, value).str(), type(), primary_key.name}));
}

util::Optional<int64_t> nullable_integer_key(NativeAccessor& accessor, const Property& primary_key, JSValueRef value)
{
    if (is_null_or_undefined(accessor.context(), value))
        return util::none;
    return integer_key(accessor, primary_key, value);
}

// A new row holding the key, in a table whose key column is indexed.
size_t create_with_primary_key(NativeAccessor& accessor, Group& group, Table& table, const Property& primary_key,
                               JSValueRef value)
{
    sync::TableInfoCache cache(group);
    if (base_type(primary_key.type) == PropertyType::String)
        return sync::create_object_with_primary_key(cache, table, accessor.to_native<StringData>(value));
    return sync::create_object_with_primary_key(cache, table, nullable_integer_key(accessor, primary_key, value));
}

// JavaScript that a conversion runs (a getter, valueOf, a user's
// ArrayBuffer.isView) may close the handle or end its transaction: checked
// before the next write, which would touch a table that is gone.
void verify_writable(const Ombix& ombix)
{
    ombix.verify_open();
    ombix.verify_in_write();
}

// The object's table for a write, looked up once the value is converted.
Table& table_for_write(const Object& object)
{
    verify_writable(*object.ombix());
    object.verify_attached();
    return *object.row().get_table();
}

// The handles an object is being made in on this thread, innermost last (a
// link's target is made inside its origin's creation).
thread_local std::vector<const Ombix*> handles_in_creation;

struct CreationScope {
    explicit CreationScope(const Ombix& ombix)
    {
        handles_in_creation.push_back(&ombix);
    }
    ~CreationScope()
    {
        handles_in_creation.pop_back();
    }
    CreationScope(const CreationScope&) = delete;
    CreationScope& operator=(const CreationScope&) = delete;
};

// A handle opened with these settings writes through a sync history.
bool has_sync_history(const Ombix::Config& config) noexcept
{
    return config.sync_config || config.force_sync_history;
}

void write_properties(Object& object, NativeAccessor& accessor, JSObjectRef values, bool created, bool skip_primary,
                      bool update);
void store_value(Object& object, NativeAccessor& accessor, const Property& property, JSValueRef value, JSType type,
                 bool update, bool is_default);

void assign_list(Object& object, NativeAccessor& accessor, const Property& property, JSValueRef value,
                 bool update)
{
    JSContextRef ctx = accessor.context();
    List list(object.ombix(), *object.row().get_table(), property.table_column, object.row().get_index());
    // Read before the list is emptied: `value` may be a view of this very list.
    std::vector<Protected<JSValueRef>> elements;
    if (const List* given = list_of_instance(ctx, value)) {
        if (*given == list)
            return;
        NativeAccessor given_accessor(ctx, *given);
        const size_t count = given->size();
        elements.reserve(count);
        for (size_t i = 0; i < count; ++i)
            elements.emplace_back(ctx, read_list_element(given_accessor, *given, i));
    }
    else if (!is_null_or_undefined(ctx, value)) {
        JSObjectRef array = ValueOps::validated_to_object(ctx, value);
        const uint32_t count = ObjectOps::validated_get_length(ctx, array);
        elements.reserve(count);
        for (uint32_t i = 0; i < count; ++i)
            elements.emplace_back(ctx, ObjectOps::get_property(ctx, array, i));
    }
    table_for_write(object);
    list.remove_all();
    NativeAccessor element_accessor(accessor, property);
    for (const Protected<JSValueRef>& element : elements)
        list_add(element_accessor, list, element, update);
}

} // namespace

JSObjectRef array_to_property_object(JSContextRef ctx, const ObjectSchema& object_schema, JSObjectRef array)
{
    const auto& properties = object_schema.persisted_properties;
    if (ObjectOps::validated_get_length(ctx, array) != properties.size())
        throw std::runtime_error("Array must contain values for all object properties");
    JSObjectRef object = JSObjectMake(ctx, nullptr, nullptr);
    for (uint32_t i = 0; i < properties.size(); ++i)
        ObjectOps::set_property(ctx, object, property_name(properties[i]), ObjectOps::get_property(ctx, array, i));
    return object;
}

size_t row_for_primary_key(NativeAccessor& accessor, const Table& table, const Property& primary_key,
                           JSValueRef value)
{
    JSContextRef ctx = accessor.context();
    const bool nullable = is_nullable(primary_key.type);
    if (!nullable && is_null_or_undefined(ctx, value))
        throw std::logic_error("Invalid null value for non-nullable primary key.");
    const size_t col = primary_key.table_column;
    if (base_type(primary_key.type) == PropertyType::String)
        return table.find_first_string(col, accessor.to_native<StringData>(value));
    if (nullable) {
        util::Optional<int64_t> key = nullable_integer_key(accessor, primary_key, value);
        return key ? table.find_first_int(col, *key) : table.find_first_null(col);
    }
    return table.find_first_int(col, integer_key(accessor, primary_key, value));
}

void verify_no_object_in_creation(const Ombix& ombix, const char* action)
{
    if (std::find(handles_in_creation.begin(), handles_in_creation.end(), &ombix) != handles_in_creation.end())
        throw std::logic_error(util::format("Cannot %1 a write transaction while an object is being created in it.",
                                            {action}));
}

std::unique_ptr<Object> create_object(NativeAccessor& accessor, JSObjectRef values, bool update)
{
    JSContextRef ctx = accessor.context();
    const SharedOmbix& ombix = accessor.ombix();
    const ObjectSchema& object_schema = *accessor.object_schema();
    verify_writable(*ombix);
    const CreationScope creating(*ombix);
    Group& group = ombix->read_group();
    TableRef table = ObjectStore::table_for_object_type(group, object_schema.name);
    if (!table)
        throw std::runtime_error("Table does not exist. Object type: " + object_schema.name);

    bool created = true;
    bool skip_primary = true;
    size_t row;
    const Property* primary_key = object_schema.primary_key.empty()
                                      ? nullptr
                                      : object_schema.property_for_name(object_schema.primary_key);
    if (primary_key) {
        JSType key_type = kJSTypeUndefined;
        JSValueRef key = value_from_object(accessor, values, *primary_key, key_type);
        if (!key)
            key = default_value(accessor, *primary_key);
        if (!key) {
            if (!is_nullable(primary_key->type))
                throw MissingPropertyValueException(object_schema.name, primary_key->name);
            key = JSValueMakeNull(ctx);
        }
        verify_writable(*ombix);
        row = row_for_primary_key(accessor, *table, *primary_key, key);
        if (row != Table::npos && update) {
            created = false;
        }
        else if (row != Table::npos) {
            if (!ombix->is_in_migration())
                throw std::logic_error(util::format(
                    "Attempting to create an object of type '%1' with an existing primary key value '%2'.",
                    {object_schema.name, key_text(accessor, key)}));
            // Duplicates are allowed until the migration ends, when the
            // object store checks the keys.
            row = table->size();
            table->insert_empty_row(row);
            skip_primary = false;
        }
        else {
            row = create_with_primary_key(accessor, group, *table, *primary_key, key);
        }
    }
    else if (has_sync_history(ombix->config())) {
        sync::TableInfoCache cache(group);
        row = sync::create_object(cache, *table);
    }
    else {
        // Appended as sync::create_object does without a sync history, where
        // no object identity is given: asking the group for its replication
        // costs more than the append for every object.
        row = table->size();
        table->insert_empty_row(row);
    }

    auto object = std::make_unique<Object>(ombix, object_schema, RowExpr(table.get(), row));
    try {
        write_properties(*object, accessor, values, created, skip_primary, update);
    }
    catch (...) {
        // A refused value leaves no half-made object behind, also in a
        // transaction the caller goes on with. A handle that JavaScript
        // closed meanwhile threw its write away with the object.
        if (created && object->is_valid() && ombix->is_in_transaction())
            table->move_last_over(object->row().get_index());
        throw;
    }
    // A property absent after all (a proxy's trap) writes nothing, which
    // checks nothing.
    verify_writable(*ombix);
    if (object_schema.name == "__User" && ombix->is_partial()) {
        object->ensure_user_in_everyone_role();
        object->ensure_private_role();
    }
    return object;
}

namespace {

void write_properties(Object& object, NativeAccessor& accessor, JSObjectRef values, bool created, bool skip_primary,
                      bool update)
{
    JSContextRef ctx = accessor.context();
    const ObjectSchema& object_schema = object.get_object_schema();
    for (const Property& property : object_schema.persisted_properties) {
        if (skip_primary && property.name == object_schema.primary_key)
            continue;
        JSType type = kJSTypeUndefined;
        JSValueRef property_value = value_from_object(accessor, values, property, type);
        if (!created && !property_value)
            continue;
        bool is_default = false;
        if (!property_value) {
            property_value = default_value(accessor, property);
            if (property_value)
                type = JSValueGetType(ctx, property_value);
            is_default = true;
        }
        const bool optional = is_nullable(property.type) || is_array(property.type);
        if (!optional && (!property_value || is_null_or_undefined(type)))
            throw MissingPropertyValueException(object_schema.name, property.name);
        if (property_value)
            store_value(object, accessor, property, property_value, type, update, is_default);
    }
}

void store_value(Object& object, NativeAccessor& accessor, const Property& property, JSValueRef value, JSType type,
                 bool update, bool is_default)
{
    JSContextRef ctx = accessor.context();
    const size_t col = property.table_column;
    const PropertyType base = base_type(property.type);

    if (is_nullable(property.type) && is_null_or_undefined(type)) {
        Table& table = table_for_write(object);
        const size_t row = object.row().get_index();
        if (base == PropertyType::Object) {
            // A null default leaves a new link empty without recording a write.
            if (!is_default)
                table.set_link(col, row, Table::npos);
        }
        else {
            table.set_null(col, row, is_default);
        }
        return;
    }
    if (base == PropertyType::LinkingObjects)
        throw ReadOnlyPropertyException(object.get_object_schema().name, property.name);
    if (is_array(property.type))
        return assign_list(object, accessor, property, value, update);

    // Each value is converted before the table is looked up: a conversion may
    // run JavaScript.
    switch (base) {
        case PropertyType::Int: {
            const int64_t number = clamp_to_int64(number_of(ctx, value, type, object, property));
            return table_for_write(object).set_int(col, object.row().get_index(), number, is_default);
        }
        case PropertyType::Bool: {
            const bool flag = boolean_of(ctx, value, type);
            return table_for_write(object).set_bool(col, object.row().get_index(), flag, is_default);
        }
        case PropertyType::String: {
            // Stored before anything else converts, so one buffer serves the
            // thread: the accessor's own would be allocated for every object.
            thread_local std::string text;
            const StringData string = accessor.to_string_data(value, type, text);
            return table_for_write(object).set_string(col, object.row().get_index(), string, is_default);
        }
        case PropertyType::Data: {
            const BinaryData binary = accessor.to_native<BinaryData>(value);
            return table_for_write(object).set_binary(col, object.row().get_index(), binary, is_default);
        }
        case PropertyType::Date: {
            const Timestamp timestamp = accessor.to_native<Timestamp>(value);
            return table_for_write(object).set_timestamp(col, object.row().get_index(), timestamp, is_default);
        }
        case PropertyType::Float: {
            const float number = narrow_to_float(number_of(ctx, value, type, object, property));
            return table_for_write(object).set_float(col, object.row().get_index(), number, is_default);
        }
        case PropertyType::Double: {
            const double number = number_of(ctx, value, type, object, property);
            return table_for_write(object).set_double(col, object.row().get_index(), number, is_default);
        }
        case PropertyType::Object: {
            NativeAccessor link_accessor(accessor, property);
            const size_t target = link_accessor.to_row(value, true, update).get_index();
            return table_for_write(object).set_link(col, object.row().get_index(), target, is_default);
        }
        default:
            throw std::logic_error("not supported");
    }
}

} // namespace

void store_property(Object& object, NativeAccessor& accessor, const Property& property, JSValueRef value,
                    bool update, bool is_default)
{
    store_value(object, accessor, property, value, JSValueGetType(accessor.context(), value), update, is_default);
}

void assign_property(Object& object, NativeAccessor& accessor, const Property& property, JSValueRef value,
                     bool update)
{
    const SharedOmbix& ombix = object.ombix();
    ombix->verify_open();
    object.verify_attached();
    ombix->verify_in_write();
    if (property.is_primary && !ombix->is_in_migration())
        throw std::logic_error("Cannot modify primary key '" + object.get_object_type() + "." + property.name +
                               "' after creation");
    store_property(object, accessor, property, value, update, false);
}

} // namespace js
} // namespace ombix
