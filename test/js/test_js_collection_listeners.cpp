// Collection listeners seen from JavaScript: the change sets delivered for
// random commits of another thread and of another process, each applied to
// the array the listener saw before, and the delivery of a notifier's error.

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
#include "test/support/test_seed.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The engine's own full, immediate collection: JSGarbageCollect only asks for one.
extern "C" void JSSynchronousGarbageCollectForDebugging(JSContextRef ctx);

using namespace ombix;
using ombix::test_util::JsContext;

namespace {

// The listener keeps the rows it last saw as [id, v] pairs; at each delivery it
// applies the change set to them and compares with the rows read now: the
// survivors in order, the inserted ones at their positions, and every
// survivor whose value changed among the modifications.
const char* const watcher = R"(
function watch(results) {
    const state = {seen: null, deliveries: 0, failures: []};
    const read = r => Array.from(r, o => [o.id, o.v]);
    results.addListener((collection, changes) => {
        const now = read(collection);
        ++state.deliveries;
        if (state.seen) {
            const deleted = new Set(changes.deletions);
            const modified = new Set(changes.modifications);
            const kept = [];
            state.seen.forEach((row, k) => { if (!deleted.has(k)) kept.push({row, k}); });
            const inserted = new Set(changes.insertions);
            let next = 0;
            for (let k = 0; k < now.length; ++k) {
                if (inserted.has(k))
                    continue;
                const old = kept[next++];
                if (!old || old.row[0] !== now[k][0])
                    state.failures.push('position ' + k + ': ' + JSON.stringify(changes));
                else if (old.row[1] !== now[k][1] && !modified.has(old.k))
                    state.failures.push('unreported change at ' + old.k + ': ' + JSON.stringify(changes));
            }
            if (next !== kept.length)
                state.failures.push('lengths: ' + JSON.stringify(changes));
        }
        state.seen = now;
    });
    return state;
}
var db = new Ombix({path: 'rows.ombix', schema: [{name: 'Row', properties: {id: 'int', v: 'int'}}]});
var all = db.objects('Row');
var some = all.filtered('v >= $0', 50);
var sorted = all.sorted([['v', true], 'id']);
var states = [watch(all), watch(some), watch(sorted)];
)";

Ombix::Config rows_config(const std::string& path)
{
    Ombix::Config config;
    config.path = path;
    config.schema = Schema{ObjectSchema("Row", {{"id", PropertyType::Int}, {"v", PropertyType::Int}})};
    config.schema_version = 0;
    config.cache = false;
    return config;
}

// Commits of inserted, deleted and changed rows, each commit a few of each.
void write_randomly(const Ombix::Config& config, uint64_t seed, int64_t first_id, int commits)
{
    std::mt19937_64 random(seed);
    SharedOmbix ombix = Ombix::get_shared_ombix(config);
    int64_t id = first_id;
    for (int c = 0; c < commits; ++c) {
        ombix->begin_transaction();
        TableRef rows = ObjectStore::table_for_object_type(ombix->read_group(), "Row");
        for (int k = int(random() % 4); k > 0; --k) {
            const size_t row = rows->size();
            rows->insert_empty_row(row);
            rows->set_int(0, row, id++);
            rows->set_int(1, row, int64_t(random() % 100));
        }
        for (int k = int(random() % 3); k > 0 && rows->size(); --k)
            rows->move_last_over(size_t(random() % rows->size()));
        for (int k = int(random() % 3); k > 0 && rows->size(); --k)
            rows->set_int(1, size_t(random() % rows->size()), int64_t(random() % 100));
        ombix->commit_transaction();
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3));
    }
}

class JsCollectionListeners : public ::testing::Test {
protected:
    void SetUp() override
    {
        js::set_documents_directory_path(m_dir);
        js::install_global_constructor(m_ctx);
        m_ctx.eval(watcher);
        // The first deliveries show the empty table; every later one follows a commit.
        ASSERT_TRUE(util::EventLoop::current()->run_until(
            [&] { return m_ctx.eval_string("states.every(s => s.seen !== null)") == "true"; },
            std::chrono::seconds(20)));
    }
    void TearDown() override
    {
        m_ctx.eval("all.removeAllListeners(); some.removeAllListeners(); sorted.removeAllListeners();");
        m_ctx.release();
        _impl::OmbixCoordinator::clear_all_caches();
        js::set_documents_directory_path("");
        util::remove_dir_recursive(m_dir);
    }

