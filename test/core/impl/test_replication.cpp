#include "core/impl/replication.hpp"
#include "core/util/buffer.hpp"

#include "test/support/fork_test_util.hpp"
#include "test/support/transact_log_test_util.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <string>

using namespace ombix;
using namespace ombix::test;

TEST(Replication, LogBufferGrowsByHalfOrByWhatIsNeeded)
{
    TestReplication r;
    char* begin = nullptr;
    char* end = nullptr;
    r.transact_log_reserve(11, &begin, &end);
    EXPECT_EQ(r.transact_log_capacity(), 11u);
    EXPECT_EQ(end - begin, 11);
    std::memcpy(begin, "0123456789a", 11);

    // 11 used + 11 wanted = 22, more than 1.5 × 11.
    begin += 11;
    r.transact_log_reserve(11, &begin, &end);
    EXPECT_EQ(r.transact_log_capacity(), 22u);
    EXPECT_EQ(end - begin, 11);
    std::memcpy(begin, "bcdefghijkl", 11);

    // 22 used + 1 wanted = 23, less than 1.5 × 22.
    begin += 11;
    r.transact_log_append("m", 1, &begin, &end);
    EXPECT_EQ(r.transact_log_capacity(), 33u);
    EXPECT_EQ(end - begin, 10);

    // The written bytes moved with every growth.
    r.get_encoder().set_buffer(begin, end);
    EXPECT_EQ(r.log(), "0123456789abcdefghijklm");

    // Enough room already: nothing moves.
    char* before = begin;
    r.transact_log_reserve(10, &begin, &end);
    EXPECT_EQ(begin, before);
    EXPECT_EQ(r.transact_log_capacity(), 33u);
}

TEST(Replication, OverflowingReservationLeavesTheBufferAlone)
{
    TestReplication r;
    r.do_initiate_transact(1, false);
    r.insert_group_table(0, 0, "t");
    std::string log = r.log();
    char* begin = r.get_encoder().write_position();
    char* end = begin;
    size_t capacity = r.transact_log_capacity();
    EXPECT_THROW(r.transact_log_reserve(std::numeric_limits<size_t>::max(), &begin, &end), util::BufferSizeOverflow);
    EXPECT_THROW(r.transact_log_append("x", std::numeric_limits<size_t>::max() - 2, &begin, &end),
                 util::BufferSizeOverflow);
    EXPECT_EQ(r.transact_log_capacity(), capacity);
    EXPECT_EQ(r.log(), log);
    // A string too large for the address range fails the same way, writing nothing.
    EXPECT_THROW(r.insert_group_table(0, 1, StringData("x", std::numeric_limits<size_t>::max() - 4)),
                 util::BufferSizeOverflow);
    EXPECT_EQ(r.log(), log);
}

TEST(Replication, CommitHandsTheLogToTheHistory)
{
    TestReplication r;
    EXPECT_EQ(r.get_database_path(), "test.ombix");
    EXPECT_FALSE(r.is_sync_agent());

    // Nothing ever reserved: an empty changeset with no data.
    r.do_initiate_transact(4, true);
    EXPECT_TRUE(r.is_history_updated());
    EXPECT_EQ(r.do_prepare_commit(4), 5u);
    r.do_finalize_commit();
    ASSERT_EQ(r.changesets.size(), 1u);
    EXPECT_EQ(r.changesets[0].data, nullptr);
    EXPECT_EQ(r.changesets[0].bytes, "");
    EXPECT_EQ(r.finalized, 1);

    // A transaction that writes: the changeset is exactly its log.
    FakeTable t(9);
    r.do_initiate_transact(5, false);
    r.reset_selection_caches();
    EXPECT_FALSE(r.is_history_updated());
    r.set_int(t, 2, 3, -1);
    EXPECT_EQ(r.do_prepare_commit(5), 6u);
    EXPECT_EQ(r.changesets[1].bytes, hex("05 00 09 06 00 02 03 40"));
    EXPECT_EQ(r.changesets[1].orig_version, 5u);

    // The next transaction starts with an empty log in the same buffer, and
    // reselects its table.
    r.do_initiate_transact(6, false);
    r.reset_selection_caches();
    EXPECT_EQ(r.log(), "");
    r.set_int(t, 2, 3, 1);
    EXPECT_EQ(r.log(), hex("05 00 09 06 00 02 03 01"));
    r.do_abort_transact();
}

