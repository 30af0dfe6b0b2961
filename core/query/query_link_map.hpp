#ifndef OMBIX_QUERY_LINK_MAP_HPP
#define OMBIX_QUERY_LINK_MAP_HPP

#include "core/column/column_integer.hpp"
#include "core/column/column_type.hpp"
#include "core/query/query_expression.hpp"
#include "core/query/sequential_getter.hpp"

#include <cstddef>
#include <string>
#include <vector>

// A link path: how an operand gets from a row of the queried (base) table to
// the rows whose columns it reads. Each step goes through one column of the
// table reached so far: a link, a link list, or the backlinks that one origin
// column keeps there. The path is defined by its column indexes; binding it to
// a base table resolves each step's column accessor and the table it reaches
// (tables and accessors are borrowed: the query keeps its table referenced).
//
// A walk passes every row reached, once per way of reaching it, depth first
// and each list in stored order.

namespace ombix {

class ColumnBase;
class LinkColumn;
class LinkListColumn;
class BacklinkColumn;

/// Receives the rows a walk reaches; answers false to end the loop of the
/// last step that produced the row (earlier steps go on).
class LinkMapFunction {
public:
    virtual bool consume(size_t row) = 0;

protected:
    ~LinkMapFunction() = default;
};

/// Appends every row reached to a list.
class MakeLinkVector final : public LinkMapFunction {
public:
    explicit MakeLinkVector(std::vector<size_t>& result) noexcept
        : m_links(result)
    {
    }
    bool consume(size_t row) override
    {
        m_links.push_back(row);
        return true;
    }

private:
    std::vector<size_t>& m_links;
};

/// Notes whether any row is reached, stopping at the first.
class FindNullLinks final : public LinkMapFunction {
public:
    bool consume(size_t) override
    {
        m_found = true;
        return false;
    }
    bool m_found = false;
};

class LinkMap {
public:
    LinkMap() = default;
    /// Over `base_table` (may be null: unbound) through the columns of `columns`,
    /// each a Link, LinkList or BackLink column. Throws LogicError type
    /// mismatch for a column of another type.
    LinkMap(const Table* base_table, std::vector<size_t> columns);
    LinkMap(const LinkMap&) = default;
    /// With a patch list a hand-over copy: the column indexes as the accessors
    /// now record them, nothing else (the next `set_table` binds it). Adds no
    /// patch.
    LinkMap(const LinkMap& other, QueryNodeHandoverPatches* patches);
    LinkMap(LinkMap&&) noexcept = default;
    LinkMap& operator=(const LinkMap&) = default;
    LinkMap& operator=(LinkMap&&) noexcept = default;
    virtual ~LinkMap() = default;

    /// Binds the path to `table` (nothing when it already is; nothing for a
    /// null table). Throws as the constructor.
    void set_table(const Table* table);
    /// Walks from `row` of the table that step `step` starts from, a path of
    /// any length in a loop. Needs a bound path with at least one step; not
    /// re-entered from `function`.
    void map_links(size_t step, size_t row, LinkMapFunction& function) const;
    /// Replaces the content of `targets` by the rows reached from `row` of the
    /// base table (a bound path with at least one step).
    void collect_targets(size_t row, std::vector<size_t>& targets) const;
    /// The row reached from `row` through a path of single links, or npos when
    /// a link on the way is null.
    size_t single_target(size_t row) const;

    /// Throws LogicError "Column does not exist" when a step's accessor is no
    /// longer one of its table's column accessors. Runs before every search,
    /// so it also forgets the leaf read last (a change may have moved it).
    void verify_columns() const;
    /// The column names of the steps joined by "."; empty when unbound.
    virtual std::string describe(SerialisationState& state) const;
    /// Adds the reads of column `column` at the path's end to `reads`: the
    /// column itself without a step, the tables reached through single links;
    /// false for a path through a link list or backlinks, or an unbound one.
    bool add_reads(QueryReads& reads, size_t column) const;

    const Table* base_table() const noexcept { return m_tables.empty() ? nullptr : m_tables.front(); }
    const Table* target_table() const noexcept { return m_tables.empty() ? nullptr : m_tables.back(); }
    /// No step is a link list or backlinks: a walk reaches at most one row.
    bool only_unary_links() const noexcept { return m_only_unary_links; }
    /// Bound steps.
    size_t link_count() const noexcept { return m_link_columns.size(); }
    bool has_links() const noexcept { return !m_link_columns.empty(); }
    const std::vector<size_t>& column_indexes() const noexcept { return m_link_column_indexes; }
    /// The column accessor and kind of bound step `step`.
    const ColumnBase& link_column(size_t step) const noexcept { return *m_link_columns[step]; }
    ColumnType link_type(size_t step) const noexcept { return m_link_types[step]; }

private:
    /// Reads the cells of a first step through a link or link list leaf by
    /// leaf: a search visits the base table's rows in order. A copy reads the
    /// same column from no leaf.
    struct FirstStepReader {
        SequentialGetter<IntegerColumn> getter;
        FirstStepReader() = default;
        FirstStepReader(const FirstStepReader& other) { getter.init(other.getter.m_column); }
        FirstStepReader& operator=(const FirstStepReader& other)
        {
            getter.init(other.getter.m_column);
            return *this;
        }
    };

    /// A step under way in a walk: the row it starts from, its link or link
    /// list cell, and the next of its `end` targets.
    struct WalkStep {
        size_t row;
        int64_t cell;
        size_t next;
        size_t end;
    };

    std::vector<const ColumnBase*> m_link_columns;
    std::vector<size_t> m_link_column_indexes;
    std::vector<ColumnType> m_link_types;
    std::vector<const Table*> m_tables;
    bool m_only_unary_links = true;
    mutable FirstStepReader m_first_step;
    /// The steps under way of the walk in progress, kept to spare an
    /// allocation per row walked.
    mutable std::vector<WalkStep> m_walk;

    void bind(const Table* table);
    /// The link or link-list cell of `row` at step `step`; 0 (no link) for a
    /// row past the first step's column.
    int64_t link_cell(size_t step, size_t row) const;
    WalkStep start_step(size_t step, size_t row) const;
    /// Target `k` of a step under way.
    size_t step_target(size_t step, const WalkStep& walk, size_t k) const;
};

/// Throws LogicError "Column does not exist" unless `column` is one of
/// `table`'s column accessors (looked for at `col` first). Checks nothing for a
/// null table, a null column or npos.
void verify_column_accessor(const Table* table, size_t col, const ColumnBase* column);

/// Whether `column`, no longer one of `table`'s accessors, is the string column
/// `name` at `col` under an accessor made anew: optimize() makes one of the
/// other kind, and so does the rollback or the refresh that undoes it, at the
/// same index. A column that went is not followed to one of another name or
/// kind that took its index.
bool string_accessor_replaced(const Table& table, size_t col, const ColumnBase* column, StringData name);

} // namespace ombix

#endif
