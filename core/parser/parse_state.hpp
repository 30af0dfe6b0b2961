#ifndef OMBIX_PARSER_PARSE_STATE_HPP
#define OMBIX_PARSER_PARSE_STATE_HPP

#include "core/parser/predicate.hpp"

#include <cstddef>
#include <string>
#include <vector>

// The state of one parse and the operations through which the grammar's
// actions build the predicate tree in a single pass. Each simple predicate is
// appended to the current group when it starts, and the group is reshaped at
// that moment so that AND binds tighter than OR.

namespace ombix::parser {

struct ParseState {
    explicit ParseState(Predicate& root)
        : group_stack{&root}
    {
    }

    /// The last entry is the current group. Only its children are changed, and
    /// every entry below it is its ancestor (or the group holding the comparison
    /// that owns a sub-query's predicate), so the pointers stay valid.
    std::vector<Predicate*> group_stack;
    /// The combination announced by the last AND or OR: And or Or.
    Predicate::Kind next_kind = Predicate::Kind::And;
    bool negate_next = false;
    Predicate::Quantifier pending_quantifier = Predicate::Quantifier::Unspecified;

    std::vector<std::string> timestamp_parts;
    std::string pending_prefix;
    std::string pending_suffix;
    Expression::KeyPathOp pending_collection_op = Expression::KeyPathOp::None;
    std::string pending_subquery_path;
    std::string pending_subquery_variable;
    OrderingClause pending_ordering;
    std::vector<OrderingClause> orderings;

    /// Groups and sub-query bodies entered and not yet left.
    size_t depth = 0;

    Predicate& current_group() noexcept
    {
        return *group_stack.back();
    }

    /// The newest node under the current group: its last descendant along the
    /// last children, stopping at a comparison or a node without children.
    Predicate& last_predicate() noexcept;
    /// Appends a predicate of `kind` to the current group, taking the pending
    /// negation, and reshapes the group for the operator last seen.
    void append_predicate(Predicate::Kind kind);
    /// Fills the right operand of the newest comparison, or starts a new
    /// comparison with `e` on its left.
    void add_operand(Expression e);
};

} // namespace ombix::parser

#endif
