/*
 * Builds the text of a syntax error: position and message, a sentence on what was found and what
 * could stand there, and the query line with a caret. The ParseError constructor drives this. It
 * has found_sentence name the token at the error offset and list the alternatives, which are fixed
 * for most Expected values and judged from the preceding text for predicate_part, and then has
 * caret_lines draw the place. The helpers keep no state between calls, and query text passes
 * through shown_text before it enters the message.
 */
#include "core/parser/parse_error.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace ombix::parser {

namespace {

// Since '$', '@' and '.' belong to a word, "$0" and "a.b" are single tokens, and the end of
// "list.any" is not mistaken for the keyword ANY. The cast is needed because std::isalnum is
// undefined for negative char values.
bool is_word_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '@' || c == '.';
}

bool is_operator_char(char c)
{
    return c == '=' || c == '!' || c == '<' || c == '>' || c == '&' || c == '|';
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    // Sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words)
{
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return equals_ignoring_case(word, w); });
}

// A control character of the query, as the message shows it: a zero would end
// the message for every caller that reads it as C text, and the others would
// garble it. Tabs and line breaks stay, as the caret lines rely on them.
bool is_shown_escaped(char c)
{
    // Without the cast, UTF-8 bytes would be negative where char is signed, count as below 0x20
    // and be escaped.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F;
}

std::string shown_text(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (!is_shown_escaped(c)) {
            out += c;
            continue;
        }
        const auto u = static_cast<unsigned char>(c);
        out += "\\u00";
        out += hex[u >> 4];
        out += hex[u & 0xF];
    }
    return out;
}

// The token that starts at `at`, as the message names it.
std::string found_at(std::string_view text, size_t at)
{
    if (at >= text.size())
        return "the end of the text";
    const char c = text[at];
    if (c == '\n' || c == '\r')
        return "a line break";
    if (c == '\t')
        return "a tab";
    if (static_cast<unsigned char>(c) < 0x20)
        return "a control character";
    size_t end = at + 1;
    if (c == '\'' || c == '"') {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string. If the text ends in a backslash, end lands one past the size, and the std::min
        // below brings it back.
        while (end < text.size() && text[end] != c && text[end] != '\n')
            end += text[end] == '\\' ? 2 : 1;
        end = std::min(end + 1, text.size());
    }
    else if (is_word_char(c)) {
        while (end < text.size() && is_word_char(text[end]))
            ++end;
    }
    else if (is_operator_char(c)) {
        while (end < text.size() && is_operator_char(text[end]))
            ++end;
    }
    else {
        // The whole of a UTF-8 character.
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            ++end;
    }
    constexpr size_t longest = 24;
    // A token of 30 bytes is shown as its first 24 and three dots; one of exactly 24 is shown
    // whole.
    if (end - at > longest)
        return "'" + shown_text(text.substr(at, longest)) + "...'";
    return "'" + shown_text(text.substr(at, end - at)) + "'";
}

// What may follow the text before `at`, judged by its last token.
const char* expected_after(std::string_view text, size_t at)
{
    size_t end = std::min(at, text.size());
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    static const char* predicate = "a predicate (a comparison, NOT, TRUEPREDICATE, FALSEPREDICATE or '(')";
    static const char* operand = "a value (a number, string, date, true, false, null or $0, $1, ...) or a property";
    static const char* comparison =
        "a comparison operator (==, !=, <, <=, >, >=, IN, BEGINSWITH, ENDSWITH, CONTAINS or LIKE)";
    if (end == 0)
        return predicate;
    const char last = text[end - 1];
    // The check on end keeps end - 2 from wrapping around, which would make substr throw. A "!="
    // does not match here, as its last character is '=', and so it asks for an operand below.
    if (last == '(' || last == '!' || (end >= 2 && (text.substr(end - 2, 2) == "&&" || text.substr(end - 2, 2) == "||")))
        return predicate;
    if (last == '=' || last == '<' || last == '>' || last == ']')
        return operand;
    if (!is_word_char(last))
        return comparison;
    size_t start = end;
    while (start > 0 && is_word_char(text[start - 1]))
        --start;
    // For "name BEGINSWITH " with at = 16, end has stepped back to 15 and start to 5, so the word
    // is BEGINSWITH and a value or property is expected.
    const std::string_view word = text.substr(start, end - start);
    if (is_one_of(word, {"AND", "OR", "NOT"}))
        return predicate;
    if (is_one_of(word, {"IN", "BEGINSWITH", "ENDSWITH", "CONTAINS", "LIKE"}))
        return operand;
    if (is_one_of(word, {"ANY", "SOME", "ALL", "NONE"}))
        return "a property holding a list";
    return comparison;
}

