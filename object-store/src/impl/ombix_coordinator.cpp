#include "object-store/src/impl/ombix_coordinator.hpp"

#include "object-store/src/binding_context.hpp"
#include "object-store/src/file_sync.hpp"
#include "object-store/src/impl/collection_notifier.hpp"
#include "object-store/src/impl/coordinator_registry.hpp"
#include "object-store/src/impl/config_checks.hpp"
#include "object-store/src/impl/external_commit_helper.hpp"
#include "object-store/src/impl/transact_log_handler.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/shared_ombix.hpp"

#include "core/util/format.hpp"
#include "core/util/process_id.hpp"
#include "core/util/resolved_path.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace ombix {
namespace _impl {

namespace {

util::Optional<util::File::DeviceInode> file_at(const std::string& path) noexcept
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return util::none;
    return util::File::DeviceInode{int64_t(info.st_dev), uint64_t(info.st_ino)};
}

// The file's resolved path, as its lock file is named. A relative path kept
// as written (the working folder's path is longer than PATH_MAX) names a file
// in that folder, which is told apart from every other such folder by its
// device and inode.
std::string file_key(const std::string& path, const std::string& resolved)
{
    if (resolved.empty() || resolved[0] == '/')
        return resolved;
    struct stat folder;
    if (::stat(".", &folder) != 0)
        throw util::File::AccessError(util::detail::errno_text("stat(\".\") failed: ", errno), path);
    return util::format("%1:%2/%3", {uint64_t(folder.st_dev), uint64_t(folder.st_ino), resolved});
}

// The coordinator `path` led to when last asked for, while its handles have
// open the file the path leads to now: they hold it, so its number names no
// other file. Looked at outside the registry's mutex: the look is a system
// call.
std::shared_ptr<OmbixCoordinator> coordinator_asked_before(const std::string& path)
{
    std::shared_ptr<OmbixCoordinator> coordinator = CoordinatorRegistry::get().asked_before(path);
    if (!coordinator)
        return nullptr;
    auto now = file_at(path);
    if (!now || !coordinator->has_file_open(*now))
        return nullptr;
    return coordinator;
}

// Whether `path` itself (not a link there) is an entry of `file`.
bool is_entry_of(const std::string& path, const util::File::DeviceInode& file)
{
    util::File::DeviceInode entry;
    return util::File::device_and_inode_of_file_entry(path, entry) && entry == file;
}

// The coordinator of `file`, which the path `resolved` leads to (see
// OmbixCoordinator::opens_file_as). Looked at outside the registry's mutex.
std::shared_ptr<OmbixCoordinator> coordinator_of_file(const util::File::DeviceInode& file,
                                                      const std::string& resolved)
{
    std::shared_ptr<OmbixCoordinator> coordinator = CoordinatorRegistry::get().of_file(file);
    if (!coordinator || coordinator->opens_file_as(file, resolved))
        return coordinator;
    return nullptr;
}

} // namespace

WeakOmbixNotifier::WeakOmbixNotifier(const SharedOmbix& handle, bool cache, bool offered)
    : ombix(handle)
    , ombix_key(handle.get())
    , execution_context(handle->execution_identity())
    , offered(offered)
    , cache(cache && offered)
    , signal(std::make_shared<util::EventLoopSignal>([weak = std::weak_ptr<Ombix>(handle)] {
        if (SharedOmbix strong = weak.lock())
            strong->notify();
    }))
{
}

std::shared_ptr<OmbixCoordinator> OmbixCoordinator::get_coordinator(const std::string& given, bool* has_file_at_path)
{
    if (auto coordinator = coordinator_asked_before(given)) {
        if (has_file_at_path)
            *has_file_at_path = true;
        return coordinator;
    }
    const std::string resolved = util::resolved_path(given);
    // Looked at by the resolved path, which has no link left to turn: the
    // file kept beside the coordinator is the one it is for, even where a
    // link on the given path was turned since it was resolved.
    auto file = file_at(resolved);
    std::string key = file_key(given, resolved);
    auto coordinator = file ? coordinator_of_file(*file, resolved) : nullptr;
    if (has_file_at_path)
        *has_file_at_path = coordinator != nullptr;
    // Else that of the path: for a file not there yet, or one made anew at
    // the path, whose handles the coordinator of the earlier one refuses (and
    // for which it hands out no cached handle).
    return CoordinatorRegistry::get().enter(std::move(coordinator), std::move(key), given);
}

