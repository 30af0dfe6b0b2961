/*
 * Feeds hand-made reconnect states to compute_reconnect_wait and checks both the wait it returns
 * and what it leaves in the state. The call takes the reason of the last ending, the stored delay
 * and the time the attempt started, moves reconnect_time on by a randomised delay and clears the
 * reason. The state is therefore carried from call to call, which the doubling test relies on.
 * Time is passed in as plain milliseconds and the random engines have fixed seeds, so nothing here
 * sleeps or varies between runs.
 */
#include "sync/client/reconnect_delay.hpp"

#include "test/support/scripted_transport.hpp"

#include <gtest/gtest.h>

using namespace ombix;
using namespace ombix::sync;
using R = ConnectionEndReason;
using Mode = Client::ReconnectMode;

namespace {

struct DelayCase {
    const char* what;
    std::optional<R> reason;
    int64_t stored_delay;
    int64_t base;      // the delay before jitter; -1: no reason, the wait is the time left
    bool keeps_delay;  // the randomised delay becomes the stored one
};

// This is 2^62; twice that is 2^63, one more than an int64_t can hold, so the cap has to be
// applied without doubling first.
constexpr int64_t huge_delay = 4611686018427387904; // doubling it would overflow

} // namespace

TEST(ReconnectDelay, DelayTablePerEndReason)
{
    // The first group ignores the stored delay: 5000 still gives 1000. The failed attempts double
    // it between a floor of 1000 and a cap of 300000, so 0 gives 1000, 900 gives 1800 and 200000
    // gives 300000. The rest use a fixed five minutes or one hour and reset the stored delay.
    const DelayCase cases[] = {
        {"closed during resolve", R::closed_during_resolve, 0, 1000, true},
        {"closed during connect", R::closed_during_connect, 5000, 1000, true},
        {"closed after connect", R::closed_after_connect, 0, 1000, true},
        {"premature end of input", R::premature_end_of_input, 0, 1000, true},
        {"read or write error", R::read_or_write_error, 0, 1000, true},
        {"pong timeout", R::pong_timeout, 0, 1000, true},
        {"resolve failed, first", R::resolve_failed, 0, 1000, true},
        {"connect failed doubles", R::connect_failed, 900, 1800, true},
        {"connect timeout doubles to the cap", R::connect_timeout, 200000, 300000, true},
        {"transient refusal, huge stored delay", R::handshake_refused_transient, huge_delay, 300000, true},
        {"transient server error", R::server_error_transient, 7000, 300000, false},
        {"certificate rejected", R::certificate_rejected, 7000, 3600000, false},
        {"websocket violation", R::websocket_protocol_violation, 0, 3600000, false},
        {"sync violation", R::sync_protocol_violation, 0, 3600000, false},
        {"permanent server error", R::server_error_permanent, 0, 3600000, false},
        {"handshake refused", R::handshake_refused, 0, 3600000, false},
    };
    test::RecordingLogger logger;
    std::mt19937_64 random(7);
    for (const DelayCase& c : cases) {
        // 600 is shorter than the smallest possible delay, 750, so part of the wait remains;
        // 4000000 is longer than the largest, 3600000, so nothing does.
        for (int64_t elapsed : {int64_t(0), int64_t(600), int64_t(4000000)}) {
            int64_t lowest = c.base, highest = 0;
            for (int i = 0; i < 200; ++i) {
                // Built anew for each draw, because the call overwrites the reason, the delay and
                // the reconnect time.
                ReconnectInfo info;
                info.reason = c.reason;
                info.delay = c.stored_delay;
                info.reconnect_time = 10000; // the failed attempt started here
                const int64_t now = 10000 + elapsed;
                const ReconnectWait wait = compute_reconnect_wait(info, Mode::normal, now, random, logger);
                // The randomised delay is not returned, but it is the distance by which the call
                // moved reconnect_time.
                const int64_t delay = info.reconnect_time - 10000;
                ASSERT_FALSE(wait.indefinitely) << c.what;
                // Jitter only shortens, by at most a quarter: a base of 1000 gives 750 to 1000.
                ASSERT_GE(delay, c.base - c.base / 4) << c.what;
                ASSERT_LE(delay, c.base) << c.what;
                // Time already spent since the attempt started counts towards the delay: 800 with
                // 600 elapsed leaves 200, and with 4000000 elapsed the result stops at 0 instead
                // of going negative.
                ASSERT_EQ(wait.wait, std::max<int64_t>(delay - elapsed, 0)) << c.what << " elapsed " << elapsed;
                // Where the delay is not kept, a stored 7000 must become 0, so that the next
                // doubling starts over.
                ASSERT_EQ(info.delay, c.keeps_delay ? delay : 0) << c.what;
                ASSERT_FALSE(info.reason) << c.what;
                lowest = std::min(lowest, delay);
                highest = std::max(highest, delay);
            }
            // The jitter spreads over most of its quarter.
            EXPECT_LT(lowest, c.base - c.base / 8) << c.what;
            // For a base of 1000 the middle is 875, and the 200 draws must fall on both sides of
            // it; a constant delay would fail one of the two checks.
            EXPECT_GT(highest, c.base - c.base / 8) << c.what;
        }
    }
}

