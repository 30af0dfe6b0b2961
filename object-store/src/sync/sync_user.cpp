/*
 * Moves a user's sessions between an active and a waiting map as the user logs in and out, and
 * copies changes of token, admin flag and log-out to its metadata record. The methods that change
 * sessions work in two steps: under the user's mutex they update state and maps and gather strong
 * references, then they revive or log out those sessions with the mutex released. A process-wide
 * list of users, with a mutex of its own, lets the fork handlers reach every user.
 */
#include "object-store/src/sync/sync_user.hpp"

#include "object-store/src/sync/sync_manager.hpp"
#include "object-store/src/sync/sync_metadata.hpp"
#include "object-store/src/sync/sync_session.hpp"

#include "core/util/process_id.hpp"

#include <algorithm>
#include <exception>
#include <vector>

namespace ombix {

namespace {

struct UserList {
    std::mutex mutex;
    std::vector<SyncUser*> users;
};

// The list is allocated once and never deleted, so a user destroyed during static destruction can
// still unlist itself.
UserList& user_list()
{
    // The manager's fork handlers, which walk the list, are in place before
    // the first user is listed.
    static UserList* list = (SyncManager::shared(), new UserList);
    return *list;
}

} // namespace

SyncUser::Listed::Listed(SyncUser* user)
    : m_user(user)
{
    UserList& list = user_list();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.users.push_back(user);
}

SyncUser::Listed::~Listed()
{
    UserList& list = user_list();
    std::lock_guard<std::mutex> lock(list.mutex);
    // Order in the list does not matter, so the last entry fills the gap: removing A from [A, B,
    // C] leaves [C, B]. The search always succeeds, because the constructor listed this pointer
    // and copying is deleted.
    auto it = std::find(list.users.begin(), list.users.end(), m_user);
    *it = list.users.back();
    list.users.pop_back();
}

// The list's mutex stays held from the first call to the second, so that no
// user comes or goes between them.
void SyncUser::lock_every_user() noexcept
{
    UserList& list = user_list();
    list.mutex.lock();
    for (SyncUser* user : list.users)
        user->m_mutex.lock();
}

void SyncUser::unlock_every_user() noexcept
{
    UserList& list = user_list();
    for (SyncUser* user : list.users)
        user->m_mutex.unlock();
    list.mutex.unlock();
}

SyncUser::SyncUser(std::string refresh_token, std::string identity, util::Optional<std::string> server_url,
                   util::Optional<std::string> local_identity, TokenType token_type)
    : m_server_url(server_url ? std::move(*server_url) : std::string())
    , m_token_type(token_type)
    , m_refresh_token(std::move(refresh_token))
    , m_identity(std::move(identity))
    , m_sessions_pid(util::current_process_id())
{
    if (m_token_type == TokenType::Admin) {
        // When this throws, the members already built are destroyed, so m_listed takes the user
        // off the list again.
        m_local_identity = std::move(local_identity.value());
        return;
    }
    const bool recorded = SyncManager::shared().update_metadata([&](const SyncMetadataManager& manager) {
        auto record = manager.user_record(m_identity, m_server_url, true);
        record->set_user_token(m_refresh_token);
        m_is_admin = record->is_admin();
        m_local_identity = record->local_uuid();
    });
    if (!recorded)
        m_local_identity = m_identity;
}

void SyncUser::update_refresh_token(std::string refresh_token)
{
    // Declared outside the locked block, so these references are dropped only after the mutex is
    // released.
    std::vector<std::shared_ptr<SyncSession>> to_revive;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        switch (m_state) {
            case State::Error:
                return;
            case State::Active:
                m_refresh_token = std::move(refresh_token);
                break;
            case State::LoggedOut:
                forget_sessions_of_other_process();
                // Reserved before the token and state change: if the allocation fails, the user is
                // still logged out with its old token.
                to_revive.reserve(m_waiting_sessions.size());
                m_refresh_token = std::move(refresh_token);
                m_state = State::Active;
                for (auto& [path, weak] : m_waiting_sessions) {
                    if (auto session = weak.lock()) {
                        m_sessions[path] = session;
                        to_revive.push_back(std::move(session));
                    }
                }
                // Entries whose session has died were skipped above and go here too.
                m_waiting_sessions.clear();
                break;
        }
        // Still under the mutex, so that two concurrent updates reach the record in the same order
        // as they reach m_refresh_token.
        if (m_token_type == TokenType::Normal) {
            SyncManager::shared().update_metadata([&](const SyncMetadataManager& manager) {
                manager.user_record(m_identity, m_server_url, true)->set_user_token(m_refresh_token);
            });
        }
    }
    for (auto& session : to_revive)
        session->revive();
}

