/*
 * Checks IndexRangeSet, a set of row positions kept as sorted half-open ranges in chunks, in two
 * ways. Worked examples and chunk-layout tests state exact results for chosen inputs, above all
 * where ranges split or join and where chunks fill up or empty. The random test then applies the
 * same operation to an IndexRangeSet and to a plain std::set model, and compares the two after
 * every step. The model functions work member by member and share no code with the set, so a
 * change to the meaning of an operation has to be made in both places.
 */
#include "object-store/src/index_range_set.hpp"

#include "test/support/test_seed.hpp"
#include "test/support/index_range_set_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace ombix;
using namespace ombix::test;

namespace test_index_range_set {

namespace {

// Stands for an open end in count(), for "no such range" in find results, and for "not compared"
// in the results of the worked examples.
constexpr uint64_t npos = IndexRangeSet::npos;

// Builds the set through add() alone, one call per position, so its cost grows with the number of
// members and not of ranges. A range such as [0, npos) has to be made with set_first() instead.
IndexRangeSet from_ranges(const Ranges& ranges)
{
    IndexRangeSet s;
    for (auto [b, e] : ranges) {
        for (uint64_t i = b; i < e; ++i)
            s.add(i);
    }
    return s;
}

// ---- the model: a std::set with the same operations done member by member ----

using Model = std::set<uint64_t>;

// Counts the members in [b, e), with npos as an open end. Needs b <= e, because std::distance can
// only walk forwards over a std::set.
uint64_t model_count(const Model& m, uint64_t b, uint64_t e)
{
    return uint64_t(std::distance(m.lower_bound(b), e == npos ? m.end() : m.lower_bound(e)));
}

/// Position p of the numbering without members.
uint64_t model_shift(const Model& m, uint64_t p)
{
    // The members come in ascending order, so each one at or below p pushes p up by one before the
    // next is compared. With members {1, 2} and p = 1, member 1 makes it 2, member 2 makes it 3,
    // and 3 is the result.
    for (uint64_t member : m) {
        if (member > p)
            break;
        ++p;
    }
    return p;
}

// Opens a gap of n positions at i: members from i on move up by n, and the gap itself is filled
// only if become_members is set. {2, 3} with i = 3 and n = 2 becomes {2, 5}, or {2, 3, 4, 5} when
// filled.
void model_insert_at(Model& m, uint64_t i, uint64_t n, bool become_members)
{
    Model out;
    for (uint64_t member : m)
        out.insert(member >= i ? member + n : member);
    for (uint64_t k = 0; become_members && k < n; ++k)
        out.insert(i + k);
    m.swap(out);
}

// Takes position i out of the numbering whether or not it is a member, so the members above it
// move down by one either way.
void model_erase_at(Model& m, uint64_t i)
{
    Model out;
    for (uint64_t member : m) {
        if (member != i)
            out.insert(member > i ? member - 1 : member);
    }
    m.swap(out);
}

/// Inserts positions given in the final numbering, as members or not: each
/// final position is either one of them or the next old position.
void model_insert_positions(Model& m, const Model& positions, bool become_members)
{
    Model out;
    // The last old member can move up by at most the number of positions, and an inserted position
    // may lie beyond that, so the larger bound covers both.
    const uint64_t top = std::max((m.empty() ? 0 : *m.rbegin() + 1) + positions.size(),
                                  positions.empty() ? 0 : *positions.rbegin() + 1);
    // x walks the final numbering, and old advances only where x is not an inserted position. With
    // members {0, 1} and position 1, x = 0 takes old 0, x = 1 is the insertion, and x = 2 takes
    // old 1, which gives {0, 2}, or {0, 1, 2} when the insertions become members.
    for (uint64_t x = 0, old = 0; x < top; ++x) {
        if (positions.count(x)) {
            if (become_members)
                out.insert(x);
        }
        else if (m.count(old++)) {
            out.insert(x);
        }
    }
    m.swap(out);
}

/// Removes positions given in the current numbering.
void model_erase_positions(Model& m, const Model& positions)
{
    Model out;
    // Positions after the last member move nothing, so the walk can stop there.
    const uint64_t top = m.empty() ? 0 : *m.rbegin() + 1;
    // kept is the new number of x: it counts the positions passed so far that were not removed.
    // Removing {0, 2} from {1, 3} gives {0, 1}.
    for (uint64_t x = 0, kept = 0; x < top; ++x) {
        if (positions.count(x))
            continue;
        if (m.count(x))
            out.insert(kept);
        ++kept;
    }
    m.swap(out);
}

/// The range of the set containing i or first after it, as (begin, end), or
/// (npos, npos) when there is none.
std::pair<uint64_t, uint64_t> model_find(const Model& m, uint64_t i)
{
    // When i is a member this finds i itself, perhaps in the middle of its range, which is why the
    // begin is searched for backwards below. For {1, 2, 3} and i = 2 the result is (1, 4).
    auto it = m.lower_bound(i);
    if (it == m.end())
        return {npos, npos};
    uint64_t b = *it;
    uint64_t e = b + 1;
    while (m.count(e))
        ++e;
    while (b > 0 && m.count(b - 1))
        --b;
    return {b, e};
}

// Turns an iterator into the form model_find() returns, since end() must not be dereferenced.
std::pair<uint64_t, uint64_t> as_pair(const IndexRangeSet& s, IndexRangeSet::const_iterator it)
{
    if (it == s.end())
        return {npos, npos};
    return {it->begin, it->end};
}

// ---- worked examples ----

struct Example {
    const char* name;
    Ranges before;
    std::function<uint64_t(IndexRangeSet&)> op;
    // Ranges that touch must be written joined: [1, 3) and [3, 6) are expected as [1, 6).
    Ranges after;
    uint64_t result; // npos where the operation returns nothing of interest
};

// Runs each row on a fresh set, so the rows do not depend on each other or on their order.
TEST(IndexRangeSet, WorkedExamples)
{
    const std::vector<Example> examples = {
        {"add joins two ranges", {{1, 3}, {4, 6}}, [](auto& s) { s.add(3); return npos; }, {{1, 6}}, npos},
        {"add lowers a begin", {{1, 6}}, [](auto& s) { s.add(0); return npos; }, {{0, 6}}, npos},
        {"add of a member", {{1, 6}}, [](auto& s) { s.add(4); return npos; }, {{1, 6}}, npos},
        {"add_skipping_members past a run", {{0, 2}}, [](auto& s) { return s.add_skipping_members(0); }, {{0, 3}}, 2},
        {"add_skipping_members before a run", {{1, 2}}, [](auto& s) { return s.add_skipping_members(0); },
         {{0, 2}}, 0},
        {"add_skipping_members on empty", {}, [](auto& s) { return s.add_skipping_members(7); }, {{7, 8}}, 7},
        {"erase_at joins across the gap", {{1, 3}, {4, 6}}, [](auto& s) { s.erase_at(3); return npos; },
         {{1, 5}}, npos},
        {"erase_at of the only member", {{2, 3}}, [](auto& s) { s.erase_at(2); return npos; }, {}, npos},
        {"erase_returning_unshifted of a non-member", {{1, 3}},
         [](auto& s) { return s.erase_returning_unshifted(5); }, {{1, 3}}, 3},
        {"erase_returning_unshifted of a member", {{5, 6}},
         [](auto& s) { return s.erase_returning_unshifted(5); }, {}, npos},
        {"erase_returning_unshifted on empty", {}, [](auto& s) { return s.erase_returning_unshifted(4); }, {}, 4},
        {"shift_up splits a range", {{1, 6}}, [](auto& s) { s.shift_up(3, 2); return npos; }, {{1, 3}, {5, 8}},
         npos},
        {"shift_up at a begin moves the range", {{1, 6}}, [](auto& s) { s.shift_up(1, 2); return npos; },
         {{3, 8}}, npos},
        {"insert_at grows a range", {{1, 6}}, [](auto& s) { s.insert_at(3, 2); return npos; }, {{1, 8}}, npos},
        {"insert_at zero changes nothing", {{1, 6}}, [](auto& s) { s.insert_at(9, 0); return npos; }, {{1, 6}},
         npos},
        {"insert_at joins the previous range", {{1, 3}, {5, 6}}, [](auto& s) { s.insert_at(3, 2); return npos; },
         {{1, 5}, {7, 8}}, npos},
        {"remove splits a range", {{0, 10}}, [](auto& s) { s.remove(2, 2); return npos; }, {{0, 2}, {4, 10}},
         npos},
        {"remove over several ranges", {{0, 3}, {4, 6}, {7, 8}, {9, 12}},
         [](auto& s) { s.remove(2, 8); return npos; }, {{0, 2}, {10, 12}}, npos},
        {"set_first zero", {{3, 5}}, [](auto& s) { s.set_first(0); return npos; }, {}, npos},
        {"set_first replaces everything", {{3, 5}, {9, 10}}, [](auto& s) { s.set_first(5); return npos; },
         {{0, 5}}, npos},
        {"shift on empty", {}, [](auto& s) { return s.shift(4); }, {}, 4},
        {"unshift on empty", {}, [](auto& s) { return s.unshift(4); }, {}, 4},
        {"count of all", {{1, 3}, {5, 9}}, [](auto& s) { return s.count(0, npos); }, {{1, 3}, {5, 9}}, 6},
        {"count of every member", {{1, 3}, {5, 9}}, [](auto& s) { return s.count(); }, {{1, 3}, {5, 9}}, 6},
        {"count of every member of none", {}, [](auto& s) { return s.count(); }, {}, 0},
        {"count of an empty span", {{1, 3}}, [](auto& s) { return s.count(2, 2); }, {{1, 3}}, 0},
        {"add_translated keeps own members and skips", {{0, 1}, {3, 4}},
         [](auto& s) {
             // The values 2 and 3 are skipped, which leaves 1 and 5. Less the skipped values below
             // them they are 1 and 3, and moved past the set's own members 0 and 3 they become 2
             // and 5, so the set ends as {0, 2, 3, 5}.
             s.add_translated(make_set({2, 3}), make_set({1, 2, 5}));
             return npos;
         },
         {{0, 1}, {2, 4}, {5, 6}}, npos},
        {"add_translated of nothing", {{0, 1}},
         [](auto& s) {
             s.add_translated(make_set({2}), IndexRangeSet());
             return npos;
         },
         {{0, 1}}, npos},
    };
    for (const Example& ex : examples) {
        SCOPED_TRACE(ex.name);
        IndexRangeSet s = from_ranges(ex.before);
        uint64_t result = ex.op(s);
        EXPECT_EQ(ranges_of(s), ex.after) << show(s);
        // A member passed to erase_returning_unshifted() really yields npos, which this condition
        // leaves out; RandomOps::step() compares that case.
        if (ex.result != npos) {
            EXPECT_EQ(result, ex.result);
        }
        EXPECT_TRUE(has_valid_layout(s));
    }
}

TEST(IndexRangeSet, EmptySet)
{
    IndexRangeSet s;
    EXPECT_TRUE(s.empty());
    EXPECT_FALSE(s.contains(0));
    EXPECT_EQ(s.count(0, npos), 0u);
    EXPECT_TRUE(s.find(3) == s.end());
    EXPECT_TRUE(s.begin() == s.end());
    EXPECT_TRUE(s.indexes().begin() == s.indexes().end());
    // Erasing, removing and shifting have nothing to act on here, and must not leave an empty
    // chunk behind either.
    s.erase_at(3);
    s.remove(0, 10);
    s.remove(make_set({1}));
    s.erase_at(make_set({1}));
    s.shift_up(make_set({1}));
    EXPECT_TRUE(s.empty());
    EXPECT_TRUE(s.chunks().empty());
}

// ---- chunk layout ----

/// 256 single-member ranges at 4k + 4, all in one chunk.
IndexRangeSet full_chunk()
{
    // The gaps of three positions let a test add 4k + 2 between two ranges without touching
    // either, so that the addition makes a new range instead of growing one.
    IndexRangeSet s;
    for (uint64_t k = 0; k < IndexRangeSet::max_chunk_ranges; ++k)
        s.add(4 * k + 4);
    return s;
}

TEST(IndexRangeSet, FullChunkSplitsInHalvesAroundTheInsertion)
{
    // The cases below depend on the chunk being exactly full: one more range has to force a split.
    ASSERT_EQ(full_chunk().chunks().size(), 1u);
    struct Case {
        uint64_t added;      // lands before the range at `offset`
        size_t offset;
        size_t lower_size;   // ranges in the two chunks afterwards
        size_t upper_size;
    };
    const Case cases[] = {
        {1, 0, 129, 128},             // before the first range
        {4 * 127 + 2, 127, 129, 128}, // last offset that stays in the lower half
        {4 * 128 + 2, 128, 128, 129}, // first offset that moves to the upper half
        {4 * 255 + 2, 255, 128, 129}, // before the last range
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset));
        IndexRangeSet s = full_chunk();
        s.add(c.added);
        ASSERT_TRUE(has_valid_layout(s));
        ASSERT_EQ(s.chunks().size(), 2u);
        EXPECT_EQ(s.chunks()[0].ranges.size(), c.lower_size);
        EXPECT_EQ(s.chunks()[1].ranges.size(), c.upper_size);
        // The split puts 128 ranges in each half and the new one goes to the half its offset falls
        // in. For offset 128, position 514 becomes the first range of the upper chunk, before 516.
        const auto& home = c.offset < 128 ? s.chunks()[0] : s.chunks()[1];
        size_t at = c.offset < 128 ? c.offset : c.offset - 128;
        EXPECT_EQ(home.ranges[at].begin, c.added);
        EXPECT_EQ(s.count(0, npos), 257u);
        EXPECT_EQ(s.count(), 257u);
    }
}

