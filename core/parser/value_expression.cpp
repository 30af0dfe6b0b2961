/*
 * Converts a parsed literal or placeholder to the value type a comparison needs. Each value_as
 * specialisation switches on the expression's kind: placeholders are read from Arguments by index,
 * and literals are parsed by the free functions further down. Strings and bytes decoded from
 * literals are stored in the buffer space of Arguments, because StringData and BinaryData are only
 * views, so Arguments must outlive their use. Floating-point comparisons go through
 * floating_comparison, which may change the operator as well as the value. Input that cannot be
 * converted throws.
 */
#include "core/parser/value_expression.hpp"

#include "core/parser/exact_number.hpp"
#include "core/parser/query_builder_arguments.hpp"
#include "core/query/query.hpp"
#include "core/util/base64.hpp"
#include "core/util/format.hpp"

#include <charconv>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <variant>

namespace ombix::parser {

namespace {

// Callers pass the whole literal and not the part that failed, so the message shows what was
// written.
[[noreturn]] void cannot_convert(const std::string& text)
{
    throw std::invalid_argument(util::format("Cannot convert string '%1'", {text}));
}

// from_chars takes no leading '+'.
const char* number_begin(const std::string& text)
{
    // "+5" is read from the 5. "+-5" keeps its plus so that from_chars refuses it instead of
    // reading -5, and a lone "+" fails the same way.
    return text.size() > 1 && text[0] == '+' && text[1] != '-' ? text.data() + 1 : text.data();
}

template <class T>
T read_floating(const std::string& text)
{
    T result;
    const char* end = text.data() + text.size();
    const std::from_chars_result r = std::from_chars(number_begin(text), end, result);
    // The error code covers text with no number and values out of range; the end pointer covers
    // leftovers, as in "1.5x". `result` is set only when both tests pass.
    if (r.ec != std::errc() || r.ptr != end)
        cannot_convert(text);
    return result;
}

size_t argument_index(const Expression& value)
{
    return size_t(string_to_int(value.text));
}

// Writes one to four bytes, the first giving the length and the others carrying six bits each:
// 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC. Surrogates must be combined or refused
// beforehand, as unescape_string_literal does.
void append_utf8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out += char(c);
    }
    else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    }
    else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
    else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

[[noreturn]] void broken_escape(const std::string& text)
{
    throw std::invalid_argument(util::format("Invalid escape sequence in string '%1'", {text}));
}

uint32_t read_hex4(const std::string& text, size_t at)
{
    uint32_t code = 0;
    // Checked first so that from_chars is never given a range past the end of the string.
    if (at + 4 > text.size())
        broken_escape(text);
    const std::from_chars_result r = std::from_chars(text.data() + at, text.data() + at + 4, code, 16);
    // All four characters must be hex digits: "41zz" parses as 0x41 but stops after two, and is
    // refused.
    if (r.ec != std::errc() || r.ptr != text.data() + at + 4)
        broken_escape(text);
    return code;
}

// Copies the bytes into a new buffer owned by `arguments`, since the callers' strings are locals
// that die on return. The size is passed on explicitly, so a zero byte from an escape does not cut
// the value short.
StringData buffer_view(query_builder::Arguments& arguments, const char* data, size_t size)
{
    util::StringBuffer& buffer = arguments.buffer_space.emplace_back();
    buffer.append(data, size);
    return StringData(buffer.c_str(), size);
}

} // namespace

ValueExpression::ValueExpression(Query& query, query_builder::Arguments* args, const Expression* expression)
    : value(expression)
    , arguments(args)
    , table_getter([&query] {
        return query.get_table().get();
    })
{
}

bool ValueExpression::is_null() const
{
    switch (value->kind) {
        case Expression::Kind::Null:
            return true;
        case Expression::Kind::Argument:
            // A placeholder is null only if the argument bound to it is, which is known only at
            // this point and not when the text is parsed.
            return arguments->is_argument_null(argument_index(*value));
        default:
            return false;
    }
}

