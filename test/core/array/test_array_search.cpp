/*
 * Checks the search kernels for packed integer nodes against a plain loop. Payload packs values
 * into a raw buffer, search_payload() runs on it with a QueryState, and Model replays the same
 * request element by element; afterwards return value, match count, state, rows and callback calls
 * must agree. Both QueryState and Model carry their results across calls on consecutive ranges,
 * and a false return means that no further range may be searched. Later tests fix single rules
 * such as limits, unknown codes and null handling, and the last ones go through the Array
 * accessor.
 */
#include "core/array/array.hpp"
#include "core/array/array_direct.hpp"
#include "core/array/array_search.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

using namespace ombix;

namespace test_array_search {

namespace {

constexpr size_t npos = size_t(-1);
constexpr size_t widths[] = {0, 1, 2, 4, 8, 16, 32, 64};
// As Model reads them: 0 equal, 1 not equal, 2 greater, 3 less, 5 any element, 6 any element that
// is not null. Code 4 is absent because it has no kernel; UnknownCodesEndTheSearch covers it.
constexpr uint32_t conditions[] = {0, 1, 2, 3, 5, 6};
// As Model reads them: 0 first match, 1 sum, 2 maximum, 3 minimum, 4 count, 5 collect rows, 7
// callback. Code 6 has no kernel.
constexpr uint32_t actions[] = {0, 1, 2, 3, 4, 5, 7};

struct Sink : IntegerSink {
    std::vector<int64_t> rows;
    void append(int64_t v) override { rows.push_back(v); }
};

// A node payload of exactly the bytes its elements need, so that the
// sanitizer sees any read past them.
struct Payload {
    size_t width;
    std::vector<int64_t> values;
    // Has to stay declared after values: members are initialized in declaration order, and the
    // buffer size is computed from values once v has been moved into it.
    std::unique_ptr<char[]> bytes;

    // The size rounds up to whole bytes, so 3 elements of width 4 take (12 + 7) / 8 = 2 bytes. One
    // byte is the minimum, for empty nodes and width 0. The trailing () zeroes the buffer, which
    // leaves the unused bits of the last byte defined.
    Payload(size_t w, std::vector<int64_t> v)
        : width(w)
        , values(std::move(v))
        , bytes(new char[std::max<size_t>(1, (values.size() * w + 7) / 8)]())
    {
        for (size_t i = 0; i < values.size(); ++i)
            set_direct(bytes.get(), width, i, values[i]);
    }
};

// The search as a plain loop: every match in position order through the
// per-match rules, stopping at the first that says stop.
struct Model {
    int64_t state = 0;
    size_t count = 0;
    size_t limit = npos;
    size_t best = npos;
    std::vector<int64_t> rows;
    std::vector<size_t> called;
    size_t stop_at_call = npos; // the callback returns false at this call (1-based)

    // Applies one match and returns whether the search goes on. Rows arrive with the base index
    // already added.
    bool match(uint32_t action, size_t row, int64_t e, bool is_null)
    {
        switch (action) {
            case 0:
                state = int64_t(row), ++count;
                return false;
            case 1:
                if (!is_null)
                    state = int64_t(uint64_t(state) + uint64_t(e)), ++count;
                break;
            case 2:
            case 3:
                // A null neither competes for the extreme nor uses up the limit.
                if (!is_null) {
                    ++count;
                    // The strict comparison keeps the earliest row among equal extremes. It also
                    // means that a maximum over nothing but INT64_MIN leaves best at npos, since
                    // the state starts at that value; the kernels are held to the same result.
                    if (action == 2 ? e > state : e < state)
                        state = e, best = row;
                }
                break;
            case 4:
                ++state, count = size_t(state);
                break;
            case 5:
                ++count, rows.push_back(int64_t(row));
                break;
            case 7:
                called.push_back(row);
                // Returns directly, so neither count nor limit plays a part for callbacks. With
                // stop_at_call at npos the callback keeps accepting rows.
                return called.size() != stop_at_call;
        }
        return count < limit;
    }

