#include "object-store/src/shared_ombix.hpp"

#include "core/exceptions.hpp"
#include "core/group/in_ombix_history.hpp"
#include "core/table/table.hpp"
#include "core/util/resolved_path.hpp"
#include "object-store/src/binding_context.hpp"
#include "object-store/src/file_sync.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_store.hpp"
#include "sync/client_history.hpp"
#include "sync/privilege_cache.hpp"

#include <cerrno>
#include <utility>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombix {

ExecutionIdentity execution_identity_of(const OmbixConfig& config)
{
    if (config.execution_context)
        return ExecutionIdentity::of_context(*config.execution_context);
    return {std::uintptr_t(pthread_self()), 0};
}

namespace {

const char* key_of(const Ombix::Config& config)
{
    return config.encryption_key.empty() ? nullptr : config.encryption_key.data();
}

/// The text of an access error without the path and the quote characters
/// around it, so that a message can name the path once.
std::string text_without_path(const std::string& text, const std::string& path)
{
    if (path.empty())
        return text;
    const size_t pos = text.find(path);
    if (pos == std::string::npos || pos == 0)
        return text;
    std::string out = text;
    out.erase(pos - 1, path.size() + 2);
    return out;
}

/// The folder `path` names a file in.
std::string folder_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool is_missing(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

/// Raises the not-found error about `path` when the storage layer failed
/// because the file's directory does not exist: it opens "<path>.lock"
/// before it opens the file, so the missing directory shows there first.
void raise_if_directory_missing(const std::string& path)
{
    try {
        throw;
    }
    catch (const util::File::AccessError& e) {
        const size_t slash = path.rfind('/');
        // "x/" and "x/." name the folder x, not a file in it: the storage
        // layer refuses them as such, whether x is there or not.
        if (slash != std::string::npos && (slash + 1 == path.size() || path.compare(slash + 1, 2, ".") == 0))
            return;
        if (is_missing(folder_of(path)))
            throw OmbixFileException(OmbixFileException::Kind::NotFound, path,
                                     util::format("Directory at path '%1' does not exist.", {path}), e.what());
    }
    catch (...) {
    }
}

/// A file that the sync client writes, opened without a sync configuration:
/// the storage layer can only say that the histories differ.
[[noreturn]] void raise_synchronised_file_opened_by_path(const std::string& path, const char* underlying)
{
    throw OmbixFileException(
        OmbixFileException::Kind::BadHistory, path,
        util::format("The Ombix file at path '%1' is a synchronised file: open it with its sync configuration (the "
                     "user and the server URL it is kept in step with), not by its path alone.",
                     {path}),
        underlying);
}

/// Whether a process of this user may write the file while an immutable
/// handle reads it, so that the handle must hold its version as every
/// session does: the writer frees and reuses the space of versions nobody
/// holds. A file nobody can write (in a bundle, on a read-only file system)
/// is read as it is, and a missing or empty one is refused as before.
bool may_be_written_beside(const std::string& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0)
        return false;
    return ::access(path.c_str(), W_OK) == 0;
}

/// Opens the session of an immutable handle, which writes nothing but the
/// upgrade of an earlier format `options` allow, as any open makes it: false,
/// with nothing open, where the file is read as it is.
bool open_reading_session(const Ombix::Config& config, SharedGroup::OpenOptions options,
                          std::unique_ptr<Replication>& history, std::unique_ptr<SharedGroup>& shared_group)
{
    // An in-memory file exists only while its sessions do, and the first of
    // them empties what it finds at the path.
    if (config.in_memory || !may_be_written_beside(config.path))
        return false;
    options.no_create = true;
    // A reader takes the history the file or its sessions have: a moved-aside
    // synchronised file is read this way to recover what it had not uploaded.
    bool sync_history = config.force_sync_history;
    for (;;) {
        history = sync_history ? sync::create_client_history(config.path) : make_in_ombix_history(config.path);
        try {
            shared_group = std::make_unique<SharedGroup>(*history, options);
            return true;
        }
        catch (const IncompatibleHistories& e) {
            // Otherwise a history of an earlier or later build, or a
            // server's: no session of this build writes the file.
            if (sync_history || e.file_history_type() != hist_SyncClient) {
                history.reset();
                return false;
            }
        }
        catch (const MixedHistoryType& e) {
            if (sync_history || e.session_history_type() != hist_SyncClient)
                throw;
        }
        catch (const FileFormatUpgradeRequired&) {
            // The configuration refuses the upgrade, as it did before reads
            // held their versions.
            history.reset();
            return false;
        }
        catch (const util::File::PermissionDenied&) {
            // The lock file cannot be made beside it, so no session can write it.
            history.reset();
            return false;
        }
        history.reset();
        sync_history = true;
    }
}

} // namespace

