#include "core/group/in_ombix_history.hpp"

#include "core/column/column_binary.hpp"
#include "core/exceptions.hpp"
#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"
#include "core/table/table.hpp"
#include "core/util/file.hpp"
#include "test/support/fork_test_util.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace ombix;
using namespace ombix::util;

namespace {

class InOmbixHistoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ombix_hist_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_path = m_dir + "/db.ombix";
    }
    void TearDown() override
    {
        remove_dir_recursive(m_dir);
    }

    // A write transaction whose log holds one instruction naming `name`.
    static uint64_t commit_named(SharedGroup& sg, Replication& repl, const std::string& name)
    {
        sg.begin_write();
        if (!name.empty())
            repl.insert_group_table(0, 0, StringData(name));
        return sg.commit();
    }

    // A table of an integer and a string column, and a session reading it.
    void make_items(SharedGroup& sg)
    {
        TableRef items = sg.begin_write().add_table("items");
        items->add_column(type_Int, "v");
        items->add_column(type_String, "s");
        sg.commit();
    }
    static std::string item_text(size_t i)
    {
        return "item " + std::to_string(i);
    }
    // `count` rows in one write: a record of some 25 bytes a row.
    static uint64_t add_items(SharedGroup& sg, size_t count)
    {
        TableRef items = sg.begin_write().get_table_by_name("items");
        const size_t first = items->size();
        items->insert_empty_row(first, count);
        for (size_t i = first; i < first + count; ++i) {
            items->set_int(0, i, int64_t(i));
            items->set_string(1, i, item_text(i));
        }
        return sg.commit();
    }
    // Whether the accessor shows the rows `add_items` made, every one.
    static ::testing::AssertionResult has_items(const Table& items, size_t count)
    {
        if (items.size() != count)
            return ::testing::AssertionFailure() << items.size() << " rows";
        for (size_t i = 0; i < count; ++i) {
            if (items.get_int(0, i) != int64_t(i) || items.get_string(1, i) != item_text(i))
                return ::testing::AssertionFailure() << "row " << i;
        }
        return ::testing::AssertionSuccess();
    }
    // The sizes of the pieces the history holds of the changeset that made `version`.
    static std::vector<size_t> record_pieces(SharedGroup& sg, InOmbixHistory& hist, uint64_t version)
    {
        sg.begin_read();
        hist.update_from_parent(version);
        std::vector<ChunkedBinaryValue> records;
        hist.get_changesets(version - 1, version, records);
        std::vector<size_t> pieces;
        BinaryData piece;
        while (records.at(0).next_chunk(piece))
            pieces.push_back(piece.size());
        sg.end_read();
        return pieces;
    }

    // A write whose record is some `kilobytes` kB while it changes little:
    // row 0's text is set again and again (to `text` at last), row `kept`
    // is added, and every row's number is changed.
    static void write_large_record(Table& items, size_t kept, size_t kilobytes, const std::string& text)
    {
        items.insert_empty_row(kept);
        for (size_t i = 0; i <= kept; ++i)
            items.set_int(0, i, -1);
        std::string value(1000, 'x');
        for (size_t i = 0; i < kilobytes; ++i) {
            value[i % value.size()] = char('a' + i % 26);
            items.set_string(1, 0, value);
        }
        items.set_string(1, 0, text);
    }
    // A line of /proc/self/status in kB ("VmHWM:", "VmRSS:", "VmSize:").
    static long status_kb(const std::string& key)
    {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind(key, 0) == 0)
                return std::stol(line.substr(key.size()));
        }
        return -1;
    }

    std::string m_dir, m_path;
};

