#include "core/group/in_ombix_history.hpp"

#include "core/exceptions.hpp"
#include "core/group/group.hpp"
#include "core/group/group_shared.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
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
