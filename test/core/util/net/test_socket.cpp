#include "core/util/error_category.hpp"
#include "core/util/net/network_error.hpp"
#include "core/util/net/deadline_timer.hpp"
#include "core/util/net/resolver.hpp"
#include "core/util/net/socket.hpp"
#include "test/support/loopback_listener.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace test_socket {

using namespace ombix::util;
using namespace ombix::util::network;
using ombix::test::LoopbackListener;

namespace {

Endpoint loopback(unsigned short port)
{
    std::error_code ec;
    Endpoint::List list = Resolver::resolve({AI_NUMERICHOST, AF_INET, SOCK_STREAM, 0, "127.0.0.1",
                                             std::to_string(port)},
                                            ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(list.size(), 1u);
    return list.at(0);
}

// Connects `socket` and runs the loop until the connect's handler ran.
void connect(Service& service, Socket& socket, unsigned short port)
{
    std::error_code result = make_error_code(error::no_data);
    socket.async_connect(loopback(port), [&](std::error_code ec) { result = ec; });
    service.run();
    ASSERT_FALSE(result) << result.message();
}

struct ReadResult {
    std::error_code ec;
    size_t count = 0;
    std::string text;
};

} // namespace

TEST(Socket, EchoThroughALoopbackListener)
{
    LoopbackListener listener;
    listener.serve([](int fd) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            LoopbackListener::send_all(fd, buffer, size_t(n));
    });
    Service service;
    Socket socket(service);
    connect(service, socket, listener.port());

    // Larger than a socket buffer fills at once, so the write has to wait.
    std::string message(1 << 20, 'x');
    for (size_t i = 0; i < message.size(); ++i)
        message[i] = char('a' + i % 26);
    std::string echoed(message.size(), '\0');
    ReadAheadBuffer rab;
    std::error_code write_ec, read_ec;
    size_t written = 0, read = 0;
    bool write_called_inline = true;
    socket.async_write(message.data(), message.size(), [&](std::error_code ec, size_t n) {
        write_ec = ec;
        written = n;
    });
    write_called_inline = written != 0;
    socket.async_read(&echoed[0], echoed.size(), rab, [&](std::error_code ec, size_t n) {
        read_ec = ec;
        read = n;
    });
    service.run();
    EXPECT_FALSE(write_called_inline);
    EXPECT_FALSE(write_ec);
    EXPECT_FALSE(read_ec);
    EXPECT_EQ(written, message.size());
    EXPECT_EQ(read, message.size());
    EXPECT_TRUE(echoed == message);
    socket.close();
}

TEST(Socket, PeerClosingEndsInput)
{
    LoopbackListener listener;
    listener.serve([](int fd) { LoopbackListener::send_all(fd, "abc", 3); });
    Service service;
    Socket socket(service);
    connect(service, socket, listener.port());
    char buffer[10];
    ReadAheadBuffer rab;
    ReadResult r;
    socket.async_read(buffer, sizeof buffer, rab, [&](std::error_code ec, size_t n) {
        r.ec = ec;
        r.count = n;
    });
    service.run();
    EXPECT_EQ(r.ec, make_error_code(error::end_of_input));
    EXPECT_EQ(r.ec.message(), "End of input");
    EXPECT_EQ(r.count, 3u); // what came before the end is counted
}

TEST(Socket, ConnectToAClosedPortIsRefused)
{
    unsigned short port;
    {
        LoopbackListener closed;
        port = closed.port();
    }
    Service service;
    Socket socket(service);
    std::error_code result;
    bool called = false;
    socket.async_connect(loopback(port), [&](std::error_code ec) {
        called = true;
        result = ec;
    });
    EXPECT_FALSE(called);
    service.run();
    EXPECT_EQ(result, system_error_code(ECONNREFUSED));
}

TEST(Socket, ConnectFailingAtOnceStillCompletesFromTheLoop)
{
    Service service;
    Socket socket(service);
    // No socket can be made for this family, so the connect fails before it starts.
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    Endpoint bad(StreamProtocol{AF_INET6, SOCK_STREAM, IPPROTO_UDP}, reinterpret_cast<sockaddr*>(&addr),
                 sizeof addr);
    std::error_code result;
    bool called = false;
    socket.async_connect(bad, [&](std::error_code ec) {
        called = true;
        result = ec;
    });
    EXPECT_FALSE(called);
    service.run();
    EXPECT_TRUE(called);
    EXPECT_TRUE(result);
    EXPECT_EQ(result.category(), system_category());
}

TEST(Socket, ReadCanceledMidwayReportsAbortedWithItsCount)
{
    int peer_fd = -1;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    // Declared after what the peer waits on, so that it joins the peer before that is gone.
    LoopbackListener listener;
    listener.serve([&](int fd) {
        LoopbackListener::send_all(fd, "12345", 5);
        // Keeps the connection open until the test is over.
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return done; });
        (void)peer_fd;
    });
    Service service;
    Socket socket(service);
    connect(service, socket, listener.port());
    char buffer[100];
    ReadAheadBuffer rab;
    ReadResult r;
    DeadlineTimer poll(service);
    socket.async_read(buffer, sizeof buffer, rab, [&](std::error_code ec, size_t n) {
        r.ec = ec;
        r.count = n;
    });
    // Cancel once the first five bytes are in the destination.
    std::function<void(std::error_code)> check = [&](std::error_code) {
        if (rab.empty() && buffer[4] == '5')
            socket.cancel();
        else
            poll.async_wait_for(1, check);
    };
    std::memset(buffer, 0, sizeof buffer);
    poll.async_wait_for(1, check);
    service.run();
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    cv.notify_all();
    EXPECT_EQ(r.ec, operation_aborted());
    EXPECT_EQ(r.count, 5u);
}

