#include "object-store/src/sync/sync_session.hpp"

#include "core/util/error_category.hpp"
#include "object-store/src/shared_ombix.hpp"
#include "object-store/src/sync/sync_client.hpp"
#include "object-store/src/sync/sync_file.hpp"
#include "object-store/src/sync/sync_manager.hpp"
#include "object-store/src/sync/sync_metadata.hpp"
#include "object-store/src/sync/sync_user.hpp"
#include "sync/client/protocol_error.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace ombix {

using Lock = std::unique_lock<std::mutex>;

namespace {
// What a wait hears when the session ends before its work is done.
std::error_code operation_canceled()
{
    return util::system_error_code(ECANCELED);
}

// A progress callback given an end flag: the flag is set as the registration
// ends, and the callback reports nothing once it is.
struct FlaggedProgressCallback {
    std::shared_ptr<std::atomic<bool>> ended;
    SyncSession::ProgressCallback callback;

    void operator()(uint64_t transferred, uint64_t transferable) const
    {
        if (!ended->load(std::memory_order_acquire))
            callback(transferred, transferable);
    }
};
} // namespace

// One stateless object per state; a session holds a pointer to the current
// one. Every operation but `add_completion_wait` gets the caller's lock on
// the state mutex, and may release it (see the header).
class SyncSession::State {
public:
    virtual ~State() = default;
    virtual void enter_state(Lock&, SyncSession&) const {}
    virtual void refresh_access_token(Lock&, SyncSession&, std::string, const std::optional<std::string>&) const {}
    virtual void token_expired(Lock&, SyncSession&) const {}
    virtual void nonsync_transact_notify(Lock&, SyncSession&, uint64_t) const {}
    /// True when the caller must ask for a token.
    virtual bool revive(Lock&, SyncSession&) const { return false; }
    virtual void reconnect_now(Lock&, SyncSession&) const {}
    virtual void log_out(Lock&, SyncSession&) const {}
    virtual void close(Lock&, SyncSession&) const {}
    /// True when the state has dealt with the error.
    virtual bool handle_error(Lock&, SyncSession&, const SyncError&) const { return false; }
    /// Called with the state mutex held throughout.
    virtual bool add_completion_wait(SyncSession&, const CompletionCallback&, const QueuedWaiter&) const
    {
        return false;
    }
    virtual void override_server(Lock&, SyncSession&, std::string, int) const {}
};

// A wait started on the client's session: answered once, by the client or by
// the session's fatal error, whichever comes first. The callback goes with
// the answer, so a wait the client never completes keeps nothing alive.
class SyncSession::HandedWait {
public:
    explicit HandedWait(CompletionCallback callback)
        : m_callback(std::move(callback))
    {
    }
    void answer(std::error_code ec)
    {
        if (CompletionCallback callback = take())
            callback(ec);
    }
    /// The callback, unless answered already; the client's answer then
    /// reaches nobody.
    CompletionCallback take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_callback, nullptr);
    }
    bool answered() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return !m_callback;
    }

private:
    mutable std::mutex m_mutex;
    CompletionCallback m_callback;
};

