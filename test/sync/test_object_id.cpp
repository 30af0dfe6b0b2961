/*
 * Pins down the text form of object identifiers, how it is parsed and how identifiers are ordered.
 * One test writes and reads back the same pairs, one feeds the parser text it must refuse, and one
 * compares pairs directly.
 */
#include "sync/object_id.hpp"

#include "test/support/message_of.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

using namespace ombix;

TEST(ObjectID, TextFormPadsToFourDigitsAndReadsBack)
{
    const struct {
        ObjectID id;
        const char* text;
    } cases[] = {
        {ObjectID(0, 0), "{0000-0000}"},
        {ObjectID(0, 5), "{0000-0005}"},
        {ObjectID(0x12345, 1), "{12345-0001}"},
        {ObjectID(0xabcd, 0xffffffffffffffff), "{abcd-ffffffffffffffff}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.id.to_string(), c.text);
        EXPECT_EQ(ObjectID::from_string(c.text), c.id) << c.text;
    }
    // Reading needs no padding and takes capital digits, but writing pads and uses lower case, so
    // {ABCD-1} comes back as {abcd-0001}.
    EXPECT_EQ(ObjectID::from_string("{0-0}"), ObjectID(0, 0));
    EXPECT_EQ(ObjectID::from_string("{ABCD-1}"), ObjectID::from_string("{abcd-1}"));
    EXPECT_EQ(ObjectID::from_string("{ABCD-1}").to_string(), "{abcd-0001}");
}

TEST(ObjectID, MalformedTextIsRefused)
{
    // Seventeen digits in either half are one more than 64 bits can hold.
    for (const char* text : {"{-1}", "{1-}", "{12}", "1-2", "{1-2-3}", "{1-g}", "{11111111111111111-1}",
                             "{1-11111111111111111}", "", "{}", "{1 -2}", "[1-2]", "{1-2}x"}) {
        EXPECT_EQ(test::message_of<std::invalid_argument>([&] { ObjectID::from_string(text); }),
                  "Invalid object ID.")
            << text;
    }
}

TEST(ObjectID, OrdersByHiThenLo)
{
    EXPECT_LT(ObjectID(0, 9), ObjectID(1, 0));
    EXPECT_LT(ObjectID(1, 0), ObjectID(1, 1));
    EXPECT_FALSE(ObjectID(1, 1) < ObjectID(1, 1));
    EXPECT_NE(ObjectID(1, 2), ObjectID(2, 1));
}
