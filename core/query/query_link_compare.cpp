#include "core/query/query_link_compare.hpp"

#include "core/exceptions.hpp"
#include "core/query/query_columns.hpp"
#include "core/query/query_engine.hpp"
#include "core/query/query_link_count.hpp"
#include "core/query/query_sub_columns.hpp"
#include "core/query/query_subquery_count.hpp"
#include "core/query/query_value.hpp"
#include "core/query/random_getter.hpp"
#include "core/table/column_backlink.hpp"
#include "core/table/column_link_base.hpp"
#include "core/table/table.hpp"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace ombix {

namespace {

/// The condition with its sides swapped.
template <class Cond>
struct Mirror {
    using type = Cond;
};
template <>
struct Mirror<Less> {
    using type = Greater;
};
template <>
struct Mirror<Greater> {
    using type = Less;
};
template <>
struct Mirror<LessEqual> {
    using type = GreaterEqual;
};
template <>
struct Mirror<GreaterEqual> {
    using type = LessEqual;
};

/// `constant Cond x`; a null x satisfies NotEqual only, as in a comparison.
template <class Cond, class E>
struct ConstantTest {
    E constant;
    static constexpr bool null_matches = std::is_same_v<Cond, NotEqual>;
    bool operator()(E x) const noexcept { return compare<Cond>(constant, x); }
};

/// The steps of a bound link path, each read through its own getter: the
/// first step meets the base rows in the order a search visits them, the
/// later ones the rows the earlier steps reach.
class PathWalker {
public:
    explicit PathWalker(const LinkMap& path)
        : m_count(path.link_count())
        , m_steps(new Step[m_count])
    {
        for (size_t i = 0; i < m_count; ++i) {
            Step& step = m_steps[i];
            step.type = path.link_type(i);
            const ColumnBase& column = path.link_column(i);
            step.alloc = &column.get_alloc();
            if (step.type == col_type_BackLink)
                step.backlinks = static_cast<const BacklinkColumn*>(&column);
            else
                step.cells.init(static_cast<const IntegerColumn*>(&column));
        }
    }

    void reset() noexcept
    {
        for (size_t i = 0; i < m_count; ++i)
            m_steps[i].cells.reset();
    }

    /// Calls `f` with the rows reached from `row` in the order of a link map's
    /// walk until it answers true; answers whether it did.
    template <class F>
    bool any(size_t row, F& f)
    {
        return walk(row, f);
    }

    /// A path of one link step: the first row of [start, end) whose link cell
    /// (0 for none, else the target plus one) satisfies `f`, or not_found. The
    /// cells are read a leaf at a time, at the leaf's width.
    template <class F>
    size_t find_link_cell(size_t start, size_t end, F& f)
    {
        RandomGetter<IntegerColumn>& cells = m_steps[0].cells;
        while (start < end) {
            const RandomGetter<IntegerColumn>::LeafView leaf = cells.leaf_at(start);
            const size_t stop = std::min(end, leaf.end);
            auto scan = [&](auto width) -> size_t {
                for (size_t row = start; row < stop; ++row) {
                    if (f(get_direct<decltype(width)::value>(leaf.data, row - leaf.start)))
                        return row;
                }
                return LinkCompareSearch::not_found;
            };
            size_t found;
            switch (leaf.width) {
                case 0:
                    found = scan(std::integral_constant<size_t, 0>());
                    break;
                case 1:
                    found = scan(std::integral_constant<size_t, 1>());
                    break;
                case 2:
                    found = scan(std::integral_constant<size_t, 2>());
                    break;
                case 4:
                    found = scan(std::integral_constant<size_t, 4>());
                    break;
                case 8:
                    found = scan(std::integral_constant<size_t, 8>());
                    break;
                case 16:
                    found = scan(std::integral_constant<size_t, 16>());
                    break;
                case 32:
                    found = scan(std::integral_constant<size_t, 32>());
                    break;
                default:
                    found = scan(std::integral_constant<size_t, 64>());
                    break;
            }
            if (found != LinkCompareSearch::not_found)
                return found;
            start = stop;
        }
        return LinkCompareSearch::not_found;
    }

