/*
 * Pins down the transaction log format from both ends. Golden cases write through fake tables,
 * descriptors and link lists and compare the exact bytes; parser tests feed hand-written or random
 * logs to TransactLogParser and compare the handler calls it makes. RecordingHandler turns calls
 * into text, and ChunkedStream cuts a log at chosen points, so that it can be parsed whole and in
 * pieces with one expected result. ContextHandler tracks selections instead, to show that changes
 * land on the right table, descriptor or list. Selections are cached between writes, so the order
 * of calls decides the bytes.
 */
#include "core/impl/transact_log_encoder.hpp"
#include "core/impl/transact_log_handler.hpp"
#include "core/impl/transact_log_parser.hpp"

#include "test/support/test_seed.hpp"
#include "test/support/transact_log_test_util.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

using namespace ombix;
using namespace ombix::_impl;
using namespace ombix::test;

namespace test_transact_log {

namespace {

// Stands for a null link when passed as a target, and is the largest unsigned operand. Adding 1
// wraps it to 0, which is how a null link appears in a set_link instruction.
constexpr size_t npos = std::numeric_limits<size_t>::max();

// A stream that hands out the input cut at the given lengths, each chunk in
// an allocation of its own, so that a read past a chunk's end is caught by
// the address sanitizer. A length of 0 hands out an empty chunk.
class ChunkedStream : public NoCopyInputStream {
public:
    // Cuts are lengths, not offsets. With 8 bytes and cuts {5, 3} the chunks hold bytes 0 to 4 and
    // 5 to 7. Without cuts the data becomes one chunk, and empty data without cuts gives no chunk.
    ChunkedStream(const std::string& data, const std::vector<size_t>& cuts)
    {
        size_t pos = 0;
        for (size_t len : cuts) {
            // A cut longer than what is left is shortened to it, so the last cut may overshoot and
            // pos cannot pass the end. Cuts after the end then add empty chunks.
            len = std::min(len, data.size() - pos);
            add_chunk(data.data() + pos, len);
            pos += len;
        }
        // Bytes the cuts do not cover go out as one final chunk, so a short list of cuts still
        // delivers the whole log.
        if (pos < data.size())
            add_chunk(data.data() + pos, data.size() - pos);
    }

    // Hands out the chunks in order, once each. The pointers stay valid for the stream's life,
    // because m_chunks keeps the arrays after they were handed out.
    bool next_block(const char*& begin, const char*& end) override
    {
        if (m_next == m_chunks.size())
            return false;
        auto& c = m_chunks[m_next++];
        begin = c.first.get();
        end = begin + c.second;
        return true;
    }

private:
    std::vector<std::pair<std::unique_ptr<char[]>, size_t>> m_chunks;
    size_t m_next = 0;

    void add_chunk(const char* data, size_t size)
    {
        // An empty chunk gets one byte, so that its begin points to a real allocation; its
        // recorded size stays 0, which makes begin equal to end.
        std::unique_ptr<char[]> copy(new char[size ? size : 1]);
        std::memcpy(copy.get(), data, size);
        m_chunks.emplace_back(std::move(copy), size);
    }
};

// Canonical text of one handler call, so that expected and parsed
// instruction sequences compare as strings.
template <class T>
std::string fmt(T v)
{
    // Enums such as Instruction are printed as their int value, so instr_Set shows up as the 6 in
    // "set_bool 2 3 1 6 0".
    if constexpr (std::is_enum_v<T>)
        return std::to_string(int(v));
    else
        return std::to_string(v);
}
// Prints the bit pattern, so that the sign of zero and the bits of a NaN count in the comparison;
// 1.0f becomes f1065353216. It has to be declared before CallLog::add: float has no namespace to
// search, so a later overload would not be found there and the template above would take over.
std::string fmt(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return "f" + std::to_string(bits);
}
std::string fmt(double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return "d" + std::to_string(bits);
}
// The length comes first, so that a value with spaces or zero bytes cannot be mistaken for further
// operands: "ab" becomes s2:ab. The prefix b of the next overload keeps binary values apart from
// strings.
std::string fmt(StringData v)
{
    return "s" + std::to_string(v.size()) + ":" + std::string(v.data(), v.size());
}
std::string fmt(BinaryData v)
{
    return "b" + std::to_string(v.size()) + ":" + std::string(v.data(), v.size());
}
// The type number leads, so that equal payloads of different types still differ, such as an int 1
// and a bool true, which both print 1 after it. A subtable has no payload and stops at the colon.
std::string fmt(const Mixed& m)
{
    std::string t = "m" + std::to_string(int(m.get_type())) + ":";
    switch (m.get_type()) {
        case type_Int:
            return t + fmt(m.get_int());
        case type_Bool:
            return t + fmt(m.get_bool());
        case type_String:
            return t + fmt(m.get_string());
        case type_Binary:
            return t + fmt(m.get_binary());
        case type_Table:
            return t;
        case type_OldDateTime:
            return t + fmt(m.get_olddatetime());
        case type_Timestamp:
            return t + fmt(m.get_timestamp().get_seconds()) + "," + fmt(m.get_timestamp().get_nanoseconds());
        case type_Float:
            return t + fmt(m.get_float());
        case type_Double:
            return t + fmt(m.get_double());
        // Other types get a question mark, since no accessor above fits them.
        default:
            return t + "?";
    }
}

struct CallLog {
    std::vector<std::string> calls;