    // Runs the loop until every listener saw the rows as they are now.
    void deliver_until_current()
    {
        const bool current = util::EventLoop::current()->run_until(
            [&] {
                return m_ctx.eval_string("db.objects('Row').length === all.length && "
                                         "states.every(s => s.seen && JSON.stringify(s.seen) === "
                                         "JSON.stringify(Array.from([all, some, sorted][states.indexOf(s)], "
                                         "o => [o.id, o.v])))") == "true";
            },
            std::chrono::seconds(20));
        ASSERT_TRUE(current);
        EXPECT_EQ(m_ctx.eval_string("states.map(s => s.failures.slice(0, 3).join('; ')).join('')"), "");
    }

    std::string m_dir = test::make_temp_dir("ombix_js_collections_");
    JsContext m_ctx;
};

TEST_F(JsCollectionListeners, ChangeSetsOfAnotherThreadReplayOntoThePreviousRows)
{
    const uint64_t seed = test::test_seed();
    const Ombix::Config config = rows_config(m_dir + "/rows.ombix");
    // Two rounds, each seen whole before the next, so that every listener has
    // at least two deliveries however a loaded machine batches the commits.
    for (int round = 0; round < 2; ++round) {
        std::atomic<bool> written{false};
        std::thread writer([&] {
            write_randomly(config, seed + round, round * 1000, 30);
            written = true;
        });
        // Deliveries arrive while the writer goes on.
        util::EventLoop::current()->run_until([&] { return written.load(); }, std::chrono::seconds(20));
        writer.join();
        deliver_until_current();
    }
    EXPECT_GT(std::stoi(m_ctx.eval_string("Math.min(...states.map(s => s.deliveries))")), 1);
}

TEST_F(JsCollectionListeners, ChangeSetsOfAnotherProcessReplayOntoThePreviousRows)
{
    const uint64_t seed = test::test_seed();
    const Ombix::Config config = rows_config(m_dir + "/rows.ombix");
    write_randomly(config, seed, 0, 5);
    deliver_until_current();
    // The writer is this program started again, not a fork of it: a fork
    // would inherit the locks the JavaScript engine's threads hold.
    test::ChildProcess child = test::start_program_again("JsCollectionListenersWriter.*",
                                                         config.path + " " + std::to_string(seed + 1));
    util::EventLoop::current()->run_until([] { return false; }, std::chrono::milliseconds(200));
    ASSERT_TRUE(test::passes(child));
    // The rows as the writer left them, read afresh; the handle of the
    // JavaScript thread reaches them only through its deliveries.
    std::string ids;
    bool written = false;
    {
        SharedOmbix fresh = Ombix::get_shared_ombix(rows_config(config.path));
        TableRef rows = ObjectStore::table_for_object_type(fresh->read_group(), "Row");
        std::vector<int64_t> values;
        for (size_t row = 0; row < rows->size(); ++row)
            values.push_back(rows->get_int(0, row));
        std::sort(values.begin(), values.end());
        for (int64_t id : values) {
            ids += (ids.empty() ? "" : ",") + std::to_string(id);
            written = written || id >= 1000;
        }
        fresh->close();
    }
    ASSERT_TRUE(written) << ids;
    ASSERT_TRUE(util::EventLoop::current()->run_until(
        [&] { return m_ctx.eval_string("Array.from(db.objects('Row').sorted('id'), o => o.id).join()") == ids; },
        std::chrono::seconds(20)));
    deliver_until_current();
}

// The other process of the test above; skipped when run on its own.
TEST(JsCollectionListenersWriter, WritesWhenStartedByTheCrossProcessTest)
{
    const char* spec = test::started_again_role();
    if (!spec)
        GTEST_SKIP() << "started only by JsCollectionListeners.ChangeSetsOfAnotherProcessReplayOntoThePreviousRows";
    std::istringstream in(spec);
    std::string path;
    uint64_t seed = 0;
    ASSERT_TRUE(in >> path >> seed);
    write_randomly(rows_config(path), seed, 1000, 40);
}

