// The client history's operations for the sync client other than the
// integration of received changesets: status, the file's identifier, progress,
// uploads, byte counters and cooked changesets; and the transform's view.

#include "core/exceptions.hpp"
#include "noinst/client_history_impl.hpp"
#include "noinst/history_transaction_scope.hpp"

#include <algorithm>

namespace ombix {
namespace sync {

namespace {

/// An upload batch ends with the changeset that takes it past this size.
constexpr uint64_t upload_batch_limit = 0x1ffff;

} // namespace

// Works from one read transaction, so the version, the identifier and the cursors belong to the
// same snapshot. progress is reset first, so a field not read from the root here goes back to its
// default rather than keeping what the caller passed in.
void HistoryImpl::get_status(version_type& current_client_version, SaltedFileIdent& client_file_ident,
                             SyncProgress& progress)
{
    HistoryReadScope read(*m_sg);
    refresh_from_current_transaction();
    const version_type version = m_sg->get_version_of_current_transaction().version;
    // Version 1 is the file before its first commit.
    current_client_version = version == 1 ? 0 : version;
    client_file_ident.ident = m_client_file_ident;
    client_file_ident.salt = int64_t(get_root_value(client_file_ident_salt));
    progress = SyncProgress();
    progress.latest_server_version.version = get_root_value(progress_latest_server_version);
    progress.latest_server_version.salt = int64_t(get_root_value(progress_latest_server_version_salt));
    progress.download.server_version = get_root_value(progress_download_server_version);
    progress.download.last_integrated_client_version = get_root_value(progress_download_client_version);
    progress.upload.client_version = get_root_value(progress_upload_client_version);
}

// Stores the identifier, rewrites what was created before it was known, and commits both together.
// If a rewrite throws, the write scope rolls everything back and the old identifier stays in
// place.
HistoryImpl::version_type HistoryImpl::set_client_file_ident(SaltedFileIdent client_file_ident)
{
    HistoryWriteScope write(*m_sg);
    refresh_from_current_transaction();
    ensure_updated();
    set_root_value(client_file_ident_slot, client_file_ident.ident);
    // The signed salt is stored as its unsigned bit pattern, and get_status() casts it back, so
    // negative salts survive the round trip.
    set_root_value(client_file_ident_salt, uint64_t(client_file_ident.salt));
    {
        // The rewrites give existing objects their final identities; they are
        // no change to synchronise.
        struct RestoreShortCircuit {
            HistoryImpl& history;
            bool saved;
            ~RestoreShortCircuit() { history.set_short_circuit(saved); }
        } restore{*this, is_short_circuited()};
        // The previous setting comes back when this block closes, by exception too, and so before
        // the commit below.
        set_short_circuit(true);
        rewrite_object_ids(client_file_ident.ident);
        rewrite_stored_changesets(client_file_ident.ident);
    }
    const version_type version = write.commit();
    // The member changes after the commit has succeeded, so a commit that throws doesn't leave it
    // ahead of the file.
    m_client_file_ident = client_file_ident.ident;
    return version;
}

// Stores progress that arrives without changesets, in a transaction of its own. integrate() calls
// store_progress() directly instead, because its write is already open.
HistoryImpl::version_type HistoryImpl::set_sync_progress(const SyncProgress& progress)
{
    HistoryWriteScope write(*m_sg);
    refresh_from_current_transaction();
    ensure_updated();
    store_progress(progress);
    return write.commit();
}

// Needs an open write transaction and leaves the commit to the caller. The old upload cursor has
// to be read before it is overwritten below, since the uploaded bytes are counted from the
// distance between the two.
void HistoryImpl::store_progress(const SyncProgress& progress)
{
    const uint64_t old_upload = get_root_value(progress_upload_client_version);
    const uint64_t new_upload = progress.upload.client_version;
    if (new_upload > old_upload) {
        // The local changesets the server acknowledged by this move of the
        // upload cursor, as far as the history still holds them.
        const version_type base = m_sync_history_base_version;
        // Entries cover the versions from base + 1 to base + size. With base 10 and size 5, those
        // are 11 to 15 in rows 0 to 4. A cursor moving from 12 to 14 counts versions 13 and 14,
        // rows 2 and 3. The clamps at both ends keep the row inside the columns.
        const version_type end = std::min<version_type>(new_upload, base + m_sync_history_size);
        uint64_t uploaded = get_root_value(progress_uploaded_bytes);
        for (version_type v = std::max<version_type>(old_upload, base) + 1; v <= end; ++v) {
            const size_t row = size_t(v - base - 1);
            // Origin 0 marks a change made in this file. Entries integrated from the server carry
            // another origin and don't count as uploaded.
            if (m_origin_file_idents->get(row) == 0)
                uploaded += ChunkedBinaryValue(*m_changesets, row).size();
        }
        set_root_value(progress_uploaded_bytes, uploaded);
    }
    set_root_value(progress_download_server_version, progress.download.server_version);
    set_root_value(progress_download_client_version, progress.download.last_integrated_client_version);
    set_root_value(progress_latest_server_version, progress.latest_server_version.version);
    set_root_value(progress_latest_server_version_salt, uint64_t(progress.latest_server_version.salt));
    set_root_value(progress_upload_client_version, new_upload);
    set_root_value(progress_downloadable_bytes, progress.downloadable_bytes);
    // trim() runs when this cursor advances, not on every call. It comes last, after the byte
    // count above has read its rows using the current base and size.
    if (progress.download.last_integrated_client_version > m_progress_download_client_version) {
        m_progress_download_client_version = progress.download.last_integrated_client_version;
        trim();
    }
}

// Returns the first version after begin_version, up to and including end_version, that holds a
// non-empty local changeset. It returns 0 if there is none, which can't be mistaken for a result
// because the scan starts at 1 or higher. Passing null for entry just tests whether such a version
// exists. It opens no transaction, so the caller must have one open and the accessors refreshed.
HistoryImpl::version_type HistoryImpl::next_local_entry(version_type begin_version, version_type end_version,
                                                        HistoryEntry* entry) const
{
    const version_type base = m_sync_history_base_version;
    const version_type end = std::min<version_type>(end_version, base + m_sync_history_size);
    // With base 10, a begin_version of 3 is raised to 10, so the scan starts at version 11, row 0.
    // An empty history gives an end equal to base, and the loop body never runs.
    for (version_type v = std::max(begin_version, base) + 1; v <= end; ++v) {
        const size_t row = size_t(v - base - 1);
        if (m_origin_file_idents->get(row) != 0)
            continue;
        const ChunkedBinaryValue changeset(*m_changesets, row);
        if (changeset.size() == 0)
            continue;
        if (entry) {
            entry->origin_timestamp = uint64_t(m_origin_timestamps->get(row));
            entry->origin_file_ident = 0;
            entry->remote_version = uint64_t(m_remote_versions->get(row));
            entry->changeset = changeset;
        }
        return v;
    }
    return 0;
}

// Collects local changesets after begin_version and moves begin_version to the point where the
// next call should resume. The bytes are copied out while the read transaction is open, so the
// result can be used after it ends.
std::vector<UploadChangeset> HistoryImpl::find_uploadable_changesets(version_type& begin_version,
                                                                     version_type end_version)
{
    HistoryReadScope read(*m_sg);
    refresh_from_current_transaction();
    const version_type base = m_sync_history_base_version;
    version_type scan_end = begin_version < base && end_version < base ? base : end_version;
    std::vector<UploadChangeset> uploads;
    uint64_t total = 0;
    HistoryEntry entry;
    // Each search begins after the version just found, so no changeset is returned twice.
    for (version_type v = std::max(begin_version, base); (v = next_local_entry(v, scan_end, &entry)) != 0;) {
        UploadChangeset& upload = uploads.emplace_back();
        const size_t size = entry.changeset.copy_all(upload.buffer);
        // This refers to the upload's own buffer and is valid only as long as that buffer is.
        upload.changeset = BinaryData(upload.buffer.get(), size);
        upload.origin_timestamp = entry.origin_timestamp;
        upload.client_version = v;
        upload.last_integrated_server_version = entry.remote_version;
        total += size;
        // The size is tested after adding, so a changeset larger than the limit still goes out,
        // alone if it comes first. The limit is 131071 bytes: sizes of 100000 and 40000 give a
        // batch of two, and a third changeset waits for the next call.
        if (total > upload_batch_limit) {
            scan_end = v;
            break;
        }
    }
    // After a full scan this is end_version, which also passes over trailing server entries and
    // empty changesets. After a batch cut short it is the last version collected.
    begin_version = std::min(end_version, scan_end);
    return uploads;
}

// Reports the stored counters, adjusted so that a finished direction shows equal numbers. The
// adjustments affect the results alone, and nothing is written back to the file. The outputs are
// zeroed before the layout check, so an early return still gives defined values.
void HistoryImpl::get_upload_download_bytes(uint64_t& downloaded, uint64_t& downloadable, uint64_t& uploaded,
                                            uint64_t& uploadable, uint64_t& snapshot_version)
{
    HistoryReadScope read(*m_sg);
    refresh_from_current_transaction();
    snapshot_version = m_sg->get_version_of_current_transaction().version;
    downloaded = downloadable = uploaded = uploadable = 0;
    // Roots of the earliest layout have no counters.
    if (!m_root || m_root->size() <= progress_uploadable_bytes)
        return;
    downloaded = get_root_value(progress_downloaded_bytes);
    // The server reports what it has left to send past the changesets it sent;
    // what is to be downloaded in all counts those that came before as well,
    // so that the two counts meet once nothing is left.
    downloadable = downloaded + get_root_value(progress_downloadable_bytes);
    uploaded = get_root_value(progress_uploaded_bytes);
    uploadable = get_root_value(progress_uploadable_bytes);
    // Differing counters don't prove that work remains. If no local changeset with content follows
    // the upload cursor, both become the larger one: 480 of 500 is reported as 500 of 500.
    if (uploaded != uploadable) {
        const version_type cursor = get_root_value(progress_upload_client_version);
        const version_type last = m_sync_history_base_version + m_sync_history_size;
        if (next_local_entry(cursor, last, nullptr) == 0)
            uploaded = uploadable = std::max(uploaded, uploadable);
    }
    // Once the download cursor is at the latest server version, nothing is left to fetch, whatever
    // the byte counts say. With 700 downloaded and 300 reported as remaining, the result becomes
    // 1000 of 1000.
    if (downloaded != downloadable &&
        get_root_value(progress_download_server_version) == get_root_value(progress_latest_server_version))
        downloaded = downloadable;
}

// ---- download checks

HistoryImpl::version_type HistoryImpl::ask_for_download_check(uint64_t& check)
{
    HistoryWriteScope write(*m_sg);
    refresh_from_current_transaction();
    ensure_updated();
    // Checks are numbered by a counter kept in the file, so numbering continues after a reopen. If
    // 4 were asked before, this one is 5.
    check = get_root_value(download_checks_asked) + 1;
    set_root_value(download_checks_asked, check);
    return write.commit();
}

auto HistoryImpl::get_download_checks() -> DownloadChecks
{
    HistoryReadScope read(*m_sg);
    refresh_from_current_transaction();
    return {get_root_value(download_checks_asked), get_root_value(download_checks_answered)};
}

HistoryImpl::version_type HistoryImpl::set_download_check_answered(uint64_t check)
{
    HistoryWriteScope write(*m_sg);
    refresh_from_current_transaction();
    ensure_updated();
    // The answered number only rises. With 5 stored, a late answer to check 3 changes nothing,
    // though the transaction is still committed and yields a version.
    if (check > get_root_value(download_checks_answered))
        set_root_value(download_checks_answered, check);
    return write.commit();
}

// ---- cooked changesets

std::pair<uint64_t, uint64_t> HistoryImpl::get_cooked_status()
{
    HistoryReadScope read(*m_sg);
    refresh_from_current_transaction();
    // A root too short to have these slots reports no progress instead of being read past its end.
    if (!m_root || m_root->size() <= cooked_intrachangeset_progress)
        return {0, 0};
    return {get_root_value(cooked_base_index), get_root_value(cooked_intrachangeset_progress)};
}

// Saves the application's reading position and drops the cooked changesets before it. Indexes
// count from the first one ever stored and don't shift when earlier ones are dropped. An index at
// or below the first one held is saved but removes nothing.
HistoryImpl::version_type HistoryImpl::set_cooked_progress(uint64_t changeset_index, uint64_t intrachangeset_progress)
{
    HistoryWriteScope write(*m_sg);
    refresh_from_current_transaction();
    ensure_updated();
    set_root_value(cooked_base_index, changeset_index);
    set_root_value(cooked_intrachangeset_progress, intrachangeset_progress);
    if (changeset_index > m_cooked_changeset_index) {
        // The application has read the changesets before the index.
        const uint64_t done = changeset_index - m_cooked_changeset_index;
        // If 5 are held from index 7, an index of 9 erases two and leaves three. An index of 20 is
        // past them all, so the column is cleared and the next one appended gets index 20.
        if (done < m_num_cooked_changesets) {
            // Rows move up after each erase, so the oldest changeset is at row 0 each time.
            for (uint64_t i = 0; i < done; ++i)
                m_cooked_changesets->erase(0, false);
            m_num_cooked_changesets -= done;
        }
        else if (m_num_cooked_changesets > 0) {
            // The count is tested first because the column may not exist until
            // append_cooked_changeset() creates it.
            m_cooked_changesets->clear();
            m_num_cooked_changesets = 0;
        }
        m_cooked_changeset_index = changeset_index;
    }
    return write.commit();
}

uint64_t HistoryImpl::get_num_cooked_changesets()
{
    HistoryReadScope read(*m_sg);
    refresh_from_current_transaction();
    // Counts those already dropped as well, so the result is also the index the next cooked
    // changeset will get. With 5 held from index 7 it is 12.
    return m_cooked_changeset_index + m_num_cooked_changesets;
}

void HistoryImpl::get_cooked_changeset(uint64_t index, util::StringBuffer& out)
{
    HistoryReadScope read(*m_sg);
    refresh_from_current_transaction();
    // The first test keeps the unsigned subtraction in the second from wrapping round for an index
    // that was already dropped.
    if (index < m_cooked_changeset_index || index - m_cooked_changeset_index >= m_num_cooked_changesets)
        throw LogicError(LogicError::row_index_out_of_range);
    ChunkedBinaryValue changeset(*m_cooked_changesets, size_t(index - m_cooked_changeset_index));
    BinaryData chunk;
    // The value may come in several chunks. They are added after whatever out already holds, since
    // it isn't cleared here.
    while (changeset.next_chunk(chunk))
        out.append(chunk.data(), chunk.size());
}

// Runs inside the write transaction of integrate(), so a cooked changeset is committed or rolled
// back together with the changeset it was made from.
void HistoryImpl::append_cooked_changeset(BinaryData cooked)
{
    if (!m_cooked_changesets) {
        const NodeRef ref = BinaryColumn::create(m_root->get_alloc(), 0, false);
        // The new column has to be in its root slot before the accessors are refreshed, because
        // the add below goes through the accessor.
        m_root->set(cooked_changesets, int64_t(ref));
        refresh_accessors();
    }
    // A cooker may leave its buffer without data. That is stored as an empty value, not as null,
    // and still takes an index.
    m_cooked_changesets->add(cooked.data() ? cooked : BinaryData("", 0));
    ++m_num_cooked_changesets;
}

// ---- the transform's view

uint64_t HistoryImpl::find_history_entry(uint64_t begin_version, uint64_t end_version, HistoryEntry& entry) const
{
    // A begin of 0 is treated as 1, so a range from 0 to 1 is empty and returns 0.
    const version_type begin = begin_version == 0 ? 1 : begin_version;
    if (begin == end_version)
        return 0;
    return next_local_entry(begin, end_version, &entry);
}

// Gives the changeset as the merge should see it: the stored transform if there is one, otherwise
// the changeset itself. The version must be one the history holds, above the base and no higher
// than base plus size, as the row is computed without a check.
ChunkedBinaryValue HistoryImpl::get_reciprocal_transform(uint64_t version) const
{
    const size_t row = size_t(version - m_sync_history_base_version - 1);
    if (!m_reciprocal_transforms->is_null(row))
        return ChunkedBinaryValue(*m_reciprocal_transforms, row);
    return ChunkedBinaryValue(*m_changesets, row);
}

// Keeps the transformed form beside the changeset without replacing it, so uploads still send the
// bytes in m_changesets. The version has the same bounds as in get_reciprocal_transform().
void HistoryImpl::set_reciprocal_transform(uint64_t version, BinaryData data)
{
    const size_t row = size_t(version - m_sync_history_base_version - 1);
    // Null means "same as the changeset": an empty transform is stored as such.
    m_reciprocal_transforms->set(row, data.data() ? data : BinaryData("", 0));
}

} // namespace sync
} // namespace ombix
