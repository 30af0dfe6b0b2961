// Synchronised databases from the shell's JavaScript, against the sync test
// server's program on the loopback interface: a token handed over by a
// JavaScript function, uploads watched through progress callbacks, a token
// asked for again after it expired, errors reaching the error function, and a
// second process whose listener hears what the first one wrote.

#include "core/group/group_shared.hpp"
#include "sync/client_history.hpp"
#include "test/support/child_process.hpp"
#include "test/support/shell_bundle_util.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

namespace test_shell_sync {
namespace {

namespace fs = std::filesystem;
using namespace ombix;
using ombix::test::BundleRun;
using ombix::test::ShellTempDir;
using ombix::test::TestServerProcess;

#ifdef OMBIX_SYNC_TEST_SERVER_PATH

BundleRun run_bundle(const fs::path& dir, const std::string& bundle)
{
    return ombix::test::run_bundle(OMBIX_SHELL_PATH, dir, bundle);
}

// What both processes share: the type, a user of their own, and the token
// function the library would supply, answering with the server's token.
std::string prelude(unsigned port, const char* identity, const std::string& server_path = "dogs")
{
    return "const url = 'ombix://127.0.0.1:" + std::to_string(port) + "/" + server_path + "';\n" +
           "const Dog = {name: 'Dog', properties: {name: 'string'}};\n"
           "const user = Ombix.Sync.User.createUser('http://127.0.0.1:1/auth', '" + identity + "', 'refresh');\n"
           "const asked = [];\n"
           "Ombix.Sync.User._refreshAccessToken = function(u, path, serverUrl) {\n"
           "    asked.push(u.identity + ' ' + (serverUrl === url) + ' ' + (this === globalThis));\n"
           "    u._sessionForOnDiskPath(path)._refreshAccessToken('token-1', serverUrl, 'dogs');\n"
           "};\n";
}

const char* const writer = R"(
const errors = [];
const db = new Ombix({schema: [Dog], sync: {user, url, error: (session, e) => {
    errors.push([e.name, e.code, e.category, e.isFatal, e.message, session instanceof Ombix.Sync.Session,
                 e instanceof Error].join(' '));
}}});
const session = db.syncSession;
// Calls `next` once everything written so far is uploaded; the counts must never go back.
function afterUpload(next) {
    let last = -1, ordered = true;
    session.addProgressNotification('upload', 'forCurrentlyOutstandingWork', (transferred, transferable) => {
        ordered = ordered && transferred >= last && transferred <= transferable;
        last = transferred;
        if (transferred >= transferable)
            next(ordered);
    });
}
db.write(() => ['Rex', 'Fido', 'Bo'].forEach(name => db.create('Dog', {name})));
afterUpload(ordered => {
    console.log('uploaded', db.objects('Dog').length, ordered, session.state, session.url === url,
                session.config.user.identity, session.config.error !== undefined, asked.join(','));
    session._simulateError(202, 'the token expired');
    db.write(() => db.create('Dog', {name: 'Max'}));
    afterUpload(ordered => {
        console.log('uploaded again', ordered, asked.length);
        session._simulateError(206, 'no access');
        session._simulateError(208, 'reset');
        console.log(errors.join('|'));
        db.close();
    });
});
)";

const char* const reader = R"(
const db = new Ombix({schema: [Dog], sync: {user, url}});
let waited = '', downloaded = false, heard = false;
const dogs = db.objects('Dog').sorted('name');
// Ends once the download wait has answered and the listener has heard every dog.
function finish() {
    if (!downloaded || !heard)
        return;
    console.log('received', Array.from(dogs, dog => dog.name).join(','), asked.join(','), waited);
    dogs.removeAllListeners();
    db.close();
}
db._waitForDownload(session => { waited += session.state; }, function() {
    waited += ' downloaded ' + arguments.length;
    downloaded = true;
    finish();
});
dogs.addListener(collection => {
    heard = collection.length === 4;
    finish();
});
)";

TEST(ShellSync, WritesReachAnotherProcessThroughTheServer)
{
    ShellTempDir root;
    std::ofstream(root.path / "tokens") << "token-1\n";
    TestServerProcess server(OMBIX_SYNC_TEST_SERVER_PATH, root.path / "tokens");
    ASSERT_NE(server.port(), 0u);
    fs::create_directories(root.path / "writer");
    fs::create_directories(root.path / "reader");

    const BundleRun wrote = run_bundle(root.path / "writer", prelude(server.port(), "writer") + writer);
    EXPECT_EQ(wrote.status, 0) << wrote.err;
    EXPECT_EQ(wrote.out, "uploaded 3 true active true writer true writer true true\n"
                         "uploaded again true 2\n"
                         "Error 206 ombix::sync::ProtocolError false no access true false|"
                         "ClientReset 208 ombix::sync::ProtocolError false reset true false\n")
        << wrote.err;

    const BundleRun read = run_bundle(root.path / "reader", prelude(server.port(), "reader") + reader);
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "received Bo,Fido,Max,Rex reader true true active downloaded 0\n") << read.err;
}

// A synchronised file deleted right after its close: the session goes on
// uploading what the close left (the default stop policy), and the delete
// waits for it to let the file go, then deletes. Each round's download holds
// what the rounds before uploaded: nothing written was lost to the delete.
TEST(ShellSync, AFileIsDeletedRightAfterItsClose)
{
    ShellTempDir root;
    std::ofstream(root.path / "tokens") << "token-1\n";
    TestServerProcess server(OMBIX_SYNC_TEST_SERVER_PATH, root.path / "tokens");
    ASSERT_NE(server.port(), 0u);
    fs::create_directories(root.path / "deleter");
    const BundleRun run = run_bundle(root.path / "deleter", prelude(server.port(), "deleter") + R"(
const found = [];
function round(n) {
    if (n === 6) {
        console.log(found.join(' '));
        return;
    }
    const path = 'round' + n + '.ombix';
    const db = new Ombix({path, schema: [Dog], sync: {user, url}});
    db._waitForDownload(() => {
        found.push(db.objects('Dog').length);
        db.write(() => {
            for (let i = 0; i < 200; ++i)
                db.create('Dog', {name: 'd' + n + '-' + i});
        });
        db.close();
        Ombix.deleteFile({path});
        found.push(Ombix.schemaVersion(path));
        round(n + 1);
    });
}
round(0);
)");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "0 -1 200 -1 400 -1 600 -1 800 -1 1000 -1\n") << run.err;
}

