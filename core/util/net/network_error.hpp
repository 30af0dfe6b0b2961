#ifndef OMBIX_UTIL_NET_NETWORK_ERROR_HPP
#define OMBIX_UTIL_NET_NETWORK_ERROR_HPP

// Error categories of the network layer. Failed system calls use the basic
// system category of core/util/error_category.hpp instead.

#include <system_error>

namespace ombix {
namespace util {
namespace network {

/// Category "ombix.network": conditions found by sockets, streams and name
/// lookup.
enum class error {
    end_of_input = 1,
    delimiter_not_found = 2,
    host_not_found = 3,
    host_not_found_try_again = 4,
    no_data = 5,
    no_recovery = 6,
    service_not_found = 7,
    socket_type_not_supported = 8,
    premature_end_of_input = 9,
};

const std::error_category& network_error_category() noexcept;

inline std::error_code make_error_code(error e) noexcept
{
    return std::error_code(int(e), network_error_category());
}

/// Category "securetransport": raw status values of a TLS engine.
const std::error_category& secure_transport_error_category() noexcept;

inline std::error_code make_secure_transport_error_code(int status) noexcept
{
    return std::error_code(status, secure_transport_error_category());
}

namespace ssl {

/// Category "ombix::util::network::ssl::Error". A certificate rejection by
/// the engine (its status -9807) is equivalent to certificate_rejected.
enum class Error {
    certificate_rejected = 1,
};

const std::error_category& error_category() noexcept;

inline std::error_code make_error_code(Error e) noexcept
{
    return std::error_code(int(e), error_category());
}

inline std::error_condition make_error_condition(Error e) noexcept
{
    return std::error_condition(int(e), error_category());
}

} // namespace ssl
} // namespace network
} // namespace util
} // namespace ombix

namespace std {
template <>
struct is_error_code_enum<ombix::util::network::error> : true_type {};
template <>
struct is_error_condition_enum<ombix::util::network::ssl::Error> : true_type {};
} // namespace std

#endif
