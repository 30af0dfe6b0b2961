/*
 * Evaluates the counting operands one row at a time: a walk along the path feeds the rows reached
 * to a counter whose total goes out as one integer, except that a backlink count without a step
 * asks the base table directly.
 */
#include "core/query/query_link_count.hpp"

#include "core/query/query_description.hpp"
#include "core/query/query_value.hpp"
#include "core/table/table.hpp"

namespace ombix {

void import_count(size_t count, ValueBase& destination)
{
    Value<long long> value;
    value.init(false, 1);
    value.set(0, int64_t(count));
    destination.import_from(value);
}

bool CountBacklinks::consume(size_t row)
{
    // Added per visit, not per distinct row: a row with 3 backlinks that the walk reaches twice
    // adds 6.
    m_count += m_table->get_backlink_count(row, false);
    return true;
}

std::string LinkCount::describe(SerialisationState& state) const
{
    return state.describe_columns(m_link_map, Table::npos) + util::serializer::value_separator + "@count";
}

void LinkCount::evaluate(size_t row, ValueBase& destination)
{
    CountLinks count;
    m_link_map.map_links(0, row, count);
    import_count(count.result(), destination);
}

template <class T>
std::string BacklinkCount<T>::describe(SerialisationState& state) const
{
    // The row's own backlinks are written without the sub-query's variable:
    // "$x.@links.@count" does not read back, while a key path without a
    // variable resolves on the sub-query's table anyway.
    std::string path;
    if (m_link_map.link_count() > 0)
        path = state.describe_columns(m_link_map, Table::npos) + util::serializer::value_separator;
    return path + "@links" + util::serializer::value_separator + "@count";
}

template <class T>
void BacklinkCount<T>::evaluate(size_t row, ValueBase& destination)
{
    // Has to come before the walk: map_links takes the index of the last step as the step count
    // minus one, which would wrap around for an empty path.
    if (!m_link_map.has_links()) {
        import_count(m_link_map.base_table()->get_backlink_count(row, false), destination);
        return;
    }
    CountBacklinks count(m_link_map.target_table());
    m_link_map.map_links(0, row, count);
    import_count(count.result(), destination);
}

template class BacklinkCount<long long>;

} // namespace ombix
