// Binary values: ArrayBuffer, typed arrays and DataView to bytes, and bytes to
// a new ArrayBuffer.

#include "js/jsc/jsc_object.hpp"
#include "js/jsc/jsc_value.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ombix {
namespace js {

namespace {

struct ByteRange {
    JSObjectRef buffer;
    size_t offset;
    size_t length;
};

JSObjectRef array_buffer_constructor(JSContextRef ctx)
{
    static const String name("ArrayBuffer");
    return ObjectOps::validated_get_constructor(ctx, ContextOps::get_global_object(ctx), name);
}

bool is_view(JSContextRef ctx, JSObjectRef object)
{
    static const String is_view_name("isView");
    JSObjectRef is_view_function =
        ValueOps::validated_to_function(ctx, ObjectOps::get_property(ctx, array_buffer_constructor(ctx), is_view_name));
    JSValueRef argument = object;
    return ValueOps::to_boolean(ctx, FunctionOps::call(ctx, is_view_function, nullptr, 1, &argument));
}

size_t array_buffer_size(JSContextRef ctx, JSObjectRef buffer)
{
    JSValueRef exception = nullptr;
    const size_t size = JSObjectGetArrayBufferByteLength(ctx, buffer, &exception);
    check_exception(ctx, exception);
    return size;
}

// The range a view covers, as the engine itself keeps it.
ByteRange typed_array_range(JSContextRef ctx, JSObjectRef view)
{
    JSValueRef exception = nullptr;
    ByteRange range{JSObjectGetTypedArrayBuffer(ctx, view, &exception), 0, 0};
    check_exception(ctx, exception);
    range.offset = JSObjectGetTypedArrayByteOffset(ctx, view, &exception);
    check_exception(ctx, exception);
    range.length = JSObjectGetTypedArrayByteLength(ctx, view, &exception);
    check_exception(ctx, exception);
    return range;
}

// A view without a typed-array type (a DataView) names its range through its
// properties. Values that do not describe a range of an ArrayBuffer are handed
// to the engine's Uint8Array constructor, which refuses them as JavaScript
// would, or makes a real view whose range the engine then gives.
ByteRange view_range(JSContextRef ctx, JSObjectRef view)
{
    static const String buffer_name("buffer");
    static const String offset_name("byteOffset");
    static const String length_name("byteLength");
    JSObjectRef buffer = ObjectOps::validated_get_property(ctx, view, buffer_name);
    JSValueRef offset = ObjectOps::get_property(ctx, view, offset_name);
    JSValueRef length = ObjectOps::get_property(ctx, view, length_name);
    if (JSValueGetTypedArrayType(ctx, buffer, nullptr) == kJSTypedArrayTypeArrayBuffer &&
        JSValueIsNumber(ctx, offset) && JSValueIsNumber(ctx, length)) {
        const double o = JSValueToNumber(ctx, offset, nullptr);
        const double l = JSValueToNumber(ctx, length, nullptr);
        const double size = double(array_buffer_size(ctx, buffer));
        if (o >= 0 && l >= 0 && o == std::trunc(o) && l == std::trunc(l) && o + l <= size)
            return {buffer, size_t(o), size_t(l)};
    }
    static const String uint8_name("Uint8Array");
    JSObjectRef uint8 = ObjectOps::validated_get_constructor(ctx, ContextOps::get_global_object(ctx), uint8_name);
    const JSValueRef arguments[] = {buffer, offset, length};
    return typed_array_range(ctx, FunctionOps::construct(ctx, uint8, 3, arguments));
}

void copy_range(JSContextRef ctx, const ByteRange& range, std::vector<char>& out)
{
    out.resize(range.length);
    if (range.length == 0)
        return;
    JSValueRef exception = nullptr;
    auto bytes = static_cast<const char*>(JSObjectGetArrayBufferBytesPtr(ctx, range.buffer, &exception));
    check_exception(ctx, exception);
    // A detached buffer has no bytes and a length of zero; the range was
    // checked against the length.
    if (!bytes || range.offset + range.length > array_buffer_size(ctx, range.buffer)) {
        out.clear();
        return;
    }
    std::memcpy(out.data(), bytes + range.offset, range.length);
}

[[noreturn]] void throw_not_binary()
{
    throw std::runtime_error("Can only convert ArrayBuffer and TypedArray objects to binary");
}

} // namespace

bool ValueOps::is_binary(JSContextRef ctx, JSValueRef v)
{
    if (!JSValueIsObject(ctx, v))
        return false;
    const JSTypedArrayType type = JSValueGetTypedArrayType(ctx, v, nullptr);
    if (type != kJSTypedArrayTypeNone)
        return true;
    return is_view(ctx, to_object(ctx, v));
}

namespace {

// Copies the bytes of a binary value into `out`; false, with `out` untouched,
// for any other value. The kind is found once, without a second view test.
bool copy_binary(JSContextRef ctx, JSValueRef v, std::vector<char>& out)
{
    if (!JSValueIsObject(ctx, v))
        return false;
    JSObjectRef object = ValueOps::to_object(ctx, v);
    switch (JSValueGetTypedArrayType(ctx, v, nullptr)) {
        case kJSTypedArrayTypeArrayBuffer:
            copy_range(ctx, {object, 0, array_buffer_size(ctx, object)}, out);
            return true;
        case kJSTypedArrayTypeNone:
            if (!is_view(ctx, object))
                return false;
            copy_range(ctx, view_range(ctx, object), out);
            return true;
        default:
            copy_range(ctx, typed_array_range(ctx, object), out);
            return true;
    }
}

} // namespace

void ValueOps::to_binary(JSContextRef ctx, JSValueRef v, std::vector<char>& out)
{
    if (!copy_binary(ctx, v, out))
        throw_not_binary();
}

void ValueOps::validated_to_binary(JSContextRef ctx, JSValueRef v, std::vector<char>& out, const char* name)
{
    if (!copy_binary(ctx, v, out))
        throw TypeErrorException(name, "binary", to_string(ctx, v));
}

JSObjectRef ValueOps::from_binary(JSContextRef ctx, const char* data, size_t size)
{
    // The engine frees the copy with the buffer; one byte is allocated for an
    // empty buffer so that the pointer is never null.
    void* copy = std::malloc(size ? size : 1);
    if (!copy)
        throw std::bad_alloc();
    if (size)
        std::memcpy(copy, data, size);
    JSValueRef exception = nullptr;
    JSObjectRef buffer = JSObjectMakeArrayBufferWithBytesNoCopy(
        ctx, copy, size, [](void* bytes, void*) { std::free(bytes); }, nullptr, &exception);
    // On failure the copy is left to the engine, which may already own it.
    check_exception(ctx, exception);
    return buffer;
}

} // namespace js
} // namespace ombix
