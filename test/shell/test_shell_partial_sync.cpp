// Query subscriptions of a partially synchronised database from the shell's
// JavaScript. The file's server is out of reach, so the bundles write the
// server's part of a "__ResultSets" row (its status and error text) themselves
// in write transactions, and watch the subscriptions' states follow.

#include "test/support/shell_bundle_util.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace test_shell_partial_sync {
namespace {

using ombix::test::BundleRun;
using ombix::test::ShellTempDir;
using ombix::test::TestServerProcess;

// Defines the types, a user whose tokens are "token", the partial sync
// configuration `sync` of `url` and `settled(subscription, ...states)`: a
// promise of the first of `states` the subscription's listener hears.
std::string common(const std::string& url)
{
    // `url` is spliced between single quotes, so it must hold no quote of its own. `settled` does
    // not read `subscription.state`: it resolves from a listener call alone, so a state that is
    // not named leaves the promise pending. The listener removes itself before it resolves, which
    // makes each wait good for one state.
    return "const url = '" + url + "';" + R"(
Ombix.Sync.setLogLevel('off');
const Person = {name: 'Person', properties: {name: 'string', age: 'int'}};
const Dog = {name: 'Dog', properties: {name: 'string', age: 'int'}};
// The columns the device and the server share; each subscribed type adds its
// "_matches" list, which the bundles never touch.
const ResultSets = {name: '__ResultSets', properties: {query: 'string', matches_property: 'string', status: 'int',
    error_message: 'string', query_parse_counter: 'int', name: {type: 'string', indexed: true}}};
const user = Ombix.Sync.User.createUser('http://127.0.0.1:1/auth', 'alice', 'refresh');
Ombix.Sync.User._refreshAccessToken = function(u, path, serverUrl) {
    u._sessionForOnDiskPath(path)._refreshAccessToken('token', serverUrl, 'people');
};
const sync = {user, url, partial: true};
function settled(subscription, ...states) {
    return new Promise(resolve => {
        const listener = (s, state) => {
            if (states.includes(state)) {
                s.removeListener(listener);
                resolve(state);
            }
        };
        subscription.addListener(listener);
    });
}
)";
}

// Opens `db`, a partially synchronised database of persons and dogs whose
// server refuses connections, with helpers for its registration rows.
const char* const local_database = R"(
// The first open makes the file with its result-set table; the schema that
// names the table to read and write its rows comes once it exists.
const first = new Ombix({schema: [Person, Dog], sync});
first.write(() => [20, 35, 50].forEach(age => first.create('Person', {name: 'p' + age, age})));
first.close();
const db = new Ombix({schema: [Person, Dog, ResultSets], sync});
const people = db.objects('Person');
const rowsNamed = name => db.objects('__ResultSets').filtered('name == $0', name);
// What the server writes back into a registration row.
function serverWrites(name, status, error) {
    db.write(() => {
        const row = rowsNamed(name)[0];
        row.status = status;
        row.error_message = error;
    });
}
function run(test) {
    test().catch(e => console.log('failed:', e.message)).then(() => db.close());
}
)";

// The three texts form one script and their order matters: `local_database` uses the `Person`,
// `Dog`, `ResultSets` and `sync` constants of `common`, and `body` uses `db`, `people` and the
// helpers. The body has to close `db` itself, directly or through `run`.
BundleRun run_bundle(const ShellTempDir& dir, const std::string& body)
{
    // The call must stay qualified: a plain `run_bundle` would find the two-parameter function
    // being defined here.
    return ombix::test::run_bundle(OMBIX_SHELL_PATH, dir.path,
                                   common("ombix://127.0.0.1:1/people") + local_database + body);
}

