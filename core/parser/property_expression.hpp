#ifndef OMBIX_PARSER_PROPERTY_EXPRESSION_HPP
#define OMBIX_PARSER_PROPERTY_EXPRESSION_HPP

#include "core/parser/keypath_mapping.hpp"

#include <string>
#include <vector>

namespace ombix {

class Query;
class Table;

namespace parser {

/// A key path without collection operator, resolved against the query's table.
struct PropertyExpression {
    /// Resolves `key_path` from the query's table, one step per piece (an
    /// empty text gives no step). Every step but the last must be a Link or a
    /// LinkList: otherwise std::logic_error "Property '%1' is not a link in
    /// object of type '%2'". Throws the errors of `process_keypath` too.
    PropertyExpression(Query& query, const std::string& key_path, const KeyPathMapping& mapping);
    /// Steps resolved already, starting from the query's table.
    PropertyExpression(Query& query, std::vector<KeyPathStep> steps)
        : query(&query)
        , link_chain(std::move(steps))
    {
    }

    /// The query's own table with every step but the last appended to its
    /// pending link chain: call it once for each operand built on the last
    /// step's column, which takes the chain.
    Table* table_getter() const;

    /// Borrowed; the path starts from its table.
    Query* query;
    /// The final property last.
    std::vector<KeyPathStep> link_chain;
};

} // namespace parser
} // namespace ombix

#endif
