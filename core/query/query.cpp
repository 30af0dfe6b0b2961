/*
 * Builds a filter over a table, optionally restricted to the rows of a link list or table view,
 * and runs it. Conditions become nodes that add_node places in the innermost group: joined by AND,
 * as an operand of an OrNode, or under a NotNode, depending on that group's state. A search checks
 * the table, prepares the chain and takes the cheapest route open to it: walking the restricting
 * rows, using rows or counts an index supplies, scanning by blocks, or letting the nodes take
 * turns in aggregate_internal. The restriction lives beside the groups, so copies, moves and
 * assignments must carry both.
 */
#include "core/query/query.hpp"

#include "core/exceptions.hpp"
#include "core/group/group.hpp"
#include "core/query/query_block_scan.hpp"
#include "core/query/query_engine.hpp"
#include "core/query/query_engine_string.hpp"
#include "core/query/query_engine_columns.hpp"
#include "core/query/query_engine_logic.hpp"
#include "core/query/query_engine_value.hpp"
#include "core/query/table_view.hpp"
#include "core/table/descriptor.hpp"
#include "core/util/metrics.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace ombix {

namespace {

/// Prepares the chain at `root` for a search as `Query::init` does, and
/// answers the rows the query accepts when its one condition holds them
/// listed (an IN of ids read from an index); else null. With the rows listed
/// no search walks the chain, so its node lists are left as they were.
const std::vector<size_t>* listing_rows(ParentNode& root)
{
    // A child is a further condition the listed rows haven't been tested against, so the list is
    // the answer only when the root stands alone.
    if (root.m_listed_rows && !root.m_child)
        return root.m_listed_rows;
    // aggregate_internal reads root.m_children, so this has to run before it whenever no list is
    // returned.
    root.gather_chain_children();
    return nullptr;
}

// The list is looked for after init, which prepares the condition for this search. Count calls the
// two steps separately to ask the index for a number in between.
const std::vector<size_t>* init_listing_rows(ParentNode& root)
{
    root.init();
    return listing_rows(root);
}

} // namespace

QueryGroup::QueryGroup(QueryGroup&&) noexcept = default;
QueryGroup& QueryGroup::operator=(QueryGroup&&) noexcept = default;
QueryGroup::~QueryGroup() = default;

// Clones the chain, which the group owns, and keeps the NOT and OR state, so a query copied
// halfway through an OR can be continued on its own.
QueryGroup::QueryGroup(const QueryGroup& other)
    : m_root_node(other.m_root_node ? other.m_root_node->clone(nullptr) : nullptr)
    , m_pending_not(other.m_pending_not)
    , m_state(other.m_state)
{
}

Query::Query()
{
    m_groups.emplace_back();
}

// The view is borrowed: the query keeps the bare pointer, so the view has to outlive it and its
// copies.
Query::Query(Table& table, TableViewBase* view)
    : m_table(&table)
    , m_source_table_view(view)
{
    m_groups.emplace_back();
    fetch_descriptor();
}

// A null list leaves the query unrestricted. Restriction is kept as a flag of its own, which the
// row accessors test before they touch the list.
Query::Query(Table& table, const LinkViewRef& list)
    : m_table(&table)
    , m_source_link_view(list)
    , m_restricted_to_link_view(bool(list))
{
    m_groups.emplace_back();
    fetch_descriptor();
}

// Takes ownership of the view while m_source_table_view keeps pointing at it, so the other methods
// needn't know who owns it. The pointer has to be read before the view is moved; members are
// initialised in declaration order, so its declaration must come ahead of the owner's.
Query::Query(Table& table, std::unique_ptr<TableViewBase> view)
    : m_table(&table)
    , m_source_table_view(view.get())
    , m_owned_table_view(std::move(view))
{
    m_groups.emplace_back();
    fetch_descriptor();
}

