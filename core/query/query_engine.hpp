#ifndef OMBIX_QUERY_ENGINE_HPP
#define OMBIX_QUERY_ENGINE_HPP

#include "core/array/array.hpp"
#include "core/array/query_state.hpp"
#include "core/column/column_integer.hpp"
#include "core/data_type.hpp"
#include "core/query/query_block_scan.hpp"
#include "core/query/query_description.hpp"
#include "core/query/query_expression.hpp"
#include "core/query/query_index_rows.hpp"
#include "core/query/view_dependencies.hpp"
#include "core/table/table.hpp"
#include "core/util/optional.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

// Condition nodes. A query's conditions form a chain (each node owns the next)
// meaning the AND of its nodes. Before a search the chain's head gathers the
// whole chain into every node's `m_children` (itself first); the search asks
// the nodes for first matches in a row range (`find_first`) or, window after
// window, lets the node of lowest cost run the action over its matches
// (`Query::aggregate_internal`, `aggregate_local`).
//
// Cost of a node: 512 / m_match_distance + m_row_cost; m_match_distance is the
// measured average number of rows between two matches, m_row_cost the cost of
// testing one row (0.0: the node is never limited to a window).
//
// A node and its query belong to one thread: searches write into the nodes.

namespace ombix {

// The non-strict orders of the value conditions; the integer kernels have no
// code for them (the adders turn them into strict ones).
struct GreaterEqual {
};
struct LessEqual {
};

/// The operator word of a condition in descriptions.
template <class Cond>
constexpr const char* condition_word() noexcept
{
    if constexpr (std::is_same_v<Cond, Equal>)
        return "==";
    else if constexpr (std::is_same_v<Cond, NotEqual>)
        return "!=";
    else if constexpr (std::is_same_v<Cond, Greater>)
        return ">";
    else if constexpr (std::is_same_v<Cond, Less>)
        return "<";
    else if constexpr (std::is_same_v<Cond, GreaterEqual>)
        return ">=";
    else {
        static_assert(std::is_same_v<Cond, LessEqual>);
        return "<=";
    }
}

/// Cond applied to two values of one ordered type; with floating values every
/// condition but NotEqual is false when a NaN takes part.
template <class Cond, class T>
constexpr bool compare(T a, T b) noexcept
{
    if constexpr (std::is_same_v<Cond, Equal>)
        return a == b;
    else if constexpr (std::is_same_v<Cond, NotEqual>)
        return !(a == b);
    else if constexpr (std::is_same_v<Cond, Greater>)
        return a > b;
    else if constexpr (std::is_same_v<Cond, Less>)
        return a < b;
    else if constexpr (std::is_same_v<Cond, GreaterEqual>)
        return a >= b;
    else {
        static_assert(std::is_same_v<Cond, LessEqual>);
        return a <= b;
    }
}

class ParentNode {
public:
    static constexpr size_t npos = size_t(-1);
    using ActionHandler = bool (ParentNode::*)(QueryStateBase*, SequentialGetterBase*, size_t);

    virtual ~ParentNode() = default;

