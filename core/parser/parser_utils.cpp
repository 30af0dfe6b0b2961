/*
 * Supplies the wording for the query language's messages, splits dotted key paths and throws the
 * errors for unsupported operands. The three enum-to-name functions share one bounds-checked table
 * lookup, so each table must stay in the order of its enum's numeric values.
 */
#include "core/parser/parser_utils.hpp"

#include "core/table/table.hpp"
#include "core/util/format.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace ombix::parser {

namespace {

// N comes from the table itself, so the bound follows its length: with the four quantifier names,
// code 3 gives "NONE", while 4 or -1 gives otherwise.
template <size_t N>
const char* name_at(const char* const (&names)[N], int32_t code, const char* otherwise) noexcept
{
    return code >= 0 && size_t(code) < N ? names[code] : otherwise;
}

} // namespace

const char* data_type_name(DataType type) noexcept
{
    // The fillers at 3 and 11 keep the later names in position, such as "Link" at 12.
    static const char* const names[] = {"Int",    "Bool",         "String", "type_Unknown", "Binary",
                                        "Table",  "Mixed",        "DateTime", "Timestamp",  "Float",
                                        "Double", "type_Unknown", "Link",   "LinkList"};
    return name_at(names, int32_t(type), "type_Unknown");
}

const char* collection_operator_name(Expression::KeyPathOp op) noexcept
{
    static const char* const names[] = {"NONE",   "@min",  "@max",  "@avg",         "@sum",
                                        "@count", "@size", "@size", "@links.@count"};
    return name_at(names, int32_t(op), "");
}

const char* quantifier_name(Predicate::Quantifier quantifier) noexcept
{
    static const char* const names[] = {"", "ANY", "ALL", "NONE"};
    return name_at(names, int32_t(quantifier), "");
}

std::vector<std::string> split_key_path(std::string_view key_path)
{
    std::vector<std::string> pieces;
    size_t begin = 0;
    while (begin < key_path.size()) {
        size_t dot = key_path.find('.', begin);
        if (dot == std::string_view::npos)
            dot = key_path.size();
        pieces.emplace_back(key_path.substr(begin, dot - begin));
        // Stepping past the dot is what drops a final empty piece: for "a." begin becomes 2, the
        // size, and the loop ends. Without a further dot, begin passes the size and ends it too.
        begin = dot + 1;
    }
    return pieces;
}

std::string_view printable_type_name(std::string_view name) noexcept
{
    constexpr std::string_view prefix = "class_";
    // The strict comparison keeps a bare "class_" from turning into an empty name.
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix)
        return name.substr(prefix.size());
    return name;
}

std::string_view printable_table_name(const Table& table) noexcept
{
    return printable_type_name(table.get_name());
}

} // namespace ombix::parser

namespace ombix::query_builder {

// For "String" and Sum the message speaks of type 'String' and the result of '@sum'.
void throw_unsupported_operand(const char* type_name, parser::Expression::KeyPathOp op)
{
    throw std::runtime_error(util::format("Predicate error: comparison of type '%1' with result of '%2' is not supported.",
                                          {type_name, parser::collection_operator_name(op)}));
}

// A sub-query count is named in fixed words, so no operator is passed.
void throw_unsupported_subquery_operand(const char* type_name)
{
    throw std::runtime_error(util::format(
        "Predicate error: comparison of type '%1' with result of a subquery count is not supported.", {type_name}));
}

} // namespace ombix::query_builder
