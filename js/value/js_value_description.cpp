// How values are shown in error messages.

#include "js/value/js_errors.hpp"
#include "js/value/js_native_accessor.hpp"
#include "js/value/js_instances.hpp"
#include "js/value/js_property_access.hpp"
#include "js/jsc/jsc_object.hpp"
#include "js/jsc/jsc_value.hpp"
#include "object-store/src/object.hpp"
#include "object-store/src/object_schema.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace ombix {
namespace js {

// The database objects being described, outermost first. Links may lead back
// to an object already on the path, and chains of objects or nested arrays
// may be arbitrarily deep: both end in a short form.
struct NativeAccessor::DescribePath {
    static constexpr size_t max_depth = 8;
    std::vector<std::pair<const Table*, size_t>> objects;
    size_t depth = 0;
};

void NativeAccessor::describe_value(JSValueRef value, std::string& out)
{
    DescribePath path;
    describe(value, out, path);
}

std::string NativeAccessor::describe_value(JSValueRef value)
{
    std::string out;
    describe_value(value, out);
    return out;
}

void NativeAccessor::describe(JSValueRef value, std::string& out, DescribePath& path)
{
    if (JSValueIsNull(m_ctx, value)) {
        out += "null";
        return;
    }
    if (JSValueIsUndefined(m_ctx, value)) {
        out += "undefined";
        return;
    }
    if (JSValueIsString(m_ctx, value)) {
        out += '\'';
        out += ValueOps::to_string(m_ctx, value).str();
        out += '\'';
        return;
    }
    if (ValueOps::is_array(m_ctx, value)) {
        if (path.depth == DescribePath::max_depth) {
            out += "[...]";
            return;
        }
        JSObjectRef array = ValueOps::to_object(m_ctx, value);
        const uint32_t length = ObjectOps::validated_get_length(m_ctx, array);
        ++path.depth;
        out += '[';
        for (uint32_t i = 0; i < length; ++i) {
            if (i)
                out += ", ";
            describe(ObjectOps::get_property(m_ctx, array, i), out, path);
        }
        out += ']';
        --path.depth;
        return;
    }
    if (const Object* object = object_of_instance(m_ctx, value)) {
        out += object->get_object_type();
        const std::pair<const Table*, size_t> key(object->row().get_table(), object->row().get_index());
        // A deleted object has no values left to show.
        if (!object->is_valid() || path.depth == DescribePath::max_depth ||
            std::find(path.objects.begin(), path.objects.end(), key) != path.objects.end())
            return;
        const ObjectSchema& schema = object->get_object_schema();
        path.objects.push_back(key);
        ++path.depth;
        out += '{';
        bool first = true;
        for (const Property& property : schema.persisted_properties) {
            if (!first)
                out += ", ";
            first = false;
            describe(read_property(*this, *object, property), out, path);
        }
        out += '}';
        --path.depth;
        path.objects.pop_back();
        return;
    }
    out += ValueOps::to_string(m_ctx, value).str();
}

TypeErrorException NativeAccessor::property_type_error(const std::string& object_type, const Property& property,
                                                       JSValueRef value)
{
    // The type words come first: a property of type any has none, and fails here.
    std::string message = type_string(property);
    message = object_type + "." + property.name + " must be of type '" + message + "', got '" +
              ValueOps::engine_type_name(m_ctx, value) + "' (";
    describe_value(value, message);
    message += ")";
    // Text is accepted for binary, so the type alone would not say what was wrong.
    if (base_type(property.type) == PropertyType::Data && !is_array(property.type) && JSValueIsString(m_ctx, value))
        message += ", which is not Base64 text with its '=' padding";
    return TypeErrorException(message);
}

} // namespace js
} // namespace ombix
