/*
 * Feeds placeholder values to the query builder from a vector of variants, where a value's
 * position is its placeholder number. The typed accessors go through get, which first has at check
 * the index and then checks the kind held. A missing index therefore throws std::out_of_range and
 * a wrong kind std::invalid_argument, so tests can tell the two apart.
 */
#ifndef OMBIX_TEST_PARSER_TEST_ARGUMENTS_HPP
#define OMBIX_TEST_PARSER_TEST_ARGUMENTS_HPP

#include "core/parser/query_builder_arguments.hpp"

#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace ombix::test {

// The table pointer is borrowed, so the table has to outlive the arguments.
struct ObjectArg {
    const Table* table;
    size_t row;
};
using Arg = std::variant<std::monostate, bool, long long, double, std::string, Timestamp, ObjectArg>;

// Placeholders over C++ values; a value of another kind is refused, except
// that an integer also reads as a floating-point number, as a binding's
// numbers do.
class TestArguments final : public query_builder::Arguments {
public:
    explicit TestArguments(std::vector<Arg> values)
        : m_values(std::move(values))
    {
    }
    bool bool_for_argument(size_t n) override { return get<bool>(n); }
    long long long_for_argument(size_t n) override { return get<long long>(n); }
    std::variant<long long, double> number_for_argument(size_t n) override
    {
        // Integers are tried first and stay integers: 3 is returned as long long 3, not as 3.0.
        if (const long long* integer = std::get_if<long long>(&at(n)))
            return *integer;
        return get<double>(n);
    }
    StringData string_for_argument(size_t n) override { return get<std::string>(n); }
    BinaryData binary_for_argument(size_t n) override
    {
        // A reference into m_values, so the pointer passed on stays good only while this object
        // lives.
        const std::string& s = get<std::string>(n);
        return BinaryData(s.data(), s.size());
    }
    Timestamp timestamp_for_argument(size_t n) override { return get<Timestamp>(n); }
    size_t object_index_for_argument(size_t n) override { return get<ObjectArg>(n).row; }
    const Table* object_table_for_argument(size_t n) override { return get<ObjectArg>(n).table; }
    // Null is the monostate alternative; an index past the end throws instead of reading as null.
    bool is_argument_null(size_t n) override { return std::holds_alternative<std::monostate>(at(n)); }

private:
    std::vector<Arg> m_values;
    const Arg& at(size_t n)
    {
        if (n >= m_values.size())
            throw std::out_of_range("no argument " + std::to_string(n));
        return m_values[n];
    }
    template <class T>
    const T& get(size_t n)
    {
        const Arg& a = at(n);
        if (!std::holds_alternative<T>(a))
            throw std::invalid_argument("argument " + std::to_string(n) + " has another type");
        return std::get<T>(a);
    }
};

} // namespace ombix::test

#endif
