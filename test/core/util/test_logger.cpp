/*
 * Checks how log calls are filtered, formatted and prefixed before they reach a sink. Most tests
 * log into a subclass that keeps the level and finished text in a vector; the last two capture
 * stderr and compare the exact output. A prefix logger passes its messages on to the logger it was
 * built on, so the base's threshold and sink decide for the whole chain.
 */
#include "core/util/logger.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using namespace ombix::util;
using Level = Logger::Level;

namespace {

// Receives messages after the threshold test and the substitution, so a filtered message leaves no
// entry here at all.
class RecordingLogger : public RootLogger {
public:
    explicit RecordingLogger(Level threshold)
        : RootLogger(threshold)
    {
    }
    std::vector<std::pair<Level, std::string>> lines;

protected:
    void do_log(Level level, const std::string& message) override
    {
        lines.emplace_back(level, message);
    }
};

} // anonymous namespace

TEST(Logger, LevelPrefix)
{
    // Indexed by the numeric value of the level: entries 5 to 7 carry text, and the levels on
    // either side of them give an empty string, not null.
    const char* expected[] = {"", "", "", "", "", "WARNING: ", "ERROR: ", "FATAL: ", ""};
    for (int i = 0; i <= 8; ++i)
        EXPECT_STREQ(Logger::level_prefix(Level(i)), expected[i]) << i;
}

TEST(Logger, Substitution)
{
    RecordingLogger log(Level::all);
    log.info("Connected to endpoint '%1:%2' (from '%3:%4')", "host", 7800, "local", 51234u);
    // An argument without a placeholder is dropped rather than appended.
    log.info("%1 %2", "a", "b", "ignored fifth");
    // A value that looks like a placeholder is never substituted again.
    log.info("%1 then %2", "%2", "x");
    log.info("%1 %1", 1, 2); // only the first "%1" is replaced
    log.info("no args %1");
    // The two 8-bit integers must come out as numbers; streamed as they are, they would print as
    // characters.
    log.info("%1 %2 %3 %4", true, int8_t(-3), uint8_t(200), 2.5);
    std::vector<std::string> expected = {
        "Connected to endpoint 'host:7800' (from 'local:51234')",
        "a b",
        "%2 then x",
        "1 %1",
        "no args %1",
        "1 -3 200 2.5",
    };
    ASSERT_EQ(log.lines.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(log.lines[i].second, expected[i]);
}

namespace {
// The count lives outside the object, so copies of the argument made on the way still add to the
// same total.
struct CountsFormatting {
    int* count;
};
std::ostream& operator<<(std::ostream& out, const CountsFormatting& c)
{
    ++*c.count;
    return out << "v";
}
} // anonymous namespace

TEST(Logger, ThresholdFiltersBeforeFormatting)
{
    int formatted = 0;
    RecordingLogger log(Level::info);
    log.debug("%1", CountsFormatting{&formatted});
    EXPECT_EQ(formatted, 0);
    log.info("kept %1", CountsFormatting{&formatted});
    EXPECT_EQ(formatted, 1);
    log.warn("kept too");
    log.set_level_threshold(Level::off);
    log.fatal("dropped even at fatal");
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], std::make_pair(Level::info, std::string("kept v")));
    EXPECT_EQ(log.lines[1].first, Level::warn);
}

TEST(Logger, PrefixLoggerSharesThreshold)
{
    RecordingLogger base(Level::info);
    PrefixLogger session("Session[7]: ", base);
    PrefixLogger nested("Connection[1]: ", session);
    nested.warn("lost %1", "link");
    nested.debug("hidden");
    // nested was built while the base stood at info, yet its next debug call passes: the threshold
    // is looked up through the chain, not fixed at construction.
    base.set_level_threshold(Level::all);
    nested.debug("shown");
    ASSERT_EQ(base.lines.size(), 2u);
    // The prefix nearest the base comes first, whatever the depth of nesting.
    EXPECT_EQ(base.lines[0].second, "Session[7]: Connection[1]: lost link");
    EXPECT_EQ(base.lines[0].first, Level::warn);
    EXPECT_EQ(base.lines[1].second, "Session[7]: Connection[1]: shown");
}

TEST(Logger, StderrLoggerWritesPrefixAndLine)
{
    StderrLogger base(Level::info);
    PrefixLogger conn("Connection[1]: ", base);
    testing::internal::CaptureStderr();
    conn.warn("Lost connection");
    conn.info("Plain");
    conn.debug("Hidden");
    // The level's own prefix goes ahead of the logger prefixes, and an info line has none.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: Connection[1]: Lost connection\nConnection[1]: Plain\n");
}

TEST(Logger, DefaultLoggerIsOneStderrLoggerAtInfo)
{
    StderrLogger& logger = default_logger();
    EXPECT_EQ(&logger, &default_logger());
    EXPECT_EQ(logger.get_level_threshold(), Level::info);
    testing::internal::CaptureStderr();
    logger.debug("hidden");
    logger.error("shown %1", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: shown 1\n");
}
