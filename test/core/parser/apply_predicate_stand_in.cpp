// Until the query builder exists, the operand holder's sub-queries have their
// predicates applied by this stand-in: it resolves both sides of every
// comparison into operand holders (so nested sub-queries register and check
// their variables) and deduces their comparison type, adding no condition.
// Delete this file when query_builder::apply_predicate is defined in
// core/parser.

#include "core/parser/operand_holder.hpp"
#include "core/parser/query_builder.hpp"
#include "core/query/query.hpp"

#include <gtest/gtest.h>

namespace ombix::query_builder {

void apply_predicate(Query& query, const parser::Predicate& predicate, Arguments* arguments,
                     parser::KeyPathMapping mapping)
{
    if (predicate.kind != parser::Predicate::Kind::Comparison) {
        for (const parser::Predicate& child : predicate.children)
            apply_predicate(query, child, arguments, mapping);
        return;
    }
    const auto& comparison = predicate.comparison;
    OperandHolder left(query, comparison.left, arguments, mapping);
    EXPECT_TRUE(query.get_table()->pending_link_chain().empty());
    OperandHolder right(query, comparison.right, arguments, mapping);
    EXPECT_TRUE(query.get_table()->pending_link_chain().empty());
    if (!holds_null_value(left) && !holds_null_value(right))
        deduce_comparison_type(left, right);
}

} // namespace ombix::query_builder
