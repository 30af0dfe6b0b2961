#ifndef OMBIX_SYNC_CLIENT_HISTORY_HPP
#define OMBIX_SYNC_CLIENT_HISTORY_HPP

// The history of a synchronised file, kept inside the file: the replication
// of the file's SharedGroup, which records every local write as instructions
// (InstructionReplication) and stores, at each commit, one entry holding the
// commit's changeset, its transaction log and where it came from. Each
// SharedGroup of the file has its own history object; they share the file's
// history through its transactions.

#include "core/group/group.hpp"
#include "core/group/group_shared_lock_file.hpp"
#include "core/util/binary_data.hpp"
#include "core/util/buffer.hpp"
#include "core/util/chunked_binary.hpp"
#include "core/util/logger.hpp"
#include "sync/history_entry.hpp"
#include "sync/history_progress.hpp"
#include "sync/instruction_replication.hpp"
#include "sync/transform.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ombix {
namespace sync {

/// Turns received changesets into the application's own form ("cooked"
/// changesets), kept in the history until the application has read them.
class ChangesetCooker {
public:
    /// True when a cooked changeset was written to `out`. `group` is in the
    /// state before `changeset` is applied.
    virtual bool cook_changeset(const Group& group, const char* changeset, size_t size,
                                util::StringBuffer& out) = 0;
    virtual ~ChangesetCooker() = default;
};

/// One local changeset to upload; `changeset` views `buffer`.
struct UploadChangeset {
    uint64_t origin_timestamp = 0;
    /// Always 0: only changes made by this file are uploaded.
    uint64_t origin_file_ident = 0;
    /// The local version the changeset produced.
    uint64_t client_version = 0;
    /// The last server version integrated before the change was made.
    uint64_t last_integrated_server_version = 0;
    BinaryData changeset;
    std::unique_ptr<char[]> buffer;
};

/// The operations the sync client calls, on its event-loop thread, with the
/// file's SharedGroup of this history in the ready stage. Each runs its own
/// transaction; one that writes rolls it back when an exception passes.
class ClientHistory : public InstructionReplication {
public:
    struct Config {
        /// The owner is the sync client, whose SharedGroup is the file's sync agent.
        bool owner_is_sync_agent = false;
        std::shared_ptr<ChangesetCooker> changeset_cooker;
    };

    enum class IntegrationError { bad_changeset = 1 };

    /// Told of the version an integration produced, while the version before
    /// it is still held.
    class SyncTransactReporter {
    public:
        virtual void report_sync_transact(VersionID old_version, VersionID new_version) = 0;

    protected:
        ~SyncTransactReporter() = default;
    };

    /// The newest version (0 while the file has only its initial version), the
    /// identity the server gave the file and the stored progress, whose
    /// `upload.last_integrated_server_version` and `downloadable_bytes` read 0.
    virtual void get_status(version_type& current_client_version, SaltedFileIdent& client_file_ident,
                            SyncProgress& progress) = 0;

    /// Stores the identity the server gave the file and gives every object of a
    /// table without primary key, in the file and in every stored changeset,
    /// that identifier as the high half of its identity. Answers the version
    /// committed.
    virtual version_type set_client_file_ident(SaltedFileIdent client_file_ident) = 0;

    /// Stores the progress; answers the version committed.
    virtual version_type set_sync_progress(const SyncProgress& progress) = 0;

    /// The local, non-empty changesets that produced the versions after
    /// `begin_version` up to `end_version`, in order; the batch ends with the
    /// changeset that takes its total size past 131,071 bytes. `begin_version`
    /// moves to where the next batch begins.
    virtual std::vector<UploadChangeset> find_uploadable_changesets(version_type& begin_version,
                                                                    version_type end_version) = 0;

    /// Merges the `num_changesets` received changesets with the local changes
    /// made concurrently, applies them and stores `progress`, in one commit;
    /// answers true with `new_version` set. A changeset that cannot be parsed,
    /// merged or applied answers false with `bad_changeset` and what was wrong
    /// in `reason` (a schema mismatch names the class, the property and both
    /// types), and nothing of the integration stays in the file; any other
    /// error passes on with the same rollback. `logger` (may be null) receives the applier's trace and the
    /// error; `reporter` (may be null) is told of the new version.
    virtual bool integrate_server_changesets(const SyncProgress& progress, const RemoteChangeset* changesets,
                                             size_t num_changesets, IntegrationError& integration_error,
                                             std::string& reason, version_type& new_version,
                                             util::Logger* logger, SyncTransactReporter* reporter = nullptr) = 0;

    /// Bytes downloaded and still to download, uploaded and to upload, at the
    /// newest version, which `snapshot_version` receives.
    virtual void get_upload_download_bytes(uint64_t& downloaded, uint64_t& downloadable, uint64_t& uploaded,
                                           uint64_t& uploadable, uint64_t& snapshot_version) = 0;

    // A process that does not hold the file's session asks the holder, through
    // the file, to hear from the server: it counts a check asked for, and the
    // holder, once the server has answered it after seeing the count, stores it
    // as answered. The file then holds all the server had when it answered.
    struct DownloadChecks {
        uint64_t asked = 0;
        uint64_t answered = 0;
    };
    /// Counts one more check asked for, which `check` receives; answers the
    /// version committed.
    virtual version_type ask_for_download_check(uint64_t& check) = 0;
    virtual DownloadChecks get_download_checks() = 0;
    /// Stores every check up to `check` as answered (a lower one than stored
    /// changes nothing); answers the version committed.
    virtual version_type set_download_check_answered(uint64_t check) = 0;

    /// The index of the next cooked changeset the application is to read, and
    /// its progress within that changeset.
    virtual std::pair<uint64_t, uint64_t> get_cooked_status() = 0;
    /// Stores the application's progress and drops the cooked changesets
    /// before `changeset_index`; answers the version committed.
    virtual version_type set_cooked_progress(uint64_t changeset_index, uint64_t intrachangeset_progress) = 0;
    /// The number of cooked changesets ever produced.
    virtual uint64_t get_num_cooked_changesets() = 0;
    /// Appends the cooked changeset `index`, which must be held (from the
    /// index of `get_cooked_status` up to `get_num_cooked_changesets`), to `out`.
    virtual void get_cooked_changeset(uint64_t index, util::StringBuffer& out) = 0;

protected:
    using InstructionReplication::InstructionReplication;
};

/// A history for the file at `database_path`, to be given to the file's
/// SharedGroup. The file's history is created by its first commit.
std::unique_ptr<ClientHistory> create_client_history(const std::string& database_path,
                                                     const ClientHistory::Config& config = {});

} // namespace sync
} // namespace ombix

#endif
