/*
 * Checks how JavaScript values become database values and how stored values come back. The fixture
 * keeps a write transaction open over one Person and two Dogs. Its central helper takes a property
 * name and a script, runs the type test, the conversion, the store and the read, and returns
 * either "stored -> read" or the error text, so a table of strings can state a whole conversion.
 * Links, lists, backlinks and descriptions are tested on the same rows. The overloads that turn
 * native values into text come first, since the helpers depend on them.
 */
#include "js/value/js_native_accessor.hpp"

#include "js/classes/js_list.hpp"
#include "js/classes/js_object.hpp"
#include "js/value/js_property_access.hpp"
#include "js/classes/js_results.hpp"
#include "js/jsc/jsc_object.hpp"
#include "object-store/src/list.hpp"
#include "object-store/src/object.hpp"
#include "object-store/src/results.hpp"
#include "test/support/js_ombix_test_util.hpp"
#include "test/support/js_test_util.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace ombix;
using ombix::test_util::EveryTypeDatabase;
using ombix::test_util::JsContext;

namespace {

std::string text(int64_t v)
{
    return std::to_string(v);
}
std::string text(bool v)
{
    return v ? "true" : "false";
}
// Nine significant digits tell any two 32-bit floats apart, so 1.1 shows as 1.10000002 and the
// rounding to 32 bits becomes visible. Infinities print as "inf" and "-inf".
std::string text(float v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}
// Seventeen digits do the same for a double: 0.1 shows as 0.10000000000000001. The longest such
// text has 24 characters, which fits the buffer.
std::string text(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}
// The quotes keep an empty string ('') apart from null, and from a string that reads "null".
std::string text(StringData v)
{
    return v.is_null() ? "null" : "'" + std::string(v) + "'";
}
// Each byte goes through uint8_t, because a plain char may be signed: the byte of Int8Array([-1])
// must show as 255 and not as -1. Null and empty data differ, as "null" and "bytes[]".
std::string text(BinaryData v)
{
    if (v.is_null())
        return "null";
    std::string out = "bytes[";
    for (size_t i = 0; i < v.size(); ++i)
        out += (i ? "," : "") + std::to_string(uint8_t(v.data()[i]));
    return out + "]";
}
// Both parts carry their own sign. 1500 milliseconds before 1970 shows as "-1s-500000000ns", and
// one millisecond before it as "0s-1000000ns", where only the nanoseconds tell the side.
std::string text(Timestamp v)
{
    return v.is_null() ? "null" : std::to_string(v.get_seconds()) + "s" + std::to_string(v.get_nanoseconds()) + "ns";
}
// Has to stand below the overloads for the built-in types: the call inside finds those only if
// they are declared before the template, since argument-dependent lookup does not apply to them.
template <class T>
std::string text(const util::Optional<T>& v)
{
    return v ? text(*v) : "null";
}

// Person and Dog of the every-type schema, one row each, in an open write
// transaction; values are converted as a property write converts them,
// stored in the Person row and read back.
class NativeAccessorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The JavaScript counterpart of the text functions, applied to values read back. A Date
        // shows its milliseconds, so an invalid one appears as Date(NaN). What has no form of its
        // own goes through String(), which gives "[object OmbixObject]" for a database object.
        m_ctx.eval("var show = x => x === null ? 'null' : x instanceof Date ? 'Date(' + x.getTime() + ')' : "
                   "x instanceof ArrayBuffer ? 'ArrayBuffer[' + Array.from(new Uint8Array(x)).join() + ']' : "
                   "typeof x === 'string' ? \"'\" + x + \"'\" : String(x);");
        // Rows can change only inside a write transaction, so it stays open for the whole test. A
        // test that commits it must begin another before it ends, because the teardown cancels
        // one.
        m_db.ombix->begin_transaction();
        m_people = m_db.table("Person");
        m_dogs = m_db.table("Dog");
        m_people->insert_empty_row(0);
        // Two dogs, rows 0 and 1, both with default values.
        m_dogs->insert_empty_row(0, 2);
    }
    void TearDown() override
    {
        m_db.ombix->cancel_transaction();
    }

    // Builds a new object over the row number as it is now; an object made earlier follows its row
    // and becomes invalid when that row is erased.
    ombix::Object person(size_t row = 0)
    {
        return ombix::Object(m_db.ombix, m_db.schema_of("Person"), RowExpr(m_people.get(), row));
    }
    ombix::Object dog(size_t row)
    {
        return ombix::Object(m_db.ombix, m_db.schema_of("Dog"), RowExpr(m_dogs.get(), row));
    }
    // The name must be in the Person schema, as the result of the lookup is dereferenced
    // unchecked. The properties are named after their types, so "int?[]" is the name of a list of
    // nullable integers.
    const Property& property(const char* name)
    {
        return *m_db.schema_of("Person").property_for_name(name);
    }
    std::string show(JSValueRef v)
    {
        JSValueRef fn = m_ctx.eval("show");
        return js::ValueOps::to_string(
            m_ctx, js::FunctionOps::call(m_ctx, js::ValueOps::to_object(m_ctx, fn), nullptr, 1, &v));
    }

    // Returns the text of the converted value, not of the cell. The caller reads the cell back
    // separately, so a wrong conversion shows on the left of the arrow and a wrong store or read
    // on the right. T must match the column, with Optional for a nullable number or boolean.
    template <class T>
    std::string store(const Property& p, JSValueRef v)
    {
        T native = m_accessor.to_native<T>(v);
        set_cell<T>(*m_people, p.table_column, 0, native);
        return text(native);
    }
    template <class T>
    std::string list_text(const List& list)
    {
        std::string out = "[";
        for (size_t i = 0; i < list.size(); ++i)
            out += (i ? ", " : "") + text(list.get<T>(i));
        return out + "]";
    }
    std::string store_list(const Property& p, JSValueRef v)
    {
        List list(m_db.ombix, *m_people, p.table_column, 0);
        // The cases share one row, so the elements of an earlier case must go first.
        list.remove_all();
        js::NativeAccessor accessor(m_ctx, list);
        JSObjectRef array = js::ValueOps::to_object(m_ctx, v);
        const uint32_t length = js::ObjectOps::validated_get_length(m_ctx, array);
        // A pass of its own over all elements: the check throws at the first bad one, while the
        // list is still empty. Checking and adding in a single loop would leave the elements
        // before the bad one in the list.
        for (uint32_t i = 0; i < length; ++i)
            js::check_list_element(m_ctx, list, js::ObjectOps::get_property(m_ctx, array, i));
        for (uint32_t i = 0; i < length; ++i)
            js::list_add(accessor, list, js::ObjectOps::get_property(m_ctx, array, i), false);
        // The result is read from the list itself, unlike the single values above. Integers are
        // read as Optional for both kinds of list, which shows 1 as "1" and a null as "null". A
        // type without a case is read as binary data, so a list of another element type needs its
        // own case here.
        switch (base_type(p.type)) {
            case PropertyType::Int:
                return list_text<util::Optional<int64_t>>(list);
            case PropertyType::String:
                return list_text<StringData>(list);
            case PropertyType::Date:
                return list_text<Timestamp>(list);
            default:
                return list_text<BinaryData>(list);
        }
    }

    // What a property write does with the value: the type test (and its
    // error), the conversion, then the stored value and the value read back.
    std::string convert(const char* name, const char* script)
    {
        const Property& p = property(name);
        JSValueRef v = m_ctx.eval(script);
        try {
            // Thrown inside the try block, so a refused type comes back as text just like a
            // conversion that fails later.
            if (!js::fits_property_type(m_ctx, v, p.type, p.object_type))
                throw m_accessor.property_type_error("Person", p, v);
            // A list case ends here, so its expected text has no arrow and no value read back.
            if (is_array(p.type))
                return store_list(p, v);
            const bool optional = is_nullable(p.type);
            std::string stored;
            // Strings, binary data and dates need no Optional variant, because their native types
            // have a null of their own.
            switch (base_type(p.type)) {
                case PropertyType::Int:
                    stored = optional ? store<util::Optional<int64_t>>(p, v) : store<int64_t>(p, v);
                    break;
                case PropertyType::Bool:
                    stored = optional ? store<util::Optional<bool>>(p, v) : store<bool>(p, v);
                    break;
                case PropertyType::Float:
                    stored = optional ? store<util::Optional<float>>(p, v) : store<float>(p, v);
                    break;
                case PropertyType::Double:
                    stored = optional ? store<util::Optional<double>>(p, v) : store<double>(p, v);
                    break;
                case PropertyType::String:
                    stored = store<StringData>(p, v);
                    break;
                case PropertyType::Data:
                    stored = store<BinaryData>(p, v);
                    break;
                case PropertyType::Date:
                    stored = store<Timestamp>(p, v);
                    break;
                default: {
                    // A link needs an accessor that knows the property, as the target type and the
                    // name in the error texts come from it. The result is a row of the target
                    // table, and its number is what the link column stores.
                    RowExpr row = js::NativeAccessor(m_accessor, p).to_row(v, false, false);
                    m_people->set_link(p.table_column, 0, row.get_index());
                    stored = "row " + std::to_string(row.get_index());
                }
            }
            // The read goes through a newly built object, so the value on the right comes from the
            // cell and not from the conversion.
            return stored + " -> " + show(js::read_property(m_accessor, person(), p));
        }
        catch (const std::exception& e) {
            return e.what();
        }
    }

    // The order of the members matters: the accessor is initialized from the context and the
    // database and must be declared after both. Members are destroyed in reverse, so the table
    // references and the accessor go first.
    EveryTypeDatabase m_db;
    JsContext m_ctx;
    js::NativeAccessor m_accessor{m_ctx, m_db.ombix, &m_db.schema_of("Person")};
    TableRef m_people;
    TableRef m_dogs;
};