TEST_F(InOmbixHistoryTest, CommitsStoreChangesetsThatReadersTrim)
{
    auto repl = make_in_ombix_history(m_path);
    auto* hist = dynamic_cast<InOmbixHistory*>(repl->get_history());
    ASSERT_NE(hist, nullptr);
    EXPECT_EQ(repl->get_history_type(), hist_InOmbix);
    EXPECT_EQ(repl->get_history_schema_version(), 0);
    SharedGroup sg(*repl);
    auto reader_repl = make_in_ombix_history(m_path);
    SharedGroup reader(*reader_repl);

    // The first commit adds the history slots and one row.
    EXPECT_EQ(commit_named(sg, *repl, "first"), 2u);
    {
        const Group& g = sg.begin_read();
        Array& top = _impl::GroupFriend::get_top(const_cast<Group&>(g));
        ASSERT_GE(top.size(), 10u);
        EXPECT_EQ(top.get(7), 5);
        EXPECT_NE(top.get(8), 0);
        EXPECT_EQ(top.get(9), 1);
        sg.end_read();
    }
    EXPECT_EQ(hist->get_size(), 1u);
    EXPECT_EQ(hist->get_base_version(), 1u);

    // A reader holds version 2 while more commits come, an empty one among them.
    reader.begin_read();
    EXPECT_EQ(commit_named(sg, *repl, "second"), 3u);
    EXPECT_EQ(commit_named(sg, *repl, ""), 4u);
    EXPECT_EQ(commit_named(sg, *repl, "fourth"), 5u);
    EXPECT_EQ(hist->get_base_version(), 2u);
    EXPECT_EQ(hist->get_size(), 3u);

    // The changesets from the reader's version on, read from its snapshot.
    sg.begin_read();
    hist->update_from_parent(5);
    std::vector<ChunkedBinaryValue> changesets;
    hist->get_changesets(2, 5, changesets);
    ASSERT_EQ(changesets.size(), 3u);
    auto text = [](const ChunkedBinaryValue& v) {
        std::unique_ptr<char[]> buf;
        size_t n = v.copy_all(buf);
        return std::string(buf.get(), n);
    };
    EXPECT_NE(text(changesets[0]).find("second"), std::string::npos);
    EXPECT_EQ(changesets[1].size(), 0u);
    EXPECT_NE(text(changesets[2]).find("fourth"), std::string::npos);

    sg.end_read();

    // Released: the next commit drops the rows nobody needs.
    reader.end_read();
    commit_named(sg, *repl, "sixth");
    EXPECT_EQ(hist->get_base_version(), 5u);
    EXPECT_EQ(hist->get_size(), 1u);
}

// 100,000 rows in one write, by a session of this process or of another one:
// the record of some 2.5 MB is stored in pieces that each fit a section early
// in the file, so the file stays a few megabytes (one piece would need a
// section that begins at 32 MiB), and a session that read the version before
// replays it onto its accessors, piece after piece.
TEST_F(InOmbixHistoryTest, LargeWriteIsStoredInPiecesAndReplayed)
{
    constexpr size_t rows = 100000;
    for (const bool other_process : {false, true}) {
        SCOPED_TRACE(other_process ? "written by another process" : "written by this process");
        std::filesystem::remove(m_path);
        auto repl = make_in_ombix_history(m_path);
        auto* hist = dynamic_cast<InOmbixHistory*>(repl->get_history());
        SharedGroup sg(*repl);
        make_items(sg);
        auto reader_repl = make_in_ombix_history(m_path);
        SharedGroup reader(*reader_repl);
        ConstTableRef items = reader.begin_read().get_table_by_name("items");

        if (other_process) {
            const pid_t child = test::fork_child([&] {
                auto child_repl = make_in_ombix_history(m_path);
                SharedGroup child_sg(*child_repl);
                add_items(child_sg, rows);
                return 0;
            });
            ASSERT_EQ(test::wait_child(child), 0);
        }
        else {
            add_items(sg, rows);
        }
        ASSERT_TRUE(reader.advance_read());
        EXPECT_TRUE(has_items(*items, rows));
        reader.end_read();

        const std::vector<size_t> pieces = record_pieces(sg, *hist, 3);
        size_t total = 0;
        for (size_t piece : pieces) {
            EXPECT_LE(piece, _impl::History::max_changeset_chunk);
            total += piece;
        }
        EXPECT_GT(total, 2000000u);
        EXPECT_LT(std::filesystem::file_size(m_path), 8u << 20);
    }
}