std::shared_ptr<OmbixCoordinator> OmbixCoordinator::get_existing_coordinator(const std::string& given)
{
    return existing_coordinator(given, false);
}

std::shared_ptr<OmbixCoordinator> OmbixCoordinator::get_coordinator_holding(const std::string& given)
{
    return existing_coordinator(given, true);
}

std::shared_ptr<OmbixCoordinator> OmbixCoordinator::existing_coordinator(const std::string& given, bool holding)
{
    if (auto coordinator = coordinator_asked_before(given))
        return coordinator;
    std::string resolved, key;
    try {
        resolved = util::resolved_path(given);
        key = file_key(given, resolved);
    }
    catch (const util::File::AccessError&) {
        return nullptr; // no coordinator was made for it: making one throws the same
    }
    auto file = file_at(resolved);
    if (file) {
        if (auto coordinator = coordinator_of_file(*file, resolved))
            return coordinator;
    }
    std::shared_ptr<OmbixCoordinator> coordinator = CoordinatorRegistry::get().of_key(key);
    // The path's coordinator is not the coordinator of a file made anew at
    // the path: what it knows (the schema version, say) is of the earlier one.
    // Who holds the path (a refused delete asks) is answered with it all the
    // same: its handles hold the path's lock file still.
    if (!holding && coordinator && file && coordinator->has_other_file_open(file))
        return nullptr;
    return coordinator;
}

std::vector<SharedOmbix> OmbixCoordinator::all_handles_of(const ExecutionIdentity& identity)
{
    // Asked outside the registry's mutex, which a coordinator's end takes.
    const std::vector<std::shared_ptr<OmbixCoordinator>> coordinators = CoordinatorRegistry::get().live();
    std::vector<SharedOmbix> handles;
    for (const auto& coordinator : coordinators) {
        for (SharedOmbix& handle : coordinator->handles_of(identity))
            handles.push_back(std::move(handle));
    }
    return handles;
}

void OmbixCoordinator::clear_cache()
{
    std::vector<std::weak_ptr<Ombix>> to_close;
    // Kept alive until their listeners have stopped: a listener calls into its coordinator.
    const std::vector<std::shared_ptr<OmbixCoordinator>> coordinators = CoordinatorRegistry::get().take_all();
    std::vector<std::shared_ptr<ExternalCommitHelper>> signals;
    // After the registry's mutex, which is taken alone.
    for (const auto& coordinator : coordinators) {
        {
            std::lock_guard<std::mutex> signal_lock(coordinator->m_commit_signal_mutex);
            signals.push_back(std::move(coordinator->m_commit_signal));
        }
        std::lock_guard<std::mutex> handles(coordinator->m_handle_mutex);
        for (const WeakOmbixNotifier& weak : coordinator->m_weak_notifiers) {
            if (!weak.ombix.expired())
                to_close.push_back(weak.ombix);
        }
    }
    // Stopped without any lock: a listener may be waiting for one in on_change.
    signals.clear();
    for (auto& weak : to_close) {
        if (auto ombix = weak.lock())
            ombix->close();
    }
}

void OmbixCoordinator::clear_all_caches()
{
    // Again while some are left, once for each that lived: closing a handle
    // may open another.
    CoordinatorRegistry& registry = CoordinatorRegistry::get();
    for (size_t rounds = registry.live().size(); rounds > 0 && !registry.live().empty(); --rounds)
        clear_cache();
}

OmbixCoordinator::OmbixCoordinator() = default;

