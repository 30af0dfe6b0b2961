// Commits that fail part way, as on a full disk: the file must still open at
// the last committed version, and the session must go on once space is back.

#include "core/group/group_shared.hpp"

#include "core/group/group.hpp"
#include "core/table/table.hpp"
#include "core/util/file.hpp"

#include "test/support/fork_test_util.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <sys/resource.h>

using namespace ombix;
using namespace ombix::util;

namespace {

using test::fork_child;
using test::wait_child;

// Each commit appends one row whose value is large enough to grow the file.
constexpr size_t value_size = 100 * 1000;

void append_row(Group& g)
{
    TableRef t = g.get_table_by_name("t");
    if (!t) {
        t = g.add_table("t");
        t->add_column(type_Binary, "v");
    }
    const std::string value(value_size, char('a' + t->size() % 26));
    t->insert_empty_row(t->size());
    t->set_binary(0, t->size() - 1, BinaryData(value.data(), value.size()));
}

// The rows of the newest version, each checked whole; -1 when one is not.
int64_t checked_rows(const std::string& path, const SharedGroup::OpenOptions& options)
{
    SharedGroup sg(path, true, options);
    const Group& g = sg.begin_read();
    ConstTableRef t = g.get_table_by_name("t");
    int64_t rows = t ? int64_t(t->size()) : 0;
    for (size_t i = 0; t && i < t->size(); ++i) {
        const BinaryData v = t->get_binary(0, i);
        if (v.size() != value_size || v.data()[0] != char('a' + i % 26) || v.data()[value_size - 1] != v.data()[0])
            rows = -1;
    }
    sg.end_read();
    return rows;
}

class SharedGroupFullDiskTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        m_dir = test::make_temp_dir("ombix_full_");
        m_path = m_dir + "/db.ombix";
        m_copy = m_dir + "/copy.ombix";
        m_options.encryption_key = GetParam() ? key : nullptr;
    }
    void TearDown() override
    {
        remove_dir_recursive(m_dir);
    }

    // In a child (the fault and the size limit are the process's): two
    // commits, then `fail` arms a fault and a third commit must throw. The
    // file as that commit left it is copied aside; then, with the fault gone,
    // the session rolls back and commits again. Exit codes: 0 done, 3 the
    // third commit went through (the fault lay past its last call), 6 or 7
    // a second commit before the rollback was not refused as it must be.
    template <class Fail, class Heal>
    int run_failing_commit(Fail fail, Heal heal)
    {
        File::remove_if_exists(m_path);
        File::remove_if_exists(m_copy);
        const pid_t child = fork_child([&] {
            SharedGroup sg(m_path, false, m_options);
            for (int i = 0; i < 2; ++i) {
                append_row(sg.begin_write());
                sg.commit();
            }
            append_row(sg.begin_write());
            fail(m_path);
            try {
                sg.commit();
                heal();
                return 3;
            }
            catch (const std::exception&) {
            }
            heal();
            // The failed commit left its traces in memory: only a rollback may follow.
            try {
                sg.commit();
                return 6;
            }
            catch (const LogicError&) {
            }
            catch (...) {
                return 7;
            }
            File::copy(m_path, m_copy);
            sg.rollback();
            append_row(sg.begin_write());
            sg.commit();
            return 0;
        });
        return wait_child(child);
    }

    // After run_failing_commit: the copy opens at the two first commits, the
    // file itself at three (every check in a fresh process).
    void expect_files_whole()
    {
        const pid_t child = fork_child([&] {
            if (checked_rows(m_copy, m_options) != 2)
                return 4;
            return checked_rows(m_path, m_options) == 3 ? 0 : 5;
        });
        EXPECT_EQ(wait_child(child), 0);
    }

    static constexpr char key[64] = "a full-disk test key, padded with zeros";
    std::string m_dir, m_path, m_copy;
    SharedGroup::OpenOptions m_options;
};

