// Bundles whose collection or database listeners or timers throw, or are still
// registered when their database closes, and values thrown through the binding
// that have no text of their own: each run must end by itself, well inside its
// time limit, with the output, the report and the exit status the bundle expects.

#include "test/support/shell_bundle_util.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace test_shell_listeners {
namespace {

namespace fs = std::filesystem;
using ombix::test::BundleRun;
using ombix::test::ShellTempDir;

// A hung shell is killed after this long; each bundle needs well under a second.
constexpr int time_limit_seconds = 20;

// Put in front of each bundle, which can then use db, dogs and addDog. The file starts without any
// dogs, so a listener's first call sees length 0 unless the bundle adds some before. addDog opens
// its own write transaction and commits before it returns.
const char* const prelude = R"(
const Dog = {name: 'Dog', properties: {name: 'string'}};
const db = new Ombix({path: 'dogs.ombix', schema: [Dog]});
const dogs = db.objects('Dog');
function addDog(name) { db.write(() => db.create('Dog', {name})); }
)";

// An empty list of reports is a demand, not a gap: the run must then write nothing at all to
// standard error.
struct Case {
    const char* name;
    // Each bundle closes the database, directly or through Ombix.clearTestState(), or throws from
    // a timer. A new one needs such an ending too, or it may run into the time limit.
    const char* bundle;
    // A throwing collection or database listener gives 1 even though the bundle goes on to its
    // end; a throwing timer gives 1 and stops the run there.
    int status;
    // Compared as a whole. For the bundle that throws values without text, "true true true 0 true
    // true true" reads: three writes rethrow the very value, no dog remains because each write was
    // rolled back, and three change listeners have their value passed on as the cause of the error
    // that addDog throws.
    const char* out;
    // Each must appear in the standard error output, in any order.
    std::vector<std::string> reported;
};

