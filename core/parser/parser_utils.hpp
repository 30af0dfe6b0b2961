#ifndef OMBIX_PARSER_PARSER_UTILS_HPP
#define OMBIX_PARSER_PARSER_UTILS_HPP

#include "core/data_type.hpp"
#include "core/parser/predicate.hpp"

#include <string>
#include <string_view>
#include <vector>

// Names the query language's messages use for types, collection operators
// and quantifiers, and the splitting of key paths. No state.

namespace ombix {

class StringData;
class BinaryData;
class Timestamp;
class Table;

namespace parser {

/// "Int", "Bool", "String", "Binary", "Table", "Mixed", "DateTime",
/// "Timestamp", "Float", "Double", "Link", "LinkList"; "type_Unknown" for
/// every other code (3, 11, BackLink and anything out of range).
const char* data_type_name(DataType type) noexcept;

/// "NONE", "@min", "@max", "@avg", "@sum", "@count", "@size" (for both
/// sizes), "@links.@count"; empty for a value out of range.
const char* collection_operator_name(Expression::KeyPathOp op) noexcept;

/// "ANY", "ALL", "NONE"; empty for Unspecified or a value out of range.
const char* quantifier_name(Predicate::Quantifier quantifier) noexcept;

/// The name of a compared value type in messages. There is deliberately no
/// name for integers.
template <class T>
const char* type_name_of() noexcept;
template <>
inline const char* type_name_of<bool>() noexcept
{
    return "Bool";
}
template <>
inline const char* type_name_of<float>() noexcept
{
    return "Float";
}
template <>
inline const char* type_name_of<double>() noexcept
{
    return "Double";
}
template <>
inline const char* type_name_of<StringData>() noexcept
{
    return "String";
}
template <>
inline const char* type_name_of<BinaryData>() noexcept
{
    return "Binary";
}
template <>
inline const char* type_name_of<Timestamp>() noexcept
{
    return "Timestamp";
}

/// The pieces between the dots of `key_path`, kept as they are: "a..b" gives
/// "a", "", "b" and ".a" gives "", "a", but a final dot adds no empty piece
/// ("a." gives "a", "." gives ""), and "" gives none.
std::vector<std::string> split_key_path(std::string_view key_path);

/// `name` without the object store's "class_" prefix; a name that is only the
/// prefix, or does not start with it, is returned whole. The result views the
/// same characters.
std::string_view printable_type_name(std::string_view name) noexcept;

/// The table's name (empty outside a group) as `printable_type_name` prints it.
std::string_view printable_table_name(const Table& table) noexcept;

} // namespace parser

namespace query_builder {

/// Throws std::runtime_error "Predicate error: comparison of type '%1' with
/// result of '%2' is not supported." (`type_name`, the operator's name).
[[noreturn]] void throw_unsupported_operand(const char* type_name, parser::Expression::KeyPathOp op);
/// The refusal of a collection operator asked for an operand of type T.
template <class T, parser::Expression::KeyPathOp Op>
[[noreturn]] void throw_unsupported_operand()
{
    throw_unsupported_operand(parser::type_name_of<T>(), Op);
}
/// Throws std::runtime_error "Predicate error: comparison of type '%1' with
/// result of a subquery count is not supported." with T's name.
[[noreturn]] void throw_unsupported_subquery_operand(const char* type_name);
template <class T>
[[noreturn]] void throw_unsupported_subquery_operand()
{
    throw_unsupported_subquery_operand(parser::type_name_of<T>());
}

} // namespace query_builder
} // namespace ombix

#endif
