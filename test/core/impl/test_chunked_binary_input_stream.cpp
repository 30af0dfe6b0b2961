/*
 * Checks that ChunkedBinaryInputStream passes on a column value block by block, in place, and then
 * reports the end. A fake source serves a value by offset, read_all drains a stream into strings,
 * and the test compares these for a chunked row, a whole row, a single block and a null one.
 */
#include "core/impl/chunked_binary_input_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ombix;
using namespace ombix::_impl;

namespace {

// Row 0 is kept as three chunks, row 1 in one piece.
struct ThreeChunkSource : BinaryChunkSource {
    std::vector<std::string> chunks{"first", "second", "third"};
    std::string whole = "whole";

    // On entry pos is the offset to read, on return the offset of the next chunk, with 0 meaning
    // that the value is done. For row 0 it goes 0, 5, 11, then 0.
    BinaryData get_at(size_t row, size_t& pos) const override
    {
        if (row == 1) {
            pos = 0;
            return BinaryData(whole.data(), whole.size());
        }
        size_t start = 0;
        for (size_t i = 0; i < chunks.size(); ++i) {
            if (start == pos) {
                pos = i + 1 == chunks.size() ? 0 : start + chunks[i].size();
                return BinaryData(chunks[i].data(), chunks[i].size());
            }
            start += chunks[i].size();
        }
        ADD_FAILURE() << "read past the value";
        pos = 0;
        return BinaryData();
    }
};

std::vector<std::string> read_all(NoCopyInputStream& in)
{
    std::vector<std::string> out;
    const char* begin;
    const char* end;
    while (in.next_block(begin, end))
        out.emplace_back(begin, end);
    // Exhausted for good.
    EXPECT_FALSE(in.next_block(begin, end));
    return out;
}

} // namespace

TEST(ChunkedBinaryInputStream, HandsOutEachChunkInPlaceOnce)
{
    ThreeChunkSource source;
    ChunkedBinaryInputStream column_value(source, 0);
    EXPECT_EQ(read_all(column_value), (std::vector<std::string>{"first", "second", "third"}));
    ChunkedBinaryInputStream one_piece(source, 1);
    EXPECT_EQ(read_all(one_piece), std::vector<std::string>{"whole"});

    const std::string block = "block";
    ChunkedBinaryInputStream single(BinaryData(block.data(), block.size()));
    const char* begin;
    const char* end;
    ASSERT_TRUE(single.next_block(begin, end));
    EXPECT_EQ(begin, block.data()); // no copy
    EXPECT_EQ(end, block.data() + block.size());
    EXPECT_FALSE(single.next_block(begin, end));

    // A null block yields no block at all, not one empty block.
    ChunkedBinaryInputStream null_block{BinaryData()};
    EXPECT_TRUE(read_all(null_block).empty());
}
