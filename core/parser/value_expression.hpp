#ifndef OMBIX_PARSER_VALUE_EXPRESSION_HPP
#define OMBIX_PARSER_VALUE_EXPRESSION_HPP

#include "core/parser/predicate.hpp"

#include <functional>
#include <string>

namespace ombix {

class Query;
class Table;

namespace query_builder {
class Arguments;
}

namespace parser {

/// A literal or a numbered placeholder on one side of a comparison. Keeps
/// pointers only: the parsed expression, the arguments and the query must
/// outlive it.
struct ValueExpression {
    ValueExpression(Query& query, query_builder::Arguments* arguments, const Expression* value);

    /// The null literal, or a placeholder whose argument is null.
    bool is_null() const;

    const Expression* value;
    query_builder::Arguments* arguments;
    /// The query's table at the time of the call.
    std::function<Table*()> table_getter;
};

/// The decimal integer at the front of `text` (white space before it and a
/// sign allowed, anything after the number ignored). Throws
/// std::invalid_argument "Cannot convert string '%1'" when there is none or it
/// does not fit.
int string_to_int(const std::string& text);

} // namespace parser
} // namespace ombix

#endif
