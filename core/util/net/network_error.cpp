/*
 * Supplies the error categories for network, SecureTransport and SSL errors, each as one object
 * reached through an accessor function. A std::error_code holds a number and a reference to its
 * category, and the category turns that number into text. The SSL category also links the engine's
 * own status for a bad certificate chain to certificate_rejected, so callers can test for one
 * condition.
 */
#include "core/util/net/network_error.hpp"

#include <string>

namespace ombix {
namespace util {
namespace network {

namespace {

// The engine's status for a certificate chain it could not verify.
constexpr int status_cert_chain_invalid = -9807;

class NetworkErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override
    {
        return "ombix.network";
    }
    std::string message(int value) const override
    {
        switch (error(value)) {
            case error::end_of_input:
                return "End of input";
            case error::delimiter_not_found:
                return "Delimiter not found";
            case error::host_not_found:
                return "Host not found (authoritative)";
            case error::host_not_found_try_again:
                return "Host not found (non-authoritative)";
            case error::no_data:
                return "The query is valid but does not have associated address data";
            case error::no_recovery:
                return "A non-recoverable error occurred";
            case error::service_not_found:
                return "The service is not supported for the given socket type";
            case error::socket_type_not_supported:
                return "The socket type is not supported";
            case error::premature_end_of_input:
                return "Premature end of input";
        }
        // A value outside the enum gives an empty message instead of an error.
        return {};
    }
};

class SecureTransportErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override
    {
        return "securetransport";
    }
    std::string message(int value) const override
    {
        // The text carries the raw status number, since no status is translated here.
        return "Unknown SecureTransport error (" + std::to_string(value) + ")";
    }
};

class SslErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override
    {
        return "ombix::util::network::ssl::Error";
    }
    std::string message(int value) const override
    {
        if (value == int(ssl::Error::certificate_rejected))
            return "SSL certificate rejected";
        return "Unknown SSL error: " + std::to_string(value);
    }
    // Consulted when an error_code is compared with an error_condition of this category. A
    // SecureTransport code of -9807 therefore equals certificate_rejected, while its own category
    // and value stay unchanged. Codes of this category match their own conditions through the
    // inherited overload that takes an int first.
    bool equivalent(const std::error_code& code, int condition) const noexcept override
    {
        return condition == int(ssl::Error::certificate_rejected) &&
               code == make_secure_transport_error_code(status_cert_chain_invalid);
    }
};

// Categories are compared by address, so these objects must stay the only instances, and the
// accessors return references to them, not copies.
const NetworkErrorCategory g_network_category;
const SecureTransportErrorCategory g_secure_transport_category;
const SslErrorCategory g_ssl_category;

} // namespace

const std::error_category& network_error_category() noexcept
{
    return g_network_category;
}

const std::error_category& secure_transport_error_category() noexcept
{
    return g_secure_transport_category;
}

const std::error_category& ssl::error_category() noexcept
{
    return g_ssl_category;
}

} // namespace network
} // namespace util
} // namespace ombix
