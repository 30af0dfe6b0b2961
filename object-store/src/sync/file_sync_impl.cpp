/*
 * Puts the sync manager's sessions behind the FileSync interface. Opening a session first checks
 * that the keys agree, then fetches the path's session from the shared SyncManager, installs the
 * two callbacks on it and returns a holder through which later commits are announced. The other
 * methods answer questions about a sync configuration from their arguments alone or reserve a
 * recovery path. The implementation has no data members of its own, and it is reached through
 * FileSync once register_file_sync has handed it over.
 */
#include "object-store/src/sync/file_sync_impl.hpp"

#include "object-store/src/file_sync.hpp"
#include "object-store/src/ombix_config.hpp"
#include "object-store/src/sync/sync_config.hpp"
#include "object-store/src/sync/sync_file.hpp"
#include "object-store/src/sync/sync_manager.hpp"
#include "object-store/src/sync/sync_session.hpp"
#include "object-store/src/sync/sync_user.hpp"

#include <algorithm>
#include <stdexcept>

namespace ombix {

void check_sync_encryption_key(const OmbixConfig& config)
{
    const auto& sync_key = config.sync_config->encryption_key;
    if (config.encryption_key.empty()) {
        if (sync_key)
            throw std::logic_error("A ombix encryption key was specified in SyncConfig but not in Ombix::Config");
        return;
    }
    if (!sync_key)
        throw std::logic_error("A ombix encryption key was specified in Ombix::Config but not in SyncConfig");
    // The sizes are compared first because this form of std::equal takes no end for its second
    // range: with a 64-byte sync key and a 32-byte file key it would read past the file's key.
    if (config.encryption_key.size() != sync_key->size() ||
        !std::equal(sync_key->begin(), sync_key->end(), config.encryption_key.begin()))
        throw std::logic_error("The ombix encryption key specified in SyncConfig does not match the one in "
                               "Ombix::Config");
}

namespace {

// Shares ownership of the session, so the session object lives at least as long as this holder.
class SessionHold final : public FileSyncSession {
public:
    explicit SessionHold(std::shared_ptr<SyncSession> session)
        : m_session(std::move(session))
    {
    }

    void commit_seen(uint64_t version) override
    {
        m_session->nonsync_transact_notify(version);
    }

private:
    std::shared_ptr<SyncSession> m_session;
};

class ManagerFileSync final : public FileSync {
public:
    std::shared_ptr<FileSyncSession> open_session(const OmbixConfig& config, std::function<void()> on_download,
                                                  std::function<void()> tell_newest_version) const override
    {
        check_sync_encryption_key(config);
        // Works on a copy, so the flag cleared below does not change the caller's configuration.
        SyncConfig sync_config = *config.sync_config;
        // The file has just been opened by its coordinator, which is the check
        // a new session would make.
        sync_config.check_history_on_open = false;
        std::shared_ptr<SyncSession> session = SyncManager::shared().get_session(config.path, sync_config);
        session->set_sync_transact_callback([on_download = std::move(on_download)](VersionID, VersionID) {
            on_download();
        });
        session->set_newest_version_callback(std::move(tell_newest_version));
        return std::make_shared<SessionHold>(std::move(session));
    }

    // Returns the text for the first difference found, or null when the configurations agree; '%1'
    // is left in the text for the path. Users are compared as shared pointers, so two SyncUser
    // objects count as different even when their identities are equal.
    const char* mismatch(const SyncConfig& in_force, const SyncConfig& requested) const override
    {
        if (in_force.user != requested.user)
            return "Ombix at path '%1' already opened with different sync user.";
        if (in_force.effective_url() != requested.effective_url())
            return "Ombix at path '%1' already opened with different sync server URL.";
        if (in_force.transformer != requested.transformer)
            return "Ombix at path '%1' already opened with different transformer.";
        if (in_force.encryption_key != requested.encryption_key)
            return "Ombix at path '%1' already opened with sync session encryption key.";
        return nullptr;
    }

    bool is_partial(const SyncConfig& config) const override
    {
        return config.is_partial;
    }

    util::Optional<std::string> partial_sync_user(const SyncConfig& config) const override
    {
        if (!config.is_partial || !config.user)
            return util::none;
        return config.user->identity();
    }

    // Narrower than partial_sync_user: for an admin on a partial configuration that method gives
    // the identity, this one none. The null test must stay ahead of the calls on the user.
    util::Optional<std::string> restricted_user(const SyncConfig& config) const override
    {
        const std::shared_ptr<SyncUser>& user = config.user;
        if (!config.is_partial || !user || user->token_type() == SyncUser::TokenType::Admin || user->is_admin())
            return util::none;
        return user->identity();
    }

    std::string reserve_recovery_path() const override
    {
        return util::reserve_unique_file_name(SyncManager::shared().recovery_directory(), "synced-ombix-XXXXXXX");
    }
};

} // namespace

void register_file_sync()
{
    // Initialising a local static runs the lambda once, even when several threads arrive together,
    // and impl has static storage, so the reference given to FileSync stays valid after this
    // function returns.
    static const bool registered = [] {
        static const ManagerFileSync impl;
        FileSync::set(impl);
        return true;
    }();
    (void)registered;
}

} // namespace ombix