// The main listener drives this test like a state machine. Hearing 0 (registered) makes it write
// status 1 into the row, hearing 1 makes it write -1 with an error text, hearing -1 makes it
// unsubscribe, and hearing 3 (removed) closes the database. A state that never arrives therefore
// stops the chain, and the lines after it are missing from the output.
TEST(ShellPartialSync, StatesFollowTheRegistrationAndTheServersRowAndListenersStopOnceRemoved)
{
    ShellTempDir dir;
    // `calls` is raised before repeated states are filtered out, because `twice` counts those
    // repeats too. Both registrations of `twice` precede the main listener, so on that listener's
    // n-th call `twiceCalls` should be 2n, for example 4 on the second call. `heard` starts with
    // the initial state 2, so a first call that still reports 2 is skipped as a repeat.
    const BundleRun r = run_bundle(dir, R"(
const subscription = people.filtered('age > 30').subscribe('adults');
console.log('made', subscription.state, subscription.error);
// Each state once, in the order heard; `twice` is registered two times and
// removed with one call.
const heard = [subscription.state];
let calls = 0, twiceCalls = 0, twiceCallsAtRemoval = -1;
const twice = () => ++twiceCalls;
subscription.addListener(twice);
subscription.addListener(twice);
subscription.addListener(function(s, state) {
    ++calls;
    if (this !== subscription || s !== subscription || state !== subscription.state)
        console.log('wrong arguments');
    // A removed row can be heard of before the removal itself, which reads
    // as registering again for that moment.
    if (state === heard[heard.length - 1] || (state === 2 && heard.includes(-1)))
        return;
    heard.push(state);
    if (state === 0) {
        console.log('registered', rowsNamed('adults')[0].query, subscription.error);
        serverWrites('adults', 1, '');
    } else if (state === 1) {
        subscription.removeListener(twice);
        twiceCallsAtRemoval = twiceCalls;
        console.log('twice per change', twiceCalls === 2 * calls);
        serverWrites('adults', -1, 'bad query');
    } else if (state === -1) {
        console.log('rejected', subscription.error);
        subscription.unsubscribe();
    } else if (state === 3) {
        console.log('removed', rowsNamed('adults').length, subscription.error);
        console.log('heard', heard.join(' '), 'after removal', twiceCalls - twiceCallsAtRemoval);
        subscription.removeAllListeners();
        subscription.removeAllListeners();
        db.close();
    }
});
)");
    EXPECT_EQ(r.status, 0) << r.err;
    // The two spaces after "age > 30" are intended: the stored query text ends in a space, and
    // `console.log` puts another between its arguments. The error reads undefined again after the
    // removal, although it was "bad query" one state earlier.
    EXPECT_EQ(r.out, "made 2 undefined\n"
                     "registered age > 30  undefined\n"
                     "twice per change true\n"
                     "rejected bad query\n"
                     "removed 0 undefined\n"
                     "heard 2 0 1 -1 3 after removal 0\n")
        << r.err;
}

// A name belongs to the first subscription that registers it, and a later one with another query
// or result type fails with -1 without touching that row. The cases then unsubscribe in different
// phases: after a failure, while registering, while a registration that will fail is under way,
// and once registered. The row counts show whose row went.
TEST(ShellPartialSync, NameClashesFailWithTheirMessagesAndUnsubscribingWorksInEveryPhase)
{
    ShellTempDir dir;
    // The second clash uses the same query text as `adults` on another type, so its message has to
    // come from the type check and not from the query check. Both clashes and both unnamed
    // subscriptions start together but are awaited in turn, so the later one may have settled
    // before `settled` adds its listener. The wait counts on that listener still being told the
    // state.
    const BundleRun r = run_bundle(dir, R"(
run(async () => {
    const adults = people.filtered('age > 30').subscribe('adults');
    console.log('adults', await settled(adults, 0, -1));

    const clashes = [people.filtered('age > 40').subscribe('adults'),
                     db.objects('Dog').filtered('age > 30').subscribe('adults')];
    for (const clash of clashes)
        console.log(await settled(clash, 0, -1), clash.error);
    // Removing a failed subscription removes nothing of the one that holds the name.
    clashes[0].unsubscribe();
    console.log('failed one', await settled(clashes[0], 3), rowsNamed('adults').length, adults.state);

    // Without a name, the same query twice is one row.
    const unnamed = [people.filtered('age > 30').subscribe(), people.filtered('age > 30').subscribe()];
    for (const subscription of unnamed)
        await settled(subscription, 0);
    console.log('unnamed', rowsNamed('[Person] age > 30 ').length, db.objects('__ResultSets').length);

    // Removed once its registration has ended.
    const kids = people.filtered('age < 10').subscribe('kids');
    kids.unsubscribe();
    console.log('while registering', kids.state, await settled(kids, 3), rowsNamed('kids').length);
    const clash = people.filtered('age > 50').subscribe('adults');
    clash.unsubscribe();
    console.log('failing while registering', await settled(clash, 3), rowsNamed('adults').length);

    adults.unsubscribe();
    console.log('registered one', await settled(adults, 3), rowsNamed('adults').length);
});
)");
    EXPECT_EQ(r.status, 0) << r.err;
    // "failed one 3 1 0" reads: the failed subscription is removed, one "adults" row remains, and
    // the state of `adults` is still 0. "unnamed 1 2" is one row for the two unnamed subscriptions
    // and two rows in all, the other being "adults", so the clashes added none. "while registering
    // 2 3 0" shows that `unsubscribe` leaves the state at 2 until the registration has ended.
    EXPECT_EQ(r.out, "adults 0\n"
                     "-1 An existing subscription exists with the same name, but a different query "
                     "('age > 30 ' vs 'age > 40 ').\n"
                     "-1 An existing subscription exists with the same name, but a different result type "
                     "('Person_matches' vs 'Dog_matches').\n"
                     "failed one 3 1 0\n"
                     "unnamed 1 2\n"
                     "while registering 2 3 0\n"
                     "failing while registering 3 1\n"
                     "registered one 3 0\n")
        << r.err;
}