    // Positions leave out the marker: in a nullable payload position i is element i + 1, and size
    // is one less than the number of elements. Start and end count positions, and an end of npos
    // means up to size.
    bool search(uint32_t cond, uint32_t action, const Payload& p, bool nullable, bool find_null, int64_t v,
                size_t start, size_t end, size_t base)
    {
        const size_t size = p.values.size() - (nullable ? 1 : 0);
        if (end == npos)
            end = size;
        for (size_t i = start; i < end; ++i) {
            const int64_t e = p.values[i + (nullable ? 1 : 0)];
            const bool is_null = nullable && e == p.values[0];
            bool hit;
            if (!nullable) {
                hit = cond == 0 ? e == v : cond == 1 ? e != v : cond == 2 ? e > v : cond == 3 ? e < v : true;
            }
            else if (is_null) {
                // A null equals only a search for null and differs from any searched value. It is
                // never greater or less, and of the two unconditional codes 5 accepts it and 6
                // does not.
                hit = cond == 0 ? find_null : cond == 1 ? !find_null : cond == 5;
            }
            else {
                // With find_null set the value v has no meaning: a stored value differs from null,
                // and is neither equal to, greater than nor less than it.
                switch (cond) {
                    case 0: hit = !find_null && e == v; break;
                    case 1: hit = find_null || e != v; break;
                    case 2: hit = !find_null && e > v; break;
                    case 3: hit = !find_null && e < v; break;
                    default: hit = true;
                }
            }
            if (hit && !match(action, base + i, e, is_null))
                return false;
        }
        return true;
    }
};

// Has to match what a fresh QueryState holds, because the two are compared even after a range
// without a match.
int64_t initial_state(uint32_t action)
{
    return action == 0 ? -1 : action == 2 ? INT64_MIN : action == 3 ? INT64_MAX : 0;
}

// Values that sit on the edges of every width, plus the width's own bounds.
std::vector<int64_t> interesting_values(size_t w)
{
    const int64_t lo = lbound_for_width(w), hi = ubound_for_width(w);
    std::vector<int64_t> vs = {lo, hi, 0, 1, -1, 2, 3, 6, 7, 8, 15, 16, 126, 127, 128, -128, -129,
                               32766, 32767, 32768, -32768, INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN};
    // The guards keep lo - 1 and hi + 1 from overflowing at width 64. At the other widths these
    // are values that no element can have, which tries searches beyond the node's range.
    if (lo > INT64_MIN)
        vs.push_back(lo - 1);
    if (hi < INT64_MAX)
        vs.push_back(hi + 1);
    return vs;
}

std::vector<int64_t> random_elements(std::mt19937_64& rng, size_t w, size_t n)
{
    const int64_t lo = lbound_for_width(w), hi = ubound_for_width(w);
    std::vector<int64_t> pool;
    for (int64_t x : interesting_values(w)) {
        // The pool is not empty for any width, because lo itself passes the test. It is also the
        // first entry, so mode 2 below repeats the lower bound.
        if (x >= lo && x <= hi)
            pool.push_back(x);
    }
    std::vector<int64_t> out(n);
    const int mode = int(rng() % 3); // full random, few distinct values, or mostly one value
    for (size_t i = 0; i < n; ++i) {
        int64_t x;
        // One element in eight is random in the other modes too, which breaks up the long runs of
        // equal values.
        if (mode == 0 || rng() % 8 == 0) {
            x = int64_t(rng());
        }
        else if (mode == 1) {
            x = pool[rng() % pool.size()];
        }
        else {
            x = pool[0];
        }
        // Width 64 needs no folding, and its span would not fit in 64 bits. At width 8 the span is
        // 256, so 200 becomes -128 + (328 % 256) = -56, while values already in range stay as they
        // are.
        if (w < 64) {
            // fold into the width's range
            const uint64_t span = uint64_t(hi - lo) + 1;
            x = w == 0 ? 0 : lo + int64_t(uint64_t(x - lo) % span);
        }
        out[i] = x;
    }
    return out;
}

// Returns 0 to size inclusive, so ranges may begin at the very end and be empty. The + 1 also
// keeps the modulus from being zero for an empty node.
size_t random_position(std::mt19937_64& rng, size_t size)
{
    switch (rng() % 5) {
        case 0: return 0;
        case 1: return size;
        case 2: return std::min(size, size_t(rng() % 70));
        default: return size_t(rng() % (size + 1));
    }
}

} // namespace

// Every condition x action x width x nullable x find-null, on random and
// boundary data, in one to three calls over consecutive ranges with limits
// near the matches, against the plain loop above.
TEST(ArraySearch, AgreesWithPlainLoop)
{
    const unsigned seed = ombix::test::test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);

