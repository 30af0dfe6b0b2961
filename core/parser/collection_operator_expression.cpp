/*
 * Checks a key path against its collection operator and records what building the operand needs.
 * The constructor either demands a list at the path's end and resolves one property of its
 * objects, or, for counts and sizes, refuses trailing text. make_operand later reads path and
 * post_op_column, so these errors come before any operand is built.
 */
#include "core/parser/collection_operator_expression.hpp"

#include "core/parser/parser_utils.hpp"
#include "core/util/format.hpp"

#include <stdexcept>

namespace ombix::parser {

template <Expression::KeyPathOp Op>
CollectionOperatorExpression<Op>::CollectionOperatorExpression(PropertyExpression&& property,
                                                               const std::string& post_op_path,
                                                               const KeyPathMapping& mapping)
    : path(std::move(property))
{
    // Set in the body because table_getter is declared before path: an initializer would copy path
    // before it was constructed.
    table_getter = [getter_path = path] {
        return getter_path.table_getter();
    };
    const char* const op_name = collection_operator_name(Op);
    const std::vector<KeyPathStep>& chain = path.link_chain;

    if constexpr (is_aggregate) {
        Table* target = nullptr;
        // An empty path or a last step of another type leaves target null and ends in the error
        // below.
        if (!chain.empty() && chain.back().type == type_LinkList)
            target = step_target(chain.back());
        if (!target) {
            throw std::logic_error(
                util::format("The '%1' operation must be used on a list property, but '%2' is not a list",
                             {op_name, chain.empty() ? std::string() : step_column_name(chain.back())}));
        }
        if (post_op_path.empty()) {
            throw std::logic_error(
                util::format("A property from object '%1' must be provided to perform operation '%2'",
                             {std::string(printable_table_name(*target)), op_name}));
        }
        std::vector<std::string> pieces = split_key_path(post_op_path);
        size_t index = 0;
        // Resolution runs before the count of pieces is checked, so an unknown property reports
        // its own error first.
        KeyPathStep step = mapping.process_keypath(TableRef(target), pieces, index);
        if (pieces.size() != 1) {
            throw std::logic_error(util::format("Unable to use '%1' because collection aggreate operations are "
                                                "only supported for direct properties at this time",
                                                {post_op_path}));
        }
        post_op_column = step.column;
        post_op_type = step.type;
    }
    else {
        if (!post_op_path.empty()) {
            throw std::logic_error(
                util::format("An extraneous property '%1' was found for operation '%2'", {post_op_path, op_name}));
        }
        // An empty path keeps the LinkList default, which make_operand relies on for no branch but
        // BacklinkCount, where it counts the row's own backlinks.
        if (!chain.empty())
            post_op_type = chain.back().type;
    }
}

// The constructor is defined only in this file, so a new operator needs a line here and a matching
// extern template in the header.
template struct CollectionOperatorExpression<Expression::KeyPathOp::Min>;
template struct CollectionOperatorExpression<Expression::KeyPathOp::Max>;
template struct CollectionOperatorExpression<Expression::KeyPathOp::Avg>;
template struct CollectionOperatorExpression<Expression::KeyPathOp::Sum>;
template struct CollectionOperatorExpression<Expression::KeyPathOp::Count>;
template struct CollectionOperatorExpression<Expression::KeyPathOp::SizeString>;
template struct CollectionOperatorExpression<Expression::KeyPathOp::SizeBinary>;
template struct CollectionOperatorExpression<Expression::KeyPathOp::BacklinkCount>;

} // namespace ombix::parser
