#ifndef OMBIX_PARSER_PARSE_ERROR_HPP
#define OMBIX_PARSER_PARSE_ERROR_HPP

#include <tao/pegtl/parse_error.hpp>
#include <tao/pegtl/position.hpp>

#include <string>

namespace ombix::parser {

/// What the grammar could have read where a syntax error was found.
enum class Expected {
    nothing,             // no particular text (an error that is not about a token)
    predicate_part,      // by what comes before: a predicate, an operator or an operand
    end_of_predicate,    // AND, OR, SORT, DISTINCT or the end of the text
    closing_parenthesis, // ")" or a further AND or OR
    closing_quote,       // the end of a string
    escape,              // the character after a backslash in a string
    hex_digits,          // the four digits of "\u"
    base64,              // base64 text up to the closing quote
    string_character,    // a printable character inside a string
};

/// A syntax error in a query string. Catchable as tao::pegtl::parse_error,
/// with the one position at which it was raised; what() reads
/// "<query>:<line>:<column>(<byte offset>): <message>", the column and byte
/// offset counted from 0, followed on the next lines by what was found there
/// and what could stand there, then the line of the query with a caret under
/// the place (long lines cut around it).
class ParseError : public tao::pegtl::parse_error {
public:
    ParseError(const char* message, const tao::pegtl::position& where, Expected expected = Expected::nothing);

    const char* what() const noexcept override
    {
        return m_what.c_str();
    }

private:
    std::string m_what;
};

} // namespace ombix::parser

#endif