Query::Query(const Query& source)
    : m_error_text(source.m_error_text)
    , m_groups(source.m_groups)
    , m_descriptor(source.m_descriptor)
    , m_table(source.m_table)
    , m_source_link_view(source.m_source_link_view)
    , m_source_table_view(source.m_source_table_view)
    , m_restricted_to_link_view(source.m_restricted_to_link_view)
{
    // An owned view is cloned, and the pointer copied above is turned to the clone; otherwise it
    // would dangle once the source is destroyed. A borrowed view stays shared between both
    // queries.
    if (source.m_owned_table_view) {
        m_owned_table_view = source.m_owned_table_view->clone();
        m_source_table_view = m_owned_table_view.get();
    }
}

// Moving the owner doesn't move the view itself, so the copied pointer stays valid here.
Query::Query(Query&& source) noexcept
    : m_error_text(std::move(source.m_error_text))
    , m_groups(std::move(source.m_groups))
    , m_descriptor(std::move(source.m_descriptor))
    , m_table(std::move(source.m_table))
    , m_source_link_view(std::move(source.m_source_link_view))
    , m_source_table_view(source.m_source_table_view)
    , m_owned_table_view(std::move(source.m_owned_table_view))
    , m_restricted_to_link_view(source.m_restricted_to_link_view)
{
    source.m_error_text.clear();
    source.m_groups.clear();
    // The source must stop claiming a restriction: its list and owned view are gone, and
    // restricting_size would follow a null list if the flag stayed set.
    source.m_source_table_view = nullptr;
    source.m_restricted_to_link_view = false;
}

Query& Query::operator=(Query&& source) noexcept
{
    if (this != &source) {
        m_error_text = std::move(source.m_error_text);
        m_groups = std::move(source.m_groups);
        m_descriptor = std::move(source.m_descriptor);
        m_table = std::move(source.m_table);
        m_source_link_view = std::move(source.m_source_link_view);
        m_source_table_view = source.m_source_table_view;
        m_owned_table_view = std::move(source.m_owned_table_view);
        m_restricted_to_link_view = source.m_restricted_to_link_view;
        source.m_error_text.clear();
        source.m_groups.clear();
        source.m_source_table_view = nullptr;
        source.m_restricted_to_link_view = false;
    }
    return *this;
}

Query& Query::operator=(const Query& source)
{
    // Copying may throw, while the move into place is noexcept, so a failed copy leaves this query
    // unchanged.
    if (this != &source)
        *this = Query(source);
    return *this;
}

Query::~Query() = default;

void Query::fetch_descriptor()
{
    m_descriptor = m_table ? m_table->get_descriptor() : DescriptorRef();
}

// Binds the conditions already present to the new table; those added later are bound by add_node.
// A null table empties the descriptor, after which the column type checks throw detached_accessor.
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

// Every condition enters the query here. Where the node goes depends on the state of the innermost
// group, and a NOT waiting on that group is applied afterwards.
void Query::add_node(std::unique_ptr<ParentNode> node)
{
    // The node is bound before it is linked in, so a detached table throws with the groups
    // unchanged.
    if (m_table) {
        if (!m_table->is_attached())
            throw LogicError(LogicError::detached_accessor);
        if (!m_table->is_degenerate())
            node->set_table(*m_table);
    }
    QueryGroup& current = m_groups.back();
    // For "a OR b AND c", a is the plain root until Or wraps it in an OrNode. Then b arrives in
    // OrPending and becomes the second operand, and c arrives in OrOperand and is joined by AND to
    // b. The casts rely on Or having made the root an OrNode before it leaves the Plain state.
    switch (current.m_state) {
        case QueryGroup::Plain:
            if (!current.m_root_node)
                current.m_root_node = std::move(node);
            else
                current.m_root_node->add_child(std::move(node));
            break;
        case QueryGroup::OrPending:
            static_cast<OrNode&>(*current.m_root_node).m_operands.push_back(std::move(node));
            current.m_state = QueryGroup::OrOperand;
            break;
        case QueryGroup::OrOperand:
            static_cast<OrNode&>(*current.m_root_node).m_operands.back()->add_child(std::move(node));
            break;
    }
    handle_pending_not();
}

Query& Query::group()
{
    m_groups.emplace_back();
    return *this;
}

