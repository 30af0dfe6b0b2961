#ifndef OMBIX_QUERY_HPP
#define OMBIX_QUERY_HPP

#include "core/column/column_integer.hpp"
#include "core/data_type.hpp"
#include "core/query/query_handover_patch.hpp"
#include "core/table/link_view.hpp"
#include "core/table/row.hpp"
#include "core/table/table.hpp"
#include "core/timestamp.hpp"
#include "core/util/null.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A query over one table: conditions added one by one (AND within a group),
// nested groups, and the searches `find`, `count` and `find_all`.
//
// Building errors: a column of a type an adder does not take throws LogicError
// "Data type mismatch" and leaves the query as it was; a detached table throws
// "Detached accessor". A structural error ("Unbalanced group") is kept and
// reported by `validate`.
//
// Search ranges are half-open row ranges [start, end); end npos (or any end
// past the table) means the table's size. A degenerate table (no column
// storage) reads as empty.
//
// A query may be restricted to the rows of a table view or of a link list: its
// searches then visit those rows in list order (detached entries never match)
// and compare start and end with row numbers, not list positions. A restricted
// query reads its list as it is; `sync_view_if_needed` brings it up to date.
//
// A query and its nodes belong to one thread: every search writes into them.
// Another thread or transaction gets its own copy by hand-over: the source
// side builds an unbound copy with a `QueryHandoverPatch`, the receiving side
// binds it with `apply_patch` in a transaction at the same version.
//
// The condition nodes stay behind this header (core/query/query_engine.hpp
// and its kin): a file that builds or walks nodes includes them itself.

namespace ombix {

namespace metrics {
class MetricTimer;
}

class TableViewBase;
class ParentNode;
class Expression;
class QueryStateBase;
class SequentialGetterBase;
class SerialisationState;
enum class Action : int;

/// One entry of a query's group stack.
struct QueryGroup {
    enum State : int { Plain = 0, OrPending = 1, OrOperand = 2 };

    QueryGroup() = default;
    // Out of line: the node type is complete only in query.cpp.
    QueryGroup(QueryGroup&&) noexcept;
    QueryGroup& operator=(QueryGroup&&) noexcept;
    ~QueryGroup();
    /// Copies the chain (clones without a patch list), the flag and the state.
    QueryGroup(const QueryGroup& other);

    std::unique_ptr<ParentNode> m_root_node;
    bool m_pending_not = false;
    State m_state = Plain;
};

class Query {
public:
    static constexpr size_t npos = size_t(-1);

    /// No table; one empty group.
    Query();
    /// Over `table`, restricted to the rows of `view` (borrowed: it must
    /// outlive the query) when one is given.
    explicit Query(Table& table, TableViewBase* view = nullptr);
    /// Over `table` (the list's target table), restricted to the rows of `list`.
    Query(Table& table, const LinkViewRef& list);
    /// Over `table`, restricted to the rows of `view`, which the query owns.
    Query(Table& table, std::unique_ptr<TableViewBase> view);
    Query(const Query& source);
    Query(Query&& source) noexcept;
    Query& operator=(Query&& source) noexcept;
    Query& operator=(const Query& source);
    ~Query();

    /// Binds the query (and its conditions) to `table`; a null table unbinds.
    /// Throws "Detached accessor" for a detached table when there are conditions.
    void set_table(TableRef table);
    /// Adds a condition node to the current group, binding it to the table.
    void add_node(std::unique_ptr<ParentNode> node);

    // ---- builder; each returns the query

    Query& group();
    Query& end_group();
    /// Moves `other`'s conditions into the current group; `other`'s link list,
    /// if any, then restricts this query unless it is restricted already.
    Query& and_query(Query&& other);

    // Integer, Bool and OldDateTime columns; `>=` and `<=` become `>` and `<`
    // with the neighbouring value, except at the ends of the int64 range where
    // they match every value that is not null.
    Query& equal(size_t column, int64_t value);
    Query& not_equal(size_t column, int64_t value);
    Query& greater(size_t column, int64_t value);
    Query& greater_equal(size_t column, int64_t value);
    Query& less_equal(size_t column, int64_t value);
    Query& less(size_t column, int64_t value);
    Query& equal(size_t column, int value) { return equal(column, int64_t(value)); }
    Query& not_equal(size_t column, int value) { return not_equal(column, int64_t(value)); }
    Query& greater(size_t column, int value) { return greater(column, int64_t(value)); }
    Query& greater_equal(size_t column, int value) { return greater_equal(column, int64_t(value)); }
    Query& less_equal(size_t column, int value) { return less_equal(column, int64_t(value)); }
    Query& less(size_t column, int value) { return less(column, int64_t(value)); }
    Query& equal(size_t column, bool value);
    /// The null rows of a nullable integer column, or of a String or Binary column.
    Query& equal(size_t column, null);

