#ifndef OMBIX_OBJECT_STORE_SYNC_SYNC_CLIENT_SESSION_HPP
#define OMBIX_OBJECT_STORE_SYNC_SYNC_CLIENT_SESSION_HPP

// What a SyncSession asks of the sync client's session of its file. Every
// call hands work to the client's event loop and returns without waiting;
// the callbacks and completion handlers run later on that loop. Destroying
// it hands the session back to the client.

#include "sync/client/session.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace ombix {
namespace _impl {

class SyncClientSession {
public:
    struct Callbacks {
        /// The connection was lost, with the reason.
        std::function<void(std::error_code, bool is_fatal, const std::string& message)> error_handler;
        sync::Session::TransactCallback transact_callback;
        sync::Session::ProgressHandler progress_handler;
    };

    virtual ~SyncClientSession() = default;

    /// Once; throws sync::BadServerUrl for a URL that names no sync server.
    virtual void bind(const std::string& server_url, std::string signed_user_token) = 0;
    virtual void refresh(std::string signed_user_token) = 0;
    virtual void cancel_reconnect_delay() = 0;
    virtual void nonsync_transact_notify(uint64_t version) = 0;
    virtual void async_wait_for(bool upload_completion, bool download_completion,
                                sync::Session::WaitHandler handler) = 0;
    virtual void override_server(std::string address, uint16_t port) = 0;
    /// Any thread: another process holds the file's session (see sync::Session).
    virtual bool is_standing_by() const noexcept = 0;
};

/// A SyncClientSession over a sync::Session of `client`.
std::unique_ptr<SyncClientSession> make_client_session(sync::Client& client, std::string path,
                                                       sync::Session::Config config,
                                                       SyncClientSession::Callbacks callbacks);

} // namespace _impl
} // namespace ombix

#endif
