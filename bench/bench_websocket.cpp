// WebSocket loopback throughput, plain and over TLS, against the limit: the
// same bytes copied raw through a blocking socket (or blocking TLS) on the
// same kind of connection. Each iteration is one connection that carries 32
// MiB of binary messages one way; the peer is a thread of this process that
// answers the upgrade and then sends (or drains) prebuilt frames.

#include "core/util/net/websocket.hpp"
#include "test/support/loopback_listener.hpp"
#include "test/support/test_ca.hpp"
#include "test/support/websocket_over_socket.hpp"

#include <benchmark/benchmark.h>

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <thread>

using namespace ombix;
using namespace ombix::util;

namespace {

constexpr size_t total_bytes = 32 << 20;

// The TLS side of the peer thread, and the certificates of both sides.
struct Tls {
    test::TestCa ca;
    SSL_CTX* server = SSL_CTX_new(TLS_server_method());
    std::unique_ptr<network::ssl::Context> client;
    Tls()
    {
        SSL_CTX_use_certificate_file(server, ca.path("server.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(server, ca.path("server.key").c_str(), SSL_FILETYPE_PEM);
        test::TrustStoreOverride trust(ca.path("ca.pem"));
        client = std::make_unique<network::ssl::Context>();
        std::error_code ec;
        client->use_default_verify(ec);
    }
    ~Tls()
    {
        SSL_CTX_free(server);
    }
};

Tls& tls()
{
    static Tls instance;
    return instance;
}

// A blocking end of a connection, TLS or not.
class BlockingEnd {
public:
    BlockingEnd(int fd, SSL_CTX* server_ctx, SSL_CTX* client_ctx)
        : m_fd(fd)
    {
        if (server_ctx || client_ctx) {
            m_ssl = SSL_new(server_ctx ? server_ctx : client_ctx);
            SSL_set_fd(m_ssl, fd);
            if (client_ctx)
                SSL_set_verify(m_ssl, SSL_VERIFY_NONE, nullptr);
            if ((server_ctx ? SSL_accept(m_ssl) : SSL_connect(m_ssl)) != 1)
                throw std::runtime_error("TLS handshake failed");
        }
    }
    ~BlockingEnd()
    {
        if (m_ssl)
            SSL_free(m_ssl);
    }
    void send_all(const char* data, size_t size)
    {
        while (size) {
            const long n = m_ssl ? SSL_write(m_ssl, data, int(size)) : ::send(m_fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("send failed");
            data += n;
            size -= size_t(n);
        }
    }
    /// Reads `size` bytes (or to the end, which is not an error here).
    size_t receive(char* buffer, size_t capacity, size_t size)
    {
        size_t got = 0;
        while (got < size) {
            const long n = m_ssl ? SSL_read(m_ssl, buffer, int(capacity)) : ::recv(m_fd, buffer, capacity, 0);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        return got;
    }
    /// Reads the upgrade request and answers it.
    void answer_upgrade()
    {
        std::string request;
        char c;
        while (request.size() < 4 || request.compare(request.size() - 4, 4, "\r\n\r\n") != 0) {
            if (receive(&c, 1, 1) != 1)
                throw std::runtime_error("no upgrade request");
            request += c;
        }
        const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " +
                                   test::ws_accept(test::header_value(request, "Sec-WebSocket-Key")) + "\r\n\r\n";
        send_all(answer.data(), answer.size());
    }

private:
    int m_fd;
    SSL* m_ssl = nullptr;
};

class BenchOwner final : public test::SocketWebSocketOwner {
public:
    size_t received = 0;
    size_t expected = 0;
    bool on_binary_message(const char*, size_t) override
    {
        return ++received < expected;
    }
};

void connect_client(BenchOwner& owner, unsigned short port, bool with_tls)
{
    owner.connect(port);
    if (with_tls && owner.handshake_tls(*tls().client, "localhost"))
        throw std::runtime_error("TLS handshake failed");
}

// The peer sends `count` frames of `size` bytes to a WebSocket.
void BM_WebSocketReceive(benchmark::State& state)
{
    const bool with_tls = state.range(0) != 0;
    const size_t size = size_t(state.range(1));
    const size_t count = total_bytes / size;
    const std::string frame = test::ws_frame(true, 2, std::string(size, 'x'));
    SSL_CTX* server_ctx = with_tls ? tls().server : nullptr;
    for (auto _ : state) {
        test::LoopbackListener listener;
        listener.serve([&](int fd) {
            BlockingEnd end(fd, server_ctx, nullptr);
            end.answer_upgrade();
            for (size_t i = 0; i < count; ++i)
                end.send_all(frame.data(), frame.size());
        });
        BenchOwner owner;
        owner.expected = count;
        connect_client(owner, listener.port(), with_tls);
        owner.ws.initiate_client_handshake("/", "localhost", "", {});
        owner.run_for(60);
        if (owner.received != count)
            state.SkipWithError("messages missing");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(count * size));
}

// The same bytes read raw through a blocking socket (or blocking TLS).
void BM_RawReceive(benchmark::State& state)
{
    const bool with_tls = state.range(0) != 0;
    const size_t size = size_t(state.range(1));
    const size_t count = total_bytes / size;
    const std::string frame = test::ws_frame(true, 2, std::string(size, 'x'));
    SSL_CTX* server_ctx = with_tls ? tls().server : nullptr;
    std::string buffer(1 << 16, '\0');
    for (auto _ : state) {
        test::LoopbackListener listener;
        listener.serve([&](int fd) {
            BlockingEnd end(fd, server_ctx, nullptr);
            for (size_t i = 0; i < count; ++i)
                end.send_all(frame.data(), frame.size());
        });
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const network::Endpoint ep = test::loopback_endpoint(listener.port());
        if (::connect(fd, ep.data(), ep.size()) != 0)
            state.SkipWithError("connect failed");
        {
            SSL_CTX* client_ctx = with_tls ? tls().client->native() : nullptr;
            BlockingEnd end(fd, nullptr, client_ctx);
            if (end.receive(&buffer[0], buffer.size(), count * frame.size()) != count * frame.size())
                state.SkipWithError("bytes missing");
        }
        ::close(fd);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(count * size));
}

// A WebSocket sends `count` masked frames of `size` bytes; the peer drains them.
void BM_WebSocketSend(benchmark::State& state)
{
    const bool with_tls = state.range(0) != 0;
    const size_t size = size_t(state.range(1));
    const size_t count = total_bytes / size;
    const size_t wire = count * test::ws_frame(true, 2, std::string(size, 'x'), "abcd").size();
    SSL_CTX* server_ctx = with_tls ? tls().server : nullptr;
    const std::string message(size, 'x');
    for (auto _ : state) {
        size_t drained = 0;
        {
            // Left before the count is checked: the peer's thread is joined then.
            test::LoopbackListener listener;
            listener.serve([&](int fd) {
                BlockingEnd end(fd, server_ctx, nullptr);
                end.answer_upgrade();
                std::string buffer(1 << 16, '\0');
                drained = end.receive(&buffer[0], buffer.size(), wire);
            });
            BenchOwner owner;
            size_t sent = 0;
            std::function<void()> send_next = [&] {
                if (sent++ == count)
                    return owner.socket.cancel(); // ends the frame reader's read
                owner.ws.async_write_binary(message.data(), message.size(), send_next);
            };
            owner.on_event = [&](const std::string& event) {
                if (event == "handshake")
                    send_next();
            };
            connect_client(owner, listener.port(), with_tls);
            owner.ws.initiate_client_handshake("/", "localhost", "", {});
            owner.run_for(60);
            owner.tls.reset();
            owner.socket.close();
        }
        if (drained != wire)
            state.SkipWithError("bytes missing");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(count * size));
}

// The same number of bytes written raw through a blocking socket (or TLS).
void BM_RawSend(benchmark::State& state)
{
    const bool with_tls = state.range(0) != 0;
    const size_t size = size_t(state.range(1));
    const size_t count = total_bytes / size;
    const std::string frame = test::ws_frame(true, 2, std::string(size, 'x'), "abcd");
    SSL_CTX* server_ctx = with_tls ? tls().server : nullptr;
    for (auto _ : state) {
        size_t drained = 0;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        {
            test::LoopbackListener listener;
            listener.serve([&](int peer) {
                BlockingEnd end(peer, server_ctx, nullptr);
                std::string buffer(1 << 16, '\0');
                drained = end.receive(&buffer[0], buffer.size(), count * frame.size());
            });
            const network::Endpoint ep = test::loopback_endpoint(listener.port());
            if (::connect(fd, ep.data(), ep.size()) != 0)
                state.SkipWithError("connect failed");
            SSL_CTX* client_ctx = with_tls ? tls().client->native() : nullptr;
            BlockingEnd end(fd, nullptr, client_ctx);
            for (size_t i = 0; i < count; ++i)
                end.send_all(frame.data(), frame.size());
            // Closed only once the peer has it all: closing with the TLS
            // session tickets unread would reset the connection.
            ::shutdown(fd, SHUT_WR);
        }
        ::close(fd);
        if (drained != count * frame.size())
            state.SkipWithError("bytes missing");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(count * size));
}

void sizes(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"tls", "message"});
    for (int with_tls : {0, 1})
        for (int size : {4096, 262144})
            b->Args({with_tls, size});
    b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_WebSocketReceive)->Apply(sizes);
BENCHMARK(BM_RawReceive)->Apply(sizes);
BENCHMARK(BM_WebSocketSend)->Apply(sizes);
BENCHMARK(BM_RawSend)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
