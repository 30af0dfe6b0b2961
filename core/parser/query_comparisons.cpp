/*
 * Turns a comparison of two resolved operands into conditions on a query. build_comparison picks a
 * builder by the kind of the left operand, the builder maps the runtime data type to a C++ type,
 * and with_right_operand then supplies the right side as a constant or an operand of that type for
 * the constraint helpers. Where both sides are paths, the left one is resolved first, because both
 * put their links on the pending chain of the query's table. Comparisons with null take a route of
 * their own through add_null_comparison, and combinations that do not fit end in an exception.
 */
#include "core/parser/query_comparisons.hpp"

#include "core/parser/collection_operator_expression.hpp"
#include "core/parser/parser_utils.hpp"
#include "core/parser/property_expression.hpp"
#include "core/parser/query_builder_arguments.hpp"
#include "core/parser/query_constraints.hpp"
#include "core/parser/subquery_expression.hpp"
#include "core/parser/value_expression.hpp"
#include "core/util/format.hpp"

#include <stdexcept>
#include <type_traits>
#include <utility>

namespace ombix::query_builder {

namespace {

using parser::Predicate;
using parser::PropertyExpression;
using parser::SubqueryExpression;
using parser::ValueExpression;
using Comparison = Predicate::Comparison;
using Kind = OperandHolder::Kind;
using KeyPathOp = parser::Expression::KeyPathOp;
// Each operator gives a distinct type, so an operand has to be cast with exactly the operator that
// its Kind names.
template <KeyPathOp Op>
using CollectionOperand = parser::CollectionOperatorExpression<Op>;

// Must not return: callers end a switch with it and have neither a break nor a value after it.
[[noreturn]] void refuse_type(DataType type)
{
    throw std::logic_error(util::format("Object type '%1' not supported", {parser::data_type_name(type)}));
}

[[noreturn]] void refuse_object_comparison()
{
    throw std::runtime_error("Object comparisons are currently only supported between a property and an argument.");
}

// The path needs at least one step, since the last one names the column. Each call puts the links
// before that step on the table's pending chain and column_operand takes them, so a column is made
// anew for every operand instead of sharing one table pointer.
template <class T>
Columns<T> column_of(const PropertyExpression& property)
{
    return property.table_getter()->template column_operand<T>(property.link_chain.back().column);
}

// An operand as the typed base the compare creators take: passing the
// derived class would pick the overloads for constants.
template <class T>
const Subexpr2<T>& typed(const Subexpr2<T>& operand) noexcept
{
    return operand;
}

// Separates expression nodes from plain constants at compile time, so that the generic lambdas
// below instantiate only the calls that exist for what they were given.
template <class T>
constexpr bool is_operand = std::is_base_of_v<Subexpr, T>;

// An empty tag that carries a type as a function argument: the generic lambdas recover it with
// decltype, and no value of T has to be made.
template <class T>
struct ValueType {
    using type = T;
};

// Calls `f` with the value type of a compared type other than Link; every
// type without one is refused.
template <class F>
void with_value_type(DataType type, F&& f)
{
    switch (type) {
        case type_Int:
            return f(ValueType<long long>());
        case type_Float:
            return f(ValueType<float>());
        case type_Double:
            return f(ValueType<double>());
        case type_Timestamp:
            return f(ValueType<Timestamp>());
        case type_Bool:
            return f(ValueType<bool>());
        case type_String:
            return f(ValueType<StringData>());
        case type_Binary:
            return f(ValueType<BinaryData>());
        // The callers deal with type_Link before they get here, so this is left for types such as
        // type_LinkList and type_Table.
        default:
            refuse_type(type);
    }
}

// Calls `f` with the operand `expression` makes for T, or throws its refusal
// of T.
template <class T, class Expression, class F>
void with_operand(const Expression& expression, F&& f)
{
    // A make_operand that returns void has nothing to pass on, and `f` could not be compiled with
    // it. The call is then made just for the exception it throws, and `f` is not instantiated for
    // that T.
    if constexpr (std::is_void_v<decltype(expression.template make_operand<T>())>)
        expression.template make_operand<T>();
    else
        f(expression.template make_operand<T>());
}

// An average is a double whatever it averages, so a constant it is compared
// with is read as a double too ("@avg.age > 1.5").
template <class T>
constexpr bool averaged_as_double = std::is_same_v<T, long long> || std::is_same_v<T, float>;

template <class T>
constexpr bool is_floating = std::is_same_v<T, float> || std::is_same_v<T, double>;

// Calls `f` with the right side for T and the operator `op` stands for with
// it: a constant for a literal or placeholder (a double against an average),
// which a float or double compares exactly, otherwise an operand.
template <class T, bool AgainstAverage = false, class F>
void with_right_operand(OperandHolder& right, Operator op, F&& f)
{
    util::Any& operand = right.operand;
    // Only a constant can change the operator; every other right side passes `op` on as it came.
    const auto with_op = [&](const auto& other) { f(other, op); };
    switch (right.kind) {
        case Kind::Value: {
            using Constant = std::conditional_t<AgainstAverage && averaged_as_double<T>, double, T>;
            // For `@avg.age > 1.5` with T as long long, Constant is double, so the text is read as
            // 1.5 and not as an integer. Without AgainstAverage, or with a T such as Timestamp,
            // Constant is T itself.
            const ValueExpression& value = util::any_cast<ValueExpression>(operand);
            if constexpr (is_floating<Constant>) {
                // The returned operator belongs to the returned constant and may differ from `op`,
                // so the two have to be used together. The false says that the constant stands on
                // the right.
                const auto [exact_op, constant] = value.template floating_comparison<Constant>(op, false);
                return f(constant, exact_op);
            }
            else {
                return f(value.template value_as<Constant>(), op);
            }
        }
        case Kind::Property:
            return f(column_of<T>(util::any_cast<PropertyExpression>(operand)), op);
        case Kind::Min:
            return with_operand<T>(util::any_cast<CollectionOperand<KeyPathOp::Min>>(operand), with_op);
        case Kind::Max:
            return with_operand<T>(util::any_cast<CollectionOperand<KeyPathOp::Max>>(operand), with_op);
        case Kind::Sum:
            return with_operand<T>(util::any_cast<CollectionOperand<KeyPathOp::Sum>>(operand), with_op);
        case Kind::Avg:
            return with_operand<T>(util::any_cast<CollectionOperand<KeyPathOp::Avg>>(operand), with_op);
        case Kind::Count:
            return with_operand<T>(util::any_cast<CollectionOperand<KeyPathOp::Count>>(operand), with_op);
        case Kind::SizeString:
            return with_operand<T>(util::any_cast<CollectionOperand<KeyPathOp::SizeString>>(operand), with_op);
        case Kind::SizeBinary:
            return with_operand<T>(util::any_cast<CollectionOperand<KeyPathOp::SizeBinary>>(operand), with_op);
        case Kind::BacklinkCount:
            return with_operand<T>(util::any_cast<CollectionOperand<KeyPathOp::BacklinkCount>>(operand), with_op);
        case Kind::SubqueryCount:
            return with_operand<T>(util::any_cast<SubqueryExpression>(operand), with_op);
    }
    // Every listed kind returns above, so this is reached only by a kind that has no case yet.
    throw std::logic_error("Unknown operand kind on the right of a comparison");
}

// left `op` right, the right side a constant or an operand.
template <class Left, class Right>
void add_numeric_pair(Query& query, Operator op, const Left& left, const Right& right)
{
    // typed() deduces its value type from a Subexpr2 base, which a constant does not have, so the
    // choice has to be made at compile time and not by a plain if.
    if constexpr (is_operand<Right>)
        add_numeric_constraint(query, op, typed(left), typed(right));
    else
        add_numeric_constraint(query, op, typed(left), right);
}

// A literal or placeholder left of an operand, as T, with the operator it
// stands for (a float or double compares exactly).
template <class T>
std::pair<Operator, T> left_constant(const ValueExpression& left, Operator op)
{
    // The true tells floating_comparison that the constant stands on the left, the mirror of the
    // call in with_right_operand. Other types keep the operator as written.
    if constexpr (is_floating<T>)
        return left.floating_comparison<T>(op, true);
    else
        return {op, left.value_as<T>()};
}

// Literal or placeholder on the left, its value converted to T first.
template <class T>
void build_value_left(Query& query, const ValueExpression& left, const Comparison& cmp, OperandHolder& right)
{
    // This has to come before the conversion to T below: in `1.5 < @avg.age` with T as long long,
    // the literal would otherwise be read as an integer. A T of double needs no such branch, as
    // the general path reads a double already.
    if constexpr (averaged_as_double<T>) {
        if (right.kind == Kind::Avg) {
            const std::pair<Operator, double> constant = left_constant<double>(left, cmp.op);
            with_operand<T>(util::any_cast<CollectionOperand<KeyPathOp::Avg>>(right.operand), [&](const auto& average) {
                add_numeric_constraint(query, constant.first, constant.second, typed(average));
            });
            return;
        }
    }
    const std::pair<Operator, T> constant = left_constant<T>(left, cmp.op);
    const T& value = constant.second;
    // The callback is also instantiated for the constant that with_right_operand makes from a
    // literal, although none arrives at run time. The test on the operand type discards that case,
    // for which the calls inside would have no operand on the right.
    with_right_operand<T>(right, constant.first, [&](const auto& operand, Operator op) {
        // A literal on both sides was refused before anything was built.
        if constexpr (is_operand<std::decay_t<decltype(operand)>>) {
            // These branches may use cmp.op because left_constant leaves the operator alone for
            // bool, strings and binary data. The numeric branch must use `op`, which can differ
            // from cmp.op for float and double.
            if constexpr (std::is_same_v<T, bool>) {
                query.and_query(with_equality_condition(cmp.op, [&](auto cond) {
                    return Overloads<bool, int>::make_value_compare<decltype(cond)>(value, operand);
                }));
            }
            else if constexpr (std::is_same_v<T, StringData>) {
                add_keypath_substring_constraint(query, cmp.op, cmp.option, value, operand);
            }
            else if constexpr (std::is_same_v<T, BinaryData>) {
                add_keypath_binary_constraint(query, cmp.op, value, operand);
            }
            else {
                add_numeric_constraint(query, op, value, typed(operand));
            }
        }
    });
}

void build_value_left(Query& query, const ValueExpression& left, const Comparison& cmp, OperandHolder& right,
                      DataType type)
{
    // Tested ahead of the type, so that two literals get this message whatever type was deduced
    // for them. The typed overload above relies on it, since it adds nothing for a constant on the
    // right.
    if (right.kind == Kind::Value)
        throw std::runtime_error("Invalid predicate: comparison between two literals is not supported.");
    if (type == type_Link) {
        if (right.kind != Kind::Property)
            refuse_object_comparison();
        // A link has no value type to convert to, so the expression and its arguments are handed
        // on unconverted. Both pointers are dereferenced, so the value must have been made with
        // arguments. The path goes first although it was written on the right, which does not
        // matter to an equality test.
        add_link_constraint(query, cmp.op, util::any_cast<PropertyExpression>(right.operand), *left.value,
                            *left.arguments);
        return;
    }
    with_value_type(type, [&](auto value_type) {
        build_value_left<typename decltype(value_type)::type>(query, left, cmp, right);
    });
}

// Key path on the left, its column built first.
template <class T>
void build_property_left(Query& query, const PropertyExpression& left, const Comparison& cmp, OperandHolder& right)
{
    // The right side may be a path from the same table. In `owner.age > boss.age`, the link
    // `owner` must be taken off the pending chain by this column before `boss` is put on it; with
    // the order reversed or mixed, one column would get the other's links.
    const Columns<T> column = column_of<T>(left);
    // `op` and not cmp.op goes into the conditions, because a float or double constant may come
    // with another operator than the one written.
    with_right_operand<T>(right, cmp.op, [&](const auto& other, Operator op) {
        if constexpr (std::is_same_v<T, bool>)
            add_bool_constraint(query, op, column, other);
        else if constexpr (std::is_same_v<T, StringData>)
            add_string_constraint(query, op, cmp.option, column, other);
        else if constexpr (std::is_same_v<T, BinaryData>)
            add_binary_constraint(query, op, cmp.option, column, other);
        else
            add_numeric_pair(query, op, column, other);
    });
}

void build_property_left(Query& query, const PropertyExpression& left, const Comparison& cmp, OperandHolder& right,
                         DataType type)
{
    if (type == type_Link) {
        // Together with the check in build_value_left, this limits object comparisons to a path on
        // one side and a literal or placeholder on the other; two link paths are refused.
        if (right.kind != Kind::Value)
            refuse_object_comparison();
        const ValueExpression& value = util::any_cast<ValueExpression>(right.operand);
        add_link_constraint(query, cmp.op, left, *value.value, *value.arguments);
        return;
    }
    with_value_type(type, [&](auto value_type) {
        build_property_left<typename decltype(value_type)::type>(query, left, cmp, right);
    });
}

// A collection operator or a sub-query count on the left. Types it cannot be
// compared as are refused by its own operand (bool, Timestamp, strings and
// binary data; @size also floats and doubles) before anything is built.
template <class T, class Expression>
void build_collection_left(Query& query, const Expression& left, Operator op, OperandHolder& right)
{
    // The left operand is made first, so its refusal of T is thrown before the right side is
    // converted or resolved.
    with_operand<T>(left, [&](const auto& operand) {
        // True only for an average on the left. It changes just how a constant on the right is
        // read: `@avg.age > 1.5` compares with the double 1.5, while `@max.age > 2` reads 2 as T.
        // A right side that is itself a path or an aggregate is still made for T.
        constexpr bool average = std::is_same_v<Expression, CollectionOperand<KeyPathOp::Avg>>;
        with_right_operand<T, average>(right, op, [&](const auto& other, Operator exact_op) {
            add_numeric_pair(query, exact_op, operand, other);
        });
    });
}

template <class Expression>
void build_collection_left(Query& query, const Expression& left, const Comparison& cmp, OperandHolder& right,
                           DataType type)
{
    // Refused whatever stands on the right, as the result of an aggregate or a count is not an
    // object.
    if (type == type_Link)
        refuse_object_comparison();
    with_value_type(type, [&](auto value_type) {
        build_collection_left<typename decltype(value_type)::type>(query, left, cmp.op, right);
    });
}

template <class T>
void add_null_compare(Query& query, Operator op, const Columns<T>& column)
{
    switch (op) {
        case Operator::Equal:
        // IN comes here from `null IN dogs.age`, where the path after IN is the column and null
        // the value looked for, so it is the same test as ==.
        case Operator::In:
            query.and_query(Overloads<T, null>::template make_null_compare<Equal>(column));
            return;
        case Operator::NotEqual:
            query.and_query(Overloads<T, null>::template make_null_compare<NotEqual>(column));
            return;
        default:
            throw std::logic_error("Only 'equal' and 'not equal' operators supported when comparing against 'null'.");
    }
}

// An aggregate has no null test: every aggregated type is refused.
template <KeyPathOp Op>
[[noreturn]] void refuse_null_aggregate(const OperandHolder& operand)
{
    // Every branch throws; the type of the aggregated property only decides which message is
    // given. The string and binary cases have no break and so depend on throw_unsupported_operand
    // not returning.
    const DataType type = util::any_cast<CollectionOperand<Op>>(operand.operand).post_op_type;
    switch (type) {
        case type_Int:
        case type_Bool:
        case type_Timestamp:
        case type_Float:
        case type_Double:
        case type_Link:
            throw std::logic_error("Comparing a collection aggregate operation to 'null' is not supported.");
        case type_LinkList:
            throw std::logic_error("Comparing a list property to 'null' is not supported");
        case type_String:
            throw_unsupported_operand<StringData, Op>();
        case type_Binary:
            throw_unsupported_operand<BinaryData, Op>();
        default:
            refuse_type(type);
    }
}

} // namespace

// Expects that null operands were sorted out before and that `type` suits both sides. A count
// comparison such as `SUBQUERY(...).@count == 0` comes with type_Int: the left side becomes a long
// long operand, the 0 a long long constant, and the pair ends in add_numeric_constraint. The kind
// tells which type the Any holds, so a new kind needs a case here, in with_right_operand and in
// add_null_comparison.
void build_comparison(Query& query, OperandHolder& left, const Comparison& cmp, OperandHolder& right, DataType type)
{
    util::Any& operand = left.operand;
    switch (left.kind) {
        case Kind::Value:
            return build_value_left(query, util::any_cast<ValueExpression>(operand), cmp, right, type);
        case Kind::Property:
            return build_property_left(query, util::any_cast<PropertyExpression>(operand), cmp, right, type);
        case Kind::Min:
            return build_collection_left(query, util::any_cast<CollectionOperand<KeyPathOp::Min>>(operand), cmp,
                                         right, type);
        case Kind::Max:
            return build_collection_left(query, util::any_cast<CollectionOperand<KeyPathOp::Max>>(operand), cmp,
                                         right, type);
        case Kind::Sum:
            return build_collection_left(query, util::any_cast<CollectionOperand<KeyPathOp::Sum>>(operand), cmp,
                                         right, type);
        case Kind::Avg:
            return build_collection_left(query, util::any_cast<CollectionOperand<KeyPathOp::Avg>>(operand), cmp,
                                         right, type);
        case Kind::Count:
            return build_collection_left(query, util::any_cast<CollectionOperand<KeyPathOp::Count>>(operand), cmp,
                                         right, type);
        case Kind::SizeString:
            return build_collection_left(query, util::any_cast<CollectionOperand<KeyPathOp::SizeString>>(operand),
                                         cmp, right, type);
        case Kind::SizeBinary:
            return build_collection_left(query, util::any_cast<CollectionOperand<KeyPathOp::SizeBinary>>(operand),
                                         cmp, right, type);
        case Kind::BacklinkCount:
            return build_collection_left(
                query, util::any_cast<CollectionOperand<KeyPathOp::BacklinkCount>>(operand), cmp, right, type);
        case Kind::SubqueryCount:
            return build_collection_left(query, util::any_cast<SubqueryExpression>(operand), cmp, right, type);
    }
    throw std::logic_error("Unknown operand kind on the left of a comparison");
}

// `operand` is the side that is not null, and `is_left` says whether it was written on the left.
// Only strings and binary data use that flag; the other types test the column alone, where the
// order makes no difference.
void add_null_comparison(Query& query, const Comparison& cmp, OperandHolder& operand, bool is_left)
{
    switch (operand.kind) {
        case Kind::Value:
            throw std::runtime_error(
                "Unsupported query comparing 'null' and a literal. A comparison must include at least one keypath.");
        // No break is needed after these calls, as refuse_null_aggregate does not return.
        case Kind::Min:
            refuse_null_aggregate<KeyPathOp::Min>(operand);
        case Kind::Max:
            refuse_null_aggregate<KeyPathOp::Max>(operand);
        case Kind::Sum:
            refuse_null_aggregate<KeyPathOp::Sum>(operand);
        case Kind::Avg:
            refuse_null_aggregate<KeyPathOp::Avg>(operand);
        case Kind::Count:
        case Kind::SizeString:
        case Kind::SizeBinary:
        case Kind::BacklinkCount:
        case Kind::SubqueryCount:
            throw std::runtime_error("Invalid predicate: comparison between 'null' and @size or @count");
        case Kind::Property:
            break;
        default:
            throw std::logic_error("Unknown operand kind in a comparison with null");
    }
    const PropertyExpression& property = util::any_cast<PropertyExpression>(operand.operand);
    // The last step decides the type; the steps before it are links, which column_of replays.
    const DataType type = property.link_chain.back().type;
    switch (type) {
        case type_Int:
            return add_null_compare(query, cmp.op, column_of<long long>(property));
        case type_Bool:
            return add_null_compare(query, cmp.op, column_of<bool>(property));
        case type_Timestamp:
            return add_null_compare(query, cmp.op, column_of<Timestamp>(property));
        case type_Float:
            return add_null_compare(query, cmp.op, column_of<float>(property));
        case type_Double:
            return add_null_compare(query, cmp.op, column_of<double>(property));
        // Strings and binary data go through their own constraint helpers with a null value
        // instead of add_null_compare, so an operator other than equality is not turned down at
        // this point. The written order is kept, since such an operator need not be symmetric: the
        // column comes first for `name OP null` and second for `null OP name`.
        case type_String: {
            const Columns<StringData> column = column_of<StringData>(property);
            if (is_left)
                add_string_constraint(query, cmp.op, cmp.option, column, StringData());
            else
                add_keypath_substring_constraint(query, cmp.op, cmp.option, StringData(), column);
            return;
        }
        case type_Binary: {
            const Columns<BinaryData> column = column_of<BinaryData>(property);
            if (is_left)
                add_binary_constraint(query, cmp.op, cmp.option, column, BinaryData());
            else
                add_keypath_binary_constraint(query, cmp.op, BinaryData(), column);
            return;
        }
        case type_Link: {
            // The column below is taken straight from the query's table, without table_getter, so
            // links in front of it would be lost. `owner == null` passes with its single step,
            // while `owner.boss == null` has two and is refused.
            if (property.link_chain.size() != 1)
                throw std::logic_error("KeyPath queries not supported for object comparisons.");
            if (cmp.op != Operator::Equal && cmp.op != Operator::In && cmp.op != Operator::NotEqual)
                throw std::logic_error("Only 'equal' and 'not equal' operators supported for object comparison.");
            // The null test is made as a query of its own and then added as one condition. Not()
            // applies to the condition that follows it, so it has to stand directly before
            // and_query: `owner != null` becomes NOT (owner is null).
            Query is_null = query.get_table()->column_operand<Link>(property.link_chain.back().column).is_null();
            if (cmp.op == Operator::NotEqual)
                query.Not();
            query.and_query(std::move(is_null));
            return;
        }
        case type_LinkList:
            throw std::logic_error("Comparing a list property to 'null' is not supported");
        default:
            refuse_type(type);
    }
}

} // namespace ombix::query_builder
