#include "js/sync/js_sync_handlers.hpp"

#include "js/value/js_collection_listeners.hpp"
#include "js/value/js_file_operations.hpp"
#include "js/sync/js_sync_session.hpp"
#include "js/sync/js_sync_user.hpp"
#include "js/jsc/jsc_class.hpp"
#include "js/jsc/jsc_object.hpp"
#include "js/jsc/jsc_protected.hpp"
#include "js/jsc/jsc_value.hpp"
#include "object-store/src/sync/sync_error.hpp"
#include "object-store/src/sync/sync_manager.hpp"
#include "object-store/src/sync/sync_session.hpp"
#include "object-store/src/sync/sync_user.hpp"
#include "object-store/src/util/event_loop_dispatcher.hpp"

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>

namespace ombix {
namespace js {

namespace {

std::once_flag g_sync_manager_configured;
std::atomic<int64_t> g_certificate_check_timeout_ms{60000};

void configure_sync_manager()
{
    const std::string documents = documents_directory_path();
    create_parent_directories(documents);
    SyncManager::shared().configure_storage(documents, SyncManager::MetadataMode::Plain);
}

// Asks the JavaScript user class for a token on behalf of a session. The
// global context is declared first, so it is released after the value it
// protects.
struct BindSession {
    Protected<JSGlobalContextRef> m_context;
    Protected<JSObjectRef> m_sync;

    void operator()(const std::string& path, const SyncConfig& config,
                    const std::shared_ptr<SyncSession>& session) const
    {
        static const String user_name("User");
        static const String refresh_name("_refreshAccessToken");
        JSContextRef ctx = m_context;
        // Looked up at every call: JavaScript may replace the function.
        JSObjectRef user_class = ObjectOps::validated_get_property(ctx, m_sync, user_name);
        JSValueRef refresh_value = ObjectOps::get_property(ctx, user_class, refresh_name);
        // An application that sets no function of its own talks to a server
        // that takes the user's own token, as the sync test server does.
        if (JSValueIsUndefined(ctx, refresh_value)) {
            if (session && config.user)
                session->refresh_access_token(config.user->refresh_token(), config.effective_url());
            return;
        }
        JSObjectRef refresh = ValueOps::validated_to_function(ctx, refresh_value, "_refreshAccessToken");
        JSValueRef args[] = {create_user_object(ctx, config.user), ValueOps::from_string(ctx, path),
                             ValueOps::from_string(ctx, config.effective_url())};
        call_sync_callback(ctx, refresh, nullptr, 3, args);
    }
};

// Reports a session's errors to a JavaScript function.
struct ErrorReporter {
    Protected<JSGlobalContextRef> m_context;
    Protected<JSObjectRef> m_function;

    void operator()(const std::shared_ptr<SyncSession>& session, SyncError error) const
    {
        // Reported from the client's thread, the error reaches this one
        // through its loop: the database may have closed in between, and
        // nothing is called once it has.
        if (session && !session->existing_external_reference())
            return;
        static const String config_name("config");
        static const String path_name("path");
        static const String read_only_name("readOnly");
        static const String name_name("name");
        static const String message_name("message");
        static const String fatal_name("isFatal");
        static const String category_name("category");
        static const String code_name("code");
        static const String user_info_name("userInfo");
        JSContextRef ctx = m_context;
        JSObjectRef object = JSObjectMake(ctx, nullptr, nullptr);
        const char* name = "Error";
        if (error.requests_client_reset()) {
            JSObjectRef config = JSObjectMake(ctx, nullptr, nullptr);
            // Listed in "userInfo" too, empty, when the error named no recovery path.
            const std::string& path = error.user_info[SyncError::c_recovery_file_path_key];
            ObjectOps::set_property(ctx, config, path_name, ValueOps::from_string(ctx, path));
            ObjectOps::set_property(ctx, config, read_only_name, ValueOps::from_boolean(ctx, true));
            ObjectOps::set_property(ctx, object, config_name, config);
            name = "ClientReset";
        }
        ObjectOps::set_property(ctx, object, name_name, ValueOps::from_string(ctx, name));
        ObjectOps::set_property(ctx, object, message_name, ValueOps::from_string(ctx, error.message));
        ObjectOps::set_property(ctx, object, fatal_name, ValueOps::from_boolean(ctx, error.is_fatal));
        const char* category = error.error_code.category().name();
        ObjectOps::set_property(ctx, object, category_name,
                                category ? ValueOps::from_string(ctx, category) : JSValueMakeNull(ctx));
        ObjectOps::set_property(ctx, object, code_name, ValueOps::from_number(ctx, error.error_code.value()));
        JSObjectRef user_info = JSObjectMake(ctx, nullptr, nullptr);
        for (const auto& [key, value] : error.user_info)
            ObjectOps::set_property(ctx, user_info, String(key), ValueOps::from_string(ctx, value));
        ObjectOps::set_property(ctx, object, user_info_name, user_info);
        JSValueRef args[] = {create_session_object(ctx, session), object};
        call_sync_callback(ctx, m_function, nullptr, 2, args);
    }
};

using ErrorDispatcher = util::EventLoopDispatcher<void(const std::shared_ptr<SyncSession>&, SyncError)>;

// One certificate request's answer. Each request has its own, so a waiter
// that gave up leaves nothing behind that a late answer could write into.
struct CertificateAnswer {
    std::mutex mutex;
    std::condition_variable condition;
    bool answered = false;
    bool accepted = false;

