/*
 * Turns one side of a parsed comparison into a typed operand and settles the type in which two
 * sides are compared. The constructor takes one of three routes, for a sub-query, a plain value or
 * a key path with an optional collection operator, and sets the kind together with the class
 * stored in the operand. The later functions cast by that kind, so the two must agree.
 * deduce_comparison_type takes the type from one side and lets check_operand_type accept or refuse
 * the other.
 */
#include "core/parser/operand_holder.hpp"

#include "core/parser/collection_operator_expression.hpp"
#include "core/parser/parser_utils.hpp"
#include "core/parser/property_expression.hpp"
#include "core/parser/query_builder.hpp"
#include "core/parser/subquery_expression.hpp"
#include "core/parser/value_expression.hpp"
#include "core/query/query.hpp"
#include "core/util/format.hpp"

#include <stdexcept>
#include <type_traits>
#include <utility>

namespace ombix::query_builder {

namespace {

using Op = parser::Expression::KeyPathOp;
using Kind = OperandHolder::Kind;
template <Op op>
using CollectionOperand = parser::CollectionOperatorExpression<op>;
// Carries an operator in a type, so that a generic lambda can receive it as an ordinary argument
// and still use it as a template argument.
template <Op op>
constexpr std::integral_constant<Op, op> op_tag{};

/// Removes a sub-query's variable from the mapping when the sub-query has
/// been built, or has failed.
class VariableScope {
public:
    VariableScope(parser::KeyPathMapping& mapping, const TableRef& table, const std::string& variable)
        : m_mapping(mapping)
        , m_table(table)
        , m_variable(variable)
    {
        // When this throws, the object was never constructed and its destructor does not run, so
        // the alias of the enclosing scope that owns the variable stays registered.
        if (!m_mapping.add_mapping(m_table, m_variable, "")) {
            throw std::logic_error(util::format("Unable to create a subquery expression with variable '%1' since "
                                                "an identical variable already exists in this context",
                                                {m_variable}));
        }
    }
    ~VariableScope() { m_mapping.remove_mapping(m_table, m_variable); }
    // A copy would remove the alias a second time, or while the sub-query still needs it.
    VariableScope(const VariableScope&) = delete;
    VariableScope& operator=(const VariableScope&) = delete;

private:
    parser::KeyPathMapping& m_mapping;
    TableRef m_table;
    // A reference to the caller's string, which must outlive the scope because the destructor uses
    // it as the key.
    const std::string& m_variable;
};

bool is_aggregate(Kind kind) noexcept
{
    // The operators whose result type comes from a column; counts and sizes are left out because
    // they follow rules of their own.
    return kind == Kind::Min || kind == Kind::Max || kind == Kind::Sum || kind == Kind::Avg;
}

DataType property_type(const OperandHolder& holder)
{
    // The last step is the property itself, the ones before it are the links leading there. The
    // chain must not be empty, which the constructor ensures for operands of kind Property.
    return util::any_cast<parser::PropertyExpression>(holder.operand).link_chain.back().type;
}

DataType aggregate_type(const OperandHolder& holder)
{
    // Each operator is a class of its own, so the cast has to name the exact one. The default
    // branch assumes Avg: call this only when is_aggregate holds.
    switch (holder.kind) {
        case Kind::Min:
            return util::any_cast<CollectionOperand<Op::Min>>(holder.operand).post_op_type;
        case Kind::Max:
            return util::any_cast<CollectionOperand<Op::Max>>(holder.operand).post_op_type;
        case Kind::Sum:
            return util::any_cast<CollectionOperand<Op::Sum>>(holder.operand).post_op_type;
        default:
            return util::any_cast<CollectionOperand<Op::Avg>>(holder.operand).post_op_type;
    }
}

std::runtime_error different_types(DataType expected, DataType found)
{
    return std::runtime_error(
        util::format("Comparison between properties of different types is not supported ('%1' and '%2').",
                     {parser::data_type_name(expected), parser::data_type_name(found)}));
}

} // namespace

OperandHolder::OperandHolder(Query& query, const parser::Expression& expression, Arguments* arguments,
                             parser::KeyPathMapping& mapping)
{
    if (expression.kind == parser::Expression::Kind::SubQuery) {
        parser::SubqueryExpression subquery(query, expression.subquery_path, expression.subquery_variable, mapping);
        {
            // The inner predicate's key paths that start with the variable
            // resolve from the list's objects: the variable's piece goes.
            VariableScope scope(mapping, subquery.get_subquery().get_table(), expression.subquery_variable);
            // Must run while the scope is open and before the sub-query is moved into the operand,
            // which then receives it with its conditions applied.
            apply_predicate(subquery.get_subquery(), *expression.subquery, arguments, mapping);
        }
        kind = Kind::SubqueryCount;
        operand = std::move(subquery);
        return;
    }
    if (expression.kind != parser::Expression::Kind::KeyPath) {
        // The kind is not set here and keeps its default, Value.
        operand = parser::ValueExpression(query, arguments, &expression);
        return;
    }

    parser::PropertyExpression property(query, expression.text, mapping);
    // Refers into `property`, so it may be read only until `property` is moved into the operand
    // below.
    const std::vector<parser::KeyPathStep>& chain = property.link_chain;
    // Past this test the chain has a last step for every operator except BacklinkCount, which the
    // calls of chain.back() below rely on.
    if (chain.empty() && expression.collection_op != Op::BacklinkCount) {
        // Only "@links.@count" may follow an empty path.
        throw std::logic_error(util::format("No property '%1' on object of type '%2'",
                                            {expression.text, std::string(parser::printable_table_name(
                                                                  *query.get_table()))}));
    }
    // "@count" and "@size" mean the same: the last property's type decides.
    Op op = expression.collection_op;
    // "@count" arrives as Count and "@size" as SizeString. After a string column "@count" turns
    // into SizeString, and after a list "@size" turns into Count.
    if (op == Op::Count || op == Op::SizeString || op == Op::SizeBinary) {
        const DataType type = chain.back().type;
        // A bare "@links" (through an alias) names no list to count.
        if (chain.back().column == parser::KeyPathStep::npos)
            throw std::logic_error("'@links' must be proceeded by type name and a property name");
        // Has to follow the npos test, since a bare "@links" also has type LinkList and would
        // otherwise be taken for a list to count.
        if (type == type_Link || type == type_LinkList)
            op = Op::Count;
        else if (type == type_String)
            op = Op::SizeString;
        else if (type == type_Binary)
            op = Op::SizeBinary;
        else
            throw std::runtime_error(
                "Invalid query: @size and @count can only operate on types list, binary, or string");
    }
    // Turns the run-time operator into a template argument. The tag and `held` must name the same
    // operator, or later casts by kind would ask for the wrong class. It moves `property` away, so
    // it can run only once.
    auto hold = [&](auto tag, Kind held) {
        kind = held;
        operand = CollectionOperand<decltype(tag)::value>(std::move(property), expression.post_op_path, mapping);
    };
    switch (op) {
        case Op::None:
            kind = Kind::Property;
            operand = std::move(property);
            break;
        case Op::Min:
            hold(op_tag<Op::Min>, Kind::Min);
            break;
        case Op::Max:
            hold(op_tag<Op::Max>, Kind::Max);
            break;
        case Op::Sum:
            hold(op_tag<Op::Sum>, Kind::Sum);
            break;
        case Op::Avg:
            hold(op_tag<Op::Avg>, Kind::Avg);
            break;
        case Op::Count:
            hold(op_tag<Op::Count>, Kind::Count);
            break;
        case Op::SizeString:
            hold(op_tag<Op::SizeString>, Kind::SizeString);
            break;
        case Op::SizeBinary:
            hold(op_tag<Op::SizeBinary>, Kind::SizeBinary);
            break;
        case Op::BacklinkCount:
            hold(op_tag<Op::BacklinkCount>, Kind::BacklinkCount);
            break;
        default:
            throw std::logic_error("Unknown collection operator");
    }
}

bool holds_null_value(const OperandHolder& holder)
{
    // The kind is tested first, so the cast is reached only for an operand that holds a
    // ValueExpression.
    return holder.kind == Kind::Value && util::any_cast<parser::ValueExpression>(holder.operand).is_null();
}

DataType deduce_comparison_type(const OperandHolder& left, const OperandHolder& right)
{
    // Properties go before aggregates and counts so that the column's type wins: a count compared
    // with a Double property is compared as Double, not as Int.
    if (left.kind == Kind::Property)
        return check_operand_type(right, property_type(left));
    if (right.kind == Kind::Property)
        return check_operand_type(left, property_type(right));
    if (is_aggregate(left.kind))
        return check_operand_type(right, aggregate_type(left));
    if (is_aggregate(right.kind))
        return check_operand_type(left, aggregate_type(right));
    // Neither side is a property or an aggregate by now, so a side that is not a value must be a
    // count, a size or a sub-query count.
    if (left.kind != Kind::Value || right.kind != Kind::Value)
        return type_Int;
    throw std::runtime_error(
        "Unsupported query (type undeductable). A comparison must include at least one keypath.");
}

DataType check_operand_type(const OperandHolder& holder, DataType type)
{
    switch (holder.kind) {
        case Kind::Value:
            return type;
        case Kind::Property:
        case Kind::Min:
        case Kind::Max:
        case Kind::Sum:
        case Kind::Avg: {
            const DataType own = holder.kind == Kind::Property ? property_type(holder) : aggregate_type(holder);
            // The types must be identical, with no widening: an Int property against a Double one
            // throws, although both are numeric.
            if (own != type)
                throw different_types(type, own);
            return type;
        }
        case Kind::SizeString:
        case Kind::SizeBinary:
            // Stricter than the counts below: a string's size against a Double property throws,
            // while a list's count is accepted.
            if (type != type_Int)
                throw different_types(type, type_Int);
            return type;
        default:
            // Reached by Count, BacklinkCount and SubqueryCount. A kind added to the enum would
            // also land here unless it gets its own case.
            if (type != type_Int && type != type_Float && type != type_Double) {
                throw std::runtime_error(util::format("The result of a @count or @size operation must be compaired "
                                                      "to a numeric type (found type '%1').",
                                                      {parser::data_type_name(type)}));
            }
            return type;
    }
}

} // namespace ombix::query_builder
