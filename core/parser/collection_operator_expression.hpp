#ifndef OMBIX_PARSER_COLLECTION_OPERATOR_EXPRESSION_HPP
#define OMBIX_PARSER_COLLECTION_OPERATOR_EXPRESSION_HPP

#include "core/parser/predicate.hpp"
#include "core/parser/property_expression.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace ombix::parser {

/// A key path followed by a collection operator: @min, @max, @avg or @sum
/// with the property they work on, or @count, @size, @links.@count.
template <Expression::KeyPathOp Op>
struct CollectionOperatorExpression {
    static_assert(Op != Expression::KeyPathOp::None);
    static constexpr bool is_aggregate = Op == Expression::KeyPathOp::Min || Op == Expression::KeyPathOp::Max ||
                                         Op == Expression::KeyPathOp::Avg || Op == Expression::KeyPathOp::Sum;

    /// `post_op_path` is the text written after the operator.
    ///
    /// Aggregates: the path must end in a list (a LinkList or a backlink step),
    /// else std::logic_error "The '%1' operation must be used on a list
    /// property, but '%2' is not a list"; the text must name one property of
    /// the list's objects: empty gives "A property from object '%1' must be
    /// provided to perform operation '%2'", more than one piece "Unable to use
    /// '%1' because collection aggreate operations are only supported for
    /// direct properties at this time"; its resolution errors pass through.
    ///
    /// Counts and sizes: the text must be empty, else "An extraneous property
    /// '%1' was found for operation '%2'". The type of the path's last step is
    /// not checked here (the operand holder picks the operator by it).
    CollectionOperatorExpression(PropertyExpression&& path, const std::string& post_op_path,
                                 const KeyPathMapping& mapping);

    /// `path.table_getter()` on a copy of the path, so copies of the operand
    /// keep a working getter.
    std::function<Table*()> table_getter;
    PropertyExpression path;
    /// The aggregated column in the list's target table; npos for the
    /// counts and sizes.
    size_t post_op_column = KeyPathStep::npos;
    /// The aggregated column's type; for the counts and sizes the type of the
    /// path's last step (LinkList for an empty path, all the table's backlinks).
    DataType post_op_type = type_LinkList;
};

extern template struct CollectionOperatorExpression<Expression::KeyPathOp::Min>;
extern template struct CollectionOperatorExpression<Expression::KeyPathOp::Max>;
extern template struct CollectionOperatorExpression<Expression::KeyPathOp::Avg>;
extern template struct CollectionOperatorExpression<Expression::KeyPathOp::Sum>;
extern template struct CollectionOperatorExpression<Expression::KeyPathOp::Count>;
extern template struct CollectionOperatorExpression<Expression::KeyPathOp::SizeString>;
extern template struct CollectionOperatorExpression<Expression::KeyPathOp::SizeBinary>;
extern template struct CollectionOperatorExpression<Expression::KeyPathOp::BacklinkCount>;

} // namespace ombix::parser

#endif