TEST(IndexRangeSet, AppendingPastAFullChunkStartsANewOne)
{
    IndexRangeSet s = full_chunk();
    // Beyond the last range, at 1024, so the full chunk stays whole instead of being halved as it
    // is for an insertion among its ranges.
    s.add(10000);
    ASSERT_TRUE(has_valid_layout(s));
    ASSERT_EQ(s.chunks().size(), 2u);
    EXPECT_EQ(s.chunks()[0].ranges.size(), 256u);
    EXPECT_EQ(s.chunks()[1].ranges.size(), 1u);

    // Removing the new chunk's only range removes the chunk.
    s.remove(10000);
    EXPECT_EQ(s.chunks().size(), 1u);
    EXPECT_TRUE(has_valid_layout(s));
}

TEST(IndexRangeSet, ErasingTheGapBetweenChunksJoinsAcrossThem)
{
    IndexRangeSet s = full_chunk();
    // The full chunk ends with [1024, 1025); [1026, 1028) goes to a new chunk.
    s.add(1026);
    s.add(1027);
    ASSERT_EQ(s.chunks().size(), 2u);
    s.erase_at(1025); // the single gap between the chunks' ranges
    ASSERT_TRUE(has_valid_layout(s));
    // The second chunk's only range moves down to [1025, 1027) and joins [1024, 1025) in the first
    // chunk, which leaves the second with nothing to hold.
    EXPECT_EQ(s.chunks().size(), 1u);
    EXPECT_EQ(ranges_of(s).back(), (std::pair<uint64_t, uint64_t>{1024, 1027}));
}