namespace _impl {
namespace sync_session_states {

struct WaitingForAccessToken : SyncSession::State {
    void enter_state(Lock&, SyncSession& session) const override;
    void refresh_access_token(Lock&, SyncSession&, std::string, const std::optional<std::string>&) const override;
    void nonsync_transact_notify(Lock&, SyncSession&, uint64_t) const override;
    bool revive(Lock&, SyncSession&) const override;
    void reconnect_now(Lock&, SyncSession&) const override;
    void log_out(Lock&, SyncSession&) const override;
    void close(Lock&, SyncSession&) const override;
    bool add_completion_wait(SyncSession&, const SyncSession::CompletionCallback&,
                             const SyncSession::QueuedWaiter&) const override;
    void override_server(Lock&, SyncSession&, std::string, int) const override;
};

struct Active : SyncSession::State {
    void refresh_access_token(Lock&, SyncSession&, std::string, const std::optional<std::string>&) const override;
    void token_expired(Lock&, SyncSession&) const override;
    void nonsync_transact_notify(Lock&, SyncSession&, uint64_t) const override;
    void reconnect_now(Lock&, SyncSession&) const override;
    void log_out(Lock&, SyncSession&) const override;
    void close(Lock&, SyncSession&) const override;
    bool add_completion_wait(SyncSession&, const SyncSession::CompletionCallback&,
                             const SyncSession::QueuedWaiter&) const override;
    void override_server(Lock&, SyncSession&, std::string, int) const override;
};

struct Dying : SyncSession::State {
    void enter_state(Lock&, SyncSession&) const override;
    bool revive(Lock&, SyncSession&) const override;
    void log_out(Lock&, SyncSession&) const override;
    bool handle_error(Lock&, SyncSession&, const SyncError&) const override;
    bool add_completion_wait(SyncSession&, const SyncSession::CompletionCallback&,
                             const SyncSession::QueuedWaiter&) const override;
    void override_server(Lock&, SyncSession&, std::string, int) const override;
};

struct Inactive : SyncSession::State {
    void enter_state(Lock&, SyncSession&) const override;
    bool revive(Lock&, SyncSession&) const override;
    bool add_completion_wait(SyncSession&, const SyncSession::CompletionCallback&,
                             const SyncSession::QueuedWaiter&) const override;
    void override_server(Lock&, SyncSession&, std::string, int) const override;
};

namespace {
const WaitingForAccessToken waiting_for_access_token;
const Active active;
const Dying dying;
const Inactive inactive;
} // namespace

void WaitingForAccessToken::enter_state(Lock&, SyncSession& session) const
{
    session.m_deferred_close = false;
}

void WaitingForAccessToken::refresh_access_token(Lock& lock, SyncSession& session, std::string access_token,
                                                 const std::optional<std::string>& server_url) const
{
    session.create_sync_session();
    if (!session.m_server_url)
        session.m_server_url = server_url;
    if (!session.m_session_has_been_bound) {
        session.m_session->bind(*session.m_server_url, std::move(access_token));
        session.m_session_has_been_bound = true;
        // The role is known once bound: the download callbacks that waited
        // for it follow it, the checks among the waits started below.
        for (const auto& [token, ended] : std::exchange(session.m_progress_awaiting_role, {}))
            session.follow_role(token, ended);
    }
    else {
        session.m_session->refresh(std::move(access_token));
        session.m_session->cancel_reconnect_delay();
    }
    if (session.m_server_override)
        session.m_session->override_server(session.m_server_override->first,
                                           static_cast<uint16_t>(session.m_server_override->second));

    std::vector<SyncSession::QueuedWait> waits = std::move(session.m_completion_waits);
    session.m_completion_waits.clear();
    for (SyncSession::QueuedWait& wait : waits)
        session.start_wait(wait.waiter, std::move(wait.callback));

    if (session.m_deferred_commit_version) {
        session.m_session->nonsync_transact_notify(*session.m_deferred_commit_version);
        session.m_deferred_commit_version.reset();
    }

    session.advance_state(lock, active);
    if (session.m_deferred_close)
        active.close(lock, session);
}

void WaitingForAccessToken::nonsync_transact_notify(Lock&, SyncSession& session, uint64_t version) const
{
    session.m_deferred_commit_version = version;
}

bool WaitingForAccessToken::revive(Lock&, SyncSession& session) const
{
    // Closed while waiting, then opened again: the request made before may
    // have failed for good (the token function threw, or gave nothing), and
    // nothing else would ever ask again. Should its token come after all, it
    // binds, and the one asked for now refreshes.
    return std::exchange(session.m_deferred_close, false);
}

void WaitingForAccessToken::reconnect_now(Lock& lock, SyncSession& session) const
{
    session.request_token(lock);
}

void WaitingForAccessToken::log_out(Lock& lock, SyncSession& session) const
{
    session.advance_state(lock, inactive);
}

void WaitingForAccessToken::close(Lock& lock, SyncSession& session) const
{
    if (session.m_config.stop_policy == SyncSessionStopPolicy::CloseImmediately)
        session.advance_state(lock, inactive);
    else
        session.m_deferred_close = true; // applied once the token comes
}

bool WaitingForAccessToken::add_completion_wait(SyncSession& session, const SyncSession::CompletionCallback& callback,
                                                const SyncSession::QueuedWaiter& waiter) const
{
    session.m_completion_waits.push_back({waiter, callback});
    return true;
}

void WaitingForAccessToken::override_server(Lock&, SyncSession& session, std::string address, int port) const
{
    session.m_server_override.emplace(std::move(address), port);
}

void Active::refresh_access_token(Lock&, SyncSession& session, std::string access_token,
                                  const std::optional<std::string>&) const
{
    session.m_session->refresh(std::move(access_token));
    session.m_session->cancel_reconnect_delay();
}

void Active::token_expired(Lock& lock, SyncSession& session) const
{
    session.advance_state(lock, waiting_for_access_token);
    session.request_token(lock);
}

void Active::nonsync_transact_notify(Lock&, SyncSession& session, uint64_t version) const
{
    session.m_session->nonsync_transact_notify(version);
}

void Active::reconnect_now(Lock&, SyncSession& session) const
{
    session.m_session->cancel_reconnect_delay();
}

void Active::log_out(Lock& lock, SyncSession& session) const
{
    session.advance_state(lock, inactive);
}

void Active::close(Lock& lock, SyncSession& session) const
{
    switch (session.m_config.stop_policy) {
        case SyncSessionStopPolicy::CloseImmediately:
            session.advance_state(lock, inactive);
            break;
        case SyncSessionStopPolicy::StayOpen:
            break;
        case SyncSessionStopPolicy::CloseAfterUpload:
            session.advance_state(lock, dying);
            break;
    }
}

bool Active::add_completion_wait(SyncSession& session, const SyncSession::CompletionCallback& callback,
                                 const SyncSession::QueuedWaiter& waiter) const
{
    session.start_wait(waiter, callback);
    return true;
}

void Active::override_server(Lock&, SyncSession& session, std::string address, int port) const
{
    session.m_server_override.emplace(address, port);
    session.m_session->override_server(std::move(address), static_cast<uint16_t>(port));
}

void Dying::enter_state(Lock& lock, SyncSession& session) const
{
    // After a fatal error nothing more is uploaded: there is nothing to wait for.
    if (!session.m_session || session.m_fatal_error) {
        session.advance_state(lock, inactive);
        return;
    }
    // A revive in between (back to Active, maybe Dying again with a higher
    // count) makes this wait's completion do nothing.
    const uint64_t death_count = ++session.m_death_count;
    std::weak_ptr<SyncSession> weak_session = session.shared_from_this();
    session.m_session->async_wait_for(true, false, [weak_session, death_count](std::error_code) {
        auto session = weak_session.lock();
        if (!session)
            return;
        Lock lock(session->m_state_mutex);
        if (session->m_state == &dying && session->m_death_count == death_count)
            session->advance_state(lock, inactive);
    });
}

bool Dying::revive(Lock& lock, SyncSession& session) const
{
    session.advance_state(lock, active);
    return false;
}

void Dying::log_out(Lock& lock, SyncSession& session) const
{
    session.advance_state(lock, inactive);
}

bool Dying::handle_error(Lock& lock, SyncSession& session, const SyncError& error) const
{
    // Nothing reaches the application while the session winds down; the
    // waits still pending hear the error as the session ends.
    if (error.is_fatal) {
        session.m_fatal_error = error.error_code;
        session.advance_state(lock, inactive);
    }
    return true;
}

bool Dying::add_completion_wait(SyncSession& session, const SyncSession::CompletionCallback& callback,
                                const SyncSession::QueuedWaiter& waiter) const
{
    return active.add_completion_wait(session, callback, waiter);
}

void Dying::override_server(Lock& lock, SyncSession& session, std::string address, int port) const
{
    active.override_server(lock, session, std::move(address), port);
}

void Inactive::enter_state(Lock& lock, SyncSession& session) const
{
    // Destroyed on leaving, once the lock is released.
    const std::vector<SyncSession::ProgressCallback> ended = session.end_progress();
    session.fail_pending_waits();
    // The client answers the waits of the session it is handed back with
    // success, done or not: those it has not answered are told here that the
    // session ended, by the fatal error that ended it if one did.
    const std::error_code ended_by = session.m_fatal_error ? session.m_fatal_error : operation_canceled();
    // Taken before the client's session goes: it answers as it is wound down.
    const std::vector<SyncSession::CompletionCallback> unanswered = session.take_handed_waits();
    session.m_session.reset();
    session.m_fatal_error = {};
    lock.unlock();
    SyncManager::shared().forget_session(session.m_path);
    for (const SyncSession::CompletionCallback& callback : unanswered)
        callback(ended_by);
}

bool Inactive::revive(Lock& lock, SyncSession& session) const
{
    session.m_progress_notifier.resume();
    session.advance_state(lock, waiting_for_access_token);
    return true;
}

bool Inactive::add_completion_wait(SyncSession& session, const SyncSession::CompletionCallback& callback,
                                   const SyncSession::QueuedWaiter& waiter) const
{
    session.m_completion_waits.push_back({waiter, callback});
    return true;
}

void Inactive::override_server(Lock&, SyncSession& session, std::string address, int port) const
{
    session.m_server_override.emplace(std::move(address), port);
}

} // namespace sync_session_states
} // namespace _impl