    bool is_one_link() const noexcept { return m_count == 1 && m_steps[0].type == col_type_Link; }

    /// The number of rows reached from `row`.
    size_t count(size_t row)
    {
        if (m_count == 1 && m_steps[0].type == col_type_LinkList) {
            // The list's size is in its root node: no element is read.
            int64_t cell;
            m_steps[0].cells.get(row, cell);
            return cell == 0 ? 0 : _impl::row_list_size(*m_steps[0].alloc, NodeRef(cell));
        }
        size_t n = 0;
        auto count = [&n](size_t) {
            ++n;
            return false;
        };
        walk(row, count);
        return n;
    }

private:
    struct Step {
        ColumnType type = col_type_Link;
        Allocator* alloc = nullptr;
        /// The link or link-list cells (a list's cell is its ref, 0 when empty).
        RandomGetter<IntegerColumn> cells;
        const BacklinkColumn* backlinks = nullptr;

        // Where the walk is in this step: the row it started from, its cell,
        // and the next of its `end` targets; a list leaf's elements are read
        // in place, a longer list's through its tree.
        size_t row = 0;
        int64_t cell = 0;
        size_t next = 0;
        size_t end = 0;
        const char* leaf = nullptr;
        size_t leaf_width = 0;

        void start(size_t from)
        {
            row = from;
            next = 0;
            if (type == col_type_BackLink) {
                end = backlinks->get_backlink_count(from);
                return;
            }
            cells.get(from, cell);
            if (type == col_type_Link || cell == 0) {
                end = cell != 0;
                return;
            }
            const char* header = alloc->translate(NodeRef(cell));
            if (NodeHeader::get_is_inner_bptree_node(header)) {
                leaf = nullptr;
                end = _impl::row_list_size(*alloc, NodeRef(cell));
                return;
            }
            leaf = header + NodeHeader::header_size;
            leaf_width = NodeHeader::get_width(header);
            end = NodeHeader::get_size(header);
        }

        size_t next_target()
        {
            const size_t k = next++;
            switch (type) {
                case col_type_Link:
                    return size_t(cell - 1);
                case col_type_LinkList:
                    return leaf ? size_t(read_packed(leaf, leaf_width, k))
                                : _impl::row_list_get(*alloc, NodeRef(cell), k);
                default:
                    return backlinks->get_backlink(row, k);
            }
        }
    };

    size_t m_count;
    std::unique_ptr<Step[]> m_steps;

    // Depth first in a loop, each step keeping its own place, rather than one
    // call per step: a path may be as long as its maker makes it.
    template <class F>
    bool walk(size_t row, F& f)
    {
        size_t depth = 0;
        m_steps[0].start(row);
        for (;;) {
            Step& step = m_steps[depth];
            if (step.next == step.end) {
                if (depth == 0)
                    return false;
                --depth;
                continue;
            }
            const size_t target = step.next_target();
            if (depth + 1 < m_count)
                m_steps[++depth].start(target);
            else if (f(target))
                return true;
        }
    }
};

/// The rows of [start, end) in order, the first that `search` matches.
template <class Search>
size_t first_match(Search& search, size_t start, size_t end)
{
    for (; start < end; ++start) {
        if (search.matches(start))
            return start;
    }
    return LinkCompareSearch::not_found;
}

/// A numeric column of the rows reached: through single links one value (null
/// when nothing is reached), through lists any of the values reached.
template <class Cond, class T, class ColumnType>
class LinkedColumnSearch final : public LinkCompareSearch {
public:
    using E = typename Value<T>::Entry;

    LinkedColumnSearch(E constant, const LinkMap& path, const ColumnBase& column)
        : m_test{constant}
        , m_path(path)
        , m_single(path.only_unary_links())
        , m_one_link(m_path.is_one_link())
    {
        m_values.init(static_cast<const ColumnType*>(&column));
    }