TEST(ReconnectDelay, WithoutReasonWaitsForTheReconnectTime)
{
    test::RecordingLogger logger;
    std::mt19937_64 random(1);
    ReconnectInfo first;
    EXPECT_EQ(compute_reconnect_wait(first, Mode::normal, 5000, random, logger).wait, 0);
    // Has to come before the next case, which passes the same logger and expects this very
    // message.
    EXPECT_FALSE(logger.contains("Allowing reconnection"));

    // With no reason there is no new delay and no jitter, so the wait is exactly 5700 - 5000.
    ReconnectInfo later;
    later.reconnect_time = 5700;
    EXPECT_EQ(compute_reconnect_wait(later, Mode::normal, 5000, random, logger).wait, 700);
    EXPECT_TRUE(logger.contains("Allowing reconnection in 700 milliseconds"));

    ReconnectInfo never;
    never.reconnect_time = ReconnectInfo::never;
    EXPECT_TRUE(compute_reconnect_wait(never, Mode::normal, 5000, random, logger).indefinitely);
    EXPECT_TRUE(logger.contains("Reconnection delayed indefinitely"));
}

// What cancel_reconnect_delay does to the back-off: a scheduled reset (or a
// cleared state) gives an immediate attempt and forgets the doubling.
TEST(ReconnectDelay, ScheduledResetAllowsAnImmediateAttempt)
{
    test::RecordingLogger logger;
    std::mt19937_64 random(3);
    // One reason that would cost an hour, one that would double the stored 200000, and none at
    // all: the reset must win over each.
    for (std::optional<R> reason : {std::optional<R>(R::server_error_permanent), std::optional<R>(R::connect_failed),
                                    std::optional<R>()}) {
        ReconnectInfo info;
        info.reason = reason;
        info.delay = 200000;
        // Even an indefinite wait has to give way to the reset.
        info.reconnect_time = ReconnectInfo::never;
        info.scheduled_reset = true;
        const ReconnectWait wait = compute_reconnect_wait(info, Mode::normal, 1000, random, logger);
        EXPECT_FALSE(wait.indefinitely);
        EXPECT_EQ(wait.wait, 0);
        EXPECT_EQ(info.delay, 0);
        EXPECT_EQ(info.reconnect_time, 0);
        // The reset is used up by one call; if the flag stayed set, later failures would get no
        // back-off.
        EXPECT_FALSE(info.scheduled_reset);
        EXPECT_FALSE(info.reason);
    }
}

TEST(ReconnectDelay, DoublingRestartsAfterAFiveMinuteDelay)
{
    test::RecordingLogger logger;
    std::mt19937_64 random(11);
    ReconnectInfo info;
    int64_t now = 0, previous = 0;
    // Plays one failed attempt that starts at now, then moves now to the reconnect time, so the
    // next attempt begins just when the wait is over. The state is kept between calls and carries
    // the stored delay.
    auto fail = [&](R reason) {
        info.reason = reason;
        info.reconnect_time = now;
        compute_reconnect_wait(info, Mode::normal, now, random, logger);
        const int64_t delay = info.reconnect_time - now;
        now = info.reconnect_time;
        return delay;
    };
    previous = fail(R::resolve_failed);
    EXPECT_GE(previous, 750);
    for (int i = 0; i < 12; ++i) {
        const int64_t delay = fail(R::connect_failed);
        // Doubling starts from the previous randomised delay, not from its base: after 800 the
        // base is 1600 and the next delay lies between 1200 and 1600.
        const int64_t base = std::min<int64_t>(std::max<int64_t>(2 * previous, 1000), 300000);
        EXPECT_GE(delay, base - base / 4);
        EXPECT_LE(delay, base);
        previous = delay;
    }
    // At the cap the jitter can take off at most 75000 of 300000.
    EXPECT_GE(previous, 225000);
    const int64_t five = fail(R::server_error_transient);
    EXPECT_GE(five, 225000);
    EXPECT_LE(five, 300000);
    // The five-minute delay was not stored, so this failure doubles 0 and is lifted to the floor
    // of 1000, where doubling the earlier delay would have stayed at the cap.
    const int64_t restart = fail(R::connect_failed);
    EXPECT_GE(restart, 750);
    EXPECT_LE(restart, 1000);
}

TEST(ReconnectDelay, TestingModeIsImmediateOrIndefinite)
{
    test::RecordingLogger logger;
    std::mt19937_64 random(5);
    for (R reason : {R::closed_during_resolve, R::closed_during_connect, R::closed_after_connect}) {
        ReconnectInfo info;
        info.reason = reason;
        info.reconnect_time = 100;
        const ReconnectWait wait = compute_reconnect_wait(info, Mode::testing, 100, random, logger);
        EXPECT_FALSE(wait.indefinitely);
        EXPECT_EQ(wait.wait, 0);
    }
    // In testing mode these set reconnect_time to the never value instead of a delay, so the wait
    // has no end of its own.
    for (R reason : {R::connect_failed, R::pong_timeout, R::server_error_transient, R::sync_protocol_violation}) {
        ReconnectInfo info;
        info.reason = reason;
        info.reconnect_time = 100;
        EXPECT_TRUE(compute_reconnect_wait(info, Mode::testing, 100, random, logger).indefinitely);
        EXPECT_EQ(info.reconnect_time, ReconnectInfo::never);
        // Stays so until a reset.
        EXPECT_TRUE(compute_reconnect_wait(info, Mode::testing, 100, random, logger).indefinitely);
        info.scheduled_reset = true;
        EXPECT_FALSE(compute_reconnect_wait(info, Mode::testing, 100, random, logger).indefinitely);
    }
}
