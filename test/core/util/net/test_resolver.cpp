/*
 * Checks name lookup against the real system resolver, both blocking and asynchronous.
 * Resolver::resolve returns its list directly and reports failure through `ec`. async_resolve
 * returns at once and hands both to a handler that runs from service.run(). A query lists flags,
 * address family, socket type, protocol, host and service, in that order.
 */
#include "core/util/error_category.hpp"
#include "core/util/net/network_error.hpp"
#include "core/util/net/resolver.hpp"

#include <gtest/gtest.h>

namespace test_resolver {

using namespace ombix::util;
using namespace ombix::util::network;

TEST(Resolver, LocalhostResolvesToLoopback)
{
    std::error_code ec;
    // With AF_UNSPEC the system may return IPv4, IPv6 or both, so either loopback address is
    // accepted below.
    const Endpoint::List list = Resolver::resolve({0, AF_UNSPEC, SOCK_STREAM, 0, "localhost", "7800"}, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_FALSE(list.empty());
    for (const Endpoint& e : list) {
        EXPECT_TRUE(e.address() == "127.0.0.1" || e.address() == "::1") << e.address();
        EXPECT_EQ(e.port(), 7800);
    }
}

// Uses three resolvers on one service, each with one lookup. Handlers must run in start order,
// even though a numeric address needs less work than a name.
TEST(ResolverConcurrent, AsyncLookupsRunOnTheLookupThreadInOrder)
{
    Service service;
    Resolver first(service), second(service), invalid(service);
    std::vector<std::string> order;
    std::error_code first_ec, invalid_ec;
    Endpoint::List first_list;
    // AF_INET keeps IPv6 results out, so the first entry can be compared with 127.0.0.1.
    first.async_resolve({0, AF_INET, SOCK_STREAM, 0, "localhost", "80"}, [&](std::error_code ec, Endpoint::List l) {
        order.push_back("first");
        first_ec = ec;
        first_list = std::move(l);
    });
    second.async_resolve({AI_NUMERICHOST, AF_INET, SOCK_STREAM, 0, "127.0.0.2", "81"},
                         [&](std::error_code, Endpoint::List) { order.push_back("second"); });
    // Reserved never to resolve; with no network the lookup may also say "try again".
    invalid.async_resolve({0, AF_UNSPEC, SOCK_STREAM, 0, "nowhere.invalid", "80"},
                          [&](std::error_code ec, Endpoint::List l) {
                              order.push_back("invalid");
                              invalid_ec = ec;
                              EXPECT_TRUE(l.empty());
                          });
    // Even a lookup that has already finished must not call its handler before run().
    EXPECT_TRUE(order.empty());
    service.run();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "invalid"}));
    EXPECT_FALSE(first_ec);
    ASSERT_FALSE(first_list.empty());
    EXPECT_EQ(first_list[0].address(), "127.0.0.1");
    EXPECT_TRUE(invalid_ec == make_error_code(error::host_not_found) ||
                invalid_ec == make_error_code(error::host_not_found_try_again))
        << invalid_ec.message();
}

// Failures about the host or service become network errors, while an unsupported family or bad
// flags become system errors. AI_NUMERICHOST forbids a name lookup, so the first case fails
// without a network.
TEST(Resolver, LookupErrorsAreMappedByName)
{
    struct Case {
        Resolver::Query query;
        std::error_code expected;
    };
    const Case cases[] = {
        {{AI_NUMERICHOST, AF_UNSPEC, SOCK_STREAM, 0, "not a number", "80"}, make_error_code(error::host_not_found)},
        {{0, AF_INET, SOCK_STREAM, 0, "127.0.0.1", "no-such-service-name"},
         make_error_code(error::service_not_found)},
        {{0, 12345, SOCK_STREAM, 0, "127.0.0.1", "80"}, system_error_code(EAFNOSUPPORT)},
        {{~0, AF_INET, SOCK_STREAM, 0, "127.0.0.1", "80"}, system_error_code(EINVAL)},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        const Endpoint::List list = Resolver::resolve(c.query, ec);
        EXPECT_EQ(ec, c.expected) << c.query.host << " " << ec.message();
        EXPECT_TRUE(list.empty());
    }
}

// Cancelling does not drop the handler: it still runs, with an empty list. If it never ran,
// `result` would stay clear and the last check would fail.
TEST(ResolverConcurrent, CanceledLookupReportsAborted)
{
    Service service;
    Resolver resolver(service);
    std::error_code result;
    resolver.async_resolve({AI_NUMERICHOST, AF_INET, SOCK_STREAM, 0, "127.0.0.1", "80"},
                           [&](std::error_code ec, Endpoint::List l) {
                               result = ec;
                               EXPECT_TRUE(l.empty());
                           });
    // The lookup may or may not be done by now; the result has to be aborted either way, because
    // the handler has not run yet.
    resolver.cancel();
    service.run();
    EXPECT_EQ(result, operation_aborted());
}

} // namespace test_resolver
