#ifndef OMBIX_JS_SYNC_JS_SYNC_HANDLERS_HPP
#define OMBIX_JS_SYNC_JS_SYNC_HANDLERS_HPP

// What ties a synchronised configuration to JavaScript: the function through
// which a session asks JavaScript for an access token, the certificate check,
// the TLS settings object, and the one-time set-up of the sync manager's
// storage. Each handler is made on the JavaScript thread and may be called
// from any thread; its JavaScript function always runs on the thread that made
// it, reached through an EventLoopDispatcher.

#include "js/jsc/jsc_forward.hpp"
#include "object-store/src/sync/sync_config.hpp"

#include <chrono>
#include <cstddef>

namespace ombix {
namespace js {

/// Calls a JavaScript function of sync from the JavaScript thread's loop (a
/// token function, an error function, a progress callback, a subscription
/// listener, a download wait's callback): what it throws is reported as a
/// collection listener's is (`report_listener_error`), and the run goes on;
/// inside a script's call into the binding, or without a reporter, it leaves
/// the call.
void call_sync_callback(JSContextRef ctx, JSObjectRef function, JSObjectRef receiver, size_t count,
                        const JSValueRef* arguments);

/// Configures the sync manager's storage in the documents directory (plain
/// metadata) unless that has already succeeded in this process; a failure
/// leaves it to the next call.
void configure_sync_manager_once();
/// `Ombix.clearTestState()`'s part: logs every user out, resets the sync
/// manager and configures it again in the documents directory.
void reset_sync_manager();

/// The bind-session handler: calls `Sync.User._refreshAccessToken(user, local
/// path, effective URL)`, both looked up at each call, on the JavaScript thread.
/// While the application has set no such function, the session gets the
/// user's own token as its access token.
SyncBindSessionHandler session_bind_callback(JSContextRef ctx, JSObjectRef sync_constructor);

/// The error handler: calls the JavaScript function with (a `Session` object,
/// a plain error object: "config" for a client reset, then "name" ("Error" or
/// "ClientReset"), "message", "isFatal", "category", "code" and "userInfo").
SyncSessionErrorHandler make_error_handler_function(JSContextRef ctx, JSObjectRef function);
/// The JavaScript function of an error handler made above; null for any other.
JSObjectRef error_handler_function(const SyncSessionErrorHandler& handler);

/// The certificate check: the JavaScript function gets {serverAddress,
/// serverPort, pemCertificate, acceptedByOpenSSL, depth} and accepts by
/// answering a truthy value. The calling thread waits for the answer; a
/// function that throws, or no answer within the certificate check timeout,
/// rejects the certificate.
SyncSSLVerifyCallback make_ssl_verify_function(JSContextRef ctx, JSObjectRef function);
/// How long a certificate check waits for JavaScript; one minute unless set.
void set_certificate_check_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds certificate_check_timeout();

/// Reads "validate" (a boolean), "certificatePath" (a string) and
/// "validateCallback" (a function) of an "ssl" object into `config`; values of
/// other types are ignored.
void read_ssl_settings(JSContextRef ctx, JSObjectRef ssl, SyncConfig& config);
/// Once the TLS settings are final: with validation on, a certificate that
/// the TLS library rejected stays rejected whatever the check function says.
void restrict_ssl_verify_callback(SyncConfig& config);

} // namespace js
} // namespace ombix

#endif
