#ifndef OMBIX_PARSER_GRAMMAR_HPP
#define OMBIX_PARSER_GRAMMAR_HPP

#include "core/parser/parse_error.hpp"
#include "core/parser/parse_state.hpp"
#include "core/parser/parser.hpp"

#include <tao/pegtl.hpp>

#include <cstdint>

// The query language as PEGTL rules. Only space and tab are blanks; keywords
// match ASCII letters in either case. The reported position of an error is
// where the committed rule (must<>) gave up: an ordered choice rewinds every
// alternative but its last, so the failure of a comparison is reported after
// the part of it that matched.
//
// Which rules carry actions, and so which texts become tree nodes, is decided
// in parse_actions.hpp; rules here are named for those actions.

namespace ombix::parser::grammar {

using namespace tao::pegtl;

// Throws the ParseError of `message` at the input's position. PEGTL counts
// columns from 1; errors count them from 0, like byte offsets.
template <class Input>
[[noreturn]] void raise_parse_error(const Input& in, const char* message, Expected expected = Expected::nothing)
{
    position where = in.position();
    --where.column;
    throw ParseError(message, where, expected);
}

// Keyword `Str` (case-insensitive) not followed by a letter, digit or "_".
template <class Str>
struct word : seq<Str, not_at<identifier_other>> {
};

// Matches R and puts the input back where it was when R fails, whether or not
// R carries an action: errors raised after R report the same position in a
// look-ahead (where actions are off) as in the real match.
template <class R>
struct rewind_on_failure {
    using rule_t = rewind_on_failure;
    using subs_t = type_list<R>;

    template <apply_mode A, rewind_mode, template <class...> class Action, template <class...> class Control,
              class Input, class... States>
    static bool match(Input& in, States&&... st)
    {
        auto m = in.template mark<rewind_mode::required>();
        return m(Control<R>::template match<A, rewind_mode::active, Action, Control>(in, st...));
    }
};

// Matches R one nesting level deeper (the body of a group or a sub-query).
// The grammar recurses only here, so the cap bounds the stack.
template <class R>
struct nested {
    using rule_t = nested;
    using subs_t = type_list<R>;

    template <apply_mode A, rewind_mode M, template <class...> class Action, template <class...> class Control,
              class Input>
    static bool match(Input& in, ParseState& state)
    {
        if (state.depth == max_nesting_depth)
            raise_parse_error(in, "Too many nested parentheses or subqueries.");
        ++state.depth;
        bool matched = Control<R>::template match<A, M, Action, Control>(in, state);
        --state.depth;
        return matched;
    }
};

// An R that must match wherever there is input left; at the end of the text
// it fails quietly so that the enclosing rule reports the missing end.
template <class R>
struct required_unless_end : seq<not_at<eof>, must<R>> {
};

struct blanks : star<blank> {
};

// --- Strings ---

// One UTF-8 character from U+0020 to U+10FFFF. Surrogates written in three
// bytes pass; stray or missing continuation bytes and overlong forms do not.
struct string_char {
    using rule_t = string_char;
    using subs_t = empty_list;

