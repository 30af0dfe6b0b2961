// What a script read and dropped is collected by the shell's own loop, as the
// engine's platform loop would collect it: once the loop is idle nothing the
// script let go of stays alive (each database object keeps a row accessor
// registered with its table, each result a view, until they are finalized),
// and collections between the script's turns change nothing a listener hears.

#include "test/support/shell_bundle_util.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace test_shell_collection {
namespace {

using ombix::test::BundleRun;
using ombix::test::ShellTempDir;

constexpr int time_limit_seconds = 30;

const char* const prelude = R"(
const Folder = {name: 'Folder', primaryKey: 'id',
                properties: {id: 'int', notes: {type: 'linkingObjects', objectType: 'Note', property: 'folder'}}};
const Note = {name: 'Note', primaryKey: 'id', properties: {id: 'int', folder: 'Folder'}};
const db = new Ombix({path: 'notes.ombix', schema: [Folder, Note]});
db.write(() => {
    const folders = [];
    for (let i = 1; i <= 20; ++i) folders.push(db.create('Folder', {id: i}));
    for (let i = 1; i <= 400; ++i) db.create('Note', {id: i, folder: folders[i % 20]});
});
// Weak references to what a loop of reads made and dropped, and how many of
// them are still alive.
function readAndDrop() {
    const weak = [];
    for (let id = 1; id <= 20; ++id) {
        const f = db.objectForPrimaryKey('Folder', id);
        weak.push(new WeakRef(f), new WeakRef(f.notes));
        for (let i = 0; i < f.notes.length; ++i) weak.push(new WeakRef(f.notes[i]));
        weak.push(new WeakRef(db.objects('Note').sorted('id')));
    }
    return weak;
}
function alive(weak) { return weak.filter(w => w.deref() !== undefined).length; }
// Calls done with how many are alive once none is, or after 10 s: what a
// dead object's finalizer lets go of waits for the next full collection,
// which comes a while after the one that finalized it.
function whenGone(weak, done) {
    const start = Date.now();
    const look = setInterval(() => {
        const left = alive(weak);
        if (left !== 0 && Date.now() - start < 10000)
            return;
        clearInterval(look);
        done(left);
    }, 200);
}
)";

// Whether the engine collects on its own every few allocations (the suites'
// second run): then no call can be shown to make no collection.
bool engine_collects_often()
{
    return std::getenv("JSC_slowPathAllocsBetweenGCs") != nullptr;
}

struct Case {
    const char* name;
    const char* bundle;
    const char* out;
};

TEST(ShellCollection, WhatAScriptDroppedGoesWhenTheLoopIsIdleAndListenersHearTheSame)
{
    const Case cases[] = {
        {"objects and results read and dropped are gone once the loop was idle", R"(
const weak = readAndDrop();
console.log(weak.length);
whenGone(weak, left => { console.log('alive after a quiet while', left); db.close(); });
)",
         "460\nalive after a quiet while 0\n"},
        {"a script waking often for a little work still has its garbage collected", R"(
let weak = [], turns = 0;
const tick = setInterval(() => {
    weak = weak.concat(readAndDrop());
    if (++turns < 4) return;
    clearInterval(tick);
    whenGone(weak, left => { console.log('alive', left); db.close(); });
}, 1);
)",
         "alive 0\n"},
        {"listeners of results nothing else holds hear every commit between collections", R"(
const heard = [];
db.objects('Note').filtered('id > 400').addListener((c, changes) => heard.push('notes ' + c.length + ':' + changes.insertions.join(',')));
db.objectForPrimaryKey('Folder', 3).notes.addListener((c, changes) => heard.push('folder ' + c.length + ':' + changes.insertions.join(',')));
let next = 401;
function step() {
    readAndDrop();
    if (next === 404) {
        setTimeout(() => { console.log(heard.join(' ')); db.close(); }, 300);
        return;
    }
    db.write(() => db.create('Note', {id: next, folder: db.objectForPrimaryKey('Folder', next === 402 ? 3 : 4)}));
    ++next;
    setTimeout(step, 150);
}
setTimeout(step, 150);
)",
         "notes 0: folder 20: notes 1:0 notes 2:1 folder 21:20 notes 3:2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShellTempDir dir;
        const BundleRun run =
            ombix::test::run_bundle(OMBIX_SHELL_PATH, dir.path, std::string(prelude) + c.bundle, time_limit_seconds);
        EXPECT_EQ(run.status, 0) << (run.status == 124 ? "hung\n" : "") << run.err;
        EXPECT_EQ(run.out, c.out) << run.err;
        EXPECT_EQ(run.err, "");
    }
}

