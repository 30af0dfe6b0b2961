/*
 * Turns one operator and two operands whose types are already settled into a condition and adds it
 * to the query. Bool, string and binary conditions are built as the argument of and_query, so an
 * operator that is refused throws while the query is still unchanged. Forms with the operand on
 * the left share substring_condition, while a constant on the left has its own, narrower switch.
 * The object comparison first reads its placeholder through Arguments, makes its checks, and only
 * then touches the query.
 */
#include "core/parser/query_constraints.hpp"

#include "core/parser/parser_utils.hpp"
#include "core/parser/property_expression.hpp"
#include "core/parser/query_builder_arguments.hpp"
#include "core/parser/value_expression.hpp"
#include "core/table/row.hpp"
#include "core/util/format.hpp"

namespace ombix::query_builder {

namespace {

// Every option but CaseInsensitive compares with case, so an option added later is case-sensitive
// unless it is handled here.
bool is_case_sensitive(OperatorOption option)
{
    return option != OperatorOption::CaseInsensitive;
}

// The string and binary operations of a column operand, by operator; `Right`
// is a constant or a second operand.
template <class T, class Right>
Query substring_condition(Operator op, bool case_sensitive, const Columns<T>& left, const Right& right,
                          const char* refusal)
{
    // In is not listed and is refused along with the other operators; the forms with the constant
    // on the left take it as Equal instead.
    switch (op) {
        case Operator::Equal:
            return left.equal(right, case_sensitive);
        case Operator::NotEqual:
            return left.not_equal(right, case_sensitive);
        case Operator::BeginsWith:
            return left.begins_with(right, case_sensitive);
        case Operator::EndsWith:
            return left.ends_with(right, case_sensitive);
        case Operator::Contains:
            return left.contains(right, case_sensitive);
        case Operator::Like:
            // Binary data has no Like between two operands.
            if constexpr (std::is_same_v<T, StringData> || !std::is_base_of_v<Subexpr, Right>)
                return left.like(right, case_sensitive);
            // Reached only when the return above is discarded, that is for two binary operands,
            // which then get the caller's refusal text.
            [[fallthrough]];
        default:
            throw std::logic_error(refusal);
    }
}

} // namespace

void add_bool_constraint(Query& query, Operator op, const Columns<bool>& column, bool value)
{
    // Only the type of `cond` matters: it picks the comparison at compile time. The constant goes
    // first, which changes nothing, since equality and inequality are symmetric.
    query.and_query(with_equality_condition(op, [&](auto cond) {
        return Overloads<bool, bool>::make_value_compare<decltype(cond)>(value, column);
    }));
}

void add_bool_constraint(Query& query, Operator op, const Columns<bool>& left, const Columns<bool>& right)
{
    query.and_query(with_equality_condition(op, [&](auto cond) {
        return left.make_operand_compare<decltype(cond)>(right);
    }));
}

void add_string_constraint(Query& query, Operator op, OperatorOption option, const Columns<StringData>& column,
                           StringData value)
{
    // The refusal text is passed in because strings and binaries share the helper but report
    // different messages.
    query.and_query(substring_condition(op, is_case_sensitive(option), column, value,
                                        "Unsupported operator for string queries."));
}

void add_string_constraint(Query& query, Operator op, OperatorOption option, const Columns<StringData>& left,
                           const Columns<StringData>& right)
{
    query.and_query(substring_condition(op, is_case_sensitive(option), left, right,
                                        "Unsupported operator for string queries."));
}

// Swapping the sides is harmless for equality: 'abc' == name becomes name == 'abc'. It would not
// be for the substring operators, where 'abc' BEGINSWITH name searches the constant and not the
// column, so those are refused.
void add_keypath_substring_constraint(Query& query, Operator op, OperatorOption option, StringData value,
                                      const Columns<StringData>& column)
{
    const bool case_sensitive = is_case_sensitive(option);
    switch (op) {
        case Operator::Equal:
        case Operator::In:
            query.and_query(column.equal(value, case_sensitive));
            return;
        case Operator::NotEqual:
            query.and_query(column.not_equal(value, case_sensitive));
            return;
        default:
            throw std::logic_error("Unsupported operator for keypath substring queries.");
    }
}

void add_binary_constraint(Query& query, Operator op, OperatorOption option, const Columns<BinaryData>& column,
                           BinaryData value)
{
    query.and_query(substring_condition(op, is_case_sensitive(option), column, value,
                                        "Unsupported operator for binary queries."));
}

void add_binary_constraint(Query& query, Operator op, OperatorOption option, const Columns<BinaryData>& left,
                           const Columns<BinaryData>& right)
{
    query.and_query(substring_condition(op, is_case_sensitive(option), left, right,
                                        "Unsupported operator for binary queries."));
}

void add_keypath_binary_constraint(Query& query, Operator op, BinaryData value, const Columns<BinaryData>& column)
{
    // There is no option parameter, so a case-insensitive request cannot reach this comparison.
    switch (op) {
        case Operator::Equal:
        case Operator::In:
            query.and_query(Overloads<BinaryData, BinaryData>::make_value_compare<Equal>(value, column));
            return;
        case Operator::NotEqual:
            query.and_query(Overloads<BinaryData, BinaryData>::make_value_compare<NotEqual>(value, column));
            return;
        default:
            throw std::logic_error("Substring comparison not supported for keypath substrings.");
    }
}

void add_link_constraint(Query& query, Operator op, const parser::PropertyExpression& link,
                         const parser::Expression& argument, Arguments& arguments)
{
    // A literal in the placeholder's place would otherwise be read as a
    // placeholder number.
    if (argument.kind != parser::Expression::Kind::Argument)
        throw std::runtime_error("Object comparisons are currently only supported between a property and an argument.");
    // The index is read before the operator and the link path are checked, so a bad placeholder is
    // reported ahead of those.
    const int index = parser::string_to_int(argument.text);
    const size_t row = arguments.object_index_for_argument(size_t(index));
    const Table* row_table = arguments.object_table_for_argument(size_t(index));
    // The column is handed to links_to on the query's own table, so the path must be that single
    // column; a path such as owner.dog has two steps and is refused.
    if (link.link_chain.size() != 1)
        throw std::logic_error("KeyPath queries not supported for object comparisons.");
    if (op != Operator::Equal && op != Operator::In && op != Operator::NotEqual)
        throw std::logic_error("Only 'equal' and 'not equal' operators supported for object comparison.");
    const size_t column = link.link_chain.back().column;
    Table* target = query.get_table()->get_link_target_table(column);
    // Tables are compared by address, so one that merely has the same name as the link's target
    // does not pass.
    if (row_table != target)
        throw std::logic_error(util::format("The object of argument $%1 is not an object of type '%2'.",
                                            {index, std::string(parser::printable_table_name(*target))}));
    // Valid rows run from 0 to size() - 1, so an empty target table refuses every row.
    if (row >= target->size())
        throw std::logic_error(util::format("The object of argument $%1 does not exist.", {index}));
    const RowAccessor target_row(*target, row);
    // Not() negates the condition added next, so nothing may come between it and links_to. It also
    // has to follow all the checks: a throw after it would leave a pending negation in the query.
    if (op == Operator::NotEqual)
        query.Not();
    query.links_to(column, target_row);
}

} // namespace ombix::query_builder