    void give(bool accept)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            answered = true;
            accepted = accept;
        }
        condition.notify_one();
    }
};

// Runs the JavaScript check of one certificate on the JavaScript thread.
struct CertificateCheck {
    Protected<JSGlobalContextRef> m_context;
    Protected<JSObjectRef> m_function;

    void operator()(const std::shared_ptr<CertificateAnswer>& answer, const std::string& address, uint16_t port,
                    const std::string& pem, int preverify_ok, int depth) const
    {
        // Whatever happens below, the waiting thread gets an answer: an
        // exception rejects.
        struct Reply {
            CertificateAnswer& answer;
            bool accepted = false;
            ~Reply()
            {
                answer.give(accepted);
            }
        } reply{*answer};
        static const String address_name("serverAddress");
        static const String port_name("serverPort");
        static const String pem_name("pemCertificate");
        static const String accepted_name("acceptedByOpenSSL");
        static const String depth_name("depth");
        JSContextRef ctx = m_context;
        JSObjectRef certificate = JSObjectMake(ctx, nullptr, nullptr);
        ObjectOps::set_property(ctx, certificate, address_name, ValueOps::from_string(ctx, address));
        ObjectOps::set_property(ctx, certificate, port_name, ValueOps::from_number(ctx, port));
        ObjectOps::set_property(ctx, certificate, pem_name, ValueOps::from_string(ctx, pem));
        ObjectOps::set_property(ctx, certificate, accepted_name, ValueOps::from_boolean(ctx, preverify_ok != 0));
        ObjectOps::set_property(ctx, certificate, depth_name, ValueOps::from_number(ctx, depth));
        JSValueRef args[] = {certificate};
        reply.accepted = ValueOps::to_boolean(ctx, FunctionOps::call(ctx, m_function, nullptr, 1, args));
    }
};

using CertificateDispatcher = util::EventLoopDispatcher<void(const std::shared_ptr<CertificateAnswer>&,
                                                             const std::string&, uint16_t, const std::string&, int, int)>;

class SslVerifyFunction {
public:
    explicit SslVerifyFunction(CertificateCheck check)
        : m_dispatcher(std::make_shared<CertificateDispatcher>(std::move(check)))
    {
    }

    // Any thread; blocks until JavaScript has answered or the timeout has passed.
    bool operator()(const std::string& address, uint16_t port, const char* pem_data, size_t pem_size,
                    int preverify_ok, int depth) const
    {
        auto answer = std::make_shared<CertificateAnswer>();
        (*m_dispatcher)(answer, address, port, std::string(pem_data, pem_size), preverify_ok, depth);
        std::unique_lock<std::mutex> lock(answer->mutex);
        answer->condition.wait_for(lock, certificate_check_timeout(), [&] { return answer->answered; });
        return answer->answered && answer->accepted;
    }

private:
    std::shared_ptr<CertificateDispatcher> m_dispatcher;
};

} // namespace

void call_sync_callback(JSContextRef ctx, JSObjectRef function, JSObjectRef receiver, size_t count,
                        const JSValueRef* arguments)
{
    try {
        FunctionOps::call(ctx, function, receiver, count, arguments);
    }
    catch (const Exception& e) {
        // Called inside a script's own call (a token asked for by the open,
        // a report made as the callback is added), it reaches that script,
        // which may catch it. Left to the loop, it would end the run, and
        // with it the script's own close and its other callbacks.
        if (ScriptCallScope::any() || !report_listener_error(ctx, e))
            throw;
    }
}