OmbixCoordinator::~OmbixCoordinator()
{
    // The session may go on to upload what is left (its stop policy): what is
    // left includes the commits of other processes this one has not heard of.
    // Read only where the reader is open already: the end of the last handle
    // opens no file.
    {
        std::lock_guard<std::mutex> lock(m_sync_reader_mutex);
        if (m_sync_session && m_sync_version_sg)
            tell_sync_session(m_sync_version_sg->get_latest_version());
    }
}

void OmbixCoordinator::set_config(const OmbixConfig& config)
{
    validate_config(config);
    bool any_alive = false;
    for (const WeakOmbixNotifier& weak : m_weak_notifiers)
        any_alive = any_alive || !weak.ombix.expired();
    if (!any_alive) {
        m_config = config;
        forget_file();
        return;
    }
    check_config_matches(m_config, config, cached_schema_version());
}

SharedOmbix OmbixCoordinator::get_ombix(OmbixConfig config, bool has_file_at_path)
{
    // Declared before the lock, so that whatever leaves this call releases
    // the mutex before the handle goes: a handle made here unregisters itself
    // as it goes, which takes the mutex (a failure to make the handle's
    // signal, out of descriptors say, would otherwise wait for ever).
    SharedOmbix ombix;
    std::unique_lock<std::mutex> lock(m_handle_mutex);
    set_config(config);

    util::Optional<Schema> schema = std::move(config.schema);
    config.schema = util::none;
    Ombix::MigrationFunction migration = std::move(config.migration_function);
    Ombix::DataInitializationFunction initialization = std::move(config.initialization_function);
    config.migration_function = nullptr;
    config.initialization_function = nullptr;
    const uint64_t schema_version = config.schema_version;

    bool made_here = false;
    // Every live handle has the coordinator's file open (join_record). Only
    // a compaction or a reset changes it while they live, which needs the
    // only session: a cached handle of this thread, whose own thread this is.
    if (config.cache && has_file_at_path) {
        const ExecutionIdentity identity = execution_identity_of(config);
        for (const WeakOmbixNotifier& weak : m_weak_notifiers) {
            if (!weak.cache || !(weak.execution_context == identity))
                continue;
            // Of this file whichever path opened it: every path that leads to
            // the file now leads to this coordinator.
            SharedOmbix cached = weak.ombix.lock();
            if (!cached)
                continue;
            if (cached->schema_version() == ObjectStore::not_versioned) {
                ombix = std::move(cached);
                break;
            }
            if (schema && !(cached->schema() == *schema))
                throw MismatchedConfigException(
                    "Ombix at path '%1' already opened on current thread with different schema.", config.path);
            return cached;
        }
    }
    if (!ombix) {
        // A cached handle is this thread's, and its session keeps any other
        // from changing the file; a handle made now would join the record
        // between the two files of a change.
        m_file_change_done.wait(lock, [this] { return !m_file_changing; });
        try {
            ombix = Ombix::make_shared_ombix(std::move(config), shared_from_this());
        }
        catch (...) {
            // The handle may have joined the record before it failed.
            forget_file_unless_open();
            throw;
        }
        made_here = true;
        if (!ombix->is_frozen() && ombix->config().automatic_change_notifications) {
            util::Optional<std::string> failure;
            {
                std::lock_guard<std::mutex> signal_lock(m_commit_signal_mutex);
                try {
                    if (!m_commit_signal)
                        m_commit_signal = std::make_shared<ExternalCommitHelper>(
                            m_config.path, [this] { on_change(); },
                            [this] {
                                // A dead or stopped listener: waiters for its run look again.
                                { std::lock_guard<std::mutex> notifier_lock(m_notifier_mutex); }
                                m_notifier_cv.notify_all();
                            });
                }
                catch (const std::system_error& e) {
                    failure = e.code().message();
                }
            }
            if (failure)
                throw OmbixFileException(OmbixFileException::Kind::AccessError, m_config.path, *failure, "");
        }
        // Live from here, so that every open checks its configuration against
        // this one's and no close of another handle forgets the file it holds.
        m_weak_notifiers.emplace_back(ombix, ombix->config().cache, !ombix->launch_compaction_due());
    }
    if (m_config.sync_config)
        create_sync_session();
    lock.unlock();
    if (made_here)
        register_file();
    try {
        if (made_here && ombix->launch_compaction_due()) {
            ombix->compact_on_launch_if_due();
            offer(*ombix);
        }
        if (schema)
            ombix->update_schema(std::move(*schema), schema_version, std::move(migration), std::move(initialization));
    }
    catch (...) {
        // A handle made here whose launch compaction or schema update failed
        // is never handed out. What a migration kept of it (a result set, an
        // object) must not keep it open at the file's old version, which
        // would refuse every later open at the new one.
        if (made_here)
            ombix->close();
        throw;
    }
    return ombix;
}