    // ---- negation, OR, links, query expressions; float, double and timestamp
    // conditions; two columns of a row

    /// A query over the expression's base table (none when it has none)
    /// holding the expression as its one condition. Throws
    /// std::invalid_argument for a null expression.
    explicit Query(std::unique_ptr<Expression> expression);
    /// Adds the expression as a condition.
    Query& add_expression_node(std::unique_ptr<Expression> expression);
    /// Opens a group that is negated and closed by itself after its first
    /// condition or first closed inner group.
    Query& Not();
    /// Ends an operand of an OR: the group's conditions so far become the
    /// first operand (on its first call), and the conditions that follow form
    /// the next one. An operand missing on either side is reported by `validate`.
    Query& Or();
    /// Rows whose link, or link list, at `column` points at `target_row`. The
    /// column's type is not checked: other columns match nothing. Queries
    /// holding it cannot be described.
    Query& links_to(size_t column, const RowAccessor& target_row);

    // Float, Double and Timestamp columns: the value's type picks the column
    // type accepted. `equal(column, null)` takes these columns too.
    Query& equal(size_t column, float value);
    Query& not_equal(size_t column, float value);
    Query& greater(size_t column, float value);
    Query& greater_equal(size_t column, float value);
    Query& less_equal(size_t column, float value);
    Query& less(size_t column, float value);
    Query& equal(size_t column, double value);
    Query& not_equal(size_t column, double value);
    Query& greater(size_t column, double value);
    Query& greater_equal(size_t column, double value);
    Query& less_equal(size_t column, double value);
    Query& less(size_t column, double value);
    Query& equal(size_t column, Timestamp value);
    Query& not_equal(size_t column, Timestamp value);
    Query& greater(size_t column, Timestamp value);
    Query& greater_equal(size_t column, Timestamp value);
    Query& less_equal(size_t column, Timestamp value);
    Query& less(size_t column, Timestamp value);

    // Two columns of a row, both Int or Bool and not nullable (`_int`), both
    // Float (`_float`) or both Double (`_double`); other columns throw "Data
    // type mismatch".
    Query& equal_int(size_t column_1, size_t column_2);
    Query& not_equal_int(size_t column_1, size_t column_2);
    Query& greater_int(size_t column_1, size_t column_2);
    Query& greater_equal_int(size_t column_1, size_t column_2);
    Query& less_int(size_t column_1, size_t column_2);
    Query& less_equal_int(size_t column_1, size_t column_2);
    Query& equal_float(size_t column_1, size_t column_2);
    Query& not_equal_float(size_t column_1, size_t column_2);
    Query& greater_float(size_t column_1, size_t column_2);
    Query& greater_equal_float(size_t column_1, size_t column_2);
    Query& less_float(size_t column_1, size_t column_2);
    Query& less_equal_float(size_t column_1, size_t column_2);
    Query& equal_double(size_t column_1, size_t column_2);
    Query& not_equal_double(size_t column_1, size_t column_2);
    Query& greater_double(size_t column_1, size_t column_2);
    Query& greater_equal_double(size_t column_1, size_t column_2);
    Query& less_double(size_t column_1, size_t column_2);
    Query& less_equal_double(size_t column_1, size_t column_2);

    // String columns (plain or enumerated) and Binary columns. With
    // `case_sensitive` false ASCII letters match either case (the "[c]" forms).
    Query& equal(size_t column, StringData value, bool case_sensitive = true);
    /// A string literal is a string condition, not the bool its pointer would
    /// otherwise convert to.
    Query& equal(size_t column, const char* value, bool case_sensitive = true)
    {
        return equal(column, StringData(value), case_sensitive);
    }
    Query& not_equal(size_t column, StringData value, bool case_sensitive = true);
    Query& begins_with(size_t column, StringData value, bool case_sensitive = true);
    Query& ends_with(size_t column, StringData value, bool case_sensitive = true);
    Query& contains(size_t column, StringData value, bool case_sensitive = true);
    /// "*" matches any run of bytes, "?" one UTF-8 character; no escape.
    Query& like(size_t column, StringData value, bool case_sensitive = true);
    Query& equal(size_t column, BinaryData value, bool case_sensitive = true);
    Query& not_equal(size_t column, BinaryData value, bool case_sensitive = true);
    Query& begins_with(size_t column, BinaryData value, bool case_sensitive = true);
    Query& ends_with(size_t column, BinaryData value, bool case_sensitive = true);
    Query& contains(size_t column, BinaryData value, bool case_sensitive = true);
    Query& like(size_t column, BinaryData value, bool case_sensitive = true);

    /// Empty for a sound query, else the error text.
    std::string validate();

    // ---- searching

    // `find` and `count` are timed in the group's metrics, when it keeps them.