    // Builds one line from the name and the operands, for example "set_bool 2 3 1 6 0" for column
    // 2, row 3, value true, instruction 6 and prior size 0. It returns true because a handler that
    // returns false makes the parse fail.
    template <class... A>
    bool add(const char* name, const A&... args)
    {
        std::string s = name;
        ((s += " " + fmt(args)), ...);
        calls.push_back(std::move(s));
        return true;
    }
};

// Records every call it receives.
struct RecordingHandler : CallLog {
    bool insert_group_table(size_t a, size_t b, StringData c) { return add("insert_group_table", a, b, c); }
    bool erase_group_table(size_t a, size_t b) { return add("erase_group_table", a, b); }
    bool rename_group_table(size_t a, StringData b) { return add("rename_group_table", a, b); }
    // The path holds 2 * levels numbers, a column and a row per level. The call is added first, as
    // calls.back() must be the new line before the path is appended to it; && keeps that order,
    // and the comma expression yields true.
    bool select_table(size_t ndx, size_t levels, const size_t* path)
    {
        std::string p;
        for (size_t i = 0; i < 2 * levels; ++i)
            p += " " + fmt(path[i]);
        return add("select_table", ndx, levels) && (calls.back() += p, true);
    }
    bool set_int(size_t c, size_t r, int64_t v, Instruction i, size_t n) { return add("set_int", c, r, v, i, n); }
    bool set_bool(size_t c, size_t r, bool v, Instruction i, size_t n) { return add("set_bool", c, r, v, i, n); }
    bool set_float(size_t c, size_t r, float v, Instruction i, size_t n) { return add("set_float", c, r, v, i, n); }
    bool set_double(size_t c, size_t r, double v, Instruction i, size_t n)
    {
        return add("set_double", c, r, v, i, n);
    }
    bool set_string(size_t c, size_t r, StringData v, Instruction i, size_t n)
    {
        return add("set_string", c, r, v, i, n);
    }
    bool set_binary(size_t c, size_t r, BinaryData v, Instruction i, size_t n)
    {
        return add("set_binary", c, r, v, i, n);
    }
    bool set_olddatetime(size_t c, size_t r, int64_t v, Instruction i, size_t n)
    {
        return add("set_olddatetime", c, r, v, i, n);
    }
    bool set_timestamp(size_t c, size_t r, int64_t s, int32_t ns, Instruction i, size_t n)
    {
        return add("set_timestamp", c, r, s, ns, i, n);
    }
    bool set_table(size_t c, size_t r, Instruction i, size_t n) { return add("set_table", c, r, i, n); }
    bool set_mixed(size_t c, size_t r, const Mixed& v, Instruction i, size_t n)
    {
        return add("set_mixed", c, r, v, i, n);
    }
    // Here v is the number as stored in the log, one more than the target row, with 0 for a null
    // link.
    bool set_link(size_t c, size_t r, size_t v, size_t t, Instruction i, size_t n)
    {
        return add("set_link", c, r, v, t, i, n);
    }
    bool set_null(size_t c, size_t r, Instruction i, size_t n) { return add("set_null", c, r, i, n); }
    bool add_int(size_t c, size_t r, int64_t v) { return add("add_int", c, r, v); }
    bool nullify_link(size_t c, size_t r, size_t t) { return add("nullify_link", c, r, t); }
    bool insert_substring(size_t c, size_t r, size_t p, StringData v) { return add("insert_substring", c, r, p, v); }
    bool erase_substring(size_t c, size_t r, size_t p, size_t n) { return add("erase_substring", c, r, p, n); }
    bool insert_empty_rows(size_t r, size_t n, size_t p, bool u) { return add("insert_empty_rows", r, n, p, u); }
    bool add_row_with_key(size_t r, size_t p, size_t c, int64_t k) { return add("add_row_with_key", r, p, c, k); }
    bool erase_rows(size_t r, size_t n, size_t p, bool u) { return add("erase_rows", r, n, p, u); }
    bool swap_rows(size_t a, size_t b) { return add("swap_rows", a, b); }
    bool move_row(size_t a, size_t b) { return add("move_row", a, b); }
    bool merge_rows(size_t a, size_t b) { return add("merge_rows", a, b); }
    bool clear_table(size_t n) { return add("clear_table", n); }
    bool optimize_table() { return add("optimize_table"); }
    // A descriptor path has one column per level and no rows, so it is levels numbers long and not
    // twice that as in select_table.
    bool select_descriptor(size_t levels, const size_t* path)
    {
        std::string p;
        for (size_t i = 0; i < levels; ++i)
            p += " " + fmt(path[i]);
        return add("select_descriptor", levels) && (calls.back() += p, true);
    }
    bool insert_column(size_t c, DataType t, StringData n, bool nl) { return add("insert_column", c, t, n, nl); }
    bool insert_link_column(size_t c, DataType t, StringData n, size_t tt, size_t b)
    {
        return add("insert_link_column", c, t, n, tt, b);
    }
    bool erase_column(size_t c) { return add("erase_column", c); }
    bool erase_link_column(size_t c, size_t t, size_t b) { return add("erase_link_column", c, t, b); }
    bool rename_column(size_t c, StringData n) { return add("rename_column", c, n); }
    bool add_search_index(size_t c) { return add("add_search_index", c); }
    bool remove_search_index(size_t c) { return add("remove_search_index", c); }
    bool set_link_type(size_t c, int32_t t) { return add("set_link_type", c, t); }
    bool select_link_list(size_t c, size_t r, size_t t) { return add("select_link_list", c, r, t); }
    bool link_list_set(size_t a, size_t b, size_t n) { return add("link_list_set", a, b, n); }
    bool link_list_insert(size_t a, size_t b, size_t n) { return add("link_list_insert", a, b, n); }
    bool link_list_move(size_t a, size_t b) { return add("link_list_move", a, b); }
    bool link_list_swap(size_t a, size_t b) { return add("link_list_swap", a, b); }
    bool link_list_erase(size_t a, size_t n) { return add("link_list_erase", a, n); }
    bool link_list_nullify(size_t a, size_t n) { return add("link_list_nullify", a, n); }
    bool link_list_clear(size_t n) { return add("link_list_clear", n); }
};

// Parses a log through a fresh parser and handler and returns the recorded calls. On a malformed
// log the exception passes through and the calls recorded up to then are lost.
std::vector<std::string> parse_calls(const std::string& log, const std::vector<size_t>& cuts = {})
{
    TransactLogParser parser;
    RecordingHandler handler;
    ChunkedStream in(log, cuts);
    parser.parse(in, handler);
    return handler.calls;
}

const std::string S9 = hex("05 00 09");       // SelectTable of group-level table 9
const std::string L9 = S9 + hex("1F 03 07 06"); // ... and its link list in column 3, row 7, to table 6

// The accessors the golden cases log through.
struct Accessors {
    // Members are built in declaration order, and the subtables, descriptors and list are made
    // from members above them, so t9 and target6 have to come before those.
    FakeTable t9{9};
    FakeTable t4{4};
    FakeTable target6{6};
    FakeTable sub1{2, &t9, 1};     // row 2 of subtable column 1 of table 9
    FakeTable sub2{4, &sub1, 300}; // row 4 of subtable column 300 of that
    FakeDescriptor d9{t9};
    FakeDescriptor d9_sub{t9, {1, 300}};
    FakeLinkList list{t9, 3, 7, target6};
    FakeRowColumn rows;

