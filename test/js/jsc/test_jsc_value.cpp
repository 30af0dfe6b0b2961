/*
 * Checks how script values become native ones and back: validated conversions, UTF-8 strings,
 * array detection, thrown values, lengths, property reads and protected handles. Each test makes
 * its own context, evaluates small scripts to get values, passes them to the conversion functions
 * and compares the result or the exact error text. Cases in one test share that context, so what
 * one script does to the globals is seen by the scripts after it.
 */
#include "js/jsc/jsc_value.hpp"

#include "test/support/js_test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using namespace ombix;
using ombix::test_util::JsContext;

namespace {

// Runs `f` and hands back the text of the exception it threw. Returning a std::string copies the
// text while the exception still exists, since the pointer from what() would not outlive the
// handler. Anything not derived from std::exception passes through to the test framework.
template <typename F>
std::string message_of(F&& f)
{
    try {
        f();
    }
    catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

} // namespace

// Validation does not coerce: the string '5' is refused although script could turn it into a
// number. NaN has the right type and is still refused, with a message of its own. A null name
// gives the generic "JS value", and the value is shown as script would print it, so [1, 2] appears
// as (1,2).
TEST(JscValue, ValidatedConversionsNameTheValueAndType)
{
    JsContext ctx;
    struct Case {
        const char* script;
        const char* name;
        const char* expected;
    } cases[] = {
        {"'5'", "schemaVersion", "schemaVersion must be of type 'number', got (5)"},
        {"undefined", nullptr, "JS value must be of type 'number', got (undefined)"},
        {"NaN", nullptr, "Value 'NaN' not convertible to a number."},
        {"[1, 2]", "path", "path must be of type 'number', got (1,2)"},
    };
    for (const Case& c : cases) {
        JSValueRef v = ctx.eval(c.script);
        EXPECT_EQ(message_of([&] { js::ValueOps::validated_to_number(ctx, v, c.name); }), c.expected) << c.script;
    }
    EXPECT_EQ(message_of([&] { js::ValueOps::validated_to_string(ctx, ctx.eval("null"), "name"); }),
              "name must be of type 'string', got (null)");
    EXPECT_EQ(message_of([&] { js::ValueOps::validated_to_function(ctx, ctx.eval("({})")); }),
              "JS value must be of type 'function', got ([object Object])");
    // A numeric `length` is not enough to pass for an array.
    EXPECT_EQ(message_of([&] { js::ValueOps::validated_to_array(ctx, ctx.eval("({length: 1})"), "list"); }),
              "list must be of type 'array', got ([object Object])");
    EXPECT_TRUE(js::ValueOps::is_array(ctx, ctx.eval("[]")));
    EXPECT_EQ(js::ValueOps::validated_to_number(ctx, ctx.eval("4.5")), 4.5);
    // The doubled backslash leaves the escape for the engine to parse; the one character U+00E9
    // then comes back as the two UTF-8 bytes C3 A9.
    EXPECT_EQ(js::ValueOps::validated_to_string(ctx, ctx.eval("'h\\u00e9'")).str(), "h\xc3\xa9");
}

// Text read from the database reaches scripts whole: zero characters
// included, and ill-formed UTF-8 (which only another writer can store) read
// as the engine's TextDecoder reads it, each maximal part one U+FFFD.
TEST(JscValue, Utf8TextBecomesAnEngineStringOfItsWholeLength)
{
    JsContext ctx;
    // Texts holding a zero character pass their length, because a std::string built from a bare
    // literal stops at the first zero. The euro sign case counts 3 + 1 + 4 = 8 bytes. Some
    // literals are split because a hex escape would otherwise take a following letter such as A or
    // b as another digit.
    const std::pair<std::string, const char*> cases[] = {
        {std::string("a\0b", 3), "'a\\0b'"},
        {std::string("\0", 1), "'\\0'"},
        {"", "''"},
        {"h\xC3\xA9llo", "'h\\u00e9llo'"},
        {std::string("\xE2\x82\xAC\0\xF0\x9F\x98\x80", 8), "'\\u20ac\\0\\u{1F600}'"},
        {"\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "'\\x7f\\u0080\\u07ff\\u0800\\uffff\\u{10000}\\u{10FFFF}'"},
        {"a\xFF" "b\x80", "'a\\ufffdb\\ufffd'"},
        // Overlong forms, a surrogate and a code point past U+10FFFF: each
        // byte on its own.
        {"\xC0\xAF\xC1\xBF", "'\\ufffd\\ufffd\\ufffd\\ufffd'"},
        {"\xE0\x80\xAF", "'\\ufffd\\ufffd\\ufffd'"},
        {"\xED\xA0\x80", "'\\ufffd\\ufffd\\ufffd'"},
        {"\xF4\x90\x80\x80", "'\\ufffd\\ufffd\\ufffd\\ufffd'"},
        // A sequence cut short is one U+FFFD, at the end or before another character.
        {"\xE2\x82", "'\\ufffd'"},
        {"\xF0\x9F\x98" "A\xE2\x82\xE2\x82\xAC", "'\\ufffdA\\ufffd\\u20ac'"},
    };
    for (const auto& [utf8, script] : cases) {
        JSValueRef made = js::ValueOps::from_string(ctx, utf8);
        EXPECT_TRUE(JSValueIsStrictEqual(ctx, made, ctx.eval(script))) << script;
        // The other route, through js::String, must give the same string.
        EXPECT_TRUE(JSValueIsStrictEqual(ctx, JSValueMakeString(ctx, js::String(utf8)), made)) << script;
    }
    // Well-formed text comes back byte for byte.
    const std::string text("x\0y \xC3\xA9 \xF0\x9F\x98\x80\0", 12);
    // The 12 bytes include the zero in the middle and the one at the end: 4 + 2 + 1 + 4 + 1.
    EXPECT_EQ(js::ValueOps::to_string(ctx, js::ValueOps::from_string(ctx, text)).str(), text);
}

TEST(JscValue, ArraysAreToldApartByTheEngineNotByTheGlobalConstructor)
{
    JsContext ctx;
    // Lists and creation from an array depend on this; a script replacing
    // the global `Array` must not change what counts as an array.
    struct Case {
        const char* script;
        bool array;
    };
    // The two scripts that overwrite `Array` must stay last: the context is shared, and earlier
    // entries need the original constructor and its prototype.
    const Case cases[] = {
        {"[]", true},
        {"[1, 'a', null]", true},
        {"new Array(3)", true},
        {"(class Sub extends Array {}, new (class extends Array {})())", true},
        {"({length: 1, 0: 'a'})", false},
        {"Object.create(Array.prototype)", false},
        {"new Uint8Array(2)", false},
        {"'abc'", false},
        {"null", false},
        {"(function () { Array = function () {}; return [1]; })()", true},
        {"(function () { Array = 7; return [1]; })()", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(js::ValueOps::is_array(ctx, ctx.eval(c.script)), c.array) << c.script;
}

TEST(JscValue, ConversionThatThrowsCarriesTheThrownValue)
{
    JsContext ctx;
    // `thrown` is assigned without a declaration, which makes it a global that the handler below
    // can read back to compare identity.
    JSValueRef v = ctx.eval("thrown = new Error('no text'); ({toString() { throw thrown; }})");
    try {
        js::ValueOps::to_string(ctx, v);
        FAIL();
    }
    catch (const js::Exception& e) {
        EXPECT_TRUE(JSValueIsStrictEqual(ctx, e.value(), ctx.eval("thrown")));
        EXPECT_STREQ(e.what(), "Error: no text");
    }
    // The type error's text needs the value's text: the thrown value goes instead.
    EXPECT_THROW(js::ValueOps::validated_to_number(ctx, v), js::Exception);
}

// A value without a text of its own travels unchanged; only the message says
// that it has none.
TEST(JscValue, ExceptionKeepsAValueWithoutText)
{
    JsContext ctx;
    // The messages are prefixes. Those ending in "TypeError: " stop where the engine's own wording
    // begins.
    const std::pair<const char*, const char*> cases[] = {
        {"Symbol('s')", "exception whose text cannot be read (TypeError: "},
        {"Object.create(null)", "exception whose text cannot be read (TypeError: "},
        {"({toString() { throw new Error('no text'); }})", "exception whose text cannot be read (Error: no text)"},
        {"({toString() { throw Symbol('again'); }})", "exception whose text cannot be read"},
        {"7", "7"},
    };
    for (const auto& [script, message] : cases) {
        JSValueRef value = ctx.eval(script);
        // Reading the text of these values can itself throw; construction must absorb that and
        // still keep the original value.
        const js::Exception e(ctx, value);
        EXPECT_TRUE(JSValueIsStrictEqual(ctx, e.value(), value)) << script;
        EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << script << ": " << e.what();
    }
}

TEST(JscValue, LengthIsClampedToACount)
{
    JsContext ctx;
    // Fractions are cut off (3.7 gives 3), negatives become 0, and 1e12 is held to the largest
    // 32-bit count, 4294967295.
    const std::pair<const char*, uint32_t> cases[] = {
        {"({length: 3.7})", 3}, {"({length: -2})", 0}, {"({length: 1e12})", 4294967295u}, {"[1, 2]", 2}};
    for (const auto& [script, expected] : cases)
        EXPECT_EQ(js::ObjectOps::validated_get_length(ctx, js::ValueOps::to_object(ctx, ctx.eval(script))), expected)
            << script;
    // A missing length is an error, not a count of 0.
    JSObjectRef no_length = js::ValueOps::to_object(ctx, ctx.eval("({})"));
    EXPECT_EQ(message_of([&] { js::ObjectOps::validated_get_length(ctx, no_length); }),
              "JS value must be of type 'number', got (undefined)");
}

TEST(JscValue, ValidatedPropertyReadsSayWhatFailed)
{
    JsContext ctx;
    JSObjectRef config = js::ValueOps::to_object(ctx, ctx.eval("({schema: 5})"));
    // The description only adds the "Failed to read" prefix; the property's name labels the value
    // either way.
    EXPECT_EQ(message_of([&] { js::ObjectOps::validated_get_property(ctx, config, "schema", "the schema"); }),
              "Failed to read the schema: schema must be of type 'object', got (5)");
    EXPECT_EQ(message_of([&] { js::ObjectOps::validated_get_property(ctx, config, "schema"); }),
              "schema must be of type 'object', got (5)");
}

TEST(JscValue, ProtectedValueOutlivesCollection)
{
    JsContext ctx;
    // No script variable refers to this object, so script does not keep it alive. Both handles
    // still exist during the collection, and the object is then read through the copy.
    js::Protected<JSValueRef> kept(ctx, ctx.eval("({marker: 'kept'})"));
    js::Protected<JSValueRef> copy = kept;
    JSGarbageCollect(ctx);
    JSObjectRef object = js::ValueOps::to_object(ctx, copy);
    EXPECT_EQ(js::ValueOps::to_string(ctx, js::ObjectOps::get_property(ctx, object, "marker")).str(), "kept");
}
