#ifndef OMBIX_OBJECT_STORE_SHARED_OMBIX_HPP
#define OMBIX_OBJECT_STORE_SHARED_OMBIX_HPP

#include "core/group/group_shared.hpp"
#include "core/impl/replication.hpp"
#include "core/util/binary_data.hpp"
#include "core/util/format.hpp"
#include "core/util/optional.hpp"
#include "object-store/src/ombix_config.hpp"
#include "object-store/src/schema.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombix {

class BindingContext;

namespace sync {
class PrivilegeCache;
}
namespace _impl {
class OmbixCoordinator;
class SchemaInUse;
struct HandleTransaction;
}

/// A handle on one open database for one thread or execution context. Made by
/// the file's coordinator (`get_shared_ombix`) and always held by a
/// `SharedOmbix`. Every operation runs on the handle's own thread unless the
/// handle belongs to an execution context.
class Ombix : public std::enable_shared_from_this<Ombix> {
public:
    using Config = OmbixConfig;
    using MigrationFunction = OmbixConfig::MigrationFunction;
    using DataInitializationFunction = OmbixConfig::DataInitializationFunction;
    using ShouldCompactOnLaunchFunction = OmbixConfig::ShouldCompactOnLaunchFunction;

    // ---- opening (shared_ombix.cpp)

    /// The handle for `config` from the coordinator of its path, a cached one
    /// when allowed. Throws what the configuration checks, the opening and the
    /// schema update throw.
    static SharedOmbix get_shared_ombix(Config config);
    /// Made by the coordinator, or without one for short-lived handles. Opens
    /// the file; throws `OmbixFileException` and what reading the schema throws.
    Ombix(Config config, std::shared_ptr<_impl::OmbixCoordinator> coordinator);
    /// As the constructor, with the handle's self reference bound.
    static SharedOmbix make_shared_ombix(Config config, std::shared_ptr<_impl::OmbixCoordinator> coordinator);
    /// Unregisters from the coordinator; raises nothing. In a process forked
    /// from the one that opened the handle it frees the handle's own memory
    /// and leaves the path's coordinator, which the opener's threads share,
    /// as the fork left it.
    ~Ombix();
    Ombix(const Ombix&) = delete;
    Ombix& operator=(const Ombix&) = delete;

    /// Opens the storage of `config` into the three owners. An immutable
    /// configuration gets a history and a session that only reads where the
    /// file may be written beside it, and only the read-only group over a
    /// memory image or a file nobody can write. `ombix`, when given,
    /// receives the file-format upgrade report.
    static void open_with_config(const Config& config, std::unique_ptr<Replication>& history,
                                 std::unique_ptr<SharedGroup>& shared_group, std::unique_ptr<Group>& read_only_group,
                                 Ombix* ombix);
    /// Compacts the file when no other session has it open (another handle
    /// of the file, in this process or another, or the session on which this
    /// process's notifiers run once a collection was watched): true, and
    /// every object and collection taken from the handle before is invalid.
    /// False otherwise, with nothing touched. ClosedOmbixException once closed.
    bool compact();
    /// The first handle of a file, once made: asks the compact-on-launch
    /// function and compacts when it answers true. Its coordinator calls it
    /// with none of its mutexes held, since the function may open, ask about
    /// or delete the file; a handle made without a coordinator, from its
    /// constructor. Nothing for any other handle, and nothing a second time.
    void compact_on_launch_if_due();
    /// Whether compact_on_launch_if_due has the function to ask.
    bool launch_compaction_due() const noexcept
    {
        return m_launch_compaction_due;
    }
    /// Writes a compacted copy to `path`, encrypted with a 64-byte `key`
    /// unless its data is null.
    void write_copy(StringData path, BinaryData key);
    /// The schema version of the file of `config`: the coordinator's when the
    /// path is open, else read from the file; not versioned, with nothing
    /// created, when there is no file.
    static uint64_t get_schema_version(const Config& config);
    /// The file-format version the file had before this handle upgraded it.
    util::Optional<int> file_format_upgraded_from_version() const;

    const Config& config() const noexcept
    {
        return m_config;
    }
    const Schema& schema() const noexcept
    {
        return m_schema;
    }
    uint64_t schema_version() const noexcept
    {
        return m_schema_version;
    }
    /// Changes whenever the handle replaces its schema, which frees the
    /// entries of the one before: a pointer to an entry taken at another
    /// generation must be looked up again by name.
    uint64_t schema_generation() const noexcept
    {
        return m_schema_generation;
    }
    /// The tables and columns of the schema, by name: another process or
    /// handle may remove or rename anything else of the file (and nothing in
    /// front of these columns) while this handle has it open. Kept until the
    /// schema is replaced.
    std::shared_ptr<const _impl::SchemaInUse> schema_in_use() const;
    const ExecutionIdentity& execution_identity() const noexcept
    {
        return m_execution_context;
    }
    bool is_in_migration() const noexcept
    {
        return m_in_migration;
    }

