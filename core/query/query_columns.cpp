/*
 * Operands that read table columns, and rows reached over links, while a query is searched. An
 * operand is bound to a base table, which resolves its link path to a target table and the column
 * there; the check before a search then confirms that column and drops stale leaf positions. After
 * that, evaluation hands the destination a run of cells, one linked value, or a list of them,
 * depending on the path. Bool, integer and floating cells come through a cached leaf, the others
 * through the table. A hand-over copy holds indexes only and has to be bound again before it can
 * evaluate.
 */
#include "core/query/query_columns.hpp"

#include "core/column/column_basic.hpp"
#include "core/column/column_integer.hpp"
#include "core/query/query.hpp"
#include "core/query/query_description.hpp"

#include <algorithm>
#include <stdexcept>

namespace ombix {

namespace _impl {

// The order matters: the spec may be asked for the type only once the table is attached and the
// index lies below its column count.
void check_operand_column(const Table& target, size_t col, DataType type)
{
    if (!target.is_attached())
        throw LogicError(LogicError::detached_accessor);
    if (col >= target.get_column_count())
        throw LogicError(LogicError::column_index_out_of_range);
    const DataType actual = target.get_spec().get_public_column_type(col);
    // A link operand takes both link kinds, so type_Link passes on a LinkList column; every other
    // type has to match exactly.
    const bool accepted = type == type_Link ? actual == type_Link || actual == type_LinkList : actual == type;
    if (!accepted)
        throw LogicError(LogicError::type_mismatch);
}

} // namespace _impl

Columns<Link> Table::backlink_operand(const Table& origin, size_t origin_col)
{
    const size_t origin_ndx = origin.get_index_in_group();
    const Table* target = get_link_chain_target(m_link_chain);
    // A table outside a group has no index there, so no link column can point from it and the
    // lookup is skipped.
    const size_t backlink_col =
        origin_ndx == npos ? npos : target->get_spec().find_backlink_column(origin_ndx, origin_col);
    if (backlink_col == npos)
        throw LogicError(LogicError::column_does_not_exist);
    std::vector<size_t> chain = take_link_chain();
    // The backlink column becomes the last step of the path, so the operand stands for the origin
    // rows that link to the row reached.
    chain.push_back(backlink_col);
    return Columns<Link>(this, std::move(chain));
}

// ---- Columns<T> of Bool, Int, Float and Double columns

namespace {

/// The column class a getter reads: T's, or for integers the nullable kind.
template <class T, bool nullable>
using GetterColumn = std::conditional_t<
    std::is_same_v<T, float> || std::is_same_v<T, double>, Column<T>,
    std::conditional_t<nullable, Column<util::Optional<int64_t>>, Column<int64_t>>>;

} // namespace

template <class T>
Columns<T>::Columns(size_t column, const Table* table, std::vector<size_t> links)
    : m_link_map(table, std::move(links))
    , m_column_ndx(column)
{
    // Without a table only the column index is kept, and set_table binds later.
    if (table)
        bind(table);
}

template <class T>
Columns<T>::Columns(const Columns& other, QueryNodeHandoverPatches* patches)
    : Subexpr2<T>(other)
    , m_link_map(other.m_link_map, patches)
    , m_column_ndx(other.m_column_ndx)
    , m_nullable(other.m_nullable)
{
    // An unbound source has no accessor to ask; the index copied above is all there is.
    if (!other.m_column)
        return;
    // A hand-over copy takes the accessor's current index, since the stored one goes stale when
    // columns are inserted before it, and stays without getter. A plain copy gets a getter of its
    // own, so the two never disturb each other's cached leaf.
    if (patches)
        m_column_ndx = other.m_column->get_column_index();
    else
        make_getter(other.m_column);
}

// Needs m_nullable set first, as it picks the column class. The cast is unchecked and relies on
// the column having T's type. For float and double both branches name the same class.
template <class T>
void Columns<T>::make_getter(const ColumnBase* column)
{
    m_column = column;
    if (m_nullable) {
        using C = GetterColumn<T, true>;
        m_sg = std::make_unique<SequentialGetter<C>>(static_cast<const C*>(column));
    }
    else {
        using C = GetterColumn<T, false>;
        m_sg = std::make_unique<SequentialGetter<C>>(static_cast<const C*>(column));
    }
}

template <class T>
void Columns<T>::bind(const Table* table)
{
    // The link map goes first because the target table, and with it the column, is found through
    // it.
    m_link_map.set_table(table);
    const Table* target = m_link_map.target_table();
    // Throws detached accessor for a detached table.
    m_nullable = target->is_nullable(m_column_ndx);
    make_getter(&target->get_column_base(m_column_ndx));
}

template <class T>
void Columns<T>::set_table(const Table* table)
{
    // A hand-over copy has no getter, so it is bound even when its base table is already the one
    // given.
    if (!table || (m_sg && base_table() == table))
        return;
    bind(table);
}

template <class T>
void Columns<T>::verify_column() const
{
    m_link_map.verify_columns();
    verify_column_accessor(m_link_map.target_table(), m_column_ndx, m_column);
    // A change of the table since the last search may have moved the leaf
    // the getter holds.
    if (m_sg && m_nullable)
        static_cast<SequentialGetter<GetterColumn<T, true>>&>(*m_sg).reset();
    else if (m_sg)
        static_cast<SequentialGetter<GetterColumn<T, false>>&>(*m_sg).reset();
}

template <class T>
std::string Columns<T>::describe(SerialisationState& state) const
{
    return state.describe_columns(m_link_map, column_ndx());
}

// Has to choose the same column class as make_getter did, because evaluate_column casts the getter
// back without a check.
template <class T>
void Columns<T>::evaluate(size_t row, ValueBase& destination)
{
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        evaluate_column<Column<T>>(row, destination);
    }
    else {
        if (m_nullable)
            evaluate_column<Column<util::Optional<int64_t>>>(row, destination);
        else
            evaluate_column<Column<int64_t>>(row, destination);
    }
}