    for (size_t w : widths) {
        for (int trial = 0; trial < 24; ++trial) {
            // The first two trials pin the sizes 0 and 1. A nullable node with one element holds
            // just its marker and has no positions to search.
            const size_t n = trial == 0 ? 0 : trial == 1 ? 1 : size_t(rng() % 300);
            std::vector<int64_t> elements = random_elements(rng, w, n);
            std::vector<int64_t> candidates = interesting_values(w);
            // Values taken from the node make sure that equality searches have something to find.
            for (int i = 0; i < 3 && n > 0; ++i)
                candidates.push_back(elements[rng() % n]);

            for (bool nullable : {false, true}) {
                // A nullable node needs at least the marker in element 0.
                if (nullable && n == 0)
                    continue;
                const Payload payload(w, elements);
                const size_t size = n - (nullable ? 1 : 0);
                for (bool find_null : {false, true}) {
                    for (uint32_t cond : conditions) {
                        for (uint32_t action : actions) {
                            const int64_t v = candidates[rng() % candidates.size()];
                            // Consecutive ranges [b0, b1), [b1, b2), ... of the node.
                            std::vector<size_t> cuts = {random_position(rng, size), random_position(rng, size)};
                            // Three ascending cuts make two calls: 10, 40 and npos search [10, 40)
                            // and then 40 to the end. Taking the maximum with the last cut keeps
                            // the third from falling behind the second.
                            std::sort(cuts.begin(), cuts.end());
                            if (rng() % 2)
                                cuts.push_back(npos);
                            else
                                cuts.push_back(std::max(cuts.back(), random_position(rng, size)));
                            const size_t base = rng() % 3 == 0 ? 0 : size_t(rng() % 100000);
                            const size_t limit = rng() % 3 == 0 ? npos : 1 + size_t(rng() % 80);

                            Sink sink;
                            QueryState<int64_t> state = action == 5 ? QueryState<int64_t>(sink, limit)
                                                                    : QueryState<int64_t>(Action(action), limit);
                            Model model;
                            model.state = initial_state(action);
                            // Read back from the state rather than taken from limit, so that the
                            // model follows whatever limit the state works with.
                            model.limit = state.m_limit;
                            model.stop_at_call = rng() % 2 ? npos : 1 + size_t(rng() % 40);
                            std::vector<size_t> called;
                            // Handed over with every action, so the comparison of called also
                            // shows that actions other than 7 leave the callback alone.
                            auto callback = [&](size_t row) {
                                called.push_back(row);
                                return called.size() != model.stop_at_call;
                            };

                            for (size_t c = 0; c + 1 < cuts.size(); ++c) {
                                SCOPED_TRACE(testing::Message()
                                             << "width " << w << " n " << n << " nullable " << nullable
                                             << " find_null " << find_null << " cond " << cond << " action "
                                             << action << " value " << v << " range [" << cuts[c] << ", "
                                             << int64_t(cuts[c + 1]) << ") base " << base << " limit "
                                             << int64_t(limit));
                                const bool expected = model.search(cond, action, payload, nullable, find_null, v,
                                                                   cuts[c], cuts[c + 1], base);
                                // The size passed is n, the marker included, while the cuts count
                                // positions without it.
                                const bool got = search_payload(cond, action, payload.bytes.get(), n, w, v, cuts[c],
                                                                cuts[c + 1], base, state, nullable, find_null,
                                                                callback);
                                ASSERT_EQ(got, expected);
                                ASSERT_EQ(state.m_match_count, model.count);
                                // Actions 5 and 7 deliver through rows and called, and the model
                                // keeps no state for them.
                                if (action != 5 && action != 7) {
                                    ASSERT_EQ(state.m_state, model.state);
                                }
                                if (action == 2 || action == 3) {
                                    ASSERT_EQ(state.m_minmax_index, model.best);
                                }
                                ASSERT_EQ(sink.rows, model.rows);
                                ASSERT_EQ(called, model.called);
                                // A search that has stopped must not be resumed on the next range;
                                // the model obeys the same rule.
                                if (!got)
                                    break;
                            }
                        }
                    }
                }
            }
        }
    }
}