TEST(ShellPartialSync, MembersCheckTheirArgumentsAndOnlyAPartiallySyncedOmbixSubscribes)
{
    ShellTempDir dir;
    // The final wait names 3 as well as 0, so an `unsubscribe(1)` that took effect despite its bad
    // argument would print a different line instead of leaving the promise pending. `listener` is
    // never added, which makes the last two cases removals with nothing to remove.
    const BundleRun r = run_bundle(dir, R"(
function thrown(f) {
    try {
        f();
        return 'nothing thrown';
    } catch (e) {
        return e.message;
    }
}
run(async () => {
    const local = new Ombix({path: 'local.ombix', schema: [Person]});
    const full = new Ombix({schema: [Person], sync: {user, url: 'ombix://127.0.0.1:1/full'}});
    const subscription = people.subscribe('everyone');
    const listener = () => {};
    const cases = [
        () => local.objects('Person').subscribe(),
        () => full.objects('Person').subscribe('everyone'),
        () => people.subscribe(5),
        () => people.subscribe(undefined),
        () => people.subscribe('a', 'b'),
        () => subscription.addListener(),
        () => subscription.addListener(listener, listener),
        () => subscription.removeListener({}),
        () => subscription.removeAllListeners(1),
        () => subscription.unsubscribe(1),
        () => { subscription.state = 3; },
        () => { subscription.error = 'x'; },
        () => subscription.removeListener(listener),
        () => subscription.removeAllListeners(),
    ];
    for (const f of cases)
        console.log(thrown(f));
    local.close();
    full.close();
    // The refused unsubscribe removed nothing.
    console.log(await settled(subscription, 0, 3), rowsNamed('everyone').length);
});
)");
    EXPECT_EQ(r.status, 0) << r.err;
    // There is one line for each entry of `cases`, in the same order, so a new case needs its line
    // at the same place here. An explicit `undefined` is refused as a name, while leaving the
    // argument out, as the unnamed subscriptions of the test before do, is accepted.
    EXPECT_EQ(r.out, "A partial sync query can only be registered in a partially synced Ombix\n"
                     "A partial sync query can only be registered in a partially synced Ombix\n"
                     "JS value must be of type 'string', got (5)\n"
                     "JS value must be of type 'string', got (undefined)\n"
                     "Invalid arguments: at most 1 expected, but 2 supplied.\n"
                     "JS value must be of type 'function', got (undefined)\n"
                     "Invalid arguments: at most 1 expected, but 2 supplied.\n"
                     "JS value must be of type 'function', got ([object Object])\n"
                     "Invalid arguments: at most 0 expected, but 1 supplied.\n"
                     "Invalid arguments: at most 0 expected, but 1 supplied.\n"
                     "Cannot assign to read only property 'state'\n"
                     "Cannot assign to read only property 'error'\n"
                     "nothing thrown\n"
                     "nothing thrown\n"
                     "0 1\n")
        << r.err;
}

