/*
 * Checks the text form of random UUIDs, that their free digits take every value, and that a
 * million of them drawn on eight threads are distinct. One helper validates a string and the other
 * packs its digits into two integers, which the concurrent test collects per thread and merges
 * once the threads are joined.
 */
#include "object-store/src/util/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace ombix;

namespace {

// Both helpers run a million times under the sanitizers: no allocations.
bool well_formed(const std::string& s)
{
    if (s.size() != 36)
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = s[i];
        // Fails both ways: a dash out of place, or another character where a dash belongs.
        if (dash != (c == '-'))
            return false;
        if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    // In a version 4 UUID digit 14 is the version, and digit 19 starts with the bits 10, which
    // leaves 8, 9, a or b. The length check above keeps both indexes in range.
    return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

// The bits of the first 32 digits (all 128 of a well-formed string).
std::pair<uint64_t, uint64_t> bits_of(const std::string& s)
{
    uint64_t half[2] = {0, 0};
    size_t digits = 0;
    for (size_t i = 0; i < s.size() && digits < 32; ++i) {
        const char c = s[i];
        if (c == '-')
            continue;
        // Digits 0 to 15 go to half[0] and 16 to 31 to half[1]; dashes are skipped without being
        // counted.
        uint64_t& h = half[digits++ / 16];
        // Setting bit 0x20 lowers a letter's case, so both 'f' and 'F' give 15.
        h = h << 4 | uint64_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return {half[0], half[1]};
}

TEST(RandomUuid, FormatAndEveryFreeDigitVaries)
{
    std::vector<std::set<char>> seen(36);
    // With 2000 draws, the chance that a free position misses one of its 16 values is about
    // (15/16)^2000 per value, which is negligible.
    for (int i = 0; i < 2000; ++i) {
        const std::string s = util::random_uuid_string();
        ASSERT_TRUE(well_formed(s)) << s;
        for (size_t j = 0; j < s.size(); ++j)
            seen[j].insert(s[j]);
    }
    for (size_t j = 0; j < seen.size(); ++j) {
        size_t expected = 16;
        if (j == 8 || j == 13 || j == 18 || j == 23)
            expected = 1;
        else if (j == 14)
            expected = 1;
        else if (j == 19)
            expected = 4;
        EXPECT_EQ(seen[j].size(), expected) << "position " << j;
    }
}

// Run under ThreadSanitizer by scripts/test-tsan.sh.
TEST(RandomUuidConcurrent, MillionDrawsFromEightThreadsAreDistinct)
{
    constexpr int threads = 8;
    constexpr int per_thread = 125000;
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> drawn(threads);
    std::vector<std::thread> workers;
    // Each thread writes only its own element here and in drawn, so neither needs a lock.
    std::vector<int> malformed(threads, 0);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            drawn[t].reserve(per_thread);
            for (int i = 0; i < per_thread; ++i) {
                const std::string s = util::random_uuid_string();
                malformed[t] += !well_formed(s);
                drawn[t].push_back(bits_of(s));
            }
        });
    }
    for (auto& w : workers)
        w.join();
    std::vector<std::pair<uint64_t, uint64_t>> all;
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(malformed[t], 0);
        all.insert(all.end(), drawn[t].begin(), drawn[t].end());
    }
    // Sorting puts equal values side by side, which is the only place adjacent_find looks.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.size(), size_t(threads) * per_thread);
}

} // namespace