// The token function fails while its authentication service is down: it
// throws at the open (the open throws its error), or gives nothing, at the
// open or once the server finds the token expired. The application mends it
// and opens the file again, on the default stop policy: the function is
// called again, and what was written before and after is uploaded.
TEST(ShellSync, AFileOpenedAgainAfterItsTokenFunctionFailedSyncs)
{
    const char* const bundle = R"(
let mended = false, calls = 0;
Ombix.Sync.User._refreshAccessToken = function(u, path, serverUrl) {
    ++calls;
    if (mended || (failure === 'nothing after expiry' && calls === 1))
        return u._sessionForOnDiskPath(path)._refreshAccessToken('token-1', serverUrl, 'dogs');
    if (failure === 'thrown at open')
        throw new Error('auth service down');
};
const config = {schema: [Dog], sync: {user, url}};
function reopen() {
    mended = true;
    const db = new Ombix(config);
    db.write(() => db.create('Dog', {name: 'after'}));
    const giveUp = setTimeout(() => {
        console.log('not uploaded', db.syncSession.state, calls);
        db.close();
    }, 10000);
    db.syncSession.addProgressNotification('upload', 'forCurrentlyOutstandingWork', (sent, total) => {
        if (sent < total)
            return;
        clearTimeout(giveUp);
        console.log('uploaded', db.objects('Dog').length, db.syncSession.state, calls);
        db.close();
    });
}
if (failure === 'thrown at open') {
    try {
        new Ombix(config);
    } catch (e) {
        console.log(e.message);
    }
    setTimeout(reopen, 100);
} else {
    const db = new Ombix(config);
    db.write(() => db.create('Dog', {name: 'before'}));
    if (failure === 'nothing at open') {
        db.close();
        setTimeout(reopen, 100);
    } else {
        db.syncSession.addProgressNotification('upload', 'forCurrentlyOutstandingWork', (sent, total) => {
            if (sent < total)
                return;
            db.syncSession._simulateError(202, 'the token expired');
            db.write(() => db.create('Dog', {name: 'meanwhile'}));
            db.close();
            setTimeout(reopen, 100);
        });
    }
}
)";
    ShellTempDir root;
    std::ofstream(root.path / "tokens") << "token-1\n";
    TestServerProcess server(OMBIX_SYNC_TEST_SERVER_PATH, root.path / "tokens");
    ASSERT_NE(server.port(), 0u);
    const struct {
        const char* failure;
        const char* dir;
        const char* out;
    } cases[] = {
        {"thrown at open", "thrown", "auth service down\nuploaded 1 active 2\n"},
        {"nothing at open", "nothing", "uploaded 2 active 2\n"},
        {"nothing after expiry", "expired", "uploaded 3 active 3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        const fs::path dir = root.path / c.dir;
        fs::create_directories(dir);
        const BundleRun run = run_bundle(dir, prelude(server.port(), c.dir, c.dir) + "const failure = '" +
                                                  c.failure + "';\n" + bundle);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.out) << run.err;
    }
}