namespace {

/// Cell `ndx` of the getter's leaf into entry `i` of `out`, null as null.
template <class ColumnType, class V>
void read_cell(const SequentialGetter<ColumnType>& sg, size_t ndx, V& out, size_t i) noexcept
{
    if constexpr (SequentialGetter<ColumnType>::is_floating) {
        out.set(i, sg.leaf_value(ndx)); // the null pattern is the list's null
    }
    else {
        const int64_t v = sg.leaf_int(ndx);
        // A nullable integer leaf stores null as a marker value, so a cell equal to that marker is
        // null. In a plain integer column the same number is an ordinary value.
        if (SequentialGetter<ColumnType>::is_nullable_int && v == sg.leaf_null_marker())
            out.set_null(i);
        else
            out.set(i, v);
    }
}

} // namespace

template <class T>
template <class ColumnType>
void Columns<T>::evaluate_column(size_t row, ValueBase& destination)
{
    auto& sg = static_cast<SequentialGetter<ColumnType>&>(*m_sg);
    constexpr size_t chunk = ValueBase::chunk_size;

    if (!m_link_map.has_links()) {
        Value<ValueType> values;
        // A chunk within the held leaf exists; otherwise the size is needed
        // (and read only then: it is a virtual call).
        size_t size = 0;
        // With a held leaf of rows 0 to 999 and chunks of 8, row 992 ends exactly at 1000 and
        // skips the size; row 996 would reach 1004, so the size is read.
        if (row < sg.m_leaf_start || row + chunk > sg.m_leaf_end) {
            size = sg.m_column->size();
            if (row >= size) {
                // No rows left: an empty list ends the caller's scan.
                values.init(false, 0);
                destination.import_from(values);
                return;
            }
        }
        // May load another leaf, so the leaf bounds tested below are those of the leaf holding
        // this row.
        const size_t ndx = sg.cache_next(row);
        if constexpr (std::is_same_v<ColumnType, Column<int64_t>>) {
            if (row + chunk <= sg.m_leaf_end) {
                // Fills the entries directly instead of through set, hence the values_written call
                // before the list is passed on.
                sg.m_leaf->get_chunk(ndx, values.entries());
                values.values_written();
                destination.import_from(values);
                return;
            }
        }
        else if (row + chunk <= sg.m_leaf_end) {
            for (size_t i = 0; i < chunk; ++i)
                read_cell(sg, ndx + i, values, i);
            destination.import_from(values);
            return;
        }
        // Reached only when the chunk runs past the leaf, in which case size was read above. With
        // 1003 rows, row 1000 gives a count of 3.
        const size_t count = std::min(chunk, size - row);
        values.init(false, count);
        // Asks the getter again for each row, since the run may cross into the next leaf.
        for (size_t i = 0; i < count; ++i)
            read_cell(sg, sg.cache_next(row + i), values, i);
        destination.import_from(values);
        return;
    }

    if (m_link_map.only_unary_links()) {
        Value<ValueType> value(true, 1);
        const size_t target = m_link_map.single_target(row);
        // A null link on the way leaves no target row, and the single value then stays null.
        if (target != Table::npos)
            read_cell(sg, sg.cache_next(target), value, 0);
        destination.import_from(value);
        return;
    }

    // One value per row reached; a path that reaches nothing gives an empty list, not a null.
    m_link_map.collect_targets(row, m_targets);
    Value<ValueType> values(false, m_targets.size());
    for (size_t i = 0; i < m_targets.size(); ++i)
        read_cell(sg, sg.cache_next(m_targets[i]), values, i);
    destination.import_from(values);
}