void SyncUser::log_out()
{
    if (m_token_type == TokenType::Admin)
        return;
    // Sessions are ended after the mutex is released: ending one takes the
    // sync manager's session mutex, which the manager holds while it files a
    // session with its user.
    std::vector<std::shared_ptr<SyncSession>> to_log_out;
    // Holds a metadata failure until the sessions are logged out, so that the failure cannot leave
    // them running.
    std::exception_ptr metadata_error;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A user in Error passes this test, and so can log out and later take a new token.
        if (m_state == State::LoggedOut)
            return;
        m_state = State::LoggedOut;
        forget_sessions_of_other_process();
        to_log_out.reserve(m_sessions.size());
        for (auto& [path, weak] : m_sessions) {
            if (auto session = weak.lock()) {
                m_waiting_sessions[path] = session;
                to_log_out.push_back(std::move(session));
            }
        }
        m_sessions.clear();
        try {
            SyncManager::shared().update_metadata([&](const SyncMetadataManager& manager) {
                // With false the lookup may yield no record, and then there is nothing to mark.
                if (auto record = manager.user_record(m_identity, m_server_url, false))
                    record->mark_for_removal();
            });
        }
        catch (...) {
            metadata_error = std::current_exception();
        }
    }
    for (auto& session : to_log_out)
        session->log_out();
    if (metadata_error)
        std::rethrow_exception(metadata_error);
}

void SyncUser::set_is_admin(bool is_admin)
{
    if (m_token_type == TokenType::Admin)
        return;
    // The flag is read by other threads (the binding's isAdmin), so it is
    // written under the user's mutex like the rest of its state.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_is_admin = is_admin;
    SyncManager::shared().update_metadata([&](const SyncMetadataManager& manager) {
        manager.user_record(m_identity, m_server_url, true)->set_is_admin(is_admin);
    });
}

void SyncUser::mark_error()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = State::Error;
}

SyncUser::State SyncUser::state() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

std::string SyncUser::refresh_token() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refresh_token;
}

bool SyncUser::is_admin() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_is_admin;
}

std::shared_ptr<SyncSession> SyncUser::session_for_on_disk_path(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state == State::Error)
        return nullptr;
    forget_sessions_of_other_process();
    // Only the active map is searched, so a session waiting for a log-in is not found.
    auto it = m_sessions.find(path);
    if (it == m_sessions.end())
        return nullptr;
    if (auto session = it->second.lock())
        return session;
    m_sessions.erase(it);
    return nullptr;
}

void SyncUser::add_session(std::shared_ptr<SyncSession> session)
{
    // The reference stays valid after the lock is released, because the parameter keeps the
    // session alive for the whole call.
    const std::string& path = session->path();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        forget_sessions_of_other_process();
        switch (m_state) {
            case State::LoggedOut:
                m_waiting_sessions[path] = session;
                return;
            case State::Active:
                m_sessions[path] = session;
                break;
            case State::Error:
                return;
        }
    }
    session->revive();
}

void SyncUser::forget_session(const SyncSession& session)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    forget_sessions_of_other_process();
    // Both maps are searched, since logging in or out moves a session from one to the other.
    for (auto* sessions : {&m_sessions, &m_waiting_sessions}) {
        auto it = sessions->find(session.path());
        if (it == sessions->end())
            continue;
        // Another live session filed under the path since stays.
        const std::shared_ptr<SyncSession> filed = it->second.lock();
        // An expired entry is erased as well, as no live session is filed there.
        if (!filed || filed.get() == &session)
            sessions->erase(it);
    }
}

void SyncUser::forget_sessions_of_other_process() noexcept
{
    const pid_t pid = util::current_process_id();
    if (m_sessions_pid == pid)
        return;
    // For example, process 100 files two sessions and forks 101. The child's first call finds 100
    // here, stores 101 and empties both maps; its later calls return early and keep what it filed.
    // The maps hold weak pointers, so clearing them destroys no session.
    m_sessions_pid = pid;
    m_sessions.clear();
    m_waiting_sessions.clear();
}

} // namespace ombix