// A handle the script let go of without closing it, after it lived through a
// collection: it is closed (its file can be deleted) within a few seconds of
// quiet, whether the script keeps many objects and wakes to read another file,
// or only looks, now and then, whether it can delete the file.
TEST(ShellCollection, AHandleDroppedAfterACollectionIsClosedSoonWhetherTheScriptReadsOrIdles)
{
    const char* const bundle = R"(
const live = [];
for (let i = 0; i < KEPT; ++i) live.push({i, s: 'x' + i, a: [i]});
const schema = [{name: 'Item', properties: {n: 'int'}}];
const config = {path: 'dropped.ombix', schema};
const other = new Ombix({path: 'other.ombix', schema});
other.write(() => { for (let i = 0; i < 20; ++i) other.create('Item', {n: i}); });
let held = new Ombix(config);
held.write(() => held.create('Item', {n: 1}));
if (LISTENED) {
    const listener = () => {};
    held.addListener('change', listener);
    held.removeListener('change', listener);
}
// Gone once a collection was made while the handle was alive.
let canary = {};
const weak = new WeakRef(canary);
canary = null;
const collected = setInterval(() => {
    if (weak.deref() !== undefined)
        return;
    clearInterval(collected);
    held = null;
    const dropped = Date.now();
    const look = setInterval(() => {
        if (READS) {
            const items = other.objects('Item');
            for (let i = 0; i < 20; ++i) items[i].n;
        }
        try {
            Ombix.deleteFile(config);
            console.log('closed');
        }
        catch (e) {
            if (Date.now() - dropped < 15000)
                return;
            console.log('still open 15 s after it was dropped');
        }
        clearInterval(look);
        other.close();
    }, LOOK_MS);
}, 150);
)";
    const struct {
        const char* name;
        const char* settings;
    } cases[] = {
        // What its turns do would pay for a full collection of that heap only after minutes.
        {"300,000 objects kept, the script reads another file every 300 ms",
         "const KEPT = 300000, READS = true, LISTENED = false, LOOK_MS = 300;\n"},
        // Its looks make nothing that a young collection would be owed for.
        {"the script only looks every 500 ms, after a 'change' listener came and went",
         "const KEPT = 1000, READS = false, LISTENED = true, LOOK_MS = 500;\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellTempDir dir;
        const BundleRun run = ombix::test::run_bundle(OMBIX_SHELL_PATH, dir.path, std::string(c.settings) + bundle,
                                                      time_limit_seconds + 30);
        EXPECT_EQ(run.status, 0) << (run.status == 124 ? "hung\n" : "") << run.err;
        EXPECT_EQ(run.out, "closed\n") << run.err;
        EXPECT_EQ(run.err, "");
    }
}

