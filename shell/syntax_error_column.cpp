/*
 * Gives a JavaScriptCore syntax error its missing column by parsing the script again, first whole
 * and then in growing prefixes, and comparing the messages. One helper turns a parse into an
 * optional message, and the other recognises messages that only mean the text stopped too soon.
 * Each attempt parses from the script's beginning, so the work grows with both the script's size
 * and the length of the failing line.
 */
#include "shell/syntax_error_column.hpp"

#include "js/jsc/jsc_object.hpp"
#include "js/jsc/jsc_value.hpp"

#include <optional>

namespace ombix {
namespace shell {

namespace {

// The message of the syntax error of `script`; none when it parses.
std::optional<std::string> syntax_error_of(JSContextRef ctx, const std::string& script)
{
    JSValueRef exception = nullptr;
    if (JSCheckScriptSyntax(ctx, js::String(script), nullptr, 1, &exception) || !exception)
        return std::nullopt;
    JSObjectRef error = JSValueToObject(ctx, exception, nullptr);
    static const js::String message_name("message");
    JSValueRef message = error ? js::ObjectOps::get_property(ctx, error, message_name) : nullptr;
    // A failure whose message cannot be read gives an empty string, so the caller can still tell
    // it from a script that parses.
    return message && JSValueIsString(ctx, message) ? std::string(js::ValueOps::to_string(ctx, message)) : "";
}

// A text that ends too early fails with one of these, wherever it is cut.
bool ends_too_early(const std::string& message)
{
    return message.find("end of script") != std::string::npos || message.find("EOF") != std::string::npos ||
           message.rfind("Unterminated", 0) == 0;
}

} // namespace

void add_syntax_error_column(JSContextRef ctx, const std::string& script, JSValueRef exception)
{
    if (!exception || !JSValueIsObject(ctx, exception))
        return;
    JSObjectRef error = JSValueToObject(ctx, exception, nullptr);
    static const js::String line_name("line");
    static const js::String column_name("column");
    JSValueRef line_value = js::ObjectOps::get_property(ctx, error, line_name);
    if (!JSValueIsNumber(ctx, line_value) || !JSValueIsUndefined(ctx, js::ObjectOps::get_property(ctx, error, column_name)))
        return;
    // A script that parses did not cause the exception by its syntax, so an error thrown while
    // running gets no column.
    const std::optional<std::string> whole = syntax_error_of(ctx, script);
    if (!whole)
        return;

    // The error's line: [start, end) of `script`.
    const double line = js::ValueOps::to_number(ctx, line_value);
    size_t start = 0;
    for (double n = 1; n < line && start != std::string::npos; ++n) {
        start = script.find('\n', start);
        if (start != std::string::npos)
            ++start;
    }
    if (start == std::string::npos)
        return;
    size_t end = script.find('\n', start);
    if (end == std::string::npos)
        end = script.size();

    size_t column = end - start + 1; // past the line's end: where an early end fails
    if (!ends_too_early(*whole)) {
        for (size_t cut = start + 1; cut <= end; ++cut) {
            const std::optional<std::string> failure = syntax_error_of(ctx, script.substr(0, cut));
            if (failure && (*failure == *whole || !ends_too_early(*failure))) {
                // With start 10, a first failure at cut 14 covers offsets 10 to 13 and gives
                // column 4.
                column = cut - start;
                break;
            }
        }
    }
    js::ObjectOps::set_property(ctx, error, column_name, JSValueMakeNumber(ctx, double(column)));
}

} // namespace shell
} // namespace ombix