// A database closed while its subscriptions still keep something going (a
// listener, or a removal waiting for the registration to end): the close ends
// them, as it ends collection listeners, and the shell ends by itself.
TEST(ShellPartialSync, ClosingTheDatabaseEndsWhatItsSubscriptionsKeepGoing)
{
    // Each body prints "heard" exactly once if the close works, so one expected output serves them
    // all. In the first, a listener call after the close would print the word a second time. None
    // of them removes its listener, since the close alone has to end it.
    const std::pair<const char*, const char*> cases[] = {
        {"closed by the listener", R"(
const subscription = people.subscribe('adults');
subscription.addListener(() => { console.log('heard'); db.close(); });
)"},
        {"closed from a timer", R"(
people.subscribe('adults').addListener(() => {});
setTimeout(() => { console.log('heard'); db.close(); }, 0);
)"},
        {"closed right after unsubscribing while registering", R"(
const subscription = people.subscribe('adults');
subscription.unsubscribe();
console.log('heard');
db.close();
)"},
    };
    // Each case gets a directory of its own, so the bundle's first open makes a new file and no
    // registration row is left over from the case before.
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        ShellTempDir dir;
        // This goes past the local `run_bundle` to pass a limit of 20, because the failure to
        // catch here is a shell that never ends. Status 124 is then reported as "hung".
        const BundleRun r = ombix::test::run_bundle(OMBIX_SHELL_PATH, dir.path,
                                                    common("ombix://127.0.0.1:1/people") + local_database + body, 20);
        EXPECT_EQ(r.status, 0) << (r.status == 124 ? "hung\n" : "") << r.err;
        EXPECT_EQ(r.out, "heard\n") << r.err;
    }
}

// A subscription listener that throws is reported as a collection listener
// is: the other listener still hears the state, and the bundle's own close
// runs, where the first throw used to end the run.
TEST(ShellPartialSync, AThrowingSubscriptionListenerIsReportedAndTheRunGoesOn)
{
    ShellTempDir dir;
    // The throwing listener is added first, so the second one hears state 0 only if the throw does
    // not cut the round of calls short. The second listener then removes both and closes the
    // database, which lets the run end by itself.
    const BundleRun r = run_bundle(dir, R"(
const subscription = people.subscribe('adults');
subscription.addListener(() => { throw new Error('listener broke'); });
subscription.addListener((s, state) => {
    if (state !== 0)
        return;
    subscription.removeAllListeners();
    console.log('heard', state);
    db.close();
    console.log('closed', db.isClosed);
});
)");
    // The bundle reaches its end, yet the status is 1: the reported error still marks the run as
    // failed.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "heard 0\nclosed true\n") << r.err;
    // The text is searched for, not compared whole, because the throwing listener can be called
    // for more than one state before it is removed.
    EXPECT_NE(r.err.find("Uncaught Error: listener broke\n"), std::string::npos) << r.err;
}