// Sessions left behind and waits nobody answers: each run must end by itself
// within the time limit. A session whose user logged out ends once its
// database closes, so logging in again revives nothing and its progress
// callback keeps nothing alive; a client reset is refused while the database
// is open and runs once it is closed; a progress callback called at once on
// registration can already remove itself; a second sync agent of one file
// (this test process holds the first) reaches the error function, and the
// download wait is answered with the error. A token the server refuses is a
// fatal error: the wait is answered with it. The progress callbacks end when
// the database closes while the server cannot be reached, and a download
// wait pending then is answered with the operation-canceled code (125), while
// one asked on the closed database is refused. A transaction too large to
// upload is refused when it is written, with an error naming its size and the
// limit; nothing of it is kept, and the next one uploads. Progress reports on
// their way to the JavaScript thread when the database closes, by a progress
// callback or not, reach no callback: the reports of an upload come while the
// thread is kept busy, and the close follows.
TEST(ShellSync, SessionsEndAndEveryWaitIsAnswered)
{
    struct Case {
        const char* identity;
        const char* bundle;
        const char* out;
    };
    const Case cases[] = {
        {"leaver", R"(
const db = new Ombix({path: 'left.ombix', schema: [Dog], sync: {user, url}});
const session = db.syncSession;
session.addProgressNotification('download', 'reportIndefinitely', () => {});
user._logout();
db.close();
Ombix.Sync.User.createUser('http://127.0.0.1:1/auth', 'leaver', 'refresh');
console.log(session.state);
)",
         "invalid\n"},
        {"resetter", R"(
const db = new Ombix({path: 'reset.ombix', schema: [Dog], sync: {user, url}});
db.write(() => db.create('Dog', {name: 'Rex'}));
db.syncSession._simulateError(211, 'diverged');
try {
    Ombix.Sync.initiateClientReset(db.path);
    console.log('ran while open');
} catch (e) {
    console.log(e.message.includes("' while it is open"));
}
const path = db.path;
db.close();
Ombix.Sync.initiateClientReset(path);
console.log('ran once closed');
)",
         "true\nran once closed\n"},
        {"self-remover", R"(
const db = new Ombix({path: 'progress.ombix', schema: [Dog], sync: {user, url}});
const session = db.syncSession;
function afterUpload(next) {
    session.addProgressNotification('upload', 'forCurrentlyOutstandingWork', (transferred, transferable) => {
        if (transferred >= transferable)
            next();
    });
}
// Registered once reports have come, so it is called at once: it carries its
// registration from that first call on, and can remove itself.
const seen = [];
function once() {
    seen.push(typeof once._registrationToken);
    session.removeProgressNotification(once);
}
db.write(() => db.create('Dog', {name: 'Rex'}));
afterUpload(() => {
    session.addProgressNotification('download', 'reportIndefinitely', once);
    console.log(seen.join(' '));
    db.close();
});
)",
         "number\n"},
        {"second-agent", R"(
const errors = [];
const db = new Ombix({path: 'agent.ombix', schema: [Dog], sync: {user, url, error: (session, e) => {
    errors.push(e.message);
}}});
// Another process holds the file's session: this one stands by, and hears no error.
function look() {
    if (db.syncSession.state !== 'standby')
        return setTimeout(look, 10);
    db.write(() => db.create('Dog', {name: 'Rex'}));
    setTimeout(() => {
        console.log(db.syncSession.state, errors.join('|'));
        db.close();
    }, 300);
}
look();
)",
         "standby \n"},
        {"refused", R"(
const heard = [];
const db = new Ombix({path: 'refused.ombix', schema: [Dog], sync: {user, url, error: (session, e) => {
    heard.push('error ' + e.code + ' ' + e.isFatal);
    finish();
}}});
const session = db.syncSession;
session.addProgressNotification('download', 'reportIndefinitely', () => {});
session.addProgressNotification('upload', 'reportIndefinitely', () => {});
db._waitForDownload(() => {
    // Bound: the server now hears a token it refuses, and answers nothing
    // that comes after it (the token goes out before the wait's request).
    db._waitForDownload(s => s._refreshAccessToken('refused', url, 'dogs'), error => {
        heard.push('waited ' + error.errorCode);
        finish();
    });
    db.write(() => db.create('Dog', {name: 'Rex'}));
    session.addProgressNotification('upload', 'forCurrentlyOutstandingWork', () => {});
});
function finish() {
    if (heard.length !== 2)
        return;
    console.log(heard.sort().join(', '));
    db.close();
}
)",
         "error 203 true, waited 203\n"},
        {"unreachable", R"(
const db = new Ombix({path: 'unreachable.ombix', schema: [Dog],
                      sync: {user, url: 'ombix://127.0.0.1:1/nowhere'}});
db.write(() => db.create('Dog', {name: 'Rex'}));
db.syncSession.addProgressNotification('upload', 'forCurrentlyOutstandingWork', () => {});
db.syncSession.addProgressNotification('download', 'reportIndefinitely', () => {});
db.close();
console.log('closed');
)",
         "closed\n"},
        {"never-reached", R"(
const db = new Ombix({path: 'never-reached.ombix', schema: [Dog],
                      sync: {user, url: 'ombix://127.0.0.1:1/nowhere'}});
db.write(() => db.create('Dog', {name: 'Rex'}));
db._waitForDownload(error => console.log('waited', error && error.errorCode, db.isClosed));
db.close();
try {
    db._waitForDownload(() => console.log('answered after the close'));
} catch (e) {
    console.log(e.message);
}
)",
         "Cannot access ombix that has been closed.\nwaited 125 true\n"},
        {"late-reports", R"(
const db = new Ombix({path: 'late.ombix', schema: [Dog], sync: {user, url}});
const session = db.syncSession;
const late = [];
db._waitForDownload(() => {
    session.addProgressNotification('upload', 'reportIndefinitely', () => db.isClosed && late.push('upload'));
    session.addProgressNotification('download', 'reportIndefinitely', () => db.isClosed && late.push('download'));
    db.write(() => db.create('Dog', {name: 'Rex'}));
    const until = Date.now() + 300;
    while (Date.now() < until) {}
    db.close();
    setTimeout(() => console.log('after the close:', late.join(' ')), 300);
});
)",
         "after the close: \n"},
        {"self-closer", R"(
const db = new Ombix({path: 'self-closer.ombix', schema: [Dog], sync: {user, url}});
const session = db.syncSession;
let armed = false, calls = 0;
db._waitForDownload(() => {
    session.addProgressNotification('upload', 'reportIndefinitely', () => {
        if (!armed)
            return;
        if (++calls === 1) {
            db.close();
            setTimeout(() => console.log('calls', calls), 300);
        }
    });
    armed = true;
    db.write(() => db.create('Dog', {name: 'Rex'}));
    const until = Date.now() + 300;
    while (Date.now() < until) {}
});
)",
         "calls 1\n"},
        {"too-large", R"(
const db = new Ombix({path: 'large.ombix', schema: [Dog], sync: {user, url, error: (session, e) => {
    console.log('error', e.code);
}}});
try {
    db.write(() => {
        for (let i = 0; i < 17; i++)
            db.create('Dog', {name: i + 'x'.repeat(1 << 20)});
    });
}
catch (e) {
    const sizes = /take (\d+) bytes, more than the (\d+) bytes that one upload can carry/.exec(e.message);
    console.log(sizes !== null && Number(sizes[1]) > Number(sizes[2]), sizes && sizes[2]);
}
db.write(() => db.create('Dog', {name: 'Rex'}));
console.log(db.objects('Dog').length);
db.syncSession.addProgressNotification('upload', 'forCurrentlyOutstandingWork', (transferred, transferable) => {
    if (transferred >= transferable) {
        console.log('uploaded');
        db.close();
    }
});
)",
         "true 16776704\n1\nuploaded\n"},
    };
    ShellTempDir root;
    std::ofstream(root.path / "tokens") << "token-1\n";
    TestServerProcess server(OMBIX_SYNC_TEST_SERVER_PATH, root.path / "tokens");
    ASSERT_NE(server.port(), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identity);
        const fs::path dir = root.path / c.identity;
        fs::create_directories(dir);
        // This process is the first sync agent of the file 'agent.ombix'.
        sync::ClientHistory::Config agent;
        agent.owner_is_sync_agent = true;
        std::unique_ptr<sync::ClientHistory> history =
            sync::create_client_history((dir / "agent.ombix").string(), agent);
        SharedGroup first_agent(*history, SharedGroupOptions(Durability::full));
        // A server file of its own: what one case leaves there is no other's business.
        const std::string bundle = prelude(server.port(), c.identity, c.identity) + c.bundle;
        const BundleRun run = ombix::test::run_bundle(OMBIX_SHELL_PATH, dir, bundle, 30);
        EXPECT_EQ(run.status, 0) << (run.status == 124 ? "hung\n" : "") << run.err;
        EXPECT_EQ(run.out, c.out) << run.err;
    }
}

// A fatal error that answers the program's only wait reaches the error
// function first, with the session reading 'inactive' from then on (it syncs
// no more): the shell ends once nothing is awaited, and must not end
// before the error is heard. Run a few times, since the order was a race. (The
// session cannot bind before the bundle has run, so a first wait sees it
// bound; the server then refuses the token it is given, fatally.)
TEST(ShellSync, AFatalErrorReachesTheErrorFunctionBeforeTheWaitIsAnswered)
{
    const char* const bundle = R"(
const db = new Ombix({path: 'only-wait.ombix', schema: [Dog], sync: {user, url, error: (session, e) => {
    console.log('error', e.code, session.state);
}}});
db.write(() => db.create('Dog', {name: 'Rex'}));
db._waitForDownload(() => {
    db._waitForDownload(s => s._refreshAccessToken('refused', url, 'dogs'), error => {
        console.log('waited', error.errorCode, db.syncSession.state);
        db.close();
    });
});
)";
    ShellTempDir root;
    std::ofstream(root.path / "tokens") << "token-1\n";
    TestServerProcess server(OMBIX_SYNC_TEST_SERVER_PATH, root.path / "tokens");
    ASSERT_NE(server.port(), 0u);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const fs::path dir = root.path / ("run" + std::to_string(i));
        fs::create_directories(dir);
        const BundleRun run =
            ombix::test::run_bundle(OMBIX_SHELL_PATH, dir, prelude(server.port(), "only") + bundle, 30);
        EXPECT_EQ(run.status, 0) << (run.status == 124 ? "hung\n" : "") << run.err;
        EXPECT_EQ(run.out, "error 203 inactive\nwaited 203 inactive\n") << run.err;
    }
}

