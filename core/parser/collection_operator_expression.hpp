#ifndef OMBIX_PARSER_COLLECTION_OPERATOR_EXPRESSION_HPP
#define OMBIX_PARSER_COLLECTION_OPERATOR_EXPRESSION_HPP

#include "core/parser/parser_utils.hpp"
#include "core/parser/predicate.hpp"
#include "core/parser/property_expression.hpp"
#include "core/query/query_link_count.hpp"
#include "core/query/query_size.hpp"
#include "core/query/query_sub_columns.hpp"
#include "core/table/table.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <type_traits>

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

    /// The operand compared as T (long long, float, double; bool, Timestamp,
    /// StringData, BinaryData are refused), built on the query's table, whose
    /// pending link chain it leaves empty:
    ///   @min @max @sum  SubColumnAggregate<T, Minimum<T>> ... (values of T)
    ///   @avg            SubColumnAggregate<T, Average<T>> (double values)
    ///   @count          LinkCount over the whole path
    ///   @links.@count   BacklinkCount<long long> of the rows the path reaches
    ///                   (of the row itself for an empty path)
    ///   @size           SizeOperator of the string or binary column, long long only
    /// A type the operator cannot give throws
    /// `query_builder::throw_unsupported_operand<T, Op>` before the table is
    /// touched (the function then returns void); an empty table getter throws
    /// std::bad_function_call.
    template <class T>
    auto make_operand() const;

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

/// The link operand of a key path's last step (a link, a link list or
/// backlinks), on `table` with the steps before it pending.
inline Columns<Link> list_operand(Table& table, const KeyPathStep& last)
{
    return last.backlink ? table.backlink_operand(*last.table, last.column) : table.column_operand<Link>(last.column);
}

template <Expression::KeyPathOp Op>
template <class T>
auto CollectionOperatorExpression<Op>::make_operand() const
{
    using KeyPathOp = Expression::KeyPathOp;
    constexpr bool numeric = std::is_same_v<T, long long> || std::is_same_v<T, float> || std::is_same_v<T, double>;
    constexpr bool size = Op == KeyPathOp::SizeString || Op == KeyPathOp::SizeBinary;
    if constexpr (!numeric || (size && !std::is_same_v<T, long long>)) {
        query_builder::throw_unsupported_operand<T, Op>();
    }
    else if constexpr (size) {
        using Value = std::conditional_t<Op == KeyPathOp::SizeString, StringData, BinaryData>;
        const Columns<Value> column = table_getter()->template column_operand<Value>(path.link_chain.back().column);
        return SizeOperator<Size<Value>>(column.clone(nullptr));
    }
    else if constexpr (Op == KeyPathOp::BacklinkCount) {
        const std::vector<KeyPathStep>& chain = path.link_chain;
        if (chain.empty() || chain.back().column == KeyPathStep::npos) {
            Table* table = table_getter();
            return BacklinkCount<long long>(table, table->take_link_chain());
        }
        return BacklinkCount<long long>(list_operand(*table_getter(), chain.back()).link_map());
    }
    else {
        const Columns<Link> list = list_operand(*table_getter(), path.link_chain.back());
        if constexpr (Op == KeyPathOp::Count)
            return LinkCount(list.link_map());
        else if constexpr (Op == KeyPathOp::Min)
            return list.template column_operand<T>(post_op_column).minimum();
        else if constexpr (Op == KeyPathOp::Max)
            return list.template column_operand<T>(post_op_column).maximum();
        else if constexpr (Op == KeyPathOp::Sum)
            return list.template column_operand<T>(post_op_column).sum();
        else
            return list.template column_operand<T>(post_op_column).average();
    }
}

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
