/*
 * Pins down how the text and byte buffers grow and what survives growth. The text buffer's
 * capacity counts the terminating zero, which its size leaves out, while the byte buffer adds no
 * such byte and is told the number of used bytes with each request. Exact capacities are compared,
 * so a changed growth rule fails here.
 */
#include "core/util/buffer.hpp"

#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

using namespace ombix::util;

TEST(StringBuffer, GrowthRule)
{
    StringBuffer buf;
    EXPECT_STREQ(buf.c_str(), "");
    buf.append("", 0);
    EXPECT_EQ(buf.capacity(), 1u);
    EXPECT_STREQ(buf.c_str(), "");

    StringBuffer b;
    b.append("abcde", 5);
    EXPECT_EQ(b.capacity(), 6u);
    b.append("f", 1);
    // Seven bytes are needed now, and doubling the old 6 gives 12.
    EXPECT_EQ(b.capacity(), 12u);
    EXPECT_STREQ(b.c_str(), "abcdef");
    b.reserve(100);
    EXPECT_EQ(b.capacity(), 101u);
    EXPECT_STREQ(b.c_str(), "abcdef");
}

TEST(StringBuffer, MatchesStringModel)
{
    std::mt19937 rng(12345);
    StringBuffer buf;
    std::string model;
    for (int i = 0; i < 2000; ++i) {
        size_t n = rng() % 40;
        std::string piece;
        for (size_t k = 0; k < n; ++k)
            piece += char('a' + rng() % 26);
        if (rng() % 50 == 0) {
            buf.clear();
            model.clear();
        }
        else if (rng() % 20 == 0) {
            // Halving the size means resize only ever shrinks here; what it would put into new
            // bytes is not compared.
            size_t s = model.size() / 2;
            buf.resize(s);
            model.resize(s);
        }
        buf.append(piece.data(), piece.size());
        model += piece;
        ASSERT_EQ(buf.size(), model.size());
        ASSERT_EQ(std::string(buf.c_str()), model);
        ASSERT_GE(buf.capacity(), buf.size() + 1);
    }
}

TEST(StringBuffer, OverflowLeavesBufferUnchanged)
{
    StringBuffer buf;
    buf.append("abc", 3);
    const size_t max = std::numeric_limits<size_t>::max();
    EXPECT_THROW(buf.append("x", max), BufferSizeOverflow);
    EXPECT_THROW(buf.append("x", max - 3), BufferSizeOverflow); // size + n == max leaves no room for the zero
    EXPECT_THROW(buf.reserve(max), BufferSizeOverflow);
    EXPECT_STREQ(buf.c_str(), "abc");
    EXPECT_EQ(buf.size(), 3u);
    EXPECT_STREQ(BufferSizeOverflow().what(), "Buffer size overflow");
}

TEST(ByteBuffer, GrowthKeepsUsedBytes)
{
    ByteBuffer buf;
    buf.reserve(0, 10);
    EXPECT_EQ(buf.capacity(), 10u);
    std::memcpy(buf.data(), "0123456789", 10);
    buf.reserve(10, 11); // half again: 15
    EXPECT_EQ(buf.capacity(), 15u);
    EXPECT_EQ(std::memcmp(buf.data(), "0123456789", 10), 0);
    buf.reserve(10, 5); // already large enough
    EXPECT_EQ(buf.capacity(), 15u);
    buf.reserve_extra(10, 100);
    EXPECT_EQ(buf.capacity(), 110u);
    EXPECT_EQ(std::memcmp(buf.data(), "0123456789", 10), 0);
    // 10 + (max - 9) is max + 1, which wraps to 0, so a plain sum would look like a tiny request
    // that already fits.
    EXPECT_THROW(buf.reserve_extra(10, std::numeric_limits<size_t>::max() - 9), BufferSizeOverflow);
    EXPECT_EQ(buf.capacity(), 110u);
}