TEST(IndexRangeSet, CountAcrossChunksUsesPartialRanges)
{
    // A thousand ranges of three members, [10k, 10k + 3), so a bound can fall at the start of a
    // range, inside it, or in the gap after it.
    IndexRangeSet s;
    for (uint64_t k = 0; k < 1000; ++k) {
        s.add(10 * k);
        s.add(10 * k + 1);
        s.add(10 * k + 2);
    }
    // Index 3 is read below, so at least four chunks must exist.
    ASSERT_GT(s.chunks().size(), 3u);
    ASSERT_TRUE(has_valid_layout(s));
    const Model m = members_of(s);
    // begin inside a range of an early chunk, end inside the first range of a
    // later chunk, and every mixture of inside and outside.
    const uint64_t later = s.chunks()[3].first;
    const uint64_t bounds[] = {0, 1, 5, 11, 2561, 2565, later, later + 1, later + 2, later + 4, 9999, npos};
    for (uint64_t b : bounds) {
        for (uint64_t e : bounds) {
            // Only ordered bounds mean anything to model_count(). For example, count(1, 11) takes
            // 1 and 2 from the first range and 10 from the second, which is 3.
            if (b <= e) {
                EXPECT_EQ(s.count(b, e), model_count(m, b, e)) << b << ", " << e;
            }
        }
    }
}

