// The network event loop against a minimal epoll loop written here (posts and
// zero-delay timers per second), and loopback echo throughput through sockets
// on the loop against blocking send/recv on the same kind of connection, which
// is the limit.

#include "core/util/net/deadline_timer.hpp"
#include "core/util/net/resolver.hpp"
#include "core/util/net/service.hpp"
#include "core/util/net/socket.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ombix::util::network;

namespace {

constexpr int batch = 1000;

// The least a loop needs for the same work: a locked task vector swapped out
// per pass, an eventfd, and a heap of timers.
class MinimalLoop {
public:
    MinimalLoop()
        : m_epoll(::epoll_create1(EPOLL_CLOEXEC))
        , m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
        epoll_event ev{};
        // Without EPOLLET the watch is level-triggered, so a wake written before the loop reaches
        // epoll_wait still ends the wait at once.
        ev.events = EPOLLIN;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev);
    }
    ~MinimalLoop()
    {
        ::close(m_wake);
        ::close(m_epoll);
    }
    void post(std::function<void()> f)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_tasks.push_back(std::move(f));
        }
        // One write per burst of posts, as any loop worth comparing does.
        if (m_wake_pending.exchange(true))
            return;
        const uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof one);
    }
    // Takes no lock, unlike post(): m_timers and m_seq belong to the thread in run(), so call this
    // only from a handler there or while the loop is not running.
    void add_timer(int64_t delay_ns, std::function<void()> f)
    {
        m_timers.push(Timer{now() + delay_ns, m_seq++, std::move(f)});
    }
    // Each pass runs the posted tasks, then the due timers; the first pass that ran nothing and
    // finds no timer waiting returns. After 1000 posts that makes two passes: one runs them all,
    // with one eventfd write and one read for the burst, the next finds nothing.
    void run()
    {
        std::vector<std::function<void()>> tasks;
        for (;;) {
            {
                // The swap holds the lock for an exchange of pointers only, and as no lock is held
                // while the tasks run, a task may itself post; its task goes to the next pass.
                std::lock_guard<std::mutex> lock(m_mutex);
                tasks.swap(m_tasks);
            }
            if (m_wake_pending.exchange(false)) {
                uint64_t count;
                (void)!::read(m_wake, &count, sizeof count);
            }
            for (auto& f : tasks)
                f();
            // Must be noted before the clear: a pass taken for idle could return with tasks still
            // queued that its own tasks had posted.
            const bool ran_tasks = !tasks.empty();
            tasks.clear();
            bool ran_timers = false;
            // Read once per pass, so that handlers adding zero-delay timers cannot keep the inner
            // loop going: as the clock moves on, their deadlines fall after t and wait until newly
            // posted tasks have had their turn.
            const int64_t t = now();
            while (!m_timers.empty() && m_timers.top().deadline <= t) {
                // top() is const, hence the cast. The move empties only f; deadline and seq, which
                // pop() compares while reordering the heap, stay intact. Popping before the call
                // leaves f free to add timers.
                auto f = std::move(const_cast<Timer&>(m_timers.top()).f);
                m_timers.pop();
                f();
                ran_timers = true;
            }
            if (ran_tasks || ran_timers)
                continue;
            if (m_timers.empty())
                return;
            epoll_event events[256];
            // epoll_wait counts whole milliseconds, so the rest is rounded up: 1 ns gives 1 ms,
            // 1,500,000 ns gives 2 ms. Rounded down, the last fraction would be spent spinning on
            // zero timeouts.
            const int64_t left = m_timers.top().deadline - now();
            ::epoll_wait(m_epoll, events, 256, left <= 0 ? 0 : int((left + 999999) / 1000000));
        }
    }

private:
    struct Timer {
        int64_t deadline;
        uint64_t seq;
        std::function<void()> f;
        // Reversed, because priority_queue puts the largest on top: with deadlines 5 and 9, the 9
        // counts as less and the 5 comes out first. Equal deadlines come out in the order they
        // were added, by seq.
        bool operator<(const Timer& o) const
        {
            return deadline != o.deadline ? deadline > o.deadline : seq > o.seq;
        }
    };
    static int64_t now()
    {
        return Service::now_nanos();
    }
    int m_epoll;
    int m_wake;
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_tasks;
    // Set by the first post of a burst and cleared by run(); while it is set, further posts skip
    // the system call.
    std::atomic<bool> m_wake_pending{false};
    std::priority_queue<Timer> m_timers;
    uint64_t m_seq = 0;
};

void BM_ServicePosts(benchmark::State& state)
{
    Service service;
    int64_t sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            service.post([&sum, i] { sum += i; });
        service.run();
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ServicePosts);