namespace states = _impl::sync_session_states;

// Marks the session as used by database handles; the last one to go closes it.
class SyncSession::ExternalReference {
public:
    explicit ExternalReference(std::shared_ptr<SyncSession> session)
        : m_session(std::move(session))
    {
    }
    ~ExternalReference()
    {
        m_session->external_reference_dropped();
    }

    const std::shared_ptr<SyncSession> m_session;
};

SyncSession::SyncSession(_impl::SyncClient& client, std::string path, SyncConfig config)
    : m_state(&states::inactive)
    , m_config(std::move(config))
    , m_path(std::move(path))
    , m_client(client)
{
}

SyncSession::~SyncSession() = default;

std::shared_ptr<SyncSession> SyncSession::create(_impl::SyncClient& client, std::string path, SyncConfig config)
{
    if (config.check_history_on_open) {
        // Opening the file once proves its history can serve a synchronised file.
        Ombix::Config open_config;
        open_config.path = path;
        open_config.schema_mode = SchemaMode::AdditiveOnly;
        open_config.force_sync_history = true;
        open_config.cache = false;
        if (config.encryption_key)
            open_config.encryption_key.assign(config.encryption_key->begin(), config.encryption_key->end());
        Ombix::get_shared_ombix(std::move(open_config));
    }
    struct MakeShared : SyncSession {
        MakeShared(_impl::SyncClient& client, std::string path, SyncConfig config)
            : SyncSession(client, std::move(path), std::move(config))
        {
        }
    };
    return std::make_shared<MakeShared>(client, std::move(path), std::move(config));
}

