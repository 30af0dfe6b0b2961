/*
 * Moves sessions between the threads that create or drop them and the event loop. initiate() and
 * abandon() queue wrappers under m_mutex and pull one trigger; its handler,
 * actualize_and_finalize(), takes both queues, finalizes the abandoned sessions and then
 * actualizes the new ones. Actualizing either parks a session on the standby list, which a timer
 * goes through again, or attaches it to a connection from the slot of its server. Connections
 * report their state to the sessions' listeners and have themselves removed once idle.
 */
#include "sync/client/client_impl.hpp"

#include "core/group/group_shared_lock_file.hpp"
#include "core/util/net/uri.hpp"
#include "sync/client/protocol_codec.hpp"
#include "sync/client/session_wrapper.hpp"

#include <algorithm>

namespace ombix {
namespace sync {

namespace {

// max_open_files, changeset_processor and wake_other_processes are not carried over: the
// ClientImpl constructor reads them from the public configuration itself.
ClientImplBase::Config base_config(const Client::Config& config)
{
    ClientImplBase::Config c;
    c.logger = config.logger;
    c.reconnect_mode = config.reconnect_mode;
    c.connect_timeout = config.connect_timeout;
    c.tls_handshake_timeout = config.tls_handshake_timeout;
    c.connection_linger_time = config.connection_linger_time;
    c.one_connection_per_session = config.one_connection_per_session;
    c.ping_keepalive_period = config.ping_keepalive_period;
    c.pong_keepalive_timeout = config.pong_keepalive_timeout;
    c.dry_run = config.dry_run;
    c.tcp_no_delay = config.tcp_no_delay;
    c.standard_ports = config.standard_ports;
    c.disable_upload_compaction = !config.upload_compaction;
    c.max_message_size = config.max_message_size;
    c.roundtrip_time_handler = config.roundtrip_time_handler;
    return c;
}

// The LL makes the product 64 bits wide; 3,600,000,000 does not fit a 32-bit int.
constexpr int64_t keep_running_period_ms = 1000LL * 60 * 60 * 1000; // 1000 hours

} // namespace

// The ident appears in the log prefix, as in "Connection[3]: ", and is the key for removal in
// per-session mode. The endpoint is kept as a copy because remove_connection() finds the server
// slot by it.
ConnectionImpl::ConnectionImpl(ClientImpl& client, int64_t ident, const ServerEndpoint& endpoint,
                               std::string authorization_header_name,
                               std::map<std::string, std::string> custom_http_headers,
                               bool verify_server_certificate, std::optional<std::string> trust_certificate_path,
                               VerifyCallback verify_callback, ReconnectInfo reconnect_info)
    : Connection(client, "Connection[" + std::to_string(ident) + "]: ", endpoint.protocol, endpoint.address,
                 endpoint.port, verify_server_certificate, std::move(trust_certificate_path),
                 std::move(verify_callback), reconnect_info)
    , m_client_impl(client)
    , m_ident(ident)
    , m_endpoint(endpoint)
    , m_authorization_header_name(std::move(authorization_header_name))
    , m_custom_http_headers(std::move(custom_http_headers))
{
}

// Kept for request_path() and request_headers(), which read them when called. Each call replaces
// all three, so the last session to set them decides what the next request carries.
void ConnectionImpl::set_session_settings(const std::string& service_identifier, const std::string& server_path,
                                          const std::string& signed_user_token)
{
    m_service_identifier = service_identifier;
    m_server_path = server_path;
    m_signed_user_token = signed_user_token;
}

void ConnectionImpl::notify(sync::Session::ConnectionState state, const sync::Session::ErrorInfo* error)
{
    // A listener may abandon its session, but the engine session lives on
    // until the trigger's handler runs, so the sessions do not change here.
    // Every session of this connection is a SessionImpl.
    for_each_session([&](ClientImplBase::Session& base) {
        SessionWrapper& wrapper = static_cast<SessionImpl&>(base).wrapper();
        // Sessions that are being deactivated or are suspended hear nothing of the connection's
        // state, and those without a listener are passed over.
        if (base.deactivation_initiated() || wrapper.is_suspended() || !wrapper.state_listener)
            return;
        wrapper.state_listener(state, error);
    });
}

void ConnectionImpl::report_connecting()
{
    m_state = sync::Session::ConnectionState::connecting;
    notify(m_state, nullptr);
}

void ConnectionImpl::report_connected()
{
    m_state = sync::Session::ConnectionState::connected;
    notify(m_state, nullptr);
}

void ConnectionImpl::report_disconnected(std::error_code ec, bool is_fatal, const std::optional<std::string>& message)
{
    // Set before the listeners run, so that whatever they call back into finds the new state.
    // Without a message of its own, the error carries the text of its code.
    m_state = sync::Session::ConnectionState::disconnected;
    const std::string text = message ? *message : ec.message();
    const sync::Session::ErrorInfo info{ec, is_fatal, text};
    notify(m_state, &info);
}

void ConnectionImpl::report_idle()
{
    logger().debug("Destroying connection object");
    // Destroys this object, since the server slot owns it: nothing here may touch a member
    // afterwards.
    m_client_impl.remove_connection(*this);
}

std::string ConnectionImpl::request_path()
{
    // The service identifier goes in as it is; only the server path is encoded, a space in it
    // becoming %20.
    return m_service_identifier + "/" + util::percent_encode(m_server_path);
}

void ConnectionImpl::request_headers(util::HTTPHeaders& headers)
{
    // Written first, so a custom header of the same name replaces the authorization value.
    headers[m_authorization_header_name] = ProtocolCodec::make_authorization_value(m_signed_user_token);
    for (const auto& header : m_custom_http_headers)
        headers[header.first] = header.second;
}

// The base class comes first because the members take logger() and service() from it. The timer is
// started in the body, when every member its handler relies on exists.
ClientImpl::ClientImpl(const Client::Config& config)
    : ClientImplBase(base_config(config))
    , m_file_access_cache(config.max_open_files, logger())
    , m_default_changeset_processor(config.changeset_processor)
    , m_wake_other_processes(config.wake_other_processes)
    , m_actualize_and_finalize(service(),
                               [this] {
                                   actualize_and_finalize();
                               })
    , m_keep_running_timer(service())
    , m_standby_timer(service())
{
    start_keep_running_timer();
}

ClientImpl::~ClientImpl()
{
    // Makes the trigger's and the standby timer's handlers return without work, should they still
    // run. No lock is taken, as the client's contract leaves no other thread using it by now.
    m_being_destroyed = true;
    // Sessions the handler never reached are not finalized; their files are closed through the
    // cache instead. It has to happen before the list is cleared, because the slots are reached
    // through the wrappers.
    for (const auto& wrapper : m_abandoned_sessions)
        m_file_access_cache.close(wrapper->file_slot(), false);
    m_abandoned_sessions.clear();
    m_unactualized_sessions.clear();
    m_standing_by.clear();
    m_server_slots.clear();
    m_keep_running_timer.cancel();
    m_standby_timer.cancel();
}

void ClientImpl::start_keep_running_timer()
{
    // Re-arms itself each time it expires, so the loop has a pending wait even without sessions
    // and run() does not end for lack of work. An error, such as from cancelling, ends the chain.
    m_keep_running_timer.async_wait_for(keep_running_period_ms, [this](std::error_code ec) {
        if (!ec)
            start_keep_running_timer();
    });
}

void ClientImpl::stop() noexcept
{
    std::lock_guard<util::Mutex> lock(m_mutex);
    if (m_stopped)
        return;
    // Set under the mutex, so a thread in wait_for_abandoned_sessions() cannot miss the change
    // between testing its condition and going to sleep. It is never reset, which makes stopping
    // final and a second call harmless.
    m_stopped = true;
    service().stop();
    m_finalized.notify_all();
}

void ClientImpl::initiate(std::shared_ptr<SessionWrapper> wrapper, ServerEndpoint endpoint)
{
    std::lock_guard<util::Mutex> lock(m_mutex);
    m_unactualized_sessions.emplace(std::move(wrapper), std::move(endpoint));
    // One trigger serves everything queued before the handler runs: three sessions initiated in a
    // row pull it once. The handler clears the flag under the same lock as it takes the queues, so
    // a later entry triggers again.
    if (!m_actualization_needed) {
        m_actualization_needed = true;
        m_actualize_and_finalize.trigger();
    }
}

void ClientImpl::abandon(std::shared_ptr<SessionWrapper> wrapper)
{
    std::lock_guard<util::Mutex> lock(m_mutex);
    auto i = m_unactualized_sessions.find(wrapper);
    if (i != m_unactualized_sessions.end()) {
        // The event loop never saw it; its file was never opened.
        m_unactualized_sessions.erase(i);
        return;
    }
    // Only a session that held the file's role keeps it from the next one
    // until it is finalized: one standing by for another process leaves
    // that process holding it.
    if (!wrapper->is_standing_by()) {
        // A count, since several sessions of one file can be closing together. The path also goes
        // into m_closing_holders, which tells the handler which counts to lower for its batch.
        ++m_closing_files[wrapper->file_slot().path()];
        m_closing_holders.push_back(wrapper->file_slot().path());
    }
    m_abandoned_sessions.push_back(std::move(wrapper));
    // A running total that is never lowered; waiters compare it with m_finalized_count. Sessions
    // erased above from the unactualized queue are not counted, so nobody waits for them.
    ++m_abandoned_count;
    if (!m_actualization_needed) {
        m_actualization_needed = true;
        m_actualize_and_finalize.trigger();
    }
}

bool ClientImpl::is_closing_session_of(const std::string& path)
{
    std::lock_guard<util::Mutex> lock(m_mutex);
    return m_closing_files.count(path) != 0;
}

bool ClientImpl::stands_by_on_bind(const std::string& path)
{
    // The role may still be held by this client's own closing session. That one is finalized
    // before a new session is actualized, so it does not count as another process.
    if (dry_run() || is_closing_session_of(path))
        return false;
    try {
        return SharedLockFile::is_sync_agent_role_held(path);
    }
    catch (...) {
        return false; // the event loop meets it again, and decides
    }
}

void ClientImpl::wait_for_abandoned_sessions()
{
    util::UniqueLock lock(m_mutex);
    // Fixes the goal at the time of the call: with 5 abandoned and 3 finalized, the wait ends at 5
    // even if a sixth is abandoned meanwhile. On the event-loop thread it would block the very
    // handler that raises the count.
    const uint64_t abandoned = m_abandoned_count;
    m_finalized.wait(lock, [&] { return m_finalized_count >= abandoned || m_stopped; });
}

void ClientImpl::actualize_and_finalize()
{
    if (m_being_destroyed)
        return;
    // The queues are swapped into locals so that the work below runs without m_mutex; application
    // code reached from it may call initiate() or abandon(), which lock it.
    std::map<std::shared_ptr<SessionWrapper>, ServerEndpoint> unactualized;
    std::vector<std::shared_ptr<SessionWrapper>> abandoned;
    std::vector<std::string> holders;
    {
        std::lock_guard<util::Mutex> lock(m_mutex);
        m_actualization_needed = false;
        swap(unactualized, m_unactualized_sessions);
        swap(abandoned, m_abandoned_sessions);
        swap(holders, m_closing_holders);
    }
    {
        // Counted however finalizing ends: a waiter must not wait for
        // sessions an escaping exception has dropped.
        struct Finalized {
            ClientImpl& client;
            size_t count;
            std::vector<std::string> holders;
            ~Finalized()
            {
                std::lock_guard<util::Mutex> lock(client.m_mutex);
                client.m_finalized_count += count;
                for (const std::string& path : holders) {
                    // Always found, because abandon() raised the count for each path it put into
                    // the list. Two closing sessions take it from 2 to 1 to 0, and the entry goes
                    // at 0 because is_closing_session_of() tests for mere presence.
                    auto it = client.m_closing_files.find(path);
                    if (--it->second == 0)
                        client.m_closing_files.erase(it);
                }
                client.m_finalized.notify_all();
            }
        } finalized{*this, abandoned.size(), std::move(holders)};
        for (const auto& wrapper : abandoned)
            wrapper->finalize();
        // Drops the handler's references before the guard's destructor counts the sessions and
        // wakes the waiters.
        abandoned.clear();
    }
    // Comes after finalizing, so that a new session of a file does not meet the role of the one it
    // follows.
    for (const auto& entry : unactualized)
        actualize(entry.first, entry.second);
}

void ClientImpl::start_standby_timer()
{
    m_standby_timer_running = true;
    m_standby_timer.async_wait_for(standby_period_ms, [this](std::error_code ec) {
        // Cleared on cancellation too, and before the check, which may need to start the timer
        // again. Callers test the flag first, so at most one wait is pending.
        m_standby_timer_running = false;
        if (!ec && !m_being_destroyed)
            check_standing_by();
    });
}

void ClientImpl::check_standing_by()
{
    // Taken out first: actualizing may report to the application.
    std::vector<std::shared_ptr<SessionWrapper>> waiting = std::move(m_standing_by);
    m_standing_by.clear();
    for (const std::shared_ptr<SessionWrapper>& wrapper : waiting) {
        // Three outcomes: the role was obtained and the session is actualized, it still stands by
        // and is listed again, or it does neither and is dropped. actualize() asks about the role
        // once more and may itself put the wrapper back on the list.
        if (wrapper->take_role_or_observe())
            actualize(wrapper, wrapper->standby_endpoint());
        else if (wrapper->is_standing_by())
            m_standing_by.push_back(wrapper);
    }
    // An actualize() in the loop may have started the timer already, hence the second test.
    if (!m_standing_by.empty() && !m_standby_timer_running)
        start_standby_timer();
}

void ClientImpl::forget_standing_by(const SessionWrapper& wrapper) noexcept
{
    // Compares addresses, as the caller has only a reference. Erasing releases the list's shared
    // ownership, so the caller needs its own if it goes on using the wrapper.
    m_standing_by.erase(std::remove_if(m_standing_by.begin(), m_standing_by.end(),
                                       [&](const std::shared_ptr<SessionWrapper>& w) { return w.get() == &wrapper; }),
                        m_standing_by.end());
}

void ClientImpl::actualize(const std::shared_ptr<SessionWrapper>& wrapper, const ServerEndpoint& endpoint)
{
    // The endpoint is handed over because check_standing_by() later asks the wrapper for it.
    if (wrapper->stand_by_if_role_taken(endpoint)) {
        // Not when the file could not be followed: that session has met its fatal error.
        if (!wrapper->is_standing_by())
            return;
        m_standing_by.push_back(wrapper);
        if (!m_standby_timer_running)
            start_standby_timer();
        return;
    }
    std::pair<ConnectionImpl*, bool> connection = get_connection(endpoint, *wrapper);
    try {
        wrapper->actualize(*connection.first, connection.second);
    }
    catch (...) {
        // Only a connection made for this session is taken back; an existing one may be serving
        // others.
        if (connection.second)
            remove_connection(*connection.first);
        throw;
    }
}

std::pair<ConnectionImpl*, bool> ClientImpl::get_connection(const ServerEndpoint& endpoint,
                                                            const SessionWrapper& wrapper)
{
    ServerSlot& slot = m_server_slots[endpoint];
    // A shared connection keeps the headers, certificate settings and callback of the session it
    // was first made for; later sessions of the same endpoint join it as it is.
    if (slot.connection && !one_connection_per_session())
        return {slot.connection.get(), false};
    const int64_t ident = m_prev_connection_ident + 1;
    const sync::Session::Config& config = wrapper.config();
    auto connection = std::make_unique<ConnectionImpl>(
        *this, ident, endpoint, config.authorization_header_name, config.custom_http_headers,
        config.verify_server_certificate, config.trust_certificate_path, config.certificate_verify_callback,
        slot.reconnect_info);
    // Taken before the move into the slot, which leaves the unique_ptr empty.
    ConnectionImpl* result = connection.get();
    if (one_connection_per_session())
        slot.per_session_connections[ident] = std::move(connection);
    else
        slot.connection = std::move(connection);
    // Advanced only after the connection is stored, so an exception above uses up no number: after
    // 4, a failed attempt is followed by another with 5.
    m_prev_connection_ident = ident;
    return {result, true};
}

void ClientImpl::remove_connection(ConnectionImpl& connection) noexcept
{
    auto i = m_server_slots.find(connection.endpoint());
    if (i == m_server_slots.end())
        return;
    ServerSlot& slot = i->second;
    if (one_connection_per_session()) {
        slot.per_session_connections.erase(connection.ident());
        return;
    }
    // Saved before the connection is destroyed, and the slot itself stays, so the next shared
    // connection to this server starts from the same reconnect state. In per-session mode it is
    // not kept.
    slot.reconnect_info = connection.reconnect_info();
    slot.connection.reset();
}

} // namespace sync
} // namespace ombix
