#ifndef OMBIX_PARSER_QUERY_BUILDER_HPP
#define OMBIX_PARSER_QUERY_BUILDER_HPP

#include "core/parser/keypath_mapping.hpp"
#include "core/parser/predicate.hpp"

#include <vector>

namespace ombix {

class DescriptorOrdering;
class Query;
class Table;

namespace query_builder {

class Arguments;

/// Adds the conditions of `predicate` to `query`, reading placeholders from
/// `arguments` (none: a placeholder is refused) and resolving key paths
/// through `mapping`, then validates the query and throws its error text as
/// std::logic_error. A query without a table, or on a detached one, throws
/// LogicError(detached_accessor). Every refusal leaves `query` as it was. The operand
/// holder applies a sub-query's predicate to the sub-query's query this way.
void apply_predicate(Query& query, const parser::Predicate& predicate, Arguments* arguments,
                     parser::KeyPathMapping mapping);

/// Appends a descriptor per SORT or DISTINCT clause to `ordering`, in order
/// (a SORT right after a SORT is merged in front of it). Key paths name the
/// columns of `table` exactly, through link columns, without aliases. Throws
/// std::runtime_error "No property '%1' found on object type '%2' specified in
/// '%3' clause" and LogicError type mismatch for a step through a column that
/// is not a link.
void apply_ordering(DescriptorOrdering& ordering, Table& table,
                    const std::vector<parser::OrderingClause>& clauses);

} // namespace query_builder
} // namespace ombix

#endif