void translate_file_exception(StringData path_data, bool immutable)
{
    const std::string path(path_data);
    using Kind = OmbixFileException::Kind;
    try {
        throw;
    }
    catch (const util::File::PermissionDenied& e) {
        throw OmbixFileException(Kind::PermissionDenied, e.get_path(),
                                 util::format("Unable to open the Ombix file at path '%1'. Please use a path where your "
                                              "app has %2 permissions.",
                                              {e.get_path(), immutable ? "read" : "read-write"}),
                                 e.what());
    }
    catch (const util::File::Exists& e) {
        throw OmbixFileException(Kind::Exists, e.get_path(),
                                 util::format("File at path '%1' already exists.", {e.get_path()}), e.what());
    }
    catch (const util::File::NotFound& e) {
        // The folder where it is missing, else the file: never made, or deleted since.
        const char* missing = is_missing(folder_of(e.get_path())) ? "Directory" : "File";
        throw OmbixFileException(Kind::NotFound, e.get_path(),
                                 util::format("%1 at path '%2' does not exist.", {missing, e.get_path()}), e.what());
    }
    catch (const util::File::AccessError& e) {
        const std::string text = e.what();
        const Kind kind = text == "Bad or incompatible history type" ? Kind::BadHistory : Kind::AccessError;
        throw OmbixFileException(
            kind, e.get_path(),
            util::format("Unable to open the Ombix file at path '%1': %2.", {e.get_path(), text_without_path(text, e.get_path())}),
            text);
    }
    catch (const IncompatibleLockFile& e) {
        // The storage layer's text says why: a record of another build or
        // architecture, a deleted lock file or folder, another path.
        throw OmbixFileException(Kind::IncompatibleLockFile, path,
                                 util::format("The Ombix file at path '%1' cannot be opened beside the sessions "
                                              "that have it open. %2",
                                              {path, e.what()}),
                                 e.what());
    }
    catch (const FileFormatUpgradeRequired& e) {
        throw OmbixFileException(Kind::FormatUpgradeRequired, path,
                                 "The Ombix file format must be allowed to be upgraded in order to proceed.",
                                 e.what());
    }
}

SharedOmbix Ombix::get_shared_ombix(Config config)
{
    std::shared_ptr<_impl::OmbixCoordinator> coordinator;
    bool has_file_at_path = false;
    try {
        coordinator = _impl::OmbixCoordinator::get_coordinator(config.path, &has_file_at_path);
    }
    catch (const util::File::AccessError&) {
        translate_file_exception(config.path, false); // a loop of links
    }
    return coordinator->get_ombix(std::move(config), has_file_at_path);
}

SharedOmbix Ombix::make_shared_ombix(Config config, std::shared_ptr<_impl::OmbixCoordinator> coordinator)
{
    return std::make_shared<Ombix>(std::move(config), std::move(coordinator));
}

