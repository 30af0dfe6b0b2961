#include "js/value/js_argument_converter.hpp"

#include "core/util/format.hpp"
#include "js/jsc/jsc_value.hpp"
#include "js/value/js_native_accessor.hpp"
#include "js/value/js_number_conversion.hpp"

#include <cmath>
#include <optional>
#include <stdexcept>

namespace ombix {
namespace js {

JSValueRef ArgumentConverter::at(size_t n) const
{
    if (n >= m_count) {
        if (m_count == 0)
            throw std::out_of_range(util::format("Request for argument at index %1 but no arguments are provided", {n}));
        if (m_count == 1)
            throw std::out_of_range(util::format("Request for argument at index %1 but only 1 argument is provided ($0)",
                                                 {n}));
        throw std::out_of_range(util::format(
            "Request for argument at index %1 but only %2 arguments are provided ($0 to $%3)", {n, m_count, m_count - 1}));
    }
    return m_values[n];
}

const char* ArgumentConverter::keep(const char* data, size_t size)
{
    util::StringBuffer& buffer = buffer_space.emplace_back();
    buffer.append(data, size);
    return buffer.data();
}

bool ArgumentConverter::bool_for_argument(size_t n)
{
    return m_accessor.to_native<bool>(at(n));
}

long long ArgumentConverter::long_for_argument(size_t n)
{
    // Refused as the query text refuses "priority == 2.5": a truncated
    // number would match rows for which the comparison does not hold.
    const JSValueRef value = at(n);
    if (const std::optional<int64_t> integer = exact_int64(m_accessor.to_native<double>(value)))
        return *integer;
    throw std::invalid_argument("Value '" + ValueOps::to_string(m_accessor.context(), value).str() +
                                "' not convertible to an integer.");
}

std::variant<long long, double> ArgumentConverter::number_for_argument(size_t n)
{
    // A JavaScript number is always a double, but a whole one is compared as
    // the integer it is, as in the query text: a float property would
    // otherwise see it rounded first (16777217 finding 16777216). -0 stays a
    // double for its sign; NaN and numbers beyond 64 bits stay doubles too.
    const double value = m_accessor.to_native<double>(at(n));
    if (!std::signbit(value) || value != 0) {
        if (const std::optional<int64_t> integer = exact_int64(value))
            return static_cast<long long>(*integer);
    }
    return value;
}

StringData ArgumentConverter::string_for_argument(size_t n)
{
    const StringData value = m_accessor.to_native<StringData>(at(n));
    if (value.is_null())
        return value;
    return StringData(keep(value.data(), value.size()), value.size());
}

BinaryData ArgumentConverter::binary_for_argument(size_t n)
{
    const BinaryData value = m_accessor.to_native<BinaryData>(at(n));
    if (value.is_null())
        return value;
    return BinaryData(keep(value.data(), value.size()), value.size());
}

Timestamp ArgumentConverter::timestamp_for_argument(size_t n)
{
    return m_accessor.to_native<Timestamp>(at(n));
}

size_t ArgumentConverter::object_index_for_argument(size_t n)
{
    return m_accessor.to_row(at(n), false, false).get_index();
}

const Table* ArgumentConverter::object_table_for_argument(size_t n)
{
    return m_accessor.to_row(at(n), false, false).get_table();
}

bool ArgumentConverter::is_argument_null(size_t n)
{
    JSValueRef value = at(n);
    JSContextRef ctx = m_accessor.context();
    return JSValueIsNull(ctx, value) || JSValueIsUndefined(ctx, value);
}

} // namespace js
} // namespace ombix