    /// Verifies the column, initialises the rest of the chain, clears the action.
    virtual void init();
    /// First row of [start, end) this node alone accepts, or npos.
    virtual size_t find_first_local(size_t start, size_t end) = 0;
    /// Chooses the per-match action for an aggregate over a source column of
    /// `source_type` (nullable for a nullable integer source).
    virtual void aggregate_local_prepare(Action action, DataType source_type, bool nullable);
    /// Runs the action over this node's matches in [start, end) confirmed by
    /// the other nodes, until `local_limit` of this node's matches; answers
    /// the row to go on from, or npos when the action asked to stop.
    virtual size_t aggregate_local(QueryStateBase* state, size_t start, size_t end, size_t local_limit,
                                   SequentialGetterBase* source);
    /// Empty for a well-formed chain, else the first error text.
    virtual std::string validate();
    /// Copy of the chain from this node; with a patch list the copy is unbound.
    virtual std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const = 0;
    virtual void apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group);
    /// Throws LogicError "Column does not exist" when the cached column
    /// accessor no longer belongs to the table.
    virtual void verify_column() const = 0;
    virtual std::string describe(SerialisationState& state) const;
    virtual std::string describe_condition() const;
    /// This node's text, then " and " and the rest of the chain's.
    virtual std::string describe_expression(SerialisationState& state) const;
    /// Re-fetches the node's column accessors from `m_table`.
    virtual void table_changed() = 0;
    /// After `init`: how many rows a search index lists for this node, which
    /// then finds its rows in any range without reading the others; npos for a
    /// node that scans.
    virtual size_t indexed_rows() const noexcept { return npos; }
    /// After `init`: for a node whose search index lists exactly the rows it
    /// accepts, how many those are in the whole table; npos otherwise.
    virtual size_t indexed_matches() const noexcept { return npos; }
    /// For an equality of one column with a constant that the column's search
    /// index answers: that index, the constant's key written into `buffer`
    /// and given in `key`; null for any other node.
    virtual const SearchIndex* index_equality(ColumnBase::IndexDataBuffer&, StringData&) const noexcept
    {
        return nullptr;
    }
    /// Adds what this node alone reads to `reads`; false when that cannot be
    /// told so (core/query/view_dependencies.hpp). A node testing one column
    /// with a constant names it in `m_condition_column_idx`.
    virtual bool add_reads(QueryReads& reads) const;
    /// As `add_reads`, for this node and the rest of its chain.
    bool add_chain_reads(QueryReads& reads) const;

    /// Binds the chain from this node to `table` (nothing when already bound to it).
    void set_table(const Table& table);
    /// Appends `child` at the end of the chain.
    void add_child(std::unique_ptr<ParentNode> child);
    /// Fills `m_children` of this node and the rest of its chain, and picks
    /// the node a search leads with; after `init`.
    void gather_children(std::vector<ParentNode*>& list);
    /// As `gather_children` from this node, the list kept between runs so that
    /// a query run again allocates nothing for it.
    void gather_chain_children()
    {
        m_gathered.clear();
        gather_children(m_gathered);
    }
    /// First row of [start, end) that every node of `m_children` accepts, or npos.
    size_t find_first(size_t start, size_t end);
    /// Whether every node of `m_children` after this one accepts `row`.
    bool others_accept(size_t row)
    {
        for (size_t c = 1; c < m_children.size(); ++c) {
            if (m_children[c]->find_first_local(row, row + 1) != row)
                return false;
        }
        return true;
    }
    /// The fewest rows a node of `m_children` finds through a search index
    /// (`indexed_rows`), npos when every one of them scans.
    size_t chain_indexed_rows() const noexcept { return m_children[m_lead]->indexed_rows(); }
    double cost() const noexcept { return 512.0 / m_match_distance + m_row_cost; }

    template <Action A, class SourceColumn>
    bool column_action_specialization(QueryStateBase* state, SequentialGetterBase* source, size_t row);

    std::unique_ptr<ParentNode> m_child;
    std::vector<ParentNode*> m_children;
    // Room for `gather_chain_children`, the chain's nodes in order.
    std::vector<ParentNode*> m_gathered;
    // The node of `m_children` whose matches `find_first` tries first: the one
    // whose search index lists the fewest rows, else this node.
    size_t m_lead = 0;
    size_t m_condition_column_idx = npos;
    // Set by `init` of a node that holds every row it alone accepts listed,
    // ascending and each once; null otherwise. A member rather than a
    // virtual call, as every search of every query asks.
    const std::vector<size_t>* m_listed_rows = nullptr;
    double m_match_distance = 0.0;
    double m_row_cost = 0.0;
    ActionHandler m_action_handler = nullptr;
    ConstTableRef m_table;
    std::string m_error_text;

protected:
    ParentNode() = default;
    /// Copies the chain below `from` first, then the figures; the table only
    /// without a patch list.
    ParentNode(const ParentNode& from, QueryNodeHandoverPatches* patches);