void Ombix::open_with_config(const Config& config, std::unique_ptr<Replication>& history,
                             std::unique_ptr<SharedGroup>& shared_group, std::unique_ptr<Group>& read_only_group,
                             Ombix* ombix)
{
    const bool sync_history = config.sync_config || config.force_sync_history;
    const bool immutable = config.schema_mode == SchemaMode::Immutable;
    std::string reset_path;
    SharedGroup::OpenOptions options;
    options.encryption_key = key_of(config);
    options.allow_file_format_upgrade = !config.disable_format_upgrade && config.schema_mode != SchemaMode::ResetFile;
    if (ombix) {
        options.upgrade_callback = [ombix](int from, int to) {
            ombix->m_upgrade_from_version = from;
            ombix->m_upgrade_to_version = to;
        };
    }
    try {
        if (immutable) {
            if (config.memory_buffer.data())
                read_only_group = std::make_unique<Group>(config.memory_buffer.data(), config.memory_buffer.size(),
                                                          false);
            else if (!open_reading_session(config, options, history, shared_group))
                read_only_group = std::make_unique<Group>(config.path, key_of(config), Group::mode_ReadOnly);
            return;
        }
        if (sync_history)
            history = sync::create_client_history(config.path);
        else
            history = make_in_ombix_history(config.path);
        options.durability = config.in_memory ? Durability::mem_only : Durability::full;
        // A file that needs upgrading is replaced: the one this open looks up
        // once, not one that a link leads to after the session refused it.
        if (config.schema_mode == SchemaMode::ResetFile)
            reset_path = util::resolved_path(config.path);
        options.file_path = reset_path;
        shared_group = std::make_unique<SharedGroup>(*history, options);
    }
    catch (const FileFormatUpgradeRequired&) {
        if (config.schema_mode != SchemaMode::ResetFile)
            translate_file_exception(config.path, immutable);
        shared_group.reset();
        history.reset();
        Config file_config = config;
        file_config.path = reset_path; // the file, not a link to it
        util::File::remove(reset_path);
        open_with_config(file_config, history, shared_group, read_only_group, ombix);
    }
    catch (const IncompatibleHistories& e) {
        if (!sync_history && e.file_history_type() == hist_SyncClient)
            raise_synchronised_file_opened_by_path(config.path, e.what());
        if (!sync_history || std::string(e.what()) != "Incompatible histories. Nonupgradable history schema") {
            raise_if_directory_missing(config.path);
            translate_file_exception(config.path, immutable);
        }
        // Nothing of the old file can be synchronised any more: it is moved
        // aside whole, for the application to read what it had not uploaded,
        // and the next open makes a new file that is downloaded again.
        shared_group.reset();
        history.reset();
        const std::string new_path = FileSync::get().reserve_recovery_path();
        util::File::move(config.path, new_path);
        throw OmbixFileException(
            OmbixFileException::Kind::IncompatibleSyncedFile, new_path,
            "The local copy of this synced Ombix was created with an incompatible version of Ombix. It has been "
            "moved aside, and the Ombix will be re-downloaded the next time it is opened. You should write a "
            "handler for this error that uses the provided configuration to open the old Ombix in read-only mode "
            "to recover any pending changes and then remove the Ombix file.",
            e.what());
    }
    catch (const MixedHistoryType& e) {
        // Another session has the file open, here the sync client's own copy
        // or another process's synchronised handle.
        if (!sync_history && e.session_history_type() == hist_SyncClient)
            raise_synchronised_file_opened_by_path(config.path, e.what());
        throw;
    }
    catch (...) {
        raise_if_directory_missing(config.path);
        translate_file_exception(config.path, immutable);
    }
}

Ombix::Ombix(Config config, std::shared_ptr<_impl::OmbixCoordinator> coordinator)
    : m_config(std::move(config))
    , m_execution_context(execution_identity_of(m_config))
    , m_owner_pid(util::current_process_id())
    , m_schema_version(ObjectStore::not_versioned)
{
    open_with_config(m_config, m_history, m_shared_group, m_read_only_group, this);
    // Before the coordinator's schema cache is read or written: a handle on
    // another file would take the wrong schema or leave its own.
    if (coordinator && m_shared_group)
        coordinator->join_record(*m_shared_group);
    if (m_read_only_group) {
        m_frozen = true;
        m_group = m_read_only_group.get();
        m_schema_version = ObjectStore::get_schema_version(*m_group);
        m_schema = ObjectStore::schema_from_group(*m_group);
    }
    else if (!coordinator || !coordinator->get_cached_schema(m_schema, m_schema_version, m_schema_transaction_version)) {
        // The first handle of the file. Its coordinator asks the function once
        // its handle mutex is released: the function may open the file again.
        // An immutable handle never writes the file, also where it reads it
        // through a session.
        m_launch_compaction_due =
            bool(m_config.should_compact_on_launch) && m_config.schema_mode != SchemaMode::Immutable;
        if (!coordinator)
            compact_on_launch_if_due();
        read_group();
        if (coordinator)
            coordinator->cache_schema(m_schema, m_schema_version, m_schema_transaction_version);
        m_shared_group->end_read();
        m_group = nullptr;
    }
    m_coordinator = std::move(coordinator);
}

