/*
 * Counts, for each row, the rows reached over a link path that match a sub-query. The table
 * methods pair the sub-query with a path, and the resulting operand collects the targets and tests
 * them one by one. For a hand-over, clone and apply_handover_patch must mirror each other, since
 * patches are matched by their place in the list alone.
 */
#include "core/query/query_subquery_count.hpp"

#include "core/query/query_columns.hpp"
#include "core/query/query_description.hpp"
#include "core/query/query_link_count.hpp"

#include <algorithm>

namespace ombix {

SubQueryOperand Table::link_subquery_operand(size_t col, Query sub_query)
{
    Columns<Link> links = column_operand<Link>(col);
    return SubQueryOperand(std::move(sub_query), links.link_map());
}

SubQueryOperand Table::backlink_subquery_operand(const Table& origin, size_t origin_col, Query sub_query)
{
    Columns<Link> links = backlink_operand(origin, origin_col);
    return SubQueryOperand(std::move(sub_query), links.link_map());
}

std::unique_ptr<Subexpr> SubQueryCount::clone(QueryNodeHandoverPatches* patches) const
{
    if (!patches)
        return std::make_unique<SubQueryCount>(*this);
    // The path is copied with the list first and this operand's patch is pushed last, so that it
    // is at the back when its turn to be applied comes.
    auto copy = std::make_unique<SubQueryCount>(Query(), LinkMap(m_link_map, patches));
    auto patch = std::make_unique<SubQueryCountHandoverPatch>();
    copy->m_query = Query(m_query, patch->m_patch, ConstPayloadMode::copy);
    patches->push_back(std::move(patch));
    return copy;
}

void SubQueryCount::apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group)
{
    // Patches are taken in the reverse of the cloning order, so the last one
    // is this operand's.
    std::unique_ptr<QueryNodeHandoverPatch> patch = std::move(patches.back());
    patches.pop_back();
    // The cast is unchecked and relies on the patches being taken in exact reverse order.
    m_query.apply_patch(static_cast<SubQueryCountHandoverPatch&>(*patch).m_patch, group);
}

std::string SubQueryCount::describe(SerialisationState& state) const
{
    // The path first: it belongs to the enclosing sub-query's variable, if any.
    const std::string path = state.describe_columns(m_link_map, Table::npos);
    const std::string variable = state.get_variable_name(m_link_map.base_table());
    state.m_subquery_variables.push_back(variable);
    std::string text;
    try {
        text = "SUBQUERY(" + path + ", " + variable + ", " + m_query.get_description(state) + ")";
    }
    catch (...) {
        // The state is shared with the enclosing description, so the variable must come off on
        // failure too, or later text would be described inside a sub-query already left.
        state.m_subquery_variables.pop_back();
        throw;
    }
    state.m_subquery_variables.pop_back();
    return text + util::serializer::value_separator + "@count";
}

void SubQueryCount::evaluate(size_t row, ValueBase& destination)
{
    m_link_map.collect_targets(row, m_targets);
    std::sort(m_targets.begin(), m_targets.end());
    size_t count = 0;
    // Each call covers a single row and adds 0 or 1. Targets 7, 3, 7 are sorted to 3, 7, 7; if
    // only row 7 matches, the count is 0 + 1 + 1 = 2.
    for (size_t target : m_targets)
        count += m_query.count(target, target + 1, 1);
    import_count(count, destination);
}

} // namespace ombix