Query& Query::end_group()
{
    // The bottom group can't be closed. The error is kept for validate, so chained calls carry on.
    if (m_groups.size() < 2) {
        m_error_text = "Unbalanced group";
        return *this;
    }
    std::unique_ptr<ParentNode> chain = std::move(m_groups.back().m_root_node);
    // The group is removed first, so that add_node sees the enclosing group and its OR state. A
    // whole group can thus be one OR operand or the operand of a NOT.
    m_groups.pop_back();
    if (chain)
        add_node(std::move(chain));
    // An empty group adds no node, so this call is what closes a NOT that was waiting for it.
    // After add_node it finds nothing left to do.
    handle_pending_not();
    return *this;
}

// Takes the other query's bottom chain as one node, so its conditions are joined by AND to the
// current group or OR operand. When the other query has no conditions, nothing is taken over, its
// link list included.
Query& Query::and_query(Query&& other)
{
    if (other.root_node()) {
        add_node(std::move(other.m_groups[0].m_root_node));
        // The other query's link list restricts this one too, as it will after
        // a hand-over; a query restricted already keeps its own rows.
        if (other.m_source_link_view && !is_restricted()) {
            m_source_link_view = other.m_source_link_view;
            m_restricted_to_link_view = true;
        }
    }
    return *this;
}

// Checks that the column is stored as integers (int, bool or old date-time) and answers whether it
// is nullable, which callers need to pick the node's column type.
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
    // Nullable integer columns are stored as Optional values and plain ones as bare integers, so
    // the node type must follow the column.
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
    // ">= 5" becomes "> 4", which is the same set of integers. The test above keeps value - 1 from
    // overflowing.
    return add_int_condition<Greater>(column, value - 1);
}

Query& Query::less_equal(size_t column, int64_t value)
{
    if (value == INT64_MAX)
        return add_int_condition<NotNull>(column, value);
    // "<= 5" becomes "< 6" in the same way, with the largest value handled above.
    return add_int_condition<Less>(column, value + 1);
}

Query& Query::equal(size_t column, bool value)
{
    return add_int_condition<Equal>(column, value ? 1 : 0);
}

// Compares with the null value of the column's own type. Types not listed in the switch go on to
// check_int_column, which refuses those that aren't integers and, when the query has no
// descriptor, throws detached_accessor.
Query& Query::equal(size_t column, null)
{
    if (m_descriptor) {
        switch (m_descriptor->get_column_type(column)) {
            case type_Float:
                return add_value_condition<Equal>(column, Column<float>::null_value());
            case type_Double:
                return add_value_condition<Equal>(column, Column<double>::null_value());
            case type_Timestamp:
                return add_value_condition<Equal>(column, Timestamp());
            case type_String:
                return equal(column, StringData(), true);
            case type_Binary:
                return equal(column, BinaryData(), true);
            default:
                break;
        }
    }
    // An integer column that isn't nullable is refused as a type mismatch.
    if (!check_int_column(column))
        throw LogicError(LogicError::type_mismatch);
    add_node(std::make_unique<IntegerNode<Column<util::Optional<int64_t>>, Equal>>(util::none, column));
    return *this;
}

// ---- negation, OR, links, query expressions; float, double and timestamp
// conditions; two columns of a row

Query::Query(std::unique_ptr<Expression> expression)
{
    if (!expression)
        throw std::invalid_argument("A query needs an expression");
    m_groups.emplace_back();
    // The table comes from the expression and is set first, so add_node can bind the node to it.
    // An expression without a base table gives a query without one, for which check_table answers
    // false. The cast is there because the reference type takes a mutable table.
    if (const Table* table = expression->base_table())
        set_table(TableRef(const_cast<Table*>(table)));
    add_expression_node(std::move(expression));
}

Query& Query::add_expression_node(std::unique_ptr<Expression> expression)
{
    add_node(std::make_unique<ExpressionNode>(std::move(expression)));
    return *this;
}

// Opens a group flagged to be negated. The first node or closed group that lands in it completes
// it, so NOT covers just the next condition: after Not, "a" then "b" means (NOT a) AND b. To
// negate both, they must be put in a group.
Query& Query::Not()
{
    m_groups.emplace_back();
    m_groups.back().m_pending_not = true;
    return *this;
}

