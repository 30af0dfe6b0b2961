#ifndef OMBIX_QUERY_DESCRIPTION_HPP
#define OMBIX_QUERY_DESCRIPTION_HPP

#include "core/query/row_index.hpp"
#include "core/timestamp.hpp"
#include "core/util/binary_data.hpp"
#include "core/util/null.hpp"
#include "core/util/string_data.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

// Pieces of the predicate text a query gives of itself: the description state
// with its sub-query variables, column names, and value printers. Texts are
// never escaped: a string with a byte outside the allowed set is written in
// its Base64 form.

namespace ombix {

class LinkMap;
class Table;

/// The query cannot be written as text.
class SerialisationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace util::serializer {

/// Separator of the parts of a column path.
extern const std::string value_separator;

/// True when some byte is neither an ASCII letter or digit nor one of
/// " {|}~:;<=>?@!#$%&()*+,-./[]^_`".
bool contains_invalids(StringData text) noexcept;

/// "NULL" for null; else the bytes in double quotes, or B64"..." when invalid.
std::string print_value(StringData value);
std::string print_value(BinaryData value);
std::string print_value(bool value);
std::string print_value(null);
/// "T<seconds>:<nanoseconds>"; null is not tested.
std::string print_value(Timestamp value);
/// "NULL" for the null link; throws SerialisationError "Serialisation of
/// object comparisons is not supported" for a row, attached or not.
std::string print_value(RowIndex value);

} // namespace util::serializer

/// State of one description: the variables of the enclosing sub-queries,
/// innermost last.
class SerialisationState {
public:
    std::vector<std::string> m_subquery_variables;

    /// A variable name ($x, $y, $z, $a, ... $w, $xx, ...) neither in use nor a
    /// column name of `table` (which may be null); the list is not changed.
    std::string get_variable_name(const Table* table) const;
    /// The name of column `col` of `table`; for a backlink column
    /// "@links.<origin table>.<origin column>".
    std::string get_column_name(const Table& table, size_t col) const;
    /// Column text of a condition node: the innermost variable and "." when in
    /// a sub-query, then the column name; empty without a table or for npos.
    std::string describe_column(const Table* table, size_t col) const;
    /// Column text of an operand: the innermost variable, the link path's text
    /// and the name of column `col` (npos: none) of the path's last table,
    /// joined by ".".
    std::string describe_columns(const LinkMap& link_map, size_t col);
};

} // namespace ombix

#endif
