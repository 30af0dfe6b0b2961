/*
 * Tests compressing into and decompressing from memory buffers in zlib format, with an arena
 * supplying the compressor's working memory. Data goes through allocate_and_compress, which grows
 * the output vector and returns the number of bytes used, and comes back through decompress, which
 * must be told the exact original size. Further tests cover the error codes and their messages,
 * buffer growth, damaged streams and the arena's own allocation rules.
 */
#include "core/util/net/compression.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace test_compression {

using namespace ombix::util::compression;

namespace {

// Compressible but not trivial: words from a small vocabulary.
std::string sample(size_t size, unsigned seed = 1)
{
    static const char* const words[] = {"table ", "column ", "link ", "instruction ", "changeset ", "42 "};
    std::mt19937 random(seed);
    std::string out;
    while (out.size() < size)
        out += words[random() % 6];
    // The loop stops at or past the wanted size, so the last word may be cut.
    out.resize(size);
    return out;
}

std::vector<char> deflated(const std::string& in)
{
    CompressMemoryArena arena;
    std::vector<char> out;
    const size_t n = allocate_and_compress(arena, in.data(), in.size(), out);
    // The vector can be larger than the stream, so it is trimmed to the bytes really used;
    // decompress rejects extra bytes at the end.
    out.resize(n);
    return out;
}

} // namespace

TEST(Compression, CategoryMessages)
{
    EXPECT_STREQ(make_error_code(error::out_of_memory).category().name(), "ombix::util::compression::error");
    const char* const messages[] = {"Out of memory",      "Compression buffer too small",
                                    "Compression error",  "Corrupt input data",
                                    "Decompressed data size not equal to expected size", "Decompression error"};
    // The codes start at 1, since 0 in a std::error_code means success; hence the i - 1.
    for (int i = 1; i <= 6; ++i)
        EXPECT_EQ(make_error_code(error(i)).message(), messages[i - 1]);
}

TEST(Compression, RoundTripsThroughTheArena)
{
    for (size_t size : {size_t(0), size_t(1), size_t(1000), size_t(300000)}) {
        const std::string in = sample(size);
        const std::vector<char> z = deflated(in);
        std::string back(size, '\0');
        EXPECT_FALSE(decompress(z.data(), z.size(), &back[0], back.size())) << size;
        EXPECT_EQ(back, in);
        // Interoperable with zlib's own one-shot inflate.
        std::vector<unsigned char> check(size + 1);
        // uncompress takes the buffer's capacity here and replaces it with the number of bytes
        // written. The spare byte in `check` would reveal output that is one byte too long.
        uLongf check_size = uLongf(check.size());
        ASSERT_EQ(uncompress(check.data(), &check_size, reinterpret_cast<const Bytef*>(z.data()), uLong(z.size())),
                  Z_OK);
        EXPECT_EQ(check_size, size);
    }
}

TEST(Compression, AllocateAndCompressGrowsArenaAndVector)
{
    CompressMemoryArena arena;
    std::vector<char> out;
    // An empty input gives an empty zlib stream in the initial 256 bytes.
    const size_t empty = allocate_and_compress(arena, "", 0, out);
    EXPECT_EQ(out.size(), 256u);
    EXPECT_GT(empty, 0u);
    EXPECT_LT(empty, 16u);
    EXPECT_GE(arena.size(), size_t(256 * 1024));
    const size_t arena_after_first = arena.size();

    // Incompressible data needs more than the input's size: the vector doubles.
    std::string noise(5000, '\0');
    std::mt19937 random(7);
    for (char& c : noise)
        c = char(random());
    // Random bytes do not shrink, so doubling from 256 has to pass 4096 and reach at least 8192 to
    // hold 5000 of them.
    const size_t n = allocate_and_compress(arena, noise.data(), noise.size(), out);
    EXPECT_GE(out.size(), size_t(8192));
    EXPECT_EQ(out.size() & (out.size() - 1), 0u); // doubled from 256
    EXPECT_EQ(arena.size(), arena_after_first);   // reused, not regrown
    std::string back(noise.size(), '\0');
    // The input length is n, not out.size(), because the vector is longer than the stream.
    EXPECT_FALSE(decompress(out.data(), n, &back[0], back.size()));
    EXPECT_EQ(back, noise);
}