TEST_F(NativeAccessorTest, EveryTypeConvertsBothWaysOrFailsWithItsText)
{
    const std::string not_base64 = "which is not Base64 text with its '=' padding";
    // Some values show best in numbers. 1e30 is clamped to 9223372036854775807, which no
    // JavaScript number holds, so it reads back as the nearest one, 2^63, printed as
    // 9223372036854776000. A Uint16Array at offset 4 with 2 elements covers 4 bytes, so bytes 4 to
    // 7 are stored. A DataView of length 4 moved to offset 8 would end at 12 in a buffer of 10 and
    // is refused; at offset 1 it ends at 5 and passes.
    struct Case {
        const char* property;
        const char* script;
        // A std::string and not a C string, as some expected texts contain zero characters. Those
        // are built with an explicit length: 'a\0b' takes 5 characters on each side and the arrow
        // 4, which makes 14.
        std::string expected;
    } cases[] = {
        // Integers: truncated toward zero, clamped to the 64-bit range.
        {"int", "42", "42 -> 42"},
        {"int", "-2.7", "-2 -> -2"},
        {"int", "1e30", "9223372036854775807 -> 9223372036854776000"},
        {"int", "-1e30", "-9223372036854775808 -> -9223372036854776000"},
        {"int", "-Infinity", "-9223372036854775808 -> -9223372036854776000"},
        {"int", "NaN", "Value 'NaN' not convertible to a number."},
        {"int", "null", "Person.int must be of type 'number', got 'null' (null)"},
        {"int", "undefined", "Person.int must be of type 'number', got 'undefined' (undefined)"},
        {"int?", "'ten'", "Person.int? must be of type 'number?', got 'string' ('ten')"},
        {"int?", "null", "null -> null"},
        {"int?", "undefined", "null -> null"},
        {"bool", "true", "true -> true"},
        {"bool", "1", "Person.bool must be of type 'boolean', got 'number' (1)"},
        {"bool?", "null", "null -> null"},
        // Floats: the nearest 32-bit float; beyond the range an infinity.
        {"float", "1.1", "1.10000002 -> 1.100000023841858"},
        {"float", "1e300", "inf -> Infinity"},
        {"float", "-1e300", "-inf -> -Infinity"},
        {"float?", "undefined", "null -> null"},
        {"double", "0.1", "0.10000000000000001 -> 0.1"},
        {"double?", "[1]", "Person.double? must be of type 'number?', got 'object' ([1])"},
        // Strings: UTF-8, zero characters included.
        {"string", "'h\\u00e9llo \\u{1F600}'", "'h\xC3\xA9llo \xF0\x9F\x98\x80' -> 'h\xC3\xA9llo \xF0\x9F\x98\x80'"},
        {"string", "''", "'' -> ''"},
        // A lone surrogate has no UTF-8 form: it is replaced, and the rest is kept.
        {"string", "'a\\uD800b\\uDC00'", "'a\xEF\xBF\xBD" "b\xEF\xBF\xBD' -> 'a\xEF\xBF\xBD" "b\xEF\xBF\xBD'"},
        {"string", "'\\u07FF\\u0800\\uFFFF'", "'\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF' -> '\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF'"},
        {"string", "'a\\0b'", std::string("'a\0b' -> 'a\0b'", 14)},
        {"string", "'\\0\\u00e9\\0'", std::string("'\0\xC3\xA9\0' -> '\0\xC3\xA9\0'", 16)},
        {"string", "5", "Person.string must be of type 'string', got 'number' (5)"},
        {"string?", "null", "null -> null"},
        // Binary: ArrayBuffer, any view with its own range, or base64 text.
        {"data", "'AQID'", "bytes[1,2,3] -> ArrayBuffer[1,2,3]"},
        {"data", "'AQ=='", "bytes[1] -> ArrayBuffer[1]"},
        // Only text as the encoder writes it: a lenient reading made bytes of any letters.
        {"data", "'AQI*'", "Person.data must be of type 'binary', got 'string' ('AQI*'), " + not_base64},
        {"data", "'hello world'", "Person.data must be of type 'binary', got 'string' ('hello world'), " + not_base64},
        {"data", "'AQ'", "Person.data must be of type 'binary', got 'string' ('AQ'), " + not_base64},
        {"data", "'AQID\\n'", "Person.data must be of type 'binary', got 'string' ('AQID\n'), " + not_base64},
        {"data", "'-_-_'", "Person.data must be of type 'binary', got 'string' ('-_-_'), " + not_base64},
        {"data?", "'hello'", "Person.data? must be of type 'binary?', got 'string' ('hello'), " + not_base64},
        {"data", "new Uint8Array([1, 2, 3]).buffer", "bytes[1,2,3] -> ArrayBuffer[1,2,3]"},
        {"data", "new DataView(new Uint8Array([0,1,2,3,4,5,6,7,8,9]).buffer, 2, 4)",
         "bytes[2,3,4,5] -> ArrayBuffer[2,3,4,5]"},
        {"data", "new Uint16Array(new Uint8Array([0,1,2,3,4,5,6,7,8,9]).buffer, 4, 2)",
         "bytes[4,5,6,7] -> ArrayBuffer[4,5,6,7]"},
        {"data", "new Uint8Array([9, 8, 7, 6]).subarray(1, 3)", "bytes[8,7] -> ArrayBuffer[8,7]"},
        // A view whose range properties were redefined is held to its buffer.
        {"data", "(() => { const v = new DataView(new ArrayBuffer(10), 2, 4); "
                 "Object.defineProperty(v, 'byteOffset', {value: 8}); return v; })()",
         "RangeError: Length out of range of buffer"},
        {"data", "(() => { const v = new DataView(new ArrayBuffer(10), 2, 4); "
                 "Object.defineProperty(v, 'byteOffset', {value: 1}); return v; })()",
         "bytes[0,0,0,0] -> ArrayBuffer[0,0,0,0]"},
        {"data", "new Float32Array([1])", "bytes[0,0,128,63] -> ArrayBuffer[0,0,128,63]"},
        {"data", "new ArrayBuffer(0)", "bytes[] -> ArrayBuffer[]"},
        {"data", "''", "bytes[] -> ArrayBuffer[]"},
        {"data", "[1, 2]", "Person.data must be of type 'binary', got 'object' ([1, 2])"},
        {"data?", "null", "null -> null"},
        // Dates: seconds and nanoseconds, both toward zero, on both sides of 1970.
        {"date", "new Date(1500.7)", "1s500000000ns -> Date(1500)"},
        {"date", "new Date(-1500)", "-1s-500000000ns -> Date(-1500)"},
        {"date", "new Date(-1)", "0s-1000000ns -> Date(-1)"},
        {"date", "new Date(999)", "0s999000000ns -> Date(999)"},
        {"date", "new Date(8.64e15)", "8640000000000s0ns -> Date(8640000000000000)"},
        {"date", "new Date(-8.64e15)", "-8640000000000s0ns -> Date(-8640000000000000)"},
        {"date", "'2018-01-01T00:00:00.000Z'", "1514764800s0ns -> Date(1514764800000)"},
        // An invalid date is refused with the property's name.
        {"date", "'no date'", "Person.date must be of type 'date', got 'string' ('no date')"},
        {"date", "new Date(NaN)", "Person.date must be of type 'date', got 'object' (Invalid Date)"},
        {"date?", "new Date(NaN)", "Person.date? must be of type 'date?', got 'object' (Invalid Date)"},
        {"date", "5", "Person.date must be of type 'date', got 'number' (5)"},
        {"date?", "undefined", "null -> null"},
        // Lists: every element is tested before the first is added.
        {"int[]", "[]", "[]"},
        {"int[]", "[1, 2.5, -3]", "[1, 2, -3]"},
        {"int[]", "[1, '2']", "Person.int[] must be of type 'number[]', got 'object' ([1, '2'])"},
        {"int[]", "[1, null]", "Person.int[] must be of type 'number[]', got 'object' ([1, null])"},
        {"int?[]", "[1, null, undefined]", "[1, null, null]"},
        {"int?[]", "5", "Person.int?[] must be of type 'number?[]', got 'number' (5)"},
        {"string[]", "['a', 'b']", "['a', 'b']"},
        {"date?[]", "[new Date(-1500), null, '1970-01-01T00:00:01Z']", "[-1s-500000000ns, null, 1s0ns]"},
        {"data[]", "['AQID', new Int8Array([-1])]", "[bytes[1,2,3], bytes[255]]"},
        {"data[]", "['AQID', 'hello world']",
         "Person.data[] must be of type 'binary[]', got 'object' (['AQID', 'hello world'])"},
    };
    // Cases do not depend on each other although they share the row: each one reads back only
    // after its own successful store, and a refused one returns before any read.
    for (const Case& c : cases)
        EXPECT_EQ(convert(c.property, c.script), c.expected) << c.property << " = " << c.script;
}