// A handle dropped without close() while the script animates (a timer every
// 16 ms, so that the loop never finds a quiet pause) beside 300,000 kept
// objects: another process can delete its file within 10 s. The animating
// process ends once the other one committed to a file they share for that.
TEST(ShellCollection, AHandleDroppedWhileAFastTimerRunsIsClosedForOtherProcessesWithinSeconds)
{
    const char* const animating = R"(
const live = [];
for (let i = 0; i < 300000; ++i) live.push({i, s: 'x' + i});
const schema = [{name: 'Doc', properties: {n: 'int'}}];
(function () {
    const doc = new Ombix({path: 'doc.ombix', schema});
    doc.write(() => doc.create('Doc', {n: 1}));
    doc.objects('Doc')[0].n;
})();
let frames = 0;
const frame = setInterval(() => { ++frames; }, 16);
const told = new Ombix({path: 'told.ombix', schema});
const end = () => { clearInterval(frame); clearTimeout(limit); told.close(); };
const limit = setTimeout(end, 30000);
told.addListener('change', () => { if (told.objects('Doc').length !== 0) end(); });
)";
    const char* const deleting = R"(
const schema = [{name: 'Doc', properties: {n: 'int'}}];
const start = Date.now();
(function tryDelete() {
    try {
        Ombix.deleteFile({path: DIR + '/doc.ombix'});
        console.log('deleted within 10 s');
    }
    catch (e) {
        if (Date.now() - start < 10000)
            return setTimeout(tryDelete, 200);
        console.log('still open after 10 s: ' + e.message);
    }
    const told = new Ombix({path: DIR + '/told.ombix', schema});
    told.write(() => told.create('Doc', {n: 1}));
    told.close();
})();
)";
    ShellTempDir animating_dir, deleting_dir;
    BundleRun animated{};
    std::thread animation([&] {
        animated = ombix::test::run_bundle(OMBIX_SHELL_PATH, animating_dir.path, animating, time_limit_seconds + 30);
    });
    // Made once the handle was dropped.
    const auto told = animating_dir.path / "told.ombix";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(time_limit_seconds);
    while (!std::filesystem::exists(told) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const BundleRun deleted = ombix::test::run_bundle(
        OMBIX_SHELL_PATH, deleting_dir.path, "const DIR = '" + animating_dir.path.string() + "';\n" + deleting,
        time_limit_seconds);
    animation.join();
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(deleted.out, "deleted within 10 s\n") << deleted.err;
    EXPECT_EQ(animated.status, 0) << (animated.status == 124 ? "hung\n" : "") << animated.err;
    EXPECT_EQ(animated.err, "");
}

// What a handle dropped without close() still holds is no reason to refuse a
// call that needs its file at once, in the same turn: a delete, or an open
// with another schema. A handle that something still reaches, itself or
// through one of its objects, keeps the refusal.
TEST(ShellCollection, ADroppedHandleIsNoReasonToRefuseADeleteOrAnOpenRightAfter)
{
    const char* const prelude = R"(
const live = [];
for (let i = 0; i < 100000; ++i) live.push({i, s: 'x' + i});
const config = {path: 'doc.ombix', schemaVersion: 1, schema: [{name: 'Doc', properties: {n: 'int'}}]};
let db = new Ombix(config);
db.write(() => db.create('Doc', {n: 1}));
let kept = db.objects('Doc')[0];
kept.n;
// Lived through a collection, as a handle used for a while would.
let canary = {};
const weak = new WeakRef(canary);
canary = null;
const collected = setInterval(() => {
    if (weak.deref() !== undefined)
        return;
    clearInterval(collected);
    DROP;
    try {
        CALL;
        console.log('done');
    }
    catch (e) {
        console.log(e.message.includes('has it open') || e.message.includes('already opened') ? 'refused' : e.message);
    }
    if (db) db.close();
}, 150);
)";
    const char* const delete_call = "Ombix.deleteFile(config)";
    const char* const open_call = "new Ombix({path: 'doc.ombix', schemaVersion: 2, "
                                  "schema: [{name: 'Doc', properties: {n: 'int', m: 'int'}}]}).close()";
    const struct {
        const char* name;
        const char* drop;
        const char* call;
        const char* out;
    } cases[] = {
        {"deleted after the handle and its object were dropped", "db = kept = null", delete_call, "done\n"},
        {"opened with another schema after they were dropped", "db = kept = null", open_call, "done\n"},
        {"the handle kept: the delete is refused", "kept = null", delete_call, "refused\n"},
        {"an object of the handle kept: the open is refused", "db = null", open_call, "refused\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bundle = prelude;
        bundle.replace(bundle.find("DROP"), 4, c.drop);
        bundle.replace(bundle.find("CALL"), 4, c.call);
        ShellTempDir dir;
        const BundleRun run = ombix::test::run_bundle(OMBIX_SHELL_PATH, dir.path, bundle, time_limit_seconds);
        EXPECT_EQ(run.status, 0) << (run.status == 124 ? "hung\n" : "") << run.err;
        EXPECT_EQ(run.out, c.out) << run.err;
        EXPECT_EQ(run.err, "");
    }
}