void OmbixCoordinator::offer(const Ombix& ombix)
{
    std::lock_guard<std::mutex> lock(m_handle_mutex);
    for (WeakOmbixNotifier& weak : m_weak_notifiers) {
        if (weak.ombix_key == &ombix) {
            weak.offered = true;
            weak.cache = ombix.config().cache;
        }
    }
}

void OmbixCoordinator::join_record(const SharedGroup& session)
{
    std::lock_guard<std::mutex> lock(m_record_mutex);
    if (!m_record_id) {
        m_record_id = session.get_record_id();
        set_file(session.get_file_id());
        m_file_path = session.get_file_path();
    }
    else if (*m_record_id != session.get_record_id()) {
        refuse_other_record();
    }
}

void OmbixCoordinator::set_file(const util::Optional<util::File::DeviceInode>& file) noexcept
{
    m_file = file;
    // Released stores: a reader that sees either sees the odd count after it.
    const uint64_t count = m_file_count.load(std::memory_order_relaxed);
    m_file_count.store(count + 1, std::memory_order_relaxed);
    m_file_device.store(file ? file->device : 0, std::memory_order_release);
    m_file_inode.store(file ? file->inode : 0, std::memory_order_release);
    m_file_count.store(count + 2, std::memory_order_release);
}

bool OmbixCoordinator::has_other_file_open(const util::Optional<util::File::DeviceInode>& file)
{
    std::lock_guard<std::mutex> lock(m_record_mutex);
    return m_file && !(file && *m_file == *file);
}

bool OmbixCoordinator::opens_file_as(const util::File::DeviceInode& file, const std::string& resolved)
{
    std::string opened_by;
    {
        std::lock_guard<std::mutex> lock(m_record_mutex);
        if (!m_file || *m_file != file)
            return false;
        if (m_file_path == resolved)
            return true;
        opened_by = m_file_path;
    }
    return !is_entry_of(opened_by, file);
}

void OmbixCoordinator::register_file()
{
    util::File::DeviceInode file;
    {
        std::lock_guard<std::mutex> lock(m_record_mutex);
        if (!m_file)
            return;
        file = *m_file;
    }
    CoordinatorRegistry::get().enter_file(weak_from_this(), m_registered_file, file);
}

void OmbixCoordinator::begin_file_change()
{
    std::unique_lock<std::mutex> handles(m_handle_mutex);
    m_file_change_done.wait(handles, [this] { return !m_file_changing; });
    m_file_changing = true;
    std::lock_guard<std::mutex> record(m_record_mutex);
    set_file(util::none);
}

void OmbixCoordinator::end_file_change(const SharedGroup* session)
{
    auto done = [this] {
        {
            std::lock_guard<std::mutex> handles(m_handle_mutex);
            m_file_changing = false;
        }
        m_file_change_done.notify_all();
    };
    try {
        follow_session_file(session);
    }
    catch (...) {
        done();
        throw;
    }
    done();
}

void OmbixCoordinator::follow_session_file(const SharedGroup* session)
{
    if (!session || !session->is_attached()) {
        // A compaction that could not open its copy again, a reset that
        // could not make the file anew: the handle holds no file.
        std::lock_guard<std::mutex> lock(m_record_mutex);
        set_file(util::none);
        m_file_path.clear();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_record_mutex);
        m_record_id = session->get_record_id();
        set_file(session->get_file_id());
        m_file_path = session->get_file_path();
    }
    register_file();
    std::shared_ptr<ExternalCommitHelper> signal;
    {
        std::lock_guard<std::mutex> lock(m_commit_signal_mutex);
        signal = m_commit_signal;
    }
    // Where the file was moved behind a link, the session goes on by the
    // file's own path, as every other session that opens it now: its commits
    // are signalled beside it.
    if (signal)
        signal->follow_path(session->get_file_path());
}

