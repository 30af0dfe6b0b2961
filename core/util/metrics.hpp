#ifndef OMBIX_UTIL_METRICS_HPP
#define OMBIX_UTIL_METRICS_HPP

#include "core/util/metric_timer.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Timing records of queries and transactions, kept by a database opened with
// metrics enabled. Records are only appended. A database without metrics has
// no `Metrics` object, and every reporting entry point takes a null pointer as
// "metrics off" and returns at once.

namespace ombix {
namespace metrics {

class Metrics;

class QueryRecord {
public:
    enum class Kind : int32_t { find = 0, find_all = 1, count = 2 };

    /// Recorded in place of the predicate of a query that cannot describe itself.
    static constexpr const char* undescribed = "(query description unavailable)";

    QueryRecord(std::string description, Kind kind)
        : m_description(std::move(description))
        , m_kind(kind)
    {
    }

    /// Starts timing one query execution: appends a record at once (so records
    /// keep the order in which queries started) and returns the timer whose end
    /// fills in the record's duration. `describe` yields the query's predicate
    /// text and is called only when metrics are on. A query that cannot be
    /// described (`describe` throws a runtime error) is still timed, under the
    /// `undescribed` text, so that it runs as it would without metrics.
    /// Returns null when `metrics` is null. Memory exhaustion propagates.
    template <class Describe>
    static std::unique_ptr<MetricTimer> start_timer(Metrics* metrics, Describe&& describe, Kind kind);

    const std::string& get_description() const noexcept
    {
        return m_description;
    }
    Kind get_kind() const noexcept
    {
        return m_kind;
    }
    /// Seconds the query took; 0 while its timer runs, or when it has none.
    double get_query_time() const noexcept
    {
        return m_time ? m_time->get_elapsed_seconds() : 0;
    }

private:
    std::string m_description;
    Kind m_kind;
    std::shared_ptr<MetricTimerResult> m_time;

    static std::unique_ptr<MetricTimer> start_timer(Metrics& metrics, std::string description, Kind kind);
};

class TransactionRecord {
public:
    enum class Kind : int32_t { read = 0, write = 1 };

    /// All figures 0, the transaction clock started now; a write record gets
    /// fresh fsync and write results (in that order), a read record none.
    explicit TransactionRecord(Kind kind);

    /// Stores the caller's figures and the time since creation.
    void finish(uint64_t total_size, uint64_t free_space, uint64_t object_count, uint64_t version_count) noexcept;

    Kind get_kind() const noexcept
    {
        return m_kind;
    }
    double get_transaction_time() const noexcept
    {
        return m_transaction_time.get_elapsed_seconds();
    }
    /// Null for a read record.
    const std::shared_ptr<MetricTimerResult>& get_fsync_result() const noexcept
    {
        return m_fsync_time;
    }
    const std::shared_ptr<MetricTimerResult>& get_write_result() const noexcept
    {
        return m_write_time;
    }
    double get_fsync_time() const noexcept
    {
        return m_fsync_time ? m_fsync_time->get_elapsed_seconds() : 0;
    }
    double get_write_time() const noexcept
    {
        return m_write_time ? m_write_time->get_elapsed_seconds() : 0;
    }
    uint64_t get_total_size() const noexcept
    {
        return m_total_size;
    }
    uint64_t get_free_space() const noexcept
    {
        return m_free_space;
    }
    uint64_t get_object_count() const noexcept
    {
        return m_object_count;
    }
    uint64_t get_version_count() const noexcept
    {
        return m_version_count;
    }

private:
    MetricTimerResult m_transaction_time;
    std::shared_ptr<MetricTimerResult> m_fsync_time;
    std::shared_ptr<MetricTimerResult> m_write_time;
    MetricTimer::Clock::time_point m_start;
    uint64_t m_total_size = 0;
    uint64_t m_free_space = 0;
    uint64_t m_object_count = 0;
    Kind m_kind;
    uint64_t m_version_count = 0;
};

/// Used by the thread that owns its database; no lock.
class Metrics {
public:
    Metrics() = default;
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    /// Appends a copy of the record; the copy shares the record's time result.
    void add_query(const QueryRecord& record);

    /// Opens the pending record of that kind; one never ended is discarded.
    void start_read_transaction();
    void start_write_transaction();
    /// Completes and appends the pending record of that kind; nothing without
    /// one. If appending fails the record stays pending.
    void end_read_transaction(uint64_t total_size, uint64_t free_space, uint64_t object_count,
                              uint64_t version_count);
    void end_write_transaction(uint64_t total_size, uint64_t free_space, uint64_t object_count,
                               uint64_t version_count);

    /// Timers of the commit writer, bound to the pending write record's write
    /// and fsync results; null when `metrics` is null or no write is pending.
    static std::unique_ptr<MetricTimer> write_timer(Metrics* metrics);
    static std::unique_ptr<MetricTimer> fsync_timer(Metrics* metrics);

    /// In the order the queries started.
    const std::vector<QueryRecord>& get_query_records() const noexcept
    {
        return m_queries;
    }
    /// In the order the transactions ended.
    const std::vector<TransactionRecord>& get_transaction_records() const noexcept
    {
        return m_transactions;
    }
    bool has_pending_read() const noexcept
    {
        return bool(m_pending_read);
    }
    bool has_pending_write() const noexcept
    {
        return bool(m_pending_write);
    }

private:
    std::vector<QueryRecord> m_queries;
    std::vector<TransactionRecord> m_transactions;
    std::unique_ptr<TransactionRecord> m_pending_read;
    std::unique_ptr<TransactionRecord> m_pending_write;

    void end_transaction(std::unique_ptr<TransactionRecord>& pending, uint64_t total_size, uint64_t free_space,
                         uint64_t object_count, uint64_t version_count);

    friend class QueryRecord;
};

template <class Describe>
std::unique_ptr<MetricTimer> QueryRecord::start_timer(Metrics* metrics, Describe&& describe, Kind kind)
{
    if (!metrics)
        return nullptr;
    std::string description;
    try {
        description = describe();
    }
    catch (const std::runtime_error&) {
        description = undescribed;
    }
    return start_timer(*metrics, std::move(description), kind);
}

} // namespace metrics
} // namespace ombix

#endif
