#ifndef OMBIX_PARSER_PARSER_HPP
#define OMBIX_PARSER_PARSER_HPP

#include "core/parser/parse_error.hpp"
#include "core/parser/predicate.hpp"

#include <cstddef>
#include <string>

namespace ombix::parser {

/// Groups and sub-queries nested deeper than this are refused with a
/// ParseError, so that a generated query cannot exhaust the stack. Chains of
/// AND and OR are not limited.
constexpr size_t max_nesting_depth = 100;

/// Parses one query: a predicate of comparisons, TRUEPREDICATE and
/// FALSEPREDICATE joined by AND, OR, NOT and parentheses, with SORT and
/// DISTINCT clauses after any simple predicate. AND binds tighter than OR.
/// Knows nothing of tables or argument values. Throws ParseError for any
/// syntax error; never returns a partial result. Safe to call from any
/// number of threads at once.
ParsedQuery parse(const std::string& query);

} // namespace ombix::parser

#endif
