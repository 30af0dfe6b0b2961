/*
 * Checks the numbers, texts and category names of the sync error codes at the edges of their
 * ranges, and that the same number in the two categories stays two different errors.
 */
#include "sync/client/client_error.hpp"
#include "sync/client/protocol_error.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace ombix::sync;

TEST(SyncErrorCodes, ProtocolErrorMessagesCoverExactlyTheKnownRanges)
{
    // The loop starts below the first range and ends past the second, so the neighbours 99, 114,
    // 199 and 217 are covered: the lookup gives null there and the category falls back to "Unknown
    // error".
    for (int value = -1; value <= 301; ++value) {
        const bool known = (value >= 100 && value <= 113) || (value >= 200 && value <= 216);
        EXPECT_EQ(get_protocol_error_message(value) != nullptr, known) << value;
        const std::string text = protocol_error_category().message(value);
        EXPECT_EQ(text == "Unknown error", !known) << value;
    }
    EXPECT_STREQ(get_protocol_error_message(113), "Bad changesets");
    EXPECT_STREQ(get_protocol_error_message(216), "Bad origin file identifier (UPLOAD)");
    EXPECT_EQ(std::error_code(ProtocolError::token_expired).message(), "Access token expired");
    EXPECT_TRUE(is_session_level_error(200));
    EXPECT_FALSE(is_session_level_error(113));
}

TEST(SyncErrorCodes, ClientErrorMessagesAndCategories)
{
    // 99 and 123 lie just outside the client's codes, whose first and last are 100 and 122.
    EXPECT_EQ(client_error_category().message(99), "Unknown error");
    EXPECT_EQ(client_error_category().message(123), "Unknown error");
    EXPECT_EQ(client_error_category().message(100), "Connection closed (no error)");
    EXPECT_EQ(client_error_category().message(122), "Bad timestamp (PONG)");
    // Two codes sharing one text could not be told apart in a log.
    EXPECT_NE(std::error_code(Client::Error::bad_progress).message(),
              std::error_code(Client::Error::bad_changeset_header_syntax).message());
    EXPECT_STREQ(client_error_category().name(), "ombix::sync::Client::Error");
    EXPECT_STREQ(protocol_error_category().name(), "ombix::sync::ProtocolError");

    // The category decides: 202 of the client's errors is not an expired token.
    const std::error_code client_202(202, client_error_category());
    EXPECT_NE(client_202, std::error_code(ProtocolError::token_expired));
    EXPECT_EQ(std::error_code(202, protocol_error_category()), std::error_code(ProtocolError::token_expired));
}