void OmbixCoordinator::open_own_session(std::unique_ptr<Replication>& history, std::unique_ptr<SharedGroup>& sg)
{
    std::unique_ptr<Group> read_only;
    Ombix::open_with_config(m_config, history, sg, read_only, nullptr);
    if (!sg)
        return;
    std::lock_guard<std::mutex> lock(m_record_mutex);
    if (m_record_id && *m_record_id != sg->get_record_id()) {
        sg.reset();
        history.reset();
        refuse_other_record();
    }
}

void OmbixCoordinator::refuse_other_record() const
{
    throw OmbixFileException(OmbixFileException::Kind::AccessError, m_config.path,
                             util::format("The Ombix file at path '%1' was deleted and made anew while this process "
                                          "still has the previous one open: close every handle of it first.",
                                          {m_config.path}),
                             "");
}

void OmbixCoordinator::create_sync_session()
{
    if (m_sync_session)
        return;
    std::weak_ptr<OmbixCoordinator> weak_self = shared_from_this();
    m_sync_session = FileSync::get().open_session(m_config, [weak_self] {
        // What the session downloaded reaches this process's listener and
        // every other process like a local commit.
        if (auto self = weak_self.lock()) {
            std::shared_ptr<ExternalCommitHelper> signal;
            {
                std::lock_guard<std::mutex> lock(self->m_commit_signal_mutex);
                signal = self->m_commit_signal;
            }
            if (signal)
                signal->notify_others();
        }
    }, [weak_self] {
        if (auto self = weak_self.lock())
            self->tell_sync_session_of_newest_version();
    });
}

void OmbixCoordinator::tell_sync_session(uint64_t version)
{
    std::lock_guard<std::mutex> lock(m_sync_version_mutex);
    if (version <= m_sync_version_told)
        return;
    m_sync_version_told = version;
    m_sync_session->commit_seen(version);
}

void OmbixCoordinator::tell_sync_session_of_newest_version()
{
    uint64_t newest;
    {
        std::unique_lock<std::mutex> handles(m_handle_mutex);
        if (!m_sync_session)
            return;
        std::lock_guard<std::mutex> lock(m_sync_reader_mutex);
        if (!m_sync_version_sg) {
            // Opened with the configuration in force, read under the handle
            // mutex: once the synchronised handles are gone, an open by the
            // path alone puts its own in force, whose history is another, and
            // a reader opened with it would start the file's record as that
            // history's beside the synchronised opens that come next.
            if (!m_config.sync_config)
                return;
            try {
                open_own_session(m_sync_version_history, m_sync_version_sg);
            }
            catch (...) {
                // Not to be opened now: the session hears of this version with
                // the next change that reaches the listener or a commit here.
                m_sync_version_sg.reset();
                m_sync_version_history.reset();
                return;
            }
            if (!m_sync_version_sg)
                return; // an immutable configuration writes nothing to sync
        }
        handles.unlock();
        newest = m_sync_version_sg->get_latest_version();
    }
    tell_sync_session(newest);
}

std::vector<SharedOmbix> OmbixCoordinator::handles_of(const ExecutionIdentity& identity)
{
    std::vector<SharedOmbix> handles;
    std::lock_guard<std::mutex> lock(m_handle_mutex);
    for (const WeakOmbixNotifier& weak : m_weak_notifiers) {
        if (!weak.offered || !(weak.execution_context == identity))
            continue;
        if (SharedOmbix handle = weak.ombix.lock())
            handles.push_back(std::move(handle));
    }
    return handles;
}