    Accessors()
    {
        // These numbers come back in the golden bytes: 1234 rows as D2 09 (82 + 9 * 128), the list
        // size 10 as 0A, and target table 6 with backlink column 5 as 06 05 in the link column
        // cases.
        t9.rows = 1234;
        t9.links[2] = {6, 5};
        target6.backlinks[{9, 2}] = 5;
        d9.types[2] = type_Link;
        list.size = 10;
    }
};

// One write, or a short run of writes, with the exact log it must leave. The first instruction in
// it meets empty selection caches, so its selection is part of the expected bytes.
struct GoldenCase {
    const char* name;
    std::function<void(TestReplication&, Accessors&)> write;
    std::string bytes;
    // The encoder writes any link type it is given; readers accept only 0 and 1.
    bool readable = true;
};

} // namespace

// Bytes before the last carry 7 bits each, lowest first, with the top bit set; the last carries 6
// bits and the sign bit 40. A negative v is stored as -(v + 1) plus the sign, so -1 is 40, and -65
// is 64 with the sign: C0 40.
TEST(TransactLogEncoder, IntegerForms)
{
    struct Case {
        std::function<char*(char*)> encode;
        const char* bytes;
    };
    // Here u and s pick the unsigned or the signed overload of encode_int. The limits show the
    // difference: the largest uint64_t ends in 01, the largest int64_t in 00.
    auto u = [](uint64_t v) {
        return [v](char* p) {
            return TransactLogEncoder::encode_int(p, v);
        };
    };
    auto s = [](int64_t v) {
        return [v](char* p) {
            return TransactLogEncoder::encode_int(p, v);
        };
    };
    // The values sit on both sides of a change in length: 63 still fits one byte and 64 needs two,
    // 8191 fits two (7 + 6 bits) and 8192 needs three.
    const Case cases[] = {
        {u(0), "00"},
        {u(63), "3F"},
        {u(64), "C0 00"},
        {u(8191), "FF 3F"},
        {u(8192), "80 C0 00"},
        {s(-1), "40"},
        {s(-2), "41"},
        {s(-64), "7F"},
        {s(-65), "C0 40"},
        {u(std::numeric_limits<uint64_t>::max()), "FF FF FF FF FF FF FF FF FF 01"},
        {s(std::numeric_limits<int64_t>::min()), "FF FF FF FF FF FF FF FF FF 40"},
        {s(std::numeric_limits<int64_t>::max()), "FF FF FF FF FF FF FF FF FF 00"},
        {[](char* p) { return TransactLogEncoder::encode_int(p, std::numeric_limits<int32_t>::min()); },
         "FF FF FF FF 47"},
    };
    for (const Case& c : cases) {
        // The longest forms below take 10 bytes: 9 with 7 bits each, and one for the 64th bit and
        // the sign.
        char buf[16];
        char* end = c.encode(buf);
        EXPECT_EQ(to_hex(std::string(buf, end)), to_hex(hex(c.bytes)));
    }
}

// An expected log starts with the selection the change needs, followed by the instruction. A set
// is the variant code (06 set, 07 unique, 08 default), value type, column, row and value; 07 also
// puts the table's row count before the value. A null string or binary is written as type 40
// without a value, the same bytes as set_null.
TEST(TransactLogEncoder, GoldenBytes)
{
    const auto h = [](const char* s) {
        return hex(s);
    };
    // Writes that change nothing, such as inserting an empty substring, leave the log empty,
    // without even a selection. A set_link target is stored plus one, so row 5 becomes 06 and null
    // becomes 00. For the list of size 10, link_list_insert logs the prior size 9, one less than
    // the accessor reports, while set, erase and clear log 0A.
    const GoldenCase cases[] = {
        {"set_int -1", [](auto& r, auto& a) { r.set_int(a.t9, 2, 3, -1); }, S9 + h("06 00 02 03 40")},
        {"set_int 64 default", [](auto& r, auto& a) { r.set_int(a.t9, 2, 3, 64, instr_SetDefault); },
         S9 + h("08 00 02 03 C0 00")},
        {"set_int unique", [](auto& r, auto& a) { r.set_int(a.t9, 2, 3, 5, instr_SetUnique); },
         S9 + h("07 00 02 03 D2 09 05")},
        {"set_string null default", [](auto& r, auto& a) { r.set_string(a.t9, 2, 3, StringData(), instr_SetDefault); },
         S9 + h("08 40 02 03")},
        {"set_string null unique", [](auto& r, auto& a) { r.set_string(a.t9, 2, 3, StringData(), instr_SetUnique); },
         S9 + h("07 40 02 03 D2 09")},
        {"set_string unique", [](auto& r, auto& a) { r.set_string(a.t9, 2, 3, "ab", instr_SetUnique); },
         S9 + h("07 02 02 03 D2 09 02 61 62")},
        {"set_string empty", [](auto& r, auto& a) { r.set_string(a.t9, 2, 3, StringData("", 0)); },
         S9 + h("06 02 02 03 00")},
        {"set_binary", [](auto& r, auto& a) { r.set_binary(a.t9, 2, 3, BinaryData("\0\1", 2)); },
         S9 + h("06 04 02 03 02 00 01")},
        {"set_binary null", [](auto& r, auto& a) { r.set_binary(a.t9, 2, 3, BinaryData()); }, S9 + h("06 40 02 03")},
        {"set_double", [](auto& r, auto& a) { r.set_double(a.t9, 2, 3, 1.0, instr_SetDefault); },
         S9 + h("08 0A 02 03 00 00 00 00 00 00 F0 3F")},
        {"set_float", [](auto& r, auto& a) { r.set_float(a.t9, 2, 3, 1.0f, instr_SetDefault); },
         S9 + h("08 09 02 03 00 00 80 3F")},
        {"set_bool", [](auto& r, auto& a) { r.set_bool(a.t9, 2, 3, true, instr_SetDefault); },
         S9 + h("08 01 02 03 01")},
        {"set_olddatetime", [](auto& r, auto& a) { r.set_olddatetime(a.t9, 2, 3, -65); }, S9 + h("06 07 02 03 C0 40")},
        {"set_timestamp", [](auto& r, auto& a) { r.set_timestamp(a.t9, 2, 3, -5, 7, instr_SetDefault); },
         S9 + h("08 08 02 03 44 07")},
        {"set_timestamp negative nanoseconds",
         [](auto& r, auto& a) { r.set_timestamp(a.t9, 2, 3, -5, -1, instr_SetDefault); }, S9 + h("08 08 02 03 44 40")},
        {"set_table", [](auto& r, auto& a) { r.set_table(a.t9, 2, 3); }, S9 + h("06 05 02 03")},
        {"set_mixed int", [](auto& r, auto& a) { r.set_mixed(a.t9, 2, 3, Mixed(int64_t(64))); },
         S9 + h("06 06 02 03 00 C0 00")},
        {"set_mixed bool", [](auto& r, auto& a) { r.set_mixed(a.t9, 2, 3, Mixed(true)); },
         S9 + h("06 06 02 03 01 01")},
        {"set_mixed string", [](auto& r, auto& a) { r.set_mixed(a.t9, 2, 3, Mixed(StringData("hi"))); },
         S9 + h("06 06 02 03 02 02 68 69")},
        {"set_mixed binary", [](auto& r, auto& a) { r.set_mixed(a.t9, 2, 3, Mixed(BinaryData("x", 1))); },
         S9 + h("06 06 02 03 04 01 78")},
        {"set_mixed table", [](auto& r, auto& a) { r.set_mixed(a.t9, 2, 3, Mixed(Mixed::SubtableTag())); },
         S9 + h("06 06 02 03 05")},
        {"set_mixed olddatetime",
         [](auto& r, auto& a) { r.set_mixed(a.t9, 2, 3, Mixed(Mixed::OldDateTimeTag(), -1)); },
         S9 + h("06 06 02 03 07 40")},
        {"set_mixed timestamp", [](auto& r, auto& a) { r.set_mixed(a.t9, 2, 3, Mixed(Timestamp(1, -2))); },
         S9 + h("06 06 02 03 08 01 41")},
        {"set_mixed float", [](auto& r, auto& a) { r.set_mixed(a.t9, 2, 3, Mixed(1.0f)); },
         S9 + h("06 06 02 03 09 00 00 80 3F")},
        {"set_mixed double", [](auto& r, auto& a) { r.set_mixed(a.t9, 2, 3, Mixed(1.0)); },
         S9 + h("06 06 02 03 0A 00 00 00 00 00 00 F0 3F")},
        {"set_link", [](auto& r, auto& a) { r.set_link(a.t9, 2, 3, 5); }, S9 + h("06 0C 02 03 06 06")},
        {"set_link null", [](auto& r, auto& a) { r.set_link(a.t9, 2, 3, npos); }, S9 + h("06 0C 02 03 00 06")},
        {"set_null", [](auto& r, auto& a) { r.set_null(a.t9, 2, 3); }, S9 + h("06 40 02 03")},
        {"set_null unique", [](auto& r, auto& a) { r.set_null(a.t9, 2, 3, instr_SetUnique); },
         S9 + h("07 40 02 03 D2 09")},
        {"add_int", [](auto& r, auto& a) { r.add_int(a.t9, 2, 3, -2); }, S9 + h("09 02 03 41")},
        {"nullify_link", [](auto& r, auto& a) { r.nullify_link(a.t9, 2, 3); }, S9 + h("0A 02 03 06")},
        {"insert_substring", [](auto& r, auto& a) { r.insert_substring(a.t9, 2, 3, 1, "xy"); },
         S9 + h("0B 02 03 01 02 78 79")},
        {"insert_substring empty", [](auto& r, auto& a) { r.insert_substring(a.t9, 2, 3, 1, ""); }, ""},
        {"erase_substring", [](auto& r, auto& a) { r.erase_substring(a.t9, 2, 3, 1, 2); }, S9 + h("0C 02 03 01 02")},
        {"erase_substring empty", [](auto& r, auto& a) { r.erase_substring(a.t9, 2, 3, 1, 0); }, ""},
        {"insert_empty_rows", [](auto& r, auto& a) { r.insert_empty_rows(a.t9, 5, 2, 10); },
         S9 + h("0D 05 02 0A 00")},
        {"erase_rows unordered", [](auto& r, auto& a) { r.erase_rows(a.t9, 5, 1, 10, true); },
         S9 + h("0E 05 01 0A 01")},
        {"swap_rows", [](auto& r, auto& a) { r.swap_rows(a.t9, 1, 2); }, S9 + h("0F 01 02")},
        {"move_row", [](auto& r, auto& a) { r.move_row(a.t9, 1, 2); }, S9 + h("10 01 02")},
        {"merge_rows", [](auto& r, auto& a) { r.merge_rows(a.t9, 1, 2); }, S9 + h("11 01 02")},
        {"clear_table", [](auto& r, auto& a) { r.clear_table(a.t9, 1234); }, S9 + h("12 D2 09")},
        {"optimize_table", [](auto& r, auto& a) { r.optimize_table(a.t9); }, S9 + h("13")},
        {"add_row_with_key", [](auto& r, auto& a) { r.add_row_with_key(a.t9, 10, 10, 1, -3); },
         S9 + h("28 0A 0A 01 42")},
        {"set_link_type -1", [](auto& r, auto& a) { r.set_link_type(a.t9, 2, -1); }, S9 + h("1E 02 40"), false},
        {"set_link_type min",
         [](auto& r, auto& a) { r.set_link_type(a.t9, 2, std::numeric_limits<int32_t>::min()); },
         S9 + h("1E 02 FF FF FF FF 47"), false},
        {"insert_group_table", [](auto& r, auto&) { r.insert_group_table(5, 6, "abcde"); },
         h("01 05 06 05 61 62 63 64 65")},
        {"erase_group_table", [](auto& r, auto&) { r.erase_group_table(1, 3); }, h("02 01 03")},
        {"rename_group_table", [](auto& r, auto&) { r.rename_group_table(1, "x"); }, h("03 01 01 78")},
        {"insert_column", [](auto& r, auto& a) { r.insert_column(a.d9, 1, type_String, "ab", nullptr); },
         S9 + h("14 00 15 01 02 02 61 62")},
        {"insert_column nullable", [](auto& r, auto& a) { r.insert_column(a.d9, 1, type_String, "ab", nullptr, true); },
         S9 + h("14 00 17 01 02 02 61 62")},
        {"insert_column link", [](auto& r, auto& a) { r.insert_column(a.d9, 2, type_Link, "l", &a.target6); },
         S9 + h("14 00 16 02 0C 06 05 01 6C")},
        {"erase_column", [](auto& r, auto& a) { r.erase_column(a.d9, 1); }, S9 + h("14 00 18 01")},
        {"erase_column link", [](auto& r, auto& a) { r.erase_column(a.d9, 2); }, S9 + h("14 00 19 02 06 05")},
        {"rename_column", [](auto& r, auto& a) { r.rename_column(a.d9, 1, "z"); }, S9 + h("14 00 1A 01 01 7A")},
        {"add_search_index", [](auto& r, auto& a) { r.add_search_index(a.d9, 1); }, S9 + h("14 00 1C 01")},
        {"remove_search_index in subdescriptor", [](auto& r, auto& a) { r.remove_search_index(a.d9_sub, 1); },
         S9 + h("14 02 01 AC 02 1D 01")},
        {"link_list_set", [](auto& r, auto& a) { r.link_list_set(a.list, 1, 2); }, L9 + h("20 01 02 0A")},
        {"link_list_insert", [](auto& r, auto& a) { r.link_list_insert(a.list, 3, 8); }, L9 + h("21 03 08 09")},
        {"link_list_move", [](auto& r, auto& a) { r.link_list_move(a.list, 1, 2); }, L9 + h("22 01 02")},
        {"link_list_swap", [](auto& r, auto& a) { r.link_list_swap(a.list, 1, 2); }, L9 + h("23 01 02")},
        {"link_list_erase", [](auto& r, auto& a) { r.link_list_erase(a.list, 3); }, L9 + h("24 03 0A")},
        {"link_list_nullify", [](auto& r, auto& a) { r.link_list_nullify(a.list, 1); }, L9 + h("25 01 0A")},
        {"link_list_clear", [](auto& r, auto& a) { r.link_list_clear(a.list); }, L9 + h("26 0A")},
        {"set_link_list",
         [](auto& r, auto& a) {
             // Three rows give the count 03 and then the targets 1, 2 and 64, the last as C0 00.
             // Targets in a list are not shifted by one as they are in set_link.
             a.rows.values = {1, 2, 64};
             r.set_link_list(a.list, a.rows);
         },
         L9 + h("27 03 01 02 C0 00")},
        {"set_link_list empty", [](auto& r, auto& a) { r.set_link_list(a.list, a.rows); }, L9 + h("27 00")},
        {"subtable two levels down", [](auto& r, auto& a) { r.optimize_table(a.sub2); },
         h("05 02 09 01 02 AC 02 04 13")},
        {"subtable one level down", [](auto& r, auto& a) { r.optimize_table(a.sub1); }, h("05 01 09 01 02 13")},
        {"one selection for a run on one table",
         [](auto& r, auto& a) {
             // The second write finds table 9 still selected, so 05 00 09 appears once.
             r.set_int(a.t9, 2, 3, 1);
             r.set_int(a.t9, 2, 4, 2);
         },
         S9 + h("06 00 02 03 01 06 00 02 04 02")},
        {"group-level change forgets the selected table",
         [](auto& r, auto& a) {
             // The insertion clears the table selection, so the second optimize_table has to write
             // 05 00 09 again. Tables are selected by number, and a number may mean another table
             // after such a change.
             r.optimize_table(a.t9);
             r.insert_group_table(5, 6, "abcde");
             r.optimize_table(a.t9);
         },
         S9 + h("13 01 05 06 05 61 62 63 64 65") + S9 + h("13")},
        {"table change selects the other table",
         [](auto& r, auto& a) {
             // One table is remembered at a time, so going back to table 9 writes its selection a
             // second time.
             r.optimize_table(a.t9);
             r.optimize_table(a.t4);
             r.optimize_table(a.t9);
         },
         S9 + h("13 05 00 04 13") + S9 + h("13")},
        {"table-level change forgets the descriptor, not the table",
         [](auto& r, auto& a) {
             // The first two calls share one descriptor selection, 14 00. The table-level 13 drops
             // it, so 14 00 returns for the last call while 05 00 09 does not.
             r.add_search_index(a.d9, 1);
             r.add_search_index(a.d9, 2);
             r.optimize_table(a.t9);
             r.add_search_index(a.d9, 1);
         },
         S9 + h("14 00 1C 01 1C 02 13 14 00 1C 01")},
        {"descriptor change forgets the list",
         [](auto& r, auto& a) {
             // A descriptor and a link list are not selected together. The middle call writes 14
             // 00 and drops the list, so 1F 03 07 06 has to come back, with table 9 selected
             // throughout.
             r.link_list_clear(a.list);
             r.add_search_index(a.d9, 1);
             r.link_list_clear(a.list);
         },
         L9 + h("26 0A 14 00 1C 01 1F 03 07 06 26 0A")},
        {"list change forgets the descriptor",
         [](auto& r, auto& a) {
             // The reverse of the case above: the list takes the place of the descriptor, and 14
             // 00 is written again for the last call.
             r.add_search_index(a.d9, 1);
             r.link_list_clear(a.list);
             r.add_search_index(a.d9, 1);
         },
         S9 + h("14 00 1C 01 1F 03 07 06 26 0A 14 00 1C 01")},
        {"reset forgets everything",
         [](auto& r, auto& a) {
             // The reset drops the table as well, so the whole prefix L9 is repeated and not just
             // 1F 03 07 06.
             r.link_list_clear(a.list);
             r.reset_selection_caches();
             r.link_list_clear(a.list);
         },
         L9 + h("26 0A") + L9 + h("26 0A")},
        {"a destroyed table is forgotten",
         [](auto& r, auto& a) {
             // Destroying t4, which is not selected, has no effect on the log, so 13 follows 13
             // directly. Destroying t9 clears the selection, and 05 00 09 is written again.
             r.optimize_table(a.t9);
             r.on_table_destroyed(a.t4);
             r.optimize_table(a.t9);
             r.on_table_destroyed(a.t9);
             r.optimize_table(a.t9);
         },
         S9 + h("13 13") + S9 + h("13")},
        {"a destroyed spec is forgotten",
         [](auto& r, auto& a) {
             // Destroying the spec of d9_sub leaves the selection alone, so 1C 01 repeats without
             // 14 00. Destroying the spec of d9 itself clears the descriptor but keeps table 9
             // selected.
             r.add_search_index(a.d9, 1);
             r.on_spec_destroyed(a.d9_sub.log_spec());
             r.add_search_index(a.d9, 1);
             r.on_spec_destroyed(a.d9.log_spec());
             r.add_search_index(a.d9, 1);
         },
         S9 + h("14 00 1C 01 1C 01 14 00 1C 01")},
        {"a list destroyed on another thread is forgotten",
         [](auto& r, auto& a) {
             r.link_list_clear(a.list);
             // The join makes the notice from the other thread complete before the list is used
             // again. After it 1F 03 07 06 is repeated but 05 00 09 is not, as just the list was
             // dropped.
             std::thread([&] { r.on_link_list_destroyed(a.list); }).join();
             r.link_list_clear(a.list);
         },
         L9 + h("26 0A 1F 03 07 06 26 0A")},
    };
    for (const GoldenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new TestReplication and new accessors per case keep the selections and values of one
        // case out of the next, so a case does not depend on its place in the array.
        TestReplication r;
        Accessors a;
        r.do_initiate_transact(1, false);
        r.reset_selection_caches();
        c.write(r, a);
        EXPECT_EQ(to_hex(r.log()), to_hex(c.bytes));
        // Readable logs must also get through the parser. Its calls are not compared here; the
        // round trip test does that.
        if (c.readable) {
            EXPECT_NO_THROW(parse_calls(r.log()));
        }
        else {
            // The negative link types are written as given, but a reader has to refuse them.
            EXPECT_THROW(parse_calls(r.log()), TransactLogParser::BadTransactLog);
        }
    }
}

TEST(TransactLogEncoder, DeepSubtablePathGrowsThePathBuffer)
{
    // 40 levels need 81 path entries, far beyond the initial 3.
    std::vector<std::unique_ptr<FakeTable>> chain;
    chain.push_back(std::make_unique<FakeTable>(7));
    // Table i sits in column i, row i + 100 of its parent, so that a swapped or shifted pair would
    // show in the path. The raw parent pointers stay valid while the vector grows, as just the
    // unique_ptrs move.
    for (size_t i = 1; i <= 40; ++i)
        chain.push_back(std::make_unique<FakeTable>(i + 100, chain.back().get(), i));
    // This path has 200 entries and lies on the table already selected, so no second select_table
    // is expected.
    FakeDescriptor desc(*chain.back(), std::vector<size_t>(200, 3));
    TestReplication r;
    r.do_initiate_transact(1, false);
    r.optimize_table(*chain.back());
    r.add_search_index(desc, 0);

    std::string path;
    // The path runs from the outermost level inwards, although the accessors are linked the other
    // way, from a subtable to its parent.
    for (size_t i = 1; i <= 40; ++i)
        path += " " + std::to_string(i) + " " + std::to_string(i + 100);
    std::string desc_path = "select_descriptor 200";
    for (int i = 0; i < 200; ++i)
        desc_path += " 3";
    std::vector<std::string> expected = {"select_table 7 40" + path, "optimize_table", desc_path,
                                         "add_search_index 0"};
    EXPECT_EQ(parse_calls(r.log()), expected);
}

namespace {

// Random operand values, biased towards the boundaries of the integer forms.
class Values {
public:
    // The engine is seeded just here, so a reported seed replays the whole sequence as long as the
    // order of draws in the tests stays the same.
    explicit Values(uint64_t seed)
        : m_rng(seed)
    {
    }