template <>
bool ValueExpression::value_as<bool>() const
{
    switch (value->kind) {
        case Expression::Kind::Argument:
            return arguments->bool_for_argument(argument_index(*value));
        case Expression::Kind::True:
            return true;
        case Expression::Kind::False:
            return false;
        case Expression::Kind::Number: {
            // "1" and "1.0" both count as true. A whole number such as 2 falls out to the
            // logic_error below, while "1.5" already throws invalid_argument in string_to_int64.
            const long long number = string_to_int64(value->text);
            if (number == 0 || number == 1)
                return number == 1;
            break;
        }
        default:
            break;
    }
    throw std::logic_error("Attempting to compare bool property to a non-bool value");
}

template <>
long long ValueExpression::value_as<long long>() const
{
    switch (value->kind) {
        case Expression::Kind::Argument:
            return arguments->long_for_argument(argument_index(*value));
        case Expression::Kind::Number:
            return string_to_int64(value->text);
        // A quoted number is accepted against a numeric property, after its escapes are resolved.
        case Expression::Kind::String:
            return string_to_int64(unescape_string_literal(value->text));
        default:
            throw std::logic_error("Attempting to compare a numeric property to a non-numeric value");
    }
}

namespace {

// Finds whether T can hold the number exactly and, if not, which values of T lie on either side of
// it. Integers take the exact route, so a 64-bit value is not rounded to a double before it is
// examined.
template <class T>
Neighbours<T> neighbours_of_value(const ValueExpression& expression)
{
    const Expression& value = *expression.value;
    if (value.kind == Expression::Kind::Argument) {
        const std::variant<long long, double> number =
            expression.arguments->number_for_argument(argument_index(value));
        if (const long long* integer = std::get_if<long long>(&number))
            return neighbours_of<T>(exact_number(*integer));
        return neighbours_of<T>(exact_number(std::get<double>(number)));
    }
    const std::string text = value.kind == Expression::Kind::String ? unescape_string_literal(value.text) : value.text;
    // Tried before any floating-point read, since reading a long integer as a double could already
    // change it.
    if (const std::optional<ExactNumber> integer = exact_integer(text))
        return neighbours_of<T>(*integer);
    if constexpr (std::is_same_v<T, float>) {
        // Read as a float at once: through a double it would be rounded twice.
        float direct;
        const char* end = text.data() + text.size();
        const std::from_chars_result r = std::from_chars(number_begin(text), end, direct);
        // The nearest float counts as held, so 0.1 is compared as the float 0.1 and the operator
        // stays as written.
        if (r.ec == std::errc() && r.ptr == end)
            return {true, direct, 0, 0};
    }
    // For float this is reached only when the direct read failed: a number outside float's range
    // goes on through double, and malformed text throws here.
    return neighbours_of<T>(exact_number(string_to_double(text)));
}

} // namespace

// Keeps a comparison exact when T cannot hold the number n. As a float, 16777217 lies between
// 16777216 and 16777218, so x < n becomes x <= 16777216 and x > n becomes x >= 16777218. With the
// value on the left, n < x becomes 16777218 <= x. The caller must use the returned operator, not
// its own.
template <class T>
std::pair<Predicate::Operator, T> ValueExpression::floating_comparison(Predicate::Operator op, bool value_left) const
{
    using Operator = Predicate::Operator;
    const Neighbours<T> around = neighbours_of_value<T>(*this);
    if (around.is_held)
        return {op, around.held};
    // No value of T equals n here, so the strict and the non-strict form select the same values
    // and share a case.
    switch (op) {
        case Operator::LessThan:
        case Operator::LessThanOrEqual:
            // x < n is x <= below; n < x is above <= x.
            return {Operator::LessThanOrEqual, value_left ? around.above : around.below};
        case Operator::GreaterThan:
        case Operator::GreaterThanOrEqual:
            return {Operator::GreaterThanOrEqual, value_left ? around.below : around.above};
        default:
            // Equal, In and NotEqual: a NaN other than the null pattern equals
            // no value and differs from every one, null included, as the
            // number does. Other operators are refused as for any number.
            return {op, std::numeric_limits<T>::quiet_NaN()};
    }
}

