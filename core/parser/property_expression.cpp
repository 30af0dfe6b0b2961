/*
 * Walks a key path from the query's table through one link after another, keeping the resolved
 * steps, and later replays those links on the table so that an operand can be built on the last
 * step's column.
 */
#include "core/parser/property_expression.hpp"

#include "core/parser/parser_utils.hpp"
#include "core/query/query.hpp"
#include "core/util/format.hpp"

#include <stdexcept>

namespace ombix::parser {

PropertyExpression::PropertyExpression(Query& q, const std::string& key_path, const KeyPathMapping& mapping)
    : query(&q)
{
    TableRef table = q.get_table();
    std::vector<std::string> pieces = split_key_path(key_path);
    size_t index = 0;
    while (index < pieces.size()) {
        KeyPathStep step = mapping.process_keypath(table, pieces, index);
        // process_keypath has to move `index` on for the loop to end.
        if (index < pieces.size()) {
            if (step.type != type_Link && step.type != type_LinkList) {
                throw std::logic_error(
                    util::format("Property '%1' is not a link in object of type '%2'",
                                 {step_column_name(step), std::string(printable_table_name(*step.table))}));
            }
            // The next piece is looked up in the linked table.
            table = TableRef(step_target(step));
        }
        link_chain.push_back(std::move(step));
    }
}

Table* PropertyExpression::table_getter() const
{
    return apply_link_chain(query->get_table(), link_chain);
}

} // namespace ombix::parser
