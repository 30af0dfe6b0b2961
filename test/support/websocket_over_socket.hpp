/*
 * Runs a client WebSocket against a peer on loopback, with the event loop driven by the calling
 * thread. The order is connect(), then handshake_tls() if TLS is wanted, then WebSocket traffic.
 * Whether a TLS stream exists decides which path reads and writes take, and both paths share the
 * same read buffer.
 */
#ifndef OMBIX_TEST_SUPPORT_WEBSOCKET_OVER_SOCKET_HPP
#define OMBIX_TEST_SUPPORT_WEBSOCKET_OVER_SOCKET_HPP

// A WebSocket owner over a real connection: a loopback socket, optionally
// with TLS, whose reads go through one read-ahead buffer.

#include "core/util/net/resolver.hpp"
#include "core/util/net/socket.hpp"
#include "core/util/net/ssl_stream.hpp"
#include "test/support/scripted_transport.hpp"
#include "test/support/websocket_test_util.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace ombix {
namespace test {

inline util::network::Endpoint loopback_endpoint(unsigned short port)
{
    std::error_code ec;
    // AI_NUMERICHOST rules out a name lookup, and one literal IPv4 address with one socket type
    // should give exactly one endpoint.
    util::network::Endpoint::List list = util::network::Resolver::resolve(
        {AI_NUMERICHOST, AF_INET, SOCK_STREAM, 0, "127.0.0.1", std::to_string(port)}, ec);
    if (ec || list.size() != 1)
        throw std::runtime_error("cannot resolve the loopback address");
    return list.at(0);
}

/// Connects (and shakes hands for TLS) by running the loop; throws on failure.
class SocketOwnerBase {
public:
    util::network::Service service;
    util::network::Socket socket{service};
    util::network::ReadAheadBuffer rab;
    // Null means plain traffic. Declared after the socket it is built on, so it is destroyed
    // first.
    std::unique_ptr<util::network::ssl::Stream> tls;

    /// Runs the loop; a watchdog stops it for good after `seconds`, so that
    /// a peer that hangs fails the test instead of blocking it. False then.
    bool run_for(int seconds)
    {
        std::mutex mutex;
        std::condition_variable cond;
        bool done = false, expired = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate covers a loop that finishes before the watchdog starts waiting: `done`
            // is already true, so the wait ends at once and no notification is missed.
            if (!cond.wait_for(lock, std::chrono::seconds(seconds), [&] { return done; })) {
                expired = true;
                service.stop();
            }
        });
        service.run();
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        cond.notify_one();
        // The join must come before `expired` is read without the lock, and before the locals that
        // the thread captured by reference go out of scope.
        watchdog.join();
        return !expired;
    }

    void connect(unsigned short port)
    {
        // Starts as an error, so if the watchdog ends the loop before the handler runs, connect()
        // throws instead of reporting success. That is why the result of run_for() can be ignored.
        std::error_code result = make_error_code(util::network::error::no_data);
        socket.async_connect(loopback_endpoint(port), [&](std::error_code ec) { result = ec; });
        run_for(10);
        if (result)
            throw std::system_error(result, "connect");
    }
    /// TLS over the connected socket, checked against the host name.
    std::error_code handshake_tls(util::network::ssl::Context& context, const std::string& host)
    {
        tls = std::make_unique<util::network::ssl::Stream>(socket, context, util::network::ssl::HandshakeType::client);
        std::error_code ec;
        tls->set_host_name(host, ec);
        if (ec)
            return ec;
        // As in connect(), a handshake that never completes within the ten seconds comes back as
        // no_data.
        std::error_code result = make_error_code(util::network::error::no_data);
        tls->async_handshake([&](std::error_code e) { result = e; });
        run_for(10);
        return result;
    }

protected:
    template <class H>
    void write(const char* data, size_t size, H handler)
    {
        if (tls)
            tls->async_write(data, size, std::move(handler));
        else
            socket.async_write(data, size, std::move(handler));
    }
    template <class H>
    void read(char* buffer, size_t size, H handler)
    {
        if (tls)
            tls->async_read(buffer, size, rab, std::move(handler));
        else
            socket.async_read(buffer, size, rab, std::move(handler));
    }
    template <class H>
    void read_until(char* buffer, size_t size, char delim, H handler)
    {
        if (tls)
            tls->async_read_until(buffer, size, delim, rab, std::move(handler));
        else
            socket.async_read_until(buffer, size, delim, rab, std::move(handler));
    }
};

// Joins the two bases: `ws` does its I/O through the overrides below, which forward to the socket
// or TLS stream, and its events end up in the recorder's list.
class SocketWebSocketOwner : public SocketOwnerBase, public RecordingWebSocketOwner {
public:
    RecordingLogger logger{util::Logger::Level::info};
    // Declared after `logger`, so the logger is constructed before `ws` receives this object and
    // outlives it on destruction.
    util::websocket::WebSocket ws{*this};

    util::Logger& get_logger() override
    {
        return logger;
    }
    void async_write(const char* data, size_t size, Handler handler) override
    {
        write(data, size, std::move(handler));
    }
    void async_read(char* buffer, size_t size, Handler handler) override
    {
        read(buffer, size, std::move(handler));
    }
    void async_read_until(char* buffer, size_t size, char delim, Handler handler) override
    {
        read_until(buffer, size, delim, std::move(handler));
    }
};

} // namespace test
} // namespace ombix

#endif
