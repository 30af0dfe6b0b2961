#ifndef OMBIX_PARSER_VALUE_EXPRESSION_HPP
#define OMBIX_PARSER_VALUE_EXPRESSION_HPP

#include "core/parser/predicate.hpp"
#include "core/timestamp.hpp"
#include "core/util/binary_data.hpp"
#include "core/util/buffer.hpp"
#include "core/util/string_data.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ombix {

class Query;
class Table;

namespace query_builder {
class Arguments;
}

namespace parser {

/// A literal or a numbered placeholder on one side of a comparison. Keeps
/// pointers only: the parsed expression, the arguments and the query must
/// outlive it.
struct ValueExpression {
    ValueExpression(Query& query, query_builder::Arguments* arguments, const Expression* value);

    /// The null literal, or a placeholder whose argument is null.
    bool is_null() const;

    /// The value as T (bool, long long, StringData, BinaryData, Timestamp): a
    /// placeholder through its argument, a literal by conversion. String and base64 literals are decoded into a new buffer
    /// of the arguments' `buffer_space`, which the view points into. Throws
    /// std::logic_error for a literal of a kind T cannot be read from, and the
    /// conversion errors below.
    template <class T>
    T value_as() const;

    /// The comparison `op` of the value with a float or double operand (T),
    /// as an operator and a value of T that select the same values; the value
    /// stands left of the operand when `value_left`. A number T holds is kept
    /// (a number that is not an integer is first rounded to the nearest
    /// float, as storing it in a float would round it). Any other number,
    /// such as 2^53 + 1 or one beyond the float range, is compared exactly:
    /// the order with the neighbouring value of T ("f < 1e300" as "f <=" the
    /// greatest float), equality with a NaN, which no value equals. Throws the
    /// conversion errors below.
    template <class T>
    std::pair<Predicate::Operator, T> floating_comparison(Predicate::Operator op, bool value_left) const;

    const Expression* value;
    query_builder::Arguments* arguments;
    /// The query's table at the time of the call.
    std::function<Table*()> table_getter;
};

template <> bool ValueExpression::value_as<bool>() const;
template <> long long ValueExpression::value_as<long long>() const;
template <> StringData ValueExpression::value_as<StringData>() const;
template <> BinaryData ValueExpression::value_as<BinaryData>() const;
template <> Timestamp ValueExpression::value_as<Timestamp>() const;

/// The decimal integer at the front of `text` (white space before it and a
/// sign allowed, anything after the number ignored). Throws
/// std::invalid_argument "Cannot convert string '%1'" when there is none or it
/// does not fit.
int string_to_int(const std::string& text);
/// The whole of `text` as a 64-bit integer, read exactly from its digits; a
/// fraction of zeros ("12.0", "12.") is accepted, anything else ("12abc",
/// "1.9", "0x10", out of range) throws std::invalid_argument "Cannot convert
/// string '%1'".
long long string_to_int64(const std::string& text);
/// The whole of `text` as a double; throws as above.
double string_to_double(const std::string& text);
/// The text of a string literal with its escapes (\" \' \/ \\ \b \f \n \r \t
/// \0 \uXXXX, a surrogate pair giving one character) decoded to UTF-8.
/// Throws std::invalid_argument for a broken escape.
std::string unescape_string_literal(const std::string& text);
/// The bytes of a base64 literal (B64"...", the "b" in either case), decoded
/// into `out`. Throws std::runtime_error "Unexpected base64 format" or
/// "Invalid base64 value".
BinaryData decode_base64(const std::string& literal, util::StringBuffer& out);
/// A timestamp literal from its parts: two ("T<s>:<ns>", both of one sign) or
/// six or seven (year, month, day, hours, minutes, seconds, nanoseconds; UTC,
/// out-of-range fields normalised, years from 1900). Every part must be a whole
/// decimal integer ("Cannot convert string '%1'" otherwise). Before 1970 the
/// nanoseconds count towards zero with the seconds, both of one sign.
Timestamp parse_timestamp(const std::vector<std::string>& parts);

} // namespace parser
} // namespace ombix

#endif
