// A database file replaced while a session holds it (another database renamed
// over it, or the file deleted and a copy written in its place, as a restore
// does), with its lock file and management folder left where they are: the
// record there holds the versions of the earlier file, so a session that
// opens the path, in this process or another, is refused rather than read
// those versions in the new file. The holder goes on with its own file, and
// once it has closed the path opens the new one.

#include "core/group/group_shared.hpp"

#include "core/exceptions.hpp"
#include "core/group/group.hpp"
#include "core/table/table.hpp"
#include "core/util/disable_sync_to_disk.hpp"
#include "core/util/file.hpp"

#include "test/support/fork_test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <stdio.h>
#include <unistd.h>

using namespace ombix;
using namespace ombix::util;

namespace test_group_shared_replaced {

namespace {

void add_marker(SharedGroup& sg, const char* marker)
{
    Group& g = sg.begin_write();
    TableRef t = g.get_or_add_table("M");
    if (t->get_column_count() == 0)
        t->add_column(type_String, "m");
    t->insert_empty_row(t->size(), 1);
    t->set_string(0, t->size() - 1, marker);
    sg.commit();
}

// The markers as a session reads them, comma-separated.
std::string markers(SharedGroup& sg)
{
    const Group& g = sg.begin_read();
    ConstTableRef t = g.get_table_by_name("M");
    std::string s;
    for (size_t i = 0; t && i < t->size(); ++i)
        s += (i ? "," : "") + std::string(t->get_string(0, i));
    sg.end_read();
    return s;
}

std::string markers_of_file(const std::string& path)
{
    Group g(path, nullptr, Group::mode_ReadOnly);
    ConstTableRef t = g.get_table_by_name("M");
    std::string s;
    for (size_t i = 0; t && i < t->size(); ++i)
        s += (i ? "," : "") + std::string(t->get_string(0, i));
    return s;
}

void copy_file(const std::string& from, const std::string& to)
{
    File in(from);
    std::vector<char> bytes(size_t(in.get_size()));
    ASSERT_EQ(in.read(bytes.data(), bytes.size()), bytes.size());
    File out(to, File::access_ReadWrite, File::create_Must);
    out.write(bytes.data(), bytes.size());
}

// What an open of `path` meets: "opened, read <markers>" or the refusal.
std::string open_again(const std::string& path)
{
    try {
        SharedGroup sg(path);
        return "opened, read " + markers(sg);
    }
    catch (const IncompatibleLockFile& e) {
        return std::string("refused: ") + e.what();
    }
}

constexpr const char* refusal =
    "refused: Incompatible lock file. The database file was deleted or replaced and made anew while a session of "
    "this or another process still has the earlier one open: close those sessions first.";

class SharedGroupReplacedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        disable_sync_to_disk();
        m_dir = test::make_temp_dir("ombix_replaced_");
    }
    void TearDown() override
    {
        remove_dir_recursive(m_dir);
    }
    std::string m_dir;
};

TEST_F(SharedGroupReplacedTest, AnOpenBesideAHolderOfTheEarlierFileIsRefusedUntilItCloses)
{
    struct Row {
        const char* name;
        bool renamed_over;
        bool other_process;
    };
    const Row rows[] = {
        {"renamed over, opened in this process", true, false},
        {"deleted and copied anew, opened in this process", false, false},
        {"renamed over, opened in another process", true, true},
        {"deleted and copied anew, opened in another process", false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string dir = m_dir + "/" + std::to_string(&row - rows);
        make_dir(dir);
        const std::string a = dir + "/a.ombix", backup = dir + "/backup.ombix", earlier = dir + "/earlier.ombix";
        {
            SharedGroup made(backup);
            add_marker(made, "NEW");
        }
        SharedGroup holder(a);
        add_marker(holder, "OLD");
        // Keeps the earlier file for the look at it below.
        ASSERT_EQ(::link(a.c_str(), earlier.c_str()), 0);
        if (row.renamed_over) {
            ASSERT_EQ(::rename(backup.c_str(), a.c_str()), 0);
        }
        else {
            ASSERT_EQ(::unlink(a.c_str()), 0);
            copy_file(backup, a);
        }

        if (row.other_process) {
            int out[2];
            ASSERT_EQ(::pipe(out), 0);
            const pid_t child = test::fork_child([&] {
                const std::string met = open_again(a);
                return ::write(out[1], met.data(), met.size()) == ssize_t(met.size()) ? 0 : 1;
            });
            ::close(out[1]);
            ASSERT_EQ(test::wait_child(child), 0);
            std::string met;
            char buf[512];
            for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
                met.append(buf, size_t(n));
            ::close(out[0]);
            EXPECT_EQ(met, refusal);
        }
        else {
            EXPECT_EQ(open_again(a), refusal);
        }

        // The holder reads and commits its own file.
        EXPECT_EQ(markers(holder), "OLD");
        add_marker(holder, "HOLDER");
        EXPECT_EQ(markers(holder), "OLD,HOLDER");
        EXPECT_EQ(markers_of_file(earlier), "OLD,HOLDER");
        holder.close();
        EXPECT_EQ(open_again(a), "opened, read NEW");
    }
}

} // namespace

} // namespace test_group_shared_replaced