    size_t find_first(size_t start, size_t end) override
    {
        if (!m_one_link)
            return first_match(*this, start, end);
        auto test = [this](int64_t cell) {
            typename RandomGetter<ColumnType>::Cell value;
            return cell != 0 && m_values.get(size_t(cell - 1), value) ? m_test(E(value)) : m_test.null_matches;
        };
        return m_path.find_link_cell(start, end, test);
    }
    void reset() noexcept override
    {
        m_path.reset();
        m_values.reset();
    }

    bool matches(size_t row)
    {
        typename RandomGetter<ColumnType>::Cell value;
        if (m_single) {
            bool have_value = false;
            auto read = [&](size_t target) {
                have_value = m_values.get(target, value);
                return true;
            };
            m_path.any(row, read);
            return have_value ? m_test(E(value)) : m_test.null_matches;
        }
        auto test = [&](size_t target) {
            return m_values.get(target, value) ? m_test(E(value)) : m_test.null_matches;
        };
        return m_path.any(row, test);
    }

private:
    ConstantTest<Cond, E> m_test;
    PathWalker m_path;
    RandomGetter<ColumnType> m_values;
    bool m_single;
    bool m_one_link;
};

/// The number of rows reached, never null.
template <class Cond, class T>
class LinkCountSearch final : public LinkCompareSearch {
public:
    using E = typename Value<T>::Entry;

    LinkCountSearch(E constant, const LinkMap& path)
        : m_test{constant}
        , m_path(path)
    {
    }

    size_t find_first(size_t start, size_t end) override { return first_match(*this, start, end); }
    void reset() noexcept override { m_path.reset(); }
    bool matches(size_t row) { return m_test(E(int64_t(m_path.count(row)))); }

private:
    ConstantTest<Cond, E> m_test;
    PathWalker m_path;
};

/// An aggregate of the column over the rows reached, folded in ascending row
/// order as the operand folds it (a floating sum depends on the order).
template <class Cond, class V, class Op, class ColumnType>
class AggregateSearch final : public LinkCompareSearch {
public:
    using E = typename Value<typename Op::ResultType>::Entry;

    AggregateSearch(E constant, const LinkMap& path, const ColumnBase& column)
        : m_test{constant}
        , m_path(path)
    {
        m_values.init(static_cast<const ColumnType*>(&column));
    }

    size_t find_first(size_t start, size_t end) override { return first_match(*this, start, end); }
    void reset() noexcept override
    {
        m_path.reset();
        m_values.reset();
    }

    bool matches(size_t row)
    {
        m_targets.clear();
        auto collect = [this](size_t target) {
            m_targets.push_back(target);
            return false;
        };
        m_path.any(row, collect);
        if (m_targets.size() > 1)
            std::sort(m_targets.begin(), m_targets.end());
        Op op;
        typename RandomGetter<ColumnType>::Cell value;
        for (size_t target : m_targets) {
            if (m_values.get(target, value))
                op.accumulate(V(value));
        }
        return op.is_null() ? m_test.null_matches : m_test(E(op.result()));
    }

private:
    ConstantTest<Cond, E> m_test;
    PathWalker m_path;
    RandomGetter<ColumnType> m_values;
    std::vector<size_t> m_targets;
};

/// How many of the rows reached match the sub-query. Each row reached is
/// tested alone until the rows tested in one search come to a sixteenth of
/// the sub-query's table; then the sub-query runs once over its whole table
/// and the rest are looked up.
template <class Cond, class T>
class SubQueryCountSearch final : public LinkCompareSearch {
public:
    using E = typename Value<T>::Entry;

    SubQueryCountSearch(E constant, const LinkMap& path, Query& query)
        : m_test{constant}
        , m_path(path)
        , m_query(query)
    {
    }

    size_t find_first(size_t start, size_t end) override { return first_match(*this, start, end); }
    void reset() noexcept override
    {
        m_path.reset();
        m_mode = Mode::unprepared;
        m_matches.clear();
        m_tested = 0;
    }

