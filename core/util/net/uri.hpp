#ifndef OMBIX_UTIL_NET_URI_HPP
#define OMBIX_UTIL_NET_URI_HPP

#include <string>

namespace ombix {
namespace util {

/// A URI reference split into its five components by the rule of RFC 3986,
/// appendix B, without validating or decoding anything. Each component keeps
/// its delimiter (scheme "x:", authority "//...", query "?...", fragment
/// "#..."), so their concatenation is the parsed text.
class Uri {
public:
    Uri() = default;
    /// Never fails: every string splits.
    explicit Uri(const std::string&);

    /// Drops components that hold their delimiter only, then gives an empty
    /// path "/" when there is a scheme or an authority.
    void normalize();

    /// False, outputs untouched, when there is no authority. Otherwise the
    /// user information before the '@', the port after the host part's last
    /// ':' (not checked to be numeric: callers convert and check it), and the
    /// host between them; each may be empty.
    bool split_authority(std::string& userinfo, std::string& host, std::string& port) const;

    const std::string& get_scheme() const noexcept
    {
        return m_scheme;
    }
    const std::string& get_auth() const noexcept
    {
        return m_auth;
    }
    const std::string& get_path() const noexcept
    {
        return m_path;
    }
    const std::string& get_query() const noexcept
    {
        return m_query;
    }
    const std::string& get_frag() const noexcept
    {
        return m_frag;
    }

private:
    std::string m_scheme, m_auth, m_path, m_query, m_frag;
};

/// Letters, digits and "-._~" as they are, every other byte as "%XX" in
/// upper-case hexadecimal: the result may stand in a URI path segment.
std::string percent_encode(const std::string&);

} // namespace util
} // namespace ombix

#endif
