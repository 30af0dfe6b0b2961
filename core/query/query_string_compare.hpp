#ifndef OMBIX_QUERY_STRING_COMPARE_HPP
#define OMBIX_QUERY_STRING_COMPARE_HPP

#include "core/query/query.hpp"
#include "core/query/query_engine_string.hpp"
#include "core/query/query_expression.hpp"
#include "core/query/query_value.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

// String and binary comparisons in query expressions: the constants, the
// tests `Compare<Cond, StringData>` and `Compare<Cond, BinaryData>` apply, and
// the operations of the string and binary column operands.
//
// The needle or pattern (the constant, or the other operand) is always the
// left side and the tested column the right side. A pair of values (L, R)
// passes:
//   condition         L, R null   L null   R null   neither null
//   ==                true        false    false    same bytes
//   !=                the negation of ==
//   BEGINSWITH        true        true     false    R starts with L
//   ENDSWITH          true        true     false    R ends with L
//   CONTAINS          true        true     false    L empty or found in R
//   LIKE              true        false    false    R matches the pattern L
//   ==[c] etc.        as above, ASCII letters compared without case; except
//   CONTAINS[c]       false       true     false    L empty or found in R
// "*" matches any run of bytes, "?" one UTF-8 character; no escapes. Binary
// values are compared as strings of the same bytes.
//
// Descriptions: "L == R", "L ==[c] R", "L != R", "L !=[c] R", and the others
// with the column first: "R BEGINSWITH L", "R CONTAINS[c] L", ...

namespace ombix {

template <class T>
class Columns;

template <class T>
constexpr bool is_bytes_type = std::is_same_v<T, StringData> || std::is_same_v<T, BinaryData>;

/// Whether a description of Cond names the tested value (the right side)
/// first.
template <class Cond>
constexpr bool describes_right_first = !std::is_same_v<Cond, Equal> && !std::is_same_v<Cond, NotEqual> &&
                                       !std::is_same_v<Cond, EqualIns> && !std::is_same_v<Cond, NotEqualIns>;

/// A string or binary constant holding its own copy of the bytes: every entry
/// views that copy (a null constant has none and null entries), and so does
/// every entry of a copy. The caller's buffer may go once the query is built.
template <class T>
class ConstantBytesValue final : public Value<T> {
public:
    explicit ConstantBytesValue(T value);
    ConstantBytesValue(const ConstantBytesValue& other);
    ConstantBytesValue& operator=(const ConstantBytesValue&) = delete;

    std::unique_ptr<Subexpr> clone(QueryNodeHandoverPatches*) const override
    {
        return std::make_unique<ConstantBytesValue>(*this);
    }

private:
    std::optional<std::string> m_bytes;

    void point_entries_at_bytes() noexcept;
};

using ConstantStringValue = ConstantBytesValue<StringData>;
using ConstantBinaryValue = ConstantBytesValue<BinaryData>;

/// The test of a pair of values of Cond, for one search. The case forms and
/// the skip table of a needle are made when the needle changes, so a constant
/// needle is prepared once per search rather than once per row.
template <class Cond>
class BytesPairTest {
public:
    template <class T>
    bool operator()(T left, T right)
    {
        const StringData needle(left.data(), left.size());
        const StringData value(right.data(), right.size());
        if constexpr (prepared) {
            // The same view within one search is the same bytes: the table
            // does not change while it is searched.
            if (!m_matcher || needle.data() != m_needle.data() || needle.size() != m_needle.size()) {
                m_matcher.emplace(needle);
                m_needle = needle;
            }
        }
        else if (!m_matcher) {
            m_matcher.emplace(StringData());
        }
        return (*m_matcher)(value, needle);
    }

private:
    static constexpr bool prepared = ignores_case<Cond> || std::is_same_v<Cond, Contains>;
    std::optional<StringMatcher<Cond>> m_matcher;
    StringData m_needle;
};

/// The string and binary operations of `Columns<T>` (T = StringData or
/// BinaryData): a constant (a fast engine condition when this column belongs
/// to the base table itself) or another operand (always an expression), the
/// exact condition or, with `case_sensitive` false, its "[c]" form.
template <class T>
class StringOperations {
public:
#define OMBIX_STRING_OPERATION(name, Cond)                                                                    \
    Query name(T value, bool case_sensitive = true) const                                                   \
    {                                                                                                         \
        return case_sensitive ? Overloads<T, T>::template make_value_compare<Cond>(value, self())           \
                              : Overloads<T, T>::template make_value_compare<Cond##Ins>(value, self());     \
    }                                                                                                         \
    Query name(const Subexpr2<T>& other, bool case_sensitive = true) const                                  \
    {                                                                                                         \
        return make_operand_compare<Cond, Cond##Ins>(other, case_sensitive);                                  \
    }
    OMBIX_STRING_OPERATION(equal, Equal)
    OMBIX_STRING_OPERATION(not_equal, NotEqual)
    OMBIX_STRING_OPERATION(begins_with, BeginsWith)
    OMBIX_STRING_OPERATION(ends_with, EndsWith)
    OMBIX_STRING_OPERATION(contains, Contains)
#undef OMBIX_STRING_OPERATION

    Query like(T value, bool case_sensitive = true) const
    {
        return case_sensitive ? Overloads<T, T>::template make_value_compare<Like>(value, self())
                              : Overloads<T, T>::template make_value_compare<LikeIns>(value, self());
    }
    /// Strings only.
    Query like(const Subexpr2<T>& other, bool case_sensitive = true) const
    {
        static_assert(std::is_same_v<T, StringData>, "binary values have no LIKE with an operand");
        return make_operand_compare<Like, LikeIns>(other, case_sensitive);
    }

    /// other Cond this (other CondIns this without case): copies of both.
    template <class Cond, class CondIns>
    Query make_operand_compare(const Subexpr2<T>& other, bool case_sensitive) const;

private:
    const Columns<T>& self() const noexcept { return static_cast<const Columns<T>&>(*this); }
};

#define OMBIX_BYTES_CONDITIONS(X)                                                                             \
    X(Equal) X(EqualIns) X(NotEqual) X(NotEqualIns) X(BeginsWith) X(BeginsWithIns) X(EndsWith)                \
        X(EndsWithIns) X(Contains) X(ContainsIns) X(Like) X(LikeIns)

extern template class ConstantBytesValue<StringData>;
extern template class ConstantBytesValue<BinaryData>;

} // namespace ombix

#endif
