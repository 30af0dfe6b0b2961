#include "object-store/src/sync/sync_manager.hpp"

#include "core/group/group_shared_lock_file.hpp"
#include "core/util/assert.hpp"
#include "core/util/file.hpp"
#include "core/util/process_id.hpp"
#include "object-store/src/shared_ombix.hpp"
#include "object-store/src/sync/file_sync_impl.hpp"
#include "object-store/src/sync/sync_client.hpp"
#include "object-store/src/sync/sync_config.hpp"
#include "object-store/src/sync/sync_metadata.hpp"
#include "object-store/src/sync/sync_path_manager.hpp"
#include "object-store/src/sync/sync_session.hpp"
#include "object-store/src/sync/sync_user.hpp"

#include <condition_variable>

#include <pthread.h>
#include <stdexcept>
#include <tuple>

namespace ombix {

namespace {

const char* const admin_identity = "__auth";

struct LoadedUser {
    std::string identity;
    std::string token;
    std::string server_url;
    bool is_admin;
};

[[noreturn]] void throw_file_open(const std::string& path)
{
    throw std::logic_error("Cannot run the client reset of '" + path +
                           "' while it is open: close every Ombix of that path first");
}

} // namespace

// A forked child has a Live of its own, empty (util::PerProcess): the
// parent's client runs on threads the child does not have, over sockets the
// two share, and the parent's sessions post to that client; a thread of the
// parent's may also have held these mutexes at the fork.
struct SyncManager::Live {
    std::mutex client_mutex;
    std::unique_ptr<_impl::SyncClient> client;
    std::mutex session_mutex;
    std::unordered_map<std::string, std::shared_ptr<SyncSession>> sessions;
    /// Under the session mutex: a session was taken out of `sessions`.
    std::condition_variable session_forgotten;
};

SyncManager::Live& SyncManager::live() const
{
    return util::PerProcess<Live>::get();
}

SyncManager& SyncManager::shared()
{
    static SyncManager* manager = [] {
        register_file_sync();
        auto made = new SyncManager;
        ::pthread_atfork(&lock_for_fork, &unlock_after_fork, &unlock_after_fork);
        return made;
    }();
    return *manager;
}

void SyncManager::lock_for_fork() noexcept
{
    SyncManager& manager = shared();
    manager.m_user_mutex.lock();
    SyncUser::lock_every_user();
    manager.m_file_system_mutex.lock();
    manager.m_client_uuid_mutex.lock();
}

void SyncManager::unlock_after_fork() noexcept
{
    SyncManager& manager = shared();
    manager.m_client_uuid_mutex.unlock();
    manager.m_file_system_mutex.unlock();
    SyncUser::unlock_every_user();
    manager.m_user_mutex.unlock();
}

void SyncManager::configure_storage(const std::string& base_directory, MetadataMode mode,
                                    util::Optional<std::vector<char>> key, bool reset_metadata_on_error)
{
    std::vector<LoadedUser> loaded;
    {
        std::lock_guard<std::mutex> lock(m_file_system_mutex);
        if (!m_file_manager)
            m_file_manager = std::make_unique<SyncPathManager>(base_directory);
        if (m_metadata_manager || mode == MetadataMode::Disabled)
            return;

        const SyncPathManager& files = *m_file_manager;
        std::unique_ptr<SyncMetadataManager> metadata;
        if (mode == MetadataMode::Plain)
            metadata = std::make_unique<SyncMetadataManager>(files.metadata_path(), false);
        else {
            // The key directory is made only when the key comes from it.
            const std::string key_directory = key ? std::string() : files.metadata_key_directory();
            try {
                metadata = std::make_unique<SyncMetadataManager>(files.metadata_path(), true, key, key_directory);
            }
            catch (const OmbixFileException&) {
                if (!reset_metadata_on_error || !files.remove_metadata())
                    throw;
                metadata = std::make_unique<SyncMetadataManager>(files.metadata_path(), true, key, key_directory);
            }
        }

        std::string uuid = metadata->client_uuid();

        // Records are collected first and removed afterwards: a removal moves
        // the last row into the removed one's place.
        std::vector<FileActionMetadataRecord> done;
        FileActionMetadataResults actions = metadata->pending_file_actions();
        for (size_t i = 0, n = actions.size(); i < n; ++i) {
            FileActionMetadataRecord record = actions.get(i);
            if (run_file_action(record) == FileActionOutcome::done)
                done.push_back(std::move(record));
        }
        for (FileActionMetadataRecord& record : done)
            record.remove();

        UserMetadataResults users = metadata->users_not_marked();
        for (size_t i = 0, n = users.size(); i < n; ++i) {
            UserMetadataRecord record = users.get(i);
            if (auto token = record.user_token())
                loaded.push_back({record.identity(), std::move(*token), record.auth_server_url(), record.is_admin()});
        }

        std::vector<UserMetadataRecord> removed;
        UserMetadataResults marked = metadata->users_marked_for_removal();
        for (size_t i = 0, n = marked.size(); i < n; ++i) {
            UserMetadataRecord record = marked.get(i);
            // Kept marked for the next start when it cannot go now.
            try {
                if (!files.remove_user_directory(record.local_uuid()))
                    continue;
            }
            catch (const util::File::AccessError&) {
                continue;
            }
            removed.push_back(std::move(record));
        }
        for (UserMetadataRecord& record : removed)
            record.remove();

        m_metadata_manager = std::move(metadata);
        std::lock_guard<std::mutex> uuid_lock(m_client_uuid_mutex);
        m_client_uuid = std::move(uuid);
    }

    std::lock_guard<std::mutex> lock(m_user_mutex);
    for (LoadedUser& user : loaded) {
        auto made = std::make_shared<SyncUser>(std::move(user.token), user.identity, user.server_url);
        made->set_is_admin(user.is_admin);
        m_users.emplace(SyncUserKey{std::move(user.identity), std::move(user.server_url)}, std::move(made));
    }
}

// An action left waiting stays recorded, to be run at the next start.
SyncManager::FileActionOutcome SyncManager::run_file_action(const FileActionMetadataRecord& record) const
{
    const SyncPathManager& files = *m_file_manager;
    const std::string original = record.original_name();
    const auto action = static_cast<FileAction>(record.action());
    bool done = false;
    // A session of this or another process that has the file open would
    // write on into a deleted file, and what it wrote after the backup's copy
    // would be lost.
    const bool ran = SharedLockFile::remove_unless_open(original, [&] {
        switch (action) {
            case FileAction::DeleteFiles:
                files.remove_database(original);
                done = true;
                return;
            case FileAction::BackUpThenDelete: {
                if (!util::File::exists(original)) {
                    done = true;
                    return;
                }
                const util::Optional<std::string> backup = record.new_name();
                if (!backup || util::File::exists(*backup) || !files.copy_database(original, *backup))
                    return;
                files.remove_database(original);
                done = true;
                return;
            }
        }
    });
    if (!ran)
        return FileActionOutcome::file_open;
    return done ? FileActionOutcome::done : FileActionOutcome::waits;
}

bool SyncManager::run_file_action_for_path(const std::string& path)
{
    // Replacing the file under an open database would lose whatever is
    // written through it afterwards: refused for a session of this process
    // that a handle holds, and below for any session that has the file open.
    // Released without the session mutex: it may turn out to be the last
    // reference, whose end takes that mutex.
    std::shared_ptr<SyncSession> open;
    {
        Live& live = this->live();
        std::lock_guard<std::mutex> lock(live.session_mutex);
        auto it = live.sessions.find(path);
        if (it != live.sessions.end())
            open = it->second->existing_external_reference();
    }
    if (open)
        throw_file_open(path);
    wait_for_ended_sessions(path);
    std::lock_guard<std::mutex> lock(m_file_system_mutex);
    if (!m_metadata_manager)
        return false;
    util::Optional<FileActionMetadataRecord> record = m_metadata_manager->file_action_for(path);
    if (!record)
        return false;
    switch (run_file_action(*record)) {
        case FileActionOutcome::done:
            record->remove();
            return true;
        case FileActionOutcome::waits:
            return false;
        case FileActionOutcome::file_open:
            break;
    }
    throw_file_open(path);
}

bool SyncManager::wait_for_ended_sessions(const std::string& path)
{
    Live& live = this->live();
    bool uploads_done;
    {
        // A session its handles left uploading ends once done, and is then
        // forgotten; one a handle holds again is not waited for (the file is open).
        std::unique_lock<std::mutex> lock(live.session_mutex);
        uploads_done = live.session_forgotten.wait_for(lock, closed_session_wait, [&] {
            auto it = live.sessions.find(path);
            return it == live.sessions.end() || it->second->state() != SyncSession::PublicState::Dying;
        });
    }
    // The client is only ever replaced by reset(), which callers keep apart
    // from their use of it; the wait must not hold the client mutex, which
    // the sessions' callbacks that run as the client closes files may take.
    _impl::SyncClient* client;
    {
        std::lock_guard<std::mutex> lock(live.client_mutex);
        client = live.client.get();
    }
    if (client)
        client->wait_for_ended_sessions();
    return uploads_done;
}

bool SyncManager::update_metadata(const std::function<void(const SyncMetadataManager&)>& fn) const
{
    std::lock_guard<std::mutex> lock(m_file_system_mutex);
    if (!m_metadata_manager)
        return false;
    fn(*m_metadata_manager);
    return true;
}

std::shared_ptr<SyncUser> SyncManager::get_user(const SyncUserKey& key, std::string refresh_token)
{
    std::lock_guard<std::mutex> lock(m_user_mutex);
    auto it = m_users.find(key);
    if (it != m_users.end()) {
        const std::shared_ptr<SyncUser>& user = it->second;
        if (user->state() == SyncUser::State::Error)
            return nullptr;
        user->update_refresh_token(std::move(refresh_token));
        return user;
    }
    auto user = std::make_shared<SyncUser>(std::move(refresh_token), key.identity, key.server_url);
    m_users.emplace(key, user);
    return user;
}

std::shared_ptr<SyncUser> SyncManager::admin_user(const std::string& server_url, const std::string& token)
{
    std::lock_guard<std::mutex> lock(m_user_mutex);
    auto it = m_admin_users.find(server_url);
    if (it != m_admin_users.end())
        return it->second;
    auto user = std::make_shared<SyncUser>(token, admin_identity, server_url, admin_identity + server_url,
                                           SyncUser::TokenType::Admin);
    m_admin_users.emplace(server_url, user);
    return user;
}

std::vector<std::shared_ptr<SyncUser>> SyncManager::all_users() const
{
    std::lock_guard<std::mutex> lock(m_user_mutex);
    std::vector<std::shared_ptr<SyncUser>> users;
    users.reserve(m_users.size() + m_admin_users.size());
    for (const auto& entry : m_users) {
        if (entry.second->state() == SyncUser::State::Active)
            users.push_back(entry.second);
    }
    for (const auto& entry : m_admin_users)
        users.push_back(entry.second);
    return users;
}

std::shared_ptr<SyncUser> SyncManager::get_existing_user(const SyncUserKey& key) const
{
    std::lock_guard<std::mutex> lock(m_user_mutex);
    auto it = m_users.find(key);
    if (it == m_users.end() || it->second->state() != SyncUser::State::Active)
        return nullptr;
    return it->second;
}

const SyncPathManager& SyncManager::file_manager() const
{
    if (!m_file_manager)
        throw std::logic_error("The sync manager's storage is not configured.");
    return *m_file_manager;
}

std::string SyncManager::path_for_synced_file(const SyncUser& user, const std::string& server_url) const
{
    std::lock_guard<std::mutex> lock(m_file_system_mutex);
    util::Optional<SyncPathManager::UserMarker> marker;
    if (user.token_type() == SyncUser::TokenType::Normal)
        marker = SyncPathManager::UserMarker(user.identity(), user.server_url());
    return file_manager().path_for(user.local_identity(), server_url, marker);
}

std::string SyncManager::recovery_directory() const
{
    std::lock_guard<std::mutex> lock(m_file_system_mutex);
    return file_manager().recovery_directory();
}

std::string SyncManager::client_uuid() const
{
    std::lock_guard<std::mutex> lock(m_client_uuid_mutex);
    return m_client_uuid.value();
}

void SyncManager::set_log_level(util::Logger::Level level) noexcept
{
    m_log_level.store(level);
}

_impl::SyncClient& SyncManager::sync_client()
{
    Live& live = this->live();
    std::lock_guard<std::mutex> lock(live.client_mutex);
    if (!live.client) {
        live.client = std::make_unique<_impl::SyncClient>(std::make_unique<util::StderrLogger>(m_log_level.load()),
                                                          sync::Client::ReconnectMode::normal, false);
    }
    return *live.client;
}

std::shared_ptr<SyncSession> SyncManager::get_session(const std::string& path, const SyncConfig& config)
{
    // Obtained first: the client mutex is never held while the session mutex is taken.
    _impl::SyncClient& client = sync_client();

    // Declared before the lock: when telling the user throws (its bind handler
    // may), the reference goes after the lock is released, since dropping the
    // last one forgets the session, which takes the lock.
    std::shared_ptr<SyncSession> reference;
    Live& live = this->live();
    std::lock_guard<std::mutex> lock(live.session_mutex);
    auto it = live.sessions.find(path);
    if (it != live.sessions.end()) {
        reference = it->second->external_reference();
        config.user->add_session(it->second);
        return reference;
    }
    std::shared_ptr<SyncSession> session = SyncSession::create(client, path, config);
    live.sessions.emplace(path, session);
    reference = session->external_reference();
    config.user->add_session(std::move(session));
    return reference;
}

std::shared_ptr<SyncSession> SyncManager::find_live_session(const std::string& path) const
{
    Live& live = this->live();
    std::lock_guard<std::mutex> lock(live.session_mutex);
    auto it = live.sessions.find(path);
    return it == live.sessions.end() ? nullptr : it->second->existing_external_reference();
}

void SyncManager::forget_session(const std::string& path) noexcept
{
    std::shared_ptr<SyncSession> forgotten;
    // Released after the mutex: the reference found may turn out to be the
    // last one as other threads let go of theirs, and its end forgets the
    // session in turn, which takes the mutex.
    std::shared_ptr<SyncSession> still_open;
    Live& live = this->live();
    std::lock_guard<std::mutex> lock(live.session_mutex);
    // A session outliving `reset` has no entry any more.
    auto it = live.sessions.find(path);
    if (it == live.sessions.end())
        return;
    still_open = it->second->existing_external_reference();
    if (still_open)
        return;
    // Destroyed after the mutex is released: whoever called this may hold the
    // last other reference only weakly.
    forgotten = std::move(it->second);
    live.sessions.erase(it);
    live.session_forgotten.notify_all();
    // The next session of the path is made anew; this one must not come back
    // beside it and claim the same file (the user's mutex comes after this one).
    if (const std::shared_ptr<SyncUser>& user = forgotten->config().user)
        user->forget_session(*forgotten);
}

void SyncManager::reconnect_all_sessions()
{
    Live& live = this->live();
    std::lock_guard<std::mutex> lock(live.session_mutex);
    for (auto& entry : live.sessions)
        entry.second->reconnect_now();
}

void SyncManager::stop_client()
{
    Live& live = this->live();
    std::lock_guard<std::mutex> lock(live.client_mutex);
    if (live.client)
        live.client->stop();
}

void SyncManager::reset()
{
    // The file-system mutex is released before the user mutex is taken (user
    // creation takes them the other way round) and before the worker is
    // joined (a session's error handling on the worker writes metadata).
    {
        std::lock_guard<std::mutex> lock(m_file_system_mutex);
        m_file_manager.reset();
        m_metadata_manager.reset();
        std::lock_guard<std::mutex> uuid_lock(m_client_uuid_mutex);
        m_client_uuid = util::none;
    }
    {
        std::lock_guard<std::mutex> user_lock(m_user_mutex);
        m_users.clear();
        m_admin_users.clear();
    }

    Live& live = this->live();
    std::lock_guard<std::mutex> client_lock(live.client_mutex);
    if (live.client)
        live.client->stop();
    std::unordered_map<std::string, std::shared_ptr<SyncSession>> sessions;
    {
        std::lock_guard<std::mutex> session_lock(live.session_mutex);
        // Callers close every database first; a session still referenced
        // would outlive its client.
        bool no_active_sessions = true;
        for (auto& entry : live.sessions)
            no_active_sessions = no_active_sessions && !entry.second->existing_external_reference();
        OMBIX_ASSERT(no_active_sessions);
        sessions.swap(live.sessions);
    }
    // The client's sessions go before the client. The application may hold
    // a session still, and hand it a token later: ended here, it no longer
    // reaches the client.
    for (auto& entry : sessions)
        entry.second->end_with_client();
    sessions.clear();
    live.client.reset();
    m_log_level.store(util::Logger::Level::info);
}

} // namespace ombix