// A download wait pending when the server is killed is answered with the
// operation-canceled code once the database closes, though the session
// cannot finish its uploads; the shell then ends. A second shell, writing to
// a local file that the first one listens to, tells it when the server is
// gone.
TEST(ShellSync, AWaitIsAnsweredWhenTheDatabaseClosesAfterTheServerWasKilled)
{
    ShellTempDir root;
    std::ofstream(root.path / "tokens") << "token-1\n";
    TestServerProcess server(OMBIX_SYNC_TEST_SERVER_PATH, root.path / "tokens");
    ASSERT_NE(server.port(), 0u);
    for (const char* dir : {"client", "signal"})
        fs::create_directories(root.path / dir);
    const std::string go = "const Go = {name: 'Go', properties: {at: 'int'}};\n"
                           "const goPath = '" + (root.path / "go.ombix").string() + "';\n";

    // Its output holds its stderr too: the sync client's log is turned off.
    const std::string client = R"(
Ombix.Sync.setLogLevel('off');
const db = new Ombix({schema: [Dog], sync: {user, url}});
const signal = new Ombix({path: goPath, schema: [Go]});
const gos = signal.objects('Go');
db._waitForDownload(() => {
    console.log('connected');
    gos.addListener(() => {
        if (gos.length === 0)
            return;
        gos.removeAllListeners();
        signal.close();
        db.write(() => db.create('Dog', {name: 'Rex'}));
        db._waitForDownload(error => console.log('waited', error && error.errorCode, db.isClosed));
        db.close();
        console.log('closed');
    });
});
)";
    const fs::path dir = root.path / "client";
    std::ofstream(dir / "main.jsbundle") << prelude(server.port(), "client", "killed") + go + client;
    ombix::test::ChildProcess shell({"timeout", "30", OMBIX_SHELL_PATH, dir.string()}, dir.string());
    const std::string connected = shell.read_until("connected\n", 20000);
    ASSERT_NE(connected.find("connected\n"), std::string::npos) << connected;

    server.kill();
    const BundleRun signalled = run_bundle(root.path / "signal", go + R"(
const signal = new Ombix({path: goPath, schema: [Go]});
signal.write(() => signal.create('Go', {at: 1}));
signal.close();
)");
    EXPECT_EQ(signalled.status, 0) << signalled.err;

    EXPECT_EQ(shell.read_until("waited 125 true\n", 20000), "connected\nclosed\nwaited 125 true\n");
    const int status = shell.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (WEXITSTATUS(status) == 124 ? "hung" : "");
}

// Three processes on one server file. A holds the sync agent of its file; B
// opens the same file, its session standing by, commits ten dogs and closes
// once A has uploaded them. A's upload wait, registered once A has seen B's
// dogs, counts them as outstanding and completes once the server has them,
// without A committing anything itself; a fresh client C then downloads all ten.
TEST(ShellSync, CommitsOfAnotherProcessAreUploadedByTheAgentOfTheFile)
{
    ShellTempDir root;
    std::ofstream(root.path / "tokens") << "token-1\n";
    TestServerProcess server(OMBIX_SYNC_TEST_SERVER_PATH, root.path / "tokens");
    ASSERT_NE(server.port(), 0u);
    for (const char* dir : {"a", "b", "c"})
        fs::create_directories(root.path / dir);
    const std::string shared = "const shared = '" + (root.path / "shared.ombix").string() + "';\n";

    const std::string agent = R"(
const db = new Ombix({path: shared, schema: [Dog], sync: {user, url}});
const session = db.syncSession;
const dogs = db.objects('Dog');
let before, waiting = false;
dogs.addListener(collection => {
    if (collection.length < 10 || waiting)
        return;
    waiting = true;
    session.addProgressNotification('upload', 'forCurrentlyOutstandingWork', (transferred, transferable) => {
        if (transferred < transferable)
            return;
        console.log('A uploaded', dogs.length, transferable > before);
        dogs.removeAllListeners();
        db.close();
    });
});
db._waitForDownload(() => {
    // What A alone had to upload (its schema).
    session.addProgressNotification('upload', 'forCurrentlyOutstandingWork', (transferred, transferable) => {
        if (transferred < transferable || before !== undefined)
            return;
        before = transferable;
        console.log('A holds the file');
    });
});
)";
    std::ofstream(root.path / "a" / "main.jsbundle") << prelude(server.port(), "a", "shared") + shared + agent;
    ombix::test::ChildProcess a({"timeout", "60", OMBIX_SHELL_PATH, (root.path / "a").string()},
                                (root.path / "a").string());
    const std::string held = a.read_until("A holds the file\n", 30000);
    ASSERT_NE(held.find("A holds the file\n"), std::string::npos) << held;

    const BundleRun b = run_bundle(root.path / "b", prelude(server.port(), "b", "shared") + shared + R"(
const errors = [];
const db = new Ombix({path: shared, schema: [Dog], sync: {user, url, error: (session, e) => errors.push(e.code)}});
db.write(() => {
    for (let i = 0; i < 10; ++i)
        db.create('Dog', {name: 'b' + i});
});
db.syncSession.addProgressNotification('upload', 'forCurrentlyOutstandingWork', (transferred, transferable) => {
    if (transferred < transferable)
        return;
    console.log('B uploaded', errors.join(','));
    db.close();
});
)");
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.out, "B uploaded \n") << b.err;

    const std::string uploaded = a.read_until("A uploaded 10 true\n", 30000);
    EXPECT_NE(uploaded.find("A uploaded 10 true\n"), std::string::npos) << uploaded;
    EXPECT_EQ(a.wait(), 0);

    const BundleRun c = run_bundle(root.path / "c", prelude(server.port(), "c", "shared") + R"(
const db = new Ombix({schema: [Dog], sync: {user, url}});
db._waitForDownload(() => {
    console.log('C downloaded', db.objects('Dog').length);
    db.close();
});
)");
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "C downloaded 10\n") << c.err;
}

// A bundle that ends, normally or by an uncaught exception, with a write
// transaction left open on a new synchronised file while the server's first
// answers arrive: the sync client, stopped as the shell ends, needs the write
// lock to take them in, so the shell rolls the transaction back and closes the
// handle first. It ends with the status it would have without sync, and the
// next run finds the file without the rolled-back dog.
TEST(ShellSync, ABundleEndingInsideAWriteTransactionEnds)
{
    const struct {
        const char* name;
        const char* ending;
        int status;
    } cases[] = {
        {"normally", "", 0},
        {"throwing", "throw new Error('left');\n", 1},
    };
    ShellTempDir root;
    std::ofstream(root.path / "tokens") << "token-1\n";
    TestServerProcess server(OMBIX_SYNC_TEST_SERVER_PATH, root.path / "tokens");
    ASSERT_NE(server.port(), 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = root.path / c.name;
        fs::create_directories(dir);
        // Busy long enough for the server's answers to be waiting for the lock.
        const std::string left_open = prelude(server.port(), c.name, c.name) + R"(
const db = new Ombix({path: 'open.ombix', schema: [Dog], sync: {user, url}});
db.beginTransaction();
db.create('Dog', {name: 'Rex'});
const until = Date.now() + 500;
while (Date.now() < until) {}
console.log('ending');
)" + c.ending;
        const BundleRun ended = ombix::test::run_bundle(OMBIX_SHELL_PATH, dir, left_open, 20);
        EXPECT_EQ(ended.status, c.status) << (ended.status == 124 ? "hung\n" : "") << ended.err;
        EXPECT_EQ(ended.out, "ending\n") << ended.err;

        const BundleRun again = ombix::test::run_bundle(OMBIX_SHELL_PATH, dir, prelude(server.port(), c.name, c.name) + R"(
const db = new Ombix({path: 'open.ombix', schema: [Dog], sync: {user, url}});
console.log(db.objects('Dog').length);
db.close();
)", 20);
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out, "0\n") << again.err;
    }
}

