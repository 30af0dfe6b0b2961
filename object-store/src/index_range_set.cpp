#include "object-store/src/index_range_set.hpp"

#include <algorithm>

namespace ombix {

namespace {

constexpr size_t half_chunk = IndexRangeSet::max_chunk_ranges / 2;

/// Sums that saturate at npos: a set may hold the range [0, npos) standing
/// for "every row", and positions translated past it stay "every row".
uint64_t saturating_add(uint64_t a, uint64_t b) noexcept
{
    return a > IndexRangeSet::npos - b ? IndexRangeSet::npos : a + b;
}

/// Walks a set's ranges as a sequence of [begin, end) pieces that may be
/// consumed partly; the bulk merges below work on these pieces rather than on
/// single members, so long runs cost per range.
class RangeCursor {
public:
    explicit RangeCursor(const IndexRangeSet& s) noexcept : m_it(s.begin()), m_end(s.end())
    {
        load();
    }
    bool done() const noexcept
    {
        return m_done;
    }
    uint64_t begin() const noexcept
    {
        return m_begin;
    }
    uint64_t end() const noexcept
    {
        return m_stop;
    }
    /// Consumes the piece up to `to` (at most its end).
    void consume_to(uint64_t to) noexcept
    {
        m_begin = to;
        if (m_begin == m_stop) {
            ++m_it;
            load();
        }
    }

private:
    void load() noexcept
    {
        m_done = m_it == m_end;
        if (!m_done) {
            m_begin = m_it->begin;
            m_stop = m_it->end;
        }
    }
    IndexRangeSet::const_iterator m_it;
    IndexRangeSet::const_iterator m_end;
    uint64_t m_begin = 0;
    uint64_t m_stop = 0;
    bool m_done = true;
};

} // namespace

/// Builds a complete chunk array from ranges pushed in ascending order; a
/// pushed range that touches the previous one extends it.
class IndexRangeSet::Builder {
public:
    /// Prepares chunk slots for about as many ranges as the set being rebuilt.
    explicit Builder(size_t ranges)
    {
        size_t chunks = ranges / max_chunk_ranges + 1;
        m_chunks.resize(chunks);
        for (size_t i = 0; i + 1 < chunks; ++i)
            m_chunks[i].ranges.reserve(max_chunk_ranges);
    }

    void push(uint64_t begin, uint64_t end)
    {
        // Positions shifted past npos saturate into an empty range and vanish.
        if (begin == end)
            return;
        Chunk* c = &m_chunks[m_current];
        if (!c->ranges.empty()) {
            Range& back = c->ranges.back();
            if (back.end == begin) {
                back.end = end;
                c->count += end - begin;
                return;
            }
            if (c->ranges.size() < max_chunk_ranges) {
                c->ranges.push_back({begin, end});
                c->count += end - begin;
                return;
            }
            c->last = back.end;
            if (++m_current == m_chunks.size())
                m_chunks.emplace_back();
            c = &m_chunks[m_current];
        }
        c->ranges.push_back({begin, end});
        c->first = begin;
        c->count = end - begin;
    }