// The template is defined in this source file, so other files can link only against the types
// instantiated here.
template std::pair<Predicate::Operator, float> ValueExpression::floating_comparison<float>(Predicate::Operator,
                                                                                          bool) const;
template std::pair<Predicate::Operator, double> ValueExpression::floating_comparison<double>(Predicate::Operator,
                                                                                            bool) const;

template <>
StringData ValueExpression::value_as<StringData>() const
{
    switch (value->kind) {
        case Expression::Kind::Argument:
            return arguments->string_for_argument(argument_index(*value));
        case Expression::Kind::String: {
            const std::string text = unescape_string_literal(value->text);
            // `text` ends with this block, so the view has to point into a copy held by the
            // arguments.
            return buffer_view(*arguments, text.data(), text.size());
        }
        case Expression::Kind::Base64: {
            // The decoded bytes are used as the string as they are; no check for valid UTF-8 is
            // made here.
            const BinaryData bytes = decode_base64(value->text, arguments->buffer_space.emplace_back());
            return StringData(bytes.data(), bytes.size());
        }
        default:
            throw std::logic_error("Attempting to compare String property to a non-String value");
    }
}

template <>
BinaryData ValueExpression::value_as<BinaryData>() const
{
    switch (value->kind) {
        case Expression::Kind::Argument:
            return arguments->binary_for_argument(argument_index(*value));
        case Expression::Kind::String: {
            const std::string text = unescape_string_literal(value->text);
            // A quoted string stands for its bytes after unescaping, so text can be compared with
            // a binary property.
            const StringData bytes = buffer_view(*arguments, text.data(), text.size());
            return BinaryData(bytes.data(), bytes.size());
        }
        case Expression::Kind::Base64:
            return decode_base64(value->text, arguments->buffer_space.emplace_back());
        default:
            throw std::logic_error("Binary properties must be compared against a binary argument.");
    }
}

template <>
Timestamp ValueExpression::value_as<Timestamp>() const
{
    switch (value->kind) {
        case Expression::Kind::Argument:
            return arguments->timestamp_for_argument(argument_index(*value));
        case Expression::Kind::Timestamp:
            return parse_timestamp(value->timestamp_parts);
        case Expression::Kind::Null:
            // The only value_as here that takes a null literal; the others throw for it.
            return Timestamp(null());
        default:
            throw std::logic_error("Attempting to compare Timestamp property to a non-Timestamp value");
    }
}

int string_to_int(const std::string& text)
{
    std::istringstream in(text);
    // The classic locale keeps the global locale, with its digit grouping, from changing how the
    // number is read.
    in.imbue(std::locale::classic());
    int result;
    in >> result;
    // Set when no number is found and also when the number does not fit an int.
    if (in.fail())
        cannot_convert(text);
    return result;
}

long long string_to_int64(const std::string& text)
{
    // Read on the text, not through a double, so that every digit counts:
    // "12.0" and "12." name an integer, "1.9" and "4503599627370497.5" do not.
    const size_t dot = text.find('.');
    const std::string_view whole = std::string_view(text).substr(0, dot);
    // Only zeros may follow the dot. With the dot last, the search starts at the end of the text
    // and finds nothing, so "12." passes.
    if (dot != std::string::npos && text.find_first_not_of('0', dot + 1) != std::string::npos)
        cannot_convert(text);
    const char* begin = whole.data();
    const char* end = begin + whole.size();
    if (whole.size() > 1 && whole[0] == '+' && whole[1] != '-')
        ++begin;
    // ".0" and "-.0" are zero; a lone sign or dot is no number.
    if (begin == end || (end - begin == 1 && (*begin == '-' || *begin == '+'))) {
        // The fraction is known to be all zeros or empty here. "-.0" has a digit after the dot and
        // is zero; "-", "-." and an empty text have none and throw.
        if (dot == std::string::npos || dot + 1 == text.size())
            cannot_convert(text);
        return 0;
    }
    long long result;
    const std::from_chars_result r = std::from_chars(begin, end, result);
    // An exponent such as "1e3" stops at the e and is refused, as is 9223372036854775808, one past
    // the largest value.
    if (r.ec != std::errc() || r.ptr != end)
        cannot_convert(text);
    return result;
}

