#ifndef OMBIX_PARSER_QUERY_BUILDER_HPP
#define OMBIX_PARSER_QUERY_BUILDER_HPP

#include "core/parser/keypath_mapping.hpp"
#include "core/parser/predicate.hpp"

namespace ombix {

class Query;

namespace query_builder {

class Arguments;

/// Adds the conditions of `predicate` to `query`, reading placeholders from
/// `arguments` and resolving key paths through `mapping`, then validates the
/// query and throws its error text as std::logic_error. The operand holder
/// applies a sub-query's predicate to the sub-query's query this way.
void apply_predicate(Query& query, const parser::Predicate& predicate, Arguments* arguments,
                     parser::KeyPathMapping mapping);

} // namespace query_builder
} // namespace ombix

#endif