// A node split into leaves, each searched with its own base index, gives the
// result of one search over the whole node.
TEST(ArraySearch, LeavesWithBaseIndexesAddUp)
{
    std::vector<int64_t> all;
    for (int i = 0; i < 3000; ++i)
        all.push_back((i * 7919) % 13);
    // Condition 2 with value 5 picks 6 to 12 out of values running from 0 to 12, which fit width
    // 4. Sum and count both build on what the state already holds, so one state can pass through
    // the leaves in turn.
    for (uint32_t action : {1u, 4u}) {
        QueryState<int64_t> whole{Action(action)};
        const Payload p(4, all);
        search_payload(2, action, p.bytes.get(), all.size(), 4, 5, 0, npos, 0, whole, false, false);

        QueryState<int64_t> split{Action(action)};
        for (size_t leaf = 0; leaf < 3; ++leaf) {
            const Payload part(4, std::vector<int64_t>(all.begin() + leaf * 1000, all.begin() + leaf * 1000 + 1000));
            ASSERT_TRUE(search_payload(2, action, part.bytes.get(), 1000, 4, 5, 0, npos, leaf * 1000, split, false,
                                       false));
        }
        EXPECT_EQ(split.m_state, whole.m_state);
        EXPECT_EQ(split.m_match_count, whole.m_match_count);
    }
}

// Long runs of matches fill the per-lane counters of the whole-word count to
// the brim; the count must still be exact.
TEST(ArraySearch, CountOfLongRunsIsExact)
{
    for (size_t w : {8, 16}) {
        // At width 8 this gives 512 whole words and 4 elements left over, well past the 255 that
        // an 8-bit lane can count. At width 16 there are 75000 words, past 65535.
        const size_t n = w == 8 ? 4100 : 300000;
        const Payload p(w, std::vector<int64_t>(n, 5));
        for (uint32_t cond : {0u, 1u}) {
            QueryState<int64_t> state(Action::Count);
            ASSERT_TRUE(search_payload(cond, 4, p.bytes.get(), n, w, cond == 0 ? 5 : 6, 0, npos, 0, state, false,
                                       false));
            EXPECT_EQ(state.m_state, int64_t(n)) << "width " << w;
        }
    }
}

// Codes without a kernel end the search and leave the state as it was.
TEST(ArraySearch, UnknownCodesEndTheSearch)
{
    const Payload p(8, {1, 2, 3});
    for (uint32_t cond : {4u, 7u, 200u, uint32_t(-1)}) {
        QueryState<int64_t> state(Action::Count);
        // The false tells an unknown code from a search that merely found nothing, which returns
        // true.
        EXPECT_FALSE(search_payload(cond, 4, p.bytes.get(), 3, 8, 2, 0, npos, 0, state, false, false));
        EXPECT_EQ(state.m_state, 0);
    }
    for (uint32_t action : {6u, 8u, uint32_t(-1)}) {
        for (uint32_t cond : conditions) {
            // The unknown action is passed as a plain number next to a state made for counting, so
            // any kernel run by mistake would show in the state or the match count.
            QueryState<int64_t> state(Action::Count);
            EXPECT_FALSE(search_payload(cond, action, p.bytes.get(), 3, 8, 2, 0, npos, 0, state, false, false));
            EXPECT_EQ(state.m_state, 0);
            EXPECT_EQ(state.m_match_count, 0u);
        }
    }
}

// A width byte that is no width searches the node as width 0 (every element 0).
TEST(ArraySearch, OddWidthBytesSearchAsWidthZero)
{
    // The bytes are not zero, so reading them at width 8, for example, would find no element equal
    // to 0. Ten elements of width 100 would also lie far beyond the 8 bytes, so the width must not
    // be used to address them.
    const char bytes[8] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
    for (size_t width : {0, 3, 5, 100}) {
        QueryState<int64_t> state(Action::Count);
        EXPECT_TRUE(search_payload(0, 4, bytes, 10, width, 0, 0, npos, 0, state, false, false));
        EXPECT_EQ(state.m_state, 10);
    }
}

