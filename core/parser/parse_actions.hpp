/*
 * Builds the predicate tree and the list of orderings while the grammar matches. PEGTL runs a
 * rule's action once the rule has matched, so inner rules act before the rule that encloses them:
 * they leave their parts in the pending fields of ParseState, and the outer action gathers these
 * into an operand, a comparison or an ordering. Groups and sub-queries push a predicate on
 * group_stack at their start and pop it at their end, so pushes and pops must stay paired. PEGTL
 * does not undo an action when a later part of a rule fails, which is why several actions begin by
 * clearing pending fields.
 */
#ifndef OMBIX_PARSER_PARSE_ACTIONS_HPP
#define OMBIX_PARSER_PARSE_ACTIONS_HPP

#include "core/parser/grammar.hpp"
#include "core/parser/parse_state.hpp"

#include <tao/pegtl.hpp>

#include <memory>
#include <string>
#include <utility>

// What each rule of the grammar does to the parse state when it has matched.
// Actions run only in the real match, never in a look-ahead.

namespace ombix::parser {

// The default for rules without a specialization below: they match without touching the state.
template <class Rule>
struct action : tao::pegtl::nothing<Rule> {
};

namespace g = grammar;

// --- Predicates and their combination ---

template <>
struct action<g::not_prefix> {
    static void apply0(ParseState& state)
    {
        // The prefix matches before the predicate it applies to exists, so a flag is all that can
        // be recorded here.
        state.negate_next = true;
    }
};

template <>
struct action<g::and_operator> {
    static void apply0(ParseState& state)
    {
        // The right-hand side has not been matched yet; the kind is kept in the state until it is.
        state.next_kind = Predicate::Kind::And;
    }
};

template <>
struct action<g::or_operator> {
    static void apply0(ParseState& state)
    {
        state.next_kind = Predicate::Kind::Or;
    }
};

template <>
struct action<g::group_open> {
    static void apply0(ParseState& state)
    {
        // Appending comes first, so that last_predicate() is the new And group and not the
        // predicate before it. The stack keeps a raw pointer, so this predicate must stay at its
        // address until the group closes.
        state.append_predicate(Predicate::Kind::And);
        state.group_stack.push_back(&state.last_predicate());
    }
};

template <>
struct action<g::group> {
    static void apply0(ParseState& state)
    {
        // Runs when the whole group has matched and undoes the push made by group_open, so that
        // what follows belongs to the enclosing group again.
        state.group_stack.pop_back();
    }
};

template <>
struct action<g::true_predicate> {
    static void apply0(ParseState& state)
    {
        state.append_predicate(Predicate::Kind::True);
    }
};

template <>
struct action<g::false_predicate> {
    static void apply0(ParseState& state)
    {
        state.append_predicate(Predicate::Kind::False);
    }
};

// --- Comparisons ---

template <Predicate::Operator Op>
struct operator_action {
    static void apply0(ParseState& state)
    {
        // Writes into an existing predicate, so the comparison must already have been appended
        // when its operator matches.
        state.last_predicate().comparison.op = Op;
    }
};

template <>
struct action<g::equal_op> : operator_action<Predicate::Operator::Equal> {
};
template <>
struct action<g::not_equal_op> : operator_action<Predicate::Operator::NotEqual> {
};
template <>
struct action<g::less_op> : operator_action<Predicate::Operator::LessThan> {
};
template <>
struct action<g::less_equal_op> : operator_action<Predicate::Operator::LessThanOrEqual> {
};
template <>
struct action<g::greater_op> : operator_action<Predicate::Operator::GreaterThan> {
};
template <>
struct action<g::greater_equal_op> : operator_action<Predicate::Operator::GreaterThanOrEqual> {
};
template <>
struct action<g::begins_with_op> : operator_action<Predicate::Operator::BeginsWith> {
};
template <>
struct action<g::ends_with_op> : operator_action<Predicate::Operator::EndsWith> {
};
template <>
struct action<g::contains_op> : operator_action<Predicate::Operator::Contains> {
};
template <>
struct action<g::like_op> : operator_action<Predicate::Operator::Like> {
};
template <>
struct action<g::in_op> : operator_action<Predicate::Operator::In> {
};

template <>
struct action<g::case_option> {
    static void apply0(ParseState& state)
    {
        // Changes only the option and leaves the operator as it is, so the two actions do not
        // disturb each other.
        state.last_predicate().comparison.option = Predicate::OperatorOption::CaseInsensitive;
    }
};

template <Predicate::Quantifier Q>
struct quantifier_action {
    static void apply0(ParseState& state)
    {
        // The keyword stands in front of its comparison, when last_predicate() is not yet the one
        // it applies to, so it waits here until quantified_comparison has matched.
        state.pending_quantifier = Q;
    }
};

template <>
struct action<g::any_keyword> : quantifier_action<Predicate::Quantifier::Any> {
};
template <>
struct action<g::all_keyword> : quantifier_action<Predicate::Quantifier::All> {
};
template <>
struct action<g::none_keyword> : quantifier_action<Predicate::Quantifier::None> {
};

template <>
struct action<g::quantified_comparison> {
    static void apply0(ParseState& state)
    {
        // The comparison is complete at this point and is the last predicate. The pending value is
        // reset afterwards so that it cannot carry over to a later comparison.
        state.last_predicate().comparison.quantifier = state.pending_quantifier;
        state.pending_quantifier = Predicate::Quantifier::Unspecified;
    }
};

// --- Operands ---

inline Expression make_expression(Expression::Kind kind, std::string text)
{
    Expression e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
}

// The operand's text is the whole match.
template <Expression::Kind Kind>
struct operand_action {
    template <class Input>
    static void apply(const Input& in, ParseState& state)
    {
        // The text is stored as written: numbers, argument indexes and base64 are neither
        // converted nor checked here, and the kind alone tells later code how to read it.
        state.add_operand(make_expression(Kind, in.string()));
    }
};

template <>
struct action<g::dq_string_content> : operand_action<Expression::Kind::String> {
};
template <>
struct action<g::sq_string_content> : operand_action<Expression::Kind::String> {
};
template <>
struct action<g::number> : operand_action<Expression::Kind::Number> {
};
template <>
struct action<g::argument_index> : operand_action<Expression::Kind::Argument> {
};
template <>
struct action<g::true_value> : operand_action<Expression::Kind::True> {
};
template <>
struct action<g::false_value> : operand_action<Expression::Kind::False> {
};
template <>
struct action<g::null_value> : operand_action<Expression::Kind::Null> {
};
template <>
struct action<g::base64> : operand_action<Expression::Kind::Base64> {
};
template <>
struct action<g::key_path> : operand_action<Expression::Kind::KeyPath> {
};

template <>
struct action<g::first_timestamp_part> {
    template <class Input>
    static void apply(const Input& in, ParseState& state)
    {
        // Drops the parts of an earlier timestamp, or of an attempt that failed halfway;
        // timestamp_action leaves them in place, so without this they would end up in front of the
        // new ones.
        state.timestamp_parts.clear();
        state.timestamp_parts.push_back(in.string());
    }
};

template <>
struct action<g::timestamp_part> {
    template <class Input>
    static void apply(const Input& in, ParseState& state)
    {
        state.timestamp_parts.push_back(in.string());
    }
};

struct timestamp_action {
    static void apply0(ParseState& state)
    {
        Expression e;
        e.kind = Expression::Kind::Timestamp;
        // Both timestamp forms share this action and the expression does not record which one
        // matched, so a reader has to tell them apart by the parts.
        e.timestamp_parts = state.timestamp_parts;
        state.add_operand(std::move(e));
    }
};

template <>
struct action<g::timestamp_seconds> : timestamp_action {
};
template <>
struct action<g::timestamp_date> : timestamp_action {
};

// --- Collection operators ---

template <>
struct action<g::collection_operator_start> {
    static void apply0(ParseState& state)
    {
        // Clears what an abandoned attempt may have left behind. If no prefix or suffix matches
        // afterwards, the operand gets an empty path on that side.
        state.pending_prefix.clear();
        state.pending_suffix.clear();
        state.pending_collection_op = Expression::KeyPathOp::None;
    }
};

template <>
struct action<g::key_path_prefix> {
    template <class Input>
    static void apply(const Input& in, ParseState& state)
    {
        state.pending_prefix = in.string();
    }
};

template <>
struct action<g::key_path_suffix> {
    template <class Input>
    static void apply(const Input& in, ParseState& state)
    {
        state.pending_suffix = in.string();
    }
};

template <Expression::KeyPathOp Op>
struct collection_op_action {
    static void apply0(ParseState& state)
    {
        // Only noted here, as the suffix comes after the operator; the operand is made when the
        // whole collection_operator has matched.
        state.pending_collection_op = Op;
    }
};

template <>
struct action<g::min_op> : collection_op_action<Expression::KeyPathOp::Min> {
};
template <>
struct action<g::max_op> : collection_op_action<Expression::KeyPathOp::Max> {
};
template <>
struct action<g::sum_op> : collection_op_action<Expression::KeyPathOp::Sum> {
};
template <>
struct action<g::avg_op> : collection_op_action<Expression::KeyPathOp::Avg> {
};
template <>
struct action<g::count_op> : collection_op_action<Expression::KeyPathOp::Count> {
};
// Entered as SizeString whatever the property is, because column types are unknown while parsing.
// OperandHolder later picks Count, SizeString or SizeBinary by the property's type.
template <>
struct action<g::size_op> : collection_op_action<Expression::KeyPathOp::SizeString> {
};
template <>
struct action<g::backlink_count_op> : collection_op_action<Expression::KeyPathOp::BacklinkCount> {
};

template <>
struct action<g::collection_operator> {
    static void apply0(ParseState& state)
    {
        Expression e = make_expression(Expression::Kind::KeyPath, std::move(state.pending_prefix));
        e.collection_op = state.pending_collection_op;
        e.post_op_path = std::move(state.pending_suffix);
        state.add_operand(std::move(e));
        // A moved-from string has an unspecified value, so both are cleared explicitly.
        state.pending_prefix.clear();
        state.pending_suffix.clear();
        state.pending_collection_op = Expression::KeyPathOp::None;
    }
};

// --- Sub-queries ---

template <>
struct action<g::subquery_path> {
    template <class Input>
    static void apply(const Input& in, ParseState& state)
    {
        state.pending_subquery_path = in.string();
    }
};

template <>
struct action<g::subquery_variable> {
    template <class Input>
    static void apply(const Input& in, ParseState& state)
    {
        state.pending_subquery_variable = in.string();
    }
};

// The sub-query's predicate becomes the current group until the sub-query
// has matched; it is owned by the operand, so it never moves.
template <>
struct action<g::subquery_head> {
    static void apply0(ParseState& state)
    {
        auto body = std::make_shared<Predicate>(Predicate::Kind::And);
        // Taken before `body` is moved into the expression, which leaves `body` null. Moving a
        // shared_ptr does not move the predicate, so the address stays valid for as long as the
        // operand owns it.
        Predicate* current = body.get();
        Expression e;
        e.kind = Expression::Kind::SubQuery;
        // Path and variable are copied into the expression now, so a sub-query nested in the body
        // can overwrite the pending fields without harm.
        e.subquery_path = state.pending_subquery_path;
        e.subquery_variable = state.pending_subquery_variable;
        e.subquery = std::move(body);
        state.add_operand(std::move(e));
        // Pushed only after add_operand, because the operand belongs to the outer comparison; with
        // the order reversed, the body would already be the current group when its own operand is
        // added.
        state.group_stack.push_back(current);
    }
};

template <>
struct action<g::subquery> {
    static void apply0(ParseState& state)
    {
        // Brings back the outer group, so that an operator following the sub-query applies to the
        // outer comparison and not to the last one in the body.
        state.group_stack.pop_back();
    }
};

// --- SORT and DISTINCT ---

struct ordering_head_action {
    static void apply0(ParseState& state)
    {
        // Removes properties collected by a clause that began but did not match to its end.
        state.pending_ordering.properties.clear();
    }
};

template <>
struct action<g::sort_head> : ordering_head_action {
};
template <>
struct action<g::distinct_head> : ordering_head_action {
};

template <>
struct action<g::ordering_key_path> {
    template <class Input>
    static void apply(const Input& in, ParseState& state)
    {
        state.pending_ordering.properties.push_back({in.string(), false});
    }
};

template <bool Ascending>
struct direction_action {
    static void apply0(ParseState& state)
    {
        // Applies to the path added last, so a direction must match after its key path; back() on
        // an empty list would be undefined.
        state.pending_ordering.properties.back().ascending = Ascending;
    }
};

template <>
struct action<g::ascending> : direction_action<true> {
};
template <>
struct action<g::descending> : direction_action<false> {
};

template <bool Distinct>
struct ordering_clause_action {
    static void apply0(ParseState& state)
    {
        state.pending_ordering.is_distinct = Distinct;
        // SORT and DISTINCT clauses go into one list, marked by is_distinct, so the order in which
        // they were written is preserved. The entry is a copy, which lets the pending one be
        // cleared and reused.
        state.orderings.push_back(state.pending_ordering);
        state.pending_ordering.properties.clear();
    }
};

template <>
struct action<g::sort_clause> : ordering_clause_action<false> {
};
template <>
struct action<g::distinct_clause> : ordering_clause_action<true> {
};

} // namespace ombix::parser

#endif
