#include "core/parser/parser_utils.hpp"

#include "core/table/table.hpp"

#include <cstddef>
#include <cstdint>

namespace ombix::parser {

namespace {

template <size_t N>
const char* name_at(const char* const (&names)[N], int32_t code, const char* otherwise) noexcept
{
    return code >= 0 && size_t(code) < N ? names[code] : otherwise;
}

} // namespace

const char* data_type_name(DataType type) noexcept
{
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
        begin = dot + 1;
    }
    return pieces;
}

std::string_view printable_type_name(std::string_view name) noexcept
{
    constexpr std::string_view prefix = "class_";
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix)
        return name.substr(prefix.size());
    return name;
}

std::string_view printable_table_name(const Table& table) noexcept
{
    return printable_type_name(table.get_name());
}

} // namespace ombix::parser
