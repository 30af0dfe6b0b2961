/*
 * Implements the abstract session interface over a sync::Session. Each override passes its
 * arguments straight to the wrapped session's method of the same name and adds no locking, checks
 * or state of its own. The class is local to this file, so callers get one through
 * make_client_session and see only the interface.
 */
#include "object-store/src/sync/sync_client_session.hpp"

#include <utility>

namespace ombix {
namespace _impl {

namespace {

class ClientSession final : public SyncClientSession {
public:
    ClientSession(sync::Client& client, std::string path, sync::Session::Config config, Callbacks callbacks)
        : m_session(client, std::move(path), std::move(config))
    {
        // The three callbacks are installed before the constructor returns, so they are in place
        // before a caller can reach bind. An empty function is passed on as it is, since nothing
        // here tests for one.
        m_session.set_error_handler(std::move(callbacks.error_handler));
        m_session.set_transact_callback(std::move(callbacks.transact_callback));
        m_session.set_progress_callback(std::move(callbacks.progress_handler));
    }

    void bind(const std::string& server_url, std::string signed_user_token) override
    {
        m_session.bind(server_url, std::move(signed_user_token));
    }
    void refresh(std::string signed_user_token) override
    {
        m_session.refresh(std::move(signed_user_token));
    }
    void cancel_reconnect_delay() override
    {
        m_session.cancel_reconnect_delay();
    }
    void nonsync_transact_notify(uint64_t version) override
    {
        m_session.nonsync_transact_notify(version);
    }
    void async_wait_for(bool upload_completion, bool download_completion, sync::Session::WaitHandler handler) override
    {
        m_session.async_wait_for(upload_completion, download_completion, std::move(handler));
    }
    void override_server(std::string address, uint16_t port) override
    {
        m_session.override_server(std::move(address), port);
    }
    bool is_standing_by() const noexcept override
    {
        return m_session.is_standing_by();
    }

private:
    // Held by value, so destroying the wrapper through the interface's virtual destructor ends the
    // session with it.
    sync::Session m_session;
};

} // namespace

std::unique_ptr<SyncClientSession> make_client_session(sync::Client& client, std::string path,
                                                       sync::Session::Config config,
                                                       SyncClientSession::Callbacks callbacks)
{
    return std::make_unique<ClientSession>(client, std::move(path), std::move(config), std::move(callbacks));
}

} // namespace _impl
} // namespace ombix
