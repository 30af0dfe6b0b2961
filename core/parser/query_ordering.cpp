/*
 * Resolves the key paths of sort and distinct clauses to paths of column indexes and appends one
 * descriptor for each clause to the ordering, in the order the clauses were written. All paths of
 * a clause are resolved before its descriptor is appended, so a clause that fails adds nothing
 * itself, while those before it stay in the ordering.
 */
#include "core/exceptions.hpp"
#include "core/parser/parser_utils.hpp"
#include "core/parser/query_builder.hpp"
#include "core/query/views.hpp"
#include "core/table/table.hpp"
#include "core/util/format.hpp"

#include <stdexcept>

namespace ombix::query_builder {

namespace {

std::vector<size_t> resolve_path(Table& table, const std::string& key_path, bool distinct)
{
    std::vector<size_t> path;
    // The table the next part is looked up in. For owner.dog.name it moves from the start table to
    // owner's target and then to dog's, and the path gets three columns.
    Table* current = &table;
    const std::vector<std::string> parts = parser::split_key_path(key_path);
    for (size_t i = 0; i < parts.size(); ++i) {
        const size_t col = current->get_column_index(parts[i]);
        if (col == Table::npos)
            throw std::runtime_error(util::format("No property '%1' found on object type '%2' specified in '%3' clause",
                                                  {parts[i], std::string(parser::printable_table_name(*current)),
                                                   distinct ? "distinct" : "sort"}));
        path.push_back(col);
        // The last property is not followed, so its type is not checked here.
        if (i + 1 == parts.size())
            break;
        const DataType type = current->get_column_type(col);
        // Tested ahead of the general link check so that a list gets its own message; one object
        // could lead to many values to order by.
        if (type == type_LinkList)
            throw std::logic_error(util::format("Property '%1' of object type '%2' is a list, which a '%3' clause "
                                                "cannot follow",
                                                {parts[i], std::string(parser::printable_table_name(*current)),
                                                 distinct ? "distinct" : "sort"}));
        if (type != type_Link)
            throw std::logic_error(util::format("Property '%1' is not a link in object of type '%2'",
                                                {parts[i], std::string(parser::printable_table_name(*current))}));
        current = current->get_link_target_table(col);
    }
    return path;
}

} // namespace

void apply_ordering(DescriptorOrdering& ordering, Table& table, const std::vector<parser::OrderingClause>& clauses)
{
    for (const parser::OrderingClause& clause : clauses) {
        // Both vectors grow together: entry i of `ascending` is the direction of path i. A
        // distinct clause has no use for the directions and drops them.
        CommonDescriptor::Paths paths;
        std::vector<bool> ascending;
        for (const parser::OrderingProperty& property : clause.properties) {
            paths.push_back(resolve_path(table, property.key_path, clause.is_distinct));
            ascending.push_back(property.ascending);
        }
        if (clause.is_distinct)
            ordering.append_distinct(CommonDescriptor(table, paths));
        else
            ordering.append_sort(SortDescriptor(table, paths, std::move(ascending)));
    }
}

} // namespace ombix::query_builder
