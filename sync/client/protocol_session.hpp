#ifndef OMBIX_SYNC_CLIENT_PROTOCOL_SESSION_HPP
#define OMBIX_SYNC_CLIENT_PROTOCOL_SESSION_HPP

// The protocol side of one sync session: which message goes out next (BIND,
// REFRESH, IDENT, UPLOAD, MARK, UNBIND), the checks of every message the
// server sends to it, the upload and download progress, and the exchange of
// changesets with the history of the local file. The concrete session gives
// the server path, the token and the history, and hears the reports.
// Event-loop thread only.
//
// A failure to use the local file (it cannot be opened, the history refuses
// or throws) is this session's error alone: the session is suspended as by a
// session-level ERROR from the server, its UNBIND goes out, and the
// connection and the other sessions go on.

#include "core/util/buffer.hpp"
#include "sync/client/session_base.hpp"
#include "sync/client/session_history.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace ombix {
namespace sync {

class ProtocolSession : public ClientImplBase::Session {
public:
    ProtocolSession(ClientImplBase::Connection&, uint64_t session_ident, SessionHistory::TransactReporter*);

    void start_session() override;
    void begin_deactivation() override;
    void send_next() override;
    void reset_for_new_connection() override;

    std::error_code handle_ident(uint64_t client_file_ident, int64_t client_file_ident_salt) override;
    std::error_code handle_download(const ProgressRecord&, const std::vector<DownloadedChangeset>&) override;
    std::error_code handle_mark(uint64_t request_ident) override;
    std::error_code handle_alloc(uint64_t file_ident) override;
    std::error_code handle_unbound() override;
    std::error_code handle_error(int error_code, const char* message, size_t message_size,
                                 bool try_again) override;

    // Requests of the application, posted to the event loop.
    void note_new_local_version(uint64_t version);
    /// The concrete session has stored a new token; a REFRESH follows.
    void token_changed();
    void request_upload_completion();
    /// A MARK follows; its answer reports download completion.
    void request_download_completion();
    /// Binds again after a suspension (at once when the server is done with
    /// the old binding on this connection).
    void resume_session();

    const ClientFileIdentity& client_file_identity() const noexcept
    {
        return m_client_file_identity;
    }
    const ProgressRecord& progress() const noexcept
    {
        return m_progress;
    }

protected:
    virtual const std::string& server_path() = 0;
    virtual const std::string& signed_user_token() = 0;
    /// May throw when the file cannot be opened.
    virtual SessionHistory& history() = 0;

    virtual void report_changesets_integrated(uint64_t /*client_version*/) {}
    virtual void report_download_received() {}
    virtual void report_upload_completed() {}
    virtual void report_download_completed() {}
    /// A session-level ERROR from the server; fatal unless it said try again.
    virtual void report_suspended(std::error_code, const std::string& /*message*/, bool /*is_fatal*/) {}
    /// The session cannot go on for a reason found on this side (the local
    /// file cannot be used, a changeset is too large to upload); it is suspended.
    virtual void report_local_failure(std::error_code, const std::string& /*message*/) {}
    virtual void report_resumed() {}

private:
    SessionHistory::TransactReporter* const m_transact_reporter;
    bool m_token_sent = false;
    bool m_upload_completion_requested = false;
    bool m_bind_sent = false;
    bool m_ident_sent = false;
    bool m_status_read = false;
    // Its file failed while bound: this binding ends with an UNBIND even if
    // the session is resumed first, nothing else goes out for it (the server
    // drops the session at the UNBIND), and what it still sends for it is
    // not taken. A resumed session binds again once the binding has ended.
    bool m_binding_given_up = false;
    // Counted with the connection's active, unsuspended sessions.
    bool m_counted_as_unsuspended = false;
    ClientFileIdentity m_client_file_identity;
    ProgressRecord m_progress;
    uint64_t m_last_version_available = 0;
    SessionHistory::UploadCursor m_upload_progress;
    uint64_t m_last_version_selected_for_upload = 0;
    uint64_t m_target_download_mark = 0;
    uint64_t m_last_download_mark_sent = 0;
    uint64_t m_last_download_mark_received = 0;
    std::vector<UploadChangeset> m_uploadable;
    util::StringBuffer m_compacted;

    bool may_send_more() const noexcept
    {
        return m_ident_sent && !m_error_received && !m_suspended && !m_binding_given_up;
    }
    void enlist() noexcept;
    /// False when the history failed; the session is then suspended.
    bool read_status();
    void count_as_unsuspended(bool);
    void clear_connection_flags() noexcept;
    void send_bind();
    void send_refresh();
    void send_ident();
    void send_mark();
    void send_unbind();
    /// False when nothing was selected (or the history failed).
    bool send_upload();
    void check_for_upload_completion();
    std::error_code illegal_message();
    /// Suspends the session for an exception from the local file's history.
    void suspend_for_local_failure(std::exception_ptr);
    /// Suspends the session for a changeset no UPLOAD can carry.
    void refuse_oversized_changeset(uint64_t client_version, size_t size);
    /// Suspends the session and reports a fatal error of its own.
    void suspend_fatally(std::error_code, const std::string& message);
    void suspend();
};

} // namespace sync
} // namespace ombix

#endif