// A record stored whole, as files written before the pieces have it, is
// replayed all the same, beside one stored in pieces.
TEST_F(InOmbixHistoryTest, RecordStoredWholeIsReplayed)
{
    constexpr size_t rows = 5000; // a record of some 130 kB
    auto repl = make_in_ombix_history(m_path);
    auto* hist = dynamic_cast<InOmbixHistory*>(repl->get_history());
    SharedGroup sg(*repl);
    make_items(sg);
    auto reader_repl = make_in_ombix_history(m_path);
    SharedGroup reader(*reader_repl);
    ConstTableRef items = reader.begin_read().get_table_by_name("items");
    add_items(sg, rows);
    ASSERT_GT(record_pieces(sg, *hist, 3).size(), 1u);

    // The record of version 3 is rewritten whole, straight into the history's
    // column, in a write that logs nothing.
    {
        Group& g = sg.begin_write();
        Array& top = _impl::GroupFriend::get_top(g);
        BinaryColumn records(_impl::GroupFriend::get_alloc(g), NodeRef(top.get(top_slot::history_root)));
        records.set_parent(&top, top_slot::history_root);
        const size_t last = records.size() - 1;
        std::unique_ptr<char[]> whole;
        const size_t size = ChunkedBinaryValue(records, last).copy_all(whole);
        records.set(last, BinaryData(whole.get(), size));
        hist->update_from_parent(3); // the history's own accessor follows the change
        sg.commit();
    }
    ASSERT_EQ(record_pieces(sg, *hist, 3).size(), 1u);
    add_items(sg, rows);
    ASSERT_GT(record_pieces(sg, *hist, 5).size(), 1u);

    ASSERT_TRUE(reader.advance_read());
    EXPECT_TRUE(has_items(*items, 2 * rows));
}

// A commit that fails part way (a full disk at each of its writes in turn)
// after a write whose record is megabytes: the session rolls back from that
// record, so the accessors it holds show the rows as they were, and the
// history goes on with the next commit as if the failed one never was.
TEST_F(InOmbixHistoryTest, LargeWriteRolledBackAfterFailedCommit)
{
    constexpr size_t kept = 10, rows = 60000; // a record of some 1.5 MB
    for (uint64_t failing : {1, 2, 3}) {
        SCOPED_TRACE("failing write or sync " + std::to_string(failing));
        std::filesystem::remove(m_path);
        auto repl = make_in_ombix_history(m_path);
        SharedGroup sg(*repl);
        make_items(sg);
        add_items(sg, kept);
        auto reader_repl = make_in_ombix_history(m_path);
        SharedGroup reader(*reader_repl);
        ConstTableRef read_items = reader.begin_read().get_table_by_name("items");

        TableRef items = sg.begin_write().get_table_by_name("items");
        items->insert_empty_row(kept, rows);
        for (size_t i = kept; i < kept + rows; ++i)
            items->set_string(1, i, item_text(i));
        util::fail_nth_write_or_sync(failing);
        EXPECT_ANY_THROW(sg.commit_and_continue_as_read());
        util::fail_nth_write_or_sync(0);
        sg.rollback_and_continue_as_read();
        ASSERT_TRUE(items->is_attached());
        EXPECT_TRUE(has_items(*items, kept));
        sg.end_read();

        add_items(sg, 5);
        ASSERT_TRUE(reader.advance_read());
        EXPECT_TRUE(has_items(*read_items, kept + 5));
    }
}