// The callback action without a callback stops at once instead of calling
// through a null function.
TEST(ArraySearch, CallbackActionWithoutCallbackStops)
{
    const Payload p(16, {5, 5, 5, 5, 5, 5, 5, 5, 5, 5});
    // Conditions 0 and 3 match none of the fives when asked about 4, yet false is expected there
    // as well: the search stops before looking for a match.
    for (uint32_t cond : conditions) {
        for (bool nullable : {false, true}) {
            QueryState<int64_t> state(Action::Callback);
            EXPECT_FALSE(search_payload(cond, 7, p.bytes.get(), 10, 16, 4, 0, npos, 0, state, nullable, false));
        }
    }
}

// A limited find-all returns no more rows than the limit, also when the
// matches are nulls.
TEST(ArraySearch, FindAllOfNullsKeepsTheLimit)
{
    // Null marker 7 in element 0; every value is null.
    const Payload p(8, {7, 7, 7, 7, 7, 7, 7, 7, 7});
    // Each condition accepts nulls in its own way: 0 by searching for null, 1 because a null
    // differs from the value 1, and 5 because it takes any element. Eight nulls match, and the
    // limit of 3 leaves rows 100 to 102.
    for (uint32_t cond : {0u, 1u, 5u}) {
        Sink sink;
        QueryState<int64_t> state(sink, 3);
        const bool find_null = cond == 0;
        EXPECT_FALSE(search_payload(cond, 5, p.bytes.get(), 9, 8, 1, 0, npos, 100, state, true, find_null));
        EXPECT_EQ(sink.rows, (std::vector<int64_t>{100, 101, 102}));
    }
}

// A limit reached by a bulk step ends the search, so that the next leaf
// adds nothing past it.
TEST(ArraySearch, BulkStepAtTheLimitEndsTheSearch)
{
    const Payload all_match(8, std::vector<int64_t>(50, 3));
    const Payload some_match(8, {3, 0, 3, 0, 3, 0, 3, 0, 3, 0, 3, 0, 3, 0, 3, 0, 3, 0, 3, 0});
    for (Action action : {Action::Sum, Action::Count, Action::Max, Action::Min}) {
        // The first 50 matches stay below the limit of 60 and the search may go on. The second
        // call may take just 10 more, which gives a count of 60 and a sum of 60 * 3 = 180.
        QueryState<int64_t> state(action, 60);
        ASSERT_TRUE(search_payload(5, uint32_t(action), all_match.bytes.get(), 50, 8, 0, 0, npos, 0, state, false,
                                   false));
        EXPECT_FALSE(search_payload(5, uint32_t(action), all_match.bytes.get(), 50, 8, 0, 0, npos, 50, state,
                                    false, false));
        EXPECT_EQ(state.m_match_count, 60u);
        if (action == Action::Count || action == Action::Sum) {
            EXPECT_EQ(state.m_state, action == Action::Count ? 60 : 180);
        }
    }
}

namespace {

// A free-standing node holding `values`, at the width they need.
struct Node {
    // Owned by this struct: the constructor creates the tree and the destructor frees it, so the
    // accessor must not be used once the Node is gone.
    Array array{Allocator::default_instance()};
    explicit Node(const std::vector<int64_t>& values)
    {
        array.create();
        for (int64_t v : values)
            array.insert(array.size(), v);
    }
    ~Node() { array.destroy_tree(); }
};

} // namespace

