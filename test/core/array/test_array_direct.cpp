/*
 * Checks how set_direct and get_direct pack integers of 1 to 64 bits, and which range each width
 * can hold.
 */
#include "core/array/array_direct.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace ombix;

// Byte-exact packing: the file format depends on where each element's bits land.
TEST(ArrayDirect, PackingIsByteExact)
{
    struct Case {
        size_t width;
        std::vector<int64_t> values;
        std::vector<uint8_t> bytes;
    };
    // Elements fill a byte from its lowest bits up: at width 2 the values 1, 2, 3, 0 give 1 + (2
    // << 2) + (3 << 4) = 0x39. Wider elements store their low byte first.
    const Case cases[] = {
        {1, {1, 0, 0, 0, 0, 0, 0, 1}, {0x81}},
        {2, {1, 2, 3, 0}, {0x39}},
        {4, {0xA, 0x5, 0xF}, {0x5A, 0x0F}},
        {8, {-1, 127, -128}, {0xFF, 0x7F, 0x80}},
        {16, {-2, 0x1234}, {0xFE, 0xFF, 0x34, 0x12}},
        {32, {INT32_MIN}, {0x00, 0x00, 0x00, 0x80}},
        {64, {INT64_MAX}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const Case& c : cases) {
        std::vector<char> data(16, 0);
        for (size_t i = 0; i < c.values.size(); ++i)
            set_direct(data.data(), c.width, i, c.values[i]);
        for (size_t i = 0; i < c.bytes.size(); ++i)
            EXPECT_EQ(uint8_t(data[i]), c.bytes[i]) << "width " << c.width << " byte " << i;
        for (size_t i = 0; i < c.values.size(); ++i)
            EXPECT_EQ(get_direct(data.data(), c.width, i), c.values[i]) << "width " << c.width;
    }
}

TEST(ArrayDirect, SetLeavesNeighboursAlone)
{
    for (size_t width : {1, 2, 4}) {
        std::vector<char> data(8, char(0xFF));
        // All bits start as ones, so a write that spills over shows up as a neighbour below its
        // maximum. At width 4, element 3 is the high half of byte 1, which turns from 0xFF into
        // 0x0F.
        set_direct(data.data(), width, 3, 0);
        for (size_t i = 0; i < 64 / width; ++i)
            EXPECT_EQ(get_direct(data.data(), width, i), i == 3 ? 0 : ubound_for_width(width)) << width;
    }
}

// Widths below 8 are unsigned and those from 8 up are signed; width 0 can hold only 0.
TEST(ArrayDirect, Bounds)
{
    const struct {
        size_t width;
        int64_t lower, upper;
    } cases[] = {{0, 0, 0},           {1, 0, 1},
                 {2, 0, 3},           {4, 0, 15},
                 {8, -128, 127},      {16, -32768, 32767},
                 {32, INT32_MIN, INT32_MAX}, {64, INT64_MIN, INT64_MAX}};
    for (auto c : cases) {
        EXPECT_EQ(lbound_for_width(c.width), c.lower);
        EXPECT_EQ(ubound_for_width(c.width), c.upper);
    }
}
