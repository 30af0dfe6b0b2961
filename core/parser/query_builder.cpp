#include "core/parser/query_builder.hpp"

#include "core/parser/operand_holder.hpp"
#include "core/parser/parser_utils.hpp"
#include "core/parser/property_expression.hpp"
#include "core/parser/query_builder_arguments.hpp"
#include "core/parser/query_constraints.hpp"
#include "core/parser/value_expression.hpp"
#include "core/util/format.hpp"

#include <stdexcept>

namespace ombix::query_builder {

namespace {

using parser::Expression;
using parser::Predicate;
using parser::PropertyExpression;
using parser::ValueExpression;
using Kind = OperandHolder::Kind;

// Stands in when the caller supplies no arguments: every placeholder is refused.
class NoArguments final : public Arguments {
public:
    [[noreturn]] static void refuse(size_t n)
    {
        throw std::out_of_range(util::format("Request for argument at index %1 but no arguments are provided", {n}));
    }
    bool bool_for_argument(size_t n) override { refuse(n); }
    long long long_for_argument(size_t n) override { refuse(n); }
    float float_for_argument(size_t n) override { refuse(n); }
    double double_for_argument(size_t n) override { refuse(n); }
    StringData string_for_argument(size_t n) override { refuse(n); }
    BinaryData binary_for_argument(size_t n) override { refuse(n); }
    Timestamp timestamp_for_argument(size_t n) override { refuse(n); }
    size_t object_index_for_argument(size_t n) override { refuse(n); }
    const Table* object_table_for_argument(size_t n) override { refuse(n); }
    bool is_argument_null(size_t n) override { refuse(n); }
};

[[noreturn]] void refuse_type(DataType type)
{
    throw std::logic_error(util::format("Object type '%1' not supported", {parser::data_type_name(type)}));
}

[[noreturn]] void refuse_object_comparison()
{
    throw std::runtime_error("Object comparisons are currently only supported between a property and an argument.");
}

// The right operands built from collection operators and sub-query counts come
// with their own builders; until then such a comparison is refused rather
// than dropped.
[[noreturn]] void refuse_unbuilt_operand()
{
    throw std::logic_error("Comparisons with collection operators and subquery counts are not supported yet");
}

template <class T>
Columns<T> column_of(const PropertyExpression& property)
{
    return property.table_getter()->template column_operand<T>(property.link_chain.back().column);
}

size_t list_steps(const PropertyExpression& property)
{
    size_t lists = 0;
    for (const parser::KeyPathStep& step : property.link_chain)
        lists += step.type == type_LinkList || step.backlink;
    return lists;
}

std::string quantifier_text(Predicate::Quantifier quantifier)
{
    const char* name = parser::quantifier_name(quantifier);
    return quantifier == Predicate::Quantifier::Any ? util::format("'%1' or 'SOME'", {name})
                                                    : util::format("'%1'", {name});
}


// Literal or placeholder on the left.
void build_value_left(Query& query, const ValueExpression& left, const Predicate::Comparison& cmp,
                      OperandHolder& right, DataType type)
{
    if (right.kind == Kind::Value)
        throw std::runtime_error("Invalid predicate: comparison between two literals is not supported.");
    if (right.kind != Kind::Property) {
        if (type == type_Link)
            refuse_object_comparison();
        refuse_unbuilt_operand();
    }
    const PropertyExpression& property = util::any_cast<PropertyExpression>(right.operand);
    switch (type) {
        case type_Int: {
            const long long value = left.value_as<long long>();
            add_numeric_constraint(query, cmp.op, value, column_of<long long>(property));
            return;
        }
        case type_Float: {
            const float value = left.value_as<float>();
            add_numeric_constraint(query, cmp.op, value, column_of<float>(property));
            return;
        }
        case type_Double: {
            const double value = left.value_as<double>();
            add_numeric_constraint(query, cmp.op, value, column_of<double>(property));
            return;
        }
        case type_Timestamp: {
            const Timestamp value = left.value_as<Timestamp>();
            add_numeric_constraint(query, cmp.op, value, column_of<Timestamp>(property));
            return;
        }
        case type_Bool: {
            const int value = left.value_as<bool>();
            const Columns<bool> column = column_of<bool>(property);
            query.and_query(with_equality_condition(cmp.op, [&](auto cond) {
                return Overloads<bool, int>::make_value_compare<decltype(cond)>(value, column);
            }));
            return;
        }
        case type_String: {
            const StringData value = left.value_as<StringData>();
            add_keypath_substring_constraint(query, cmp.op, cmp.option, value, column_of<StringData>(property));
            return;
        }
        case type_Binary: {
            const BinaryData value = left.value_as<BinaryData>();
            add_keypath_binary_constraint(query, cmp.op, value, column_of<BinaryData>(property));
            return;
        }
        case type_Link:
            add_link_constraint(query, cmp.op, property, *left.value, *left.arguments);
            return;
        default:
            refuse_type(type);
    }
}

// Key path on the left, against a value or a second key path.
template <class T, class AddValue, class AddOperand>
void build_property_pair(Query& query, const PropertyExpression& left, OperandHolder& right, AddValue add_value,
                         AddOperand add_operand)
{
    const Columns<T> column = column_of<T>(left);
    if (right.kind == Kind::Value) {
        const T value = util::any_cast<ValueExpression>(right.operand).template value_as<T>();
        add_value(column, value);
    }
    else {
        const Columns<T> other = column_of<T>(util::any_cast<PropertyExpression>(right.operand));
        add_operand(column, other);
    }
}

template <class T>
void build_numeric_property(Query& query, const PropertyExpression& left, Operator op, OperandHolder& right)
{
    build_property_pair<T>(
        query, left, right,
        [&](const Columns<T>& column, T value) {
            add_numeric_constraint(query, op, static_cast<const Subexpr2<T>&>(column), value);
        },
        [&](const Columns<T>& column, const Columns<T>& other) {
            add_numeric_constraint(query, op, static_cast<const Subexpr2<T>&>(column),
                                   static_cast<const Subexpr2<T>&>(other));
        });
}

void build_property_left(Query& query, const PropertyExpression& left, const Predicate::Comparison& cmp,
                         OperandHolder& right, DataType type)
{
    if (type == type_Link) {
        if (right.kind != Kind::Value)
            refuse_object_comparison();
        const ValueExpression& value = util::any_cast<ValueExpression>(right.operand);
        add_link_constraint(query, cmp.op, left, *value.value, *value.arguments);
        return;
    }
    if (right.kind != Kind::Value && right.kind != Kind::Property) {
        if (type == type_Int || type == type_Float || type == type_Double || type == type_Bool ||
            type == type_Timestamp || type == type_String || type == type_Binary)
            refuse_unbuilt_operand();
        refuse_type(type);
    }
    const Operator op = cmp.op;
    const OperatorOption option = cmp.option;
    switch (type) {
        case type_Int:
            return build_numeric_property<long long>(query, left, op, right);
        case type_Float:
            return build_numeric_property<float>(query, left, op, right);
        case type_Double:
            return build_numeric_property<double>(query, left, op, right);
        case type_Timestamp:
            return build_numeric_property<Timestamp>(query, left, op, right);
        case type_Bool:
            return build_property_pair<bool>(
                query, left, right, [&](const Columns<bool>& c, bool v) { add_bool_constraint(query, op, c, v); },
                [&](const Columns<bool>& c, const Columns<bool>& o) { add_bool_constraint(query, op, c, o); });
        case type_String:
            return build_property_pair<StringData>(
                query, left, right,
                [&](const Columns<StringData>& c, StringData v) { add_string_constraint(query, op, option, c, v); },
                [&](const Columns<StringData>& c, const Columns<StringData>& o) {
                    add_string_constraint(query, op, option, c, o);
                });
        case type_Binary:
            return build_property_pair<BinaryData>(
                query, left, right,
                [&](const Columns<BinaryData>& c, BinaryData v) { add_binary_constraint(query, op, option, c, v); },
                [&](const Columns<BinaryData>& c, const Columns<BinaryData>& o) {
                    add_binary_constraint(query, op, option, c, o);
                });
        default:
            refuse_type(type);
    }
}

template <class T>
void add_null_compare(Query& query, Operator op, const Columns<T>& column)
{
    switch (op) {
        case Operator::Equal:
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

} // namespace

void add_null_comparison(Query& query, const Predicate::Comparison& cmp, OperandHolder& operand, bool is_left)
{
    switch (operand.kind) {
        case Kind::Value:
            throw std::runtime_error(
                "Unsupported query comparing 'null' and a literal. A comparison must include at least one keypath.");
        case Kind::Min:
        case Kind::Max:
        case Kind::Sum:
        case Kind::Avg:
            // Refusals of aggregates against null come with the aggregate operands.
            refuse_unbuilt_operand();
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
            if (property.link_chain.size() != 1)
                throw std::logic_error("KeyPath queries not supported for object comparisons.");
            if (cmp.op != Operator::Equal && cmp.op != Operator::In && cmp.op != Operator::NotEqual)
                throw std::logic_error("Only 'equal' and 'not equal' operators supported for object comparison.");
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

    if (cmp.quantifier != Predicate::Quantifier::Unspecified) {
        const std::string name = quantifier_text(cmp.quantifier);
        if (left.kind != Kind::Property)
            throw std::logic_error(util::format("The expression after %1 must be a keypath containing a list", {name}));
        const size_t lists = list_steps(util::any_cast<PropertyExpression>(left.operand));
        if (lists == 0)
            throw std::logic_error(util::format("The keypath following %1 must contain a list", {name}));
        if (lists > 1)
            throw std::logic_error(util::format("The keypath following %1 must contain only one list", {name}));
        if (cmp.quantifier != Predicate::Quantifier::Any) {
            if (right.kind != Kind::Value)
                throw std::logic_error(
                    util::format("The comparison in an %1 clause must be between a keypath and a value", {name}));
            // The rewrite of ALL and NONE into sub-query counts needs the
            // sub-query count comparisons, which are not built yet.
            throw std::logic_error(util::format("%1 comparisons are not supported yet", {name}));
        }
    }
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
    switch (left.kind) {
        case Kind::Value:
            return build_value_left(query, util::any_cast<ValueExpression>(left.operand), cmp, right, type);
        case Kind::Property:
            return build_property_left(query, util::any_cast<PropertyExpression>(left.operand), cmp, right, type);
        case Kind::Min:
        case Kind::Max:
        case Kind::Sum:
        case Kind::Avg:
        case Kind::Count:
        case Kind::SizeString:
        case Kind::SizeBinary:
        case Kind::BacklinkCount:
        case Kind::SubqueryCount:
            refuse_unbuilt_operand();
    }
    throw std::logic_error("Unknown operand kind on the left of a comparison");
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
    if (predicate.kind == Predicate::Kind::True && !predicate.negate)
        return;
    NoArguments no_arguments;
    // Built on a copy, so that a refusal leaves the caller's query as it was.
    Query built(query);
    add_predicate_to_query(built, predicate, arguments ? *arguments : no_arguments, mapping);
    const std::string error = built.validate();
    if (!error.empty())
        throw std::logic_error(error);
    query = std::move(built);
}

} // namespace ombix::query_builder
