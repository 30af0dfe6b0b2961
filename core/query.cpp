/*
 * Builds a filter over a table as a chain of condition nodes and runs it. A call such as equal or
 * less becomes a node that add_node binds to the table and joins by AND to the innermost open
 * group, and end_group folds a finished group into the one around it. A search first asks
 * check_table whether there is anything to read, then calls init on the chain. After that the root
 * node looks for a single row, or aggregate_internal feeds matches into a QueryState that counts
 * them or collects their indexes.
 */
#include "core/query.hpp"

#include "core/descriptor.hpp"
#include "core/exceptions.hpp"
#include "core/group.hpp"
#include "core/util/metrics.hpp"

#include <algorithm>

namespace ombix {

// The chain is owned by its group, so a copy clones it instead of sharing it. A group without
// conditions is copied as an empty one.
QueryGroup::QueryGroup(const QueryGroup& other)
    : m_root_node(other.m_root_node ? other.m_root_node->clone(nullptr) : nullptr)
    , m_pending_not(other.m_pending_not)
    , m_state(other.m_state)
{
}

Query::Query()
{
    // The bottom group exists from construction on, because add_node writes to m_groups.back()
    // without checking for an empty stack.
    m_groups.emplace_back();
}

Query::Query(Table& table)
    : m_table(&table)
{
    m_groups.emplace_back();
    fetch_descriptor();
}

Query::Query(const Query& source)
    : m_error_text(source.m_error_text)
    , m_groups(source.m_groups)
    , m_descriptor(source.m_descriptor)
    , m_table(source.m_table)
{
}

Query::Query(Query&& source) noexcept
    : m_error_text(std::move(source.m_error_text))
    , m_groups(std::move(source.m_groups))
    , m_descriptor(std::move(source.m_descriptor))
    , m_table(std::move(source.m_table))
{
    // With its groups gone, the source has nowhere to put a condition; it must be assigned a new
    // value before it is built on again.
    source.m_error_text.clear();
    source.m_groups.clear();
}

Query& Query::operator=(Query&& source) noexcept
{
    if (this != &source) {
        m_error_text = std::move(source.m_error_text);
        m_groups = std::move(source.m_groups);
        m_descriptor = std::move(source.m_descriptor);
        m_table = std::move(source.m_table);
        source.m_error_text.clear();
        source.m_groups.clear();
    }
    return *this;
}

Query& Query::operator=(const Query& source)
{
    // The copy is finished before anything here changes, so a clone that throws leaves this query
    // as it was; the move that follows is noexcept.
    if (this != &source)
        *this = Query(source);
    return *this;
}

Query::~Query() = default;

void Query::fetch_descriptor()
{
    m_descriptor = m_table ? m_table->get_descriptor() : DescriptorRef();
}

// Replaces table and descriptor together, then rebinds conditions added earlier. With a null table
// the conditions stay, but the descriptor becomes empty.
void Query::set_table(TableRef table)
{
    m_table = std::move(table);
    fetch_descriptor();
    if (!m_table)
        return;
    if (ParentNode* root = root_node()) {
        if (!m_table->is_attached())
            throw LogicError(LogicError::detached_accessor);
        if (!m_table->is_degenerate())
            root->set_table(*m_table);
    }
}

void Query::add_node(std::unique_ptr<ParentNode> node)
{
    // Done before the node is linked in, so a detached table throws with the chain unchanged.
    // Without a table the node joins unbound, and set_table binds it later.
    if (m_table) {
        if (!m_table->is_attached())
            throw LogicError(LogicError::detached_accessor);
        if (!m_table->is_degenerate())
            node->set_table(*m_table);
    }
    QueryGroup& current = m_groups.back();
    if (!current.m_root_node)
        current.m_root_node = std::move(node);
    else
        current.m_root_node->add_child(std::move(node));
}

Query& Query::group()
{
    m_groups.emplace_back();
    return *this;
}

Query& Query::end_group()
{
    // The bottom group can't be closed. The error is stored, not thrown, so a run of chained calls
    // goes on and validate reports it.
    if (m_groups.size() < 2) {
        m_error_text = "Unbalanced group";
        return *this;
    }
    std::unique_ptr<ParentNode> chain = std::move(m_groups.back().m_root_node);
    // Popping first makes the enclosing group the last one, which is where add_node then puts the
    // chain. With A outside and B, C inside, B and its child C are added to A as one node.
    m_groups.pop_back();
    if (chain)
        add_node(std::move(chain));
    return *this;
}

Query& Query::and_query(Query&& other)
{
    if (other.root_node())
        add_node(std::move(other.m_groups[0].m_root_node));
    return *this;
}

bool Query::check_int_column(size_t column) const
{
    if (!m_descriptor)
        throw LogicError(LogicError::detached_accessor);
    const DataType type = m_descriptor->get_column_type(column);
    if (type != type_Int && type != type_Bool && type != type_OldDateTime)
        throw LogicError(LogicError::type_mismatch);
    return m_descriptor->is_nullable(column);
}

template <class Cond>
Query& Query::add_int_condition(size_t column, int64_t value)
{
    // The node has to read the column in its stored form: nullable integers as Optional values,
    // the others as plain ones.
    if (check_int_column(column))
        add_node(std::make_unique<IntegerNode<Column<util::Optional<int64_t>>, Cond>>(value, column));
    else
        add_node(std::make_unique<IntegerNode<Column<int64_t>, Cond>>(value, column));
    return *this;
}

Query& Query::equal(size_t column, int64_t value)
{
    return add_int_condition<Equal>(column, value);
}

Query& Query::not_equal(size_t column, int64_t value)
{
    return add_int_condition<NotEqual>(column, value);
}

Query& Query::greater(size_t column, int64_t value)
{
    return add_int_condition<Greater>(column, value);
}

Query& Query::less(size_t column, int64_t value)
{
    return add_int_condition<Less>(column, value);
}

// At the ends of the range the neighbouring value does not exist; the
// condition still has to be a node, so that it rejects nulls and keeps its
// place among groups, ORs and negations.
Query& Query::greater_equal(size_t column, int64_t value)
{
    if (value == INT64_MIN)
        return add_int_condition<NotNull>(column, value);
    // Over integers, ">= 5" selects the same rows as "> 4".
    return add_int_condition<Greater>(column, value - 1);
}

Query& Query::less_equal(size_t column, int64_t value)
{
    if (value == INT64_MAX)
        return add_int_condition<NotNull>(column, value);
    return add_int_condition<Less>(column, value + 1);
}

Query& Query::equal(size_t column, bool value)
{
    return add_int_condition<Equal>(column, value ? 1 : 0);
}

Query& Query::equal(size_t column, null)
{
    // A column that can't hold nulls is refused, not searched in vain.
    if (!check_int_column(column))
        throw LogicError(LogicError::type_mismatch);
    add_node(std::make_unique<IntegerNode<Column<util::Optional<int64_t>>, Equal>>(util::none, column));
    return *this;
}

// An empty text means no error. A stored group error goes ahead of what the nodes report. A query
// without conditions gives "Syntax error" here, although the searches accept it and match every
// row in range.
std::string Query::validate()
{
    if (m_groups.empty())
        return {};
    if (!m_error_text.empty())
        return m_error_text;
    if (ParentNode* root = root_node())
        return root->validate();
    return "Syntax error";
}

// ---- searching

bool Query::check_table() const
{
    if (!m_table)
        return false;
    if (!m_table->is_attached())
        throw LogicError(LogicError::detached_accessor);
    return !m_table->is_degenerate();
}

std::unique_ptr<metrics::MetricTimer> Query::start_timer(int kind) const
{
    // Returns null when there is no group to take metrics from. A detached table is passed over
    // quietly here, since check_table throws for it right after.
    if (!m_table || !m_table->is_attached())
        return nullptr;
    Group* group = m_table->get_parent_group();
    if (!group)
        return nullptr;
    return metrics::QueryRecord::start_timer(
        group->get_metrics().get(), [this] { return get_description(); }, metrics::QueryRecord::Kind(kind));
}

void Query::init()
{
    if (ParentNode* root = root_node()) {
        root->init();
        std::vector<ParentNode*> list;
        root->gather_children(list);
    }
}

size_t Query::find(size_t start)
{
    const auto timer = start_timer(int(metrics::QueryRecord::Kind::find));
    if (!check_table())
        return npos;
    const size_t size = m_table->size();
    // A start at or past the end finds nothing, with or without conditions.
    if (start >= size)
        return npos;
    ParentNode* root = root_node();
    if (!root)
        return start;
    init();
    const size_t res = root->find_first(start, size);
    return res == size ? npos : res;
}

size_t Query::count(size_t start, size_t end, size_t limit)
{
    const auto timer = start_timer(int(metrics::QueryRecord::Kind::count));
    if (limit == 0)
        return 0;
    if (!check_table())
        return 0;
    // An end beyond the table is cut to the row count before the range is tested for being empty.
    end = std::min(end, m_table->size());
    if (start >= end)
        return 0;
    ParentNode* root = root_node();
    if (!root)
        return std::min(end - start, limit);
    init();
    QueryState<int64_t> state(Action::Count, limit);
    aggregate_internal(Action::Count, type_Int, false, root, &state, start, end, nullptr);
    return size_t(state.m_state);
}

void Query::find_all(Column<int64_t>& into, size_t start, size_t end, size_t limit)
{
    if (limit == 0)
        return;
    if (!check_table())
        return;
    end = std::min(end, m_table->size());
    ParentNode* root = root_node();
    if (!root) {
        for (size_t r = start; r < end && into.size() < limit; ++r)
            into.append(int64_t(r));
        return;
    }
    init();
    if (start >= end)
        return;
    QueryState<int64_t> state(into, limit);
    aggregate_internal(Action::FindAll, type_Int, false, root, &state, start, end, nullptr);
}

// Lets the nodes of the chain take turns at driving the search until the range is used up. Each
// call to aggregate_local returns the row to go on from. The chain must have been through init,
// and root->m_children must hold at least one node.
void Query::aggregate_internal(Action action, DataType source_type, bool source_nullable, ParentNode* root,
                               QueryStateBase* state, size_t start, size_t end, SequentialGetterBase* source)
{
    end = std::min(end, m_table->size());
    const std::vector<ParentNode*>& nodes = root->m_children;
    for (ParentNode* node : nodes)
        node->aggregate_local_prepare(action, source_type, source_nullable);

    while (start < end) {
        // Costs are read afresh in each round, so the lead can pass to another node as the search
        // moves on.
        ParentNode* best = nodes[0];
        double best_cost = best->cost();
        for (size_t i = 1; i < nodes.size(); ++i) {
            const double c = nodes[i]->cost();
            if (c < best_cost) {
                best = nodes[i];
                best_cost = c;
            }
        }
        // A leader with a row cost of zero gets the whole remaining range. Otherwise, with start
        // 3000 and end 10000, its window ends at 4000.
        size_t window_end = best->m_row_cost == 0.0 ? end : std::min(start + 1000, end);
        start = best->aggregate_local(state, start, window_end, 64, source);

        // Nodes whose row cost is below their total cost also get a turn, on a shorter window. The
        // test of start against end stops the round once a node has reached the end.
        for (size_t i = 0; i < nodes.size() && start < end; ++i) {
            ParentNode* node = nodes[i];
            if (node == best || !(node->m_row_cost < node->cost()))
                continue;
            window_end = node->m_row_cost == 0.0 ? end : std::min(start + 512, end);
            start = node->aggregate_local(state, start, window_end, 4, source);
        }
    }
}

std::optional<uint64_t> Query::sync_view_if_needed() const
{
    if (m_table)
        return m_table->get_version();
    return std::nullopt;
}

std::string Query::get_description(SerialisationState& state) const
{
    if (ParentNode* root = root_node())
        return root->describe_expression(state);
    return "TRUEPREDICATE";
}

std::string Query::get_description() const
{
    SerialisationState state;
    return get_description(state);
}

} // namespace ombix