std::string found_sentence(std::string_view text, size_t at, Expected expected)
{
    const std::string found = found_at(text, at);
    const char* could_stand = nullptr;
    switch (expected) {
        case Expected::nothing:
            return {};
        case Expected::predicate_part:
            could_stand = expected_after(text, at);
            break;
        case Expected::end_of_predicate: {
            size_t end = at;
            while (end < text.size() && is_word_char(text[end]))
                ++end;
            const std::string_view word = text.substr(at, end - at);
            // SORT and DISTINCT are among the things that may stand here, so listing them as
            // alternatives to themselves would mislead; the sentence names what should follow them
            // instead. When no word starts at the offset, word is empty and matches neither.
            if (is_one_of(word, {"SORT"}))
                return "Found 'SORT' not followed by (property ASCENDING|DESCENDING, ...):";
            if (is_one_of(word, {"DISTINCT"}))
                return "Found 'DISTINCT' not followed by (property, ...):";
            could_stand = "AND, OR, &&, ||, SORT(...), DISTINCT(...) or the end of the text";
            break;
        }
        case Expected::closing_parenthesis:
            could_stand = "')', AND or OR";
            break;
        case Expected::closing_quote:
            return "Found no closing quote for this string:";
        case Expected::escape:
            could_stand = "an escape (\\\" \\' \\/ \\0 \\\\ \\b \\f \\n \\r \\t or \\u and four hexadecimal digits)";
            break;
        case Expected::hex_digits:
            could_stand = "four hexadecimal digits";
            break;
        case Expected::base64:
            could_stand = "base64 text (letters, digits, +, / and =) up to the closing '\"'";
            break;
        case Expected::string_character:
            if (at < text.size() && static_cast<unsigned char>(text[at]) >= 0x80)
                return "Found bytes that are not UTF-8 text:";
            could_stand = "a printable character or the closing quote";
            break;
    }
    return "Found " + found + " where " + could_stand + " could stand:";
}

// The line that holds `at`, cut to a window around it, and a caret under it;
// tabs before the place are repeated so that the caret lines up.
std::string caret_lines(std::string_view text, size_t at)
{
    at = std::min(at, text.size());
    // The search starts before the place, so a line break at the offset itself ends its own line
    // instead of starting the next. In "a\nb", offset 1 gives begin 0 and offset 2 gives begin 2.
    size_t begin = text.rfind('\n', at == 0 ? 0 : at - 1);
    begin = begin == std::string_view::npos || begin >= at ? 0 : begin + 1;
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos)
        end = text.size();
    constexpr size_t window = 40;
    std::string head;
    std::string tail;
    // Distances are in bytes. At 100 bytes into a line, begin moves to 60, and the caret of a
    // plain ASCII line is indented by 2 + 3 + 40 columns.
    if (at - begin > window) {
        begin = at - window;
        head = "...";
    }
    if (end - at > window) {
        end = at + window;
        tail = "...";
    }
    std::string caret = "  " + std::string(head.size(), ' ');
    for (size_t i = begin; i < at; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue; // one column per UTF-8 character
        caret += text[i] == '\t' ? '\t' : ' ';
    }
    return "  " + head + shown_text(text.substr(begin, end - begin)) + tail + "\n" + caret + "^";
}

} // namespace

ParseError::ParseError(const char* message, const tao::pegtl::position& where, Expected expected)
    : tao::pegtl::parse_error(message, where)
    , m_what(shown_text(where.source) + ':' + std::to_string(where.line) + ':' + std::to_string(where.column) + '(' +
             std::to_string(where.byte) + "): " + message)
{
    // The source is the query itself (see parse()).
    const std::string sentence = found_sentence(where.source, where.byte, expected);
    // Expected::nothing gives an empty sentence; the caret lines still follow.
    if (!sentence.empty())
        m_what += "\n" + sentence;
    m_what += "\n" + caret_lines(where.source, where.byte);
}

} // namespace ombix::parser