bool OmbixCoordinator::has_handle_of(const ExecutionIdentity& identity)
{
    std::lock_guard<std::mutex> lock(m_handle_mutex);
    for (const WeakOmbixNotifier& weak : m_weak_notifiers) {
        if (weak.execution_context == identity && !weak.ombix.expired())
            return true;
    }
    return false;
}

void OmbixCoordinator::unregister_ombix(const Ombix* ombix)
{
    std::lock_guard<std::mutex> lock(m_handle_mutex);
    auto& list = m_weak_notifiers;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const WeakOmbixNotifier& weak) {
                                  return weak.ombix.expired() || weak.ombix_key == ombix;
                              }),
               list.end());
    forget_file_unless_open();
}

void OmbixCoordinator::forget_file_unless_open()
{
    for (const WeakOmbixNotifier& weak : m_weak_notifiers) {
        if (!weak.ombix.expired())
            return;
    }
    forget_file();
}

void OmbixCoordinator::forget_file()
{
    std::lock_guard<std::mutex> lock(m_record_mutex);
    m_record_id = util::none;
    set_file(util::none);
    m_file_path.clear();
}

void OmbixCoordinator::wake_handle(const Ombix& ombix)
{
    std::lock_guard<std::mutex> lock(m_handle_mutex);
    for (const WeakOmbixNotifier& weak : m_weak_notifiers) {
        if (weak.ombix_key == &ombix)
            weak.notify();
    }
}

// ---- schema cache

bool OmbixCoordinator::get_cached_schema(Schema& schema, uint64_t& schema_version,
                                         uint64_t& transaction_version) const
{
    std::lock_guard<std::mutex> lock(m_schema_cache_mutex);
    if (!m_cached_schema)
        return false;
    schema = *m_cached_schema;
    schema_version = m_schema_version.load(std::memory_order_relaxed);
    transaction_version = m_schema_transaction_version_max;
    return true;
}

void OmbixCoordinator::cache_schema(const Schema& new_schema, uint64_t new_schema_version,
                                    uint64_t transaction_version)
{
    std::lock_guard<std::mutex> lock(m_schema_cache_mutex);
    if (transaction_version < m_schema_transaction_version_max || new_schema_version == ObjectStore::not_versioned ||
        new_schema.empty())
        return;
    m_cached_schema = new_schema;
    m_schema_version.store(new_schema_version, std::memory_order_release);
    m_schema_transaction_version_min = transaction_version;
    m_schema_transaction_version_max = transaction_version;
}

void OmbixCoordinator::clear_schema_cache_and_set_schema_version(uint64_t new_schema_version)
{
    std::lock_guard<std::mutex> lock(m_schema_cache_mutex);
    m_cached_schema = util::none;
    m_schema_version.store(new_schema_version, std::memory_order_release);
}

void OmbixCoordinator::advance_schema_cache(uint64_t previous, uint64_t next)
{
    std::lock_guard<std::mutex> lock(m_schema_cache_mutex);
    // Versions between the cached range and `previous` were not followed by
    // the caller: the schema may have changed there.
    if (!m_cached_schema || next < m_schema_transaction_version_min || previous > m_schema_transaction_version_max)
        return;
    m_schema_transaction_version_min = std::min(previous, m_schema_transaction_version_min);
    m_schema_transaction_version_max = std::max(next, m_schema_transaction_version_max);
}

// ---- transactions of a handle, with its notifiers delivered around them

void OmbixCoordinator::promote_to_write(const HandleTransaction& handle)
{
    if (!deliver_failures(handle))
        return;
    NotifierBatch batch = make_batch(handle.ombix);
    transaction::begin_write_with_observers(handle.shared_group, handle.binding_context, batch,
                                            *handle.schema_in_use);
}

void OmbixCoordinator::commit_write(const HandleTransaction& handle)
{
    {
        std::lock_guard<std::mutex> lock(m_notifier_mutex);
        transaction::commit(*handle.shared_group);
        // That handle's notifiers hand over at this version before any later
        // one, so its callbacks see its own commit alone.
        for (auto& notifier : m_notifiers) {
            if (notifier->is_for_handle(handle.ombix)) {
                m_notifier_skip_version = handle.shared_group->get_version_of_current_transaction();
                break;
            }
        }
    }
    if (m_sync_session)
        tell_sync_session(handle.shared_group->get_version_of_current_transaction().version);
    notify_others();
}