// A commit that failed part way has already stored its record in the
// history and changed the free lists in memory; committing again without the
// rollback stored the record twice (the version skipped one, and a reader
// replayed the rows twice). Only a rollback may follow it, on either way of
// committing.
TEST_F(InOmbixHistoryTest, ACommitThatFailedIsRolledBackBeforeAnother)
{
    constexpr size_t kept = 10;
    for (bool continue_as_read : {false, true}) {
        // Each of the commit's writes and syncs fails in turn, until one
        // commit has none left to fail (fewer when syncs are off).
        uint64_t failing = 1;
        for (;; ++failing) {
            SCOPED_TRACE("failing write or sync " + std::to_string(failing) +
                         (continue_as_read ? ", continuing as a read" : ""));
            ASSERT_LT(failing, 100u);
            std::filesystem::remove(m_path);
            auto repl = make_in_ombix_history(m_path);
            SharedGroup sg(*repl);
            make_items(sg);
            const uint64_t before = add_items(sg, kept);
            auto reader_repl = make_in_ombix_history(m_path);
            SharedGroup reader(*reader_repl);
            ConstTableRef read_items = reader.begin_read().get_table_by_name("items");

            TableRef items = sg.begin_write().get_table_by_name("items");
            items->insert_empty_row(kept, 3);
            util::fail_nth_write_or_sync(failing);
            bool failed = false;
            try {
                if (continue_as_read)
                    sg.commit_and_continue_as_read();
                else
                    sg.commit();
            }
            catch (const std::exception&) {
                failed = true;
            }
            util::fail_nth_write_or_sync(0);
            if (!failed)
                break;
            EXPECT_THROW(sg.commit(), LogicError);
            EXPECT_THROW(sg.commit_and_continue_as_read(), LogicError);
            EXPECT_EQ(sg.get_transact_stage(), transact_Writing);
            sg.rollback();

            EXPECT_EQ(add_items(sg, 5), before + 1);
            ASSERT_TRUE(reader.advance_read());
            EXPECT_TRUE(has_items(*read_items, kept + 5));
            reader.end_read();
        }
        // At least the node write and the header write.
        EXPECT_GE(failing, 3u);
    }
}

// The record of a write of many megabytes goes into the history piece by
// piece, and the record's own pages behind each piece go back to the system
// as it is copied: the commit's peak stays near what the process held before
// it, rather than a whole second record above it. The history holds the
// record byte for byte, in the same pieces as ever.
TEST_F(InOmbixHistoryTest, LargeRecordGoesBackAsTheHistoryCopiesIt)
{
    const pid_t child = test::fork_child([&] {
        constexpr size_t megabytes = 16;
        auto repl = make_in_ombix_history(m_path);
        auto* hist = dynamic_cast<InOmbixHistory*>(repl->get_history());
        SharedGroup sg(*repl);
        make_items(sg);
        add_items(sg, 3);
        TableRef items = sg.begin_write().get_table_by_name("items");
        write_large_record(*items, 3, megabytes * 1000, "last");
        const BinaryData log = repl->get_history()->get_uncommitted_changes();
        const std::string record(log.data(), log.size());

        // From here the peak counts what the commit adds to what is resident.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = status_kb("VmRSS:");
        const uint64_t version = sg.commit();
        const long grown = status_kb("VmHWM:") - before;
        if (grown > long(megabytes) * 1024 / 2) {
            std::fprintf(stderr, "the commit of a record of %zu kB grew the peak by %ld kB\n", record.size() / 1024,
                         grown);
            return 1;
        }

        const std::vector<size_t> pieces = record_pieces(sg, *hist, version);
        for (size_t i = 0; i + 1 < pieces.size(); ++i) {
            if (pieces[i] != _impl::History::max_changeset_chunk)
                return 3;
        }
        sg.begin_read();
        hist->update_from_parent(version);
        std::vector<ChunkedBinaryValue> stored;
        hist->get_changesets(version - 1, version, stored);
        std::unique_ptr<char[]> bytes;
        const size_t size = stored.at(0).copy_all(bytes);
        return std::string(bytes.get(), size) == record ? 0 : 4;
    });
    EXPECT_EQ(test::wait_child(child), 0);
}