// The member definitions live in this source file and the header declares these instances extern,
// so each operand type needs its line here.
template class Columns<bool>;
template class Columns<long long>;
template class Columns<float>;
template class Columns<double>;

// ---- Timestamp, string and binary columns

template <class T>
SimpleQuerySupport<T>::SimpleQuerySupport(size_t column, const Table* table, std::vector<size_t> links)
    : m_column_ndx(column)
    , m_link_map(table, std::move(links))
{
    if (const Table* target = m_link_map.target_table())
        bind_column(*target);
}

template <class T>
SimpleQuerySupport<T>::SimpleQuerySupport(const SimpleQuerySupport& other, QueryNodeHandoverPatches* patches)
    : Subexpr2<T>(other)
    , m_column_ndx(other.m_column_ndx)
    , m_column(other.m_column)
    , m_column_name(other.m_column_name)
    , m_link_map(other.m_link_map, patches)
{
    // The index is refreshed from the accessor before the accessor is dropped; afterwards
    // column_ndx falls back on that stored index.
    if (patches && m_column) {
        m_column_ndx = m_column->get_column_index();
        m_column = nullptr;
    }
}

// The cast holds because the operands in use are the Columns<T> classes derived from this one;
// copying as that type keeps their string operations.
template <class T>
std::unique_ptr<Subexpr> SimpleQuerySupport<T>::clone(QueryNodeHandoverPatches* patches) const
{
    return std::make_unique<Columns<T>>(static_cast<const Columns<T>&>(*this), patches);
}

template <class T>
void SimpleQuerySupport<T>::set_table(const Table* table)
{
    // A null m_column marks an operand not yet bound, such as a hand-over copy.
    if (!table || (m_column && base_table() == table))
        return;
    m_link_map.set_table(table);
    bind_column(*m_link_map.target_table());
}

template <class T>
void SimpleQuerySupport<T>::bind_column(const Table& target)
{
    m_column = &target.get_column_base(m_column_ndx);
    // The name is kept so that verify_column can recognise a string column whose accessor was made
    // anew.
    if constexpr (std::is_same_v<T, StringData>)
        m_column_name = std::string(target.get_column_name(m_column_ndx));
}

template <class T>
void SimpleQuerySupport<T>::verify_column() const
{
    m_link_map.verify_columns();
    const Table* target = m_link_map.target_table();
    if constexpr (std::is_same_v<T, StringData>) {
        // Has to come before the check below, which would otherwise be given the old accessor.
        if (target && string_accessor_replaced(*target, m_column_ndx, m_column, m_column_name))
            m_column = &target->get_column_base(m_column_ndx);
    }
    verify_column_accessor(target, m_column_ndx, m_column);
}

