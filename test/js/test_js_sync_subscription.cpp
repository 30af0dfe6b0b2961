// Subscription objects that JavaScript no longer refers to, on a partially
// synchronised database whose server is out of reach; this thread's event
// loop delivers the subscriptions' changes.

#include "js/value/js_file_operations.hpp"
#include "js/classes/js_ombix.hpp"
#include "js/sync/js_sync_handlers.hpp"

#include "core/util/event_loop.hpp"
#include "core/util/file.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/sync/sync_manager.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/js_test_util.hpp"
#include "test/support/sync_storage_test_util.hpp"

#include <gtest/gtest.h>

#include <chrono>

// The engine's own full, immediate collection: JSGarbageCollect only asks for one.
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef ctx);

using namespace ombix;
using namespace std::chrono_literals;
using ombix::test_util::JsContext;

namespace {

class JsSubscription : public ::testing::Test {
protected:
    void SetUp() override
    {
        js::set_documents_directory_path(m_dir);
        js::install_global_constructor(m_ctx);
        js::reset_sync_manager();
        // The result-set table comes with the file; the schema naming it, to
        // count its rows, is given once the file exists.
        m_ctx.eval(R"(
Ombix.Sync.setLogLevel('off');
var Person = {name: 'Person', properties: {age: 'int'}};
var ResultSets = {name: '__ResultSets', properties: {query: 'string', matches_property: 'string', status: 'int',
    error_message: 'string', query_parse_counter: 'int', name: {type: 'string', indexed: true}}};
var user = Ombix.Sync.User.createUser('http://127.0.0.1:1/auth', 'alice', 'refresh');
Ombix.Sync.User._refreshAccessToken = function(u, path, serverUrl) {
    u._sessionForOnDiskPath(path)._refreshAccessToken('token', serverUrl, 'people');
};
var sync = {user, url: 'ombix://127.0.0.1:1/people', partial: true};
new Ombix({schema: [Person], sync}).close();
var db = new Ombix({schema: [Person, ResultSets], sync});
var people = db.objects('Person');
)");
    }
    void TearDown() override
    {
        // The background jobs tell the file's session of their commits: they
        // end before the sync manager is reset.
        test::drain_background_jobs(m_ctx.eval_string("db.path"));
        m_ctx.eval("db.close()");
        m_ctx.release();
        _impl::OmbixCoordinator::clear_all_caches();
        SyncManager::shared().reset();
        js::set_documents_directory_path("");
        util::remove_dir_recursive(m_dir);
    }

    std::string m_dir = test::make_temp_dir("ombix_js_subscription_");
    JsContext m_ctx;
};

TEST_F(JsSubscription, RemovalsAskedForWhileRegisteringHappenThoughTheObjectsAreCollected)
{
    m_ctx.eval("(() => { for (let i = 0; i < 20; ++i) people.subscribe('kids ' + i).unsubscribe(); })();"
               "var last = people.subscribe('last');");
    JSSynchronousGarbageCollectForDebugging(m_ctx);
    // The registrations run in order, so every removal has been asked for
    // once the last registration is heard of.
    const bool removed = util::EventLoop::current()->run_until(
        [&] {
            return m_ctx.eval_string("last.state") == "0" &&
                   m_ctx.eval_string("db.objects('__ResultSets').filtered('name BEGINSWITH \"kids\"').length") == "0";
        },
        20s);
    EXPECT_TRUE(removed) << m_ctx.eval_string("db.objects('__ResultSets').length");
}

// The close ends a subscription's listeners as it ends a collection's: one that
// refers to its subscription no longer keeps it.
TEST_F(JsSubscription, ASubscriptionListenedUntilItsDatabaseClosedIsCollected)
{
    m_ctx.eval("var weak = (() => {"
               "    const subscription = people.subscribe('closed');"
               "    subscription.addListener(() => subscription.state);"
               "    return new WeakRef(subscription);"
               "})();"
               "db.close();");
    JSSynchronousGarbageCollectForDebugging(m_ctx);
    EXPECT_EQ(m_ctx.eval_string("weak.deref() === undefined"), "true");
}

} // namespace