// A subscription removed from inside a write of its own handle, still
// registering or registered, and from its listener on a phase change while the
// handle writes every 3 ms, whether the listener's call comes inside a write or
// between two: each is removed, its row gone.
TEST(ShellPartialSync, UnsubscribeInsideAWriteRemovesTheSubscription)
{
    ShellTempDir dir;
    // `asked` limits the busy case to one `unsubscribe`, made at the first state other than 2. The
    // writes create dogs, so they keep the handle busy without changing what the query on persons
    // matches. The interval has to be cleared before the function returns, because `run` closes
    // `db` next and a later tick would write to a closed database.
    const BundleRun r = run_bundle(dir, R"(
run(async () => {
    const pending = people.filtered('age > 40').subscribe('pending');
    db.write(() => pending.unsubscribe());
    console.log('pending', await settled(pending, 3), rowsNamed('pending').length);
    const done = people.filtered('age > 30').subscribe('done');
    await settled(done, 0, 1, -1);
    db.write(() => done.unsubscribe());
    console.log('done', await settled(done, 3), rowsNamed('done').length);

    const busy = people.filtered('age > 20').subscribe('busy');
    let asked = false;
    busy.addListener((s, state) => {
        if (state !== 2 && !asked) {
            asked = true;
            s.unsubscribe();
        }
    });
    const writes = setInterval(() => db.write(() => db.create('Dog', {name: 'Rex', age: 1})), 3);
    const state = await settled(busy, 3);
    clearInterval(writes);
    busy.removeAllListeners();
    console.log('busy', state, rowsNamed('busy').length);
});
)");
    EXPECT_EQ(r.status, 0) << (r.status == 124 ? "hung\n" : "") << r.err;
    EXPECT_EQ(r.out, "pending 3 0\ndone 3 0\nbusy 3 0\n") << r.err;
}

#ifdef OMBIX_SYNC_TEST_SERVER_PATH

// Here a real server answers the registrations, so states 1 and -1 come from it and not from
// `serverWrites`. A writer uploads the full file first, and then a reader with a partial
// configuration subscribes to the same URL.
TEST(ShellPartialSync, ASubscriberReceivesExactlyTheMatchesAndHearsTheServersAnswers)
{
    ShellTempDir root;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server is started with its path. The line must equal the token that `common`
    // hands to the session.
    std::ofstream(root.path / "tokens") << "token\n";
    TestServerProcess server(OMBIX_SYNC_TEST_SERVER_PATH, root.path / "tokens");
    ASSERT_NE(server.port(), 0u);
    const std::string url = "ombix://127.0.0.1:" + std::to_string(server.port()) + "/people";
    // Both bundles open their database without a path, so separate directories keep the reader
    // from opening the writer's file and finding the persons there.
    for (const char* dir : {"writer", "reader"})
        std::filesystem::create_directories(root.path / dir);

    // The full file, uploaded before the reader subscribes.
    const BundleRun wrote = ombix::test::run_bundle(OMBIX_SHELL_PATH, root.path / "writer", common(url) + R"(
const db = new Ombix({schema: [Person], sync: {user, url}});
db.write(() => [20, 35, 50, 65].forEach(age => db.create('Person', {name: 'p' + age, age})));
db.syncSession.addProgressNotification('upload', 'forCurrentlyOutstandingWork', (transferred, transferable) => {
    if (transferred >= transferable)
        db.close();
});
)");
    // The reader's expectations mean nothing without the uploaded persons, so a failed writer ends
    // the test here.
    ASSERT_EQ(wrote.status, 0) << wrote.err;

    const BundleRun read = ombix::test::run_bundle(OMBIX_SHELL_PATH, root.path / "reader", common(url) + R"(
const db = new Ombix({schema: [Person, Dog], sync});
const people = db.objects('Person');
(async () => {
    const adults = people.filtered('age > 30').subscribe('adults');
    const heard = [];
    adults.addListener((s, state) => heard.push(state));
    await settled(adults, 1, -1);
    console.log('adults', adults.error, Array.from(people.sorted('age'), p => p.name).join());
    // The server's copy of the full file has no dogs to look through.
    const dogs = db.objects('Dog').subscribe();
    console.log('dogs', await settled(dogs, 1, -1), dogs.error);
    adults.removeAllListeners();
    console.log('last heard', heard[heard.length - 1]);
})().catch(e => console.log('failed:', e.message)).then(() => db.close());
)");
    EXPECT_EQ(read.status, 0) << read.err;
    // `people` is printed unfiltered, so the absence of p20 shows that the person aged 20 was
    // never sent, not merely hidden by the query. "last heard 1" shows that the failure of the
    // dogs' subscription did not reach the listener of `adults`.
    EXPECT_EQ(read.out, "adults undefined p35,p50,p65\n"
                        "dogs -1 No object type 'Dog' on the server\n"
                        "last heard 1\n")
        << read.err;
}

#endif

} // namespace
} // namespace test_shell_partial_sync