    // ---- transactions and lifecycle (shared_ombix_transactions.cpp)

    /// Throw WrongProcess in a process forked from the opener's, and then
    /// IncorrectThreadException, ClosedOmbixException.
    void verify_thread() const;
    void verify_open() const;
    void verify_in_write() const;
    void verify_can_write() const;
    void verify_not_immutable() const;

    bool is_in_transaction() const noexcept;
    bool is_closed() const noexcept
    {
        return !m_shared_group && !m_read_only_group;
    }
    bool is_partial() const noexcept;
    bool can_deliver_notifications() const noexcept;
    /// Reads one version for its whole life: an immutable handle over a
    /// memory image or a file nobody can write, and the old handle a
    /// migration is given. No refresh, no notifications.
    bool is_frozen() const noexcept
    {
        return m_frozen;
    }

    /// The group of the current transaction, beginning a read at the newest
    /// version when there is none. Throws ClosedOmbixException.
    Group& read_group();
    void begin_transaction();
    void commit_transaction();
    void cancel_transaction();
    /// Moves to the newest version and delivers; whether the handle may have moved.
    bool refresh();
    /// Called on the handle's thread when changes are ready for it.
    void notify();
    /// Releases everything, the notifiers of the handle's collections
    /// included: those collections are invalid from then on, and their
    /// callbacks are not called again. A second call does nothing.
    /// Every call of the handle, this one too, throws WrongProcess in a
    /// process forked from the one that opened it: the child opens the file
    /// itself.
    void close();
    /// On this thread, before the file `file` (a resolved path) is deleted:
    /// the sessions that handles closed from a callback keep until the call
    /// that ran the callback returns leave the file now, as a close outside a
    /// callback leaves it, where that call runs on this thread (whichever
    /// thread closed the handle). That call reads nothing of a closed
    /// handle's session.
    static void leave_files_closed_in_callbacks(const std::string& file);

    /// Installs the binding's receiver of change reports when none is installed.
    void set_binding_context(std::unique_ptr<BindingContext> context);
    BindingContext* binding_context() const noexcept
    {
        return m_binding_context.get();
    }

    /// Privileges of the current user, as bits of `sync::Privilege`: outside
    /// partial sync, and for an admin user, the full sets (database 75, class
    /// 59, object 15); on a partially synchronised file those the file's
    /// permissions grant the user, within the full sets. Handle's thread only.
    uint8_t get_privileges();
    uint8_t get_class_privileges(StringData object_type);
    uint8_t get_object_privileges(size_t table_ndx, size_t row_ndx);

    // ---- schema (shared_ombix_schema.cpp)

    using SchemaChanges = std::vector<SchemaChange>;
    /// Brings the file to `schema` and `version` per the schema mode, in one
    /// write transaction (the caller's when `in_transaction`).
    void update_schema(Schema schema, uint64_t version = 0, MigrationFunction migration = nullptr,
                       DataInitializationFunction initialization = nullptr, bool in_transaction = false);
    void set_schema(const Schema& reference, Schema schema);
    Schema get_full_schema();

    // ---- for the object store's collection notifiers

    /// The coordinator of the handle's path; none once closed and for a
    /// short-lived handle.
    const std::shared_ptr<_impl::OmbixCoordinator>& coordinator() const noexcept
    {
        return m_coordinator;
    }
    /// The shared group of the handle's transactions; none once closed and
    /// for an immutable handle.
    SharedGroup* shared_group() const noexcept
    {
        return m_shared_group.get();
    }

private:
    /// The identity of the user of a partially synchronised file, else none.
    util::Optional<std::string> partial_sync_user() const;
    /// The mode that decides which schema changes are applied: a
    /// synchronised file takes them additively whatever mode was asked for
    /// (read-only and immutable aside), since a column or table it removed
    /// would be removed for every client of its path.
    SchemaMode schema_change_mode() const noexcept;
    Config m_config;
    ExecutionIdentity m_execution_context;
    const pid_t m_owner_pid;
    std::unique_ptr<Replication> m_history;
    std::unique_ptr<SharedGroup> m_shared_group;
    std::unique_ptr<Group> m_read_only_group;
    Group* m_group = nullptr;
    uint64_t m_schema_version;
    Schema m_schema;
    uint64_t m_schema_generation = 0;
    mutable std::shared_ptr<const _impl::SchemaInUse> m_schema_in_use;
    mutable uint64_t m_schema_in_use_generation = 0;
    // The schemas this handle no longer uses: those it replaced, and those of
    // a migration or initialization that failed. Objects and results made
    // under them point into their entries and may outlive them: an object
    // reads its type's name from its entry (copying it would cost every
    // accessor), and finds the current entry by it. Schema changes are rare,
    // so keeping them for the handle's life costs little.
    std::vector<Schema> m_retired_schemas;
    util::Optional<Schema> m_new_schema;
    uint64_t m_schema_transaction_version = uint64_t(-1);
    bool m_dynamic_schema = true;
    std::shared_ptr<_impl::OmbixCoordinator> m_coordinator;
    int m_upgrade_from_version = 0;
    int m_upgrade_to_version = 0;
    bool m_is_sending_notifications = false;
    // A wake-up came while a write was open, and was passed over.
    bool m_woken_in_write = false;
    bool m_in_migration = false;
    bool m_frozen = false;
    // A first handle whose compact-on-launch function has not been asked yet.
    bool m_launch_compaction_due = false;
    // Over `m_group`: it goes before the storage, and is cleared whenever the
    // group may have changed.
    std::unique_ptr<sync::PrivilegeCache> m_privilege_cache;
    std::unique_ptr<BindingContext> m_binding_context;

