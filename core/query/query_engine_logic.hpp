#ifndef OMBIX_QUERY_ENGINE_LOGIC_HPP
#define OMBIX_QUERY_ENGINE_LOGIC_HPP

#include "core/data_type.hpp"
#include "core/query/query_engine.hpp"
#include "core/table/row.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// Condition nodes that test no single column against a constant: OR of
// condition chains, negation of a chain, links to a given row, and a query
// expression taking part in the search.

namespace ombix {

class ColumnBase;

/// Accepts a row that at least one operand chain accepts. Each operand caches
/// its last search, so that while the requested ranges move forward no operand
/// searches the same rows twice.
class OrNode final : public ParentNode {
public:
    /// `first` may be null: an OR with no left operand (reported by `validate`).
    explicit OrNode(std::unique_ptr<ParentNode> first);
    OrNode(const OrNode& from, QueryNodeHandoverPatches* patches);

    void init() override;
    size_t find_first_local(size_t start, size_t end) override;
    /// As the base's, walking the gathered rows when the operands' are known.
    size_t aggregate_local(QueryStateBase* state, size_t start, size_t end, size_t local_limit,
                           SequentialGetterBase* source) override;
    std::string validate() override;
    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override;
    void apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group) override;
    void verify_column() const override;
    /// "(a or b ...)"; a single operand without parentheses.
    std::string describe(SerialisationState& state) const override;
    void table_changed() override;
    bool add_reads(QueryReads& reads) const override;
    /// The sum of its operands' when each finds its rows through an index.
    size_t indexed_rows() const noexcept override { return m_indexed_rows; }

    /// The operand chains, in the order they were added; never null.
    std::vector<std::unique_ptr<ParentNode>> m_operands;

private:
    /// Fills `m_rows` straight from the search indexes, the operands left
    /// alone, when each operand is a lone equality an index answers and
    /// their rows are few; answers whether it did.
    bool look_up_indexed_values();
    /// Puts `row` into `m_rows` unless it is there or not below `end`;
    /// false when that would make too many.
    bool add_gathered_row(size_t row, size_t end);
    /// Fills `m_rows` when every operand is a single node whose search index
    /// lists its rows and they are few; answers whether it did.
    bool gather_indexed_rows();
    /// `aggregate_local` over the rows of `m_rows`.
    size_t aggregate_gathered(QueryStateBase* state, size_t start, size_t end, size_t local_limit,
                              SequentialGetterBase* source);

    // Per operand: start of its last search, the row it found (or that
    // search's end when it found none), and whether that is a found row.
    std::vector<size_t> m_search_start;
    std::vector<size_t> m_search_result;
    std::vector<bool> m_result_is_match;
    size_t m_indexed_rows = npos;
    // What a set of lookups of one id each (an IN of ids) finds: every row the
    // operands accept, ascending and each once, read once per run, so that a
    // search is a binary search of them rather than a round of the operands.
    std::vector<size_t> m_rows;
    bool m_by_rows = false;
    // Room for the lookups of `look_up_indexed_values`, kept between runs.
    struct Lookup {
        const SearchIndex* index;
        StringData key;
        ColumnBase::IndexDataBuffer buffer;
    };
    std::vector<Lookup> m_lookups;
};

/// Accepts a row that its operand chain rejects. It remembers one examined
/// range and the first row of it that it accepts, so that the overlapping
/// range searches of one run test each row once in the common cases.
class NotNode final : public ParentNode {
public:
    /// `operand` may be null only in a malformed query (reported by `validate`).
    explicit NotNode(std::unique_ptr<ParentNode> operand);
    NotNode(const NotNode& from, QueryNodeHandoverPatches* patches);

    void init() override;
    size_t find_first_local(size_t start, size_t end) override;
    std::string validate() override;
    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override;
    void apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group) override;
    void verify_column() const override;
    /// "!(operand)".
    std::string describe(SerialisationState& state) const override;
    void table_changed() override;
    bool add_reads(QueryReads& reads) const override;

    std::unique_ptr<ParentNode> m_operand;

private:
    /// First row of [a, b) the operand rejects; npos when none.
    size_t scan(size_t a, size_t b);

    // Every row of [m_known_begin, m_known_end) before m_known_first_match is
    // rejected; m_known_first_match (npos: none) is accepted.
    size_t m_known_begin = 0;
    size_t m_known_end = 0;
    size_t m_known_first_match = npos;
    // The operand's first match in [m_probe_begin, m_probe_end) (npos: none),
    // so that a run of rows it rejects costs one search of the operand.
    size_t m_probe_begin = 0;
    size_t m_probe_end = 0;
    size_t m_probe_match = npos;
};

/// Accepts a row whose link, or link list, points at one target row. A target
/// row that is removed detaches the node's row accessor: it then matches
/// nothing, and so does a target of a table other than the column's target.
class LinksToNode final : public ParentNode {
public:
    LinksToNode(size_t column_ndx, const RowAccessor& target);
    LinksToNode(const LinksToNode& from, QueryNodeHandoverPatches* patches);

    /// Reads the origin rows from the target row's backlinks.
    void init() override;
    size_t find_first_local(size_t start, size_t end) override;
    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override;
    void apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group) override;
    void verify_column() const override;
    /// Throws SerialisationError: a row cannot be written as text.
    std::string describe(SerialisationState& state) const override;
    std::string describe_condition() const override { return "links to"; }
    void table_changed() override;
    bool add_reads(QueryReads& reads) const override;
    size_t indexed_rows() const noexcept override { return m_origin_rows.size(); }

private:
    size_t m_link_column_idx;
    RowAccessor m_target_row;
    ColumnBase* m_link_column = nullptr;
    DataType m_link_column_type = type_Int;
    /// The rows that link to the target, ascending and each once, as `init`
    /// read them; none when the target is gone or of another table.
    std::vector<size_t> m_origin_rows;
};

/// Hands every search to a query expression.
class ExpressionNode final : public ParentNode {
public:
    explicit ExpressionNode(std::unique_ptr<Expression> expression);
    ExpressionNode(const ExpressionNode& from, QueryNodeHandoverPatches* patches);

    size_t find_first_local(size_t start, size_t end) override;
    std::unique_ptr<ParentNode> clone(QueryNodeHandoverPatches* patches) const override;
    void apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group) override;
    void verify_column() const override;
    /// The expression's text; "empty expression" without one.
    std::string describe(SerialisationState& state) const override;
    void table_changed() override;
    bool add_reads(QueryReads& reads) const override;

    const Expression* expression() const noexcept { return m_expression.get(); }

private:
    std::unique_ptr<Expression> m_expression;
};

} // namespace ombix

#endif
