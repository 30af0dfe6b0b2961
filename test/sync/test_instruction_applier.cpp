#include "sync/instruction_applier.hpp"

#include "core/exceptions.hpp"
#include "core/group/group_shared.hpp"
#include "core/util/file.hpp"
#include "test/support/applier_test_util.hpp"
#include "test/support/changeset_test_util.hpp"
#include "test/support/group_test_util.hpp"
#include "test/support/message_of.hpp"
#include "test/support/sync_history_test_util.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>

using namespace ombix;
using namespace ombix::sync;
using test::ChangesetWriter;
using I = Instruction;

namespace {

struct CaptureLogger : util::RootLogger {
    std::vector<std::string> lines;
    CaptureLogger()
        : RootLogger(Level::trace)
    {
    }
    void do_log(Level, const std::string& message) override
    {
        lines.push_back(message);
    }
};

const ObjectID a1(0, 1), a2(0, 2), b10(0, 10), b11(0, 11), b12(0, 12), c1(1, 1), c2(1, 2);

// A file holding the schema of make_applier_schema, changed only through
// apply(), which commits what applies and rolls back what throws.
class InstructionApplierTest : public ::testing::Test {
protected:
    std::string m_dir;
    std::unique_ptr<SharedGroup> m_sg;

    void SetUp() override
    {
        char tmpl[] = "/tmp/ombix_applier_XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        m_dir = tmpl;
        m_sg = std::make_unique<SharedGroup>(m_dir + "/a.ombix");
        test::make_applier_schema(m_sg->begin_write());
        m_sg->commit();
    }
    void TearDown() override
    {
        m_sg.reset();
        util::remove_dir_recursive(m_dir);
    }

    // "" when the changeset applied, else the error's text ("LogicError: "
    // in front for the table layer's).
    std::string apply(const ChangesetWriter& w, util::Logger* logger = nullptr)
    {
        Group& group = m_sg->begin_write();
        try {
            InstructionApplier(group).apply(w.changeset, logger);
        }
        catch (const BadChangesetError& e) {
            m_sg->rollback();
            return e.what();
        }
        catch (const LogicError& e) {
            m_sg->rollback();
            return std::string("LogicError: ") + e.what();
        }
        m_sg->commit();
        return "";
    }

    std::string dump()
    {
        const std::string text = test::dump_group(m_sg->begin_read());
        m_sg->end_read();
        return text;
    }