    std::vector<Chunk> finish()
    {
        m_chunks.resize(m_current + 1);
        if (m_chunks.back().ranges.empty())
            m_chunks.pop_back();
        else
            m_chunks.back().last = m_chunks.back().ranges.back().end;
        return std::move(m_chunks);
    }

private:
    std::vector<Chunk> m_chunks;
    size_t m_current = 0;
};

size_t IndexRangeSet::range_count() const noexcept
{
    size_t n = 0;
    for (const Chunk& c : m_chunks)
        n += c.ranges.size();
    return n;
}

// ---- chunk maintenance: the only code that changes m_chunks ----

IndexRangeSet::Pos IndexRangeSet::append_range(uint64_t begin, uint64_t end)
{
    if (!m_chunks.empty() && m_chunks.back().ranges.size() < max_chunk_ranges) {
        Chunk& c = m_chunks.back();
        c.ranges.push_back({begin, end});
        c.last = end;
        c.count += end - begin;
        return {m_chunks.size() - 1, c.ranges.size() - 1};
    }
    Chunk c;
    c.ranges.push_back({begin, end});
    c.first = begin;
    c.last = end;
    c.count = end - begin;
    m_chunks.push_back(std::move(c));
    return {m_chunks.size() - 1, 0};
}

IndexRangeSet::Pos IndexRangeSet::insert_range(Pos p, uint64_t begin, uint64_t end)
{
    if (is_end(p))
        return append_range(begin, end);

    if (m_chunks[p.chunk].ranges.size() == max_chunk_ranges) {
        // Split the full chunk: its upper half moves into a new chunk after it.
        Chunk upper;
        upper.ranges.reserve(half_chunk);
        std::vector<Range>& lower_ranges = m_chunks[p.chunk].ranges;
        upper.ranges.assign(lower_ranges.begin() + half_chunk, lower_ranges.end());
        lower_ranges.resize(half_chunk);
        for (const Range& r : upper.ranges)
            upper.count += r.size();
        upper.first = upper.ranges.front().begin;
        upper.last = upper.ranges.back().end;
        Chunk& lower = m_chunks[p.chunk];
        lower.last = lower.ranges.back().end;
        lower.count -= upper.count;
        m_chunks.insert(m_chunks.begin() + p.chunk + 1, std::move(upper));
        if (p.offset >= half_chunk)
            p = {p.chunk + 1, p.offset - half_chunk};
    }

    Chunk& c = m_chunks[p.chunk];
    c.ranges.insert(c.ranges.begin() + p.offset, {begin, end});
    c.count += end - begin;
    c.first = std::min(c.first, begin);
    c.last = std::max(c.last, end);
    return p;
}

IndexRangeSet::Pos IndexRangeSet::erase_range(Pos p)
{
    Chunk& c = m_chunks[p.chunk];
    c.count -= at(p).size();
    c.ranges.erase(c.ranges.begin() + p.offset);
    if (c.ranges.empty()) {
        m_chunks.erase(m_chunks.begin() + p.chunk);
        return {p.chunk, 0};
    }
    c.first = c.ranges.front().begin;
    c.last = c.ranges.back().end;
    if (p.offset == c.ranges.size())
        return {p.chunk + 1, 0};
    return p;
}

void IndexRangeSet::set_range(Pos p, uint64_t begin, uint64_t end) noexcept
{
    Chunk& c = m_chunks[p.chunk];
    Range& r = c.ranges[p.offset];
    c.count = c.count - r.size() + (end - begin);
    r = {begin, end};
    if (p.offset == 0)
        c.first = begin;
    if (p.offset + 1 == c.ranges.size())
        c.last = end;
}

void IndexRangeSet::shift_ranges_from(Pos p, int64_t delta) noexcept
{
    // Unsigned wrap-around makes adding a negative delta a subtraction.
    const uint64_t d = uint64_t(delta);
    for (size_t ci = p.chunk; ci < m_chunks.size(); ++ci) {
        Chunk& c = m_chunks[ci];
        for (size_t k = ci == p.chunk ? p.offset : 0; k < c.ranges.size(); ++k) {
            c.ranges[k].begin += d;
            c.ranges[k].end += d;
        }
        c.first = c.ranges.front().begin;
        c.last = c.ranges.back().end;
    }
}

// ---- search and counting ----

IndexRangeSet::Pos IndexRangeSet::find_pos(uint64_t i, Pos from) const noexcept
{
    // The chunks' cached ends ascend, so the first chunk ending past i is
    // found by halving rather than by walking a large set chunk by chunk.
    auto chunk = std::partition_point(m_chunks.begin() + from.chunk, m_chunks.end(),
                                      [i](const Chunk& c) { return c.last <= i; });
    if (chunk == m_chunks.end())
        return end_pos();
    const size_t ci = size_t(chunk - m_chunks.begin());
    const Chunk& c = m_chunks[ci];
    if (i < c.first)
        return {ci, 0};
    // The chunk's last is above i, so some range in it ends above i.
    auto start = c.ranges.begin() + (ci == from.chunk ? from.offset : 0);
    auto it = std::partition_point(start, c.ranges.end(), [i](const Range& r) { return r.end <= i; });
    return {ci, size_t(it - c.ranges.begin())};
}

IndexRangeSet::const_iterator IndexRangeSet::find(uint64_t i) const noexcept
{
    return to_iterator(find_pos(i, {0, 0}));
}

IndexRangeSet::const_iterator IndexRangeSet::find(uint64_t i, const_iterator from) const noexcept
{
    return to_iterator(find_pos(i, to_pos(from)));
}

bool IndexRangeSet::contains(uint64_t i) const noexcept
{
    Pos p = find_pos(i, {0, 0});
    return !is_end(p) && at(p).begin <= i;
}

uint64_t IndexRangeSet::count() const noexcept
{
    uint64_t ret = 0;
    for (const Chunk& chunk : m_chunks)
        ret += chunk.count;
    return ret;
}

uint64_t IndexRangeSet::count(uint64_t begin, uint64_t end) const noexcept
{
    Pos p = find_pos(begin, {0, 0});
    if (is_end(p) || at(p).begin >= end)
        return 0;
    const Range& first = at(p);
    if (first.end >= end)
        return end - std::max(first.begin, begin);

    uint64_t ret = 0;
    size_t ci = p.chunk;
    if (begin > first.begin || p.offset != 0) {
        // Count inside the chunk where begin lies until the chunk is left.
        ret = first.end - std::max(first.begin, begin);
        const std::vector<Range>& ranges = m_chunks[ci].ranges;
        for (size_t k = p.offset + 1; k < ranges.size(); ++k) {
            const Range& r = ranges[k];
            if (r.end >= end)
                return r.begin < end ? ret + (end - r.begin) : ret;
            ret += r.size();
        }
        ++ci;
    }
    for (; ci < m_chunks.size() && m_chunks[ci].last <= end; ++ci)
        ret += m_chunks[ci].count;
    if (ci == m_chunks.size())
        return ret;
    for (const Range& r : m_chunks[ci].ranges) {
        if (r.end > end) {
            if (r.begin < end)
                ret += end - r.begin;
            break;
        }
        ret += r.size();
    }
    return ret;
}

IndexRangeSet::Pos IndexRangeSet::skip_members(uint64_t& i) const noexcept
{
    // A chunk that ends at or below the candidate lies wholly below it, and
    // so does each of its members: skip it by its cached count.
    size_t ci = 0;
    for (; ci < m_chunks.size() && m_chunks[ci].last <= i; ++ci)
        i += m_chunks[ci].count;
    Pos pos{ci, 0};
    for (; !is_end(pos) && at(pos).begin <= i; pos = next(pos))
        i += at(pos).size();
    return pos;
}

uint64_t IndexRangeSet::shift(uint64_t p) const noexcept
{
    skip_members(p);
    return p;
}

// ---- adding ----

IndexRangeSet::Pos IndexRangeSet::add_range_at(Pos p, uint64_t begin, uint64_t end)
{
    // The range before p ends at or below begin, and p's range begins at or
    // above end: join whichever neighbours the new range touches.
    if (has_prev(p)) {
        Pos before = prev(p);
        if (at(before).end == begin) {
            uint64_t new_end = end;
            if (!is_end(p) && at(p).begin == end) {
                new_end = at(p).end;
                erase_range(p);
            }
            set_range(before, at(before).begin, new_end);
            return before;
        }
    }
    if (!is_end(p) && at(p).begin == end) {
        set_range(p, begin, at(p).end);
        return p;
    }
    return insert_range(p, begin, end);
}

IndexRangeSet::Pos IndexRangeSet::add_at(Pos p, uint64_t i)
{
    if (!is_end(p) && at(p).begin <= i)
        return p;
    return add_range_at(p, i, i + 1);
}

void IndexRangeSet::add(uint64_t i)
{
    add_at(find_pos(i, {0, 0}), i);
}

IndexRangeSet::Pos IndexRangeSet::add_span(Pos p, uint64_t begin, uint64_t end)
{
    p = find_pos(begin, p);
    if (is_end(p) || at(p).begin >= end)
        return add_range_at(p, begin, end);
    // The span overlaps p's range: widen that range over the span and over
    // every later range it reaches, then join a touching predecessor.
    uint64_t new_begin = std::min(begin, at(p).begin);
    uint64_t new_end = std::max(end, at(p).end);
    for (Pos q = next(p); !is_end(q) && at(q).begin <= new_end;) {
        new_end = std::max(new_end, at(q).end);
        q = erase_range(q);
    }
    if (has_prev(p) && at(prev(p)).end == new_begin) {
        Pos before = prev(p);
        erase_range(p);
        set_range(before, at(before).begin, new_end);
        return before;
    }
    set_range(p, new_begin, new_end);
    return p;
}

void IndexRangeSet::add(const IndexRangeSet& other)
{
    if (&other == this)
        return;
    // Range by range rather than member by member: the result is the same
    // and long runs cost one step each.
    Pos p{0, 0};
    for (const Range& r : other)
        p = add_span(p, r.begin, r.end);
}

uint64_t IndexRangeSet::add_skipping_members(uint64_t p)
{
    Pos pos = skip_members(p);
    add_at(pos, p);
    return p;
}

void IndexRangeSet::set_first(uint64_t n)
{
    clear();
    if (n > 0)
        append_range(0, n);
}

// ---- single-position arithmetic ----

void IndexRangeSet::insert_at(uint64_t i, uint64_t n)
{
    Pos p = find_pos(i, {0, 0});
    if (!is_end(p)) {
        const Range r = at(p);
        if (r.begin <= i) {
            set_range(p, r.begin, r.end + n);
            shift_ranges_from(next(p), int64_t(n));
            return;
        }
        shift_ranges_from(p, int64_t(n));
    }
    if (n > 0)
        add_range_at(p, i, i + n);
}

void IndexRangeSet::shift_up(uint64_t i, uint64_t n)
{
    Pos p = find_pos(i, {0, 0});
    if (is_end(p))
        return;
    const Range r = at(p);
    shift_ranges_from(p, int64_t(n));
    if (r.begin < i) {
        // i lay inside the range: the part from i on moves up, leaving a gap.
        set_range(p, r.begin, i);
        insert_range(next(p), i + n, r.end + n);
    }
}

void IndexRangeSet::erase_position(Pos p, uint64_t i)
{
    const Range r = at(p);
    if (r.begin <= i) {
        if (r.size() == 1) {
            p = erase_range(p);
        }
        else {
            set_range(p, r.begin, r.end - 1);
            p = next(p);
        }
    }
    else if (has_prev(p) && at(prev(p)).end + 1 == r.begin) {
        // i was the single gap between two ranges, which now join.
        Pos before = prev(p);
        set_range(before, at(before).begin, at(before).end + r.size());
        p = erase_range(p);
    }
    if (!is_end(p))
        shift_ranges_from(p, -1);
}

void IndexRangeSet::erase_at(uint64_t i)
{
    Pos p = find_pos(i, {0, 0});
    if (!is_end(p))
        erase_position(p, i);
}

uint64_t IndexRangeSet::erase_returning_unshifted(uint64_t i)
{
    uint64_t r = i;
    size_t ci = 0;
    for (; ci < m_chunks.size() && m_chunks[ci].last <= i; ++ci)
        r -= m_chunks[ci].count;
    Pos p{ci, 0};
    for (; !is_end(p) && at(p).end <= i; p = next(p))
        r -= at(p).size();
    if (is_end(p))
        return r;
    if (at(p).begin <= i)
        r = npos;
    erase_position(p, i);
    return r;
}

// ---- removing without shifting ----

IndexRangeSet::Pos IndexRangeSet::remove_span(Pos p, uint64_t begin, uint64_t end)
{
    p = find_pos(begin, p);
    while (!is_end(p) && at(p).begin < end) {
        const Range r = at(p);
        if (r.begin < begin) {
            set_range(p, r.begin, begin);
            if (r.end > end)
                p = prev(insert_range(next(p), end, r.end));
        }
        else if (r.end > end) {
            set_range(p, end, r.end);
        }
        else {
            p = erase_range(p);
        }
        begin = std::max(r.begin, begin);
        p = find_pos(begin, p);
    }
    return p;
}

void IndexRangeSet::remove(uint64_t i, uint64_t n)
{
    remove_span(find_pos(i, {0, 0}), i, i + n);
}

void IndexRangeSet::remove(const IndexRangeSet& other)
{
    if (&other == this) {
        clear();
        return;
    }
    Pos p{0, 0};
    for (const Range& r : other) {
        if (is_end(p))
            break;
        p = remove_span(p, r.begin, r.end);
    }
}

// ---- bulk rebuilds ----

void IndexRangeSet::insert_at(const IndexRangeSet& positions)
{
    if (positions.empty())
        return;
    if (empty()) {
        *this = positions;
        return;
    }
    rebuild_with_inserted(positions, true);
}

void IndexRangeSet::shift_up(const IndexRangeSet& positions)
{
    if (empty() || positions.empty() || positions.m_chunks.front().first >= m_chunks.back().last)
        return;
    rebuild_with_inserted(positions, false);
}

void IndexRangeSet::rebuild_with_inserted(const IndexRangeSet& positions, bool become_members)
{
    Builder out(range_count());
    RangeCursor m(*this);
    RangeCursor p(positions);
    uint64_t shift = 0;
    while (!m.done() && !p.done()) {
        if (m.begin() + shift < p.begin()) {
            uint64_t upto = std::min(m.end(), p.begin() - shift);
            out.push(m.begin() + shift, upto + shift);
            m.consume_to(upto);
        }
        else {
            // Each inserted position keeps the next member at or above it.
            if (become_members)
                out.push(p.begin(), p.end());
            shift += p.end() - p.begin();
            p.consume_to(p.end());
        }
    }
    for (; !m.done(); m.consume_to(m.end()))
        out.push(saturating_add(m.begin(), shift), saturating_add(m.end(), shift));
    for (; become_members && !p.done(); p.consume_to(p.end()))
        out.push(p.begin(), p.end());
    m_chunks = out.finish();
}

void IndexRangeSet::erase_at(const IndexRangeSet& positions)
{
    if (empty() || positions.empty())
        return;
    Builder out(range_count());
    RangeCursor m(*this);
    RangeCursor p(positions);
    uint64_t shift = 0;
    while (!m.done() && !p.done()) {
        if (m.begin() < p.begin()) {
            uint64_t upto = std::min(m.end(), p.begin());
            out.push(m.begin() - shift, upto - shift);
            m.consume_to(upto);
        }
        else if (p.begin() < m.begin()) {
            uint64_t upto = std::min(p.end(), m.begin());
            shift += upto - p.begin();
            p.consume_to(upto);
        }
        else {
            uint64_t upto = std::min(m.end(), p.end());
            shift += upto - m.begin();
            m.consume_to(upto);
            p.consume_to(upto);
        }
    }
    for (; !m.done(); m.consume_to(m.end()))
        out.push(m.begin() - shift, m.end() - shift);
    m_chunks = out.finish();
}

void IndexRangeSet::add_translated(const IndexRangeSet& skipped, const IndexRangeSet& values)
{
    if (values.empty())
        return;
    Builder out(range_count());
    RangeCursor own(*this);
    auto skip = skipped.begin();
    const auto skip_end = skipped.end();
    uint64_t skip_until = 0;
    uint64_t skipped_below = 0;
    uint64_t members_below = 0;

    for (RangeCursor v(values); !v.done();) {
        while (skip != skip_end && skip->begin <= v.begin()) {
            skipped_below += skip->size();
            skip_until = skip->end;
            ++skip;
        }
        if (v.begin() < skip_until) {
            v.consume_to(std::min(v.end(), skip_until));
            continue;
        }
        // Values up to the next skipped range translate as one run.
        uint64_t run_end = skip == skip_end ? v.end() : std::min(v.end(), skip->begin);
        uint64_t t = v.begin() - skipped_below;
        const uint64_t t_end = run_end - skipped_below;
        while (t < t_end) {
            while (!own.done() && own.begin() <= saturating_add(t, members_below)) {
                out.push(own.begin(), own.end());
                members_below += own.end() - own.begin();
                own.consume_to(own.end());
            }
            const uint64_t from = saturating_add(t, members_below);
            if (from == npos)
                break;
            // Values translate contiguously up to the next own range.
            uint64_t upto = t_end;
            if (!own.done())
                upto = std::min(upto, own.begin() - members_below);
            out.push(from, saturating_add(upto, members_below));
            t = upto;
        }
        if (t < t_end)
            break; // every later value translates past npos
        v.consume_to(run_end);
    }
    for (; !own.done(); own.consume_to(own.end()))
        out.push(own.begin(), own.end());
    m_chunks = out.finish();
}

} // namespace ombix
