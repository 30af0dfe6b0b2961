/*
 * Checks the texts and comparisons of the network error categories. Codes from the network, SSL
 * and SecureTransport categories are built and compared with their expected name and message. A
 * second test checks that a platform certificate failure can be recognised through the portable
 * SSL error.
 */
#include "core/util/net/network_error.hpp"

#include <gtest/gtest.h>

namespace test_network_error {

using namespace ombix::util::network;

TEST(NetworkError, CategoryNamesAndMessages)
{
    struct Case {
        std::error_code code;
        const char* name;
        std::string message;
    };
    // Needed to build codes from raw numbers. The values 0 and 10 have no message in this category
    // and give an empty text, while the SSL and SecureTransport categories put the unknown number
    // into theirs.
    const std::error_category& net = network_error_category();
    const Case cases[] = {
        {make_error_code(error::end_of_input), "ombix.network", "End of input"},
        {make_error_code(error::delimiter_not_found), "ombix.network", "Delimiter not found"},
        {make_error_code(error::host_not_found), "ombix.network", "Host not found (authoritative)"},
        {make_error_code(error::host_not_found_try_again), "ombix.network", "Host not found (non-authoritative)"},
        {make_error_code(error::no_data), "ombix.network",
         "The query is valid but does not have associated address data"},
        {make_error_code(error::no_recovery), "ombix.network", "A non-recoverable error occurred"},
        {make_error_code(error::service_not_found), "ombix.network",
         "The service is not supported for the given socket type"},
        {make_error_code(error::socket_type_not_supported), "ombix.network", "The socket type is not supported"},
        {make_error_code(error::premature_end_of_input), "ombix.network", "Premature end of input"},
        {std::error_code(0, net), "ombix.network", ""},
        {std::error_code(10, net), "ombix.network", ""},
        {make_error_code(ssl::Error::certificate_rejected), "ombix::util::network::ssl::Error",
         "SSL certificate rejected"},
        {std::error_code(7, ssl::error_category()), "ombix::util::network::ssl::Error", "Unknown SSL error: 7"},
        {make_secure_transport_error_code(-9808), "securetransport", "Unknown SecureTransport error (-9808)"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.code.category().name(), c.name);
        EXPECT_EQ(c.code.message(), c.message);
    }
}

// Callers can test for a rejected certificate without knowing the platform's code.
// SecureTransport's -9807 matches and its neighbour -9808 does not.
TEST(NetworkError, RejectedCertificateIsRecognisedByCondition)
{
    EXPECT_TRUE(make_secure_transport_error_code(-9807) == ssl::Error::certificate_rejected);
    EXPECT_FALSE(make_secure_transport_error_code(-9808) == ssl::Error::certificate_rejected);
    // The number alone is not enough: the same -9807 in the generic category must not match.
    EXPECT_FALSE(std::error_code(-9807, std::generic_category()) == ssl::Error::certificate_rejected);
    EXPECT_TRUE(std::error_code(error::end_of_input) == error::end_of_input);
}

} // namespace test_network_error
