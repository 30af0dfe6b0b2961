/*
 * Runs the condition nodes of a query over a table's rows: it finds the first row the whole chain
 * accepts, or feeds matching rows into a sum, extreme, count, row list or callback. Nodes own
 * their successor through m_child, and gather_children gives each a flat list with itself first,
 * which the searches use. That list must be built before a search, and init must precede the
 * prepare step because it clears the action handler. Integer nodes scan leaf by leaf, share the
 * current leaf between their methods, and pass matches to an array kernel or through
 * match_callback.
 */
#include "core/query/query_engine.hpp"

#include "core/array/array_block_filter.hpp"
#include "core/column/bptree.hpp"
#include "core/column/column_basic.hpp"
#include "core/exceptions.hpp"

#include <algorithm>
#include <cstring>

namespace ombix {

// ---- ParentNode

ParentNode::ParentNode(const ParentNode& from, QueryNodeHandoverPatches* patches)
    : m_child(from.m_child ? from.m_child->clone(patches) : nullptr)
    , m_condition_column_idx(from.m_condition_column_idx)
    , m_match_distance(from.m_match_distance)
    , m_row_cost(from.m_row_cost)
    , m_table(patches ? ConstTableRef() : from.m_table)
{
}

// The column check comes first, so a node whose column is gone throws before its children or its
// own state are touched. Clearing the handler means that aggregate_local_prepare has to run again
// before aggregate_local may call through it.
void ParentNode::init()
{
    verify_column();
    if (m_child)
        m_child->init();
    m_action_handler = nullptr;
}

void ParentNode::verify_column_accessor(size_t col, const ColumnBase* column) const
{
    if (col == npos || !m_table)
        return;
    const size_t count = m_table->get_column_count();
    if (col < count && &m_table->get_column_base(col) == column)
        return;
    // The accessor may have moved, for instance from position 2 to 3 after an insertion before it.
    // That is accepted as long as the table still holds the same object somewhere; the stored
    // index is not corrected here.
    for (size_t c = 0; c < count; ++c) {
        if (&m_table->get_column_base(c) == column)
            return;
    }
    throw LogicError(LogicError::column_does_not_exist);
}

void ParentNode::set_table(const Table& table)
{
    // When the table is unchanged the children are not visited either, so a chain is expected to
    // share one table.
    if (m_table.get() == &table)
        return;
    m_table = ConstTableRef(&table);
    if (m_child)
        m_child->set_table(table);
    // This has to follow the assignment of m_table: the integer nodes look up their column
    // accessor in the new table from this hook.
    table_changed();
}

void ParentNode::add_child(std::unique_ptr<ParentNode> child)
{
    // The new node goes to the end of the chain, which takes ownership. The flat m_children lists
    // are not updated, so gather_children has to run before the next search.
    ParentNode* last = this;
    while (last->m_child)
        last = last->m_child.get();
    last->m_child = std::move(child);
}

bool ParentNode::add_reads(QueryReads& reads) const
{
    if (m_condition_column_idx == npos)
        return false;
    reads.columns.push_back(m_condition_column_idx);
    return true;
}

// False means that the reads cannot be given as a list of columns. Entries from nodes before the
// failing one stay in `reads`, so the caller must not use the list then.
bool ParentNode::add_chain_reads(QueryReads& reads) const
{
    for (const ParentNode* node = this; node; node = node->m_child.get()) {
        if (!node->add_reads(reads))
            return false;
    }
    return true;
}

void ParentNode::gather_children(std::vector<ParentNode*>& list)
{
    // The recursion has to finish before m_children is filled, since only then does the list hold
    // the nodes behind this one. In a chain A, B, C, node B has i = 1 and ends up with B, A, C.
    const size_t i = list.size();
    list.push_back(this);
    if (m_child)
        m_child->gather_children(list);
    // Itself first, then the nodes before it and after it in the chain; the
    // vector keeps its room from the last run.
    m_children.clear();
    m_children.push_back(this);
    m_children.insert(m_children.end(), list.begin(), list.begin() + std::ptrdiff_t(i));
    m_children.insert(m_children.end(), list.begin() + std::ptrdiff_t(i) + 1, list.end());
    // The rows an index lists are found at once, where a scan reads every row
    // up to a match: the chain's other nodes then test those rows alone.
    m_lead = 0;
    // The comparison is strict, so the first of equals leads, and without any index npos is never
    // beaten and the node itself leads. Row counts of npos, 40 and 7 make position 2 the lead.
    size_t fewest = npos;
    for (size_t c = 0; c < m_children.size(); ++c) {
        const size_t rows = m_children[c]->indexed_rows();
        if (rows < fewest) {
            fewest = rows;
            m_lead = c;
        }
    }
}

size_t ParentNode::find_first(size_t start, size_t end)
{
    if (start >= end)
        return npos;
    const size_t n = m_children.size();
    size_t cursor = m_lead;
    size_t m = m_children[cursor]->find_first_local(start, end);
    if (n == 1)
        return m;
    // Counts the nodes that still have to confirm row m. With three nodes, the lead finds 10 and
    // the next agrees, leaving 1; the third answers 14, so the count restarts at 3 and drops to 2,
    // because that node has already accepted 14. Two more agreements on 14 return it.
    size_t to_agree = n - 1;
    while (m < end) {
        cursor = cursor + 1 == n ? 0 : cursor + 1;
        const size_t m2 = m_children[cursor]->find_first_local(m, end);
        if (m2 != m)
            to_agree = n;
        --to_agree;
        m = m2;
        if (to_agree == 0)
            return m;
    }
    return npos;
}

size_t ParentNode::aggregate_local(QueryStateBase* state, size_t start, size_t end, size_t local_limit,
                                   SequentialGetterBase* source)
{
    // For start 0 this wraps round to the largest size_t, and the r + 1 below brings it back to 0.
    size_t r = start - 1;
    size_t local_matches = 0;
    while (local_matches < local_limit) {
        r = find_first_local(r + 1, end);
        if (r == npos) {
            m_match_distance = double(npos - start) / (double(local_matches) + 1.1);
            return end;
        }
        // A row that other nodes reject still counts towards local_limit, which bounds this node's
        // own matches. A false result from the handler ends the whole run, reported as npos, while
        // the other returns give the row to go on from.
        if (others_accept(r) && !(this->*m_action_handler)(state, source, r))
            return npos;
        ++local_matches;
    }
    // An estimate of the rows per match: start 100, r = 211 and a limit of 10 give 111 / 11.1 =
    // 10. The added 1.1 keeps the divisor above zero.
    m_match_distance = double(r - start) / (double(local_limit) + 1.1);
    return r + 1;
}

namespace {

template <Action A>
ParentNode::ActionHandler int_handler(bool nullable)
{
    if (nullable)
        return &ParentNode::column_action_specialization<A, Column<util::Optional<int64_t>>>;
    return &ParentNode::column_action_specialization<A, Column<int64_t>>;
}

template <Action A>
ParentNode::ActionHandler aggregate_handler(DataType type, bool nullable, ParentNode::ActionHandler unchanged)
{
    switch (type) {
        case type_Int:
            return int_handler<A>(nullable);
        case type_Float:
            return &ParentNode::column_action_specialization<A, Column<float>>;
        case type_Double:
            return &ParentNode::column_action_specialization<A, Column<double>>;
        default:
            // Other types have no numeric source to read, so the handler set before is kept.
            return unchanged;
    }
}

} // namespace

void ParentNode::aggregate_local_prepare(Action action, DataType type, bool nullable)
{
    switch (action) {
        case Action::FindFirst:
            m_action_handler = int_handler<Action::FindFirst>(nullable);
            break;
        case Action::Sum:
            m_action_handler = aggregate_handler<Action::Sum>(type, nullable, m_action_handler);
            break;
        case Action::Max:
            m_action_handler = aggregate_handler<Action::Max>(type, nullable, m_action_handler);
            break;
        case Action::Min:
            m_action_handler = aggregate_handler<Action::Min>(type, nullable, m_action_handler);
            break;
        case Action::Count:
            // Counting and collecting read no value, so one routine serves every source.
            m_action_handler = &ParentNode::column_action_specialization<Action::Count, Column<int64_t>>;
            break;
        case Action::FindAll:
            m_action_handler = &ParentNode::column_action_specialization<Action::FindAll, Column<int64_t>>;
            break;
        case Action::Callback:
            m_action_handler = int_handler<Action::Callback>(nullable);
            break;
    }
}

std::string ParentNode::validate()
{
    // The first message along the chain wins; an empty string means that no node reported an
    // error.
    if (!m_error_text.empty())
        return m_error_text;
    return m_child ? m_child->validate() : std::string();
}

void ParentNode::apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group)
{
    if (m_child)
        m_child->apply_handover_patch(patches, group);
}

