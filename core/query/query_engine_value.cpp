/*
 * Finds the rows whose float, double or timestamp cell passes a comparison with a constant, and
 * renders such conditions as query text. A node is bound to its column by table_changed or by
 * copying a bound node; init must then run before a search, since it prepares the state the
 * searches read. Float nodes walk the column leaf by leaf, keeping the last leaf between calls,
 * and settle the null rules once per call. Timestamp nodes read row by row, except that equality
 * on an indexed column looks its rows up in init and answers ranges from that list.
 */
#include "core/query/query_engine_value.hpp"

#include "core/array/array_block_filter.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace ombix {

namespace _impl {

namespace {

// Plain decimal (no exponent), the shortest that reads back to the same value,
// so that the query language's number rule can read a description back.
template <class T>
std::string shortest_text(T value)
{
    // to_chars would write an infinity or NaN as a word rather than a number, so these are refused
    // first. The null pattern is a NaN too; describe turns it into "NULL" before coming here.
    if (!std::isfinite(value))
        throw SerialisationError("Serialisation of a non-finite number is not supported");
    // The longest fixed form of a double has 309 digits before the point and
    // 1074 after it.
    char buffer[1100];
    // Without a precision argument to_chars picks the fewest digits that read back exactly, and
    // the fixed format keeps exponents out: 1e-7 gives "0.0000001".
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    // to_chars writes no terminating zero, so the end of the text has to come from r.ptr.
    return std::string(buffer, r.ptr);
}

} // namespace

// Kept apart from the double overload because the shortest text depends on the type: 0.1f gives
// "0.1", but widened to double first it would give "0.10000000149011612".
std::string float_text(float value)
{
    return shortest_text(value);
}

std::string float_text(double value)
{
    return shortest_text(value);
}

} // namespace _impl

namespace {

// The orders that exclude equality. Against a null constant they match nothing, while GreaterEqual
// and LessEqual still match null cells through their equality half.
template <class Cond>
constexpr bool is_strict = std::is_same_v<Cond, Greater> || std::is_same_v<Cond, Less>;

} // namespace

// ---- FloatDoubleNode

template <class ColType, class Cond>
FloatDoubleNode<ColType, Cond>::FloatDoubleNode(T value, size_t column_ndx) noexcept
    : m_value(value)
{
    m_condition_column_idx = column_ndx;
    m_row_cost = 1.0;
}

// The leaf and the nullable flag are not taken over: the copy starts with an empty leaf and needs
// its own init. With patches only the column's current index is kept, and table_changed binds the
// accessor later; without them both nodes share the accessor.
template <class ColType, class Cond>
FloatDoubleNode<ColType, Cond>::FloatDoubleNode(const FloatDoubleNode& from, QueryNodeHandoverPatches* patches)
    : ParentNode(from, patches)
    , m_value(from.m_value)
{
    if (!from.m_condition_column.m_column)
        return;
    if (patches)
        m_condition_column_idx = from.m_condition_column.m_column->get_column_index();
    else
        m_condition_column.m_column = from.m_condition_column.m_column;
}

template <class ColType, class Cond>
void FloatDoubleNode<ColType, Cond>::init()
{
    ParentNode::init();
    m_match_distance = 100.0;
    // An empty range holds no row, so the next search is forced to fetch a leaf instead of reading
    // a span kept from an earlier search.
    m_leaf = {nullptr, 0, 0};
    // Once per search rather than per call: the column's attributes cannot
    // change while a search runs.
    m_nullable = m_table && m_condition_column.m_column &&
                 m_table->is_nullable(m_condition_column.m_column->get_column_index());
}

// Both calls of `scan` must return the same type, since the return type is deduced from them.
// Choosing the test here, outside the row loop, spares a null check on the constant for each cell.
template <class ColType, class Cond>
template <class Scan>
auto FloatDoubleNode<ColType, Cond>::with_test(Scan&& scan) const
{
    const T k = m_value;
    // In a column that is not nullable the same bits are an ordinary NaN, so the IEEE branch below
    // handles them: Equal matches no row and NotEqual matches each one.
    if (m_nullable && is_basic_null(k)) {
        constexpr bool want_null = !std::is_same_v<Cond, NotEqual>;
        // A strict order matches no row at all.
        return scan([](T v) { return !is_strict<Cond> && is_basic_null(v) == want_null; });
    }
    // A null cell is a NaN: against a constant that is not null the IEEE
    // comparison already gives the null rules.
    return scan([k](T v) { return compare<Cond>(v, k); });
}

