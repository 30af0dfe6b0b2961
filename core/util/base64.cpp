/*
 * Converts bytes to Base64 text and back, and checks whether text has the encoder's own form. One
 * alphabet string serves both directions: the encoder indexes it, while the decoder and the form
 * check use a lookup table inverted from it at compile time. The decoder gathers four 6-bit values
 * in an accumulator, writes three bytes, and settles a short last group after its loop.
 */
#include "core/util/base64.hpp"

#include "core/util/assert.hpp"

#include <cstdint>

namespace ombix {
namespace util {

namespace {

constexpr char g_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The markers lie above 63, so they cannot be mistaken for a 6-bit value.
enum : uint8_t { invalid = 0xFF, padding = 0xFE, skipped = 0xFD };

struct DecodeTable {
    uint8_t value[256];
    constexpr DecodeTable()
        : value{}
    {
        // Goes first, so that every byte not assigned below stays invalid.
        for (int i = 0; i < 256; ++i)
            value[i] = invalid;
        for (uint8_t i = 0; i < 64; ++i)
            value[uint8_t(g_alphabet[i])] = i;
        value[uint8_t('-')] = 62; // the URL-safe alphabet is accepted too
        value[uint8_t('_')] = 63;
        value[uint8_t('=')] = padding;
        value[9] = skipped;
        value[10] = skipped;
        value[32] = skipped;
    }
};

constexpr DecodeTable g_decode;

} // anonymous namespace

size_t base64_encode(const char* in, size_t in_size, char* out, size_t out_capacity) noexcept
{
    const size_t out_size = base64_encoded_size(in_size);
    OMBIX_ASSERT(out_capacity >= out_size);
    auto p = reinterpret_cast<const unsigned char*>(in);
    size_t o = 0;
    for (size_t i = 0; i < in_size; i += 3) {
        size_t left = in_size - i;
        uint32_t group = uint32_t(p[i]) << 16;
        if (left > 1)
            group |= uint32_t(p[i + 1]) << 8;
        if (left > 2)
            group |= p[i + 2];
        out[o++] = g_alphabet[(group >> 18) & 63];
        out[o++] = g_alphabet[(group >> 12) & 63];
        // A missing byte counts as zero bits and its character becomes "=": the single byte 0x41
        // makes group 0x410000, hence "QQ==".
        out[o++] = left > 1 ? g_alphabet[(group >> 6) & 63] : '=';
        out[o++] = left > 2 ? g_alphabet[group & 63] : '=';
    }
    return o;
}

Optional<size_t> base64_decode(const char* in, size_t in_size, char* out, size_t out_capacity) noexcept
{
    uint32_t acc = 0;
    size_t group = 0; // value characters in the current group
    size_t pad = 0;
    size_t o = 0;
    for (size_t i = 0; i < in_size; ++i) {
        uint8_t v = g_decode.value[static_cast<unsigned char>(in[i])];
        if (v == skipped)
            continue;
        if (v == padding) {
            ++pad;
            continue;
        }
        if (v == invalid || pad > 0)
            return none;
        acc = (acc << 6) | v;
        if (++group == 4) {
            // o never exceeds out_capacity, so the subtraction cannot wrap.
            if (out_capacity - o < 3)
                return none;
            out[o++] = char(acc >> 16);
            out[o++] = char(acc >> 8);
            out[o++] = char(acc);
            acc = 0;
            group = 0;
        }
    }
    // The last group decides the tail: 2 characters carry one byte, 3 carry
    // two. Padding may be left out, but never stands where no character is
    // missing, and a lone character carries no byte.
    if (group == 0)
        return pad == 0 ? Optional<size_t>(o) : none;
    if (group == 1 || pad > 4 - group)
        return none;
    size_t tail = group - 1;
    if (out_capacity - o < tail)
        return none;
    if (group == 2) {
        out[o++] = char(acc >> 4);
    }
    else {
        // Three characters hold 18 bits, the lowest two unused: "QUI" makes acc 66824, and the
        // shifts by 10 and 2 yield 0x41 and 0x42.
        out[o++] = char(acc >> 10);
        out[o++] = char(acc >> 2);
    }
    return o;
}

bool is_padded_base64(const char* in, size_t in_size) noexcept
{
    if (in_size % 4 != 0)
        return false;
    size_t pad = 0;
    if (in_size > 0 && in[in_size - 1] == '=')
        pad = in_size > 1 && in[in_size - 2] == '=' ? 2 : 1;
    for (size_t i = 0; i < in_size - pad; ++i) {
        const char c = in[i];
        // The table gives "-" and "_" ordinary values, so they are refused by name; an "=" before
        // the tail fails because its marker is above 63.
        if (c == '-' || c == '_' || g_decode.value[static_cast<unsigned char>(c)] >= 64)
            return false;
    }
    return true;
}

} // namespace util
} // namespace ombix
