#ifndef OMBIX_QUERY_SUB_COLUMNS_HPP
#define OMBIX_QUERY_SUB_COLUMNS_HPP

#include "core/query/query_columns.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

// Aggregates over link lists: the minimum, maximum, sum or average of a
// numeric column (Int, Float, Double: T = long long, float, double) over the
// rows that a path ending in a link list or backlinks reaches from each row.
//
// `Columns<Link>::column_operand<T>` gives a `SubColumns<T>`, which only builds
// the four aggregates; a `SubColumnAggregate<T, Op>` is the operand a
// comparison evaluates: one value per row, never marked as from a link list.
// Nulls are skipped. With no value to fold, minimum, maximum and average give
// null and a sum gives 0. A row reached twice is folded twice.

namespace ombix {

namespace aggregate_operations {

namespace _impl {

/// The smallest value folded (with `largest` the largest). NaN never replaces
/// a number (a list of only NaN gives NaN); infinities are values like any
/// other.
template <class T, bool largest>
class Extreme {
public:
    using ResultType = T;

    void accumulate(T value) noexcept
    {
        ++m_count;
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(value)) {
                if (m_count == 1)
                    m_result = value;
                return;
            }
        }
        if (!m_have_number || (largest ? m_result < value : value < m_result)) {
            m_result = value;
            m_have_number = true;
        }
    }
    bool is_null() const noexcept { return m_count == 0; }
    ResultType result() const noexcept { return m_result; }

private:
    T m_result = T();
    size_t m_count = 0;
    bool m_have_number = false;
};

} // namespace _impl

template <class T>
class Minimum : public _impl::Extreme<T, false> {
public:
    static const char* description() noexcept { return "@min"; }
};

template <class T>
class Maximum : public _impl::Extreme<T, true> {
public:
    static const char* description() noexcept { return "@max"; }
};

/// The sum in T: floating sums by IEEE rules, integer sums wrap around (two's
/// complement) on overflow. Never null.
template <class T>
class Sum {
public:
    using ResultType = T;
    static const char* description() noexcept { return "@sum"; }

    void accumulate(T value) noexcept
    {
        if constexpr (std::is_integral_v<T>)
            m_result = T(uint64_t(m_result) + uint64_t(value));
        else
            m_result += value;
    }
    bool is_null() const noexcept { return false; }
    ResultType result() const noexcept { return m_result; }

private:
    T m_result = T();
};

/// The mean as a double: values are added in double (integers rounded to the
/// nearest double first).
template <class T>
class Average {
public:
    using ResultType = double;
    static const char* description() noexcept { return "@avg"; }

    void accumulate(T value) noexcept
    {
        m_sum += double(value);
        ++m_count;
    }
    bool is_null() const noexcept { return m_count == 0; }
    ResultType result() const noexcept { return m_sum / double(m_count); }

private:
    double m_sum = 0;
    size_t m_count = 0;
};

} // namespace aggregate_operations

template <class T, class Op>
class SubColumnAggregate;

/// The aggregated column with the path to it; builds the aggregates and is
/// never compared itself (it describes as "" and evaluates to nothing).
template <class T>
class SubColumns final : public Subexpr {
    static_assert(std::is_same_v<T, long long> || std::is_same_v<T, float> || std::is_same_v<T, double>);

public:
    /// `column` reads the target table of `link_map` with no path of its own.
    SubColumns(Columns<T> column, LinkMap link_map)
        : m_column(std::move(column))
        , m_link_map(std::move(link_map))
    {
    }
    SubColumns(const SubColumns& other)
        : m_column(other.m_column)
        , m_link_map(other.m_link_map)
    {
    }
    SubColumns(SubColumns&&) = default;

    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches*) const override
    {
        return std::make_unique<SubColumns>(*this);
    }
    void set_table(const Table* table) override
    {
        m_link_map.set_table(table);
        m_column.set_table(m_link_map.target_table());
    }
    void verify_column() const override
    {
        m_link_map.verify_columns();
        m_column.verify_column();
    }
    std::string describe(SerialisationState&) const override { return {}; }
    const Table* base_table() const override { return m_link_map.base_table(); }
    void evaluate(size_t, ValueBase&) override {}

    SubColumnAggregate<T, aggregate_operations::Minimum<T>> minimum() const;
    SubColumnAggregate<T, aggregate_operations::Maximum<T>> maximum() const;
    SubColumnAggregate<T, aggregate_operations::Sum<T>> sum() const;
    SubColumnAggregate<T, aggregate_operations::Average<T>> average() const;