template <class T>
std::string SimpleQuerySupport<T>::describe(SerialisationState& state) const
{
    return state.describe_columns(m_link_map, column_ndx());
}

template <class T>
T SimpleQuerySupport<T>::read(size_t row) const
{
    const Table& target = *m_link_map.target_table();
    // Asks the accessor for its index on each read, as the column may have moved since binding.
    const size_t col = m_column->get_column_index();
    if constexpr (std::is_same_v<T, Timestamp>)
        return target.get_timestamp(col, row);
    else if constexpr (std::is_same_v<T, StringData>)
        return target.get_string(col, row);
    else
        return target.get_binary(col, row);
}

template <class T>
void SimpleQuerySupport<T>::evaluate(size_t row, ValueBase& destination)
{
    if (!m_link_map.has_links()) {
        const size_t size = m_link_map.target_table()->size();
        // Writes in place, avoiding a temporary list. For 8 entries, row 7 and a table of 10 rows,
        // entries 0 to 2 are set and the rest keep their contents.
        if (auto* values = dynamic_cast<Value<T>*>(&destination)) {
            for (size_t i = 0; i < values->m_values && row + i < size; ++i)
                values->set(i, read(row + i));
            return;
        }
        // Another type takes these values only as nulls: through a list.
        Value<T> values;
        // The test for row below size keeps the unsigned subtraction from wrapping; past the end
        // the list is empty.
        values.init(false, row < size ? std::min(ValueBase::chunk_size, size - row) : 0);
        for (size_t i = 0; i < values.m_values; ++i)
            values.set(i, read(row + i));
        destination.import_from(values);
        return;
    }

    if (m_link_map.only_unary_links()) {
        Value<T> value(true, 1);
        const size_t target = m_link_map.single_target(row);
        if (target != Table::npos)
            value.set(0, read(target));
        destination.import_from(value);
        return;
    }

    m_link_map.collect_targets(row, m_targets);
    Value<T> values(false, m_targets.size());
    for (size_t i = 0; i < m_targets.size(); ++i)
        values.set(i, read(m_targets[i]));
    destination.import_from(values);
}

template class SimpleQuerySupport<Timestamp>;
template class SimpleQuerySupport<StringData>;
template class SimpleQuerySupport<BinaryData>;

// ---- links

Columns<Link>::Columns(const Table* table, std::vector<size_t> links)
    : m_link_map(table, std::move(links))
{
}

// The row buffer is not copied, being scratch space that evaluate fills for each row.
Columns<Link>::Columns(const Columns& other, QueryNodeHandoverPatches* patches)
    : Subexpr2<Link>(other)
    , m_link_map(other.m_link_map, patches)
{
}

Query Columns<Link>::is_null() const
{
    if (m_link_map.link_count() > 1)
        throw std::runtime_error("Combining link() and is_null() is currently not supported");
    // The condition gets its own copy of the link map, so the query does not depend on this
    // operand staying alive.
    return Query(std::make_unique<UnaryLinkCompare<false>>(m_link_map));
}

std::string Columns<Link>::describe(SerialisationState& state) const
{
    return state.describe_columns(m_link_map, Table::npos);
}

// The row numbers reached are themselves the values, so no column is read.
void Columns<Link>::evaluate(size_t row, ValueBase& destination)
{
    m_link_map.collect_targets(row, m_targets);
    Value<RowIndex> values(m_link_map.only_unary_links(), m_targets.size());
    for (size_t i = 0; i < m_targets.size(); ++i)
        values.set(i, RowIndex(m_targets[i]));
    destination.import_from(values);
}

size_t UnaryLinkCompare<false>::find_first(size_t start, size_t end)
{
    for (size_t row = start; row < end; ++row) {
        // Made anew for each row, because a target found for one row must not count for the next.
        FindNullLinks reached;
        m_link_map.map_links(0, row, reached);
        if (!reached.m_found)
            return row;
    }
    return not_found;
}

std::string UnaryLinkCompare<false>::describe(SerialisationState& state) const
{
    // npos in place of a column makes the description name the link path alone.
    return state.describe_columns(m_link_map, Table::npos) + " == NULL";
}

} // namespace ombix