template <class ColType, class Cond>
size_t FloatDoubleNode<ColType, Cond>::find_first_local(size_t start, size_t end)
{
    if (start >= end)
        return npos;
    // with_test would give the same answer with a test that always fails, but only after reading
    // each leaf of the range.
    if constexpr (is_strict<Cond>) {
        if (m_nullable && is_basic_null(m_value))
            return npos;
    }
    return with_test([&](auto&& accept) {
        const BpTree<T>& tree = m_condition_column.m_column->get_tree();
        for (size_t s = start; s < end;) {
            if (s < m_leaf.begin || s >= m_leaf.end)
                m_leaf = tree.leaf_at(s);
            // A range may cross leaves. With a leaf of rows 1000 to 1999 and a search of [1500,
            // 2500), this pass stops at 2000 and the next one fetches the leaf that holds row
            // 2000.
            const size_t to = std::min(m_leaf.end, end);
            if (to <= s)
                return npos; // past the last row
            for (; s < to; ++s) {
                if (accept(m_leaf.get(s)))
                    return s;
            }
        }
        return npos;
    });
}

// Entry i of `matches` stands for row start + i, whichever leaf the row lies in.
template <class ColType, class Cond>
void FloatDoubleNode<ColType, Cond>::filter_block(size_t start, size_t end, uint8_t* matches)
{
    with_test([&](auto&& accept) {
        const BpTree<T>& tree = m_condition_column.m_column->get_tree();
        for (size_t s = start; s < end;) {
            if (s < m_leaf.begin || s >= m_leaf.end)
                m_leaf = tree.leaf_at(s);
            const size_t to = std::min(m_leaf.end, end);
            if (to <= s) {
                // Rows that do not exist match nothing, not even under NotEqual, so their entries
                // are cleared.
                std::memset(matches + (s - start), 0, end - s); // past the last row
                return;
            }
            // `data` is addressed in bytes, hence the sizeof(T). For start 1500 and a leaf
            // beginning at row 2000, s is 2000: the values start at offset 0 and the results at
            // matches + 500.
            filter_values<T>(m_leaf.data + (s - m_leaf.begin) * sizeof(T), to - s, matches + (s - start), accept);
            s = to;
        }
    });
}

template <class ColType, class Cond>
std::unique_ptr<ParentNode> FloatDoubleNode<ColType, Cond>::clone(QueryNodeHandoverPatches* patches) const
{
    return std::make_unique<FloatDoubleNode>(*this, patches);
}

template <class ColType, class Cond>
void FloatDoubleNode<ColType, Cond>::verify_column() const
{
    verify_column_accessor(m_condition_column_idx, m_condition_column.m_column);
}

template <class ColType, class Cond>
std::string FloatDoubleNode<ColType, Cond>::describe(SerialisationState& state) const
{
    const std::string value = is_basic_null(m_value) ? "NULL" : _impl::float_text(m_value);
    // A bound accessor knows the column's present index; the stored one serves only while no
    // accessor is bound.
    const ColType* column = m_condition_column.m_column;
    return state.describe_column(m_table.get(), column ? column->get_column_index() : m_condition_column_idx) +
           " " + condition_word<Cond>() + " " + value;
}

template <class ColType, class Cond>
void FloatDoubleNode<ColType, Cond>::table_changed()
{
    // The cast is unchecked, so the column at the stored index must be of type ColType. The cached
    // leaf is dropped with it, as it belongs to the column bound before.
    m_condition_column.m_column = static_cast<const ColType*>(&m_table->get_column_base(m_condition_column_idx));
    m_leaf = {nullptr, 0, 0};
}

// ---- TimestampNode

template <class Cond>
TimestampNode<Cond>::TimestampNode(Timestamp value, size_t column_ndx) noexcept
    : m_value(value)
{
    m_condition_column_idx = column_ndx;
    m_row_cost = 0.0;
}

// The index's row list is not copied. Until its own init runs, the copy has m_by_index false and
// scans.
template <class Cond>
TimestampNode<Cond>::TimestampNode(const TimestampNode& from, QueryNodeHandoverPatches* patches)
    : ParentNode(from, patches)
    , m_value(from.m_value)
    , m_condition_column(from.m_condition_column)
{
    if (patches && m_condition_column)
        m_condition_column_idx = m_condition_column->get_column_index();
}

