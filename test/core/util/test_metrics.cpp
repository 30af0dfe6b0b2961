/*
 * Checks the timing records that a Metrics object keeps for queries and transactions. A query
 * record is appended when its timer is made and gets its time when the timer is destroyed, whereas
 * a transaction stays pending from its start and is appended at its end. The caller owns the
 * timers, so the inner braces in the tests decide when a time is written.
 */
#include "core/util/metrics.hpp"

#include <gtest/gtest.h>

#include <new>
#include <thread>

using namespace ombix;
using namespace ombix::metrics;

namespace {

// Sleeps for at least 2 ms, the source of the 0.002 s lower bounds below. No upper bound is
// tested, because the scheduler may add to the sleep.
void pause_briefly()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// An ordinary runtime_error thrown while a query is being described, in contrast to the bad_alloc
// used further down.
struct CannotDescribe : std::runtime_error {
    CannotDescribe()
        : std::runtime_error("Serialisation of a query constrianed by a view is not currently supported")
    {
    }
};

} // namespace

TEST(Metrics, QueryTimerFillsTheRecordAppendedAtStart)
{
    Metrics m;
    {
        auto timer = QueryRecord::start_timer(&m, [] { return std::string("age > 3"); }, QueryRecord::Kind::count);
        ASSERT_TRUE(timer);
        ASSERT_EQ(m.get_query_records().size(), 1u);
        // The record is already visible but reads 0 until the timer goes out of scope.
        EXPECT_EQ(m.get_query_records()[0].get_query_time(), 0);
        pause_briefly();
    }
    const QueryRecord& r = m.get_query_records()[0];
    EXPECT_EQ(r.get_description(), "age > 3");
    EXPECT_EQ(r.get_kind(), QueryRecord::Kind::count);
    EXPECT_GE(r.get_query_time(), 0.002);

    // A copy shares the time result with the original.
    m.add_query(r);
    // Both records are fetched afresh instead of through r, a reference that an append to the
    // container might invalidate.
    EXPECT_EQ(m.get_query_records()[1].get_query_time(), m.get_query_records()[0].get_query_time());
}

TEST(Metrics, MetricsOffRecordsNothingAndNeverDescribes)
{
    // Stays false because the description is asked for only when there is a Metrics object to hold
    // it.
    bool described = false;
    auto timer = QueryRecord::start_timer(
        nullptr, [&] { described = true; return std::string("x"); }, QueryRecord::Kind::find);
    EXPECT_FALSE(timer);
    EXPECT_FALSE(described);
    EXPECT_FALSE(Metrics::write_timer(nullptr));
    EXPECT_FALSE(Metrics::fsync_timer(nullptr));
}

// A query that cannot describe itself still runs and is timed under a placeholder.
TEST(Metrics, UndescribableQueryIsRecordedWithPlaceholder)
{
    Metrics m;
    // Declared outside the assertion so that the timer outlives it and can be examined afterwards.
    std::unique_ptr<MetricTimer> timer;
    ASSERT_NO_THROW(timer = QueryRecord::start_timer(
                        &m, []() -> std::string { throw CannotDescribe(); }, QueryRecord::Kind::find_all));
    EXPECT_TRUE(timer);
    ASSERT_EQ(m.get_query_records().size(), 1u);
    EXPECT_EQ(m.get_query_records()[0].get_description(), QueryRecord::undescribed);
    EXPECT_EQ(m.get_query_records()[0].get_kind(), QueryRecord::Kind::find_all);

    // Memory exhaustion is not a description failure and propagates.
    EXPECT_THROW(QueryRecord::start_timer(
                     &m, []() -> std::string { throw std::bad_alloc(); }, QueryRecord::Kind::find),
                 std::bad_alloc);
    // Still 1: a start that throws leaves no half-made record behind.
    EXPECT_EQ(m.get_query_records().size(), 1u);
}

TEST(Metrics, TransactionRecords)
{
    Metrics m;
    // Write and fsync timers belong to the pending write transaction, so without one the result is
    // null even though metrics are on.
    EXPECT_FALSE(Metrics::write_timer(&m)); // no write pending

    m.start_read_transaction();
    m.start_read_transaction(); // the first is discarded, never appended
    pause_briefly();
    // The arguments are total size, free space, object count and version count, as the getters
    // below confirm.
    m.end_read_transaction(100, 20, 3, 2);
    EXPECT_FALSE(m.has_pending_read());
    m.end_write_transaction(1, 1, 1, 1); // nothing pending: nothing appended
    ASSERT_EQ(m.get_transaction_records().size(), 1u);
    {
        const TransactionRecord& r = m.get_transaction_records()[0];
        EXPECT_EQ(r.get_kind(), TransactionRecord::Kind::read);
        EXPECT_GE(r.get_transaction_time(), 0.002);
        // A read has no write or fsync step, so both results are absent here.
        EXPECT_FALSE(r.get_fsync_result());
        EXPECT_FALSE(r.get_write_result());
        EXPECT_EQ(r.get_total_size(), 100u);
        EXPECT_EQ(r.get_free_space(), 20u);
        EXPECT_EQ(r.get_object_count(), 3u);
        EXPECT_EQ(r.get_version_count(), 2u);
    }

    m.start_write_transaction();
    {
        auto w = Metrics::write_timer(&m);
        ASSERT_TRUE(w);
        pause_briefly();
    }
    {
        auto f = Metrics::fsync_timer(&m);
        ASSERT_TRUE(f);
        pause_briefly();
    }
    m.end_write_transaction(200, 10, 4, 1);
    ASSERT_EQ(m.get_transaction_records().size(), 2u);
    const TransactionRecord& w = m.get_transaction_records()[1];
    EXPECT_EQ(w.get_kind(), TransactionRecord::Kind::write);
    EXPECT_GE(w.get_write_time(), 0.002);
    EXPECT_GE(w.get_fsync_time(), 0.002);
    // The two timers ran one after the other inside the transaction, so their sum cannot exceed
    // its time. Overlapping the two scopes would break this.
    EXPECT_GE(w.get_transaction_time(), w.get_write_time() + w.get_fsync_time());

    // A rolled-back write that was never timed keeps 0 for both steps.
    m.start_write_transaction();
    m.end_write_transaction(0, 0, 0, 0);
    EXPECT_EQ(m.get_transaction_records()[2].get_write_time(), 0);
    EXPECT_EQ(m.get_transaction_records()[2].get_fsync_time(), 0);
}
