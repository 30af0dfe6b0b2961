#include "core/parser/value_expression.hpp"

#include "core/parser/query_builder_arguments.hpp"
#include "core/query/query.hpp"
#include "core/util/format.hpp"

#include <locale>
#include <sstream>
#include <stdexcept>

namespace ombix::parser {

ValueExpression::ValueExpression(Query& query, query_builder::Arguments* args, const Expression* expression)
    : value(expression)
    , arguments(args)
    , table_getter([&query] {
        return query.get_table().get();
    })
{
}

bool ValueExpression::is_null() const
{
    switch (value->kind) {
        case Expression::Kind::Null:
            return true;
        case Expression::Kind::Argument:
            return arguments->is_argument_null(size_t(string_to_int(value->text)));
        default:
            return false;
    }
}

int string_to_int(const std::string& text)
{
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    int result;
    in >> result;
    if (in.fail())
        throw std::invalid_argument(util::format("Cannot convert string '%1'", {text}));
    return result;
}

} // namespace ombix::parser
