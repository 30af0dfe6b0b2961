/*
 * Checks that a written instruction log can be turned into the log that undoes it. A log is
 * encoded into a byte buffer and parsed into an inverter, whose reversed stream is then parsed
 * into a recorder, and the recorder's text lines are compared with the expected ones. The inverter
 * links both passes: it collects inverse instructions during the first and hands them out last to
 * first in the second.
 */
#include "core/impl/transact_log_inverter.hpp"
#include "core/impl/transact_log_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ombix;
using namespace ombix::_impl;

namespace
{

// Writes a forward log with the encoder and reads its inverse back.
struct Log {
    // Declared before the encoder because members are initialised in declaration order and the
    // encoder is constructed on this stream.
    TransactLogBufferStream stream;
    TransactLogEncoder encoder{stream};

    std::string bytes() const
    {
        // The written part ends at the encoder's write position. A null data() gives an empty
        // string, since a string cannot be built from a null pointer.
        return std::string(stream.data() ? stream.data() : "",
                           stream.data() ? encoder.write_position() - stream.data() : 0);
    }
};

// Turns instructions into lines of text, so that an expected log can be given as a list of
// strings. An instruction without a method here is left to the base class and adds no line.
struct Recorder : NullInstructionObserver {
    std::vector<std::string> seen;
    // Appends the operands in decimal, each after a blank: set_int with 0, 1 and 10 is stored as
    // "set_int 0 1 10".
    void note(std::string s, std::initializer_list<int64_t> ops)
    {
        for (int64_t op : ops)
            s += " " + std::to_string(op);
        seen.push_back(s);
    }
    bool select_table(size_t t, size_t levels, const size_t *)
    {
        return note("select_table", {int64_t(t), int64_t(levels)}), true;
    }
    bool select_descriptor(size_t levels, const size_t *) { return note("select_descriptor", {int64_t(levels)}), true; }
    bool select_link_list(size_t c, size_t r, size_t t)
    {
        return note("select_link_list", {int64_t(c), int64_t(r), int64_t(t)}), true;
    }
    bool insert_group_table(size_t t, size_t n, StringData)
    {
        return note("insert_group_table", {int64_t(t), int64_t(n)}), true;
    }
    bool erase_group_table(size_t t, size_t n) { return note("erase_group_table", {int64_t(t), int64_t(n)}), true; }
    bool set_int(size_t c, size_t r, int64_t v, Instruction, size_t)
    {
        return note("set_int", {int64_t(c), int64_t(r), v}), true;
    }
    bool set_link(size_t c, size_t r, size_t v, size_t t, Instruction, size_t)
    {
        return note("set_link", {int64_t(c), int64_t(r), int64_t(v), int64_t(t)}), true;
    }
    bool add_int(size_t c, size_t r, int64_t v) { return note("add_int", {int64_t(c), int64_t(r), v}), true; }
    // The last operand is a bool and prints as 0 or 1.
    bool insert_empty_rows(size_t r, size_t n, size_t p, bool u)
    {
        return note("insert_empty_rows", {int64_t(r), int64_t(n), int64_t(p), u}), true;
    }
    bool erase_rows(size_t r, size_t n, size_t p, bool u)
    {
        return note("erase_rows", {int64_t(r), int64_t(n), int64_t(p), u}), true;
    }
    bool move_row(size_t a, size_t b) { return note("move_row", {int64_t(a), int64_t(b)}), true; }
    bool merge_rows(size_t a, size_t b) { return note("merge_rows", {int64_t(a), int64_t(b)}), true; }
    bool insert_column(size_t c, DataType t, StringData, bool)
    {
        return note("insert_column", {int64_t(c), int64_t(t)}), true;
    }
    bool erase_column(size_t c) { return note("erase_column", {int64_t(c)}), true; }
    bool insert_link_column(size_t c, DataType t, StringData, size_t tt, size_t b)
    {
        return note("insert_link_column", {int64_t(c), int64_t(t), int64_t(tt), int64_t(b)}), true;
    }
    bool link_list_set(size_t i, size_t r, size_t p)
    {
        return note("link_list_set", {int64_t(i), int64_t(r), int64_t(p)}), true;
    }
    bool link_list_insert(size_t i, size_t r, size_t p)
    {
        return note("link_list_insert", {int64_t(i), int64_t(r), int64_t(p)}), true;
    }
    bool link_list_erase(size_t i, size_t p) { return note("link_list_erase", {int64_t(i), int64_t(p)}), true; }
};

// Takes the inverter from the caller so that a test can look at its instructions afterwards. The
// reversed stream is requested after the forward parse has ended, when the inverter has seen the
// whole log.
std::vector<std::string> inverse_of(const Log &log, TransactLogInverter &inverter)
{
    std::string forward = log.bytes();
    SimpleNoCopyInputStream in(forward.data(), forward.size());
    TransactLogParser parser;
    parser.parse(in, inverter);
    Recorder recorder;
    ReversedNoCopyInputStream reversed = inverter.reversed_stream();
    parser.parse(reversed, recorder);
    return recorder.seen;
}

std::vector<std::string> inverse_of(const Log &log)
{
    TransactLogInverter inverter;
    return inverse_of(log, inverter);
}

using Seen = std::vector<std::string>;

TEST(TransactLogInverter, EmptyLogHasNoInverse)
{
    TransactLogInverter inverter;
    Log log;
    EXPECT_TRUE(inverse_of(log, inverter).empty());
    EXPECT_TRUE(inverter.instructions().empty());
}

// The inverse runs from the last change to the first, yet a selection must still come before the
// changes it governs. Table 1 comes first, with move_row 1 3 turned into 3 1, then table 0 with
// add_int 5 turned into -5. set_int returns with its logged value 10, because the log was given no
// earlier one.
TEST(TransactLogInverter, SelectionsPrecedeWhatTheyGovernLastChangeFirst)
{
    Log log;
    log.encoder.select_table(0, 0, nullptr);
    log.encoder.set_int(0, 1, 10, instr_Set, 0);
    log.encoder.add_int(0, 2, 5);
    log.encoder.select_table(1, 0, nullptr);
    log.encoder.move_row(1, 3);
    TransactLogInverter inverter;
    EXPECT_EQ(inverse_of(log, inverter),
              (Seen{"select_table 1 0", "move_row 3 1", "select_table 0 0", "add_int 0 2 -5", "set_int 0 1 10"}));
    // A second stream starts again at the last instruction; nothing was pending.
    const size_t recorded = inverter.instructions().size();
    Recorder again;
    ReversedNoCopyInputStream reversed = inverter.reversed_stream();
    TransactLogParser().parse(reversed, again);
    EXPECT_EQ(again.seen.size(), 5u);
    EXPECT_EQ(inverter.instructions().size(), recorded);
}

TEST(TransactLogInverter, InverseOfEachInstruction)
{
    struct Case {
        const char *what;
        void (*write)(TransactLogEncoder &);
        Seen inverse;
    };
    // Row operands are position, count, rows before the change and a flag. Inserting 3 rows at 2
    // into 4 gives an erase from 4 + 3 = 7; erasing 1 of 4 gives an insert into 4 - 1 = 3;
    // clearing 6 gives an insert of 6 at 0 into 0. Tables are counted alike: an insert among 2 is
    // undone by an erase among 3.
    const Case cases[] = {
        {"insert rows", [](TransactLogEncoder &e) { e.insert_empty_rows(2, 3, 4, false); }, {"erase_rows 2 3 7 0"}},
        {"erase rows", [](TransactLogEncoder &e) { e.erase_rows(1, 1, 4, true); }, {"insert_empty_rows 1 1 3 1"}},
        {"row with key", [](TransactLogEncoder &e) { e.add_row_with_key(4, 4, 0, 9); }, {"erase_rows 4 1 5 1"}},
        {"clear", [](TransactLogEncoder &e) { e.clear_table(6); }, {"insert_empty_rows 0 6 0 0"}},
        {"merge", [](TransactLogEncoder &e) { e.merge_rows(2, 7); }, {"merge_rows 7 7", "merge_rows 2 2"}},
        {"nullify", [](TransactLogEncoder &e) { e.nullify_link(1, 2, 3); }, {"set_link 1 2 1 3"}},
        {"insert column",
         [](TransactLogEncoder &e) { e.insert_column(2, type_String, "s", true); },
         {"erase_column 2"}},
        {"erase column", [](TransactLogEncoder &e) { e.erase_column(1); }, {"insert_column 1 0"}},
        {"erase link column",
         [](TransactLogEncoder &e) { e.erase_link_column(1, 2, 3); },
         {"insert_link_column 1 12 2 3"}},
        {"insert table", [](TransactLogEncoder &e) { e.insert_group_table(1, 2, "t"); }, {"erase_group_table 1 3"}},
        {"erase table", [](TransactLogEncoder &e) { e.erase_group_table(1, 2); }, {"insert_group_table 1 1"}},
        {"untracked",
         [](TransactLogEncoder &e) {
             e.optimize_table();
             e.rename_column(0, "x");
             e.add_search_index(0);
         },
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Log log;
        c.write(log.encoder);
        EXPECT_EQ(inverse_of(log), c.inverse);
    }
}

// Erase and clear are logged without the rows the links pointed to, so their inverse inserts use
// row 0. The last operand follows the list size: erasing from 2 links gives an insert into 1,
// clearing 3 gives inserts into 0, 1 and 2, and the insert into an empty list gives an erase from
// 1.
TEST(TransactLogInverter, LinkListChangesAreUndoneInOrder)
{
    Log log;
    log.encoder.select_table(0, 0, nullptr);
    log.encoder.select_link_list(1, 2, 0);
    log.encoder.link_list_insert(0, 5, 0);
    log.encoder.link_list_set(0, 6, 1);
    log.encoder.select_link_list(1, 3, 0);
    log.encoder.link_list_erase(1, 2);
    log.encoder.link_list_clear(3);
    EXPECT_EQ(inverse_of(log),
              (Seen{"select_table 0 0", "select_link_list 1 3 0",
                    // the clear of three: each insert at the end
                    "link_list_insert 0 0 0", "link_list_insert 1 0 1", "link_list_insert 2 0 2",
                    "link_list_insert 1 0 1", "select_link_list 1 2 0", "link_list_set 0 6 1", "link_list_erase 0 1"}));
}

TEST(TransactLogInverter, RowChangeAfterListChangesIsUndoneBeforeTheListIsSelected)
{
    // The log does not select the table again for the row insertion, which
    // moves the list's row: undone first, the list is then at row 2 again.
    Log log;
    log.encoder.select_table(0, 0, nullptr);
    log.encoder.select_link_list(1, 2, 0);
    log.encoder.link_list_insert(0, 5, 0);
    // Written straight after a list change. The pending list selection has to be stored before the
    // inverse of this insertion, because what is stored first is read last. The 4 rows before the
    // insertion become 5 in the erase.
    log.encoder.insert_empty_rows(0, 1, 4, false);
    EXPECT_EQ(inverse_of(log),
              (Seen{"select_table 0 0", "erase_rows 0 1 5 0", "select_link_list 1 2 0", "link_list_erase 0 1"}));
}

// The inverse is stored as erase_column, select_descriptor, select_table and read the other way
// round, so the table selection has index 2 in the instruction list.
TEST(TransactLogInverter, DescriptorSelectionLandsAfterItsColumnsAndBeforeItsTable)
{
    Log log;
    log.encoder.select_table(0, 0, nullptr);
    log.encoder.select_descriptor(0, nullptr);
    log.encoder.insert_column(0, type_Int, "x", false);
    TransactLogInverter inverter;
    EXPECT_EQ(inverse_of(log, inverter), (Seen{"select_table 0 0", "select_descriptor 0", "erase_column 0"}));
    // The table selection was the very first instruction: its range begins at 0.
    ASSERT_EQ(inverter.instructions().size(), 3u);
    EXPECT_EQ(inverter.instructions()[2].first, 0u);
}

// A selection stays pending until it is flushed. The inner flush stores the descriptor alone, the
// full flush stores the table after it, and a repeated flush adds nothing. This order puts the
// table first when the list is read backwards.
TEST(TransactLogInverter, FlushesAppendPendingSelectionsOnce)
{
    TransactLogInverter inverter;
    transaction::flush_pending_ranges(inverter);
    EXPECT_TRUE(inverter.instructions().empty());
    size_t path[2] = {1, 2};
    inverter.select_table(0, 1, path);
    inverter.select_descriptor(0, nullptr);
    transaction::flush_pending_inner_ranges(inverter);
    ASSERT_EQ(inverter.instructions().size(), 1u); // the descriptor; the table stays pending
    transaction::flush_pending_ranges(inverter);
    transaction::flush_pending_ranges(inverter);
    ASSERT_EQ(inverter.instructions().size(), 2u);
    EXPECT_EQ(inverter.instructions()[1].first, 0u);
    transaction::append_range(inverter, 7, 9);
    EXPECT_EQ(inverter.instructions().back(), TransactLogInverter::Range(7, 9));
}

} // namespace