Query& Query::Or()
{
    const size_t g = m_groups.size() - 1;
    // In the OrOperand state the root is already this group's OrNode, so "a OR b OR c" gives one
    // node with three operands and no nesting.
    if (m_groups[g].m_state != QueryGroup::OrOperand) {
        // The group's chain so far becomes the first operand; the OrNode
        // takes its place as the group's root.
        auto or_node = std::make_unique<OrNode>(std::move(m_groups[g].m_root_node));
        // The state is Plain and the root has been moved out, so add_node installs the OrNode as
        // the new root.
        m_groups[g].m_state = QueryGroup::Plain;
        add_node(std::move(or_node));
    }
    // A pending NOT may have closed the group already.
    if (g < m_groups.size())
        m_groups[g].m_state = QueryGroup::OrPending;
    return *this;
}

// Wraps the content of a flagged group in a NotNode and closes the group. For two NOTs in a row,
// closing the inner group adds its NotNode to the outer one, whose own flag then wraps it again
// and closes that group too.
void Query::handle_pending_not()
{
    if (m_groups.size() < 2 || !m_groups.back().m_pending_not)
        return;
    QueryGroup& current = m_groups.back();
    std::unique_ptr<ParentNode> operand = std::move(current.m_root_node);
    // Cleared before add_node, which calls this method again at its end and would otherwise wrap
    // the NotNode without end.
    current.m_pending_not = false;
    current.m_state = QueryGroup::Plain;
    add_node(std::make_unique<NotNode>(std::move(operand)));
    end_group();
}

Query& Query::links_to(size_t column, const RowAccessor& target_row)
{
    add_node(std::make_unique<LinksToNode>(column, target_row));
    return *this;
}

// Guards conditions whose node reads a single storage type. Without a descriptor the type can't be
// known, so that counts as a detached accessor.
void Query::check_column_type(size_t column, DataType type) const
{
    if (!m_descriptor)
        throw LogicError(LogicError::detached_accessor);
    if (m_descriptor->get_column_type(column) != type)
        throw LogicError(LogicError::type_mismatch);
}

template <class Cond, class T>
Query& Query::add_value_condition(size_t column, T value)
{
    // The node class is chosen at compile time from the value type, and the column must have
    // exactly that type: a float value isn't accepted for a double column.
    if constexpr (std::is_same_v<T, Timestamp>) {
        check_column_type(column, type_Timestamp);
        add_node(std::make_unique<TimestampNode<Cond>>(value, column));
    }
    else {
        check_column_type(column, std::is_same_v<T, float> ? type_Float : type_Double);
        add_node(std::make_unique<FloatDoubleNode<Column<T>, Cond>>(value, column));
    }
    return *this;
}

// Generates the six comparisons for one value type as overloads. Unlike the integer versions, >=
// and <= keep conditions of their own, since stepping to a neighbouring value is an integer
// device.
#define OMBIX_VALUE_ADDERS(T)                                                                                 \
    Query& Query::equal(size_t column, T value) { return add_value_condition<Equal>(column, value); }         \
    Query& Query::not_equal(size_t column, T value) { return add_value_condition<NotEqual>(column, value); }  \
    Query& Query::greater(size_t column, T value) { return add_value_condition<Greater>(column, value); }     \
    Query& Query::greater_equal(size_t column, T value)                                                       \
    {                                                                                                         \
        return add_value_condition<GreaterEqual>(column, value);                                              \
    }                                                                                                         \
    Query& Query::less_equal(size_t column, T value) { return add_value_condition<LessEqual>(column, value); } \
    Query& Query::less(size_t column, T value) { return add_value_condition<Less>(column, value); }
OMBIX_VALUE_ADDERS(float)
OMBIX_VALUE_ADDERS(double)
OMBIX_VALUE_ADDERS(Timestamp)
#undef OMBIX_VALUE_ADDERS

