/*
 * Checks the Base64 encoder, the lenient decoder and the strict test for padded text against fixed
 * vectors, malformed input and random bytes. The calls to the encoder and decoder go through the
 * helpers encode and decode, which own the buffers, so each decoding is also checked for writes
 * past its capacity. A refused input comes back as none, which differs from an empty string, the
 * valid result of decoding nothing.
 */
#include "core/util/base64.hpp"
#include "test/support/test_seed.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace ombix::util;

namespace {

std::string encode(const std::string& in)
{
    std::string out(base64_encoded_size(in.size()), '\0');
    out.resize(base64_encode(in.data(), in.size(), out.data(), out.size()));
    return out;
}

Optional<std::string> decode(const std::string& in, size_t capacity)
{
    // Guard bytes after the capacity catch writes past it.
    std::vector<char> out(capacity + 8, '#');
    auto n = base64_decode(in.data(), in.size(), out.data(), capacity);
    // Runs before the result is looked at, so a refused input must leave the guard bytes alone as
    // well.
    for (size_t i = capacity; i < out.size(); ++i)
        EXPECT_EQ(out[i], '#') << "wrote past the capacity decoding \"" << in << "\"";
    if (!n)
        return none;
    return std::string(out.data(), *n);
}

Optional<std::string> decode(const std::string& in)
{
    return decode(in, base64_decoded_size(in.size()));
}

} // anonymous namespace

TEST(Base64, Rfc4648Vectors)
{
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
        {"a", "YQ=="},
    };
    for (auto& [plain, coded] : vectors) {
        EXPECT_EQ(encode(plain), coded);
        EXPECT_EQ(decode(coded), std::string(plain)) << coded;
    }
    // The 24 bits split into 62, 63, 62, 63, the two values whose characters differ between the
    // standard and the URL-safe alphabet.
    std::string bytes = {char(0xFB), char(0xFF), char(0xBF)};
    EXPECT_EQ(encode(bytes), "+/+/");
    EXPECT_EQ(decode("-_-_"), bytes); // URL-safe alphabet
}

TEST(Base64, LenientForms)
{
    const std::pair<const char*, const char*> cases[] = {
        {"YQ", "a"},       {"YQ=", "a"},   {"YWI", "ab"},     {"YW\nJj", "abc"}, {" Y W J j ", "abc"},
        {"YQ==\n", "a"},   {"YQ= =", "a"}, {"YWJj\tYQ", "abca"},
    };
    for (auto& [coded, plain] : cases)
        EXPECT_EQ(decode(coded), std::string(plain)) << coded;
}

TEST(Base64, Malformed)
{
    const char* cases[] = {
        "YW\rJj",   // carriage return is not skipped
        "YQ==YQ==", // a value after padding
        "YWJj===",  // too much padding
        "YWJj=",    // padding after a complete group
        "=",        "==", "====",
        "Y",        // one character carries no byte
        "YWJjY",    "Y===",
        "YWJ==",    // more padding than characters missing
        "YW*j",     "YW\x80j",
    };
    for (const char* c : cases)
        EXPECT_FALSE(decode(c)) << c;
    // The explicit length keeps the zero byte in the string. A decoder that took it for the end
    // would see "YW" and return "a", since missing padding is accepted.
    EXPECT_FALSE(decode(std::string("YW\0j", 4)));
}

TEST(Base64, TrailingWhitespaceInventsNothing)
{
    // The capacity is computed from the whole text, spaces included, so there may be room for
    // extra bytes the guards would not notice; comparing the strings checks the length too.
    EXPECT_EQ(decode("YWJj  "), std::string("abc"));
    EXPECT_EQ(decode("YWJj\n\n\n"), std::string("abc"));
    EXPECT_EQ(decode("YQ\n"), std::string("a"));
}

TEST(Base64, PaddedFormIsWhatTheEncoderWrites)
{
    const std::pair<std::string, bool> cases[] = {
        {"", true},          {"YQ==", true},       {"YWI=", true},      {"YWJj", true},    {"+/+/", true},
        {"YWJjYQ==", true},  {"AQJ=", true},       // unused bits are not checked
        {"YQ", false},       {"YWI", false},       {"YQ=", false},      // padding left out or short
        {"YWJj=", false},    {"YQ===", false},     {"Y===", false},     {"====", false},   {"=", false},
        {"YQ==YQ==", false}, {"Y=Jj", false},      // padding inside
        {"-_-_", false},     {"YW*j", false},      {"YW\x80j", false}, // outside the standard alphabet
        {"hello world", false}, {"YW Jj", false},  {"YWJj\n", false},  {std::string("YW\0j", 4), false},
    };
    for (auto& [text, padded] : cases) {
        EXPECT_EQ(is_padded_base64(text.data(), text.size()), padded) << text;
        // Whatever the check takes, the decoder reads as it was written.
        if (padded) {
            // "AQJ=" holds the bytes 1 and 2 plus two leftover bits, 01. Decoding drops them and
            // encoding writes zeros there, which turns J (9) into I (8).
            EXPECT_EQ(encode(*decode(text)), text == "AQJ=" ? "AQI=" : text);
        }
    }
}

// Each refused case is one byte short, and the accepted ones fit exactly, so an error by one in
// either direction shows. Output that does not fit is refused, not cut off.
TEST(Base64, NeverWritesPastCapacity)
{
    EXPECT_FALSE(decode("YWJj", 2));
    EXPECT_FALSE(decode("YWJjYQ", 3));
    EXPECT_FALSE(decode("YWI=", 1));
    EXPECT_EQ(decode("YWJjYQ", 4), std::string("abca"));
    EXPECT_EQ(decode("YWJj", 3), std::string("abc"));
    EXPECT_EQ(decode("", 0), std::string());
}

TEST(Base64, RoundTripRandom)
{
    unsigned seed = ombix::test::test_seed();
    // Puts the seed into failure messages, as the same seed gives the same inputs again.
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    for (int i = 0; i < 500; ++i) {
        std::string in(rng() % 64, '\0');
        for (char& c : in)
            c = char(rng());
        std::string coded = encode(in);
        ASSERT_EQ(coded.size() % 4, 0u);
        // The capacity is the exact input length, from 0 to 63 bytes, so the decoder may not ask
        // for spare room.
        ASSERT_EQ(decode(coded, in.size()), in);
        // Without padding the same bytes come back.
        while (!coded.empty() && coded.back() == '=')
            coded.pop_back();
        ASSERT_EQ(decode(coded, in.size()), in);
    }
}