template <class Cond>
void TimestampNode<Cond>::init()
{
    ParentNode::init();
    m_match_distance = 100.0;
    // Comes after the default match distance is set, because a successful index lookup replaces it
    // with a measured one.
    if constexpr (std::is_same_v<Cond, Equal>)
        find_rows_by_index();
}

template <class Cond>
void TimestampNode<Cond>::find_rows_by_index()
{
    // Reset first, so that a repeated init on a column without an index falls back to scanning and
    // indexed_rows answers npos.
    m_by_index = false;
    m_index_rows.clear();
    const SearchIndex* index = m_condition_column ? m_condition_column->get_search_index() : nullptr;
    if (!index)
        return;
    // Declared beside the key because the key is only a view, whose bytes may lie in this buffer
    // until the lookup is done.
    ColumnBase::IndexDataBuffer buffer;
    const StringData key = m_value.is_null() ? StringData() : timestamp_index_bytes(m_value, buffer);
    SearchIndex::InternalFindResult found;
    m_index_rows.load(index->find_all_no_copy(key, found), found, m_condition_column->get_alloc());
    // A row of a scan reads two trees: the index's list is the quicker
    // whatever its length.
    m_by_index = true;
    // Average gap between matches: 999 rows with 9 matches give 1000 / 10 = 100. Adding one keeps
    // the division defined when the list is empty.
    m_match_distance = double(m_condition_column->size() + 1) / (double(m_index_rows.size()) + 1.0);
}

template <class Cond>
size_t TimestampNode<Cond>::find_first_local(size_t start, size_t end)
{
    // A single row, how other nodes confirm a match, is one read whatever the
    // order of the rows asked.
    if (m_by_index && start + 1 != end)
        return m_index_rows.find_first(start, end);
    // The loops below do not clip `end` to the column's size, so the rows asked for must exist.
    const TimestampColumn& column = *m_condition_column;
    if (m_value.is_null()) {
        if constexpr (is_strict<Cond>) {
            return npos;
        }
        else {
            constexpr bool want_null = !std::is_same_v<Cond, NotEqual>;
            for (size_t r = start; r < end; ++r) {
                if (column.is_null(r) == want_null)
                    return r;
            }
            return npos;
        }
    }
    for (size_t r = start; r < end; ++r) {
        const Timestamp c = column.get(r);
        // A null cell never reaches the comparison: against a constant that is not null it
        // differs, so it passes NotEqual and fails the other five conditions.
        if (c.is_null() ? std::is_same_v<Cond, NotEqual> : compare<Cond>(c, m_value))
            return r;
    }
    return npos;
}

template <class Cond>
std::unique_ptr<ParentNode> TimestampNode<Cond>::clone(QueryNodeHandoverPatches* patches) const
{
    return std::make_unique<TimestampNode>(*this, patches);
}

template <class Cond>
void TimestampNode<Cond>::verify_column() const
{
    verify_column_accessor(m_condition_column_idx, m_condition_column);
}

template <class Cond>
std::string TimestampNode<Cond>::describe(SerialisationState& state) const
{
    const std::string value = m_value.is_null() ? "NULL" : util::serializer::print_value(m_value);
    const TimestampColumn* column = m_condition_column;
    return state.describe_column(m_table.get(), column ? column->get_column_index() : m_condition_column_idx) +
           " " + condition_word<Cond>() + " " + value;
}

// Rebinds the accessor only; the row list of an equality node is renewed by init, which has to
// follow before the next search.
template <class Cond>
void TimestampNode<Cond>::table_changed()
{
    m_condition_column = static_cast<const TimestampColumn*>(&m_table->get_column_base(m_condition_column_idx));
}

// The member templates are defined in this source alone, and the header declares these
// instantiations extern. A further condition therefore needs a line in both lists, or its users
// will not link.
#define OMBIX_VALUE_NODES(Cond)                                                                               \
    template class FloatDoubleNode<Column<float>, Cond>;                                                      \
    template class FloatDoubleNode<Column<double>, Cond>;                                                     \
    template class TimestampNode<Cond>;
OMBIX_VALUE_NODES(Equal)
OMBIX_VALUE_NODES(NotEqual)
OMBIX_VALUE_NODES(Greater)
OMBIX_VALUE_NODES(GreaterEqual)
OMBIX_VALUE_NODES(Less)
OMBIX_VALUE_NODES(LessEqual)
#undef OMBIX_VALUE_NODES

} // namespace ombix