Ombix::~Ombix()
{
    if (m_owner_pid != util::current_process_id()) {
        // The coordinator's mutexes, notifiers and listener are shared with
        // threads of the opener that this process does not have.
        if (m_coordinator)
            util::keep_for_life(std::move(m_coordinator));
        if (m_closed_parts && m_closed_parts->coordinator)
            util::keep_for_life(std::move(m_closed_parts->coordinator));
        return;
    }
    if (m_coordinator)
        m_coordinator->unregister_ombix(this);
}

bool Ombix::compact()
{
    verify_thread();
    if (m_config.schema_mode == SchemaMode::Immutable || m_config.schema_mode == SchemaMode::ReadOnly)
        throw InvalidTransactionException("Can't compact a read-only Ombix");
    if (is_in_transaction())
        throw InvalidTransactionException("Can't compact a Ombix within a write transaction");
    verify_open();
    // Answered before the read ends, which would invalidate every object and
    // collection of the handle (and have listened ones delivered invalid)
    // for a compaction that cannot happen: another handle of the file, or
    // the session the notifiers of this process run on, has it open.
    if (m_shared_group->has_other_sessions())
        return false;
    if (m_group) {
        m_shared_group->end_read();
        m_group = nullptr;
    }
    // The string columns are optimised in a write transaction of their own:
    // a change made under a read would be refused, and the compacted file holds
    // only what was committed.
    Group& group = m_shared_group->begin_write();
    for (const ObjectSchema& object_schema : m_schema) {
        TableRef table = ObjectStore::table_for_object_type(group, object_schema.name);
        if (table)
            table->optimize(false);
    }
    m_shared_group->commit();
    return compact_file();
}

bool Ombix::compact_file()
{
    if (!m_coordinator)
        return m_shared_group->compact();
    return m_coordinator->change_session_file(m_shared_group, [&] { return m_shared_group->compact(); });
}

void Ombix::compact_on_launch_if_due()
{
    if (!std::exchange(m_launch_compaction_due, false))
        return;
    // Skipped while another writer holds the write lock: the function is
    // not asked then.
    Group* group = nullptr;
    if (!m_shared_group->try_begin_write(group))
        return;
    m_shared_group->commit();
    const uint64_t free_space = m_shared_group->get_free_space();
    const uint64_t used_space = m_shared_group->get_used_space();
    if (!m_config.should_compact_on_launch(free_space + used_space, used_space))
        return;
    // The function may have read through the handle, as compact() allows;
    // a write it left open is its own, and keeps the file as it is.
    if (is_in_transaction())
        return;
    if (m_group) {
        m_shared_group->end_read();
        m_group = nullptr;
    }
    compact_file();
}

void Ombix::write_copy(StringData path, BinaryData key)
{
    if (key.data() && key.size() != 64)
        throw InvalidEncryptionKeyException();
    verify_thread();
    try {
        read_group().write_to_file(std::string(path), key.data());
    }
    catch (...) {
        translate_file_exception(path, false);
    }
}

uint64_t Ombix::get_schema_version(const Config& config)
{
    // A coordinator knows the version only once its first handle has read it:
    // until then (another thread may be opening the file) the file says.
    if (auto coordinator = _impl::OmbixCoordinator::get_existing_coordinator(config.path)) {
        const uint64_t cached = coordinator->cached_schema_version();
        if (cached != ObjectStore::not_versioned)
            return cached;
    }
    // Asking creates nothing: opening would make the file and its companions,
    // and write a new database into an empty file. An empty file has no
    // version yet, whether it is a user's or one a session is about to make.
    struct stat info;
    const bool found = ::stat(config.path.c_str(), &info) == 0;
    if (!found && errno == ENOENT)
        return ObjectStore::not_versioned;
    if (found && S_ISREG(info.st_mode) && info.st_size == 0)
        return ObjectStore::not_versioned;
    Ombix ombix(config, nullptr);
    return ObjectStore::get_schema_version(ombix.read_group());
}

util::Optional<int> Ombix::file_format_upgraded_from_version() const
{
    if (m_upgrade_from_version != m_upgrade_to_version)
        return m_upgrade_from_version;
    return util::none;
}

} // namespace ombix
