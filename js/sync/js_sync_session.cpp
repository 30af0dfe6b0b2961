/*
 * Presents a sync session to JavaScript through objects that wrap a weak pointer. Each accessor or
 * method locks that pointer for the length of its call and falls back to undefined, "invalid" or
 * doing nothing when the lock fails. Progress callbacks take a longer path: a ProgressReporter is
 * wrapped in an event loop dispatcher and registered with the session, and the session object and
 * token are then stored on the callback function itself. Removal reads both back from the
 * function. A shared `ended` flag and a shared list of early reports tie the reporter to its
 * registration, so the steps of registering must keep their order.
 */
#include "js/sync/js_sync_session.hpp"

#include "js/value/js_collection_listeners.hpp"
#include "js/sync/js_sync_handlers.hpp"
#include "js/sync/js_sync_user.hpp"
#include "js/value/js_instances.hpp"
#include "js/jsc/jsc_class.hpp"
#include "js/jsc/jsc_protected.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/shared_ombix.hpp"
#include "object-store/src/sync/sync_session.hpp"
#include "object-store/src/util/event_loop_dispatcher.hpp"
#include "sync/client/protocol_error.hpp"

#include <atomic>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace ombix {
namespace js {

namespace {

using SessionPtr = std::weak_ptr<SyncSession>;

// Declared ahead because the class table names these functions as template arguments, while their
// bodies need the finished class to unwrap the object.
void get_config(JSContextRef ctx, JSObjectRef object, ReturnValue& result);
void get_user(JSContextRef ctx, JSObjectRef object, ReturnValue& result);
void get_url(JSContextRef ctx, JSObjectRef object, ReturnValue& result);
void get_state(JSContextRef ctx, JSObjectRef object, ReturnValue& result);
void refresh_access_token(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&);
void override_server(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&);
void simulate_error(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&);
void add_progress_notification(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&);
void remove_progress_notification(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&);

// Binds the script names to the functions above. The four properties are given a getter only, and
// each read asks the session again, so nothing is cached in the JavaScript object.
struct SessionClass : ClassDefinition<SessionPtr> {
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "Session";
        def.properties = {
            {"config", {wrap<get_config>}},
            {"user", {wrap<get_user>}},
            {"url", {wrap<get_url>}},
            {"state", {wrap<get_state>}},
        };
        def.methods = {
            {"_refreshAccessToken", wrap<refresh_access_token>},
            {"_overrideServer", wrap<override_server>},
            {"_simulateError", wrap<simulate_error>},
            {"addProgressNotification", wrap<add_progress_notification>},
            {"removeProgressNotification", wrap<remove_progress_notification>},
        };
        return def;
    }
};

// The session, or null once it has gone.
std::shared_ptr<SyncSession> session_of(JSContextRef ctx, JSObjectRef object)
{
    // Null has two causes: the object carries no SessionPtr of its own, or the session it refers
    // to has ended. A caller keeps the returned shared pointer in a local, so the session cannot
    // go between the null check and its use.
    SessionPtr* session = ObjectWrap<SessionClass>::get_own_internal(ctx, object);
    return session ? session->lock() : nullptr;
}

// Builds a fresh object on each read, so a script that changes the result does not change the
// session's configuration. The reference to the configuration stays valid because `session` is
// held until the function returns.
void get_config(JSContextRef ctx, JSObjectRef object, ReturnValue& result)
{
    auto session = session_of(ctx, object);
    if (!session)
        return result.set_undefined();
    const SyncConfig& config = session->config();
    JSObjectRef out = JSObjectMake(ctx, nullptr, nullptr);
    ObjectOps::set_property(ctx, out, String("user"), create_user_object(ctx, config.user));
    ObjectOps::set_property(ctx, out, String("url"), ValueOps::from_string(ctx, config.effective_url()));
    // The lookup gives null for a handler that was not made from a JavaScript function; "error" is
    // then left out altogether, not set to undefined.
    if (JSObjectRef error = error_handler_function(config.error_handler))
        ObjectOps::set_property(ctx, out, String("error"), error);
    result.set(out);
}

void get_user(JSContextRef ctx, JSObjectRef object, ReturnValue& result)
{
    if (auto session = session_of(ctx, object))
        return result.set(create_user_object(ctx, session->config().user));
    result.set_undefined();
}

// Undefined covers two cases that a script cannot tell apart here: the session has gone, or it is
// there but has no server URL yet to give.
void get_url(JSContextRef ctx, JSObjectRef object, ReturnValue& result)
{
    if (auto session = session_of(ctx, object)) {
        if (auto url = session->server_url())
            return result.set(*url);
    }
    result.set_undefined();
}

// The checks go from the most to the least decisive: a session that has gone is "invalid", an
// inactive one is "inactive" whether or not it stands by, and only for the rest does standing by
// choose between "standby" and "active".
void get_state(JSContextRef ctx, JSObjectRef object, ReturnValue& result)
{
    auto session = session_of(ctx, object);
    if (!session)
        return result.set("invalid");
    if (session->state() == SyncSession::PublicState::Inactive)
        return result.set("inactive");
    result.set(session->is_standing_by() ? "standby" : "active");
}

// Takes (access token, URL, sync label). The count is checked before the session, so a call with
// two arguments throws even when the session has gone, while the types are looked at only for a
// live one.
void refresh_access_token(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    if (args.size() != 3)
        throw std::invalid_argument("Invalid arguments");
    auto session = session_of(ctx, this_object);
    if (!session)
        return;
    session->set_sync_label(ValueOps::validated_to_string(ctx, args[2], "syncLabel").str());
    std::string token = ValueOps::validated_to_string(ctx, args[0], "accessToken").str();
    std::string url = ValueOps::validated_to_string(ctx, args[1], "ombixUrl").str();
    session->refresh_access_token(std::move(token), std::move(url));
}

// The arguments are checked before the session is looked up, so a bad address or port throws even
// when there is no session left to apply it to.
void override_server(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    args.validate_count(2);
    std::string address = ValueOps::validated_to_string(ctx, args[0], "address").str();
    const double port = ValueOps::validated_to_number(ctx, args[1], "port");
    // Written as a negated range so that NaN, for which every comparison is false, is refused too.
    // 443 passes; 0, 65536 and 80.5 do not. What passes is a whole number that the cast to int
    // below keeps exactly.
    if (!(port >= 1 && port <= 65535 && port == std::trunc(port))) {
        std::ostringstream text;
        text << "Invalid port number. Expected an integer in the range 1-65,535, got '" << port << "'";
        throw std::invalid_argument(text.str());
    }
    if (auto session = session_of(ctx, this_object))
        session->override_server(std::move(address), int(port));
}

void simulate_error(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    if (args.size() != 2)
        throw std::invalid_argument("Invalid arguments");
    auto session = session_of(ctx, this_object);
    if (!session)
        return;
    const double code = ValueOps::validated_to_number(ctx, args[0]);
    std::string message = ValueOps::validated_to_string(ctx, args[1]).str();
    const int value = std::isfinite(code) ? int(int64_t(code)) : 0;
    // The number is paired with the sync protocol's error category, so the session handles it as a
    // protocol error with that code and the script's message.
    session->handle_error(
        SyncError(std::error_code(value, sync::protocol_error_category()), std::move(message), false));
}

// Reports that come while the callback is being registered (a session with
// progress already reports at once): held until the callback carries its
// registration, so that it can remove itself from its first call on.
struct EarlyReports {
    // Cleared once, by add_progress_notification, after the callback has its registration
    // properties. Until then the reporter stores what it gets and calls nothing.
    bool registering = true;
    // Pairs of (transferred, transferable) in order of arrival, the order in which they are sent
    // on later.
    std::vector<std::pair<uint64_t, uint64_t>> reports;
};

// Calls a JavaScript progress callback with (transferred, transferable). A
// host whose JavaScript thread ends once idle waits while it is registered.
// Reports reach the JavaScript thread through its event loop: those still
// queued when the registration ends (the database closed, by this callback
// too, or the callback removed) are dropped there.
// While registered it keeps open the file's handles the script had open, as
// a collection's listener keeps its handle: their session would end with the
// last of them, and the callback with it. They are held through engine
// objects, so that the handles go on the JavaScript thread, with a collection,
// whichever thread ends the registration.
struct ProgressReporter {
    Protected<JSGlobalContextRef> m_context;
    Protected<JSObjectRef> m_callback;
    // The array made by `open_handles` at registration; handles opened afterwards are not in it.
    Protected<JSObjectRef> m_handles;
    std::shared_ptr<void> m_hold;
    std::shared_ptr<EarlyReports> m_early; // the JavaScript thread's only
    // The session is given this same flag at registration. Being shared, it also reaches a copy of
    // the reporter that already waits in the event loop's queue.
    std::shared_ptr<std::atomic<bool>> m_ended;
    std::string m_download_path;           // the file's path for a download callback, else empty