TEST(JsCollectionListenerCallback, ANotifierErrorFollowsTheEmptyChangeSet)
{
    JsContext ctx;
    ctx.eval("var calls = []; var collection = {}; "
             "var callback = function(c, changes, error) { calls.push([this === c, c === collection, "
             "JSON.stringify(changes), arguments.length, error && error.message]); };");
    JSObjectRef collection = js::ValueOps::to_object(ctx, ctx.eval("collection"));
    JSObjectRef function = js::ValueOps::to_object(ctx, ctx.eval("callback"));
    CollectionChangeCallback callback = js::make_change_callback(ctx, collection, function);

    CollectionChangeSet changes;
    changes.deletions.add(4);
    changes.insertions.add(0);
    changes.insertions.add(2);
    changes.modifications.add(1);
    changes.new_modifications.add(3);
    callback.before(changes);
    callback.after(changes);
    callback.error(std::make_exception_ptr(std::runtime_error("the query failed")));
    EXPECT_EQ(ctx.eval_string("JSON.stringify(calls)"),
              R"([[true,true,"{\"deletions\":[4],\"insertions\":[0,2],\"modifications\":[1]}",2,null],)"
              R"([true,true,"{\"deletions\":[],\"insertions\":[],\"modifications\":[]}",3,"the query failed"]])");
}

TEST(JsCollectionListenerCallback, DeletionsOfEveryPositionReadAsNull)
{
    JsContext ctx;
    CollectionChangeSet changes;
    changes.deletions.set_first(IndexRangeSet::npos);
    changes.insertions.add(1);
    ctx.set_global("changes", js::change_set_object(ctx, changes));
    EXPECT_EQ(ctx.eval_string("JSON.stringify(changes)"), R"({"deletions":[null],"insertions":[1],"modifications":[]})");
}

// A host that collects when idle waits while a registration has not had its
// first call: counted from the registration until that call, or until the
// registration ends first (removed, or its database closed).
TEST_F(JsCollectionListeners, RegistrationsAwaitingTheirFirstCallAreCounted)
{
    const auto awaiting = [] { return js::listeners_awaiting_first_call(); };
    EXPECT_EQ(awaiting(), 0u);
    m_ctx.eval("var firsts = 0; var first = () => ++firsts;"
               "var heard = db.objects('Row').filtered('v > 10'); heard.addListener(first);"
               "var removed = db.objects('Row').sorted('v'); removed.addListener(first);");
    EXPECT_EQ(awaiting(), 2u);
    m_ctx.eval("removed.removeListener(first);");
    EXPECT_EQ(awaiting(), 1u);
    ASSERT_TRUE(util::EventLoop::current()->run_until([&] { return m_ctx.eval_string("firsts") == "1"; },
                                                      std::chrono::seconds(20)));
    EXPECT_EQ(awaiting(), 0u);
    m_ctx.eval("heard.addListener(() => {}); db.objects('Row').filtered('v < 5').addListener(first);");
    EXPECT_EQ(awaiting(), 2u);
    m_ctx.eval("db.close();");
    EXPECT_EQ(awaiting(), 0u);
}

// A listener that refers to its collection, as most do, must not keep the two
// alive once the close of their database ended the registration: a program
// that opens, listens and closes would otherwise grow by every handle it
// closed.
TEST(JsCollectionListenerLifetime, ACollectionListenedUntilItsDatabaseClosedIsCollected)
{
    const std::string dir = test::make_temp_dir("ombix_js_listener_lifetime_");
    js::set_documents_directory_path(dir);
    {
        JsContext ctx;
        js::install_global_constructor(ctx);
        // The removed listener shows that the collection itself would go.
        ctx.eval("var weak = {}; (() => {"
                 "const db = new Ombix({path: 'closed.ombix', schema: [{name: 'Owner', properties: {n: 'int', tags: 'string[]'}}]});"
                 "db.write(() => db.create('Owner', {n: 1, tags: ['a']}));"
                 "const collections = {results: db.objects('Owner').filtered('n > 0'), list: db.objects('Owner')[0].tags,"
                 "    removed: db.objects('Owner').sorted('n')};"
                 "for (const name in collections) {"
                 "    const collection = collections[name];"
                 "    const listener = () => collection.length;"
                 "    collection.addListener(listener);"
                 "    if (name === 'removed')"
                 "        collection.removeListener(listener);"
                 "    weak[name] = new WeakRef(collection);"
                 "}"
                 "db.close(); })();");
        JSSynchronousGarbageCollectForDebugging(ctx);
        EXPECT_EQ(ctx.eval_string("Object.keys(weak).filter(name => weak[name].deref() !== undefined).join()"), "");
    }
    _impl::OmbixCoordinator::clear_all_caches();
    js::set_documents_directory_path("");
    util::remove_dir_recursive(dir);
}

} // namespace