    // The cells of row `row` of "class_A".
    std::string a_row(size_t row)
    {
        const std::string text = test::dump_row(*m_sg->begin_read().get_table_by_name("class_A"), row);
        m_sg->end_read();
        return text;
    }
};

// ---- happy paths

TEST_F(InstructionApplierTest, SetsEveryValueTypeAndLogsEachCall)
{
    ChangesetWriter w;
    w << I::SelectTable{w.name("A")};
    w << I::Set{Payload(int64_t(-7)), a2, w.name("i"), true};
    w << I::Set{Payload(), a2, w.name("ni")};
    w << I::Set{Payload(true), a2, w.name("b")};
    w << I::Set{w.string("héllo"), a2, w.name("s")};
    w << I::Set{w.string(""), a2, w.name("ns")};
    w << I::Set{w.binary(StringData("\0x", 2)), a2, w.name("bin")};
    w << I::Set{Payload(Timestamp(5, 6)), a2, w.name("t")};
    w << I::Set{Payload(1.5f), a2, w.name("f")};
    w << I::Set{Payload(0.1), a2, w.name("d")};
    w << I::Set{w.link("B", b12), a2, w.name("link")};
    CaptureLogger logger;
    ASSERT_EQ(apply(w, &logger), "");

    EXPECT_EQ(a_row(1), " 2 -7 null 1 'héllo' '' b'" + std::string("\0x", 2) +
                            "' T5.6 1.5 0.1 ->2 [] {!ARRAY_VALUE:0|} {!ARRAY_VALUE:2?|} {x:0|}");
    const std::vector<std::string> expected = {
        "table = group->get_table(table_for_class_name(\"A\"));",
        "table->set_int(1, 1, -7, 1);",
        "table->set_null(2, 1, 0);",
        "table->set_bool(3, 1, 1, 0);",
        "table->set_string(4, 1, \"héllo\", 0);",
        "table->set_string(5, 1, \"\", 0);",
        "table->set_binary(6, 1, \"...\", 0);",
        "table->set_timestamp(7, 1, Timestamp(5, 6), 0);",
        "table->set_float(8, 1, 1.5, 0);",
        "table->set_double(9, 1, 0.1, 0);",
        "table->set_link(10, 1, 2, 0);",
    };
    EXPECT_EQ(logger.lines, expected);

    // A null payload on a link column, and the implicitly nullified form,
    // nullify the link.
    for (Payload null : {Payload(), Payload::implicitly_nullified_link()}) {
        ChangesetWriter again;
        again << I::SelectTable{again.name("A")} << I::Set{again.link("B", b10), a1, again.name("link")};
        ASSERT_EQ(apply(again), "");
        ChangesetWriter clear;
        clear << I::SelectTable{clear.name("A")} << I::Set{null, a1, clear.name("link")};
        CaptureLogger clear_log;
        ASSERT_EQ(apply(clear, &clear_log), "");
        EXPECT_EQ(clear_log.lines.back(), "table->nullify_link(10, 0);");
        EXPECT_NE(a_row(0).find(" 0 null [0,1] "), std::string::npos) << a_row(0);
    }
}

TEST_F(InstructionApplierTest, ListsOfLinksAndOfValues)
{
    ChangesetWriter w;
    w << I::SelectTable{w.name("A")};
    w << I::SelectField{a1, w.name("list"), w.name("B")}; // [0 1]
    w << I::ArrayInsert{w.link("B", b12), 0, 2};           // [2 0 1]
    w << I::ArraySet{w.link("B", b11), 1, 3};              // [2 1 1]
    w << I::ArrayMove{0, 2};                               // [1 1 2]
    w << I::ArraySwap{0, 2};                               // [2 1 1]
    w << I::ArrayErase{1, 3, false};                       // [2 1]
    w << I::ArrayInsert{w.link("B", b10), 2, 2};           // [2 1 0]
    w << I::SelectField{a1, w.name("ints"), w.name("")};  // [5 6]
    w << I::ArrayInsert{Payload(), 2, 2};                  // at the size: appends
    w << I::ArraySet{Payload(int64_t(7)), 2, 3};           // [5 6 7]
    w << I::ArraySwap{2, 0};                               // [7 6 5]: either may be the larger
    w << I::ArrayMove{0, 2};                               // [6 5 7]
    w << I::ArrayErase{0, 3, false};                       // [5 7]
    w << I::SelectField{a2, w.name("strs"), w.name("")};
    w << I::ArrayInsert{Payload(), 0, 0};
    w << I::ArrayInsert{Payload(), 0, 1};
    w << I::ArraySet{w.string("x"), 0, 2};
    w << I::ArraySet{Payload(), 1, 2}; // nullable elements take null
    CaptureLogger logger;
    ASSERT_EQ(apply(w, &logger), "");
    EXPECT_EQ(a_row(0),
              " 1 0 null 0 'hello' null b'' T0.0 0 0 null [2,1,0] {!ARRAY_VALUE:0|5;7} {!ARRAY_VALUE:2?|} {x:0|}");
    EXPECT_NE(a_row(1).find(" {!ARRAY_VALUE:2?|'x';null} "), std::string::npos) << a_row(1);
    EXPECT_EQ(logger.lines[1], "link_list = table->get_LinkList(11, 0);");
    EXPECT_EQ(logger.lines[2], "link_list->insert(0, 2);");
    EXPECT_EQ(logger.lines[8], "container = table->get_subtable(12, 0);");
    EXPECT_EQ(logger.lines[9], "container->insert_empty_rows(2);");
    EXPECT_EQ(logger.lines[10], "container->set_int(0, 2, 7, 0);");

    ChangesetWriter clear;
    clear << I::SelectTable{clear.name("A")} << I::SelectField{a1, clear.name("list"), clear.name("B")}
          << I::ArrayClear{3} << I::SelectField{a1, clear.name("ints"), clear.name("")} << I::ArrayClear{2};
    ASSERT_EQ(apply(clear), "");
    EXPECT_NE(a_row(0).find(" [] {!ARRAY_VALUE:0|} "), std::string::npos) << a_row(0);
}

TEST_F(InstructionApplierTest, TablesColumnsAndObjects)
{
    ChangesetWriter w;
    w << I::AddTable{w.name("D"), InternString::npos, DataType(-1), false, false};
    w << I::AddTable{w.name("E"), w.name("key"), type_Int, true, true};
    // An existing class keeps its key, whatever key the instruction names.
    w << I::AddTable{w.name("E"), w.name("other"), type_String, true, false};
    w << I::SelectTable{w.name("D")};
    w << I::AddColumn{w.name("n"), InternString::npos, type_Double, 0, true};
    w << I::AddColumn{w.name("to_b"), w.name("B"), type_Link, 0, true};
    w << I::AddColumn{w.name("bs"), w.name("B"), type_Link, 2, false};
    w << I::AddColumn{w.name("tags"), InternString::npos, type_String, 2, true};
    w << I::EraseColumn{w.name("n")};
    w << I::SelectTable{w.name("E")};
    w << I::CreateObject{Payload(int64_t(5)), ObjectID(), true};
    w << I::CreateObject{Payload(int64_t(5)), ObjectID(), true}; // found, not added again
    w << I::CreateObject{Payload(), ObjectID(), true};           // the null key
    w << I::CreateObject{Payload(int64_t(6)), ObjectID(), true};
    w << I::EraseObject{ObjectID(0, 5)};
    w << I::SelectTable{w.name("C")};
    w << I::CreateObject{Payload(), ObjectID(2, 9), false};
    w << I::CreateObject{Payload(), ObjectID(2, 9), false};
    w << I::Set{w.link("C", ObjectID(2, 9)), c1, w.name("self")};
    w << I::EraseObject{c2};
    CaptureLogger logger;
    ASSERT_EQ(apply(w, &logger), "");

    const std::string text = dump();
    EXPECT_NE(text.find("class_D: to_b:12? bs:13 tags:5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("class_E: key:0?\n  0: 6\n  1: null\n"), std::string::npos) << text;
    EXPECT_NE(text.find("class_C: !OID:0 x:0 self:12?\n  0: 257 0 ->1\n  1: 521 0 null\n"), std::string::npos)
        << text;
    const std::vector<std::string> expected = {
        "sync::create_table(group, \"D\");",
        "sync::create_table_with_primary_key(group, \"class_E\", 0, \"key\", 1);",
        "sync::create_table_with_primary_key(group, \"class_E\", 2, \"other\", 0);",
        "table = group->get_table(table_for_class_name(\"D\"));",
        "table->add_column(10, \"n\", 1);",
        "table->add_column_link(12, \"to_b\", group.get_table(\"class_B\");",
        "table->add_column_link(12, \"bs\", group.get_table(\"class_B\");",
        "table->add_column(type_Table, \"tags\", &subdesc);",
        "subdesc->add_column(2, ombix::sync::array_value_column_name, nullptr, 1);",
        "table->remove_column(0);",
        "table = group->get_table(table_for_class_name(\"E\"));",
        "sync::create_object_with_primary_key(group, *table, 5);",
        "sync::create_object_with_primary_key(group, *table, 5);",
        "sync::create_object_with_primary_key(group, *table, ombix::util::none);",
        "sync::create_object_with_primary_key(group, *table, 6);",
        "table->move_last_over(0);",
        "table = group->get_table(table_for_class_name(\"C\"));",
        "sync::create_object(group, *table, ObjectID{2, 9});",
        "sync::create_object(group, *table, ObjectID{2, 9});",
        "table->set_link(2, 0, 2, 0);",
        "table->move_last_over(1);",
    };
    EXPECT_EQ(logger.lines, expected);

    ChangesetWriter erase;
    erase << I::SelectTable{erase.name("D")} << I::ClearTable{} << I::EraseTable{erase.name("D")}
          << I::EraseTable{erase.name("E")};
    ASSERT_EQ(apply(erase), "");
    EXPECT_EQ(dump().find("class_D"), std::string::npos);
    EXPECT_EQ(dump().find("E:key"), std::string::npos); // its "pk" row went with it
}

// Identities are looked up through rules kept from one instruction to the
// next; tables added or erased by the same changeset must not leave them
// describing the wrong table, or too few tables.
TEST_F(InstructionApplierTest, IdentitiesFollowTablesAddedAndErasedInTheSameChangeset)
{
    ChangesetWriter w;
    w << I::SelectTable{w.name("C")} << I::Set{Payload(int64_t(6)), c1, w.name("x")};
    // G comes after every table there was when the rules were first read.
    w << I::AddTable{w.name("G"), w.name("k"), type_Int, true, false} << I::SelectTable{w.name("G")};
    w << I::AddColumn{w.name("n"), InternString::npos, type_Int, 0, false};
    w << I::CreateObject{Payload(int64_t(9)), ObjectID(), true};
    w << I::Set{Payload(int64_t(10)), ObjectID(0, 9), w.name("n")};
    w << I::SelectTable{w.name("C")} << I::Set{Payload(int64_t(11)), c2, w.name("x")};
    // C goes, and G takes its place.
    w << I::EraseTable{w.name("C")} << I::SelectTable{w.name("G")};
    w << I::CreateObject{Payload(int64_t(12)), ObjectID(), true};
    w << I::Set{Payload(int64_t(13)), ObjectID(0, 12), w.name("n")};
    w << I::SelectTable{w.name("A")} << I::Set{Payload(int64_t(4)), a1, w.name("i")};
    ASSERT_EQ(apply(w), "");

    const std::string text = dump();
    EXPECT_EQ(text.find("class_C"), std::string::npos) << text;
    EXPECT_NE(text.find("class_G: k:0 n:0\n  0: 9 10\n  1: 12 13\n"), std::string::npos) << text;
    EXPECT_EQ(a_row(0).substr(0, 4), " 1 4");
}

TEST_F(InstructionApplierTest, SubstringsAndAdditions)
{
    ChangesetWriter w;
    w << I::SelectTable{w.name("A")};
    w << I::InsertSubstring{a1, w.name("s"), w.bytes("X"), 5}; // at the end
    w << I::EraseSubstring{a1, w.name("s"), 6, 0};             // nothing, at the end
    w << I::EraseSubstring{a1, w.name("s"), 0, 2};
    w << I::InsertSubstring{a1, w.name("s"), w.bytes(""), 0};
    w << I::AddInteger{a1, w.name("i"), -3};
    w << I::AddInteger{a1, w.name("i"), 10};
    CaptureLogger logger;
    ASSERT_EQ(apply(w, &logger), "");
    EXPECT_EQ(a_row(0).substr(0, 14), " 1 7 null 0 'l");
    EXPECT_NE(a_row(0).find("'lloX'"), std::string::npos);
    EXPECT_EQ(logger.lines[1], "table->insert_substring(4, 0, 5, \"X\");");
    EXPECT_EQ(logger.lines[3], "table->erase_substring(4, 0, 0, 2);");
    EXPECT_EQ(logger.lines[5], "table->add_int(1, 0, -3);");
}

// A key, or an "!OID" as earlier versions recorded it, may still be written
// with the value it holds: nothing changes.
TEST_F(InstructionApplierTest, KeyWritesOfTheValueItHolds)
{
    const std::string before = dump();
    const Group& group = m_sg->begin_read();
    ConstTableRef c = group.get_table_by_name("class_C");
    const int64_t c1_oid = c->get_int(c->get_column_index("!OID"), 0);
    m_sg->end_read();
    ChangesetWriter w;
    w << I::SelectTable{w.name("A")};
    w << I::Set{Payload(int64_t(1)), a1, w.name("id")} << I::AddInteger{a2, w.name("id"), 0};
    w << I::SelectTable{w.name("C")};
    w << I::Set{Payload(c1_oid), c1, w.name("!OID")} << I::AddInteger{c2, w.name("!OID"), 0};
    ASSERT_EQ(apply(w), "");
    EXPECT_EQ(dump(), before);
}

TEST_F(InstructionApplierTest, EmptyChangesetsAndEmptiedSlotsDoNothing)
{
    const std::string before = dump();
    ChangesetWriter empty;
    CaptureLogger logger;
    EXPECT_EQ(apply(empty, &logger), "");
    ChangesetWriter emptied;
    emptied << I::SelectTable{emptied.name("A")} << I::ClearTable{};
    emptied.changeset.slots()[1].erase(0); // an empty group
    EXPECT_EQ(apply(emptied, &logger), "");
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(logger.lines, std::vector<std::string>{"table = group->get_table(table_for_class_name(\"A\"));"});
}

// What the parser makes of a changeset's bytes applies as the changeset does:
// strings, binaries and names are read from the parsed buffer.
TEST(InstructionApplier, ParsedChangesetAppliesAlike)
{
    ChangesetWriter w;
    w << I::AddTable{w.name("D"), w.name("k"), type_Int, true, false} << I::SelectTable{w.name("D")};
    w << I::AddColumn{w.name("tags"), InternString::npos, type_String, 2, false};
    w << I::CreateObject{Payload(int64_t(8)), {}, true} << I::SelectField{ObjectID(0, 8), w.name("tags"), w.name("")};
    w << I::ArrayInsert{Payload(), 0, 0} << I::ArraySet{w.string("tag"), 0, 1};
    w << I::SelectTable{w.name("A")} << I::Set{w.string("some text"), a2, w.name("s")};
    w << I::Set{w.binary(StringData("\0\1\2", 3)), a2, w.name("bin")};
    w << I::InsertSubstring{a1, w.name("s"), w.bytes(", world"), 5};
    w << I::SelectField{a2, w.name("list"), w.name("B")} << I::ArrayInsert{w.link("B", b11), 0, 0};
    const std::string bytes = test::encode(w.changeset);

    test::TempGroup direct, parsed;
    test::make_applier_schema(*direct);
    test::make_applier_schema(*parsed);
    InstructionApplier(*direct).apply(w.changeset);
    Changeset from_bytes;
    test::BlockInputStream input(bytes, 7);
    parse_changeset(input, from_bytes);
    InstructionApplier(*parsed).apply(from_bytes);
    EXPECT_EQ(test::dump_group(*parsed), test::dump_group(*direct));
    EXPECT_NE(test::dump_group(*parsed).find("'hello, world'"), std::string::npos);
}

TEST(TableForClassName, LengthLimitAndDetachedGroup)
{
    test::TempGroup group;
    group->add_table("class_" + std::string(56, 'n'));
    EXPECT_TRUE(table_for_class_name(*group, std::string(56, 'n')));
    EXPECT_FALSE(table_for_class_name(*group, std::string(55, 'n')));
    EXPECT_EQ(test::message_of<BadChangesetError>([&] { table_for_class_name(*group, std::string(57, 'n')); }),
              "class name too long");
    Group detached;
    EXPECT_EQ(test::message_of<LogicError>([&] { table_for_class_name(detached, "A"); }), "Detached accessor");
}

// ---- the error table: every refused instruction leaves the file as it was

struct ErrorCase {
    const char* name;
    std::function<void(ChangesetWriter&)> write;
    const char* message;
};

void in_a(ChangesetWriter& w)
{
    w << I::SelectTable{w.name("A")};
}

const std::vector<ErrorCase>& error_cases()
{
    static const std::vector<ErrorCase> cases = {
        // selection
        {"set before any table", [](ChangesetWriter& w) { w << I::Set{Payload(int64_t(1)), a1, w.name("i")}; },
         "set: no table selected"},
        {"erase before any table", [](ChangesetWriter& w) { w << I::EraseObject{a1}; }, "erase: no table selected"},
        {"create before any table", [](ChangesetWriter& w) { w << I::CreateObject{Payload(), c1, false}; },
         "no table selected"},
        {"array set before any table", [](ChangesetWriter& w) { w << I::ArraySet{Payload(int64_t(1)), 0, 1}; },
         "no table selected"},
        {"unknown class", [](ChangesetWriter& w) { w << I::SelectTable{w.name("Nope")}; }, "table select fails"},
        {"class name of 57 bytes",
         [](ChangesetWriter& w) { w << I::SelectTable{w.name(std::string(57, 'A').c_str())}; },
         "class name too long"},
        {"unbound string id", [](ChangesetWriter& w) { w << I::SelectTable{InternString(999)}; },
         "string read fails"},
        {"string outside the buffer",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::Set{Payload(StringBufferRange{0, 1000}), a1, w.name("s")};
         },
         "string read error"},
        {"select unknown field",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("zz"), w.name("B")};
         },
         "column ndx out of range"},
        {"select a plain field",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("i"), w.name("")};
         },
         "unsupported column type in SelectField"},
        {"select the list of a missing object",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{ObjectID(0, 99), w.name("list"), w.name("B")};
         },
         "row ndx out of range: no object {0000-0063} of class 'A' (key 99)"},
        {"select the array of a missing object",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{ObjectID(0, 99), w.name("ints"), w.name("")};
         },
         "row ndx out of range: no object {0000-0063} of class 'A' (key 99)"},
        {"select a list whose target class is missing",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("list"), w.name("Nope")};
         },
         "no target table"},
        {"select a list naming another target class",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("list"), w.name("C")};
         },
         "wrong table"},
        // tables
        {"key of type Float",
         [](ChangesetWriter& w) { w << I::AddTable{w.name("F"), w.name("k"), type_Float, true, false}; },
         "primary key type mismatch"},
        {"key on a table without class name",
         [](ChangesetWriter& w) { w << I::AddTable{w.name(""), w.name("k"), type_Int, true, false}; },
         "empty class name"},
        {"a key named as the identity column",
         [](ChangesetWriter& w) { w << I::AddTable{w.name("F"), w.name("!OID"), type_String, true, false}; },
         "reserved column name"},
        {"erase a missing class", [](ChangesetWriter& w) { w << I::EraseTable{w.name("Nope")}; },
         "table does not exist"},
        // objects
        {"key of type Bool",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::CreateObject{Payload(true), ObjectID(), true};
         },
         "unexpected primary key type"},
        {"identity with hi 0",
         [](ChangesetWriter& w) {
             w << I::SelectTable{w.name("C")} << I::CreateObject{Payload(), ObjectID(0, 5), false};
         },
         "bad object id"},
        {"erase a missing object",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::EraseObject{ObjectID(0, 99)};
         },
         "no such row: no object {0000-0063} of class 'A' (key 99)"},
        {"erase a missing object of a class without key",
         [](ChangesetWriter& w) { w << I::SelectTable{w.name("C")} << I::EraseObject{ObjectID(1, 3)}; },
         "no such row: no object {0001-0003} of class 'C'"},
        // Set
        {"set an unknown field",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::Set{Payload(int64_t(1)), a1, w.name("zz")};
         },
         "column ndx out of range"},
        {"set on a missing object",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::Set{Payload(int64_t(1)), ObjectID(0, 99), w.name("i")};
         },
         "row ndx out of range: no object {0000-0063} of class 'A' (key 99)"},
        {"set on the missing object of the null key",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::Set{Payload(int64_t(1)), ObjectID(1, 0), w.name("i")};
         },
         "row ndx out of range: no object {0001-0000} of class 'A' (key null)"},
        {"nullified link on an Int field",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::Set{Payload::implicitly_nullified_link(), a1, w.name("i")};
         },
         "not a link column"},
        {"null on a non-nullable Int field",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::Set{Payload(), a1, w.name("i")};
         },
         "not nullable"},
        {"Int on a String field",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::Set{Payload(int64_t(1)), a1, w.name("s")};
         },
         "type mismatch"},
        {"link into another class",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::Set{w.link("C", c1), a1, w.name("link")};
         },
         "wrong table"},
        {"link to a missing object",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::Set{w.link("B", ObjectID(0, 99)), a1, w.name("link")};
         },
         "set: row ndx out of range: no object {0000-0063} of class 'B' (key 99)"},
        // AddInteger and substrings
        {"add to an unknown field",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::AddInteger{a1, w.name("zz"), 1};
         },
         "addint: col ndx out of range"},
        {"add on a missing object",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::AddInteger{ObjectID(0, 99), w.name("i"), 1};
         },
         "addint: row ndx out of range: no object {0000-0063} of class 'A' (key 99)"},
        {"add to a String field",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::AddInteger{a1, w.name("s"), 1};
         },
         "addint: type mismatch"},
        {"add to a Double field",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::AddInteger{a1, w.name("d"), 1};
         },
         "addint: type mismatch"},
        {"insert text into an Int field",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::InsertSubstring{a1, w.name("i"), w.bytes("x"), 0};
         },
         "type mismatch"},
        {"insert text into a Binary field",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::InsertSubstring{a1, w.name("bin"), w.bytes("x"), 0};
         },
         "type mismatch"},
        {"insert text past the end",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::InsertSubstring{a1, w.name("s"), w.bytes("x"), 6};
         },
         "insert pos out of range"},
        {"insert text from outside the buffer",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::InsertSubstring{a1, w.name("s"), StringBufferRange{1u << 31, 1}, 0};
         },
         "string read error"},
        {"insert text on a missing object",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::InsertSubstring{ObjectID(0, 99), w.name("s"), w.bytes("x"), 0};
         },
         "row ndx out of range: no object {0000-0063} of class 'A' (key 99)"},
        {"erase text on a missing object",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::EraseSubstring{ObjectID(0, 99), w.name("s"), 0, 0};
         },
         "row ndx out of range: no object {0000-0063} of class 'A' (key 99)"},
        {"erase text of an Int field",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::EraseSubstring{a1, w.name("i"), 0, 0};
         },
         "type mismatch"},
        {"erase text past the end",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::EraseSubstring{a1, w.name("s"), 6, 0};
         },
         "erase pos out of range"},
        {"erase text running past the end",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::EraseSubstring{a1, w.name("s"), 1, 0xffffffff};
         },
         "invalid erase range"},
        {"erase text of an unknown field",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::EraseSubstring{a1, w.name("zz"), 0, 0};
         },
         "col ndx out of range"},
        // columns
        {"add an existing column",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::AddColumn{w.name("i"), InternString::npos, type_Int, 0, false};
         },
         "addcolumn: column already exists"},
        {"add a link to a missing class",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::AddColumn{w.name("l2"), w.name("Nope"), type_Link, 0, true};
         },
         "addcolumn: no target table"},
        {"add a column named as the identity column",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::AddColumn{w.name("!OID"), InternString::npos, type_Double, 0, false};
         },
         "reserved column name"},
        {"add a column of container type 1",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::AddColumn{w.name("n2"), InternString::npos, type_Int, 1, false};
         },
         "unknown container type"},
        {"add a Mixed column",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::AddColumn{w.name("m"), InternString::npos, type_Mixed, 0, false};
         },
         "unexpected type"},
        {"erase an unknown column",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::EraseColumn{w.name("zz")};
         },
         "col ndx out of range"},
        {"erase the key column",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::EraseColumn{w.name("id")};
         },
         "primary key column cannot be erased"},
        // identities and keys
        {"erase the identity column",
         [](ChangesetWriter& w) { w << I::SelectTable{w.name("C")} << I::EraseColumn{w.name("!OID")}; },
         "object id column cannot be erased"},
        {"set an identity",
         [](ChangesetWriter& w) {
             w << I::SelectTable{w.name("C")} << I::Set{Payload(int64_t(7)), c1, w.name("!OID")};
         },
         "object id cannot change"},
        {"add to an identity",
         [](ChangesetWriter& w) { w << I::SelectTable{w.name("C")} << I::AddInteger{c1, w.name("!OID"), 1}; },
         "object id cannot change"},
        {"set a key another object holds",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::Set{Payload(int64_t(2)), a1, w.name("id")};
         },
         "primary key cannot change: object {0000-0001} of class 'A' (key 1)"},
        {"set a key no object holds",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::Set{Payload(int64_t(7)), a2, w.name("id")};
         },
         "primary key cannot change: object {0000-0002} of class 'A' (key 2)"},
        {"set a key to null",
         [](ChangesetWriter& w) {
             w << I::AddTable{w.name("N"), w.name("id"), type_Int, true, true} << I::SelectTable{w.name("N")};
             w << I::CreateObject{Payload(int64_t(4)), {}, true} << I::Set{Payload(), ObjectID(0, 4), w.name("id")};
         },
         "primary key cannot change: object {0000-0004} of class 'N' (key 4)"},
        {"add to a key",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::AddInteger{a2, w.name("id"), 5};
         },
         "primary key cannot change: object {0000-0002} of class 'A' (key 2)"},
        // A key changed by an earlier instruction: the object is then named by
        // its new key, which nothing holds.
        {"a key changed, then named by its new value",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::Set{Payload(int64_t(7)), ObjectID(0, 7), w.name("id")};
         },
         "row ndx out of range: no object {0000-0007} of class 'A' (key 7)"},
        // lists of values
        {"array set past the end",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("ints"), w.name("")} << I::ArraySet{Payload(int64_t(1)), 2, 2};
         },
         "list ndx out of range"},
        {"array set of a String into a list of Int",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("ints"), w.name("")} << I::ArraySet{w.string("x"), 0, 2};
         },
         "type mismatch"},
        {"array set of a Double into a list of Int",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("ints"), w.name("")} << I::ArraySet{Payload(2.5), 0, 2};
         },
         "type mismatch"},
        {"array set of a link into a list of values",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("ints"), w.name("")} << I::ArraySet{w.link("B", b10), 0, 2};
         },
         "unsupported payload type"},
        {"array set in a subtable that is no list",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("rows"), w.name("")} << I::ArraySet{Payload(int64_t(1)), 0, 0};
         },
         "subtable is not an array"},
        {"array insert past the end",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("ints"), w.name("")} << I::ArrayInsert{Payload(), 3, 2};
         },
         "list ndx out of range"},
        {"array insert in a subtable that is no list",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("rows"), w.name("")} << I::ArrayInsert{Payload(), 0, 0};
         },
         "subtable is not an array"},
        {"array move past the end",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("ints"), w.name("")} << I::ArrayMove{2, 0};
         },
         "ndx1 out of range"},
        {"array move to past the end",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("ints"), w.name("")} << I::ArrayMove{0, 2};
         },
         "ndx2 out of range"},
        {"array move in place",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("ints"), w.name("")} << I::ArrayMove{1, 1};
         },
         "ndx1==ndx2"},
        {"array swap in place",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("ints"), w.name("")} << I::ArraySwap{1, 1};
         },
         "ndx1==ndx2"},
        {"array erase past the end",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("ints"), w.name("")} << I::ArrayErase{2, 2, false};
         },
         "ndx out of range"},
        // link lists
        {"link list set of an Int",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("list"), w.name("B")} << I::ArraySet{Payload(int64_t(0)), 0, 2};
         },
         "no a link"},
        {"link list insert of an Int",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("list"), w.name("B")} << I::ArrayInsert{Payload(int64_t(0)), 0, 2};
         },
         "no a link"},
        {"link list set to a missing object",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("list"), w.name("B")}
               << I::ArraySet{w.link("B", ObjectID(0, 99)), 0, 2};
         },
         "target row ndx out of range: no object {0000-0063} of class 'B' (key 99)"},
        {"link list set past the end",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("list"), w.name("B")} << I::ArraySet{w.link("B", b10), 2, 2};
         },
         "ndx out of range"},
        {"link list insert of a missing object",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("list"), w.name("B")}
               << I::ArrayInsert{w.link("B", ObjectID(0, 99)), 0, 2};
         },
         "target row ndx out of range: no object {0000-0063} of class 'B' (key 99)"},
        {"link list insert past the end",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("list"), w.name("B")} << I::ArrayInsert{w.link("B", b10), 3, 2};
         },
         "list ndx out of range"},
        {"link list swap downwards",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("list"), w.name("B")} << I::ArraySwap{1, 0};
         },
         "ndx1>=ndx2"},
        {"link list swap past the end",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("list"), w.name("B")} << I::ArraySwap{0, 2};
         },
         "ndx2 out of range"},
        {"link list erase past the end",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("list"), w.name("B")} << I::ArrayErase{2, 2, false};
         },
         "ndx out of range"},
        // nothing selected
        {"array set without a list",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::ArraySet{Payload(int64_t(1)), 0, 1};
         },
         "no container selected"},
        {"array insert without a list",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::ArrayInsert{Payload(), 0, 0};
         },
         "ArrayInsert: no container selected"},
        {"array move without a list",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::ArrayMove{0, 1};
         },
         "no container selected"},
        {"array swap without a list",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::ArraySwap{0, 1};
         },
         "no container selected"},
        {"array erase without a list",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::ArrayErase{0, 1, false};
         },
         "no container selected"},
        {"array clear without a list",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::ArrayClear{0};
         },
         "no container selected"},
        // refused after earlier instructions changed the file
        {"a fault after writes",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::Set{Payload(int64_t(42)), a1, w.name("i")} << I::CreateObject{Payload(int64_t(3)), {}, true};
             w << I::SelectField{a1, w.name("list"), w.name("B")} << I::ArrayClear{2};
             w << I::AddColumn{w.name("late"), InternString::npos, type_Int, 0, false};
             w << I::Set{Payload(int64_t(1)), a1, w.name("s")};
         },
         "type mismatch"},
        // the table layer's own refusals pass through
        {"null into a non-nullable list",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("ints"), w.name("")} << I::ArraySet{Payload(), 0, 2};
         },
         "LogicError: Attempted to insert null into non-nullable column"},
        {"a list whose object was erased",
         [](ChangesetWriter& w) {
             in_a(w);
             w << I::SelectField{a1, w.name("list"), w.name("B")} << I::EraseObject{a1};
             w << I::EraseObject{a2} << I::ArrayClear{2};
         },
         "LogicError: Detached accessor"},
        {"a table that was erased",
         [](ChangesetWriter& w) {
             w << I::SelectTable{w.name("C")} << I::EraseTable{w.name("C")} << I::ClearTable{};
         },
         "LogicError: Detached accessor"},
    };
    return cases;
}

