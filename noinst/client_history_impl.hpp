#ifndef OMBIX_NOINST_CLIENT_HISTORY_IMPL_HPP
#define OMBIX_NOINST_CLIENT_HISTORY_IMPL_HPP

// The storage of the client history. The group's top array carries history
// type 3 in slot 7, the history's root in slot 8 and schema version 1 in slot
// 9. The root is a node with refs of 23 elements; integer slots hold tagged
// values (2v + 1; 0 reads as 0):
//   0  changesets, one per entry (binary column)
//   1  reciprocal transforms, one per entry, null: same as the changeset
//   2  remote version per entry          3  origin file ident per entry
//   4  origin timestamp per entry (integer columns)
//   5  download cursor: server version   6  download cursor: client version
//   7  latest server version             8  its salt
//   9  upload cursor: client version      10 download checks asked for
//   11 client file ident                 12 its salt
//   13 download checks answered          14 downloaded bytes
//   15 downloadable bytes                16 uploaded bytes
//   17 uploadable bytes
//   18 cooked changesets (binary column), 0 until the first is stored
//   19 index of the first cooked changeset held
//   20 progress of the cooked-changeset consumer
//   21 transaction logs, one per entry (binary column)
//   22 object identity state (ObjectIdHistoryState)
// Entry i produced version base + 1 + i; the columns of slots 0-4 and 21
// always have one row per entry.
//
// Roots of earlier layouts have 14, 18 or 21 elements: the missing slots read
// as 0 (absent columns as absent), and the first write widens the root to 23
// elements, with an empty transaction log for each entry it already holds. A
// root of fewer than 14 elements is refused (IncompatibleHistories).

#include "core/column/column_binary.hpp"
#include "core/column/column_integer.hpp"
#include "core/impl/history.hpp"
#include "noinst/object_id_history_state.hpp"
#include "sync/client_history.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ombix {
namespace sync {

class HistoryImpl : public ClientHistory, public _impl::History, public TransformHistory {
public:
    using version_type = Replication::version_type;

    static constexpr int schema_version = 1;
    static constexpr size_t root_size = 23;
    /// Milliseconds from 1970-01-01 to 2015-01-01, UTC.
    static constexpr uint64_t epoch_2015_ms = 1420070400000;

    /// The root slots.
    enum Slot : size_t {
        changesets = 0,
        reciprocal_transforms = 1,
        remote_versions = 2,
        origin_file_idents = 3,
        origin_timestamps = 4,
        progress_download_server_version = 5,
        progress_download_client_version = 6,
        progress_latest_server_version = 7,
        progress_latest_server_version_salt = 8,
        progress_upload_client_version = 9,
        download_checks_asked = 10,
        client_file_ident_slot = 11,
        client_file_ident_salt = 12,
        download_checks_answered = 13,
        progress_downloaded_bytes = 14,
        progress_downloadable_bytes = 15,
        progress_uploaded_bytes = 16,
        progress_uploadable_bytes = 17,
        cooked_changesets = 18,
        cooked_base_index = 19,
        cooked_intrachangeset_progress = 20,
        transact_logs = 21,
        object_id_history_state = 22,
    };

    HistoryImpl(const std::string& database_path, const Config& config);
    ~HistoryImpl() noexcept override;

    // ---- Replication

    void initialize(SharedGroup&) override;
    void open_history_at(version_type) override {}
    void close_history() override {}
    HistoryType get_history_type() const noexcept override { return hist_SyncClient; }
    int get_history_schema_version() const noexcept override { return schema_version; }
    bool is_upgradable_history_schema(int) const noexcept override { return false; }
    void upgrade_history_schema(int) override {}
    _impl::History* get_history() override { return this; }
    bool is_sync_agent() const noexcept override { return m_owner_is_sync_agent; }

    // ---- the read side (storage core and notifiers)

    void update_from_top_ref(version_type version, size_t file_size, NodeRef top_ref) override;
    void update_from_parent(version_type version) override;
    /// The transaction logs of the entries that produced begin + 1 to end.
    void get_changesets(version_type begin, version_type end,
                        std::vector<ChunkedBinaryValue>& changesets) const override;
    version_type get_oldest_version() const noexcept override { return m_sync_history_base_version; }
    /// Trims when `version` is newer than the oldest bound version known.
    void set_oldest_bound_version(version_type version) override;
    BinaryData get_uncommitted_changes() const noexcept override
    {
        return TrivialReplication::get_uncommitted_changes();
    }
    void verify() const override {}

    // ---- the sync client's operations (client_history_operations.cpp,
    // client_history_integration.cpp)

    void get_status(version_type& current_client_version, SaltedFileIdent& client_file_ident,
                    SyncProgress& progress) override;
    version_type set_client_file_ident(SaltedFileIdent client_file_ident) override;
    version_type set_sync_progress(const SyncProgress& progress) override;
    std::vector<UploadChangeset> find_uploadable_changesets(version_type& begin_version,
                                                            version_type end_version) override;
    bool integrate_server_changesets(const SyncProgress& progress, const RemoteChangeset* changesets,
                                     size_t num_changesets, IntegrationError& integration_error,
                                     std::string& reason, version_type& new_version, util::Logger* logger,
                                     SyncTransactReporter* reporter = nullptr) override;
    void get_upload_download_bytes(uint64_t& downloaded, uint64_t& downloadable, uint64_t& uploaded,
                                   uint64_t& uploadable, uint64_t& snapshot_version) override;
    version_type ask_for_download_check(uint64_t& check) override;
    DownloadChecks get_download_checks() override;
    version_type set_download_check_answered(uint64_t check) override;
    std::pair<uint64_t, uint64_t> get_cooked_status() override;
    version_type set_cooked_progress(uint64_t changeset_index, uint64_t intrachangeset_progress) override;
    uint64_t get_num_cooked_changesets() override;
    void get_cooked_changeset(uint64_t index, util::StringBuffer& out) override;

