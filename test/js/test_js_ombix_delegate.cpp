// "change" listeners fired by commits of another handle and of another
// process, delivered by the JavaScript thread's event loop.

#include "js/value/js_collection_listeners.hpp"
#include "js/value/js_file_operations.hpp"
#include "js/classes/js_ombix.hpp"
#include "js/jsc/jsc_exception.hpp"

#include "core/table/table.hpp"
#include "core/util/event_loop.hpp"
#include "core/util/file.hpp"
#include "object-store/src/impl/ombix_coordinator.hpp"
#include "object-store/src/object_store.hpp"
#include "object-store/src/shared_ombix.hpp"
#include "test/support/fork_test_util.hpp"
#include "test/support/js_test_util.hpp"
#include "test/support/program_started_again.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include <chrono>
#include <string>
#include <vector>

using namespace ombix;
using ombix::test_util::JsContext;

// The engine's own full, immediate collection: JSGarbageCollect only asks for one.
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef ctx);

namespace {

// What another thread or process opens: the same file and schema.
Ombix::Config tags_config(const std::string& path)
{
    Ombix::Config config;
    config.path = path;
    config.schema = Schema{ObjectSchema("Tag", {{"n", PropertyType::Int}})};
    config.schema_version = 0;
    config.cache = false;
    return config;
}

void add_tag(const Ombix::Config& config, int64_t n)
{
    SharedOmbix ombix = Ombix::get_shared_ombix(config);
    ombix->begin_transaction();
    TableRef tags = ObjectStore::table_for_object_type(ombix->read_group(), "Tag");
    tags->insert_empty_row(tags->size());
    tags->set_int(0, tags->size() - 1, n);
    ombix->commit_transaction();
}

class JsChangeListeners : public ::testing::Test {
protected:
    void SetUp() override
    {
        js::set_documents_directory_path(m_dir);
        js::install_global_constructor(m_ctx);
        m_ctx.eval("var db = new Ombix({path: 'changes.ombix', schema: [{name: 'Tag', properties: {n: 'int'}}]});"
                   "var calls = [];"
                   "var record = (d, name) => calls.push(name + (d === db ? ' same' : ' new') + ' ' + d.path);"
                   "db.addListener('change', record);");
    }
    void TearDown() override
    {
        m_ctx.release();
        _impl::OmbixCoordinator::clear_all_caches();
        js::set_documents_directory_path("");
        util::remove_dir_recursive(m_dir);
    }

    Ombix::Config writer_config() const
    {
        return tags_config(m_dir + "/changes.ombix");
    }
    bool run_until_calls(size_t count)
    {
        return util::EventLoop::current()->run_until(
            [&] { return m_ctx.eval_string("calls.length") == std::to_string(count); }, std::chrono::seconds(10));
    }

