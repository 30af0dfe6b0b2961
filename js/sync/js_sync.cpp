/*
 * Builds the constructor object behind Sync and answers its two static methods. One turns a
 * script's text into a logger level and applies it to the shared sync manager; the other asks that
 * manager to run the file action of a path. The User and Session constructors are hung on the
 * object as it is created.
 */
#include "js/sync/js_sync.hpp"

#include "js/sync/js_sync_handlers.hpp"
#include "js/sync/js_sync_session.hpp"
#include "js/sync/js_sync_user.hpp"
#include "js/jsc/jsc_class.hpp"
#include "object-store/src/sync/sync_manager.hpp"

#include <locale>
#include <sstream>
#include <stdexcept>

namespace ombix {
namespace js {

namespace {

void set_sync_log_level(JSContextRef ctx, JSObjectRef, Arguments& args, ReturnValue&);
void initiate_client_reset(JSContextRef ctx, JSObjectRef, Arguments& args, ReturnValue&);

struct SyncClass : ClassDefinition<> {
    static JsClassDefinition definition()
    {
        JsClassDefinition def;
        def.name = "Sync";
        def.static_methods = {
            {"setLogLevel", wrap<set_sync_log_level>},
            {"initiateClientReset", wrap<initiate_client_reset>},
        };
        return def;
    }
};

// The whole text must be one level name, exactly: no blank before or after.
util::Logger::Level parse_log_level(const std::string& text)
{
    // A name's position is its numeric level: "warn" stands at 5 and becomes Level(5). The order
    // must match the logger's enum.
    static const char* const names[] = {"all", "trace", "debug", "detail", "info", "warn", "error", "fatal", "off"};
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    in.unsetf(std::ios_base::skipws);
    std::string word;
    in >> word;
    // Passes only when end of input is the sole bit set. "info" sets just eofbit; "info " stops at
    // the blank with no bit set; " info" and an empty text set failbit.
    if (in.rdstate() == std::ios_base::eofbit) {
        for (int level = 0; level < 9; ++level) {
            if (word == names[level])
                return util::Logger::Level(level);
        }
    }
    throw std::runtime_error("Bad log level");
}

void set_sync_log_level(JSContextRef ctx, JSObjectRef, Arguments& args, ReturnValue&)
{
    if (args.size() != 1)
        throw std::invalid_argument("Invalid arguments");
    // Parsed first, so a bad argument throws before the manager is configured.
    const util::Logger::Level level = parse_log_level(ValueOps::validated_to_string(ctx, args[0]).str());
    configure_sync_manager_once();
    SyncManager::shared().set_log_level(level);
}

void initiate_client_reset(JSContextRef ctx, JSObjectRef, Arguments& args, ReturnValue&)
{
    if (args.size() != 1)
        throw std::invalid_argument("Invalid arguments");
    const std::string path = ValueOps::validated_to_string(ctx, args[0]).str();
    if (!SyncManager::shared().run_file_action_for_path(path))
        throw std::runtime_error("Ombix was not configured correctly. Client Reset could not be run for Ombix at: " +
                                 path);
}

} // namespace

JSObjectRef create_sync_constructor(JSContextRef ctx)
{
    static const String user_name("User");
    static const String session_name("Session");
    JSObjectRef sync = ObjectWrap<SyncClass>::create_constructor(ctx);
    // The bind handler looks up "User" on this object at each token request, so the name must stay
    // the same there.
    ObjectOps::set_property(ctx, sync, user_name, create_user_constructor(ctx), read_only_hidden);
    ObjectOps::set_property(ctx, sync, session_name, create_session_constructor(ctx), read_only_hidden);
    return sync;
}

} // namespace js
} // namespace ombix