TEST(Replication, BufferKeepsItsCapacityAcrossTransactions)
{
    TestReplication r;
    FakeTable t(0);
    r.do_initiate_transact(1, false);
    std::string big(100000, 'x');
    r.set_string(t, 0, 0, big);
    size_t capacity = r.transact_log_capacity();
    EXPECT_GE(capacity, big.size());
    r.do_prepare_commit(1);
    EXPECT_GT(r.changesets.back().bytes.size(), big.size());

    r.do_initiate_transact(2, false);
    EXPECT_EQ(r.transact_log_capacity(), capacity);
    EXPECT_EQ(r.get_uncommitted_changes().size(), 0u);
    // An empty transaction after one that allocated hands over a non-null, empty log.
    r.do_prepare_commit(2);
    EXPECT_NE(r.changesets.back().data, nullptr);
    EXPECT_EQ(r.changesets.back().bytes, "");
}

// The log of a large transaction is not kept for the handle's life, whether
// the transaction committed or was dropped; the next one writes afresh.
TEST(Replication, LargeLogBufferIsGivenBackAfterItsTransaction)
{
    TestReplication r;
    FakeTable t(0);
    const std::string big(3 << 20, 'x');
    for (const bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "abort");
        r.do_initiate_transact(1, false);
        r.reset_selection_caches();
        r.set_string(t, 0, 0, big);
        EXPECT_GE(r.transact_log_capacity(), big.size());
        if (commit) {
            r.do_prepare_commit(1);
            EXPECT_GT(r.changesets.back().bytes.size(), big.size());
            r.do_finalize_commit();
        }
        else {
            r.do_abort_transact();
        }
        EXPECT_EQ(r.transact_log_capacity(), 0u);

        r.do_initiate_transact(2, false);
        r.reset_selection_caches();
        r.set_int(t, 2, 3, -1);
        EXPECT_EQ(r.log(), hex("05 00 00 06 00 02 03 40"));
        EXPECT_EQ(r.do_prepare_commit(2), 3u);
        EXPECT_EQ(r.changesets.back().bytes, hex("05 00 00 06 00 02 03 40"));
        r.do_finalize_commit();
    }
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define REPLICATION_TEST_UNDER_ASAN 1
#endif
#endif
#if !defined(REPLICATION_TEST_UNDER_ASAN) && defined(__SANITIZE_ADDRESS__)
#define REPLICATION_TEST_UNDER_ASAN 1
#endif

namespace {

// The process's resident anonymous memory (heap and private mappings) in kB.
long resident_anonymous_kb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("RssAnon:", 0) == 0)
            return std::stol(line.substr(8));
    }
    return -1;
}

} // namespace

// The pages of a large log, grown by many small instructions as an import
// grows it, go back to the system when its transaction ends, and again for
// the next large one: the first release must not leave the heap keeping a
// block of that size for the logs after it.
TEST(Replication, LargeLogBufferPagesGoBackToTheSystem)
{
#ifdef REPLICATION_TEST_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's heap keeps what is freed a while, whoever frees it";
#endif
    const pid_t child = test::fork_child([] {
        TestReplication r;
        FakeTable t(0);
        const std::string text(100, 'x');
        const long before = resident_anonymous_kb();
        for (int round = 0; round < 3; ++round) {
            r.do_initiate_transact(1, false);
            r.reset_selection_caches();
            for (size_t row = 0; row < 80000; ++row)
                r.set_string(t, 0, row, text);
            if (r.get_uncommitted_changes().size() < (8u << 20))
                return 10;
            r.do_abort_transact();
            if (resident_anonymous_kb() > before + 2048)
                return 1 + round;
        }
        return 0;
    });
    EXPECT_EQ(test::wait_child(child), 0);
}

TEST(Replication, ManySmallInstructionsGrowTheBufferGeometrically)
{
    TestReplication r;
    FakeTable t(3);
    r.do_initiate_transact(1, false);
    int growths = 0;
    size_t capacity = 0;
    for (int i = 0; i < 100000; ++i) {
        r.set_int(t, 1, size_t(i), i);
        if (r.transact_log_capacity() != capacity) {
            ++growths;
            capacity = r.transact_log_capacity();
        }
    }
    EXPECT_LT(growths, 40);
    EXPECT_EQ(r.get_uncommitted_changes().size(), r.log().size());
}
