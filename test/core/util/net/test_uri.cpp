/*
 * Checks how a URI's text is cut into scheme, authority, path, query and fragment, how an
 * authority is cut further, and how text is percent-encoded. The components keep their delimiters,
 * so joining them gives back the input; normalize() then removes delimiters that stand alone. Most
 * tests run a table of inputs through a fresh Uri.
 */
#include "core/util/net/uri.hpp"

#include <gtest/gtest.h>

namespace test_uri {

using ombix::util::Uri;
using ombix::util::percent_encode;

TEST(Uri, SplitsIntoFiveComponents)
{
    struct Case {
        const char* text;
        const char* scheme;
        const char* auth;
        const char* path;
        const char* query;
        const char* frag;
    };
    // In the first row the scheme keeps its ':', the authority its "//", the query its '?' and the
    // fragment its '#'. In "a#b?c" the '#' comes first, so the '?' belongs to the fragment and the
    // query is empty.
    const Case cases[] = {
        {"ombixs://server:7801/a/b?x=1#top", "ombixs:", "//server:7801", "/a/b", "?x=1", "#top"},
        {"just/a/path", "", "", "just/a/path", "", ""},
        {"plain", "", "", "plain", "", ""},
        {"ombix:", "ombix:", "", "", "", ""},
        {"ombix://", "ombix:", "//", "", "", ""},
        {":rest", ":", "", "rest", "", ""},
        {"/a:b", "", "", "/a:b", "", ""}, // a '/' before the ':' means no scheme
        {"//host?q", "", "//host", "", "?q", ""},
        {"x:?#", "x:", "", "", "?", "#"},
        {"a#b?c", "", "", "a", "", "#b?c"},
        {"", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        Uri uri(c.text);
        EXPECT_EQ(uri.get_scheme(), c.scheme) << c.text;
        EXPECT_EQ(uri.get_auth(), c.auth) << c.text;
        EXPECT_EQ(uri.get_path(), c.path) << c.text;
        EXPECT_EQ(uri.get_query(), c.query) << c.text;
        EXPECT_EQ(uri.get_frag(), c.frag) << c.text;
        // Nothing may be lost or added by the split, not even a bare delimiter such as the "?" and
        // "#" of "x:?#".
        EXPECT_EQ(uri.get_scheme() + uri.get_auth() + uri.get_path() + uri.get_query() + uri.get_frag(), c.text);
    }
}

TEST(Uri, NormalizeDropsBareDelimiters)
{
    Uri scheme_only("ombix:");
    scheme_only.normalize();
    EXPECT_EQ(scheme_only.get_path(), "/");

    Uri empty_auth("ombix://");
    empty_auth.normalize();
    EXPECT_EQ(empty_auth.get_auth(), "");
    EXPECT_EQ(empty_auth.get_path(), "/");

    Uri bare(":?#");
    bare.normalize();
    EXPECT_EQ(bare.get_scheme(), "");
    EXPECT_EQ(bare.get_path(), ""); // nothing left that calls for a path
    EXPECT_EQ(bare.get_query(), "");
    EXPECT_EQ(bare.get_frag(), "");
}

TEST(Uri, SplitAuthority)
{
    struct Case {
        const char* text;
        const char* userinfo;
        const char* host;
        const char* port;
    };
    const Case cases[] = {
        {"ombixs://server:7801/a", "", "server", "7801"},
        {"ombix://user@host/", "user", "host", ""},
        {"ombix://user:pw@host:99", "user:pw", "host", "99"},
        {"ombix://[::1]", "", "[:", "1]"}, // the last colon, even inside brackets
        {"ombix://[::1]:80", "", "[::1]", "80"},
        {"//h:", "", "h", ""},
    };
    for (const Case& c : cases) {
        // Filled beforehand, so a part that is absent from the text must be cleared and not just
        // left alone.
        std::string userinfo = "x", host = "x", port = "x";
        EXPECT_TRUE(Uri(c.text).split_authority(userinfo, host, port)) << c.text;
        EXPECT_EQ(userinfo, c.userinfo) << c.text;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
    // Without "//" there is no authority: the call returns false and leaves its three outputs as
    // they were.
    std::string userinfo = "u", host = "h", port = "p";
    EXPECT_FALSE(Uri("ombix:/path").split_authority(userinfo, host, port));
    EXPECT_EQ(userinfo + host + port, "uhp");
}

TEST(Uri, PercentEncode)
{
    EXPECT_EQ(percent_encode("a b/c~d"), "a%20b%2Fc~d");
    // A byte above 127 is negative where char is signed, and must still come out as two hex
    // digits.
    EXPECT_EQ(percent_encode("\xE9"), "%E9");
    // The length is given because the text starts with a zero byte, which would otherwise end it.
    EXPECT_EQ(percent_encode(std::string("\0-._~Zz09", 9)), "%00-._~Zz09");
    EXPECT_EQ(percent_encode("%?#"), "%25%3F%23");
    EXPECT_EQ(percent_encode(""), "");
}

} // namespace test_uri