TEST(Compression, CompressErrors)
{
    const std::string in = sample(4096);
    std::vector<char> out(in.size() * 2);
    size_t n = 0;

    CompressMemoryArena fresh;
    // An arena that was never resized has no room, so the first request for working memory fails.
    EXPECT_EQ(compress(in.data(), in.size(), out.data(), out.size(), n, 1, &fresh), error::out_of_memory);

    // Below zlib's bound: refused without writing.
    std::vector<char> small(64, 'q');
    // The 'q' filling makes any write to the refused buffer visible in the next check.
    EXPECT_EQ(compress(in.data(), in.size(), small.data(), small.size(), n), error::compress_buffer_too_small);
    EXPECT_EQ(small, std::vector<char>(64, 'q'));

    // zlib's levels go up to 9, so 42 is rejected while 9 in the next call works.
    EXPECT_EQ(compress(in.data(), in.size(), out.data(), out.size(), n, 42), error::compress_error);
    EXPECT_FALSE(compress(in.data(), in.size(), out.data(), out.size(), n, 9));
}

TEST(Compression, DecompressErrors)
{
    const std::string in = sample(20000, 3);
    const std::vector<char> z = deflated(in);
    // One byte more than the original, so that the "one byte larger" case has real memory behind
    // its size.
    std::string out(in.size() + 1, '\0');
    // `expected` lists the acceptable codes, and a case passes if any one of them is returned.
    struct Case {
        const char* what;
        std::vector<char> input;
        size_t out_size;
        std::vector<std::error_code> expected;
    };
    std::vector<char> flipped = z;
    // Damage in the middle may break the stream or merely change what it decodes to, so two
    // outcomes are accepted for this case.
    flipped[z.size() / 2] ^= 0x55;
    std::vector<char> bad_trailer = z;
    // A zlib stream ends with its Adler-32 checksum, so changing the last byte leaves the
    // compressed data intact and only the checksum wrong.
    bad_trailer.back() ^= 1;
    std::vector<char> bad_header = z;
    bad_header[0] ^= 0xff;
    std::vector<char> truncated(z.begin(), z.end() - 10);
    std::vector<char> trailing = z;
    trailing.push_back('x');
    const std::vector<Case> cases = {
        {"one byte larger", z, in.size() + 1, {error::incorrect_decompressed_size}},
        {"one byte smaller", z, in.size() - 1, {error::incorrect_decompressed_size}},
        {"flipped data", flipped, in.size(), {error::corrupt_input, error::incorrect_decompressed_size}},
        {"bad adler-32", bad_trailer, in.size(), {error::corrupt_input}},
        {"bad header", bad_header, in.size(), {error::incorrect_decompressed_size}},
        {"truncated", truncated, in.size(), {error::incorrect_decompressed_size}},
        {"trailing byte", trailing, in.size(), {error::incorrect_decompressed_size}},
        {"empty", {}, in.size(), {error::incorrect_decompressed_size}},
    };
    for (const Case& c : cases) {
        const std::error_code ec = decompress(c.input.data(), c.input.size(), &out[0], c.out_size);
        bool matched = false;
        for (const std::error_code& e : c.expected)
            matched = matched || ec == e;
        EXPECT_TRUE(matched) << c.what << ": " << ec.message();
    }
}

TEST(Compression, ArenaAlignsAndRefusesWhenFull)
{
    CompressMemoryArena arena;
    // A new arena has size 0 and refuses even one byte until it is resized.
    EXPECT_EQ(arena.alloc(1), nullptr);
    arena.resize(64);
    char* a = static_cast<char*>(arena.alloc(3));
    char* b = static_cast<char*>(arena.alloc(8));
    ASSERT_TRUE(a && b);
    // The 3 bytes of `a` are followed by padding, so `b` starts at offset 8 and 16 of the 64 bytes
    // are in use.
    EXPECT_EQ(b - a, 8);
    // A refused request must not use anything up: the 48 bytes still left are handed out by the
    // next call, after which the arena is full.
    EXPECT_EQ(arena.alloc(64), nullptr);
    EXPECT_NE(arena.alloc(48), nullptr);
    EXPECT_EQ(arena.alloc(1), nullptr);
    // The largest possible size must be refused too, not wrap around to a small number when it is
    // rounded or added.
    EXPECT_EQ(arena.alloc(size_t(-1)), nullptr);
    arena.reset();
    // After reset the whole block is available again from the same start address.
    EXPECT_EQ(arena.alloc(64), a);
}

} // namespace test_compression