TEST_F(InstructionApplierTest, RefusedInstructionsLeaveTheFileUnchanged)
{
    const std::string before = dump();
    for (const ErrorCase& c : error_cases()) {
        SCOPED_TRACE(c.name);
        ChangesetWriter w;
        c.write(w);
        EXPECT_EQ(apply(w), c.message);
        EXPECT_EQ(dump(), before);
    }
}

} // namespace

namespace {

// Objects of a string-keyed class are found through the identities that the
// sync history's replication gives them, so this file has one.
TEST(InstructionApplier, StringKeyChangesAreRefused)
{
    test::SyncFile file;
    test::commit_write(file, [](Group& g) {
        TableRef s = create_table_with_primary_key(g, "class_S", type_String, "k");
        TableInfoCache cache(g);
        create_object_with_primary_key(cache, *s, StringData("x"));
        create_object_with_primary_key(cache, *s, StringData("xy"));
    });
    const ObjectID x = object_id_for_primary_key(StringData("x"));
    const ObjectID xy = object_id_for_primary_key(StringData("xy"));
    const ObjectID z = object_id_for_primary_key(StringData("z"));
    const std::string x_changes = "primary key cannot change: object " + x.to_string() + " of class 'S' (key 'x')";
    const std::string xy_changes = "primary key cannot change: object " + xy.to_string() + " of class 'S' (key 'xy')";
    struct Case {
        const char* name;
        std::function<void(ChangesetWriter&)> write;
        std::string message;
    };
    const Case cases[] = {
        {"set to another's key", [&](ChangesetWriter& w) { w << I::Set{w.string("xy"), x, w.name("k")}; },
         x_changes},
        {"set to an unused key", [&](ChangesetWriter& w) { w << I::Set{w.string("z"), x, w.name("k")}; }, x_changes},
        {"insert", [&](ChangesetWriter& w) { w << I::InsertSubstring{x, w.name("k"), w.bytes("y"), 1}; }, x_changes},
        {"insert to an unused key", [&](ChangesetWriter& w) { w << I::InsertSubstring{x, w.name("k"), w.bytes("z"), 1}; },
         x_changes},
        {"erase", [&](ChangesetWriter& w) { w << I::EraseSubstring{xy, w.name("k"), 1, 1}; }, xy_changes},
        {"set to its own key", [&](ChangesetWriter& w) { w << I::Set{w.string("x"), x, w.name("k")}; }, ""},
        {"insert nothing", [&](ChangesetWriter& w) { w << I::InsertSubstring{x, w.name("k"), w.bytes(""), 1}; }, ""},
        {"erase nothing", [&](ChangesetWriter& w) { w << I::EraseSubstring{xy, w.name("k"), 1, 0}; }, ""},
        // Only the identity of a missing string-keyed object is known.
        {"set on a missing object", [&](ChangesetWriter& w) { w << I::Set{w.string("z"), z, w.name("k")}; },
         "row ndx out of range: no object " + z.to_string() + " of class 'S'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChangesetWriter w;
        w << I::SelectTable{w.name("S")};
        c.write(w);
        std::string message;
        try {
            InstructionApplier(file.sg().begin_write()).apply(w.changeset);
        }
        catch (const BadChangesetError& e) {
            message = e.what();
        }
        file.sg().rollback();
        EXPECT_EQ(message, c.message);
    }
}

} // namespace