// A fresh client of a path holding ten dogs: when its download callback hears
// that everything outstanding is downloaded, the database shows the dogs. The
// report can reach the JavaScript thread before the change the downloaded
// commit raised, so each of a few fresh clients checks it.
TEST(ShellSync, TheDownloadCallbackSeesTheDownloadedObjects)
{
    ShellTempDir root;
    std::ofstream(root.path / "tokens") << "token-1\n";
    TestServerProcess server(OMBIX_SYNC_TEST_SERVER_PATH, root.path / "tokens");
    ASSERT_NE(server.port(), 0u);
    fs::create_directories(root.path / "writer");
    const BundleRun wrote = run_bundle(root.path / "writer", prelude(server.port(), "writer") + R"(
const db = new Ombix({schema: [Dog], sync: {user, url}});
db.write(() => {
    for (let i = 0; i < 10; ++i)
        db.create('Dog', {name: 'd' + i});
});
db.syncSession.addProgressNotification('upload', 'forCurrentlyOutstandingWork', (sent, total) => {
    if (sent >= total)
        db.close();
});
)");
    ASSERT_EQ(wrote.status, 0) << wrote.err;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const fs::path dir = root.path / ("fresh" + std::to_string(run));
        fs::create_directories(dir);
        const BundleRun read = ombix::test::run_bundle(OMBIX_SHELL_PATH, dir, prelude(server.port(), "reader") + R"(
const db = new Ombix({schema: [Dog], sync: {user, url}});
db.syncSession.addProgressNotification('download', 'forCurrentlyOutstandingWork', (received, total) => {
    if (received < total)
        return;
    console.log(db.objects('Dog').length, received === total, total > 0);
    db.close();
});
)", 30);
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_EQ(read.out, "10 true true\n") << read.err;
    }
}

// A download progress callback on the session of a handle kept in no
// variable, as an app that opens its database in a start-up function and
// keeps only the callback: it hears what another handle uploads after each
// commit, though the script drops enough between them for the shell to
// collect.
TEST(ShellSync, AProgressCallbackKeepsTheHandleOfItsSessionOpen)
{
    ShellTempDir root;
    std::ofstream(root.path / "tokens") << "token-1\n";
    TestServerProcess server(OMBIX_SYNC_TEST_SERVER_PATH, root.path / "tokens");
    ASSERT_NE(server.port(), 0u);
    const BundleRun run = ombix::test::run_bundle(OMBIX_SHELL_PATH, root.path, prelude(server.port(), "both") + R"(
const writer = new Ombix({path: 'writer.ombix', schema: [Dog], sync: {user, url}});
let heard = 0;
(function listen() {
    const reader = new Ombix({path: 'reader.ombix', schema: [Dog], sync: {user, url}});
    reader.syncSession.addProgressNotification('download', 'reportIndefinitely', (received, total) => {
        if (received === total)
            ++heard;
    });
})();
const commits = 8;
let made = 0;
function commit() {
    // What a script that queries in a loop drops: past what the shell collects at once.
    for (let i = 0; i < 3000; ++i)
        writer.objects('Dog').filtered('name == $0', 'x' + i).length;
    const before = heard;
    writer.write(() => writer.create('Dog', {name: 'd' + made}));
    ++made;
    let tries = 200;
    const wait = () => {
        if (heard > before)
            return made < commits ? setTimeout(commit, 150) : finish();
        if (--tries === 0)
            return finish();
        setTimeout(wait, 50);
    };
    wait();
}
function finish() {
    console.log('commits ' + made + ', the last heard: ' + (heard > 0 && made === commits));
    shell.exit(0);
}
setTimeout(commit, 150);
)", 60);
    EXPECT_EQ(run.status, 0) << (run.status == 124 ? "hung\n" : "") << run.err;
    EXPECT_EQ(run.out, "commits 8, the last heard: true\n") << run.err;
}

