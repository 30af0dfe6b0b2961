#ifndef OMBIX_SYNC_CLIENT_RECONNECT_DELAY_HPP
#define OMBIX_SYNC_CLIENT_RECONNECT_DELAY_HPP

// The back-off between connection attempts to one server endpoint: why the
// last connection ended decides how long to wait before the next. All times
// are milliseconds of the monotonic clock.

#include "core/util/logger.hpp"
#include "sync/client/client_error.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <random>

namespace ombix {
namespace sync {

/// Internal to the process; the values never leave it.
enum class ConnectionEndReason {
    closed_during_resolve = 0,
    resolve_failed = 1,
    closed_during_connect = 2,
    connect_failed = 3,
    closed_after_connect = 4,
    premature_end_of_input = 5,
    read_or_write_error = 6,
    certificate_rejected = 7,
    // 8 is never recorded; it delays like the long group.
    websocket_protocol_violation = 9,
    sync_protocol_violation = 10,
    connect_timeout = 11,
    server_error_transient = 12,
    server_error_permanent = 13,
    pong_timeout = 14,
    handshake_refused = 15,
    handshake_refused_transient = 16,
};

/// The back-off state of one endpoint. Its owner keeps it across connection
/// objects to the same endpoint.
struct ReconnectInfo {
    static constexpr int64_t never = std::numeric_limits<int64_t>::max();

    /// Consumed by the next delay computation.
    std::optional<ConnectionEndReason> reason;
    /// The earliest next attempt; while an attempt runs, when it started.
    int64_t reconnect_time = 0;
    /// The last computed delay, which the doubling group doubles.
    int64_t delay = 0;
    /// The next computation discards the state and allows an immediate attempt.
    bool scheduled_reset = false;
};

struct ReconnectWait {
    bool indefinitely = false;
    int64_t wait = 0; // when not indefinitely
};

/// Computes the wait before the next attempt and updates `info` for it.
/// Testing mode waits 0 after a close before or just after the TCP connect,
/// and indefinitely after anything else. Logs at detail level.
ReconnectWait compute_reconnect_wait(ReconnectInfo& info, Client::ReconnectMode, int64_t now,
                                     std::mt19937_64& random, util::Logger&);

} // namespace sync
} // namespace ombix

#endif
