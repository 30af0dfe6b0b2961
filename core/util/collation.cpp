#include "core/util/collation.hpp"

#include <algorithm>
#include <cstring>

namespace ombix {

namespace {

// Length of the UTF-8 sequence that starts with a given byte; stray
// continuation bytes and 0xFE, 0xFF stand alone.
constexpr uint8_t sequence_length(unsigned char b) noexcept
{
    return b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : b < 0xFC ? 5 : b < 0xFE ? 6 : 1;
}

// Indexed by code point, the entry is its rank in the collation order.
const uint32_t g_weights[collation_table_size] = {
    0, 2, 3, 4, 5, 6, 7, 8, 9, 33, 34, 35,
    36, 37, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
    20, 21, 22, 23, 24, 25, 26, 27, 31, 38, 39, 40,
    41, 42, 43, 29, 44, 45, 46, 76, 47, 30, 48, 49,
    128, 132, 134, 137, 139, 140, 143, 144, 145, 146, 50, 51,
    77, 78, 79, 52, 53, 148, 182, 191, 208, 229, 263, 267,
    285, 295, 325, 333, 341, 360, 363, 385, 429, 433, 439, 454,
    473, 491, 527, 531, 537, 539, 557, 54, 55, 56, 57, 58,
    59, 147, 181, 190, 207, 228, 262, 266, 284, 294, 324, 332,
    340, 359, 362, 384, 428, 432, 438, 453, 472, 490, 526, 530,
    536, 538, 556, 60, 61, 62, 63, 28, 96, 97, 98, 99,
    100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
    112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123,
    124, 125, 126, 127, 32, 64, 72, 73, 74, 75, 65, 88,
    66, 89, 149, 81, 90, 1, 91, 67, 92, 80, 136, 138,
    68, 93, 94, 95, 69, 133, 386, 82, 129, 130, 131, 70,
    153, 151, 157, 165, 575, 588, 570, 201, 233, 231, 237, 239,
    300, 298, 303, 305, 217, 371, 390, 388, 394, 402, 584, 83,
    582, 495, 493, 497, 555, 541, 487, 470, 152, 150, 156, 164,
    574, 587, 569, 200, 232, 230, 236, 238, 299, 297, 302, 304,
    216, 370, 389, 387, 393, 401, 583, 84, 581, 494, 492, 496,
    554, 540, 486, 544, 163, 162, 161, 160, 167, 166, 193, 192,
    197, 196, 195, 194, 199, 198, 210, 209, 212, 211, 245, 244,
    243, 242, 235, 234, 247, 246, 241, 240, 273, 272, 277, 276,
    271, 270, 279, 278, 287, 286, 291, 290, 313, 312, 311, 310,
    309, 308, 315, 314, 301, 296, 323, 322, 328, 327, 337, 336,
    434, 343, 342, 349, 348, 347, 346, 345, 344, 353, 352, 365,
    364, 373, 372, 369, 368, 375, 383, 382, 400, 399, 398, 397,
    586, 585, 425, 424, 442, 441, 446, 445, 444, 443, 456, 455,
    458, 457, 462, 461, 460, 459, 477, 476, 475, 474, 489, 488,
    505, 504, 503, 502, 501, 500, 507, 506, 549, 548, 509, 508,
    533, 532, 543, 542, 545, 559, 558, 561, 560, 563, 562, 471,
    183, 185, 187, 186, 189, 188, 206, 205, 204, 226, 215, 214,
    213, 218, 257, 258, 259, 265, 264, 282, 283, 292, 321, 316,
    339, 338, 350, 354, 361, 374, 376, 405, 421, 420, 423, 422,
    431, 430, 440, 468, 467, 466, 469, 480, 479, 478, 481, 524,
    523, 525, 528, 553, 552, 565, 564, 571, 579, 578, 580, 135,
    142, 141, 589, 534, 85, 86, 87, 71, 225, 224, 223, 357,
    356, 355, 380, 379, 378, 159, 158, 307, 306, 396, 395, 499,
    498, 518, 517, 512, 511, 516, 515, 514, 513, 256, 174, 173,
    170, 169, 573, 572, 281, 280, 275, 274, 335, 334, 404, 403,
    415, 414, 577, 576, 329, 222, 221, 220, 269, 268, 293, 535,
    367, 366, 172, 171, 180, 179, 411, 410, 176, 175, 178, 177,
    253, 252, 255, 254, 318, 317, 320, 319, 417, 416, 419, 418,
    450, 449, 452, 451, 520, 519, 522, 521, 464, 463, 483, 482,
    261, 260, 289, 288, 377, 227, 427, 426, 567, 566, 155, 154,
    249, 248, 409, 408, 413, 412, 392, 391, 407, 406, 547, 546,
    358, 381, 485, 326, 219, 437, 168, 203, 202, 351, 484, 465,
    568, 591, 590, 184, 510, 529, 251, 250, 331, 330, 436, 435,
    448, 447, 551, 550,
};

struct Char {
    uint32_t code_point;
    uint32_t length;
};

// Decodes the character at `p`, of which `left` > 0 bytes remain. Following
// bytes are taken as they are, continuation bytes or not; a sequence cut short
// by the end of the text decodes as its first byte alone.
inline Char decode(const unsigned char* p, size_t left) noexcept
{
    uint32_t len = sequence_length(p[0]);
    if (len == 1 || len > left)
        return {p[0], 1};
    uint32_t cp = p[0] & (0x3Fu >> (len - 1));
    for (uint32_t i = 1; i < len; ++i)
        cp = cp * 64 + (p[i] & 0x3Fu);
    return {cp, len};
}

} // anonymous namespace

uint32_t collation_weight(uint32_t code_point) noexcept
{
    return g_weights[code_point];
}

namespace {

// -1, 0 or 1 as `a` collates before, with or after `b`, in one pass: equal
// plain-ASCII runs are skipped eight bytes at a time, and the first character
// that differs decides by its weight.
int collate(StringData a, StringData b) noexcept
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first byte of a word is its lowest");
    auto pa = reinterpret_cast<const unsigned char*>(a.data());
    auto pb = reinterpret_cast<const unsigned char*>(b.data());
    const size_t na = a.size(), nb = b.size();
    size_t i = 0, j = 0;
    for (;;) {
        while (i + 8 <= na && j + 8 <= nb) {
            uint64_t wa, wb;
            std::memcpy(&wa, pa + i, 8);
            std::memcpy(&wb, pb + j, 8);
            const uint64_t stop = (wa ^ wb) | ((wa | wb) & 0x8080808080808080ull);
            if (stop != 0) {
                // Every byte before the first that differs or is not ASCII is
                // one equal character.
                const size_t k = size_t(__builtin_ctzll(stop)) / 8;
                i += k;
                j += k;
                break;
            }
            i += 8;
            j += 8;
        }
        if (i == na || j == nb)
            return i == na ? (j == nb ? 0 : -1) : 1; // a proper prefix sorts first
        if (pa[i] < 0x80 && pb[j] < 0x80) {
            if (pa[i] != pb[j])
                return g_weights[pa[i]] < g_weights[pb[j]] ? -1 : 1;
            ++i;
            ++j;
            continue;
        }
        Char ca = decode(pa + i, na - i);
        Char cb = decode(pb + j, nb - j);
        if (ca.code_point != cb.code_point) {
            // Weights lie below 592 and every other code point above, so this
            // is one total order over all code points.
            if (ca.code_point < collation_table_size && cb.code_point < collation_table_size)
                return g_weights[ca.code_point] < g_weights[cb.code_point] ? -1 : 1;
            return ca.code_point < cb.code_point ? -1 : 1;
        }
        i += ca.length;
        j += cb.length;
    }
}

} // anonymous namespace