// The nodes read both columns as plain trees of their type, so the types are
// checked here rather than trusted.
template <class ColType, class Cond>
Query& Query::add_two_column_condition(size_t column_1, size_t column_2)
{
    // Column types come from the descriptor, so a query without a table can't take this condition.
    if (!m_descriptor)
        throw LogicError(LogicError::detached_accessor);
    for (size_t column : {column_1, column_2}) {
        const DataType type = m_descriptor->get_column_type(column);
        bool accepted;
        if constexpr (std::is_same_v<ColType, Column<int64_t>>)
            accepted = type == type_Int || type == type_Bool;
        else
            accepted = type == (std::is_same_v<ColType, Column<float>> ? type_Float : type_Double);
        // The nodes compare plain values: a null (a NaN pattern in a float
        // column) would not compare as null.
        if (!accepted || m_descriptor->is_nullable(column))
            throw LogicError(LogicError::type_mismatch);
    }
    add_node(std::make_unique<TwoColumnsNode<ColType, Cond>>(column_1, column_2));
    return *this;
}

// The suffix puts the type in the method's name, because two column indexes give overload
// resolution nothing to choose by.
#define OMBIX_TWO_COLUMN_ADDERS(suffix, ColType)                                                              \
    Query& Query::equal_##suffix(size_t column_1, size_t column_2)                                            \
    {                                                                                                         \
        return add_two_column_condition<ColType, Equal>(column_1, column_2);                                  \
    }                                                                                                         \
    Query& Query::not_equal_##suffix(size_t column_1, size_t column_2)                                        \
    {                                                                                                         \
        return add_two_column_condition<ColType, NotEqual>(column_1, column_2);                               \
    }                                                                                                         \
    Query& Query::greater_##suffix(size_t column_1, size_t column_2)                                          \
    {                                                                                                         \
        return add_two_column_condition<ColType, Greater>(column_1, column_2);                                \
    }                                                                                                         \
    Query& Query::greater_equal_##suffix(size_t column_1, size_t column_2)                                    \
    {                                                                                                         \
        return add_two_column_condition<ColType, GreaterEqual>(column_1, column_2);                           \
    }                                                                                                         \
    Query& Query::less_##suffix(size_t column_1, size_t column_2)                                             \
    {                                                                                                         \
        return add_two_column_condition<ColType, Less>(column_1, column_2);                                   \
    }                                                                                                         \
    Query& Query::less_equal_##suffix(size_t column_1, size_t column_2)                                       \
    {                                                                                                         \
        return add_two_column_condition<ColType, LessEqual>(column_1, column_2);                              \
    }
// The int versions also accept bool columns, as the type check above allows.
OMBIX_TWO_COLUMN_ADDERS(int, Column<int64_t>)
OMBIX_TWO_COLUMN_ADDERS(float, Column<float>)
OMBIX_TWO_COLUMN_ADDERS(double, Column<double>)
#undef OMBIX_TWO_COLUMN_ADDERS

// ---- string and binary conditions

template <class Cond, class CondIns>
Query& Query::add_string_condition(size_t column, StringData value, bool case_sensitive)
{
    check_column_type(column, type_String);
    if (case_sensitive)
        add_node(std::make_unique<StringNode<Cond>>(value, column));
    else
        add_node(std::make_unique<StringNode<CondIns>>(value, column));
    return *this;
}

template <class Cond, class CondIns>
Query& Query::add_binary_condition(size_t column, BinaryData value, bool case_sensitive)
{
    check_column_type(column, type_Binary);
    if (case_sensitive)
        add_node(std::make_unique<BinaryNode<Cond>>(value, column));
    else
        add_node(std::make_unique<BinaryNode<CondIns>>(value, column));
    return *this;
}

Query& Query::equal(size_t column, StringData value, bool case_sensitive)
{
    return add_string_condition<Equal, EqualIns>(column, value, case_sensitive);
}

Query& Query::not_equal(size_t column, StringData value, bool case_sensitive)
{
    return add_string_condition<NotEqual, NotEqualIns>(column, value, case_sensitive);
}