std::string ParentNode::describe(SerialisationState&) const
{
    return {};
}

std::string ParentNode::describe_condition() const
{
    return "matches";
}

std::string ParentNode::describe_expression(SerialisationState& state) const
{
    // Recursion joins the chain from front to back, so three nodes read "a and b and c".
    std::string text = describe(state);
    if (m_child)
        text += " and " + m_child->describe_expression(state);
    return text;
}

template <Action A, class SourceColumn>
bool ParentNode::column_action_specialization(QueryStateBase* state, SequentialGetterBase* source, size_t row)
{
    // The cast is unchecked: the state passed to a run must be a QueryState<int64_t>, for floating
    // sources too, whose results are kept as bits inside it.
    return _impl::apply_action<A, SourceColumn>(*static_cast<QueryState<int64_t>*>(state), source, row);
}

// ---- per-match actions

namespace _impl {

template <Action A, class SourceColumn>
bool apply_action(QueryState<int64_t>& state, SequentialGetterBase* source, size_t row)
{
    // The return value tells the scan whether to go on. A first match ends it at once with false;
    // the other actions go on while m_match_count is below m_limit.
    if constexpr (A == Action::FindFirst) {
        state.m_state = int64_t(row);
        ++state.m_match_count;
        return false;
    }
    else if constexpr (A == Action::Count) {
        ++state.m_state;
        state.m_match_count = size_t(state.m_state);
    }
    else if constexpr (A == Action::FindAll) {
        ++state.m_match_count;
        state.m_sink->append(int64_t(row));
    }
    else if constexpr (A == Action::Callback) {
        ++state.m_match_count;
    }
    else {
        const SourceColumn* column = source ? static_cast<SequentialGetter<SourceColumn>*>(source)->m_column : nullptr;
        if constexpr (std::is_same_v<SourceColumn, Column<float>> || std::is_same_v<SourceColumn, Column<double>>) {
            using T = std::conditional_t<std::is_same_v<SourceColumn, Column<float>>, float, double>;
            using Bits = std::conditional_t<std::is_same_v<T, float>, uint32_t, uint64_t>;
            constexpr Bits null_bits = std::is_same_v<T, float> ? Bits(0x7FC000AA) : Bits(0x7FF80000000000AA);
            const T value = column ? column->get(row) : T(0);
            // Null is one particular NaN pattern, and a NaN compares unequal even to itself, so
            // the test has to be made on the bits. Null rows leave both the result and the match
            // count alone; another NaN is counted and added to sums, but as a value it never
            // replaces an extreme.
            Bits bits;
            std::memcpy(&bits, &value, sizeof bits);
            if (bits == null_bits)
                return state.m_match_count < state.m_limit;
            ++state.m_match_count;
            // Sums are doubles; extremes keep the source's type, in the state's first bytes.
            using Acc = std::conditional_t<A == Action::Sum, double, T>;
            Acc acc;
            // The accumulator lives in the bytes of the integer m_state. Copying in and out avoids
            // an invalid pointer cast, and a reader must copy it out with the same type: double
            // for sums, the source's type for extremes.
            std::memcpy(&acc, &state.m_state, sizeof acc);
            bool store = true;
            if constexpr (A == Action::Sum)
                acc += double(value);
            else if (A == Action::Max ? acc < value : value < acc)
                acc = value;
            else
                store = false;
            if (store) {
                std::memcpy(&state.m_state, &acc, sizeof acc);
                if constexpr (A != Action::Sum)
                    state.m_minmax_index = row;
            }
        }
        else {
            int64_t value = 0;
            if constexpr (std::is_same_v<SourceColumn, Column<util::Optional<int64_t>>>) {
                if (!column)
                    return state.m_match_count < state.m_limit;
                const util::Optional<int64_t> v = column->read_optional(row);
                // A null adds nothing and is not counted, so m_match_count ends up as the number
                // of values aggregated.
                if (!v)
                    return state.m_match_count < state.m_limit;
                value = *v;
            }
            else if (column) {
                value = column->get(row);
            }
            ++state.m_match_count;
            if constexpr (A == Action::Sum) {
                // Adding as unsigned makes overflow wrap instead of being undefined: INT64_MAX
                // plus 1 becomes INT64_MIN.
                state.m_state = int64_t(uint64_t(state.m_state) + uint64_t(value));
            }
            else if (A == Action::Max ? value > state.m_state : value < state.m_state) {
                // Only a strictly better value gets here, so among equal extremes the index of the
                // row met first is kept.
                state.m_state = value;
                state.m_minmax_index = row;
            }
        }
    }
    return state.m_match_count < state.m_limit;
}

} // namespace _impl

