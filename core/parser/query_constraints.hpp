#ifndef OMBIX_PARSER_QUERY_CONSTRAINTS_HPP
#define OMBIX_PARSER_QUERY_CONSTRAINTS_HPP

#include "core/parser/predicate.hpp"
#include "core/query/query.hpp"
#include "core/query/query_columns.hpp"

#include <stdexcept>

// The last step of a comparison: one operator between two operands, or an
// operand and a constant, becomes one condition of the query. A refused
// operator throws std::logic_error before anything is added.

namespace ombix {

namespace parser {
struct PropertyExpression;
}

namespace query_builder {

class Arguments;
using Operator = parser::Predicate::Operator;
using OperatorOption = parser::Predicate::OperatorOption;

/// Calls `f` with the condition `op` stands for (In as Equal); `mirrored`
/// swaps the ordered conditions, for a constant written right of its operand.
/// Throws std::logic_error "Unsupported operator for numeric queries.".
template <class F>
decltype(auto) with_numeric_condition(Operator op, bool mirrored, F&& f)
{
    switch (op) {
        case Operator::Equal:
        case Operator::In:
            return f(Equal());
        case Operator::NotEqual:
            return f(NotEqual());
        case Operator::LessThan:
            return mirrored ? f(Greater()) : f(Less());
        case Operator::LessThanOrEqual:
            return mirrored ? f(GreaterEqual()) : f(LessEqual());
        case Operator::GreaterThan:
            return mirrored ? f(Less()) : f(Greater());
        case Operator::GreaterThanOrEqual:
            return mirrored ? f(LessEqual()) : f(GreaterEqual());
        default:
            throw std::logic_error("Unsupported operator for numeric queries.");
    }
}

/// Equal (In) and NotEqual only, with the numeric message.
template <class F>
decltype(auto) with_equality_condition(Operator op, F&& f)
{
    switch (op) {
        case Operator::Equal:
        case Operator::In:
            return f(Equal());
        case Operator::NotEqual:
            return f(NotEqual());
        default:
            throw std::logic_error("Unsupported operator for numeric queries.");
    }
}

/// operand `op` constant.
template <class T, class R>
void add_numeric_constraint(Query& query, Operator op, const Subexpr2<T>& operand, R value)
{
    query.and_query(with_numeric_condition(op, true, [&](auto cond) {
        return Overloads<T, R>::template make_value_compare<decltype(cond)>(value, operand);
    }));
}

/// constant `op` operand.
template <class T, class R>
void add_numeric_constraint(Query& query, Operator op, R value, const Subexpr2<T>& operand)
{
    query.and_query(with_numeric_condition(op, false, [&](auto cond) {
        return Overloads<T, R>::template make_value_compare<decltype(cond)>(value, operand);
    }));
}

/// left `op` right.
template <class T, class R>
void add_numeric_constraint(Query& query, Operator op, const Subexpr2<T>& left, const Subexpr2<R>& right)
{
    query.and_query(with_numeric_condition(op, false, [&](auto cond) {
        return left.template make_operand_compare<decltype(cond)>(right);
    }));
}

void add_bool_constraint(Query& query, Operator op, const Columns<bool>& column, bool value);
void add_bool_constraint(Query& query, Operator op, const Columns<bool>& left, const Columns<bool>& right);

/// Equal, NotEqual, BeginsWith, EndsWith, Contains, Like; case-insensitive
/// under option 1. Otherwise "Unsupported operator for string queries.".
void add_string_constraint(Query& query, Operator op, OperatorOption option, const Columns<StringData>& column,
                           StringData value);
void add_string_constraint(Query& query, Operator op, OperatorOption option, const Columns<StringData>& left,
                           const Columns<StringData>& right);
/// A constant left of a string property: Equal, In, NotEqual only, else
/// "Unsupported operator for keypath substring queries.".
void add_keypath_substring_constraint(Query& query, Operator op, OperatorOption option, StringData value,
                                      const Columns<StringData>& column);

/// As the string forms, "Unsupported operator for binary queries."; no Like
/// between two operands.
void add_binary_constraint(Query& query, Operator op, OperatorOption option, const Columns<BinaryData>& column,
                           BinaryData value);
void add_binary_constraint(Query& query, Operator op, OperatorOption option, const Columns<BinaryData>& left,
                           const Columns<BinaryData>& right);
/// A constant left of a binary property, always case-sensitive: Equal, In,
/// NotEqual only, else "Substring comparison not supported for keypath
/// substrings.".
void add_keypath_binary_constraint(Query& query, Operator op, BinaryData value, const Columns<BinaryData>& column);

/// `link` (a link column of the query's own table) equal or not equal to the
/// object given as the placeholder `argument`, which must be an object of the
/// link's target table.
void add_link_constraint(Query& query, Operator op, const parser::PropertyExpression& link,
                         const parser::Expression& argument, Arguments& arguments);

} // namespace query_builder
} // namespace ombix

#endif
