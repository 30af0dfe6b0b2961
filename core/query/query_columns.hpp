#ifndef OMBIX_QUERY_COLUMNS_HPP
#define OMBIX_QUERY_COLUMNS_HPP

#include "core/exceptions.hpp"
#include "core/query/query_link_map.hpp"
#include "core/query/query_string_compare.hpp"
#include "core/query/query_value.hpp"
#include "core/query/sequential_getter.hpp"
#include "core/table/table.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

// Column operands: one column of the table a link path reaches from each row
// of the base table (the base table itself when the path has no step), and the
// link operand, which stands for the rows the path reaches.
//
// Without a link step a column operand gives the cells of up to eight rows
// from the row on; through single links one value (null when a link on the way
// is null); through a link list or backlinks one value per row reached, marked
// as from a link list.
//
// Made by `Table::column_operand<T>` and `Table::backlink_operand` (the
// factories consume the table's pending link chain, see core/table/table.hpp),
// bound at once, rebound by `set_table`. A hand-over copy keeps column indexes
// only and is bound by the receiving query's `set_table`.

namespace ombix {

class Query;
template <class T>
class SubColumns;

/// Operands of Bool, Int, Float and Double columns (T = bool, long long,
/// float, double), read leaf by leaf through a sequential getter. Bool and Int
/// cells are delivered as long long values.
template <class T>
class Columns : public Subexpr2<T> {
    static_assert(std::is_same_v<T, bool> || std::is_same_v<T, long long> || std::is_same_v<T, float> ||
                  std::is_same_v<T, double>);

public:
    using ValueType = std::conditional_t<std::is_same_v<T, bool>, long long, T>;

    /// Column `column` of the table that `links` reach from `table`.
    Columns(size_t column, const Table* table, std::vector<size_t> links = {});
    /// A plain copy (reading the same column) or, with a patch list, a
    /// hand-over copy.
    Columns(const Columns& other, QueryNodeHandoverPatches* patches = nullptr);
    Columns(Columns&&) = default;
    Columns& operator=(const Columns&) = delete;

    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches* patches) const override
    {
        return std::make_unique<Columns>(*this, patches);
    }
    void set_table(const Table* table) override;
    void verify_column() const override;
    std::string describe(SerialisationState& state) const override;
    const Table* base_table() const override { return m_link_map.base_table(); }
    void evaluate(size_t row, ValueBase& destination) override;
    bool add_reads(QueryReads& reads) const override { return m_link_map.add_reads(reads, column_ndx()); }

    const LinkMap& link_map() const noexcept { return m_link_map; }
    /// The column's current index (it moves when columns are inserted or
    /// removed before it).
    size_t column_ndx() const noexcept { return m_column ? m_column->get_column_index() : m_column_ndx; }
    bool is_nullable() const noexcept { return m_nullable; }
    /// The accessor read; null until bound.
    const ColumnBase* column() const noexcept { return m_column; }

private:
    LinkMap m_link_map;
    /// Null until bound (and in a hand-over copy).
    std::unique_ptr<SequentialGetterBase> m_sg;
    /// The accessor the getter reads.
    const ColumnBase* m_column = nullptr;
    size_t m_column_ndx;
    bool m_nullable = false;
    /// Rows a link walk reached (kept to reuse its storage).
    std::vector<size_t> m_targets;

    void bind(const Table* table);
    void make_getter(const ColumnBase* column);
    template <class ColumnType>
    void evaluate_column(size_t row, ValueBase& destination);
};

/// Operands whose cells are read through the table (T = Timestamp,
/// StringData, BinaryData). Without a link step they write straight into a
/// destination of their own type, as many rows as it counts (rows past the
/// table's end are left as they were).
template <class T>
class SimpleQuerySupport : public Subexpr2<T> {
public:
    SimpleQuerySupport(size_t column, const Table* table, std::vector<size_t> links = {});
    SimpleQuerySupport(const SimpleQuerySupport& other, QueryNodeHandoverPatches* patches = nullptr);
    SimpleQuerySupport(SimpleQuerySupport&&) = default;
    SimpleQuerySupport& operator=(const SimpleQuerySupport&) = delete;

    /// A copy of the `Columns<T>` this is.
    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches* patches) const override;
    void set_table(const Table* table) override;
    void verify_column() const override;
    std::string describe(SerialisationState& state) const override;
    const Table* base_table() const override { return m_link_map.base_table(); }
    void evaluate(size_t row, ValueBase& destination) override;
    bool add_reads(QueryReads& reads) const override { return m_link_map.add_reads(reads, column_ndx()); }

    const LinkMap& link_map() const noexcept { return m_link_map; }
    size_t column_ndx() const noexcept { return m_column ? m_column->get_column_index() : m_column_ndx; }

private:
    size_t m_column_ndx;
    /// Null in a hand-over copy until bound. A string column's accessor made
    /// anew under the same name (string_accessor_replaced) is taken up by the
    /// check before a search.
    mutable const ColumnBase* m_column = nullptr;
    /// The string column's name as bound; empty for the other types.
    std::string m_column_name;
    LinkMap m_link_map;
    std::vector<size_t> m_targets;

    void bind_column(const Table& target);
    T read(size_t row) const;
};

