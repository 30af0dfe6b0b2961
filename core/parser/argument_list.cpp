/*
 * Reads the values bound to a query's placeholders. The typed readers go through get, or straight
 * through at where they test the stored kind themselves, so the range check comes before the kind
 * check. The readers leave the list unchanged and can be called repeatedly and in any order.
 */
#include "core/parser/argument_list.hpp"

#include "core/util/format.hpp"

#include <stdexcept>

namespace ombix::query_builder {

const ArgumentList::Value& ArgumentList::at(size_t n) const
{
    const size_t count = m_values.size();
    if (n < count)
        return m_values[n];
    if (count == 0)
        throw std::out_of_range(util::format("Request for argument at index %1 but no arguments are provided", {n}));
    if (count == 1)
        throw std::out_of_range(
            util::format("Request for argument at index %1 but only 1 argument is provided ($0)", {n}));
    // At least two values exist here, so count - 1 is the last index: with 3 values, $3 reports $0
    // to $2.
    throw std::out_of_range(util::format("Request for argument at index %1 but only %2 arguments are provided ($0 to $%3)",
                                         {n, count, count - 1}));
}

template <class T>
const T& ArgumentList::get(size_t n, const char* kind) const
{
    // get_if matches the exact alternative and converts nothing, so a null read as a string ends
    // in the throw below.
    if (const T* value = std::get_if<T>(&at(n)))
        return *value;
    throw std::invalid_argument(util::format("Argument $%1 is not %2", {n, kind}));
}

bool ArgumentList::bool_for_argument(size_t n)
{
    return get<bool>(n, "a bool");
}

long long ArgumentList::long_for_argument(size_t n)
{
    return get<int64_t>(n, "an integer");
}

std::variant<long long, double> ArgumentList::number_for_argument(size_t n)
{
    // Integers are tried first so that they stay exact: 9007199254740993 has no double of its own.
    if (const int64_t* integer = std::get_if<int64_t>(&at(n)))
        return *integer;
    return get<double>(n, "a number");
}

StringData ArgumentList::string_for_argument(size_t n)
{
    return get<std::string>(n, "a string");
}

BinaryData ArgumentList::binary_for_argument(size_t n)
{
    // Refers to the bytes inside m_values, not to a local copy, so the pointer passed on outlives
    // this call.
    const std::string& bytes = get<Binary>(n, "binary data").bytes;
    return BinaryData(bytes.data(), bytes.size());
}

Timestamp ArgumentList::timestamp_for_argument(size_t n)
{
    return get<Timestamp>(n, "a timestamp");
}

size_t ArgumentList::object_index_for_argument(size_t n)
{
    return get<Object>(n, "an object").row;
}

const Table* ArgumentList::object_table_for_argument(size_t n)
{
    return get<Object>(n, "an object").table;
}

bool ArgumentList::is_argument_null(size_t n)
{
    // An index past the values throws from at instead of counting as null.
    return std::holds_alternative<null>(at(n));
}

} // namespace ombix::query_builder