void SyncSession::advance_state(Lock& lock, const State& state)
{
    m_state = &state;
    state.enter_state(lock, *this);
}

void SyncSession::request_token(Lock& lock)
{
    std::shared_ptr<SyncSession> self = shared_from_this();
    if (lock.owns_lock())
        lock.unlock();
    // std::bad_function_call without a handler: no token can ever come.
    m_config.bind_session_handler(m_path, m_config, std::move(self));
}

void SyncSession::create_sync_session()
{
    if (m_session)
        return;

    sync::Session::Config session_config;
    session_config.service_identifier = "/ombix-sync";
    session_config.authorization_header_name = "Authorization";
    session_config.label = m_sync_label;
    session_config.verify_server_certificate = m_config.client_validate_ssl;
    if (m_config.ssl_trust_certificate_path)
        session_config.trust_certificate_path = *m_config.ssl_trust_certificate_path;
    session_config.certificate_verify_callback = m_config.ssl_verify_callback;
    session_config.changeset_processor = m_config.transformer;
    if (m_config.encryption_key)
        session_config.encryption_key = *m_config.encryption_key;

    // The callbacks hold the session weakly: a late callback never keeps it alive.
    std::weak_ptr<SyncSession> weak_self = shared_from_this();
    _impl::SyncClientSession::Callbacks callbacks;
    callbacks.error_handler = [weak_self](std::error_code code, bool is_fatal, const std::string& message) {
        if (auto self = weak_self.lock())
            self->handle_error(SyncError(code, message, is_fatal));
    };
    callbacks.transact_callback = [weak_self](VersionID old_version, VersionID new_version) {
        if (auto self = weak_self.lock(); self && self->m_sync_transact_callback)
            self->m_sync_transact_callback(old_version, new_version);
    };
    callbacks.progress_handler = [weak_self](uint64_t downloaded, uint64_t downloadable, uint64_t uploaded,
                                             uint64_t uploadable, uint64_t progress_version,
                                             uint64_t snapshot_version) {
        if (auto self = weak_self.lock())
            self->m_progress_notifier.update(downloaded, downloadable, uploaded, uploadable, progress_version,
                                             snapshot_version);
    };

    m_session = m_client.make_session(m_path, std::move(session_config), std::move(callbacks));
    m_session_has_been_bound = false;
    m_fatal_error = {};
}

