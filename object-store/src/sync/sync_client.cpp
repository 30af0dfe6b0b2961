#include "object-store/src/sync/sync_client.hpp"

#include "core/util/logger.hpp"

#include <utility>

namespace ombix {
namespace _impl {

SyncClient::SyncClient(std::unique_ptr<util::Logger> logger, sync::Client::ReconnectMode reconnect_mode,
                       bool multiplex)
    : m_logger(std::move(logger))
{
    sync::Client::Config config;
    config.max_open_files = 256;
    config.logger = m_logger.get();
    config.standard_ports = true;
    config.reconnect_mode = reconnect_mode;
    config.one_connection_per_session = !multiplex;
    m_client = std::make_unique<sync::Client>(std::move(config));
    m_thread = std::thread([client = m_client.get()] {
        client->run();
    });
}

SyncClient::~SyncClient()
{
    stop();
}

std::unique_ptr<SyncClientSession> SyncClient::make_session(std::string path, sync::Session::Config config,
                                                            SyncClientSession::Callbacks callbacks)
{
    return make_client_session(*m_client, std::move(path), std::move(config), std::move(callbacks));
}

void SyncClient::stop()
{
    if (m_client)
        m_client->stop();
    if (m_thread.joinable())
        m_thread.join();
}

} // namespace _impl
} // namespace ombix
