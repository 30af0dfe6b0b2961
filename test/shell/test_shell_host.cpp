// What the shell gives a bundle besides the database: error reports with their
// place, unhandled promise rejections, timers, a readable console, its usage.

#include "test/support/shell_bundle_util.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

namespace test_shell_host {

using ombix::test::BundleRun;
using ombix::test::ShellTempDir;

// Every call makes its own ShellTempDir, so two bundles run by the same test share no files, and
// the directory object lives until run_bundle has returned the status and both outputs.
BundleRun run(const std::string& bundle)
{
    ShellTempDir dir;
    return ombix::test::run_bundle(OMBIX_SHELL_PATH, dir.path, bundle);
}

// Tests of the command line itself go through here, since run_bundle takes the text of a bundle.
// The arguments are pasted in unquoted and the system's command interpreter splits them at spaces:
// "one two" arrives as two arguments.
BundleRun run_with_arguments(const std::string& arguments)
{
    ShellTempDir dir;
    // The redirections belong to the command after &&, so both text files are opened after the cd
    // and land in the temporary directory. A run that hangs is ended by timeout after 60 seconds
    // and yields status 124, which fails the test instead of blocking it.
    const std::string command = "cd '" + dir.path.string() + "' && timeout 60 " + OMBIX_SHELL_PATH + " " + arguments +
                                " >stdout.txt 2>stderr.txt";
    const int raw = std::system(command.c_str());
    // std::system returns a wait status, not an exit status, and WEXITSTATUS means something only
    // if WIFEXITED holds. Any other ending becomes -1, which no process can exit with, so it
    // cannot be mistaken for an expected status.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ombix::test::read_text_file(dir.path / "stdout.txt"),
            ombix::test::read_text_file(dir.path / "stderr.txt")};
}

