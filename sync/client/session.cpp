/*
 * The application's handle on a sync session, a thin front for a shared SessionWrapper that does
 * the work. Configuration, addresses and tokens are checked on the calling thread, where an
 * exception can still reach the caller. Callbacks are stored straight into the wrapper and so must
 * be set before bind() hands it to the client. Later requests are posted to the event loop, each
 * holding its own reference to the wrapper.
 */
#include "sync/client/session.hpp"

#include "core/util/net/http.hpp"
#include "sync/client/session_wrapper.hpp"

#include <stdexcept>

namespace ombix {
namespace sync {
namespace {

// What goes into the handshake request is checked where it is given: on the
// event loop a refusal could only end the connection.
void check_no_line_break(const std::string& text, const char* what)
{
    if (util::has_line_break_or_nul(text))
        throw std::invalid_argument(std::string(what) + " holds a carriage return, line feed or NUL");
}

// Two names are equal regardless of case when neither sorts before the other, hence the comparison
// in both directions.
void check_handshake_header(const std::string& name, const std::string& value)
{
    util::check_header_field(name, value);
    // The request has no body: a length would contradict it.
    if (!util::CaseInsensitiveCompare()(name, "Content-Length") &&
        !util::CaseInsensitiveCompare()("Content-Length", name))
        throw std::invalid_argument("The sync handshake cannot carry a header '" + name + "'");
}

Session::Config checked(Session::Config config)
{
    check_no_line_break(config.service_identifier, "The service identifier");
    // The token is not known yet, so the name is checked with an empty value; bind() and refresh()
    // check the token.
    check_handshake_header(config.authorization_header_name, "");
    for (const auto& header : config.custom_http_headers)
        check_handshake_header(header.first, header.second);
    return config;
}

} // namespace

// checked() runs before the wrapper is built, so a refused configuration creates nothing.
Session::Session(Client& client, std::string local_path, Config config)
    : m_client(client)
    , m_impl(std::make_shared<SessionWrapper>(*client.m_impl, std::move(local_path),
                                              checked(std::move(config))))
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
    // Gives up this object's reference; requests still queued hold their own.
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
    // Takes the same slot as set_state_listener(), so whichever of the two is called last replaces
    // the other.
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
    // The other overload checks the address and token before anything is initiated.
    bind(std::move(url.address), std::move(url.path), std::move(signed_user_token), url.port, url.protocol);
}

void Session::bind(std::string server_address, std::string server_path, std::string signed_user_token,
                   uint16_t server_port, Protocol protocol)
{
    check_no_line_break(server_address, "The server address");
    check_no_line_break(signed_user_token, "The signed user token");
    // Sets m_initiated once the client has taken the session, which is what makes the destructor
    // abandon it.
    m_impl->initiate(protocol, std::move(server_address), server_port, std::move(server_path),
                     std::move(signed_user_token));
}

void Session::nonsync_transact_notify(uint64_t version)
{
    // Captures the wrapper and not this, because the Session may be destroyed before the event
    // loop runs the call.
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
            // The lambda is mutable so that the handler can be moved out of it; a const capture
            // would be copied.
            impl->async_wait_for(upload_completion, download_completion, std::move(handler));
        });
}

void Session::refresh(std::string signed_user_token)
{
    check_no_line_break(signed_user_token, "The signed user token");
    m_client.m_impl->service().post([impl = m_impl, token = std::move(signed_user_token)]() mutable {
        impl->refresh(std::move(token));
    });
}

bool Session::is_standing_by() const noexcept
{
    // Read directly, not queued: bind() may already have set it by the time it returns, and the
    // event loop can change it later.
    return m_impl->is_standing_by();
}

void Session::override_server(std::string server_address, uint16_t server_port)
{
    check_no_line_break(server_address, "The server address");
    m_client.m_impl->service().post([impl = m_impl, address = std::move(server_address), server_port]() mutable {
        impl->override_server(std::move(address), server_port);
    });
}

} // namespace sync
} // namespace ombix