void SyncSession::start_wait(const QueuedWaiter& waiter, CompletionCallback callback)
{
    if (m_fatal_error) {
        m_due_answers.emplace_back(std::move(callback), m_fatal_error);
        return;
    }
    m_handed_waits.erase(std::remove_if(m_handed_waits.begin(), m_handed_waits.end(),
                                        [](const std::shared_ptr<HandedWait>& wait) { return wait->answered(); }),
                         m_handed_waits.end());
    auto wait = std::make_shared<HandedWait>(std::move(callback));
    m_handed_waits.push_back(wait);
    waiter(*m_session, [wait](std::error_code ec) { wait->answer(ec); });
}

std::vector<SyncSession::CompletionCallback> SyncSession::take_handed_waits()
{
    std::vector<CompletionCallback> callbacks;
    for (const std::shared_ptr<HandedWait>& wait : std::exchange(m_handed_waits, {})) {
        if (CompletionCallback callback = wait->take())
            callbacks.push_back(std::move(callback));
    }
    return callbacks;
}

void SyncSession::answer_due_waits(Lock& lock)
{
    if (!lock.owns_lock())
        lock.lock();
    std::vector<std::pair<CompletionCallback, std::error_code>> due = std::move(m_due_answers);
    m_due_answers.clear();
    lock.unlock();
    for (auto& [callback, error] : due)
        callback(error);
}

void SyncSession::set_sync_transact_callback(TransactCallback callback)
{
    m_sync_transact_callback = std::move(callback);
}

void SyncSession::set_newest_version_callback(std::function<void()> callback)
{
    std::lock_guard<std::mutex> lock(m_state_mutex);
    m_newest_version_callback = std::move(callback);
}

void SyncSession::set_sync_label(std::string label)
{
    m_sync_label = std::move(label);
}

void SyncSession::refresh_access_token(std::string access_token, std::optional<std::string> server_url)
{
    Lock lock(m_state_mutex);
    if (!m_server_url && !server_url)
        return;
    m_state->refresh_access_token(lock, *this, std::move(access_token), server_url);
    answer_due_waits(lock);
}

void SyncSession::nonsync_transact_notify(uint64_t version)
{
    m_progress_notifier.set_local_version(version);
    Lock lock(m_state_mutex);
    m_state->nonsync_transact_notify(lock, *this, version);
}

void SyncSession::revive()
{
    Lock lock(m_state_mutex);
    if (m_client_gone)
        return;
    if (m_state->revive(lock, *this))
        request_token(lock);
}

void SyncSession::end_with_client()
{
    Lock lock(m_state_mutex);
    m_client_gone = true;
    // Inactive drops the client's session while its client still exists.
    if (m_state != &states::inactive)
        advance_state(lock, states::inactive);
}

void SyncSession::reconnect_now()
{
    Lock lock(m_state_mutex);
    m_state->reconnect_now(lock, *this);
}

void SyncSession::log_out()
{
    Lock lock(m_state_mutex);
    m_state->log_out(lock, *this);
}

bool SyncSession::wait_for_download_completion(CompletionCallback callback)
{
    Lock lock(m_state_mutex);
    const bool added = m_state->add_completion_wait(
        *this, callback, [](_impl::SyncClientSession& session, CompletionCallback callback) {
            session.async_wait_for(false, true, std::move(callback));
        });
    answer_due_waits(lock);
    return added;
}

void SyncSession::override_server(std::string address, int port)
{
    Lock lock(m_state_mutex);
    m_state->override_server(lock, *this, std::move(address), port);
}

