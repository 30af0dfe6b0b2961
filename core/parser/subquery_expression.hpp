#ifndef OMBIX_PARSER_SUBQUERY_EXPRESSION_HPP
#define OMBIX_PARSER_SUBQUERY_EXPRESSION_HPP

#include "core/parser/keypath_mapping.hpp"
#include "core/query/query.hpp"

#include <string>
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
    /// is type '%2'" (the column's name; its type's name, "linking object" for
    /// a bare "@links"). Resolution errors pass through; `query` is unchanged.
    SubqueryExpression(Query& query, const std::string& key_path, const std::string& variable,
                       const KeyPathMapping& mapping);

    Query& get_subquery() noexcept { return subquery; }
    const Query& get_subquery() const noexcept { return subquery; }

    /// The query's table with every step but the last (the list) appended to
    /// its pending link chain; the caller builds the list's operand on it.
    Table* table_getter() const;

    /// As written, "$" included.
    std::string var_name;
    /// Borrowed: the query being built.
    Query* query;
    Query subquery;
    /// The list last.
    std::vector<KeyPathStep> link_chain;
};

} // namespace ombix::parser

#endif
