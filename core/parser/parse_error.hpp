#ifndef OMBIX_PARSER_PARSE_ERROR_HPP
#define OMBIX_PARSER_PARSE_ERROR_HPP

#include <tao/pegtl/parse_error.hpp>
#include <tao/pegtl/position.hpp>

#include <string>

namespace ombix::parser {

/// A syntax error in a query string. Catchable as tao::pegtl::parse_error,
/// with the one position at which it was raised; what() reads
/// "<query>:<line>:<column>(<byte offset>): <message>", the column and byte
/// offset counted from 0.
class ParseError : public tao::pegtl::parse_error {
public:
    ParseError(const char* message, const tao::pegtl::position& where);

    const char* what() const noexcept override
    {
        return m_what.c_str();
    }

private:
    std::string m_what;
};

} // namespace ombix::parser

#endif