    /// Throws LogicError "Column does not exist" unless `column` is one of the
    /// bound table's column accessors (looked for at `col` first). Checks
    /// nothing without a table or for npos.
    void verify_column_accessor(size_t col, const ColumnBase* column) const;
};

namespace _impl {

/// Applies action A for a match at `row` to `state`, reading the source value
/// from `source` (a SequentialGetter<SourceColumn>, or null). Answers whether
/// the search goes on.
template <Action A, class SourceColumn>
bool apply_action(QueryState<int64_t>& state, SequentialGetterBase* source, size_t row);

} // namespace _impl

/// A node over one column with the state of one running aggregate.
class ColumnNodeBase : public ParentNode {
public:
    /// The per-match routine: confirms `row` with the other nodes, then applies
    /// the action.
    template <Action A, class SourceColumn>
    bool match_callback(size_t row);

protected:
    ColumnNodeBase() = default;
    ColumnNodeBase(const ColumnNodeBase& from, QueryNodeHandoverPatches* patches);

    size_t m_last_local_match = npos;
    size_t m_local_matches = 0;
    size_t m_local_limit = 0;
    bool m_fastmode_disabled = false;
    Action m_action = Action::FindFirst;
    QueryStateBase* m_aggregate_state = nullptr;
    SequentialGetterBase* m_source_getter = nullptr;
};

/// Integer conditions over `Column<int64_t>` or `Column<util::Optional<int64_t>>`.
/// The node reads the column leaf by leaf, caching the leaf that holds the
/// current row, and runs the search kernels of the leaf's width over it.
template <class ColType>
class IntegerNodeBase : public ColumnNodeBase, public BlockScan {
public:
    static constexpr bool nullable = !std::is_same_v<ColType, Column<int64_t>>;
    /// int64_t, or an optional one (none: compare with null).
    using ValueType = typename ColType::value_type;
    using FindCallback = bool (IntegerNodeBase::*)(size_t start, size_t end_in_leaf);

    void init() override;
    void verify_column() const override;
    void table_changed() override;
    std::string describe(SerialisationState& state) const override;
    size_t indexed_rows() const noexcept override { return m_by_index ? m_index_rows.size() : npos; }

    /// Makes `m_leaf` the leaf that holds `row`.
    void cache_leaf(size_t row);

    template <class Cond, Action A, class SourceColumn>
    bool find_callback_specialization(size_t start, size_t end_in_leaf);

protected:
    IntegerNodeBase(ValueType value, size_t column_ndx) noexcept;
    IntegerNodeBase(const IntegerNodeBase& from, QueryNodeHandoverPatches* patches);

    template <class Cond>
    size_t find_first_local_impl(size_t start, size_t end);
    /// Whether the value at `pos` of the cached leaf meets Cond.
    template <class Cond>
    bool leaf_row_matches(size_t pos) const noexcept;
    template <class Cond>
    void aggregate_local_prepare_impl(Action action, DataType source_type, bool source_nullable);
    template <class Cond>
    size_t aggregate_local_impl(QueryStateBase* state, size_t start, size_t end, size_t local_limit,
                                SequentialGetterBase* source);
    template <class Cond>
    void filter_block_impl(size_t start, size_t end, uint8_t* matches);

    /// The value the kernels take, and whether it stands for null.
    int64_t kernel_value() const noexcept;
    bool find_null() const noexcept;
    /// Values in the cached leaf (the nullable leaf's element 0 is its marker).
    size_t leaf_values(const Array& leaf) const noexcept;
    /// Lets the column's search index, when it has one, list the rows that
    /// equal the value, if they are few enough for that to beat a scan.
    void find_rows_by_index();

