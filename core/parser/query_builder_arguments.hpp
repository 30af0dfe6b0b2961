#ifndef OMBIX_PARSER_QUERY_BUILDER_ARGUMENTS_HPP
#define OMBIX_PARSER_QUERY_BUILDER_ARGUMENTS_HPP

#include "core/timestamp.hpp"
#include "core/util/buffer.hpp"
#include "core/util/binary_data.hpp"
#include "core/util/string_data.hpp"

#include <cstddef>
#include <list>
#include <variant>

namespace ombix {
class Table;
}

namespace ombix::query_builder {

/// The values of a query's numbered placeholders ("$0", "$1", ...), which the
/// caller of a query build supplies. Each operation takes the placeholder's
/// number; whatever it throws for a number without argument or an argument of
/// another type reaches the caller of the build unchanged.
class Arguments {
public:
    virtual ~Arguments() = default;

    virtual bool bool_for_argument(size_t n) = 0;
    /// An argument compared with an integer: one that holds a fraction or lies
    /// beyond the range is refused, never rounded, as the query text refuses
    /// such a literal ("priority == 2.5").
    virtual long long long_for_argument(size_t n) = 0;
    /// An argument compared with a float or double: the number as the caller
    /// gave it, so that an integer keeps every digit.
    virtual std::variant<long long, double> number_for_argument(size_t n) = 0;
    virtual StringData string_for_argument(size_t n) = 0;
    virtual BinaryData binary_for_argument(size_t n) = 0;
    virtual Timestamp timestamp_for_argument(size_t n) = 0;
    /// The row of the object given as argument, in its table.
    virtual size_t object_index_for_argument(size_t n) = 0;
    /// The table of the object given as argument.
    virtual const Table* object_table_for_argument(size_t n) = 0;
    virtual bool is_argument_null(size_t n) = 0;

    /// The bytes of the string and binary literals read while building a
    /// query: the conditions copy them, so they only have to last the build.
    /// A list, so that a buffer never moves once a view of it is handed out.
    std::list<util::StringBuffer> buffer_space;
};

} // namespace ombix::query_builder

#endif
