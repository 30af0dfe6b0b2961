#ifndef OMBIX_OBJECT_STORE_SYNC_SYNC_CLIENT_HPP
#define OMBIX_OBJECT_STORE_SYNC_SYNC_CLIENT_HPP

// The one sync client of the process as the sync manager holds it: a
// sync::Client whose event loop runs on a worker thread of its own, and the
// maker of the client sessions that SyncSessions drive. A reachability monitor
// makes every session reconnect at once when the device gets a network path
// back.
//
// Every callback and completion handler of a session made here runs on the
// worker as a job of that session: an exception leaving it is reported to the
// session's error handler (fatal, with the exception's text; the code of a
// std::system_error, else errc::state_not_recoverable) instead of ending the
// process.

#include "object-store/src/sync/reachability_monitor.hpp"
#include "object-store/src/sync/sync_client_session.hpp"
#include "sync/client/client.hpp"

#include <memory>
#include <string>
#include <thread>

namespace ombix {
namespace util {
class Logger;
}
namespace _impl {

class SyncClient {
public:
    /// Starts the worker and the reachability monitor (`reachability` null:
    /// the routing table). `multiplex` lets sessions share connections. A
    /// monitor that cannot start is logged at level error; the client works
    /// on without it.
    SyncClient(std::unique_ptr<util::Logger> logger, sync::Client::ReconnectMode, bool multiplex,
               std::unique_ptr<ReachabilitySource> reachability = nullptr);
    /// Stops the client and joins the worker.
    virtual ~SyncClient();
    SyncClient(const SyncClient&) = delete;
    SyncClient& operator=(const SyncClient&) = delete;

    /// The client's session of the file at `path`, with its callbacks
    /// installed; they run on the worker.
    virtual std::unique_ptr<SyncClientSession> make_session(std::string path, sync::Session::Config config,
                                                            SyncClientSession::Callbacks callbacks);

    /// Stops the event loop and joins the worker; pending completion handlers
    /// are never called. Idempotent.
    void stop();

    /// Returns once every session ended before the call has closed its file,
    /// which the worker does a moment after the session ends. At once on the
    /// worker, which would otherwise wait for itself.
    void wait_for_ended_sessions();

    /// Whether a session of the file at `path` bound now would stand by,
    /// another process holding the file's session; never without a client.
    virtual bool stands_by_on_bind(const std::string& path);

protected:
    /// No client and no worker: for a stand-in that makes sessions itself.
    SyncClient() = default;

private:
    std::unique_ptr<util::Logger> m_logger;
    std::unique_ptr<sync::Client> m_client;
    std::thread m_thread;
    // Last: it stops observing before the client goes.
    std::unique_ptr<ReachabilityMonitor> m_reachability;

    void run_worker() noexcept;
};

} // namespace _impl
} // namespace ombix

#endif