// ---- ColumnNodeBase

ColumnNodeBase::ColumnNodeBase(const ColumnNodeBase& from, QueryNodeHandoverPatches* patches)
    : ParentNode(from, patches)
    , m_last_local_match(from.m_last_local_match)
    , m_local_matches(from.m_local_matches)
    , m_local_limit(from.m_local_limit)
    , m_fastmode_disabled(from.m_fastmode_disabled)
    , m_action(from.m_action)
    , m_aggregate_state(from.m_aggregate_state)
    , m_source_getter(from.m_source_getter)
{
}

template <Action A, class SourceColumn>
bool ColumnNodeBase::match_callback(size_t row)
{
    // Recorded before the other nodes are asked, because aggregate_local_impl uses both members
    // for its limit and its resume point, which concern this node's matches alone.
    m_last_local_match = row;
    ++m_local_matches;
    // Position 0 is this node itself, whose condition already holds. A rejection returns true
    // because the scan should go on with the next row; only the action may stop it.
    for (size_t c = 1; c < m_children.size(); ++c) {
        if (m_children[c]->find_first_local(row, row + 1) != row)
            return true;
    }
    return _impl::apply_action<A, SourceColumn>(*static_cast<QueryState<int64_t>*>(m_aggregate_state),
                                                m_source_getter, row);
}

