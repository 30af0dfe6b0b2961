#ifndef OMBIX_PARSER_ARGUMENT_LIST_HPP
#define OMBIX_PARSER_ARGUMENT_LIST_HPP

// The values of a query's placeholders given from C++: "$n" is value n of the
// list. Strings and binary values are the list's own copies, so the list must
// outlive only the build of the query, not the values it was made from.

#include "core/parser/query_builder_arguments.hpp"
#include "core/util/null.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

namespace ombix::query_builder {

class ArgumentList final : public Arguments {
public:
    /// An object: a row of a table, the target a link is compared with.
    struct Object {
        const Table* table;
        size_t row;
    };
    /// Binary data, apart from a string.
    struct Binary {
        std::string bytes;
    };
    using Value = std::variant<null, bool, int64_t, double, std::string, Binary, Timestamp, Object>;

    ArgumentList() = default;
    ArgumentList(std::initializer_list<Value> values)
        : m_values(values)
    {
    }

    // Each throws std::out_of_range for a placeholder past the values and
    // std::invalid_argument for a value of another kind. An integer also
    // reads as a floating-point number; nothing else converts.
    bool bool_for_argument(size_t n) override;
    long long long_for_argument(size_t n) override;
    std::variant<long long, double> number_for_argument(size_t n) override;
    StringData string_for_argument(size_t n) override;
    BinaryData binary_for_argument(size_t n) override;
    Timestamp timestamp_for_argument(size_t n) override;
    size_t object_index_for_argument(size_t n) override;
    const Table* object_table_for_argument(size_t n) override;
    bool is_argument_null(size_t n) override;

private:
    std::vector<Value> m_values;

    const Value& at(size_t n) const;
    template <class T>
    const T& get(size_t n, const char* kind) const;
};

} // namespace ombix::query_builder

#endif