// Each write and sync of the commit of a record of over a megabyte fails in
// turn (the history's copy of it made, the record's pages gone back): the
// record is whole again for the rollback, which undoes the write on the
// accessors the session holds, and the history goes on as if the commit
// never was.
TEST_F(InOmbixHistoryTest, LargeRecordRolledBackAfterEachFailingWriteOrSync)
{
    auto repl = make_in_ombix_history(m_path);
    SharedGroup sg(*repl);
    make_items(sg);
    size_t kept = 3;
    add_items(sg, kept);
    auto reader_repl = make_in_ombix_history(m_path);
    SharedGroup reader(*reader_repl);
    ConstTableRef read_items = reader.begin_read().get_table_by_name("items");
    int failure_points = 0;
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE("failing write or sync " + std::to_string(n));
        TableRef items = sg.begin_write().get_table_by_name("items");
        write_large_record(*items, kept, 1200, "new");
        util::fail_nth_write_or_sync(n);
        bool failed = false;
        try {
            sg.commit_and_continue_as_read();
        }
        catch (const std::exception&) {
            failed = true;
        }
        util::fail_nth_write_or_sync(0);
        if (!failed) {
            ASSERT_TRUE(reader.advance_read());
            EXPECT_EQ(read_items->size(), kept + 1);
            EXPECT_EQ(read_items->get_string(1, 0), "new");
            break;
        }
        ++failure_points;
        sg.rollback_and_continue_as_read();
        ASSERT_TRUE(items->is_attached());
        EXPECT_TRUE(has_items(*items, kept));
        sg.end_read();

        // The next commit and its record are as if the failed one never was.
        add_items(sg, 1);
        ++kept;
        ASSERT_TRUE(reader.advance_read());
        ASSERT_TRUE(has_items(*read_items, kept));
        ASSERT_LT(n, 500u);
    }
    // The history's pieces, the other nodes, the sync and the header at least.
    EXPECT_GE(failure_points, 20);
}

// The memory runs out while the history copies a record of megabytes, its
// first pages already gone back: the commit fails with the record whole, so
// the rollback undoes the write on the session's accessors, and the same
// write commits once there is memory again.
TEST_F(InOmbixHistoryTest, LargeRecordRolledBackWhenTheHistoryCopyRunsOutOfMemory)
{
#ifdef OMBIX_TEST_FORK_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer reserves more address space than any limit leaves";
#endif
    const pid_t child = test::fork_child([&] {
        constexpr size_t kept = 3, megabytes = 16;
        auto repl = make_in_ombix_history(m_path);
        SharedGroup sg(*repl);
        make_items(sg);
        add_items(sg, kept);
        TableRef items = sg.begin_write().get_table_by_name("items");
        int failures = 0;
        // Room for some of the copy's chunks, not all: the slabs of a
        // failed copy stay for the next attempt, which the second room allows for.
        for (const long room_kb : {2048L, 6144L, -1L}) {
            if (failures != 0)
                sg.promote_to_write();
            write_large_record(*items, kept, megabytes * 1000, "new");
            rlimit limit;
            ::getrlimit(RLIMIT_AS, &limit);
            const rlimit lifted = limit;
            if (room_kb >= 0) {
                limit.rlim_cur = rlim_t(status_kb("VmSize:") + room_kb) * 1024;
                ::setrlimit(RLIMIT_AS, &limit);
            }
            try {
                sg.commit_and_continue_as_read();
                ::setrlimit(RLIMIT_AS, &lifted);
                if (room_kb >= 0)
                    return 10;
                break;
            }
            catch (const std::bad_alloc&) {
                ::setrlimit(RLIMIT_AS, &lifted);
            }
            ++failures;
            sg.rollback_and_continue_as_read();
            if (!items->is_attached() || !has_items(*items, kept))
                return 20 + failures;
        }
        return items->size() == kept + 1 && items->get_string(1, 0) == "new" ? 0 : 30;
    });
    EXPECT_EQ(test::wait_child(child), 0);
}

TEST_F(InOmbixHistoryTest, HistoryTypesMustMatch)
{
    {
        auto repl = make_in_ombix_history(m_path);
        SharedGroup sg(*repl);
        commit_named(sg, *repl, "x");
    }
    // A session without history refuses a file with one.
    try {
        SharedGroup sg(m_path);
        ADD_FAILURE();
    }
    catch (const IncompatibleHistories& e) {
        EXPECT_EQ(std::string(e.what()), "Incompatible histories. Expected a Ombix without history");
        EXPECT_EQ(e.get_path(), m_path);
        EXPECT_EQ(e.file_history_type(), int(hist_InOmbix)); // what the file is, for the caller's message
    }
    // The other way round is fine.
    std::string other = m_dir + "/plain.ombix";
    {
        SharedGroup sg(other);
        sg.begin_write();
        sg.commit();
    }
    auto repl = make_in_ombix_history(other);
    SharedGroup sg(*repl);
    EXPECT_EQ(commit_named(sg, *repl, "y"), 3u);
}

} // unnamed namespace