// ---- IntegerNodeBase

template <class ColType>
IntegerNodeBase<ColType>::IntegerNodeBase(ValueType value, size_t column_ndx) noexcept
    : m_value(value)
{
    m_condition_column_idx = column_ndx;
}

template <class ColType>
IntegerNodeBase<ColType>::IntegerNodeBase(const IntegerNodeBase& from, QueryNodeHandoverPatches* patches)
    : ColumnNodeBase(from, patches)
    , m_value(from.m_value)
    , m_condition_column(from.m_condition_column)
    , m_find_callback_specialization(from.m_find_callback_specialization)
    , m_source_nullable(from.m_source_nullable)
{
    // A copy made for handover has no table, so the column's current index is stored for
    // table_changed to find the accessor again once a table is set.
    if (patches && m_condition_column)
        m_condition_column_idx = m_condition_column->get_column_index();
}

template <class ColType>
int64_t IntegerNodeBase<ColType>::kernel_value() const noexcept
{
    // A null constant becomes 0, which looks the same as a real 0. The searches therefore pass
    // find_null along with this value.
    if constexpr (nullable)
        return m_value ? *m_value : 0;
    else
        return m_value;
}

template <class ColType>
bool IntegerNodeBase<ColType>::find_null() const noexcept
{
    if constexpr (nullable)
        return !m_value;
    else
        return false;
}

template <class ColType>
size_t IntegerNodeBase<ColType>::leaf_values(const Array& leaf) const noexcept
{
    const size_t n = leaf.size();
    // A nullable leaf keeps its null marker in element 0 and its values from element 1, so 1001
    // elements hold 1000 rows. The test for zero stops an empty leaf from wrapping round.
    return nullable && n != 0 ? n - 1 : n;
}