void BM_MinimalLoopPosts(benchmark::State& state)
{
    MinimalLoop loop;
    int64_t sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            loop.post([&sum, i] { sum += i; });
        loop.run();
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_MinimalLoopPosts);

// A chain of zero-delay waits on 100 timers: each handler restarts its timer.
void BM_ServiceTimers(benchmark::State& state)
{
    Service service;
    std::vector<std::unique_ptr<DeadlineTimer>> timers;
    for (int i = 0; i < 100; ++i)
        timers.push_back(std::make_unique<DeadlineTimer>(service));
    for (auto _ : state) {
        // The handlers refer to left and start, which end with the iteration, so run() must not
        // return while a wait is outstanding.
        int left = batch;
        std::function<void(DeadlineTimer&)> start = [&](DeadlineTimer& t) {
            t.async_wait_for(0, [&](std::error_code) {
                if (--left > 0)
                    start(t);
            });
        };
        for (auto& t : timers)
            start(*t);
        service.run();
    }
    // The first 999 handlers each start another wait, the 1000th brings left to 0, and the 99
    // still pending run without restarting: 100 + 999 = 1099 handlers, or batch + 99.
    state.SetItemsProcessed(state.iterations() * (batch + 99));
}
BENCHMARK(BM_ServiceTimers);

void BM_MinimalLoopTimers(benchmark::State& state)
{
    MinimalLoop loop;
    for (auto _ : state) {
        int left = batch;
        std::function<void()> start = [&] {
            loop.add_timer(0, [&] {
                if (--left > 0)
                    start();
            });
        };
        for (int i = 0; i < 100; ++i)
            start();
        loop.run();
    }
    state.SetItemsProcessed(state.iterations() * (batch + 99));
}
BENCHMARK(BM_MinimalLoopTimers);

// An echo peer on a thread of its own, over loopback TCP.
class EchoServer {
public:
    // The port is left 0 for the kernel to choose and read back with getsockname. Listening starts
    // before the thread does, so a client connecting at once is queued until accept() takes it.
    EchoServer()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_listen, 1);
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &size);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] {
            const int fd = ::accept(m_listen, nullptr, nullptr);
            std::vector<char> buffer(1 << 16);
            ssize_t n;
            while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) {
                for (ssize_t off = 0; off < n;) {
                    const ssize_t w = ::send(fd, buffer.data() + off, size_t(n - off), MSG_NOSIGNAL);
                    if (w <= 0)
                        break;
                    off += w;
                }
            }
            ::close(fd);
        });
    }
    ~EchoServer()
    {
        // The thread leaves its loop only when recv returns 0 or an error, so the client has to
        // close its end first, or this waits forever.
        m_thread.join();
        ::close(m_listen);
    }
    unsigned short port() const
    {
        return m_port;
    }

private:
    int m_listen;
    unsigned short m_port;
    std::thread m_thread;
};

constexpr size_t echo_chunk = 32 * 1024;

void BM_SocketEcho(benchmark::State& state)
{
    EchoServer server;
    Service service;
    Socket socket(service);
    std::error_code ec;
    Endpoint::List list = Resolver::resolve({AI_NUMERICHOST, AF_INET, SOCK_STREAM, 0, "127.0.0.1",
                                             std::to_string(server.port())},
                                            ec);
    socket.async_connect(list.at(0), [](std::error_code) {});
    service.run();
    std::string out(echo_chunk, 'e'), in(echo_chunk, '\0');
    ReadAheadBuffer rab;
    for (auto _ : state) {
        // Both operations are started before run(), so echoed bytes can be read while the rest of
        // the chunk is still being written.
        socket.async_write(out.data(), out.size(), [](std::error_code, size_t) {});
        socket.async_read(&in[0], in.size(), rab, [](std::error_code, size_t) {});
        service.run();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(echo_chunk));
    socket.close();
}
// The peer works on its own thread, which this thread's CPU time does not include, so the rate is
// taken over wall-clock time.
BENCHMARK(BM_SocketEcho)->UseRealTime();

void BM_BlockingEcho(benchmark::State& state)
{
    EchoServer server;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::string out(echo_chunk, 'e'), in(echo_chunk, '\0');
    // A chunk fits in the loopback socket buffers, so sending it whole before
    // reading cannot block against the peer.
    for (auto _ : state) {
        for (size_t off = 0; off < out.size();) {
            const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            off += size_t(n);
        }
        for (size_t off = 0; off < in.size();) {
            const ssize_t n = ::recv(fd, &in[off], in.size() - off, 0);
            if (n <= 0)
                return;
            off += size_t(n);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(echo_chunk));
    ::close(fd);
}
BENCHMARK(BM_BlockingEcho)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