    bool matches(size_t row)
    {
        size_t count = 0;
        auto test = [&](size_t target) {
            count += target_matches(target);
            return false;
        };
        m_path.any(row, test);
        return m_test(E(int64_t(count)));
    }

private:
    enum class Mode { unprepared, none, all, each_row, each_count };

    ConstantTest<Cond, E> m_test;
    PathWalker m_path;
    Query& m_query;
    Mode m_mode = Mode::unprepared;
    ParentNode* m_root = nullptr;
    size_t m_size = 0;
    size_t m_tested = 0;
    /// One bit per row of the sub-query's table once it has run over it.
    std::vector<uint64_t> m_matches;

    // The sub-query's count of one row, prepared once per search: a missing
    // or degenerate table matches nothing, a detached one throws.
    void prepare()
    {
        const TableRef& table = m_query.get_table();
        if (!table) {
            m_mode = Mode::none;
            return;
        }
        if (!table->is_attached())
            throw LogicError(LogicError::detached_accessor);
        if (table->is_degenerate()) {
            m_mode = Mode::none;
            return;
        }
        m_size = table->size();
        if (m_query.is_restricted()) {
            m_mode = Mode::each_count;
            return;
        }
        m_root = m_query.root_node();
        if (!m_root) {
            m_mode = Mode::all;
            return;
        }
        m_query.init();
        m_mode = Mode::each_row;
    }

    bool target_matches(size_t target)
    {
        if (m_mode == Mode::unprepared)
            prepare();
        switch (m_mode) {
            case Mode::none:
                return false;
            case Mode::all:
                return target < m_size;
            case Mode::each_count:
                return m_query.count(target, target + 1, 1) != 0;
            default:
                break;
        }
        if (target >= m_size)
            return false;
        if (m_matches.empty()) {
            if (++m_tested <= (m_size >> 4) + 64)
                return m_root->find_first(target, target + 1) == target;
            m_matches.assign((m_size + 63) / 64, 0);
            for (size_t r = m_root->find_first(0, m_size); r < m_size; r = m_root->find_first(r + 1, m_size))
                m_matches[r / 64] |= uint64_t(1) << (r % 64);
        }
        return (m_matches[target / 64] >> (target % 64)) & 1;
    }
};

template <class Cond, class T, class V>
std::unique_ptr<LinkCompareSearch> linked_column_search(typename Value<T>::Entry constant, const Columns<V>& column)
{
    const LinkMap& path = column.link_map();
    if (!path.has_links() || !column.column())
        return nullptr;
    if constexpr (std::is_floating_point_v<V>)
        return std::make_unique<LinkedColumnSearch<Cond, T, Column<V>>>(constant, path, *column.column());
    else if (column.is_nullable())
        return std::make_unique<LinkedColumnSearch<Cond, T, Column<util::Optional<int64_t>>>>(constant, path,
                                                                                            *column.column());
    else
        return std::make_unique<LinkedColumnSearch<Cond, T, Column<int64_t>>>(constant, path, *column.column());
}

template <class Cond, class V, class Op>
std::unique_ptr<LinkCompareSearch> one_aggregate_search(typename Value<typename Op::ResultType>::Entry constant,
                                                        Subexpr& operand)
{
    const auto* aggregate = dynamic_cast<const SubColumnAggregate<V, Op>*>(&operand);
    if (!aggregate)
        return nullptr;
    const LinkMap& path = aggregate->link_map();
    const Columns<V>& column = aggregate->column();
    if (!path.has_links() || !column.column())
        return nullptr;
    if constexpr (std::is_floating_point_v<V>)
        return std::make_unique<AggregateSearch<Cond, V, Op, Column<V>>>(constant, path, *column.column());
    else if (column.is_nullable())
        return std::make_unique<AggregateSearch<Cond, V, Op, Column<util::Optional<int64_t>>>>(constant, path,
                                                                                             *column.column());
    else
        return std::make_unique<AggregateSearch<Cond, V, Op, Column<int64_t>>>(constant, path, *column.column());
}

/// The aggregates whose result is of type T.
template <class Cond, class T>
std::unique_ptr<LinkCompareSearch> aggregate_search(typename Value<T>::Entry constant, Subexpr& operand)
{
    namespace ops = aggregate_operations;
    std::unique_ptr<LinkCompareSearch> search;
    if constexpr (std::is_same_v<T, double>) {
        if (!(search = one_aggregate_search<Cond, double, ops::Average<double>>(constant, operand)) &&
            !(search = one_aggregate_search<Cond, long long, ops::Average<long long>>(constant, operand)))
            search = one_aggregate_search<Cond, float, ops::Average<float>>(constant, operand);
        if (search)
            return search;
    }
    if (!(search = one_aggregate_search<Cond, T, ops::Minimum<T>>(constant, operand)) &&
        !(search = one_aggregate_search<Cond, T, ops::Maximum<T>>(constant, operand)))
        search = one_aggregate_search<Cond, T, ops::Sum<T>>(constant, operand);
    return search;
}

/// `constant Cond operand`.
template <class Cond, class T>
std::unique_ptr<LinkCompareSearch> make_search(Subexpr& constant, Subexpr& operand)
{
    using E = typename Value<T>::Entry;
    Value<T> value;
    constant.evaluate(0, value);
    if (value.m_values == 0 || value.m_from_link_list || value.is_null(0))
        return nullptr;
    const E c = value.get(0);

    if (const auto* column = dynamic_cast<const Columns<T>*>(&operand))
        return linked_column_search<Cond, T>(c, *column);
    if constexpr (std::is_same_v<T, double>) {
        // Integers compared with a fraction are read as doubles.
        if (const auto* column = dynamic_cast<const Columns<long long>*>(&operand))
            return linked_column_search<Cond, T>(c, *column);
    }
    if (const auto* count = dynamic_cast<const LinkCount*>(&operand)) {
        if (!count->link_map().has_links())
            return nullptr;
        return std::make_unique<LinkCountSearch<Cond, T>>(c, count->link_map());
    }
    if (auto* count = dynamic_cast<SubQueryCount*>(&operand)) {
        if (!count->link_map().has_links())
            return nullptr;
        return std::make_unique<SubQueryCountSearch<Cond, T>>(c, count->link_map(), count->query());
    }
    return aggregate_search<Cond, T>(c, operand);
}

} // namespace