uint64_t SyncSession::add_progress_notification(ProgressCallback callback, ProgressDirection direction,
                                                bool is_streaming, std::shared_ptr<std::atomic<bool>> ended)
{
    // The commits of another process may not have reached the session yet;
    // the work outstanding now includes them.
    if (direction == ProgressDirection::Upload && !is_streaming) {
        std::function<void()> tell_newest_version;
        {
            std::lock_guard<std::mutex> lock(m_state_mutex);
            tell_newest_version = m_newest_version_callback;
        }
        if (tell_newest_version)
            tell_newest_version();
    }
    if (ended)
        callback = FlaggedProgressCallback{ended, std::move(callback)};
    bool held = false;
    if (direction == ProgressDirection::Download && !is_streaming) {
        std::lock_guard<std::mutex> lock(m_state_mutex);
        held = !m_session || m_session->is_standing_by();
    }
    const uint64_t token = held ? add_download_progress_after_check(std::move(callback), ended)
                                : m_progress_notifier.register_callback(std::move(callback), direction, is_streaming);
    if (!ended)
        return token;
    // The notifier's callbacks ending in between are flagged through what
    // `end_progress` gets back.
    // Kept though the notifier may have let go of the callback (it completed,
    // at once or later): its reports may still be on their way, and the
    // session's end must stop them too.
    std::lock_guard<std::mutex> lock(m_state_mutex);
    m_progress_end_flags.erase(std::remove_if(m_progress_end_flags.begin(), m_progress_end_flags.end(),
                                              [](const auto& entry) { return entry.second.expired(); }),
                               m_progress_end_flags.end());
    m_progress_end_flags.emplace_back(token, ended);
    return token;
}

uint64_t SyncSession::add_download_progress_after_check(ProgressCallback callback,
                                                        const std::shared_ptr<std::atomic<bool>>& ended)
{
    // Standing by, the notifier knows the downloads only as the holder last
    // recorded them, maybe long before it lost its connection: measured
    // against that, the callback would be done at once. The work outstanding
    // is what the server has, which the same check as a download wait's asks
    // the holder to hear; the callback hears nothing before that answer.
    // Before the token there is no client session, and the role is not
    // known: the callback waits for it.
    const uint64_t token = m_progress_notifier.register_held_callback(std::move(callback), ProgressDirection::Download);
    if (token == 0)
        return 0;
    Lock lock(m_state_mutex);
    if (!m_session) {
        m_progress_awaiting_role.emplace_back(token, ended);
        return token;
    }
    follow_role(token, ended);
    answer_due_waits(lock);
    return token;
}

void SyncSession::follow_role(uint64_t token, const std::shared_ptr<std::atomic<bool>>& ended)
{
    std::weak_ptr<SyncSession> weak_self = shared_from_this();
    // Answered, maybe with the state mutex held, by the check or by the
    // session's end: an end drops the callback, as it drops the others.
    CompletionCallback checked = [weak_self, token, ended](std::error_code ec) {
        auto self = weak_self.lock();
        if (!self)
            return;
        if (!ec)
            return self->m_progress_notifier.release(token);
        if (ended)
            ended->store(true, std::memory_order_release);
        self->m_progress_notifier.unregister_callback(token);
    };
    // The holder measures against its own reports, as a callback
    // registered then would have.
    if (!m_session->is_standing_by()) {
        m_due_answers.emplace_back(std::move(checked), std::error_code());
        return;
    }
    m_state->add_completion_wait(*this, checked, [](_impl::SyncClientSession& session, CompletionCallback callback) {
        session.async_wait_for(false, true, std::move(callback));
    });
}

void SyncSession::remove_progress_notification(uint64_t token)
{
    {
        std::lock_guard<std::mutex> lock(m_state_mutex);
        // Token 0 names no registration: the callbacks that completed as
        // they were registered all have it.
        auto it = token == 0 ? m_progress_end_flags.end()
                             : std::find_if(m_progress_end_flags.begin(), m_progress_end_flags.end(),
                                            [&](const auto& entry) { return entry.first == token; });
        if (it != m_progress_end_flags.end()) {
            if (auto ended = it->second.lock())
                ended->store(true, std::memory_order_release);
            m_progress_end_flags.erase(it);
        }
    }
    m_progress_notifier.unregister_callback(token);
}

std::vector<SyncSession::ProgressCallback> SyncSession::end_progress()
{
    std::vector<ProgressCallback> ended = m_progress_notifier.end();
    m_progress_awaiting_role.clear();
    for (const ProgressCallback& callback : ended) {
        if (const auto* flagged = callback.target<FlaggedProgressCallback>())
            flagged->ended->store(true, std::memory_order_release);
    }
    for (const auto& [token, flag] : std::exchange(m_progress_end_flags, {})) {
        if (auto live = flag.lock())
            live->store(true, std::memory_order_release);
    }
    return ended;
}

