/*
 * Lets tests turn a resolved operand holder into one line of text and supply placeholders that are
 * null or not. describe_holder picks the format by the holder's kind and sends the collection
 * kinds through visit_collection_operand, which restores the concrete type of the type-erased
 * operand before calling the given function. The kind therefore has to agree with the type stored
 * in the operand.
 */
#ifndef OMBIX_TEST_PARSER_OPERAND_TEST_UTIL_HPP
#define OMBIX_TEST_PARSER_OPERAND_TEST_UTIL_HPP

#include "core/parser/collection_operator_expression.hpp"
#include "core/parser/operand_holder.hpp"
#include "core/parser/parser.hpp"
#include "core/parser/query_builder_arguments.hpp"
#include "core/parser/subquery_expression.hpp"

#include "test/core/parser/schema_fixture.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace ombix::test {

/// Placeholders $0, $1, ...: null where `nulls` says so. Only the null test
/// is asked of them here.
class NullArguments final : public query_builder::Arguments {
public:
    explicit NullArguments(std::vector<bool> nulls)
        : m_nulls(std::move(nulls))
    {
    }
    // The value getters throw, so code that reads an argument's value instead of just testing it
    // for null stops with an exception.
    bool bool_for_argument(size_t) override { throw unused(); }
    long long long_for_argument(size_t) override { throw unused(); }
    std::variant<long long, double> number_for_argument(size_t) override { throw unused(); }
    StringData string_for_argument(size_t) override { throw unused(); }
    BinaryData binary_for_argument(size_t) override { throw unused(); }
    Timestamp timestamp_for_argument(size_t) override { throw unused(); }
    size_t object_index_for_argument(size_t) override { throw unused(); }
    const Table* object_table_for_argument(size_t) override { throw unused(); }
    // at() throws std::out_of_range for a placeholder beyond the given list.
    bool is_argument_null(size_t n) override { return m_nulls.at(n); }

private:
    std::vector<bool> m_nulls;
    static std::logic_error unused() { return std::logic_error("not asked of the operands"); }
};

/// The one comparison of a query text.
inline const parser::Predicate::Comparison& comparison_of(const parser::ParsedQuery& parsed)
{
    // A failed expectation does not stop the function, so the comparison is returned even for
    // another kind of predicate. The result refers into parsed, which must outlive it.
    EXPECT_EQ(parsed.predicate.kind, parser::Predicate::Kind::Comparison);
    return parsed.predicate.comparison;
}

inline const char* kind_name(query_builder::OperandHolder::Kind kind)
{
    // Indexed by the enum value, so the names must stay in the order of OperandHolder::Kind.
    static const char* const names[] = {"Value", "Property",   "Min",        "Max",           "Sum",          "Avg",
                                        "Count", "SizeString", "SizeBinary", "BacklinkCount", "SubqueryCount"};
    return names[int(kind)];
}

/// `f` of the collection operand that a holder of kind Min to BacklinkCount holds.
template <class F>
auto visit_collection_operand(const query_builder::OperandHolder& holder, F&& f)
{
    using Kind = query_builder::OperandHolder::Kind;
    using Op = parser::Expression::KeyPathOp;
    const util::Any& any = holder.operand;
    // Each case calls f with a different type, and the deduced return type requires f to return
    // the same type for all of them.
    switch (holder.kind) {
        case Kind::Min:
            return f(util::any_cast<parser::CollectionOperatorExpression<Op::Min>>(any));
        case Kind::Max:
            return f(util::any_cast<parser::CollectionOperatorExpression<Op::Max>>(any));
        case Kind::Sum:
            return f(util::any_cast<parser::CollectionOperatorExpression<Op::Sum>>(any));
        case Kind::Avg:
            return f(util::any_cast<parser::CollectionOperatorExpression<Op::Avg>>(any));
        case Kind::Count:
            return f(util::any_cast<parser::CollectionOperatorExpression<Op::Count>>(any));
        case Kind::SizeString:
            return f(util::any_cast<parser::CollectionOperatorExpression<Op::SizeString>>(any));
        case Kind::SizeBinary:
            return f(util::any_cast<parser::CollectionOperatorExpression<Op::SizeBinary>>(any));
        case Kind::BacklinkCount:
            return f(util::any_cast<parser::CollectionOperatorExpression<Op::BacklinkCount>>(any));
        // Value, Property and SubqueryCount are not collection operands and end here, with the
        // kind's name in the message.
        default:
            throw std::logic_error(std::string("not a collection operand: ") + kind_name(holder.kind));
    }
}

/// The steps a holder resolved, and what follows them: " @ " and the
/// aggregated column for an aggregate, " ? " and the sub-query's table for a
/// sub-query count.
inline std::string describe_holder(const query_builder::OperandHolder& holder)
{
    using Kind = query_builder::OperandHolder::Kind;
    switch (holder.kind) {
        case Kind::Value:
            return "value";
        case Kind::Property:
            return describe_steps(util::any_cast<parser::PropertyExpression>(holder.operand).link_chain);
        case Kind::SubqueryCount: {
            // The const reference works whether any_cast yields a copy or a reference, as it
            // prolongs the life of a temporary.
            const auto& subquery = util::any_cast<parser::SubqueryExpression>(holder.operand);
            return describe_steps(subquery.link_chain) + " ? " +
                   std::string(parser::printable_table_name(*subquery.get_subquery().get_table()));
        }
        default:
            return visit_collection_operand(holder, [](const auto& operand) {
                std::string text = describe_steps(operand.path.link_chain);
                // npos means that there is no aggregated column to print. Otherwise the column
                // belongs to the table that the last step leads to, so the chain must not be empty
                // here. The text then ends in the form @ table.column:type.
                if (operand.post_op_column != parser::KeyPathStep::npos) {
                    const Table& target = *parser::step_target(operand.path.link_chain.back());
                    text += " @ " + std::string(parser::printable_table_name(target)) + "." +
                            std::string(target.get_column_name(operand.post_op_column)) + ":" +
                            parser::data_type_name(operand.post_op_type);
                }
                return text;
            });
    }
}

} // namespace ombix::test

#endif
