#include "sync/client/session_wrapper.hpp"

#include "core/exceptions.hpp"
#include "core/util/net/network_error.hpp"
#include "sync/client/protocol_error.hpp"

#include <algorithm>

namespace ombix {
namespace sync {

SessionWrapper::SessionWrapper(ClientImpl& client, std::string local_path, sync::Session::Config config)
    : m_client(client)
    , m_config(std::move(config))
    , m_file_slot(client.file_access_cache(), std::move(local_path), m_config.encryption_key,
                  m_config.changeset_processor ? m_config.changeset_processor
                                               : client.default_changeset_processor())
{
}

SessionWrapper::~SessionWrapper() = default;

void SessionWrapper::initiate(Protocol protocol, std::string address, uint16_t port, std::string server_path,
                              std::string signed_user_token)
{
    m_server_path = std::move(server_path);
    m_signed_user_token = std::move(signed_user_token);
    ServerEndpoint endpoint{protocol, std::move(address), port, m_config.label};
    // The event loop decides the role a moment later; the application may
    // ask which it is as soon as this returns, and must not hear 'active'
    // from a session that will stand by. Nor 'standby' from one that will
    // not: a session of this client that held the role and is closing the
    // file (the file closed and opened again) holds it only until the event
    // loop finalizes it, which it does before it actualizes this one; the
    // role is then this session's, unless another process takes it first.
    // One that stood by leaves the role with the process that holds it.
    if (m_client.stands_by_on_bind(m_file_slot.path())) {
        m_standby_endpoint = endpoint;
        m_standing_by.store(true, std::memory_order_release);
    }
    m_client.initiate(shared_from_this(), std::move(endpoint));
    m_initiated = true;
}

SessionImpl& SessionWrapper::make_engine_session(ConnectionImpl& connection)
{
    connection.set_session_settings(m_config.service_identifier, m_server_path, m_signed_user_token);
    auto session = std::make_unique<SessionImpl>(*this, connection, m_client.make_session_ident());
    SessionImpl& result = *session;
    result.logger().detail(m_session ? "Rebinding '%1' to '%2'" : "Binding '%1' to '%2'", m_file_slot.path(),
                           m_server_path);
    // The session becomes the wrapper's before it starts: starting it may
    // already report (a file that fails to open).
    SessionImpl* previous = m_session;
    m_session = &result;
    try {
        connection.attach_session(std::move(session));
    }
    catch (...) {
        m_session = previous;
        throw;
    }
    // The checks asked of the previous engine session are to be asked again.
    m_download_check_asked = m_download_check_answered;
    return result;
}

void SessionWrapper::report_connection_state(ConnectionImpl& connection)
{
    if (!state_listener || m_suspended)
        return;
    const sync::Session::ConnectionState state = connection.connection_state();
    if (state == sync::Session::ConnectionState::disconnected)
        return;
    state_listener(sync::Session::ConnectionState::connecting, nullptr);
    if (state == sync::Session::ConnectionState::connected)
        state_listener(sync::Session::ConnectionState::connected, nullptr);
}

bool SessionWrapper::stand_by_if_role_taken(const ServerEndpoint& endpoint)
{
    if (m_client.dry_run())
        return false;
    try {
        m_client.file_access_cache().access(m_file_slot);
        // The holder seen by initiate() has ended meanwhile.
        if (m_standing_by.load(std::memory_order_relaxed))
            end_standby();
        return false;
    }
    catch (const MultipleSyncAgents&) {
    }
    catch (...) {
        if (m_standing_by.load(std::memory_order_relaxed))
            end_standby();
        return false;
    }
    m_client.logger().detail("Another process holds the session of '%1': standing by", m_file_slot.path());
    m_standby_endpoint = endpoint;
    m_standing_by.store(true, std::memory_order_release);
    observe_file();
    return true;
}

bool SessionWrapper::take_role_or_observe()
{
    try {
        m_client.file_access_cache().access(m_file_slot);
    }
    catch (const MultipleSyncAgents&) {
        observe_file();
        return false;
    }
    catch (...) {
        // Taken all the same: the engine session meets the failure and reports it.
    }
    m_client.logger().detail("The session of '%1' is free: taking it", m_file_slot.path());
    end_standby();
    return true;
}

void SessionWrapper::end_standby() noexcept
{
    m_standing_by.store(false, std::memory_order_release);
    m_observer.reset();
    m_standby_reported.reset();
    for (StandbyWait& wait : m_standby_waits) {
        if (wait.upload && wait.download)
            m_upload_download_waits.push_back(std::move(wait.handler));
        else if (wait.upload)
            m_upload_waits.push_back(std::move(wait.handler));
        else
            m_download_waits.push_back(std::move(wait.handler));
    }
    m_standby_waits.clear();
}

void SessionWrapper::observe_file()
{
    std::vector<bool> done;
    FileObserver::Progress progress;
    try {
        if (!m_observer)
            m_observer = std::make_unique<FileObserver>(m_file_slot.path(), m_config.encryption_key);
        for (const StandbyWait& wait : m_standby_waits)
            done.push_back((!wait.upload || m_observer->uploaded_up_to(wait.version)) &&
                           (!wait.download || m_observer->downloaded_since(wait.download_check)));
        progress = m_observer->progress();
    }
    catch (const std::exception& e) {
        return fail_standby(e.what());
    }
    // Taken out before any is called: a handler may add waits, looked at next time.
    std::vector<sync::Session::WaitHandler> answered;
    std::vector<StandbyWait> open;
    for (size_t i = 0; i < done.size(); ++i) {
        if (done[i])
            answered.push_back(std::move(m_standby_waits[i].handler));
        else
            open.push_back(std::move(m_standby_waits[i]));
    }
    m_standby_waits = std::move(open);
    const bool report = progress_handler && (!m_standby_reported || progress != *m_standby_reported);
    m_standby_reported = progress;
    if (report)
        progress_handler(progress.downloaded, progress.downloadable, progress.uploaded, progress.uploadable,
                         progress.progress_version, progress.snapshot_version);
    for (sync::Session::WaitHandler& handler : answered)
        handler(std::error_code());
}

void SessionWrapper::fail_standby(const std::string& reason)
{
    // Nothing more can be known here: the session is over, as one whose file
    // failed is, and its waits are answered with the error it reports.
    const std::string message = "Another process holds the session of '" + m_file_slot.path() +
                                "', and this process cannot follow it in the file: " + reason;
    m_client.logger().error("%1", message);
    m_standing_by.store(false, std::memory_order_release);
    m_observer.reset();
    m_suspended = true;
    const std::error_code ec = ProtocolError::other_session_error;
    if (state_listener) {
        const sync::Session::ErrorInfo info{ec, true, message};
        state_listener(sync::Session::ConnectionState::disconnected, &info);
    }
    std::vector<StandbyWait> waits = std::move(m_standby_waits);
    m_standby_waits.clear();
    for (StandbyWait& wait : waits)
        wait.handler(ec);
}

void SessionWrapper::add_standby_wait(bool upload, bool download, sync::Session::WaitHandler handler)
{
    uint64_t version = 0;
    // Never answered by a check of 0 alone: one that fails here leaves the
    // wait to observe_file(), which meets the same failure.
    uint64_t check = uint64_t(-1);
    try {
        if (!m_observer)
            m_observer = std::make_unique<FileObserver>(m_file_slot.path(), m_config.encryption_key);
        version = m_observer->newest_version();
        if (download) {
            check = m_observer->ask_for_download_check();
            m_client.wake_other_processes(m_file_slot.path());
        }
    }
    catch (const std::exception&) {
        // observe_file() meets it and ends the standby, answering this wait too.
    }
    m_standby_waits.push_back({upload, download, version, check, std::move(handler)});
    observe_file();
}

void SessionWrapper::actualize(ConnectionImpl& connection, bool connection_made_now)
{
    make_engine_session(connection);
    if (connection_made_now)
        connection.start();
    report_connection_state(connection);
    report_progress();
    serve_download_checks();
    // Waits made while standing by are this session's to answer now.
    if (!m_upload_waits.empty() || !m_upload_download_waits.empty())
        m_session->request_upload_completion();
    if (!m_download_waits.empty() || !m_upload_download_waits.empty())
        m_session->request_download_completion();
}

void SessionWrapper::finalize()
{
    if (m_standing_by.load(std::memory_order_relaxed)) {
        m_client.forget_standing_by(*this);
        end_standby();
    }
    if (SessionImpl* session = m_session) {
        m_session = nullptr;
        session->connection().detach_session(*session);
    }
    m_client.file_access_cache().close(m_file_slot);
    call_all(m_upload_waits);
    call_all(m_download_waits);
    call_all(m_upload_download_waits);
}

void SessionWrapper::call_all(std::vector<sync::Session::WaitHandler>& waits)
{
    while (!waits.empty()) {
        sync::Session::WaitHandler handler = std::move(waits.back());
        waits.pop_back();
        handler(std::error_code());
    }
}

void SessionWrapper::report_sync_transact(VersionID old_version, VersionID new_version)
{
    if (transact_callback)
        transact_callback(old_version, new_version);
}

void SessionWrapper::nonsync_transact_notify(uint64_t version)
{
    if (m_standing_by.load(std::memory_order_relaxed))
        return observe_file();
    if (!m_session)
        return;
    m_session->note_new_local_version(version);
    report_progress();
    // A standing-by process asks for a download check by a commit, which
    // is how this is called.
    serve_download_checks();
}

void SessionWrapper::serve_download_checks()
{
    if (!m_session || m_file_given_up || m_client.dry_run())
        return;
    ClientHistory::DownloadChecks checks;
    try {
        checks = m_client.file_access_cache().access(m_file_slot).get_download_checks();
    }
    catch (const std::exception& e) {
        m_session->logger().error("Failed to read the download checks of the local file: %1", e.what());
        return;
    }
    if (checks.asked <= std::max(checks.answered, m_download_check_asked))
        return;
    // Answered once the server has sent everything it had when it saw the
    // request, which it sees after this check was asked for.
    m_download_check_asked = checks.asked;
    m_session->request_download_completion();
}

void SessionWrapper::cancel_reconnect_delay()
{
    if (!m_session)
        return;
    m_session->resume_session();
    m_session->connection().cancel_reconnect_delay();
}

void SessionWrapper::async_wait_for(bool upload, bool download, sync::Session::WaitHandler handler)
{
    if (m_standing_by.load(std::memory_order_relaxed))
        return add_standby_wait(upload, download, std::move(handler));
    if (!m_session) {
        handler(util::network::operation_aborted());
        return;
    }
    if (upload && download)
        m_upload_download_waits.push_back(std::move(handler));
    else if (upload)
        m_upload_waits.push_back(std::move(handler));
    else
        m_download_waits.push_back(std::move(handler));
    // What the file holds now is to be uploaded, whoever committed it.
    if (upload)
        report_progress();
    if (upload && m_session)
        m_session->request_upload_completion();
    if (download && m_session)
        m_session->request_download_completion();
}

void SessionWrapper::refresh(std::string signed_user_token)
{
    if (m_standing_by.load(std::memory_order_relaxed)) {
        m_signed_user_token = std::move(signed_user_token); // for when the role is taken
        return;
    }
    if (!m_session)
        return;
    m_signed_user_token = std::move(signed_user_token);
    m_session->connection_impl().set_session_settings(m_config.service_identifier, m_server_path,
                                                      m_signed_user_token);
    m_session->token_changed();
    m_session->resume_session();
    m_session->connection().cancel_reconnect_delay();
}

void SessionWrapper::override_server(std::string address, uint16_t port)
{
    if (m_standing_by.load(std::memory_order_relaxed)) {
        m_standby_endpoint->address = std::move(address);
        m_standby_endpoint->port = port;
        return;
    }
    if (!m_session)
        return;
    ConnectionImpl& old_connection = m_session->connection_impl();
    ServerEndpoint endpoint = old_connection.endpoint();
    endpoint.address = std::move(address);
    endpoint.port = port;
    std::pair<ConnectionImpl*, bool> connection = m_client.get_connection(endpoint, *this);
    if (connection.first == &old_connection)
        return;
    if (state_listener && old_connection.connection_state() != sync::Session::ConnectionState::disconnected) {
        const std::error_code ec = Client::Error::connection_closed;
        const std::string message = ec.message();
        const sync::Session::ErrorInfo info{ec, false, message};
        state_listener(sync::Session::ConnectionState::disconnected, &info);
    }
    SessionImpl& old_session = *m_session;
    try {
        make_engine_session(*connection.first);
    }
    catch (...) {
        if (connection.second)
            m_client.remove_connection(*connection.first);
        throw;
    }
    old_connection.detach_session(old_session);
    if (connection.second)
        connection.first->start();
    report_connection_state(*connection.first);
    serve_download_checks();
}

void SessionWrapper::report_progress()
{
    if (!m_session || m_file_given_up)
        return;
    uint64_t downloaded = 0, downloadable = 0, uploaded = 0, uploadable = 0, snapshot_version = 0;
    try {
        ClientHistory& history = m_client.file_access_cache().access(m_file_slot);
        history.get_upload_download_bytes(downloaded, downloadable, uploaded, uploadable, snapshot_version);
    }
    catch (const std::exception& e) {
        // The session has met (or will meet) the same failure and reports it.
        m_session->logger().error("Failed to read the progress of the local file: %1", e.what());
        return;
    }
    // The counts cover every commit up to this version, those of other
    // processes that nobody has told the session of yet included: the session
    // uploads them, so that a wait for what the counts show outstanding ends.
    // Version 1 is the file before its first commit.
    if (snapshot_version > 1)
        m_session->note_new_local_version(snapshot_version);
    if (!progress_handler)
        return;
    m_session->logger().debug("Progress handler called, downloaded = %1, downloadable = %2, uploaded = %3, "
                              "uploadable = %4, progress version = %5, snapshot version = %6",
                              downloaded, downloadable, uploaded, uploadable, m_progress_version, snapshot_version);
    progress_handler(downloaded, downloadable, uploaded, uploadable, m_progress_version, snapshot_version);
}

void SessionWrapper::on_download_received()
{
    m_progress_version = 1;
    report_progress();
}

void SessionWrapper::on_upload_completed()
{
    call_all(m_upload_waits);
    while (!m_upload_download_waits.empty()) {
        m_download_waits.push_back(std::move(m_upload_download_waits.back()));
        m_upload_download_waits.pop_back();
    }
}

void SessionWrapper::on_download_completed()
{
    // Every completion requested so far is answered, the last one asked for
    // a check included.
    if (m_download_check_asked > m_download_check_answered) {
        try {
            m_client.file_access_cache().access(m_file_slot).set_download_check_answered(m_download_check_asked);
            m_download_check_answered = m_download_check_asked;
            m_client.wake_other_processes(m_file_slot.path());
        }
        catch (const std::exception& e) {
            // Asked again with the next check; the waiting processes wait on.
            if (m_session)
                m_session->logger().error("Failed to record a download check: %1", e.what());
        }
    }
    call_all(m_download_waits);
    while (!m_upload_download_waits.empty()) {
        m_upload_waits.push_back(std::move(m_upload_download_waits.back()));
        m_upload_download_waits.pop_back();
    }
}

void SessionWrapper::on_suspended(std::error_code ec, const std::string& message, bool is_fatal)
{
    m_suspended = true;
    if (state_listener && m_session &&
        m_session->connection_impl().connection_state() != sync::Session::ConnectionState::disconnected) {
        const sync::Session::ErrorInfo info{ec, is_fatal, message};
        state_listener(sync::Session::ConnectionState::disconnected, &info);
    }
}

void SessionWrapper::on_local_failure()
{
    // A process standing by would otherwise wait on this one for as long as
    // it lives: it takes the role, and its waits are answered by its own
    // session, which meets the failure too or gets past it.
    m_file_given_up = true;
    m_client.file_access_cache().close(m_file_slot);
}

void SessionWrapper::on_resumed()
{
    m_suspended = false;
    m_file_given_up = false;
    if (m_session)
        report_connection_state(m_session->connection_impl());
}

SessionImpl::SessionImpl(SessionWrapper& wrapper, ConnectionImpl& connection, uint64_t session_ident)
    : ProtocolSession(connection, session_ident, &wrapper)
    , m_wrapper(wrapper)
    , m_connection_impl(connection)
{
}

const std::string& SessionImpl::server_path()
{
    return m_wrapper.server_path();
}

const std::string& SessionImpl::signed_user_token()
{
    return m_wrapper.signed_user_token();
}

SessionHistory& SessionImpl::history()
{
    ClientHistory& history = m_wrapper.client().file_access_cache().access(m_wrapper.file_slot());
    m_wrapper.history_adapter().use(history);
    return m_wrapper.history_adapter();
}

void SessionImpl::report_download_received()
{
    m_wrapper.on_download_received();
}

void SessionImpl::report_upload_completed()
{
    m_wrapper.on_upload_completed();
}

void SessionImpl::report_download_completed()
{
    m_wrapper.on_download_completed();
}

void SessionImpl::report_suspended(std::error_code ec, const std::string& message, bool is_fatal)
{
    m_wrapper.on_suspended(ec, message, is_fatal);
}

void SessionImpl::report_local_failure(std::error_code ec, const std::string& message)
{
    m_wrapper.on_local_failure();
    // Heard whatever the connection's state: the connection has nothing to
    // say about this session's file.
    m_wrapper.on_suspended(ec, message, true);
    if (m_wrapper.state_listener &&
        m_connection_impl.connection_state() == sync::Session::ConnectionState::disconnected) {
        const sync::Session::ErrorInfo info{ec, true, message};
        m_wrapper.state_listener(sync::Session::ConnectionState::disconnected, &info);
    }
}

void SessionImpl::report_resumed()
{
    m_wrapper.on_resumed();
}

} // namespace sync
} // namespace ombix
