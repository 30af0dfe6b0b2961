#ifndef OMBIX_ARRAY_KERNELS_HPP
#define OMBIX_ARRAY_KERNELS_HPP

#include "core/array/array_direct.hpp"
#include "core/array/query_state.hpp"
#include "core/util/bits.hpp"

#include <algorithm>
#include <array>
#include <cstring>

// Search kernels over the payload of one integer node: one template over
// (condition, action, width), so that the condition's word test and the
// element packing are fixed at compile time and the middle of a range is
// tested 64 bits at a time. Instantiated only in core/array_search.cpp;
// everyone else reaches them through the dispatch there or through Array.
//
// Kernel contract (search::find):
//   data, size:   the node's payload and element count; the width is W.
//   value:        what elements are compared with.
//   start, end:   positions searched; end may be all ones (the node's end).
//                 Requires start <= end <= size (size - 1 when nullable).
//   base:         added to a position to give the reported row.
//   state:        the search's state; entered only while its match count
//                 is below its limit.
//   callback:     Action::Callback only; without one the kernel returns
//                 false at once, having called nothing.
//   nullable:     element 0 is the null marker; position p is element p + 1.
//   find_null:    in a nullable node, search for nulls (per condition).
// Returns true when the search goes on with the next node. Matches reach the
// state in increasing position order. Throws only what the FindAll sink or
// the callback throws.

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "The word-at-a-time kernels read node payloads as little-endian 64-bit words"
#endif

