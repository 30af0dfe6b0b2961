/*
 * Pins down the exact bytes the changeset encoder writes and checks that the parser turns them
 * back into the same changeset. Each case in the table is encoded by a fresh encoder and compared
 * with its hex, and the same hex is parsed and compared with a changeset built directly in memory.
 * Separate tests take up the integer form, the interning of texts with its reset, and whole
 * changesets, whose ids and their order must survive.
 */
#include "sync/changeset_encoder.hpp"

#include "core/impl/input_stream.hpp"
#include "sync/changeset_parser.hpp"
#include "test/support/changeset_test_util.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace ombix;
using namespace ombix::sync;
using test::from_hex;
using test::to_hex;

namespace {

using I = Instruction;

// `golden` copies these ids while it is initialized, and objects at namespace scope are set up
// from top to bottom, so both stay above it.
const InternString id0(0);
const InternString id1(1);

// The instruction and its text are kept apart because a string range is only an offset and a size:
// it means nothing until encode_golden or expected_changeset puts the text into its own buffer and
// fills the range in.
struct Golden {
    const char* what;
    std::vector<std::string> names; // interned first, in order: ids 0, 1, ...
    Instruction instr;
    std::string text; // the bytes behind the instruction's string range, if it has one
    const char* hex;  // the whole output
};

// Fixes the object to (1, 2) and the field to id 0, so after the payload type each Set case reads
// 00 01 02, then the default flag, then the value. A null payload ends with the flag.
Instruction set_of(Payload payload, bool is_default = false)
{
    return I::Set{payload, ObjectID(1, 2), id0, is_default};
}

// Double spaces mark where a record ends. 3f binds a text to an id, so 3f 00 01 66 is id 0, size
// 1, "f". In the case for -65, 06 is the Set, 00 the integer type, 00 the field, 01 02 the object,
// 01 the default flag and c0 40 the value. The binary text is built with an explicit size of 2,
// since the literal alone would end at its leading zero byte.
const Golden golden[] = {
    {"select the first table of a fresh encoder", {"T"}, I::SelectTable{id0}, "", "3f 00 01 54  00 00"},
    {"Set of integer -1", {"f"}, set_of(Payload(int64_t(-1))), "", "3f 00 01 66  06 00 00 01 02 00 40"},
    {"Set of -65 as default", {"f"}, set_of(Payload(int64_t(-65)), true), "", "3f 00 01 66  06 00 00 01 02 01 c0 40"},
    {"Set of null", {"f"}, set_of(Payload()), "", "3f 00 01 66  06 40 00 01 02 00"},
    {"Set of an implicitly nullified link", {"f"}, set_of(Payload::implicitly_nullified_link()), "",
     "3f 00 01 66  06 41 00 01 02 00"},
    {"Set of true", {"f"}, set_of(Payload(true)), "", "3f 00 01 66  06 01 00 01 02 00 01"},
    {"Set of a string", {"f"}, set_of(Payload(StringBufferRange{})), "ab", "3f 00 01 66  06 02 00 01 02 00 02 61 62"},
    {"Set of binary bytes", {"f"}, set_of(Payload(StringBufferRange{}, true)), std::string("\0\xff", 2),
     "3f 00 01 66  06 04 00 01 02 00 02 00 ff"},
    {"Set of a timestamp", {"f"}, set_of(Payload(Timestamp(-65, 2147483647))), "",
     "3f 00 01 66  06 08 00 01 02 00 c0 40 ff ff ff ff 07"},
    {"Set of negative nanoseconds", {"f"}, set_of(Payload(Timestamp(0, -1))), "",
     "3f 00 01 66  06 08 00 01 02 00 00 40"},
    {"Set of a float: 4 raw bytes", {"f"}, set_of(Payload(1.5f)), "", "3f 00 01 66  06 09 00 01 02 00 00 00 c0 3f"},
    {"Set of a double: 8 raw bytes", {"f"}, set_of(Payload(-2.0)), "",
     "3f 00 01 66  06 0a 00 01 02 00 00 00 00 00 00 00 00 c0"},
    {"Set of a link: target table before the target", {"f", "class_T"},
     set_of(Payload(Payload::Link{ObjectID(3, 4), id1})), "",
     "3f 00 01 66  3f 01 07 63 6c 61 73 73 5f 54  06 0c 00 01 02 00 01 03 04"},
    {"AddTable without primary key", {"class_T"}, I::AddTable{id0, InternString::npos, DataType(-1), false, false},
     "", "3f 00 07 63 6c 61 73 73 5f 54  02 00 00"},
    {"AddTable with a nullable string key", {"T", "_id"}, I::AddTable{id0, id1, type_String, true, true}, "",
     "3f 00 01 54  3f 01 03 5f 69 64  02 00 01 01 02 01"},
    {"AddColumn of a link list: target table where others write nullable", {"f", "T"},
     I::AddColumn{id0, id1, type_LinkList, 0, false}, "", "3f 00 01 66  3f 01 01 54  0b 00 0d 00 01"},
    {"AddColumn of a link", {"f", "T"}, I::AddColumn{id0, id1, type_Link, 0, true}, "",
     "3f 00 01 66  3f 01 01 54  0b 00 0c 00 01"},
    {"AddColumn of a list of doubles", {"f"}, I::AddColumn{id0, InternString::npos, type_Double, 2, false}, "",
     "3f 00 01 66  0b 00 0a 02 00"},
    {"AddColumn of a nullable integer", {"f"}, I::AddColumn{id0, InternString::npos, type_Int, 0, true}, "",
     "3f 00 01 66  0b 00 00 00 01"},
    {"CreateObject without key", {}, I::CreateObject{Payload(), ObjectID(0, 5), false}, "", "04 00 05 00"},
    {"CreateObject with integer key", {}, I::CreateObject{Payload(int64_t(7)), ObjectID(0, 7), true}, "",
     "04 00 07 01 07"},
    {"CreateObject with string key", {}, I::CreateObject{Payload(StringBufferRange{}), ObjectID(5, 6), true}, "k",
     "04 05 06 02 01 6b"},
    {"CreateObject with null key", {}, I::CreateObject{Payload(), ObjectID(1, 0), true}, "", "04 01 00 03"},
    {"EraseObject with the largest halves", {}, I::EraseObject{ObjectID(std::numeric_limits<uint64_t>::max(), 64)},
     "", "05 ff ff ff ff ff ff ff ff ff 01 c0 00"},
    {"AddInteger of the smallest integer", {"f"},
     I::AddInteger{ObjectID(0, 0), id0, std::numeric_limits<int64_t>::min()}, "",
     "3f 00 01 66  07 00 00 00 ff ff ff ff ff ff ff ff ff 40"},
    {"AddInteger of the largest integer", {"f"},
     I::AddInteger{ObjectID(0, 0), id0, std::numeric_limits<int64_t>::max()}, "",
     "3f 00 01 66  07 00 00 00 ff ff ff ff ff ff ff ff ff 00"},
    {"InsertSubstring", {"f"}, I::InsertSubstring{ObjectID(0, 1), id0, StringBufferRange{}, 300}, "xyz",
     "3f 00 01 66  08 00 00 01 ac 02 03 78 79 7a"},
    {"EraseSubstring", {"f"}, I::EraseSubstring{ObjectID(0, 1), id0, 63, 64}, "", "3f 00 01 66  09 00 00 01 3f c0 00"},
    {"ClearTable", {}, I::ClearTable{}, "", "0a"},
    {"EraseTable", {"T"}, I::EraseTable{id0}, "", "3f 00 01 54  03 00"},
    {"EraseColumn", {"f"}, I::EraseColumn{id0}, "", "3f 00 01 66  0c 00"},
    {"SelectField", {"f", "T"}, I::SelectField{ObjectID(2, 3), id0, id1}, "", "3f 00 01 66  3f 01 01 54  01 00 02 03 01"},
    {"ArraySet of 8192", {}, I::ArraySet{Payload(int64_t(8192)), 0, 1}, "", "0d 00 00 01 80 c0 00"},
    {"ArrayInsert of null", {}, I::ArrayInsert{Payload(), 5, 5}, "", "0e 40 05 05"},
    {"ArrayInsert of a link", {"T"}, I::ArrayInsert{Payload(Payload::Link{ObjectID(2, 3), id0}), 0, 1}, "",
     "3f 00 01 54  0e 0c 00 01 00 02 03"},
    {"ArrayMove", {}, I::ArrayMove{1, 2}, "", "0f 01 02"},
    {"ArraySwap of the largest index", {}, I::ArraySwap{std::numeric_limits<uint32_t>::max(), 0}, "",
     "10 ff ff ff ff 0f 00"},
    {"ArrayErase implicitly nullified", {}, I::ArrayErase{0, 1, true}, "", "11 00 01 01"},
    {"ArrayClear", {}, I::ArrayClear{128}, "", "12 80 01"},
};

// Names are interned first so that they get the ids the instruction refers to. Each new name also
// writes its 3f record, which is why those come first in the hex.
std::string encode_golden(const Golden& g)
{
    ChangesetEncoder encoder;
    for (const std::string& name : g.names)
        encoder.intern_string(name);
    // A copy, since the table is const and the range filled in below belongs to this encoder
    // alone.
    Instruction instr = g.instr;
    if (StringBufferRange* range = test::string_range(instr))
        *range = encoder.add_string_range(g.text);
    encoder.handle(instr);
    return to_hex(encoder.data(), encoder.size());
}

// Builds what parsing the hex should give without using the encoder, so the parser is held against
// something independent.
Changeset expected_changeset(const Golden& g)
{
    Changeset c;
    for (const std::string& name : g.names)
        c.intern_string(name);
    Instruction instr = g.instr;
    // The offset is the buffer's size before the append; taken afterwards, it would point past the
    // text.
    if (StringBufferRange* range = test::string_range(instr)) {
        *range = StringBufferRange{uint32_t(c.string_buffer().size()), uint32_t(g.text.size())};
        c.string_buffer().append(g.text.data(), g.text.size());
    }
    c.push_back(instr);
    return c;
}

} // namespace