Query& Query::begins_with(size_t column, StringData value, bool case_sensitive)
{
    return add_string_condition<BeginsWith, BeginsWithIns>(column, value, case_sensitive);
}

Query& Query::ends_with(size_t column, StringData value, bool case_sensitive)
{
    return add_string_condition<EndsWith, EndsWithIns>(column, value, case_sensitive);
}

Query& Query::contains(size_t column, StringData value, bool case_sensitive)
{
    return add_string_condition<Contains, ContainsIns>(column, value, case_sensitive);
}

Query& Query::like(size_t column, StringData value, bool case_sensitive)
{
    return add_string_condition<Like, LikeIns>(column, value, case_sensitive);
}

Query& Query::equal(size_t column, BinaryData value, bool case_sensitive)
{
    return add_binary_condition<Equal, EqualIns>(column, value, case_sensitive);
}

Query& Query::not_equal(size_t column, BinaryData value, bool case_sensitive)
{
    return add_binary_condition<NotEqual, NotEqualIns>(column, value, case_sensitive);
}

Query& Query::begins_with(size_t column, BinaryData value, bool case_sensitive)
{
    return add_binary_condition<BeginsWith, BeginsWithIns>(column, value, case_sensitive);
}

Query& Query::ends_with(size_t column, BinaryData value, bool case_sensitive)
{
    return add_binary_condition<EndsWith, EndsWithIns>(column, value, case_sensitive);
}

Query& Query::contains(size_t column, BinaryData value, bool case_sensitive)
{
    return add_binary_condition<Contains, ContainsIns>(column, value, case_sensitive);
}

Query& Query::like(size_t column, BinaryData value, bool case_sensitive)
{
    return add_binary_condition<Like, LikeIns>(column, value, case_sensitive);
}

// An empty text means no error. A stored group error is reported ahead of the nodes' own. A query
// without conditions gives "Syntax error", although the searches run it and accept every row in
// range.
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

// The result may be null, when no table is attached or the table has no group. Callers hold it in
// a local until they return, so early exits are timed as well. The description is passed as a
// callback, not built here.
std::unique_ptr<metrics::MetricTimer> Query::start_timer(int kind) const
{
    if (!m_table || !m_table->is_attached())
        return nullptr;
    Group* group = m_table->get_parent_group();
    if (!group)
        return nullptr;
    return metrics::QueryRecord::start_timer(
        group->get_metrics().get(), [this] { return get_description(); }, metrics::QueryRecord::Kind(kind));
}

