#ifndef OMBIX_QUERY_LINK_COUNT_HPP
#define OMBIX_QUERY_LINK_COUNT_HPP

#include "core/query/query_link_map.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

// Counting operands: how many rows a link path reaches from each row
// ("items.@count"), and how many backlinks point at the row itself or at the
// rows a path reaches ("@links.@count", "owner.@links.@count"). Each gives one
// integer per row, never null. A row reached twice counts twice.

namespace ombix {

/// Gives `destination` the one count of a row (not as from a link list).
void import_count(size_t count, ValueBase& destination);

/// Counts the rows a walk reaches.
class CountLinks final : public LinkMapFunction {
public:
    bool consume(size_t) override
    {
        ++m_count;
        return true;
    }
    size_t result() const noexcept { return m_count; }

private:
    size_t m_count = 0;
};

/// Sums the backlinks (from every origin column, weak and strong) of the rows
/// a walk reaches in `table`.
class CountBacklinks final : public LinkMapFunction {
public:
    explicit CountBacklinks(const Table* table) noexcept
        : m_table(table)
    {
    }
    bool consume(size_t row) override;
    size_t result() const noexcept { return m_count; }

private:
    const Table* m_table;
    size_t m_count = 0;
};

/// The number of rows the path reaches (a path of at least one step, as taken
/// from a `Columns<Link>`).
class LinkCount final : public Subexpr2<long long> {
public:
    explicit LinkCount(LinkMap link_map) noexcept
        : m_link_map(std::move(link_map))
    {
    }
    /// With a patch list a hand-over copy (column indexes only; no patch).
    LinkCount(const LinkCount& other, QueryNodeHandoverPatches* patches = nullptr)
        : Subexpr2<long long>(other)
        , m_link_map(other.m_link_map, patches)
    {
    }

    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches* patches) const override
    {
        return std::make_unique<LinkCount>(*this, patches);
    }
    void set_table(const Table* table) override { m_link_map.set_table(table); }
    void verify_column() const override { m_link_map.verify_columns(); }
    /// "<path>.@count".
    std::string describe(SerialisationState& state) const override;
    const Table* base_table() const override { return m_link_map.base_table(); }
    void evaluate(size_t row, ValueBase& destination) override;

    const LinkMap& link_map() const noexcept { return m_link_map; }

private:
    LinkMap m_link_map;
};

/// The backlinks of the row (a path with no step) or of the rows the path
/// reaches. Only `long long` exists.
template <class T>
class BacklinkCount final : public Subexpr2<T> {
    static_assert(std::is_same_v<T, long long>);

public:
    explicit BacklinkCount(LinkMap link_map) noexcept
        : m_link_map(std::move(link_map))
    {
    }
    /// The path `links` (may be empty) from `table`, e.g. a table's pending
    /// link chain.
    BacklinkCount(const Table* table, std::vector<size_t> links)
        : m_link_map(table, std::move(links))
    {
    }
    BacklinkCount(const BacklinkCount& other, QueryNodeHandoverPatches* patches = nullptr)
        : Subexpr2<T>(other)
        , m_link_map(other.m_link_map, patches)
    {
    }

    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches* patches) const override
    {
        return std::make_unique<BacklinkCount>(*this, patches);
    }
    void set_table(const Table* table) override { m_link_map.set_table(table); }
    void verify_column() const override { m_link_map.verify_columns(); }
    /// "<path>.@links.@count", or "@links.@count" for no path (in a sub-query
    /// the variable stands for the path).
    std::string describe(SerialisationState& state) const override;
    const Table* base_table() const override { return m_link_map.base_table(); }
    void evaluate(size_t row, ValueBase& destination) override;

private:
    LinkMap m_link_map;
};

extern template class BacklinkCount<long long>;

} // namespace ombix

#endif