private:
    Columns<T> m_column;
    LinkMap m_link_map;
};

/// One aggregate of the column over the rows each row's path reaches.
template <class T, class Op>
class SubColumnAggregate final : public Subexpr2<typename Op::ResultType> {
public:
    using ResultType = typename Op::ResultType;

    SubColumnAggregate(const Columns<T>& column, const LinkMap& link_map)
        : m_column(column)
        , m_link_map(link_map)
    {
    }
    /// A plain copy, or with a patch list a hand-over copy, which holds column
    /// indexes only until `set_table` binds it.
    SubColumnAggregate(const SubColumnAggregate& other, QueryNodeHandoverPatches* patches = nullptr)
        : Subexpr2<ResultType>(other)
        , m_column(other.m_column, patches)
        , m_link_map(other.m_link_map, patches)
    {
    }
    SubColumnAggregate(SubColumnAggregate&&) = default;

    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches* patches) const override
    {
        return std::make_unique<SubColumnAggregate>(*this, patches);
    }
    /// Binds the path, then the column to the path's last table.
    void set_table(const Table* table) override
    {
        m_link_map.set_table(table);
        m_column.set_table(m_link_map.target_table());
    }
    void verify_column() const override
    {
        m_link_map.verify_columns();
        m_column.verify_column();
    }
    /// "<path>.<@min|@max|@sum|@avg>.<column>"; in a sub-query the path, not
    /// the column, starts with the variable.
    std::string describe(SerialisationState& state) const override;
    const Table* base_table() const override { return m_link_map.base_table(); }
    void evaluate(size_t row, ValueBase& destination) override;

    /// The aggregated column, read on the path's target table.
    const Columns<T>& column() const noexcept { return m_column; }
    const LinkMap& link_map() const noexcept { return m_link_map; }

private:
    Columns<T> m_column;
    LinkMap m_link_map;
    /// The rows reached (kept to reuse its storage).
    std::vector<size_t> m_targets;
};

template <class T>
SubColumnAggregate<T, aggregate_operations::Minimum<T>> SubColumns<T>::minimum() const
{
    return {m_column, m_link_map};
}

template <class T>
SubColumnAggregate<T, aggregate_operations::Maximum<T>> SubColumns<T>::maximum() const
{
    return {m_column, m_link_map};
}

template <class T>
SubColumnAggregate<T, aggregate_operations::Sum<T>> SubColumns<T>::sum() const
{
    return {m_column, m_link_map};
}

template <class T>
SubColumnAggregate<T, aggregate_operations::Average<T>> SubColumns<T>::average() const
{
    return {m_column, m_link_map};
}

template <class T>
SubColumns<T> Columns<Link>::column_operand(size_t column) const
{
    static_assert(std::is_same_v<T, long long> || std::is_same_v<T, float> || std::is_same_v<T, double>);
    const Table* target = m_link_map.target_table();
    if (!target)
        throw LogicError(LogicError::detached_accessor);
    // The column's reader is chosen by T: another type would be misread.
    constexpr DataType type = std::is_same_v<T, long long> ? type_Int
                              : std::is_same_v<T, float>   ? type_Float
                                                           : type_Double;
    _impl::check_operand_column(*target, column, type);
    return SubColumns<T>(Columns<T>(column, target), m_link_map);
}

#define OMBIX_SUB_COLUMN_AGGREGATES(X, T)                                                                     \
    X(T, aggregate_operations::Minimum<T>)                                                                    \
    X(T, aggregate_operations::Maximum<T>)                                                                    \
    X(T, aggregate_operations::Sum<T>)                                                                        \
    X(T, aggregate_operations::Average<T>)
#define OMBIX_EXTERN_SUB_COLUMN_AGGREGATE(T, Op) extern template class SubColumnAggregate<T, Op>;
OMBIX_SUB_COLUMN_AGGREGATES(OMBIX_EXTERN_SUB_COLUMN_AGGREGATE, long long)
OMBIX_SUB_COLUMN_AGGREGATES(OMBIX_EXTERN_SUB_COLUMN_AGGREGATE, float)
OMBIX_SUB_COLUMN_AGGREGATES(OMBIX_EXTERN_SUB_COLUMN_AGGREGATE, double)
#undef OMBIX_EXTERN_SUB_COLUMN_AGGREGATE

} // namespace ombix

#endif