TEST_F(NativeAccessorTest, TimestampsAtTheEdgesReadBackWithoutOverflow)
{
    // Stored by other writers: beyond what a Date can hold, never undefined
    // arithmetic; such times read back as invalid dates.
    const Property& p = property("date");
    // A Date reaches 8.64e15 milliseconds on either side of 1970. INT64_MAX seconds overflow as
    // soon as they are multiplied by 1000. INT64_MAX / 1000 seconds do not, as 9223372036854775000
    // still fits 64 bits, but they lie beyond that range and must be invalid too. The small cases
    // show rounding toward zero: -1 s and -999999999 ns are -1999.999999 ms, read as -1999.
    struct Case {
        Timestamp stored;
        const char* expected;
    } cases[] = {
        {Timestamp(0, 999999999), "Date(999)"},
        {Timestamp(-1, -999999999), "Date(-1999)"},
        {Timestamp(INT64_MAX, 999999999), "Date(NaN)"},
        {Timestamp(INT64_MIN, -999999999), "Date(NaN)"},
        {Timestamp(INT64_MAX / 1000, 0), "Date(NaN)"},
    };
    for (const Case& c : cases) {
        // Written straight into the column, because a conversion from JavaScript could not produce
        // the extreme values.
        m_people->set_timestamp(p.table_column, 0, c.stored);
        EXPECT_EQ(show(js::read_property(m_accessor, person(), p)), c.expected) << text(c.stored);
    }
}