    // ---- the transform's view, inside the integration's write transaction

    uint64_t find_history_entry(uint64_t begin_version, uint64_t end_version, HistoryEntry& entry) const override;
    ChunkedBinaryValue get_reciprocal_transform(uint64_t version) const override;
    void set_reciprocal_transform(uint64_t version, BinaryData data) override;

    // ---- identity state, each against the SharedGroup's current snapshot

    int64_t local_id_for_hashed_object_id(size_t table_ndx, ObjectID id) override;
    int64_t assign_local_id_after_collision(size_t table_ndx, ObjectID incoming, ObjectID colliding,
                                            int64_t colliding_local) override;
    void forget_object_id(size_t table_ndx, ObjectID id) override;
    ObjectID new_object_id(size_t table_ndx) override;
    void forget_table(size_t table_ndx) override;
    uint64_t client_file_ident() override;

    // ---- storage

    /// Brings the accessors to the history whose root is `ref` (0: none) in
    /// the snapshot of `version`.
    void update_from_ref_and_version(NodeRef ref, version_type version);
    /// Creates the history, or widens a root of an earlier layout, in the
    /// current write transaction.
    void ensure_updated();
    /// Appends the local entry of the commit in progress and answers the new
    /// version; `transact_log` may be null.
    version_type append_entry(const char* transact_log, size_t transact_log_size);
    /// Drops the leading entries that neither the server nor a reader needs.
    void trim();

    /// Abandons an integrated entry not yet stored, then the instructions.
    void do_abort_transact() noexcept override;

    version_type get_base_version() const noexcept { return m_sync_history_base_version; }
    uint64_t get_size() const noexcept { return m_sync_history_size; }
    /// The entry that produced `version` (base < version <= base + size).
    HistoryEntry get_entry(version_type version) const;
    /// Root slot `slot` as an integer (0 when the root lacks it).
    uint64_t get_root_value(size_t slot) const noexcept;

protected:
    version_type prepare_changeset(const char* data, size_t size, version_type orig_version) override;
    void finalize_changeset() noexcept override { m_integrated_entry.reset(); }

private:
    Group* m_group = nullptr;
    std::unique_ptr<Transformer> m_transformer;
    version_type m_sync_history_base_version = 0;
    uint64_t m_sync_history_size = 0;
    uint64_t m_client_file_ident = 0;
    std::unique_ptr<Array> m_root;
    std::unique_ptr<BinaryColumn> m_changesets;
    std::unique_ptr<BinaryColumn> m_reciprocal_transforms;
    std::unique_ptr<BinaryColumn> m_transact_logs;
    // The entry an integration prepared for its commit, in place of a local
    // one; its changeset views m_transformed_changesets. Set only from the end
    // of an integration to the end of its commit, successful or not.
    std::optional<HistoryEntry> m_integrated_entry;
    util::StringBuffer m_transformed_changesets;
    std::unique_ptr<IntegerColumn> m_remote_versions;
    std::unique_ptr<IntegerColumn> m_origin_file_idents;
    std::unique_ptr<IntegerColumn> m_origin_timestamps;
    std::unique_ptr<ObjectIdHistoryState> m_object_id_history_state;
    uint64_t m_progress_download_client_version = 0;
    version_type m_version_of_oldest_bound_snapshot = 0;
    const bool m_owner_is_sync_agent;
    const std::shared_ptr<ChangesetCooker> m_changeset_cooker;
    uint64_t m_cooked_changeset_index = 0;
    uint64_t m_num_cooked_changesets = 0;
    std::unique_ptr<BinaryColumn> m_cooked_changesets;

    NodeRef history_ref_of(const Array& top) const noexcept;
    /// Refreshes against the group's current top at the current transaction's
    /// version (the start of every identity operation).
    void refresh_from_current_transaction();
    void attach_root(NodeRef ref);
    void refresh_accessors();
    void drop_accessors() noexcept;
    void set_root_value(size_t slot, uint64_t value);
    void widen_root();
    /// Removes the entries that produced base + 1 to `version`.
    void remove_entries_up_to(version_type version);
    ObjectIdHistoryState& identity_state();

    // ---- the sync client's operations
    /// Stores the progress (root slots 5-9 and 15), counts the local bytes it
    /// acknowledges as uploaded and trims when the download cursor moved.
    void store_progress(const SyncProgress& progress);
    /// The first local non-empty entry after `begin_version` up to
    /// `end_version`, as `find_history_entry`, without raising a begin of 0.
    version_type next_local_entry(version_type begin_version, version_type end_version, HistoryEntry* entry) const;
    /// Gives objects of tables without primary key the identifier as the high
    /// half of their identity, in "!OID" and in every stored changeset.
    void rewrite_object_ids(uint64_t client_file_ident);
    void rewrite_stored_changesets(uint64_t client_file_ident);
    /// Steps 2-7 of an integration, inside its write transaction; throws on failure.
    void integrate(const SyncProgress& progress, const RemoteChangeset* changesets, size_t num_changesets,
                   util::Logger* logger);
    void append_cooked_changeset(BinaryData cooked);
};

} // namespace sync
} // namespace ombix

#endif