    template <class Input>
    static bool match(Input& in)
    {
        const size_t available = in.size(4);
        if (available == 0)
            return false;
        const auto* p = reinterpret_cast<const unsigned char*>(in.current());
        size_t length;
        uint32_t code_point;
        uint32_t min;
        if (p[0] < 0x80) {
            if (p[0] < 0x20)
                return false;
            in.bump_in_this_line(1);
            return true;
        }
        if ((p[0] & 0xE0) == 0xC0) {
            length = 2;
            code_point = p[0] & 0x1F;
            min = 0x80;
        }
        else if ((p[0] & 0xF0) == 0xE0) {
            length = 3;
            code_point = p[0] & 0x0F;
            min = 0x800;
        }
        else if ((p[0] & 0xF8) == 0xF0) {
            length = 4;
            code_point = p[0] & 0x07;
            min = 0x10000;
        }
        else {
            return false;
        }
        if (available < length)
            return false;
        for (size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            code_point = (code_point << 6) | (p[i] & 0x3F);
        }
        if (code_point < min || code_point > 0x10FFFF)
            return false;
        in.bump_in_this_line(length);
        return true;
    }
};

struct escaped : sor<one<'"', '\'', '/', '0', '\\', 'b', 'f', 'n', 'r', 't'>,
                     seq<one<'u'>, must<xdigit, xdigit, xdigit, xdigit>>> {
};
struct escape : seq<one<'\\'>, must<escaped>> {
};
template <char Quote>
struct string_content : rewind_on_failure<until<at<one<Quote>>, sor<escape, required_unless_end<string_char>>>> {
};
struct dq_string_content : string_content<'"'> {
};
struct sq_string_content : string_content<'\''> {
};
// `any` takes the closing quote, in front of which the content stopped.
struct dq_string : seq<one<'"'>, must<dq_string_content>, any> {
};
struct sq_string : seq<one<'\''>, must<sq_string_content>, any> {
};

// --- Numbers and timestamps ---

struct number_body : sor<seq<plus<digit>, one<'.'>, star<digit>>, seq<star<digit>, one<'.'>, plus<digit>>,
                         seq<one<'0'>, one<'x', 'X'>, plus<xdigit>>, plus<digit>> {
};
struct number : seq<opt<one<'-'>>, number_body> {
};
struct first_timestamp_part : seq<opt<one<'-'>>, number_body> {
};
struct timestamp_part : seq<opt<one<'-'>>, number_body> {
};
// "T" is the only case-sensitive letter of the language.
struct timestamp_seconds : seq<one<'T'>, first_timestamp_part, one<':'>, timestamp_part> {
};
struct timestamp_date
    : seq<first_timestamp_part, one<'-'>, timestamp_part, one<'-'>, timestamp_part, one<'@'>, timestamp_part,
          one<':'>, timestamp_part, one<':'>, timestamp_part, opt<one<':'>, timestamp_part>> {
};

// --- Other literals ---

struct argument_index : plus<digit> {
};
struct argument : seq<one<'$'>, argument_index> {
};
struct true_value : word<TAO_PEGTL_ISTRING("TRUE")> {
};
struct false_value : word<TAO_PEGTL_ISTRING("FALSE")> {
};
struct null_value : sor<word<TAO_PEGTL_ISTRING("NULL")>, word<TAO_PEGTL_ISTRING("NIL")>> {
};
struct b64_allowed : sor<alnum, one<'+', '/', '='>> {
};
struct b64_content : until<at<one<'"'>>, required_unless_end<b64_allowed>> {
};
struct base64 : seq<one<'B', 'b'>, string<'6', '4'>, one<'"'>, must<b64_content>, one<'"'>> {
};

// --- Key paths ---

struct identifier_start : sor<alpha, one<'_', '$'>> {
};
struct identifier_rest : sor<alnum, one<'_', '$', '-'>> {
};
struct identifier : seq<identifier_start, star<identifier_rest>> {
};
struct links_keyword : seq<one<'@'>, word<TAO_PEGTL_ISTRING("LINKS")>> {
};
struct backlink_step : seq<links_keyword, one<'.'>, identifier, one<'.'>, identifier> {
};
struct key_path_step : sor<backlink_step, identifier> {
};
struct key_path_body : seq<key_path_step, star<one<'.'>, key_path_step>> {
};
struct key_path : key_path_body {
};

// --- Collection operators ---

struct key_path_prefix : key_path_body {
};
struct key_path_suffix : key_path_body {
};
struct min_op : TAO_PEGTL_ISTRING("MIN") {
};
struct max_op : TAO_PEGTL_ISTRING("MAX") {
};
struct sum_op : TAO_PEGTL_ISTRING("SUM") {
};
struct avg_op : TAO_PEGTL_ISTRING("AVG") {
};
struct aggregate_op : seq<string<'.', '@'>, sor<min_op, max_op, sum_op, avg_op>, one<'.'>> {
};
struct count_suffix : seq<string<'.', '@'>, word<TAO_PEGTL_ISTRING("COUNT")>> {
};
struct size_suffix : seq<string<'.', '@'>, word<TAO_PEGTL_ISTRING("SIZE")>> {
};
struct backlink_count_op : seq<links_keyword, sor<count_suffix, size_suffix>> {
};
struct count_op : count_suffix {
};
struct size_op : size_suffix {
};
// Clears the pieces a failed alternative of an earlier operand may have left.
struct collection_operator_start : success {
};
struct collection_operator
    : seq<collection_operator_start,
          sor<seq<key_path_prefix, aggregate_op, key_path_suffix>,
              seq<opt<key_path_prefix, one<'.'>>, backlink_count_op>, seq<key_path_prefix, sor<count_op, size_op>>>> {
};

// --- Predicates ---

struct pred;

struct subquery_path : key_path_body {
};
struct subquery_variable : seq<one<'$'>, identifier_start, star<identifier_rest>> {
};
struct subquery_head : seq<word<TAO_PEGTL_ISTRING("SUBQUERY")>, blanks, one<'('>, blanks, subquery_path, blanks,
                           one<','>, blanks, subquery_variable, blanks, one<','>> {
};

struct operand;

struct case_option : seq<one<'['>, one<'c', 'C'>, one<']'>> {
};
template <class Op>
struct with_case_option : seq<Op, blanks, opt<case_option>> {
};

struct contains_op : word<TAO_PEGTL_ISTRING("CONTAINS")> {
};
struct begins_with_op : word<TAO_PEGTL_ISTRING("BEGINSWITH")> {
};
struct ends_with_op : word<TAO_PEGTL_ISTRING("ENDSWITH")> {
};
struct like_op : word<TAO_PEGTL_ISTRING("LIKE")> {
};
struct string_operator : with_case_option<sor<contains_op, begins_with_op, ends_with_op, like_op>> {
};
struct not_equal_op : sor<string<'!', '='>, string<'<', '>'>> {
};
struct less_equal_op : sor<string<'<', '='>, string<'=', '<'>> {
};
struct less_op : one<'<'> {
};
struct greater_equal_op : sor<string<'>', '='>, string<'=', '>'>> {
};
struct greater_op : one<'>'> {
};
struct equal_op : sor<string<'=', '='>, one<'='>> {
};
struct in_op : word<TAO_PEGTL_ISTRING("IN")> {
};
struct symbolic_operator : sor<with_case_option<not_equal_op>, less_equal_op, less_op, greater_equal_op,
                               greater_op, with_case_option<equal_op>, with_case_option<in_op>> {
};
struct comparison_operator : sor<string_operator, symbolic_operator> {
};

struct comparison : seq<operand, blanks, comparison_operator, blanks, operand> {
};

struct any_keyword : sor<word<TAO_PEGTL_ISTRING("ANY")>, word<TAO_PEGTL_ISTRING("SOME")>> {
};
struct all_keyword : word<TAO_PEGTL_ISTRING("ALL")> {
};
struct none_keyword : word<TAO_PEGTL_ISTRING("NONE")> {
};
struct quantifier : sor<any_keyword, all_keyword, none_keyword> {
};
// Every operand but a sub-query, which adds nothing: a text that starts one
// starts a key path too. Without it the look-ahead below never recurses.
struct operand_start : sor<dq_string, sq_string, timestamp_seconds, timestamp_date, number, argument, true_value,
                           false_value, null_value, base64, collection_operator, key_path> {
};
// The quantified form is tried before the plain comparison. Its key path would
// start a comparison in the tree before the form can fail (on "ANY IN 'x'",
// for example), so it is first matched without actions.
struct quantified_comparison
    : seq<at<quantifier, plus<blank>, key_path_body, blanks, comparison_operator, blanks, operand_start>, quantifier,
          plus<blank>, key_path, blanks, comparison_operator, blanks, operand> {
};

struct not_prefix : sor<one<'!'>, word<TAO_PEGTL_ISTRING("NOT")>> {
};
struct and_operator : seq<blanks, sor<string<'&', '&'>, word<TAO_PEGTL_ISTRING("AND")>>, blanks> {
};
struct or_operator : seq<blanks, sor<string<'|', '|'>, word<TAO_PEGTL_ISTRING("OR")>>, blanks> {
};

struct group_open : one<'('> {
};
struct end_pred_group : one<')'> {
};
struct group : seq<group_open, must<nested<pad<pred, blank>>>, must<end_pred_group>> {
};
struct true_predicate : word<TAO_PEGTL_ISTRING("TRUEPREDICATE")> {
};
struct false_predicate : word<TAO_PEGTL_ISTRING("FALSEPREDICATE")> {
};
struct simple_predicate : sor<group, true_predicate, false_predicate, quantified_comparison, comparison> {
};

// --- SORT and DISTINCT ---

struct ascending : sor<word<TAO_PEGTL_ISTRING("ASCENDING")>, word<TAO_PEGTL_ISTRING("ASC")>> {
};
struct descending : sor<word<TAO_PEGTL_ISTRING("DESCENDING")>, word<TAO_PEGTL_ISTRING("DESC")>> {
};
struct ordering_key_path : key_path_body {
};
struct sort_head : seq<word<TAO_PEGTL_ISTRING("SORT")>, blanks, one<'('>> {
};
struct sort_key : seq<blanks, ordering_key_path, plus<blank>, sor<ascending, descending>, blanks> {
};
struct sort_clause : seq<sort_head, sort_key, star<one<','>, sort_key>, one<')'>> {
};
struct distinct_head : seq<word<TAO_PEGTL_ISTRING("DISTINCT")>, blanks, one<'('>> {
};
struct distinct_key : seq<blanks, ordering_key_path, blanks> {
};
struct distinct_clause : seq<distinct_head, distinct_key, star<one<','>, distinct_key>, one<')'>> {
};
struct ordering_clause : seq<blanks, sor<sort_clause, distinct_clause>, blanks> {
};

// One simple predicate with its prefix and ordering clauses.
struct pred_term : seq<opt<not_prefix>, blanks, simple_predicate, blanks, star<ordering_clause>> {
};
// The operators of a chain are read in a loop rather than by recursing into
// the rest of the chain, so long generated chains need no stack. The tree's
// shape comes from the actions, not from this rule structure.
struct pred_chain : star<sor<seq<and_operator, must<pred_term>>, seq<or_operator, must<pred_term>>>> {
};
struct pred : seq<pred_term, pred_chain> {
};

// The first term is not committed: when it fails, the whole sub-query fails
// and the text is read as a key path, which fails at the next committed rule.
struct subquery_body : seq<blanks, pred_term, pred_chain, blanks, one<')'>, blanks, sor<count_suffix, size_suffix>> {
};
struct subquery : seq<subquery_head, nested<subquery_body>> {
};

struct operand : sor<dq_string, sq_string, timestamp_seconds, timestamp_date, number, argument, true_value,
                     false_value, null_value, base64, collection_operator, subquery, key_path> {
};

struct query : seq<must<pred>, must<eof>> {
};

} // namespace ombix::parser::grammar

#endif