// An animation beside 100,000 kept objects that reads the database on each
// 16 ms frame, through a handle it keeps or through one it opens and closes
// for each read, drops a result set each frame and no handle: the full
// collections that look for dropped handles space out as they do for a frame
// that reads nothing (each stops the thread for as long as it marks all the
// script keeps, a visible stall beside a large model). A handle the script
// closed is not one to look for, however long it lived: the same holds for
// screens that each open a handle, read it on a timer and close it when the
// next screen comes, and for tasks that open a handle, await a while, read and
// close it. Nor does a handle dropped now and then bring them back to their
// shortest spacing: screens that each open a file of their own and drop it
// when the next comes, or a listener that opens another file on every change
// and drops it.
TEST(ShellCollection, FramesThatReadTheDatabaseMeetNoMoreFullCollectionsThanFramesThatReadNothing)
{
    if (engine_collects_often())
        GTEST_SKIP() << "the engine makes full collections of its own";
    const char* const bundle = R"(
const live = [];
for (let i = 0; i < 100000; ++i) live.push({i, s: 'x' + i});
const config = {path: 'doc.ombix', schema: [{name: 'Item', properties: {n: 'int'}}]};
let db = new Ombix(config);
db.write(() => { for (let i = 0; i < 100; ++i) db.create('Item', {n: i}); });
if (FRAME === 'opens') { db.close(); db = null; }
const read = {
    nothing: () => 0,
    reads: () => db.objects('Item').length,
    opens: () => { const each = new Ombix(config); const n = each.objects('Item').length; each.close(); return n; },
    screens: () => 0,
    drops: () => 0,
    awaits: () => 0,
    listens: () => 0,
}[FRAME];
let sum = 0;
const frame = setInterval(() => { sum += read(); }, 16);
// Each screen that drops its handle has a file of its own.
const screenConfig = (k) => FRAME === 'drops' ? {...config, path: 'screen' + k % 4 + '.ombix'} : config;
for (let k = 0; FRAME === 'drops' && k < 4; ++k) {
    const each = new Ombix(screenConfig(k));
    each.write(() => { for (let i = 0; i < 100; ++i) each.create('Item', {n: i}); });
    each.close();
}
let screen = null, screenCount = 0;
const screens = (FRAME === 'screens' || FRAME === 'drops') && setInterval(() => {
    if (screen && FRAME === 'screens') screen.db.close();
    const each = new Ombix(screenConfig(screenCount++));
    screen = {db: each, rows: each.objects('Item').filtered('n >= 0').sorted('n')};
}, 1000);
const shown = screens && setInterval(() => {
    if (screen) for (let i = 0; i < 10; ++i) sum += screen.rows[i].n;
}, 100);
let awaiting = false;
const awaits = FRAME === 'awaits' && setInterval(async () => {
    if (awaiting) return;
    awaiting = true;
    const each = new Ombix(config);
    await new Promise(resolve => setTimeout(resolve, 70));
    sum += each.objects('Item').length;
    each.close();
    awaiting = false;
}, 100);
if (FRAME === 'listens')
    db.addListener('change', () => { sum += new Ombix({...config, path: 'other.ombix'}).objects('Item').length; });
const changes = FRAME === 'listens' && setInterval(() => { db.write(() => db.create('Item', {n: 0})); }, 1000);
// Full collections counted: an object that lived through a collection is old,
// and only a full collection frees it once dropped. Each look keeps a new
// object and drops a canary; once a canary is gone, what was kept before it
// is old and is dropped in turn: when one of those is gone, a full collection
// came since the last look.
let kept = [], keptAll = 0, canaries = [], old = [], fulls = 0;
const start = Date.now();
const look = setInterval(() => {
    const before = old.length;
    old = old.filter(w => w.deref() !== undefined);
    if (old.length < before) ++fulls;
    while (canaries.length && canaries[0].weak.deref() === undefined) {
        const {keptBefore} = canaries.shift();
        for (const o of kept.splice(0, keptBefore - (keptAll - kept.length))) old.push(new WeakRef(o));
    }
    kept.push({});
    ++keptAll;
    canaries.push({weak: new WeakRef({}), keptBefore: keptAll});
    if (Date.now() - start >= 12000) {
        clearInterval(look);
        clearInterval(frame);
        clearInterval(screens);
        clearInterval(shown);
        clearInterval(awaits);
        clearInterval(changes);
        if (screen) screen.db.close();
        if (db) db.close();
        console.log(fulls);
    }
}, 50);
)";
    // All at once, so that a busy machine weighs on each alike.
    const char* const frames[] = {"nothing", "reads", "opens", "screens", "drops", "awaits", "listens"};
    BundleRun runs[std::size(frames)];
    {
        ShellTempDir dirs[std::size(frames)];
        std::vector<std::thread> threads;
        for (size_t i = 0; i < std::size(frames); ++i) {
            threads.emplace_back([&, i] {
                runs[i] = ombix::test::run_bundle(OMBIX_SHELL_PATH, dirs[i].path,
                                                  "const FRAME = '" + std::string(frames[i]) + "';\n" + bundle,
                                                  time_limit_seconds + 30);
            });
        }
        for (std::thread& thread : threads)
            thread.join();
    }
    for (const BundleRun& run : runs)
        ASSERT_EQ(run.status, 0) << run.err;
    // About one a second while each result set, each handle opened or each
    // one a full collection let go put the spacing back; a few as it grows,
    // whatever the frames read.
    for (size_t i = 1; i < std::size(frames); ++i)
        EXPECT_LE(std::stoi(runs[i].out), std::stoi(runs[0].out) + 2)
            << frames[i] << " " << runs[i].out << "nothing " << runs[0].out;
}