TEST(IndexRangeSet, RebuildNeedingMoreChunksThanPreparedKeepsCountsExact)
{
    IndexRangeSet s;
    s.set_first(3); // one range: the rebuild prepares a single chunk
    IndexRangeSet positions;
    for (uint64_t k = 0; k < 700; ++k)
        positions.add(2 * k + 10);
    // The inserted positions are 10, 12 and so on up to 1408, all above the old members 0 to 2,
    // which stay put. That makes 701 separate ranges, too many for two chunks of 256.
    s.insert_at(positions);
    ASSERT_TRUE(has_valid_layout(s));
    EXPECT_EQ(s.chunks().size(), 3u);
    EXPECT_EQ(s.count(0, npos), 703u);
    // The even positions from 600 to 998.
    EXPECT_EQ(s.count(600, 1000), 200u);
}

TEST(IndexRangeSet, EveryRowRangeSaturatesInsteadOfWrapping)
{
    // [0, npos) stands for "every row"; translating past it stays there.
    IndexRangeSet all;
    all.set_first(npos);
    EXPECT_EQ(all.count(0, npos), npos);

    IndexRangeSet s = make_set({3, 7});
    // Moving past the members 3 and 7 would carry the end two beyond npos. It has to stop at npos,
    // and the set's own members fill the two holes.
    s.add_translated(IndexRangeSet(), all);
    EXPECT_TRUE(has_valid_layout(s));
    EXPECT_EQ(ranges_of(s), (Ranges{{0, npos}}));

    IndexRangeSet t = make_set({3, 7});
    t.erase_at(all);
    EXPECT_TRUE(t.empty());

    IndexRangeSet u = make_set({3, 7});
    // Every position of the final numbering is an inserted one, so the old members 3 and 7 are
    // pushed out past the end.
    u.insert_at(all);
    EXPECT_TRUE(has_valid_layout(u));
    EXPECT_EQ(ranges_of(u), (Ranges{{0, npos}}));
}