TEST_F(NativeAccessorTest, LinksTakeOnlyLiveObjectsOfTheirOwnTypeAndHandle)
{
    m_ctx.set_global("rex", js::create_object_instance(m_ctx, dog(1)));
    m_ctx.set_global("person", js::create_object_instance(m_ctx, person()));
    EXPECT_EQ(convert("dog", "rex"), "row 1 -> [object OmbixObject]");
    EXPECT_EQ(convert("dog", "person"),
              "Object of type (Person) does not match the expected type (Dog) for Person.dog");
    // A single link does not create an object from a plain one, whereas adding to a list of
    // objects tries to.
    EXPECT_EQ(convert("dog", "({name: 'Rex'})"), "Object is not a Ombix object");
    // The type test lets any value pass for a link, so this text comes from the conversion to a
    // row.
    EXPECT_EQ(convert("dog", "5"), "JS value must be of type 'object', got (5) for Person.dog");

    // The same dog, read through a handle of its own.
    m_db.ombix->commit_transaction();
    SharedOmbix other = m_db.open(false);
    m_ctx.set_global("stranger", js::create_object_instance(m_ctx, ombix::Object(other, "Dog", 1)));
    // Needed again for the store that the next conversion may reach, for the erasure below and for
    // the cancel in the teardown.
    m_db.ombix->begin_transaction();
    EXPECT_EQ(convert("dog", "stranger"), "Ombix object is from another Ombix");

    // The JavaScript object made at the start still refers to the erased row, and its use must be
    // reported as an error. Row 1 is the last dog, so dog 0 keeps its number.
    m_dogs->erase_row(1, false);
    EXPECT_EQ(convert("dog", "rex"), "Accessing object of type Dog which has been invalidated or deleted");
}

