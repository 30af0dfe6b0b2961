#include "object-store/src/sync/sync_client.hpp"

#include "core/util/logger.hpp"
#include "object-store/src/impl/external_commit_helper.hpp"
#include "object-store/src/sync/sync_manager.hpp"

#include <exception>
#include <system_error>

namespace ombix {
namespace _impl {
namespace {

using ErrorHandler = std::function<void(std::error_code, bool is_fatal, const std::string& message)>;

sync::Client::Config client_config(util::Logger& logger, sync::Client::ReconnectMode mode, bool multiplex)
{
    sync::Client::Config config;
    config.max_open_files = 256;
    config.logger = &logger;
    config.standard_ports = true;
    config.reconnect_mode = mode;
    config.one_connection_per_session = !multiplex;
    config.dry_run = false;
    // A user waits this long for a server that cannot be reached to be
    // reported, not ten minutes.
    config.connect_timeout = 30000;
    config.connection_linger_time = 30000;
    config.ping_keepalive_period = 600000;
    config.pong_keepalive_timeout = 600000;
    config.upload_compaction = true;
    config.tcp_no_delay = false;
    // The client's own commits to a file it does not hold the session of
    // reach the holder's process as a handle's commit would.
    config.wake_other_processes = [](const std::string& path) {
        try {
            ExternalCommitHelper::notify_path(path);
        }
        catch (const std::system_error&) {
            // The waiting process looks again a moment later all the same.
        }
    };
    return config;
}

// What one session's jobs share: where a failed job is reported.
struct JobGuard {
    ErrorHandler error_handler;
    util::Logger* logger;

    // Called inside a catch block with the job's exception.
    void report_current_exception() const noexcept
    {
        std::error_code code = std::make_error_code(std::errc::state_not_recoverable);
        std::string message = "Unknown exception in a sync session's job";
        try {
            throw;
        }
        catch (const std::system_error& e) {
            code = e.code();
            message = e.what();
        }
        catch (const std::exception& e) {
            message = e.what();
        }
        catch (...) {
        }
        try {
            if (!error_handler)
                throw std::bad_function_call();
            error_handler(code, true, message);
        }
        catch (const std::exception& e) {
            // The report failed too: nothing is left to tell but the log.
            if (logger)
                logger->error("A sync session's job failed (%1), and so did reporting it: %2", message, e.what());
        }
        catch (...) {
            if (logger)
                logger->error("A sync session's job failed (%1), and so did reporting it", message);
        }
    }

    template <class... Args>
    std::function<void(Args...)> wrap(std::shared_ptr<const JobGuard> self, std::function<void(Args...)> job) const
    {
        if (!job)
            return job;
        return [self = std::move(self), job = std::move(job)](Args... args) {
            try {
                job(args...);
            }
            catch (...) {
                self->report_current_exception();
            }
        };
    }
};

// The client's session with every completion handler run as a guarded job.
class GuardedClientSession final : public SyncClientSession {
public:
    GuardedClientSession(std::unique_ptr<SyncClientSession> inner, std::shared_ptr<const JobGuard> guard)
        : m_inner(std::move(inner))
        , m_guard(std::move(guard))
    {
    }

    void bind(const std::string& server_url, std::string signed_user_token) override
    {
        m_inner->bind(server_url, std::move(signed_user_token));
    }
    void refresh(std::string signed_user_token) override
    {
        m_inner->refresh(std::move(signed_user_token));
    }
    void cancel_reconnect_delay() override
    {
        m_inner->cancel_reconnect_delay();
    }
    void nonsync_transact_notify(uint64_t version) override
    {
        m_inner->nonsync_transact_notify(version);
    }
    void async_wait_for(bool upload_completion, bool download_completion,
                        sync::Session::WaitHandler handler) override
    {
        m_inner->async_wait_for(upload_completion, download_completion, m_guard->wrap(m_guard, std::move(handler)));
    }
    void override_server(std::string address, uint16_t port) override
    {
        m_inner->override_server(std::move(address), port);
    }
    bool is_standing_by() const noexcept override
    {
        return m_inner->is_standing_by();
    }

private:
    std::unique_ptr<SyncClientSession> m_inner;
    std::shared_ptr<const JobGuard> m_guard;
};

} // namespace

SyncClient::SyncClient(std::unique_ptr<util::Logger> logger, sync::Client::ReconnectMode mode, bool multiplex,
                       std::unique_ptr<ReachabilitySource> reachability)
    : m_logger(std::move(logger))
    , m_client(std::make_unique<sync::Client>(client_config(*m_logger, mode, multiplex)))
    , m_thread([this] { run_worker(); })
{
    try {
        m_reachability = std::make_unique<ReachabilityMonitor>(
            [](NetworkReachabilityStatus status) {
                if (status != NetworkReachabilityStatus::Unreachable)
                    SyncManager::shared().reconnect_all_sessions();
            },
            std::move(reachability));
        if (!m_reachability->start())
            m_logger->error("Failed to set up network reachability observer");
    }
    catch (...) {
        stop();
        throw;
    }
}

SyncClient::~SyncClient()
{
    stop();
    // The monitor stops before the client and the logger go.
    m_reachability.reset();
}

void SyncClient::run_worker() noexcept
{
    // A session's own jobs are guarded where they are made; this catches what
    // escapes the rest of the loop, so that the worker, and with it every
    // other session, goes on.
    for (;;) {
        try {
            m_client->run();
            return;
        }
        catch (const std::exception& e) {
            m_logger->error("Sync client event loop: %1", e.what());
        }
        catch (...) {
            m_logger->error("Sync client event loop: unknown exception");
        }
    }
}

std::unique_ptr<SyncClientSession> SyncClient::make_session(std::string path, sync::Session::Config config,
                                                            SyncClientSession::Callbacks callbacks)
{
    auto guard = std::make_shared<JobGuard>();
    guard->error_handler = callbacks.error_handler;
    guard->logger = m_logger.get();
    std::shared_ptr<const JobGuard> shared_guard = guard;
    callbacks.error_handler = guard->wrap(shared_guard, std::move(callbacks.error_handler));
    callbacks.transact_callback = guard->wrap(shared_guard, std::move(callbacks.transact_callback));
    callbacks.progress_handler = guard->wrap(shared_guard, std::move(callbacks.progress_handler));
    auto session = make_client_session(*m_client, std::move(path), std::move(config), std::move(callbacks));
    return std::make_unique<GuardedClientSession>(std::move(session), std::move(shared_guard));
}

void SyncClient::stop()
{
    if (m_client)
        m_client->stop();
    if (m_thread.joinable())
        m_thread.join();
}

void SyncClient::wait_for_ended_sessions()
{
    if (m_client && std::this_thread::get_id() != m_thread.get_id())
        m_client->wait_for_destroyed_sessions();
}

bool SyncClient::stands_by_on_bind(const std::string& path)
{
    return m_client && m_client->stands_by_on_bind(path);
}

} // namespace _impl
} // namespace ombix
