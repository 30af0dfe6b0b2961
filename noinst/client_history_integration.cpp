// Integration of changesets received from the server: in one write
// transaction they are merged with the local changes the server had not seen,
// applied, and stored as one history entry together with the new progress.
// Either all of that is committed or none of it.

#include "core/group/group_shared.hpp"
#include "noinst/client_history_impl.hpp"
#include "sync/changeset_encoder.hpp"
#include "sync/changeset_parser.hpp"
#include "sync/instruction_applier.hpp"

#include <stdexcept>
#include <vector>

namespace ombix {
namespace sync {

namespace {

// Ends the integration's transactions on every path: a write still open is
// rolled back, a read ended, and the pinned snapshot released after them.
class IntegrationScope {
public:
    explicit IntegrationScope(SharedGroup& sg)
        : m_sg(sg)
    {
        m_sg.begin_write();
        try {
            m_pinned = m_sg.pin_version();
        }
        catch (...) {
            m_sg.rollback();
            throw;
        }
    }
    ~IntegrationScope()
    {
        try {
            if (m_sg.get_transact_stage() == transact_Writing)
                m_sg.rollback();
            else
                m_sg.end_read();
        }
        catch (...) {
            // Neither throws in the stage it is called in.
        }
        m_sg.unpin_version(m_pinned);
    }
    IntegrationScope(const IntegrationScope&) = delete;
    IntegrationScope& operator=(const IntegrationScope&) = delete;

    VersionID pinned() const noexcept { return m_pinned; }

private:
    SharedGroup& m_sg;
    VersionID m_pinned;
};

} // namespace

bool HistoryImpl::integrate_server_changesets(const SyncProgress& progress, const RemoteChangeset* changesets,
                                              size_t num_changesets, IntegrationError& integration_error,
                                              std::string& reason, version_type& new_version,
                                              util::Logger* logger, SyncTransactReporter* reporter)
{
    IntegrationScope scope(*m_sg);
    // Whatever way the integration ends, no prepared entry outlives it.
    struct DropIntegratedEntry {
        std::optional<HistoryEntry>& entry;
        ~DropIntegratedEntry() { entry.reset(); }
    } drop_entry{m_integrated_entry};

    try {
        integrate(progress, changesets, num_changesets, logger);
    }
    catch (const BadChangesetError& e) {
        if (logger)
            logger->error("Failed to parse, or apply received changeset: %1", e.what());
        integration_error = IntegrationError::bad_changeset;
        reason = e.what();
        return false;
    }
    catch (const TransformError& e) {
        if (logger)
            logger->error("Failed to transform received changeset: %1", e.what());
        integration_error = IntegrationError::bad_changeset;
        reason = e.what();
        return false;
    }

    // The commit stores the prepared entry (prepare hook) and drops it
    // (finalize hook); a failed commit drops it through the abort hook.
    const version_type version = m_sg->commit_and_continue_as_read();
    if (reporter)
        reporter->report_sync_transact(scope.pinned(), m_sg->get_version_of_current_transaction());
    new_version = version;
    return true;
}

void HistoryImpl::integrate(const SyncProgress& progress, const RemoteChangeset* changesets, size_t num_changesets,
                            util::Logger* logger)
{
    refresh_from_current_transaction();
    ensure_updated();

    // A changeset at or below the download cursor is in the file already:
    // applied again, it would add its changes twice.
    const uint64_t integrated_server_version = get_root_value(progress_download_server_version);
    for (size_t i = 0; i < num_changesets; ++i) {
        if (changesets[i].server_version <= integrated_server_version)
            throw BadChangesetError("server version already integrated");
    }

    std::vector<Changeset> parsed(num_changesets);
    uint64_t downloaded = 0;
    for (size_t i = 0; i < num_changesets; ++i) {
        parse_remote_changeset(changesets[i], parsed[i]);
        // Local versions before the history's first entry were all integrated
        // by the server: nothing is left to merge with them.
        if (parsed[i].last_integrated_remote_version < m_sync_history_base_version)
            parsed[i].last_integrated_remote_version = m_sync_history_base_version;
        downloaded += changesets[i].original_changeset_size;
    }

    if (!m_transformer)
        m_transformer = create_transformer();
    const version_type current_version = m_sg->get_version_of_current_transaction().version;
    m_transformer->transform_remote_changesets(*this, m_client_file_ident, current_version, parsed.data(),
                                               num_changesets);

    m_transformed_changesets.clear();
    for (const Changeset& changeset : parsed) {
        // Encoded once, straight into the entry's bytes; the cooker reads them
        // there.
        const size_t begin = m_transformed_changesets.size();
        try {
            encode_changeset(changeset, m_transformed_changesets);
        }
        catch (const util::BufferSizeOverflow&) {
            throw std::overflow_error("Changeset size overflow");
        }
        if (m_changeset_cooker) {
            util::StringBuffer cooked;
            if (m_changeset_cooker->cook_changeset(*m_group, m_transformed_changesets.data() + begin,
                                                   m_transformed_changesets.size() - begin, cooked))
                append_cooked_changeset(BinaryData(cooked.data(), cooked.size()));
        }
        // What the server sent is no change of this file's to upload.
        struct RestoreShortCircuit {
            HistoryImpl& history;
            bool saved;
            ~RestoreShortCircuit() { history.set_short_circuit(saved); }
        } restore{*this, is_short_circuited()};
        set_short_circuit(true);
        InstructionApplier(*m_group).apply(changeset, logger);
    }

    set_root_value(progress_downloaded_bytes, get_root_value(progress_downloaded_bytes) + downloaded);

    if (num_changesets > 0) {
        const RemoteChangeset& last = changesets[num_changesets - 1];
        HistoryEntry entry;
        entry.origin_timestamp = last.origin_timestamp;
        entry.origin_file_ident = last.origin_file_ident;
        entry.remote_version = last.server_version;
        entry.changeset = ChunkedBinaryValue(
            BinaryData(m_transformed_changesets.data() ? m_transformed_changesets.data() : "",
                       m_transformed_changesets.size()));
        m_integrated_entry = entry;
    }
    store_progress(progress);
}

} // namespace sync
} // namespace ombix
