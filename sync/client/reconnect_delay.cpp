/*
 * Turns the reason the last connection ended into a wait before the next attempt. The reason picks
 * a delay group, the group a base delay, and a random part is taken off before the stored
 * reconnect time moves forward. The caller's ReconnectInfo carries the state between calls; a
 * reason is consumed once, so a repeated call without a new one just measures what is left.
 */
#include "sync/client/reconnect_delay.hpp"

#include <algorithm>

namespace ombix {
namespace sync {

namespace {

enum class DelayGroup { short_delay, doubling, five_minutes, long_delay };

DelayGroup group_of(ConnectionEndReason reason) noexcept
{
    using R = ConnectionEndReason;
    switch (reason) {
        case R::closed_during_resolve:
        case R::closed_during_connect:
        case R::closed_after_connect:
        case R::premature_end_of_input:
        case R::read_or_write_error:
        case R::pong_timeout:
            return DelayGroup::short_delay;
        case R::resolve_failed:
        case R::connect_failed:
        case R::connect_timeout:
        case R::handshake_refused_transient:
            return DelayGroup::doubling;
        case R::server_error_transient:
            return DelayGroup::five_minutes;
        // Also takes in a value that has no enumerator, such as 8.
        default:
            return DelayGroup::long_delay;
    }
}

// Needs b >= 0, or never - b would itself overflow.
int64_t saturated_add(int64_t a, int64_t b) noexcept
{
    return a > ReconnectInfo::never - b ? ReconnectInfo::never : a + b;
}

ReconnectWait wait_until(int64_t reconnect_time, int64_t now, util::Logger& logger)
{
    if (reconnect_time == ReconnectInfo::never) {
        logger.detail("Reconnection delayed indefinitely");
        return {true, 0};
    }
    const int64_t wait = reconnect_time > now ? reconnect_time - now : 0;
    if (wait >= 1)
        logger.detail("Allowing reconnection in %1 milliseconds", wait);
    return {false, wait};
}

} // namespace

ReconnectWait compute_reconnect_wait(ReconnectInfo& info, Client::ReconnectMode mode, int64_t now,
                                     std::mt19937_64& random, util::Logger& logger)
{
    // Done first, so a pending reason is discarded too; the fresh state also clears the flag.
    if (info.scheduled_reset)
        info = ReconnectInfo();
    if (!info.reason)
        return wait_until(info.reconnect_time, now, logger);

    const ConnectionEndReason reason = *info.reason;
    info.reason.reset();
    const DelayGroup group = group_of(reason);
    if (mode == Client::ReconnectMode::testing) {
        const bool immediate = reason == ConnectionEndReason::closed_during_resolve ||
                               reason == ConnectionEndReason::closed_during_connect ||
                               reason == ConnectionEndReason::closed_after_connect;
        if (!immediate)
            info.reconnect_time = ReconnectInfo::never;
        info.delay = 0;
        // Once set, never holds even for a later immediate close, until a reset replaces the
        // state.
        if (info.reconnect_time == ReconnectInfo::never) {
            logger.detail("Reconnection delayed indefinitely");
            return {true, 0};
        }
        return {false, 0};
    }

    int64_t delay;
    switch (group) {
        case DelayGroup::short_delay:
            delay = 1000;
            break;
        case DelayGroup::doubling:
            // A stored 0 gives 1000, 900 gives 1800 and 200000 is capped at 300000. The test comes
            // before the doubling, which could overflow.
            delay = info.delay > std::numeric_limits<int64_t>::max() / 2 ? 300000
                                                                          : std::clamp<int64_t>(2 * info.delay, 1000, 300000);
            break;
        case DelayGroup::five_minutes:
            delay = 300000;
            break;
        case DelayGroup::long_delay:
            delay = 3600000;
            break;
    }
    // Spreads out clients that failed together: 1000 becomes 750 to 1000. The reduced value is
    // what a later doubling starts from.
    delay -= std::uniform_int_distribution<int64_t>(0, delay / 4)(random);
    // The wait is the delay less the time the failed attempt took: counted
    // from its start, which the reconnect time holds until now.
    info.reconnect_time = saturated_add(info.reconnect_time, delay);
    // A five-minute or long delay is not the basis of a later doubling.
    info.delay = group == DelayGroup::five_minutes || group == DelayGroup::long_delay ? 0 : delay;
    // An attempt begun at 10000 that failed at 10300 with a delay of 900 waits 600; one that
    // outlasted its delay waits 0.
    return wait_until(info.reconnect_time, now, logger);
}

} // namespace sync
} // namespace ombix
