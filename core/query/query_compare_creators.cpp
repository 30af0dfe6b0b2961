/*
 * Builds a Query from a comparison of a value, null or operand with another operand. Where the
 * operands are plain columns and the types allow it, the creators use the engine's own column
 * conditions, which need no expression objects. In the other cases they clone the operands into a
 * Compare expression that reads both sides in one common type. plain_column makes that choice, and
 * the condition templates translate Cond into the matching Query method at compile time. The
 * templates are defined here, so only the combinations instantiated at the end can be linked.
 */
#include "core/query/query.hpp"
#include "core/query/query_columns.hpp"
#include "core/query/query_compare.hpp"
#include "core/query/query_overloads.hpp"
#include "core/query/query_string_compare.hpp"

#include <cstdint>
#include <memory>
#include <type_traits>

namespace ombix {

namespace {

/// The type two sides of types T and R are compared in.
template <class T, class R>
using Compared = std::conditional_t<
    std::is_same_v<T, R>, T,
    std::conditional_t<std::is_same_v<T, bool> && std::is_same_v<R, int>, int,
                       // Mixed numbers: double holds every float and every
                       // integer up to 2^53 exactly, float only up to 2^24.
                       double>>;

/// `operand` when it is a column of its base table itself (no link step).
template <class T>
const Columns<T>* plain_column(const Subexpr& operand) noexcept
{
    // The cast gives null for an operand of another kind, such as a constant or a computed value.
    // A column reached over links is refused too, because its index belongs to the last table of
    // the path and not to the table the query runs on.
    const auto* column = dynamic_cast<const Columns<T>*>(&operand);
    return column && !column->link_map().has_links() ? column : nullptr;
}

Query query_on(const Subexpr& column)
{
    // The table pointer is dereferenced at once, so the column must already be bound to a table.
    // The const_cast is needed because an operand hands out its table as const while Query is
    // built on a mutable one.
    return Query(*const_cast<Table*>(column.base_table()));
}

template <class Cond, class C>
Query expression_query(std::unique_ptr<Subexpr> left, std::unique_ptr<Subexpr> right)
{
    return Query(std::make_unique<Compare<Cond, C>>(std::move(left), std::move(right)));
}

/// value Cond column, as the engine's condition on the column (mirrored).
template <class Cond, class V>
void add_mirrored_condition(Query& q, size_t column, V value)
{
    // The value stands on the left but the engine's methods put the column there, so the ordered
    // conditions turn round: 5 < column becomes greater(column, 5), and 5 <= column becomes
    // greater_equal(column, 5). Equality and inequality are symmetric and stay as they are.
    if constexpr (std::is_same_v<Cond, Equal>)
        q.equal(column, value);
    else if constexpr (std::is_same_v<Cond, NotEqual>)
        q.not_equal(column, value);
    else if constexpr (std::is_same_v<Cond, Less>)
        q.greater(column, value);
    else if constexpr (std::is_same_v<Cond, LessEqual>)
        q.greater_equal(column, value);
    else if constexpr (std::is_same_v<Cond, Greater>)
        q.less(column, value);
    else
        q.less_equal(column, value);
}

template <class Cond, class V>
void add_bytes_condition(Query& q, size_t column, V value)
{
    // Each condition and its case-ignoring twin share one Query method and differ only in this
    // flag. There is no mirroring as there is for numbers: BeginsWith becomes begins_with(column,
    // value), with the column as the text searched. Whatever is not named in the chain ends in
    // like.
    constexpr bool case_sensitive = !ignores_case<Cond>;
    if constexpr (std::is_same_v<Cond, Equal> || std::is_same_v<Cond, EqualIns>)
        q.equal(column, value, case_sensitive);
    else if constexpr (std::is_same_v<Cond, NotEqual> || std::is_same_v<Cond, NotEqualIns>)
        q.not_equal(column, value, case_sensitive);
    else if constexpr (std::is_same_v<Cond, BeginsWith> || std::is_same_v<Cond, BeginsWithIns>)
        q.begins_with(column, value, case_sensitive);
    else if constexpr (std::is_same_v<Cond, EndsWith> || std::is_same_v<Cond, EndsWithIns>)
        q.ends_with(column, value, case_sensitive);
    else if constexpr (std::is_same_v<Cond, Contains> || std::is_same_v<Cond, ContainsIns>)
        q.contains(column, value, case_sensitive);
    else
        q.like(column, value, case_sensitive);
}

/// left Cond right, both columns of one row.
template <class T, class Cond>
void add_two_column_condition(Query& q, size_t left, size_t right)
{
// A macro is used because the suffix is pasted into the method name, which a template parameter
// cannot do: Less with float gives less_float(left, right). The operand order is kept, so nothing
// is mirrored here.
#define OMBIX_TWO_COLUMNS(suffix)                                                                             \
    if constexpr (std::is_same_v<Cond, Equal>)                                                                \
        q.equal_##suffix(left, right);                                                                        \
    else if constexpr (std::is_same_v<Cond, NotEqual>)                                                        \
        q.not_equal_##suffix(left, right);                                                                    \
    else if constexpr (std::is_same_v<Cond, Less>)                                                            \
        q.less_##suffix(left, right);                                                                         \
    else if constexpr (std::is_same_v<Cond, LessEqual>)                                                       \
        q.less_equal_##suffix(left, right);                                                                   \
    else if constexpr (std::is_same_v<Cond, Greater>)                                                         \
        q.greater_##suffix(left, right);                                                                      \
    else                                                                                                      \
        q.greater_equal_##suffix(left, right);
    // Types other than float and double, that is bool and long long, take the integer methods.
    if constexpr (std::is_same_v<T, float>) {
        OMBIX_TWO_COLUMNS(float)
    }
    else if constexpr (std::is_same_v<T, double>) {
        OMBIX_TWO_COLUMNS(double)
    }
    else {
        OMBIX_TWO_COLUMNS(int)
    }
#undef OMBIX_TWO_COLUMNS
}

} // namespace

template <class T, class R>
template <class Cond>
Query Overloads<T, R>::make_value_compare(R value, const Subexpr2<T>& operand)
{
    // The direct route needs a constant that the column's type can hold unchanged. A long long
    // column compared with the double 2.5 must not take it, since a conversion to int64_t would
    // make the constant 2; such mixed pairs go to the expression below and are compared as double.
    if constexpr (std::is_same_v<T, R> || std::is_same_v<R, int>) {
        if (const Columns<T>* column = plain_column<T>(operand)) {
            Query q = query_on(*column);
            const size_t col = column->column_ndx();
            if constexpr (is_bytes_type<T>)
                add_bytes_condition<Cond>(q, col, value);
            else if constexpr (std::is_same_v<T, long long>)
                add_mirrored_condition<Cond>(q, col, int64_t(value));
            else if constexpr (std::is_same_v<R, bool>) {
                if constexpr (std::is_same_v<Cond, Equal>)
                    q.equal(col, value);
                else
                    q.not_equal(col, value ? 1 : 0);
            }
            else
                add_mirrored_condition<Cond>(q, col, value);
            return q;
        }
    }
    // The constant keeps its own type R and becomes the left operand, so Cond applies in its
    // written order without mirroring. The operand is cloned because the query outlives this call
    // and has to own both sides.
    std::unique_ptr<Subexpr> constant;
    if constexpr (is_bytes_type<T>)
        constant = std::make_unique<ConstantBytesValue<T>>(value);
    else
        constant = std::make_unique<Value<R>>(value);
    return expression_query<Cond, Compared<T, R>>(std::move(constant), operand.clone(nullptr));
}

template <class T>
template <class Cond>
Query Overloads<T, null>::make_null_compare(const Subexpr2<T>& operand)
{
    // Null tests go through the expression even for a plain column. Under its null rules Equal
    // picks the rows holding null and NotEqual those holding a value; since both conditions are
    // symmetric, it does not matter that null is on the left.
    return expression_query<Cond, T>(std::make_unique<Value<null>>(), operand.clone(nullptr));
}

template <class T, class R>
template <class Cond>
Query Overloads<T, R>::make_operand_compare(const Subexpr2<R>& right) const
{
    // The downcast relies on this object being the base part of a Subexpr2<T>; an Overloads object
    // standing on its own would make it undefined behaviour.
    const auto& left = static_cast<const Subexpr2<T>&>(*this);
    // Timestamp is kept out because add_two_column_condition would send it to the integer methods.
    if constexpr (std::is_same_v<T, R> && !std::is_same_v<T, Timestamp>) {
        const Columns<T>* a = plain_column<T>(left);
        const Columns<T>* b = plain_column<T>(right);
        // With a nullable column on either side the expression is used, so its pair test decides
        // the nulls: two nulls are equal, and a null against a value satisfies only NotEqual.
        if (a && b && !a->is_nullable() && !b->is_nullable()) {
            Query q = query_on(*a);
            add_two_column_condition<T, Cond>(q, a->column_ndx(), b->column_ndx());
            return q;
        }
    }
    // A separate statement fixes the order of cloning, left before right, which the evaluation
    // order of function arguments would not guarantee.
    std::unique_ptr<Subexpr> left_copy = left.clone(nullptr);
    return expression_query<Cond, Compared<T, R>>(std::move(left_copy), right.clone(nullptr));
}

// The creators that exist.
#define OMBIX_VALUE_CREATOR(T, R, Cond)                                                                       \
    template Query Overloads<T, R>::make_value_compare<Cond>(R, const Subexpr2<T>&);
#define OMBIX_OPERAND_CREATOR(T, R, Cond)                                                                     \
    template Query Overloads<T, R>::make_operand_compare<Cond>(const Subexpr2<R>&) const;
#define OMBIX_NULL_CREATOR(T, Cond) template Query Overloads<T, null>::make_null_compare<Cond>(const Subexpr2<T>&);
#define OMBIX_EQUALITY(X, T, R) X(T, R, Equal) X(T, R, NotEqual)
#define OMBIX_ORDERED(X, T, R)                                                                                \
    OMBIX_EQUALITY(X, T, R) X(T, R, Less) X(T, R, LessEqual) X(T, R, Greater) X(T, R, GreaterEqual)

// A new pairing of types needs its line here as well as its declaration, or callers fail at link
// time. The int constant exists for bool columns only, and bool has no ordered conditions.
OMBIX_EQUALITY(OMBIX_VALUE_CREATOR, bool, bool)
OMBIX_EQUALITY(OMBIX_VALUE_CREATOR, bool, int)
OMBIX_ORDERED(OMBIX_VALUE_CREATOR, Timestamp, Timestamp)
OMBIX_ORDERED(OMBIX_VALUE_CREATOR, double, double)
OMBIX_ORDERED(OMBIX_VALUE_CREATOR, float, float)
OMBIX_ORDERED(OMBIX_VALUE_CREATOR, long long, long long)
OMBIX_ORDERED(OMBIX_VALUE_CREATOR, double, float)
OMBIX_ORDERED(OMBIX_VALUE_CREATOR, double, long long)
OMBIX_ORDERED(OMBIX_VALUE_CREATOR, long long, double)
OMBIX_ORDERED(OMBIX_VALUE_CREATOR, long long, float)

#define OMBIX_BYTES_CREATOR(Cond)                                                                             \
    OMBIX_VALUE_CREATOR(StringData, StringData, Cond) OMBIX_VALUE_CREATOR(BinaryData, BinaryData, Cond)
OMBIX_BYTES_CONDITIONS(OMBIX_BYTES_CREATOR)
#undef OMBIX_BYTES_CREATOR

OMBIX_NULL_CREATOR(bool, Equal)
OMBIX_NULL_CREATOR(bool, NotEqual)
OMBIX_NULL_CREATOR(Timestamp, Equal)
OMBIX_NULL_CREATOR(Timestamp, NotEqual)
OMBIX_NULL_CREATOR(double, Equal)
OMBIX_NULL_CREATOR(double, NotEqual)
OMBIX_NULL_CREATOR(float, Equal)
OMBIX_NULL_CREATOR(float, NotEqual)
OMBIX_NULL_CREATOR(long long, Equal)
OMBIX_NULL_CREATOR(long long, NotEqual)

OMBIX_EQUALITY(OMBIX_OPERAND_CREATOR, bool, bool)
OMBIX_ORDERED(OMBIX_OPERAND_CREATOR, Timestamp, Timestamp)
OMBIX_ORDERED(OMBIX_OPERAND_CREATOR, double, double)
OMBIX_ORDERED(OMBIX_OPERAND_CREATOR, float, float)
OMBIX_ORDERED(OMBIX_OPERAND_CREATOR, long long, long long)
OMBIX_ORDERED(OMBIX_OPERAND_CREATOR, float, double)
OMBIX_ORDERED(OMBIX_OPERAND_CREATOR, long long, double)
OMBIX_ORDERED(OMBIX_OPERAND_CREATOR, double, long long)
OMBIX_ORDERED(OMBIX_OPERAND_CREATOR, float, long long)
OMBIX_ORDERED(OMBIX_OPERAND_CREATOR, double, float)
OMBIX_ORDERED(OMBIX_OPERAND_CREATOR, long long, float)

#undef OMBIX_ORDERED
#undef OMBIX_EQUALITY
#undef OMBIX_NULL_CREATOR
#undef OMBIX_OPERAND_CREATOR
#undef OMBIX_VALUE_CREATOR

} // namespace ombix