// A file size limit fails the growth of the file part way (EFBIG, as ENOSPC
// fails it), at sizes of every alignment.
TEST_P(SharedGroupFullDiskTest, CommitFailingToGrowTheFile)
{
    for (uint64_t extra : {1u, 7u, 8u, 4095u, 4096u, 40000u, 65537u}) {
        SCOPED_TRACE("limit " + std::to_string(extra) + " bytes past the file");
        auto limit_size = [extra](const std::string& path) {
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit r;
            ::getrlimit(RLIMIT_FSIZE, &r);
            r.rlim_cur = rlim_t(File(path).get_size() + extra);
            ::setrlimit(RLIMIT_FSIZE, &r);
        };
        auto lift_limit = [] {
            rlimit r;
            ::getrlimit(RLIMIT_FSIZE, &r);
            r.rlim_cur = r.rlim_max;
            ::setrlimit(RLIMIT_FSIZE, &r);
        };
        ASSERT_EQ(run_failing_commit(limit_size, lift_limit), 0);
        expect_files_whole();
    }
}

// Every write, growth and sync of a commit fails in turn.
TEST_P(SharedGroupFullDiskTest, CommitFailingAtEachStep)
{
    int failure_points = 0;
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE("failing call " + std::to_string(n));
        const int rc = run_failing_commit([n](const std::string&) { fail_nth_write_or_sync(n); },
                                          [] { fail_nth_write_or_sync(0); });
        if (rc == 3)
            break;
        ASSERT_EQ(rc, 0);
        expect_files_whole();
        ++failure_points;
        ASSERT_LT(n, 1000u);
    }
    // The growth, the node writes, the first sync and the header write at least.
    EXPECT_GE(failure_points, 4);
}

// Every write, growth and sync of a compaction fails in turn, before and after
// the compacted file takes the database's place: the session either stays
// attached and usable or refuses every later call with an error, and the file
// holds every row.
TEST_P(SharedGroupFullDiskTest, CompactionFailingAtEachStep)
{
    // An encrypted file is written block by block: many more steps, of the same calls.
    if (GetParam())
        GTEST_SKIP() << "the plain file's steps stand for the encrypted file's";
    // The file to compact, with free space in it, made once and copied for each round.
    const pid_t maker = fork_child([&] {
        SharedGroup sg(m_path, false, m_options);
        for (int i = 0; i < 3; ++i) {
            append_row(sg.begin_write());
            sg.commit();
        }
        return 0;
    });
    ASSERT_EQ(wait_child(maker), 0);
    File::move(m_path, m_copy);
    int failure_points = 0;
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE("failing call " + std::to_string(n));
        File::copy(m_copy, m_path);
        // Ends with the rows a fresh session of the file finds: sessions opened
        // once every other is closed start from the file alone.
        const pid_t child = fork_child([&] {
            {
                SharedGroup sg(m_path, false, m_options);
                fail_nth_write_or_sync(n);
                try {
                    sg.compact();
                    fail_nth_write_or_sync(0);
                    return 3;
                }
                catch (const std::exception&) {
                }
                fail_nth_write_or_sync(0);
                if (sg.is_attached()) {
                    if (sg.begin_read().get_table_by_name("t")->size() != 3)
                        return 5;
                    sg.end_read();
                    append_row(sg.begin_write());
                    sg.commit();
                }
                else {
                    const std::function<void()> calls[] = {
                        [&] { sg.begin_read(); },
                        [&] { sg.begin_write(); },
                        [&] {
                            Group* g;
                            sg.try_begin_write(g);
                        },
                        [&] { sg.get_latest_version(); },
                        [&] { sg.has_changed(); },
                        [&] { sg.pin_version(); },
                        [&] { sg.get_number_of_versions(); },
                        [&] { sg.compact(); },
                    };
                    for (const auto& call : calls) {
                        try {
                            call();
                            return 4;
                        }
                        catch (const std::runtime_error&) {
                        }
                    }
                }
            }
            const int64_t rows = checked_rows(m_path, m_options);
            return rows == 3 || rows == 4 ? 0 : 6;
        });
        const int rc = wait_child(child);
        if (rc == 3)
            break;
        ASSERT_EQ(rc, 0);
        ++failure_points;
        ASSERT_LT(n, 1000u);
    }
    // Writing the compacted file, its sync and growing it on the reopen at least.
    EXPECT_GE(failure_points, 3);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, SharedGroupFullDiskTest, ::testing::Bool());

} // namespace