void configure_sync_manager_once()
{
    // An exception leaves the flag unset, so the next call tries again.
    std::call_once(g_sync_manager_configured, configure_sync_manager);
}

void reset_sync_manager()
{
    SyncManager& manager = SyncManager::shared();
    for (const auto& user : manager.all_users())
        user->log_out();
    manager.reset();
    configure_sync_manager();
}

SyncBindSessionHandler session_bind_callback(JSContextRef ctx, JSObjectRef sync_constructor)
{
    JSGlobalContextRef global = JSContextGetGlobalContext(ctx);
    util::EventLoopDispatcher<void(const std::string&, const SyncConfig&, const std::shared_ptr<SyncSession>&)>
        dispatcher(BindSession{Protected<JSGlobalContextRef>(global), Protected<JSObjectRef>(global, sync_constructor)});
    return [dispatcher = std::move(dispatcher)](const std::string& path, const SyncConfig& config,
                                                std::shared_ptr<SyncSession> session) {
        // A session asks for a token as it starts: said every time, so that an
        // unchecked server never goes unnoticed.
        if (!config.client_validate_ssl)
            std::cerr << "Warning: the sync session of " << path << " does not validate the certificate of "
                      << config.effective_url() << " (validate_ssl is false)" << std::endl;
        dispatcher(path, config, session);
    };
}

SyncSessionErrorHandler make_error_handler_function(JSContextRef ctx, JSObjectRef function)
{
    JSGlobalContextRef global = JSContextGetGlobalContext(ctx);
    return ErrorDispatcher(ErrorReporter{Protected<JSGlobalContextRef>(global), Protected<JSObjectRef>(global, function)});
}

JSObjectRef error_handler_function(const SyncSessionErrorHandler& handler)
{
    const ErrorDispatcher* dispatcher = handler.target<ErrorDispatcher>();
    if (!dispatcher)
        return nullptr;
    const ErrorReporter* reporter = dispatcher->function().target<ErrorReporter>();
    return reporter ? reporter->m_function.get() : nullptr;
}

SyncSSLVerifyCallback make_ssl_verify_function(JSContextRef ctx, JSObjectRef function)
{
    JSGlobalContextRef global = JSContextGetGlobalContext(ctx);
    return SslVerifyFunction(CertificateCheck{Protected<JSGlobalContextRef>(global), Protected<JSObjectRef>(global, function)});
}

void set_certificate_check_timeout(std::chrono::milliseconds timeout)
{
    g_certificate_check_timeout_ms = timeout.count();
}

std::chrono::milliseconds certificate_check_timeout()
{
    return std::chrono::milliseconds(g_certificate_check_timeout_ms.load());
}

void read_ssl_settings(JSContextRef ctx, JSObjectRef ssl, SyncConfig& config)
{
    static const String validate_name("validate");
    static const String path_name("certificatePath");
    static const String callback_name("validateCallback");
    JSValueRef validate = ObjectOps::get_property(ctx, ssl, validate_name);
    if (JSValueIsBoolean(ctx, validate))
        config.client_validate_ssl = JSValueToBoolean(ctx, validate);
    JSValueRef path = ObjectOps::get_property(ctx, ssl, path_name);
    if (JSValueIsString(ctx, path))
        config.ssl_trust_certificate_path = ValueOps::to_string(ctx, path).str();
    JSValueRef callback = ObjectOps::get_property(ctx, ssl, callback_name);
    if (ValueOps::is_function(ctx, callback))
        config.ssl_verify_callback = make_ssl_verify_function(ctx, JSValueToObject(ctx, callback, nullptr));
}

void restrict_ssl_verify_callback(SyncConfig& config)
{
    if (!config.client_validate_ssl || !config.ssl_verify_callback)
        return;
    config.ssl_verify_callback = [check = std::move(config.ssl_verify_callback)](
                                     const std::string& address, uint16_t port, const char* pem_data, size_t pem_size,
                                     int preverify_ok, int depth) {
        // The check may narrow what the TLS library accepted, never widen it.
        return preverify_ok != 0 && check(address, port, pem_data, pem_size, preverify_ok, depth);
    };
}

} // namespace js
} // namespace ombix