    /// First matching row at or after `start`, or npos.
    size_t find(size_t start = 0);
    size_t count(size_t start = 0, size_t end = npos, size_t limit = npos);
    /// Appends the matching rows in ascending order to `into` (the row-index
    /// column of a result), stopping once `into` holds `limit` rows.
    void find_all(Column<int64_t>& into, size_t start = 0, size_t end = npos, size_t limit = npos);

    /// Prepares the conditions for a search.
    void init();
    /// Runs `state`'s action over the rows of [start, end) that match, the
    /// cheapest node leading each window.
    void aggregate_internal(Action action, DataType source_type, bool source_nullable, ParentNode* root,
                            QueryStateBase* state, size_t start, size_t end, SequentialGetterBase* source);

    /// The version of what the results depend on: with a restricting view,
    /// that view's after bringing it up to date; else the table's; none
    /// without either.
    std::optional<uint64_t> sync_view_if_needed() const;

    /// The predicate text; "TRUEPREDICATE" without conditions. Throws
    /// SerialisationError for a restricted query with conditions.
    std::string get_description() const;
    std::string get_description(SerialisationState& state) const;

    ParentNode* root_node() const noexcept { return m_groups.empty() ? nullptr : m_groups[0].m_root_node.get(); }
    const TableRef& get_table() const noexcept { return m_table; }

    // ---- restriction and hand-over (query_handover.cpp)

    /// Whether searches visit only the rows of a table view or link list.
    bool is_restricted() const noexcept { return m_restricted_to_link_view || m_source_table_view; }
    /// The restricting link list; null when none restricts the query.
    LinkView* get_restricting_link_view() const noexcept
    {
        return m_restricted_to_link_view ? m_source_link_view.get() : nullptr;
    }
    /// The restricting table view (owned or borrowed); null when none.
    TableViewBase* get_restricting_table_view() const noexcept
    {
        return m_restricted_to_link_view ? nullptr : m_source_table_view;
    }

    /// Hand-over copy of `source`, unbound, filling `patch`: the table's patch,
    /// the restricting view's hand-over copy (owned by the new query; `mode`
    /// chooses whether it takes the rows), the link list's patch and one patch
    /// per condition node that needs one. Throws what the table's patch throws.
    Query(const Query& source, QueryHandoverPatch& patch, ConstPayloadMode mode);
    /// As above; a restricting view gives its rows to the copy.
    Query(Query& source, QueryHandoverPatch& patch, MutablePayloadMode mode);
    /// Binds a hand-over copy in `group` (a transaction at the source's
    /// version), consuming the patch: the restricting view, the link list
    /// (which then restricts the query), the conditions, then the table.
    /// Throws LogicError detached accessor for an unattached group.
    void apply_patch(QueryHandoverPatch& patch, Group& group);

private:
    std::string m_error_text;
    std::vector<QueryGroup> m_groups;
    DescriptorRef m_descriptor;
    TableRef m_table;
    // The restriction: a table view or a link list (given to the constructor,
    // or taken over by `and_query`), never both.
    LinkViewRef m_source_link_view;
    TableViewBase* m_source_table_view = nullptr;
    std::unique_ptr<TableViewBase> m_owned_table_view;
    bool m_restricted_to_link_view = false;

    size_t restricting_size() const noexcept;
    /// The row at `pos` of the restricting rows; npos for a detached entry.
    size_t restricting_row(size_t pos) const;
    /// The hand-over copy of `source`, whose restricting view is `view` (const
    /// for a read-only source).
    template <class View, class Mode>
    void init_for_handover(const Query& source, View* view, QueryHandoverPatch& patch, Mode mode);

    void fetch_descriptor();
    /// Times a search of `kind` (a metrics::QueryRecord::Kind) when the
    /// table's group keeps metrics; null otherwise.
    std::unique_ptr<metrics::MetricTimer> start_timer(int kind) const;
    /// Throws "Detached accessor" for a detached table; false for a degenerate one.
    bool check_table() const;
    /// The column's type and nullability; throws "Data type mismatch" unless
    /// the type is Int, Bool or OldDateTime.
    bool check_int_column(size_t column) const;
    template <class Cond>
    Query& add_int_condition(size_t column, int64_t value);

    /// Wraps the last group in a NotNode and closes it, when it was opened by
    /// `Not` and has its operand.
    void handle_pending_not();
    /// Throws "Data type mismatch" unless the column's type is `type`.
    void check_column_type(size_t column, DataType type) const;
    template <class Cond, class T>
    Query& add_value_condition(size_t column, T value);
    template <class ColType, class Cond>
    Query& add_two_column_condition(size_t column_1, size_t column_2);

    template <class Cond, class CondIns>
    Query& add_string_condition(size_t column, StringData value, bool case_sensitive);
    template <class Cond, class CondIns>
    Query& add_binary_condition(size_t column, BinaryData value, bool case_sensitive);
};

} // namespace ombix

#endif
