#include "core/query/query_sub_columns.hpp"

#include "core/query/query_description.hpp"

#include <algorithm>

namespace ombix {

template <class T, class Op>
std::string SubColumnAggregate<T, Op>::describe(SerialisationState& state) const
{
    // The column belongs to the path's last table, never to a sub-query's
    // variable: it is described without the state.
    SerialisationState own;
    return state.describe_columns(m_link_map, Table::npos) + util::serializer::value_separator +
           Op::description() + util::serializer::value_separator + m_column.describe(own);
}

template <class T, class Op>
void SubColumnAggregate<T, Op>::evaluate(size_t row, ValueBase& destination)
{
    m_link_map.collect_targets(row, m_targets);
    // In ascending order, targets within eight rows of each other share one
    // read of the column.
    std::sort(m_targets.begin(), m_targets.end());

    Op op;
    Value<typename Columns<T>::ValueType> window;
    const size_t n = m_targets.size();
    size_t i = 0;
    while (i < n) {
        const size_t first = m_targets[i];
        m_column.evaluate(first, window);
        const size_t k = window.m_values;
        // Targets are rows of the target table, so the window holds `first`;
        // an empty one would mean a broken link and must not loop forever.
        if (k == 0)
            break;
        for (; i < n && m_targets[i] - first < k; ++i) {
            const size_t at = m_targets[i] - first;
            if (!window.is_null(at))
                op.accumulate(T(window.get(at)));
        }
    }

    Value<ResultType> result;
    result.init(false, 1);
    if (op.is_null())
        result.set_null(0);
    else
        result.set(0, typename Value<ResultType>::Entry(op.result()));
    destination.import_from(result);
}

#define OMBIX_SUB_COLUMN_AGGREGATE(T, Op) template class SubColumnAggregate<T, Op>;
OMBIX_SUB_COLUMN_AGGREGATES(OMBIX_SUB_COLUMN_AGGREGATE, long long)
OMBIX_SUB_COLUMN_AGGREGATES(OMBIX_SUB_COLUMN_AGGREGATE, float)
OMBIX_SUB_COLUMN_AGGREGATES(OMBIX_SUB_COLUMN_AGGREGATE, double)
#undef OMBIX_SUB_COLUMN_AGGREGATE

} // namespace ombix
