#ifndef OMBIX_RADIX_SORT_HPP
#define OMBIX_RADIX_SORT_HPP

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ombix {

/// The digits a radix sort of some keys takes: bit ranges covering every bit
/// in which the keys differ, least significant first. A bit the same in every
/// key orders nothing, so ten distinct small values take one digit of four
/// bits, two adjacent values a digit of one bit, equal keys none.
class RadixDigits {
public:
    /// The widest digit: its counts stay in the first level of the cache, and
    /// so do the places a pass writes to.
    static constexpr unsigned max_bits = 11;

    /// `differ`: the bits in which some keys differ from the others.
    explicit RadixDigits(uint64_t differ) noexcept;

    size_t size() const noexcept { return m_size; }
    /// The digit `d` of `key`, below `buckets(d)`.
    size_t digit(size_t d, uint64_t key) const noexcept
    {
        return size_t((key >> m_digits[d].shift) & ((uint64_t(1) << m_digits[d].bits) - 1));
    }
    size_t buckets(size_t d) const noexcept { return size_t(1) << m_digits[d].bits; }

private:
    struct Digit {
        unsigned shift;
        unsigned bits;
    };
    Digit m_digits[64];
    size_t m_size = 0;
};

/// Orders the entry numbers at `order` (`n` of them, each below `n`, and `n`
/// below 2^32) by `key_of(entry)`, ascending; entries with equal keys keep
/// their order. `scratch` is room for another `n`; answers which of the two
/// holds the result. Only the entries' numbers move, not their keys, so that
/// a sort needs little room beside the caller's own list.
/// Out of line: inlined into the sort by codes, its passes took a sixth
/// more instructions per entry.
template <class KeyOf>
[[gnu::noinline]] uint32_t* stable_radix_sort(uint32_t* order, uint32_t* scratch, size_t n, KeyOf&& key_of)
{
    if (n < 2)
        return order;
    // Which keys there are does not depend on their order: read in entry
    // order, which is the memory's.
    const uint64_t first = key_of(size_t(0));
    uint64_t differ = 0;
    for (size_t i = 0; i < n; ++i)
        differ |= key_of(i) ^ first;
    const RadixDigits digits(differ);
    size_t starts[64];
    size_t total_buckets = 0;
    for (size_t d = 0; d < digits.size(); ++d) {
        starts[d] = total_buckets;
        total_buckets += digits.buckets(d);
    }
    // Every digit's counts in one read of the keys.
    std::vector<uint32_t> places(total_buckets, 0);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t key = key_of(i);
        for (size_t d = 0; d < digits.size(); ++d)
            ++places[starts[d] + digits.digit(d, key)];
    }
    uint32_t* from = order;
    uint32_t* to = scratch;
    for (size_t d = 0; d < digits.size(); ++d) {
        uint32_t* place = places.data() + starts[d];
        uint32_t sum = 0;
        for (size_t b = 0; b < digits.buckets(d); ++b) {
            const uint32_t count = place[b];
            place[b] = sum;
            sum += count;
        }
        for (size_t i = 0; i < n; ++i) {
            const uint32_t entry = from[i];
            to[place[digits.digit(d, key_of(size_t(entry)))]++] = entry;
        }
        std::swap(from, to);
    }
    return from;
}

} // namespace ombix

#endif