double string_to_double(const std::string& text)
{
    return read_floating<double>(text);
}

std::string unescape_string_literal(const std::string& text)
{
    if (text.find('\\') == std::string::npos)
        return text;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Steps onto the character after the backslash; a backslash that ends the text has none
        // and is refused.
        if (++i == text.size())
            broken_escape(text);
        switch (text[i]) {
            case '"': case '\'': case '/': case '\\': out += text[i]; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case '0': out += '\0'; break;
            case 'u': {
                uint32_t code = read_hex4(text, i + 1);
                // Leaves `i` on the last hex digit, and the loop's own increment moves past it.
                i += 4;
                // A low surrogate is valid only as the second half of a pair, which is consumed
                // below, so one met here stands alone.
                if (code >= 0xDC00 && code < 0xE000)
                    broken_escape(text);
                if (code >= 0xD800 && code < 0xDC00) {
                    if (i + 2 >= text.size() || text[i + 1] != '\\' || text[i + 2] != 'u')
                        broken_escape(text);
                    const uint32_t low = read_hex4(text, i + 3);
                    if (low < 0xDC00 || low >= 0xE000)
                        broken_escape(text);
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
                append_utf8(out, code);
                break;
            }
            default:
                broken_escape(text);
        }
    }
    return out;
}

// The result is a view into `out`, so the caller must keep that buffer alive and unchanged while
// the view is used.
BinaryData decode_base64(const std::string& literal, util::StringBuffer& out)
{
    const size_t size = literal.size();
    // The prefix b64" and the closing quote take five characters, so the shortest literal, b64"",
    // has an empty payload. The length is tested first to keep the indexing in range.
    if (size < 5 || (literal[0] != 'b' && literal[0] != 'B') || literal[1] != '6' || literal[2] != '4' ||
        literal[3] != '"' || literal[size - 1] != '"')
        throw std::runtime_error("Unexpected base64 format");
    const size_t n = size - 5;
    out.resize(util::base64_decoded_size(n));
    const util::Optional<size_t> decoded = util::base64_decode(literal.data() + 4, n, out.data(), out.size());
    if (!decoded)
        throw std::runtime_error("Invalid base64 value");
    // The first resize only made room for decoding; this cuts the buffer to the bytes really
    // written.
    out.resize(*decoded);
    return BinaryData(out.data(), out.size());
}