// Nothing of a database runs once it is closed, though it was on its way: a
// download callback's report or a download wait's answer, when a collection
// listener closes the database while megabytes are downloaded (the refresh
// that comes before the callback may be the one that runs the listener: a
// race, repeated); the queued reports of an upload callback for the
// outstanding work, which had completed; and a wait's success queued before
// the close, answered as cancelled instead. Where the JavaScript thread is
// kept busy, it is so that the reports queue up before the close.
TEST(ShellSync, NothingOfADatabaseRunsAfterItsClose)
{
    ShellTempDir root;
    std::ofstream(root.path / "tokens") << "token-1\n";
    TestServerProcess server(OMBIX_SYNC_TEST_SERVER_PATH, root.path / "tokens");
    ASSERT_NE(server.port(), 0u);
    fs::create_directories(root.path / "writer");
    // Four megabytes, in eight commits that are downloaded one by one.
    const BundleRun wrote = run_bundle(root.path / "writer", prelude(server.port(), "writer") + R"(
const db = new Ombix({schema: [Dog], sync: {user, url}});
for (let commit = 0; commit < 8; ++commit) {
    db.write(() => {
        for (let i = 0; i < 8; ++i)
            db.create('Dog', {name: commit + '-' + i + 'x'.repeat(64 * 1024)});
    });
}
db.syncSession.addProgressNotification('upload', 'forCurrentlyOutstandingWork', (sent, total) => {
    if (sent >= total)
        db.close();
});
)");
    ASSERT_EQ(wrote.status, 0) << wrote.err;

    const std::string report_late = R"(
const late = [];
function busy(ms) { const until = Date.now() + ms; while (Date.now() < until) {} }
function closeAndReport() {
    db.close();
    setTimeout(() => console.log('after the close:', late.join(' ')), 300);
}
)";
    struct Case {
        const char* name;
        int runs;
        const char* bundle;
        const char* out;
    };
    const Case cases[] = {
        {"a listener closes the database during the download: the download callback", 6, R"(
const db = new Ombix({schema: [Dog], sync: {user, url}});
const dogs = db.objects('Dog');
dogs.addListener(() => {
    if (dogs.length > 0 && !db.isClosed)
        closeAndReport();
});
db.syncSession.addProgressNotification('download', 'reportIndefinitely', () => db.isClosed && late.push('progress'));
)",
         "after the close: \n"},
        {"a listener closes the database during the download: the wait", 2, R"(
const db = new Ombix({schema: [Dog], sync: {user, url}});
const dogs = db.objects('Dog');
dogs.addListener(() => {
    if (dogs.length > 0 && !db.isClosed)
        closeAndReport();
});
db._waitForDownload(error => !error && db.isClosed && late.push('wait'));
busy(300);
)",
         "after the close: \n"},
        {"upload reports for the outstanding work", 2, R"(
const db = new Ombix({schema: [Dog], sync: {user, url}});
db._waitForDownload(() => {
    const session = db.syncSession;
    db.write(() => db.create('Dog', {name: 'Rex' + 'x'.repeat(256 * 1024)}));
    session.addProgressNotification('upload', 'forCurrentlyOutstandingWork', () => db.isClosed && late.push('upload'));
    busy(500);
    // Nothing is outstanding: it completes as it is registered.
    session.addProgressNotification('upload', 'forCurrentlyOutstandingWork', () => db.isClosed && late.push('done'));
    closeAndReport();
});
)",
         "after the close: \n"},
        {"a wait's success queued before the close", 2, R"(
const db = new Ombix({schema: [Dog], sync: {user, url}});
db._waitForDownload(() => {
    db._waitForDownload(error => console.log('waited', error && error.errorCode, db.isClosed));
    busy(500);
    db.close();
});
)",
         "waited 125 true\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (int run = 0; run < c.runs; ++run) {
            SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
            const fs::path dir = root.path / ("client" + std::to_string(n++));
            fs::create_directories(dir);
            const BundleRun read = ombix::test::run_bundle(
                OMBIX_SHELL_PATH, dir, prelude(server.port(), "reader") + report_late + c.bundle, 60);
            EXPECT_EQ(read.status, 0) << (read.status == 124 ? "hung\n" : "") << read.err;
            EXPECT_EQ(read.out, c.out) << read.err;
        }
    }
}

// The first process of a shared file: writes a dog, and once it is uploaded
// says so and stays, holding the file's session, until it is killed.
const char* const holder = R"(
const db = new Ombix({path: shared, schema: [Dog], sync: {user, url}});
db.write(() => db.create('Dog', {name: 'h'}));
db.syncSession.addProgressNotification('upload', 'forCurrentlyOutstandingWork', (sent, total) => {
    if (sent >= total)
        console.log('holding', db.syncSession.state);
});
setInterval(() => {}, 1000);
)";

// A fresh client of the server file prints the names it downloads.
std::string downloaded_names(const fs::path& dir, unsigned port)
{
    fs::create_directories(dir);
    const BundleRun fresh = ombix::test::run_bundle(OMBIX_SHELL_PATH, dir, prelude(port, "fresh", "shared") + R"(
const db = new Ombix({schema: [Dog], sync: {user, url}});
db._waitForDownload(() => {
    console.log(Array.from(db.objects('Dog').sorted('name'), dog => dog.name).join(','));
    db.close();
});
)", 30);
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    return fresh.out;
}

// A second process on a file whose session another process holds: no error,
// its session stands by while the holder uploads its commits, its upload and
// download waits are answered from what the holder records in the file, and
// once the holder is killed it takes the session and uploads by itself.
TEST(ShellSync, ASecondProcessStandsByAndTakesTheSessionWhenTheHolderDies)
{
    ShellTempDir root;
    std::ofstream(root.path / "tokens") << "token-1\n";
    TestServerProcess server(OMBIX_SYNC_TEST_SERVER_PATH, root.path / "tokens");
    ASSERT_NE(server.port(), 0u);
    for (const char* dir : {"holder", "second"})
        fs::create_directories(root.path / dir);
    const std::string shared = "const shared = '" + (root.path / "shared.ombix").string() + "';\n";

    std::ofstream(root.path / "holder" / "main.jsbundle") << prelude(server.port(), "h", "shared") + shared + holder;
    // Run directly, so that the kill reaches the shell itself.
    ombix::test::ChildProcess first({OMBIX_SHELL_PATH, (root.path / "holder").string()},
                                    (root.path / "holder").string());
    const std::string held = first.read_until("holding active\n", 30000);
    ASSERT_NE(held.find("holding active\n"), std::string::npos) << held;

    std::ofstream(root.path / "second" / "main.jsbundle") << prelude(server.port(), "s", "shared") + shared + R"(
const errors = [];
const db = new Ombix({path: shared, schema: [Dog], sync: {user, url, error: (session, e) => {
    errors.push(e.code + ' ' + e.message);
}}});
const session = db.syncSession;
function afterUpload(name, next) {
    db.write(() => db.create('Dog', {name}));
    session.addProgressNotification('upload', 'forCurrentlyOutstandingWork', (sent, total) => {
        if (sent >= total)
            next();
    });
}
afterUpload('s', () => db._waitForDownload(() => {
    console.log('uploaded by the holder', session.state, errors.join('|'));
    const poll = setInterval(() => {
        if (session.state !== 'active')
            return;
        clearInterval(poll);
        afterUpload('t', () => {
            console.log('uploaded itself', session.state, errors.join('|'));
            db.close();
        });
    }, 10);
}));
)";
    ombix::test::ChildProcess second({"timeout", "60", OMBIX_SHELL_PATH, (root.path / "second").string()},
                                     (root.path / "second").string());
    const std::string stood_by = second.read_until("uploaded by the holder standby \n", 30000);
    ASSERT_NE(stood_by.find("uploaded by the holder standby \n"), std::string::npos) << stood_by;

    first.kill(SIGKILL);
    first.wait();
    const std::string took = second.read_until("uploaded itself active \n", 30000);
    EXPECT_NE(took.find("uploaded itself active \n"), std::string::npos) << took;
    const int status = second.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << took;

    EXPECT_EQ(downloaded_names(root.path / "fresh", server.port()), "h,s,t\n");
}