template <>
class Columns<Timestamp> : public SimpleQuerySupport<Timestamp> {
public:
    using SimpleQuerySupport::SimpleQuerySupport;
};

template <>
class Columns<StringData> : public SimpleQuerySupport<StringData>, public StringOperations<StringData> {
public:
    using SimpleQuerySupport::SimpleQuerySupport;
    using StringOperations::make_operand_compare;
};

template <>
class Columns<BinaryData> : public SimpleQuerySupport<BinaryData>, public StringOperations<BinaryData> {
public:
    using SimpleQuerySupport::SimpleQuerySupport;
    using StringOperations::make_operand_compare;
};

/// The rows a link path reaches, as row values: the target or the null link
/// through single links, one entry per row reached otherwise.
template <>
class Columns<Link> : public Subexpr2<Link> {
public:
    /// The path `links` from `table`; its last step is the link, link-list or
    /// backlink column the operand stands for.
    Columns(const Table* table, std::vector<size_t> links);
    Columns(const Columns& other, QueryNodeHandoverPatches* patches = nullptr);
    Columns(Columns&&) = default;
    Columns& operator=(const Columns&) = delete;

    /// The rows whose link reaches no row (a null link, an empty list, no
    /// backlinks). Throws std::runtime_error "Combining link() and is_null() is
    /// currently not supported" for a path of more than one step.
    Query is_null() const;
    /// Column `column` of the path's target table, for aggregates over the
    /// rows the path reaches (T = long long, float, double; defined in
    /// core/query/query_sub_columns.hpp). Needs a bound path. Throws as
    /// `Table::column_operand`, type mismatch unless the column is of T's type.
    template <class T>
    SubColumns<T> column_operand(size_t column) const;

    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches* patches) const override
    {
        return std::make_unique<Columns>(*this, patches);
    }
    void set_table(const Table* table) override { m_link_map.set_table(table); }
    void verify_column() const override { m_link_map.verify_columns(); }
    std::string describe(SerialisationState& state) const override;
    const Table* base_table() const override { return m_link_map.base_table(); }
    void evaluate(size_t row, ValueBase& destination) override;

    const LinkMap& link_map() const noexcept { return m_link_map; }

private:
    LinkMap m_link_map;
    std::vector<size_t> m_targets;
};

/// The null-link test: matches the rows whose path reaches no row.
template <bool has_links>
class UnaryLinkCompare;

template <>
class UnaryLinkCompare<false> final : public Expression {
public:
    explicit UnaryLinkCompare(LinkMap link_map) noexcept
        : m_link_map(std::move(link_map))
    {
    }

    size_t find_first(size_t start, size_t end) override;
    void set_table(const Table* table) override { m_link_map.set_table(table); }
    void verify_column() const override { m_link_map.verify_columns(); }
    const Table* base_table() const override { return m_link_map.base_table(); }
    /// "<path> == NULL".
    std::string describe(SerialisationState& state) const override;
    std::unique_ptr<Expression> clone(QueryNodeHandoverPatches* patches) const override
    {
        return std::make_unique<UnaryLinkCompare>(LinkMap(m_link_map, patches));
    }

private:
    LinkMap m_link_map;
};

extern template class Columns<bool>;
extern template class Columns<long long>;
extern template class Columns<float>;
extern template class Columns<double>;
extern template class SimpleQuerySupport<Timestamp>;
extern template class SimpleQuerySupport<StringData>;
extern template class SimpleQuerySupport<BinaryData>;

namespace _impl {
/// The checks of an operand factory on the chain's target table: detached
/// accessor, column index out of range, and type mismatch unless the public
/// type of column `col` is `type` (for a link operand: Link or LinkList).
void check_operand_column(const Table& target, size_t col, DataType type);
} // namespace _impl

template <class T>
Columns<T> Table::column_operand(size_t col)
{
    // The chain goes with this call whatever happens.
    std::vector<size_t> chain = take_link_chain();
    if (!is_attached())
        throw LogicError(LogicError::detached_accessor);
    const Table* target = get_link_chain_target(chain);
    if constexpr (std::is_same_v<T, Link>) {
        _impl::check_operand_column(*target, col, type_Link);
        chain.push_back(col);
        return Columns<Link>(this, std::move(chain));
    }
    else {
        constexpr DataType type = std::is_same_v<T, bool>         ? type_Bool
                                  : std::is_same_v<T, long long>  ? type_Int
                                  : std::is_same_v<T, float>      ? type_Float
                                  : std::is_same_v<T, double>     ? type_Double
                                  : std::is_same_v<T, Timestamp>  ? type_Timestamp
                                  : std::is_same_v<T, StringData> ? type_String
                                                                  : type_Binary;
        _impl::check_operand_column(*target, col, type);
        return Columns<T>(col, this, std::move(chain));
    }
}

} // namespace ombix

#endif