SyncSession::PublicState SyncSession::state() const
{
    std::lock_guard<std::mutex> lock(m_state_mutex);
    // After a fatal error the client's session syncs no more, though the
    // session stays Active (or waiting for a token) internally so that later
    // waits are answered with the error at once: what the application reads
    // says that it has stopped.
    if (m_fatal_error)
        return PublicState::Inactive;
    if (m_state == &states::waiting_for_access_token)
        return PublicState::WaitingForAccessToken;
    if (m_state == &states::active)
        return PublicState::Active;
    if (m_state == &states::dying)
        return PublicState::Dying;
    return PublicState::Inactive;
}

bool SyncSession::is_standing_by() const
{
    std::lock_guard<std::mutex> lock(m_state_mutex);
    if (m_session)
        return m_session->is_standing_by();
    // Before its token the session has no client session yet: it will stand
    // by if another process holds the file's session now.
    return m_state == &states::waiting_for_access_token && m_client.stands_by_on_bind(m_path);
}

std::optional<std::string> SyncSession::server_url() const
{
    std::lock_guard<std::mutex> lock(m_state_mutex);
    return m_server_url;
}

std::shared_ptr<SyncSession> SyncSession::external_reference()
{
    std::lock_guard<std::mutex> lock(m_state_mutex);
    if (auto reference = m_external_reference.lock())
        return std::shared_ptr<SyncSession>(reference, this);
    auto reference = std::make_shared<ExternalReference>(shared_from_this());
    m_external_reference = reference;
    // A new handle's callbacks are kept, unless the client's session can do nothing more.
    if (!m_fatal_error)
        m_progress_notifier.resume();
    return std::shared_ptr<SyncSession>(reference, this);
}

std::shared_ptr<SyncSession> SyncSession::existing_external_reference()
{
    std::lock_guard<std::mutex> lock(m_state_mutex);
    if (auto reference = m_external_reference.lock())
        return std::shared_ptr<SyncSession>(reference, this);
    return nullptr;
}

void SyncSession::external_reference_dropped()
{
    // Destroyed, and answered, after the lock is released.
    std::vector<ProgressCallback> ended;
    std::vector<QueuedWait> queued;
    std::vector<CompletionCallback> handed;
    Lock lock(m_state_mutex);
    // A database opened again meanwhile made a new reference: stay.
    if (!m_external_reference.expired())
        return;
    // The callbacks end with the last handle, even where the stop policy
    // keeps the session going (uploading for as long as the server is
    // unreachable, say): nobody is left to hear them.
    ended = end_progress();
    // Already ended (its user logged out, say) while a database still used
    // it: now nothing does, so nothing is to revive it on the next log-in.
    if (m_state == &states::inactive) {
        lock.unlock();
        SyncManager::shared().forget_session(m_path);
        return;
    }
    // So do the download waits: what the session does from now on (finish
    // its uploads, for as long as the server cannot be reached) is no answer
    // to them.
    queued = std::exchange(m_completion_waits, {});
    handed = take_handed_waits();
    m_state->close(lock, *this);
    if (lock.owns_lock())
        lock.unlock();
    for (QueuedWait& wait : queued)
        wait.callback(operation_canceled());
    for (const CompletionCallback& callback : handed)
        callback(operation_canceled());
}

void SyncSession::fail_pending_waits()
{
    const std::error_code canceled = operation_canceled();
    std::vector<QueuedWait> waits = std::move(m_completion_waits);
    m_completion_waits.clear();
    for (QueuedWait& wait : waits)
        wait.callback(canceled);
}