template <class Cond, class T>
std::unique_ptr<LinkCompareSearch> make_link_compare_search(Subexpr& left, Subexpr& right)
{
    const bool left_constant = dynamic_cast<const ValueBase*>(&left) != nullptr;
    const bool right_constant = dynamic_cast<const ValueBase*>(&right) != nullptr;
    if (left_constant == right_constant)
        return nullptr;
    if (left_constant)
        return make_search<Cond, T>(left, right);
    return make_search<typename Mirror<Cond>::type, T>(right, left);
}

#define OMBIX_LINK_COMPARE_SEARCH(Cond, T)                                                                    \
    template std::unique_ptr<LinkCompareSearch> make_link_compare_search<Cond, T>(Subexpr&, Subexpr&);
#define OMBIX_LINK_COMPARE_SEARCHES(T)                                                                        \
    OMBIX_LINK_COMPARE_SEARCH(Equal, T)                                                                       \
    OMBIX_LINK_COMPARE_SEARCH(NotEqual, T)                                                                    \
    OMBIX_LINK_COMPARE_SEARCH(Less, T)                                                                        \
    OMBIX_LINK_COMPARE_SEARCH(LessEqual, T)                                                                   \
    OMBIX_LINK_COMPARE_SEARCH(Greater, T)                                                                     \
    OMBIX_LINK_COMPARE_SEARCH(GreaterEqual, T)
OMBIX_LINK_COMPARE_SEARCHES(long long)
OMBIX_LINK_COMPARE_SEARCHES(float)
OMBIX_LINK_COMPARE_SEARCHES(double)
#undef OMBIX_LINK_COMPARE_SEARCHES
#undef OMBIX_LINK_COMPARE_SEARCH

} // namespace ombix
