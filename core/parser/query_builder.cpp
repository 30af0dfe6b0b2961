#include "core/parser/query_builder.hpp"

#include "core/parser/argument_list.hpp"
#include "core/parser/collection_operator_expression.hpp"
#include "core/parser/operand_holder.hpp"
#include "core/parser/parser_utils.hpp"
#include "core/parser/property_expression.hpp"
#include "core/parser/query_builder_arguments.hpp"
#include "core/parser/query_comparisons.hpp"
#include "core/parser/query_constraints.hpp"
#include "core/parser/subquery_expression.hpp"

#include "core/exceptions.hpp"
#include "core/table/table.hpp"
#include "core/util/format.hpp"

#include <algorithm>
#include <stdexcept>

namespace ombix::query_builder {

namespace {

using parser::Expression;
using parser::Predicate;
using parser::PropertyExpression;
using Kind = OperandHolder::Kind;

bool is_list_step(const parser::KeyPathStep& step) noexcept
{
    return step.type == type_LinkList || step.backlink;
}

size_t list_steps(const PropertyExpression& property)
{
    return size_t(std::count_if(property.link_chain.begin(), property.link_chain.end(), is_list_step));
}

// The key path a literal was compared with, as written ("age", "dogs.@avg.age");
// empty when the comparison is not between a key path and a literal.
std::string compared_key_path(const Expression& path, const Expression& literal)
{
    using EKind = Expression::Kind;
    if (path.kind != EKind::KeyPath || (literal.kind != EKind::Number && literal.kind != EKind::String &&
                                        literal.kind != EKind::Timestamp && literal.kind != EKind::Argument))
        return {};
    if (path.collection_op == Expression::KeyPathOp::None)
        return path.text;
    std::string text = path.text;
    if (!text.empty())
        text += '.';
    text += parser::collection_operator_name(path.collection_op);
    if (!path.post_op_path.empty())
        text += "." + path.post_op_path;
    return text;
}

// A literal or placeholder that does not convert to the compared type is
// reported with the key path it was compared with (and the placeholder),
// which the bare conversion text leaves out.
[[noreturn]] void rethrow_conversion(const std::invalid_argument& e, const Predicate::Comparison& cmp, DataType type)
{
    const std::string message = e.what();
    const Expression* key_path = &cmp.left;
    const Expression* value = &cmp.right;
    std::string path = compared_key_path(cmp.left, cmp.right);
    if (path.empty()) {
        key_path = &cmp.right;
        value = &cmp.left;
        path = compared_key_path(cmp.right, cmp.left);
    }
    if (!path.empty() && value->kind == Expression::Kind::Argument) {
        const std::string placeholder = "$" + value->text;
        if (key_path->collection_op == Expression::KeyPathOp::None)
            throw std::invalid_argument(util::format("Cannot compare %1 with property '%2' of type '%3': %4",
                                                     {placeholder, path, parser::data_type_name(type), message}));
        throw std::invalid_argument(util::format("Cannot compare %1 with '%2': %3", {placeholder, path, message}));
    }
    if (path.empty() || message.rfind("Cannot convert string ", 0) != 0)
        throw;
    if (key_path->collection_op == Expression::KeyPathOp::None)
        throw std::invalid_argument(util::format("%1 to compare with property '%2' of type '%3'",
                                                 {message, path, parser::data_type_name(type)}));
    throw std::invalid_argument(util::format("%1 to compare with '%2'", {message, path}));
}

// A list of values is kept as a subtable, which no comparison reads: said as
// such before the list is taken for a value of an unsupported type, or for
// no list at all.
void refuse_list_of_values(OperandHolder& operand, const Expression& expression)
{
    if (operand.kind != Kind::Property)
        return;
    const std::vector<parser::KeyPathStep>& chain = util::any_cast<PropertyExpression>(operand.operand).link_chain;
    if (std::none_of(chain.begin(), chain.end(),
                     [](const parser::KeyPathStep& step) { return step.type == type_Table; }))
        return;
    throw std::logic_error(util::format("'%1' is a list of values, and lists of values cannot be queried: keep the "
                                        "values in a list of objects to query a property of those objects",
                                        {expression.text}));
}

std::string quantifier_text(Predicate::Quantifier quantifier)
{
    const char* name = parser::quantifier_name(quantifier);
    return quantifier == Predicate::Quantifier::Any ? util::format("'%1' or 'SOME'", {name})
                                                    : util::format("'%1'", {name});
}

// Resolved operands of a comparison, from the IN checks on: null
// comparisons, type deduction and the builder of the left operand's kind.
void add_comparison(Query& query, const Predicate::Comparison& cmp, OperandHolder& left, OperandHolder& right)
{
    if (cmp.op == Operator::In) {
        if (right.kind != Kind::Property)
            throw std::logic_error("The expression following 'IN' must be a keypath to a list");
        if (left.kind == Kind::Property && list_steps(util::any_cast<PropertyExpression>(left.operand)) > 0)
            throw std::logic_error("The keypath preceeding 'IN' must not contain a list, list vs list comparisons "
                                   "are not currently supported");
        const size_t lists = list_steps(util::any_cast<PropertyExpression>(right.operand));
        if (lists == 0)
            throw std::logic_error("The keypath following 'IN' must contain a list");
        if (lists > 1)
            throw std::logic_error("The keypath following 'IN' must contain only one list");
    }
    if (holds_null_value(left))
        return add_null_comparison(query, cmp, right, false);
    if (holds_null_value(right))
        return add_null_comparison(query, cmp, left, true);
    const DataType type = deduce_comparison_type(left, right);
    try {
        build_comparison(query, left, cmp, right, type);
    }
    catch (const std::invalid_argument& e) {
        rethrow_conversion(e, cmp, type);
    }
}

// ALL list.rest OP value as SUBQUERY(list, $v, $v.rest OP value).@count ==
// list.@count, and NONE as the same count == 0. The operands are made from
// the resolved steps of the key path, not from a rewritten text: a text
// would have to name the origin table of a backlink step so that the
// mapping's class prefix finds it again, and would meet aliases that shadow
// column names.
void add_quantified_comparison(Query& query, const Predicate::Comparison& cmp, const std::string& name,
                               const PropertyExpression& path, Arguments& arguments, parser::KeyPathMapping& mapping)
{
    const std::vector<parser::KeyPathStep>& chain = path.link_chain;
    const auto list = std::find_if(chain.begin(), chain.end(), is_list_step) + 1;
    // The list's objects themselves compared with the value (an object
    // placeholder, say) would need a sub-query whose inner key path is empty.
    if (list == chain.end()) {
        throw std::logic_error(util::format("The keypath following %1 must name a property of the list's objects, "
                                            "but '%2' ends in the list",
                                            {name, cmp.left.text}));
    }

    parser::SubqueryExpression subquery(query, std::vector<parser::KeyPathStep>(chain.begin(), list));
    {
        Query& inner = subquery.get_subquery();
        // The operator and its "[c]" go inside; the value is read as the
        // element's property requires.
        Predicate::Comparison inner_cmp;
        inner_cmp.op = cmp.op;
        inner_cmp.option = cmp.option;
        // Only for the messages, which name the key path as written.
        inner_cmp.left = cmp.left;
        inner_cmp.right = cmp.right;
        OperandHolder element(Kind::Property,
                              PropertyExpression(inner, std::vector<parser::KeyPathStep>(list, chain.end())));
        OperandHolder value(inner, cmp.right, &arguments, mapping);
        add_comparison(inner, inner_cmp, element, value);
        const std::string error = inner.validate();
        if (!error.empty())
            throw std::logic_error(error);
    }

    Predicate::Comparison count_cmp;
    count_cmp.op = Operator::Equal;
    OperandHolder left(Kind::SubqueryCount, std::move(subquery));
    if (cmp.quantifier == Predicate::Quantifier::All) {
        PropertyExpression list_path(query, std::vector<parser::KeyPathStep>(chain.begin(), list));
        OperandHolder right(Kind::Count, parser::CollectionOperatorExpression<Expression::KeyPathOp::Count>(
                                             std::move(list_path), "", mapping));
        return build_comparison(query, left, count_cmp, right, type_Int);
    }
    Expression zero;
    zero.kind = Expression::Kind::Number;
    zero.text = "0";
    OperandHolder right(query, zero, &arguments, mapping);
    build_comparison(query, left, count_cmp, right, type_Int);
}

} // namespace

void dispatch_comparison(Query& query, const Predicate& predicate, Arguments& arguments,
                         parser::KeyPathMapping& mapping)
{
    Predicate::Comparison cmp = predicate.comparison;
    const auto is_path = [](const Expression& e) {
        return e.kind == Expression::Kind::KeyPath || e.kind == Expression::Kind::SubQuery;
    };
    if (!is_path(cmp.left) && !is_path(cmp.right))
        throw std::logic_error("Predicate expressions must compare a keypath and another keypath or a constant value");
    OperandHolder left(query, cmp.left, &arguments, mapping);
    OperandHolder right(query, cmp.right, &arguments, mapping);
    refuse_list_of_values(left, cmp.left);
    refuse_list_of_values(right, cmp.right);

    if (cmp.quantifier != Predicate::Quantifier::Unspecified) {
        const std::string name = quantifier_text(cmp.quantifier);
        if (left.kind != Kind::Property)
            throw std::logic_error(util::format("The expression after %1 must be a keypath containing a list", {name}));
        const PropertyExpression& path = util::any_cast<PropertyExpression>(left.operand);
        const size_t lists = list_steps(path);
        if (lists == 0)
            throw std::logic_error(util::format("The keypath following %1 must contain a list", {name}));
        if (lists > 1)
            throw std::logic_error(util::format("The keypath following %1 must contain only one list", {name}));
        if (cmp.quantifier != Predicate::Quantifier::Any) {
            if (right.kind != Kind::Value)
                throw std::logic_error(
                    util::format("The comparison in an %1 clause must be between a keypath and a value", {name}));
            return add_quantified_comparison(query, cmp, name, path, arguments, mapping);
        }
    }
    add_comparison(query, cmp, left, right);
}

void add_predicate_to_query(Query& query, const Predicate& predicate, Arguments& arguments,
                            parser::KeyPathMapping& mapping)
{
    if (predicate.negate)
        query.Not();
    switch (predicate.kind) {
        case Predicate::Kind::Comparison:
            return dispatch_comparison(query, predicate, arguments, mapping);
        case Predicate::Kind::Or:
            query.group();
            for (const Predicate& child : predicate.children) {
                query.Or();
                add_predicate_to_query(query, child, arguments, mapping);
            }
            if (predicate.children.empty())
                query.and_query(Query(std::make_unique<FalseExpression>()));
            query.end_group();
            return;
        case Predicate::Kind::And:
            query.group();
            for (const Predicate& child : predicate.children)
                add_predicate_to_query(query, child, arguments, mapping);
            if (predicate.children.empty())
                query.and_query(Query(std::make_unique<TrueExpression>()));
            query.end_group();
            return;
        case Predicate::Kind::True:
            query.and_query(Query(std::make_unique<TrueExpression>()));
            return;
        case Predicate::Kind::False:
            query.and_query(Query(std::make_unique<FalseExpression>()));
            return;
    }
    throw std::logic_error("Invalid predicate type");
}

void apply_predicate(Query& query, const Predicate& predicate, Arguments* arguments, parser::KeyPathMapping mapping)
{
    // Key paths resolve on the query's table; without one there is nothing to
    // build on.
    const TableRef& table = query.get_table();
    if (!table || !table->is_attached())
        throw LogicError(LogicError::detached_accessor);
    if (predicate.kind == Predicate::Kind::True && !predicate.negate)
        return;
    // Without arguments every placeholder is refused.
    ArgumentList no_arguments;
    // Built on a copy, so that a refusal leaves the caller's query as it was.
    Query built(query);
    add_predicate_to_query(built, predicate, arguments ? *arguments : no_arguments, mapping);
    const std::string error = built.validate();
    if (!error.empty())
        throw std::logic_error(error);
    query = std::move(built);
}

} // namespace ombix::query_builder
