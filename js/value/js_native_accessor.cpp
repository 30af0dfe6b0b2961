/*
 * Converts JavaScriptCore values to database values and back, one at a time. The scalar
 * conversions build on each other: the integer and float forms go through the double one, and the
 * optional forms test for null before handing over to the plain ones. Strings and binaries are
 * copied into the accessor's buffers and returned as views. to_row turns an object into a row,
 * either by accepting an existing database object or by calling create_object, which converts the
 * properties through the same accessor. Where a conversion may have run JavaScript, the handle is
 * checked again before the result is used.
 */
#include "js/value/js_native_accessor.hpp"

#include "core/util/base64.hpp"
#include "core/util/format.hpp"
#include "js/value/js_instances.hpp"
#include "js/value/js_number_conversion.hpp"
#include "js/value/js_object_creation.hpp"
#include "js/jsc/jsc_object.hpp"
#include "js/jsc/jsc_value.hpp"
#include "object-store/src/list.hpp"
#include "object-store/src/object.hpp"
#include "object-store/src/object_schema.hpp"
#include "object-store/src/results.hpp"
#include "object-store/src/schema.hpp"

#include <cmath>
#include <utility>

namespace ombix {
namespace js {

namespace {

// Points into the schema held by the handle, without a copy; null when the type is not found. The
// handle itself must not be null.
const ObjectSchema* schema_entry(const SharedOmbix& ombix, const std::string& object_type)
{
    const ombix::Schema& schema = ombix->schema();
    auto it = schema.find(object_type);
    return it == schema.end() ? nullptr : &*it;
}

// The text of a string value into `out`; a value of another type fails as
// the validated conversions do.
void string_into(JSContextRef ctx, JSValueRef value, JSType type, std::string& out)
{
    // Tested before the engine call, which would otherwise turn the number 5 into "5" or run an
    // object's toString.
    if (type != kJSTypeString)
        throw TypeErrorException("Property", "string", ValueOps::to_string(ctx, value));
    JSValueRef exception = nullptr;
    JSStringRef str = JSValueToStringCopy(ctx, value, &exception);
    // Has to precede the use of `str`: the engine returns no string when the conversion throws.
    check_exception(ctx, exception);
    assign_utf8(str, out);
    JSStringRelease(str);
}

// After a conversion that may have run JavaScript (valueOf, a getter, a
// user's ArrayBuffer.isView): a handle closed there is reported as closed
// before its tables are touched.
void verify_still_open(const SharedOmbix& ombix)
{
    // An accessor may have been made without a handle, and then there is nothing to check.
    if (ombix)
        ombix->verify_open();
}

// The view of a binary buffer: never the null view, even when empty.
BinaryData view_of(const std::vector<char>& buffer)
{
    // An empty vector's data() may be a null pointer, which would make the view a null one. The
    // byte is static so that its address outlives the call.
    static const char empty = 0;
    return buffer.empty() ? BinaryData(&empty, 0) : BinaryData(buffer.data(), buffer.size());
}

} // namespace

NonOmbixObjectException::NonOmbixObjectException()
    : std::logic_error("Object is not a Ombix object")
{
}

// Leaves m_property and m_list null, so refusals cannot name a property.
NativeAccessor::NativeAccessor(JSContextRef ctx, SharedOmbix ombix, const ObjectSchema* object_schema) noexcept
    : m_ctx(ctx)
    , m_ombix(std::move(ombix))
    , m_object_schema(object_schema)
{
}

// Keeps the address of `list`, which must outlive the accessor. The object schema is asked for
// only when the elements are objects.
NativeAccessor::NativeAccessor(JSContextRef ctx, const List& list)
    : m_ctx(ctx)
    , m_ombix(list.get_ombix())
    , m_object_schema(base_type(list.get_type()) == PropertyType::Object ? &list.get_object_schema() : nullptr)
    , m_list(&list)
{
}

// schema_entry reads m_ombix, which is declared, and so initialised, before m_object_schema. The
// parent's buffers are not taken over: converting a link's target leaves the parent's views
// intact. `property` is kept by address and must outlive the accessor.
NativeAccessor::NativeAccessor(const NativeAccessor& parent, const Property& property)
    : m_ctx(parent.m_ctx)
    , m_ombix(parent.m_ombix)
    , m_object_schema(schema_entry(m_ombix, property.object_type))
    , m_owner_schema(parent.m_object_schema)
    , m_property(&property)
{
}

template <>
double NativeAccessor::to_native(JSValueRef value)
{
    // Only a number met by an accessor that can name its property is handled below, so that the
    // NaN message can carry the path. The rest goes to the shared validation.
    if (!names_property() || !JSValueIsNumber(m_ctx, value))
        return ValueOps::validated_to_number(m_ctx, value, "Property");
    const double number = JSValueToNumber(m_ctx, value, nullptr);
    if (std::isnan(number))
        throw std::invalid_argument("Value 'NaN' not convertible to a number for " + property_path());
    return number;
}

template <>
int64_t NativeAccessor::to_native(JSValueRef value)
{
    // Fractions are cut toward zero (-2.7 gives -2) and 1e300 gives the largest int64_t. NaN has
    // been refused by then, so it is not stored as 0.
    return clamp_to_int64(to_native<double>(value));
}

template <>
float NativeAccessor::to_native(JSValueRef value)
{
    return narrow_to_float(to_native<double>(value));
}

template <>
bool NativeAccessor::to_native(JSValueRef value)
{
    return ValueOps::validated_to_boolean(m_ctx, value, "Property");
}

template <>
util::Optional<int64_t> NativeAccessor::to_native(JSValueRef value)
{
    // Null has to be caught here, as the plain conversion has no null case.
    if (is_null_or_undefined(m_ctx, value))
        return util::none;
    return to_native<int64_t>(value);
}

template <>
util::Optional<bool> NativeAccessor::to_native(JSValueRef value)
{
    if (is_null_or_undefined(m_ctx, value))
        return util::none;
    return to_native<bool>(value);
}

template <>
util::Optional<float> NativeAccessor::to_native(JSValueRef value)
{
    if (is_null_or_undefined(m_ctx, value))
        return util::none;
    return to_native<float>(value);
}

template <>
util::Optional<double> NativeAccessor::to_native(JSValueRef value)
{
    if (is_null_or_undefined(m_ctx, value))
        return util::none;
    return to_native<double>(value);
}

template <>
StringData NativeAccessor::to_native(JSValueRef value)
{
    return to_string_data(value, JSValueGetType(m_ctx, value));
}

StringData NativeAccessor::to_string_data(JSValueRef value, JSType type)
{
    return to_string_data(value, type, m_string_buffer);
}

StringData NativeAccessor::to_string_data(JSValueRef value, JSType type, std::string& buffer)
{
    // A null view, distinct from the empty string, whose view has size 0 but a non-null pointer.
    if (type == kJSTypeNull || type == kJSTypeUndefined)
        return StringData();
    string_into(m_ctx, value, type, buffer);
    return StringData(buffer.data(), buffer.size());
}

template <>
BinaryData NativeAccessor::to_native(JSValueRef value)
{
    const JSType type = JSValueGetType(m_ctx, value);
    if (type == kJSTypeNull || type == kJSTypeUndefined)
        return BinaryData();
    if (type != kJSTypeString) {
        ValueOps::validated_to_binary(m_ctx, value, m_binary_buffer);
        // Checked after the conversion, since that is what may have closed the handle.
        verify_still_open(m_ombix);
        return view_of(m_binary_buffer);
    }
    // The text goes through a buffer of its own: a string view handed out
    // before stays valid.
    std::string text;
    string_into(m_ctx, value, type, text);
    // Sized for the decoder to write into, then cut to the bytes really decoded: "aGk=" leaves 2.
    m_binary_buffer.resize(util::base64_decoded_size(text.size()));
    // Stays empty when the padding test fails or the decoder refuses the text, so both end in the
    // same exception.
    util::Optional<size_t> size;
    if (util::is_padded_base64(text.data(), text.size()))
        size = util::base64_decode(text.data(), text.size(), m_binary_buffer.data(), m_binary_buffer.size());
    if (!size)
        throw std::runtime_error("Attempting to populate BinaryData from string that is not valid base64");
    m_binary_buffer.resize(*size);
    return view_of(m_binary_buffer);
}

template <>
Timestamp NativeAccessor::to_native(JSValueRef value)
{
    if (is_null_or_undefined(m_ctx, value))
        return Timestamp(null{});
    // A string is converted to a date; any other value has to pass the validated conversion.
    JSObjectRef date = JSValueIsString(m_ctx, value) ? ValueOps::to_date(m_ctx, value)
                                                     : ValueOps::validated_to_date(m_ctx, value);
    // An invalid date's time value is NaN, which the number conversion refuses.
    const double milliseconds = ValueOps::to_number(m_ctx, date);
    verify_still_open(m_ombix);
    // 1234.5 ms becomes 1 s and 234000000 ns.
    return timestamp_from_milliseconds(milliseconds);
}

std::string NativeAccessor::property_path() const
{
    // Told which property refused a value: an object given several links and
    // lists would not say which one was wrong.
    if (!m_property)
        return m_list ? m_list->get_property_path() : std::string();
    // Gives "Task.tags", or just "tags" when the parent had no object schema.
    return (m_owner_schema ? m_owner_schema->name + "." : std::string()) + m_property->name;
}

RowExpr NativeAccessor::to_row(JSValueRef value, bool create, bool update)
{
    JSObjectRef object;
    try {
        object = ValueOps::validated_to_object(m_ctx, value);
    }
    catch (const TypeErrorException&) {
        // With no property to name, the original exception passes on unchanged.
        if (!names_property())
            throw;
        // Named on the refusal's path alone: a link converts on every write.
        throw TypeErrorException(
            util::format("JS value must be of type 'object', got (%1) for %2",
                         {ValueOps::to_string(m_ctx, value).str(), property_path()}));
    }
    if (const Object* existing = object_of_instance(m_ctx, object)) {
        // Compares handles: an object of a different handle is not linked directly, and with
        // `create` goes on to be copied below.
        if (existing->ombix() == m_ombix) {
            // The row alone is handed on, so it must be alive and of the
            // expected type: a row position of another table would link
            // whatever object sits at that position.
            existing->verify_attached();
            const std::string& type = existing->get_object_type();
            if (m_object_schema && type != m_object_schema->name)
                throw std::invalid_argument(
                    util::format("Object of type (%1) does not match the expected type (%2)%3",
                                 {type, m_object_schema->name, names_property() ? " for " + property_path() : ""}));
            return RowExpr(existing->row().get_table(), existing->row().get_index());
        }
        if (!create)
            throw std::runtime_error("Ombix object is from another Ombix");
    }
    else if (!create) {
        throw NonOmbixObjectException();
    }
    // create_object dereferences the schema without a test, so a missing one must stop here.
    if (!m_object_schema)
        throw std::logic_error("No object type to create an object of");
    // An object of another handle is copied through its property values.
    const std::unique_ptr<Object> created = create_object(*this, object, update);
    // `created` ends with this call; the table and the index are all that is handed on.
    return RowExpr(created->row().get_table(), created->row().get_index());
}

JSValueRef NativeAccessor::from_native(Timestamp value)
{
    if (value.is_null())
        return JSValueMakeNull(m_ctx);
    // Anything below a millisecond is dropped: 1 s and 234567890 ns becomes 1234 ms.
    return ObjectOps::make_date(m_ctx, JSValueMakeNumber(m_ctx, milliseconds_from_timestamp(value)));
}

JSValueRef NativeAccessor::from_native(BinaryData value)
{
    // Only a null view becomes null; an empty one goes on to from_binary with size 0.
    if (value.is_null())
        return JSValueMakeNull(m_ctx);
    return ValueOps::from_binary(m_ctx, value.data(), value.size());
}

JSValueRef NativeAccessor::from_native(Object&& value)
{
    return create_object_instance(m_ctx, std::move(value));
}

JSValueRef NativeAccessor::from_native(const List& value)
{
    return create_list_instance(m_ctx, value);
}

JSValueRef NativeAccessor::from_native(const Results& value)
{
    return create_results_instance(m_ctx, value);
}

} // namespace js
} // namespace ombix