template <class ColType>
void IntegerNodeBase<ColType>::init()
{
    ParentNode::init();
    // Starting estimates only; find_rows_by_index and the aggregate runs replace them with
    // measured ones.
    m_match_distance = 100.0;
    m_row_cost = 0.25;
    // An end of 0 puts every row outside the cached leaf, so the first access loads one and no
    // leaf from an earlier run is read.
    m_leaf_end = 0;
    m_leaf = nullptr;
    m_array.reset();
    if (m_table)
        m_array.emplace(m_table->get_alloc());
}

template <class ColType>
void IntegerNodeBase<ColType>::find_rows_by_index()
{
    m_by_index = false;
    if (!m_condition_column || !m_condition_column->has_value_index()) {
        m_index_rows.clear();
        return;
    }
    SearchIndex::InternalFindResult found;
    const SearchIndex::FindResult kind = m_condition_column->find_all_no_copy(m_value, found);
    m_index_rows.load(kind, found, m_condition_column->get_alloc());
    // A match costs a step through the index and a call per row, a row of a
    // scan a fraction of a nanosecond: past one match in `scan_ratio` rows
    // the kernels' pass over the column is the quicker.
    constexpr size_t scan_ratio = 32;
    const size_t rows = m_condition_column->size();
    // With 1000 rows the bound is 31 matches, and 32 already go to the scan. Below 32 rows the
    // bound is 0, so the index is used only when it finds nothing.
    if (m_index_rows.size() > rows / scan_ratio) {
        m_index_rows.clear();
        return;
    }
    m_by_index = true;
    // Both estimates are also set by init, so this method has to run after it. For 1000 rows and 9
    // matches the distance is 1001 / 10 = 100.1.
    m_row_cost = 0.0;
    m_match_distance = double(rows + 1) / (double(m_index_rows.size()) + 1.0);
}

template <class ColType>
void IntegerNodeBase<ColType>::verify_column() const
{
    verify_column_accessor(m_condition_column_idx, m_condition_column);
}

template <class ColType>
void IntegerNodeBase<ColType>::table_changed()
{
    // The cast is unchecked, so the column at this index must be of the node's ColType,
    // nullability included.
    m_condition_column = static_cast<const ColType*>(&m_table->get_column_base(m_condition_column_idx));
}

template <class ColType>
std::string IntegerNodeBase<ColType>::describe(SerialisationState& state) const
{
    // The accessor knows its present position even if columns have moved, so it is preferred over
    // the stored index.
    size_t col = m_condition_column ? m_condition_column->get_column_index() : npos;
    if (col == npos)
        col = m_condition_column_idx;
    std::string value;
    if constexpr (nullable)
        value = m_value ? util::to_text<long long>(*m_value) : "NULL";
    else
        value = util::to_text<long long>(m_value);
    return state.describe_column(m_table.get(), col) + " " + describe_condition() + " " + value;
}

template <class ColType>
void IntegerNodeBase<ColType>::cache_leaf(size_t row)
{
    const BpTree<ValueType>& tree = m_condition_column->get_tree();
    // A small column is a single leaf, the root, and is read in place. In a larger one the tree
    // gives the leaf and the row's position in it: row 1030 at position 30 means that the leaf
    // starts at row 1000. For a row past the end, m_leaf_end stays at or below it, which the
    // callers test.
    if (tree.root().is_inner_bptree_node()) {
        const std::pair<NodeHandle, size_t> p =
            tree.root_as_node().get_bptree_leaf(row, BpTree<ValueType>::leaf_header_elems);
        m_array->init_from_node(p.first);
        m_leaf = &*m_array;
        m_leaf_start = row - p.second;
    }
    else {
        m_leaf = &tree.root();
        m_leaf_start = 0;
    }
    m_leaf_end = m_leaf_start + leaf_values(*m_leaf);
}

