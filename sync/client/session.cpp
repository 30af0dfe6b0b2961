#include "sync/client/session.hpp"

#include "sync/client/session_wrapper.hpp"

namespace ombix {
namespace sync {

Session::Session(Client& client, std::string local_path, Config config)
    : m_client(client)
    , m_impl(std::make_shared<SessionWrapper>(*client.m_impl, std::move(local_path), std::move(config)))
{
}

Session::Session(Client& client, std::string local_path)
    : Session(client, std::move(local_path), Config())
{
}

Session::~Session()
{
    // Never bound: the event loop never saw it.
    if (!m_impl->m_initiated)
        return;
    m_client.m_impl->abandon(std::move(m_impl));
}

void Session::set_transact_callback(TransactCallback callback)
{
    m_impl->transact_callback = std::move(callback);
}

void Session::set_progress_callback(ProgressHandler handler)
{
    m_impl->progress_handler = std::move(handler);
}

void Session::set_state_listener(StateListener listener)
{
    m_impl->state_listener = std::move(listener);
}

void Session::set_error_handler(ErrorHandler handler)
{
    m_impl->state_listener = [handler = std::move(handler)](ConnectionState state, const ErrorInfo* error) {
        if (state == ConnectionState::disconnected && error)
            handler(error->error_code, error->is_fatal, error->detailed_message);
    };
}

void Session::bind(const std::string& server_url, std::string signed_user_token)
{
    ServerUrl url;
    if (!m_client.m_impl->parse_server_url(server_url, url))
        throw BadServerUrl();
    bind(std::move(url.address), std::move(url.path), std::move(signed_user_token), url.port, url.protocol);
}

void Session::bind(std::string server_address, std::string server_path, std::string signed_user_token,
                   uint16_t server_port, Protocol protocol)
{
    m_impl->initiate(protocol, std::move(server_address), server_port, std::move(server_path),
                     std::move(signed_user_token));
}

void Session::nonsync_transact_notify(uint64_t version)
{
    m_client.m_impl->service().post([impl = m_impl, version] {
        impl->nonsync_transact_notify(version);
    });
}

void Session::cancel_reconnect_delay()
{
    m_client.m_impl->service().post([impl = m_impl] {
        impl->cancel_reconnect_delay();
    });
}

void Session::async_wait_for(bool upload_completion, bool download_completion, WaitHandler handler)
{
    m_client.m_impl->service().post(
        [impl = m_impl, upload_completion, download_completion, handler = std::move(handler)]() mutable {
            impl->async_wait_for(upload_completion, download_completion, std::move(handler));
        });
}

void Session::refresh(std::string signed_user_token)
{
    m_client.m_impl->service().post([impl = m_impl, token = std::move(signed_user_token)]() mutable {
        impl->refresh(std::move(token));
    });
}

void Session::override_server(std::string server_address, uint16_t server_port)
{
    m_client.m_impl->service().post([impl = m_impl, address = std::move(server_address), server_port]() mutable {
        impl->override_server(std::move(address), server_port);
    });
}

} // namespace sync
} // namespace ombix
