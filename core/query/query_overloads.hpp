#ifndef OMBIX_QUERY_OVERLOADS_HPP
#define OMBIX_QUERY_OVERLOADS_HPP

#include "core/timestamp.hpp"
#include "core/util/binary_data.hpp"
#include "core/util/null.hpp"
#include "core/util/string_data.hpp"

// The comparison creators: each turns one comparison of an operand of type T
// with a constant, with null or with another operand into a query over the
// operand's base table. They are mix-ins of the typed operand base
// `Subexpr2<T>`; definitions and the pairs that exist are in
// core/query/query_compare_creators.cpp.
//
// A constant is always the comparison's left side: `make_value_compare<Less>
// (5, x)` matches the rows where 5 < x, so a caller with the constant on the
// right mirrors the condition (x < 5 is `make_value_compare<Greater>(5, x)`).
//
// Where the query engine has a node of its own the creators use it instead of
// an expression:
//   constant vs a column of the base table itself (no link step)  the value
//     condition (mirrored), nullable column or not
//   two non-nullable columns of the base table, both bool, long long, float or
//     double of one type                                            the
//     two-column condition
// Everything else becomes a `Compare` of the compared type: T for one type,
// int for a bool operand and an int constant, and for two numeric types
// double (a long long meets a float in double too, which holds both exactly).
//
// Operands are copied, never changed or kept. A string constant is copied into
// the query, and so is a binary constant.

namespace ombix {

class Query;
template <class T>
class Subexpr2;

template <class T, class R>
class Overloads {
public:
    /// constant Cond operand.
    template <class Cond>
    static Query make_value_compare(R value, const Subexpr2<T>& operand);
    /// this Cond right (no mirroring).
    template <class Cond>
    Query make_operand_compare(const Subexpr2<R>& right) const;
};

template <class T>
class Overloads<T, null> {
public:
    /// operand == null (Cond Equal) or operand != null (NotEqual).
    template <class Cond>
    static Query make_null_compare(const Subexpr2<T>& operand);
};

/// The creators an operand of type T offers; none for int, rows, null and
/// links.
template <class T>
class CompareCreators {
};

template <>
class CompareCreators<bool> : public Overloads<bool, bool>, public Overloads<bool, int>, public Overloads<bool, null> {
public:
    using Overloads<bool, bool>::make_value_compare;
    using Overloads<bool, int>::make_value_compare;
    using Overloads<bool, bool>::make_operand_compare;
};

template <>
class CompareCreators<long long> : public Overloads<long long, long long>,
                                   public Overloads<long long, float>,
                                   public Overloads<long long, double>,
                                   public Overloads<long long, null> {
public:
    using Overloads<long long, long long>::make_value_compare;
    using Overloads<long long, float>::make_value_compare;
    using Overloads<long long, double>::make_value_compare;
    using Overloads<long long, long long>::make_operand_compare;
    using Overloads<long long, float>::make_operand_compare;
    using Overloads<long long, double>::make_operand_compare;
};

template <>
class CompareCreators<float> : public Overloads<float, float>,
                               public Overloads<float, double>,
                               public Overloads<float, long long>,
                               public Overloads<float, null> {
public:
    using Overloads<float, float>::make_value_compare;
    using Overloads<float, float>::make_operand_compare;
    using Overloads<float, double>::make_operand_compare;
    using Overloads<float, long long>::make_operand_compare;
};

template <>
class CompareCreators<double> : public Overloads<double, double>,
                                public Overloads<double, float>,
                                public Overloads<double, long long>,
                                public Overloads<double, null> {
public:
    using Overloads<double, double>::make_value_compare;
    using Overloads<double, float>::make_value_compare;
    using Overloads<double, long long>::make_value_compare;
    using Overloads<double, double>::make_operand_compare;
    using Overloads<double, float>::make_operand_compare;
    using Overloads<double, long long>::make_operand_compare;
};

template <>
class CompareCreators<Timestamp> : public Overloads<Timestamp, Timestamp>, public Overloads<Timestamp, null> {
};

/// Only constants: the operand forms are the string operations of the column
/// operands (core/query/query_string_compare.hpp).
template <>
class CompareCreators<StringData> : public Overloads<StringData, StringData> {
};

template <>
class CompareCreators<BinaryData> : public Overloads<BinaryData, BinaryData> {
};

} // namespace ombix

#endif