template <class ColType>
template <class Cond>
bool IntegerNodeBase<ColType>::leaf_row_matches(size_t pos) const noexcept
{
    // The same verdicts as the search kernels give (array_kernels.hpp).
    if constexpr (nullable) {
        const int64_t e = m_leaf->get(pos + 1);
        const bool null_value = find_null();
        // An element equal to the marker is null. A null row satisfies Equal with a null constant
        // and NotEqual with a real one; under the other conditions, NotNull included, it never
        // matches.
        if (e == m_leaf->get(0)) {
            if constexpr (std::is_same_v<Cond, Equal>)
                return null_value;
            else if constexpr (std::is_same_v<Cond, NotEqual>)
                return !null_value;
            else
                return false;
        }
        if constexpr (std::is_same_v<Cond, NotEqual>)
            return null_value || e != kernel_value();
        else if constexpr (std::is_same_v<Cond, NotNull>)
            return true;
        else
            return !null_value && Cond::test(e, kernel_value());
    }
    else {
        return Cond::test(m_leaf->get(pos), kernel_value());
    }
}

template <class ColType>
template <class Cond>
size_t IntegerNodeBase<ColType>::find_first_local_impl(size_t start, size_t end)
{
    while (start < end) {
        if (start >= m_leaf_end || start < m_leaf_start) {
            cache_leaf(start);
            if (start >= m_leaf_end)
                return npos; // past the column's last row
        }
        // One row is how the other nodes of a chain confirm a match: a read
        // and a test, without the set-up of a kernel.
        if (start + 1 == end)
            return leaf_row_matches<Cond>(start - m_leaf_start) ? start : npos;
        const size_t end_in_leaf = std::min(m_leaf_end, end) - m_leaf_start;
        // A fresh state for each leaf makes m_match_count tell whether this leaf had a match. The
        // base passed to the kernel is 0, so the found position is relative to the leaf and
        // m_leaf_start is added afterwards.
        QueryState<int64_t> state(Action::FindFirst);
        m_leaf->find<Cond>(uint32_t(Action::FindFirst), kernel_value(), start - m_leaf_start, end_in_leaf, 0, state,
                           nullable, find_null());
        if (state.m_match_count != 0)
            return m_leaf_start + size_t(state.m_state);
        start = m_leaf_end;
    }
    return npos;
}

template <class ColType>
template <class Cond, Action A, class SourceColumn>
bool IntegerNodeBase<ColType>::find_callback_specialization(size_t start, size_t end_in_leaf)
{
    // The kernel reports table rows, since m_leaf_start is passed as its base, and match_callback
    // updates the real aggregate state. The local state only fills the kernel's parameter.
    auto callback = [this](size_t row) { return this->template match_callback<A, SourceColumn>(row); };
    QueryState<int64_t> unused(Action::Callback);
    return m_leaf->find<Cond>(uint32_t(Action::Callback), kernel_value(), start - m_leaf_start, end_in_leaf,
                              m_leaf_start, unused, nullable, find_null(), IndexCallback(callback));
}

template <class ColType>
template <class Cond>
void IntegerNodeBase<ColType>::aggregate_local_prepare_impl(Action action, DataType type, bool source_nullable)
{
    using OptCol = Column<util::Optional<int64_t>>;
    m_fastmode_disabled = type == type_Float || type == type_Double;
    m_action = action;
    m_source_nullable = type == type_Int && source_nullable;

    // The tag carries the action as a type, which turns the run-time switch below into a template
    // argument. Pairs without a routine, such as Count over a float source, give a null pointer
    // that must not be called.
    auto by_source = [&](auto action_tag) -> FindCallback {
        constexpr Action A = decltype(action_tag)::value;
        switch (type) {
            case type_Int:
                if (source_nullable)
                    return &IntegerNodeBase::find_callback_specialization<Cond, A, OptCol>;
                return &IntegerNodeBase::find_callback_specialization<Cond, A, Column<int64_t>>;
            case type_Float:
                if constexpr (A == Action::Sum || A == Action::Max || A == Action::Min)
                    return &IntegerNodeBase::find_callback_specialization<Cond, A, Column<float>>;
                return nullptr;
            case type_Double:
                if constexpr (A == Action::Sum || A == Action::Max || A == Action::Min)
                    return &IntegerNodeBase::find_callback_specialization<Cond, A, Column<double>>;
                return nullptr;
            default:
                return nullptr;
        }
    };
    switch (action) {
        case Action::Sum:
            m_find_callback_specialization = by_source(std::integral_constant<Action, Action::Sum>());
            break;
        case Action::Max:
            m_find_callback_specialization = by_source(std::integral_constant<Action, Action::Max>());
            break;
        case Action::Min:
            m_find_callback_specialization = by_source(std::integral_constant<Action, Action::Min>());
            break;
        case Action::Count:
            m_find_callback_specialization = by_source(std::integral_constant<Action, Action::Count>());
            break;
        case Action::FindAll:
            m_find_callback_specialization = by_source(std::integral_constant<Action, Action::FindAll>());
            break;
        case Action::Callback:
            m_find_callback_specialization = by_source(std::integral_constant<Action, Action::Callback>());
            break;
        case Action::FindFirst:
            m_find_callback_specialization = nullptr;
            break;
    }
}

