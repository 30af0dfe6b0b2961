/*
 * Turns values, column names and link paths into the pieces of a query's predicate text. The
 * printers quote bytes that can stand in the text as they are and fall back to Base64 for the
 * others. SerialisationState adds the names: it prefixes a column with the innermost sub-query
 * variable and picks fresh variables that clash neither with those in use nor with a column.
 */
#include "core/query/query_description.hpp"

#include "core/query/query_link_map.hpp"
#include "core/table/table.hpp"
#include "core/util/base64.hpp"

#include <algorithm>
#include <array>

namespace ombix {

namespace util::serializer {

const std::string value_separator = ".";

namespace {

struct ValidBytes {
    std::array<bool, 256> valid{};
    ValidBytes() noexcept
    {
        for (int c = 0; c < 256; ++c)
            valid[size_t(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // The double quote, the single quote, the backslash, control characters and bytes above
        // 127 are left out. As the double quote is among them, quoted text cannot end early.
        for (char c : std::string_view(" {|}~:;<=>?@!#$%&()*+,-./[]^_`"))
            valid[uint8_t(c)] = true;
    }
};

std::string print_bytes(const char* data, size_t size)
{
    // Empty input has no invalid byte, so it gives a pair of quotes and stays distinct from NULL,
    // which the callers handle before they come here.
    if (!contains_invalids(StringData(data, size))) {
        std::string out;
        out.reserve(size + 2);
        out += '"';
        out.append(data, size);
        out += '"';
        return out;
    }
    // The encoder writes a terminating zero after the text.
    std::string buffer(base64_encoded_size(size) + 1, '\0');
    const size_t n = base64_encode(data, size, buffer.data(), buffer.size());
    buffer.resize(n);
    return "B64\"" + buffer + "\"";
}

} // namespace

bool contains_invalids(StringData text) noexcept
{
    // Built once at the first call and only read afterwards. The uint8_t index matters where char
    // is signed: a byte such as 0xE9 would otherwise give a negative index.
    static const ValidBytes table;
    const char* p = text.data();
    return std::any_of(p, p + text.size(), [](char c) { return !table.valid[uint8_t(c)]; });
}

std::string print_value(StringData value)
{
    if (value.is_null())
        return "NULL";
    return print_bytes(value.data(), value.size());
}

std::string print_value(BinaryData value)
{
    if (value.is_null())
        return "NULL";
    return print_bytes(value.data(), value.size());
}

std::string print_value(bool value)
{
    return value ? "true" : "false";
}

std::string print_value(null)
{
    return "NULL";
}

std::string print_value(Timestamp value)
{
    return "T" + std::to_string(value.get_seconds()) + ":" + std::to_string(value.get_nanoseconds());
}

std::string print_value(RowIndex value)
{
    if (value.is_null())
        return "NULL";
    throw SerialisationError("Serialisation of object comparisons is not supported");
}

} // namespace util::serializer

std::string SerialisationState::get_variable_name(const Table* table) const
{
    std::string prefix = "$";
    char letter = 'x';
    for (;;) {
        std::string candidate = prefix + letter;
        const bool in_use = std::find(m_subquery_variables.begin(), m_subquery_variables.end(), candidate) !=
                            m_subquery_variables.end();
        if (!in_use && (!table || table->get_column_index(candidate) == Table::npos))
            return candidate;
        // Steps through the alphabet and wraps from z to a. Back at x all 26 letters have been
        // tried, so the prefix grows and the next candidate after $w is $xx.
        letter = char('a' + (letter + 1 - 'a') % 26);
        if (letter == 'x')
            prefix += 'x';
    }
}

std::string SerialisationState::get_column_name(const Table& table, size_t col) const
{
    const ColumnSpec& spec = table.get_spec();
    if (col < spec.get_public_column_count())
        return std::string(spec.get_column_name(col));
    // Backlink columns lie behind the public ones and have no name of their own, so the text is
    // built from the table and column the links come from.
    if (col < spec.get_column_count() && spec.get_column_type(col) == col_type_BackLink) {
        const Table* origin = table.get_link_target_table(col);
        const size_t origin_col = spec.get_backlink_origin_column(col);
        if (origin)
            return "@links" + util::serializer::value_separator + std::string(origin->get_name()) +
                   util::serializer::value_separator + std::string(origin->get_column_name(origin_col));
    }
    return {};
}

std::string SerialisationState::describe_column(const Table* table, size_t col) const
{
    if (!table || col == Table::npos)
        return {};
    std::string out;
    if (!m_subquery_variables.empty())
        out = m_subquery_variables.back() + util::serializer::value_separator;
    return out + get_column_name(*table, col);
}

std::string SerialisationState::describe_columns(const LinkMap& link_map, size_t col)
{
    std::string out;
    if (!m_subquery_variables.empty())
        out = m_subquery_variables.back();
    if (link_map.link_count() > 0) {
        if (!out.empty())
            out += util::serializer::value_separator;
        out += link_map.describe(*this);
    }
    const Table* target = link_map.target_table();
    if (col != Table::npos && target) {
        // A separator is added only between parts that exist, so a direct column outside a
        // sub-query is just its name.
        if (!out.empty())
            out += util::serializer::value_separator;
        out += get_column_name(*target, col);
    }
    return out;
}

} // namespace ombix