    ValueType m_value;
    const ColType* m_condition_column = nullptr;
    // The node's own leaf accessor, attached to the current leaf when the
    // column's root is an inner node; it only reads, so a plain accessor
    // serves both column kinds.
    std::optional<Array> m_array;
    const Array* m_leaf = nullptr;
    size_t m_leaf_start = npos;
    size_t m_leaf_end = 0;
    FindCallback m_find_callback_specialization = nullptr;
    /// The aggregated column is a nullable integer column.
    bool m_source_nullable = false;
    // Equality through the search index: its rows of the value, and whether
    // they lead this search (row cost 0.0) rather than a scan of the column.
    IndexRows m_index_rows;
    bool m_by_index = false;
};

/// One condition of an integer column with a constant. Cond is Equal,
/// NotEqual, Greater or Less; NotNull serves the conditions ">= INT64_MIN" and
/// "<= INT64_MAX", which every value meets and no null.
template <class ColType, class Cond>
class IntegerNode final : public IntegerNodeBase<ColType> {
public:
    using Base = IntegerNodeBase<ColType>;

    IntegerNode(typename Base::ValueType value, size_t column_ndx) noexcept : Base(value, column_ndx) {}
    IntegerNode(const IntegerNode& from, QueryNodeHandoverPatches* patches) : Base(from, patches) {}

    void init() override
    {
        Base::init();
        if constexpr (std::is_same_v<Cond, Equal>)
            this->find_rows_by_index();
    }
    size_t find_first_local(size_t start, size_t end) override
    {
        // A single row, how other nodes confirm a match, is one read whatever
        // the order of the rows asked.
        if (this->m_by_index && start + 1 != end)
            return this->m_index_rows.find_first(start, end);
        return this->template find_first_local_impl<Cond>(start, end);
    }
    size_t indexed_matches() const noexcept override
    {
        // The index lists every row of the value and no other.
        return this->m_by_index ? this->m_index_rows.size() : ParentNode::npos;
    }
    void aggregate_local_prepare(Action action, DataType source_type, bool nullable) override
    {
        this->template aggregate_local_prepare_impl<Cond>(action, source_type, nullable);
        if (this->m_by_index)
            ParentNode::aggregate_local_prepare(action, source_type, nullable);
    }
    size_t aggregate_local(QueryStateBase* state, size_t start, size_t end, size_t local_limit,
                           SequentialGetterBase* source) override
    {
        if (this->m_by_index)
            return ParentNode::aggregate_local(state, start, end, local_limit, source);
        return this->template aggregate_local_impl<Cond>(state, start, end, local_limit, source);
    }
    void filter_block(size_t start, size_t end, uint8_t* matches) override
    {
        this->template filter_block_impl<Cond>(start, end, matches);
    }
    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override
    {
        return std::make_unique<IntegerNode>(*this, patches);
    }
    const SearchIndex* index_equality(ColumnBase::IndexDataBuffer& buffer, StringData& key) const noexcept override
    {
        if constexpr (std::is_same_v<Cond, Equal>) {
            if (const ColType* column = this->m_condition_column) {
                if (const SearchIndex* index = column->search_index_of_values()) {
                    key = ColType::key_of(this->m_value, buffer);
                    return index;
                }
            }
        }
        return nullptr;
    }
    std::string describe_condition() const override;
};

extern template class IntegerNodeBase<Column<int64_t>>;
extern template class IntegerNodeBase<Column<util::Optional<int64_t>>>;
#define OMBIX_INTEGER_NODES(ColType)                                                                          \
    extern template class IntegerNode<ColType, Equal>;                                                        \
    extern template class IntegerNode<ColType, NotEqual>;                                                     \
    extern template class IntegerNode<ColType, Greater>;                                                      \
    extern template class IntegerNode<ColType, Less>;                                                         \
    extern template class IntegerNode<ColType, NotNull>;
OMBIX_INTEGER_NODES(Column<int64_t>)
OMBIX_INTEGER_NODES(Column<util::Optional<int64_t>>)
#undef OMBIX_INTEGER_NODES

} // namespace ombix

#endif