template <class ColType>
template <class Cond>
size_t IntegerNodeBase<ColType>::aggregate_local_impl(QueryStateBase* state, size_t start, size_t end,
                                                       size_t local_limit, SequentialGetterBase* source)
{
    // With no match yet, the last match plus one is then `start`; for start 0 the value wraps
    // round and back.
    m_last_local_match = start - 1;
    m_local_matches = 0;
    m_local_limit = local_limit;
    m_aggregate_state = state;

    // The kernel may aggregate a leaf alone only if no other node has a say and the values summed
    // or compared are the ones it searches, so the source must be the condition column or absent.
    // Otherwise matches pass one by one through match_callback.
    bool fast = m_children.size() == 1 && m_action != Action::Callback;
    if (fast && source) {
        const void* source_column;
        if (m_source_nullable)
            source_column = static_cast<SequentialGetter<Column<util::Optional<int64_t>>>*>(source)->m_column;
        else
            source_column = static_cast<SequentialGetter<Column<int64_t>>*>(source)->m_column;
        fast = !m_fastmode_disabled && source_column == m_condition_column;
    }

    for (size_t s = start; s < end;) {
        if (s >= m_leaf_end || s < m_leaf_start) {
            cache_leaf(s);
            if (s >= m_leaf_end)
                break; // past the column's last row
            const size_t width = m_leaf->get_width();
            // The factor is 1/64, so the cost grows with the element width: 8 gives 0.125 and 64
            // gives 1. Width 0 gets a small cost above zero.
            m_row_cost = width == 0 ? 0.001 : double(float(width) * 0.015625f);
        }
        const size_t end_in_leaf = std::min(m_leaf_end, end) - m_leaf_start;
        bool go_on;
        if (fast) {
            go_on = m_leaf->find(uint32_t(Cond::code), uint32_t(m_action), kernel_value(), s - m_leaf_start,
                                 end_in_leaf, m_leaf_start, *static_cast<QueryState<int64_t>*>(state), nullable,
                                 find_null());
        }
        else {
            m_source_getter = source;
            go_on = (this->*m_find_callback_specialization)(s, end_in_leaf);
        }
        // False means that the action wants no more rows, which npos passes on to the caller as
        // the end of the whole run.
        if (!go_on)
            return npos;
        if (m_local_matches == m_local_limit)
            break;
        s = m_leaf_start + end_in_leaf;
    }

    if (m_local_matches == m_local_limit) {
        // The next run resumes right after the last local match. Start 100, last match 149 and 4
        // matches give a distance of 50 / 5 = 10.
        m_match_distance = double(m_last_local_match + 1 - start) / (double(m_local_matches) + 1.0);
        return m_last_local_match + 1;
    }
    m_match_distance = double(end - start) / (double(m_local_matches) + 1.0);
    return end;
}

