/*
 * Turns the "sync" value of a JavaScript configuration into the native sync settings. A boolean or
 * undefined value ends the work early; an object is read key by key into locals, and only then is
 * the SyncConfig built, so a bad key throws before the caller's configuration is changed. The
 * nested "ssl" object is applied over the top-level TLS keys, and the certificate callback is
 * restricted last. The file path and the encryption key follow, as both need the finished
 * SyncConfig.
 */
#include "js/sync/js_sync_config.hpp"

#include "js/sync/js_sync_handlers.hpp"
#include "js/sync/js_sync_user.hpp"
#include "js/jsc/jsc_object.hpp"
#include "js/jsc/jsc_value.hpp"
#include "object-store/src/ombix_config.hpp"
#include "object-store/src/sync/sync_config.hpp"
#include "object-store/src/sync/sync_manager.hpp"
#include "object-store/src/sync/sync_user.hpp"

#include <algorithm>
#include <stdexcept>

namespace ombix {
namespace js {

namespace {

// "sync" is the key in the configuration, "Sync" the class on the constructor; they are read from
// different objects.
struct SyncKeys {
    String sync{"sync"};
    String sync_class{"Sync"};
    String error{"error"};
    String user{"user"};
    String url{"url"};
    String validate_ssl{"validate_ssl"};
    String trust_certificate_path{"ssl_trust_certificate_path"};
    String verify_callback{"open_ssl_verify_callback"};
    String partial{"partial"};
    String disable_partial_url_checks{"_disablePartialSyncUrlChecks"};
    String ssl{"ssl"};
};

const SyncKeys& keys()
{
    static const SyncKeys k;
    return k;
}

// An admin token reaches the server's own realm: "/~/" names it "/__auth/".
std::string admin_url(std::string url)
{
    // Only the first match is rewritten, and only its "~": "/~/db" becomes "/__auth/db". A URL
    // without "/~/" comes back unchanged.
    const size_t at = url.find("/~/");
    if (at != std::string::npos)
        url.replace(at + 1, 1, "__auth");
    return url;
}

} // namespace

void read_sync_configuration(JSContextRef ctx, JSObjectRef ombix_constructor, JSObjectRef object,
                             OmbixConfig& config)
{
    const SyncKeys& k = keys();
    JSValueRef value = ObjectOps::get_property(ctx, object, k.sync);
    if (JSValueIsBoolean(ctx, value)) {
        config.force_sync_history = JSValueToBoolean(ctx, value);
        return;
    }
    if (JSValueIsUndefined(ctx, value))
        return;
    // Null is neither boolean nor undefined, so it gets here and is refused with a type error.
    JSObjectRef sync = ValueOps::validated_to_object(ctx, value);
    // A null pointer stands for an absent key and keeps the default. A JavaScript null counts as
    // present and goes on to the key's own conversion.
    auto read = [&](const String& key) {
        JSValueRef v = ObjectOps::get_property(ctx, sync, key);
        return JSValueIsUndefined(ctx, v) ? nullptr : v;
    };

    SyncBindSessionHandler bind_handler =
        session_bind_callback(ctx, ObjectOps::validated_get_property(ctx, ombix_constructor, k.sync_class));
    // Stays empty when the script gives no "error" function.
    SyncSessionErrorHandler error_handler;
    if (JSValueRef error = read(k.error))
        error_handler = make_error_handler_function(ctx, ValueOps::validated_to_function(ctx, error));

    std::shared_ptr<SyncUser> user = user_of(ctx, ObjectOps::get_property(ctx, sync, k.user), "user");
    if (user->state() != SyncUser::State::Active)
        throw std::runtime_error("User is no longer valid.");
    std::string url = ObjectOps::validated_get_string(ctx, sync, k.url);
    if (user->token_type() == SyncUser::TokenType::Admin)
        url = admin_url(std::move(url));

    bool validate_ssl = true;
    if (JSValueRef v = read(k.validate_ssl))
        validate_ssl = ValueOps::validated_to_boolean(ctx, v, "validate_ssl");
    util::Optional<std::string> trust_certificate_path;
    if (JSValueRef v = read(k.trust_certificate_path))
        trust_certificate_path = ValueOps::validated_to_string(ctx, v, "ssl_trust_certificate_path").str();
    // The function made here blocks its calling thread until JavaScript answers or the timeout
    // passes; no answer counts as a refusal.
    SyncSSLVerifyCallback verify_callback;
    if (JSValueRef v = read(k.verify_callback))
        verify_callback = make_ssl_verify_function(ctx, ValueOps::validated_to_function(ctx, v));
    bool partial = false;
    if (JSValueRef v = read(k.partial))
        partial = ValueOps::validated_to_boolean(ctx, v);
    bool skip_partial_url_checks = false;
    if (JSValueRef v = read(k.disable_partial_url_checks))
        skip_partial_url_checks = ValueOps::validated_to_boolean(ctx, v);

    std::shared_ptr<SyncConfig> sync_config;
    if (skip_partial_url_checks) {
        sync_config = std::make_shared<SyncConfig>(user, std::string());
        // Assigned after construction, so the constructor's own handling of a URL never sees this
        // one.
        sync_config->server_url = std::move(url);
    }
    else {
        sync_config = std::make_shared<SyncConfig>(user, std::move(url));
    }
    sync_config->bind_session_handler = std::move(bind_handler);
    sync_config->error_handler = std::move(error_handler);
    sync_config->is_partial = partial;
    sync_config->client_validate_ssl = validate_ssl;
    sync_config->ssl_trust_certificate_path = std::move(trust_certificate_path);
    sync_config->ssl_verify_callback = std::move(verify_callback);
    // Must come after the assignments above, since its values win: validate_ssl true with
    // ssl.validate false ends as false. It must also precede the restriction below, which wraps
    // whichever callback is set by then.
    if (JSValueRef ssl = read(k.ssl); ssl && JSValueIsObject(ctx, ssl))
        read_ssl_settings(ctx, JSValueToObject(ctx, ssl, nullptr), *sync_config);
    // Turning validation off takes an explicit false: nothing else above does.
    restrict_ssl_verify_callback(*sync_config);

    // The pointer is shared, so the encryption key stored further down also reaches the caller's
    // configuration.
    config.sync_config = sync_config;
    config.schema_mode = SchemaMode::AdditiveOnly;
    configure_sync_manager_once();
    // Replaces any path the caller had set. It is derived from the user and the effective URL, so
    // the URL must be final here.
    config.path = SyncManager::shared().path_for_synced_file(*user, sync_config->effective_url());

    // Copies a key that is already in the configuration, so the caller has to read the key before
    // this call. An empty one leaves the sync side without a key.
    if (!config.encryption_key.empty()) {
        // The copy below reads 64 bytes unconditionally, so a 63-byte key must be stopped here. By
        // then the sync settings, schema mode and path are already set.
        if (config.encryption_key.size() != 64)
            throw std::invalid_argument("Encryption key must be 64 bytes.");
        std::array<char, 64> key;
        std::copy_n(config.encryption_key.begin(), 64, key.begin());
        sync_config->encryption_key = key;
    }
}

} // namespace js
} // namespace ombix