TEST_F(NativeAccessorTest, ListsOfObjectsRefuseOthersBeforeChanging)
{
    const Property& p = property("dogs");
    List dogs(m_db.ombix, *m_people, p.table_column, 0);
    js::NativeAccessor accessor(m_ctx, dogs);
    m_ctx.set_global("rex", js::create_object_instance(m_ctx, dog(0)));
    m_ctx.set_global("person", js::create_object_instance(m_ctx, person()));
    // One valid element first, so the size checks below would notice both an added and a lost
    // element.
    js::list_add(accessor, dogs, m_ctx.eval("rex"), false);
    EXPECT_EQ(dogs.size(), 1u);

    // Each value fails at a different stage: an object of another type, a plain object that lacks
    // a required value of a new Dog, and a value that is no object at all.
    struct Case {
        const char* script;
        const char* expected;
    } cases[] = {
        {"person", "Object of type (Person) does not match the expected type (Dog) for Person.dogs"},
        {"({name: 'Rex'})", "Missing value for property 'Dog.age'"},
        {"'Rex'", "JS value must be of type 'object', got (Rex) for Person.dogs"},
    };
    for (const Case& c : cases) {
        try {
            // Reaching the line after this call means the value was accepted. That is recorded as
            // a failure without leaving the test, so the remaining scripts still run.
            js::list_add(accessor, dogs, m_ctx.eval(c.script), false);
            ADD_FAILURE() << c.script;
        }
        catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.expected) << c.script;
        }
    }
    // Both sizes matter: the list could be unchanged while a half-made Dog stayed behind in its
    // table.
    EXPECT_EQ(dogs.size(), 1u);
    EXPECT_EQ(m_dogs->size(), 2u) << "a refused object leaves no row";

    // The element check names the list's type words, and the list.
    List ints(m_db.ombix, *m_people, property("int[]").table_column, 0);
    try {
        // This check says 'int' where the error for a whole property says 'number[]', and it shows
        // the string without quotes.
        js::check_list_element(m_ctx, ints, m_ctx.eval("'abc'"));
        FAIL();
    }
    catch (const js::TypeErrorException& e) {
        EXPECT_STREQ(e.what(), "Property must be of type 'int', got (abc) for Person.int[]");
    }
    try {
        // An array is an object to the engine, so the element check has no reason to refuse it;
        // whether it can become a Dog is left to the adding.
        js::check_list_element(m_ctx, dogs, m_ctx.eval("[]"));
    }
    catch (const std::exception& e) {
        ADD_FAILURE() << "an array passes for objects: " << e.what();
    }
}