// Reads until a newline into a 4-byte destination over the bytes the peer
// sends; each case lists the reads made and what each must return.
TEST(Socket, ReadUntilThroughTheReadAheadBuffer)
{
    struct Read {
        size_t size;
        std::error_code ec;
        std::string text;
    };
    struct Case {
        std::string input;
        std::vector<Read> reads;
    };
    const std::error_code ok;
    const std::error_code no_delim = make_error_code(error::delimiter_not_found);
    const std::string long_line = std::string(1500, 'x') + "\n";
    const Case cases[] = {
        {"abcd\n", {{4, no_delim, "abcd"}}},
        {"abc\n", {{4, ok, "abc\n"}}},
        {"ab\ncd", {{4, ok, "ab\n"}, {2, ok, "cd"}}}, // the rest stays buffered for the next read
        {"a\nb\nc\n", {{4, ok, "a\n"}, {4, ok, "b\n"}, {4, ok, "c\n"}}},
        // A line longer than the read-ahead buffer is assembled over several reads of the socket.
        {long_line + "y\n", {{2000, ok, long_line}, {4, ok, "y\n"}}},
        // A read without a delimiter takes the buffered rest first, then the socket.
        {"ab\n" + std::string(1500, 'x'), {{4, ok, "ab\n"}, {1500, ok, std::string(1500, 'x')}}},
        // No delimiter within reach of a destination larger than the buffer.
        {std::string(1500, 'z'), {{1200, no_delim, std::string(1200, 'z')}}},
    };
    for (const Case& c : cases) {
        LoopbackListener listener;
        std::string input = c.input;
        listener.serve([input](int fd) {
            // Byte by byte at first, so that lines also cross packet boundaries.
            for (size_t i = 0; i < input.size() && i < 8; ++i)
                LoopbackListener::send_all(fd, &input[i], 1);
            if (input.size() > 8)
                LoopbackListener::send_all(fd, &input[8], input.size() - 8);
            char drain;
            while (::recv(fd, &drain, 1, 0) > 0) {
            }
        });
        Service service;
        Socket socket(service);
        connect(service, socket, listener.port());
        ReadAheadBuffer rab;
        for (const Read& expected : c.reads) {
            std::string buffer(expected.size, '\0');
            ReadResult r;
            if (expected.text.back() == '\n' || expected.ec) {
                socket.async_read_until(&buffer[0], buffer.size(), '\n', rab, [&](std::error_code ec, size_t n) {
                    r.ec = ec;
                    r.count = n;
                });
            }
            else {
                socket.async_read(&buffer[0], buffer.size(), rab, [&](std::error_code ec, size_t n) {
                    r.ec = ec;
                    r.count = n;
                });
            }
            service.run();
            EXPECT_EQ(r.ec, expected.ec) << c.input.substr(0, 10);
            EXPECT_EQ(buffer.substr(0, r.count), expected.text) << c.input.substr(0, 10);
        }
        socket.close();
    }
}

TEST(Socket, EmptyWriteCompletesWithoutTouchingTheSocket)
{
    Service service;
    Socket socket(service); // not even open
    std::error_code result = make_error_code(error::no_data);
    size_t count = 99;
    socket.async_write("", 0, [&](std::error_code ec, size_t n) {
        result = ec;
        count = n;
    });
    EXPECT_EQ(count, 99u);
    service.run();
    EXPECT_FALSE(result);
    EXPECT_EQ(count, 0u);
}

TEST(Socket, OpenTwiceAndOptionsAndLocalEndpoint)
{
    Service service;
    Socket socket(service);
    std::error_code ec;
    socket.open(StreamProtocol{}, ec);
    ASSERT_FALSE(ec);
    EXPECT_THROW(socket.open(StreamProtocol{}, ec), std::runtime_error);
    const int one = 1;
    socket.set_option(Socket::Option::reuse_address, &one, sizeof one, ec);
    EXPECT_FALSE(ec);
    socket.set_option(Socket::Option::no_delay, &one, sizeof one, ec);
    EXPECT_FALSE(ec);
    socket.set_option(Socket::Option::no_delay, &one, 1, ec); // a value of the wrong size
    EXPECT_EQ(ec, system_error_code(EINVAL));
    const Endpoint local = socket.local_endpoint(ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(local.address(), "0.0.0.0");
    socket.close();
    EXPECT_FALSE(socket.is_open());
}

TEST(Socket, WriteToAPeerThatHasGoneFailsWithoutASignal)
{
    LoopbackListener listener;
    listener.serve([](int) {});
    Service service;
    Socket socket(service);
    connect(service, socket, listener.port());
    std::string data(1 << 16, 'q');
    std::error_code last;
    // The first writes may still be accepted; keep writing until the reset shows.
    for (int i = 0; i < 100 && !last; ++i) {
        socket.async_write(data.data(), data.size(), [&](std::error_code ec, size_t) { last = ec; });
        service.run();
    }
    EXPECT_TRUE(last == system_error_code(EPIPE) || last == system_error_code(ECONNRESET)) << last.message();
}

} // namespace test_socket
