#ifndef OMBIX_OBJECT_STORE_INDEX_RANGE_SET_HPP
#define OMBIX_OBJECT_STORE_INDEX_RANGE_SET_HPP

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace ombix {

/// An ordered set of row positions, stored as sorted, disjoint, non-touching
/// half-open ranges grouped in chunks of at most 256 ranges. Each chunk caches
/// its first index, its last index (one past its greatest member) and its
/// member count, so searches, counts and position mapping skip whole chunks,
/// and inserting a range in the middle of a large set moves at most one
/// chunk's ranges.
///
/// Besides set operations it offers the position arithmetic that change-set
/// merging needs. "The numbering without members" means the positions left
/// when the members are taken out: its position p is the p-th (from 0)
/// integer that is not a member.
///
/// A value type without locking of its own: one thread at a time.
class IndexRangeSet {
public:
    static constexpr uint64_t npos = UINT64_MAX;
    /// Ranges per chunk: 256 ranges of 16 bytes fill 4096 bytes.
    static constexpr size_t max_chunk_ranges = 256;

    struct Range {
        uint64_t begin;
        uint64_t end;
        uint64_t size() const noexcept
        {
            return end - begin;
        }
        bool operator==(const Range& o) const noexcept
        {
            return begin == o.begin && end == o.end;
        }
    };
    struct Chunk {
        std::vector<Range> ranges;
        uint64_t first = 0;
        uint64_t last = 0;
        uint64_t count = 0;
    };

    /// Walks the ranges in ascending order.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Range;
        using difference_type = std::ptrdiff_t;
        using pointer = const Range*;
        using reference = const Range&;

        const_iterator() = default;
        reference operator*() const noexcept
        {
            return m_chunk->ranges[m_offset];
        }
        pointer operator->() const noexcept
        {
            return &**this;
        }
        const_iterator& operator++() noexcept
        {
            if (++m_offset == m_chunk->ranges.size()) {
                ++m_chunk;
                m_offset = 0;
            }
            return *this;
        }
        const_iterator operator++(int) noexcept
        {
            const_iterator r = *this;
            ++*this;
            return r;
        }
        bool operator==(const const_iterator& o) const noexcept
        {
            return m_chunk == o.m_chunk && m_offset == o.m_offset;
        }
        bool operator!=(const const_iterator& o) const noexcept
        {
            return !(*this == o);
        }

    private:
        friend class IndexRangeSet;
        const_iterator(const Chunk* chunk, size_t offset) noexcept : m_chunk(chunk), m_offset(offset) {}
        const Chunk* m_chunk = nullptr;
        size_t m_offset = 0;
    };

    /// Walks every member index in ascending order.
    class index_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = uint64_t;
        using difference_type = std::ptrdiff_t;
        using pointer = const uint64_t*;
        using reference = uint64_t;

        index_iterator() = default;
        uint64_t operator*() const noexcept
        {
            return m_value;
        }
        index_iterator& operator++() noexcept
        {
            if (++m_value == m_range->end) {
                ++m_range;
                m_value = m_range == m_end ? 0 : m_range->begin;
            }
            return *this;
        }
        bool operator==(const index_iterator& o) const noexcept
        {
            return m_range == o.m_range && m_value == o.m_value;
        }
        bool operator!=(const index_iterator& o) const noexcept
        {
            return !(*this == o);
        }

    private:
        friend class IndexRangeSet;
        index_iterator(const_iterator range, const_iterator end) noexcept
            : m_range(range), m_end(end), m_value(range == end ? 0 : range->begin)
        {
        }
        const_iterator m_range;
        const_iterator m_end;
        uint64_t m_value = 0;
    };

    class IndexView {
    public:
        index_iterator begin() const noexcept
        {
            return {m_begin, m_end};
        }
        index_iterator end() const noexcept
        {
            return {m_end, m_end};
        }

    private:
        friend class IndexRangeSet;
        IndexView(const_iterator b, const_iterator e) noexcept : m_begin(b), m_end(e) {}
        const_iterator m_begin;
        const_iterator m_end;
    };

    const_iterator begin() const noexcept
    {
        return {m_chunks.data(), 0};
    }
    const_iterator end() const noexcept
    {
        return {m_chunks.data() + m_chunks.size(), 0};
    }
    IndexView indexes() const noexcept
    {
        return {begin(), end()};
    }
    /// The chunk array, read-only, for inspection of the storage layout.
    const std::vector<Chunk>& chunks() const noexcept
    {
        return m_chunks;
    }

    bool empty() const noexcept
    {
        return m_chunks.empty();
    }
    bool contains(uint64_t i) const noexcept;
    /// Every member.
    uint64_t count() const noexcept;
    /// Members m with begin <= m < end; end may be npos. Requires begin <= end.
    uint64_t count(uint64_t begin, uint64_t end = npos) const noexcept;
    /// The first range whose end is greater than i, or end().
    const_iterator find(uint64_t i) const noexcept;
    /// As find(i), searching from the range of `from` on.
    const_iterator find(uint64_t i, const_iterator from) const noexcept;

    void add(uint64_t i);
    void add(const IndexRangeSet& other);
    /// Adds position p of the numbering without members and returns it.
    uint64_t add_skipping_members(uint64_t p);
    /// Adds each member v of `values` that is not in `skipped`, translated to
    /// position v - count of `skipped` below v of this set's numbering without
    /// members as it was before the call.
    void add_translated(const IndexRangeSet& skipped, const IndexRangeSet& values);
    /// Becomes exactly [0, n).
    void set_first(uint64_t n);
    void clear() noexcept
    {
        m_chunks.clear();
    }

    /// Inserts n positions at i that become members; later members move up.
    void insert_at(uint64_t i, uint64_t n = 1);
    /// Inserts member positions given in the final numbering.
    void insert_at(const IndexRangeSet& positions);
    /// Inserts n non-member positions at i: members at or above i move up.
    /// Requires n >= 1.
    void shift_up(uint64_t i, uint64_t n = 1);
    /// Inserts non-member positions given in the final numbering.
    void shift_up(const IndexRangeSet& positions);
    /// Removes position i: it stops being a member, later members move down.
    void erase_at(uint64_t i);
    /// Removes positions given in the current numbering.
    void erase_at(const IndexRangeSet& positions);
    /// erase_at(i); returns npos when i was a member, else i - count(0, i).
    uint64_t erase_returning_unshifted(uint64_t i);
    /// Removes the members in [i, i + n) without moving the others.
    void remove(uint64_t i, uint64_t n = 1);
    void remove(const IndexRangeSet& other);

    /// Position p of the numbering without members.
    uint64_t shift(uint64_t p) const noexcept;
    /// i - count(0, i); meant for non-members.
    uint64_t unshift(uint64_t i) const noexcept
    {
        return i - count(0, i);
    }

