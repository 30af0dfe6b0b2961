/*
 * Builds a script's console by evaluating a JavaScript formatter and giving it one native function
 * as its way out. install_console evaluates the source, calls the resulting function with that
 * writer, publishes the console object it gets back and returns the companion function for thrown
 * values. From then on each log or error call formats its arguments in JavaScript into one
 * finished line, which write_text puts on a stream. Both returned functions share one formatter,
 * so a thrown string and a logged string read alike.
 */
#include "shell/host_console.hpp"

#include "js/jsc/jsc_class.hpp"

#include <cstdio>
#include <string>

namespace ombix {
namespace shell {

namespace {

// Called with the native writer, returns the console object and the text of a
// thrown value for the host's report. The database's classes are looked up on
// each call: the API is installed after the console.
const char console_source[] = R"js((function (write) {
    'use strict';
    const maxDepth = 2;
    const shownElements = 5;
    const hasOmbix = () => typeof Ombix === 'function';
    const quote = s => "'" + s.replace(/\\/g, '\\\\').replace(/'/g, "\\'").replace(/\n/g, '\\n') + "'";
    const key = k => /^[A-Za-z_$][\w$]*$/.test(k) ? k : quote(k);
    const wrap = (prefix, parts, open, close) =>
        prefix + (parts.length ? open + ' ' + parts.join(', ') + ' ' + close : open + close);

    function format(value, depth, seen) {
        switch (typeof value) {
        case 'string': return depth === 0 ? value : quote(value);
        case 'number': return Object.is(value, -0) ? '-0' : String(value);
        case 'bigint': return value + 'n';
        case 'function': return '[Function: ' + (value.name || '(anonymous)') + ']';
        case 'object': break;
        default: return String(value);
        }
        if (value === null)
            return 'null';
        if (seen.includes(value))
            return '[Circular]';
        if (value instanceof Error)
            return depth === 0 && value.stack ? String(value) + '\n' + value.stack : '[' + String(value) + ']';
        if (value instanceof Date)
            return isNaN(value) ? 'Invalid Date' : value.toISOString();
        if (value instanceof RegExp || value instanceof String || value instanceof Number || value instanceof Boolean)
            return String(value);
        if (value instanceof ArrayBuffer)
            return 'ArrayBuffer { byteLength: ' + value.byteLength + ' }';
        seen = seen.concat([value]);
        if (hasOmbix() && value instanceof Ombix.Collection) {
            const kind = value instanceof Ombix.List ? 'List' : 'Results';
            const length = value.length;
            if (depth >= maxDepth)
                return '[' + kind + '(' + length + ')]';
            const parts = [];
            for (let i = 0; i < Math.min(length, shownElements); ++i)
                parts.push(format(value[i], depth + 1, seen));
            if (length > shownElements)
                parts.push('... ' + (length - shownElements) + ' more');
            return wrap(kind + '(' + length + ') ', parts, '[', ']');
        }
        if (hasOmbix() && value instanceof Ombix.Object) {
            let type;
            try {
                type = value.objectSchema().name;
                if (depth >= maxDepth)
                    return '[' + type + ']';
                return wrap(type + ' ', Object.keys(value).map(k => key(k) + ': ' + format(value[k], depth + 1, seen)),
                            '{', '}');
            }
            catch (e) {
                return '[' + (type || 'Object') + ', deleted or closed]';
            }
        }
        if (Array.isArray(value) || ArrayBuffer.isView(value)) {
            if (depth >= maxDepth)
                return '[Array]';
            return wrap('', Array.from(value, element => format(element, depth + 1, seen)), '[', ']');
        }
        const prototype = Object.getPrototypeOf(value);
        const name = prototype && prototype !== Object.prototype && prototype.constructor &&
                     prototype.constructor.name ? prototype.constructor.name + ' ' : '';
        if (depth >= maxDepth)
            return '[' + (name ? name.trim() : 'Object') + ']';
        return wrap(name, Object.keys(value).map(k => key(k) + ': ' + format(value[k], depth + 1, seen)), '{', '}');
    }

    const line = args => Array.from(args, arg => format(arg, 0, [])).join(' ') + '\n';
    return {
        console: {
            log() { write(1, line(arguments)); },
            error() { write(2, line(arguments)); },
        },
        describeThrown: value => value instanceof Error ? undefined : format(value, 0, []),
    };
}))js";

// Reached through the console's log and error: the formatter's closure holds this function, and it
// is not set on the global object. A first argument of 2 selects stderr and any other number
// stdout, so the 1 that log passes goes to stdout.
void write_text(JSContextRef ctx, JSObjectRef, js::Arguments& args, js::ReturnValue&)
{
    args.validate_count(2);
    FILE* out = js::ValueOps::to_number(ctx, args[0]) == 2 ? stderr : stdout;
    // The line arrives complete, newline included. For console.log('a', { b: { c: { d: 1 } } }) it
    // reads a { b: { c: [Object] } }, since a top-level string stays unquoted and an object two
    // levels down is cut to its type.
    const std::string text = js::ValueOps::to_string(ctx, args[1]);
    std::fwrite(text.data(), 1, text.size(), out);
    // Into a pipe or a file the C library buffers stdout in blocks; without the flush, log lines
    // could appear after later error lines, or be lost when the process is killed.
    std::fflush(out);
}

} // namespace

JSObjectRef install_console(JSGlobalContextRef ctx)
{
    JSValueRef exception = nullptr;
    const js::String source(console_source);
    const js::String url("console");
    // The source is one parenthesized function expression, so its value is that function and the
    // evaluation adds no names to the global scope.
    JSValueRef maker = JSEvaluateScript(ctx, source, nullptr, url, 1, &exception);
    js::check_exception(ctx, exception);
    const js::String write_name("write");
    JSValueRef writer = JSObjectMakeFunctionWithCallback(ctx, write_name, js::wrap<write_text>);
    // The address of writer serves as an argument array of length one. This single call binds the
    // writer for good.
    JSObjectRef made =
        js::ValueOps::to_object(ctx, js::FunctionOps::call(ctx, js::ValueOps::to_object(ctx, maker), nullptr, 1, &writer));
    // log and error use their closure and never `this`, so a script may detach them, as in const {
    // log } = console.
    js::ObjectOps::set_property(ctx, JSContextGetGlobalObject(ctx), "console",
                                js::ObjectOps::get_property(ctx, made, "console"), js::hidden);
    // Nothing set on the global object refers to this function, so a caller that stores it outside
    // the stack must protect it from garbage collection.
    return js::ValueOps::to_object(ctx, js::ObjectOps::get_property(ctx, made, "describeThrown"));
}

} // namespace shell
} // namespace ombix