bool utf8_collate_less(StringData a, StringData b) noexcept
{
    return collate(a, b) < 0;
}

int utf8_collate_compare(StringData a, StringData b) noexcept
{
    if (const int c = collate(a, b))
        return c;
    // Text that collates equal may still differ in its bytes (overlong
    // encodings): then the bytes decide.
    const size_t n = std::min(a.size(), b.size());
    const int m = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (m != 0)
        return m < 0 ? -1 : 1;
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

uint64_t utf8_collate_prefix(StringData text) noexcept
{
    size_t offset = 0;
    return utf8_collate_prefix(text, offset);
}

uint64_t utf8_collate_prefix(StringData text, size_t& offset) noexcept
{
    // Six characters of ten bits each, the first the highest. A weighted
    // character is its weight + 1, so the end of the text (0) sorts first; any
    // other character is above every weight, and since those order by code
    // point, which ten bits cannot hold, the prefix ends with it.
    static_assert(collation_prefix_chars * collation_prefix_bits < 61, "a prefix fits below 2^60");
    constexpr unsigned chars = collation_prefix_chars, bits = collation_prefix_bits;
    constexpr uint64_t unweighted = collation_prefix_unweighted;
    static_assert(collation_table_size < unweighted, "weights and the end fit below the unweighted mark");
    auto p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    uint64_t prefix = 0;
    size_t i = offset;
    // Six plain-ASCII bytes are six weighted characters of one byte each.
    static_assert(chars == 6, "the mask below tests six bytes");
    if (n >= chars && i <= n - chars) {
        uint64_t word = 0;
        std::memcpy(&word, p + i, chars);
        if ((word & 0x808080808080ull) == 0) {
            auto weight = [&](unsigned k) { return uint64_t(g_weights[p[i + k]] + 1) << (bits * (chars - 1 - k)); };
            offset = i + chars;
            return weight(0) | weight(1) | weight(2) | weight(3) | weight(4) | weight(5);
        }
    }
    // Plain ASCII is weighed as it is met, the rest decoded.
    for (unsigned k = 0; k < chars && i < n; ++k) {
        const unsigned shift = bits * (chars - 1 - k);
        if (p[i] < 0x80) {
            prefix |= uint64_t(g_weights[p[i]] + 1) << shift;
            ++i;
            continue;
        }
        const Char c = decode(p + i, n - i);
        if (c.code_point >= collation_table_size) {
            prefix |= unweighted << shift;
            break;
        }
        prefix |= uint64_t(g_weights[c.code_point] + 1) << shift;
        i += c.length;
    }
    offset = i;
    return prefix;
}

size_t utf8_whole_chars(StringData text, size_t offset, size_t limit, size_t& chars) noexcept
{
    auto p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = offset;
    chars = 0;
    while (i < limit) {
        const size_t length = decode(p + i, n - i).length;
        if (i + length > limit)
            break;
        i += length;
        ++chars;
    }
    return i;
}

} // namespace ombix