TEST(ShellHost, ASyntaxErrorNamesTheBundleLineAndColumn)
{
    const BundleRun r = run("console.log('never');\nconst x = 1;\nlet y = (x +;\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test; it does not scan the rest of the text.
    EXPECT_EQ(r.err.rfind("Uncaught SyntaxError: ", 0), 0u) << r.err;
    // In "let y = (x +;" the unexpected semicolon is the 13th character, counting from 1. The
    // newline in the searched text keeps a column such as 130 from matching.
    EXPECT_NE(r.err.find("/main.jsbundle:3:13\n"), std::string::npos) << r.err;

    // At the end of the script, the place is where the script ends.
    const BundleRun open = run("function f() {\n  return 1;\n");
    // Both lines of this script end in a newline, so the script ends at the start of a third,
    // empty line: 3:1.
    EXPECT_EQ(open.status, 1);
    EXPECT_NE(open.err.find("/main.jsbundle:3:1\n"), std::string::npos) << open.err;
    const BundleRun word = run("let a = 1;\nlet b = a a;\n");
    EXPECT_NE(word.err.find("/main.jsbundle:2:11\n"), std::string::npos) << word.err;
}

TEST(ShellHost, AnUnhandledRejectionIsReportedAndFailsTheRun)
{
    // The first bundle rejects only after an await, and its report must come before the 2-second
    // timer can print. In the second, the rest of the script still runs, as a rejection is judged
    // once the turn is over, when a handler could have been added.
    struct Case {
        const char* bundle;
        int status;
        const char* out;
        const char* err; // what stderr starts with
    } cases[] = {
        {"async function main() { await null; throw new Error('async broke'); }\nmain();\n"
         "setTimeout(() => console.log('not reached'), 2000);\n",
         1, "", "Uncaught Error: async broke\n"},
        {"Promise.reject(new TypeError('rejected'));\nconsole.log('still runs');\n", 1, "still runs\n",
         "Uncaught TypeError: rejected\n"},
        {"Promise.reject(3);\n", 1, "", "Uncaught 3\n"},
        // Handled, even later in the same turn: nothing to report.
        {"const p = Promise.reject(new Error('x'));\np.catch(e => console.log('caught', e.message));\n", 0,
         "caught x\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundle);
        const BundleRun r = run(c.bundle);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // Only the start of the error output is compared, as long as the expected text, because an
        // Error may be followed by its stack.
        EXPECT_EQ(r.err.substr(0, std::string(c.err).size()), c.err) << r.err;
        // An empty expected text is a prefix of everything, so the comparison above would pass
        // whatever was reported. This check makes the handled case demand silence.
        if (!*c.err) {
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(ShellHost, TimersRunInOrderOnTheJavaScriptThreadAndKeepTheShellAlive)
{
    // The ticks are filtered out and printed on their own line because their order against the 20
    // ms timer depends on the machine: the third tick is due at about 15 ms, close enough to swap.
    // The last timer waits 150 ms to leave ample room for both. Clearing an unknown id, no id or a
    // string must not throw, or the script would stop there.
    const BundleRun r = run(R"(
const order = [];
setTimeout(() => order.push('20ms'), 20);
setTimeout((a, b) => order.push('0ms ' + a + b), 0, 'x', 'y');
setTimeout(() => order.push('0ms second'));
const cancelled = setTimeout(() => order.push('cancelled'), 10);
clearTimeout(cancelled);
clearTimeout(12345); clearTimeout(); clearInterval('x');
let ticks = 0;
const interval = setInterval(() => {
    order.push('tick ' + ++ticks);
    if (ticks === 3)
        clearInterval(interval);
}, 5);
Promise.resolve().then(() => order.push('microtask'));
// Nothing else keeps the shell running: this timer must.
setTimeout(() => {
    console.log(order.filter(e => !e.startsWith('tick')).join(', '));
    console.log(order.filter(e => e.startsWith('tick')).join(', '));
    console.log(typeof interval, interval > 0, cancelled !== interval);
}, 150);
)");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The promise job runs when the script ends, before any timer. The two timers without a wait
    // follow in the order they were set, a missing delay counting as 0, and 'x' and 'y' reach the
    // callback as its arguments, giving "0ms xy". The cancelled timer leaves no trace.
    EXPECT_EQ(r.out, "microtask, 0ms xy, 0ms second, 20ms\ntick 1, tick 2, tick 3\nnumber true true\n");
}

TEST(ShellHost, ATimerThatThrowsEndsTheShell)
{
    // The third call is refused while the script is still running, before any timer can fire. That
    // is why the report names the callback and not 'timer broke', and why a second bundle without
    // that call is needed to see a timer throw.
    const BundleRun r = run("setTimeout(() => { throw new Error('timer broke'); }, 0);\n"
                            "setTimeout(() => console.log('later timer ran'), 30);\n"
                            "setTimeout('not a function', 0);\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Text to evaluate is not taken in place of a function.
    EXPECT_EQ(r.err.rfind("Uncaught Error: callback must be of type 'function'", 0), 0u) << r.err;

    // Neither a later timer nor one due in the same turn runs after the throw.
    const BundleRun second = run("setTimeout(() => { throw new Error('timer broke'); }, 0);\n"
                                 "setTimeout(() => console.log('same turn ran'), 0);\n"
                                 "setTimeout(() => console.log('later timer ran'), 30);\n");
    // Empty output covers both remaining timers: the one with the same delay of 0 and the one due
    // 30 ms later.
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err.rfind("Uncaught Error: timer broke\n", 0), 0u) << second.err;
}

// Another process migrating the file to a property type this run cannot
// follow ends the run at once, told as a local file's cause: the run used to
// report it, then go on to its timers as if nothing had failed.
TEST(ShellHost, AnotherProcessRetypingAPropertyEndsTheRunAtOnce)
{
    // Each process works in its own folder and reaches the common file one level up, as
    // ../shared.ombix. The directory is declared before the future: the future is destroyed first
    // and its destructor waits for the thread, so the path stays valid while the thread uses it.
    ShellTempDir dir;
    std::filesystem::create_directories(dir.path / "holder");
    std::filesystem::create_directories(dir.path / "migrator");
    // The holder marks that it has the file open by making a second file,
    // from its listener's first call; its timer would end it much later.
    auto holder = std::async(std::launch::async, [&] {
        // run_bundle returns only when the shell has ended, so the holder needs a thread of its
        // own to stay open while the migrator runs.
        return ombix::test::run_bundle(OMBIX_SHELL_PATH, dir.path / "holder", R"(
const Task = {name: 'Task', properties: {title: 'string'}};
const db = new Ombix({path: '../shared.ombix', schema: [Task]});
db.write(() => db.create('Task', {title: 'kept'}));
db.objects('Task').addListener(() => new Ombix({path: 'ready.ombix', schema: [Task]}).close());
setTimeout(() => console.log('timer ran'), 30000);
)");
    });
    // Waits until the holder has the file open. The second condition doubles as the pause between
    // looks, 10 ms each, and ends the loop if the holder finishes early, so a holder that fails
    // before making the file cannot hang the test.
    while (!std::filesystem::exists(dir.path / "holder" / "ready.ombix") &&
           holder.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout) {
    }
    // The holder gives no schemaVersion, so version 1 is a step up and the retyped property is
    // accepted as a migration. The call returns after the migrator has ended, so its commit is in
    // the file before the holder's result is collected.
    const BundleRun migrator = ombix::test::run_bundle(OMBIX_SHELL_PATH, dir.path / "migrator", R"(
const Task = {name: 'Task', properties: {title: 'int'}};
new Ombix({path: '../shared.ombix', schema: [Task], schemaVersion: 1}).close();
)");
    EXPECT_EQ(migrator.status, 0) << migrator.err;
    // Blocks until the holder's shell has ended. A future hands out its result once, so everything
    // checked below comes from this copy.
    const BundleRun r = holder.get();
    EXPECT_EQ(r.status, 1);
    // Had the run gone on to its timer, "timer ran" would be here after 30 seconds.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Uncaught Unsupported schema changes were made to this file by another process or handle (a "
                     "migration to a new schema version) while this one had it open.\n"
                     "- Property 'Task.title' has been changed from 'string' to 'int'.\n");
}

// Other app versions adding, then dropping, a type and a property this run's
// schema does not have leave the run going: its objects read, and its
// listener hears the next commit. It used to end with status 1 and a
// generic schema mismatch.
TEST(ShellHost, AnotherProcessDroppingWhatTheBundleLacksLetsTheRunGoOn)
{
    ShellTempDir dir;
    // The four processes run from separate folders, so only the file named ../shared.ombix is
    // common to them.
    for (const char* folder : {"holder", "newer", "newest", "writer"})
        std::filesystem::create_directories(dir.path / folder);
    auto holder = std::async(std::launch::async, [&] {
        // The first listener call sees one task and makes ready.ombix; calls before the second
        // task exists take the same path. With two tasks it prints and calls shell.exit(0), which
        // ends the run without waiting for the 30-second timer. The object read before the
        // migrations, first, is used again then to show that it survived them.
        return ombix::test::run_bundle(OMBIX_SHELL_PATH, dir.path / "holder", R"(
const Task = {name: 'Task', properties: {title: 'string'}};
const db = new Ombix({path: '../shared.ombix', schema: [Task]});
db.write(() => db.create('Task', {title: 'kept'}));
const tasks = db.objects('Task');
const first = tasks[0];
tasks.addListener((list, changes) => {
    if (list.length < 2) {
        new Ombix({path: 'ready.ombix', schema: [Task]}).close();
        return;
    }
    console.log(first.title, Array.from(list, task => task.title).join(), changes.insertions.join());
    shell.exit(0);
});
setTimeout(() => console.log('timer ran'), 30000);
)");
    });
    // The migrations must not start before the holder has its first results, and the wait also
    // ends if the holder dies early.
    while (!std::filesystem::exists(dir.path / "holder" / "ready.ombix") &&
           holder.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout) {
    }
    // Version 1 adds Task.priority and the type Note, neither of which the holder's schema lists.
    const BundleRun newer = ombix::test::run_bundle(OMBIX_SHELL_PATH, dir.path / "newer", R"(
const Task = {name: 'Task', properties: {title: 'string', priority: 'int'}};
const Note = {name: 'Note', properties: {text: 'string', pinned: 'bool'}};
new Ombix({path: '../shared.ombix', schema: [Task, Note], schemaVersion: 1}).close();
)");
    EXPECT_EQ(newer.status, 0) << newer.err;
    // Version 2 leaves out Task.priority and Note.pinned, so columns that appeared while the
    // holder had the file open now disappear under it.
    const BundleRun newest = ombix::test::run_bundle(OMBIX_SHELL_PATH, dir.path / "newest", R"(
const Task = {name: 'Task', properties: {title: 'string'}};
const Note = {name: 'Note', properties: {text: 'string'}};
new Ombix({path: '../shared.ombix', schema: [Task, Note], schemaVersion: 2}).close();
)");
    EXPECT_EQ(newest.status, 0) << newest.err;
    // Opens at the version the file already has, so nothing migrates here. Its commit brings the
    // list to two tasks, which is what the holder's listener waits for.
    const BundleRun writer = ombix::test::run_bundle(OMBIX_SHELL_PATH, dir.path / "writer", R"(
const Task = {name: 'Task', properties: {title: 'string'}};
const db = new Ombix({path: '../shared.ombix', schema: [Task], schemaVersion: 2});
db.write(() => db.create('Task', {title: 'second'}));
db.close();
)");
    EXPECT_EQ(writer.status, 0) << writer.err;
    const BundleRun r = holder.get();
    EXPECT_EQ(r.err, "");
    // The three parts are the title of the object held since before the migrations, the titles of
    // the whole list, and the index of the inserted task: 1, after 'kept' at 0.
    EXPECT_EQ(r.out, "kept kept,second 1\n");
    EXPECT_EQ(r.status, 0);
}

TEST(ShellHost, ADelayThatIsNoNumberCountsAsZero)
{
    // Each listed delay turns into NaN as a number; [1, 2], for one, becomes the text '1,2' first.
    // The interval clears itself in its first call, so it is recorded once, and the 50 ms timer
    // prints after the others are done.
    const BundleRun r = run(R"(
const ran = [];
for (const [name, delay] of [['undefined', undefined], ['NaN', NaN], ['abc', 'abc'], ['{}', {}], ['[1, 2]', [1, 2]]])
    setTimeout(() => ran.push(name), delay);
const interval = setInterval(() => { ran.push('interval'); clearInterval(interval); }, undefined);
// What the conversion throws reaches the caller, and no timer is set.
try {
    setTimeout(() => ran.push('never'), {valueOf() { throw new Error('no delay'); }});
} catch (e) {
    ran.push(e.message);
}
setTimeout(() => console.log(ran.join(', ')), 50);
)");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // 'no delay' comes first because the conversion throws inside the setTimeout call, while the
    // script is still running. The timers follow in the order they were set, which shows that they
    // share one delay.
    EXPECT_EQ(r.out, "no delay, undefined, NaN, abc, {}, [1, 2], interval\n");
}

TEST(ShellHost, NothingOfTheBundleRunsAfterShellExit)
{
    // The exit must not behave like a JavaScript exception: neither catch nor finally may run, and
    // neither may a promise job already queued or a second timer due in the same turn.
    struct Case {
        const char* bundle;
        int status;
        const char* out;
    } cases[] = {
        {"setTimeout(() => { console.log('first'); shell.exit(5); }, 0);\n"
         "setTimeout(() => console.log('second'), 0);\n",
         5, "first\n"},
        {"try { shell.exit(6); } catch (e) { console.log('caught'); } finally { console.log('finally'); }\n"
         "console.log('after');\n",
         6, ""},
        {"Promise.resolve().then(() => console.log('job'));\nshell.exit(7);\n", 7, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundle);
        const BundleRun r = run(c.bundle);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // The stop must not be reported as an uncaught error either.
        EXPECT_EQ(r.err, "");
    }
}

TEST(ShellHost, ShellExitRefusesAStatusOutsideWhatTheParentSees)
{
    // A parent process sees only the low 8 bits of a status, so 256 would look like 0, a success.
    // 1e10 and -2147483649 lie outside a 32-bit int, so they must be refused before any narrowing.
    // The final call gives the run a status of its own, reached only if each refusal was caught.
    const BundleRun r = run(R"(
for (const status of [256, 512, -1, -0.5, 1e10, -2147483649, NaN, Infinity]) {
    try {
        shell.exit(status);
    } catch (e) {
        console.log(e.message);
    }
}
shell.exit(255.9);
)");
    // The fraction is cut, not rounded: 255.9 ends with 255, and 0.5 below ends with 0. Yet -0.5
    // is refused, so the range is judged on the number as given, before the cut.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
    // NaN fails earlier, in the conversion to a number, hence its different message. Infinity
    // passes that step and is stopped by the range.
    EXPECT_EQ(r.out, "status must lie between 0 and 255, got (256)\n"
                     "status must lie between 0 and 255, got (512)\n"
                     "status must lie between 0 and 255, got (-1)\n"
                     "status must lie between 0 and 255, got (-0.5)\n"
                     "status must lie between 0 and 255, got (10000000000)\n"
                     "status must lie between 0 and 255, got (-2147483649)\n"
                     "Value 'NaN' not convertible to a number.\n"
                     "status must lie between 0 and 255, got (Infinity)\n");
    EXPECT_EQ(run("shell.exit(0.5);").status, 0);
}

TEST(ShellHost, AnUncaughtValueOtherThanAnErrorPrintsAsTheConsoleShowsIt)
{
    // An object without a prototype has no toString, and a symbol refuses implicit conversion to
    // text, so simply joining the value to "Uncaught " would throw again. A string thrown by
    // itself prints bare, while one inside an array or object is quoted.
    struct Case {
        const char* bundle;
        const char* err;
    } cases[] = {
        {"throw {code: 3, text: 'broke', inner: {deeper: {deepest: 1}}};",
         "Uncaught { code: 3, text: 'broke', inner: { deeper: [Object] } }\n"},
        {"throw [1, 'two'];", "Uncaught [ 1, 'two' ]\n"},
        {"throw Object.create(null);", "Uncaught {}\n"},
        {"throw Symbol('s');", "Uncaught Symbol(s)\n"},
        {"throw 'text';", "Uncaught text\n"},
        {"setTimeout(() => { throw {from: 'timer'}; }, 0);", "Uncaught { from: 'timer' }\n"},
        {"Promise.reject({from: 'promise'});", "Uncaught { from: 'promise' }\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundle);
        const BundleRun r = run(c.bundle);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // These values carry no stack, so the whole error output can be compared, not just its
        // start.
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(ShellHost, ShellExitEndsTheRunWithPendingTimers)
{
    const BundleRun r = run("setInterval(() => console.log('tick'), 1);\n"
                            "setTimeout(() => shell.exit(4), 30);\n");
    // The interval would run forever, so status 4 shows that shell.exit ended it. How many ticks
    // fit into 30 ms varies, hence the search for at least one.
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.out.find("tick\n"), std::string::npos);
}

TEST(ShellHost, ConsoleLogPrintsValuesReadably)
{
    struct Case {
        // Pasted between the parentheses of console.log, so it may be a list of several arguments,
        // and it may use dogs, ada and gone from the bundle's setup.
        const char* expression;
        const char* printed;
    } cases[] = {
        {"'plain text', 3, -0, true, null, undefined", "plain text 3 -0 true null undefined"},
        {"[1, 'two', [3, [4, [5]]], {}]", "[ 1, 'two', [ 3, [Array] ], {} ]"},
        {"{a: 1, 'b c': 'it\\'s', nested: {deeper: {deepest: 1}}, f: function named() {}}",
         "{ a: 1, 'b c': 'it\\'s', nested: { deeper: [Object] }, f: [Function: named] }"},
        {"(() => { const o = {name: 'loop'}; o.self = o; return o; })()", "{ name: 'loop', self: [Circular] }"},
        {"new Date(Date.UTC(2020, 0, 2, 3, 4, 5)), new Date(NaN)", "2020-01-02T03:04:05.000Z Invalid Date"},
        {"new (class Point { constructor() { this.x = 1; } })()", "Point { x: 1 }"},
        {"{e: new RangeError('inner')}", "{ e: [RangeError: inner] }"},
        {"new Uint8Array([1, 2])", "[ 1, 2 ]"},
        {"dogs[0]", "Dog { name: 'Rex', age: 3, owner: Person { name: 'Ada', dogs: [List(2)] } }"},
        {"ada.dogs", "List(2) [ Dog { name: 'Rex', age: 3, owner: [Person] }, Dog { name: 'Bo', age: 5, owner: [Person] } ]"},
        {"dogs", "Results(7) [ Dog { name: 'Rex', age: 3, owner: [Person] }, Dog { name: 'Bo', age: 5, owner: [Person] }, "
                 "Dog { name: 'd0', age: 0, owner: null }, Dog { name: 'd1', age: 1, owner: null }, "
                 "Dog { name: 'd2', age: 2, owner: null }, ... 2 more ]"},
        {"dogs.filtered('age > 100')", "Results(0) []"},
        {"gone", "[Dog, deleted or closed]"},
    };
    // Rex, Bo and d0 to d4 make the seven dogs that "Results(7)" counts: five are printed, then
    // "... 2 more". Rex and Ada refer to each other, which tests the depth limit: dogs[0] shows
    // its owner but shortens her list to [List(2)], and inside a list the owner is already
    // [Person].
    std::string bundle = R"(
const Dog = {name: 'Dog', properties: {name: 'string', age: 'int', owner: 'Person'}};
const Person = {name: 'Person', properties: {name: 'string', dogs: 'Dog[]'}};
const db = new Ombix({path: 'console.ombix', schema: [Dog, Person]});
let ada, gone;
db.write(() => {
    ada = db.create('Person', {name: 'Ada'});
    ada.dogs.push({name: 'Rex', age: 3, owner: ada}, {name: 'Bo', age: 5, owner: ada});
    for (let i = 0; i < 5; ++i)
        db.create('Dog', {name: 'd' + i, age: i});
    gone = db.create('Dog', {name: 'gone', age: 9});
});
db.write(() => db.delete(gone));
const dogs = db.objects('Dog');
)";
    std::string expected;
    for (const Case& c : cases) {
        // All the expressions run in one bundle against one database. Each adds one line to the
        // bundle and one to the expected text, so both stay in the same order.
        bundle += "console.log(" + std::string(c.expression) + ");\n";
        expected += std::string(c.printed) + "\n";
    }
    // Closing comes last because the lines before it read live objects. The console.error line
    // must show up only in the error output.
    bundle += "console.error({to: 'stderr'}, 'as text');\ndb.close();\n";
    const BundleRun r = run(bundle);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "{ to: 'stderr' } as text\n");
}

TEST(ShellHost, UsageOnHelpAndOnTooManyArguments)
{
    // Help that was asked for is a success and goes to standard output.
    BundleRun r = run_with_arguments("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char* part : {"usage: ", "[resource-directory]", "main.jsbundle", "setTimeout", "shell.exit"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;

    // The usage takes one optional directory, so a second argument is an error: status 2, with the
    // usage on standard error and nothing on standard output.
    r = run_with_arguments("one two");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("usage: ", 0), 0u) << r.err;
}

} // namespace test_shell_host
