#ifndef OMBIX_QUERY_EXPRESSION_HPP
#define OMBIX_QUERY_EXPRESSION_HPP

#include <cstddef>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// What the condition nodes need of query expressions: the sequential reader of
// an aggregated column, the expression interface an expression node drives,
// and the number printers of descriptions.

namespace ombix {

class Group;
class SerialisationState;
class Table;

namespace util {

/// Decimal text of `value` with the default stream formatting (integers: a
/// leading minus sign, no grouping; floating values: six significant digits).
template <class T>
std::string to_text(T value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

} // namespace util

/// A hand-over patch of one node or operand; the list of a query copy is used
/// as a stack.
struct QueryNodeHandoverPatch {
    virtual ~QueryNodeHandoverPatch() = default;
};
using QueryNodeHandoverPatches = std::vector<std::unique_ptr<QueryNodeHandoverPatch>>;

/// Reader of the column an aggregate reads (the source); condition nodes compare
/// its column with their own by identity and read source values through it.
class SequentialGetterBase {
public:
    virtual ~SequentialGetterBase() = default;
};

template <class ColumnType>
class SequentialGetter : public SequentialGetterBase {
public:
    SequentialGetter() noexcept = default;
    explicit SequentialGetter(const ColumnType* column) noexcept : m_column(column) {}

    /// Borrowed; null until bound.
    const ColumnType* m_column = nullptr;
};

/// An operand tree evaluated row by row; an expression node owns one.
class Expression {
public:
    virtual ~Expression() = default;
    /// First matching row of [start, end), or npos.
    virtual size_t find_first(size_t start, size_t end) const = 0;
    virtual void set_table(const Table* table) = 0;
    /// Throws LogicError "Column does not exist" when a cached column is stale.
    virtual void verify_column() const = 0;
    /// The table the expression's columns belong to, or null.
    virtual const Table* base_table() const = 0;
    virtual std::string describe(SerialisationState& state) const = 0;
    /// An owned copy; with a patch list it appends its own hand-over patches.
    virtual std::unique_ptr<Expression> clone(QueryNodeHandoverPatches* patches) const = 0;
    /// Takes its patches from the end of the list.
    virtual void apply_handover_patch(QueryNodeHandoverPatches& patches, Group& group) = 0;
};

} // namespace ombix

#endif