void OmbixCoordinator::advance_to_ready(const HandleTransaction& handle)
{
    // Before the advance, which the change that failed them may refuse too.
    if (!deliver_failures(handle))
        return;
    NotifierBatch batch = make_batch(handle.ombix);
    batch.package_and_wait(util::none);
    if (batch.has_notifiers() && batch.version()) {
        const uint64_t version = batch.version()->version;
        const uint64_t current = handle.shared_group->get_version_of_current_transaction().version;
        if (version < current)
            return;
        if (version == current) {
            BindingContext* context = handle.binding_context;
            if (context)
                context->will_send_notifications();
            if (!handle.shared_group)
                return;
            batch.deliver(*handle.shared_group);
            batch.after_advance();
            if (context)
                context->did_send_notifications();
            return;
        }
    }
    transaction::advance_with_observers(handle.shared_group, handle.binding_context, batch, *handle.schema_in_use);
}

bool OmbixCoordinator::advance_to_latest(const HandleTransaction& handle)
{
    NotifierBatch batch = make_batch(handle.ombix);
    batch.package_and_wait(handle.shared_group->get_latest_version());
    if (!deliver_failures(handle))
        return false;
    const uint64_t version = handle.shared_group->get_version_of_current_transaction().version;
    transaction::advance_with_observers(handle.shared_group, handle.binding_context, batch, *handle.schema_in_use);
    if (!handle.shared_group)
        return false;
    const uint64_t reached = handle.shared_group->get_version_of_current_transaction().version;
    // A handle may see another process's commit before the listener does.
    if (m_sync_session)
        tell_sync_session(reached);
    return reached != version;
}

void OmbixCoordinator::process_available_async(const HandleTransaction& handle)
{
    if (!deliver_failures(handle))
        return;
    std::unique_lock<std::mutex> lock(m_notifier_mutex);
    auto notifiers = notifiers_for_handle(handle.ombix);
    if (notifiers.empty())
        return;
    BindingContext* context = handle.binding_context;
    if (context) {
        // Without the mutex: the binding may close the handle, which
        // unregisters its notifiers.
        lock.unlock();
        context->will_send_notifications();
        if (!handle.shared_group)
            return;
        lock.lock();
    }
    if (m_async_error) {
        std::exception_ptr error = m_async_error;
        lock.unlock();
        for (auto& notifier : notifiers)
            notifier->deliver_error(error);
        if (context)
            context->did_send_notifications();
        return;
    }
    if (!handle.shared_group)
        return;
    const bool in_read = handle.in_read;
    const uint64_t version = handle.shared_group->get_version_of_current_transaction().version;
    auto ready = [&](const std::shared_ptr<CollectionNotifier>& notifier) {
        return notifier->has_run() && (!in_read || notifier->version().version == version) &&
               notifier->package_for_delivery();
    };
    notifiers.erase(std::remove_if(notifiers.begin(), notifiers.end(), [&](auto& n) { return !ready(n); }),
                    notifiers.end());
    lock.unlock();
    if (in_read) {
        for (auto& notifier : notifiers)
            notifier->deliver(*handle.shared_group);
    }
    // A handle outside a transaction reads at whatever version it begins
    // with: nothing to hold its callbacks to.
    util::Optional<uint64_t> delivered_at;
    if (in_read)
        delivered_at = version;
    for (auto& notifier : notifiers)
        notifier->after_advance(delivered_at);
    if (context)
        context->did_send_notifications();
}

// ---- change notification

void OmbixCoordinator::notify_others()
{
    std::shared_ptr<ExternalCommitHelper> signal;
    {
        std::lock_guard<std::mutex> lock(m_commit_signal_mutex);
        signal = m_commit_signal;
    }
    if (signal)
        signal->notify_others();
}

} // namespace _impl
} // namespace ombix
