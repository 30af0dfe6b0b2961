/*
 * Turns a query string into a ParsedQuery by running the PEGTL grammar over it, while the actions
 * build the predicate tree and collect the orderings through a ParseState. When a committed rule
 * fails, PEGTL calls raise in the control class, which picks the message and the Expected value
 * from the rule's type and throws. On success, parse() moves the tree and the orderings into the
 * result.
 */
#include "core/parser/parser.hpp"

#include "core/parser/grammar.hpp"
#include "core/parser/parse_actions.hpp"
#include "core/parser/parse_state.hpp"

#include <tao/pegtl.hpp>

#include <string_view>
#include <type_traits>
#include <utility>

namespace ombix::parser {

namespace {

namespace pegtl = tao::pegtl;

// What could stand where the committed rule `Rule` failed.
template <class Rule>
constexpr Expected expected_for()
{
    using namespace grammar;
    // The choice is made at compile time for each rule. A rule not listed gets predicate_part,
    // whose wording is worked out later from the text before the error.
    if constexpr (std::is_same_v<Rule, string_char>)
        return Expected::string_character;
    else if constexpr (std::is_same_v<Rule, eof>)
        return Expected::end_of_predicate;
    else if constexpr (std::is_same_v<Rule, end_pred_group>)
        return Expected::closing_parenthesis;
    else if constexpr (std::is_same_v<Rule, dq_string_content> || std::is_same_v<Rule, sq_string_content>)
        return Expected::closing_quote;
    else if constexpr (std::is_same_v<Rule, escaped>)
        return Expected::escape;
    else if constexpr (std::is_same_v<Rule, xdigit>)
        return Expected::hex_digits;
    else if constexpr (std::is_same_v<Rule, b64_content> || std::is_same_v<Rule, b64_allowed>)
        return Expected::base64;
    else
        return Expected::predicate_part;
}

// PEGTL's normal control, raising ParseError with the message of the
// committed rule that failed.
template <class Rule>
struct error_message_control : pegtl::normal<Rule> {
    static constexpr const char* message = std::is_same_v<Rule, grammar::string_char>
                                               ? "Invalid characters in string constant."
                                               : "Invalid predicate.";

    template <class Input, class... States>
    [[noreturn]] static void raise(const Input& in, States&&...)
    {
        grammar::raise_parse_error(in, message, expected_for<Rule>());
    }
};

} // namespace

ParsedQuery parse(const std::string& query)
{
    // The state keeps a pointer to root, so root must stay in place until parsing ends.
    Predicate root(Predicate::Kind::And);
    ParseState state(root);
    // The query itself is the source name, so every message starts with it.
    pegtl::memory_input<pegtl::tracking_mode::eager, pegtl::eol::lf_crlf, std::string_view> in(query, query);
    pegtl::parse<grammar::query, action, error_message_control>(in, state);

    ParsedQuery result;
    // A lone predicate is taken out of the root group: "a == 1" yields the comparison itself,
    // while "a == 1 AND b == 2" keeps the And with two children.
    if (root.kind == Predicate::Kind::And && root.children.size() == 1)
        result.predicate = std::move(root.children.front());
    else
        result.predicate = std::move(root);
    result.orderings = std::move(state.orderings);
    return result;
}

} // namespace ombix::parser