// A delete refused because the script still has the handle, tried again while
// the script goes on using it, makes no full collection again (each stops the
// thread beside a large model); once the script drops the handle, the next
// call finds that out and deletes.
TEST(ShellCollection, ARefusedDeleteTriedAgainWhileTheHandleIsUsedCollectsNothingAndADropIsStillFound)
{
    if (engine_collects_often())
        GTEST_SKIP() << "the engine makes full collections of its own";
    const char* const bundle = R"(
const config = {path: 'doc.ombix', schema: [{name: 'Doc', properties: {n: 'int'}}]};
let db = new Ombix(config);
db.write(() => db.create('Doc', {n: 1}));
// Each, dropped just before a call, shows whether the call made a full
// collection: both live through the first call's.
let first = {}, second = {};
const weakFirst = new WeakRef(first), weakSecond = new WeakRef(second);
const attempt = () => {
    try {
        Ombix.deleteFile(config);
        return 'deleted';
    }
    catch (e) {
        return e.message.includes('has it open') ? 'refused' : e.message;
    }
};
const steps = [
    () => { first = null; return attempt() + (weakFirst.deref() === undefined ? ', collected' : ', not collected'); },
    () => { db.objects('Doc')[0].n; second = null; return attempt() + (weakSecond.deref() === undefined ? ', collected' : ', not collected'); },
    () => { db = null; return attempt(); },
];
let step = 0;
const next = setInterval(() => {
    console.log(steps[step++]());
    if (step === steps.length)
        clearInterval(next);
}, 300);
)";
    ShellTempDir dir;
    const BundleRun run = ombix::test::run_bundle(OMBIX_SHELL_PATH, dir.path, bundle, time_limit_seconds);
    EXPECT_EQ(run.status, 0) << (run.status == 124 ? "hung\n" : "") << run.err;
    EXPECT_EQ(run.out, "refused, collected\nrefused, not collected\ndeleted\n") << run.err;
    EXPECT_EQ(run.err, "");
}

