/*
 * Drives one session through its binding: BIND, IDENT, uploads and marks, then UNBIND. Sending is
 * pull-based: whoever has work puts the session in the connection's queue, send_next picks one
 * message from the state flags, and most senders queue the session again for what may follow. The
 * handle_ functions check a server message against the same flags, store its effect in the local
 * history first and in memory second, and return an error code when the message is unacceptable.
 * Exceptions from the history end in suspend_fatally instead, which gives up the binding until
 * resume_session.
 */
#include "sync/client/protocol_session.hpp"

#include "core/impl/chunked_binary_input_stream.hpp"
#include "core/util/error_category.hpp"
#include "core/util/file.hpp"
#include "core/util/format.hpp"
#include "core/util/hex_text.hpp"
#include "sync/changeset.hpp"
#include "sync/changeset_compaction.hpp"
#include "sync/changeset_encoder.hpp"
#include "sync/changeset_parser.hpp"
#include "sync/client/connection.hpp"
#include "sync/client/protocol_error.hpp"

#include <algorithm>
#include <cerrno>

namespace ombix {
namespace sync {

namespace {

// Shows at most 1024 bytes, so that a large changeset cannot flood the log: 1500 bytes give the
// first 1024 and then three dots.
std::string hex_prefix(const char* data, size_t size)
{
    const size_t shown = std::min<size_t>(size, 1024);
    std::string hex = util::hex_text(data, shown, " ", 2);
    if (shown < size)
        hex += "...";
    return hex;
}

} // namespace

ProtocolSession::ProtocolSession(ClientImplBase::Connection& connection, uint64_t session_ident,
                                 SessionHistory::TransactReporter* transact_reporter)
    : Session(connection, session_ident)
    , m_transact_reporter(transact_reporter)
{
}

void ProtocolSession::count_as_unsuspended(bool counted)
{
    // Makes repeated calls harmless: a session suspended first and deactivated later leaves the
    // connection's count once, not twice.
    if (counted == m_counted_as_unsuspended)
        return;
    m_counted_as_unsuspended = counted;
    if (counted)
        m_connection.one_more_active_unsuspended_session();
    else
        m_connection.one_less_active_unsuspended_session();
}

void ProtocolSession::enlist() noexcept
{
    // Callers outside the send functions test m_enlisted first, so as not to queue the session
    // twice. The send functions need no test, since send_next has just cleared the flag.
    m_connection.queue_for_sending(*this);
}

void ProtocolSession::clear_connection_flags() noexcept
{
    // Covers what belongs to one binding. m_suspended and the file's identity and progress outlive
    // it, and m_token_sent can stay because the next BIND carries the token anyway.
    m_enlisted = false;
    m_bind_sent = false;
    m_ident_sent = false;
    m_unbind_sent = false;
    m_unbind_written = false;
    m_error_received = false;
    m_unbound_received = false;
    m_binding_given_up = false;
}

void ProtocolSession::start_session()
{
    m_logger.debug("Activating");
    // Not yet counted with the connection's active sessions when it fails.
    const bool read = read_status();
    clear_connection_flags();
    // Forgets marks that were sent but not answered. With target 3, sent 3 and received 2, sent
    // drops to 2 and MARK(3) goes out again on the new binding.
    m_last_download_mark_sent = m_last_download_mark_received;
    m_active = true;
    if (read)
        count_as_unsuspended(true);
}

bool ProtocolSession::read_status()
{
    // A dry run has no history to ask, so identity and progress keep the values they already have.
    if (!m_connection.client().dry_run()) {
        try {
            history().get_status(m_last_version_available, m_client_file_identity, m_progress);
        }
        catch (...) {
            suspend_for_local_failure(std::current_exception());
            return false;
        }
    }
    // Set only after a successful read; resume_session looks at it to decide whether the file has
    // to be read again before binding.
    m_status_read = true;
    // Uploading starts from what the server has confirmed, not from what was once sent, so a
    // changeset lost with an earlier connection is selected again.
    m_upload_progress = {m_progress.upload_client_version, m_progress.upload_server_version};
    m_last_version_selected_for_upload = m_progress.upload_client_version;
    m_logger.trace("last_version_available  = %1", m_last_version_available);
    m_logger.trace("progress_server_version = %1", m_progress.download_server_version);
    m_logger.trace("progress_client_version = %1", m_progress.download_client_version);
    return true;
}

void ProtocolSession::begin_deactivation()
{
    m_logger.debug("Initiating deactivation");
    m_deactivation_initiated = true;
    count_as_unsuspended(false);
    // An enlisted session gets its turn in send_next, which sees m_deactivation_initiated and
    // either completes or sends the UNBIND.
    if (m_enlisted)
        return;
    // A bound session is finished when its UNBIND is written and the server has answered with
    // UNBOUND or ERROR. Until both hold, the deactivation stays open and is completed by a later
    // event.
    if (m_bind_sent && (!m_unbind_written || !error_or_unbound_received())) {
        if (!m_unbind_sent)
            enlist();
        return;
    }
    complete_deactivation();
}

void ProtocolSession::reset_for_new_connection()
{
    // Also used on a living connection, by handle_unbound and resume_session, once the old binding
    // has ended. The upload cursor and the marks go back to what the server has confirmed, so
    // unanswered work is repeated.
    clear_connection_flags();
    m_upload_progress = {m_progress.upload_client_version, m_progress.upload_server_version};
    m_last_version_selected_for_upload = m_progress.upload_client_version;
    m_last_download_mark_sent = m_last_download_mark_received;
}

void ProtocolSession::send_next()
{
    // Cleared before anything is sent, because the send functions below may enlist the session
    // again.
    m_enlisted = false;
    // Deactivation outranks everything else. A session that never bound has nothing to tell the
    // server and completes here; one whose UNBIND is already out just waits.
    if (m_deactivation_initiated) {
        if (!m_bind_sent)
            complete_deactivation();
        else if (!m_unbind_sent)
            send_unbind();
        return;
    }
    // m_binding_given_up is tested besides m_suspended because the session may have been resumed
    // meanwhile; its old binding must still end with an UNBIND.
    if (m_error_received || m_suspended || m_binding_given_up) {
        // A session suspended before it bound has nothing to take back.
        if (m_bind_sent && !m_unbind_sent)
            send_unbind();
        return;
    }
    if (!m_bind_sent)
        return send_bind();
    // Reached when the token changed after the BIND, which otherwise marks the token as sent.
    if (!m_token_sent)
        return send_refresh();
    // Without an identity there is nothing to present yet; handle_ident enlists the session when
    // the server has assigned one.
    if (!m_ident_sent) {
        if (m_client_file_identity.ident != 0)
            send_ident();
        return; // else the server's IDENT is awaited
    }
    // A MARK goes out in this turn only if send_upload finds nothing to do. True from it means a
    // message was sent or the session was suspended, and either way this turn is over.
    if (m_last_version_available > m_upload_progress.client_version && send_upload())
        return;
    if (m_target_download_mark > m_last_download_mark_sent)
        send_mark();
}

void ProtocolSession::send_bind()
{
    const std::string& path = server_path();
    const std::string& token = signed_user_token();
    // An identity of 0 means that the file has none yet, and the BIND then asks the server to
    // allocate one.
    const bool need_client_file_ident = m_client_file_identity.ident == 0;
    m_logger.debug("Sending: BIND(path='%1', signed_user_token_size=%2, need_client_file_ident=%3)", path,
                   token.size(), int(need_client_file_ident));
    auto& out = m_connection.output_buffer();
    out.reset();
    m_connection.client().codec().make_bind_message(out, m_session_ident, path, token, need_client_file_ident);
    m_connection.initiate_write_message(out, *this);
    m_bind_sent = true;
    // The BIND contains the token, so no REFRESH is due until token_changed clears this flag.
    m_token_sent = true;
    // With an identity at hand the IDENT can follow at once, without waiting for the server.
    if (!need_client_file_ident)
        enlist();
}

void ProtocolSession::send_refresh()
{
    const std::string& token = signed_user_token();
    m_logger.debug("Sending: REFRESH(signed_user_token_size=%1)", token.size());
    auto& out = m_connection.output_buffer();
    out.reset();
    m_connection.client().codec().make_refresh_message(out, m_session_ident, token);
    m_connection.initiate_write_message(out, *this);
    m_token_sent = true;
    // While the identity is still awaited there is nothing to send next, and handle_ident will
    // enlist.
    if (m_client_file_identity.ident != 0)
        enlist();
}

void ProtocolSession::send_ident()
{
    m_logger.debug("Sending: IDENT(client_file_ident=%1, client_file_ident_salt=%2, scan_server_version=%3, "
                   "scan_client_version=%4, latest_server_version=%5, latest_server_version_salt=%6)",
                   m_client_file_identity.ident, m_client_file_identity.salt, m_progress.download_server_version,
                   m_progress.download_client_version, m_progress.latest_server_version,
                   m_progress.latest_server_version_salt);
    auto& out = m_connection.output_buffer();
    out.reset();
    m_connection.client().codec().make_ident_message(out, m_session_ident, m_client_file_identity, m_progress);
    m_connection.initiate_write_message(out, *this);
    // From here on DOWNLOAD and MARK are legal from the server, and may_send_more lets local
    // changes and mark requests enlist the session.
    m_ident_sent = true;
    enlist();
}

void ProtocolSession::send_mark()
{
    m_logger.debug("Sending: MARK(request_ident=%1)", m_target_download_mark);
    auto& out = m_connection.output_buffer();
    out.reset();
    m_connection.client().codec().make_mark_message(out, m_session_ident, m_target_download_mark);
    m_connection.initiate_write_message(out, *this);
    // One MARK serves every request made so far: with target 3 and nothing sent, a single MARK(3)
    // goes out and marks 1 and 2 are skipped.
    m_last_download_mark_sent = m_target_download_mark;
    enlist();
}

void ProtocolSession::send_unbind()
{
    m_logger.debug("Sending: UNBIND");
    auto& out = m_connection.output_buffer();
    out.reset();
    m_connection.client().codec().make_unbind_message(out, m_session_ident);
    m_connection.initiate_write_message(out, *this);
    // No enlisting here: nothing more is sent for this binding. The next steps come from the
    // completed write and from the server's answer.
    m_unbind_sent = true;
}

bool ProtocolSession::send_upload()
{
    ClientImplBase& client = m_connection.client();
    // False lets send_next go on to a pending MARK.
    if (client.dry_run())
        return false;
    auto builder = client.codec().make_upload_message_builder();
    try {
        m_uploadable.clear();
        history().find_uploadable_changesets(m_upload_progress, m_last_version_available, m_uploadable);
        if (m_uploadable.empty()) {
            // New versions may hold nothing to upload, and then no confirmation from the server
            // will come to trigger this check.
            check_for_upload_completion();
            return false;
        }
        uint64_t last_added = 0;
        for (const UploadChangeset& entry : m_uploadable) {
            const BinaryData bytes = entry.changeset;
            const size_t size = bytes.size();
            m_logger.debug("Fetching: UPLOAD changeset(client_version=%1, server_version=%2, changeset_size=%3, "
                           "origin_timestamp=%4, origin_file_ident=%5)",
                           entry.client_version, entry.last_integrated_server_version, size,
                           entry.origin_timestamp, entry.origin_file_ident);
            // The hex text is costly to build, so it is made only when it will be logged.
            if (m_logger.would_log(util::Logger::Level::trace))
                m_logger.trace("Changeset: %1", hex_prefix(bytes.data(), bytes.size()));
            // Refers either to the history's bytes or to m_compacted. The latter is cleared on the
            // next turn of the loop, so the builder must be done with the bytes when add_changeset
            // returns.
            BinaryData upload = bytes;
            if (!client.disable_upload_compaction()) {
                Changeset changeset;
                _impl::ChunkedBinaryInputStream in(bytes);
                parse_changeset(in, changeset);
                compact_changesets(&changeset, 1);
                // The buffer is a member so that it can be reused from one changeset to the next.
                m_compacted.clear();
                encode_changeset(changeset, m_compacted);
                m_logger.debug("Log compaction: original size = %1, compacted size = %2", size, m_compacted.size());
                upload = BinaryData(m_compacted.data(), m_compacted.size());
            }
            // The size after compaction counts, so a changeset too large in its stored form may
            // still fit.
            if (!builder.has_room_for(upload.size())) {
                // If even an empty message has no room, no later one will either. Returning true
                // keeps send_next from sending a MARK for the session just suspended.
                if (builder.num_changesets() == 0) {
                    refuse_oversized_changeset(entry.client_version, upload.size());
                    return true;
                }
                // What the server takes in one message goes now, the rest next.
                m_upload_progress.client_version = last_added;
                // With versions 5, 6 and 7 where 7 does not fit, the cursor is put at 6, this
                // message carries 5 and 6, and the next call finds 7.
                break;
            }
            builder.add_changeset(entry.client_version, entry.last_integrated_server_version,
                                  entry.origin_timestamp, entry.origin_file_ident, upload.data(), upload.size());
            last_added = entry.client_version;
        }
        // At least one changeset was added when this is reached: the list was not empty, and a
        // first one without room has returned above.
        m_last_version_selected_for_upload = last_added;
    }
    catch (...) {
        suspend_for_local_failure(std::current_exception());
        return true; // the UNBIND went out, or there is nothing to send
    }
    auto& out = m_connection.output_buffer();
    out.reset();
    builder.make_upload_message(out, m_session_ident);
    m_connection.initiate_write_message(out, *this);
    // Comes back for changesets that did not fit and for a MARK that had to wait.
    enlist();
    return true;
}

void ProtocolSession::check_for_upload_completion()
{
    // Completion needs three things: a request, a scan that has reached the newest local version,
    // and the server's confirmation of the last changeset selected. With newest version 9, cursor
    // 9 and last selected 7, a confirmed 7 is enough, since 8 and 9 held nothing to upload; a
    // confirmed 5 is not.
    if (!m_upload_completion_requested)
        return;
    if (m_last_version_available != m_upload_progress.client_version)
        return;
    if (m_progress.upload_client_version != m_last_version_selected_for_upload)
        return;
    // Cleared before the report, so that a new request made from inside the report is not lost.
    m_upload_completion_requested = false;
    report_upload_completed();
}

std::error_code ProtocolSession::illegal_message()
{
    // The code belongs to the client's own errors, not to those a server reports; the caller
    // passes it on as its result.
    m_logger.error("Illegal message at this time");
    return Client::Error::bad_message_order;
}

std::error_code ProtocolSession::handle_ident(uint64_t client_file_ident, int64_t client_file_ident_salt)
{
    m_logger.debug("Received: IDENT(client_file_ident=%1, client_file_ident_salt=%2)", client_file_ident,
                   client_file_ident_salt);
    // A deactivating session drops the message unchecked, as it may have crossed the UNBIND on its
    // way.
    if (m_deactivation_initiated)
        return {};
    // An IDENT answers a BIND that asked for an identity, so it is illegal before the BIND, for a
    // file that has one, and after the server ended the binding.
    if (!m_bind_sent || m_client_file_identity.ident != 0 || error_or_unbound_received())
        return illegal_message();
    if (client_file_ident == 0) {
        m_logger.error("Bad client file identifier in IDENT message");
        return Client::Error::bad_client_file_ident;
    }
    if (client_file_ident_salt == 0) {
        m_logger.error("Bad client file identifier salt in IDENT message");
        return Client::Error::bad_client_file_ident_salt;
    }
    // Tested after the checks above, so a malformed IDENT is still an error for a suspended
    // session.
    if (m_suspended || m_binding_given_up)
        return {}; // the local file failed; the UNBIND is on its way
    const ClientFileIdentity identity{client_file_ident, client_file_ident_salt};
    if (!m_connection.client().dry_run()) {
        try {
            // Stored in the file before it is used. If this throws, the identity in memory stays 0
            // and the next BIND asks for a new one.
            history().set_client_file_ident(identity);
        }
        catch (...) {
            suspend_for_local_failure(std::current_exception());
            return {};
        }
    }
    m_client_file_identity = identity;
    // The session may already be queued, for a REFRESH say; that turn enlists it again for the
    // IDENT.
    if (!m_enlisted)
        enlist();
    return {};
}

std::error_code ProtocolSession::handle_download(const ProgressRecord& p,
                                                 const std::vector<DownloadedChangeset>& changesets)
{
    m_logger.debug("Received: DOWNLOAD(download_server_version=%1, download_client_version=%2, "
                   "latest_server_version=%3, latest_server_version_salt=%4, upload_client_version=%5, "
                   "upload_server_version=%6, downloadable_bytes=%7, num_changesets=%8, ...)",
                   p.download_server_version, p.download_client_version, p.latest_server_version,
                   p.latest_server_version_salt, p.upload_client_version, p.upload_server_version,
                   p.downloadable_bytes, changesets.size());
    if (m_deactivation_initiated)
        return {};
    if (!m_ident_sent || error_or_unbound_received())
        return illegal_message();
    if (m_suspended || m_binding_given_up)
        return {}; // the local file failed; the UNBIND is on its way

    // A reference to the current progress, which stays unchanged until the integration has
    // succeeded.
    const ProgressRecord& s = m_progress;
    // The number is for the log alone and names the first rule broken. Versions may not go
    // backwards, the server may not confirm local versions that do not exist, and the download
    // position may not pass the server's latest version or, on the client side, the confirmed
    // upload. With download_client_version 8 and upload_client_version 6, and the rest in order,
    // rule 7 fails.
    int failed_check = 0;
    if (!(p.latest_server_version >= s.latest_server_version))
        failed_check = 1;
    else if (!(p.upload_client_version >= s.upload_client_version))
        failed_check = 2;
    else if (!(p.upload_client_version <= m_last_version_available))
        failed_check = 3;
    else if (!(p.download_server_version >= s.download_server_version))
        failed_check = 4;
    else if (!(p.download_server_version <= p.latest_server_version))
        failed_check = 5;
    else if (!(p.download_client_version >= s.download_client_version))
        failed_check = 6;
    else if (!(p.download_client_version <= p.upload_client_version))
        failed_check = 7;
    if (failed_check != 0) {
        m_logger.error("Bad sync progress received (%1)", failed_check);
        return Client::Error::bad_progress;
    }

    // Server versions must rise strictly from the stored position and stay within the announced
    // one. From 10 with 15 announced, 11, 13, 15 pass, while a second 11 or a 16 is refused.
    // Client versions may repeat but not fall.
    uint64_t server_version = s.download_server_version;
    uint64_t client_version = s.download_client_version;
    for (const DownloadedChangeset& c : changesets) {
        if (!(c.server_version > server_version && c.server_version <= p.download_server_version)) {
            m_logger.error("Bad server version in changeset header (DOWNLOAD) (%1, %2, %3)", c.server_version,
                           server_version, p.download_server_version);
            return Client::Error::bad_server_version;
        }
        if (!(c.last_integrated_client_version >= client_version &&
              c.last_integrated_client_version <= p.download_client_version)) {
            m_logger.error("Bad last integrated client version in changeset header (DOWNLOAD) (%1, %2, %3)",
                           c.last_integrated_client_version, client_version, p.download_client_version);
            return Client::Error::bad_client_version;
        }
        // A changeset must come from another file: 0 names none, and this client's own changes are
        // already in its history.
        if (c.origin_file_ident == 0 || c.origin_file_ident == m_client_file_identity.ident) {
            m_logger.error("Bad origin file identifier");
            return Client::Error::bad_origin_file_ident;
        }
        server_version = c.server_version;
        client_version = c.last_integrated_client_version;
    }

    // Integration comes before the progress is taken over: a refused or
    // failed integration must leave the session where the history is.
    uint64_t produced_client_version = 0;
    if (!m_connection.client().dry_run()) {
        try {
            // A message without changesets still moves the progress, for example when it confirms
            // uploads, and that must reach the file too.
            if (changesets.empty()) {
                history().set_sync_progress(p);
            }
            else {
                SessionHistory::IntegrationError error;
                std::string reason;
                if (!history().integrate_server_changesets(p, changesets.data(), changesets.size(), error, reason,
                                                           produced_client_version, m_logger,
                                                           m_transact_reporter)) {
                    // A refusal by the history is returned to the caller as an error code, whereas
                    // an exception below suspends the session and returns success. In both cases
                    // m_progress keeps its old value.
                    const std::error_code ec = error == SessionHistory::IntegrationError::bad_origin_file_ident
                                                   ? Client::Error::bad_origin_file_ident
                                                   : Client::Error::bad_changeset;
                    // The application hears why, a schema mismatch say, and
                    // not only that a changeset was refused.
                    if (!reason.empty())
                        m_error_detail = ec.message() + ": " + reason;
                    return ec;
                }
            }
        }
        catch (...) {
            suspend_for_local_failure(std::current_exception());
            return {};
        }
    }

    // Kept aside because the assignment below overwrites it, and the comparison needs the value
    // from before.
    const uint64_t old_upload_client_version = m_progress.upload_client_version;
    m_progress = p;
    if (p.upload_client_version > old_upload_client_version) {
        // After a reset the cursor is back at the stored progress, yet the server may confirm
        // uploads from the earlier binding. With cursor and selection at 5 and a confirmed 8, both
        // move to 8 and versions 6 to 8 are not sent twice. A cursor already at 9 stays there.
        if (p.upload_client_version > m_last_version_selected_for_upload) {
            if (p.upload_client_version > m_upload_progress.client_version)
                m_upload_progress = {p.upload_client_version, p.upload_server_version};
            m_last_version_selected_for_upload = p.upload_client_version;
        }
        // The confirmation may be the last thing an upload completion request was waiting for.
        check_for_upload_completion();
    }
    if (!changesets.empty() && !m_connection.client().dry_run()) {
        if (changesets.size() == 1)
            m_logger.debug("1 remote changeset integrated, producing client version %1", produced_client_version);
        else
            m_logger.debug("%2 remote changesets integrated, producing client version %1", produced_client_version,
                           changesets.size());
        report_changesets_integrated(produced_client_version);
    }
    // Reported for an empty message as well, and after m_progress is updated, so a listener that
    // reads progress() sees the new values.
    report_download_received();
    return {};
}

std::error_code ProtocolSession::handle_mark(uint64_t request_ident)
{
    m_logger.debug("Received: MARK(request_ident=%1)", request_ident);
    if (m_deactivation_initiated)
        return {};
    if (!m_ident_sent || error_or_unbound_received())
        return illegal_message();
    // A download the file failed to take may have been followed by its MARK:
    // what was asked for is not in the file.
    if (m_suspended || m_binding_given_up)
        return {};
    // An answer must be newer than the last one and must have been asked for. With received 2 and
    // sent 4, marks 3 and 4 are accepted, 2 and 5 refused.
    if (request_ident <= m_last_download_mark_received || request_ident > m_last_download_mark_sent) {
        m_logger.error("Bad request identifier in MARK message");
        return Client::Error::bad_request_ident;
    }
    // An answer to an older mark is noted but not reported. If 3 arrives when the target is
    // already 4, the report waits for the answer to MARK(4).
    m_last_download_mark_received = request_ident;
    if (request_ident == m_target_download_mark)
        report_download_completed();
    return {};
}

std::error_code ProtocolSession::handle_alloc(uint64_t file_ident)
{
    m_logger.debug("Received: ALLOC(file_ident=%1)", file_ident);
    if (m_deactivation_initiated)
        return {};
    // This client never asks for file identifiers.
    return illegal_message();
}

std::error_code ProtocolSession::handle_unbound()
{
    m_logger.debug("Received: UNBOUND");
    // UNBOUND answers an UNBIND and ends the binding once; it is illegal without one or after the
    // binding has already ended.
    if (!m_unbind_sent || error_or_unbound_received())
        return illegal_message();
    m_unbound_received = true;
    if (!m_unbind_written)
        return {}; // the write's completion takes it from here
    // A session that is still suspended matches neither branch and stays unbound until
    // resume_session finds the binding ended and starts a new one.
    if (m_deactivation_initiated) {
        complete_deactivation();
    }
    else if (!m_suspended) {
        // Resumed after a local failure while the server was still unbinding.
        reset_for_new_connection();
        enlist();
    }
    return {};
}

std::error_code ProtocolSession::handle_error(int error_code, const char* message, size_t message_size,
                                              bool try_again)
{
    m_logger.info("Received: ERROR(error_code=%1, message_size=%2, try_again=%3)", error_code, message_size,
                  int(try_again));
    if (error_or_unbound_received())
        return illegal_message();
    // The two checks refuse different codes: 250 lies in the session range but has no text, while
    // 105 has a text but concerns the whole connection.
    if (!get_protocol_error_message(error_code)) {
        m_logger.error("Unknown error code");
        return Client::Error::bad_error_code;
    }
    if (!is_session_level_error(error_code)) {
        m_logger.error("Not a session level error code");
        return Client::Error::bad_error_code;
    }
    m_logger.debug("Suspended");
    m_error_received = true;
    // A session already suspended by a local failure has made its report, so the ERROR that
    // follows must not produce a second one.
    const bool was_suspended = m_suspended;
    m_suspended = true;
    if (m_unbind_written) {
        // Only a deactivating session, or one suspended by its local file,
        // has its UNBIND out before an ERROR.
        if (m_deactivation_initiated)
            complete_deactivation();
        return {};
    }
    if (!m_deactivation_initiated) {
        if (!was_suspended) {
            count_as_unsuspended(false);
            report_suspended(std::error_code(error_code, protocol_error_category()),
                             std::string(message, message_size), !try_again);
        }
        // Even after an ERROR the session owes the server an UNBIND, and send_next sends it
        // because m_error_received is set.
        if (!m_unbind_sent && !m_enlisted)
            enlist();
    }
    return {};
}

void ProtocolSession::note_new_local_version(uint64_t version)
{
    // Notices are posted and may repeat or come late: after 7, a 6 is dropped and the version
    // never falls.
    if (version <= m_last_version_available)
        return;
    m_last_version_available = version;
    // Before the IDENT no enlisting is needed, since send_ident enlists and the turn after it
    // compares the versions.
    if (may_send_more() && !m_enlisted)
        enlist();
}

void ProtocolSession::token_changed()
{
    // Before the BIND this has no further effect, as the BIND will take the new token itself. If
    // the session is already enlisted, its next turn finds the flag down.
    m_token_sent = false;
    if (m_bind_sent && !m_error_received && !m_suspended && !m_binding_given_up && !m_enlisted)
        enlist();
}

void ProtocolSession::request_upload_completion()
{
    m_upload_completion_requested = true;
    // Everything may be uploaded and confirmed already, and then no later event would answer the
    // request.
    check_for_upload_completion();
}

void ProtocolSession::request_download_completion()
{
    // Each request raises the target, so an answer to an earlier MARK cannot be mistaken for this
    // one's.
    ++m_target_download_mark;
    if (may_send_more() && !m_enlisted)
        enlist();
}

void ProtocolSession::resume_session()
{
    if (!m_suspended)
        return;
    // A session whose file could not be read at the start must not bind on
    // a guess of its identity and progress.
    m_suspended = false;
    // m_suspended has to be down before this call: suspend_fatally returns early for a suspended
    // session, and a second failure would go unreported.
    if (!m_status_read && !read_status()) {
        return; // suspended again, and reported
    }
    m_logger.debug("Resumed");
    // The server is done with the old binding, so a new BIND can go out on this connection. If it
    // is not done yet, nothing is sent here, and handle_unbound may start the new binding later.
    if (m_unbind_written && error_or_unbound_received()) {
        reset_for_new_connection();
        enlist();
    }
    else if (!m_bind_sent && !m_enlisted && m_connection.state() == ClientImplBase::Connection::State::connected) {
        enlist(); // suspended by a local failure before it bound
    }
    count_as_unsuspended(true);
    report_resumed();
}

void ProtocolSession::suspend_for_local_failure(std::exception_ptr failure)
{
    // Used for exceptions that carry no code of their own.
    std::error_code ec = ProtocolError::other_session_error;
    std::string message;
    try {
        // Rethrown to sort it by type. std::system_error has to be caught before std::exception,
        // its base, or its code would be lost.
        std::rethrow_exception(failure);
    }
    catch (const std::system_error& e) {
        ec = e.code();
        message = e.what();
    }
    catch (const OutOfDiskSpace& e) {
        // The waits are answered with the code alone: it must tell the
        // application that space is to be freed, as the message does.
        ec = util::system_error_code(ENOSPC);
        message = e.what();
    }
    catch (const std::exception& e) {
        message = e.what();
    }
    catch (...) {
        message = "Unknown failure";
    }
    m_logger.error("Failed to access the local file: %1", message);
    suspend_fatally(ec, message);
}

void ProtocolSession::refuse_oversized_changeset(uint64_t client_version, size_t size)
{
    // The server would refuse the whole connection for it, naming no size;
    // the changeset stays first in line, so the session can go no further.
    const std::string message =
        util::format("The changes of local version %1 take %2 bytes, more than the %3 bytes that one upload can "
                     "carry (a message of at most %4 bytes): write them in smaller transactions",
                     {client_version, size, ProtocolCodec::max_upload_changeset_size,
                      ProtocolCodec::max_upload_message_size});
    m_logger.error("%1", message);
    // A connection-level code, which handle_error would refuse from a server. Here it only labels
    // the report, and the connection goes on.
    suspend_fatally(ProtocolError::limits_exceeded, message);
}

void ProtocolSession::suspend_fatally(std::error_code ec, const std::string& message)
{
    // The first failure wins, and a deactivating session has no use for a report.
    if (m_suspended || m_deactivation_initiated)
        return;
    m_logger.debug("Suspended");
    m_suspended = true;
    // Before the report: the application may resume the session from it.
    m_binding_given_up = m_bind_sent;
    // Must precede the report as well: if the application resumes the session from inside it, the
    // session is counted again, and a decrement afterwards would undo that.
    count_as_unsuspended(false);
    report_local_failure(ec, message);
    // Runs even if the report resumed the session: m_binding_given_up still makes send_next choose
    // the UNBIND. m_enlisted is tested because the resumption may have queued the session.
    if (m_bind_sent && !m_unbind_sent && !m_enlisted)
        enlist();
}

} // namespace sync
} // namespace ombix