TEST(IndexRangeSet, CopiesAreIndependent)
{
    IndexRangeSet a = make_set({1, 2, 3});
    IndexRangeSet b = a;
    b.add(10);
    // Changes the source after the copy was changed, so sharing would show in either direction.
    a.erase_at(0);
    EXPECT_EQ(ranges_of(a), (Ranges{{0, 3}}));
    EXPECT_EQ(ranges_of(b), (Ranges{{1, 4}, {10, 11}}));
    IndexRangeSet c = std::move(b);
    EXPECT_EQ(ranges_of(c), (Ranges{{1, 4}, {10, 11}}));
}

// ---- differential test against the model ----

class RandomOps {
public:
    RandomOps(uint64_t seed, uint64_t universe) : m_rng(seed), m_universe(universe) {}

    // step() applies each change to both, so between steps they hold the same members.
    IndexRangeSet set;
    Model model;
    // Written before the operation runs, so it shows the set the failing step started from.
    std::string last_step;

    // Uniform in [0, n). n must not be zero, since n - 1 would wrap around to the largest value.
    uint64_t pick(uint64_t n)
    {
        return std::uniform_int_distribution<uint64_t>(0, n - 1)(m_rng);
    }
    /// A position around the current members, often at a range's edge.
    uint64_t position()
    {
        uint64_t top = model.empty() ? m_universe : *model.rbegin() + 3;
        if (!model.empty() && pick(3) == 0) {
            auto it = std::next(model.begin(), long(pick(model.size())));
            // Gives the member before, at or after *it; for member 0 it gives 0, 1 or 2, as there
            // is nothing below to subtract into.
            return *it + pick(3) - (*it > 0 ? 1 : 0);
        }
        return pick(top + 1);
    }
    /// A random set over the same span, dense or sparse.
    Model other_model()
    {
        Model m;
        uint64_t top = (model.empty() ? m_universe : *model.rbegin()) + 5;
        // A larger value gives a sparser set: each position is taken with a chance of one in
        // density + 1, from one in two down to one in seven.
        uint64_t density = 1 + pick(6);
        for (uint64_t i = 0; i < top; ++i) {
            if (pick(density + 1) == 0)
                m.insert(i);
        }
        return m;
    }