private:
    class Builder;
    /// A range's place: its chunk and its offset inside it. The end position
    /// is (number of chunks, 0).
    struct Pos {
        size_t chunk;
        size_t offset;
    };

    std::vector<Chunk> m_chunks;

    Pos end_pos() const noexcept
    {
        return {m_chunks.size(), 0};
    }
    bool is_end(Pos p) const noexcept
    {
        return p.chunk == m_chunks.size();
    }
    Range& at(Pos p) noexcept
    {
        return m_chunks[p.chunk].ranges[p.offset];
    }
    const Range& at(Pos p) const noexcept
    {
        return m_chunks[p.chunk].ranges[p.offset];
    }
    Pos next(Pos p) const noexcept
    {
        if (++p.offset == m_chunks[p.chunk].ranges.size())
            return {p.chunk + 1, 0};
        return p;
    }
    bool has_prev(Pos p) const noexcept
    {
        return p.offset > 0 || p.chunk > 0;
    }
    Pos prev(Pos p) const noexcept
    {
        if (p.offset > 0)
            return {p.chunk, p.offset - 1};
        return {p.chunk - 1, m_chunks[p.chunk - 1].ranges.size() - 1};
    }
    const_iterator to_iterator(Pos p) const noexcept
    {
        return {m_chunks.data() + p.chunk, p.offset};
    }
    Pos to_pos(const_iterator it) const noexcept
    {
        return {size_t(it.m_chunk - m_chunks.data()), it.m_offset};
    }
    size_t range_count() const noexcept;

    Pos find_pos(uint64_t i, Pos from) const noexcept;
    /// Turns position i of the numbering without members into the index it
    /// names; returns the first range beginning above that index.
    Pos skip_members(uint64_t& i) const noexcept;
    Pos append_range(uint64_t begin, uint64_t end);
    Pos insert_range(Pos p, uint64_t begin, uint64_t end);
    Pos erase_range(Pos p);
    void set_range(Pos p, uint64_t begin, uint64_t end) noexcept;
    void shift_ranges_from(Pos p, int64_t delta) noexcept;
    Pos add_range_at(Pos p, uint64_t begin, uint64_t end);
    Pos add_at(Pos p, uint64_t i);
    Pos add_span(Pos p, uint64_t begin, uint64_t end);
    void erase_position(Pos p, uint64_t i);
    Pos remove_span(Pos p, uint64_t begin, uint64_t end);
    /// Rebuilds the set with `positions` (final numbering) inserted.
    void rebuild_with_inserted(const IndexRangeSet& positions, bool become_members);
};

} // namespace ombix

#endif
