#ifndef OMBIX_TEST_FAKE_SYNC_CLIENT_HPP
#define OMBIX_TEST_FAKE_SYNC_CLIENT_HPP

// A stand-in for the process's sync client: the client sessions it makes
// write down what a SyncSession asks of them, keep their completion handlers
// for the test to finish, and let the test fire the client's callbacks.

#include "object-store/src/sync/sync_client.hpp"
#include "object-store/src/sync/sync_config.hpp"
#include "object-store/src/sync/sync_session.hpp"

#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace ombix::test {

/// What one client session was asked; outlives the session.
struct FakeSessionLog {
    std::vector<std::string> calls;
    std::vector<sync::Session::WaitHandler> upload_waits;
    std::vector<sync::Session::WaitHandler> download_waits;
    _impl::SyncClientSession::Callbacks callbacks;
    sync::Session::Config config;
    bool destroyed = false;
    /// What `is_standing_by` answers: another process holds the file's session.
    bool standing_by = false;
};

class FakeClientSession : public _impl::SyncClientSession {
public:
    explicit FakeClientSession(std::shared_ptr<FakeSessionLog> log)
        : m_log(std::move(log))
    {
    }
    ~FakeClientSession() override { m_log->destroyed = true; }

    void bind(const std::string& url, std::string token) override { add("bind " + url + " " + token); }
    void refresh(std::string token) override { add("refresh " + token); }
    void cancel_reconnect_delay() override { add("cancel"); }
    void nonsync_transact_notify(uint64_t version) override { add("notify " + std::to_string(version)); }
    void async_wait_for(bool upload, bool download, sync::Session::WaitHandler handler) override
    {
        add(std::string("wait") + (upload ? " upload" : "") + (download ? " download" : ""));
        (upload ? m_log->upload_waits : m_log->download_waits).push_back(std::move(handler));
    }
    void override_server(std::string address, uint16_t port) override
    {
        add("override " + address + ":" + std::to_string(port));
    }
    bool is_standing_by() const noexcept override
    {
        return m_log->standing_by;
    }

private:
    void add(std::string call) { m_log->calls.push_back(std::move(call)); }
    std::shared_ptr<FakeSessionLog> m_log;
};

class FakeSyncClient : public _impl::SyncClient {
public:
    std::unique_ptr<_impl::SyncClientSession> make_session(std::string, sync::Session::Config config,
                                                           _impl::SyncClientSession::Callbacks callbacks) override
    {
        auto log = std::make_shared<FakeSessionLog>();
        log->standing_by = standing_by;
        log->callbacks = std::move(callbacks);
        log->config = std::move(config);
        sessions.push_back(log);
        return std::make_unique<FakeClientSession>(std::move(log));
    }

    bool stands_by_on_bind(const std::string&) override
    {
        return standing_by;
    }

    /// Every client session made, in order.
    std::vector<std::shared_ptr<FakeSessionLog>> sessions;
    /// Another process holds the file's session: the sessions made from now
    /// on stand by.
    bool standing_by = false;
};

/// A configuration whose bind-session handler only counts the token requests.
inline SyncConfig counting_config(std::shared_ptr<SyncUser> user, std::shared_ptr<int> token_requests,
                                  SyncSessionStopPolicy policy = SyncSessionStopPolicy::CloseAfterUpload)
{
    SyncConfig config(std::move(user), "ombix://127.0.0.1/db");
    config.stop_policy = policy;
    config.check_history_on_open = false;
    config.bind_session_handler = [token_requests](const std::string&, const SyncConfig&,
                                                   std::shared_ptr<SyncSession>) {
        ++*token_requests;
    };
    return config;
}

} // namespace ombix::test

#endif
