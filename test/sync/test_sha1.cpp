/*
 * Computes SHA-1 digests of an empty, a three-byte, a sentence-long and a million-byte input and
 * compares them, as lowercase hex text, with known results.
 */
#include "sync/sha1.hpp"

#include <string>

#include <gtest/gtest.h>

using namespace ombix;

TEST(Sha1, MatchesKnownDigests)
{
    const struct {
        std::string input;
        const char* hex;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) {
        unsigned char digest[20];
        sync::sha1(reinterpret_cast<const unsigned char*>(c.input.data()), c.input.size(), digest);
        std::string hex;
        for (unsigned char b : digest) {
            static const char digits[] = "0123456789abcdef";
            // The high half goes first: byte 0xda gives "d" (13), then "a" (10).
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        EXPECT_EQ(hex, c.hex) << c.input.size() << " bytes";
    }
}