void SyncSession::handle_error(SyncError error)
{
    enum class NextState { none, inactive, error };
    NextState next = error.is_fatal ? NextState::error : NextState::none;
    {
        Lock lock(m_state_mutex);
        // A fatal error ended the client's session and the application heard
        // it: what that session reports later (the server may answer a refused
        // request twice) is no news, and must not end the program twice.
        if (m_fatal_error)
            return;
        if (m_state->handle_error(lock, *this, error))
            return;
    }

    if (error.error_code.category() == sync::protocol_error_category()) {
        using E = sync::ProtocolError;
        switch (static_cast<E>(error.error_code.value())) {
            case E::other_error:
            case E::other_session_error:
                // Dropped while the client retries; once it gives up (a local
                // file that failed to open, say), the application must hear it.
                if (error.is_fatal)
                    break;
                return;
            case E::connection_closed:
            case E::session_closed:
            case E::superseded:
                return;
            case E::token_expired: {
                // Never shown to the application: the session asks for a new token.
                Lock lock(m_state_mutex);
                m_state->token_expired(lock, *this);
                return;
            }
            case E::bad_authentication: {
                std::shared_ptr<SyncUser> user;
                {
                    Lock lock(m_state_mutex);
                    user = m_config.user;
                    fail_pending_waits();
                }
                if (user)
                    user->mark_error();
                break;
            }
            case E::permission_denied:
                update_error_and_mark_file_for_deletion(error, ShouldBackup::NoBackup);
                next = NextState::inactive;
                break;
            case E::bad_server_file_ident:
            case E::bad_client_file_ident:
            case E::bad_server_version:
            case E::diverging_histories:
            case E::bad_origin_file_ident:
            // An upload the server will never take (one that its merge made
            // too large, say) stays first in the file's history, and every
            // later session would send it again: only a fresh file gets past it.
            case E::bad_changeset:
                update_error_and_mark_file_for_deletion(error, ShouldBackup::Backup);
                next = NextState::inactive;
                break;
            default:
                break;
        }
    }
    else if (error.error_code.category() == sync::make_error_code(sync::Client::Error::connection_closed).category()) {
        using E = sync::Client::Error;
        switch (static_cast<E>(error.error_code.value())) {
            case E::connection_closed:
            case E::pong_timeout:
                return;
            default:
                break;
        }
    }
    else {
        error.is_unrecognized_by_client = true;
    }

    // The client's session goes no further after a fatal error: its waits
    // would never be completed, nor those started later, nor its progress.
    std::vector<CompletionCallback> handed;
    std::vector<ProgressCallback> ended;
    const std::error_code code = error.error_code;
    switch (next) {
        case NextState::none:
            break;
        case NextState::error: {
            Lock lock(m_state_mutex);
            fail_pending_waits();
            if (m_session) {
                m_fatal_error = code;
                ended = end_progress();
            }
            handed = take_handed_waits();
            break;
        }
        case NextState::inactive: {
            Lock lock(m_state_mutex);
            ended = end_progress(); // before entering Inactive, which would drop them at once
            // Answered with the error once the handler has heard it, rather
            // than as the session ends.
            handed = take_handed_waits();
            advance_state(lock, states::inactive);
            break;
        }
    }

    // Heard before the callbacks go and the waits are answered: a host whose
    // program ends once nothing is awaited must not end before the error
    // reaches it.
    // Nothing reaches the application once its last handle has closed the
    // session: what a client's session reports as it winds down, or an error
    // on its way as the close came, is news to nobody.
    bool closed;
    {
        Lock lock(m_state_mutex);
        closed = m_external_reference.expired();
    }
    if (m_config.error_handler && !closed)
        m_config.error_handler(shared_from_this(), std::move(error));
    ended.clear();
    for (const CompletionCallback& callback : handed)
        callback(code);
}

void SyncSession::update_error_and_mark_file_for_deletion(SyncError& error, ShouldBackup should_backup)
{
    error.user_info[SyncError::c_original_file_path_key] = m_path;
    std::string recovery_path;
    if (should_backup == ShouldBackup::Backup) {
        recovery_path = make_recovery_file_path();
        error.user_info[SyncError::c_recovery_file_path_key] = recovery_path;
    }
    const FileAction action =
        should_backup == ShouldBackup::Backup ? FileAction::BackUpThenDelete : FileAction::DeleteFiles;
    SyncManager::shared().update_metadata([&](const SyncMetadataManager& manager) {
        manager.record_file_action(m_path, m_config.effective_url(), m_config.user ? m_config.user->identity() : "",
                                   action, recovery_path);
    });
}

std::string SyncSession::make_recovery_file_path()
{
    return util::reserve_unique_file_name(SyncManager::shared().recovery_directory(),
                                          util::timestamped_template("recovered_ombix"));
}

} // namespace ombix
