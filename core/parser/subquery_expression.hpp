#ifndef OMBIX_PARSER_SUBQUERY_EXPRESSION_HPP
#define OMBIX_PARSER_SUBQUERY_EXPRESSION_HPP

#include "core/parser/keypath_mapping.hpp"
#include "core/parser/parser_utils.hpp"
#include "core/query/query.hpp"
#include "core/query/query_subquery_count.hpp"

#include <string>
#include <type_traits>
#include <vector>

namespace ombix::parser {

/// SUBQUERY(list, variable, predicate): the list's key path resolved against
/// the query's table, and the inner query over the list's objects, which the
/// operand holder fills with the predicate.
struct SubqueryExpression {
    /// Resolves `key_path` as a property expression does (every step but the
    /// last a link) and makes `subquery` over the table of the list's objects.
    /// The last step must be a LinkList or a backlink step: otherwise
    /// std::logic_error "A subquery must operate on a list property, but '%1'
    /// is type '%2'" (the column's name, its type's name). A path that is
    /// nothing but an enclosing sub-query's variable, or that ends in a bare
    /// "@links" (written or from an alias), throws std::logic_error too, with
    /// a text that says so. Resolution errors pass through; `query` is
    /// unchanged.
    SubqueryExpression(Query& query, const std::string& key_path, const std::string& variable,
                       const KeyPathMapping& mapping);
    /// Over a list path resolved already (every step but the last a link,
    /// the last a LinkList column or a backlink step), with no variable.
    SubqueryExpression(Query& query, std::vector<KeyPathStep> list_path);

    Query& get_subquery() noexcept { return subquery; }
    const Query& get_subquery() const noexcept { return subquery; }

    /// The query's table with every step but the last (the list) appended to
    /// its pending link chain; the caller builds the list's operand on it.
    Table* table_getter() const;

    /// The sub-query count compared as T (long long, float, double: the same
    /// SubQueryCount, with its own copy of `subquery`); bool, Timestamp,
    /// StringData and BinaryData throw
    /// `query_builder::throw_unsupported_subquery_operand<T>` before the table
    /// is touched (the function then returns void).
    template <class T>
    auto make_operand() const;

    /// As written, "$" included.
    std::string var_name;
    /// Borrowed: the query being built.
    Query* query;
    Query subquery;
    /// The list last.
    std::vector<KeyPathStep> link_chain;
};

template <class T>
auto SubqueryExpression::make_operand() const
{
    if constexpr (!std::is_same_v<T, long long> && !std::is_same_v<T, float> && !std::is_same_v<T, double>) {
        query_builder::throw_unsupported_subquery_operand<T>();
    }
    else {
        const KeyPathStep& list = link_chain.back();
        Table* table = table_getter();
        Query copy(subquery);
        const SubQueryOperand operand = list.backlink
                                            ? table->backlink_subquery_operand(*list.table, list.column, std::move(copy))
                                            : table->link_subquery_operand(list.column, std::move(copy));
        return operand.count();
    }
}

} // namespace ombix::parser

#endif