    // What a close from a callback takes away while the call that runs the
    // callback still stands on it: kept until that call returns. Members go
    // in reverse order, the shared group first.
    struct ClosedParts {
        std::shared_ptr<_impl::OmbixCoordinator> coordinator;
        std::unique_ptr<BindingContext> binding_context;
        std::unique_ptr<Replication> history;
        std::unique_ptr<SharedGroup> shared_group;
    };
    /// Marks a call that may run callbacks; nested ones count.
    class CallbackScope;
    int m_callback_depth = 0;
    // The thread of those calls, while there is one: a close may come from
    // another thread.
    std::uintptr_t m_callback_thread = 0;
    std::unique_ptr<ClosedParts> m_closed_parts;
    /// As the outermost call that may run callbacks returns, when a callback
    /// closed the handle.
    void end_closed_parts() noexcept;

    void begin_read(VersionID version);
    [[noreturn]] void refuse_in_forked_process() const;
    /// Whether the privileges come from the file's permissions; makes the
    /// cache on first use, and empties it inside a write transaction.
    bool init_permission_cache();
    void clear_privilege_cache() noexcept;
    /// What the coordinator moves through a transaction, for one call.
    _impl::HandleTransaction transaction_parts();
    void add_schema_change_handler();
    void read_schema_from_group_if_needed();
    /// `after_own_write`: the transaction just ended was this handle's write.
    void cache_new_schema(bool after_own_write = false);
    /// Takes `schema` as the handle's, a new generation: the entries of the
    /// one before are freed.
    void replace_schema(Schema schema);
    /// `in_own_write`: inside the write the update began, which a reset of
    /// the file ends and begins again on the new file.
    bool schema_change_needs_write_transaction(Schema& schema, SchemaChanges& changes, uint64_t version,
                                               bool in_own_write = false);
    void reset_file(Schema& schema, SchemaChanges& changes, bool in_own_write);
    /// The compaction alone, through the coordinator's seam.
    bool compact_file();
    [[noreturn]] void translate_schema_error();
    /// Runs `f`, turning a schema change of another writer that this handle
    /// cannot follow into its report.
    template <class F>
    void following_schema_changes(F&& f);
};

/// A failure to open a database file, by kind.
class OmbixFileException : public std::runtime_error {
public:
    enum class Kind : int32_t {
        AccessError = 0,
        BadHistory = 1,
        PermissionDenied = 2,
        Exists = 3,
        NotFound = 4,
        IncompatibleLockFile = 5,
        FormatUpgradeRequired = 6,
        IncompatibleSyncedFile = 7,
    };
    OmbixFileException(Kind kind, std::string path, const std::string& message, std::string underlying)
        : std::runtime_error(message)
        , m_kind(kind)
        , m_path(std::move(path))
        , m_underlying(std::move(underlying))
    {
    }
    Kind kind() const noexcept
    {
        return m_kind;
    }
    const std::string& path() const noexcept
    {
        return m_path;
    }
    const std::string& underlying() const noexcept
    {
        return m_underlying;
    }

private:
    Kind m_kind;
    std::string m_path;
    std::string m_underlying;
};

/// Rethrows the exception being handled as an `OmbixFileException` of its
/// kind about `path`; other exceptions pass unchanged.
[[noreturn]] void translate_file_exception(StringData path, bool immutable = false);

class IncorrectThreadException : public std::logic_error {
public:
    IncorrectThreadException()
        : std::logic_error("Ombix accessed from incorrect thread.")
    {
    }
};

class ClosedOmbixException : public std::logic_error {
public:
    ClosedOmbixException()
        : std::logic_error("Cannot access ombix that has been closed.")
    {
    }
};

class InvalidTransactionException : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class InvalidEncryptionKeyException : public std::logic_error {
public:
    InvalidEncryptionKeyException()
        : std::logic_error("Encryption key must be 64 bytes.")
    {
    }
};

/// A configuration that disagrees with the one in force for its path.
class MismatchedConfigException : public std::logic_error {
public:
    /// "%1" in `message` stands for `path`.
    MismatchedConfigException(const char* message, const std::string& path)
        : std::logic_error(util::format(message, {path}))
    {
    }
};

} // namespace ombix

#endif
