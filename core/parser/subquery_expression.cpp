#include "core/parser/subquery_expression.hpp"

#include "core/parser/parser_utils.hpp"
#include "core/parser/property_expression.hpp"
#include "core/util/format.hpp"

#include <stdexcept>

namespace ombix::parser {

SubqueryExpression::SubqueryExpression(Query& q, const std::string& key_path, const std::string& variable,
                                       const KeyPathMapping& mapping)
    : var_name(variable)
    , query(&q)
    , link_chain(PropertyExpression(q, key_path, mapping).link_chain)
{
    if (link_chain.empty()) {
        throw std::logic_error(util::format("No property '%1' on object of type '%2'",
                                            {key_path, std::string(printable_table_name(*q.get_table()))}));
    }
    const KeyPathStep& list = link_chain.back();
    Table* target = list.type == type_LinkList ? step_target(list) : nullptr;
    if (!target) {
        // A backlink step is always a list; only a bare "@links" (from an alias) has no column.
        const bool bare_links = list.column == KeyPathStep::npos;
        throw std::logic_error(util::format("A subquery must operate on a list property, but '%1' is type '%2'",
                                            {step_column_name(list),
                                             bare_links ? "linking object" : data_type_name(list.type)}));
    }
    subquery = Query(*target);
}

Table* SubqueryExpression::table_getter() const
{
    return apply_link_chain(query->get_table(), link_chain);
}

} // namespace ombix::parser
