/*
 * Checks an output stream whose buffer can be reused after a reset, and a source of seed values
 * drawn from clock, process id and a counter. The stream is compared with a string built alongside
 * it; the counter is checked for steps of one and for duplicates across threads.
 */
#include "core/util/net/resettable_output_stream.hpp"
#include "core/util/net/seed_entropy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace test_stream_utils {

using namespace ombix::util;

TEST(ResettableOutputStream, ResetKeepsStorageAndGrowthKeepsContent)
{
    ResettableExpandableBufferOutputStream out;
    const std::string hundred(100, 'h');
    out << hundred;
    ASSERT_EQ(out.size(), 100u);
    // Kept to show that reset() empties the stream without giving up its buffer.
    const char* storage = out.data();
    out.reset();
    out << "abc";
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(out.data(), storage);
    EXPECT_EQ(std::string(out.data(), out.size()), "abc");

    // Character and block writes across several growths, and numbers.
    std::string expected = "abc";
    for (int i = 0; i < 1000; ++i) {
        out.put(char('a' + i % 26));
        out << i;
        // The length runs from 0 to 6, so empty block writes are covered too.
        out.write(hundred.data(), i % 7);
        expected += char('a' + i % 26) + std::to_string(i) + hundred.substr(0, size_t(i % 7));
    }
    out.write(std::string(5000, 'w').data(), 5000);
    expected += std::string(5000, 'w');
    ASSERT_TRUE(out.good());
    EXPECT_EQ(std::string(out.data(), out.size()), expected);
}

TEST(SeedEntropy, CounterAdvancesByOneAndThreadsGetDistinctValues)
{
    uint32_t clock, pid, first, second;
    get_extra_seed_entropy(clock, pid, first);
    get_extra_seed_entropy(clock, pid, second);
    // Holds at the wrap as well, since both sides are unsigned 32-bit values. Another caller
    // drawing between the two calls would break it.
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(pid, uint32_t(::getpid()));
}

TEST(SeedEntropyConcurrent, ThreadsGetDistinctCounters)
{
    // Sized up front so that threads write to separate elements without locking: thread 3 at i = 5
    // fills element 305.
    std::vector<uint32_t> values(8 * 100);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&values, t] {
            uint32_t clock, pid;
            for (int i = 0; i < 100; ++i)
                get_extra_seed_entropy(clock, pid, values[size_t(t * 100 + i)]);
        });
    }
    for (std::thread& t : threads)
        t.join();
    // Sorting brings equal values together, so comparing neighbours finds a duplicate from
    // whichever threads it came.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(std::adjacent_find(values.begin(), values.end()), values.end());
}

} // namespace test_stream_utils