    // Draws one operation with its arguments, works out the expected result from the model, and
    // applies the change to both. A failed ASSERT only leaves this method, so the caller has to
    // look for it.
    void step()
    {
        // Keep the members within a few universes so the model stays cheap.
        const bool too_big = !model.empty() && *model.rbegin() > 3 * m_universe;
        // Operations 6 to 8 add no members and can only shrink the set or move it down. Otherwise
        // 15 to 18 fall to the read-only checks, about one step in five.
        const uint64_t op = too_big ? 6 + pick(3) : pick(19);
        const uint64_t i = position();
        // Mostly 1 to 3, and one time in eight up to 40, long enough to cover several ranges at
        // once.
        const uint64_t n = 1 + pick(pick(8) == 0 ? 40 : 3);
        last_step = "op " + std::to_string(op) + " i " + std::to_string(i) + " n " + std::to_string(n) + " on " +
                    show(set);
        switch (op) {
            case 0:
            case 1:
                set.add(i);
                model.insert(i);
                break;
            case 2: {
                uint64_t p = pick(m_universe);
                // p counts only the positions that are not members, so with members {0, 1} a p of
                // 0 means position 2.
                uint64_t expected = model_shift(model, p);
                ASSERT_EQ(set.add_skipping_members(p), expected);
                model.insert(expected);
                break;
            }
            case 3:
                set.insert_at(i, n);
                model_insert_at(model, i, n, true);
                break;
            case 4:
                set.shift_up(i, n);
                model_insert_at(model, i, n, false);
                break;
            case 5:
                set.erase_at(i);
                model_erase_at(model, i);
                break;
            case 6: {
                // Worked out before the erase, which would change the count. With members {1, 2},
                // i = 5 gives 3.
                uint64_t expected = model.count(i) ? npos : i - model_count(model, 0, i);
                ASSERT_EQ(set.erase_returning_unshifted(i), expected);
                model_erase_at(model, i);
                break;
            }
            case 7:
                set.remove(i, n);
                for (uint64_t k = i; k < i + n; ++k)
                    model.erase(k);
                break;
            case 8: {
                Model other = other_model();
                set.erase_at(make_set_from(other));
                model_erase_positions(model, other);
                break;
            }
            case 9: {
                Model other = other_model();
                set.insert_at(make_set_from(other));
                model_insert_positions(model, other, true);
                break;
            }
            case 10: {
                Model other = other_model();
                set.shift_up(make_set_from(other));
                model_insert_positions(model, other, false);
                break;
            }
            case 11: {
                Model other = other_model();
                set.add(make_set_from(other));
                model.insert(other.begin(), other.end());
                break;
            }
            case 12: {
                Model other = other_model();
                set.remove(make_set_from(other));
                for (uint64_t v : other)
                    model.erase(v);
                break;
            }
            case 13: {
                Model skipped = other_model();
                Model values = other_model();
                set.add_translated(make_set_from(skipped), make_set_from(values));
                // Collected apart because every value is shifted by the members held before the
                // call. With an empty model and values {0, 1}, inserting 0 at once would push 1 on
                // to 2.
                Model added;
                for (uint64_t v : values) {
                    if (!skipped.count(v))
                        added.insert(model_shift(model, v - model_count(skipped, 0, v)));
                }
                model.insert(added.begin(), added.end());
                break;
            }
            case 14:
                // Both branches throw away everything earlier steps built up, so they are rare,
                // and most draws of this operation change nothing.
                if (pick(20) == 0) {
                    set.set_first(n);
                    model.clear();
                    for (uint64_t k = 0; k < n; ++k)
                        model.insert(k);
                }
                else if (pick(50) == 0) {
                    set.clear();
                    model.clear();
                }
                break;
            default: {
                // Read-only operations.
                uint64_t j = position();
                // count() gets its bounds in order, and the second find() below starts from a
                // range that is not past its target.
                uint64_t b = std::min(i, j), e = std::max(i, j);
                ASSERT_EQ(set.contains(i), model.count(i) == 1);
                ASSERT_EQ(set.count(b, e), model_count(model, b, e));
                ASSERT_EQ(set.count(b, npos), model_count(model, b, npos));
                ASSERT_EQ(set.count(), model.size());
                ASSERT_EQ(set.shift(i), model_shift(model, i));
                // A member has no place in the numbering of non-members, so unshift() is compared
                // only for the others.
                if (!model.count(i)) {
                    ASSERT_EQ(set.unshift(i), i - model_count(model, 0, i));
                }
                ASSERT_EQ(as_pair(set, set.find(e)), model_find(model, e));
                // Starting from the range found for b must give the same answer as a search from
                // the beginning, also when that start is already end().
                ASSERT_EQ(as_pair(set, set.find(e, set.find(b))), model_find(model, e));
                break;
            }
        }
    }

private:
    // Every choice draws from this one generator, so one more or one fewer draw changes all later
    // steps of a given seed.
    std::mt19937_64 m_rng;
    uint64_t m_universe;
};

TEST(IndexRangeSet, AgreesWithModelOnRandomOperations)
{
    const uint64_t seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Small universes empty chunks and the whole set often; large ones keep
    // several chunks of up to 256 ranges splitting and emptying.
    const uint64_t universes[] = {8, 60, 700, 2400};
    // Goes with universes by index, so the two arrays must have the same length.
    const int steps[] = {3000, 3000, 2500, 1500};
    for (size_t u = 0; u < std::size(universes); ++u) {
        RandomOps ops(seed + u, universes[u]);
        for (int k = 0; k < steps[u]; ++k) {
            SCOPED_TRACE("universe " + std::to_string(universes[u]) + " step " + std::to_string(k));
            ops.step();
            // Without this the loop would go on with a set and a model that no longer match, and
            // bury the first failure under later ones.
            if (::testing::Test::HasFatalFailure())
                return;
            ASSERT_TRUE(has_valid_layout(ops.set)) << ops.last_step;
            ASSERT_EQ(members_of(ops.set), ops.model) << ops.last_step;
        }
    }
}

} // namespace

} // namespace test_index_range_set
