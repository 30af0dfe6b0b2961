/*
 * Turns query text into a query and an ordering, either for a table or on top of an existing
 * result set. Both forms of query_from_text and filtered end in apply_text, which parses the text
 * once, narrows the query by the predicate and appends the clauses to the ordering. Callers that
 * have a schema first build a key-path mapping, which lets the text name computed properties and
 * object types.
 */
#include "object-store/src/query_text.hpp"

#include "core/group/group.hpp"
#include "core/parser/parser.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/shared_ombix.hpp"

#include <stdexcept>
#include <utility>

namespace ombix {

parser::KeyPathMapping key_path_mapping(const Schema& schema, Group& group)
{
    parser::KeyPathMapping mapping;
    // The prefix of every object type's table name.
    mapping.set_backlink_class_prefix(ObjectStore::table_name_for_object_type(""));
    // A computed property owners with object type Person and origin property dogs becomes the
    // alias "@links.Person.dogs".
    for (const ObjectSchema& object_schema : schema) {
        TableRef table;
        for (const Property& property : object_schema.computed_properties) {
            if (base_type(property.type) != PropertyType::LinkingObjects)
                continue;
            // Looked up once per object type, at its first linking-objects property. A type
            // without a table in the group is left out of the mapping.
            if (!table && !(table = ObjectStore::table_for_object_type(group, object_schema.name)))
                break;
            // An alias already added stays.
            mapping.add_mapping(table, property.name,
                                "@links." + property.object_type + "." + property.link_origin_property_name);
        }
    }
    return mapping;
}

namespace {

/// Narrows `query` by the predicate of `text` and appends its clauses to
/// `ordering`, both on the query's table.
void apply_text(Query& query, DescriptorOrdering& ordering, const std::string& text,
                query_builder::Arguments* arguments, parser::KeyPathMapping mapping)
{
    const parser::ParsedQuery parsed = parser::parse(text);
    query_builder::apply_predicate(query, parsed.predicate, arguments, std::move(mapping));
    query_builder::apply_ordering(ordering, *query.get_table(), parsed.orderings);
}

} // namespace

QueryFromText query_from_text(Table& table, const std::string& text, query_builder::Arguments* arguments,
                              parser::KeyPathMapping mapping)
{
    QueryFromText built{Query(table), {}};
    apply_text(built.query, built.ordering, text, arguments, std::move(mapping));
    return built;
}

QueryFromText query_from_text(Table& table, const Schema& schema, const std::string& text,
                              query_builder::Arguments* arguments)
{
    Group* group = table.get_parent_group();
    return query_from_text(table, text, arguments, group ? key_path_mapping(schema, *group) : parser::KeyPathMapping());
}

Results filtered(const Results& results, const std::string& text, query_builder::Arguments* arguments)
{
    // get_type() also validates the read, so a closed handle raises here before the text is
    // parsed.
    if (base_type(results.get_type()) != PropertyType::Object)
        throw std::runtime_error("Filtering non-object Lists and Results is not yet implemented.");
    if (!results.get_table()) {
        // Nothing to narrow, but the text is still read.
        parser::parse(text);
        return results;
    }
    // The query comes without the ordering of `results`; filter() carries that over, and
    // apply_ordering() adds the text's clauses after it.
    Query query = results.get_query();
    DescriptorOrdering ordering;
    const SharedOmbix& ombix = results.get_ombix();
    apply_text(query, ordering, text, arguments,
               ombix ? key_path_mapping(ombix->schema(), ombix->read_group()) : parser::KeyPathMapping());
    return results.filter(std::move(query)).apply_ordering(std::move(ordering));
}

} // namespace ombix