// Must run before each search that tests conditions: it prepares the nodes and gathers the chain
// into the lists aggregate_internal reads.
void Query::init()
{
    if (ParentNode* root = root_node()) {
        root->init();
        root->gather_chain_children();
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
    // Rows are tried in the order of the list or view, so the answer is the first match in that
    // order, not the lowest index. With rows 7, 3, 5 and start 4, and no conditions, the result is
    // 7.
    if (is_restricted()) {
        if (root)
            init();
        const size_t n = restricting_size();
        for (size_t i = 0; i < n; ++i) {
            const size_t r = restricting_row(i);
            // A view entry whose row is gone comes back as npos and fails r < size, so the
            // conditions never see it.
            if (r >= start && r < size && (!root || root->find_first(r, r + 1) != npos))
                return r;
        }
        return npos;
    }
    if (!root)
        return start;
    // The binary search needs the listed rows in ascending order. With rows 2, 5, 9 and start 3 it
    // lands on 5.
    if (const std::vector<size_t>* rows = init_listing_rows(*root)) {
        const auto found = std::lower_bound(rows->begin(), rows->end(), start);
        return found != rows->end() && *found < size ? *found : npos;
    }
    const size_t res = root->find_first(start, size);
    // A result equal to size also means no match.
    return res == size ? npos : res;
}

// Counts matching rows in [start, end), at most limit. A limit of zero returns before the table is
// checked, so even a detached table doesn't throw then.
size_t Query::count(size_t start, size_t end, size_t limit)
{
    const auto timer = start_timer(int(metrics::QueryRecord::Kind::count));
    if (limit == 0)
        return 0;
    if (!check_table())
        return 0;
    end = std::min(end, m_table->size());
    if (start >= end)
        return 0;
    ParentNode* root = root_node();
    if (is_restricted()) {
        const size_t n = restricting_size();
        // Compared after end was cut to the table size, so an end beyond the last row still counts
        // as the whole table.
        const bool whole_table = start == 0 && end == m_table->size();
        // Without conditions over the whole table, the number of entries is the answer, provided
        // none is detached; otherwise the entries have to be looked at one by one.
        if (!root && whole_table && (m_restricted_to_link_view || m_source_table_view->get_num_detached() == 0))
            return std::min(n, limit);
        if (root)
            init();
        size_t matches = 0;
        for (size_t i = 0; i < n && matches < limit; ++i) {
            const size_t r = restricting_row(i);
            if (r >= start && r < end && (!root || root->find_first(r, r + 1) != npos))
                ++matches;
        }
        return matches;
    }
    if (!root)
        return std::min(end - start, limit);
    root->init();
    // One condition an index answers exactly over the whole table: its count
    // is the index's, with no search set up (a fresh query's first count, as
    // a filtered list's length is read, would pay that set-up alone).
    if (!root->m_child && start == 0 && end == m_table->size()) {
        const size_t matches = root->indexed_matches();
        // npos means the index can't answer, and the search goes on. Here the limit is applied to
        // the total, as nothing was counted row by row.
        if (matches != npos)
            return std::min(matches, limit);
    }
    if (const std::vector<size_t>* rows = listing_rows(*root)) {
        // When the first and last listed rows lie in the range, the ones between do too. Otherwise
        // two binary searches bound the part: rows 2, 5, 9 with start 3 and end 9 leave only 5, so
        // the count is 1.
        if (rows->empty() || (start <= rows->front() && rows->back() < end))
            return std::min(rows->size(), limit);
        const auto first = std::lower_bound(rows->begin(), rows->end(), start);
        return std::min(size_t(std::lower_bound(first, rows->end(), end) - first), limit);
    }
    QueryState<int64_t> state(Action::Count, limit);
    aggregate_internal(Action::Count, type_Int, false, root, &state, start, end, nullptr);
    return size_t(state.m_state);
}

// Appends matching row indexes to "into". Under a restriction they keep the order of the list or
// view; the other routes for listed rows and for no conditions go upwards by row.
void Query::find_all(Column<int64_t>& into, size_t start, size_t end, size_t limit)
{
    const auto timer = start_timer(int(metrics::QueryRecord::Kind::find_all));
    if (limit == 0)
        return;
    if (!check_table())
        return;
    end = std::min(end, m_table->size());
    ParentNode* root = root_node();
    if (is_restricted()) {
        if (root)
            init();
        const size_t n = restricting_size();
        for (size_t i = 0; i < n && into.size() < limit; ++i) {
            const size_t r = restricting_row(i);
            if (r >= start && r < end && (!root || root->find_first(r, r + 1) != npos))
                into.append(int64_t(r));
        }
        return;
    }
    if (!root) {
        // Every row of the range, appended a block at a time rather than
        // through one tree insert each.
        if (start >= end || into.size() >= limit)
            return;
        // The subtraction can't wrap, since a full "into" has returned already. With start 10, end
        // 1000, limit 300 and "into" empty, stop is 310, written as blocks of 256 and 44.
        const size_t stop = start + std::min(end - start, limit - into.size());
        int64_t block[256];
        for (size_t r = start; r < stop;) {
            const size_t n = std::min(stop - r, std::size(block));
            for (size_t i = 0; i < n; ++i)
                block[i] = int64_t(r + i);
            into.append(block, n);
            r += n;
        }
        return;
    }
    const std::vector<size_t>* rows = init_listing_rows(*root);
    if (start >= end)
        return;
    if (rows) {
        // The rows in one append rather than one tree insert each.
        auto next = std::lower_bound(rows->begin(), rows->end(), start);
        const auto stop = std::lower_bound(next, rows->end(), end);
        size_t wanted = std::min(size_t(stop - next), limit);
        int64_t block[64];
        while (wanted != 0) {
            const size_t n = std::min(wanted, std::size(block));
            for (size_t i = 0; i < n; ++i)
                block[i] = int64_t(*next++);
            into.append(block, n);
            wanted -= n;
        }
        return;
    }
    QueryState<int64_t> state(into, limit);
    aggregate_internal(Action::FindAll, type_Int, false, root, &state, start, end, nullptr);
}

// Runs the chain over [start, end), feeding matches into the state. root->m_children must have
// been gathered and hold at least one node.
void Query::aggregate_internal(Action action, DataType source_type, bool source_nullable, ParentNode* root,
                               QueryStateBase* state, size_t start, size_t end, SequentialGetterBase* source)
{
    end = std::min(end, m_table->size());
    const std::vector<ParentNode*>& nodes = root->m_children;
    // The block scan gets the first try and, when it answers true, has done the whole job. The
    // cast means that a call without a source must pass a QueryState<int64_t>, as count and
    // find_all do.
    if (!source && aggregate_by_blocks(nodes, action, *static_cast<QueryState<int64_t>*>(state), start, end))
        return;
    for (ParentNode* node : nodes)
        node->aggregate_local_prepare(action, source_type, source_nullable);

    // Each round lets the node that is cheapest now lead from the current row. Costs are read
    // again every time, so the lead can change along the table.
    while (start < end) {
        ParentNode* best = nodes[0];
        double best_cost = best->cost();
        for (size_t i = 1; i < nodes.size(); ++i) {
            const double c = nodes[i]->cost();
            if (c < best_cost) {
                best = nodes[i];
                best_cost = c;
            }
        }
        // A zero row cost gives the leader the whole rest of the range; otherwise from row 3000
        // its window ends at 4000, or at end if that comes first.
        size_t window_end = best->m_row_cost == 0.0 ? end : std::min(start + 1000, end);
        start = best->aggregate_local(state, start, window_end, 64, source);

        // The other nodes get shorter turns, unless their row cost is no lower than their total
        // cost. Each continues from the row where the last one stopped, so no row is handled
        // twice.
        for (size_t i = 0; i < nodes.size() && start < end; ++i) {
            ParentNode* node = nodes[i];
            if (node == best || !(node->m_row_cost < node->cost()))
                continue;
            window_end = node->m_row_cost == 0.0 ? end : std::min(start + 512, end);
            start = node->aggregate_local(state, start, window_end, 4, source);
        }
    }
}

// ---- restriction

size_t Query::restricting_size() const noexcept
{
    return m_restricted_to_link_view ? m_source_link_view->size() : m_source_table_view->size();
}

size_t Query::restricting_row(size_t pos) const
{
    if (m_restricted_to_link_view)
        return m_source_link_view->get(pos);
    // The view gives a negative index for a row that no longer exists. Mapping it to npos lets the
    // callers' range tests drop it, since npos is below no table size or range end.
    const int64_t row = m_source_table_view->get_source_ndx(pos);
    return row < 0 ? npos : size_t(row);
}

// Syncs what decides the result and returns its version: the restricting link list first, then the
// view, then the table itself. With none of them there is no version to give.
std::optional<uint64_t> Query::sync_view_if_needed() const
{
    if (LinkView* list = get_restricting_link_view())
        return list->sync_if_needed();
    if (m_source_table_view)
        return m_source_table_view->sync_if_needed();
    if (m_table)
        return m_table->get_version();
    return std::nullopt;
}

std::string Query::get_description(SerialisationState& state) const
{
    // A query without conditions is described as "TRUEPREDICATE" even when it is restricted; the
    // error is raised only when there are conditions to write out.
    if (ParentNode* root = root_node()) {
        // The text names conditions only; it cannot say which rows a view held.
        if (is_restricted())
            throw SerialisationError("Serialisation of a query constrianed by a view is not currently supported");
        return root->describe_expression(state);
    }
    return "TRUEPREDICATE";
}

std::string Query::get_description() const
{
    SerialisationState state;
    return get_description(state);
}

} // namespace ombix