    // A report is dropped if the registration has ended, stored if it is still being set up, and
    // otherwise passed to the script. A stored report comes through here a second time, so the end
    // of the registration is checked again for it.
    void operator()(uint64_t transferred, uint64_t transferable) const
    {
        if (m_ended->load(std::memory_order_acquire))
            return;
        if (m_early->registering) {
            m_early->reports.emplace_back(transferred, transferable);
            return;
        }
        // An upload callback has an empty path and skips this. For a download the handles are
        // moved on first, so that the callback reads the data it is told about.
        if (!m_download_path.empty()) {
            show_downloaded(m_download_path, m_context);
            // The refresh ran listeners, and one may have closed the database.
            if (m_ended->load(std::memory_order_acquire))
                return;
        }
        JSContextRef ctx = m_context;
        // JavaScript numbers are doubles, so byte counts are exact up to 2^53.
        JSValueRef args[] = {ValueOps::from_number(ctx, double(transferred)),
                             ValueOps::from_number(ctx, double(transferable))};
        call_sync_callback(ctx, m_callback, nullptr, 2, args);
    }
};

// The open handles of the file at `path` in the script of `global`, each in a
// database object, in an array.
JSObjectRef open_handles(JSGlobalContextRef global, const std::string& path)
{
    // Each put into the array as it is made, where the collector sees it.
    JSObjectRef handles = ObjectOps::make_array(global, 0, nullptr);
    // Only looks for a coordinator that exists already: with none, the file has no handles to keep
    // and the array stays empty.
    auto coordinator = _impl::OmbixCoordinator::get_existing_coordinator(path);
    if (!coordinator)
        return handles;
    uint32_t index = 0;
    // The address of the global context serves as the identity, which leaves out handles that
    // other contexts or threads have open on the same file.
    for (SharedOmbix& handle : coordinator->handles_of(ExecutionIdentity::of_context(std::uintptr_t(global))))
        ObjectOps::set_property(global, handles, index++, create_ombix_instance(global, std::move(handle)));
    return handles;
}

// Takes (direction, mode, callback). Every argument is validated before anything is registered, so
// a call that throws for a bad argument leaves no registration behind. With the session gone it
// returns without looking at them.
void add_progress_notification(JSContextRef ctx, JSObjectRef this_object, Arguments& args, ReturnValue&)
{
    if (args.size() != 3)
        throw std::invalid_argument("Invalid arguments");
    auto session = session_of(ctx, this_object);
    if (!session)
        return;
    const std::string direction = ValueOps::validated_to_string(ctx, args[0], "direction").str();
    const std::string mode = ValueOps::validated_to_string(ctx, args[1], "mode").str();
    ProgressDirection progress_direction;
    if (direction == "download")
        progress_direction = ProgressDirection::Download;
    else if (direction == "upload")
        progress_direction = ProgressDirection::Upload;
    else
        throw std::invalid_argument("Invalid argument 'direction'. Only 'download' and 'upload' progress "
                                    "notification directions are supported");
    bool streaming;
    if (mode == "reportIndefinitely")
        streaming = true;
    else if (mode == "forCurrentlyOutstandingWork")
        streaming = false;
    else
        throw std::invalid_argument("Invalid argument 'mode'. Only 'reportIndefinitely' and "
                                    "'forCurrentlyOutstandingWork' progress notification modes are supported");
    JSObjectRef callback = ValueOps::validated_to_function(ctx, args[2], "callback");
    JSGlobalContextRef global = JSContextGetGlobalContext(ctx);
    auto early = std::make_shared<EarlyReports>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // Made here so that reports are brought to this thread's loop. `early` and `ended` are passed
    // as shared pointers: what is changed through them below is seen by the reporter inside the
    // dispatcher.
    util::EventLoopDispatcher<void(uint64_t, uint64_t)> dispatcher(
        ProgressReporter{Protected<JSGlobalContextRef>(global), Protected<JSObjectRef>(global, callback),
                         Protected<JSObjectRef>(global, open_handles(global, session->path())), hold_host_thread(),
                         early, ended,
                         progress_direction == ProgressDirection::Download ? session->path() : std::string()});
    const uint64_t token = session->add_progress_notification(dispatcher, progress_direction, streaming, ended);
    // `removeProgressNotification` is given the function alone, so the function has to carry both
    // its session and its token. The session object holds its session weakly and so does not
    // prolong it.
    ObjectOps::set_property(ctx, callback, String("_syncSession"), create_session_object(ctx, session),
                            read_only_hidden);
    ObjectOps::set_property(ctx, callback, String("_registrationToken"), ValueOps::from_number(ctx, double(token)),
                            read_only_hidden);
    // Must come after both properties are set and before the loop: with the flag still up, the
    // reporter would store the reports again and the script would never get them.
    early->registering = false;
    // The exchange empties the shared list and leaves the loop with its own, so a callback that
    // runs meanwhile cannot disturb it. Reports (10, 100) and (50, 100) go out in that order.
    for (const auto& [transferred, transferable] : std::exchange(early->reports, {}))
        dispatcher(transferred, transferable);
}

// The receiver is not used: the session comes from the callback, so the call works on any Session
// object. A function that was never registered has no `_syncSession` and is passed over without an
// error.
void remove_progress_notification(JSContextRef ctx, JSObjectRef, Arguments& args, ReturnValue&)
{
    if (args.size() != 1)
        throw std::invalid_argument("Invalid arguments");
    JSObjectRef callback = ValueOps::validated_to_function(ctx, args[0], "callback");
    JSValueRef holder = ObjectOps::get_property(ctx, callback, String("_syncSession"));
    if (JSValueIsUndefined(ctx, holder) || JSValueIsNull(ctx, holder))
        return;
    JSObjectRef session_object = ValueOps::validated_to_object(ctx, holder);
    const double token =
        ValueOps::validated_to_number(ctx, ObjectOps::get_property(ctx, callback, String("_registrationToken")));
    // Only a Session object can hold the registration: another is refused.
    SessionPtr* held = ObjectWrap<SessionClass>::get_internal(ctx, session_object);
    auto session = held ? held->lock() : nullptr;
    // The upper bound is 2^64, the first double too large for uint64_t; converting a value outside
    // the range would be undefined. NaN fails both comparisons, and -1 fails the first.
    if (session && token >= 0 && token < 18446744073709551616.0)
        session->remove_progress_notification(uint64_t(token));
}

} // namespace

JSObjectRef create_session_constructor(JSContextRef ctx)
{
    return ObjectWrap<SessionClass>::create_constructor(ctx);
}

// Each call makes a separate JavaScript object with its own weak pointer, so two objects for one
// session are not equal under ===.
JSObjectRef create_session_object(JSContextRef ctx, std::weak_ptr<SyncSession> session)
{
    return ObjectWrap<SessionClass>::create_instance(ctx, new SessionPtr(std::move(session)));
}

void show_downloaded(const std::string& path, JSGlobalContextRef context)
{
    auto coordinator = _impl::OmbixCoordinator::get_existing_coordinator(path);
    if (!coordinator)
        return;
    const auto identity = ExecutionIdentity::of_context(std::uintptr_t(context));
    for (const SharedOmbix& handle : coordinator->handles_of(identity)) {
        // Asked for each handle just before its refresh, because the refresh of an earlier one may
        // have run a listener that closed this one. Handles in immutable mode are left as they
        // are.
        if (!handle->is_closed() && handle->config().schema_mode != SchemaMode::Immutable)
            handle->refresh();
    }
}

} // namespace js
} // namespace ombix
