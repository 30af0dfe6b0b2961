#include "core/parser/parse_error.hpp"

namespace ombix::parser {

ParseError::ParseError(const char* message, const tao::pegtl::position& where)
    : tao::pegtl::parse_error(message, where)
    , m_what(where.source + ':' + std::to_string(where.line) + ':' + std::to_string(where.column) + '(' +
             std::to_string(where.byte) + "): " + message)
{
}

} // namespace ombix::parser