// Sync's callbacks into the script that throw from the loop are reported as
// a collection listener's are: the run goes on to the bundle's own close and
// ends with status 1, where the first throw used to end it at once.
TEST(ShellSync, AThrowingSyncCallbackIsReportedAndTheRunGoesOn)
{
    ShellTempDir root;
    std::ofstream(root.path / "tokens") << "token-1\n";
    TestServerProcess server(OMBIX_SYNC_TEST_SERVER_PATH, root.path / "tokens");
    ASSERT_NE(server.port(), 0u);
    struct Case {
        const char* name;
        const char* body;
        const char* thrown;
    };
    const Case cases[] = {
        {"progress", R"(
const db = new Ombix({schema: [Dog], sync: {user, url}});
db.write(() => db.create('Dog', {name: 'Rex'}));
const session = db.syncSession;
let thrown = false;
session.addProgressNotification('upload', 'reportIndefinitely', () => { thrown = true; throw new Error('progress broke'); });
// The upload may end before the throwing callback's first report reaches
// this thread, and the close would drop that report: close once it threw.
session.addProgressNotification('upload', 'forCurrentlyOutstandingWork', (sent, total) => {
    if (sent < total)
        return;
    const finish = () => {
        if (!thrown)
            return setTimeout(finish, 10);
        console.log('went on');
        db.close();
        console.log('closed', db.isClosed);
    };
    finish();
});
)",
         "Uncaught Error: progress broke\n"},
        {"download-wait", R"(
const db = new Ombix({schema: [Dog], sync: {user, url}});
db._waitForDownload(() => {
    setTimeout(() => {
        console.log('went on');
        db.close();
        console.log('closed', db.isClosed);
    }, 0);
    throw new Error('wait broke');
});
)",
         "Uncaught Error: wait broke\n"},
        {"error-function", R"(
const db = new Ombix({schema: [Dog], sync: {user, url, error: () => { throw new Error('error broke'); }}});
db._waitForDownload(() => {
    db._waitForDownload(s => s._refreshAccessToken('refused', url, 'dogs'), () => {
        console.log('went on');
        db.close();
        console.log('closed', db.isClosed);
    });
});
)",
         "Uncaught Error: error broke\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = root.path / c.name;
        fs::create_directories(dir);
        const BundleRun r = ombix::test::run_bundle(OMBIX_SHELL_PATH, dir, prelude(server.port(), "t") + c.body, 30);
        EXPECT_EQ(r.status, 1) << (r.status == 124 ? "hung\n" : "") << r.err;
        EXPECT_EQ(r.out, "went on\nclosed true\n") << r.err;
        EXPECT_NE(r.err.find(c.thrown), std::string::npos) << r.err;
    }
}

// The state read right after the open is the one the session has: while
// another process holds the file's session, a process that opens the file
// reads 'standby' at once, not 'active' until its sync thread looks.
TEST(ShellSync, TheStateReadRightAfterTheOpenIsTheSessionsRole)
{
    ShellTempDir root;
    std::ofstream(root.path / "tokens") << "token-1\n";
    TestServerProcess server(OMBIX_SYNC_TEST_SERVER_PATH, root.path / "tokens");
    ASSERT_NE(server.port(), 0u);
    fs::create_directories(root.path / "holder");
    const std::string shared = "const shared = '" + (root.path / "shared.ombix").string() + "';\n";
    std::ofstream(root.path / "holder" / "main.jsbundle") << prelude(server.port(), "h", "shared") + shared + holder;
    ombix::test::ChildProcess first({OMBIX_SHELL_PATH, (root.path / "holder").string()},
                                    (root.path / "holder").string());
    const std::string held = first.read_until("holding active\n", 30000);
    ASSERT_NE(held.find("holding active\n"), std::string::npos) << held;

    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const fs::path dir = root.path / ("opener" + std::to_string(run));
        fs::create_directories(dir);
        const BundleRun opened = run_bundle(dir, prelude(server.port(), "o", "shared") + shared + R"(
const db = new Ombix({path: shared, schema: [Dog], sync: {user, url}});
console.log(db.syncSession.state);
db.close();
)");
        EXPECT_EQ(opened.status, 0) << opened.err;
        EXPECT_EQ(opened.out, "standby\n") << opened.err;
    }
    first.kill(SIGKILL);
    first.wait();
}

// The holder of a file's session is killed while another process keeps the
// file open (so the file's lock record stays): the next process to open the
// file takes its session, and so do processes started one right after
// another ends.
TEST(ShellSync, AKilledHolderLeavesTheSessionToTheNextProcess)
{
    ShellTempDir root;
    std::ofstream(root.path / "tokens") << "token-1\n";
    TestServerProcess server(OMBIX_SYNC_TEST_SERVER_PATH, root.path / "tokens");
    ASSERT_NE(server.port(), 0u);
    fs::create_directories(root.path / "holder");
    const std::string path = (root.path / "shared.ombix").string();
    const std::string shared = "const shared = '" + path + "';\n";

    std::ofstream(root.path / "holder" / "main.jsbundle") << prelude(server.port(), "h", "shared") + shared + holder;
    // Run directly, so that the kill reaches the shell itself.
    ombix::test::ChildProcess first({OMBIX_SHELL_PATH, (root.path / "holder").string()},
                                    (root.path / "holder").string());
    const std::string held = first.read_until("holding active\n", 30000);
    ASSERT_NE(held.find("holding active\n"), std::string::npos) << held;
    std::unique_ptr<sync::ClientHistory> history = sync::create_client_history(path);
    SharedGroup keeper(*history, SharedGroupOptions(Durability::full));
    first.kill(SIGKILL);
    first.wait();

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const fs::path dir = root.path / ("next" + std::to_string(round));
        fs::create_directories(dir);
        const std::string name = "n" + std::to_string(round);
        const BundleRun next = ombix::test::run_bundle(OMBIX_SHELL_PATH, dir, prelude(server.port(), "n", "shared") +
                                                                                  shared + "const name = '" + name +
                                                                                  "';\n" + R"(
const errors = [];
const db = new Ombix({path: shared, schema: [Dog], sync: {user, url, error: (session, e) => {
    errors.push(e.code + ' ' + e.message);
}}});
db.write(() => db.create('Dog', {name}));
db.syncSession.addProgressNotification('upload', 'forCurrentlyOutstandingWork', (sent, total) => {
    if (sent < total)
        return;
    console.log('uploaded', db.syncSession.state, errors.join('|'));
    db.close();
});
)", 30);
        EXPECT_EQ(next.status, 0) << (next.status == 124 ? "hung\n" : "") << next.err;
        EXPECT_EQ(next.out, "uploaded active \n") << next.err;
    }

    EXPECT_EQ(downloaded_names(root.path / "fresh", server.port()), "h,n0,n1,n2\n");
}

