/*
 * Tests a binary value that reads the same way whether it is held in one piece or fetched chunk by
 * chunk from a column. A fake column serves the chunks, and the value's size, range copies, stream
 * output and full copy are checked against the joined bytes. Null and empty are kept apart, though
 * both have size 0. A few hex formatting checks follow at the end.
 */
#include "core/util/chunked_binary.hpp"
#include "core/util/hex_text.hpp"
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace ombix;

namespace {

// Row r's value is rows[r] cut into chunks; a row with one chunk is a value
// kept in one piece. A null chunk list entry stands for a null value.
struct FakeColumn : BinaryChunkSource {
    std::vector<std::vector<std::string>> rows;
    std::vector<bool> null_rows;

    // Returns the chunk that starts at pos and moves pos to the next chunk's start, or to 0 after
    // the last one. For "abcd", "efgh", "ij" the calls see pos 0, 4 and 8, and the third sets it
    // back to 0.
    BinaryData get_at(size_t row, size_t& pos) const override
    {
        // null_rows may be shorter than rows; rows past its end are not null.
        if (null_rows.size() > row && null_rows[row]) {
            pos = 0;
            return BinaryData();
        }
        size_t start = 0;
        const auto& chunks = rows[row];
        for (size_t i = 0; i < chunks.size(); ++i) {
            if (start == pos) {
                pos = (i + 1 == chunks.size()) ? 0 : start + chunks[i].size();
                return BinaryData(chunks[i].data(), chunks[i].size());
            }
            start += chunks[i].size();
        }
        // Reached for a row without chunks, or when pos is not the start of a chunk; pos 0 ends
        // the caller's loop.
        pos = 0;
        return BinaryData("", 0);
    }
};

} // namespace

TEST(ChunkedBinaryValue, SingleForm)
{
    ChunkedBinaryValue null_value{BinaryData()};
    EXPECT_EQ(null_value.size(), 0u);
    EXPECT_TRUE(null_value.is_null());
    EXPECT_TRUE(null_value.first_chunk().is_null());
    std::ostringstream out;
    null_value.write_to_stream(out);
    EXPECT_EQ(out.str(), "");

    ChunkedBinaryValue empty{BinaryData("", 0)};
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_FALSE(empty.is_null());

    ChunkedBinaryValue abc{BinaryData("abc", 3)};
    EXPECT_EQ(abc.size(), 3u);
    EXPECT_EQ(abc.size(), 3u); // reading never advances the value itself
    char buf[2];
    EXPECT_EQ(abc.copy_range_to(buf, 2, 1), 2u);
    EXPECT_EQ(std::string(buf, 2), "bc");
}

TEST(ChunkedBinaryValue, ChunkedForm)
{
    FakeColumn col;
    col.rows = {{"abcd", "efgh", "ij"}, {"whole"}, {}};
    col.null_rows = {false, false, true};
    ChunkedBinaryValue v(col, 0);
    EXPECT_EQ(v.size(), 10u);
    EXPECT_FALSE(v.is_null());
    EXPECT_EQ(std::string(v.first_chunk().data(), v.first_chunk().size()), "abcd");

    char buf[8];
    // The window crosses a chunk border: one byte comes from "abcd" and four from "efgh".
    EXPECT_EQ(v.copy_range_to(buf, 5, 3), 5u);
    EXPECT_EQ(std::string(buf, 5), "defgh");
    // Only 4 bytes remain after offset 6, so the copy is cut short and the count says so.
    EXPECT_EQ(v.copy_range_to(buf, 8, 6), 4u);
    EXPECT_EQ(std::string(buf, 4), "ghij");
    EXPECT_EQ(v.copy_range_to(buf, 8, 10), 0u);

    std::ostringstream out;
    v.write_to_stream(out);
    EXPECT_EQ(out.str(), "abcdefghij");

    // copy_all is given the owning pointer, so it can replace this one-byte array with one that
    // holds all 10 bytes.
    std::unique_ptr<char[]> all(new char[1]);
    EXPECT_EQ(v.copy_all(all), 10u);
    EXPECT_EQ(std::string(all.get(), 10), "abcdefghij");

    ChunkedBinaryValue whole(col, 1);
    EXPECT_EQ(whole.size(), 5u);
    EXPECT_TRUE(ChunkedBinaryValue(col, 2).is_null());
    EXPECT_EQ(ChunkedBinaryValue(col, 2).size(), 0u);
}

// Every (offset, length) window of randomly cut values copies the model's bytes.
TEST(ChunkedBinaryValue, CopyRangeMatchesModel)
{
    const unsigned seed = ombix::test::test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 20; ++round) {
        FakeColumn col;
        std::string model;
        std::vector<std::string> chunks;
        const int n = 1 + int(rng() % 5);
        for (int i = 0; i < n; ++i) {
            // Chunks have at least one byte: an empty one would leave pos where it was in the fake
            // column, and a reader would never get past it.
            std::string c(1 + rng() % 7, '\0');
            for (char& ch : c)
                ch = char(rng());
            model += c;
            chunks.push_back(c);
        }
        col.rows = {chunks};
        ChunkedBinaryValue v(col, 0);
        ASSERT_EQ(v.size(), model.size());
        // The offset may equal the size, which gives an empty window; one step further and the
        // model's substr would throw.
        for (size_t off = 0; off <= model.size(); ++off) {
            for (size_t len = 0; len <= model.size() + 1; ++len) {
                std::string buf(len, '?');
                const size_t got = v.copy_range_to(buf.data(), len, off);
                const std::string want = model.substr(off, len);
                ASSERT_EQ(got, want.size());
                ASSERT_EQ(buf.substr(0, got), want) << off << " " << len;
            }
        }
    }
}

TEST(HexText, Formats)
{
    EXPECT_EQ(util::hex_text("\x01\xAB\x00", 3, " ", -1), "01 AB 00");
    // The last argument is the least number of digits per byte, padded with zeros; -1 gives two
    // digits, and 1 still prints 0x10 in full.
    EXPECT_EQ(util::hex_text("\xFF", 1, " ", 4), "00FF");
    EXPECT_EQ(util::hex_text("", 0, " ", -1), "");
    EXPECT_EQ(util::hex_text("\x0F\x10", 2, ":", 1), "F:10");
}