namespace ombix::search {

constexpr size_t npos = size_t(-1);

namespace detail {

inline uint64_t load_word(const char* p) noexcept
{
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

/// Per-width lane constants: u has bit 0 of every lane set, t the top bit.
template <size_t W>
struct Lanes {
    static_assert(W >= 1 && W <= 16);
    static constexpr size_t count = 64 / W;
    static constexpr uint64_t mask = (uint64_t(1) << W) - 1;
    static constexpr uint64_t u = ~uint64_t(0) / mask;
    static constexpr uint64_t t = u << (W - 1);
    static constexpr int64_t half = int64_t(1) << (W - 1); // 2^(W-1)
};

/// Lane k of a word, read as the node packing reads the element.
template <size_t W>
inline int64_t lane(uint64_t word, size_t k) noexcept
{
    if constexpr (W < 8)
        return int64_t((word >> (k * W)) & Lanes<W>::mask);
    else if constexpr (W == 8)
        return int8_t(uint8_t(word >> (k * 8)));
    else
        return int16_t(uint16_t(word >> (k * 16)));
}

/// Whole-word test of condition C at width W against one value: sets `m` to
/// a word with one bit (the lane's top bit) set for every matching lane, or
/// returns false when the word's lanes must be compared one at a time.
template <class C, size_t W>
class WordTest {
    using Ln = Lanes<W>;

public:
    explicit WordTest(int64_t v) noexcept
    {
        if constexpr (std::is_same_v<C, Equal> || std::is_same_v<C, NotEqual>) {
            // The bound shortcut has put v inside the width's bounds, so its
            // low W bits are its exact lane pattern.
            m_c = (uint64_t(v) & Ln::mask) * Ln::u;
            m_whole = true;
        }
        else if constexpr (W == 1) {
            // Only Greater 0 and Less 1 reach the words of a 1-bit node.
            m_whole = true;
        }
        else if constexpr (std::is_same_v<C, Greater>) {
            // With every top bit clear, lane + (2^(W-1) - 1 - v) reaches the
            // top bit exactly when lane > v, and never carries out of the lane.
            m_whole = v >= 0 && v <= Ln::half - 1;
            if (m_whole)
                m_c = uint64_t(Ln::half - 1 - v) * Ln::u;
        }
        else {
            // Likewise lane + (2^(W-1) - v) stays below the top bit exactly
            // when lane < v.
            static_assert(std::is_same_v<C, Less>);
            m_whole = v >= 0 && v <= Ln::half;
            if (m_whole)
                m_c = uint64_t(Ln::half - v) * Ln::u;
        }
    }

    /// Equal and NotEqual: the match bits of a word, without a branch. T is
    /// a 64-bit word or a vector of them.
    template <class T>
    T exact(T word) const noexcept
    {
        static_assert(std::is_same_v<C, Equal> || std::is_same_v<C, NotEqual>);
        const T x = word ^ m_c;
        T nonzero; // top bit of every lane of x that is not zero
        if constexpr (W == 1)
            nonzero = x;
        else
            nonzero = (((x & ~Ln::t) + ~Ln::t) | x) & Ln::t;
        if constexpr (std::is_same_v<C, Equal>)
            return ~nonzero & Ln::t;
        else
            return nonzero;
    }

    /// Equal: whether either of two words may hold an equal lane (exact when false).
    bool any_equal(uint64_t w0, uint64_t w1) const noexcept
    {
        static_assert(std::is_same_v<C, Equal> && W > 1);
        const uint64_t x0 = w0 ^ m_c, x1 = w1 ^ m_c;
        return ((((x0 - Ln::u) & ~x0) | ((x1 - Ln::u) & ~x1)) & Ln::t) != 0;
    }

    bool operator()(uint64_t word, uint64_t& m) const noexcept
    {
        if constexpr (std::is_same_v<C, Equal> || std::is_same_v<C, NotEqual>) {
            if constexpr (std::is_same_v<C, Equal> && W > 1) {
                // Cheap test whether any lane is equal: most words hold no match.
                const uint64_t x = word ^ m_c;
                if (((x - Ln::u) & ~x & Ln::t) == 0) {
                    m = 0;
                    return true;
                }
            }
            m = exact(word);
            return true;
        }
        else {
            if (!m_whole)
                return false;
            if constexpr (W == 1) {
                m = std::is_same_v<C, Greater> ? word : ~word;
                return true;
            }
            else {
                if (word & Ln::t)
                    return false;
                const uint64_t s = word + m_c;
                m = (std::is_same_v<C, Greater> ? s : ~s) & Ln::t;
                return true;
            }
        }
    }

private:
    uint64_t m_c = 0;
    bool m_whole = false;
};

enum class Bound { none, all, scan };

template <class C>
constexpr bool compares = !std::is_same_v<C, Always> && !std::is_same_v<C, NotNull>;

/// What the width's bounds alone say about condition C and value v.
template <class C, size_t W>
inline Bound bound_verdict(int64_t v) noexcept
{
    constexpr int64_t lo = lbound_for_width<W>();
    constexpr int64_t hi = ubound_for_width<W>();
    if constexpr (std::is_same_v<C, Equal>) {
        if (v < lo || v > hi)
            return Bound::none;
        return lo == hi ? Bound::all : Bound::scan; // width 0 searched for 0
    }
    else if constexpr (std::is_same_v<C, NotEqual>) {
        if (v < lo || v > hi)
            return Bound::all;
        return lo == hi ? Bound::none : Bound::scan;
    }
    else if constexpr (std::is_same_v<C, Greater>) {
        return v >= hi ? Bound::none : v < lo ? Bound::all : Bound::scan;
    }
    else {
        static_assert(std::is_same_v<C, Less>);
        return v <= lo ? Bound::none : v > hi ? Bound::all : Bound::scan;
    }
}

/// Hands one match of a value to the action.
template <Action A>
inline bool take(QueryState<int64_t>& state, IndexCallback callback, size_t row, int64_t value)
{
    if constexpr (A == Action::Callback)
        return callback(row);
    else
        return state.template match<A>(row, value);
}

/// Tests one element of a node without nulls.
template <class C, Action A, size_t W>
inline bool test_one(const char* data, size_t pos, int64_t v, size_t base, QueryState<int64_t>& state,
                     IndexCallback callback)
{
    const int64_t e = get_direct<W>(data, pos);
    if (C::test(e, v))
        return take<A>(state, callback, base + pos, e);
    return true;
}

} // namespace detail

/// Two's-complement sum (modulo 2^64) of positions [start, end) of a node of
/// width W; end may be all ones. 0 for an empty range.
template <size_t W>
int64_t sum(const char* data, size_t size, size_t start, size_t end) noexcept
{
    if (end == npos)
        end = size;
    if (start >= end || W == 0)
        return 0;
    uint64_t s = 0;
    if constexpr (W >= 1 && W <= 4) {
        constexpr size_t per_word = 64 / W;
        const size_t aligned = std::min(util::round_up(start, per_word), end);
        for (; start < aligned; ++start)
            s += uint64_t(get_direct<W>(data, start));
        for (; start + per_word <= end; start += per_word) {
            const uint64_t w = detail::load_word(data + start * W / 8);
            if constexpr (W == 1) {
                s += uint64_t(util::popcount64(w));
            }
            else if constexpr (W == 2) {
                const uint64_t w1 = (w & 0x3333333333333333ULL) + ((w >> 2) & 0x3333333333333333ULL);
                s += (((w1 + (w1 >> 4)) & 0x0F0F0F0F0F0F0F0FULL) * 0x0101010101010101ULL) >> 56;
            }
            else {
                s += (((w & 0x0F0F0F0F0F0F0F0FULL) + ((w >> 4) & 0x0F0F0F0F0F0F0F0FULL)) * 0x0101010101010101ULL) >>
                     56;
            }
        }
    }
    if constexpr (W >= 8) {
        // Blocks of a fixed length let the compiler add them with vector instructions.
        // A block of 8- or 16-bit elements cannot overflow a 32-bit sum,
        // which keeps more elements in each vector register.
        constexpr size_t block = 32;
        using Acc = std::conditional_t<(W <= 16), int32_t, uint64_t>;
        for (; start + block <= end; start += block) {
            Acc b = 0;
            for (size_t k = 0; k < block; ++k)
                b += Acc(get_direct<W>(data, start + k));
            s += uint64_t(int64_t(b));
        }
    }
    for (; start < end; ++start)
        s += uint64_t(get_direct<W>(data, start));
    return int64_t(s);
}

/// Largest (IsMax) or smallest element of positions [start, end), end all
/// ones meaning the size; the first of equal extremes wins. Returns false,
/// leaving the outputs alone, for an empty node or an empty range.
template <size_t W, bool IsMax>
bool extreme(const char* data, size_t size, size_t start, size_t end, int64_t& value, size_t* index) noexcept
{
    if (end == npos)
        end = size;
    if (size == 0 || start >= end)
        return false;
    int64_t best = get_direct<W>(data, start);
    size_t best_pos = start;
    if constexpr (W > 0) {
        for (size_t p = start + 1; p < end; ++p) {
            const int64_t e = get_direct<W>(data, p);
            if (IsMax ? e > best : e < best) {
                best = e;
                best_pos = p;
            }
        }
    }
    value = best;
    if (index)
        *index = best_pos;
    return true;
}

/// The middle of a kernel at widths 1 to 16: head elements up to a word
/// boundary, whole words, then the tail. Requires a node without nulls,
/// start < end <= size and a value the bound shortcut left undecided.
template <class C, Action A, size_t W>
bool scan_range(const char* data, int64_t v, size_t start, size_t end, size_t base, QueryState<int64_t>& state,
                IndexCallback callback)
{
    using Ln = detail::Lanes<W>;
    const size_t aligned = std::min(util::round_up(start, Ln::count), end);
    for (; start < aligned; ++start) {
        if (!detail::test_one<C, A, W>(data, start, v, base, state, callback))
            return false;
    }
    if (start >= end)
        return true;

    const detail::WordTest<C, W> word_test(v);
    const size_t end_byte = end * W / 8;
    size_t off = start * W / 8;
    if constexpr (A == Action::Count) {
        if (state.m_limit - state.m_match_count > end - start) {
            // The limit cannot be reached in this range: count every word at once.
            uint64_t n = 0;
            if constexpr ((W == 8 || W == 16) && (std::is_same_v<C, Equal> || std::is_same_v<C, NotEqual>)) {
                // Per-lane counters, summed before any of them can overflow;
                // the loop has no branch, so the compiler can vectorise it.
                using Pair = uint64_t __attribute__((vector_size(16))); // two words per operation
                constexpr size_t flush_every = Ln::mask - 1;             // words per counter flush, even
                size_t words = end_byte > off + 8 ? (end_byte - off - 1) / 8 : 0;
                while (words > 0) {
                    const size_t chunk = std::min(words, flush_every);
                    Pair pairs = {0, 0};
                    size_t i = 0;
                    for (; i + 2 <= chunk; i += 2) {
                        Pair w;
                        std::memcpy(&w, data + off + i * 8, sizeof w);
                        pairs += word_test.exact(w) >> (W - 1);
                    }
                    uint64_t lanes = pairs[0] + pairs[1]; // at most 2 x flush_every / 2 per lane
                    if (i < chunk)
                        lanes += word_test.exact(detail::load_word(data + off + i * 8)) >> (W - 1);
                    for (size_t k = 0; k < Ln::count; ++k)
                        n += (lanes >> (k * W)) & Ln::mask;
                    off += chunk * 8;
                    words -= chunk;
                }
            }
            for (; off + 8 < end_byte; off += 8) {
                const uint64_t word = detail::load_word(data + off);
                uint64_t m;
                if (word_test(word, m)) {
                    if (m) // the population count is a library call on a plain x86-64 target
                        n += uint64_t(util::popcount64(m));
                }
                else {
                    for (size_t k = 0; k < Ln::count; ++k)
                        n += C::test(detail::lane<W>(word, k), v);
                }
            }
            state.m_state += int64_t(n);
            state.m_match_count = size_t(state.m_state);
        }
    }
    // A word is taken whole only when more of the range follows it.
    for (; off + 8 < end_byte; off += 8) {
        if constexpr (std::is_same_v<C, Equal> && W > 1) {
            // Equal values are usually rare: pass over pairs of words without one.
            while (off + 16 < end_byte &&
                   !word_test.any_equal(detail::load_word(data + off), detail::load_word(data + off + 8)))
                off += 16;
            if (off + 8 >= end_byte)
                break;
        }
        const uint64_t word = detail::load_word(data + off);
        const size_t row0 = base + off * 8 / W;
        uint64_t m;
        if (!word_test(word, m)) {
            for (size_t k = 0; k < Ln::count; ++k) {
                const int64_t e = detail::lane<W>(word, k);
                if (C::test(e, v) && !detail::take<A>(state, callback, row0 + k, e))
                    return false;
            }
            continue;
        }
        if (m == 0)
            continue;
        if constexpr (A == Action::Count) {
            // Far from the limit a word is counted at once; near it, lane by
            // lane, so that the count stops exactly at the limit.
            if (state.m_limit - state.m_match_count > 64) {
                state.m_state += util::popcount64(m);
                state.m_match_count = size_t(state.m_state);
                continue;
            }
        }
        // One bit per matching lane: clearing the lowest set bit moves to the
        // next match, with no shift that could reach the word's width.
        do {
            const size_t k = size_t(__builtin_ctzll(m)) / W;
            const int64_t e = std::is_same_v<C, Equal> ? v : detail::lane<W>(word, k);
            if (!detail::take<A>(state, callback, row0 + k, e))
                return false;
            m &= m - 1;
        } while (m);
    }
    for (size_t p = off * 8 / W; p < end; ++p) {
        if (!detail::test_one<C, A, W>(data, p, v, base, state, callback))
            return false;
    }
    return true;
}

/// The nullable path: element 0 is the null marker, position p element p + 1.
template <class C, Action A, size_t W>
bool find_nullable(const char* data, size_t size, int64_t v, size_t start, size_t end, size_t base,
                   QueryState<int64_t>& state, IndexCallback callback, bool find_null)
{
    if (end == npos)
        end = size == 0 ? 0 : size - 1;
    // Which nulls match, and which values that are not null.
    bool nulls_match;
    if constexpr (std::is_same_v<C, Equal>)
        nulls_match = find_null;
    else if constexpr (std::is_same_v<C, NotEqual>)
        nulls_match = !find_null;
    else
        nulls_match = std::is_same_v<C, Always>;
    const int64_t null_marker = get_direct<W>(data, 0);
    for (size_t p = start; p < end; ++p) {
        const int64_t e = get_direct<W>(data, p + 1);
        const size_t row = base + p;
        if (e == null_marker) {
            if (!nulls_match)
                continue;
            if constexpr (A == Action::Callback) {
                if (!callback(row))
                    return false;
            }
            else if (!state.template match_null<A>(row)) {
                return false;
            }
            continue;
        }
        bool hit;
        if constexpr (std::is_same_v<C, Equal> || std::is_same_v<C, Greater> || std::is_same_v<C, Less>)
            hit = !find_null && C::test(e, v);
        else if constexpr (std::is_same_v<C, NotEqual>)
            hit = find_null || e != v;
        else
            hit = true;
        if (hit && !detail::take<A>(state, callback, row, e))
            return false;
    }
    return true;
}

/// The search kernel of condition C, action A and width W (contract above).
/// Never inlined: the dispatch tables and Array's entry points share one copy.
template <class C, Action A, size_t W>
[[gnu::noinline]] bool find(const char* data, size_t size, int64_t v, size_t start, size_t end, size_t base,
          QueryState<int64_t>& state, IndexCallback callback, bool nullable, bool find_null)
{
    if constexpr (A == Action::Callback) {
        if (!callback)
            return false;
    }
    if (nullable)
        return find_nullable<C, A, W>(data, size, v, start, end, base, state, callback, find_null);
    if (end == npos)
        end = size;

    // Up to four leading elements singly: cheap for short ranges, and it
    // brings a range that starts inside a node closer to a word boundary.
    if (start > 0) {
        const size_t lead_end = std::min({start + 4, end, size});
        for (size_t p = start; p < lead_end; ++p) {
            if (!detail::test_one<C, A, W>(data, p, v, base, state, callback))
                return false;
        }
        start += 4;
    }
    if (start >= end || start >= size)
        return true;

    if constexpr (!detail::compares<C>) {
        return state.template match_range<A, W>(data, start, end, base, callback);
    }
    else {
        switch (detail::bound_verdict<C, W>(v)) {
            case detail::Bound::none:
                return true;
            case detail::Bound::all:
                return state.template match_range<A, W>(data, start, end, base, callback);
            case detail::Bound::scan:
                break;
        }
        if constexpr (W >= 1 && W <= 16) {
            return scan_range<C, A, W>(data, v, start, end, base, state, callback);
        }
        else {
            for (size_t p = start; p < end; ++p) {
                if (!detail::test_one<C, A, W>(data, p, v, base, state, callback))
                    return false;
            }
            return true;
        }
    }
}

} // namespace ombix::search

namespace ombix {

template <Action A, size_t W>
bool QueryState<int64_t>::match_range(const char* data, size_t start, size_t end, size_t base,
                                      IndexCallback callback)
{
    if constexpr (A == Action::Callback) {
        // Not cut by the limit: the callback decides when to stop.
        for (size_t p = start; p < end; ++p) {
            if (!callback(base + p))
                return false;
        }
        return true;
    }
    else {
        // A state entered at (or past) its limit has no room left.
        const size_t room = m_limit > m_match_count ? m_limit - m_match_count : 0;
        const size_t end2 = end - start > room ? start + room : end;
        if constexpr (A == Action::FindFirst) {
            if (start < end2)
                return match<A>(base + start, 0);
        }
        else if constexpr (A == Action::Sum) {
            m_state = int64_t(uint64_t(m_state) + uint64_t(search::sum<W>(data, end2, start, end2)));
            m_match_count += end2 - start;
        }
        else if constexpr (A == Action::Max || A == Action::Min) {
            int64_t best;
            size_t pos;
            if (search::extreme<W, A == Action::Max>(data, end2, start, end2, best, &pos)) {
                match<A>(base + pos, best);
                m_match_count += end2 - start - 1;
            }
        }
        else if constexpr (A == Action::Count) {
            m_state += int64_t(end2 - start);
            m_match_count = size_t(m_state);
        }
        else {
            for (size_t p = start; p < end2; ++p) {
                if (!match<A>(base + p, 0))
                    return false;
            }
            return true;
        }
        // A range that filled the limit ends the search: a later node would
        // otherwise take one match past it.
        return m_match_count < m_limit;
    }
}

} // namespace ombix

#endif