namespace {

/// Cond with the constant `value` (none: null) as the interval test of the
/// block filters, with the verdicts the kernels give.
template <class Cond>
IntegerBlockFilter integer_block_filter(int64_t value, bool find_null) noexcept
{
    IntegerBlockFilter f;
    if (find_null) {
        // Only equality and inequality take null as a constant; no value is null.
        f.outside = std::is_same_v<Cond, NotEqual>;
        f.null_verdict = std::is_same_v<Cond, Equal>;
        return f;
    }
    // With a real constant, a null row satisfies only inequality. NotEqual 7 is the interval 7 to
    // 7 with `outside` set, so values other than 7 match.
    f.null_verdict = std::is_same_v<Cond, NotEqual>;
    if constexpr (std::is_same_v<Cond, Equal> || std::is_same_v<Cond, NotEqual>) {
        f.lo = f.hi = value;
        f.outside = std::is_same_v<Cond, NotEqual>;
    }
    else if constexpr (std::is_same_v<Cond, Greater>) {
        // Greater than 5 becomes 6 to INT64_MAX. At INT64_MAX the addition would overflow and no
        // value is greater, so the bounds keep their defaults; Less does the same at INT64_MIN.
        if (value != INT64_MAX) {
            f.lo = value + 1;
            f.hi = INT64_MAX;
        }
    }
    else if constexpr (std::is_same_v<Cond, Less>) {
        if (value != INT64_MIN) {
            f.lo = INT64_MIN;
            f.hi = value - 1;
        }
    }
    else {
        static_assert(std::is_same_v<Cond, NotNull>);
        f.lo = INT64_MIN;
        f.hi = INT64_MAX;
    }
    return f;
}

} // namespace

template <class ColType>
template <class Cond>
void IntegerNodeBase<ColType>::filter_block_impl(size_t start, size_t end, uint8_t* matches)
{
    const IntegerBlockFilter filter = integer_block_filter<Cond>(kernel_value(), find_null());
    // The output has one byte per row, counted from the original `start` and not from the leaf, so
    // each piece is written at s - start. The caller provides room for end - start bytes.
    for (size_t s = start; s < end;) {
        if (s >= m_leaf_end || s < m_leaf_start) {
            cache_leaf(s);
            if (s >= m_leaf_end) {
                std::memset(matches + (s - start), 0, end - s); // past the column's last row
                return;
            }
        }
        const size_t to = std::min(m_leaf_end, end);
        // A nullable leaf's values start after its marker.
        filter_elements(m_leaf->get_data(), m_leaf->get_width(), s - m_leaf_start + (nullable ? 1 : 0), to - s,
                        filter, nullable, nullable ? m_leaf->get(0) : 0, matches + (s - start));
        s = to;
    }
}

// ---- IntegerNode

template <class ColType, class Cond>
std::string IntegerNode<ColType, Cond>::describe_condition() const
{
    if constexpr (std::is_same_v<Cond, Equal>)
        return "==";
    else if constexpr (std::is_same_v<Cond, NotEqual>)
        return "!=";
    else if constexpr (std::is_same_v<Cond, Greater>)
        return ">";
    else if constexpr (std::is_same_v<Cond, Less>)
        return "<";
    else {
        // NotNull stands for ">= INT64_MIN" or "<= INT64_MAX", told apart by its value.
        static_assert(std::is_same_v<Cond, NotNull>);
        // Both forms accept any value that is not null, so they share a condition, and the
        // constant is kept only to print the right operator.
        return this->kernel_value() == INT64_MIN ? ">=" : "<=";
    }
}

// The member templates taking a Cond are not covered by these two lines, since instantiating a
// class leaves its member templates out; they are instantiated where they are used.
template class IntegerNodeBase<Column<int64_t>>;
template class IntegerNodeBase<Column<util::Optional<int64_t>>>;

// The node methods are defined in this source, so a further condition has to be added here, and
// describe_condition needs a branch for it or its static_assert stops the build.
#define OMBIX_INTEGER_NODES(ColType)                                                                          \
    template class IntegerNode<ColType, Equal>;                                                               \
    template class IntegerNode<ColType, NotEqual>;                                                            \
    template class IntegerNode<ColType, Greater>;                                                             \
    template class IntegerNode<ColType, Less>;                                                                \
    template class IntegerNode<ColType, NotNull>;
OMBIX_INTEGER_NODES(Column<int64_t>)
OMBIX_INTEGER_NODES(Column<util::Optional<int64_t>>)
#undef OMBIX_INTEGER_NODES

} // namespace ombix
