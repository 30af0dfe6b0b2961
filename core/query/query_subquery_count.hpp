#ifndef OMBIX_QUERY_SUBQUERY_COUNT_HPP
#define OMBIX_QUERY_SUBQUERY_COUNT_HPP

#include "core/query/query.hpp"
#include "core/query/query_handover_patch.hpp"
#include "core/query/query_link_map.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// Sub-query counts ("SUBQUERY(items, $x, $x.price > 5).@count"): per row, how
// many of the rows a link-list or backlink path reaches match a query on the
// path's target table. A row reached twice counts twice.
//
// Made in two calls: `Table::link_subquery_operand` or
// `Table::backlink_subquery_operand` (which take the table's pending link
// chain) give a `SubQueryOperand`, whose `count` gives the operand.
//
// Hand-over: the sub-query is copied into its own query record, carried as
// one patch on the list of the enclosing query; the sub-query's own
// conditions (nested sub-query counts too) push their patches into that
// record, not onto the enclosing list.

namespace ombix {

class SubQueryCount;

/// The sub-query with the path to its table, between the two calls.
class SubQueryOperand {
public:
    SubQueryOperand(Query sub_query, LinkMap link_map)
        : m_query(std::move(sub_query))
        , m_link_map(std::move(link_map))
    {
    }
    /// The count operand, with copies of the sub-query and the path.
    SubQueryCount count() const;

private:
    Query m_query;
    LinkMap m_link_map;
};

/// The hand-over record of one sub-query count's query.
struct SubQueryCountHandoverPatch final : QueryNodeHandoverPatch {
    QueryHandoverPatch m_patch;
};

class SubQueryCount final : public Subexpr2<long long> {
public:
    /// `sub_query` is a query on the table `link_map` reaches (not checked).
    SubQueryCount(Query sub_query, LinkMap link_map)
        : m_query(std::move(sub_query))
        , m_link_map(std::move(link_map))
    {
    }
    /// A plain copy, the sub-query's conditions cloned.
    SubQueryCount(const SubQueryCount&) = default;
    SubQueryCount(SubQueryCount&&) = default;

    /// With a patch list: a copy holding an unbound sub-query, whose record it
    /// appends to the list.
    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches* patches) const override;
    /// Takes the last patch of the list (this operand's) and binds the
    /// sub-query from it.
    void apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group) override;
    /// Binds the path; the sub-query keeps its own table.
    void set_table(const Table* table) override { m_link_map.set_table(table); }
    /// Checks the path's columns, not the sub-query's.
    void verify_column() const override { m_link_map.verify_columns(); }
    /// "SUBQUERY(<path>, <variable>, <sub-query>).@count", the variable the
    /// first free one ($x, $y, ...) that is no column name of the base table.
    std::string describe(SerialisationState& state) const override;
    const Table* base_table() const override { return m_link_map.base_table(); }
    /// Throws what the sub-query's count throws (a detached table).
    void evaluate(size_t row, ValueBase& destination) override;

    Query& query() noexcept { return m_query; }
    const LinkMap& link_map() const noexcept { return m_link_map; }

private:
    Query m_query;
    LinkMap m_link_map;
    /// The rows reached (kept to reuse its storage).
    std::vector<size_t> m_targets;
};

inline SubQueryCount SubQueryOperand::count() const
{
    return SubQueryCount(m_query, m_link_map);
}

} // namespace ombix

#endif
