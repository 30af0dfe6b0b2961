#ifndef OMBIX_PARSER_QUERY_COMPARISONS_HPP
#define OMBIX_PARSER_QUERY_COMPARISONS_HPP

#include "core/data_type.hpp"
#include "core/parser/operand_holder.hpp"
#include "core/parser/predicate.hpp"

// The comparison builders: one comparison whose operands are resolved and
// whose compared type is deduced becomes one condition of the query, or a
// refusal that adds nothing. Used by the comparison dispatcher only.

namespace ombix {

class Query;

namespace query_builder {

/// Builds the operands for `type` in this order: the refusal of a type the
/// left operand cannot be compared as (object comparisons included), the
/// left operand, the right operand (which may refuse the type), then the
/// operator's condition. Literals and placeholders convert to `type`'s value
/// type; counts and sizes are 64-bit integers and averages doubles, compared
/// with the other side in the wider type. Operands always go left, right:
/// only a constant right of an operand has its ordered condition mirrored.
void build_comparison(Query& query, OperandHolder& left, const parser::Predicate::Comparison& cmp,
                      OperandHolder& right, DataType type);

/// `operand` compared with null (`is_left`: the null is on the right).
void add_null_comparison(Query& query, const parser::Predicate::Comparison& cmp, OperandHolder& operand,
                         bool is_left);

} // namespace query_builder
} // namespace ombix

#endif