namespace {

// A timestamp part is a whole decimal integer: "1.5", "0x10" or "12abc" would
// otherwise lose their tails without a word.
template <class Int>
Int timestamp_part(const std::string& text)
{
    Int result;
    const char* end = text.data() + text.size();
    // The text is passed as it stands, so a leading '+' is refused here, unlike in the number
    // literals. A value too large for Int is refused too.
    const std::from_chars_result r = std::from_chars(text.data(), end, result);
    if (text.empty() || r.ec != std::errc() || r.ptr != end)
        cannot_convert(text);
    return result;
}

// Days from 1970-01-01 to the first of `month` (1 to 12) of `year`, in the
// proleptic Gregorian calendar.
int64_t days_from_civil(int64_t year, int64_t month) noexcept
{
    // January and February count as the end of the year before, which puts the leap day last and
    // keeps it out of the month lengths.
    year -= month <= 2;
    // Rounds down for negative years too, so that year_of_era stays within 0 to 399.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    // Months count from March as 0, and the formula gives the days before each: April is (153 + 2)
    // / 5 = 31, May (306 + 2) / 5 = 61.
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era of 400 years has 146097 days, and the last term moves the origin to 1970: 1970-01-01
    // gives 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + day_of_era - 719468;
}

// Seconds since 1970 of a UTC calendar time whose fields may lie outside their
// usual ranges (month 13 is January of the next year, second 60 the next
// minute). Every field is a 32-bit value, so the 64-bit sums cannot overflow.
int64_t seconds_since_epoch(const int (&fields)[6]) noexcept
{
    const int64_t months = int64_t(fields[1]) - 1;
    // Division rounding down: month 0 gives months = -1 and a shift of -1, hence December of the
    // year before; month 13 gives a shift of 1 and month 1.
    const int64_t year_shift = months >= 0 ? months / 12 : (months - 11) / 12;
    const int64_t days = days_from_civil(int64_t(fields[0]) + year_shift, months - year_shift * 12 + 1) +
                         int64_t(fields[2]) - 1;
    return days * 86400 + int64_t(fields[3]) * 3600 + int64_t(fields[4]) * 60 + int64_t(fields[5]);
}

} // namespace

Timestamp parse_timestamp(const std::vector<std::string>& parts)
{
    constexpr int64_t nanos_per_second = 1'000'000'000;
    const auto checked_nanoseconds = [](int32_t ns) {
        if (ns <= -nanos_per_second || ns >= nanos_per_second)
            throw std::runtime_error("The nanoseconds of a Timestamp must be less than one second.");
        return ns;
    };
    // Seconds and nanoseconds since 1970. Their signs must agree, with zero going with either: 0
    // and -5 is accepted, 1 and -1 is refused.
    if (parts.size() == 2) {
        const int64_t seconds = timestamp_part<int64_t>(parts[0]);
        const int32_t nanoseconds = checked_nanoseconds(timestamp_part<int32_t>(parts[1]));
        if ((seconds >= 0 && nanoseconds >= 0) || (seconds <= 0 && nanoseconds <= 0))
            return Timestamp(seconds, nanoseconds);
        throw std::runtime_error("Invalid timestamp format");
    }
    if (parts.size() != 6 && parts.size() != 7)
        throw std::runtime_error("Unexpected timestamp format.");
    // Year, month, day, hour, minute and second, in the order seconds_since_epoch reads them.
    int fields[6];
    for (size_t i = 0; i < 6; ++i)
        fields[i] = timestamp_part<int>(parts[i]);
    if (fields[0] < 1900)
        throw std::logic_error("Conversion of dates before 1900 is not supported.");
    int64_t seconds = seconds_since_epoch(fields);
    int32_t nanoseconds = 0;
    if (parts.size() == 7) {
        nanoseconds = checked_nanoseconds(timestamp_part<int32_t>(parts[6]));
        // A calendar time gives its fraction forward from the second, so a negative one is refused
        // here though the two-part form allows it.
        if (nanoseconds < 0)
            throw std::logic_error("The nanoseconds of a Timestamp cannot be negative.");
        // A Timestamp keeps both parts of one sign, so an instant before 1970
        // counts its whole seconds towards zero: 23:59:58.5 on 1969-12-31 is
        // -1.5 s, that is -1 s and -0.5e9 ns.
        if (seconds < 0 && nanoseconds > 0) {
            // Adding one second and taking it off the nanoseconds leaves the instant unchanged:
            // 23:59:59.25 on 1969-12-31 goes from -1 s and 250000000 ns to 0 s and -750000000 ns.
            seconds += 1;
            nanoseconds = int32_t(nanoseconds - nanos_per_second);
        }
    }
    return Timestamp(seconds, nanoseconds);
}

} // namespace ombix::parser
