/*
 * Creates and completes the timing records of queries and transactions. A query record joins its
 * list when its timer starts; a transaction record waits in a pending pointer, one for reads and
 * one for writes, and joins its list when the transaction ends. Query, write and fsync durations
 * travel through results shared between record and timer, so a timer can fill in a record that was
 * already copied into a list.
 */
#include "core/util/metrics.hpp"

namespace ombix {
namespace metrics {

std::unique_ptr<MetricTimer> QueryRecord::start_timer(Metrics& metrics, std::string description, Kind kind)
{
    QueryRecord record(std::move(description), kind);
    auto result = std::make_shared<MetricTimerResult>();
    record.m_time = result;
    metrics.m_queries.push_back(std::move(record));
    // Created last, so that storing the record is not part of the measured time. If this
    // allocation throws, the record stays in the list with a time of 0.
    return std::make_unique<MetricTimer>(std::move(result));
}

TransactionRecord::TransactionRecord(Kind kind)
    : m_start(MetricTimer::Clock::now())
    , m_kind(kind)
{
    if (kind == Kind::write) {
        m_fsync_time = std::make_shared<MetricTimerResult>();
        m_write_time = std::make_shared<MetricTimerResult>();
    }
}

void TransactionRecord::finish(uint64_t total_size, uint64_t free_space, uint64_t object_count,
                               uint64_t version_count) noexcept
{
    m_total_size = total_size;
    m_free_space = free_space;
    m_object_count = object_count;
    m_version_count = version_count;
    m_transaction_time.report_seconds(MetricTimer::elapsed_since(m_start));
}

void Metrics::add_query(const QueryRecord& record)
{
    m_queries.push_back(record);
}

void Metrics::start_read_transaction()
{
    m_pending_read = std::make_unique<TransactionRecord>(TransactionRecord::Kind::read);
}

void Metrics::start_write_transaction()
{
    // Timers bound to a replaced record still own its results, so they can end after it is gone.
    m_pending_write = std::make_unique<TransactionRecord>(TransactionRecord::Kind::write);
}

void Metrics::end_read_transaction(uint64_t total_size, uint64_t free_space, uint64_t object_count,
                                   uint64_t version_count)
{
    end_transaction(m_pending_read, total_size, free_space, object_count, version_count);
}

void Metrics::end_write_transaction(uint64_t total_size, uint64_t free_space, uint64_t object_count,
                                    uint64_t version_count)
{
    end_transaction(m_pending_write, total_size, free_space, object_count, version_count);
}

void Metrics::end_transaction(std::unique_ptr<TransactionRecord>& pending, uint64_t total_size,
                              uint64_t free_space, uint64_t object_count, uint64_t version_count)
{
    if (!pending)
        return;
    pending->finish(total_size, free_space, object_count, version_count);
    // Copied after finish so that the copy holds the final figures. It shares the write and fsync
    // results, so a timer still running reports into it too.
    m_transactions.push_back(*pending);
    pending.reset();
}

std::unique_ptr<MetricTimer> Metrics::write_timer(Metrics* metrics)
{
    if (!metrics || !metrics->m_pending_write)
        return nullptr;
    return std::make_unique<MetricTimer>(metrics->m_pending_write->get_write_result());
}

std::unique_ptr<MetricTimer> Metrics::fsync_timer(Metrics* metrics)
{
    if (!metrics || !metrics->m_pending_write)
        return nullptr;
    return std::make_unique<MetricTimer>(metrics->m_pending_write->get_fsync_result());
}

} // namespace metrics
} // namespace ombix