// The bundles collect what they see and print it late, on one line, so that a missing, extra or
// reordered delivery changes the text. The one reading after the close puts its messages in a Set:
// 24 reads on three collections shrink to two messages, and a single read that succeeds would add
// 'no error'.
TEST(ShellListeners, EveryRunEndsByItselfWithWhatItsBundleExpects)
{
    // In the first bundle the third listener records "0:" and adds a dog. On the next delivery the
    // first listener throws because it is its second call, the second because the length is 1, and
    // the third still records "1:0" and adds another dog, whose delivery gives "2:1". Listeners
    // before it in the order must not cost it a commit.
    const Case cases[] = {
        {"two listeners throw, the third still hears every commit", R"(
let calls = 0;
dogs.addListener(() => { if (calls++ === 1) throw new Error('first broke'); });
dogs.addListener((c) => { if (c.length === 1) throw new Error('second broke'); });
const seen = [];
dogs.addListener((c, changes) => {
    seen.push(c.length + ':' + changes.insertions.join(','));
    if (c.length < 2)
        return addDog('Rex ' + c.length);
    console.log(seen.join(' '));
    dogs.removeAllListeners();
    db.close();
});
)",
         1, "0: 1:0 2:1\n", {"Uncaught Error: first broke", "Uncaught Error: second broke"}},
        {"a database change listener throws on the loop, the others and the collections still hear the commit", R"(
// Another handle of the file: its commit reaches this one through the loop.
const writer = new Ombix({path: 'dogs.ombix', schema: [Dog], _cache: false});
db.addListener('change', () => { throw new Error('change broke'); });
const heard = [];
db.addListener('change', () => heard.push('change'));
dogs.addListener((c, changes) => {
    if (c.length === 0)
        return writer.write(() => writer.create('Dog', {name: 'Rex'}));
    console.log(heard.join(), c.length, changes.insertions.join());
    dogs.removeAllListeners();
    writer.close();
    db.close();
});
)",
         1, "change 1 0\n", {"Uncaught Error: change broke"}},
        {"a listener left registered when the database closes at top level", R"(
dogs.addListener(() => {});
db.objects('Dog').filtered('name = "Rex"').addListener(() => {});
db.close();
console.log('closed', db.isClosed);
)",
         0, "closed true\n", {}},
        {"a listener that closes the database during its delivery", R"(
const other = db.objects('Dog').sorted('name');
other.addListener(() => {});
dogs.addListener((c, changes) => {
    if (c.length === 0)
        return addDog('Rex');
    console.log('heard', c.length, changes.insertions.join(','));
    db.close();
});
)",
         0, "heard 1 0\n", {}},
        {"a listener signs out (closes its database) and reads on: each read fails as after the close", R"(
addDog('Rex');
const byName = dogs.sorted('name');
const named = dogs.filtered('name = "Rex"');
const rex = dogs[0];
dogs.addListener((c) => {
    db.close();
    const seen = new Set();
    for (const collection of [c, byName, named]) {
        for (const read of [(x) => x.length, (x) => x[0], (x) => x.filtered('name = "x"'), (x) => x.sorted('name'),
                            (x) => x.snapshot(), (x) => Array.prototype.slice.call(x, 0), (x) => x.indexOf(rex),
                            (x) => Array.from(x)]) {
            try { read(collection); seen.add('no error'); } catch (e) { seen.add(e.message); }
        }
        seen.add('valid ' + collection.isValid());
    }
    try { rex.name; seen.add('no error'); } catch (e) { seen.add(e.message); }
    console.log([...seen].join(' / '));
});
)",
         0, "Access to invalidated Results objects / Cannot access ombix that has been closed. / valid false / "
            "Accessing object of type Dog which has been invalidated or deleted\n", {}},
        {"a sign-out change listener closes the database: the status listener after it is not called", R"(
db.addListener('change', () => db.close());
db.addListener('change', (d) => console.log('status', d.objects('Dog').length));
addDog('Rex');
console.log('closed', db.isClosed);
)",
         0, "closed true\n", {}},
        {"every database closed by the test reset", R"(
dogs.addListener(() => {});
Ombix.clearTestState();
console.log('reset');
)",
         0, "reset\n", {}},
        {"values without text thrown in a write, and in a change listener as the cause, travel unchanged", R"(
const thrown = [Symbol('s'), Object.create(null), {toString() { throw new Error('no text'); }}];
const caught = [];
for (const value of thrown) {
    try {
        db.write(() => { db.create('Dog', {name: 'Rex'}); throw value; });
        caught.push('nothing');
    } catch (e) {
        caught.push(e === value);
    }
}
caught.push(dogs.length);
for (const value of thrown) {
    const listener = () => { throw value; };
    db.addListener('change', listener);
    try {
        addDog('Bo');
        caught.push('nothing');
    } catch (e) {
        caught.push(e.cause === value);
    }
    db.removeListener('change', listener);
}
console.log(caught.join(' '));
db.close();
)",
         0, "true true true 0 true true true\n", {}},
        {"a listener added in the first call of another listener of the same collection gets its first call", R"(
let added = false;
dogs.addListener(() => {
    if (added)
        return;
    added = true;
    dogs.addListener((c, changes) => {
        console.log('first call', c.length, changes.insertions.length);
        dogs.removeAllListeners();
        db.close();
    });
});
)",
         0, "first call 0 0\n", {}},
        {"a listener added in a later call of another listener of the same collection gets its first call", R"(
let calls = 0;
dogs.addListener(() => {
    if (++calls === 1)
        return addDog('Rex');
    if (calls !== 2)
        return;
    dogs.addListener((c, changes) => {
        console.log('first call', c.length, changes.insertions.length);
        dogs.removeAllListeners();
        db.close();
    });
});
)",
         0, "first call 1 0\n", {}},
        {"a timer throws while a collection listener is registered: the shell ends", R"(
dogs.addListener(() => {});
setTimeout(() => { throw new Error('timer broke'); }, 0);
setTimeout(() => console.log('never'), 50);
)",
         1, "", {"Uncaught Error: timer broke"}},
        {"an interval throws in its second call while a collection listener is registered: the shell ends", R"(
dogs.addListener(() => {});
let ticks = 0;
setInterval(() => {
    if (++ticks === 2)
        throw new Error('interval broke');
    console.log('tick', ticks);
}, 1);
)",
         1, "tick 1\n", {"Uncaught Error: interval broke"}},
        {"asking for the schema version of a missing file", R"(
db.close();
console.log(Ombix.schemaVersion('missing.ombix'), Ombix.schemaVersion('dogs.ombix'));
)",
         0, "-1 0\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, because every prelude opens dogs.ombix under the same
        // name and dogs left by an earlier case would change the lengths and indexes. It stays in
        // scope to the end of the iteration, so its contents can be listed after the run.
        ShellTempDir dir;
        // The prelude is made a std::string first since two character pointers cannot be joined
        // with +.
        const BundleRun run =
            ombix::test::run_bundle(OMBIX_SHELL_PATH, dir.path, std::string(prelude) + c.bundle, time_limit_seconds);
        // 124 is the status with which the timeout command reports that it ended a program, so
        // such a failure is labelled as hung and not left as a puzzling number.
        EXPECT_EQ(run.status, c.status) << (run.status == 124 ? "hung\n" : "") << run.err;
        EXPECT_EQ(run.out, c.out) << run.err;
        // A report may be followed by a stack, and two listeners' reports may come in either
        // order, so each text is searched for anywhere in the error output.
        for (const std::string& report : c.reported)
            EXPECT_NE(run.err.find(report), std::string::npos) << run.err;
        if (c.reported.empty()) {
            EXPECT_EQ(run.err, "");
        }
        // Asking about a file creates none of it.
        for (const auto& entry : fs::directory_iterator(dir.path))
            EXPECT_EQ(entry.path().filename().string().rfind("missing", 0), std::string::npos) << entry.path();
    }
}

} // namespace
} // namespace test_shell_listeners