    // Draws from 0 to n - 1. For n = 0 the upper bound wraps to npos and the draw covers the full
    // range; write_random_instruction relies on this when it passes prior + 1 with prior at npos.
    size_t below(size_t n)
    {
        return std::uniform_int_distribution<size_t>(0, n - 1)(m_rng);
    }
    bool chance(int percent)
    {
        return below(100) < size_t(percent);
    }
    // A third of the draws are below 64 and take one byte, a third come from the edges, and the
    // rest are random numbers shifted right by 0 to 63 bits, so that the encoded lengths vary.
    uint64_t u64()
    {
        static const uint64_t edges[] = {0,    1,          63,         64,          8191, 8192, 0x7FFFFFFF,
                                         0x80000000, uint64_t(1) << 62, uint64_t(1) << 63, npos - 1, npos};
        switch (below(3)) {
            case 0:
                return below(64);
            case 1:
                return edges[below(std::size(edges))];
            default:
                return m_rng() >> below(64);
        }
    }
    // Half the time the bits are inverted, which maps v to -(v + 1) when v fits int64_t: 63
    // becomes -64, the last negative number with one byte, and 64 becomes -65, the first with two.
    int64_t i64()
    {
        uint64_t v = u64();
        return chance(50) ? int64_t(v) : int64_t(~v);
    }
    // Keeps the low 32 bits, so the edges carry over: 0x80000000 becomes the smallest int32_t and
    // npos becomes -1.
    int32_t i32()
    {
        return int32_t(i64());
    }
    // Takes raw bits rather than a range of numbers, so infinities, NaNs and denormals can occur
    // too. Since fmt compares bits, a NaN still equals itself.
    float f32()
    {
        uint32_t bits = uint32_t(m_rng());
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    double f64()
    {
        uint64_t bits = m_rng();
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    // Four in five are 0 to 7 bytes long, the rest up to 2999, more than the longest cut of 2000
    // bytes in the round trip test. Zero bytes can occur, so the size must be kept with the data.
    std::string bytes()
    {
        size_t n = chance(80) ? below(8) : below(3000);
        std::string s(n, '\0');
        for (char& c : s)
            c = char(m_rng());
        return s;
    }

private:
    std::mt19937_64 m_rng;
};

// Writes one random instruction through the byte-level encoder and notes the
// handler call (or calls) the parser must make for it.
void write_random_instruction(TransactLogEncoder& e, Values& v, CallLog& expected, std::vector<std::string>& keep)
{
    // SetUnique has to stay last in the array, because a draw from the first two leaves it out for
    // instructions that are not written as unique here.
    const auto variant = [&](bool may_be_unique) {
        static const Instruction all[] = {instr_Set, instr_SetDefault, instr_SetUnique};
        return all[v.below(may_be_unique ? 3 : 2)];
    };
    // The view points into keep, and a later call can move short strings when keep grows, so an
    // instruction is encoded and recorded before the next text is drawn. The data pointer is not
    // null even for length 0, so that case stands for an empty string and not for null.
    const auto text = [&]() -> StringData {
        keep.push_back(v.bytes());
        return StringData(keep.back().data(), keep.back().size());
    };
    // Drawn without limits for each instruction, whether it uses them or not. Instructions whose
    // operands must agree draw their own instead, since the parser checks them against each other.
    size_t col = v.u64(), row = v.u64();
    // The cases 0 to 39 and the default make 41. A new case needs a higher bound here, or it is
    // not reached as intended.
    switch (v.below(41)) {
        case 0: {
            // below(prior + 1) covers [0, prior], also when prior + 1 wraps to 0.
            size_t prior = v.u64(), ndx = v.below(prior + 1);
            StringData name = text();
            e.insert_group_table(ndx, prior, name);
            expected.add("insert_group_table", ndx, prior, name);
            break;
        }
        // An erase needs at least one table and an index below the count; the parser rejects 02 03
        // 03, index 3 of 3 tables.
        case 1: {
            size_t prior = std::max<size_t>(1, v.u64()), ndx = v.below(prior);
            e.erase_group_table(ndx, prior);
            expected.add("erase_group_table", ndx, prior);
            break;
        }
        case 2: {
            StringData name = text();
            e.rename_group_table(col, name);
            expected.add("rename_group_table", col, name);
            break;
        }
        case 3: {
            // Often 0 to 2 levels, otherwise up to 1024, the most a reader accepts. A level is a
            // column and a row, hence the 2 * levels numbers.
            size_t levels = v.chance(70) ? v.below(3) : v.below(1025);
            std::vector<size_t> path(2 * levels);
            for (size_t& p : path)
                p = v.u64();
            e.select_table(col, levels, path.data());
            expected.add("select_table", col, levels);
            for (size_t p : path)
                expected.calls.back() += " " + fmt(p);
            break;
        }
        case 4: {
            Instruction i = variant(true);
            // The prior row count is logged for SetUnique alone. For the other variants the parser
            // reports 0, so 0 is what has to be expected.
            size_t prior = i == instr_SetUnique ? v.u64() : 0;
            int64_t value = v.i64();
            e.set_int(col, row, value, i, prior);
            expected.add("set_int", col, row, value, i, prior);
            break;
        }
        case 5: {
            Instruction i = variant(false);
            bool value = v.chance(50);
            e.set_bool(col, row, value, i);
            expected.add("set_bool", col, row, value, i, size_t(0));
            break;
        }
        case 6: {
            Instruction i = variant(false);
            float value = v.f32();
            e.set_float(col, row, value, i);
            expected.add("set_float", col, row, value, i, size_t(0));
            break;
        }
        case 7: {
            Instruction i = variant(false);
            double value = v.f64();
            e.set_double(col, row, value, i);
            expected.add("set_double", col, row, value, i, size_t(0));
            break;
        }
        case 8: {
            Instruction i = variant(true);
            size_t prior = i == instr_SetUnique ? v.u64() : 0;
            // A null string is written as a set to null, so the parser reports set_null and not
            // set_string. An empty string is different and arrives as set_string with size 0.
            if (v.chance(10)) {
                e.set_string(col, row, StringData(), i, prior);
                expected.add("set_null", col, row, i, prior);
                break;
            }
            StringData value = text();
            e.set_string(col, row, value, i, prior);
            expected.add("set_string", col, row, value, i, prior);
            break;
        }
        case 9: {
            Instruction i = variant(false);
            // The bytes come from text(), whose pointer is not null, so set_binary is expected
            // even for length 0.
            StringData value = text();
            e.set_binary(col, row, BinaryData(value.data(), value.size()), i);
            expected.add("set_binary", col, row, BinaryData(value.data(), value.size()), i, size_t(0));
            break;
        }
        case 10: {
            Instruction i = variant(false);
            int64_t value = v.i64();
            e.set_olddatetime(col, row, value, i);
            expected.add("set_olddatetime", col, row, value, i, size_t(0));
            break;
        }
        case 11: {
            Instruction i = variant(false);
            int64_t s = v.i64();
            int32_t ns = v.i32();
            e.set_timestamp(col, row, s, ns, i);
            expected.add("set_timestamp", col, row, s, ns, i, size_t(0));
            break;
        }
        case 12: {
            Instruction i = variant(false);
            e.set_table(col, row, i);
            expected.add("set_table", col, row, i, size_t(0));
            break;
        }
        case 13: {
            Instruction i = variant(false);
            Mixed m;
            // The nine draws match the nine types that fmt can print, so no value ends up as a
            // question mark, which would hide a difference.
            switch (v.below(9)) {
                case 0:
                    m = Mixed(v.i64());
                    break;
                case 1:
                    m = Mixed(v.chance(50));
                    break;
                case 2:
                    m = Mixed(text());
                    break;
                case 3: {
                    StringData s = text();
                    m = Mixed(BinaryData(s.data(), s.size()));
                    break;
                }
                case 4:
                    m = Mixed(Mixed::SubtableTag());
                    break;
                case 5:
                    m = Mixed(Mixed::OldDateTimeTag(), v.i64());
                    break;
                case 6:
                    m = Mixed(Timestamp(v.i64(), v.i32()));
                    break;
                case 7:
                    m = Mixed(v.f32());
                    break;
                default:
                    m = Mixed(v.f64());
                    break;
            }
            e.set_mixed(col, row, m, i);
            expected.add("set_mixed", col, row, m, i, size_t(0));
            break;
        }
        case 14: {
            Instruction i = variant(false);
            size_t target = v.u64(), table = v.u64();
            e.set_link(col, row, target, table, i);
            // The parser hands over the stored number, target + 1, without undoing the shift. For
            // npos the sum wraps to 0, the null link.
            expected.add("set_link", col, row, size_t(target + 1), table, i, size_t(0));
            break;
        }
        case 15: {
            Instruction i = variant(true);
            size_t prior = i == instr_SetUnique ? v.u64() : 0;
            e.set_null(col, row, i, prior);
            expected.add("set_null", col, row, i, prior);
            break;
        }
        case 16: {
            int64_t amount = v.i64();
            e.add_int(col, row, amount);
            expected.add("add_int", col, row, amount);
            break;
        }
        case 17: {
            size_t t = v.u64();
            e.nullify_link(col, row, t);
            expected.add("nullify_link", col, row, t);
            break;
        }
        case 18: {
            size_t pos = v.u64();
            StringData s = text();
            e.insert_substring(col, row, pos, s);
            expected.add("insert_substring", col, row, pos, s);
            break;
        }
        case 19: {
            size_t pos = v.u64(), n = v.u64();
            e.erase_substring(col, row, pos, n);
            expected.add("erase_substring", col, row, pos, n);
            break;
        }
        case 20: {
            size_t prior = v.u64(), r = v.below(prior + 1);
            // The sum prior + n has to fit in size_t, since the parser rejects a row count that
            // overflows. With prior 0 the last bound wraps to 0, which lets below draw from the
            // full range.
            size_t n = v.chance(80) ? std::min(v.below(10), npos - prior) : v.below(npos - prior + 1);
            bool unordered = v.chance(50);
            e.insert_empty_rows(r, n, prior, unordered);
            expected.add("insert_empty_rows", r, n, prior, unordered);
            break;
        }
        case 21: {
            size_t prior = v.u64(), r = v.below(prior + 1);
            // The sum r + n may not pass prior: 0E 03 02 04 00, two rows from row 3 of 4, is
            // malformed. Both ways of drawing n stop at prior - r, and n = 0 is valid.
            size_t n = v.chance(80) ? std::min(v.below(10), prior - r) : v.below(prior - r + 1);
            bool unordered = v.chance(50);
            e.erase_rows(r, n, prior, unordered);
            expected.add("erase_rows", r, n, prior, unordered);
            break;
        }
        case 22:
            e.swap_rows(col, row);
            expected.add("swap_rows", col, row);
            break;
        case 23:
            e.move_row(col, row);
            expected.add("move_row", col, row);
            break;
        case 24:
            e.merge_rows(col, row);
            expected.add("merge_rows", col, row);
            break;
        case 25:
            e.clear_table(row);
            expected.add("clear_table", row);
            break;
        case 26:
            e.optimize_table();
            expected.add("optimize_table");
            break;
        case 27: {
            // The limit of 1024 levels is the same as for tables, but here a level is one number.
            size_t levels = v.chance(70) ? v.below(12) : v.below(1025);
            std::vector<size_t> path(levels);
            for (size_t& p : path)
                p = v.u64();
            e.select_descriptor(levels, path.data());
            expected.add("select_descriptor", levels);
            for (size_t p : path)
                expected.calls.back() += " " + fmt(p);
            break;
        }
        case 28: {
            // Link types are left out, as they go through insert_link_column with a target table.
            // A Mixed column is not made nullable, since the parser rejects code 17 with type 06.
            static const DataType types[] = {type_Int,         type_Bool,      type_String, type_Binary,
                                             type_Table,       type_Mixed,     type_OldDateTime,
                                             type_Timestamp,   type_Float,     type_Double};
            DataType t = types[v.below(std::size(types))];
            bool nullable = t != type_Mixed && v.chance(50);
            StringData name = text();
            e.insert_column(col, t, name, nullable);
            expected.add("insert_column", col, t, name, nullable);
            break;
        }
        case 29: {
            DataType t = v.chance(50) ? type_Link : type_LinkList;
            size_t target = v.u64(), backlink = v.u64();
            StringData name = text();
            e.insert_link_column(col, t, name, target, backlink);
            expected.add("insert_link_column", col, t, name, target, backlink);
            break;
        }
        case 30:
            e.erase_column(col);
            expected.add("erase_column", col);
            break;
        case 31:
            // Here row is passed as the target table and 7 as the backlink column. The two need
            // not agree with anything else in the log.
            e.erase_link_column(col, row, 7);
            expected.add("erase_link_column", col, row, size_t(7));
            break;
        case 32: {
            StringData name = text();
            e.rename_column(col, name);
            expected.add("rename_column", col, name);
            break;
        }
        case 33:
            e.add_search_index(col);
            expected.add("add_search_index", col);
            break;
        case 34:
            e.remove_search_index(col);
            expected.add("remove_search_index", col);
            break;
        case 35: {
            // Readers accept 0 and 1 alone, so the draw is limited to them; 1E 02 02 is malformed.
            int32_t t = int32_t(v.below(2));
            e.set_link_type(col, t);
            expected.add("set_link_type", col, t);
            break;
        }
        case 36: {
            size_t t = v.u64();
            e.select_link_list(col, row, t);
            expected.add("select_link_list", col, row, t);
            break;
        }
        case 37: {
            // A prior size of at least 1 makes sure that a position below it exists for set, erase
            // and nullify.
            size_t prior = std::max<size_t>(1, v.u64()), pos = v.below(prior), target = v.u64();
            switch (v.below(4)) {
                case 0:
                    e.link_list_set(pos, target, prior);
                    expected.add("link_list_set", pos, target, prior);
                    break;
                case 1:
                    // An insertion may also go at the end, so the position is drawn again from 0
                    // to prior: 10 in a list of 10 is valid, 11 is not.
                    pos = v.below(prior + 1);
                    e.link_list_insert(pos, target, prior);
                    expected.add("link_list_insert", pos, target, prior);
                    break;
                case 2:
                    e.link_list_erase(pos, prior);
                    expected.add("link_list_erase", pos, prior);
                    break;
                default:
                    e.link_list_nullify(pos, prior);
                    expected.add("link_list_nullify", pos, prior);
                    break;
            }
            break;
        }
        case 38:
            if (v.chance(50)) {
                e.link_list_move(col, row);
                expected.add("link_list_move", col, row);
            }
            else {
                e.link_list_swap(col, row);
                expected.add("link_list_swap", col, row);
            }
            break;
        case 39: {
            if (v.chance(30)) {
                e.link_list_clear(row);
                expected.add("link_list_clear", row);
                break;
            }
            std::vector<size_t> targets(v.chance(80) ? v.below(20) : v.below(300));
            for (size_t& t : targets)
                t = v.u64();
            // The encoder asks for the targets by index and writes the count and the targets as
            // one instruction.
            e.link_list_set_all(targets.size(), [&](size_t i) {
                return targets[i];
            });
            // The parser unfolds that instruction into one link_list_set per target, with the new
            // size as the prior size: targets 1, 2 and 3 give "0 1 3", "1 2 3" and "2 3 3". An
            // empty list gives no call at all.
            for (size_t i = 0; i < targets.size(); ++i)
                expected.add("link_list_set", i, targets[i], targets.size());
            break;
        }
        // The new row may go at any index up to prior, which appends it; 28 05 04 00 00, row 5 in
        // a table of 4 rows, is rejected.
        default: {
            size_t prior = v.u64(), r = v.below(prior + 1), key_col = v.u64();
            int64_t key = v.i64();
            e.add_row_with_key(r, prior, key_col, key);
            expected.add("add_row_with_key", r, prior, key_col, key);
            break;
        }
    }
}

} // namespace

TEST(TransactLogParser, RoundTripOfRandomLogsCutAnywhere)
{
    // Traced with a failure, so that the run can be repeated with the same draws.
    const uint64_t seed = ombix::test::test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Values v(seed);
    TestReplication r;
    for (int round = 0; round < 150; ++round) {
        // Starts an empty log for the round, in the same TestReplication. The instructions then go
        // straight to the encoder, so random selections are logged as drawn and not left out as
        // repeats.
        r.do_initiate_transact(1, false);
        CallLog expected;
        std::vector<std::string> keep;
        size_t n = v.below(60);
        for (size_t i = 0; i < n; ++i)
            write_random_instruction(r.get_encoder(), v, expected, keep);
        std::string log = r.log();

        // Whole, cut at random points (some chunks empty), and byte by byte.
        std::vector<size_t> cuts;
        // One cut in twenty is empty; the others are 1 to 4 or 1 to 2000 bytes, so chunk ends can
        // fall inside integers as well as long strings. The last cut may reach past the log, which
        // ChunkedStream trims.
        for (size_t pos = 0; pos < log.size();) {
            size_t len = v.chance(5) ? 0 : 1 + v.below(v.chance(50) ? 4 : 2000);
            cuts.push_back(len);
            pos += len;
        }
        ASSERT_EQ(parse_calls(log), expected.calls);
        ASSERT_EQ(parse_calls(log, cuts), expected.calls);
        // Byte by byte costs an allocation per byte, so it is kept to logs below 20000 bytes.
        if (log.size() < 20000) {
            ASSERT_EQ(parse_calls(log, std::vector<size_t>(log.size(), 1)), expected.calls);
        }
    }
}

TEST(TransactLogParser, AcceptedEdges)
{
    struct Case {
        const char* bytes;
        std::vector<std::string> calls;
    };
    const std::string all_ones = std::to_string(npos);
    // 18 41 holds -2 for an unsigned operand, read modulo 2^64 as npos - 1. A bool counts as true
    // for nonzero integers: 05, 40 (-1) and FF 00 (127) arrive as 1. 21 0A 01 0A inserts at
    // position 10 in a list of 10, that is, at its end.
    const Case cases[] = {
        {"", {}},
        {"18 41", {"erase_column " + std::to_string(npos - 1)}},
        {"18 FF FF FF FF FF FF FF FF FF 01", {"erase_column " + all_ones}},
        {"27 03 01 02 03", {"link_list_set 0 1 3", "link_list_set 1 2 3", "link_list_set 2 3 3"}},
        {"06 01 02 03 05", {"set_bool 2 3 1 6 0"}},
        {"06 01 02 03 40", {"set_bool 2 3 1 6 0"}},
        {"06 01 02 03 FF 00", {"set_bool 2 3 1 6 0"}},
        {"05 00 09 14 00", {"select_table 9 0", "select_descriptor 0"}},
        {"1E 02 01", {"set_link_type 2 1"}},
        {"09 02 03 FF FF FF FF FF FF FF FF FF 40",
         {"add_int 2 3 " + std::to_string(std::numeric_limits<int64_t>::min())}},
        {"0E 00 00 00 00", {"erase_rows 0 0 0 0"}},
        {"21 0A 01 0A", {"link_list_insert 10 1 10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string log = hex(c.bytes);
        EXPECT_EQ(parse_calls(log), c.calls);
        EXPECT_EQ(parse_calls(log, std::vector<size_t>(log.size(), 1)), c.calls);
    }
}

TEST(TransactLogParser, PayloadSplitOverChunksArrivesWholeAndZeroTerminated)
{
    // Inherits handlers that accept everything and hides the one under test. The parser calls the
    // concrete handler type, so no virtual functions are needed.
    struct Handler : NullInstructionObserver {
        std::string text;
        bool terminated = false;
        bool rename_group_table(size_t, StringData name)
        {
            text.assign(name.data(), name.size());
            // Reads one byte behind the payload. The log ends with "hello", so the zero has to
            // come from the parser.
            terminated = name.data()[name.size()] == '\0';
            return true;
        }
    };
    std::string log = hex("03 01 05") + "hello";
    // The first cut leaves 03 01 05 and "he" in one chunk and "llo" in the other, so neither holds
    // the text in one piece and the parser has to join it.
    ChunkedStream in(log, {5, 3});
    TransactLogParser parser;
    Handler handler;
    parser.parse(in, handler);
    EXPECT_EQ(handler.text, "hello");
    EXPECT_TRUE(handler.terminated);
}

TEST(TransactLogParser, MalformedLogsAreRejected)
{
    // Some of these worked out: 81 08 is 1 + 8 * 128 = 1025, one level too many. The ten-byte
    // integer ending in 02 would need a 65th bit. 20 0A 01 0A sets position 10 in a list of 10,
    // and 20 00 01 00 sets a link in an empty list.
    const char* const cases[] = {
        // unknown instruction codes, alone and after a valid instruction
        "00", "04", "1B", "29", "FF", "13 00",
        // input ending inside an instruction or operand
        "06 00 02", "01 05 06 05 61 62", "05 01 09 01", "09 02 03", "06 0A 02 03 00 00 00", "18 80",
        "06 09 02 03 00 00 80", "27 03 01 02", "06 06 02 03 08 01", "07 00 02 03",
        // select counts outside 0..1024
        "05 81 08", "05 40", "14 81 08 00", "14 40",
        // value types a set instruction or a Mixed cannot hold
        "06 03 02 03", "06 0B 02 03", "06 0D 02 03", "06 0E 02 03", "06 41 02 03", "06 06 02 03 06",
        "06 06 02 03 0C 01 00", "06 06 02 03 40",
        // column types
        "17 02 06 05 61 62 63 64 65", "15 02 03 01 61", "15 02 0C 01 61", "16 02 00 01 02 01 61",
        "16 02 0E 01 02 01 61",
        // link types
        "1E 02 02", "1E 02 40",
        // unsigned operand marked negative with value 0
        "18 40",
        // integers too long or too large for their type
        "18 FF FF FF FF FF FF FF FF FF 02", "18 FF FF FF FF FF FF FF FF FF FF 00",
        "09 02 03 FF FF FF FF FF FF FF FF FF 01", "1E 02 FF FF FF FF 48", "1E 02 FF FF FF FF FF 00",
        "06 01 02 03 80 01", "06 01 02 03 80 80 00",
        // strings longer than the format allows, and a binary value longer than the input
        "1A 01 F0 FF FF 07", "06 04 02 03 FF FF FF FF FF FF FF FF FF 01 61 62",
        // operands that contradict each other
        "01 04 03 00", "02 03 03", "0D 05 01 04 00", "0D 00 FF FF FF FF FF FF FF FF FF 01 01 00",
        "0E 03 02 04 00", "0E 00 FF FF FF FF FF FF FF FF FF 01 04 00", "0E 05 00 04 00", "20 0A 01 0A",
        "21 0B 01 0A", "24 0A 0A", "25 0A 0A", "20 00 01 00", "28 05 04 00 00",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        std::string log = hex(c);
        EXPECT_THROW(parse_calls(log), TransactLogParser::BadTransactLog);
        // With one byte per chunk, longer operands straddle chunk ends, and the same error has to
        // be found there.
        EXPECT_THROW(parse_calls(log, std::vector<size_t>(log.size(), 1)), TransactLogParser::BadTransactLog);
    }
    // This looks at the message alone; that 00 throws at all is asserted by the first case above.
    try {
        parse_calls(hex("00"));
    }
    catch (const TransactLogParser::BadTransactLog& e) {
        EXPECT_STREQ(e.what(), "Bad transaction log");
    }
}

TEST(TransactLogParser, HandlerRefusalFailsTheParse)
{
    struct Handler : NullInstructionObserver {
        int calls = 0;
        bool optimize_table()
        {
            // True for the first call, false for the second. The log has three instructions, so a
            // count of 2 shows that the parse stops at the refusal and the third is not delivered.
            return ++calls < 2;
        }
    };
    std::string log = hex("13 13 13");
    TransactLogParser parser;
    Handler handler;
    SimpleNoCopyInputStream in(log.data(), log.size());
    EXPECT_THROW(parser.parse(in, handler), TransactLogParser::BadTransactLog);
    EXPECT_EQ(handler.calls, 2);
}

TEST(TransactLogParser, NullObserverReadsEverything)
{
    // The do-nothing handler still makes the parser read and check every operand.
    TransactLogParser parser;
    NullInstructionObserver observer;
    std::string good = hex("05 00 09 06 02 02 03 02 61 62 13");
    SimpleNoCopyInputStream in(good.data(), good.size());
    EXPECT_NO_THROW(parser.parse(in, observer));
    // The string claims 5 bytes but 2 follow. The observer ignores the value, yet the parser has
    // to notice that the input ends early.
    std::string bad = hex("05 00 09 06 02 02 03 05 61 62");
    SimpleNoCopyInputStream in2(bad.data(), bad.size());
    EXPECT_THROW(parser.parse(in2, observer), TransactLogParser::BadTransactLog);
}

TEST(TransactLogInputStreams, ReversedStreamYieldsRangesLastFirst)
{
    const char buffer[] = "abcdefgh";
    // Ranges are begin and end offsets into the buffer. The second is empty and is skipped, so
    // four ranges give three chunks.
    const ReversedNoCopyInputStream::Range ranges[] = {{0, 2}, {2, 2}, {2, 5}, {5, 8}};
    ReversedNoCopyInputStream in(buffer, ranges, 4);
    std::vector<std::string> chunks;
    const char* b;
    const char* e;
    while (in.next_block(b, e))
        chunks.emplace_back(b, e);
    EXPECT_EQ(chunks, (std::vector<std::string>{"fgh", "cde", "ab"}));

    // An empty buffer ends at once, without handing out an empty block first.
    SimpleNoCopyInputStream empty(buffer, 0);
    EXPECT_FALSE(empty.next_block(b, e));
}

namespace {

// Follows the selections of a parsed log the way a reader applies them, and
// notes the context every change lands in and every selection that changed
// nothing.
struct ContextHandler : NullInstructionObserver {
    // The current selections as text, empty while nothing is selected. The form matches the
    // context strings in the test below, such as "0,3,5" for a subtable, "d,3" for a descriptor
    // and "l1,2,1" for a list.
    std::string table, desc, list;
    std::vector<std::string> changes;
    int redundant_selections = 0;

    bool select_table(size_t ndx, size_t levels, const size_t* path)
    {
        std::string s = std::to_string(ndx);
        for (size_t i = 0; i < 2 * levels; ++i)
            s += "," + std::to_string(path[i]);
        // Compared before table is overwritten. The new text is not empty, so selecting again
        // after a change that cleared the selection does not count as redundant.
        redundant_selections += s == table;
        table = s;
        // A descriptor or list belongs to the selected table, so a new table clears both. The
        // encoder has to forget the same things at the same points, or changes would show an empty
        // or stale context here.
        desc.clear();
        list.clear();
        return true;
    }
    bool select_descriptor(size_t levels, const size_t* path)
    {
        std::string s = "d";
        for (size_t i = 0; i < levels; ++i)
            s += "," + std::to_string(path[i]);
        redundant_selections += s == desc;
        desc = s;
        // Descriptor and list replace each other: selecting one clears the other, here and in
        // select_link_list.
        list.clear();
        return true;
    }
    bool select_link_list(size_t col, size_t row, size_t target)
    {
        std::string s = "l" + std::to_string(col) + "," + std::to_string(row) + "," + std::to_string(target);
        redundant_selections += s == list;
        list = s;
        desc.clear();
        return true;
    }
    bool optimize_table()
    {
        // A table-level change drops descriptor and list but keeps the table. Below,
        // add_search_index drops the list alone and link_list_clear the descriptor alone, as in
        // the golden cases.
        desc.clear();
        list.clear();
        changes.push_back(table + " optimize");
        return true;
    }
    bool add_search_index(size_t col)
    {
        list.clear();
        changes.push_back(table + " " + desc + " index " + std::to_string(col));
        return true;
    }
    bool link_list_clear(size_t)
    {
        desc.clear();
        changes.push_back(table + " " + list + " clear");
        return true;
    }
    bool rename_group_table(size_t, StringData)
    {
        // A group-level change drops the table too, so the encoder must select it again before the
        // next change on it.
        table.clear();
        desc.clear();
        list.clear();
        changes.push_back("rename");
        return true;
    }
};

} // namespace

TEST(TransactLogEncoder, SelectionsFollowTheAccessorsWithoutRepeats)
{
    const uint64_t seed = ombix::test::test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    auto below = [&](size_t n) {
        return size_t(rng() % n);
    };

    FakeTable t0(0), t1(1), t2(2);
    // This makes s0 row 5 of column 3 of t0, and s1 row 6 of column 4 of s0, hence the paths
    // "0,3,5" and "0,3,5,4,6" below.
    FakeTable s0(5, &t0, 3), s1(6, &s0, 4);
    struct Table {
        const FakeTable* t;
        std::string path;
    };
    const Table tables[] = {{&t0, "0"}, {&t1, "1"}, {&t2, "2"}, {&s0, "0,3,5"}, {&s1, "0,3,5,4,6"}};
    // Three descriptors share t0, so that a switch between them needs a new descriptor selection
    // but no new table; ds1 hangs on the nested table s1.
    FakeDescriptor d0(t0), d0_sub(t0, {3}), d0_subsub(t0, {3, 4}), ds1(s1, {7});
    struct Desc {
        const FakeDescriptor* d;
        std::string context;
    };
    const Desc descs[] = {{&d0, "0 d"}, {&d0_sub, "0 d,3"}, {&d0_subsub, "0 d,3,4"}, {&ds1, "0,3,5,4,6 d,7"}};
    // l0 and l1 are rows 2 and 3 of one column in t0, so going from one to the other changes the
    // list alone. Their sizes do not show in the result, as the handler ignores them.
    FakeLinkList l0(t0, 1, 2, t1), l1(t0, 1, 3, t1), l2(t1, 4, 0, t2);
    l0.size = 1;
    l1.size = 2;
    l2.size = 3;
    struct List {
        const FakeLinkList* l;
        std::string context;
    };
    const List lists[] = {{&l0, "0 l1,2,1"}, {&l1, "0 l1,3,1"}, {&l2, "1 l4,0,2"}};

    TestReplication r;
    r.do_initiate_transact(1, false);
    r.reset_selection_caches();
    std::vector<std::string> expected;
    for (int i = 0; i < 3000; ++i) {
        // Table, descriptor and list changes get three draws in ten each. The remaining one is a
        // rename, which clears the selections and forces the next change to select its table
        // again.
        switch (below(10)) {
            case 0:
            case 1:
            case 2: {
                const Table& t = tables[below(std::size(tables))];
                // What is expected is the change with its context, not the selections, since the
                // encoder decides when those are written.
                r.optimize_table(*t.t);
                expected.push_back(t.path + " optimize");
                break;
            }
            case 3:
            case 4:
            case 5: {
                const Desc& d = descs[below(std::size(descs))];
                size_t col = below(3);
                r.add_search_index(*d.d, col);
                expected.push_back(d.context + " index " + std::to_string(col));
                break;
            }
            case 6:
            case 7:
            case 8: {
                const List& l = lists[below(std::size(lists))];
                r.link_list_clear(*l.l);
                expected.push_back(l.context + " clear");
                break;
            }
            default:
                r.rename_group_table(0, "x");
                expected.push_back("rename");
                break;
        }
    }

    TransactLogParser parser;
    ContextHandler handler;
    std::string log = r.log();
    SimpleNoCopyInputStream in(log.data(), log.size());
    parser.parse(in, handler);
    // A missing selection puts a change in the wrong context and fails this check; one written
    // without need is counted and fails the next. Together they demand just the selections that
    // are needed.
    EXPECT_EQ(handler.changes, expected);
    EXPECT_EQ(handler.redundant_selections, 0);
}

} // namespace test_transact_log
