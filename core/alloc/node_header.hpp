#ifndef OMBIX_NODE_HEADER_HPP
#define OMBIX_NODE_HEADER_HPP

#include "core/util/assert.hpp"

#include <cstddef>
#include <cstdint>

namespace ombix {

/// The 8 bytes in front of every node's payload, in memory and in the file:
///
///   bytes 0-2  capacity in bytes, header included, big-endian (multiple of 8)
///   byte  3    zero
///   byte  4    flags: 0x80 inner B+tree node, 0x40 has refs, 0x20 context flag,
///              bits 3-4 width type, bits 0-2 width code c (width = (1 << c) >> 1)
///   bytes 5-7  element count, big-endian
///
/// A written node carries the checksum word "AAAA" in bytes 0-3 instead of the
/// capacity and the zero byte, so the capacity of a read-only node is never read.
struct NodeHeader {
    static constexpr size_t header_size = 8;
    /// The largest multiple of 8 that the 24-bit capacity field holds.
    static constexpr size_t max_capacity = 0xFFFFF8;
    /// The largest element count that the 24-bit size field holds.
    static constexpr size_t max_size = 0xFFFFFF;
    /// What a writer puts in place of the capacity and the zero byte.
    static constexpr uint32_t checksum_word = 0x41414141;

    static constexpr uint8_t flag_inner_bptree_node = 0x80;
    static constexpr uint8_t flag_has_refs = 0x40;
    static constexpr uint8_t flag_context = 0x20;

    /// How the width and the size give a node's payload length.
    enum class WidthType : uint8_t {
        bit_count = 0,  ///< width is bits per element
        byte_count = 1, ///< width is bytes per element
        raw_bytes = 2,  ///< one byte per element, width ignored
    };

    static const uint8_t* bytes(const char* header) noexcept { return reinterpret_cast<const uint8_t*>(header); }
    static uint8_t* bytes(char* header) noexcept { return reinterpret_cast<uint8_t*>(header); }

    static uint8_t get_flags(const char* header) noexcept { return bytes(header)[4]; }
    static bool get_is_inner_bptree_node(const char* header) noexcept
    {
        return (get_flags(header) & flag_inner_bptree_node) != 0;
    }
    static bool get_has_refs(const char* header) noexcept { return (get_flags(header) & flag_has_refs) != 0; }
    static bool get_context_flag(const char* header) noexcept { return (get_flags(header) & flag_context) != 0; }
    static WidthType get_width_type(const char* header) noexcept
    {
        return WidthType((get_flags(header) >> 3) & 3);
    }
    static size_t get_width(const char* header) noexcept { return (size_t(1) << (get_flags(header) & 7)) >> 1; }

    static void set_flag(char* header, uint8_t flag, bool on) noexcept
    {
        uint8_t& f = bytes(header)[4];
        f = uint8_t(on ? (f | flag) : (f & ~flag));
    }
    static void set_width_type(char* header, WidthType type) noexcept
    {
        uint8_t& f = bytes(header)[4];
        f = uint8_t((f & ~0x18) | (uint8_t(type) << 3));
    }
    /// Stores the width code of `width`; the width must be 0 or a power of two up to 64.
    static void set_width(char* header, size_t width) noexcept
    {
        uint8_t& f = bytes(header)[4];
        f = uint8_t((f & ~7) | width_code(width));
    }
    /// The bit length of the width: 0, 1, 2, 4, ... 64 give codes 0..7.
    static constexpr uint8_t width_code(size_t width) noexcept
    {
        uint8_t c = 0;
        while (width) {
            ++c;
            width >>= 1;
        }
        return c;
    }

    static size_t get_size(const char* header) noexcept
    {
        const uint8_t* h = bytes(header);
        return (size_t(h[5]) << 16) | (size_t(h[6]) << 8) | h[7];
    }
    static void set_size(char* header, size_t size) noexcept
    {
        OMBIX_ASSERT_DEBUG(size <= max_size);
        uint8_t* h = bytes(header);
        h[5] = uint8_t(size >> 16);
        h[6] = uint8_t(size >> 8);
        h[7] = uint8_t(size);
    }
    static size_t get_capacity(const char* header) noexcept
    {
        const uint8_t* h = bytes(header);
        return (size_t(h[0]) << 16) | (size_t(h[1]) << 8) | h[2];
    }
    /// Writes the capacity and the zero byte after it (which a copied written node
    /// would otherwise keep as part of its checksum word).
    static void set_capacity(char* header, size_t capacity) noexcept
    {
        OMBIX_ASSERT_DEBUG(capacity <= max_capacity && capacity % 8 == 0);
        uint8_t* h = bytes(header);
        h[0] = uint8_t(capacity >> 16);
        h[1] = uint8_t(capacity >> 8);
        h[2] = uint8_t(capacity);
        h[3] = 0;
    }

    /// Payload bytes of `size` elements of `width` under `type`.
    static constexpr size_t payload_size(WidthType type, size_t size, size_t width) noexcept
    {
        switch (type) {
            case WidthType::bit_count: return (size * width + 7) >> 3;
            case WidthType::byte_count: return size * width;
            case WidthType::raw_bytes: return size;
        }
        return 0;
    }
    /// Header plus payload, raised to the next multiple of 8.
    static constexpr size_t byte_size(WidthType type, size_t size, size_t width) noexcept
    {
        return (payload_size(type, size, width) + header_size + 7) & ~size_t(7);
    }
    static size_t get_byte_size(const char* header) noexcept
    {
        return byte_size(get_width_type(header), get_size(header), get_width(header));
    }
    /// Zeroes, in `last_word`, a copy of the last 8 of the `size` bytes of the
    /// node at `header`, every bit past the node's elements. In memory those bits
    /// hold whatever the node's block held before; a file must not receive them.
    static void clear_past_elements(const char* header, size_t size, char* last_word) noexcept
    {
        const WidthType type = get_width_type(header);
        const size_t count = get_size(header);
        const size_t width = get_width(header);
        const size_t used_bits =
            header_size * 8 + (type == WidthType::bit_count ? count * width : payload_size(type, count, width) * 8);
        const size_t word_bit = (size - 8) * 8;
        for (size_t i = 0; i < 8; ++i) {
            const size_t bit = word_bit + i * 8;
            if (bit >= used_bits)
                last_word[i] = 0;
            else if (used_bits - bit < 8)
                last_word[i] = char(last_word[i] & ((1 << (used_bits - bit)) - 1));
        }
    }
};

} // namespace ombix

#endif
