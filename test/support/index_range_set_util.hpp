/*
 * Helpers for testing IndexRangeSet from outside. Sets are built by adding one index at a time,
 * then read back as single indexes, as half-open ranges or as text, so that a test can compare
 * them with plain standard containers. A separate check walks the stored chunks and reports the
 * first broken storage rule as a gtest result, with the whole set printed in the message.
 */
#ifndef OMBIX_TEST_OBJECT_STORE_INDEX_RANGE_SET_UTIL_HPP
#define OMBIX_TEST_OBJECT_STORE_INDEX_RANGE_SET_UTIL_HPP

#include "object-store/src/index_range_set.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ombix::test {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

inline IndexRangeSet make_set(std::initializer_list<uint64_t> members)
{
    IndexRangeSet s;
    for (uint64_t m : members)
        s.add(m);
    return s;
}

template <class C>
IndexRangeSet make_set_from(const C& members)
{
    IndexRangeSet s;
    for (uint64_t m : members)
        s.add(m);
    return s;
}

inline std::set<uint64_t> members_of(const IndexRangeSet& s)
{
    std::set<uint64_t> out;
    for (uint64_t m : s.indexes())
        out.insert(m);
    return out;
}

inline Ranges ranges_of(const IndexRangeSet& s)
{
    Ranges out;
    for (const auto& r : s)
        out.emplace_back(r.begin, r.end);
    return out;
}

inline std::string show(const IndexRangeSet& s)
{
    std::ostringstream out;
    out << "{";
    for (const auto& r : s)
        out << " [" << r.begin << ", " << r.end << ")";
    out << " }";
    return out.str();
}

/// Checks the storage invariants: chunks of 1 to 256 ranges with exact cached
/// first, last and count, and ranges that neither overlap nor touch.
inline ::testing::AssertionResult has_valid_layout(const IndexRangeSet& s)
{
    bool any = false;
    uint64_t prev_end = 0;
    size_t chunk_no = 0;
    for (const IndexRangeSet::Chunk& c : s.chunks()) {
        auto fail = [&](const char* what) {
            return ::testing::AssertionFailure() << what << " in chunk " << chunk_no << " of " << show(s);
        };
        // Tested before the cache comparison below, because front() and back() need a non-empty
        // vector.
        if (c.ranges.empty() || c.ranges.size() > IndexRangeSet::max_chunk_ranges)
            return fail("bad range count");
        uint64_t count = 0;
        for (const auto& r : c.ranges) {
            if (r.begin >= r.end)
                return fail("empty range");
            // `any` keeps the first range from being compared with the initial 0, so a set may
            // begin at 0. It and `prev_end` outlive the chunk loop, so the gap is required across
            // chunk borders too: after [2, 5), a range [5, 7) fails and [6, 7) passes.
            if (any && r.begin <= prev_end)
                return fail("ranges overlap or touch");
            any = true;
            prev_end = r.end;
            count += r.end - r.begin;
        }
        if (c.first != c.ranges.front().begin || c.last != c.ranges.back().end || c.count != count)
            return fail("stale cache");
        ++chunk_no;
    }
    return ::testing::AssertionSuccess();
}

} // namespace ombix::test

#endif
