#include "core/parser/subquery_expression.hpp"

#include "core/parser/property_expression.hpp"
#include "core/util/format.hpp"

#include <algorithm>
#include <stdexcept>

namespace ombix::parser {

namespace {

// The list's target table; throws for a last step that is no list.
Table& list_target(const KeyPathStep& list)
{
    Table* target = list.type == type_LinkList ? step_target(list) : nullptr;
    if (!target) {
        throw std::logic_error(util::format("A subquery must operate on a list property, but '%1' is type '%2'",
                                            {step_column_name(list), data_type_name(list.type)}));
    }
    return *target;
}

} // namespace

SubqueryExpression::SubqueryExpression(Query& q, const std::string& key_path, const std::string& variable,
                                       const KeyPathMapping& mapping)
    : var_name(variable)
    , query(&q)
{
    // A path that only names an enclosing sub-query's variable (an empty
    // alias) leaves nothing to resolve.
    const TableRef& table = q.get_table();
    const std::vector<std::string> pieces = split_key_path(key_path);
    if (!pieces.empty() && std::all_of(pieces.begin(), pieces.end(),
                    [&](const std::string& piece) { return mapping.has_empty_mapping(table, piece); })) {
        throw std::logic_error(util::format("A subquery must operate on a list property, but '%1' is a subquery "
                                            "variable for objects of type '%2', not a list",
                                            {key_path, std::string(printable_table_name(*table))}));
    }
    link_chain = PropertyExpression(q, key_path, mapping).link_chain;
    if (link_chain.empty()) {
        throw std::logic_error(util::format("No property '%1' on object of type '%2'",
                                            {key_path, std::string(printable_table_name(*table))}));
    }
    // A bare "@links" (from an alias) stands for the backlinks of every
    // property, which have no one target table.
    if (link_chain.back().column == KeyPathStep::npos) {
        throw std::logic_error(util::format("A subquery must operate on a list property, but '%1' ends in '@links' "
                                            "without a type name and a property name",
                                            {key_path}));
    }
    subquery = Query(list_target(link_chain.back()));
}

SubqueryExpression::SubqueryExpression(Query& q, std::vector<KeyPathStep> list_path)
    : query(&q)
    , subquery(list_target(list_path.back()))
    , link_chain(std::move(list_path))
{
}

Table* SubqueryExpression::table_getter() const
{
    return apply_link_chain(query->get_table(), link_chain);
}

} // namespace ombix::parser