TEST_F(NativeAccessorTest, CollectionsPassForListsByTheirElementTypeAlone)
{
    const Property& dogs_property = property("dogs");
    const Property& ints_property = property("int[]");
    // The collections are wrapped as JavaScript instances, so the type test sees them as a script
    // would pass them.
    m_ctx.set_global("dogs", js::create_list_instance(m_ctx, List(m_db.ombix, *m_people, dogs_property.table_column, 0)));
    m_ctx.set_global("ints", js::create_list_instance(m_ctx, List(m_db.ombix, *m_people, ints_property.table_column, 0)));
    m_ctx.set_global("all_dogs", js::create_results_instance(m_ctx, Results(m_db.ombix, *m_dogs)));
    m_ctx.set_global("all_people", js::create_results_instance(m_ctx, Results(m_db.ombix, *m_people)));
    // Lists and results count alike when their elements match, and nullability is part of the
    // match: a list of int does not pass for "int?[]". A plain array passes for a list of objects
    // whatever it holds, as its elements are tested when they are added. An object with just a
    // length and a typed array do not count as lists.
    struct Case {
        const char* property;
        const char* script;
        bool fits;
    } cases[] = {
        {"dogs", "dogs", true},          {"dogs", "all_dogs", true},   {"dogs", "all_people", false},
        {"dogs", "ints", false},         {"dogs", "[1, 'x']", true},   {"dogs", "({length: 0})", false},
        {"int[]", "ints", true},         {"int?[]", "ints", false},    {"int[]", "dogs", false},
        {"int[]", "new Int8Array(2)", false}, {"dog", "5", true},
    };
    for (const Case& c : cases) {
        const Property& p = property(c.property);
        EXPECT_EQ(js::fits_property_type(m_ctx, m_ctx.eval(c.script), p.type, p.object_type), c.fits)
            << c.property << " = " << c.script;
    }
}