// An app that signs out and wipes its data while the server cannot be
// reached: its closed file's session holds the file to upload what was not
// sent, and the delete says so and how to delete anyway; once the user has
// logged out, which stops the session, the delete succeeds at once.
TEST(ShellSync, AFileWhoseClosedSessionCannotUploadIsDeletedOnceItsUserLogsOut)
{
    ShellTempDir root;
    std::ofstream(root.path / "tokens") << "token-1\n";
    TestServerProcess server(OMBIX_SYNC_TEST_SERVER_PATH, root.path / "tokens");
    ASSERT_NE(server.port(), 0u);
    fs::create_directories(root.path / "wiper");
    const BundleRun run = ombix::test::run_bundle(OMBIX_SHELL_PATH, root.path / "wiper", prelude(server.port(), "wiper") + R"(
const db = new Ombix({schema: [Dog], sync: {user, url}});
const path = db.path;
db._waitForDownload(() => {
    db.syncSession._overrideServer('127.0.0.1', 1);
    db.write(() => db.create('Dog', {name: 'unsent'}));
    db.close();
    try {
        Ombix.deleteFile({path});
    } catch (e) {
        console.log(e.message.replace(path, '...'));
    }
    const started = Date.now();
    user._logout();
    Ombix.deleteFile({path});
    console.log('deleted', Date.now() - started < 5000);
    console.log(path);
});
)", 60);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string refused =
        "Cannot delete the Ombix file at path '...': its closed sync session still holds it to upload changes the "
        "server has not received (the server cannot be reached). To delete them with the file, stop the session by "
        "logging its user out (user._logout()), then delete.\ndeleted true\n";
    ASSERT_EQ(run.out.substr(0, refused.size()), refused) << run.err;
    const std::string path = run.out.substr(refused.size(), run.out.size() - refused.size() - 1);
    EXPECT_FALSE(path.empty());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + ".lock"));
}

// The app holds the file's session and has lost its connection (its server
// moved to a port that refuses); meanwhile another client uploads to the
// server. A widget standing by on the file asks for the download progress of
// the outstanding work: it hears nothing while the app cannot reach the
// server (not the app's last counts, which say done), and once the app ends,
// killed or closing its file, the widget takes the session, downloads, and
// its callback reports the download done with what the server had. So it
// does when the widget's token function answers a moment after the open, as
// one that asks an authentication service does: the callback, registered
// before the token, waits for the role; and the state says 'standby' from
// the start.
TEST(ShellSync, AStandingByDownloadCallbackWaitsWhileTheHolderIsOffline)
{
    ShellTempDir root;
    std::ofstream(root.path / "tokens") << "token-1\n";
    TestServerProcess server(OMBIX_SYNC_TEST_SERVER_PATH, root.path / "tokens");
    ASSERT_NE(server.port(), 0u);
    const char* const app = R"(
const db = new Ombix({path: shared, schema: [Dog], sync: {user, url}});
const dogs = db.objects('Dog');
const keep = setInterval(() => {}, 1000);
db._waitForDownload(() => {
    db.syncSession._overrideServer('127.0.0.1', 1);
    console.log('offline', dogs.length);
});
// The widget asks the app to close by a commit of its own.
dogs.addListener(collection => {
    if (collection.filtered("name == 'close'").length === 0)
        return;
    dogs.removeAllListeners();
    clearInterval(keep);
    db.close();
});
)";
    // Its output starts with its own lines: it logs nothing while it stands by.
    const char* const widget = R"(
const db = new Ombix({path: shared, schema: [Dog], sync: {user, url}});
const session = db.syncSession;
let calls = 0;
session.addProgressNotification('download', 'forCurrentlyOutstandingWork', (transferred, transferable) => {
    ++calls;
    if (transferred < transferable)
        return;
    console.log('downloaded', db.objects('Dog').filtered("name BEGINSWITH 'w'").length, session.state);
    db.close();
});
console.log('waiting', session.state);
setTimeout(() => {
    console.log('quiet', calls);
    if (closing)
        db.write(() => db.create('Dog', {name: 'close'}));
}, 1500);
)";
    // Answers a moment after it is asked.
    const char* const late_token = R"(
Ombix.Sync.User._refreshAccessToken = function(u, path, serverUrl) {
    setTimeout(() => u._sessionForOnDiskPath(path)._refreshAccessToken('token-1', serverUrl, 'w'), 300);
};
)";
    const struct {
        const char* name;
        bool closing;
        bool late;
    } cases[] = {{"killed", false, false}, {"closing", true, false}, {"closing, late token", true, true}};
    for (const auto& [name, closing, late] : cases) {
        SCOPED_TRACE(name);
        const std::string tag = std::string(closing ? "c" : "k") + (late ? "l" : "");
        const std::string server_path = "widget-" + tag;
        for (const std::string dir : {"app", "widget", "writer"})
            fs::create_directories(root.path / (dir + tag));
        const std::string shared = "const shared = '" + (root.path / ("shared-" + tag + ".ombix")).string() +
                                   "';\nconst closing = " + (closing ? "true" : "false") + ";\n";
        std::ofstream(root.path / ("app" + tag) / "main.jsbundle")
            << prelude(server.port(), "a", server_path) + shared + app;
        ombix::test::ChildProcess holder({OMBIX_SHELL_PATH, (root.path / ("app" + tag)).string()},
                                         (root.path / ("app" + tag)).string());
        const std::string offline = holder.read_until("offline 0\n", 30000);
        ASSERT_NE(offline.find("offline 0\n"), std::string::npos) << offline;

        const BundleRun wrote =
            run_bundle(root.path / ("writer" + tag), prelude(server.port(), "w", server_path) + R"(
const db = new Ombix({schema: [Dog], sync: {user, url}});
db.write(() => { for (let i = 0; i < 20; ++i) db.create('Dog', {name: 'w' + i}); });
db.syncSession.addProgressNotification('upload', 'forCurrentlyOutstandingWork', (sent, total) => {
    if (sent < total)
        return;
    console.log('written');
    db.close();
});
)");
        ASSERT_EQ(wrote.out, "written\n") << wrote.err;

        std::ofstream(root.path / ("widget" + tag) / "main.jsbundle")
            << prelude(server.port(), "g", server_path) + shared + (late ? late_token : "") + widget;
        ombix::test::ChildProcess waiting({"timeout", "60", OMBIX_SHELL_PATH, (root.path / ("widget" + tag)).string()},
                                          (root.path / ("widget" + tag)).string());
        const std::string quiet = waiting.read_until("quiet 0\n", 30000);
        ASSERT_EQ(quiet, "waiting standby\nquiet 0\n");
        if (!closing)
            holder.kill(SIGKILL);
        const int app_status = holder.wait();
        if (closing) {
            EXPECT_TRUE(WIFEXITED(app_status) && WEXITSTATUS(app_status) == 0);
        }
        const std::string done = waiting.read_until("downloaded 20 active\n", 30000);
        EXPECT_NE(done.find("downloaded 20 active\n"), std::string::npos) << done;
        EXPECT_EQ(done.find("downloaded"), done.find("downloaded 20 active\n")) << done;
        const int status = waiting.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << done;
    }
}

#endif

} // namespace
} // namespace test_shell_sync
