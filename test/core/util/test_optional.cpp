/*
 * Checks how an optional holds, loses and compares a value, with absence written as util::none, as
 * null() or by default construction.
 */
#include "core/util/null.hpp"
#include "core/util/optional.hpp"

#include <string>

#include <gtest/gtest.h>

using namespace ombix;
using util::Optional;

TEST(Optional, ValueAndAbsence)
{
    Optional<int64_t> a, b = 5, c = util::none, d = null();
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    EXPECT_FALSE(c);
    EXPECT_FALSE(d);
    EXPECT_EQ(b.value(), 5);
    EXPECT_EQ(a.value_or(7), 7);
    try {
        a.value();
        FAIL();
    }
    catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "bad optional access");
    }
    // The overload of value() for temporaries has to check for absence as well.
    EXPECT_THROW(std::move(c).value(), util::BadOptionalAccess);
    a = 3;
    EXPECT_EQ(*a, 3);
    a = util::none;
    EXPECT_FALSE(a.has_value());
    Optional<std::string> s = std::string("x");
    EXPECT_EQ(s->size(), 1u);
}

TEST(Optional, Comparisons)
{
    Optional<int> none, one = 1, two = 2;
    EXPECT_EQ(none, util::none);
    EXPECT_NE(one, util::none);
    EXPECT_EQ(one, 1);
    EXPECT_NE(none, 1);
    EXPECT_EQ(1, one);
    EXPECT_EQ(one, Optional<int>(1));
    EXPECT_NE(one, two);
    EXPECT_NE(none, one);
    // An absent value orders before a present one, so the reverse comparison below is false.
    EXPECT_TRUE(none < one);
    EXPECT_TRUE(one < two);
    EXPECT_FALSE(one < none);
    // Converts between optionals of different element types and keeps the value.
    Optional<int64_t> widened = one;
    EXPECT_EQ(widened, int64_t(1));
}
