#ifndef OMBIX_QUERY_EXPRESSION_HPP
#define OMBIX_QUERY_EXPRESSION_HPP

#include "core/query/query_overloads.hpp"
#include "core/query/sequential_getter.hpp"

#include <cstddef>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Query expressions: predicates (`Expression`) over trees of operands
// (`Subexpr`), run by a query's expression node when a condition is more than
// one column of the query's table compared with a constant.
//
// An operand writes the values of a row into a value list (core/query/
// query_value.hpp): a constant its eight copies, a column of the base table the
// cells of up to eight rows from the row on, a column reached through single
// links one value, one reached through a link list or backlinks one value per
// row reached (marked as from a link list).
//
// Hand-over to another thread: `clone` with the query's patch list makes a copy
// that holds column indexes only and appends the patches of whatever must be
// carried (the list is a stack); in the receiving thread `apply_handover_patch`
// takes them from the end, in the reverse of the cloning order, and the next
// `set_table` binds the copy.
//
// A tree belongs to the thread (and read transaction) of its query: searches
// move the column readers the operands keep.

namespace ombix {

class Group;
class SerialisationState;
class Table;
class ValueBase;
struct QueryReads;

/// The type tag of link operands.
class Link;

namespace util {

/// Text of `value` with the default stream formatting (integers: a leading
/// minus sign, no grouping; floating values: six significant digits).
template <class T>
std::string to_text(T value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

inline std::string to_text(const std::string& value)
{
    return value;
}

} // namespace util

/// A hand-over patch of one node or operand; the list of a query copy is used
/// as a stack.
struct QueryNodeHandoverPatch {
    virtual ~QueryNodeHandoverPatch() = default;
};
using QueryNodeHandoverPatches = std::vector<std::unique_ptr<QueryNodeHandoverPatch>>;

/// A predicate over the rows of its base table.
class Expression {
public:
    static constexpr size_t not_found = size_t(-1);

    virtual ~Expression() = default;
    /// First matching row of [start, end), or not_found. Moves the operands'
    /// column readers, hence not const.
    virtual size_t find_first(size_t start, size_t end) = 0;
    /// Binds the operands to `table` (again whenever the query's table changes).
    virtual void set_table(const Table*) {}
    /// Runs before every search. Throws LogicError "Column does not exist" when
    /// a cached column accessor is no longer one of its table's.
    virtual void verify_column() const {}
    /// The table the expression was built on, or null.
    virtual const Table* base_table() const { return nullptr; }
    virtual std::string describe(SerialisationState& state) const = 0;
    /// An owned deep copy; with a patch list a hand-over copy (see above).
    virtual std::unique_ptr<Expression> clone(QueryNodeHandoverPatches* patches) const = 0;
    /// Takes this expression's patches from the end of the list.
    virtual void apply_handover_patch(QueryNodeHandoverPatches&, Group&) {}
    /// Adds what the expression reads to `reads`; false when that cannot be
    /// told so (core/query/view_dependencies.hpp).
    virtual bool add_reads(QueryReads&) const { return false; }
};

/// An operand.
class Subexpr {
public:
    virtual ~Subexpr() = default;
    virtual std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches* patches) const = 0;
    virtual void apply_handover_patch(QueryNodeHandoverPatches&, Group&) {}
    /// Operands that read columns bind their link path and accessors here.
    virtual void set_table(const Table*) {}
    /// As `Expression::verify_column`; column operands also forget the leaf
    /// their reader held in the previous search.
    virtual void verify_column() const {}
    virtual std::string describe(SerialisationState& state) const = 0;
    /// Column operands: the first table of their link path.
    virtual const Table* base_table() const { return nullptr; }
    /// Writes the values of `row` (see above) into `destination`, a value list
    /// of the comparison's type, converting them.
    virtual void evaluate(size_t row, ValueBase& destination) = 0;
    /// As `Expression::add_reads`.
    virtual bool add_reads(QueryReads&) const { return false; }
};

/// The operand base of operands whose values are of type T (bool, int, long
/// long, float, double, Timestamp, StringData, BinaryData, RowIndex, null,
/// Link), with the comparison creators of T (core/query/query_overloads.hpp).
template <class T>
class Subexpr2 : public Subexpr, public CompareCreators<T> {
};

/// Matches every row.
class TrueExpression final : public Expression {
public:
    size_t find_first(size_t start, size_t end) override { return start < end ? start : not_found; }
    std::string describe(SerialisationState&) const override { return "TRUEPREDICATE"; }
    std::unique_ptr<Expression> clone(QueryNodeHandoverPatches*) const override
    {
        return std::make_unique<TrueExpression>();
    }
};

/// Matches no row.
class FalseExpression final : public Expression {
public:
    size_t find_first(size_t, size_t) override { return not_found; }
    std::string describe(SerialisationState&) const override { return "FALSEPREDICATE"; }
    std::unique_ptr<Expression> clone(QueryNodeHandoverPatches*) const override
    {
        return std::make_unique<FalseExpression>();
    }
};

} // namespace ombix

#endif
