#ifndef OMBIX_OBJECT_STORE_QUERY_TEXT_HPP
#define OMBIX_OBJECT_STORE_QUERY_TEXT_HPP

// Query text to results: the one place where the object store turns a
// predicate of the query language, with its SORT and DISTINCT clauses, into a
// query and an ordering over the tables of its object types.
//
// Names in the text are property names of the object type; a linking-objects
// property may be named as if it were a list ("owners.name == 'Ann'"), and
// backlinks may be written "@links.<type>.<property>" with the object type's
// name (no "class_" prefix). Placeholders ($0, $1, ...) read the arguments;
// without arguments every placeholder is refused.
//
// Errors pass through unchanged: the parser's for text it cannot read, the
// query builder's for names the type lacks, mismatched types and a missing
// argument, and the ordering's for SORT or DISTINCT key paths it cannot follow.
// Nothing is changed when one is raised.

#include "core/parser/keypath_mapping.hpp"
#include "core/parser/query_builder.hpp"
#include "core/query/query.hpp"
#include "core/query/views.hpp"
#include "object-store/src/results.hpp"
#include "object-store/src/schema.hpp"

#include <string>

namespace ombix {

class Group;

/// The key-path mapping of the object types of `schema` whose tables are in
/// `group`: backlinks named by object type, and every linking-objects property
/// an alias of its backlink path.
parser::KeyPathMapping key_path_mapping(const Schema& schema, Group& group);

/// What a query text builds on one table.
struct QueryFromText {
    /// `table`'s rows that match the predicate.
    Query query;
    /// The SORT and DISTINCT clauses, in the order written.
    DescriptorOrdering ordering;
};

/// The query and ordering of `text` on `table`, names resolved through
/// `mapping`.
QueryFromText query_from_text(Table& table, const std::string& text, query_builder::Arguments* arguments,
                              parser::KeyPathMapping mapping);
/// As above, names resolved through the key-path mapping of `schema` in the
/// table's group (none for a table without one).
QueryFromText query_from_text(Table& table, const Schema& schema, const std::string& text,
                              query_builder::Arguments* arguments = nullptr);

/// The rows of `results` that match the predicate of `text`, in the order of
/// `results`, then sorted and made distinct by the text's clauses, which
/// follow any ordering `results` has (a sort after a sort merges with it).
/// Names resolve through the key-path mapping of the handle's schema, read in
/// the handle's current transaction (beginning a read when there is none).
/// Refused with std::runtime_error "Filtering non-object Lists and Results is
/// not yet implemented." for results of values rather than objects.
Results filtered(const Results& results, const std::string& text, query_builder::Arguments* arguments = nullptr);

} // namespace ombix

#endif