    std::string m_dir = test::make_temp_dir("ombix_js_listen_");
    JsContext m_ctx;
};

TEST_F(JsChangeListeners, CommitsOfAnotherHandleAndProcessAreDelivered)
{
    add_tag(writer_config(), 1);
    ASSERT_TRUE(run_until_calls(1));
    const std::string path = m_ctx.eval_string("db.path");
    EXPECT_EQ(m_ctx.eval_string("calls[0]"), "change new " + path);

    // The other process is this program started again, not a fork of it: a
    // fork would inherit the locks the JavaScript engine's threads hold.
    {
        test::ChildProcess writer =
            test::start_program_again("JsChangeListenersWriter.*", writer_config().path);
        ASSERT_TRUE(test::passes(writer));
    }
    ASSERT_TRUE(run_until_calls(2));
    EXPECT_EQ(m_ctx.eval_string("db.objects('Tag') instanceof Ombix.Results"), "true");
}

// The other process of the test above; skipped when run on its own.
TEST(JsChangeListenersWriter, AddsATagWhenStartedByTheCrossProcessTest)
{
    const char* path = test::started_again_role();
    if (!path)
        GTEST_SKIP() << "started only by JsChangeListeners.CommitsOfAnotherHandleAndProcessAreDelivered";
    add_tag(tags_config(path), 2);
}

// A viewer (a widget, an exporter) that only reads a file another process
// writes: its listener hears those commits, it reads what they wrote, and the
// file is not deleted under it.
TEST(JsReadOnlyViewer, HearsAndReadsTheCommitsOfAnotherProcess)
{
    const std::string dir = test::make_temp_dir("ombix_js_viewer_");
    js::set_documents_directory_path(dir);
    {
        JsContext ctx;
        js::install_global_constructor(ctx);
        ctx.eval("new Ombix({path: 'viewed.ombix', schema: [{name: 'Tag', properties: {n: 'int'}}]}).close();"
                 "var viewer = new Ombix({path: 'viewed.ombix', readOnly: true});"
                 "var calls = [];"
                 "viewer.addListener('change', () => calls.push(viewer.objects('Tag').length));");
        {
            test::ChildProcess writer = test::start_program_again("JsChangeListenersWriter.*", dir + "/viewed.ombix");
            EXPECT_TRUE(test::passes(writer));
        }
        EXPECT_TRUE(util::EventLoop::current()->run_until([&] { return ctx.eval_string("calls.length") == "1"; },
                                                          std::chrono::seconds(10)));
        EXPECT_EQ(ctx.eval_string("calls.join()"), "1");
        const char* remove = "(() => { try { Ombix.deleteFile({path: 'viewed.ombix'}); return 'deleted'; }"
                             "       catch (e) { return 'refused'; } })()";
        EXPECT_EQ(ctx.eval_string(remove), "refused");
        ctx.eval("viewer.close();");
        EXPECT_EQ(ctx.eval_string(remove), "deleted");
        ctx.release();
    }
    _impl::OmbixCoordinator::clear_all_caches();
    js::set_documents_directory_path("");
    util::remove_dir_recursive(dir);
}

TEST_F(JsChangeListeners, ThrowingListenerStopsTheDeliveryAndReachesTheLoop)
{
    m_ctx.eval("var thrower = () => { throw new Error('listener failed'); };"
               "var once = () => { calls.push('once'); db.removeListener('change', once); };"
               "db.addListener('change', once);"
               "db.addListener('change', thrower);"
               "db.addListener('change', () => calls.push('never'));");
    add_tag(writer_config(), 1);
    try {
        run_until_calls(100);
        FAIL() << "the listener's exception did not reach the loop";
    }
    catch (const js::Exception& e) {
        EXPECT_STREQ(e.what(), "Error: listener failed");
    }
    EXPECT_EQ(m_ctx.eval_string("calls.length"), "2");
    EXPECT_EQ(m_ctx.eval_string("calls[1]"), "once");

    // The next delivery runs without the listener that removed itself.
    m_ctx.eval("db.removeListener('change', thrower);");
    add_tag(writer_config(), 2);
    ASSERT_TRUE(run_until_calls(4));
    EXPECT_EQ(m_ctx.eval_string("calls.slice(2).map(c => c.split(' ')[0]).join()"), "change,never");
}

TEST_F(JsChangeListeners, WithAReporterALoopDeliveryGoesOnWhileAScriptsCommitStillThrows)
{
    std::vector<std::string> reported;
    js::set_listener_error_reporter([&](JSContextRef, const js::Exception& e) { reported.push_back(e.what()); });
    struct Unset {
        ~Unset()
        {
            js::set_listener_error_reporter(nullptr);
        }
    } unset;
    m_ctx.eval("db.addListener('change', () => { throw new Error('listener failed'); });"
               "db.addListener('change', () => calls.push('after'));");
    add_tag(writer_config(), 1);
    ASSERT_TRUE(run_until_calls(2));
    EXPECT_EQ(m_ctx.eval_string("calls[1]"), "after");
    EXPECT_EQ(reported, std::vector<std::string>{"Error: listener failed"});

    // The script below the commit catches it, told that the write stands; the
    // later listener is not called.
    EXPECT_EQ(m_ctx.thrown_message("db.write(() => db.create('Tag', {n: 2}))"),
              "The write was committed, but a change listener threw: Error: listener failed");
    EXPECT_EQ(m_ctx.eval_string("calls.length"), "3");
    EXPECT_EQ(reported.size(), 1u);
}

// A handle opened in a function and kept in no variable, only its listener
// kept, as an app that opens its database at start-up and listens to refresh
// its views: collections between the commits must not end it. Once the
// listener is removed, or the handle closed, nothing keeps it: a program that
// opens, listens and lets go must not grow by every handle.
TEST_F(JsChangeListeners, AHandleKeptOnlyByItsListenerHearsEveryCommitUntilTheListenerGoes)
{
    struct Case {
        const char* name;
        const char* options; // of the handle opened in the function
        const char* last;    // what the listener does at its third call
    };
    const Case cases[] = {
        {"removed by itself", "_cache: false", "d.removeListener('change', listener)"},
        {"all removed", "_cache: false", "d.removeAllListeners()"},
        {"closed", "_cache: false", "d.close()"},
        {"removed, the handle the cached one", "", "d.removeListener('change', listener)"},
    };
    const auto identity = ExecutionIdentity::of_context(std::uintptr_t(m_ctx.get()));
    const auto script_handles = [&] {
        auto coordinator = _impl::OmbixCoordinator::get_existing_coordinator(m_dir + "/unkept.ombix");
        return coordinator ? coordinator->handles_of(identity).size() : 0;
    };
    int64_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ombix::Config config = writer_config();
        config.path = m_dir + "/unkept.ombix";
        m_ctx.eval(std::string("var heard = 0; (() => {"
                               "    const unkept = new Ombix({path: 'unkept.ombix', schema: [{name: 'Tag', properties: {n: 'int'}}], ") +
                   c.options + "});"
                               "    const listener = d => { if (++heard === 3) " + c.last + "; };"
                               "    unkept.addListener('change', listener);"
                               "})();");
        for (int commit = 1; commit <= 4; ++commit) {
            JSSynchronousGarbageCollectForDebugging(m_ctx);
            EXPECT_EQ(script_handles(), commit <= 3 ? 1u : 0u) << "before commit " << commit;
            add_tag(config, ++n);
            if (commit <= 3) {
                ASSERT_TRUE(util::EventLoop::current()->run_until(
                    [&] { return m_ctx.eval_string("heard") == std::to_string(commit); }, std::chrono::seconds(10)));
            }
        }
        util::EventLoop::current()->run_until([] { return false; }, std::chrono::milliseconds(50));
        EXPECT_EQ(m_ctx.eval_string("heard"), "3");
    }

    // Opened, listened to and let go many times: none stays.
    m_ctx.eval("for (let i = 0; i < 300; ++i) {"
               "    const d = new Ombix({path: 'unkept.ombix', schema: [{name: 'Tag', properties: {n: 'int'}}], _cache: false});"
               "    const f = () => {};"
               "    d.addListener('change', f);"
               "    d.addListener('change', () => {});"
               "    if (i % 3 === 0) d.close(); else if (i % 3 === 1) d.removeAllListeners();"
               "    else { d.removeListener('change', f); d.removeAllListeners(); }"
               "}");
    JSSynchronousGarbageCollectForDebugging(m_ctx);
    EXPECT_EQ(script_handles(), 0u);
}

} // namespace