TEST_F(NativeAccessorTest, ListsAndBacklinksReadAsCollectionsOverTheirRows)
{
    m_people->insert_empty_row(1);
    const size_t dogs_col = property("dogs").table_column;
    // Dog 1 goes first into the lists of both people, then dog 0 second into the list of person 0.
    // The lists are then [1, 0] and [1], so dog 1 has two walkers and dog 0 has one. Putting the
    // higher row first shows that a list keeps its own order and not that of the table.
    for (size_t person_row : {0, 1})
        m_people->get_linklist(dogs_col, person_row)->insert(0, 1);
    m_people->get_linklist(dogs_col, 0)->insert(1, 0);

    JSValueRef dogs = js::read_property(m_accessor, person(), property("dogs"));
    // Null unless the value wraps a list, so the assertion also checks what kind of collection was
    // read.
    const List* list = js::list_of_instance(m_ctx, dogs);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(list->get<RowExpr>(0).get_index(), 1u);

    const Property& walkers = *m_db.schema_of("Dog").property_for_name("walkers");
    // The fixture's accessor belongs to Person; reading a property of Dog takes one made with the
    // Dog schema.
    js::NativeAccessor dog_accessor(m_ctx, m_db.ombix, &m_db.schema_of("Dog"));
    const Results* for_rex = js::results_of_instance(m_ctx, js::read_property(dog_accessor, dog(1), walkers));
    const Results* for_other = js::results_of_instance(m_ctx, js::read_property(dog_accessor, dog(0), walkers));
    ASSERT_TRUE(for_rex && for_other);
    // The cast is needed because size() of a result set is not a const method.
    EXPECT_EQ(const_cast<Results*>(for_rex)->size(), 2u);
    EXPECT_EQ(const_cast<Results*>(for_other)->size(), 1u);

    // A deleted object has nothing to read.
    const ombix::Object rex = dog(1);
    m_dogs->erase_row(1, false);
    try {
        js::read_property(dog_accessor, rex, walkers);
        FAIL();
    }
    catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Accessing object of type Dog which has been invalidated or deleted");
    }
}