TEST(ChangesetEncoder, GoldenBytesAndParsedBack)
{
    for (const Golden& g : golden) {
        SCOPED_TRACE(g.what);
        // Going to bytes and back evens out the spacing, as to_hex puts a single space between
        // bytes.
        const std::string bytes = from_hex(g.hex);
        EXPECT_EQ(encode_golden(g), to_hex(bytes.data(), bytes.size()));

        // Parses the table's bytes, not the encoder's output, so a mistake shared by encoder and
        // parser cannot cancel itself out.
        Changeset parsed;
        _impl::SimpleNoCopyInputStream input(bytes.data(), bytes.size());
        parse_changeset(input, parsed);
        EXPECT_EQ(test::changeset_difference(expected_changeset(g), parsed), "");
    }
}

TEST(ChangesetEncoder, IntegerForm)
{
    // Each byte carries 7 bits, lowest first, with 80 set while more follow. The last byte has
    // room for only 6, as its 40 bit is the sign: 63 fits in 3f, but 64 needs c0 00. A negative v
    // is written as -(v + 1) with the sign set, so -65 becomes 64 and gives c0 40.
    const struct {
        int64_t value;
        const char* hex;
    } signed_cases[] = {
        {0, "00"},           {63, "3f"},       {64, "c0 00"},       {128, "80 01"},    {300, "ac 02"},
        {8192, "80 c0 00"},  {-1, "40"},       {-2, "41"},          {-64, "7f"},       {-65, "c0 40"},
        {16777199, "ef ff ff 07"},
    };
    for (const auto& c : signed_cases) {
        ChangesetEncoder encoder;
        encoder.append_int(c.value);
        EXPECT_EQ(to_hex(encoder.data(), encoder.size()), c.hex) << c.value;
    }
    // 64 bits are nine groups of seven and one bit left over, hence nine ff bytes and then 01.
    // Treated as signed, this value would be -1 and come out as 40.
    ChangesetEncoder encoder;
    encoder.append_uint(std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(to_hex(encoder.data(), encoder.size()), "ff ff ff ff ff ff ff ff ff 01");
}

TEST(ChangesetEncoder, InternsEachTextOnceUntilReset)
{
    ChangesetEncoder encoder;
    EXPECT_EQ(encoder.intern_string("a"), InternString(0));
    EXPECT_EQ(encoder.intern_string(""), InternString(1));
    EXPECT_EQ(encoder.intern_string("a"), InternString(0));
    EXPECT_EQ(encoder.intern_string(StringData()), InternString(1)); // null and empty are one text here
    EXPECT_EQ(encoder.intern_string("b"), InternString(2));
    // Five calls leave three records, because a repeated text writes nothing. The empty text still
    // gets a record, with size 00.
    EXPECT_EQ(to_hex(encoder.data(), encoder.size()), "3f 00 01 61 3f 01 00 3f 02 01 62");

    // Reset must drop the ids along with the bytes. Were they kept, "b" would return 2 and write
    // no record, leaving the new output to refer to a text it never names.
    encoder.reset();
    EXPECT_EQ(encoder.size(), 0u);
    EXPECT_EQ(encoder.intern_string("b"), InternString(0));
    EXPECT_EQ(to_hex(encoder.data(), encoder.size()), "3f 00 01 62");
}

TEST(ChangesetEncoder, WholeChangesetKeepsItsIdsAndSkipsEmptyGroups)
{
    Changeset c;
    const InternString t = c.intern_string("T");
    c.push_back(I::SelectTable{t});
    c.push_back(I::ClearTable{});
    // Erasing the sole instruction leaves its slot in place but empty, so slot 1 can be filled
    // again below. The record for "T" is still written.
    c.slots()[0].erase(0);
    c.slots()[1].erase(0);
    EXPECT_EQ(test::to_hex(test::encode(c).data(), test::encode(c).size()), "3f 00 01 54");

    c.slots()[1].insert(0, I::EraseTable{t});
    c.slots()[1].insert(1, I::ClearTable{});
    EXPECT_EQ(test::to_hex(test::encode(c).data(), test::encode(c).size()), "3f 00 01 54 03 00 0a");

    // Appends to what the buffer holds.
    util::StringBuffer out;
    out.append("x", 1);
    encode_changeset(c, out);
    EXPECT_EQ(std::string(out.data(), out.size()), std::string("x") + from_hex("3f 00 01 54 03 00 0a"));
}

// A whole changeset names its interned texts in the order of their ids, so
// that one read and written again unchanged gives the bytes it was read from:
// the server tells by them which changesets a merge left as they were.
TEST(ChangesetEncoder, WholeChangesetNamesItsTextsInIdOrderAndReadsBackToItsBytes)
{
    Changeset c;
    std::vector<InternString> ids;
    for (const char* name : {"Dog", "name", "owner", "age", "T", "U", "V", "W"})
        ids.push_back(c.intern_string(name));
    for (const InternString& id : ids)
        c.push_back(I::SelectTable{id});
    const std::string bytes = test::encode(c);
    // "Dog" takes 6 bytes and "name" 7, which leaves 5 for the start of "owner".
    EXPECT_EQ(test::to_hex(bytes.data(), 18), "3f 00 03 44 6f 67 3f 01 04 6e 61 6d 65 3f 02 05 6f 77");

    Changeset parsed;
    _impl::SimpleNoCopyInputStream input(bytes.data(), bytes.size());
    parse_changeset(input, parsed);
    // Equal bytes ask for more than equal content: had parsing renumbered the texts, the
    // changesets could still match while the bytes differed.
    EXPECT_EQ(test::encode(parsed), bytes);
}