// The accessor's find-first and the four finders of each width's table agree
// with a plain loop, on nodes of every width.
TEST(ArraySearch, AccessorFindersAgreeWithPlainLoop)
{
    const unsigned seed = ombix::test::test_seed();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    for (size_t w : widths) {
        for (int trial = 0; trial < 10; ++trial) {
            const size_t n = size_t(rng() % 200);
            const Node node(random_elements(rng, w, n));
            const Array& a = node.array;
            // The node takes the width its values need, which is less than w when the random
            // elements happen to be small.
            ASSERT_LE(a.get_width(), w);
            for (int q = 0; q < 20; ++q) {
                std::vector<int64_t> candidates = interesting_values(w);
                // The test of n comes first, since an empty node would make rng() % n divide by
                // zero.
                const int64_t v = n && rng() % 2 ? a.get(rng() % n) : candidates[rng() % candidates.size()];
                const size_t begin = random_position(rng, n);
                const size_t end = rng() % 2 ? npos : std::max(begin, random_position(rng, n));
                for (uint32_t cond : {0u, 1u, 2u, 3u}) {
                    size_t expected = npos;
                    for (size_t i = begin; i < std::min(end, n) && expected == npos; ++i) {
                        const int64_t e = a.get(i);
                        if (cond == 0 ? e == v : cond == 1 ? e != v : cond == 2 ? e > v : e < v)
                            expected = i;
                    }
                    QueryState<int64_t> state(Action::FindFirst);
                    // The tables are chosen by a compile-time width, so the run-time width is
                    // first turned into the constant wc. The finders are indexed by condition
                    // codes 0 to 3.
                    dispatch_width(a.get_width(), [&](auto wc) {
                        const Array::VTable& table = Array::VTableForWidth<decltype(wc)::value>::vtable;
                        (a.*(table.finders[cond]))(v, begin, end, 0, state);
                    });
                    // A state of -1, for nothing found, becomes npos through the cast and so
                    // equals the loop's result.
                    ASSERT_EQ(size_t(state.m_state), expected) << "width " << a.get_width() << " cond " << cond
                                                               << " value " << v << " begin " << begin;
                    if (cond == 0) {
                        ASSERT_EQ(a.find_first(v, begin, end), expected);
                    }
                }
            }
        }
    }
}

// In a nullable node element 0 is the null marker and position p is element p + 1.
TEST(ArraySearch, NullableFindFirst)
{
    // The marker is 7, so the positions read null, 3, null, 5. Searching for the value 7 finds
    // nothing, because the elements equal to the marker are nulls and not sevens.
    const Node node({7, 7, 3, 7, 5});
    struct Case {
        uint32_t cond;
        int64_t value;
        bool find_null;
        int64_t found; // -1: nothing, and the search goes on
    };
    const Case cases[] = {
        {0, 0, true, 0}, {1, 0, true, 1}, {1, 3, false, 0}, {2, 0, true, -1},
        {3, 0, true, -1}, {2, 4, false, 3}, {0, 7, false, -1}, {6, 0, false, 1},
    };
    for (const Case& c : cases) {
        QueryState<int64_t> state(Action::FindFirst);
        const bool go_on = node.array.find(c.cond, 0, c.value, 0, npos, 10, state, true, c.find_null);
        // A hit ends a find-first search and so returns false. Without a hit the state keeps its
        // initial -1, and the base of 10 is not added to it.
        EXPECT_EQ(go_on, c.found < 0) << "cond " << c.cond;
        EXPECT_EQ(state.m_state, c.found < 0 ? -1 : 10 + c.found) << "cond " << c.cond;
    }
}

TEST(ArraySearch, AccessorAggregates)
{
    const Node node({5, -9, 9, 9, -9, 1});
    EXPECT_EQ(node.array.sum(), 6);
    EXPECT_EQ(node.array.sum(2, 4), 18);
    int64_t v = 0;
    size_t at = 0;
    ASSERT_TRUE(node.array.maximum(v, 0, npos, &at));
    EXPECT_EQ(v, 9);
    EXPECT_EQ(at, 2u);
    // The -9 at index 1 lies before the range, so the one at 4 is reported, counted from the start
    // of the node and not from the start of the range.
    ASSERT_TRUE(node.array.minimum(v, 2, 6, &at));
    EXPECT_EQ(v, -9);
    EXPECT_EQ(at, 4u);

    const Node zeros(std::vector<int64_t>(10, 0));
    ASSERT_EQ(zeros.array.get_width(), 0u);
    // At width 0 there is no stored data to scan, and the first position of the range must still
    // be reported.
    ASSERT_TRUE(zeros.array.maximum(v, 3, npos, &at));
    EXPECT_EQ(v, 0);
    EXPECT_EQ(at, 3u);

    const Node empty({});
    v = 42;
    // An empty node has no minimum: the call returns false and leaves v untouched.
    EXPECT_FALSE(empty.array.minimum(v));
    EXPECT_EQ(v, 42);
}

} // namespace test_array_search