// A refused call is answered again without looking for dropped handles only
// while the script goes on using a handle of that very file, and only when
// the same call is tried again: a handle of another file used meanwhile (a
// settings database beside an account's data), or another call of the same
// file (an open after a refused delete), looks again and finds the handle
// the script dropped.
TEST(ShellCollection, ARefusalIsRememberedOnlyForTheSameCallWhileAHandleOfItsFileIsUsed)
{
    const char* const bundle = R"(
const schema = [{name: 'Doc', properties: {n: 'int'}}];
const settings = new Ombix({path: 'settings.ombix', schema});
settings.write(() => settings.create('Doc', {n: 1}));
const config = {path: 'doc.ombix', schema};
let db = new Ombix(config);
db.write(() => db.create('Doc', {n: 1}));
const attempt = call => {
    try {
        call();
        return 'done';
    }
    catch (e) {
        return e.message.includes('has it open') || e.message.includes('already opened') ? 'refused' : e.message;
    }
};
const deleting = () => Ombix.deleteFile(config);
const opening = () => new Ombix({path: 'doc.ombix', readOnly: true}).close();
setTimeout(() => {
    const first = attempt(FIRST);
    if (USES_IT) db.objects('Doc')[0].n;
    // In a task of its own: the stack holds nothing of the first.
    setTimeout(() => {
        if (DROPS_IT) db = null;
        if (READS_SETTINGS) settings.objects('Doc')[0].n;
        console.log(first + ', ' + attempt(SECOND));
        if (db) db.close();
        settings.close();
    }, 50);
}, 50);
)";
    const struct {
        const char* name;
        const char* settings;
        const char* out;
    } cases[] = {
        {"a delete refused, the handle dropped, the settings read: the delete again deletes",
         "FIRST = deleting, USES_IT = false, DROPS_IT = true, READS_SETTINGS = true, SECOND = deleting",
         "refused, done\n"},
        {"a delete refused, the handle used and dropped: an open of the file opens",
         "FIRST = deleting, USES_IT = true, DROPS_IT = true, READS_SETTINGS = false, SECOND = opening",
         "refused, done\n"},
        {"an open refused, the handle used and dropped: a delete deletes",
         "FIRST = opening, USES_IT = true, DROPS_IT = true, READS_SETTINGS = false, SECOND = deleting",
         "refused, done\n"},
        {"a delete refused, the handle used and kept, the settings read: the delete again is refused",
         "FIRST = deleting, USES_IT = true, DROPS_IT = false, READS_SETTINGS = true, SECOND = deleting",
         "refused, refused\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellTempDir dir;
        const BundleRun run = ombix::test::run_bundle(
            OMBIX_SHELL_PATH, dir.path, std::string(bundle) + "\nconst " + c.settings + ";\n", time_limit_seconds);
        EXPECT_EQ(run.status, 0) << (run.status == 124 ? "hung\n" : "") << run.err;
        EXPECT_EQ(run.out, c.out) << run.err;
        EXPECT_EQ(run.err, "");
    }
}

} // namespace
} // namespace test_shell_collection
