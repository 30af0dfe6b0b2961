/*
 * Exercises a read-only stream buffer laid over the caller's memory, first directly and then
 * through an input stream. set_buffer takes the range as a begin and an end pointer, and reads,
 * put-backs and seeks move one position inside it. Expectations are chained: each starts from the
 * position the one before left, so inserting or reordering a step changes what later ones see.
 */
#include "core/util/memory_stream.hpp"

#include <string>

#include <gtest/gtest.h>

using namespace ombix::util;

namespace {
using traits = std::char_traits<char>;
const std::ios_base::openmode in = std::ios_base::in;
} // anonymous namespace

TEST(MemoryStream, ReadsAndPutsBack)
{
    // Where char is signed, char(200) is -56, so this byte shows whether values pass through
    // unsigned char as the stream buffer interface requires.
    const char data[] = {'a', 'b', char(200)};
    MemoryInputStreambuf buf;
    buf.set_buffer(data, data + 3);
    EXPECT_EQ(buf.in_avail(), 3);
    EXPECT_EQ(buf.sgetc(), 'a'); // underflow does not advance
    EXPECT_EQ(buf.sbumpc(), 'a');
    EXPECT_EQ(buf.sbumpc(), 'b');
    EXPECT_EQ(buf.sbumpc(), 200); // bytes come back unsigned
    EXPECT_EQ(buf.sbumpc(), traits::eof());
    EXPECT_EQ(buf.sputbackc(char(200)), 200);
    // The position is 2 here and the byte before it is 'b'. The failed put-back leaves the
    // position alone, so the next sungetc still gives 'b'.
    EXPECT_EQ(buf.sputbackc('x'), traits::eof()); // not the byte before
    EXPECT_EQ(buf.sungetc(), 'b');
    EXPECT_EQ(buf.sungetc(), 'a');
    EXPECT_EQ(buf.sungetc(), traits::eof()); // at the beginning
    EXPECT_EQ(buf.sputc('z'), traits::eof()); // read-only
}

TEST(MemoryStream, Seeking)
{
    const char data[] = "0123456789";
    MemoryInputStreambuf buf;
    // Ten characters, which leaves the terminating null of the literal outside the range.
    buf.set_buffer(data, data + 10);
    const auto failed = std::streampos(std::streamoff(-1));
    struct Case {
        std::streamoff off;
        std::ios_base::seekdir dir;
        std::streamoff expected; // -1: fails, position unchanged
    };
    // Run in order: 3, then 3 + 2 = 5, then 5 - 5 = 0. Position 10, the end itself, is accepted,
    // while 11 and -1 are not.
    const Case cases[] = {
        {3, std::ios_base::beg, 3},   {2, std::ios_base::cur, 5},  {-5, std::ios_base::cur, 0},
        {-1, std::ios_base::cur, -1}, {0, std::ios_base::end, 10}, {1, std::ios_base::end, -1},
        {-10, std::ios_base::end, 0}, {11, std::ios_base::beg, -1}, {10, std::ios_base::beg, 10},
        {-11, std::ios_base::end, -1},
    };
    std::streamoff pos = 0;
    for (const Case& c : cases) {
        std::streampos r = buf.pubseekoff(c.off, c.dir, in);
        if (c.expected < 0) {
            EXPECT_EQ(r, failed) << c.off;
        }
        else {
            EXPECT_EQ(std::streamoff(r), c.expected) << c.off;
            pos = c.expected;
        }
        EXPECT_EQ(buf.get_curr(), data + pos);
    }
    EXPECT_EQ(buf.sbumpc(), traits::eof()); // at the end
    // Only the input side can seek; the generic default asks for both.
    EXPECT_EQ(buf.pubseekoff(0, std::ios_base::beg), failed);
    EXPECT_EQ(buf.pubseekpos(2), failed);
    EXPECT_EQ(buf.pubseekpos(2, in), std::streampos(2));
    EXPECT_EQ(buf.sbumpc(), '2');
    EXPECT_EQ(buf.pubseekpos(11, in), failed);
    EXPECT_EQ(buf.pubseekpos(10, in), std::streampos(10));
}

TEST(MemoryStream, IstreamOverRange)
{
    const std::string text = "12 34 word";
    MemoryInputStream stream;
    stream.set_buffer(text.data(), text.data() + text.size());
    int a = 0, b = 0;
    std::string w;
    stream >> a >> b >> w;
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 34);
    EXPECT_EQ(w, "word");
    char tail[4];
    EXPECT_FALSE(stream.read(tail, 1));
    // The reads above left the stream in a failed state, so this read can deliver its 2 bytes only
    // because set_buffer clears that state too.
    stream.set_buffer(text.data(), text.data() + 2);
    EXPECT_EQ(stream.read(tail, 4).gcount(), 2);
}
