/*
 * Checks the names, messages and identity of the system and miscellaneous error categories,
 * including codes without a known text.
 */
#include "core/util/error_category.hpp"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

using namespace ombix::util;

TEST(ErrorCategory, NamesAndMessages)
{
    std::error_code sys = system_error_code(ENOENT);
    EXPECT_STREQ(sys.category().name(), "ombix.basic_system");
    EXPECT_EQ(sys.value(), ENOENT);
    EXPECT_EQ(sys.message(), std::strerror(ENOENT));
    // Error categories compare by address, so each code must refer to the one shared object.
    EXPECT_EQ(&sys.category(), &system_category());

    std::error_code misc = misc_error_code(1);
    EXPECT_STREQ(misc.category().name(), "quarnel.misc");
    EXPECT_EQ(misc.message(), "Unknown error");
    EXPECT_EQ(misc_error_code(2).message(), "");
    EXPECT_EQ(misc_error_code(0).message(), "");

    // Same value, different categories: different codes.
    EXPECT_NE(system_error_code(1), misc_error_code(1));
    EXPECT_EQ(system_error_code(EPIPE), system_error_code(EPIPE));
}

TEST(ErrorCategory, CodeWithoutTextGetsGenericTextWithNumber)
{
    std::string msg = system_error_code(9999).message();
    EXPECT_NE(msg, "Unknown error");
    // The wording belongs to the C library, so only the number in it is checked.
    EXPECT_NE(msg.find("9999"), std::string::npos) << msg;
}
