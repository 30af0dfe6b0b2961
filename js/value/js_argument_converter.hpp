#ifndef OMBIX_JS_VALUE_JS_ARGUMENT_CONVERTER_HPP
#define OMBIX_JS_VALUE_JS_ARGUMENT_CONVERTER_HPP

// The values of a predicate's placeholders, read from the JavaScript arguments
// that follow the predicate: "$n" is extra argument n. Conversions never create
// objects. Lives on the stack for one query build on the JavaScript thread.

#include "core/parser/query_builder_arguments.hpp"
#include "js/jsc/jsc_forward.hpp"

#include <cstddef>

namespace ombix {
namespace js {

class NativeAccessor;

class ArgumentConverter final : public query_builder::Arguments {
public:
    /// `values` are the `count` extra arguments; `accessor` converts them.
    ArgumentConverter(NativeAccessor& accessor, const JSValueRef* values, size_t count) noexcept
        : m_accessor(accessor)
        , m_values(values)
        , m_count(count)
    {
    }

    // Each throws std::out_of_range naming the placeholder and the number of
    // arguments for a placeholder past them, and the accessor's type errors
    // for a value of another type; long_for_argument std::invalid_argument for
    // a number that is no whole number in the 64-bit range.
    bool bool_for_argument(size_t n) override;
    long long long_for_argument(size_t n) override;
    /// A JavaScript number is a double, integer or not.
    std::variant<long long, double> number_for_argument(size_t n) override;
    StringData string_for_argument(size_t n) override;
    BinaryData binary_for_argument(size_t n) override;
    Timestamp timestamp_for_argument(size_t n) override;
    /// A database object of the accessor's handle; "Ombix object is from
    /// another Ombix" and NonOmbixObjectException for other objects.
    size_t object_index_for_argument(size_t n) override;
    const Table* object_table_for_argument(size_t n) override;
    bool is_argument_null(size_t n) override;

private:
    NativeAccessor& m_accessor;
    const JSValueRef* m_values;
    size_t m_count;

    JSValueRef at(size_t n) const;
    /// A copy in buffer_space: the accessor's own buffer is reused by the
    /// next placeholder of the same kind while the first may still be read.
    const char* keep(const char* data, size_t size);
};

} // namespace js
} // namespace ombix

#endif