TEST_F(NativeAccessorTest, DescriptionsShowValuesAndStopOnCycles)
{
    // Dog 0 is owned by person 0, whose dog is dog 0 again.
    const ObjectSchema& dog_schema = m_db.schema_of("Dog");
    m_dogs->set_string(dog_schema.property_for_name("name")->table_column, 0, "Rex");
    m_dogs->set_int(dog_schema.property_for_name("age")->table_column, 0, 3);
    m_dogs->set_link(dog_schema.property_for_name("owner")->table_column, 0, 0);
    // Closes the circle: the dog's owner is person 0, and the dog of that person is dog 0.
    m_people->set_link(property("dog").table_column, 0, 0);
    m_ctx.set_global("rex", js::create_object_instance(m_ctx, dog(0)));
    m_ctx.set_global("gone", js::create_object_instance(m_ctx, dog(1)));
    // Two arrays that a description without a limit could not finish: one nested 100000 deep,
    // which would exhaust the stack by recursion, and one that contains itself.
    m_ctx.eval("var deep = []; for (let i = 0; i < 100000; ++i) deep = [deep]; var cyclic = [1]; cyclic.push(cyclic);");
    struct Case {
        const char* script;
        const char* expected;
    } cases[] = {
        {"5", "5"},
        {"'a'", "'a'"},
        {"[1, 'a', null]", "[1, 'a', null]"},
        {"[1, [2, 'x'], undefined]", "[1, [2, 'x'], undefined]"},
        {"({})", "[object Object]"},
        {"true", "true"},
        {"cyclic", "[1, [1, [1, [1, [1, [1, [1, [1, [...]]]]]]]]]"},
        {"deep", "[[[[[[[[[...]]]]]]]]]"},
    };
    // Arrays are cut by depth and not by recognizing a repeated one: eight levels are written out
    // and the ninth becomes [...], for the cyclic array as for the deep one. Strings inside keep
    // their quotes, so 'a' and a would not be confused.
    for (const Case& c : cases)
        EXPECT_EQ(m_accessor.describe_value(m_ctx.eval(c.script)), c.expected) << c.script;
    const std::string rex = m_accessor.describe_value(m_ctx.eval("rex"));
    // Only the start is compared, up to the person's empty name: 25 characters, from "Dog{" to the
    // comma and space after ''. The person's many other values follow and are left out of the
    // test.
    EXPECT_EQ(rex.substr(0, 25), "Dog{'Rex', 3, Person{'', ") << rex;
    // The person's dog is Rex again, shown by its type name alone.
    EXPECT_NE(rex.find(", Dog, "), std::string::npos) << rex;
    // The two braces close the person and then the dog, so the description is complete and ends
    // with the owner.
    EXPECT_EQ(rex.substr(rex.size() - 2), "}}") << rex;
    m_dogs->erase_row(1, false);
    // Describing a deleted object must not throw, unlike reading from it. Descriptions go into
    // error texts, where a second error would hide the first, so the type name alone is given.
    EXPECT_EQ(m_accessor.describe_value(m_ctx.eval("gone")), "Dog");
}

} // namespace

// The engine names are found by the property's address first: a property that
// now holds another name (a schema replaced in place) must not get the old one.
TEST(JsPropertyAccess, PropertyNameFollowsTheNameAtAnAddress)
{
    Property property("first", PropertyType::Int);
    EXPECT_EQ(js::property_name(property).str(), "first");
    // The same Property is renamed in place, so its address stays equal while the name differs.
    // The second lookup has to compare the names as well, and it has to replace what the first one
    // remembered.
    property.name = "second";
    EXPECT_EQ(js::property_name(property).str(), "second");
}
