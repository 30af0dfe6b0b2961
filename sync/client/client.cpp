/*
 * Forwards the public interface to a ClientImpl held by unique_ptr, so that users of the header
 * need no more than its forward declaration; the destructor is defaulted here, where ClientImpl is
 * complete.
 */
#include "sync/client/client.hpp"

#include "sync/client/client_impl.hpp"

namespace ombix {
namespace sync {

Client::Client(Config config)
    : m_impl(std::make_unique<ClientImpl>(config))
{
}

Client::Client()
    : Client(Config())
{
}

Client::~Client() = default;

void Client::run()
{
    m_impl->service().run();
}

void Client::stop() noexcept
{
    m_impl->stop();
}

void Client::wait_for_destroyed_sessions()
{
    m_impl->wait_for_abandoned_sessions();
}

bool Client::stands_by_on_bind(const std::string& path)
{
    return m_impl->stands_by_on_bind(path);
}

} // namespace sync
} // namespace ombix
